#!/usr/bin/python3
"""A stored transcript in the real program across restarts: vesmer with a tiny model transcribes a
WAV without speakers; after a restart with its playback copy trimmed from the cache, the transcript
opened from the recent list gets its audio back and plays; the speakers found with a tiny speaker
model arrive as "finding" events, are stored, and are still there after another restart.

    dbus-run-session -- recent_window_test.py --vesmer VESMER --out DIR
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, case, check  # noqa: E402
from work_window_test import click, tiny_program, tiny_cases, until, write_model  # noqa: E402

# The speaker model's file name in the models folder, as the built-in catalog names it.
SPEAKER_FILE = "nemotron-3-diarization.vsf"


def open_from_recent(session, rid):
    """Clicks the transcript's row on the start screen; waits until the work screen shows it."""
    row = f".vs-row[data-recent='{rid}']"
    until(session, "the start screen lists the transcript", f"return !!document.querySelector({json.dumps(row)})", 30)
    click(session, row)
    until(session, "the row opens the transcript on the work screen",
          f"return viewName() === 'work' && current() && current().recentId === {json.dumps(rid)}"
          " && current().segments.length > 0", 20)


@case
def rebuilt_audio_and_speakers(run):
    opts, tmp = run.opts, run.tmp
    data, _, wav, env = tiny_program(tmp, {"speakers": False}, "talk.wav")
    cache = os.path.join(tmp, "cache", "org.vesmer.Vesmer", "audio")
    os.makedirs(os.path.join(data, "models"))
    write_model(os.path.join(data, "models", SPEAKER_FILE), "--arch", "sortformer", "--preset", "tiny", "--seed", "1")
    desktop = run.desktop = Desktop(opts.out, env)
    binary = os.path.abspath(opts.vesmer)

    # 1. Transcribed without speakers, then the program ends.
    with desktop.session(binary, ("--automation", wav)) as session:
        session.open("vesmer://app/index.html")
        until(session, "the file handed over at start is transcribed",
              "return typeof current === 'function' && current() && current().step === 'done'"
              " && !!current().recentId", 180)
        rid = session.run("return current().recentId")
        got = session.run("return [current().diarizer, current().segments.every((s) => s.speaker === undefined)]")
        check("it has no speakers", got == ["", True], got)
    copy = os.path.join(cache, rid + ".wav")
    check("its playback copy is in the cache", os.path.isfile(copy), sorted(os.listdir(cache)))
    os.remove(copy)  # as the cache's trimming would

    # 2. Opened from the recent list without a playback copy: the audio is rebuilt and plays;
    # then its speakers are found.
    with desktop.session(binary) as session:
        session.open("vesmer://app/index.html")
        open_from_recent(session, rid)
        until(session, "the audio is read again from the media file",
              "return typeof current().audio === 'string' && current().audio !== ''", 60)
        check("the playback copy is back in the cache", os.path.isfile(copy))
        until(session, "the player reads the rebuilt audio", "return $('audio').readyState >= 1", 20)
        click(session, "#play")
        until(session, "Play plays it: the player's time moves", "return player.playing && $('audio').currentTime > 0.5", 20)
        click(session, "#play")
        until(session, "Pause pauses", "return !player.playing && $('audio').paused", 5)

        session.run("window.__findings = []; SHELL.listen('finding', (p) => window.__findings.push(p));")
        until(session, "the Speakers button is offered", "return !$('spk').hidden", 20)
        click(session, "#spk")
        until(session, "the speakers are found",
              "return !current().finding && current().diarizer !== '' && spkBusy === ''", 120)
        findings = session.run("return window.__findings")
        check("the search told its progress in \"finding\" events for this transcript, the last at 1",
              len(findings) > 0 and all(p["recent"] == rid for p in findings) and findings[-1]["done"] == 1,
              findings[-3:])
        got = session.run("return [current().diarizer, current().segments.length,"
                          " current().segments.every((s) => Number.isInteger(s.speaker) && s.speaker >= 1)]")
        check("every sentence has a speaker", got[1] > 0 and got[2], got)
        diarizer = got[0]
        session.screenshot(os.path.join(opts.out, "speakers.png"))
        session.check_no_page_errors("no console error or policy violation")
    with open(os.path.join(data, "recent", rid + ".json"), encoding="utf-8") as f:
        stored = json.load(f)
    check("the transcript file holds the speakers",
          stored.get("diarizer") == diarizer and all(s.get("speaker", 0) >= 1 for s in stored["segments"]),
          stored.get("diarizer"))

    # 3. After another restart the transcript opens with its speakers and its audio.
    with desktop.session(binary) as session:
        session.open("vesmer://app/index.html")
        open_from_recent(session, rid)
        got = session.run("return [current().diarizer, current().segments.map((s) => s.speaker),"
                          " typeof current().audio === 'string']")
        check("the speakers survive the restart",
              got == [diarizer, [s["speaker"] for s in stored["segments"]], True], got)
        session.screenshot(os.path.join(opts.out, "reopened.png"))
        session.check_no_page_errors("no console error or policy violation after the restart")


if __name__ == "__main__":
    sys.exit(tiny_cases(__doc__, "vs-recent-window-"))
