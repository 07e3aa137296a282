#!/usr/bin/python3
"""The back end's memory for a long recording with speakers: the real program, under /usr/bin/time -v,
transcribes a generated recording (3 hours by default) with the tiny models and the synthetic speaker
model that changes speaker every few frames, then, started again, opens it from the recent list. Prints
each run's maximum resident set beside the decoded audio + the model files + 200 MB. Measures; asserts
nothing.

    dbus-run-session -- long_memory.py --vesmer VESMER --out DIR [--minutes N] [--json FILE]
"""
import glob
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "shell"))
from webdriver import Desktop  # noqa: E402
from work_window_test import long_meeting, tiny_run  # noqa: E402


def wait(session, what, script, timeout):
    """Waits for the page's condition; a page too busy to answer in time is asked again."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            if session.run(script):
                return
        except OSError:
            pass
        time.sleep(1)
    raise SystemExit(f"timed out: {what}")


def peak_kb(path):
    """The "Maximum resident set size" of one /usr/bin/time -v report, waiting for it to be written."""
    for _ in range(120):
        with open(path) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    return int(line.split()[-1])
        time.sleep(1)
    return None


def main():
    with tiny_run("vs-long-memory-", minutes=180, json=None) as run:
        opts, tmp, minutes, json_out = run.opts, run.tmp, run.opts.minutes, run.opts.json
        data, media, wav, env = long_meeting(tmp, minutes)
        speaker_model = os.path.join(data, "models", "nemotron-3-diarization.vsf")
        # time runs in a session of its own, so its report is written even when the driver ends the
        # program's launcher.
        reports = os.path.join(tmp, "time")
        os.makedirs(reports)
        wrapper = os.path.join(tmp, "vesmer-timed")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nsetsid /usr/bin/time -v -o "{reports}/$(date +%s%N)" "{os.path.abspath(opts.vesmer)}"'
                    ' "$@" &\nwait\n')
        os.chmod(wrapper, 0o755)
        desktop = run.desktop = Desktop(opts.out, env)

        session = desktop.session(wrapper, ("--automation",))
        try:
            session.open("vesmer://app/index.html")
            wait(session, "the start screen", "return typeof viewName === 'function' && viewName() === 'ready'", 60)
            session.run("addPaths([arguments[0]])", wav)
            wait(session, "the transcription", "return !!current() && !live(current())", 120 * minutes)
            wait(session, "its end", "return current().step === 'done' && !!current().recentId", 60)
        finally:
            session.close()
        session = desktop.session(wrapper, ("--automation",))
        try:
            session.open("vesmer://app/index.html")
            wait(session, "the recent list", "return !!document.querySelector('#recent-list .vs-row[data-recent]')",
                 60)
            session.run("document.querySelector('#recent-list .vs-row[data-recent]').click()")
            wait(session, "the transcript opened from the recent list",
                 "return viewName() === 'work' && !!current() && current().stretches.length > 0", 600)
        finally:
            session.close()

        peaks = [peak_kb(p) for p in sorted(glob.glob(os.path.join(reports, "*")))]
        audio = minutes * 60 * 16000 * 4
        models = os.path.getsize(json.load(open(os.path.join(data, "settings.json")))["model_file"]) + \
            os.path.getsize(speaker_model)
        budget_kb = (audio + models + 200 * 10**6) // 1024
        figures = {"minutes": minutes, "transcribe_kb": peaks[0] if peaks else None,
                   "open_recent_kb": peaks[1] if len(peaks) > 1 else None,
                   "decoded_audio_kb": audio // 1024, "models_kb": models // 1024, "budget_kb": budget_kb}
        for key, value in figures.items():
            print(f"{key:>18}: {value}")
        if json_out:
            with open(json_out, "w") as f:
                json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
