#!/usr/bin/python3
"""The setup screen: the choice of a model, its download with progress, checking, pause, resume,
cancel, failure and retry, the speaker model's download after it, a model file, and downloads
the page did not start; screenshots at 480 and 920 px, light and dark.

    setup_test.py --host PAGE_HOST --out DIR
"""
import copy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import case, check, ready_status, reject, reply, run_cases, status  # noqa: E402

V2, V3 = "parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v3"
SPK = "nemotron-3-diarization"
BUSY = {"key": "download.busy", "args": {"name": V3}, "detail": ""}
LOST = {"key": "download.connection_lost", "args": {}, "detail": "recv: connection reset <b>by</b> peer"}


def progress(name=V2, step="downloading", got=0, total=661000000, **more):
    p = {"name": name, "step": step, "got": got, "total": total, "speed": 0, "host": "", "problem": None,
         "retry": False, "trying": False}
    p.update(more)
    return p


def with_catalog(base, **entry):
    s = copy.deepcopy(base)
    for m in s["catalog"]:
        m.update(entry.get(m["name"], {}))
    return s


def screen(host):
    return host.run("""
        const q = (id) => $(id) ? $(id).textContent : null;
        return {lead: document.querySelector('#setup-body .vs-lead').textContent, go: q('go'), note: q('go-note'),
                pct: q('dl-pct'), nums: q('dl-nums'), pause: q('dl-pause'), retry: q('dl-retry'), auto: q('dl-auto'),
                on: [...document.querySelectorAll('.vs-choice.is-on input')].map((r) => r.value),
                bar: $('dl-bar') ? [$('dl-bar').firstElementChild.style.width, $('dl-bar').getAttribute('aria-valuenow'),
                                     $('dl-bar').classList.contains('is-paused')] : null};""")


def click(host, selector):
    host.run("document.querySelector(arguments[0]).click()", selector)
    host.idle()


def emit(host, payload):
    host.emit("download", payload)
    host.idle()


@case
def choose(host, out):
    host.start()
    s = screen(host)
    check("the first catalog model holding the system's language is picked",
          s["on"] == [V2] and s["go"] == "Download the English model (661\u00a0MB)" and s["note"] == "", s)
    got = host.run("return [...document.querySelectorAll('.vs-choice')].map((c) => [c.querySelector('.vs-name').textContent,"
                   " c.querySelector('.vs-stamp').textContent, c.querySelector('.vs-desc').textContent])")
    check("one card per catalog model, with its size and description", got == [
        ["English", "661\u00a0MB", V2 + "\u00a0\u00b7 English only, with punctuation and capitals"],
        ["Multilingual", "670\u00a0MB", V3 + "\u00a0\u00b7 25 European languages, found by itself, English among them"]],
        got)

    click(host, f'input[value="{V3}"]')
    s = screen(host)
    check("picking a card moves the choice and the button's words",
          s["on"] == [V3] and s["go"] == "Download the Multilingual model (670\u00a0MB)", s)
    host.host("host.script", {"commands": {"open_link": reply(None)}})
    got = host.run("""
        const b = document.querySelector('[data-langs]'); const box = document.querySelector('.vs-langs-box');
        const before = [box.hidden, b.getAttribute('aria-expanded')];
        $('go').focus();
        document.querySelector('input[value="parakeet-tdt-0.6b-v2"]').click();
        const c = document.querySelectorAll('.vs-choice')[1];
        b.click();
        const open = [box.hidden, b.getAttribute('aria-expanded'), choice];
        const langs = [...box.querySelectorAll('.vs-langs > *')];
        const own = box.querySelector('.vs-langs b').textContent;
        box.querySelector('a[data-link]').click();
        b.click();
        return [before, open, langs.length, langs[0].textContent, own, box.hidden, box.firstElementChild.style.gridTemplateRows];""")
    host.idle()
    check("the languages button opens and shuts the list without picking its card; the own language in bold",
          got == [[True, "false"], [False, "true", V2], 25, "Bulgarian", "English", True, "repeat(9, auto)"], got)
    check("the accuracy link opens in the browser, not in the window",
          [c["args"] for c in host.calls("open_link")] == [{"url": "https://example.org/accuracy"}]
          and host.run("return location.href") == "vesmer://app/index.html", host.calls("open_link"))

    # A stopped download kept part of it; the other model is here; speakers are wanted.
    s0 = with_catalog(status(), **{V2: {"partial": 161000000}, V3: {"have": True}})
    s0["prefs"]["speakers"] = True
    host.start({"status": reply(s0), "choose_model": [reject({"key": "choose.not_downloaded", "args": {},
                                                                "detail": ""}), reply(None)]})
    s = screen(host)
    check("the rest of a stopped download, then the speaker model",
          s["go"] == "Download the rest of the English model (500\u00a0MB)"
          and s["note"] == "Then the speaker model, 52\u00a0MB", s)
    click(host, f'input[value="{V3}"]')
    s = screen(host)
    check("a downloaded model is used, no download noted", s["go"] == "Use the Multilingual model" and s["note"] == ""
          and host.run("return document.querySelectorAll('.vs-choice')[1].querySelector('.vs-stamp').textContent")
          == "Downloaded", s)
    click(host, "#go")
    t = host.toast()
    check("a refused choice shows its problem and stays", t and t["err"] and host.shown() == ["setup"], t)
    host.host("host.script", {"commands": {"status": [reply(ready_status())]}})
    click(host, "#go")
    check("a downloaded model is chosen, then the status read again: the start screen",
          host.names()[-2:] == ["choose_model", "status"] and host.shown() == ["ready"],
          [host.names(), host.shown()])
    host.check_clean("choice")


