#!/usr/bin/python3
"""Speakers on the page against a scripted back end: their rows and bar, the Speakers button,
the names line and the start screen's switch, the speaker edits with their set_speakers calls,
and finding speakers with the speaker model's download.

    speakers_test.py --host PAGE_HOST --out DIR
"""
import copy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import (DIGEST, HOLD, TO_ROW, case, check, digest, digests_differ, ready_status, reject, reply,  # noqa: E402
                      run_cases, speakers_args)
import work_test  # noqa: E402
from work_test import CACHE, PEAKS, open_file, open_stored, until  # noqa: E402

WAV = os.path.join(work_test.AUDIO, "talk.wav")


def seg(start, end, text, speaker=None):
    parts = text.split(" ")
    step = (end - start) / len(parts)
    words = [{"start": round(start + k * step, 3), "end": round(start + (k + 1) * step, 3), "text": w}
             for k, w in enumerate(parts)]
    s = {"start": start, "end": end, "text": text, "words": words}
    if speaker is not None:
        s["speaker"] = speaker
    return s


SEGS = [seg(0.5, 3.0, "Hello there, this is a test.", 1), seg(3.2, 6.0, "And the cat", 1),
        seg(6.5, 9.5, "sat on the mat.", 2), seg(10.0, 11.5, "Goodbye then.", 1),
        seg(12.0, 14.0, "See you.", 3)]
STRETCHES = [{"start": 0.5, "end": 6.0, "speaker": 1}, {"start": 6.5, "end": 9.5, "speaker": 2},
             {"start": 10.0, "end": 11.5, "speaker": 1}, {"start": 12.0, "end": 14.0, "speaker": 3}]


def have_status(**changes):
    s = ready_status(**changes)
    s["diarizer"]["have"] = True
    return s


def settled(host):
    """Waits out the strip's change when the bar comes or goes (a transition: the host waits for it)."""
    host.idle()


def opened(host, **rec):
    base = {"path": "/m/talk.mp3", "step": "done", "done": 1, "duration": 15, "segments": copy.deepcopy(SEGS),
            "stretches": copy.deepcopy(STRETCHES), "audio": WAV, "peaks": PEAKS, "recentId": "r1",
            "diarizer": "nemotron-3-diarization"}
    base.update(rec)
    pos = base.pop("pos", None)
    id = open_stored(host, base) if "names" in base or "hidden" in base else open_file(host, base)
    if pos is not None:
        host.run("seek(arguments[0], false)", pos)
    return id


ROWS = """return [...document.querySelectorAll('.vs-seg')].map((r) => ({
  spk: r.dataset.spk || null, first: r.hasAttribute('data-first'), last: r.hasAttribute('data-last'),
  turn: r.classList.contains('vs-turn'), colour: (() => { const c = getComputedStyle(r).getPropertyValue('--spk').trim(); const k = [1, 2, 3, 4, 5, 6, 7, 8].find((n) => c && c === getComputedStyle(r).getPropertyValue(`--speaker-${n}`).trim()); return k || null; })(),
  name: r.querySelector('.vs-speaker') && r.querySelector('.vs-speaker').textContent,
  label: r.querySelector('.vs-speaker') && r.querySelector('.vs-speaker').getAttribute('aria-label'),
  dot: !!r.querySelector('.vs-sdot'), text: r.querySelector('p').textContent}))"""
BAR = "return [$('strip').classList.contains('spk'), [...$('spk-bar').children].map((b) => b.getAttribute('style'))]"

# The bar's parts and pixels worked out plainly, an object a stretch, as the page's columns must
# give them: random stretches (ties, overlaps, touching ends, bad speakers and times, a cut at
# upto, in any order), compared part by part and pixel by pixel.
PLAIN_BAR = """
const [count] = arguments;
function partsOf(stretches, upto) {
  const by = new Map();
  for (const x of stretches) {
    const n = spkOf(x);
    const start = Number(x && x.start);
    const end = Math.min(Number(x && x.end), upto);
    if (!n || !Number.isFinite(start) || !(end > start)) continue;
    if (!by.has(n)) by.set(n, []);
    by.get(n).push({ start, end, speaker: n });
  }
  const merged = [];
  for (const list of by.values()) {
    list.sort((a, b) => a.start - b.start);
    let cur = null;
    for (const p of list) {
      if (cur && p.start <= cur.end) cur.end = Math.max(cur.end, p.end);
      else { cur = Object.assign({}, p); merged.push(cur); }
    }
  }
  merged.sort((a, b) => a.start - b.start || a.end - b.end);
  const out = [];
  let holder = null;
  for (const p of merged) {
    if (holder && p.start < holder.end) {
      if (p.end <= holder.end) continue;
      holder = { start: holder.end, end: p.end, speaker: p.speaker };
    } else holder = p;
    out.push(holder);
  }
  return out;
}
function pixelsPlain(parts, px, per, everyTurn) {
  const tally = Array.from({ length: px }, () => new Float64Array(9));
  const clamp = (x) => Math.max(0, Math.min(px - 1, x));
  const spans = parts.map((p) => [clamp(Math.floor(p.start / per)), clamp(Math.floor(p.end / per))]);
  parts.forEach((p, k) => {
    for (let x = spans[k][0]; x <= spans[k][1]; x++) {
      const got = Math.min(p.end, (x + 1) * per) - Math.max(p.start, x * per);
      if (got > 0) tally[x][slotOf(p.speaker)] += got;
    }
  });
  const who = new Array(px).fill(0);
  for (let x = 0; x < px; x++) {
    let best = 0;
    for (let slot = 1; slot <= 8; slot++) if (tally[x][slot] > (best ? tally[x][best] : 0)) best = slot;
    who[x] = best;
  }
  if (everyTurn) parts.forEach((p, k) => {
    const slot = slotOf(p.speaker);
    for (let x = spans[k][0]; x <= spans[k][1]; x++) if (who[x] === slot) return;
    who[clamp(Math.floor((p.start + p.end) / 2 / per))] = slot;
  });
  return who;
}
let seed = 11;
const rnd = () => (seed = (seed * 9301 + 49297) % 233280) / 233280;
const pick = (list) => list[Math.floor(rnd() * list.length)];
const wrong = [];
for (let c = 0; c < count && wrong.length < 3; c++) {
  const len = pick([10, 60, 3600]);
  const grain = pick([1, 0.5, len / 200, 0.013]);
  const list = [];
  let at = 0;
  const n = Math.floor(rnd() * 40);
  for (let k = 0; k < n; k++) {
    const start = rnd() < 0.5 ? at : Math.round(rnd() * len / grain) * grain;
    const end = start + Math.round(rnd() * 8) * grain;
    at = rnd() < 0.8 ? end : at;
    list.push({ start, end, speaker: pick([1, 2, 3, 2, 9, 5, 8, 0, 1.5, '2', null]) });
  }
  if (rnd() < 0.1) list.push({ start: NaN, end: 3, speaker: 1 }, null, { start: 1, end: 1, speaker: 2 });
  const upto = rnd() < 0.3 ? rnd() * len : Infinity;
  const px = 1 + Math.floor(rnd() * 60);
  const per = len / px;
  const want = partsOf(list, upto);
  const got = barParts(list, upto);
  const same = JSON.stringify(got) === JSON.stringify(want);
  const every = rnd() < 0.5;
  const a = JSON.stringify(pixels(got, px, per, every));
  const b = JSON.stringify(pixelsPlain(want, px, per, every));
  if (!same || a !== b) wrong.push({ list, upto, px, every, got, want, a, b });
}
return wrong;
"""


# A search's bar as its reports come, each adding closed stretches (going on from the last, as a
# search's usually do, touching or not, the same speaker or another; or anywhere) and replacing
# the open ones, and the strip's width changing now and then: at every report the bar is the one
# worked out from all the stretches at once.
SEARCH_BAR = """
const [count] = arguments;
let seed = 5;
const rnd = () => (seed = (seed * 9301 + 49297) % 233280) / 233280;
const pick = (list) => list[Math.floor(rnd() * list.length)];
const wrong = [];
for (let c = 0; c < count && wrong.length < 3; c++) {
  const len = pick([20, 3600]);
  const grain = pick([1, 0.25, len / 300]);
  const search = { closed: [], open: [] };
  let at = 0;
  let px = 1 + Math.floor(rnd() * 80);
  for (let e = 0; e < 8; e++) {
    const n = Math.floor(rnd() * 12);
    const anywhere = rnd() < 0.15;
    for (let k = 0; k < n; k++) {
      const start = anywhere ? Math.round(rnd() * len / grain) * grain : at + pick([0, 0, grain]);
      const end = start + Math.round(rnd() * 6) * grain;
      if (!anywhere) at = Math.max(at, end);
      search.closed.push({ start, end, speaker: pick([1, 2, 3, 9, 2, 0]) });
    }
    search.open = [];
    for (let k = Math.floor(rnd() * 3); k > 0; k--) {
      const start = rnd() < 0.7 ? at + pick([0, grain]) : Math.round(rnd() * len / grain) * grain;
      search.open.push({ start, end: start + grain * 2, speaker: pick([1, 2, 4]) });
    }
    if (rnd() < 0.2) px = 1 + Math.floor(rnd() * 80);
    const per = len / px;
    const got = Array.from(searchLine(search, px, per));
    const want = Array.from(pixelsOf(lineOf(searchCols(search)), px, per, false));
    if (JSON.stringify(got) !== JSON.stringify(want)) {
      wrong.push({ closed: search.closed, open: search.open, px, got, want });
      break;
    }
  }
}
return wrong;
"""


# A long search's reports as the speaker model gives them: turns in the order of their ends (a
# second voice inside the first's turn ends before it), and a voice still open that started before
# the last turn closed. For each report: the stretches its drawing turns into columns, against the
# report's own (the bar it keeps between reports is the one it kept before, which only ever takes
# in the stretches after those it holds; any other is drawn afresh from all of them), and whether
# its bar is the bar of all the stretches so far.
SEARCH_COST = """
const search = { closed: [], open: [], done: 0 };
const out = [];
const px = 900;
const per = 3600 / px;
let t = 0;
for (let e = 0; e < 30; e++) {
  const closed = [];
  for (let k = 0; k < 400; k++, t += 0.03) {
    const a = 1 + (k % 3);
    closed.push({ start: t + 0.01, end: t + 0.02, speaker: a === 3 ? 1 : a + 1 });
    closed.push({ start: t, end: t + 0.03, speaker: a });
  }
  for (const x of closed) search.closed.push(x);
  search.open = [{ start: t - 0.02, end: t + 0.01, speaker: 4 }];
  search.done = (e + 1) / 30;
  const before = search.bar;
  const got = Array.from(searchLine(search, px, per));
  out.push([!!before && search.bar === before && search.bar.n === search.closed.length, got]);
}
const want = Array.from(pixelsOf(lineOf(searchCols(search)), px, per, false));
return out.map(([kept, got], e) => [kept, e === out.length - 1 ? JSON.stringify(got) === JSON.stringify(want) : true]);
"""

