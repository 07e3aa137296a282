#!/usr/bin/python3
"""The question before a delete, the model menu and Manage models: choosing, downloading and
model files from the menu, the rows and their total, deletes and what they switch to, held
deletes, and a newer build's download.

    models_test.py --host PAGE_HOST --out DIR
"""
import copy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import HOLD, case, check, ready_status, reject, reply, run_cases, status  # noqa: E402

V2, V3 = "parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v3"
SPK = "nemotron-3-diarization"


def both(**changes):
    s = ready_status(**changes)
    s["catalog"][0]["have"] = True
    return s


def menu(host):
    return host.run("""return [...$('menu').querySelectorAll('.vs-mi')].map((b) => [b.dataset.model === undefined ?
        null : b.dataset.model, b.getAttribute('aria-checked'), b.textContent, b.title])""")


def pick(host, selector):
    host.run("$('ready-model').click(); $('menu').querySelector(arguments[0]).click();", selector)
    host.idle()


@case
def question(host, out):
    host.start({"status": reply(ready_status())})
    got = host.run_async("""
        const b = $('ready-model');
        const p = ask('Delete it?', 'It frees <b>5</b> MB.', 'Delete', b);
        const open = [$('ask').hidden, $('ask-title').textContent, $('ask-text').textContent, $('ask-yes').textContent,
                      document.activeElement.id, $('ask-yes').className, $('ask-no').className];
        const tab = () => $('ask').dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', bubbles: true, cancelable: true}));
        tab(); const t1 = document.activeElement.id; tab(); const t2 = document.activeElement.id;
        $('ask-yes').click();
        const yes = await p;
        const back = document.activeElement === b;
        const q = ask('Get it?', 'x', 'Get', b, {safe: true});
        const safe = [document.activeElement.id, $('ask-yes').className, $('ask-no').className];
        $('ask').click();
        const backdrop = await q;
        const r = ask('Again?', 'x', 'Go', null);
        $('ask').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
        const esc = await r;
        return [open, t1, t2, yes, back, safe, backdrop, esc, $('ask').hidden, closeAsk()];""")
    check("the question: texts as text, Cancel the default, Tab between its two buttons, the keyboard back after",
          got == [[False, "Delete it?", "It frees <b>5</b> MB.", "Delete", "ask-no", "vs-btn vs-btn-del",
                   "vs-btn vs-btn-primary"], "ask-yes", "ask-no", True, True,
                  ["ask-yes", "vs-btn vs-btn-primary", "vs-btn"], False, False, True, False], got)
    host.check_clean("question")


@case
def model_menu(host, out):
    s = ready_status()
    host.start({"status": reply(s)})
    check("the model button names the model in use",
          host.run("return $('ready-model').textContent") == "Multilingual model")
    host.run("$('ready-model').click()")
    got = menu(host)
    check("the menu: each model with what it is for and whether it is here, the model in use checked", got[:2] == [
        [V2, "false", "English" + "English only, with punctuation and capitals\u00a0\u00b7 661\u00a0MB download", V2],
        [V3, "true", "Multilingual25 European languages, found by itself, English among them\u00a0\u00b7 Downloaded",
         host.run("return arguments[0] + ': ' + langsOf(entryOf(arguments[0])).map((l) => l.name).join(', ')", V3)]]
        and [g[2] for g in got[2:]] == ["Open a model file\u2026", "Manage models\u2026", "Show in folder"]
        and got[4][3] == V3 + ".vsf", got)
    host.run("closeMenu()")

    # a model that is not here starts its download on the setup screen
    host.host("host.script", {"commands": {"download_model": reply(None)}})
    pick(host, f'[data-model="{V2}"]')
    check("a model not downloaded: its download, on the setup screen",
          host.calls("download_model")[-1]["args"] == {"name": V2} and host.shown() == ["setup"], host.shown())

    host.start({"status": [reply(both()), reply(both(model=V2))], "choose_model": reply(None)})
    pick(host, f'[data-model="{V3}"]')
    check("the model in use picked again: nothing", host.calls("choose_model") == [])
    pick(host, f'[data-model="{V2}"]')
    check("a downloaded model is chosen, the status read, and said",
          host.calls("choose_model")[-1]["args"] == {"name": V2} and host.names()[-1] == "status"
          and host.toast()["text"] == "Now using the English model", host.toast())

    own = ready_status(model_file="/m/own & <b>x.vsf")
    host.start({"status": reply(own), "use_model_file": reply(False), "reveal_model": reject(
        {"key": "reveal.failed", "args": {}, "detail": ""})})
    host.run("$('ready-model').click()")
    got = menu(host)
    check("a model file in use: its own checked item, no catalog model checked",
          [g[1] for g in got[:3]] == ["false", "false", "true"] and got[2][0] == ""
          and got[2][2] == "own & <b>x.vsf/m/own & <b>x.vsf" and got[5][3] == "own & <b>x.vsf"
          and host.run("return $('ready-model').textContent") == "own & <b>x.vsf", got)
    host.run("closeMenu()")
    pick(host, "[data-own]")
    check("a model file not chosen: nothing more", host.names()[-1] == "use_model_file", host.names())
    pick(host, "[data-reveal]")
    check("the reveal item asks the back end; its failure in a toast",
          host.names()[-1] == "reveal_model" and host.toast()["err"], host.toast())
    host.check_clean("model menu")