@case
def download(host, out):
    host.start({"download_model": reply(None), "pause_download": reply(None), "cancel_download": reply(None)})
    click(host, "#go")
    s = screen(host)
    check("Go starts the download and shows it at once",
          host.calls("download_model")[-1]["args"] == {"name": V2}
          and s["lead"] == "Downloading the English model" and s["pct"] == "0%"
          and s["nums"] == "0 of 661\u00a0MB" and s["bar"] == ["0%", "0", False], s)
    check("before the server is known, the built-in one is named",
          host.run("return $('dl-host').parentElement.textContent") == V2 + " from models.vesmer.org")

    body = host.run("return document.querySelector('#setup-body .vs-lead')")
    emit(host, progress(got=330500000, speed=12500000, host="cdn.example.org"))
    s = screen(host)
    check("progress with speed and time left", s["pct"] == "50%" and s["bar"] == ["50%", "50", False]
          and s["nums"] == "331 of 661\u00a0MB\u00a0\u00b7 12.5\u00a0MB/s\u00a0\u00b7 " +
          host.run("return timeLeft(330500000 / 12500000)") and s["pause"] == "Pause", s)
    check("figures update in place", host.run("return document.querySelector('#setup-body .vs-lead') === arguments[0]"
                                              " && $('dl-host').textContent", body) == "cdn.example.org")
    emit(host, progress(step="checking", got=661000000))
    s = screen(host)
    check("checking: 100 %, the word, Pause disabled, Cancel still there",
          s["pct"] == "100%" and s["nums"] == "Checking" and host.run("return [$('dl-pause').disabled, $('dl-cancel').disabled]")
          == [True, False], s)
    click(host, "#dl-cancel")
    check("Cancel while checking asks the back end", host.names()[-1] == "cancel_download", host.names())
    emit(host, progress(got=400000000))
    click(host, "#dl-pause")
    check("Pause", host.names()[-1] == "pause_download", host.names())
    emit(host, progress(step="paused", got=400000000))
    s = screen(host)
    check("paused: Resume is the primary button, the bar grey",
          s["pause"] == "Resume" and s["nums"] == "400 of 661\u00a0MB\u00a0\u00b7 paused" and s["bar"][2] is True
          and host.run("return $('dl-pause').classList.contains('vs-btn-primary')"), s)
    click(host, "#dl-pause")
    check("Resume downloads the same model again", host.calls()[-1] == {"name": "download_model", "args": {"name": V2}},
          host.calls()[-1])

    host.host("host.script", {"commands": {"status": reply(status())}})
    emit(host, progress(step="cancelled"))
    check("cancelled: back to the choice, the status read again",
          host.names()[-1] == "status" and screen(host)["go"] is not None and host.run("return dl") is None)

    host.host("host.script", {"commands": {"status": reply(ready_status())}})
    click(host, "#go")
    emit(host, progress(step="done", got=661000000))
    check("done: the start screen and the ready toast",
          host.shown() == ["ready"] and host.toast()["text"] == "The English model is ready", host.toast())
    host.check_clean("download")


