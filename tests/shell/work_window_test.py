#!/usr/bin/python3
"""A transcript on the real program's work screen: vesmer with a tiny model transcribes a WAV
handed to it at start, then plays it, seeks by a click on the strip, follows the playhead, saves
the text beside the original with Ctrl+S and copies it to the clipboard, read back through GTK.

    dbus-run-session -- work_window_test.py --vesmer VESMER --out DIR
"""
import argparse
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, case, check, run_cases, run_program  # noqa: E402

CONTROL = "\ue009"


def until(session, what, script, timeout=10):
    check(what, bool(session.wait_for(script, timeout)), script)


def click(session, css, dx=0):
    press(session, *place(session, css, dx))


def place(session, css, dx=0):
    """The middle of the element `css` in the viewport, `dx` to its right."""
    return session.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       "return [r.left + r.width / 2 + arguments[1], r.top + r.height / 2]", css, dx)


def press(session, x, y):
    """A click of the mouse at (x, y) of the viewport."""
    session.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                "actions": [{"type": "pointerMove", "origin": "viewport", "x": int(x),
                                                             "y": int(y), "duration": 0},
                                                            {"type": "pointerDown", "button": 0},
                                                            {"type": "pointerUp", "button": 0}]}]})
    session.s("DELETE", "/actions")


def keys(session, *chord):
    down = [{"type": "keyDown", "value": k} for k in chord]
    up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
    session.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    session.s("DELETE", "/actions")


def type_text(session, text):
    session.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        a for ch in text for a in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})]}]})
    session.s("DELETE", "/actions")


def play_pause_seek(session, moved=0.5):
    """Play until the player's time is past `moved` s and the row playing is marked, Pause, then a
    click three quarters along the strip; waits until that seek completes."""
    click(session, "#play")
    until(session, "Play plays: the player's time moves", "return player.playing && $('audio').currentTime > %s" % moved, 20)
    until(session, "the row playing is marked", "return !!document.querySelector('.vs-seg.is-current')", 5)
    click(session, "#play")
    until(session, "Pause pauses", "return !player.playing && $('audio').paused", 5)
    width = session.run("return $('wave').getBoundingClientRect().width")
    click(session, "#wavebtn", width / 4)
    until(session, "the seek by a click on the strip completes", "return !$('audio').seeking", 10)


def find_a_word(session, shot, timeout=10):
    """A word of the open transcript, typed into the search after Ctrl+F, is found and counted;
    the screen is kept in shot."""
    word = session.run("const w = current().segments.flatMap((s) => s.words || []).map((x) => x.text.trim())"
                       ".find((x) => /^[A-Za-z]{3,}$/.test(x)); return w || null")
    check("the transcript has a word to look for", bool(word))
    if word:
        keys(session, CONTROL, "f")
        until(session, "Ctrl+F puts the cursor in the search", "return document.activeElement === $('find')", 10)
        type_text(session, word)
        until(session, "the word is found and counted",
              "return $('find').value === %s && !$('find-n').hidden && search.hits.length > 0" % json.dumps(word), timeout)
        session.screenshot(shot)
    return word


@contextlib.contextmanager
def restarted(desktop, vesmer, rid=None, timeout=20):
    """The program started again: its session, once the transcript in its recent list (the one
    stored as rid, if given) has been opened from there onto the work screen and has arrived
    (the screen shows before the stored transcript is read)."""
    with desktop.session(os.path.abspath(vesmer), ("--automation",)) as session:
        session.open("vesmer://app/index.html")
        until(session, "after a restart the recent list holds the transcript",
              "return !!document.querySelector('#recent-list .vs-row[data-recent]')", 30)
        click(session, "#recent-list .vs-row[data-recent]")
        check("it opens from the recent list", bool(session.wait_for(
            "return viewName() === 'work' && !!current() && !!current().recentId && !current().coming"
            " && (arguments[0] === null || current().recentId === arguments[0])", timeout, rid)))
        yield session


def gtk_clipboard(env):
    """The clipboard's text as another GTK program reads it."""
    script = ("import gi; gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0');"
              "from gi.repository import Gtk, Gdk; import sys;"
              "t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text();"
              "sys.stdout.write('\\0' if t is None else t)")
    run = run_program(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"the clipboard's reader failed ({run.returncode}): {run.stderr[-500:]}")
    return None if run.stdout == "\0" else run.stdout


def write_model(path, *args):
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "..", "tools", "vsf_writer.py"), "-o", path, *args],
                   check=True, capture_output=True)


def tiny_program(tmp, prefs, name):
    """Folders under tmp for a vesmer whose settings pick a tiny model, and a WAV `name` of bursts of
    loud noise between pauses (the tiny model hears each burst as speech): the data folder, the media
    folder, the WAV and the environment for the program."""
    data = os.path.join(tmp, "data", "org.vesmer.Vesmer")
    os.makedirs(data)
    model = os.path.join(tmp, "tiny.vsf")
    write_model(model, "--preset", "tiny", "--seed", "11", "--token-rate", "6")
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"model_file": model, "prefs": prefs}, f)
    media = os.path.join(tmp, "media")
    os.makedirs(media)
    wav = os.path.join(media, name)
    noise_bursts(wav, 6)
    return data, media, wav, tiny_env(tmp)