def manage_rows(host):
    return host.run("return [...$('manage-body').querySelectorAll('li')].map((li) => [li.querySelector('.vs-ui').id,"
                    " li.querySelector('.vs-ui').textContent, li.querySelector('.vs-small').textContent,"
                    " li.querySelector('button').textContent, li.querySelector('button').disabled])"
                    " .concat([$('manage-body').querySelector(':scope > p').textContent])")


@case
def manage(host, out):
    s = both()
    s["catalog"][1]["partial"] = 0
    s["catalog"][0]["partial"] = 0
    s["diarizer"]["have"] = True
    s["diarizer"]["kept"] = 0
    kept = copy.deepcopy(s)
    kept["catalog"][1]["have"] = False
    kept["catalog"][1]["partial"] = 200000000
    host.start({"status": reply(s)})
    pick(host, "[data-manage]")
    rows = manage_rows(host)
    size = lambda n: host.run("return t('manage.size', {mb: arguments[0]})", n)  # noqa: E731
    check("Manage models lists the models, the speaker model and their total in gigabytes", rows == [
        ["kept-english", "English", V2 + "\u00a0\u00b7 " + size("661"), "Delete", False],
        ["kept-multilingual", "Multilingual", V3 + "\u00a0\u00b7 " + size("670") + " · In use", "Delete", False],
        ["kept-speakers", "Speaker model", SPK + "\u00a0\u00b7 " + size("52"), "Delete", False],
        host.run("return t('manage.used_gb', {gb: num(1.383, 2)})")], rows)
    check("the status is read before it opens, and the keyboard is on its first Delete",
          host.names()[-1] == "status" and host.run("return document.activeElement.dataset.delete") == V2)
    got = host.run("openManage(null); return document.activeElement.dataset.delete")
    check("opening it while open does nothing", got == V2, got)

    # A file handed over at start is transcribed with the English model, the speakers wanted; the
    # Multilingual model is chosen meanwhile. Manage models holds both and the speaker model until
    # the transcription ends.
    run = copy.deepcopy(s)
    run["prefs"]["speakers"] = True
    began = copy.deepcopy(run)
    began["model"] = V2
    host.start({"status": [reply(began), reply(run)], "initial_files": reply(["/m/talk.mp3"]),
                "existing": reply(["/m/talk.mp3"]), "transcribe": HOLD})
    host.session.set_size(1100, 760)
    host.wait_for("return innerWidth === 1100", 5)
    host.idle()
    pick(host, "[data-manage]")
    deletes = "return [...$('manage-body').querySelectorAll('[data-delete]')].map((b) => b.disabled)"
    got = [host.run(deletes), host.run("return document.activeElement.id")]
    host.settle(host.names().index("transcribe"), {"key": "problem.unexpected", "args": {}, "detail": "stopped"}, ok=False)
    host.idle()
    got.append(host.run(deletes))
    check("a running transcription holds its model, the model in use and the speaker model, the keyboard on Close;"
          " its end lets them go", got == [[True, True, True], "manage-close", [False, False, False]], got)
    host.run("const k = (shift) => $('manage').dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', shiftKey: shift,"
             " bubbles: true, cancelable: true})); k(true);")
    check("Tab stays inside: from Close back round", host.run("return document.activeElement.dataset.delete") == SPK)
    host.run("$('manage').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    check("Esc closes it and the keyboard goes back to the model button",
          host.run("return [$('manage').hidden, document.activeElement.id]") == [True, "ready-model"])

    host.start({"status": reply(kept)})
    pick(host, "[data-manage]")
    rows = manage_rows(host)
    check("a kept partial download is a row of its own, never held; the total in megabytes", rows[1] == [
        "kept-multilingual-part", "Multilingual", host.run("return t('manage.paused', {got: '200', total: '670'})"),
        "Delete", False] and rows[-1] == host.run("return t('manage.used_mb', {mb: num(913)})"), rows)

    empty = status(ready=True, model_file="/m/own.vsf")
    empty["diarizer"] = None
    host.start({"status": reply(empty)})
    pick(host, "[data-manage]")
    check("nothing kept: one line", manage_rows(host) == [host.run("return t('manage.none')")])
    check("and the keyboard on Close", host.run("return document.activeElement.id") == "manage-close")
    host.check_clean("manage")


