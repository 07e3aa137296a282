"""The page against a scripted back end: the page host driven through WebDriver.

Each case of a test file (a function marked @case) runs on a Host of its own (one WebDriver
session): `start` resets the host's script and recorded calls, sets the answers the case needs
over the defaults below, and loads the page again, as the program would start it.
"""
import contextlib
import copy
import json
import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
import webdriver  # noqa: E402
from webdriver import Desktop, case, check, report  # noqa: E402,F401

URL = "vesmer://app/index.html"

MEDIA = ["mp3", "mp4", "m4a", "m4v", "mov", "wav", "aac", "aif", "aiff", "caf", "flac", "ogg", "opus", "webm",
         "mkv", "wma", "wmv", "avi", "3gp", "amr"]
VIDEO = ["mp4", "m4v", "mov", "webm", "mkv", "wmv", "avi", "3gp"]

CATALOG = [
    {"name": "parakeet-tdt-0.6b-v2", "key": "english", "label": "English", "about": "", "languages": ["en"],
     "accuracy": None, "editions": [], "bytes": 661000000, "have": False, "partial": 0, "faster": None,
     "update": None, "refused": None},
    {"name": "parakeet-tdt-0.6b-v3", "key": "multilingual", "label": "Multilingual", "about": "",
     "languages": ["bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it", "lt", "lv", "mt",
                   "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"],
     "accuracy": "https://example.org/accuracy", "editions": [], "bytes": 670000000, "have": False, "partial": 0,
     "faster": None, "update": None, "refused": None},
]

# A first start: no model yet.
STATUS = {
    "model": None, "model_file": None, "ready": False, "catalog": CATALOG, "download": None,
    "prefs": {"next_to_original": False, "times": True, "frames": False, "fps": 0, "video_rate": True, "speed": 1,
              "volume": 1, "side": 0, "speakers": False, "names": True},
    "version": "0.9.8", "backend": "avx2 (8 threads)", "neural": False, "platform": "linux", "store": False,
    "data_in_package": False, "reveal": True, "media": MEDIA, "video": VIDEO,
    "diarizer": {"name": "nemotron-3-diarization", "license": "OpenMDW-1.1", "bytes": 52000000, "kept": 0,
                 "have": False},
}


def status(**changes):
    s = copy.deepcopy(STATUS)
    s.update(changes)
    return s


def ready_status(**changes):
    s = status(model="parakeet-tdt-0.6b-v3", ready=True)
    s["catalog"][1]["have"] = True
    s.update(changes)
    return s


def reply(value):
    return {"reply": value}


def reject(value):
    return {"reject": value}


HOLD = {"hold": True}

# A reader's scroll comes with input (here a turn of the wheel), which lets go of a row the page
# holds in sight; a scroll set alone is the web view's or the page's own.
WHEEL = "$('transcript').dispatchEvent(new WheelEvent('wheel', { bubbles: true }));"

# Scrolls the transcript until row i's top is at the top of its box (mid: its middle at the box's
# middle), as a reader's scroll does; scrollIntoView leaves a row that the web view has not yet
# laid out where it is.
TO_ROW = """const toRow = (i, mid = false) => {
  const tr = $('transcript');
  tr.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
  const r = transcriptView.row(i).getBoundingClientRect();
  const box = tr.getBoundingClientRect();
  tr.scrollTop += mid ? r.top + r.height / 2 - box.top - tr.clientTop - tr.clientHeight / 2 : r.top - box.top - tr.clientTop;
};
"""

# Long lists compared with the page's without the megabytes crossing WebDriver, which take it
# seconds: `digest(list)` in the page and in Python is a CRC-32 of each run of RUN records, each
# record its JSON with the keys sorted. Python's side writes integral floats as JSON's integers,
# as the page does; it refuses floats the two would write in different exponent forms.
RUN = 1000
DIGEST = """const digest = (list) => {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n++) { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; table[n] = c; }
  const sorted = (key, x) => (x && typeof x === 'object' && !Array.isArray(x)
    ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, x[k]])) : x);
  const utf8 = new TextEncoder(), out = [];
  for (let a = 0; a < list.length; a += %d) {
    const bytes = utf8.encode(list.slice(a, a + %d).map((r) => JSON.stringify(r, sorted)).join('\\n'));
    let c = -1;
    for (let i = 0; i < bytes.length; i++) c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    out.push((c ^ -1) >>> 0);
  }
  return out;
};
""" % (RUN, RUN)


