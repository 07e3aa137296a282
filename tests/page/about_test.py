#!/usr/bin/python3
"""About over the screen beneath: the version line, the sheets, the model credits, the licence
notices, links through open_link, and the mascot or, without WebGL 2, the words alone.

    about_test.py --host PAGE_HOST --out DIR
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import case, check, ready_status, reject, reply, run_cases  # noqa: E402

CREDITS = [
    {"task": "vad", "name": "Silero VAD", "source": "https://example.org/vad", "by": "Silero", "license": "MIT",
     "license_url": "https://example.org/mit"},
    {"task": "diarize", "name": "Sortformer", "source": "https://example.org/sortformer", "by": "NVIDIA <b>x</b>",
     "license": "CC-BY-4.0", "license_url": "https://example.org/cc"},
    {"task": "transcribe", "name": "Parakeet TDT 0.6B v3", "source": "https://example.org/v3", "by": "NVIDIA",
     "license": "CC-BY-4.0", "license_url": "https://example.org/cc", "changes": "int8",
     "notice": "Converted <i>by</i> vesmer"},
    {"task": "punctuate", "name": "Other model", "source": "https://example.org/o", "by": "Someone",
     "license": "MIT", "license_url": "https://example.org/mit"},
    {"task": "transcribe", "name": "Parakeet TDT 0.6B v2", "source": "https://example.org/v2", "by": "NVIDIA",
     "license": "CC-BY-4.0", "license_url": "https://example.org/cc"},
]

NO_WEBGL2 = ("const get = HTMLCanvasElement.prototype.getContext;"
             "HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {"
             " return kind === 'webgl2' ? null : get.call(this, kind, ...rest); };")


# Counts the frames the page asks for from now on (window.frames_asked).
COUNT_FRAMES = ("window.frames_asked = 0; const raf = window.requestAnimationFrame;"
                " window.requestAnimationFrame = (f) => { window.frames_asked++; return raf.call(window, f); };")


def opened(host):
    host.wait_for("return about && typeof aboutScreen.mascot !== 'undefined'", 20)
    host.idle()


@case
def about_opens(host, out):
    host.start({"status": reply(ready_status(backend="avx2 (8 threads)", version="1.2.3"))})
    host.run("document.querySelector('#ready [data-about]').click()")
    opened(host)
    check("the wordmark opens About over the start screen, which stays beneath",
          host.shown() == ["ready", "about"] and host.run("return document.body.classList.contains('is-about')"),
          host.shown())
    got = host.run("return [$('about-version').textContent, $('about-version').title]")
    check("the version line names the back end up to its details", got == ["Version 1.2.3, avx2", "avx2 (8 threads)"],
          got)
    check("Back has the focus", host.run("return document.activeElement.id") == "about-back")
    host.run("openAbout()")
    check("opening twice does nothing more", host.run("return document.querySelectorAll('#about:not([hidden])').length")
          == 1)
    links = host.run("return [...$('about').querySelectorAll('a[href]')].map((a) =>"
                     " [a.lastElementChild && a.lastElementChild.className, !!a.querySelector('.vs-nowrap svg')])")
    check("every link's last word wraps with its external icon",
          links and all(link == ["vs-nowrap", True] for link in links), links)
    underlines = host.run("return ['privacy-open', 'credits-open', 'notices-open'].map((id) => {"
                          " const s = getComputedStyle($(id));"
                          " return [s.textDecorationLine, s.textDecorationThickness]; })")
    check("link buttons are underlined 1 px, not plain words in the text",
          underlines == [["underline", "1px"]] * 3, underlines)
    colours = host.run("const c = (el) => getComputedStyle(el).color; const links = $('about').querySelectorAll('.vs-about-links a');"
                       " return [c(links[0]), c($('privacy-open')), c(links[1])]")
    check("Privacy is ink like the links beside it", len(set(colours)) == 1, colours)
    host.session.screenshot(os.path.join(out, "about.png"))
    host.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    check("Esc closes About onto the screen beneath", host.shown() == ["ready"], host.shown())
    host.check_clean("About opens")


@case
def credits(host, out):
    host.start({"status": reply(ready_status()), "credits": [reply("not json {"), reply(json.dumps(CREDITS))]})
    host.run("openAbout()")
    opened(host)
    host.run("$('credits-open').click()")
    host.idle()
    toast = host.toast()
    check("credits that are not JSON: an error toast, no sheet",
          toast and toast["err"] and host.run("return $('credits').hidden"), toast)
    host.run("$('credits-open').click()")
    host.wait_for("return !$('credits').hidden")
    got = host.run("return [...$('credits-body').querySelectorAll('h3, .vs-mname')].map((e) => e.textContent)")
    check("the next click tries again: tasks in their order, models in list order", got == [
        "Transcription", "Parakeet TDT 0.6B v3", "Parakeet TDT 0.6B v2", "Telling speakers apart", "Sortformer",
        "Finding speech", "Silero VAD", "Other", "Other model"], got)
    text = host.run("return $('credits-body').textContent")
    check("markup in a credit is text", "NVIDIA <b>x</b>" in text and "Converted <i>by</i> vesmer" in text
          and "Converted to 8-bit weights for vesmer." in text, text)
    check("the body has the focus", host.run("return document.activeElement.id") == "credits-body")
    host.session.screenshot(os.path.join(out, "credits.png"))

    host.run("$('credits-body').querySelector('.vs-mname').click()")
    host.idle()
    check("a link goes through open_link", [c["args"] for c in host.calls("open_link")] ==
          [{"url": "https://example.org/v3"}], host.calls("open_link"))
    check("and the page stays", host.run("return location.href") == "vesmer://app/index.html")
    prevented = host.run("const a = $('credits-body').querySelector('a');"
                         "const e = new MouseEvent('auxclick', {button: 1, bubbles: true, cancelable: true});"
                         "a.dispatchEvent(e); return e.defaultPrevented")
    check("a middle click on a link is prevented", prevented is True)

    host.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    check("Esc closes the sheet first, giving the focus to its button",
          host.run("return [$('credits').hidden, about, document.activeElement.id]") == [True, True, "credits-open"])
    host.run("$('credits-open').click()")
    host.wait_for("return !$('credits').hidden")
    check("the credits are asked for once they are drawn", len(host.calls("credits")) == 2, host.calls("credits"))
    host.run("$('credits').click()")
    check("a click on the backdrop closes the sheet", host.run("return $('credits').hidden"))
    host.check_clean("credits")

    host.start({"status": reply(ready_status()), "credits": reject({"key": "problem.unexpected", "args": {},
                                                                    "detail": "x"}),
                "open_link": reject({"key": "link.failed", "args": {}, "detail": "no browser"})})
    host.run("openAbout()")
    opened(host)
    host.run("$('credits-open').click()")
    host.idle()
    check("a failed credits command: an error toast, no sheet", host.toast() and host.run("return $('credits').hidden"))
    host.run("document.querySelector('#about .vs-about-links a').click()")
    host.idle()
    toast = host.toast()
    check("a link that cannot be opened: the back end's words in a toast",
          toast and toast["err"] and toast["text"] == "Couldn't open the link", toast)


@case
def notices(host, out):
    host.start({"status": reply(ready_status()), "npu_notice": reply(None)})
    host.run("openAbout()")
    opened(host)
    host.run("$('notices-open').click()")
    host.wait_for("return !$('notices').hidden", 20)
    got = host.run("""
        const b = $('notices-body');
        return {heads: [...b.querySelectorAll('h3')].map((h) => h.textContent),
                packages: [...b.querySelectorAll('.vs-nn.vs-code')].map((e) => e.textContent.split(' ')[0]),
                type: [...b.querySelectorAll('.vs-nlist')[0].querySelectorAll('.vs-nn')].map((e) => e.textContent),
                texts: b.querySelectorAll('pre').length, linux: NOTICES.systems.linux}""")
    check("the licence list: fonts, the Linux libraries, the texts",
          got["heads"] == ["Fonts", "Libraries on Linux", "Licence texts"] and got["linux"] == 4, got["heads"])
    want = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libbrotli1", "libssl3", "nlohmann-json3-dev"]
    check("every linked package is listed", all(any(p.startswith(w) for p in got["packages"]) for w in want)
          and any(p.startswith("libavcodec") for p in got["packages"]), got["packages"])
    check("the typefaces and the icon set", got["type"] == ["Archivo", "Commit Mono", "Feather icons"], got["type"])
    check("a text for each entry", got["texts"] >= len(got["packages"]) + 3, got["texts"])
    notes = host.run("return Object.fromEntries([...$('notices-body').querySelectorAll('.vs-nlist li')].map((li) =>"
                     " [li.querySelector('.vs-nn').textContent.split(' ')[0], li.querySelector('.vs-nc').textContent]))")
    holders = [
        ("libavcodec", "the FFmpeg developers"), ("libavformat", "the FFmpeg developers"),
        ("libavutil", "the FFmpeg developers"), ("libswresample", "the FFmpeg developers"),
        ("libgtk-3-0", "the GTK Team"), ("libwebkit2gtk-4.1-0", "Apple Inc., Igalia S.L."),
        ("libsoup-3.0-0", "Ximian, Inc."), ("libbrotli1", "the Brotli Authors"), ("libcurl4", "Daniel Stenberg"),
        ("libssl3", "The OpenSSL Project Authors"), ("nlohmann-json3-dev", "Niels Lohmann"),
        ("libstdc++6", "Free Software Foundation"),
    ]
    for package, holder in holders:
        note = next((v for k, v in notes.items() if k.startswith(package)), None)
        check(f"{package} names its upstream's copyright holders", note is not None and holder in note
              and note.startswith("Copyright"), note)
    for w, dark in ((880, False), (480, False), (880, True)):
        host.session.set_size(w, 700)
        host.host("host.dark", {"on": dark})
        host.wait_for("return innerWidth === arguments[0]", 5, w)
        host.session.screenshot(os.path.join(out, f"notices-{w}{'-dark' if dark else ''}.png"))
    host.host("host.dark", {"on": False})
    host.session.set_size(880, 700)
    host.wait_for("return innerWidth === 880", 5)
    host.session.screenshot(os.path.join(out, "notices.png"))

    # On another system only its entries are listed, and only the texts they need.
    got = host.run("""
        const notices = {systems: {macos: 1, windows: 2, linux: 4},
          extras: [['code', 'Loader', 'c1', 'MIT', 2, ['MIT']]],
          packages: [['onlylinux', '1', 'X', 'n', 4, ['only']], ['both', '2', 'Y', 'n', 0, ['both']]],
          texts: {MIT: {title: 'MIT', text: 'm'}, only: {title: 'Only', text: 'o'}, both: {title: 'Both', text: 'b'}}};
        const d = document.createElement('div');
        d.innerHTML = noticesHtml({version: '2.1', files: [{name: 'NOTICE.txt', text: '<b>n</b>'}]}, 'windows', notices);
        return {rows: [...d.querySelectorAll('.vs-nn')].map((e) => e.textContent),
                heads: [...d.querySelectorAll('h3, h4')].map((e) => e.textContent),
                pre: [...d.querySelectorAll('pre')].map((e) => e.textContent)}""")
    check("on Windows a Linux-only package and its text are left out; the NPU runtime is added",
          got["rows"] == ["Loader", "both 2", "Qualcomm AI Runtime 2.1"]
          and got["heads"][1:] == ["Libraries on Windows", "Licence texts", "MIT", "Both",
                                   "Qualcomm AI Runtime: NOTICE.txt"] and got["pre"][-1] == "<b>n</b>", got)
    host.check_clean("notices")

    # notices.js missing: the error toast, About stays.
    host.start({"status": reply(ready_status())})
    host.run("openAbout()")
    opened(host)
    host.run("scripts.set('notices.js', Promise.reject(new Error('notices.js could not be loaded')));"
             "scripts.get('notices.js').catch(() => {});")
    host.run("$('notices-open').click()")
    host.idle()
    toast = host.toast()
    check("notices.js missing: the error toast with the failure, About stays",
          toast and toast["err"] and toast["text"] == "Couldn't load the licences"
          and toast["title"] == "notices.js could not be loaded" and host.run("return about && $('notices').hidden"),
          toast)
    got = host.run_async("try { await loadScript('no-such-file.js'); return 'loaded'; }"
                         " catch (e) { return e.message; }")
    check("a script that is not there rejects", got == "no-such-file.js could not be loaded", got)


@case
def privacy(host, out):
    host.start({"status": reply(ready_status(data_in_package=True))})
    host.run("openAbout()")
    opened(host)
    host.run("$('privacy-open').click()")
    got = host.run("return [$('privacy').hidden, $('privacy-uninstall').textContent, document.activeElement.id]")
    check("Privacy opens, worded for a program whose data lies in its package",
          got == [False, "Uninstalling vesmer removes its settings, models and transcripts.", "privacy-body"], got)
    got = host.run("const k = (el) => { const e = new KeyboardEvent('keydown', {key: 'Tab', bubbles: true,"
                   " cancelable: true}); el.dispatchEvent(e); return document.activeElement.id; };"
                   "return [k($('privacy-body')), k($('privacy-close'))]")
    check("Tab moves between the close button and the body only", got == ["privacy-close", "privacy-body"], got)
    host.run("$('privacy-close').click()")
    host.run("$('about-back').click()")
    check("Back closes About", host.shown() == ["ready"], host.shown())
    host.check_clean("privacy")


@case
def mascot(host, out):
    host.start({"status": reply(ready_status())})
    host.session.set_size(1000, 640)
    host.run("openAbout()")
    opened(host)
    got = host.run("return [aboutScreen.mascot === null, $('about').classList.contains('no-stage')]")
    check("the mascot is drawn where WebGL 2 is, else About shows the words alone",
          got in ([False, False], [True, True]), got)
    if not got[0]:
        # The picture is of its first turn, which has begun once About has settled: a few of its
        # frames drawn.
        host.run(COUNT_FRAMES)
        turning = host.wait_for("return window.frames_asked >= 3", 30)
        check("the mascot turns as About opens", turning, host.run("return window.frames_asked"))
    host.session.screenshot(os.path.join(out, "mascot.png"))
    if not got[0]:
        host.run("$('about-back').click()")
        check("hiding the mascot stops it", host.run("return !about"))
    host.check_clean("mascot")

    host.start({"status": reply(ready_status())})
    host.run(NO_WEBGL2)
    host.run("openAbout()")
    opened(host)
    got = host.run("return [aboutScreen.mascot, $('about').classList.contains('no-stage'),"
                   " getComputedStyle($('about-stage')).display]")
    check("without WebGL 2 there is no mascot and no stage", got == [None, True, "none"], got)
    host.session.screenshot(os.path.join(out, "no-stage.png"))
    host.check_clean("no WebGL 2")

    mascot_input(host, out)

    # A narrow, short window drops the stage rather than show it under 120 pixels tall, and gets it
    # back once the words leave it that much.
    host.start({"status": reply(ready_status())})
    frame = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    probe = ("const s = $('about'); return [s.classList.contains('short-stage'), getComputedStyle($('about-stage')).display,"
             " s.clientHeight - s.querySelector('.vs-about-text').scrollHeight]")
    host.session.set_size(480, 480)
    host.run("openAbout()")
    opened(host)
    host.run("$('about').style.bottom = '80px'")  # below the window's least height
    host.run_async(frame)
    got = host.run(probe)
    check("a narrow window 400 pixels tall shows no stage", got[:2] == [True, "none"], got)
    host.run("$('about').style.bottom = ''")
    host.run_async(frame)
    got = host.run(probe)
    check("grown to leave it 120 pixels, the stage is back", got[:2] == [False, "block"] and got[2] >= 120, got)
    host.session.set_size(1000, 640)


def mascot_input(host, out):
    """The mascot turns under the keys it takes, chirps at Enter, and draws only while something moves."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(1000, 640)
    host.run("openAbout()")
    opened(host)
    if host.run("return aboutScreen.mascot === null"):
        print("note: no WebGL 2 here; the mascot's input is not checked")
        host.check_clean("mascot input")
        return
    host.run(COUNT_FRAMES)
    host.run("window.key = (k) => { const e = new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true});"
             " document.querySelector('#about-stage canvas').dispatchEvent(e); return e.defaultPrevented; }")
    frames = "return window.frames_asked"
    # The frames asked for over the last `quiet` ms, once that many ms passed with none (or the bound
    # passed). The mascot's clock is its frames' time, which a loaded machine holds back: a fixed
    # wait on the test's clock can end before its last frame is asked for.
    still = """
        const [quiet, bound] = arguments;
        const end = performance.now() + bound;
        let seen = window.frames_asked;
        for (;;) {
          await new Promise((r) => setTimeout(r, quiet));
          const now = window.frames_asked;
          if (now === seen || performance.now() > end) return [seen, now];
          seen = now;
        }"""

    def shot(name):
        path = os.path.join(out, name)
        host.session.screenshot(path)
        with open(path, "rb") as f:
            return f.read()

    # Home ends the first turn for good and levels the bird: nothing moves, so nothing is drawn.
    check("Home is taken by the mascot", host.run("return key('Home')"))
    got = host.run_async(still, 500, 15000)
    check("at rest the mascot asks for no frames", got[0] == got[1], got)
    home = shot("mascot-home.png")
    got = host.run("return [key('ArrowRight'), key('ArrowUp')]")
    check("the arrow keys are taken, not passed on", got == [True, True], got)
    check("an arrow key turns the bird", shot("mascot-turned.png") != home)
    host.run("key('Home')")
    host.run_async(still, 300, 15000)
    check("Home turns it back to the same pose", shot("mascot-home-again.png") == home)
    before = host.run(frames)
    check("Enter is taken", host.run("return key('Enter')"))
    talking = host.wait_for("return window.frames_asked > arguments[0] + 2 && window.frames_asked", 10, before)
    check("Enter hops and talks: frames are drawn", talking, [before, host.run(frames)])
    got = host.run_async(still, 400, 15000)
    check("the talk ends and the frames stop", got[0] == got[1], got)
    check("a key the mascot does not use is passed on", not host.run("return key('a')"))
    host.run("key('Escape')")
    check("Escape on the mascot still closes About", host.shown() == ["ready"], host.shown())
    host.check_clean("mascot input")


if __name__ == "__main__":
    sys.exit(run_cases(__doc__))
