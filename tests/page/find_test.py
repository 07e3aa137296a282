#!/usr/bin/python3
"""Find in the transcript, the time format menu, Copy and Save as, against a scripted back end.

    find_test.py --host PAGE_HOST --out DIR
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import HOLD, TO_ROW, case, check, ready_status, reject, reply, run_cases  # noqa: E402
import work_test  # noqa: E402
from work_test import CACHE, FRAMES, far_meeting, open_file, searched, seg, until  # noqa: E402

WAV = os.path.join(work_test.AUDIO, "talk.wav")

SEGS = [seg(0.5, 3.0, "The cat sat on the mat."), seg(3.2, 6.0, "Cats like O'Neill's concatenate scat."),
        seg(6.5, 9.5, "In New York, new york is big."), seg(10.0, 11.5, "Goodbye cat.")]

TYPE = "$('find').value = arguments[0]; $('find').dispatchEvent(new Event('input'));"
STATE = """return {n: $('find-n').textContent, hitAt: search.hitAt, hits: search.hits.map((h) => [h.i, h.hi]), times: search.hitTimes,
  ticks: [...$('ticks').children].map((i) => [i.dataset.k, i.className, i.style.left]),
  pos: current().pos, prev: $('find-prev').disabled, has: $('find-box').classList.contains('has-query'),
  strip: $('strip').classList.contains('has-ticks'), on: [...document.querySelectorAll('.vs-hit.is-on')].map((m) => m.textContent)}"""

# Find's words typed, then the transcript's top and whether the strip shows ticks, each frame
# for a while longer than the strip's transitions.
STEADY = """const frame = () => new Promise((r) => requestAnimationFrame(r));
const look = () => [$('transcript').getBoundingClientRect().top, $('strip').classList.contains('has-ticks')];
const out = [look()];
$('find').value = arguments[0]; $('find').dispatchEvent(new Event('input'));
for (const until = performance.now() + 400; performance.now() < until || out.length < 4;) { await frame(); out.push(look()); }
return out;"""


@case
def matching(host, out):
    host.start({"status": reply(ready_status())})
    cases = [
        ("cat", "Cat cats scat concatenate", [[0, 3], [4, 7]]),
        ("neill", "O'Neill came", [[2, 7]]),
        ("'s", "John's cat's", [[4, 6], [10, 12]]),
        ("-19", "COVID-19 and -19", [[5, 8], [13, 16]]),
        ("a.b", "a.b axb aab", [[0, 3]]),
        ("(x", "f(x) (x", [[1, 3], [5, 7]]),
        ("[", "a[b] [", [[1, 2], [5, 6]]),
        ("aa", "aaaa", [[0, 2]]),
        ("é", "café e é", [[7, 8]]),
        ("e", "café e é", [[5, 6]]),
        ("new york", "In New York, new york", [[3, 11], [13, 21]]),
        ("İ", "İstanbul iİ", [[0, 1]]),
        ("istanbul", "İstanbul istanbul", [[9, 17]]),
        ("ß", "Straße ß", [[7, 8]]),
        ("x", "", []),
        ("", "anything", []),
    ]
    got = host.run("return arguments[0].map(([q, text]) => matchesOf({text}, q, 0))", [[q, text] for q, text, _ in cases])
    for (q, text, want), g in zip(cases, got):
        check(f"matching {q!r} in {text!r}", g == want, g)
    # The whole transcript searched at once finds, row by row, what each row's own search finds,
    # in the whole text or among the words' starts; and the matches' times are the same both ways.
    got = host.run("""const [cases, queries] = arguments;
const segs = cases.map(([q, text], i) => ({text, speaker: 1 + (i % 2), start: i,
  words: text.split(' ').map((w, k) => ({start: i + k / 10, text: w}))}));