@case
def failures(host, out):
    cases = [("busy", BUSY, "parakeet-tdt-0.6b-v3 is downloading. Cancel it first."),
             ("failed", {"key": "download.disk_full", "args": {}, "detail": ""}, "Not enough disk space")]
    for name, problem, text in cases:
        host.start({"download_model": reject(problem)})
        click(host, "#go")
        t = host.toast()
        check(f"download_model rejected ({name}): the choice returns, the problem in a toast",
              host.run("return dl") is None and screen(host)["go"] is not None and t and t["err"] and t["text"] == text,
              t)

    host.start({"download_model": reply(None), "use_model_file": [reply(False), reply(True)],
                "cancel_download": reply(None)})
    click(host, "#go")
    emit(host, progress(step="failed", got=100000000, problem=LOST))
    s = screen(host)
    got = host.run("return [!!$('dl-auto'), document.querySelector('.vs-stopped-at').textContent,"
                   " document.querySelector('.vs-details-text').textContent]")
    check("a failure that will not pass by itself: its words, where it stopped, its detail, no auto retry",
          s["lead"] == "Connection lost" and s["retry"] == "Try again" and s["bar"] == ["15.1%", "15", True]
          and got == [False, "Stopped at 100 of 661\u00a0MB", LOST["detail"]], (s, got))
    click(host, "#dl-retry")
    check("Try again downloads it again", host.calls()[-1] == {"name": "download_model", "args": {"name": V2}})

    emit(host, progress(step="failed", got=0, problem=LOST, retry=True))
    s = screen(host)
    check("a failure that may pass: the back end retries", s["auto"] == "Retrying automatically"
          and host.run("return document.querySelector('.vs-stopped-at span').textContent") == "Nothing downloaded yet", s)
    lead = host.run("return document.querySelector('#setup-body .vs-lead')")
    emit(host, progress(step="failed", got=0, problem=LOST, retry=True, trying=True))
    s = screen(host)
    check("trying: the same screen, Try again disabled", s["retry"] == "Trying\u2026" and s["auto"] == ""
          and host.run("return $('dl-retry').disabled && document.querySelector('#setup-body .vs-lead') === arguments[0]",
                       lead), s)

    click(host, "#dl-file")
    check("a model file not chosen: nothing more", host.names()[-1] == "use_model_file", host.names())
    host.host("host.script", {"commands": {"status": reply(ready_status(model_file="/m/own.vsf"))}})
    click(host, "#dl-file")
    check("a model file chosen during a download: the download is cancelled, then the status read",
          host.names()[-3:] == ["use_model_file", "cancel_download", "status"] and host.shown() == ["ready"],
          host.names())
    host.check_clean("failures")