@case
def tables(host, out):
    host.start({"status": reply(have_status())})
    got = host.run("return [1, 4, 5, 8, 9, 16, 17].map(slotOf)")
    check("slots: speaker 9 takes slot 1's colour, 16 slot 8's", got == [1, 4, 5, 8, 1, 8, 1], got)
    got = host.run("return [markHtml(4), markHtml(5), markHtml(9)]")
    check("marks: circles for slots 1 to 4, squares from 5", "is-sq" not in got[0] and "is-sq" in got[1]
          and "is-sq" not in got[2] and "var(--speaker-1)" in got[2], got)
    got = host.run("const f = {names: ['   ', '<b>x</b>', null, ' Ann ']};"
                   " return [1, 2, 3, 4, 5].map((n) => nameOf(f, n))")
    check("names: spaces only or missing give the default, others are trimmed",
          got == ["Speaker 1", "<b>x</b>", "Speaker 3", "Ann", "Speaker 5"], got)

    parts = [
        ("overlap: the one talking keeps the line, the second gets the rest",
         [(0, 10, 1), (5, 15, 2)], None, [(0, 10, 1), (10, 15, 2)]),
        ("a voice inside another's turn gets no line", [(0, 10, 1), (2, 4, 2)], None, [(0, 10, 1)]),
        ("one speaker's touching stretches merge", [(0, 2, 1), (2, 3, 1), (5, 6, 1)], None, [(0, 3, 1), (5, 6, 1)]),
        ("cut at upto; an empty one dropped", [(0, 4, 1), (5, 8, 2)], 5, [(0, 4, 1)]),
        ("unsorted, and a bad speaker left out", [(6, 8, 2), (0, 3, 1), (1, 2, 0)], None, [(0, 3, 1), (6, 8, 2)]),
        ("the same start: the shorter first", [(0, 5, 2), (0, 3, 1)], None, [(0, 3, 1), (3, 5, 2)]),
    ]
    for name, given, upto, want in parts:
        got = host.run("return barParts(arguments[0].map(([start, end, speaker]) => ({start, end, speaker})),"
                       " arguments[1] === null ? Infinity : arguments[1]).map((p) => [p.start, p.end, p.speaker])",
                       given, upto)
        check(f"bar parts: {name}", got == [list(w) for w in want], got)

    got = host.run(PLAIN_BAR, 2000)
    check("the bar's parts and pixels are those worked out plainly, on 2,000 random sets of stretches", got == [], got)
    got = host.run(SEARCH_BAR, 500)
    check("a search's bar, added to report by report, is the bar of all its stretches, on 500 random searches",
          got == [], got)
    got = host.run(SEARCH_COST)
    check("a long search's reports, their turns in the order of their ends and a voice open from before the last"
          " closed: after the first two, each takes in its own stretches alone, and the bar is the bar of them all",
          all(kept for kept, same in got[2:]) and got[-1][1], got[-3:])

    got = host.run("const per = 3600 / 600; const p = barParts([{start: 0, end: 1800, speaker: 1},"
                   " {start: 900, end: 900.3, speaker: 2}, {start: 1800, end: 3600, speaker: 9}]);"
                   " const a = pixels(p, 600, per, true); const b = pixels(p, 600, per, false);"
                   " return [a[150], b[150], a[149], a[400], a.filter((x) => x === 2).length]")
    check("a 0.3 s stretch in an hour still shows as one pixel, unless during a search; speaker 9 draws in slot 1",
          got == [1, 1, 1, 1, 0], got)
    got = host.run("const p = [{start: 0, end: 1800, speaker: 1}, {start: 1800, end: 1800.3, speaker: 2},"
                   " {start: 1800.3, end: 3600, speaker: 3}];"
                   " const a = pixels(p, 600, 6, true); const b = pixels(p, 600, 6, false); return [a[300], b[300]]")
    check("a short turn that wins no pixel takes the one at its middle", got == [2, 3], got)
    got = host.run("return [pixels([{start: 0, end: 3, speaker: 2}, {start: 3, end: 6, speaker: 1}], 1, 6, false),"
                   " pixels([], 3, 1, true)]")
    check("a tie goes to the lower slot; no parts, no speakers", got == [[1], [0, 0, 0]], got)

    got = host.run("const s = [{start: 0, end: 10, speaker: 1}, {start: 10, end: 20, speaker: 2},"
                   " {start: 20, end: 30, speaker: 1}];"
                   " return [moveStretches(s, 1, 3, 2, 8), moveStretches(s, 1, 3, 0, 10), moveStretches(s, 2, 4, 12, 14),"
                   " moveStretches(s, 1, 3, 10, 20), moveStretches(s, 1, 3, 5, 25)]"
                   ".map((l) => l.map((x) => [x.start, x.end, x.speaker]))")
    check("a stretch straddling the bounds is cut in three, only the middle moving", got[0] == [
        [0, 2, 1], [2, 8, 3], [8, 10, 1], [10, 20, 2], [20, 30, 1]], got[0])
    check("a stretch just covered moves whole", got[1] == [[0, 10, 3], [10, 20, 2], [20, 30, 1]], got[1])
    check("another speaker's stretch in the range is cut likewise", got[2] == [
        [0, 10, 1], [10, 12, 2], [12, 14, 4], [14, 20, 2], [20, 30, 1]], got[2])
    check("stretches that only touch the bounds stay", got[3] == [[0, 10, 1], [10, 20, 2], [20, 30, 1]], got[3])
    check("a range over several: each of the speaker's own cut, others kept", got[4] == [
        [0, 5, 1], [5, 10, 3], [10, 20, 2], [20, 25, 3], [25, 30, 1]], got[4])

    rejoins = [
        ("the cut sentence joins at the seam", ["And the cat|1", "sat on the mat.|1"], (0, 1),
         ["And the cat sat on the mat."], [0, 3, 1]),
        ("a sentence ending in ? never joins", ["Is it?|1", "yes|1"], (0, 1), ["Is it?", "yes"], None),
        ("nor one ending in .\"", ["He said \"go.\"|1", "then|1"], (0, 1), ["He said \"go.\"", "then"], None),
        ("nor one ending in …)", ["well (so…)|1", "then|1"], (0, 1), ["well (so…)", "then"], None),
        ("different speakers stay apart", ["and the|1", "cat|2"], (0, 1), ["and the", "cat"], None),
        ("three pieces join into one, the record naming the first row",
         ["one|1", "two|1", "three.|1"], (1, 1), ["one two three."], [0, 1, 1]),
        ("only around the rows changed", ["a|1", "b|1", "c|1", "d|1"], (3, 3), ["a", "b", "c d"], [2, 1, 1]),
        ("over 30 s is too long to be one sentence", ["long|1@0-20", "tail|1@20-31"], (0, 1), ["long", "tail"], None),
        ("30 s exactly joins", ["long|1@0-20", "tail|1@20-30"], (0, 1), ["long tail"], [0, 1, 1]),
        ("no speaker, no join", ["a|0", "b|0"], (0, 1), ["a", "b"], None),
    ]
    for name, rows, (a, b), want, joined in rejoins:
        segs = []
        for k, r in enumerate(rows):
            text, rest = r.split("|")
            spk, _, span = rest.partition("@")
            start, end = (float(x) for x in span.split("-")) if span else (k * 2.0, k * 2.0 + 1.5)
            segs.append(seg(start, end, text, int(spk) or None))
        got = host.run("const f = {segments: arguments[0]}; const j = rejoin(f, arguments[1], arguments[2]);"
                       " return [f.segments.map((s) => s.text), j && [j.at, j.words, j.speaker],"
                       " f.segments.map((s) => [s.start, s.end, s.words.map((w) => w.text).join('/')])]", segs, a, b)
        check(f"rejoin: {name}", got[0] == want and got[1] == joined, got)
    got = host.run("const f = {segments: arguments[0]}; rejoin(f, 0, 1); return f.segments", [
        seg(1, 2, "And the cat", 1), seg(2.5, 4, " sat down.", 1)])
    check("a joined row keeps the first's start and fields, the second's end, both word lists",
          got[0]["start"] == 1 and got[0]["end"] == 4 and got[0]["speaker"] == 1 and
          [w["text"] for w in got[0]["words"]] == ["And", "the", "cat", "", "sat", "down."], got)

    got = host.run("const f = {segments: arguments[0], names: ['Ann', 'bob']};"
                   " return [joinee(f, 1, '  BOB '), joinee(f, 2, 'ann'), joinee(f, 1, 'Ann'), joinee(f, 1, 'speaker 3'),"
                   " joinee(f, 1, 'Carl'), freeSpeaker(f), freeSpeaker({segments: [1, 2, 3, 4, 5, 6, 7, 8].map("
                   "(n) => ({speaker: n}))})]", [seg(0, 1, "a", 1), seg(1, 2, "b", 2), seg(2, 3, "c", 3),
                                                 seg(3, 4, "d", 5)])
    check("joinee: another speaker's name in any case or spacing; never oneself",
          got[:5] == [2, 1, 0, 3, 0], got)
    check("a new speaker takes the lowest free number; none past eight", got[5:] == [4, 0], got)
    host.check_clean("tables")