const out = [];
for (const [q, w] of queries) {
  const each = segs.map((s, i) => [i, matchesOf(s, q, w)]).filter((x) => x[1].length);
  const found = [];
  for (const words of [false, true]) {
    const all = matchesAll(segs, q, w, words);
    if (JSON.stringify(all) !== JSON.stringify(each)) out.push([q, w, words, all, each]);
    const job = {segs, hits: [], times: [], rows: []};
    searchOn(searchFrom(segs, q, w, words), (i, m, times) => foundIn(job, i, m, times), Infinity);
    found.push(JSON.stringify([job.hits, job.times, job.rows]));
  }
  // And put straight into the job, as a key's search does, with the words' starts and before
  // they are made.
  for (const made of [true, false]) {
    const job = {segs, hits: [], times: [], rows: []};
    const cur = searchFrom(segs, q, w, made, job);
    searchOn(cur, (i, m, times) => foundIn(job, i, m, times), Infinity);
    found.push(JSON.stringify([job.hits, job.times, job.rows]));
  }
  if (new Set(found).size !== 1) out.push([q, w, 'times', found]);
}
segs[3] = {text: 'a cat here', speaker: 2};
const edited = [false, true].map((words) => matchesAll(segs, 'cat', 0, words).map((x) => x[0]));
return [out, edited];""", [[q, text] for q, text, _ in cases] + [["", "Go to New York now, to-morrow: x-ray 'tis t t t"]],
                   [[q, 0] for q, _, _ in cases if q] + [["cat", 0], ["cat", 2], ["a", 1], ["i", 0], ["s", 0],
                                                         ["t", 0], ["t t", 0], ["to", 0], ["ray", 0], ["tis", 0]])
    check("the transcript searched at once matches each row's own search, with or without a speaker found",
          got[0] == [], got[0])
    check("a row changed is searched as it is now", all(3 in g for g in got[1]), got[1])
    got = host.run("return [matchesOf({text: 'cat', speaker: 1}, 'cat', 2), matchesOf({text: 'cat', speaker: 2}, 'cat', 2)]")
    check("with a speaker found, only their rows match", got == [[], [[0, 3]]], got)
    got = host.run("const s = {start: 0.5, text: 'Go to New York now', words: [{start: 1, text: 'Go'}, {start: 2, text: 'to'},"
                   " {start: 3, text: 'New'}, {start: 4, text: 'York'}, {start: 5, text: 'now'}]};"
                   " const job = {segs: [s, {start: 7, text: ' x', words: [{start: 8, text: 'x'}]}], hits: [], times: [], rows: []};"
                   " foundIn(job, 0, [[0, 2], [6, 8], [9, 10], [10, 14]]); foundIn(job, 1, [[0, 1]]); return job.times")
    check("the time of a match: its row's last word starting at or before it, else the row's start",
          got == [1, 3, 3, 4, 7], got)
    host.check_clean("matching")


@case
def searching(host, out):
    host.start({"status": reply(ready_status())})
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS, "audio": WAV})
    host.run(TYPE, "   ")
    got = host.run(STATE)
    check("a query of only spaces is no search", got["n"] == "" and not got["has"] and got["hits"] == [], got)

    host.run(TYPE, "cat")
    got = host.run(STATE)
    check("the count and the current match answer the key at once, the ticks follow after its frame",
          got["n"] == "1/3" and got["on"] == ["cat"], got)
    # The ticks are drawn after the frame that shows the count.
    host.idle()
    got = host.run(STATE)
    check("'cat' finds Cat, cats and cat, not scat or concatenate",
          got["hits"] == [[0, 0], [1, 0], [3, 0]] and got["n"] == "1/3", got)
    check("typing at rest moves the playhead to the match chosen", abs(got["pos"] - SEGS[0]["words"][1]["start"]) < 1e-9,
          got)
    check("three ticks, the first current, at their times", [t[0] for t in got["ticks"]] == ["0", "1", "2"]
          and got["ticks"][0][1] == "is-on" and got["strip"], got["ticks"])
    marks = host.run("return [...document.querySelectorAll('.vs-seg:nth-child(2) mark')].map((m) => m.textContent)")
    check("the match in 'Cats' marks its first letters only", marks == ["Cat"], marks)

    host.run("$('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))")
    got = host.run(STATE)
    check("Enter steps to the next match and takes the playhead along",
          got["hitAt"] == 1 and got["n"] == "2/3" and abs(got["pos"] - got["times"][1]) < 1e-9, got)
    host.run("$('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', shiftKey: true, bubbles: true}));"
             "$('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', shiftKey: true, bubbles: true}));")
    check("Shift+Enter steps back and wraps at the start", host.run("return search.hitAt") == 2)

    host.run(TYPE, "new york")
    got = host.run("return [...document.querySelectorAll('mark[data-hit=\"2.0\"]')].map((m) => [m.textContent,"
                   " m.dataset.at || null, m.dataset.end || null, m.classList.contains('is-on')])")
    check("a match across words is one mark a piece: the first with its start, the last with its end",
          got == [["New", "3", None, False], [" ", None, None, False], ["York", None, "11", False]], got)
    got = host.run("return [search.hitAt, [...document.querySelectorAll('mark.is-on')].map((m) => m.dataset.hit)]")
    check("a search typed on starts at the match the playhead last passed", got == [1, ["2.1", "2.1", "2.1"]], got)
    host.session.screenshot(os.path.join(out, "find.png"))

    host.run(TYPE, "big")
    got = host.run(STATE)
    check("a single match: the arrows are disabled", got["prev"] and got["n"] == "1/1", got)
    # Home on the strip takes the playhead to 0, then Enter in the field.
    host.run("$('wavebtn').dispatchEvent(new KeyboardEvent('keydown', {key: 'Home', bubbles: true}));"
             " $('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))")
    check("Enter with a single match moves the playhead to it again", host.run("return current().pos") > 6)

    host.run(TYPE, "zebra")
    host.idle()
    got = host.run(STATE)
    check("nothing found: 0/0, no ticks", got["n"] == "0/0" and got["ticks"] == [] and not got["strip"], got)

    # Only matches
    host.run(TYPE, "cat")
    host.run("$('only').click()")
    got = host.run("return [$('transcript').classList.contains('is-only'),"
                   " [...document.querySelectorAll('.vs-seg')].map((r) => r.hidden),"
                   " [...document.querySelectorAll('.vs-seg')].map((r) => r.className.replace(/vs-seg|is-current/g, '').trim()),"
                   " $('only').getAttribute('aria-pressed')]")
    check("Only matches hides the rows without a match and sets the runs apart",
          got[0] and got[1] == [False, False, True, False] and got[3] == "true", got)
    check("runs: lead and from, to, gap", got[2] == ["vs-from vs-lead", "vs-to", "", "vs-from vs-gap vs-to"], got[2])
    host.run(TYPE, "zebra")
    got = host.run("const n = document.querySelector('.vs-none'); return n && [n.textContent, n === $('transcript').firstElementChild]")
    check("Only matches with nothing found says so at the top", got == ["Nothing found", True], got)
    host.session.screenshot(os.path.join(out, "only-none.png"))
    host.run("$('find-clear').click()")
    got = host.run("return [search.only, $('transcript').classList.contains('is-only'), !!document.querySelector('.vs-none'),"
                   " [...document.querySelectorAll('.vs-seg')].some((r) => r.hidden), $('only-track').hidden, $('find-n').textContent]")
    check("letting the search go turns Only matches off and shows every row", got == [False, False, False, False, True, ""],
          got)

    host.run(TYPE, "cat")
    host.run("$('find').focus(); $('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    got = host.run("return [$('find').value, document.activeElement === $('find'), search.hits.length, document.querySelectorAll('mark').length]")
    check("Esc in the field clears the search and leaves the field", got == ["", False, 0, 0], got)
    host.check_clean("searching")


# A transcript of `n` rows of six words each, put in place of the open file's, drawn anew.
MANY_ROWS = """
const [n] = arguments;
const words = ['tea', 'team', 'ten', 'the', 'then', 'tent'];
const segs = [];
for (let i = 0; i < n; i++) {
  const list = words.map((w, k) => words[(i + k) % words.length]);
  segs.push({start: i, end: i + 0.9, text: list.join(' '), speaker: 0,
    words: list.map((w, k) => ({start: i + k * 0.1, end: i + k * 0.1 + 0.09, text: w}))});
}
const f = current();
f.segments = segs;
f.duration = n;
rebuildWork();
render();
"""

# Two keys typed, the second while the first's search is under way; what the count showed from
# then on, and what the search drew.
TYPED_OVER = """
const [first, second] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(r));
await frame(); await frame();
const shown = [];
new MutationObserver(() => shown.push($('find-n').textContent)).observe($('find-n'), {childList: true, characterData: true, subtree: true});
$('find').value = first;
$('find').dispatchEvent(new Event('input'));
const going = !!search.job;
$('find').value = second;
$('find').dispatchEvent(new Event('input'));
while (search.job) await new Promise((r) => setTimeout(r, 5));
await frame(); await frame();
const each = matchesAll(current().segments, second, 0);
const want = each.reduce((n, [, m]) => n + m.length, 0);
return {going, shown, want, firstN: matchesAll(current().segments, first, 0).reduce((n, [, m]) => n + m.length, 0),
  query: search.query, n: search.hits.length, at: search.hitAt,
  same: search.hits.every((h, k) => k === 0 || h.i > search.hits[k - 1].i || (h.i === search.hits[k - 1].i && h.hi === search.hits[k - 1].hi + 1)),
  rows: each.length === new Set(search.hits.map((h) => h.i)).size};
"""

# The marks in sight: rows farther are drawn again as they come near.
MARKS = """const box = $('transcript').getBoundingClientRect();
const seen = [...$('transcript').querySelectorAll('mark')].filter((m) => {
  const r = m.getBoundingClientRect();
  return r.height > 0 && r.bottom > box.top && r.top < box.bottom;
});
return [...new Set(seen.map((m) => m.textContent.toLowerCase()))]"""


@case
def typed_over(host, out):
    """A long transcript is searched in slices: a key typed while the search of the key before is under
    way stops that search, and only the new key's matches are counted and marked."""
    host.start({"status": reply(ready_status())})
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS, "audio": WAV})
    host.run(MANY_ROWS, 60000)
    host.idle()
    got = host.run_async(TYPED_OVER, "te", "ten")
    check("the first key's search was still under way when the second came", got["going"], got["going"])
    check("the count shows the second key's matches only, once they are all found",
          got["shown"] and all(x.endswith(f"/{got['want']}") for x in got["shown"]) and got["want"] != got["firstN"],
          [got["shown"][:5], got["want"], got["firstN"]])
    check("the second key's matches, every one, in order",
          [got["query"], got["n"], got["at"], got["same"], got["rows"]] == ["ten", got["want"], 0, True, True], got)
    host.idle()
    got = host.run(MARKS)
    check("the rows in sight are marked for the second key", got == ["ten"], got)
    # A key that ends the search under way with nothing to find: nothing of the search before is drawn.
    got = host.run_async(TYPED_OVER, "t", "zebra")
    host.idle()
    got["marks"] = host.run(MARKS)
    check("a search under way stopped by a key that finds nothing leaves nothing drawn",
          [got["going"], got["shown"][-1:], got["n"], got["marks"]] == [True, ["0/0"], 0, []], got)
    # Enter while a search is under way steps through the words typed: from the match at the playhead,
    # left on the first row's "ten", its third word, to the fourth.
    got = host.run("$('find').value = 'te'; $('find').dispatchEvent(new Event('input')); const going = !!search.job;"
                   " $('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
                   " return [going, search.query, search.hitAt, $('find-n').textContent]")
    check("Enter while the search is under way steps on from its match at the playhead",
          got == [True, "te", 3, "4/240000"], got)
    # Ticks drawn a slice at a time, those of the search before giving way: once settled, a tick a
    # pixel for the first match there, in order, and the current match's, as a drawing at once has them.
    host.run_async(TYPED_OVER, "tea", "team")
    host.run("$('find').value = 'tent'; $('find').dispatchEvent(new Event('input'));")
    searched(host, "the search for 'tent' is drawn")
    host.idle()
    got = host.run("""const len = current().duration, width = search.laneWidth || 2000;
const want = [], taken = new Set();
search.hitTimes.forEach((t, k) => { const px = Math.round((t / len) * width); if (!taken.has(px) || k === search.hitAt) want.push(k); taken.add(px); });
return {want: want.map(String), got: [...$('ticks').children].map((i) => i.dataset.k),
  on: [...$('ticks').querySelectorAll('.is-on')].map((i) => i.dataset.k), at: search.hitAt, query: search.query}""")
    check("the ticks drawn in slices over those of the searches before: a tick a pixel, in order, the current one lit",
          got["got"] == got["want"] and got["on"] == [str(got["at"])] and got["query"] == "tent",
          [got["query"], got["got"][:8], got["want"][:8], len(got["got"]), len(got["want"]), got["on"], got["at"]])
    host.check_clean("typed over")