@case
def deletes(host, out):
    one = ready_status()
    after = status()
    host.start({"status": [reply(one), reply(one), reply(after)], "delete_model": reply(None)})
    pick(host, "[data-manage]")
    host.run(f"$('manage-body').querySelector('[data-delete=\"{V3}\"]').click()")
    got = host.run("return [$('ask').hidden, $('ask-title').textContent, $('ask-text').textContent]")
    check("deleting the last model asks with its own words", got == [False, host.run(
        "return t('manage.ask_title', {label: 'Multilingual'})"), host.run("return t('manage.ask_text_last', {mb: '670'})")],
        got)
    host.run("$('ask-yes').click()")
    host.idle()
    check("after yes the model is deleted, the dialog closes and the choice of models shows",
          host.calls("delete_model")[-1]["args"] == {"name": V3, "part": False}
          and host.run("return $('manage').hidden") and host.shown() == ["setup"], host.shown())

    two = both(model=V2)
    host.start({"status": [reply(two), reply(two), reply(ready_status())], "delete_model": reply(V3)})
    pick(host, "[data-manage]")
    host.run(f"$('manage-body').querySelector('[data-delete=\"{V2}\"]').click()")
    check("deleting the model in use names the one it switches to", host.run("return $('ask-text').textContent") ==
          host.run("return t('manage.ask_text_switch', {mb: '661', other: 'Multilingual'})"))
    host.run("$('ask-yes').click()")
    host.idle()
    check("and says so after", host.toast()["text"] == "Now using the Multilingual model" and
          host.run("return !$('manage').hidden && document.activeElement.dataset.delete") == V3, host.toast())

    host.start({"status": [reply(two)], "delete_model": [reply(None), reject(
        {"key": "manage.busy", "args": {}, "detail": ""})]})
    pick(host, "[data-manage]")
    host.run(f"$('manage-body').querySelector('[data-delete=\"{V3}\"]').click()")
    check("deleting a model not in use asks plainly",
          host.run("return $('ask-text').textContent") == host.run("return t('manage.ask_text', {mb: '670'})"))
    host.run("$('ask-no').click()")
    host.idle()
    check("Cancel deletes nothing and gives the keyboard back", host.calls("delete_model") == [] and
          host.run("return document.activeElement.dataset.delete") == V3)
    host.run(f"$('manage-body').querySelector('[data-delete=\"{V3}\"]').click(); $('ask-yes').click();")
    host.idle()
    check("a model not in use: no using toast", host.toast() is None, host.toast())
    host.run(f"$('manage-body').querySelector('[data-delete=\"{V3}\"]').click(); $('ask-yes').click();")
    host.idle()
    check("a refused delete shows its problem", host.toast()["text"] == host.run("return t('manage.busy')"),
          host.toast())
    host.check_clean("deletes")