@case
def rows_and_bar(host, out):
    host.start({"status": reply(have_status()), "set_speakers": reply(None)})
    opened(host, names=["  <b>x</b> ", "   "])
    settled(host)
    got = host.run(ROWS)
    check("each turn's first row carries the name, escaped, followed by a colon",
          [g["name"] for g in got] == ["<b>x</b>:", None, "Speaker 2:", "<b>x</b>:", "Speaker 3:"], got)
    check("no markup from a name reaches the page", host.run("return document.querySelectorAll('#transcript b').length") == 0)
    check("the name button is labelled with the name", got[0]["label"] == "Name of <b>x</b>", got[0])
    check("the turn line: first and last rows of each turn, and turn spacing after the first",
          [(g["spk"], g["first"], g["last"], g["turn"]) for g in got] ==
          [("1", True, False, False), ("1", False, True, False), ("2", True, True, True), ("1", True, True, True),
           ("3", True, True, True)], got)
    check("each row with a speaker has its mark and its slot's colour",
          all(g["dot"] for g in got) and got[2]["colour"] == 2, got)
    bar = host.run(BAR)
    check("the strip has the bar, one piece a sentence apart from the next, in the slots' bar colours",
          bar[0] and len(bar[1]) == 5 and [b.split("bar-")[1][0] for b in bar[1]] == ["1", "1", "2", "1", "3"], bar)
    got = host.run("const bar = $('spk-bar').getBoundingClientRect(); const w = $('wave').getBoundingClientRect();"
                   " return [bar.top, bar.height, w.top, $('strip').getBoundingClientRect().height]")
    check("the bar lies over the waveform's button, above the waveform", got[1] == 18 and got[2] >= got[0] + 18, got)
    height = got[3]
    for w, dark in ((880, False), (880, True), (480, False)):
        host.session.set_size(w, 700)
        host.host("host.dark", {"on": dark})
        host.wait_for("return innerWidth === arguments[0]", 5, w)
        host.run("drawMainWave()")
        host.session.screenshot(os.path.join(out, f"rows-{w}{'-dark' if dark else ''}.png"))
    host.host("host.dark", {"on": False})
    got = host.run("const r = document.querySelector('.vs-seg'); const d = r.querySelector('.vs-sdot').getBoundingClientRect();"
                   " const t = r.querySelector('.vs-seg-t').getBoundingClientRect(); return [d.left - t.right, r.getBoundingClientRect().left]")
    check("under 620 px the speaker button follows the time on its line, 8 px after its text",
          got[0] + 4 == 8, got)
    host.session.set_size(880, 700)
    host.wait_for("return innerWidth === 880", 5)

    # Hidden from the Speakers button's menu, as the user hides them.
    host.run("$('spk').click()")
    host.run("document.querySelector('#menu [data-hide]').click()")
    settled(host)
    got = host.run(ROWS)
    bar = host.run(BAR)
    check("hidden speakers: no names, marks, lines or bar",
          all(g["name"] is None and not g["dot"] and g["spk"] is None for g in got) and not bar[0], [got, bar])
    check("hidden speakers save no names", host.run("return namesSaved(current())") is None)
    got = host.run("return $('strip').getBoundingClientRect().height")
    check("turning the speakers off leaves the strip's height, so the transcript stays", got == height, [got, height])

    opened(host, segments=[seg(0, 2, "Only me here.", 1), seg(2, 4, "Still me.", 1)])
    got = host.run(ROWS)
    bar = host.run(BAR)
    check("one voice: its name at the turn's start, the marks and the bar",
          got[0]["name"] == "Speaker 1:" and got[1]["name"] is None and all(g["dot"] for g in got) and len(bar[1]) == 1,
          [got, bar])

    opened(host, segments=[seg(0, 2, "Nine here.", 9)])
    got = host.run(ROWS)
    check("speaker 9 is named as 9 and drawn in slot 1's colour",
          got[0]["name"] == "Speaker 9:" and got[0]["colour"] == 1, got)

    opened(host, segments=[seg(0, 2, "No one.")], diarizer="")
    check("a transcript without speakers draws none and has no bar",
          host.run(ROWS)[0]["name"] is None and not host.run(BAR)[0])
    check("saved without speakers", host.run("return namesSaved(current())") is None)
    opened(host, segments=[seg(0, 2, "No one.")], diarizer="nemotron-3-diarization")
    check("the speaker model heard the recording and found no one: saved with an empty list",
          host.run("return namesSaved(current())") == [])

    # With a speaker found the bar shows their turns alone, each its own piece.
    opened(host)
    host.run("findWho(current(), 1)")
    bar = host.run(BAR)
    check("with a speaker found, the bar shows their sentences alone",
          len(bar[1]) == 3 and all("speaker-bar-1" in b for b in bar[1]), bar)
    got = host.run("return [$('find-who').hidden, $('find-who').textContent, $('find-who').getAttribute('aria-label'),"
                   " document.activeElement === $('find'), $('find-n').textContent]")
    check("the speaker found stands in the find field, their two turns the matches",
          got == [False, "Speaker 1", "Show every speaker", True, "1/2"], got)
    host.run("$('only').click()")
    got = host.run("return [...document.querySelectorAll('.vs-seg')].map((r) => [r.hidden,"
                   " (r.querySelector('.vs-speaker') || {}).className || ''])")
    check("Only matches with a speaker found shows their rows", [g[0] for g in got] == [False, False, True, False, True],
          got)
    host.run("$('find').value = 'cat'; $('find').dispatchEvent(new Event('input'));")
    got = host.run("return [...document.querySelectorAll('.vs-seg')].map((r) => [r.hidden,"
                   " (r.querySelector('.vs-speaker') || {}).textContent || '', (r.querySelector('.vs-speaker') || {}).className || ''])")
    check("a run that begins inside a turn lends it the turn's name",
          got[1] == [False, "Speaker 1:", "vs-speaker vs-lent"] and got[0][0], got)
    host.session.screenshot(os.path.join(out, "only-who.png"))
    host.run("clearFind()")
    host.check_clean("rows and bar")


@case
def button_and_names(host, out):
    host.start({"status": reply(have_status()), "set_prefs": reply(None), "set_speakers": reply(None)})
    opened(host)
    got = host.run("const b = $('spk'); return [b.hidden, b.getAttribute('aria-haspopup'), b.hasAttribute('aria-pressed'),"
                   " b.textContent, b.title, [...$('chips').children].map((c) => [c.dataset.s, c.textContent,"
                   " c.getAttribute('aria-label')]), $('spk-line').hidden]")
    check("with speakers the button opens the speakers' menu", got[:5] == [False, "menu", False, "Speakers", ""], got)
    check("the names line: one name a speaker present, in order of speaking",
          got[5] == [["1", "Speaker 1", "Show only Speaker 1"], ["2", "Speaker 2", "Show only Speaker 2"],
                     ["3", "Speaker 3", "Show only Speaker 3"]] and not got[6], got)
    host.run("$('chips').querySelector('[data-s=\"2\"]').click()")
    got = host.run("return [search.who, [...$('chips').children].map((c) => c.getAttribute('aria-pressed'))]")
    check("a name finds that speaker and is pressed", got == [2, ["false", "true", "false"]], got)
    host.run("$('chips').querySelector('[data-s=\"2\"]').click()")
    check("a second click lets the speaker go", host.run("return search.who") == 0)

    host.run("$('spk').click()")
    got = host.run("return [...$('menu').querySelectorAll('button, input')].map((b) => [b.dataset.hide !== undefined ? 'hide'"
                   " : b.dataset.s || b.dataset.pref, b.getAttribute('role'), b.getAttribute('aria-checked'), b.textContent])")
    check("the speakers' menu: hide, one radio a speaker, the names box",
          got == [["hide", "menuitem", None, "Hide speakers"], ["1", "menuitemradio", "false", "Speaker 1"],
                  ["2", "menuitemradio", "false", "Speaker 2"], ["3", "menuitemradio", "false", "Speaker 3"],
                  ["names", None, None, ""]], got)
    host.session.screenshot(os.path.join(out, "speakers-menu.png"))
    host.run("$('menu').querySelector('[data-s=\"3\"]').click()")
    check("a speaker in the menu finds them", host.run("return [search.who, $('menu').hidden]") == [3, True])
    host.run("clearFind(); $('spk').click(); $('menu').querySelector('[data-pref=\"names\"]').click()")
    host.idle()
    got = host.run("return $('chips').children.length")
    check("unticking the names empties the line", got == 0 and
          host.calls("set_prefs")[-1]["args"]["prefs"]["names"] is False, got)
    host.run("closeMenu(); $('spk').click(); $('menu').querySelector('[data-pref=\"names\"]').click(); closeMenu();")

    host.run("$('spk').click(); $('menu').querySelector('[data-hide]').click()")
    host.idle()
    got = host.run("const b = $('spk'); return [current().hidden, b.getAttribute('aria-pressed'), b.hasAttribute('aria-haspopup'),"
                   " b.title, $('chips').children.length, !!document.querySelector('.vs-speaker')]")
    check("Hide speakers hides them; the button then shows them", got == [True, "false", False, "Show speakers", 0, False],
          got)
    call = host.calls("set_speakers")[-1]["args"]
    check("hiding is stored with the transcript", call["hidden"] is True and call["id"] == "r1"
          and call["segments"] == SEGS and call["stretches"] == STRETCHES, call)
    host.run("$('spk').click()")
    host.idle()
    check("a click shows them again and stores that", host.run("return current().hidden") is False
          and host.calls("set_speakers")[-1]["args"]["hidden"] is False)

    eight = [seg(i * 2.0, i * 2.0 + 1.5, f"Line {i}.", i + 1) for i in range(8)]
    opened(host, segments=eight, names=["A rather long name for a speaker"] * 8)
    got = host.run("const g = $('chips').querySelector('.vs-glue'); return [$('chips').querySelectorAll('.vs-chip').length,"
                   " g && g.children.length, g && g.lastElementChild.className, g && g.lastElementChild.title]")
    check("eight speakers: the last name glued to the limit button", got == [8, 2, "vs-limit", "Up to 8 speakers"], got)
    host.run("$('chips').querySelector('.vs-limit').click()")
    got = host.run("return [$('menu').hidden, $('menu').getAttribute('role'), $('menu').textContent]")
    check("the limit button opens a small dialog about the limit",
          got == [False, "dialog", "Up to 8 speakersvesmer tells up to 8 speakers apart."], got)
    host.run("closeMenu()")
    for w in (880, 480):
        host.session.set_size(w, 700)
        host.wait_for("return innerWidth === arguments[0]", 5, w)
        host.session.screenshot(os.path.join(out, f"names-8-{w}.png"))
        got = host.run("const g = $('chips').querySelector('.vs-glue').getBoundingClientRect();"
                       " const l = $('chips').querySelector('.vs-limit').getBoundingClientRect();"
                       " return [Math.abs(g.top - l.top) < 20, $('chips').scrollWidth <= $('chips').clientWidth + 1]")
        check(f"at {w} px the limit button stays beside the last name and the names wrap", got == [True, True], got)
    host.session.set_size(880, 700)
    host.run("$('spk').click()")
    check("the speakers' menu notes the limit",
          host.run("return $('menu').querySelector('.vs-menu-note').textContent") == "vesmer tells up to 8 speakers apart.")
    host.run("closeMenu()")

    host.start({"status": reply(ready_status(diarizer=None))})
    opened(host)
    check("a build without a speaker model offers no Speakers button", host.run("return $('spk').hidden"))
    host.check_clean("button and names")