@case
def ticks_and_playback(host, out):
    host.start({"status": reply(ready_status())})
    # Two matches inside one word share a time; many close matches share pixels.
    rows = [seg(0.0, 1.0, "baba", [{"start": 0.2, "end": 0.9, "text": "baba"}]),
            seg(1.0, 2.0, "ba-ba", [{"start": 1.2, "end": 1.9, "text": "ba-ba"}])]
    rows += [seg(2.0 + i * 0.001, 2.0 + i * 0.001, "ba", [{"start": 2.0 + i * 0.001, "end": 2.0, "text": "ba"}])
             for i in range(5)]
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 4000, "segments": rows,
                    "audio": WAV})
    host.run(TYPE, "ba")
    host.idle()
    got = host.run(STATE)
    check("'ba' in 'ba-ba': the second is preceded by a hyphen, so both match", got["hits"][:3] == [[0, 0], [1, 0], [1, 1]],
          got["hits"])
    check("ticks that share a pixel are drawn once, the current one always",
          [t[0] for t in got["ticks"]] == ["0"], got["ticks"])
    host.run("goHit(4, false)")
    got = host.run(STATE)
    check("the current tick stands beside the one that took its pixel", [t[0] for t in got["ticks"]] == ["0", "4"]
          and got["ticks"][1][1] == "is-on" and got["ticks"][0][2] == "0.005%", got["ticks"])
    # The same rows in a recording of 12 s: the ticks stand apart.
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": rows, "audio": WAV})
    host.run(TYPE, "ba")
    host.idle()
    host.click("#ticks", host.run("const r = $('ticks').getBoundingClientRect(); return 1.2 / 12 * r.width - r.width / 2"))
    got = host.run("return [search.hitAt, current().pos]")
    check("a real click on the tick lane makes the nearest match current, the earlier on a tie", got == [1, 1.2], got)

    # The ticks coming and going move nothing below the strip: the waveform gives up the room
    # the ticks take, frame by frame as they come.
    got = host.run_async(STEADY, "") + host.run_async(STEADY, "ba")
    tops = [top for top, _ in got]
    check("the transcript stays where it is, each frame, as the ticks go and come",
          max(tops) - min(tops) < 0.5 and {on for _, on in got} == {True, False}, got)

    host.run("goHit(1, false); followHit(1.5, true);")
    check("a seek landing between matches makes the one last passed current", host.run("return search.hitAt") == 2)
    host.run("followHit(1.6, false); const a = search.hitAt; goHit(0, false); followHit(1.7, false);"
             " const b = search.hitAt; followHit(2.0025, false); const c = search.hitAt; return [a, b, c];")
    got = host.run("return search.hitAt")
    check("while playing, a stepped-to match stays current until the playhead passes another", got == 5, got)

    # Ticks kept from one search to the next are those of the matches as they are now: a tick a
    # pixel of the lane, the first match's, and the current match's beside it.
    fresh = """const was = [...$('ticks').children].map((i) => [i.dataset.k, i.className, parseFloat(i.style.left)]);
const len = current().duration, width = search.laneWidth || 2000, taken = new Set(), now = [];
search.hitTimes.forEach((time, k) => {
  const px = Math.round((time / len) * width);
  if (!taken.has(px) || k === search.hitAt) now.push([String(k), k === search.hitAt ? 'is-on' : '', Number(((time / len) * 100).toFixed(3))]);
  taken.add(px);
});
return [was, now];"""
    many = [seg(i * 0.7, i * 0.7 + 0.6, f"{'ba' if i % 3 else 'bo'} {'bab' if i % 5 else 'x'} be") for i in range(400)]
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 290, "segments": many, "audio": WAV})
    for word in ["b", "ba", "bab", "be", "b", "x", "bo", "zz", "b"]:
        host.run(TYPE, word)
        host.run("goHit(Math.floor(search.hits.length / 2), false)")
        host.idle()
        was, now = host.run(fresh)
        check(f"{word!r}: the ticks kept from the search before are those of the matches now", was == now and len(now) > 0
              or word == "zz" and now == [], [len(was), len(now), [x for x in zip(was, now) if x[0] != x[1]][:3]])
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "segments": rows, "audio": WAV})
    host.run(TYPE, "ba")
    host.idle()
    check("a transcript without a duration shows no ticks",
          host.run("return [$('ticks').children.length, $('strip').classList.contains('has-ticks')]") == [0, False])
    # A row whose word comes before the row above's (times that go back): the ticks are put in the
    # matches' order, each where its time is.
    back = [seg(5.0, 6.0, "ba", [{"start": 5.4, "end": 5.8, "text": "ba"}]),
            seg(6.0, 7.0, "ba", [{"start": 2.4, "end": 2.8, "text": "ba"}])]
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": back, "audio": WAV})
    host.run(TYPE, "ba")
    host.idle()
    got = host.run("return [...$('ticks').children].map((i) => [i.dataset.k, i.style.left])")
    check("ticks of times that go back are drawn in the matches' order", got == [["0", "45%"], ["1", "20%"]], got)
    host.check_clean("ticks and playback")


