#!/usr/bin/python3
"""Speakers in the real program: vesmer with a tiny transcription model and a tiny synthetic
speaker model transcribes a WAV dropped on it and finds its speakers from the Speakers button; a
speaker renamed through Who's speaking keeps the name after a restart, when the transcript is
reopened from the recent list.

    dbus-run-session -- speakers_window_test.py --vesmer VESMER --out DIR
"""
import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, case, check, wait_until  # noqa: E402
from work_window_test import click, restarted, tiny_program, tiny_cases, until, write_model  # noqa: E402

NAME = "Ann <b>x</b>"


def stored_names(recent):
    """The names in the stored transcripts."""
    out = []
    for path in glob.glob(os.path.join(recent, "*.json")):
        if os.path.basename(path) == "index.json":
            continue
        try:
            with open(path, encoding="utf-8") as f:
                out.append(json.load(f).get("names"))
        except (OSError, ValueError):
            pass
    return out


@case
def rename_and_restart(run):
    opts, tmp = run.opts, run.tmp
    data, _, wav, env = tiny_program(tmp, {"names": True, "speakers": False}, "talk.wav")
    models = os.path.join(data, "models")
    os.makedirs(models)
    write_model(os.path.join(models, "nemotron-3-diarization.vsf"), "--arch", "sortformer", "--preset", "tiny",
                "--seed", "1")
    desktop = run.desktop = Desktop(opts.out, env)

    with desktop.session(os.path.abspath(opts.vesmer), ("--automation",)) as session:
        session.open("vesmer://app/index.html")
        until(session, "the start screen", "return typeof viewName === 'function' && viewName() === 'ready'", 30)
        session.run("addPaths([arguments[0]])", wav)
        until(session, "the dropped file is transcribed and stored",
              "return !!current() && current().step === 'done' && !!current().recentId", 180)
        check("no speakers before the search", session.run("return present(current()).length") == 0)
        # A short search can start and end between two polls: the button's busy states are recorded.
        session.run("window.__findings = []; SHELL.listen('finding', (p) => __findings.push(p));"
                    "window.__busy = []; new MutationObserver(() => __busy.push($('spk').getAttribute('aria-busy')))"
                    ".observe($('spk'), {attributes: true, attributeFilter: ['aria-busy']});")
        click(session, "#spk")
        until(session, "the speaker search runs", "return __busy.includes('true')", 20)
        until(session, "the search ends", "return spkBusy === ''", 180)
        got = session.run("return __findings.map((p) => [p.recent === current().recentId, p.done])")
        check("its progress came as finding events for this transcript", got and all(g[0] for g in got), got)
        got = session.run("return [present(current()).length > 0, document.querySelectorAll('.vs-speaker').length > 0,"
                          " $('strip').classList.contains('spk'), current().diarizer]")
        check("the speakers are found: names on the rows and the bar on the strip", got[:3] == [True, True, True]
              and got[3] != "", got)
        session.screenshot(os.path.join(opts.out, "found.png"))

        click(session, ".vs-speaker")
        until(session, "Who's speaking opens", "return !$('menu').hidden && !!$('menu').querySelector('[data-rename]')")
        session.run("$('menu').querySelector('[data-rename]').click()")
        until(session, "the rename field", "return !!$('menu').querySelector('input')")
        field = session.s("POST", "/element", {"using": "css selector", "value": "#menu input"})
        eid = next(iter(field.values()))
        session.s("POST", f"/element/{eid}/clear", {})
        session.s("POST", f"/element/{eid}/value", {"text": NAME + "\ue007"})
        check("the new name shows on the rows, as text", bool(session.wait_for(
            "return document.querySelector('.vs-speaker').textContent === arguments[0] + ':'"
            " && !document.querySelector('#transcript b')", 10, NAME)))
        recent = os.path.join(data, "recent")
        wait_until(lambda: any(n and NAME in n for n in stored_names(recent)), pause=0.1)
        check("set_speakers stored the name with the transcript", any(n and NAME in n for n in stored_names(recent)),
              stored_names(recent))
        session.screenshot(os.path.join(opts.out, "renamed.png"))
        session.check_no_page_errors("no console error or policy violation")

    with restarted(desktop, opts.vesmer) as session:
        got = session.run("return [...document.querySelectorAll('.vs-speaker')].map((b) => b.textContent)")
        check("the renamed speaker keeps the name", (NAME + ":") in got, got)
        got = session.run("return [...$('chips').children].map((c) => c.textContent)")
        check("and the names line has it", NAME in got, got)
        session.screenshot(os.path.join(opts.out, "reopened.png"))
        session.check_no_page_errors("no console error or policy violation after the restart")


if __name__ == "__main__":
    sys.exit(tiny_cases(__doc__, "vs-speakers-window-"))