@case
def ready_switch(host, out):
    prefs = dict(ready_status()["prefs"], speakers=True)
    host.start({"status": reply(ready_status(prefs=prefs)), "set_prefs": reply(None),
                "download_diarizer": [reply(None)]})
    got = host.run("const b = $('ready-spk'); return [$('ready-spk-line').hidden, b.getAttribute('aria-pressed'),"
                   " b.textContent, b.title]")
    check("without the model the switch shows off whatever the preference says",
          got == [False, "false", "Speakers", "Tell the speakers apart"], got)
    host.session.screenshot(os.path.join(out, "ready-switch.png"))
    host.run("$('ready-spk').click()")
    until(host, "the question about the model", "return !$('ask').hidden")
    got = host.run("return [$('ask-title').textContent, $('ask-text').textContent, $('ask-yes').textContent,"
                   " document.activeElement === $('ask-yes')]")
    check("turning it on asks to download the model, Download the default",
          got == ["Download the speaker model?", "Telling up to 8 speakers apart needs a 52\u00a0MB model. It runs on this computer.",
                  "Download", True], got)
    host.run("$('ask-no').click()")
    host.idle()
    check("no leaves the switch off and the preference alone",
          host.run("return $('ready-spk').getAttribute('aria-pressed')") == "false" and host.calls("set_prefs") == []
          and host.calls("download_diarizer") == [])
    host.run("$('ready-spk').click()")
    until(host, "the question again", "return !$('ask').hidden")
    host.run("$('ask-yes').click()")
    host.idle()
    got = host.run("return [$('ready-spk').getAttribute('aria-pressed'), spkBusy, document.activeElement === $('ready-spk')]")
    check("yes downloads the model and turns the switch on", got == ["true", "downloading", True]
          and host.calls("set_prefs")[-1]["args"]["prefs"]["speakers"] is True, got)
    host.emit("download", {"name": "nemotron-3-diarization", "step": "downloading", "got": 13000000, "total": 52000000,
                           "speed": 1, "host": "x", "problem": None, "retry": False, "trying": False})
    check("its progress shows in a toast", (host.toast() or {}).get("text") == "Downloading the speaker model: 25%",
          host.toast())
    host.emit("download", {"name": "nemotron-3-diarization", "step": "failed", "got": 13000000, "total": 52000000,
                           "speed": 0, "host": "x", "retry": False, "trying": False,
                           "problem": {"key": "download.failed", "args": {}, "detail": "reset by peer"}})
    host.idle()
    got = host.run("return [spkBusy, $('ready-spk').getAttribute('aria-pressed')]")
    check("a failed download leaves nothing busy and the switch off", got == ["", "false"], got)
    check("and says why", (host.toast() or {}).get("err"), host.toast())

    host.start({"status": reply(ready_status(prefs=prefs, diarizer=None))})
    check("no speaker model in the build: no switch", host.run("return $('ready-spk-line').hidden"))
    status = have_status(prefs=dict(prefs, speakers=False))
    host.start({"status": reply(status), "set_prefs": reply(None)})
    host.run("$('ready-spk').click()")
    host.idle()
    check("with the model here the switch turns on without asking",
          host.run("return [$('ask').hidden, $('ready-spk').getAttribute('aria-pressed')]") == [True, "true"]
          and host.calls("set_prefs")[-1]["args"]["prefs"]["speakers"] is True)
    host.check_clean("ready switch")


TYPE_NAME = ("const f = $('menu').querySelector('input'); f.value = arguments[0];"
             " f.dispatchEvent(new Event('input')); return $('menu').querySelector('.vs-pop-sub').textContent")
ENTER = "$('menu').querySelector('input').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))"
TEXTS = "return current().segments.map((s) => [s.text, s.speaker || 0])"


def menu_items(host):
    return host.run("return [...$('menu').querySelectorAll('button')].map((b) => [b.className, b.dataset.to ||"
                    " (b.hasAttribute('data-rename') ? 'rename' : b.hasAttribute('data-new') ? 'new' : ''),"
                    " b.getAttribute('aria-checked'), b.disabled, b.textContent])")


def hover(host, css):
    x, y = host.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                    " return [r.left + r.width / 2, r.top + r.height / 2]", css)
    host.session.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
        "pointerType": "mouse"}, "actions": [{"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y),
                                              "duration": 0}]}]})


@case
def moving(host, out):
    host.start({"status": reply(have_status()), "set_speakers": reply(None)})
    opened(host)
    # Rows put in anew after the pointer came to rest take no hover until it moves again.
    host.idle()
    hover(host, ".vs-seg:nth-child(2) p")
    host.idle()
    got = host.run("return [...document.querySelectorAll('.vs-sdot')].map((d) => getComputedStyle(d).opacity)")
    check("a sentence's speaker button shows while its row is hovered", got == ["0", "1", "0", "0", "0"], got)
    host.session.screenshot(os.path.join(out, "hover-mark.png"))
    host.run("document.querySelectorAll('.vs-speaker')[1].click()")
    got = host.run("const m = $('menu'); return [m.hidden, m.getAttribute('aria-label'), m.querySelector('.vs-pop-head').textContent,"
                   " m.querySelector('.vs-pop-sub').textContent, document.activeElement.dataset.to]")
    check("Who's speaking for a turn: its times, the speaker's radio focused",
          got == [False, "Who's speaking?", "Who's speaking?", "00:06.50\u201300:09.50", "2"], got)
    check("a radio a speaker, Rename with the name, New speaker", menu_items(host) == [
        ["vs-radio", "1", "false", False, "Speaker 1"], ["vs-radio", "2", "true", False, "Speaker 2"],
        ["vs-radio", "3", "false", False, "Speaker 3"], ["vs-mi", "rename", None, False, "Rename Speaker 2"],
        ["vs-mi", "new", None, False, "New speaker"]], menu_items(host))
    host.session.screenshot(os.path.join(out, "who-menu.png"))
    host.run("$('menu').querySelector('[data-to=\"2\"]').click()")
    host.idle()
    check("the speaker it already has changes nothing", host.calls("set_speakers") == [] and host.toast() is None)

    host.run("document.querySelectorAll('.vs-speaker')[1].click(); $('menu').querySelector('[data-to=\"1\"]').click()")
    host.idle()
    got = host.run(TEXTS)
    check("moving the turn to the speaker before joins the cut sentence at the seam, nothing more",
          got == [["Hello there, this is a test.", 1], ["And the cat sat on the mat.", 1], ["Goodbye then.", 1],
                  ["See you.", 3]], got)
    call = host.calls("set_speakers")[-1]["args"]
    check("set_speakers stores the joined rows, the moved stretch and the names",
          call["id"] == "r1" and [x["text"] for x in call["segments"]] == [g[0] for g in got]
          and call["segments"][1]["end"] == 9.5 and len(call["segments"][1]["words"]) == 7
          and call["stretches"][1] == {"start": 6.5, "end": 9.5, "speaker": 1} and call["hidden"] is False, call)
    toast = host.toast()
    check("a toast says where it went, with Undo", toast and toast["text"] == "Moved to Speaker 1" and "vs-undo" in toast["html"],
          toast)
    got = host.run("const j = document.querySelector('.vs-joined'); return j && [j.textContent,"
                   " j.closest('.vs-seg').style.getPropertyValue('--joined')]")
    check("the words that joined flash their speaker's colour", got == ["sat on the mat.", "var(--speaker-1)"], got)
    got = host.run(ROWS)
    check("one turn now: one name, the line unbroken", [g["name"] for g in got] == ["Speaker 1:", None, None, "Speaker 3:"],
          got)
    host.session.screenshot(os.path.join(out, "moved.png"))
    host.run("$('toast').querySelector('.vs-undo').click()")
    host.idle()
    check("Undo brings back the sentences as they were cut", host.run(TEXTS) == [
        [x["text"], x.get("speaker", 0)] for x in SEGS], host.run(TEXTS))
    call = host.calls("set_speakers")[-1]["args"]
    check("and stores them", call["segments"] == SEGS and call["stretches"] == STRETCHES, call)

    host.run("document.querySelectorAll('.vs-sdot')[1].click()")
    check("a sentence's mark opens Who's speaking for that sentence alone",
          host.run("return $('menu').querySelector('.vs-pop-sub').textContent") == "00:03.20\u201300:06.00")
    host.run("$('menu').querySelector('[data-new]').click()")
    host.idle()
    got = host.run(TEXTS)
    check("New speaker takes the lowest free number", got[1] == ["And the cat", 4] and got[0][1] == 1, got)
    call = host.calls("set_speakers")[-1]["args"]
    check("its stretch moved, its name the default", call["names"] == ["", "", "", ""] and
          {"start": 3.2, "end": 6.0, "speaker": 4} in call["stretches"], call)
    check("the toast names it", (host.toast() or {}).get("text") == "Moved to Speaker 4", host.toast())

    segs13 = [seg(0, 2, "One.", 1), seg(2, 4, "Three.", 3)]
    opened(host, segments=segs13, names=["Ann", "Old two", "Cy"])
    host.run("document.querySelectorAll('.vs-speaker')[1].click(); $('menu').querySelector('[data-new]').click()")
    host.idle()
    check("with 1 and 3 present New takes 2, its earlier name forgotten",
          host.run(TEXTS)[1] == ["Three.", 2] and host.run("return current().names") == ["Ann", "", "Cy"])

    eight = [seg(i * 2.0, i * 2.0 + 1.5, f"Line {i}.", i + 1) for i in range(8)]
    opened(host, segments=eight)
    host.run("document.querySelector('.vs-speaker').click()")
    got = menu_items(host)
    check("eight speakers: New speaker is disabled", got[-1][1:4] == ["new", None, True], got)
    host.run("$('menu').querySelector('[data-new]').click()")
    check("and a click on it does nothing", host.run("return $('menu').hidden") is False)
    host.run("closeMenu()")
    host.check_clean("moving")


def renamer(host, **rec):
    """The page with a diarizer whose set_speakers stores, the transcript of `rec` over SEGS opened."""
    host.start({"status": reply(have_status()), "set_speakers": reply(None)})
    opened(host, **rec)