@case
def time_menu(host, out):
    prefs = dict(ready_status()["prefs"], frames=False, fps=0, video_rate=True)
    host.start({"status": reply(ready_status(prefs=prefs)), "set_prefs": reply(None)})
    # The clip's sound, long enough to stand at 65.5 s.
    clip = os.path.join(work_test.AUDIO, "clip.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", clip, "trim", "0", "125"], check=True)
    open_file(host, {"path": "/m/clip.mov", "fps": 29.97, "step": "done", "done": 1, "duration": 125,
                     "segments": SEGS, "audio": clip})
    until(host, "the player reads the clip's sound", "return $('audio').readyState >= 1", 15)
    host.run("seek(65.5, false)")
    until(host, "the seek to 65.5 s completes", "return !$('audio').seeking", 10)
    host.run("$('time').click()")
    got = host.run("""return [...$('menu').querySelectorAll('.vs-mi, .vs-rate')].map((b) => [b.dataset.frames || b.dataset.rate,
        b.textContent, b.getAttribute('aria-checked') || b.getAttribute('aria-pressed')])""")
    check("the menu: seconds checked, frames at the video's own rate, its own rate pressed",
          got[0] == ["0", "Seconds01:05.50", "true"] and got[1] == ["1", "Frames00:01:05;15 at the video's 29.97 fps", "false"]
          and got[2] == ["video", "Video (29.97)", "true"] and all(g[2] == "false" for g in got[3:]), got)
    host.session.screenshot(os.path.join(out, "time-menu.png"))
    host.run("$('menu').querySelector('[data-rate=\"25\"]').click()")
    stored = host.calls("set_prefs")[-1]["args"]["prefs"]
    got = host.run("return [$('menu').hidden, document.querySelector('.vs-seg-t').textContent, $('time').textContent,"
                   " $('dur').textContent, $('transcript').style.getPropertyValue('--time-chars')]")
    check("picking 25 on a video counts frames at 25 for every video",
          stored["frames"] is True and stored["fps"] == 25 and stored["video_rate"] is False, stored)
    check("the times are drawn anew as timecodes", got == [True, "00:00:00:12", "00:01:05:12", "00:02:05:00", "11"], got)
    host.run("$('time').click(); $('menu').querySelector('[data-rate=\"video\"]').click()")
    stored = host.calls("set_prefs")[-1]["args"]["prefs"]
    check("'video' returns every video to its own rate", stored["video_rate"] is True and stored["frames"] is True, stored)
    host.run("$('time').click(); $('menu').querySelector('[data-frames=\"0\"]').click()")
    check("Seconds turns frames off", host.calls("set_prefs")[-1]["args"]["prefs"]["frames"] is False
          and host.run("return document.querySelector('.vs-seg-t').textContent") == "00:00.50")

    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS, "audio": WAV})
    host.run("$('time').click()")
    check("an audio file's menu has no 'video' choice", host.run("return !$('menu').querySelector('[data-rate=\"video\"]')"))
    host.run("$('menu').querySelector('[data-rate=\"24\"]').click()")
    stored = host.calls("set_prefs")[-1]["args"]["prefs"]
    check("picking 24 on an audio file leaves video_rate alone", stored["fps"] == 24 and stored["video_rate"] is True,
          stored)

    # A change of format keeps the third match current and the transcript where it was.
    many = [seg(i * 2.0, i * 2.0 + 1.5, f"Line {i} has a cat in it.") for i in range(120)]
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 250, "segments": many, "audio": WAV})
    host.run(TYPE, "cat")
    host.run("goHit(60, true)")
    # Rows come into sight drawn in the frames after the jump; the place is theirs then.
    host.idle()
    before = host.run("return [search.hitAt, $('transcript').scrollTop]")
    host.run("$('time').click(); $('menu').querySelector('[data-frames=\"1\"]').click()")
    after = host.run("return [search.hitAt, $('transcript').scrollTop, document.querySelectorAll('mark.is-on').length]")
    check("a change of format keeps the current match and the place", after[:2] == before and after[2] == 1,
          [before, after])
    host.check_clean("time menu")


@case
def copy_save(host, out):
    prefs = dict(ready_status()["prefs"], times=True, next_to_original=False)
    host.start({"status": reply(ready_status(prefs=prefs)), "set_prefs": reply(None),
                "save_text": [reply(None), reply({"path": "/m/<b>a<b>.txt"})]})
    open_file(host, {"path": "/m/<b>a<b>.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS,
                    "model": "parakeet", "diarizer": ""})
    host.run("$('save-as').click()")
    got = host.run("return [...$('menu').querySelectorAll('[data-save]')].map((b) => [b.dataset.save, b.textContent])")
    check("the Save as menu: five formats with their file names and keys",
          got == [["txt", "Text with times<b>a<b>.txtCtrl+S"], ["srt", "SubRip subtitles<b>a<b>.srtCtrl+Shift+S"],
                  ["vtt", "WebVTT subtitles<b>a<b>.vtt"], ["md", "Markdown with times<b>a<b>.md"],
                  ["json", "JSON<b>a<b>.json"]], got)
    host.session.screenshot(os.path.join(out, "save-menu.png"))
    host.run("const c = $('menu').querySelector('[data-pref=\"times\"]'); c.click();")
    got = host.run("return [$('menu').hidden, [...$('menu').querySelectorAll('[data-save] > span:first-child')].map((s) => s.textContent)]")
    check("ticking times off relabels Text and Markdown at once and keeps the menu open",
          got == [False, ["Text", "SubRip subtitles", "WebVTT subtitles", "Markdown", "JSON"]], got)
    check("and stores the preference", host.calls("set_prefs")[-1]["args"]["prefs"]["times"] is False)
    host.run("$('menu').querySelector('[data-pref=\"times\"]').click()")

    host.run("$('menu').querySelector('[data-save=\"txt\"]').click()")
    host.idle()
    got = host.calls("save_text")[-1]["args"]
    held = host.run("return current().segments.map((s) => s.speaker)")
    rows = [[s["start"], s["end"], s["text"], [[w["start"], w["end"], w["text"]] for w in s["words"]], k]
            for s, k in zip(SEGS, held)]
    check("Save as sends the back end the transcript to make the text of, with the preference's times, as text_of"
          " takes it (each segment and word an array)",
          got == {"original": "/m/<b>a<b>.mp3", "nextTo": False, "ext": "txt", "name": "<b>a<b>.mp3", "duration": 12,
                  "model": "parakeet", "segments": rows, "times": True, "names": None, "diarizer": None}, got)
    check("a cancelled dialog shows nothing", host.toast() is None and host.run("return $('menu').hidden"))
    host.run("save('md')")
    host.idle()
    saved = host.calls("save_text")[-1]["args"]
    check("save_text carries the original, the format and where; the text never comes to the page",
          saved["original"] == "/m/<b>a<b>.mp3" and saved["ext"] == "md" and saved["nextTo"] is False
          and "text" not in saved and host.calls("text_of") == [], (saved, host.calls("text_of")))
    toast = host.toast()
    check("a saved file is named in a toast that can show it",
          toast and toast["text"] == "Saved <b>a<b>.txt" and "vs-linkbtn" in toast["html"], toast)

    host.start({"status": reply(ready_status(prefs=prefs)),
                "save_text": reject({"key": "save.failed", "args": {"name": "a.txt"}, "detail": "disk full"})})
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 0, "segments": SEGS,
                    "diarizer": "sortformer"})
    host.run("save('txt')")
    host.idle()
    toast = host.toast()
    check("a failed save shows the problem", toast and toast["err"] and toast["text"] == "Couldn't save a.txt"
          and toast["title"] == "disk full", toast)
    got = host.calls("save_text")[-1]["args"]
    check("no duration sends 0, no model null; a speaker search that found no one saves an empty list",
          got["duration"] == 0 and got["model"] is None and got["names"] == [] and got["diarizer"] == "sortformer", got)

    host.start({"status": reply(ready_status(prefs=prefs)), "text_of": reject({"key": "problem.unexpected", "args": {},
                                                                              "detail": "No such format: x"})})
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS})
    host.run("$('copy').click()")
    host.idle()
    toast = host.toast()
    check("Copy asks for the text without times, whatever the preference",
          host.calls("text_of")[-1]["args"]["times"] is False, host.calls("text_of"))
    check("a failed text_of shows 'Couldn't copy' with the failure as detail", toast and toast["err"]
          and toast["text"] == "Couldn't copy" and "No such format: x" in toast["title"], toast)

    host.start({"status": reply(ready_status(prefs=prefs)), "text_of": reply("Copied words")})
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS})
    host.click("#copy")
    until(host, "a toast after Copy", "return !$('toast').hidden")
    toast = host.toast()
    check("Copy by a real click puts the text on the clipboard", toast and toast["text"] == "Copied", toast)
    got = host.host("host.clipboard")
    check("the clipboard, read through GTK, holds the text", got == "Copied words", got)
    host.run("$('copy').click()")
    until(host, "an error toast after a refused Copy", "return $('toast').querySelector('circle')")
    toast = host.toast()
    check("a clipboard that refuses the text says so, with the engine's reason",
          toast and toast["text"] == "Couldn't copy" and "not allowed" in toast["title"], toast)

    host.start({"status": reply(ready_status(prefs=prefs)), "text_of": reply("x")})
    open_file(host, {"path": "/m/a.mp3", "step": "transcribing", "done": 0.5, "duration": 12, "segments": SEGS})
    host.run("save('txt')")
    host.idle()
    check("Save as does nothing while the file is still being transcribed", host.calls("save_text") == [], host.calls())
    host.check_clean("copy and save")


