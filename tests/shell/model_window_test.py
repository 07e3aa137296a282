#!/usr/bin/python3
"""The model file changing under the real program: vesmer with a tiny model transcribes a WAV; the
model file is written over in place with another model and the next file handed over is
transcribed with the new one; the file cut short while a transcription runs does not end the
program, and the next transcription is refused with the loading problem.

    dbus-run-session -- model_window_test.py --vesmer VESMER --out DIR
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, case, check, run_program  # noqa: E402
from work_window_test import tiny_program, tiny_cases, until, write_model  # noqa: E402

# Both models are written with the same shapes and names of one length: the second is the same size.
FIRST, OTHER = "first-model", "other-model"


def hand_over(session, binary, env, wav):
    """Gives the WAV to the running program by a second launch; waits until the page has it."""
    run = run_program([binary, wav], cwd="/", env=env, capture_output=True)
    check(f"a later launch hands {os.path.basename(wav)} over", run.returncode == 0, run.stderr[-300:])
    check(f"the page queues {os.path.basename(wav)}",
          session.wait_for("return files.some((f) => f.path === arguments[0])", 20, wav))


def outcome(session, wav, timeout=120):
    """The file's last step (done or error) with its model and problem key."""
    return session.wait_for(
        "const f = files.find((x) => x.path === arguments[0]);"
        "return f && (f.step === 'done' || f.step === 'error') ?"
        " [f.step, f.model || '', f.problem ? f.problem.key : ''] : null", timeout, wav)


@case
def model_changes(run):
    opts, tmp = run.opts, run.tmp
    data, media, wav, env = tiny_program(tmp, {"speakers": False}, "one.wav")
    model = os.path.join(tmp, "tiny.vsf")
    other = os.path.join(tmp, "other.vsf")
    write_model(model, "--preset", "tiny", "--seed", "11", "--token-rate", "6", "--name", FIRST)
    write_model(other, "--preset", "tiny", "--seed", "12", "--token-rate", "6", "--name", OTHER)
    check("both models are of one size", os.path.getsize(model) == os.path.getsize(other))
    wavs = [wav] + [os.path.join(media, n) for n in ("two.wav", "three.wav", "four.wav")]
    for w in wavs[1:]:
        shutil.copyfile(wav, w)
    desktop = run.desktop = Desktop(opts.out, env)
    binary = os.path.abspath(opts.vesmer)

    with desktop.session(binary, ("--automation", wav)) as session:
        session.open("vesmer://app/index.html")
        got = outcome(session, wavs[0], 180)
        check("the first file is transcribed with the model chosen", got == ["done", FIRST, ""], got)

        # Written over in place as cp does: the same file, the same size, other weights.
        shutil.copyfile(other, model)
        hand_over(session, binary, desktop.env, wavs[1])
        got = outcome(session, wavs[1])
        check("the next file is transcribed with the model now in the file", got == ["done", OTHER, ""], got)

        # Cut short while a transcription runs: the run goes on with what it read.
        session.run("window.__steps = []; SHELL.listen('job', (j) => window.__steps.push(j.step));")
        hand_over(session, binary, desktop.env, wavs[2])
        until(session, "the third file's transcription starts",
              "return window.__steps.includes('transcribing')", 60)
        with open(model, "r+b") as f:
            f.truncate(os.path.getsize(other) // 2)
        got = outcome(session, wavs[2])
        check("a model file cut during a transcription does not end the program, and the run ends",
              got in (["done", OTHER, ""], ["error", "", "transcribe.cant_load_model"]), got)

        hand_over(session, binary, desktop.env, wavs[3])
        got = outcome(session, wavs[3])
        check("the cut file is refused with the loading problem", got == ["error", "", "transcribe.cant_load_model"],
              got)
        status = session.run_async("try { return {ok: await SHELL.invoke('status')}; } catch (e) { return {err: e}; }")
        check("the program still answers", "ok" in status, status)
        session.screenshot(os.path.join(opts.out, "cut-model.png"))
        session.check_no_page_errors("no console error or policy violation")


if __name__ == "__main__":
    sys.exit(tiny_cases(__doc__, "vs-model-window-"))