@case
def renaming(host, out):
    renamer(host)
    host.run("document.querySelector('.vs-speaker').click(); $('menu').querySelector('[data-rename]').click()")
    got = host.run("const m = $('menu'); const f = m.querySelector('input'); return [m.getAttribute('role'),"
                   " m.getAttribute('aria-label'), f.value, document.activeElement === f, f.selectionStart, f.selectionEnd,"
                   " f.getAttribute('aria-label'), f.autocomplete, f.spellcheck]")
    check("Rename turns the menu into a field holding the name, selected",
          got == ["dialog", "Rename speaker", "Speaker 1", True, 0, 9, "Name", "off", False], got)
    check("typing another speaker's name, in other case and spacing, says they will join",
          host.run(TYPE_NAME, "  speaker 3 ") == "Joins Speaker 3")
    check("and an unknown name says nothing", host.run(TYPE_NAME, "<b>x</b>") == "")
    host.session.screenshot(os.path.join(out, "rename.png"))
    host.run(ENTER)
    host.idle()
    got = host.run(ROWS)
    check("a speaker renamed <b>x</b> shows the name as text", got[0]["name"] == "<b>x</b>:" and
          host.run("return document.querySelectorAll('#transcript b, #chips b').length") == 0
          and host.run("return $('chips').firstElementChild.textContent") == "<b>x</b>", got)
    check("a plain rename is stored without a toast or Undo",
          host.calls("set_speakers")[-1]["args"]["names"] == ["<b>x</b>"] and host.toast() is None, host.toast())
    n = len(host.calls("set_speakers"))
    for value in ("   ", "<b>x</b>", ""):
        host.run("document.querySelector('.vs-speaker').click(); $('menu').querySelector('[data-rename]').click()")
        host.run(TYPE_NAME, value)
        host.run(ENTER)
        host.idle()
        check(f"renaming to {value!r} does nothing", len(host.calls("set_speakers")) == n and host.run("return $('menu').hidden"))
    host.run("document.querySelectorAll('.vs-speaker')[1].click(); $('menu').querySelector('[data-rename]').click()")
    host.run(TYPE_NAME, " SPEAKER 3")
    host.run(ENTER)
    host.idle()
    check("renaming Speaker 2 to Speaker 3's name joins them, rejoining nothing across another speaker",
          host.run(TEXTS) == [["Hello there, this is a test.", 1], ["And the cat", 1], ["sat on the mat.", 3],
                              ["Goodbye then.", 1], ["See you.", 3]], host.run(TEXTS))
    call = host.calls("set_speakers")[-1]["args"]
    check("every stretch of 2 goes to 3, and 2's name entry stays",
          [x["speaker"] for x in call["stretches"]] == [1, 3, 1, 3] and call["names"] == ["<b>x</b>"], call)
    check("joining says so, with Undo", (host.toast() or {}).get("text") == "Joined with Speaker 3" and
          "vs-undo" in host.toast()["html"], host.toast())

    # The back end holds the turns as they stand: a rename sends the names alone; a rename right
    # after a move sends the turns as the move left them, whether the move's store went or not.
    host.run("rename(current(), 1, 'Ann')")
    host.idle()
    call = host.calls("set_speakers")[-1]["args"]
    check("a rename where the stored turns are the page's sends the names alone",
          sorted(call) == ["hidden", "id", "names"] and call["names"] == ["Ann"], call)
    host.check_clean("renaming")


@case
def renaming_stored(host, out):
    """Renames of a stored transcript: what they send; a join and its Undo."""
    renamer(host, names=["", "Bo"])
    before = len(host.calls("set_speakers"))
    host.run("rename(current(), 2, 'Cy')")
    host.idle()
    calls = [c["args"] for c in host.calls("set_speakers")[before:]]
    check("and so does the first rename of a transcript opened from the recent list",
          [sorted(c) for c in calls] == [["hidden", "id", "names"]] and calls[0]["names"] == ["", "Cy"], calls)
    host.run_async("const f = current(); await moveTo(f, turnAt(f, 0), 3, null); rename(f, 3, 'Di');", timeout=60)
    host.idle()
    call = host.calls("set_speakers")[-1]["args"]
    check("a rename right after a move stores the moved turns with the names",
          call["names"] == ["", "Cy", "Di"] and "segments" in call and call["segments"][0].get("speaker") == 3
          and call["stretches"][0]["speaker"] == 3, call)
    host.run("rename(current(), 3, 'Ed')")
    host.idle()
    call = host.calls("set_speakers")[-1]["args"]
    check("and once that is stored, a rename sends the names alone again",
          sorted(call) == ["hidden", "id", "names"] and call["names"] == ["", "Cy", "Ed"], call)

    # A join of two speakers whose turns meet puts the cut sentence back together.
    opened(host, segments=[seg(0, 2, "And the cat", 1), seg(2, 4, "sat down.", 2)], names=["", "Bo"])
    host.run("document.querySelectorAll('.vs-speaker')[1].click(); $('menu').querySelector('[data-rename]').click()")
    host.run(TYPE_NAME, "speaker 1")
    host.run(ENTER)
    host.idle()
    check("a join rejoins the sentence it had cut", host.run(TEXTS) == [["And the cat sat down.", 1]], host.run(TEXTS))
    host.run("$('toast').querySelector('.vs-undo').click()")
    host.idle()
    check("Undo of a join brings back both speakers and the name",
          host.run(TEXTS) == [["And the cat", 1], ["sat down.", 2]] and host.calls("set_speakers")[-1]["args"]["names"] == ["", "Bo"])
    host.check_clean("renaming a stored transcript")


@case
def renaming_refused(host, out):
    """set_speakers refused, and a transcript not stored: the edit stays on the page."""
    host.start({"status": reply(have_status()),
                "set_speakers": reject({"key": "problem.unexpected", "args": {}, "detail": "the speakers don't match the transcript"})})
    opened(host)
    host.run("document.querySelectorAll('.vs-speaker')[1].click(); $('menu').querySelector('[data-to=\"3\"]').click()")
    host.idle()
    toast = host.toast()
    check("a refused set_speakers shows the problem; the edit stays on the page",
          toast and toast["err"] and toast["title"] == "the speakers don't match the transcript"
          and host.run(TEXTS)[2] == ["sat on the mat.", 3], toast)
    opened(host, recentId=None)
    host.run("document.querySelectorAll('.vs-speaker')[1].click(); $('menu').querySelector('[data-to=\"3\"]').click()")
    host.idle()
    check("a transcript not stored is edited on the page alone",
          len(host.calls("set_speakers")) == 1 and host.run(TEXTS)[2] == ["sat on the mat.", 3])
    host.check_clean("renaming refused or not stored")


def many_turns():
    """The turns of a long recording."""
    return [{"start": round(i * 1.5e-4, 6), "end": round((i + 1) * 1.5e-4, 6), "speaker": 1 + i % 3} for i in range(100000)]


def many_renamed(host, many):
    """The transcript with the `many` turns opened, speakers 1 and 2 renamed Ann and Bo one right after
    the other, and the page settled: the stores before the renames, the stores the page had made
    when the next task ran, and whether the turns' text was made once the page's queued work ended."""
    renamer(host, stretches=many)
    before = len(host.calls("set_speakers"))
    got = host.run_async("""
      const f = current();
      rename(f, 1, 'Ann');
      rename(f, 2, 'Bo');
      const stores = async () => (await SHELL.invoke('host.calls')).filter((x) => x.name === 'set_speakers').length;
      const early = await new Promise((r) => setTimeout(() => stores().then(r), 0));
      for (let w = queuedWork(); w; w = queuedWork()) await w;
      return [early, listTexts.has(f.stretches)];""", timeout=120)
    host.idle(120)
    return before, got


@case
def renaming_many_turns(host, out):
    """The turns of a long recording: the page answers while their store is made, a slice at a
    time, and of two renames one right after the other the last stands stored, whole."""
    many = many_turns()
    before, got = many_renamed(host, many)
    # The stores' names, and the first's turns as their digest and its sentences (in either form).
    stored = host.run_async(DIGEST + """
      const calls = (await SHELL.invoke('host.calls')).filter((c) => c.name === 'set_speakers').slice(arguments[0]);
      const turns = (c) => c.args.stretches.map((x) => (Array.isArray(x) ? {start: x[0], end: x[1], speaker: x[2]} : x));
      return [calls.map((c) => c.args.names), calls.length ? digest(turns(calls[0])) : null,
        calls.length ? {segments: calls[0].args.segments} : null];""", before, timeout=60)
    want = digest(many)
    check("the page answers between the slices of a long store", got[0] == before, [got, before])
    # Its slices follow one another as messages, not timers: they are the page's queued work, which
    # the settle rule awaits.
    check("and the page's queued work ends once the turns' text is made", got[1] is True, [got, before])
    check("of two renames at once the last is stored, with every turn",
          stored[0] == [["Ann", "Bo"]] and stored[1] == want
          and speakers_args(stored[2])["segments"] == SEGS, [stored[0], stored[1] and digests_differ(stored[1], want)])
    host.check_clean("renaming with many turns")


@case
def renaming_many_turns_join(host, out):
    """Joining speakers of a long recording by name hands their turns over a slice at a time too,
    the page answering meanwhile."""
    many_renamed(host, many_turns())
    got = host.run_async("""
      const f = current();
      const list = f.stretches;
      rename(f, 2, ' ann');
      return await new Promise((r) => setTimeout(() => r(f.stretches === list), 0));""", timeout=120)
    host.idle(120)
    check("the page answers while a join hands over the turns", got is True)
    got = host.run("return [current().stretches.filter((x) => x.speaker === 2).length, current().stretches.length,"
                   " current().segments.filter((x) => x.speaker === 2).length]")
    check("and then every turn and sentence of the one is the other's", got == [0, 100000, 0], got)
    host.check_clean("renaming with many turns, joined")


# The names a row shows, as [row, turn name, sentence button's label, lent name] for the rows of
# the given list drawn, those of none with speaker 1 left out.
NAMES_OF = """return arguments[0].map((i) => [i, transcriptView.row(i)]).filter(([i, r]) => current().segments[i].speaker === 1)
  .map(([i, r]) => [i, (r.querySelector('.vs-speaker:not(.vs-lent), .vs-bare-name') || {}).textContent || null,
  (r.querySelector('.vs-sdot') || {getAttribute: () => null}).getAttribute('aria-label'),
  (r.querySelector('.vs-lent') || {}).textContent || null])"""