@case
def long_transcript(host, out):
    """A transcript of many rows: the rows far from sight have, once near, the words, marks,
    names and buttons that the rows in sight have."""
    host.start({"status": reply(ready_status())})
    rows = []
    for i in range(600):
        text = f"Row {i} says{' cat' if i % 7 == 0 else ''} hello{' zebra' if i == 500 else ''}."
        s = seg(i * 5.0, i * 5.0 + 4.0, text)
        s["speaker"] = 1 + (i // 3) % 2
        rows.append(s)
    # Read as the transcript is drawn: the idle work after may draw every row on a busy machine
    # before a later look.
    open_file(host, {"path": "/m/long.mp3", "step": "done", "done": 1, "duration": 3000, "segments": rows,
                    "audio": WAV},
              then="const out = new Array(transcriptView.count()).fill(null);"
                   " for (const r of $('transcript').querySelectorAll('.vs-seg')) out[Number(r.dataset.i)] = r.textContent;"
                   " return out")
    got = host.run("return window.__vsOpened")
    drawn = [k for k, g in enumerate(got) if g is not None]
    check("the rows near sight are in the transcript with their text, those far from it not yet",
          len(got) == 600 and 32 <= len(drawn) < 300 and drawn == list(range(len(drawn)))
          and all(rows[k]["text"] in got[k] for k in drawn), [len(got), drawn[-3:]])
    whole = ("const r = transcriptView.row(arguments[0]); return [!!r.querySelector('button.vs-seg-t'),"
             " r.querySelectorAll('p [data-w]').length, !!r.querySelector('.vs-sdot'),"
             " [...r.querySelectorAll('.vs-speaker')].map((b) => b.textContent)]")

    host.run(TYPE, "zebra")
    searched(host)
    got = host.run("const r = transcriptView.row(500); const m = r.querySelector('mark.vs-hit.is-on');"
                   " return [$('find-n').textContent, m && m.textContent, transcriptView.inSight(r)]")
    check("a match far down is marked, current and in sight", got == ["1/1", "zebra", True], got)
    check("its row, where the match took the playhead, has its time button, words and speaker button",
          host.run(whole, 500) == [True, 5, True, []],
          host.run(whole, 500))

    got = host.run("showTime(2801.7, true); const r = transcriptView.row(560); const w = r.querySelector('.vs-now');"
                   " return [r.classList.contains('is-current'), w && w.textContent, transcriptView.inSight(r)]")
    check("a jump far down marks the row and underlines the word playing", got == [True, "says", True], got)

    host.run(TO_ROW + "toRow(300, true)")
    until(host, "a row scrolled to is drawn whole", "return !!transcriptView.row(300).querySelector('button.vs-seg-t')")
    check("a row scrolled to has its buttons and the name of the turn it starts",
          host.run(whole, 300) == [True, 0, True, ["Speaker 1:"]], host.run(whole, 300))

    host.run("clearFind(); findWho(current(), 2); finishFind(); goHit(search.hits.length - 1, true);")
    got = host.run("const n = document.querySelector('.vs-speaker > .vs-hit.is-on');"
                   " return [search.hits.length, search.hits[search.hitAt].i, n && Number(n.closest('.vs-seg').dataset.i), n && n.textContent]")
    check("a speaker found: the last of their turns far down has its name marked and current",
          got == [100, 597, 597, "Speaker 2:"], got)
    got = host.run("const r = transcriptView.row(3); return [...r.querySelectorAll('.vs-speaker > .vs-hit')].length")
    check("and the first, far up, too", got == 1, got)

    host.run("findWho(current(), 2);")
    # A search changed while rows were out of sight: they show its marks, not the last one's,
    # once they come near; the rows within reach are drawn after the key's frame.
    host.run("clearFind()")
    marks = ("const f = current(); const box = $('transcript').getBoundingClientRect(); const out = [];"
             " for (const r of $('transcript').querySelectorAll('.vs-seg')) { const b = r.getBoundingClientRect();"
             "  if (b.bottom <= box.top || b.top >= box.bottom) continue; const i = Number(r.dataset.i);"
             "  out.push([i, [...r.querySelectorAll('mark')].map((m) => m.textContent).join('|'),"
             "   matchesIn(f.segments[i]).map(([a, b]) => f.segments[i].text.slice(a, b)).join('|')]); }"
             " return out;")
    for word, far in [("cat", 350), ("says", 350), ("hello", 120), ("row 1", 350)]:
        host.run(TYPE, word)
        # The search done first: one that ends after the scroll below centres its match, the one
        # before the playhead (row 560), and on a busy machine that took the view to row 199.
        until(host, f"{word!r}: the search done and the rows within reach drawn with its marks after the key",
              "const v = transcriptView; return !search.job && !v.state.reachWaits"
              " && v.rowsWithin(1).every((i) => !v.state.stale.has(i))")
        host.run(TO_ROW + "toRow(arguments[0], true)", far)
        # Rows drawn for the search before are already whole: what is awaited is the search's own.
        until(host, f"{word!r}: rows scrolled to far away are drawn",
              "const v = transcriptView; return v.rowsWithin(0).length > 0 && v.rowsWithin(0).every((i) => !v.state.stale.has(i))")
        got = host.run(marks)
        check(f"{word!r}: the rows in sight far away hold its marks, and no other",
              len(got) > 5 and all(m == want for _, m, want in got), [g for g in got if g[1] != g[2]] or got[:3])
    host.run("clearFind()")
    host.run(TYPE, "cat")
    searched(host)
    # The rows within reach are drawn at once, the others a few blocks a frame.
    agree = ("const [a, b] = arguments; const rows = Array.from({length: b - a}, (_, k) => transcriptView.row(a + k));"
             " return [rows.length, rows.filter((r, k) => r.hidden !== ((a + k) % 7 !== 0)).length]")
    reach = host.run("$('only').click(); const [a, b] = transcriptView.blocksWithin(1);"
                     " return [a * transcriptView.BLOCK, b * transcriptView.BLOCK]")
    got = host.run(agree, *reach)
    check("Only matches shows the rows within reach with a match alone at once", got[0] > 20 and got[1] == 0, [reach, got])
    until(host, "the rows far from sight follow", "return !transcriptView.state.onlyLeft.size")
    got = host.run(agree, 0, 600)
    check("Only matches shows the rows with a match alone", got == [600, 0], got)
    host.run(TO_ROW + "toRow(497, true)")
    until(host, "a run scrolled to is drawn whole, with its marks",
          "return !!transcriptView.row(497).querySelector('button.vs-seg-t') && !!transcriptView.row(497).querySelector('mark')")
    got = host.run("const r = transcriptView.row(497); return [[...r.querySelectorAll('p > .vs-lent')].map((b) => b.textContent),"
                   " r.querySelectorAll('.vs-speaker').length, [...r.querySelectorAll('mark')].map((m) => m.textContent)]")
    check("a run that begins inside a turn far down is lent its turn's name, once, and its match marked",
          got == [["Speaker 2:"], 1, ["cat"]], got)
    host.session.screenshot(os.path.join(out, "long-only.png"))
    host.run("$('only').click()")
    until(host, "every row drawn without Only matches", "return !transcriptView.state.onlyLeft.size")
    got = host.run("return [[...$('transcript').querySelectorAll('.vs-seg')].filter((r) => r.hidden).length,"
                   " document.querySelectorAll('#transcript .vs-from, #transcript .vs-to, #transcript .vs-gap, .vs-lent').length]")
    check("Only matches turned off shows every row, without runs or lent names", got == [0, 0], got)
    host.run(TO_ROW + "toRow(200, true)")
    until(host, "rows drawn whole as they come near", "return !!transcriptView.row(200).querySelector('button.vs-seg-t')")
    host.session.screenshot(os.path.join(out, "long.png"))
    host.check_clean("long transcript")


# The rows 400 to 479 drawn bare, each drawn whole: those whose height changed or that stay bare,
# and how many there were.
HEIGHTS = ("const f = current(); const out = [];"
           " for (let i = 400; i < 480; i++) { const r = transcriptView.row(i); if (!transcriptView.state.bare.has(i)) continue;"
           " const h = r.getBoundingClientRect().height; transcriptView.drawRow(i);"
           " out.push([i, h, r.getBoundingClientRect().height, transcriptView.state.bare.has(i)]); }"
           " return out.filter((x) => Math.abs(x[1] - x[2]) > 0.5 || x[3]).concat([out.length]);")


def bare_heights(host, width):
    """At `width`, with speakers and without, a row drawn bare at the open and then whole keeps
    its height."""
    rows = far_meeting()
    for speakers in (True, False):
        host.session.set_size(width, 800)
        # As the transcript arrives: left idle, the page draws the bare rows whole itself.
        open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 4500,
                         "segments": [dict(s) if speakers else {k: v for k, v in s.items() if k != "speaker"}
                                      for s in rows], "audio": WAV}, then=HEIGHTS)
        got = host.run("return window.__vsOpened")
        check(f"{width} px wide, speakers {'on' if speakers else 'off'}: a bare row drawn whole keeps its height",
              len(got) == 1 and got[0] > 20, got)


