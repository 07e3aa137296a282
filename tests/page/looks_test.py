#!/usr/bin/python3
"""How the page looks where a person would see it go wrong: names written right to left, the drop
overlay's strip, the width of Manage models, the wordmark button of a one-column screen, the find
row in line with the strip, the rename box against its name, Only matches keeping its rows as
they were, and the type sizes of the transcript, the file's title and the sheets; screenshots at
480 and 880 px and in the dark appearance.

    looks_test.py --host PAGE_HOST --out DIR
"""
import copy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import HOLD, WHEEL, case, check, ready_status, reply, run_cases, status  # noqa: E402
import work_test  # noqa: E402
from work_test import CACHE, PEAKS, open_file, until  # noqa: E402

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


@case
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
    for name in (ARABIC, HEBREW):
        got = host.run(order, rows[0][1], name)
        check(f"{rows[0][0]}: {name} reads right to left from its first letter", got == [True, True], got)
    shots(host, out, "names-batch")
    host.run("$('queue').querySelector('.vs-row').click()")
    got = host.run(order, rows[2][1], ARABIC)
    check(f"{rows[2][0]}: a right-to-left name in its own order", got == [True, True], got)
    shots(host, out, "names-title")

    # Cut for want of room: the cut falls at the name's end, its start stays in view.
    # The side as narrow as it goes, as the user last left it.
    narrow = ready_status()
    narrow["prefs"]["side"] = 240
    host.start({"status": reply(narrow), "recent_list": reply([item("r1", LONG_ARABIC), item("r2", "short.mp3")])})
    size(host, 1280)
    host.wait_for("return document.documentElement.dataset.side === 'home'", 5)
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


@case
def drop_strip(host, out):
    host.start({"status": reply(ready_status())})
    for w in (480, 880):
        size(host, w)
        host.emit("shell:drag", {"type": "enter", "paths": ["/m/a.mp3", "/m/b.mp3"]})
        host.idle()
        got = host.run("const wave = $('drop-wave'); const n = wave.children.length;"
                       " return [n, Math.floor((wave.clientWidth + 1) / 3), wave.parentNode.clientWidth]")
        check(f"at {w} px the drop overlay's strip is filled with bars", got[0] > 50 and got[0] == got[1], got)
        host.emit("shell:drag", {"type": "leave"})
    host.emit("shell:drag", {"type": "enter", "paths": ["/m/" + ARABIC, "/m/b.mp3"]})
    host.idle()
    size(host, 480)
    got = host.run("return [$('drop').firstElementChild.getBoundingClientRect().right, innerWidth]")
    check("the window made narrower under a drag: the overlay's bars drawn before do not widen it",
          got[0] <= got[1] - 12, got)
    shots(host, out, "drop", "drawDecor($('drop-wave'))")
    host.emit("shell:drag", {"type": "leave"})
    host.check_clean("drop strip")


# The pointer over the setup screen's wordmark, for its hover tint.
HOVER_WORDMARK = """
const r = document.querySelector('#setup [data-about]').getBoundingClientRect();
window.__vsHover = [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];"""


def box(host, css):
    return host.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                    " return [r.left, r.top, r.width, r.height]", css)


SEGS = [work_test.seg(0.5, 3.0, "Hello there, this is a test of a sentence long enough to wrap on a narrow screen."),
        work_test.seg(3.2, 6.0, "The cat sat on the mat."), work_test.seg(6.5, 9.5, "Nothing here."),
        work_test.seg(10.0, 11.5, "Goodbye cat.")]


def spk_segs():
    segs = copy.deepcopy(SEGS)
    for k, s in enumerate(segs):
        s["speaker"] = 1 if k < 3 else 2
    return segs


def have_status():
    s = ready_status()
    s["diarizer"]["have"] = True
    return s


def opened(host, **rec):
    base = {"path": "/m/talk.mp3", "step": "done", "done": 1, "duration": 15, "segments": copy.deepcopy(SEGS),
            "peaks": PEAKS, "recentId": "r1", "audio": os.path.join(work_test.AUDIO, "talk.wav")}
    base.update(rec)
    return open_file(host, base)