@case
def renaming_long(host, out):
    """A rename on a long transcript draws the names again where rows show them, not the
    transcript: the rows in sight at once, the others as they come near, a block filled later as
    it is filled; every row then shows the name as a transcript drawn afresh does."""
    host.start({"status": reply(have_status()), "set_speakers": reply(None)})
    who = [1, 1, 2, 1, 3, 3, 2]
    segs = [seg(i * 4.0, i * 4.0 + 3.5, f"Sentence {i} of a long talk.", who[i % len(who)]) for i in range(2400)]
    stretches = [{"start": s["start"], "end": s["end"], "speaker": s["speaker"]} for s in segs]
    # The bar's pieces at the end of the task that draws the waveform (its microtasks run there).
    host.run("const drawn = drawWave; window.__barAtWave = null; drawWave = function (...a) { const r = drawn.apply(this, a);"
             " if (a[0] === $('wave')) queueMicrotask(() => { window.__barAtWave = $('spk-bar').children.length; }); return r; }")
    opened(host, segments=segs, stretches=stretches, duration=2400 * 4.0)
    host.idle()
    got = host.run("return window.__barAtWave")
    check("a long transcript's speaker bar is worked out in tasks after the waveform's, not in it", got == 0, got)
    got = host.run(FRESH_BAR)
    check("and once drawn it is the bar drawn afresh", bar_diff(got) is None and len(got[0]) > 0, bar_diff(got))
    far = 1800
    # A block far from sight filled before the rename, as a step of Find or the playhead fills one.
    host.run("transcriptView.row(arguments[0])", far)
    got = host.run("""
      const before = transcriptView.inSightRows().map((r) => transcriptView.row(r.i));
      rename(current(), 1, 'Zed');
      return [before.length, before.every((r) => r.isConnected && r === transcriptView.row(Number(r.dataset.i))),
        before.map((r) => Number(r.dataset.i))];""")
    check("a rename keeps the rows drawn: the transcript is not drawn again", got[0] > 3 and got[1], got[:2])
    shown = host.run(NAMES_OF, got[2])
    check("the rows in sight show the new name at once, in the turn and on the sentence's button",
          len(shown) > 1 and all(n[1] in (None, "Zed:") and n[2] == "Name of Zed" for n in shown)
          and any(n[1] == "Zed:" for n in shown), shown)
    check("and so does the names line", host.run("return $('chips').textContent").startswith("Zed"))
    host.idle()
    for at, what in ((far, "a block filled before the rename"), (1200, "a block filled after it")):
        host.run(TO_ROW + "toRow(arguments[0])", at)
        host.idle()
        rows = host.run("return transcriptView.rowsWithin(1)")
        shown = host.run(NAMES_OF, rows)
        check(f"{what}: its rows and those around it show the new name once they come near",
              at in rows and len(shown) > 10 and all(n[1] in (None, "Zed:") and n[2] == "Name of Zed" for n in shown)
              and any(n[1] == "Zed:" for n in shown), [r for r in shown if r[1] not in (None, "Zed:") or r[2] != "Name of Zed"][:3])
    # Only matches lends a run that begins inside a turn its turn's name: lent as it now stands.
    host.run("$('find').value = arguments[0]; $('find').dispatchEvent(new Event('input'))", "Sentence 1205 of")
    host.idle()
    host.run("$('only').click()")
    host.idle()
    lent = host.run(NAMES_OF, [1205])
    check("Only matches lends the run its turn's name", lent == [[1205, None, "Name of Zed", "Zed:"]], lent)
    host.run("rename(current(), 1, 'Ann')")
    host.idle()
    lent = host.run(NAMES_OF, [1205])
    check("and a rename lends it the new one", lent == [[1205, None, "Name of Ann", "Ann:"]], lent)
    host.check_clean("renaming long")


PLAIN = [{k: v for k, v in x.items() if k != "speaker"} for x in SEGS]
STRIP = """return {transport: $('transport').hidden, time: $('time').hidden, prog: $('prog').hidden, pace: $('pace').textContent,
  pct: $('pct').textContent, tip: $('prog').title, role: $('wave').getAttribute('role'), now: $('wave').getAttribute('aria-valuenow'),
  label: $('wavebtn').getAttribute('aria-label'), disabled: $('wavebtn').disabled, busy: $('spk').getAttribute('aria-busy'),
  bar: [...$('spk-bar').children].length, spk: $('strip').classList.contains('spk'), head: $('wave').lastElementChild.style.left}"""


def finding_event(recent, done, closed=(), open_=()):
    return {"recent": recent, "done": done, "closed": list(closed), "open": list(open_)}


@case
def finding(host, out):
    host.start({"status": reply(have_status()), "find_speakers": HOLD, "set_speakers": reply(None)})
    opened(host, segments=copy.deepcopy(PLAIN), stretches=[], diarizer="", pos=4.0)
    got = host.run("const b = $('spk'); return [b.hidden, b.getAttribute('aria-pressed'), b.title, b.textContent]")
    check("a transcript without speakers offers to find them", got == [False, "false", "Find speakers", "Speakers"], got)
    host.run("$('spk').click()")
    host.idle()
    check("find_speakers asks for the recent transcript", host.calls("find_speakers")[-1]["args"] == {"id": "r1"},
          host.calls())
    got = host.run(STRIP)
    check("while it runs the strip shows its progress where play and the time were",
          got["transport"] and got["time"] and not got["prog"] and got["pace"] == "Finding speakers…" and
          got["pct"] == "0%" and got["role"] == "progressbar" and got["label"] is None and got["disabled"] and
          got["busy"] == "true" and got["spk"], got)
    host.run("$('spk').click(); seek(9, false)")
    check("the busy button and the strip ignore clicks", len(host.calls("find_speakers")) == 1 and
          host.run("return current().pos") == 4.0 and host.run("return $('menu').hidden"))

    host.emit("finding", finding_event("r2", 0.5, [{"start": 0, "end": 5, "speaker": 1}]))
    host.emit("finding", finding_event("r1", 0.1, [{"start": 0.5, "end": 6.0, "speaker": 1}],
                                       [{"start": 6.5, "end": 7.0, "speaker": 2}]))
    host.idle()
    got = host.run(STRIP)
    check("a search's report fills the ring and the waveform; another transcript's is ignored",
          got["pct"] == "10%" and got["now"] == "10" and float(got["head"][:-1]) == 10 and got["bar"] == 2 and got["tip"] == "",
          got)
    # The next report comes later on the page's clock than the first, which the time left counts from.
    host.wait_for("return performance.now() > current().finding.t0", 10)
    host.emit("finding", finding_event("r1", 0.11, [], [{"start": 6.5, "end": 7.5, "speaker": 2}]))
    host.idle()
    check("no time left until 2 per cent has been done since the first report", host.run(STRIP)["tip"] == "",
          host.run(STRIP))
    host.emit("finding", finding_event("r1", 0.5, [{"start": 6.5, "end": 9.5, "speaker": 2}], []))
    host.idle()
    got = host.run(STRIP)
    check("then the time left shows, and the stretches heard so far", got["tip"] != "" and got["pct"] == "50%"
          and got["bar"] == 2, got)
    host.session.screenshot(os.path.join(out, "finding.png"))
    host.emit("finding", finding_event("r1", 0.6, [{"start": 9.5, "end": 10.5, "speaker": 3},
                                                  {"start": 2.0, "end": 2.2, "speaker": 2}],
                                       [{"start": 10.5, "end": 12.0, "speaker": 1}]))
    host.idle()
    got = host.run("const was = $('spk-bar').innerHTML; const f = current();"
                   " const all = f.finding.closed.concat(f.finding.open); f.finding.bar = null; drawBar(f);"
                   " return [was === $('spk-bar').innerHTML, all.length, $('spk-bar').children.length]")
    check("the bar of stretches that came report by report is the bar of them all drawn at once", got == [True, 5, 4], got)

    calls = host.calls()
    at = next(k for k, c in enumerate(calls) if c["name"] == "find_speakers")
    host.settle(at, {"segments": SEGS, "stretches": STRETCHES, "diarizer": "nemotron-3-diarization"})
    host.idle()
    got = host.run(STRIP)
    check("after the search the strip is back, the playhead where it was",
          not got["transport"] and got["prog"] and got["role"] is None and got["label"] == "Jump to a time"
          and not got["disabled"] and got["busy"] == "false" and abs(float(got["head"][:-1]) - 4 / 15 * 100) < 0.01, got)
    got = host.run("const f = current(); return [f.names, f.hidden, f.diarizer, $('spk').getAttribute('aria-haspopup'),"
                   " [...document.querySelectorAll('.vs-speaker')].map((b) => b.textContent)]")
    check("the speakers found show, with default names", got == [[], False, "nemotron-3-diarization", "menu",
                                                                 ["Speaker 1:", "Speaker 2:", "Speaker 1:", "Speaker 3:"]],
          got)
    host.emit("finding", finding_event("r1", 0.9, [{"start": 0, "end": 15, "speaker": 3}]))
    host.idle()
    check("a report after the search ended changes nothing", host.run(STRIP)["bar"] == 5, host.run(STRIP))

    # Found again: default names, shown, though they had been renamed and hidden.
    host.host("host.script", {"commands": {"find_speakers": reply({"segments": SEGS, "stretches": [], "diarizer": "d"}),
                                           "set_speakers": reply(None)}})
    opened(host, segments=copy.deepcopy(PLAIN), stretches=[], diarizer="", names=["Ann"], hidden=True)
    host.run("$('spk').click()")
    host.idle()
    check("speakers found again have default names and are shown",
          host.run("return [current().names, current().hidden, document.querySelector('.vs-speaker').textContent]")
          == [[], False, "Speaker 1:"])

    host.host("host.script", {"commands": {"find_speakers": reject({"key": "problem.unexpected", "args": {},
                                                                     "detail": "out of memory while telling the speakers apart"})}})
    opened(host, segments=copy.deepcopy(PLAIN), stretches=[], diarizer="")
    host.run("$('spk').click()")
    host.idle()
    toast = host.toast()
    check("a failed search says why and changes nothing",
          toast and toast["err"] and "out of memory" in toast["title"] and host.run(TEXTS) == [[x["text"], 0] for x in PLAIN]
          and host.run("return [spkBusy, current().finding, $('transport').hidden]") == ["", None, False], toast)

    # A transcript closed while its search runs: its reports and its answer find no file.
    host.host("host.script", {"commands": {"find_speakers": HOLD}})
    opened(host, segments=copy.deepcopy(PLAIN), stretches=[], diarizer="")
    host.run("$('spk').click()")
    host.idle()
    host.run("back()")
    host.emit("finding", finding_event("r1", 0.4, [{"start": 0, "end": 5, "speaker": 1}]))
    calls = host.calls()
    host.settle(max(k for k, c in enumerate(calls) if c["name"] == "find_speakers"),
                {"segments": SEGS, "stretches": STRETCHES, "diarizer": "d"})
    host.idle()
    check("a report and the answer for a closed transcript change nothing, and the next search may start",
          host.run("return [files.length, spkBusy, viewName()]") == [0, "", "ready"], host.run("return [files.length, spkBusy]"))

    opened(host, segments=copy.deepcopy(PLAIN), stretches=[], diarizer="", recentId=None)
    n = len(host.calls("find_speakers"))
    host.run("findSpeakers(current())")
    check("a transcript not stored is not searched", len(host.calls("find_speakers")) == n)
    host.check_clean("finding")