@case
def far_rows_narrow(host, out):
    """Rows drawn bare and whole in a narrow window keep their heights."""
    host.start({"status": reply(ready_status())})
    bare_heights(host, 560)
    host.check_clean("far rows, narrow")


@case
def far_rows_wide(host, out):
    """Rows drawn bare and whole in a wide window keep their heights."""
    host.start({"status": reply(ready_status())})
    bare_heights(host, 1200)
    host.check_clean("far rows, wide")


@case
def far_rows(host, out):
    """Rows far from sight are drawn bare and whole as they come near, in blocks drawn only near
    sight, and scrolling up into rows never drawn moves the text in sight by the scroll alone."""
    host.start({"status": reply(ready_status())})
    rows = far_meeting()
    host.session.set_size(1200, 800)
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 4500, "segments": rows, "audio": WAV})
    got = host.run_async(TO_ROW + """const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const tr = $('transcript');
toRow(800);
for (let k = 0; k < 3; k++) await frame();
const moved = [];
for (let k = 0; k < 60; k++) {
  const i = at(current().segments, transcriptView.placeOf(null).t);
  const before = transcriptView.row(i).getBoundingClientRect().top;
  tr.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
  tr.scrollTop -= 90;
  await frame(); await frame();
  const d = transcriptView.row(i).getBoundingClientRect().top - before;
  if (Math.abs(d - 90) > 1 && tr.scrollTop > 0) moved.push([i, d]);
}
return moved;""", timeout=60)  # 120 frames: seconds on a busy machine
    check("scrolling up into rows never drawn, the text in sight moves by the scroll alone", got == [], got)
    host.check_clean("far rows")

# Real clicks on the ticks of far matches, a jump each: what the page shows once it has settled.
JUMPED = """const tr = $('transcript'), box = tr.getBoundingClientRect();
const on = [...document.querySelectorAll('#transcript .is-on')];
const h = search.hits[search.hitAt];
const seen = [...tr.querySelectorAll('.vs-seg')].filter((r) => { const b = r.getBoundingClientRect();
  return !r.hidden && b.height > 0 && b.bottom > box.top && b.top < box.bottom; });
return {at: search.hitAt, row: h.i, on: [...new Set(on.map((m) => m.dataset.hit || m.closest('.vs-seg').dataset.i))],
  inSight: on.length > 0 && on.every((m) => { const b = m.getBoundingClientRect(); return b.top >= box.top && b.bottom <= box.bottom; }),
  rowsSeen: seen.length, ticks: [...$('ticks').querySelectorAll('.is-on')].map((i) => i.dataset.k)};"""