def noise_bursts(path, count):
    """A WAV at `path` (16 kHz mono) of `count` bursts of loud noise, 2 s each and 1 s of silence
    after each. Sox makes one and its samples are written again for the rest: sox's own repeat took
    over 5 minutes for an hour with the machine busy."""
    one = path + ".one.wav"
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", one, "synth", "2", "whitenoise", "vol", "0.6",
                    "pad", "0", "1"], check=True)
    with wave.open(one, "rb") as r:
        params, frames = r.getparams(), r.readframes(r.getnframes())
    os.remove(one)
    with wave.open(path, "wb") as w:
        w.setparams(params)
        for _ in range(count):
            w.writeframesraw(frames)


def tiny_env(tmp, threads=2):
    """The environment of a vesmer whose folders are under tmp (see tiny_program)."""
    return dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                XDG_CONFIG_HOME=os.path.join(tmp, "config"), VESMER_THREADS=str(threads))


def long_meeting(tmp, minutes):
    """tiny_program with Speakers on, the synthetic speaker model that changes speaker every few frames
    installed, and "long meeting.wav": bursts of loud noise between pauses, 3 s each, for `minutes`."""
    data, media, _, env = tiny_program(tmp, {"speakers": True}, "short.wav")
    os.makedirs(os.path.join(data, "models"))
    write_model(os.path.join(data, "models", "nemotron-3-diarization.vsf"), "--arch", "sortformer", "--preset",
                "tiny", "--seed", "1")
    wav = os.path.join(media, "long meeting.wav")
    noise_bursts(wav, minutes * 20)
    env["VESMER_THREADS"] = "4"
    return data, media, wav, env


def tiny_options(ap, **more):
    """The options of a window test of a tiny program: --vesmer, and one --NAME per keyword in
    `more`, of its default's type."""
    ap.add_argument("--vesmer", required=True)
    for name, default in more.items():
        ap.add_argument("--" + name, default=default, type=type(default) if default is not None else str)


@contextlib.contextmanager
def tiny_scratch(opts, prefix):
    """One run of a window test: its options, a scratch folder, and the Desktop it sets in
    `desktop`, closed at the end before the folder goes."""
    run = types.SimpleNamespace(opts=opts, tmp=tempfile.mkdtemp(prefix=prefix), desktop=None)
    try:
        yield run
    finally:
        if run.desktop:
            run.desktop.close()
        shutil.rmtree(run.tmp, ignore_errors=True)


def tiny_run(prefix, **more):
    """tiny_scratch with the options read from the command line (with --out)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    tiny_options(ap, **more)
    opts = ap.parse_args()
    os.makedirs(opts.out, exist_ok=True)
    return tiny_scratch(opts, prefix)


def tiny_cases(doc, prefix, **more):
    """A window test file's main (see webdriver.run_cases) whose cases are each called with a
    tiny_scratch of their own."""
    @contextlib.contextmanager
    def fixture(opts):
        with tiny_scratch(opts, prefix) as run:
            yield (run,)
    return run_cases(doc, fixture, lambda ap: tiny_options(ap, **more))


@case
def transcript(run):
    opts, tmp = run.opts, run.tmp
    _, media, wav, env = tiny_program(tmp, {"next_to_original": True, "times": False}, "talk <1>.wav")
    desktop = run.desktop = Desktop(opts.out, env)
    with desktop.session(os.path.abspath(opts.vesmer), ("--automation", wav)) as session:
        session.open("vesmer://app/index.html")
        until(session, "the file handed over at start is transcribed",
              "return typeof current === 'function' && current() && current().step === 'done'", 180)
        got = session.run("return [viewName(), current().segments.length > 0,"
                          " document.querySelectorAll('.vs-seg').length === current().segments.length]")
        check("the work screen shows its rows", got == ["work", True, True], got)
        # The player takes its source in a task after the screen's build.
        until(session, "the player holds its audio over the loopback URL",
              "return $('audio').src.startsWith('http://127.0.0.1:')", 20)
        until(session, "the player reads the audio", "return $('audio').readyState >= 1", 20)
        session.screenshot(os.path.join(opts.out, "work.png"))

        play_pause_seek(session)
        got = session.run("return [current().pos / current().duration, $('audio').currentTime / current().duration,"
                          " $('audio').paused]")
        check("a click three quarters along the strip seeks there without playing",
              abs(got[0] - 0.75) < 0.02 and abs(got[1] - got[0]) < 0.01 and got[2] is True, got)
        row = session.run("const i = at(current().segments, current().pos); const r = document.querySelector('.vs-seg.is-current');"
                          " return [i, r && Number(r.dataset.i)]")
        check("the current row follows the seek", row[0] == row[1], row)

        keys(session, CONTROL, "s")
        saved = os.path.join(media, "talk <1>.txt")
        until(session, "Ctrl+S saves beside the original", "return !$('toast').hidden", 20)
        text = session.run_async("return await textOf(current(), 'txt', false)")
        body = open(saved, encoding="utf-8").read() if os.path.exists(saved) else None
        check("the text file beside the original holds the transcript", body is not None and body == text,
              [sorted(os.listdir(media)), body, text])
        check("the toast names it", session.run("return $('toast').textContent").startswith("Saved talk <1>.txt"))

        click(session, "#copy")
        until(session, "Copy says it copied", "return $('toast').textContent.startsWith('Copied')", 10)
        got = gtk_clipboard(desktop.env)
        check("the clipboard, read through GTK, holds the text without times", got == text, [got, text])
        session.screenshot(os.path.join(opts.out, "saved.png"))
        session.check_no_page_errors("no console error or policy violation")


if __name__ == "__main__":
    sys.exit(tiny_cases(__doc__, "vs-work-window-"))
