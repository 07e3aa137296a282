#!/usr/bin/python3
"""The back end's memory for a long recording with speakers: the real program transcribes a generated
recording (3 hours by default) with the tiny models and the synthetic speaker model that changes speaker
every few frames, several times over in the same process (a user who runs one long file after another
in one window), then, started again, opens it from the recent list. Prints each run's maximum resident
set (the kernel's high-water mark, set back before each run), the resident set once idle after it, and
the decoded audio + the model files + 200 MB beside them. Measures; asserts nothing.

    dbus-run-session -- long_memory.py --vesmer VESMER --out DIR [--minutes N] [--runs N] [--json FILE]
"""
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


def status_kb(pid, key):
    """A figure of /proc/PID/status in kB ("VmHWM", "VmRSS")."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def reset_peak(pid):
    """Sets the process's high-water mark back to its resident set now (proc(5), clear_refs 5)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def program(desktop, binary):
    """The pid of the program the driver started."""
    found = desktop.processes(desktop.driver.pid, os.path.basename(binary))
    if len(found) != 1:
        raise SystemExit(f"found {len(found)} processes of {binary}")
    return found[0]


def idle_kb(pid, seconds=10):
    """The resident set once the program has been idle a while after a run."""
    time.sleep(seconds)
    return status_kb(pid, "VmRSS")


def main():
    with tiny_run("vs-long-memory-", minutes=180, runs=3, json=None) as run:
        opts, tmp, minutes, json_out = run.opts, run.tmp, run.opts.minutes, run.opts.json
        data, media, wav, env = long_meeting(tmp, minutes)
        speaker_model = os.path.join(data, "models", "nemotron-3-diarization.vsf")
        desktop = run.desktop = Desktop(opts.out, env)
        binary = os.path.abspath(opts.vesmer)

        runs = []
        with desktop.session(binary, ("--automation",)) as session:
            session.open("vesmer://app/index.html")
            wait(session, "the start screen", "return typeof viewName === 'function' && viewName() === 'ready'", 60)
            pid = program(desktop, binary)
            start_kb = status_kb(pid, "VmRSS")
            for n in range(opts.runs):
                reset_peak(pid)
                began = time.time()
                # The same file again: a file that is not under way is closed when another is added.
                session.run("window.__vsRunDone = false; SHELL.listen('job', (j) => { if (j.step === 'done')"
                            " window.__vsRunDone = true; }); addPaths([arguments[0]])", wav)
                wait(session, "the transcription", "return window.__vsRunDone && !!current() && !live(current())",
                     120 * minutes)
                wait(session, "its end", "return current().step === 'done' && !!current().recentId", 60)
                took = time.time() - began
                runs.append({"peak_kb": status_kb(pid, "VmHWM"), "idle_kb": idle_kb(pid), "seconds": round(took, 1)})
                print(f"run {n + 1}: {runs[-1]}", flush=True)
        with desktop.session(binary, ("--automation",)) as session:
            session.open("vesmer://app/index.html")
            wait(session, "the recent list", "return !!document.querySelector('#recent-list .vs-row[data-recent]')",
                 60)
            pid = program(desktop, binary)
            session.run("document.querySelector('#recent-list .vs-row[data-recent]').click()")
            wait(session, "the transcript opened from the recent list",
                 "return viewName() === 'work' && !!current() && current().stretches.length > 0", 600)
            open_kb = status_kb(pid, "VmHWM")

        audio = minutes * 60 * 16000 * 4
        models = os.path.getsize(json.load(open(os.path.join(data, "settings.json")))["model_file"]) + \
            os.path.getsize(speaker_model)
        budget_kb = (audio + models + 200 * 10**6) // 1024
        figures = {"minutes": minutes, "start_kb": start_kb, "runs": runs,
                   "transcribe_kb": max(r["peak_kb"] for r in runs), "open_recent_kb": open_kb,
                   "decoded_audio_kb": audio // 1024, "models_kb": models // 1024, "budget_kb": budget_kb}
        for key, value in figures.items():
            print(f"{key:>18}: {value}")
        if json_out:
            with open(json_out, "w") as f:
                json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