def zebras(host, wide_end=False, wide_tail="。", sought="zebra", settle=True):
    """2400 rows, matches of "zebra" in rows 3, 700, 1500 and 2390 sought; wide_end: the rows of
    the last two blocks in Chinese, whose characters are twice as wide as the guess of a row's
    height takes them to be, each ending in `wide_tail`. Without settle, only the search is
    awaited, not the idle work after the open."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(880, 800)
    rows = far_meeting(2400)
    if wide_end:
        for i in range(2336, 2400):
            rows[i] = dict(rows[i], text="会议继续讨论计划以及团队下周要做的事情" * (2 + i % 5) + wide_tail)
    for i in (3, 700, 1500, 2390):
        rows[i] = dict(rows[i], text=rows[i]["text"][:-1] + " zebra crossing.",
                       words=rows[i]["words"] + [{"start": rows[i]["start"] + 3.9, "end": rows[i]["start"] + 4.0,
                                                  "text": "zebra"}])
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 12000, "segments": rows,
                     "audio": WAV})
    if sought:
        host.run(TYPE, sought)
    if settle:
        host.idle()
    else:
        searched(host)


def jump(host, k, only):
    """A click on the tick of match k: the match is the one current mark, in sight among the rows
    shown, in the first frames and once the page has settled."""
    host.click(f"#ticks i[data-k='{k}']")
    host.run_async(FRAMES)
    first = host.run(JUMPED)
    host.idle()
    got = host.run(JUMPED)
    what = f"{'Only matches: ' if only else ''}a click on the tick of match {k}"
    check(f"{what} shows the match in its first frames, and after them",
          [first["at"], first["inSight"], got["at"], got["inSight"]] == [k, True, k, True], [first, got])
    check(f"{what}: rows show in sight", got["rowsSeen"] >= (1 if only else 5), got)
    check(f"{what}: one match carries the current mark, in sight, and one tick",
          got["on"] == [f"{got['row']}.0"] and got["inSight"] and got["ticks"] == [str(k)], got)


def far_jumps(host, jumps, what):
    """Jumps to far matches by their ticks, from the page opened at the top. A jump the page has to
    make ready the blocks around takes it a while to settle: each entry makes one such jump."""
    zebras(host)
    for k in jumps:
        jump(host, k, False)
    host.check_clean(what)


@case
def far_jumps_to_end(host, out):
    """Jumps to far matches by their ticks: the match jumped to is the one current mark, in sight,
    once the page has settled. The last match, the first, and the last again: back into blocks
    drawn before and skipped since."""
    far_jumps(host, (3, 0, 3), "far jumps to the end and back")


@case
def far_jumps_to_middle(host, out):
    """As far_jumps_to_end, to a match past the middle and back to the first."""
    far_jumps(host, (2, 0), "far jumps to the middle and back")


@case
def far_jumps_to_upper_third(host, out):
    """As far_jumps_to_end, to a match in the upper third and back to the first."""
    far_jumps(host, (1, 0), "far jumps to the upper third and back")


@case
def far_jumps_only(host, out):
    """The same jumps with Only matches: the match jumped to is the one current mark, in sight
    among the rows shown."""
    zebras(host)
    host.run("$('only').click()")
    for k in (3, 0, 2, 1, 3, 0):
        jump(host, k, True)
    host.check_clean("far jumps with Only matches")


@case
def far_search_changed(host, out):
    """Searches changed after a far jump to a match, with Only matches on and off: one match
    stays current."""
    # The page settles after each jump: the idle work the open queued goes on at the match.
    zebras(host, settle=False)
    host.run("$('only').click()")
    lit = ("return [[...new Set([...$('transcript').querySelectorAll('.is-on')].map((m) => m.dataset.hit || 'name'))],"
           " search.hitAt < 0 ? null : search.hits[search.hitAt].i + '.' + Math.max(0, search.hits[search.hitAt].hi)]")
    for only in (True, False):
        host.run(TYPE, "plan")
        # The jump is among this search's matches.
        searched(host)
        host.run("goHit(Math.floor(search.hits.length / 2), true)")
        host.idle()
        for change in ("findWho(current(), 2)", TYPE.replace("arguments[0]", "'team would'")):
            host.run(change)
            host.run_async(FRAMES)
            got = host.run(lit)
            check(f"{'Only matches: ' if only else ''}a far match current, then {change[:24]!r}: one current mark",
                  len(got[0]) == 1 and got[0][0] in (got[1], "name"), got)
        host.run("$('only').click()")
    host.check_clean("searches changed after far jumps")


@case
def far_jump_wide_rows(host, out):
    """A far jump into blocks not yet laid out whose rows are about twice as high as their guessed
    sizes: the match shows at once and stays in sight as the blocks around it take their sizes."""
    zebras(host, True)
    jump(host, 3, False)
    host.check_clean("a far jump to wide rows")


def jumps_turning_only(host, jumps):
    """Far jumps, each with Only matches on or off as (only, match) has it, turned between them."""
    zebras(host)
    for only, k in jumps:
        if only != host.run("return search.only"):
            host.run("$('only').click()")
            if not only:
                host.idle()
        jump(host, k, only)


@case
def far_jumps_after_only(host, out):
    """Far jumps with Only matches turned on and off between them: the far match's row is in a
    block the web view last drew with Only matches, and skipped since at a size its rows, all shown
    now, overflow. The view could not go as far as the row, and held it out of sight for good."""
    jumps_turning_only(host, ((True, 3), (True, 0), (False, 3)))
    host.check_clean("far jumps after Only matches")


@case
def far_jumps_after_only_again(host, out):
    """As far_jumps_after_only, from a jump without Only matches and turning it on and off once more."""
    jumps_turning_only(host, ((False, 0), (True, 3), (True, 0), (False, 3)))
    host.check_clean("far jumps after Only matches, again")


# Enter in the field; then, after its frames, the step's match, its marks and the count.
ENTER = "$('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
STEPPED = """const tr = $('transcript'), box = tr.getBoundingClientRect();
const h = search.hits[search.hitAt], on = [...tr.querySelectorAll('.is-on')];
const m = on.length ? on[0].getBoundingClientRect() : null;
return {at: search.hitAt, n: $('find-n').textContent, on: [...new Set(on.map((e) => e.dataset.hit))],
  hit: h.i + '.' + h.hi, off: m && Math.round(m.top + m.height / 2 - (box.top + tr.clientHeight / 2)), row: h.i};"""

# The blocks near sight (within a view's height of it) made visible, laid out whether the web view
# draws them or not, from now on, by index. The idle work that follows the reader measures blocks
# farther off.
WATCH_VISIBLE = """window.__madeVisible = [];
const tr = $('transcript'), blocks = [...tr.querySelectorAll('.vs-blk')];
const seen = (v) => (v || '').includes('content-visibility: visible');
const near = (b) => { const box = tr.getBoundingClientRect(), r = b.getBoundingClientRect();
  return Math.max(box.top - r.bottom, r.top - box.bottom) < box.height; };