@case
def measures(host, out):
    # Manage models: min(480px, 100%) wide, whatever the sheets' shared box says.
    host.start({"status": reply(have_status()), "npu_notice": reply(None)})
    for w, want in ((680, 480), (480, 432)):
        size(host, w)
        host.run("openManage($('ready-model'))")
        until(host, "Manage models opens", "return !$('manage').hidden")
        got = box(host, ".vs-manage-box")[2]
        check(f"Manage models at {w} px is {want} px wide", got == want, got)
        if w == 480:
            shots(host, out, "manage")
        host.run("closeManage()")

    # Sheets: 8 px corners and the float shadow, like every other floating box.
    host.run("openAbout()")
    host.run("$('notices-open').click()")
    until(host, "the licence sheet opens", "return !$('notices').hidden")
    got = host.run("const b = getComputedStyle(document.querySelector('#notices .vs-notices-box'));"
                   " const m = getComputedStyle(document.querySelector('.vs-manage-box'));"
                   " const a = getComputedStyle(document.querySelector('.vs-ask-box'));"
                   " return [b.borderTopLeftRadius, b.boxShadow === a.boxShadow, m.borderTopLeftRadius, m.boxShadow === a.boxShadow]")
    check("the sheets have 8 px corners and the float shadow", got == ["8px", True, "8px", True], got)
    host.run("closeSheet(); closeAbout()")

    # The wordmark button of a one-column screen is as wide as the wordmark.
    host.start({"status": reply(status())})
    for w in (480, 880):
        size(host, w)
        got = host.run("const b = document.querySelector('#setup [data-about]'); const r = b.getBoundingClientRect();"
                       " const col = b.parentNode.getBoundingClientRect(); return [r.width, col.width]")
        check(f"at {w} px the setup screen's wordmark button holds the wordmark only", 60 < got[0] < 140 < got[1], got)
    shots(host, out, "setup", HOVER_WORDMARK)
    host.check_clean("measures")


def work_opened(host, width=880, height=700):
    """The work screen at that size with a transcript of two speakers."""
    host.start({"status": reply(have_status()), "set_prefs": reply(None), "set_speakers": reply(None)})
    size(host, width, height)
    opened(host, segments=spk_segs(), stretches=[], diarizer="d")


@case
def find_row(host, out):
    # The work screen: sizes, the find row in line with the strip, Only matches.
    work_opened(host, 480)
    got = host.run("const p = getComputedStyle(document.querySelector('.vs-seg > p'));"
                   " const h = getComputedStyle($('title'));"
                   " const px = (v) => Math.round(parseFloat(v) * 10) / 10;"
                   " return [p.fontSize, px(p.lineHeight), p.fontWeight, h.fontSize, h.fontWeight, px(h.lineHeight)]")
    check("transcript text 17 px on 1.6, the file's title 14 px at 500",
          got == ["17px", 27.2, "400", "14px", "500", 19.6], got)
    NAMES = "$('spk').click(); $('menu').querySelector('[data-pref=\"names\"]').click(); closeMenu();"
    host.run(NAMES)
    got = host.run("return [$('spk-line').hidden, $('find-row').parentNode.id, $('find-box').getBoundingClientRect().left,"
                   " $('strip').getBoundingClientRect().left]")
    check("without the names the find box stands in line with the strip", got[:2] == [False, "spk-line"]
          and got[2] == got[3], got)
    shots(host, out, "find-row")
    host.run(NAMES)

    TYPE = "$('find').value = arguments[0]; $('find').dispatchEvent(new Event('input'));"
    host.run(TYPE, "sentence")
    lines = """const r = document.querySelector('.vs-seg'); const p = r.querySelector('p'); const s = getComputedStyle(p);
      const range = document.createRange(); range.selectNodeContents(p);
      return [r.classList.contains('vs-lead'), [...range.getClientRects()].map((b) => Math.round(b.right)),
              s.letterSpacing, s.getPropertyValue('text-wrap-style') || s.getPropertyValue('text-wrap')]"""
    before = host.run(lines)
    host.run("$('only').click()")
    after = host.run(lines)
    check("Only matches leaves the first shown row's text as it was", not before[0] and after[0] and
          after[1:] == before[1:], (before, after))
    check("the Only switch says what a click does", host.run("return $('only').title") == "Show the whole transcript",
          host.run("return $('only').title"))
    shots(host, out, "only")
    host.run(TYPE, "zebra")
    got = host.run("const n = document.querySelector('.vs-none'); return [n && n.textContent, $('only').title]")
    check("a text search that finds nothing says so, not that there is no speaker",
          got == ["Nothing found", "Show the whole transcript"], got)
    host.run("$('find-clear').click()")
    check("off, the switch offers the matches alone", host.run("$('find').value = 'cat'; $('find').dispatchEvent("
                                                                "new Event('input')); return $('only').title")
          == "Show only the matches")
    host.run("$('find-clear').click()")
    host.check_clean("find_row")


