#!/usr/bin/python3
"""The page keeps up with a long run in the real program: vesmer with a tiny transcription model and
the tiny synthetic speaker model (which changes speaker every few frames, the worst case of speaker
turns) transcribes a long recording with Speakers on, its events faster than a busy page could take
each in. How far the page is behind is read from its own events: a request the back end acts on as
it comes is answered behind every event the back end sent before it, so the "job" events that arrive
between that request and its answer are the ones the page still had to take in.

    dbus-run-session -- pace_window_test.py --vesmer VESMER --out DIR [--minutes N] [--case NAME]
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, case, check  # noqa: E402
from work_window_test import click, long_meeting, tiny_cases, until  # noqa: E402

# Notes in the page, through its own bridge, the "job" events and, for each, how many "job" events
# arrived between a request sent as it came (one at a time) and that request's answer. The request is
# the page's word that it took in an event, for an id no file has (the page numbers them from 1): the
# back end acts on it as it comes, in order with the page's own words. A command such as `existing` is
# read on a thread of the shell's that the words sent after it overtake, so on a busy machine its
# answer would also count the events sent at the page's pace while it waited to be read.
WATCH = """
window.__pace = { events: [], behind: [], asking: false };
SHELL.listen('job', (j) => {
  const p = window.__pace;
  p.events.push([j.step, j.done]);
  if (p.asking) return;
  p.asking = true;
  const at = p.events.length;
  SHELL.invoke('job_seen', { id: 0 }).finally(() => {
    p.behind.push(p.events.length - at);
    p.asking = false;
  });
});
"""

# The page's word that it took in its job's events, from its first progress on, held back until Stop
# is clicked: the page stays behind the run, so the click lands while it shows the run going,
# however fast the run and however slow the click on a busy machine (one came after a fast run's
# page had caught up with its end). The words then go, in order, behind the Stop.
HOLD_SEEN = """
const take = takeJob;
const took = tookIn;
let holding = false;
window.__held = [];
takeJob = (j) => {
  if (j && j.step === 'transcribing' && j.done > 0) holding = true;
  take(j);
};
tookIn = (id) => {
  if (holding) window.__held.push(id);
  else took(id);
};
window.__letGo = () => {
  takeJob = take;
  tookIn = took;
  for (const id of window.__held.splice(0)) took(id);
};
"""

# Events the page may see between a request and its answer: those the back end sends without waiting
# for the page, "loading" and "transcribing" after "reading", or at a Stop the last slice of the
# sentences kept and "stopped".
MOST_BEHIND = 2


def started(run, minutes, hold=False):
    """The program's session on the start screen, the page watched (its word that it took in the
    job's events held back, with hold), a recording of `minutes` added."""
    data, media, wav, env = long_meeting(run.tmp, minutes)
    desktop = run.desktop = Desktop(run.opts.out, env)
    session = desktop.session(os.path.abspath(run.opts.vesmer), ("--automation",))
    session.open("vesmer://app/index.html")
    until(session, "the start screen", "return typeof viewName === 'function' && viewName() === 'ready'", 30)
    session.run(WATCH)
    if hold:
        session.run(HOLD_SEEN)
    session.run("addPaths([arguments[0]])", wav)
    return session, data


def pace(session):
    """The events the page took in, the most it was behind, and how often that was asked."""
    return session.run("return [window.__pace.events.length, Math.max(0, ...window.__pace.behind),"
                       " window.__pace.behind.length]")


@case
def stop(run):
    """Stop, clicked as the page first shows progress, stops the run: it ends "stopped" and nothing
    is stored, even when the back end has heard the whole recording by then (a busy page behind a
    fast run): the end follows what the page shows. A recording three times as long as the other
    case's, so that the run goes on past the click; the page, held behind it, shows its first
    progress until then."""
    minutes = 3 * run.opts.minutes
    session, data = started(run, minutes, hold=True)
    with session:
        until(session, "the run shows its first progress",
              "return !!current() && current().step === 'transcribing' && current().done > 0", 60 * minutes)
        shown = session.run("window.__stopAt = null; $('stop').addEventListener('click', () => {"
                            " window.__stopAt = current().done; }); return current().done")
        # The work screen may still be laying out its first progress as the click's place is read:
        # a click that met no button is made again while the run goes on. The bound, long beside a
        # click's own time, shows that one did not.
        for _ in range(3):
            click(session, "#stop")
            if session.within("return window.__stopAt !== null || !live(current())", 10):
                break
        check("the click reaches Stop while the run goes on", session.run("return window.__stopAt") is not None)
        session.run("window.__letGo()")
        until(session, "the run ends", "return !live(current())", 60 * minutes)
        got = session.run("return [current().step, current().done, current().recentId]")
        check("Stop pressed while the page shows the run going ends it stopped",
              got[0] == "stopped" and got[2] is None, [shown, session.run("return window.__stopAt"), got])
        recent = os.path.join(data, "recent")
        # The index and its lock file hold no transcript.
        stored = [n for n in os.listdir(recent) if n not in ("index.json", "index.lock")] if os.path.isdir(recent) else []
        check("nothing is stored", stored == [], stored)
        got = pace(session)
        check("meanwhile the page was never more than one event behind", got[1] <= MOST_BEHIND, got)
        session.check_no_page_errors("no console error or policy violation")


@case
def done(run):
    """The whole run, the page never more than the event under way and the one after behind, so its
    "done" comes right behind the back end's end."""
    minutes = run.opts.minutes
    session, data = started(run, minutes)
    with session:
        until(session, "the run ends", "return !!current() && !live(current())", 60 * minutes)
        got = session.run("return [current().step, current().recentId, current().segments.length,"
                          " current().stretches.length]")
        check("it ends done, stored, with its speaker turns", got[0] == "done" and got[1] and got[3] > 0, got)
        if got[1]:
            with open(os.path.join(data, "recent", got[1] + ".json"), encoding="utf-8") as f:
                want = len(json.load(f)["segments"])
            check("every sentence stored reached the page", got[2] == want, [got[2], want])
        got = pace(session)
        check("the page was never more than one event behind, so its \"done\" came right behind the back end's end",
              got[1] <= MOST_BEHIND and got[2] > 1, got)
        session.check_no_page_errors("no console error or policy violation")


if __name__ == "__main__":
    sys.exit(tiny_cases(__doc__, "vs-pace-window-", minutes=20))