new MutationObserver((records) => { for (const r of records) {
  if ((seen(r.oldValue) || seen(r.target.getAttribute('style'))) && near(r.target)) window.__madeVisible.push(blocks.indexOf(r.target)); } })
  .observe(tr, {subtree: true, attributes: true, attributeFilter: ['style'], attributeOldValue: true});"""


@case
def steps_near(host, out):
    """Enter steps from match to match near sight: each match is centred, the one current mark,
    with the playhead on its row and the count on it. The blocks the web view draws are laid out
    already: none is made visible for the step's read, which laid it out again for the read and
    once more when it went back, two frames later, where the next step paid for it."""
    # The page settles once, after the jump: the idle work the open queued goes on at the match.
    zebras(host, sought="plan", settle=False)
    host.run("goHit(Math.floor(search.hits.length / 2), true)")
    host.idle()
    host.run(WATCH_VISIBLE)
    for step in range(8):
        # The playhead as the step left it: the fixture's audio, shorter than the transcript, ends
        # the play at its own end later.
        played = host.run(ENTER + " return [...document.querySelectorAll('.vs-seg.is-current')].map((r) => Number(r.dataset.i))")
        host.run_async(FRAMES)
        got = dict(host.run(STEPPED), current=played)
        check(f"step {step + 1}: the next match centred, the one current mark, the playhead on its row, the count",
              got["on"] == [got["hit"]] and abs(got["off"]) <= 2 and got["current"] == [got["row"]]
              and got["n"].startswith(f"{got['at'] + 1}/"), got)
    host.run_async(FRAMES)
    got = host.run("return window.__madeVisible")
    check("no block the web view draws made visible for a step", got == [], got)
    host.check_clean("steps near sight")

def only_with_last_bare(host, typed):
    """The long transcript sought for `typed` with Only matches on, its last rows drawn bare:
    Only matches draws their block at its guessed size, far shorter than its rows."""
    zebras(host, True, "。 The plan.", None)
    host.run("transcriptView.row(2399)")
    host.run(TYPE, typed)
    host.run("$('only').click()")
    until(host, "Only matches is drawn", "return !transcriptView.state.onlyLeft.size")
    host.idle()


@case
def only_same_rows_foot(host, out):
    """With Only matches on, a key that shows the same rows changes no block's size; then the
    reader goes to the foot, where the last block, drawn far shorter than its rows, takes their
    size: the last row shows at the foot. The page's own sizes, for the observer's next report to
    take without moving the view, were taken for those of whatever report came later."""
    only_with_last_bare(host, "pla")
    host.run(TYPE, "plan")
    host.idle()
    host.run(TO_FOOT)
    host.idle()
    got = host.run(AT_FOOT)
    check("Only matches: the reader at the foot sees the last row", got[0] <= 1 and -40 < got[1] <= 1 and got[2] > 0, got)
    host.check_clean("the foot after a key with Only matches")


# The reader's scroll to the transcript's foot (a wheel first, as the reader's scroll comes).
TO_FOOT = ("const tr = $('transcript'); tr.dispatchEvent(new WheelEvent('wheel', {bubbles: true}));"
           " tr.scrollTop = tr.scrollHeight;")

# How far the view stands from the foot, the last row's bottom from the box's, the last row's height.
AT_FOOT = ("const tr = $('transcript'), box = tr.getBoundingClientRect();"
           " const last = transcriptView.row(2399).getBoundingClientRect();"
           " return [Math.round(tr.scrollHeight - tr.scrollTop - tr.clientHeight), Math.round(last.bottom - box.bottom),"
           " Math.round(last.height)]")


# The reader goes to the foot; once the last block has taken the size of its rows (the web view
# draws a block that comes into sight in a task after the frame), and before the observer's next
# report, the page sets the blocks' sizes itself (Only matches drawn again for the same rows).
PLACED_AT_FOOT = TO_FOOT + """
const b = transcriptView.blocks()[transcriptView.blocks().length - 1];
const was = b.getBoundingClientRect().height;
await new Promise((r) => requestAnimationFrame(r));
for (let k = 0; k < 2000 && b.getBoundingClientRect().height === was; k++) await new Promise((r) => setTimeout(r, 0));
applyOnly();"""


@case
def only_placed_foot(host, out):
    """With Only matches on, the reader goes to the foot, and the size the last block (drawn far
    shorter than its rows) takes there comes in the observer's report of sizes the page set itself,
    in the task between: the reader stays at the foot and sees the last row. The report of the
    page's own sizes moved no view, the reader's at the foot left short."""
    only_with_last_bare(host, "plan")
    host.run_async(PLACED_AT_FOOT)
    host.idle()
    got = host.run(AT_FOOT)
    check("Only matches placed by the page as the reader's foot takes its size: the last row shows at the foot",
          got[0] <= 1 and -40 < got[1] <= 1 and got[2] > 0, got)
    host.check_clean("the foot as the page places Only matches")


@case
def only_settled(host, out):
    """Only matches turned on and off over a long transcript: once the page has settled, every row
    drawn shows or hides as Only matches has it, and the idle work is done. The far blocks go a few
    after each frame, and the page looked settled between a frame and their next task."""
    zebras(host, sought="plan")
    drawn = ("const s = transcriptView.state;"
             " const show = search.only ? new Set(search.hits.map((h) => h.i)) : null;"
             " const wrong = [...$('transcript').querySelectorAll('.vs-seg')]"
             "  .filter((r) => r.hidden !== (!!show && !show.has(Number(r.dataset.i)))).length;"
             " return [s.onlyLeft.size, wrong, !!s.preparing];")
    for turn in range(4):
        host.run("$('only').click()")
        host.idle()
        got = host.run(drawn)
        check(f"Only matches {'off' if turn % 2 else 'on'}, the page settled: every row drawn so, the idle work done",
              got == [0, 0, False], got)
    host.check_clean("Only matches settled")


# The lane's width changed; read right after the frame that saw it, while the ticks wait for the
# next frame: whether the page says it has work queued, as the settle rule reads it.
LANE_CHANGED = """
const [pad] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(r));
await frame();
$('strip-wrap').style.paddingRight = pad + 'px';
await frame();
await new Promise((r) => setTimeout(r, 0));
return {waiting: search.afterQueued, queued: typeof queuedWork === 'function' && queuedWork() !== null};
"""


# Keys typed on and back, each read once its search is drawn (in the key's own task when it was
# searched whole there): the search as a search of the whole text finds it (every match, its time,
# the count), the rows in sight marked for it, one current mark, centred. by: the page scrolls the
# transcript before the key, with no input from the reader.
TYPED_ON = """
const [keys] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(r));
const tr = $('transcript'), field = $('find'), segs = current().segments;
const look = (q) => {
  const box = tr.getBoundingClientRect();
  const job = {segs, hits: [], times: [], rows: []};
  for (const [i, m] of matchesAll(segs, q, 0)) foundIn(job, i, m);
  const rows = [...tr.querySelectorAll('.vs-seg')].filter((r) => { const b = r.getBoundingClientRect();
    return !r.hidden && b.bottom > box.top && b.top < box.bottom; });
  const wrong = rows.filter((r) => { const s = segs[Number(r.dataset.i)];
    const marks = new Map();
    for (const m of r.querySelectorAll('p mark')) marks.set(m.dataset.hit, (marks.get(m.dataset.hit) || '') + m.textContent);
    return [...marks.values()].join('|') !== matchesOf(s, q, 0).map(([a, b]) => s.text.slice(a, b)).join('|'); });
  const on = [...tr.querySelectorAll('.is-on')];
  const m = on.length ? on[0].getBoundingClientRect() : null;
  const h = search.hits[search.hitAt];
  return {q, indexed: !!search.corpus.words,
    same: JSON.stringify([search.hits, search.hitTimes]) === JSON.stringify([job.hits, job.times]),
    n: $('find-n').textContent, want: `${search.hitAt + 1}/${job.hits.length}`, rows: rows.length,
    wrong: wrong.map((r) => r.dataset.i), on: [...new Set(on.map((e) => e.dataset.hit))], hit: h && h.i + '.' + h.hi,
    off: m && Math.round(m.top + m.height / 2 - (box.top + tr.clientHeight / 2))};
};
// The playhead mid-way, where the first key's match is taken: the file has no audio to play.
current().pos = segs[1200].start;
const out = [];
for (const [q, by] of keys) {
  await frame(); await frame();
  if (by) tr.scrollTop += by;
  field.value = q;
  field.dispatchEvent(new Event('input'));
  const done = !search.job;
  while (search.job) await frame();
  out.push(Object.assign(look(q), {done}));
}
return out;
"""


@case
def typed_on(host, out):
    """Keys typed on and back over a long transcript made ready for the search: each key is answered
    in its own task as a search of the whole text answers it, with the rows in sight marked for it and
    its match centred, whether the match stays (read before the rows are drawn again) or moves, and
    when the page moved the transcript between two keys."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(880, 800)
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 12000, "segments": far_meeting(2400)})
    host.idle()
    keys = [("p", 0), ("pl", 0), ("pla", 0), ("plan", 0), ("pla", 0), ("pl", 0), ("pla", 40), ("plan", 0),
            ("plan a", 0), ("plan and", -60), ("plan a", 0), ("plan", 0), ("w", 0), ("wh", 0)]
    for got in host.run_async(TYPED_ON, keys, timeout=120):
        check(f"{got['q']!r}: the search made ready finds what the whole text's search finds",
              got["indexed"] and got["same"] and got["n"] == got["want"], got)
        check(f"{got['q']!r}: the rows in sight hold its marks, one current, centred",
              got["rows"] > 5 and got["wrong"] == [] and got["on"] == [got["hit"]] and abs(got["off"]) <= 2, got)
    host.check_clean("typed on")


@case
def ticks_settled(host, out):
    """The tick lane narrowed or widened: its ticks wait for the frame after the lane's size is seen,
    and the page says so to the settle rule, so that once settled the ticks are drawn for the new
    width. A frame and then a task hold no timer between them, and the page looked settled there."""
    host.start({"status": reply(ready_status())})
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS, "audio": WAV})
    host.run(MANY_ROWS, 6000)
    host.idle()
    host.run("$('find').value = 'tent'; $('find').dispatchEvent(new Event('input'));")
    host.idle()
    for pad in (300, 24, 160, 24):
        got = host.run_async(LANE_CHANGED, pad)
        check(f"the lane's padding at {pad} px: while its ticks wait for the next frame, the page has work queued",
              got == {"waiting": True, "queued": True}, got)
        host.idle()
        got = host.run("""const t = search.ticks;
return {drawn: !!t && !t.going && t.key[1] === search.laneWidth && t.hits === search.hits,
  ticks: $('ticks').children.length, on: [...$('ticks').querySelectorAll('.is-on')].map((i) => i.dataset.k),
  at: String(search.hitAt)}""")
        check(f"the lane's padding at {pad} px, the page settled: the ticks drawn for its width, the current one lit",
              got["drawn"] and got["ticks"] > 0 and got["on"] == [got["at"]], got)
    host.check_clean("ticks settled")

if __name__ == "__main__":
    sys.exit(run_cases(__doc__, env=dict(os.environ, XDG_CACHE_HOME=CACHE), prepare=work_test.make_wav))
