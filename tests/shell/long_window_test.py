#!/usr/bin/python3
"""A long recording in the real program: vesmer with a tiny transcription model and the tiny
synthetic speaker model (which changes speaker every few frames, so the transcript carries
hundreds of thousands of speaker turns) transcribes an hour of sound with Speakers on. Its "done"
reaches the page whole. In a case of its own, started from the folders the first left, the
program started again opens it from the recent list with every turn; it plays, and Find finds.

    dbus-run-session -- long_window_test.py --vesmer VESMER --out DIR [--minutes N]
"""
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, case, check  # noqa: E402
from work_window_test import click, find_a_word, long_meeting, restarted, tiny_cases, tiny_env, until  # noqa: E402


def stored(data, rid):
    with open(os.path.join(data, "recent", rid + ".json"), encoding="utf-8") as f:
        t = json.load(f)
    return [len(t.get("segments", [])), len(t.get("stretches", []))]


def peak_resident(binary):
    """The peak resident memory (VmHWM, kB) of the running program, for the log: measured, not asserted."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != binary:
                continue
            with open(f"/proc/{pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        except (OSError, StopIteration):
            continue
    return None


def home(opts):
    """The folders the hour's transcription leaves for the case after it: beside the cases' own."""
    return os.path.join(os.path.dirname(os.path.abspath(opts.out)), "long-window-home")


@case
def hour_with_speakers(run):
    opts, minutes = run.opts, run.opts.minutes
    # Kept for `reopened`, which may run again over them; the next run of this case clears them.
    tmp = home(opts)
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    data, media, wav, env = long_meeting(tmp, minutes)
    desktop = run.desktop = Desktop(opts.out, env)

    with desktop.session(os.path.abspath(opts.vesmer), ("--automation",)) as session:
        session.open("vesmer://app/index.html")
        until(session, "the start screen", "return typeof viewName === 'function' && viewName() === 'ready'", 30)
        session.run("window.__done = []; SHELL.listen('job', (j) => { if (j.step === 'done')"
                    " __done.push([j.stretches.length, j.diarizer !== '']); });")
        session.run("addPaths([arguments[0]])", wav)
        until(session, "the hour is transcribed with its speakers",
              "return !!current() && !live(current())", 60 * minutes)
        got = session.run("return [current().step, current().problem, __done, !!current().recentId]")
        check("it ends done, by its \"done\" event, and is stored", got[0] == "done" and len(got[2]) == 1
              and got[2][0][1] and got[3], got)
        rid = session.run("return current().recentId")
        want = stored(data, rid) if rid else None
        got = session.run("return [current().segments.length, current().stretches.length]")
        check("the page has every segment and every speaker turn that was stored", want and got == want
              and want[1] > minutes * 3000, [got, want])
        until(session, "the work screen shows it", "return viewName() === 'work'", 20)
        session.screenshot(os.path.join(opts.out, "done.png"))
        session.check_no_page_errors("no console error or policy violation")
        print(f"vesmer's peak resident memory: {peak_resident(os.path.realpath(opts.vesmer))} kB")


@case
def reopened(run):
    """The program started again over the folders hour_with_speakers left: the hour opens from the
    recent list with every segment and speaker turn that was stored, plays, and Find finds in it."""
    opts, tmp = run.opts, home(run.opts)
    data = os.path.join(tmp, "data", "org.vesmer.Vesmer")
    try:
        with open(os.path.join(data, "recent", "index.json"), encoding="utf-8") as f:
            rid = json.load(f)[0]["id"]
    except (OSError, ValueError, IndexError, KeyError) as e:
        raise SystemExit(f"no transcript left by hour_with_speakers in {tmp} ({e}): run that case first")
    want = stored(data, rid)
    try:
        desktop = run.desktop = Desktop(opts.out, tiny_env(tmp, 4))
        with restarted(desktop, opts.vesmer, rid, 120) as session:
            got = session.run("return [current().segments.length, current().stretches.length]")
            check("with every segment and speaker turn", got == want, [got, want])
            session.screenshot(os.path.join(opts.out, "reopened.png"))

            until(session, "the player reads the audio", "return $('audio').readyState >= 1", 30)
            click(session, "#play")
            until(session, "Play plays: the player's time moves", "return player.playing && $('audio').currentTime > 0.5", 30)
            click(session, "#play")
            until(session, "Pause pauses", "return !player.playing && $('audio').paused", 10)

            find_a_word(session, os.path.join(opts.out, "find.png"), 60)
            session.check_no_page_errors("no console error or policy violation after the restart")
            print(f"vesmer's peak resident memory after reopening: {peak_resident(os.path.realpath(opts.vesmer))} kB")
    finally:
        if run.desktop:
            run.desktop.close()
            run.desktop = None


if __name__ == "__main__":
    sys.exit(tiny_cases(__doc__, "vs-long-window-", minutes=60))