# Lists of the bar's pieces one after the other into one element, as redraws give them (some
# pieces the same at the start or end, some changed, added or taken out, repeated pieces, and
# the element's children changed by another hand): its markup is always the pieces in order,
# and the pieces the same at the start stay the elements they were.
BAR_STEPS = """
const el = document.createElement('div');
const p = (k) => `<b style="left: ${k}px; width: 2px; background: var(--speaker-bar-${k % 8 + 1})"></b>`;
const steps = [[], [1, 2, 3], [1, 2, 3, 4], [1, 9, 3, 4], [1, 3, 4], [0, 1, 3, 4], [0, 1, 5, 6, 3, 4], [0], [],
  [7, 7, 7], [7, 7], [7, 7, 7, 7], [8], 'other', [8, 9], [8, 9, 10], [1, 2]];
const wrong = [];
for (const step of steps) {
  if (step === 'other') {
    el.append(document.createElement('b'));
    continue;
  }
  const before = [...el.children];
  const was = barDrawn.get(el) || [];
  const pieces = step.map(p);
  setBar(el, pieces);
  let same = 0;
  while (same < pieces.length && same < was.length && pieces[same] === was[same]) same++;
  const kept = before.length === was.length ? same : 0;
  const stayed = [...el.children].slice(0, kept).every((b, i) => b === before[i]);
  if (el.innerHTML !== pieces.join('') || !stayed) wrong.push({ step, got: el.innerHTML, stayed });
}
return wrong;
"""

# The bar as shown, and the bar's pieces worked out afresh at the width read from the page.
FRESH_BAR = """
const bar = $('spk-bar');
const styles = (el) => [...el.children].map((b) => b.getAttribute('style'));
const px = Math.round(bar.clientWidth);
const fresh = document.createElement('div');
fresh.innerHTML = barPieces(current(), Math.max(1, px)).join('');
return [styles(bar), styles(fresh), speakerBar.width, px];
"""

# Every row's speaker as it shows, whole or bare.
ROW_SPK = """return current().segments.map((s, i) => transcriptView.row(i)).map((r) => [r.dataset.i, r.dataset.spk || null,
  r.dataset.slot || null, r.hasAttribute('data-first'), r.hasAttribute('data-last'), r.classList.contains('vs-turn'),
  (r.querySelector('.vs-speaker, .vs-bare-name') || {}).textContent || null])"""


def bar_diff(got):
    """Where the bar shown and the one drawn afresh part (None: nowhere), with their widths."""
    shown, fresh, width, real = got
    k = next((k for k in range(max(len(shown), len(fresh))) if k >= min(len(shown), len(fresh)) or shown[k] != fresh[k]),
             None)
    return None if k is None and width == real else {"at": k, "shown": shown[k:k + 2] if k is not None else [],
                                                     "fresh": fresh[k:k + 2] if k is not None else [],
                                                     "width": width, "real": real}


@case
def long_run(host, out):
    """A long run with speakers: the bar redrawn piece by piece at each event is the one drawn
    afresh, and what the "done" event leaves is what the transcript opened at once shows."""
    wrong = host.run(BAR_STEPS)
    check("the bar's pieces drawn over the ones before give the pieces in order", wrong == [], wrong)

    host.start({"status": reply(have_status()), "recent_list": reply([]), "set_speakers": reply(None)})
    host.session.set_size(1100, 760)
    host.wait_for("return innerWidth === 1100", 5)
    who = [1, 1, 2, 3, 3, 3, 1, 4, 2, 5, 5, 1]
    segs = [seg(i * 4.0, i * 4.0 + 3.5, f"Sentence {i} of a long talk.", who[i * 7 % len(who)]) for i in range(400)]
    length = 400 * 4.0
    id = open_file(host, {"path": "/m/long.mp3", "step": "transcribing", "done": 0.05, "duration": length,
                         "peaks": PEAKS, "segments": copy.deepcopy(segs[:20]), "diarizing": True})
    for k, (a, b) in enumerate([(20, 21), (21, 60), (60, 61), (61, 200), (200, 330), (330, 400)]):
        host.emit("job", work_test.job(id, "transcribing", done=segs[b - 1]["end"] / length, duration=length,
                                       segments=copy.deepcopy(segs[a:b]), speakers=True, transcribed=1))
        host.idle()
        got = host.run(FRESH_BAR)
        check(f"during the run, rows to {b}: the bar drawn piece by piece is the bar drawn afresh",
              bar_diff(got) is None and len(got[0]) > 0, bar_diff(got))
        if k == 2:
            # The strip narrower: the bar follows its width.
            host.session.set_size(760, 760)
            until(host, "the bar takes the strip's new width", "return speakerBar.width === Math.round($('spk-bar').clientWidth)"
                  " && innerWidth === 760")
            host.idle()
            got = host.run(FRESH_BAR)
            check("at the strip's new width the bar is the one drawn afresh", bar_diff(got) is None, bar_diff(got))
            got = host.run("return [$('wave').children.length - 1, barCount($('wave')), workScreen.waveWidth]")
            check("and the waveform has the bars of its new width", got[0] == got[1] and got[2] > 0, got)
            host.session.set_size(1100, 760)
            host.wait_for("return innerWidth === 1100", 5)
            host.idle()

    # The reader higher up when the run ends: the rows the run drew are kept, those around the place
    # drawn finished, those far above left as they are until the reader comes near.
    host.run(TO_ROW + "toRow(300)")
    host.idle()
    place = host.run("return at(current().segments, transcriptView.placeOf(null).t)")
    stretches = [{"start": s["start"], "end": s["end"], "speaker": s["speaker"]} for s in segs]
    host.run("window.__ran = [transcriptView.row(arguments[0]), transcriptView.row(arguments[0] - 100)];", place)
    host.emit("job", work_test.job(id, "done", done=1, duration=length, took=5, transcribed=4, model="m", recent="r1",
                                   stretches=stretches, diarizer="nemotron-3-diarization"))
    host.idle()
    got = host.run("const [at, far] = [transcriptView.row(arguments[0]), transcriptView.row(arguments[0] - 100)];"
                   " return [viewName(), current().step, current().stretches.length, at === __ran[0] && far === __ran[1],"
                   " at.querySelector('.vs-seg-t').title, far.querySelector('.vs-seg-t').title]", place)
    check("done: the review screen, the stretches kept, the rows kept, those at the reader's place drawn finished,"
          " those far above not yet", got == ["work", "done", 400, True, "Play from here", ""], [place, got])
    host.idle()
    done_rows = host.run(ROW_SPK)
    got = host.run(FRESH_BAR)
    check("after the run the bar is the one drawn afresh", bar_diff(got) is None and len(got[0]) > 0, bar_diff(got))
    done_bar = got[0]
    host.session.screenshot(os.path.join(out, "long-run-done.png"))

    # A name found and let go: the bar of one speaker and back.
    for n, what in ((3, "found"), (3, "let go")):
        host.run("findWho(current(), arguments[0])", n)
        host.idle()
        got = host.run(FRESH_BAR)
        check(f"speaker {n} {what}: the bar is the one drawn afresh", bar_diff(got) is None and len(got[0]) > 0,
              bar_diff(got))

    # At once: the transcript opened whole from what the run left.
    open_file(host, {"path": "/m/long.mp3", "step": "done", "done": 1, "duration": length, "peaks": PEAKS,
                    "segments": copy.deepcopy(segs), "stretches": stretches, "recentId": "r1",
                    "diarizer": "nemotron-3-diarization", "took": 5, "transcribed": 4})
    host.idle()
    check("the rows' speakers, turns and names after the run are those of the transcript opened at once",
          host.run(ROW_SPK) == done_rows)
    check("and so is the bar", host.run(FRESH_BAR)[0] == done_bar)

    host.check_clean("long run")


def asked_model(host, answer):
    """A transcript without speakers and without the speaker model: its Speakers button asks for
    the model, answered with the button `answer` ("yes" or "no")."""
    host.start({"status": [reply(ready_status()), reply(have_status())], "download_diarizer": reply(None),
                "find_speakers": HOLD, "set_prefs": reply(None)})
    opened(host, segments=copy.deepcopy(PLAIN), stretches=[], diarizer="")
    host.run("$('spk').click()")
    until(host, "the question about the model", "return !$('ask').hidden")
    host.run(f"$('ask-{answer}').click()")
    host.idle()


@case
def model_download(host, out):
    asked_model(host, "no")
    check("no: nothing is downloaded or searched", host.calls("download_diarizer") == [] and host.calls("find_speakers") == []
          and host.run("return document.activeElement === $('spk')"))
    host.run("$('spk').click()")
    until(host, "the question again", "return !$('ask').hidden")
    host.run("$('ask-yes').click()")
    host.idle()
    got = host.run("return [spkBusy, spkFor === current(), $('spk').getAttribute('aria-busy'), $('spk').getAttribute('aria-pressed')]")
    check("yes: the model downloads for this transcript, the button busy", got == ["downloading", True, "true", "true"], got)
    host.emit("download", {"name": "nemotron-3-diarization", "step": "downloading", "got": 26000000, "total": 52000000,
                           "speed": 1, "host": "x", "problem": None, "retry": False, "trying": False})
    host.idle()
    check("its progress in a toast", (host.toast() or {}).get("text") == "Downloading the speaker model: 50%", host.toast())
    host.emit("download", {"name": "nemotron-3-diarization", "step": "done", "got": 52000000, "total": 52000000,
                           "speed": 0, "host": "x", "problem": None, "retry": False, "trying": False})
    host.idle()
    check("once the model is here the transcript's speakers are sought",
          host.calls("find_speakers")[-1]["args"] == {"id": "r1"} and host.run("return [spkBusy, spkFor]") == ["finding", None],
          host.calls())
    host.check_clean("model download")