def digest(records):
    """The page's digest(records) of these records."""
    def plain(x):
        if isinstance(x, float):
            if x.is_integer():
                return int(x)
            if "e" in repr(x):
                raise ValueError(f"digest: {x!r} is written in an exponent form")
        elif isinstance(x, dict):
            return {k: plain(v) for k, v in x.items()}
        elif isinstance(x, list):
            return [plain(v) for v in x]
        return x
    return [zlib.crc32("\n".join(json.dumps(plain(r), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
                                  for r in records[a:a + RUN]).encode()) for a in range(0, len(records), RUN)]


def digests_differ(got, want):
    """Where two lists of digests differ, for a failure's detail: the runs of records by index."""
    if len(got) != len(want):
        return {"runs": [len(got), len(want)]}
    return [f"{k * RUN}-{(k + 1) * RUN - 1}" for k, (a, b) in enumerate(zip(got, want)) if a != b]


DEFAULTS = {"status": reply(STATUS), "recent_list": reply([]), "initial_files": reply([]), "set_prefs": reply(None),
            "job_seen": reply(None)}



def speakers_args(args):
    """set_speakers' arguments with their segments, words and stretches in the object form,
    whichever of the forms the back end reads the page sent them in."""
    def word(w):
        return w if isinstance(w, dict) else {"start": w[0], "end": w[1], "text": w[2]}

    def segment(s):
        if isinstance(s, dict):
            return s
        out = {"start": s[0], "end": s[1], "text": s[2], "words": [word(w) for w in s[3]]}
        if len(s) > 4 and s[4] is not None:
            out["speaker"] = s[4]
        return out
    out = dict(args)
    if "segments" in args:
        out["segments"] = [segment(s) for s in args["segments"]]
    if "stretches" in args:
        out["stretches"] = [x if isinstance(x, dict) else {"start": x[0], "end": x[1], "speaker": x[2]}
                            for x in args["stretches"]]
    return out

class Host:
    def __init__(self, desktop, binary):
        self.session = desktop.session(binary)
        self.run = self.session.run
        self.run_async = self.session.run_async
        self.wait_for = self.session.wait_for
        self.session.open(URL)
        self.session.wait_for("return document.readyState === 'complete'", 30)

    def host(self, command, args=None, timeout=20):
        value = self.run_async(
            "const [c, a] = arguments;"
            "try { return {ok: await window.__VS__.invoke(c, a)}; } catch (e) { return {err: e}; }",
            command, args or {}, timeout=timeout)
        if not isinstance(value, dict) or "ok" not in value:
            raise RuntimeError(f"{command}: {value}")
        return value["ok"]

    def start(self, commands=None, strings=True, chrome=None, settle=True, kept=None):
        """Loads the page afresh with these answers; waits until its start has run. `kept` is
        what the page before kept in the session storage (its web process ended)."""
        self.host("host.reset")
        script = dict(DEFAULTS)
        script.update(commands or {})
        self.host("host.script", {"commands": script})
        # Each case starts as a new window does, with no files kept by the page before it: the page
        # loaded sets them (see the host's script).
        self.run("sessionStorage.setItem('vs-host', arguments[0]);",
                 json.dumps({"strings": strings, "chrome": chrome, "files": kept and json.dumps(kept)}))
        self.session.open(URL)
        self.wait_for("return document.readyState === 'complete'", 30)
        if settle:
            # A truth, not an element: a start failing after its first screen replaces that screen.
            self.wait_for("return !!(document.querySelector('.vs-could-not') || (typeof st !== 'undefined' && st &&"
                          " document.querySelector('#setup:not([hidden]), #ready:not([hidden]),"
                          " #work:not([hidden]), #batch:not([hidden])')))", 30)
            self.idle()

    def idle(self, timeout=30):
        """Waits until the page has settled, as the host tells (window.__vsSettled): the replies
        and events sent to it taken in, its frames drawn, its short timers run and no command
        sent meanwhile. A page that does not settle fails the test."""
        try:
            got = self.run_async("return await window.__vsSettled();", timeout=timeout)
        except (OSError, RuntimeError) as e:
            got = e
        if not isinstance(got, int):
            raise RuntimeError(f"the page did not settle in {timeout} s: {got}")

    def calls(self, name=None):
        """The commands the page sent, in order; set_speakers' records in the object form."""
        calls = self.host("host.calls")
        return [dict(c, args=speakers_args(c["args"])) if c["name"] == "set_speakers" else c
                for c in calls if name is None or c["name"] == name]

    def names(self):
        return [c["name"] for c in self.calls()]

    def settle(self, call, value, ok=True):
        self.host("host.settle", {"call": call, "ok": ok, "value": value})

    def click(self, css, dx=0, dy=0):
        """A real click, as the user's: at the element's middle moved by dx, dy pixels."""
        x, y = self.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [r.left + r.width / 2 + arguments[1], r.top + r.height / 2 + arguments[2]]", css, dx, dy)
        self.session.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
            "pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y), "duration": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.session.s("DELETE", "/actions")

    def emit(self, event, payload):
        self.host("host.emit", {"event": event, "payload": payload})

    def emit_file(self, event, path, timeout=60):
        """Sends an event whose payload is the JSON text of the file at path, as large as a long
        transcript's: the host answers once the page has taken it in, which takes a while."""
        self.host("host.emit", {"event": event, "file": path}, timeout)

    def check_clean(self, name):
        errors = self.session.page_errors()
        check(f"{name}: no console error or policy violation", errors == [], errors)

    def shown(self):
        return self.run("return ['setup', 'ready', 'batch', 'work', 'about'].filter((id) => !$(id).hidden)")

    def toast(self):
        return self.run("const b = $('toast'); const s = b.querySelector('.vs-toast-text');"
                        "return b.hidden ? null : {text: s.textContent, title: s.title,"
                        " html: b.innerHTML, err: !!b.querySelector('svg circle')}")

    def watch_toasts(self):
        """From now on, keeps each toast the user is shown, [text, is an error], as its element
        shows it: on a loaded machine a toast's time can pass before the test reads it."""
        self.run(WATCH_TOASTS)

    def toasts(self):
        """The toasts shown since watch_toasts."""
        return self.run("return window.__vsToasts.slice()")

    def close(self):
        self.session.close()


# Each toast is built afresh in its box: a change of the box's children while it shows is a toast.
WATCH_TOASTS = """
window.__vsToasts = [];
if (window.__vsToastWatch) return;
const box = $('toast');
window.__vsToastWatch = new MutationObserver((changes) => {
  if (box.hidden || !changes.some((c) => c.target === box && c.type === 'childList')) return;
  const s = box.querySelector('.vs-toast-text');
  __vsToasts.push([s ? s.textContent : '', !!box.querySelector('svg circle')]);
});
__vsToastWatch.observe(box, {childList: true});
"""


def classic_scrollbars(env, out):
    """env with GTK's overlay scrolling turned off, by a settings file in out. Overlay scrollbars
    show and fade for about five seconds after every scroll, and under Xvfb each of those frames
    is composited in software and sent whole to the X server: on a busy machine that was most of
    a page test's work. The page is laid out for scrollbars that take room too (a user who turned
    overlay scrolling off has them); the window tests keep the system's own."""
    folder = os.path.join(out, "gtk-settings")
    os.makedirs(os.path.join(folder, "gtk-3.0"), exist_ok=True)
    with open(os.path.join(folder, "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-overlay-scrolling=false\n")
    env = dict(env or os.environ)
    env["XDG_CONFIG_DIRS"] = folder + ":" + env.get("XDG_CONFIG_DIRS", "/etc/xdg")
    return env


def run_cases(doc, env=None, prepare=None):
    """A test file's main (see webdriver.run_cases): each case is called with a page host on a
    display and driver of its own, and the output folder, after `prepare` (what the cases share,
    such as a recording)."""
    @contextlib.contextmanager
    def fixture(opts):
        if prepare:
            prepare()
        desktop = Desktop(opts.out, classic_scrollbars(env, opts.out))
        try:
            host = Host(desktop, opts.host)
            try:
                yield host, opts.out
            finally:
                host.close()
        finally:
            desktop.close()

    return webdriver.run_cases(doc, fixture, lambda ap: ap.add_argument("--host", required=True))
