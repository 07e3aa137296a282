#!/usr/bin/python3
"""The page's start, handed-over files, the status refresh, menus, toasts, the caption buttons,
the side's width, and screenshots of the screens at the breakpoints, light and dark.

    start_test.py --host PAGE_HOST --out DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import HOLD, case, check, ready_status, reject, reply, run_cases, status  # noqa: E402

PROBLEM = {"key": "files.not_found", "args": {"names": "<b>m</b>.vsf"}, "detail": "bad magic <i>x</i>"}


@case
def start(host, out):
    host.start()
    check("the start asks for status, the recent list, then the initial files",
          host.names() == ["status", "recent_list", "initial_files"], host.names())
    check("without a model the setup screen shows", host.shown() == ["setup"], host.shown())
    host.check_clean("first start")

    recent = [{"id": "r1", "path": "/m/a.mp3", "name": "a.mp3", "duration": 60, "finished": 1700000000}]
    host.start({"status": reply(ready_status()), "recent_list": reply(recent)})
    check("with a model the start screen shows, with its recent list",
          host.shown() == ["ready"] and host.run("return !$('recent').hidden && recent.length === 1"), host.shown())

    host.start({"recent_list": reject(PROBLEM), "status": reply(ready_status())})
    check("a failed recent list leaves it empty, silently",
          host.shown() == ["ready"] and host.run("return recent.length") == 0 and host.toast() is None)

    cases = [
        ("status rejected with a problem", {"status": reject({"key": "problem.memory", "args": {}, "detail": "x"})},
         "vesmer could not start: Not enough memory. Close other apps and try again."),
        ("status rejected with a text holding markup", {"status": reject("broken <img src=x onerror=alert(1)>")},
         "vesmer could not start: broken <img src=x onerror=alert(1)>"),
        ("initial files rejected", {"initial_files": reject({"key": "problem.unexpected", "args": {}, "detail": ""})},
         "vesmer could not start: Something went wrong"),
        ("a status reply that is no record", {"status": reply(None)},
         "vesmer could not start: the status reply is empty"),
    ]
    for name, commands, line in cases:
        host.start(commands)
        got = host.run("return [document.body.children.length, document.body.textContent,"
                       " document.querySelectorAll('img').length]")
        check(f"the page could not start: {name}", got == [1, line, 0], got)


@case
def handed_over(host, out):
    files = ["/m/first.vsf", "/m/talk.mp3", "/m/<b>second</b>.vsf", "/m/clip.mov"]
    host.start({"status": [reply(ready_status()), reply(ready_status(model_file="/m/<b>second</b>.vsf"))],
                "initial_files": reply(files), "open_model": reply("<b>second</b>.vsf")})
    opened = host.calls("open_model")
    check("of two handed-over model files only the last is opened",
          [c["args"] for c in opened] == [{"path": "/m/<b>second</b>.vsf"}], opened)
    check("a model file put in use refreshes the status, then the media files are queued",
          host.names()[:6] == ["status", "recent_list", "initial_files", "open_model", "status", "existing"]
          and host.calls("existing")[0]["args"] == {"paths": ["/m/talk.mp3", "/m/clip.mov"]}, host.names())
    toast = host.toast()
    check("the toast names the model file as text", toast and toast["text"] == "Using <b>second</b>.vsf"
          and "<b>" not in toast["html"].replace("&lt;b&gt;", ""), toast)

    host.start({"status": reply(ready_status()), "initial_files": reply(["/m/x.vsf"]), "open_model": reject(PROBLEM)})
    toast = host.toast()
    check("a model file that cannot be loaded shows the back end's problem",
          toast and toast["err"] and toast["text"] == "Not found: <b>m</b>.vsf" and toast["title"] == PROBLEM["detail"],
          toast)
    check("and the model in use stays: no refresh", host.names().count("status") == 1, host.names())

    # A download the setup screen shows is cancelled before the model file is used.
    running = {"name": "parakeet-tdt-0.6b-v3", "step": "downloading", "got": 1000000, "total": 670000000,
               "speed": 0, "host": "", "problem": None, "retry": False, "trying": False}
    host.start({"status": [reply(status(download=running)), reply(ready_status())], "open_model": reply("m.vsf"),
                "cancel_download": reply(None)})
    host.run("openAbout()")
    host.emit("open", ["/m/m.vsf"])
    host.wait_for("return $('toast').hidden === false")
    check("a model file handed over during a download cancels it, then refreshes",
          host.names()[-3:] == ["open_model", "cancel_download", "status"], host.names())
    check("and closes About onto the start screen", host.shown() == ["ready"], host.shown())

    # A page loaded again after its web process ended is sent the files handed over meanwhile
    # before the reply to its initial_files: they are opened after the files it kept, once.
    kept = {"next": 4, "batch": False, "sel": 3, "home": False,
            "files": [{"id": 3, "path": "/m/kept.mp3", "recent": None, "busy": False, "lone": False}]}
    host.start({"initial_files": HOLD, "existing": reply(["/m/handed.mp3"])}, kept=kept, settle=False)
    check("the page loaded again has its status", host.wait_for("return typeof st !== 'undefined' && !!st", 30))
    host.idle()
    host.emit("open", ["/m/handed.mp3"])
    host.settle(host.names().index("initial_files"), ["/m/launch.mp3"])
    host.idle()
    got = host.run("return [files.map((f) => f.path), batch]")
    check("files handed over to a page loaded again come after the ones it kept, once",
          got == [["/m/kept.mp3", "/m/handed.mp3"], True], got)

    host.start({"status": reply(ready_status())})
    host.emit("open", "not a list")
    host.emit("open", [42, None, ""])
    host.idle()
    check("an open event without paths does nothing", host.names() == ["status", "recent_list", "initial_files"],
          host.names())
    host.check_clean("handed-over files")


@case
def refresh_download(host, out):
    speaker = {"name": "nemotron-3-diarization", "step": "downloading", "got": 0, "total": 52000000, "speed": 0,
               "host": "", "problem": None, "retry": False, "trying": False}
    host.start({"status": [reply(ready_status()), reply(ready_status(download=speaker))]})
    got = host.run_async("await refresh(); return [viewName(), dl];")
    check("a background download leaves the screen in sight", got == ["ready", None], got)

    # The setup screen's own download of the speaker model, after the first model's: a refresh
    # takes the back end's progress of it and keeps it the setup's speaker download.
    first = status()
    first["prefs"]["speakers"] = True
    after = status(ready=True, model="parakeet-tdt-0.6b-v2", prefs=first["prefs"])
    after["catalog"][0]["have"] = True
    host.start({"status": [reply(first)], "download_model": reply(None), "download_diarizer": reply(None)})
    host.run("$('go').click()")
    host.idle()
    host.host("host.script", {"commands": {"status": reply(after)}})
    host.emit("download", dict(speaker, name="parakeet-tdt-0.6b-v2", step="done", got=661000000, total=661000000))
    host.idle()
    check("the first model in, the setup screen downloads the speaker model",
          host.names()[-1] == "download_diarizer" and host.run("return dl && dl.speakers"), host.names())
    host.host("host.script", {"commands": {"status": reply(dict(after, download=dict(speaker, got=5)))}})
    got = host.run_async("await refresh(); return [viewName(), dl.got, dl.speakers];")
    check("the setup's own download is adopted and keeps its own flags", got == ["setup", 5, True], got)

    host.start({"status": [reply(ready_status()), reject(PROBLEM)]})
    got = host.run_async("try { await refresh(); return 'resolved'; } catch (e) { return e.key; }")
    check("a failed refresh rejects to its caller", got == PROBLEM["key"], got)


@case
def menus(host, out):
    host.start({"status": reply(ready_status())}, chrome="win")
    host.session.set_size(680, 800)
    setup = """
        const b = (id, css) => { const e = document.createElement('button'); e.id = id; e.textContent = id;
          e.setAttribute('aria-haspopup', 'menu'); e.setAttribute('aria-expanded', 'false');
          e.style.cssText = 'position: fixed; z-index: 60; ' + css; document.body.append(e); return e; };
        b('m-top', 'top: 2px; right: 2px;'); b('m-foot', 'bottom: 4px; left: 200px;'); b('m-mid', 'top: 300px; left: 100px;');
        window.items = '<button class="vs-mi">One</button><button class="vs-mi">Two</button><button class="vs-mi">Three</button>';
        return true;"""
    host.run(setup)
    got = host.run("""
        const out = {};
        const place = (id, how) => { openMenu($(id), false, items, how); const r = $('menu').getBoundingClientRect();
          const a = $(id).getBoundingClientRect(); const p = {left: r.left, top: r.top, bottom: r.bottom, right: r.right,
          aTop: a.top, aBottom: a.bottom, aLeft: a.left, w: innerWidth, h: innerHeight}; closeMenu(); return p; };
        out.foot = place('m-foot', ''); out.top = place('m-top', 'right'); out.mid = place('m-mid', '');
        return out;""")
    foot, top, mid = got["foot"], got["top"], got["mid"]
    check("a menu near the window's foot opens above its button", abs(foot["bottom"] - (foot["aTop"] - 6)) < 1, foot)
    check("a menu near the right edge stays 12 px inside", abs(top["right"] - (top["w"] - 12)) < 1, top)
    check("a menu at the top keeps clear of the caption buttons", top["top"] >= 44, top)
    check("a menu opens 6 px below its button", abs(mid["top"] - (mid["aBottom"] + 6)) < 1 and mid["left"] == mid["aLeft"],
          mid)

    got = host.run("""
        const a = $('m-mid');
        openMenu(a, true, items);
        const first = document.activeElement.textContent;
        const key = (k) => $('menu').dispatchEvent(new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true}));
        key('ArrowUp'); const wrapped = document.activeElement.textContent;
        key('ArrowDown'); const back = document.activeElement.textContent;
        const expanded = a.getAttribute('aria-expanded');
        openMenu(a, true, items);   // the button again closes it
        return [first, wrapped, back, expanded, $('menu').hidden, a.getAttribute('aria-expanded'),
                document.activeElement === a, menuFor === null];""")
    check("from the keyboard: first item focused, arrows wrap, the button again closes and takes the keyboard back",
          got == ["One", "Three", "One", "true", True, "false", True, True], got)
    got = host.run("""
        openMenu($('m-mid'), false, items);
        const noFocus = !$('menu').contains(document.activeElement);
        openMenu($('m-foot'), false, items);
        const swapped = [menuFor.id, $('m-mid').getAttribute('aria-expanded')];
        document.body.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));
        return [noFocus, swapped, $('menu').hidden, closeMenu()];""")
    check("with the pointer: no focus; another button swaps the menu; a press outside closes it",
          got == [True, ["m-foot", "false"], True, False], got)
    got = host.run("openMenu($('m-mid'), false, items); window.dispatchEvent(new Event('blur')); return $('menu').hidden;")
    check("the window losing the focus closes the menu", got is True, got)
    host.run("closeMenu(); for (const id of ['m-top', 'm-foot', 'm-mid']) $(id).remove();")


@case
def toasts(host, out):
    host.start({"status": reply(ready_status())})
    got = host.run("""
        const delays = [];
        const real = window.setTimeout;
        window.setTimeout = (fn, ms) => { if (ms >= 1000) delays.push(ms); return real(fn, ms); };
        let undone = 0;
        toast('Plain');
        toast('With undo', {undo: () => undone++});
        $('toast').querySelector('.vs-undo').click();
        const hiddenAfterUndo = $('toast').hidden;
        toast('Saved', {reveal: '/m/<b>a</b>.txt'});
        toastErr('a plain <b>text</b>');
        const plain = [$('toast').querySelector('.vs-toast-text').textContent, $('toast').querySelector('.vs-toast-text').title];
        toast('Going', {going: true});
        const going = $('toast').querySelector('svg') === null;
        window.setTimeout = real;
        return [delays, undone, hiddenAfterUndo, plain, going];""")
    check("toasts: 3.5 s plain, 6 s with undo, reveal or failure; undo runs and hides; a failure that is no problem",
          got == [[3500, 6000, 6000, 6000, 3500], 1, True, ["Something went wrong", "a plain <b>text</b>"], True], got)

    host.host("host.script", {"commands": {"reveal": reject({"key": "reveal.failed", "args": {}, "detail": "no bus"})}})
    label = host.run("toast('Saved', {reveal: '/m/a.txt'}); const b = $('toast').querySelector('.vs-linkbtn');"
                     " b.click(); return b.textContent;")
    host.wait_for("return $('toast').querySelector('.vs-toast-text').textContent !== 'Saved'")
    check("the reveal button, worded for this system, asks the file manager",
          label == "Show in folder" and host.calls("reveal")[-1]["args"] == {"path": "/m/a.txt"}, label)
    check("and its failure shows in its place", host.toast()["text"] == "Couldn't show the file", host.toast())
    host.run("hideToast()")


@case
def caption(host, out):
    host.start({"status": reply(ready_status())}, chrome="win")
    got = host.run("return [document.documentElement.dataset.chrome, $('caption').hidden, $('cap-max').title,"
                   " getComputedStyle(document.documentElement).getPropertyValue('--chrome-clear').trim()]")
    check("with the Windows chrome the caption buttons show", got == ["win", False, "Maximize", "44px"], got)
    host.emit("shell:focus", False)
    inactive = host.wait_for("return document.documentElement.hasAttribute('data-inactive')")
    host.emit("shell:focus", True)
    active = host.wait_for("return !document.documentElement.hasAttribute('data-inactive')")
    check("the window's focus marks the root", inactive and active)
    host.start({"status": reply(ready_status())})
    got = host.run("return [document.documentElement.hasAttribute('data-chrome'), $('caption').hidden]")
    check("without the Windows chrome there are no caption buttons", got == [False, True], got)


@case
def side(host, out):
    # A file handed over at start, its transcription under way: its screen beside the side.
    handed = {"initial_files": reply(["/m/a.mp3"]), "existing": reply(["/m/a.mp3"]), "transcribe": HOLD}
    host.start({"status": reply(ready_status()), **handed})
    cases = [(919, None, None), (920, "open", "240px"), (1280, "open", "300px")]
    for width, mode, px in cases:
        host.session.set_size(width, 700)
        host.wait_for("return innerWidth === arguments[0]", 5, width)
        host.idle()
        got = host.run("return [document.documentElement.dataset.side || null,"
                       " document.documentElement.dataset.side ? document.documentElement.style.getPropertyValue('--side') : null,"
                       " viewName()]")
        check(f"the side at {width} px", got == [mode, px, "work"], got)
    # The side's edge dragged far to the right stops where the work keeps 680 px.
    x, y = host.run("const r = $('side-edge').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]")
    host.session.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
        "pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y), "duration": 0},
        {"type": "pointerDown", "button": 0},
        {"type": "pointerMove", "origin": "viewport", "x": int(x) + 700, "y": int(y), "duration": 100},
        {"type": "pointerUp", "button": 0}]}]})
    host.session.s("DELETE", "/actions")
    host.idle()
    got = host.run("return [document.documentElement.style.getPropertyValue('--side'), sideWidth(100),"
                   " $('side-edge').getAttribute('aria-valuemax'), prefs.side]")
    check("the side's width is held between 240 and what leaves the work 680 px", got == ["480px", 240, "480", 480], got)
    # At its narrowest the side's top row fits: the model button's chevron stays inside the
    # border, the wordmark beside it; a label too long for it ends in an ellipsis.
    for model, label, whole in (("parakeet-tdt-0.6b-v2", "English model", True),
                                ("parakeet-tdt-0.6b-v3", "Multilingual model", False)):
        host.start({"status": reply(ready_status(model=model)), **handed})
        host.session.set_size(920, 700)
        host.wait_for("return innerWidth === 920", 5)
        got = host.run("""
            const r = (e) => e.getBoundingClientRect(), side = r(document.querySelector('.vs-side'));
            const b = $('ready-model'), words = b.querySelector('span');
            return [b.textContent, r(document.querySelector('.vs-ready-top .vs-wm')).right <= r(b).left,
                    r(b.querySelector('svg')).right <= side.right - 12, words.scrollWidth <= words.clientWidth];""")
        check(f"the side's top row fits at 920 px with {label}", got == [label, True, True, whole], got)
    # With the speakers switch as well, the switch goes under the model button instead of
    # squeezing the model's name away.
    host.start({"status": reply(ready_status(model="parakeet-tdt-0.6b-v2")), "recent_list": reply(
        [{"id": "r1", "path": "/m/a.mp3", "name": "a.mp3", "duration": 60, "finished": 1700000000}])})
    got = host.run("""
        const r = (e) => e.getBoundingClientRect(), side = r(document.querySelector('.vs-side'));
        const b = $('ready-model'), words = b.querySelector('span'), sw = r($('ready-spk'));
        return [document.documentElement.dataset.side, $('ready-spk-line').hidden, words.scrollWidth <= words.clientWidth,
                r(b.querySelector('svg')).right <= side.right - 12, sw.top >= r(b).bottom,
                sw.right <= side.right - 12];""")
    check("the side's top row at 920 px with the speakers switch", got == ["home", False, True, True, True, True], got)
    host.start({"status": reply(ready_status())})
    got = host.run("return [document.documentElement.dataset.side || null, viewName()]")
    check("no file open and no recent list: no side on a wide window", got == [None, "ready"], got)
    host.session.set_size(680, 800)


@case
def screenshots(host, out):
    shots = []
    recent = [{"id": "r1", "path": "/m/a.mp3", "name": "a.mp3", "duration": 60, "finished": 1700000000}]
    for view, commands in [("setup", {}), ("ready", {"status": reply(ready_status())}),
                           ("ready-recent", {"status": reply(ready_status()), "recent_list": reply(recent)})]:
        host.start(commands)
        for width in (480, 620, 880, 920):
            host.session.set_size(width, 640)
            host.wait_for("return innerWidth === arguments[0]", 5, width)
            if view == "ready" and width == 620:
                host.run("toast('Using <b>second</b>.vsf, a model file with a long name that wraps onto a second line');"
                         "openMenu($('ready-model'), false, '<button class=\"vs-mi\">Parakeet v3<small>parakeet-tdt-0.6b-v3</small></button>"
                         "<div class=\"vs-menu-sep\"></div><button class=\"vs-mi\">Manage models…</button>', 'right');")
            path = os.path.join(out, f"{view}-{width}.png")
            host.session.screenshot(path)
            shots.append(path)
            host.run("closeMenu(); hideToast();")
    host.check_clean("screens")
    return shots


@case
def dark(host, out):
    host.start()
    light = host.run("return getComputedStyle(document.body).backgroundColor")
    host.host("host.dark", {"on": True})
    got = host.wait_for("return getComputedStyle(document.body).backgroundColor !== arguments[0] &&"
                        " getComputedStyle(document.body).backgroundColor", 5, light)
    check("the dark appearance changes the tokens without a reload", got == "rgb(11, 18, 32)", (light, got))
    host.session.set_size(880, 640)
    host.session.screenshot(os.path.join(out, "setup-dark-880.png"))
    host.start({"status": reply(ready_status())}, chrome="win")
    host.run("toast('Couldn\\'t show the file', {err: true})")
    host.session.screenshot(os.path.join(out, "ready-dark-win-880.png"))
    host.host("host.dark", {"on": False})


@case
def recorder(host, out):
    host.start()
    host.run("const s = document.createElement('script'); s.textContent = 'window.inline = 1'; document.head.append(s);"
             "setTimeout(() => { throw new Error('thrown later'); }, 0);")
    got = host.wait_for("return __vsPageErrors.length >= 2 && __vsPageErrors.slice()")
    check("the harness sees a policy report and an uncaught error", bool(got) and len(got) == 2
          and got[0].startswith("policy report: script-src") and "thrown later" in got[1], got)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__))