@case
def offer(host, out):
    s = ready_status()
    s["catalog"][1]["update"] = 120000000
    done = ready_status()
    host.start({"status": reply(s), "download_model": [reply(None), reject(
        {"key": "download.busy", "args": {"name": SPK}, "detail": ""})], "cancel_download": reply(None)})
    pick(host, "[data-manage]")
    row = lambda: host.run("const li = $('offer-multilingual').closest('li');"  # noqa: E731
                           " return [li.querySelector('.vs-small').textContent, li.querySelector('button').textContent]")
    check("a newer build is offered", row()[1] == host.run("return t('manage.update_get')"), row())
    host.run("$('manage-body').querySelector('[data-encoder]').click()")
    host.idle()
    check("its download starts in the row", host.calls("download_model")[-1]["args"] == {"name": V3}
          and row() == ["0 of 120\u00a0MB", "Cancel"], row())
    host.emit("download", {"name": V3, "step": "downloading", "got": 60000000, "total": 120000000, "speed": 1,
                           "host": "", "problem": None, "retry": False, "trying": False})
    host.idle()
    got = host.run_async("await refresh(); return [viewName(), dl];")
    check("its events stay in the row, and a refresh meanwhile leaves the start screen",
          row() == ["60 of 120\u00a0MB", "Cancel"] and got == ["ready", None], (row(), got))
    host.run("$('manage-body').querySelector('[data-encoder-cancel]').click()")
    host.idle()
    check("Cancel in the row", host.names()[-1] == "cancel_download")
    host.emit("download", {"name": V3, "step": "failed", "got": 60000000, "total": 120000000, "speed": 0, "host": "",
                           "problem": {"key": "download.connection_lost", "args": {}, "detail": ""}, "retry": False,
                           "trying": False})
    host.idle()
    check("a failure in the row: where it stopped, and Try again",
          row() == ["Stopped at 60 of 120\u00a0MB", "Try again"] and host.shown() == ["ready"], row())
    host.run("$('manage-body').querySelector('[data-encoder]').click()")
    host.idle()
    check("a refused start clears the row", row()[1] == host.run("return t('manage.update_get')")
          and host.toast()["err"], row())
    host.host("host.script", {"commands": {"download_model": reply(None), "status": reply(done)}})
    host.run("$('manage-body').querySelector('[data-encoder]').click()")
    host.idle()
    host.emit("download", {"name": V3, "step": "done", "got": 120000000, "total": 120000000, "speed": 0, "host": "",
                           "problem": None, "retry": False, "trying": False})
    host.idle()
    check("done: the offer is gone and the model is ready",
          host.run("return $('offer-multilingual')") is None and host.toast()["text"] == "The Multilingual model is ready"
          and host.shown() == ["ready"], host.toast())
    host.check_clean("offer")


@case
def screenshots(host, out):
    s = both(model=V2)
    s["catalog"][1]["update"] = 120000000
    s["diarizer"]["kept"] = 10000000
    for width, dark in ((480, False), (920, False), (920, True)):
        host.start({"status": reply(s)})
        host.host("host.dark", {"on": dark})
        host.session.set_size(width, 720)
        host.wait_for("return innerWidth === arguments[0]", 5, width)
        host.run("$('ready-model').click()")
        host.session.screenshot(os.path.join(out, f"menu-{width}{'-dark' if dark else ''}.png"))
        host.run("closeMenu(); openManage($('ready-model')); document.activeElement.blur()")
        host.session.screenshot(os.path.join(out, f"manage-{width}{'-dark' if dark else ''}.png"))
        host.run("ask(t('manage.ask_title', {label: 'English'}), t('manage.ask_text_switch', {mb: '661', other:"
                 " 'Multilingual'}), t('manage.delete'), null)")
        host.session.screenshot(os.path.join(out, f"ask-{width}{'-dark' if dark else ''}.png"))
        host.run("closeAsk()")
    host.host("host.dark", {"on": False})
    host.check_clean("screenshots")


if __name__ == "__main__":
    sys.exit(run_cases(__doc__))
