#!/usr/bin/python3
"""How the page looks where a person would see it go wrong: names written right to left;
screenshots at 480 and 880 px and in the dark appearance.

    looks_test.py --host PAGE_HOST --out DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import HOLD, check, ready_status, reply, run_cases  # noqa: E402
import work_test  # noqa: E402
from work_test import CACHE  # noqa: E402

ARABIC = "مقابلة مع المدير.wav"
LONG_ARABIC = "مقابلة طويلة جدا مع مدير الشركة حول الخطة القادمة للسنة المقبلة.wav"
HEBREW = "ראיון עם המנהל.mp3"

# The left and right edges of the i-th UTF-16 unit of an element's text, as drawn.
EDGES = """
const edges = (el, i) => {
  const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    if (i < n.length) {
      const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);
      const b = r.getBoundingClientRect();
      return [b.left, b.right];
    }
    i -= n.length;
  }
  return null;
};
"""


def shots(host, out, name, prepare=""):
    """Screenshots at 480 and 880 px, and at 880 px in the dark appearance; `prepare` runs after
    each change of size (a menu placed for the old size is placed again)."""
    for w, dark in ((480, False), (880, False), (880, True)):
        host.session.set_size(w, 700)
        host.host("host.dark", {"on": dark})
        host.wait_for("return innerWidth === arguments[0]", 5, w)
        host.wait_for("return matchMedia('(prefers-color-scheme: dark)').matches === arguments[0]", 5, dark)
        if prepare:
            host.run(prepare)
            at = host.run("return window.__vsHover || null")
            if at:
                host.session.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
                    "pointerType": "mouse"}, "actions": [{"type": "pointerMove", "origin": "viewport", "x": at[0],
                                                          "y": at[1], "duration": 0}]}]})
        host.run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        host.session.screenshot(os.path.join(out, f"{name}-{w}{'-dark' if dark else ''}.png"))
    host.host("host.dark", {"on": False})
    host.session.set_size(880, 700)
    host.wait_for("return innerWidth === 880", 5)


def size(host, w, h=700):
    host.session.set_size(w, h)
    host.wait_for("return innerWidth === arguments[0]", 5, w)


def item(id, name):
    return {"id": id, "path": "/m/" + name, "name": name, "duration": 60, "finished": 1700000000, "took": 1,
            "transcribed": 1, "model": "m", "fps": 0, "size": 1, "modified": 1}


def names(host, out):
    # A name in its own order: its first letter at its start (the right end of a right-to-left
    # name), the extension at its end, and any ellipsis at its end too.
    rows = [("batch row", "#queue .vs-name"), ("recent row", "#recent-list .vs-name"), ("file title", "#title")]
    host.start({"status": reply(ready_status()), "recent_list": reply([item("r1", ARABIC), item("r2", HEBREW)]),
                "existing": reply(["/m/" + ARABIC, "/m/" + HEBREW, "/m/plain.mp3"]), "transcribe": HOLD})
    size(host, 880)
    order = EDGES + """
      const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent === arguments[1]);
      if (!el) return null;
      const dot = arguments[1].lastIndexOf('.');
      const first = edges(el, 0), last = edges(el, dot - 1), ext = edges(el, dot + 1);
      return [first[0] >= last[1] - 0.5, ext[1] <= last[0] + 0.5];"""
    for where, css in rows[1:2]:
        for name in (ARABIC, HEBREW):
            got = host.run(order, css, name)
            check(f"{where}: {name} reads right to left from its first letter, its extension at its end",
                  got == [True, True], got)
    host.session.screenshot(os.path.join(out, "names-ready-880.png"))
    host.emit("shell:drag", {"type": "drop", "paths": ["/m/" + ARABIC, "/m/" + HEBREW, "/m/plain.mp3"]})
    host.idle()
    host.run("sel = null; home = false; render();")
    for name in (ARABIC, HEBREW):
        got = host.run(order, rows[0][1], name)
        check(f"{rows[0][0]}: {name} reads right to left from its first letter", got == [True, True], got)
    shots(host, out, "names-batch")
    host.run("sel = files[0].id; home = false; mainKey = ''; render();")
    got = host.run(order, rows[2][1], ARABIC)
    check(f"{rows[2][0]}: a right-to-left name in its own order", got == [True, True], got)
    shots(host, out, "names-title")

    # Cut for want of room: the cut falls at the name's end, its start stays in view.
    host.start({"status": reply(ready_status()), "recent_list": reply([item("r1", LONG_ARABIC),
                                                                        item("r2", "short.mp3")])})
    size(host, 1280)
    host.run("prefs.side = 240; showSide(); renderReady();")
    got = host.run(EDGES + """
      const el = [...$('recent-list').querySelectorAll('.vs-name')].find((e) => e.textContent === arguments[0]);
      const box = el.getBoundingClientRect(); const first = edges(el, 0); const sp = el.firstElementChild;
      return [document.documentElement.dataset.side, sp.scrollWidth > sp.clientWidth,
              first[0] >= box.left - 0.5 && first[1] <= box.right + 0.5, getComputedStyle(sp).direction];""",
                   LONG_ARABIC)
    check("in the side a long right-to-left name keeps its first word, the ellipsis at its end",
          got[0] == "home" and got[1:] == [True, True, "rtl"], got)
    host.session.screenshot(os.path.join(out, "names-side-1280.png"))

    # In a sentence: the name is isolated, so the words around it keep their places.
    got = host.run("return [t('save.saved', {name: arguments[0]}), t('save.saved', {name: 'a.txt'})]", ARABIC)
    check("a right-to-left name set into words is isolated; others go in as they are",
          got == ["Saved \u2068" + ARABIC + "\u2069", "Saved a.txt"], got)
    host.check_clean("names")


if __name__ == "__main__":
    work_test.make_wav()
    sys.exit(run_cases(__doc__, [names], env=dict(os.environ, XDG_CACHE_HOME=CACHE)))