LOST = {"key": "download.connection_lost", "args": {}, "detail": "reset by peer"}


def dia(step, got=26000000, **kw):
    d = {"name": "nemotron-3-diarization", "step": step, "got": got, "total": 52000000, "speed": 0, "host": "x",
         "problem": None, "retry": False, "trying": False}
    d.update(kw)
    return d


@case
def model_hiccups(host, out):
    # The speaker model asked for a transcript, its download going through the back end's own
    # retries: only its real end ends the flow, and only found speakers are called found.
    done = dia("done", got=52000000)
    cases = [
        ("a failure the back end tries again, then done: the search starts",
         [dia("failed", problem=LOST, retry=True), dia("failed", problem=LOST, retry=True, trying=True),
          dia("downloading", problem=LOST, trying=True)], done, "finding", True),
        ("a failure with no retry ends it, saying why", [dia("downloading")], dia("failed", problem=LOST), "", False),
        ("a cancel ends it", [dia("downloading")], dia("cancelled"), "", False),
    ]
    for name, before, last, busy, searched in cases:
        asked_model(host, "yes")
        toasts = []
        for e in before:
            host.emit("download", e)
            host.idle()
            toasts.append((host.toast() or {}).get("text"))
        still = host.run("return [spkBusy, spkFor === current(), $('spk').getAttribute('aria-busy')]")
        check(f"{name}: under way until its end", still == ["downloading", True, "true"], still)
        host.emit("download", last)
        host.idle()
        toasts.append((host.toast() or {}).get("text"))
        got = host.run("return spkBusy")
        check(f"{name}: the end", got == busy and bool(host.calls("find_speakers")) == searched, (got, host.calls()))
        check(f"{name}: never says speakers were found", "Speakers found" not in toasts, toasts)
        if last["step"] == "failed" or before[0]["step"] == "failed":
            check(f"{name}: the failure is said", "Connection lost" in toasts, toasts)
    host.check_clean("model hiccups")


@case
def while_running(host, out):
    host.start({"status": reply(have_status()), "quiet": reply(None)})
    open_file(host, {"path": "/m/a.mp3", "step": "transcribing", "done": 0.5, "duration": 15, "peaks": PEAKS,
                    "segments": copy.deepcopy(SEGS[:3]), "diarizing": True})
    got = host.run("const b = $('spk'); return [b.hidden, b.getAttribute('aria-pressed'), b.title, $('strip').classList.contains('spk'),"
                   " [...$('spk-bar').children].length, document.querySelectorAll('.vs-speaker').length,"
                   " document.querySelectorAll('.vs-sdot').length]")
    check("while the job finds speakers: pressed, its turns and the bar up to where it has come, no marks",
          got[:4] == [False, "true", "Stop finding speakers", True] and got[4] >= 1 and got[5] == 2 and got[6] == 0, got)
    host.session.screenshot(os.path.join(out, "running-speakers.png"))
    host.run("$('spk').click()")
    host.idle()
    got = host.run("const f = current(); return [f.diarizing, f.quiet, f.segments.some((s) => 'speaker' in s),"
                   " $('spk').getAttribute('aria-pressed'), $('strip').classList.contains('spk'),"
                   " document.querySelectorAll('.vs-speaker').length]")
    check("turning it off stops the job's search and removes the speakers shown",
          got == [False, True, False, "false", False, 0] and host.calls("quiet")[-1]["args"] == {"id": current_id(host)},
          got)
    host.run("$('spk').click()")
    host.idle()
    got = host.run("const f = current(); return [f.findAfter, f.diarizing, $('spk').getAttribute('aria-pressed'), $('spk').title]")
    check("on again during the run: found after the run", got == [True, False, "true", "Show speakers"], got)
    host.check_clean("while running")


@case
def model_deleted(host, out):
    # Speakers asked for after the run, then the speaker model deleted in Manage models (opened
    # from the side beside the work screen): the button no longer promises them, at once.
    host.start({"status": [reply(have_status()), reply(have_status()), reply(ready_status())], "delete_model": reply(None)})
    host.session.set_size(1280, 720)
    host.wait_for("return innerWidth === 1280", 5)
    open_file(host, {"path": "/m/a.mp3", "step": "transcribing", "done": 0.5, "duration": 15, "peaks": PEAKS,
                    "segments": copy.deepcopy(PLAIN[:3])})
    host.run("$('spk').click()")
    host.idle()
    state = "return [current().findAfter, $('spk').getAttribute('aria-pressed'), $('ready-spk').getAttribute('aria-pressed')]"
    check("speakers asked for after the run", host.run(state) == [True, "true", "false"], host.run(state))
    host.run("$('ready-model').click(); $('menu').querySelector('[data-manage]').click();")
    until(host, "Manage models opens", "return !$('manage').hidden && !!$('manage-body').querySelector('[data-delete]')")
    host.run("$('manage-body').querySelector('[data-delete=\"nemotron-3-diarization\"]').click()")
    until(host, "the question before the delete", "return !$('ask').hidden")
    host.run("$('ask-yes').click()")
    host.idle()
    check("deleting the speaker model lets the Speakers button go at once",
          host.run(state) == [False, "false", "false"] and host.calls("delete_model")[-1]["args"] ==
          {"name": "nemotron-3-diarization", "part": False}, host.run(state))
    host.run("closeManage()")
    host.session.screenshot(os.path.join(out, "speaker-model-deleted.png"))
    id = current_id(host)
    host.emit("job", work_test.job(id, "done", done=1, duration=15, took=2, transcribed=15, model="m", recent="r9"))
    host.idle()
    got = host.run("return [viewName(), $('spk').getAttribute('aria-pressed'), $('spk').title]")
    check("after the run no search starts; the button offers to find them", got == ["work", "false", "Find speakers"]
          and host.calls("find_speakers") == [], got)
    host.check_clean("speaker model deleted")


def current_id(host):
    return host.run("return current().id")


@case
def saving_stored(host, out):
    """Save as of a transcript from the recent list names its stored copy instead of sending its
    segments, while every speaker edit is stored: an edit whose store has not answered is waited
    for, one whose store failed sends the page's own segments, and so does a stored copy gone."""
    it = {"id": "r1", "path": "/m/talk.mp3", "name": "talk.mp3", "duration": 15, "finished": 1700000000, "took": 1,
          "transcribed": 1, "model": "m", "fps": 0, "size": 1, "modified": 1}
    transcript = dict(it, peaks=PEAKS, segments=copy.deepcopy(SEGS), stretches=copy.deepcopy(STRETCHES),
                      diarizer="nemotron-3-diarization", audio=WAV)
    saved = reply({"path": "/m/talk.txt", "beside": True})
    host.start({"status": reply(have_status()), "recent_list": reply([it]), "open_recent": reply(transcript),
                "set_speakers": [HOLD, reject({"key": "problem.unexpected", "args": {}, "detail": "disk full"}),
                                 reply(None)],
                "save_text": [saved, saved, saved, reject({"key": "recent.gone", "args": {}, "detail": ""}), saved,
                              HOLD]})
    host.run("document.querySelector('#recent-list .vs-row[data-recent]').click()")
    until(host, "the stored transcript opened", "return current() && current().segments.length === 5")

    def saves(ext):
        before = len(host.calls("save_text"))
        host.run("save(arguments[0])", ext)
        host.idle()
        return [c["args"] for c in host.calls("save_text")[before:]]

    def own():
        held = host.run("return current().segments")
        return [[s["start"], s["end"], s["text"], [[w["start"], w["end"], w["text"]] for w in s["words"]],
                 s.get("speaker")] for s in held]

    got = saves("txt")
    check("opened from the recent list, its stored copy is named and no segment is sent",
          got == [{"original": "/m/talk.mp3", "nextTo": False, "ext": "txt", "name": "talk.mp3", "duration": 15,
                   "model": "m", "times": True, "names": [], "diarizer": "nemotron-3-diarization", "recent": "r1"}],
          got)

    host.run("document.querySelectorAll('.vs-speaker')[1].click(); $('menu').querySelector('[data-to=\"1\"]').click()")
    host.idle()
    got = saves("srt")
    check("while an edit's store is unanswered the save waits for it", got == [], got)
    host.settle([i for i, c in enumerate(host.calls()) if c["name"] == "set_speakers"][-1], None)
    host.idle()
    got = [c["args"] for c in host.calls("save_text")[-1:]]
    check("and then names the stored copy, which holds the edit",
          len(host.calls("save_text")) == 2 and got[0]["ext"] == "srt" and got[0].get("recent") == "r1"
          and "segments" not in got[0], got)

    host.run("$('spk').click(); $('menu').querySelector('[data-hide]').click()")
    host.idle()
    got = saves("txt")
    check("after a store that failed, the page's own segments are sent",
          len(got) == 1 and "recent" not in got[0] and got[0]["segments"] == own() and got[0]["names"] is None, got)

    host.run("$('spk').click()")
    host.idle()
    got = saves("md")
    check("a later store that answers makes the stored copy the page's again; gone meanwhile, the page's own"
          " segments are sent in its place",
          len(got) == 2 and got[0].get("recent") == "r1" and "segments" not in got[0]
          and "recent" not in got[1] and got[1]["segments"] == own() and got[1]["ext"] == "md", got)
    toast = host.toast()
    check("and the file is saved", toast and toast["text"] == "Saved talk.txt", toast)
    check("a save that answers at once never turns the spinner", host.run("return $('spin').hidden") is True)

    host.run("save('json')")
    until(host, "a save under way after a second turns the header's spinner", "return !$('spin').hidden")
    host.settle([i for i, c in enumerate(host.calls()) if c["name"] == "save_text"][-1],
                {"path": "/m/talk.json", "beside": True})
    host.idle()
    toast = host.toast()
    check("and it stops when the save has answered", host.run("return $('spin').hidden") is True
          and toast and toast["text"] == "Saved talk.json", toast)
    host.check_clean("saving a stored transcript")


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, env=dict(os.environ, XDG_CACHE_HOME=CACHE), prepare=work_test.make_wav))