@case
def speakers(host, out):
    s0 = status()
    s0["prefs"]["speakers"] = True
    after = copy.deepcopy(s0)
    after["catalog"][0]["have"], after["ready"], after["model"] = True, True, V2
    host.start({"status": [reply(s0)], "download_model": reply(None), "download_diarizer": reply(None)})
    click(host, "#go")
    host.host("host.script", {"commands": {"status": reply(after)}})
    emit(host, progress(step="done", got=661000000, host="cdn.example.org"))
    s = screen(host)
    check("after the first model, the speaker model downloads on the setup screen",
          host.names()[-1] == "download_diarizer" and s["lead"] == "Downloading the speaker model"
          and s["nums"] == "0 of 52\u00a0MB" and host.shown() == ["setup"], (host.names(), s))
    emit(host, progress(name=SPK, step="paused", got=26000000, total=52000000))
    s = screen(host)
    check("its progress shows there", s["pct"] == "50%" and s["pause"] == "Resume", s)
    click(host, "#dl-pause")
    check("its Resume asks for the speaker model", host.names()[-1] == "download_diarizer", host.names())
    emit(host, progress(name=SPK, step="done", got=52000000, total=52000000))
    check("when it is in, the start screen", host.shown() == ["ready"] and host.run("return dl") is None
          and host.toast()["text"] == "The speaker model is ready", host.toast())

    host.start({"status": [reply(s0)], "download_model": reply(None),
                "download_diarizer": reject({"key": "problem.unexpected", "args": {}, "detail": "x"})})
    click(host, "#go")
    host.host("host.script", {"commands": {"status": reply(after)}})
    emit(host, progress(step="done", got=661000000))
    check("a speaker model that cannot start: the start screen and the problem",
          host.shown() == ["ready"] and host.toast()["err"] and host.names()[-1] == "status", host.names())

    host.start({"status": [reply(s0)], "download_model": reply(None), "download_diarizer": reply(None)})
    click(host, "#go")
    host.host("host.script", {"commands": {"status": reply(after)}})
    emit(host, progress(step="done", got=661000000))
    emit(host, progress(name=SPK, step="failed", got=0, total=52000000, problem=LOST))
    check("a speaker model download that fails ends on the start screen with its problem",
          host.shown() == ["ready"] and host.toast()["text"] == "Connection lost", host.toast())
    host.check_clean("speakers")


@case
def strangers(host, out):
    host.start({"status": reply(ready_status())})
    emit(host, progress(name=V2, got=1000))
    check("a download the page did not start leaves a ready screen alone",
          host.shown() == ["ready"] and host.run("return dl") is None, host.shown())
    emit(host, progress(name=V2, step="done", got=661000000))
    check("its end reads the status again, quietly", host.names()[-1] == "status" and host.toast() is None,
          host.names())
    emit(host, {"name": 3})
    emit(host, None)

    host.start({"download_model": reply(None)})
    click(host, "#go")
    emit(host, progress(name=V3, step="cancelled"))
    check("another model's last event leaves the download shown",
          host.run("return dl && dl.name") == V2 and screen(host)["pct"] == "0%", host.run("return dl"))
    emit(host, progress(name=V3, got=5))
    check("and its progress too", host.run("return dl.name") == V2)

    host.start()
    emit(host, progress(name=V3, got=67000000, total=670000000))
    check("with no model ready, a running download is shown",
          screen(host)["lead"] == "Downloading the Multilingual model", screen(host))
    host.check_clean("downloads the page did not start")


@case
def preparing(host, out):
    host.start({"status": reply(ready_status())})
    host.emit("preparing", True)
    host.wait_for("return preparing === true")
    t = host.toast()
    check("preparing: a toast of something under way", t["text"] == "Preparing the model for this PC"
          and "svg" not in t["html"], t)
    host.emit("preparing", False)
    host.wait_for("return preparing === false")
    check("and when it is done", host.toast()["text"] == "The model is ready", host.toast())


@case
def screenshots(host, out):
    spk = status()
    spk["prefs"]["speakers"] = True
    partial = with_catalog(spk, **{V2: {"partial": 161000000}})
    for name, st, events in [
            ("choose", partial, []),
            ("langs", status(), ["langs"]),
            ("download", status(), [progress(got=330500000, speed=12500000, host="cdn.example.org")]),
            ("failed", status(), [progress(step="failed", got=100000000, problem=LOST, retry=True)])]:
        for width, dark in ((480, False), (920, False), (920, True)):
            host.start({"status": reply(st)})
            host.host("host.dark", {"on": dark})
            host.session.set_size(width, 720)
            host.wait_for("return innerWidth === arguments[0]", 5, width)
            for e in events:
                if e == "langs":
                    host.run("document.querySelector('[data-langs]').click()")
                else:
                    host.emit("download", e)
                    host.idle()
            host.run("document.activeElement.blur()")
            host.session.screenshot(os.path.join(out, f"setup-{name}-{width}{'-dark' if dark else ''}.png"))
    host.host("host.dark", {"on": False})
    host.check_clean("screenshots")


if __name__ == "__main__":
    # The system's language is English, whatever the machine running the test says.
    env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
    sys.exit(run_cases(__doc__, env))