@case
def rename_box(host, out):
    # Who's speaking opened upwards: the rename box stays against the name it renames.
    work_opened(host, 880, 420)
    host.run(WHEEL + "const tr = $('transcript'); tr.scrollTop = tr.scrollHeight;")
    # The rows brought near by the scroll are filled in the next frame and may move the name.
    host.idle()
    place = """
      const b = [...document.querySelectorAll('.vs-speaker')].pop(); const a = b.getBoundingClientRect();
      const m = $('menu').getBoundingClientRect(); return [m.bottom <= a.top, Math.round(a.top - m.bottom), m.height];"""
    host.run("[...document.querySelectorAll('.vs-speaker')].pop().click()")
    host.idle()
    up = host.run(place)
    host.run("$('menu').querySelector('[data-rename]').click()")
    got = host.run(place)
    check("Who's speaking opened above its name, and the rename box replacing it stays 6 px above the name",
          up[0] and up[1] == 6 and got[:2] == [True, 6] and got[2] < up[2], (up, got))
    host.run("const f = $('menu').querySelector('input'); f.value = 'speaker 1'; f.dispatchEvent(new Event('input'))")
    got = host.run(place)
    check("a line more in the box still leaves it 6 px above the name", got[:2] == [True, 6], got)
    shots(host, out, "rename", "[...document.querySelectorAll('.vs-speaker')].pop().scrollIntoView();"
                               " closeMenu(); [...document.querySelectorAll('.vs-speaker')].pop().click();"
                               " $('menu').querySelector('[data-rename]').click()")
    host.run("closeMenu()")
    host.check_clean("rename_box")


@case
def words(host, out):
    # The setup card's end column holds a word, in the stamp's face, on one line.
    s = status()
    s["catalog"][1]["have"] = True
    host.start({"status": reply(s)})
    for w in (480, 880):
        size(host, w)
        got = host.run("const e = document.querySelectorAll('.vs-choice')[1].querySelector('.vs-stamp');"
                       " return [e.textContent, e.getBoundingClientRect().height <= 20]")
        check(f"at {w} px a downloaded model's card says so in a word, on one line", got == ["Downloaded", True], got)
    host.check_clean("words")


@case
def latin_extended(host, out):
    # A name in Polish or Czech is drawn in Archivo's Latin-extended face, not a fallback face.
    name = "Łódź — zażółć gęślą jaźń, Dvořák.wav"
    host.start({"status": reply(ready_status()), "recent_list": reply([item("r1", name)])})
    got = host.run_async("""
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.replace(/["']/g, '') === 'Archivo' && f.status === 'loaded')
        .map((f) => f.unicodeRange.toUpperCase());""")
    check("a Latin-extended name loads Archivo's Latin-extended face", any("U+100-" in r for r in got), got)
    shots(host, out, "latin-extended")
    host.check_clean("latin_extended")


@case
def find_who(host, out):
    """At 480 px the find row stands on the speakers line; a speaker chosen in Find takes the
    magnifier's room, not the field's."""
    host.start({"status": reply(have_status()), "set_prefs": reply(None), "set_speakers": reply(None)})
    size(host, 480)
    opened(host, segments=spk_segs(), stretches=[], diarizer="d")
    measure = ("const b = $('find-box').getBoundingClientRect(); const ico = $('find-box').querySelector('.vs-find-ico');"
               " return [$('find-row').parentNode.id, getComputedStyle(ico).display, Math.round(b.width),"
               " $('find').getBoundingClientRect().width, $('find-who').getBoundingClientRect().width]")
    host.run("$('find').value = 'cat'; $('find').dispatchEvent(new Event('input'));")
    alone = host.run(measure)
    host.run("findWho(current(), 1)")
    host.idle()
    got = host.run(measure)
    # The name takes the magnifier's place: the field gives up only what the name needs beyond it.
    check("with a speaker chosen at 480 px the magnifier is dropped and the field keeps its room",
          got[:2] == ["spk-line", "none"] and got[2] == alone[2] and abs(got[3] - (alone[3] + 16 - got[4])) < 1,
          (alone, got))
    shots(host, out, "find-who")
    host.run("clearFind()")
    host.check_clean("find who")


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, env=dict(os.environ, XDG_CACHE_HOME=CACHE), prepare=work_test.make_wav))
