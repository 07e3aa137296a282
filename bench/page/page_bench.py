#!/usr/bin/python3
"""The page with a long meeting: a generated 3-hour transcript (about 27,000 words in about 4,000
sentences, five speakers, a turn every second sentence or so) opened on the work screen of the
page host, in WebKitGTK under Xvfb. Measures the time to open it, Find's time per key typed,
the frames while the transcript is scrolled and while it follows a playhead (right after the open,
and after the page was left idle until it had made the transcript around the view ready), and each job event
while a transcript fills. With --vesmer, the real program's worst case too: a 3-hour recording transcribed
with the tiny model and the synthetic speaker model that changes speaker every few frames (close to a
million stretches), opened from the recent list, scrolled and searched, and saved in each format next to
the original (each file's size and digest printed, so that a change can be checked to leave them as they
were). The transcription is done once, through the real window and its job events, and kept in --out.

    page_bench.py --host PAGE_HOST [--vesmer VESMER] [--busy [one|apart]] [--out DIR] [--json FILE] [--runs N]

--busy keeps four spinning processes per core going for as long as the benchmark runs, beside the page
host and the program: what the user of a machine busy with other work meets. They run as one other
program's work, in one session, as a build started from a terminal does; with --busy apart each runs
in a session of its own, and where the kernel schedules by session (autogroup), each then weighs as
much as the program with its page, which keeps about 1/(4 x cores + 1) of the machine. The
scroll over a transcript of 40 rows is the machine's own floor to read the other frame intervals against.

Times are the page's own clock (performance.now). "script" is the handler's synchronous work;
"frame" runs until the next animation frame after it, so it takes in style, layout and paint.
A frame interval is the time between two animation frames: 16.7 ms on a 60 Hz display when no
frame is dropped.
"""
import argparse
import contextlib
import hashlib
import json
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "page"))
from pagehost import Desktop, Host, ready_status, reply  # noqa: E402

HOURS = 3
WORDS = 27000
SPEAKERS = 5

# Spoken English's commonest words, most common first; the rest of the vocabulary is made up.
COMMON = """the i and to a you that it of yeah in is we so know was like what they but have be this on
just for it's do not there with think can well that's right he are don't if all at people one about
going get or go mean oh my would really then me as kind there's no out were some time because
she up from got okay say your when lot them now here how thing things very more good an
could did which also those something who been even other we're want actually make said see by
way they're these than much work where two years any year over our still back sure yes into
three first need come new little his through take look maybe day only feel talk point always
data question next problem today team meeting week number part next plan talking talked project
""".split()


def vocabulary(rng):
    made = set()
    while len(made) < 3000:
        n = rng.randint(4, 11)
        made.add("".join(rng.choice("bcdfghjklmnprstvwz" if k % 2 == 0 else "aeiouy") for k in range(n)))
    words = COMMON + sorted(made)
    weights = [1.0 / (r + 2) ** 1.02 for r in range(len(words))]
    return words, weights


def transcript(seed=7, hours=HOURS, count=WORDS, words=None, speakers=SPEAKERS):
    """The segments of a meeting of real speech density (3 hours: 27,000 words), and the speakers'
    stretches. A segment holds a sentence's words (about 6.75, the fewer the likelier), or with
    `words` any number from its first to its last."""
    rng = random.Random(seed)
    sentence = words
    words, weights = vocabulary(rng)
    length = hours * 3600.0
    per_word = length / count
    segs, stretches = [], []
    at, speaker, left = 1.0, 1, count
    while left > 0:
        n = min(left, rng.randint(*sentence) if sentence else max(1, int(rng.expovariate(1 / 6.75) + 0.5)))
        left -= n
        if segs and rng.random() < 0.5:
            speaker = rng.choice([s for s in range(1, speakers + 1) if s != speaker])
        toks = rng.choices(words, weights, k=n)
        toks[0] = toks[0].capitalize()
        for k in range(n - 1):
            if rng.random() < 0.06:
                toks[k] += ","
        toks[-1] += "?" if rng.random() < 0.15 else "."
        start = at
        ws = []
        for tok in toks:
            d = per_word * rng.uniform(0.5, 1.1)
            ws.append({"start": round(at, 3), "end": round(at + d * 0.9, 3), "text": tok})
            at += d
        segs.append({"start": round(start, 3), "end": round(at, 3), "text": " ".join(toks), "words": ws,
                     "speaker": speaker})
        if stretches and stretches[-1]["speaker"] == speaker:
            stretches[-1]["end"] = round(at, 3)
        else:
            stretches.append({"start": round(start, 3), "end": round(at, 3), "speaker": speaker})
        at += rng.uniform(0.1, 0.6)
    scale = (length - 1.0) / at
    for s in segs:
        s["start"] = round(s["start"] * scale, 3)
        s["end"] = round(s["end"] * scale, 3)
        for w in s["words"]:
            w["start"] = round(w["start"] * scale, 3)
            w["end"] = round(w["end"] * scale, 3)
    for x in stretches:
        x["start"] = round(x["start"] * scale, 3)
        x["end"] = round(x["end"] * scale, 3)
    return segs, stretches


def silence(path, seconds=2):
    """A WAV of silence, 16 kHz mono: its samples are a hole in the file, so that even hours take
    no room and no time to write."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    size = 16000 * 2 * seconds
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + size) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16)
                + b"data" + struct.pack("<I", size))
        f.truncate(44 + size)


# Puts the record where the timed open takes it from (the transfer is not timed).
STAGE = "window.__bench = arguments[0];"

NEXT_FRAME = "const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));"

# Opens the record on the work screen as the queue does when a transcript arrives.
OPEN = NEXT_FRAME + """
await frame();
const rec = Object.assign({id: nextId++, path: '/m/meeting.wav', name: 'meeting.wav', kind: 'audio', step: 'done',
  done: 1, eta: -1, duration: 10800, peaks: null, audio: null, audioWhy: '', pos: 0, segments: [], names: [],
  stretches: [], diarizer: 'nemotron-3-diarization', fps: 0, took: 400, transcribed: 390, model: 'parakeet',
  recentId: 'r1', problem: null}, structuredClone(window.__bench));
const t0 = performance.now();
files = [rec]; sel = rec.id; home = false; rebuildWork(); render();
const t1 = performance.now();
const t2 = await frame();
window.__opened = t2;
await frame();
return {script: t1 - t0, frame: t2 - t0, rows: document.getElementsByClassName('vs-seg').length,
  elements: $('transcript').getElementsByTagName('*').length};
"""

# Types a word key by key into Find; each key's script time, time to the next frame, to the frame
# that shows its matches, and count.
TYPE = NEXT_FRAME + """
const [word] = arguments;
const out = [];
const field = $('find');
field.value = '';
field.dispatchEvent(new Event('input'));
await frame(); await frame();
for (let k = 1; k <= word.length; k++) {
  await frame();
  field.value = word.slice(0, k);
  const t0 = performance.now();
  field.dispatchEvent(new Event('input'));
  const t1 = performance.now();
  const t2 = await frame();
  // A long transcript is searched in slices: its matches are drawn in the frame after the last.
  while (search.job) await frame();
  const t3 = await frame();
  out.push({key: word.slice(0, k), script: t1 - t0, frame: t2 - t0, shown: t3 - t0, n: search.hits.length});
}
return out;
"""

# Enter in the field, stepping from match to match.
STEP = NEXT_FRAME + """
const [count] = arguments;
const out = [];
for (let k = 0; k < count; k++) {
  await frame();
  const t0 = performance.now();
  $('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  const t1 = performance.now();
  const t2 = await frame();
  out.push({script: t1 - t0, frame: t2 - t0});
}
return out;
"""

# Waits while the page makes the transcript around the view ready in idle time; how long that took.
READY = NEXT_FRAME + """
const t0 = performance.now();
const view = transcriptView.state;
const gaps = [];
for (let last = t0; view.preparing || !view.warmed || view.warmed.drawing !== view.drawings;) {
  const now = await frame();
  gaps.push(now - last);
  last = now;
}
return {ms: performance.now() - t0, frames: gaps.length, gap: Math.max(0, ...gaps), bare: transcriptView.state.bare.size, unmeasured: transcriptView.blocks().filter((b) => !transcriptView.state.measured.has(b)).length,
  empty: transcriptView.blocks().filter((b, k) => !transcriptView.filled(k)).length,
  elements: $('transcript').getElementsByTagName('*').length};
"""

IDLE = NEXT_FRAME + """
const [count] = arguments;
const out = [];
let last = await frame();
for (let k = 0; k < count; k++) {
  const now = await frame();
  out.push(now - last);
  last = now;
}
return out;
"""

# Scrolls the transcript by `by` pixels a frame for `count` frames, with `turn` back the other way
# at either end, so that a short transcript moves every frame too; the intervals between frames.
SCROLL = NEXT_FRAME + """
let [by, count, turn] = arguments;
const tr = $('transcript');
const since = performance.now() - window.__opened;
// A reader's wheel: it lets go of a row the page holds in sight.
tr.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
tr.scrollTop = 0;
await frame(); await frame();
const out = [];
let last = await frame();
let turns = 0;
for (let k = 0; k < count; k++) {
  if (turn && (by > 0 ? tr.scrollTop + tr.clientHeight + by > tr.scrollHeight : tr.scrollTop + by < 0)) {
    by = -by;
    turns++;
  }
  tr.scrollTop += by;
  const now = await frame();
  out.push(now - last);
  last = now;
}
return {intervals: out, top: tr.scrollTop, height: tr.scrollHeight, since, turns};
"""

# Plays at `rate` times real time without audio: each frame shows the playhead as the player's
# frame loop does while playing, following smoothly.
FOLLOW = NEXT_FRAME + """
const [rate, count, from] = arguments;
const f = current();
const tr = $('transcript');
player.playing = true; player.fileId = f.id;
f.pos = from;
showTime(f.pos, true);
await frame(); await frame();
const out = [];
const work = [];
let last = await frame();
let scrolls = 0;
let top = tr.scrollTop;
for (let k = 0; k < count; k++) {
  f.pos += rate / 60;
  const t0 = performance.now();
  showTime(f.pos, 'smooth');
  work.push(performance.now() - t0);
  const now = await frame();
  if (tr.scrollTop !== top) { scrolls++; top = tr.scrollTop; }
  out.push(now - last);
  last = now;
}
player.playing = false;
return {intervals: out, work, scrolls, row: transcriptView.playhead().row ? Number(transcriptView.playhead().row.dataset.i) : -1};
"""


def turns(hours, seed=5, every=(0.0095, 0.0155)):
    """Stretches as the synthetic speaker model gives them: a change of speaker every 10 to 15 ms,
    about 290,000 an hour (every 5.5 to 10 ms: the 1.4 million of a 3-hour run at its worst)."""
    rng = random.Random(seed)
    out = []
    at, speaker, length = 0.0, 1, hours * 3600.0
    while at < length:
        end = min(length, at + rng.uniform(*every))
        out.append({"start": round(at, 3), "end": round(end, 3), "speaker": speaker})
        speaker = rng.choice([s for s in range(1, SPEAKERS + 1) if s != speaker])
        at = end
    return out


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, separators=(",", ":"))
    return os.path.getsize(path)


# Times one way a transcript with its stretches reaches the page, on the page's clock: "parse" is
# the reading of the message's JSON text, "handler" what the page does with it in the same task,
# "to_frame" from the message's arrival to the next frame, "gap" the longest interval between
# two frames from the start until a second after the page took it in, "settled" until the request
# that brought it settled (the event's own reply comes after it).
TAKE_IN = NEXT_FRAME + """
const [how, file, events] = arguments;
const parse = JSON.parse;
const m = {parse: null, end: null, events: []};
const ch = new MessageChannel();
ch.port1.onmessage = () => { if (m.end === null) m.end = performance.now(); };
JSON.parse = function (text, reviver) {
  const t0 = performance.now();
  const v = parse.call(JSON, text, reviver);
  if (typeof text === 'string' && text.length > 1e6 && !m.parse) {
    m.parse = [t0, performance.now()];
    ch.port2.postMessage(0);
  }
  return v;
};
const stamps = [];
let on = true;
const loop = () => { stamps.push(performance.now()); if (on) requestAnimationFrame(loop); };
requestAnimationFrame(loop);
await frame(); await frame();
const t0 = performance.now();
try {
  if (how === 'done') {
    await SHELL.invoke('host.emit', {event: 'job', file});
  } else if (how === 'recent') {
    await openRecent('r1');
  } else {
    const f = current();
    const going = findSpeakers(f);
    for (const e of events) {
      await frame();
      const a = performance.now();
      await SHELL.invoke('host.emit', {event: 'finding', file: e});
      m.events.push(performance.now() - a);
    }
    const calls = await SHELL.invoke('host.calls');
    const at = calls.map((c) => c.name).lastIndexOf('find_speakers');
    await frame();
    m.parse = null; m.end = null;
    const r0 = performance.now();
    await SHELL.invoke('host.settle', {call: at, file});
    await going;
    m.reply0 = r0;
  }
} finally {
  JSON.parse = parse;
}
const t1 = performance.now();
for (let k = 0; k < 60; k++) await frame();
on = false;
const from = m.reply0 || t0;
const after = (t) => stamps.find((s) => s > t) || NaN;
let gap = 0;
for (let k = 1; k < stamps.length; k++) if (stamps[k] > from) gap = Math.max(gap, stamps[k] - stamps[k - 1]);
const f = current();
return {parse: m.parse ? m.parse[1] - m.parse[0] : NaN, handler: m.parse && m.end ? m.end - m.parse[1] : NaN,
  to_frame: m.parse ? after(m.end || m.parse[1]) - m.parse[0] : NaN, gap, settled: t1 - from, events: m.events,
  stretches: f ? f.stretches.length : -1, rows: document.getElementsByClassName('vs-seg').length,
  bar: $('spk-bar').children.length};
"""

# A file being transcribed with speakers, on the work screen, its rows all in: what the "done"
# event finds.
RUNNING = """
const segs = structuredClone(window.__turns);
files = []; sel = null;
const f = newFile('/m/meeting.wav');
Object.assign(f, {id: 4242, step: 'transcribing', done: 0.999, duration: arguments[0], segments: segs,
  diarizing: true, audio: arguments[1], peaks: window.__peaks});
files = [f]; sel = f.id; home = false; rebuildWork(); render();
"""

# The last rows of that run coming one a job event, as the queue takes them: each event's script
# time, and the bar's part of it.
RUN_EVENTS = NEXT_FRAME + """
const [n] = arguments;
const f = current();
const all = f.segments;
f.segments = all.slice(0, all.length - n);
rebuildWork(); render();
await frame(); await frame();
const draw = drawBar;
let bar = 0;
window.drawBar = function (...a) { const t0 = performance.now(); try { return draw.apply(this, a); } finally { bar += performance.now() - t0; } };
const each = [], bars = [];
try {
  for (let k = all.length - n; k < all.length; k++) {
    bar = 0;
    const t0 = performance.now();
    onJob({id: f.id, step: 'transcribing', done: all[k].end / f.duration, eta: 60, transcribed: 1, segments: [all[k]]});
    each.push(performance.now() - t0);
    bars.push(bar);
    await frame();
  }
} finally {
  window.drawBar = draw;
}
return {each, bars};
"""

NO_FILES = "closeMenu(); files = []; sel = null; home = true; rebuildWork(); render();"

# A file being transcribed with speakers, its rows arriving with the job's events as the reader
# follows the transcript's end: each event's script time (the first slice of its rows), time to the
# next frame, the longest of its slices, time until it is taken in whole, and where the reader is
# left then.
FILL = NEXT_FRAME + """
const [events, duration] = arguments;
const all = structuredClone(window.__fill);
files = []; sel = null;
const f = newFile('/m/meeting.wav');
Object.assign(f, {id: 4343, step: 'transcribing', done: 0, duration, segments: [], diarizing: true,
  peaks: window.__peaks});
files = [f]; sel = f.id; home = false; rebuildWork(); render();
await frame(); await frame();
const per = Math.ceil(all.length / events);
const out = [];
const tr = $('transcript');
let behind = 0;
for (let k = 0; k * per < all.length; k++) {
  await frame();
  const segs = all.slice(k * per, (k + 1) * per);
  const t0 = performance.now();
  onJob({id: f.id, step: 'transcribing', done: Math.min(1, ((k + 1) * per) / all.length), eta: 10, duration,
    segments: segs, peaks: [], audio: null, fps: 0, speakers: true, transcribed: segs[segs.length - 1].end});
  const t1 = performance.now();
  const t2 = await frame();
  // The rest of a long event is taken in a slice a frame.
  let last = t2, slice = 0;
  while (intake.going) {
    const t = await frame();
    slice = Math.max(slice, t - last);
    last = t;
  }
  if (last !== t2) last = await frame();
  out.push({script: t1 - t0, frame: t2 - t0, whole: last - t0, slices: slice});
  if (tr.scrollHeight - tr.scrollTop - tr.clientHeight > 48) behind++;
}
await frame(); await frame();
return {events: out, behind, rows: document.getElementsByClassName('vs-seg').length,
  from_end: tr.scrollHeight - tr.scrollTop - tr.clientHeight};
"""


@contextlib.contextmanager
def page_host(opts, env):
    """The page host in a display of its own, its window 1200 by 860."""
    desktop = Desktop(opts.out, env, size="1280x900x24")
    try:
        host = Host(desktop, opts.host)
        try:
            host.session.set_size(1200, 860)
            # A loaded machine may take minutes over the slower parts.
            host.session.s("POST", "/timeouts", {"script": 600000})
            yield host
        finally:
            host.close()
    finally:
        desktop.close()


def note_errors(session, figures, key):
    """The page's errors, printed and kept in the figures under key."""
    errors = session.page_errors()
    if errors:
        print(f"the page met errors: {errors}")
        figures[key] = errors


def turns_run(opts, figures):
    """The turns case in a page host of its own."""
    out = os.path.abspath(opts.out)
    cache = os.path.join(out, "cache")
    silence(os.path.join(cache, "org.vesmer.PageHost", "audio", "meeting.wav"))
    with page_host(opts, dict(os.environ, XDG_CACHE_HOME=cache)) as host:
        turns_case(host, out, opts, figures)
        note_errors(host.session, figures, "turns_errors")


def filling_run(opts, figures):
    """The filling case in a page host of its own: the meeting's rows, and as many as the tiny
    model's 3-hour run gives, arriving in 400 events."""
    rng = random.Random(3)
    peaks = [rng.randint(60, 230) for _ in range(4000)]
    with page_host(opts, dict(os.environ)) as host:
        host.start({"status": reply(ready_status())})
        figures["filling"] = {}
        for name, count in (("meeting", WORDS), ("tiny model", 120000)):
            segs, _ = transcript(count=count)
            host.run("window.__fill = arguments[0]; window.__peaks = arguments[1];", segs, peaks)
            got = host.run_async(FILL, 400, HOURS * 3600.0, timeout=900)
            script = [e["script"] for e in got["events"]]
            frame = [e["frame"] for e in got["events"]]
            whole = [e["whole"] for e in got["events"]]
            slices = [e["slices"] for e in got["events"] if e["slices"]]
            tenth = max(1, len(script) // 10)
            fig = {"rows": got["rows"], "events": len(script), "script": summary(script),
                   "frame": summary(frame), "script_last_tenth": summary(script[-tenth:]),
                   "frame_last_tenth": summary(frame[-tenth:]), "script_total_ms": round(sum(script)),
                   "left_behind_end": got["behind"], "from_end_px": got["from_end"], "whole": summary(whole),
                   "frames_while_sliced": summary(slices) if slices else None}
            figures["filling"][name] = fig
            print(f"filling, {name}: {fig['rows']} rows in {fig['events']} events; script {fig['script']},"
                  f" last tenth {fig['script_last_tenth']}; to the next frame {fig['frame']}, last tenth"
                  f" {fig['frame_last_tenth']}; taken in whole after {fig['whole']}; longest frame interval"
                  f" while an event's slices went {fig['frames_while_sliced']}; script in all"
                  f" {fig['script_total_ms']} ms; events that left the reader off the end {fig['left_behind_end']}")
            host.session.screenshot(os.path.join(opts.out, f"filling-{count}.png"))
            host.run(NO_FILES)
        note_errors(host.session, figures, "filling_errors")


# Chooses a recent row as a click does and times, on the page's clock, the first frame that shows
# the work screen, the first that shows the transcript whole (its rows drawn, every stretch in), and
# the first after the answer about its audio (the stored transcripts here have none cached) has been
# taken in, with the longest interval between two frames from the whole transcript to that one.
REOPEN = NEXT_FRAME + """
const [id, stretches] = arguments;
await frame();
const t0 = performance.now();
document.querySelector(`#recent-list .vs-row[data-recent="${id}"]`).click();
const clicked = performance.now() - t0;
let screen = null;
let whole = null;
let last = 0;
let gap = 0;
for (;;) {
  const now = await frame();
  const f = viewName() === 'work' ? current() : null;
  if (screen === null && f && !$('work').hidden && workScreen.fileId === f.id) screen = now - t0;
  if (whole !== null) gap = Math.max(gap, now - last);
  last = now;
  if (whole === null && f && !f.coming && f.stretches.length === stretches && document.querySelector('#transcript .vs-seg'))
    whole = now - t0;
  if (whole !== null && f.audioWhy !== t('play.reading'))
    return {click: clicked, screen, whole, audio: now - t0, audio_gap: gap, rows: f.segments.length};
}
"""


# The page left alone once a transcript is open and whole, until its idle work has made the
# transcript around the view ready: when that work began and when it ended.
RESTED = NEXT_FRAME + """
const t0 = performance.now();
let began = null;
for (;;) {
  const now = await frame();
  const going = !!transcriptView.state.preparing;
  if (began === null && going) began = now - t0;
  if (began !== null && !going) return {began, ended: now - t0};
  if (now - t0 > 60000) return {began, ended: null};
}
"""


def stored_transcript(data, rid, name, segs, stretches, peaks):
    """recent/<rid>.json as the program stores it (the item's members first); its item."""
    item = {"id": rid, "path": "/m/" + name, "name": name, "duration": HOURS * 3600.0, "finished": 1765000000,
            "took": 500.0, "transcribed": 480.0, "model": "parakeet-tdt-0.6b-v3", "fps": 0.0, "size": 1, "modified": 1}
    size = write_json(os.path.join(data, "recent", rid + ".json"),
                      dict(item, peaks=peaks, segments=segs, stretches=stretches, diarizer="nemotron-3-diarization"))
    return item, size


def stored_cases(data, short=False, pair=False):
    """Stored 3-hour transcripts in the data folder's recent list: the worst case (the tiny model's
    rows and 1.4 million stretches) and a meeting of real speech density, with short a 2-minute
    one, with pair a 3-hour and a 2-minute one of speech as a recogniser cuts it (150 words a
    minute, segments of 5 to 15 s, three speakers); each case's id, name, segments and stretches,
    and its file's size."""
    os.makedirs(os.path.join(data, "recent"))
    rng = random.Random(3)
    peaks = [rng.randint(60, 230) for _ in range(2400)]
    worst_segs, _ = transcript(count=120000)
    cases = {"worst": ["1765000000003", "worst.wav", worst_segs, turns(HOURS, every=(0.0055, 0.010))]}
    segs, stretches = transcript()
    cases["speech"] = ["1765000000002", "speech.wav", segs, stretches]
    if short:
        segs, stretches = transcript(hours=2 / 60, count=300)
        cases["two minutes"] = ["1765000000001", "two.wav", segs, stretches]
    if pair:
        for rid, what, hours, count in (("1765000000004", "3 hours", HOURS, WORDS), ("1765000000005", "2 minutes", 2 / 60, 300)):
            segs, stretches = transcript(seed=11, hours=hours, count=count, words=(13, 39), speakers=3)
            cases[what] = [rid, what.replace(" ", "-") + ".wav", segs, stretches]
    items = []
    for case in cases.values():
        item, size = stored_transcript(data, *case, peaks)
        items.append(item)
        case.append(size)
    with open(os.path.join(data, "recent", "index.json"), "w") as f:
        json.dump(items, f, separators=(",", ":"))
    return cases


def reopen_run(opts, figures):
    """The real program reopening 3-hour transcripts from its recent list: the worst case (the
    tiny model's rows and 1.4 million stretches) and a meeting of real speech density; from the
    click to the work screen, and to the transcript whole, through the real back end, bridge and
    page."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shell"))
    from work_window_test import tiny_program  # noqa: E402
    import webdriver  # noqa: E402
    tmp = tempfile.mkdtemp(prefix="vs-bench-reopen-")
    desktop = None
    try:
        data, _, _, env = tiny_program(tmp, {}, "short.wav")
        cases = stored_cases(data)
        figures["reopen"] = {what: {"rows": len(segs), "stretches": len(stretches), "MB": round(size / 1e6, 1), "runs": []}
                             for what, (_, _, segs, stretches, size) in cases.items()}
        desktop = webdriver.Desktop(opts.out, env, size="1280x900x24")
        for _ in range(max(1, opts.runs)):
            for what, (rid, _, _, stretches, _) in cases.items():
                with desktop.session(os.path.abspath(opts.vesmer), ("--automation",)) as session:
                    session.set_size(1200, 860)
                    session.s("POST", "/timeouts", {"script": 600000})
                    session.open("vesmer://app/index.html")
                    end = time.time() + 60
                    while not session.run("return !!document.querySelector('#recent-list .vs-row[data-recent]')"):
                        if time.time() > end:
                            raise SystemExit("no recent list")
                        time.sleep(0.2)
                    got = session.run_async(REOPEN, rid, len(stretches), timeout=600)
                    figures["reopen"][what]["runs"].append({k: round(v) for k, v in got.items()})
                    session.screenshot(os.path.join(opts.out, f"reopen-{what}.png"))
        for what, fig in figures["reopen"].items():
            runs = fig["runs"]
            print(f"reopen, {what}: {fig['rows']} rows, {fig['stretches']} stretches, {fig['MB']} MB;"
                  f" work screen {[r['screen'] for r in runs]} ms, whole {[r['whole'] for r in runs]} ms"
                  f" after the click; the audio's answer taken in {[r['audio'] for r in runs]} ms, the longest frame"
                  f" interval from the whole transcript to then {[r['audio_gap'] for r in runs]} ms")
    finally:
        if desktop:
            desktop.close()
        shutil.rmtree(tmp, ignore_errors=True)


def write_figures(opts, figures):
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


def turns_case(host, out, opts, figures):
    """The page taking in a transcript with a change of speaker every 10 to 15 ms, through the
    "done" event, open_recent's reply, and a speaker search's "finding" events and reply."""
    rng = random.Random(3)
    peaks = [rng.randint(60, 230) for _ in range(2400)]
    audio = os.path.join(os.path.abspath(opts.out), "cache", "org.vesmer.PageHost", "audio", "meeting.wav")
    figures["turns"] = {}
    for hours in (1, 3):
        segs, _ = transcript(hours=hours, count=9000 * hours)
        stretches = turns(hours)
        length = hours * 3600.0
        base = os.path.join(out, f"turns-{hours}h")
        done = {"id": 4242, "step": "done", "done": 1, "eta": 0, "duration": length, "segments": [], "peaks": [],
                "audio": None, "fps": 0, "speakers": False, "took": 500.0, "transcribed": 480.0,
                "model": "parakeet-tdt-0.6b-v3", "recent": "r1", "stretches": stretches,
                "diarizer": "nemotron-3-diarization", "problem": None}
        sizes = {"done": write_json(base + "-done.json", done)}
        stored = {"id": "r1", "path": "/m/meeting.wav", "name": "meeting.wav", "duration": length, "peaks": peaks,
                  "audio": audio, "segments": segs, "names": [], "stretches": stretches, "hidden": False,
                  "diarizer": "nemotron-3-diarization", "took": 500.0, "transcribed": 480.0, "fps": 0,
                  "model": "parakeet-tdt-0.6b-v3"}
        sizes["open_recent"] = write_json(base + "-recent.json", stored)
        sizes["find_speakers"] = write_json(base + "-found.json", {"segments": segs, "stretches": stretches,
                                                                   "diarizer": "nemotron-3-diarization"})
        # The search's progress: a hundred events, each with the turns ended since the one before.
        events = []
        per = (len(stretches) + 99) // 100
        for k in range(100):
            path = f"{base}-finding-{k}.json"
            closed = stretches[k * per:(k + 1) * per]
            last = closed[-1] if closed else stretches[-1]
            write_json(path, {"recent": "r1", "done": (k + 1) / 100, "closed": closed,
                              "open": [{"start": last["end"], "end": last["end"] + 0.5,
                                        "speaker": 1 if last["speaker"] != 1 else 2}]})
            events.append(path)
        print(f"turns, {hours} h: {len(segs)} rows, {len(stretches)} stretches; JSON of the \"done\" event"
              f" {sizes['done'] / 1e6:.1f} MB, of open_recent's reply {sizes['open_recent'] / 1e6:.1f} MB")
        host.start({"status": reply(ready_status()), "recent_list": reply([]), "open_recent": {"file": base + "-recent.json"},
                    "find_speakers": {"hold": True}, "reload_audio": reply(audio), "set_speakers": reply(None)})
        host.session.s("POST", "/timeouts", {"script": 600000})
        host.run("window.__turns = arguments[0]; window.__peaks = arguments[1];", segs, peaks)
        got = {"stretches": len(stretches), "done": [], "open_recent": [], "finding": [], "find_speakers": [],
               "running": []}
        for _ in range(max(1, opts.runs)):
            host.run(RUNNING, length, audio)
            host.run_async("await new Promise((r) => setTimeout(r, 50));")
            got["done"].append(host.run_async(TAKE_IN, "done", base + "-done.json", [], timeout=600))
            host.run(NO_FILES)
            got["open_recent"].append(host.run_async(TAKE_IN, "recent", "", [], timeout=600))
            search = host.run_async(TAKE_IN, "search", base + "-found.json", events, timeout=600)
            got["finding"].append({"events": search["events"]})
            got["find_speakers"].append(search)
            host.session.screenshot(os.path.join(out, f"turns-{hours}h.png"))
            host.run(RUNNING, length, audio)
            got["running"].append(host.run_async(RUN_EVENTS, 30, timeout=600))
            host.run(NO_FILES)
        figures["turns"][f"{hours}h"] = got
        for what in ("done", "open_recent", "find_speakers"):
            runs = got[what]
            med = lambda k: round(statistics.median(r[k] for r in runs), 1)  # noqa: E731
            print(f"  {what}: parse {med('parse')} ms, handler {med('handler')} ms, to the next frame"
                  f" {med('to_frame')} ms, longest frame gap {med('gap')} ms, settled {med('settled')} ms"
                  f" (medians of {len(runs)}; stretches kept {runs[0]['stretches']}, bar pieces {runs[0]['bar']})")
        each = [e for r in got["running"] for e in r["each"]]
        bars = [e for r in got["running"] for e in r["bars"]]
        print(f"  job events of the run with speakers, a row each: {summary(each)} ms each, of it the bar {summary(bars)} ms")
        each = [e for r in got["finding"] for e in r["events"]]
        print(f"  finding events, 100 a search: {summary(each)} ms each")
        for k in range(100):
            os.remove(f"{base}-finding-{k}.json")


# While a task runs in the page: the frames' timestamps, and the longest wait of a window call that
# the program answers on its main thread (a frozen window answers none), asked every 20 ms.
WATCH = """
const watch = () => {
  const w = {stamps: [], slowest: 0, on: true};
  const loop = () => { w.stamps.push(performance.now()); if (w.on) requestAnimationFrame(loop); };
  requestAnimationFrame(loop);
  w.pinging = (async () => {
    while (w.on) {
      const a = performance.now();
      await SHELL.window.isMaximized();
      w.slowest = Math.max(w.slowest, performance.now() - a);
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  w.end = async (from) => {
    w.on = false;
    await w.pinging;
    let gap = 0;
    for (let k = 1; k < w.stamps.length; k++) if (w.stamps[k] > from) gap = Math.max(gap, w.stamps[k] - w.stamps[k - 1]);
    return {gap, window: w.slowest};
  };
  return w;
};
"""

# The program's stored transcript opened from the recent list: until the transcript is on the work
# screen with its rows and stretches.
REAL_OPEN = NEXT_FRAME + WATCH + """
const w = watch();
await frame(); await frame();
const t0 = performance.now();
document.querySelector('#recent-list .vs-row[data-recent]').click();
while (!(viewName() === 'work' && current() && current().segments.length && current().stretches.length)) await frame();
const t1 = performance.now();
await frame();
const seen = await w.end(t0);
return {ms: t1 - t0, gap: seen.gap, window: seen.window, rows: current().segments.length,
  words: current().segments.reduce((n, s) => n + s.words.length, 0), stretches: current().stretches.length};
"""

# Save as in a format, next to the original: from the request until the toast says it is saved, the
# text's own part of that (text_of asked alone), the longest interval between two frames and the
# longest wait of a window call meanwhile.
REAL_SAVE = NEXT_FRAME + WATCH + """
const [ext] = arguments;
prefs.next_to_original = true;
prefs.times = false;
$('toast').hidden = true;
const w = watch();
await frame(); await frame();
const t0 = performance.now();
await save(ext);
const t1 = performance.now();
await frame();
const seen = await w.end(t0);
const a = performance.now();
const text = await textOf(current(), ext);
const b = performance.now();
return {ms: t1 - t0, text_of: b - a, chars: text.length, gap: seen.gap, window: seen.window,
  toast: $('toast').hidden ? null : $('toast').textContent};
"""


def spin(count, apart):
    """Processes that spin until the benchmark ends them, or an hour passes. Together they are one
    other program's work (one session: a build started from a terminal); apart, each is a session
    of its own, and the kernel's autogroup scheduling then gives every one of them as large a share
    of the machine as the program and its page together."""
    loop = ["timeout", "3600", "sh", "-c", "while :; do :; done"]
    if apart:
        return [subprocess.Popen(loop, start_new_session=True) for _ in range(count)]
    # One process group, ended as one.
    return [subprocess.Popen(loop[:2] + ["sh", "-c", f"for i in $(seq {count}); do sh -c 'while :; do :; done' & done; wait"],
                             start_new_session=True)]


@contextlib.contextmanager
def busy_machine(how):
    """With how ("one" or "apart"), four spinning processes per core for as long as the benchmark
    runs, beside the program and the page at the same priority: a machine busy with other work."""
    if not how:
        yield None
        return
    cores = len(os.sched_getaffinity(0))
    procs = spin(4 * cores, how == "apart")
    try:
        yield {"cores": cores, "spinning": 4 * cores, "sessions": how}
    finally:
        for p in procs:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGTERM)
            p.wait()


def real_fixture(opts, figures):
    """The program's data folder holding the worst case, transcribed once through the real window and
    its job events, then kept in --out for later runs; the environment the program runs in."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shell"))
    from webdriver import Desktop as WindowDesktop  # noqa: E402
    from work_window_test import long_meeting  # noqa: E402
    tmp = os.path.join(os.path.abspath(opts.out), "real")
    ready = os.path.join(tmp, "ready.json")
    if os.path.exists(ready):
        with open(ready) as f:
            kept = json.load(f)
        return kept["env"], kept["media"]
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    data, media, wav, env = long_meeting(tmp, HOURS * 60)
    desktop = WindowDesktop(opts.out, env)
    try:
        session = desktop.session(os.path.abspath(opts.vesmer), ("--automation",))
        try:
            session.s("POST", "/timeouts", {"script": 600000})
            session.open("vesmer://app/index.html")
            session.wait_for("return typeof viewName === 'function' && viewName() === 'ready'", 60)
            t0 = time.time()
            session.run("addPaths([arguments[0]])", wav)
            while time.time() < t0 + 3600:
                with contextlib.suppress(OSError, TimeoutError):
                    if session.run("return !!current() && current().step === 'done' && !!current().recentId"):
                        break
                time.sleep(1)
            figures["real_transcribed_s"] = round(time.time() - t0)
        finally:
            session.close()
    finally:
        desktop.close()
    os.remove(wav)  # the saved files go beside where it was; the stored transcript keeps its audio
    with open(ready, "w") as f:
        json.dump({"env": {k: env[k] for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME")}, "media": media},
                  f)
    return real_fixture(opts, figures)


@contextlib.contextmanager
def real_session(opts, figures):
    """The real program on the worst case's folders, its window 1200 by 860 showing the recent list;
    gives the session and the folder of the recording."""
    env_dirs, media = real_fixture(opts, figures)
    env = dict(os.environ, **env_dirs)
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shell"))
    from webdriver import Desktop as WindowDesktop  # noqa: E402
    desktop = WindowDesktop(opts.out, env, size="1280x900x24")
    try:
        session = desktop.session(os.path.abspath(opts.vesmer), ("--automation",))
        try:
            session.s("POST", "/timeouts", {"script": 900000})
            session.set_size(1200, 860)
            session.open("vesmer://app/index.html")
            session.wait_for("return !!document.querySelector('#recent-list .vs-row[data-recent]')", 60)
            yield session, media
        finally:
            session.close()
    finally:
        desktop.close()


def real_run(opts, figures):
    """The real program with the worst case: opened from the recent list, scrolled, searched, and saved
    in each format next to the original (each file's size and digest kept, to compare)."""
    got = {"open": [], "save": {}}
    with real_session(opts, figures) as (session, media):
        opened = session.run_async(REAL_OPEN, timeout=600)
        got["open"] = opened
        print(f"real, open from the recent list: {opened['rows']} rows, {opened['words']} words,"
              f" {opened['stretches']} stretches in {opened['ms']:.0f} ms; longest frame gap {opened['gap']:.0f} ms,"
              f" longest window call {opened['window']:.0f} ms")
        first = session.run_async(SCROLL, 90, 180, timeout=600)
        got["scroll"] = summary(first["intervals"])
        print(f"real, scroll 90 px a frame: frame intervals {got['scroll']}")
        # The tiny model's words are made up: its commonest word of three letters or more is sought.
        word = session.run("const n = new Map(); for (const s of current().segments) for (const w of s.words) {"
                           " const k = w.text.trim().toLowerCase(); if (/^[a-z]{3,}$/.test(k)) n.set(k, (n.get(k) || 0) + 1); }"
                           " return [...n].sort((a, b) => b[1] - a[1])[0][0];")
        got["find"] = [{"key": k["key"], "matches": k["n"], "script_ms": round(k["script"], 1),
                        "frame_ms": round(k["frame"], 1), "shown_ms": round(k["shown"], 1)}
                       for k in session.run_async(TYPE, word, timeout=600)]
        for k in got["find"]:
            print(f"real, find {k['key']!r}: {k['matches']} matches, script {k['script_ms']} ms,"
                  f" to the next frame {k['frame_ms']} ms, to its matches shown {k['shown_ms']} ms")
        t0 = time.time()
        session.run("$('only').click()")
        session.run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));",
                          timeout=600)
        got["only_ms"] = round((time.time() - t0) * 1000)
        # The rows far from sight follow a few blocks a frame.
        session.run_async("while (transcriptView.state.onlyLeft.size) await new Promise((r) => requestAnimationFrame(r));",
                          timeout=600)
        got["only_whole_ms"] = round((time.time() - t0) * 1000)
        got["scroll_only"] = summary(session.run_async(SCROLL, 90, 180, timeout=600)["intervals"])
        print(f"real, Only matches: {got['only_ms']} ms to two frames after the click, every row drawn"
              f" {got['only_whole_ms']} ms after it (WebDriver's clock); scroll with it: frame intervals"
              f" {got['scroll_only']}")
        session.run("$('only').click(); clearFind()")
        for ext in ("txt", "srt", "vtt", "md", "json"):
            runs = []
            for _ in range(max(1, opts.runs)):
                for old in os.listdir(media):
                    os.remove(os.path.join(media, old))
                r = session.run_async(REAL_SAVE, ext, timeout=600)
                saved = os.listdir(media)
                if saved:
                    with open(os.path.join(media, saved[0]), "rb") as f:
                        body = f.read()
                    r["file"] = {"name": saved[0], "bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()}
                runs.append(r)
            got["save"][ext] = runs
            med = lambda k: round(statistics.median(x[k] for x in runs))  # noqa: E731
            print(f"real, save {ext}: {med('ms')} ms to the toast (text_of alone {med('text_of')} ms), longest"
                  f" frame gap {med('gap')} ms, longest window call {med('window')} ms (medians of {len(runs)});"
                  f" {runs[0].get('file')}")
        session.screenshot(os.path.join(opts.out, "real-saved.png"))
        note_errors(session, got, "errors")
    figures["real"] = got


# A speaker search of the open transcript, as its Speakers button starts one: each "finding"
# event's drawing (showFinding, the page's clock) and from the event to the next frame; the reply
# from the reading of its JSON text to the search's end, to the next frame after it, and the
# longest interval between two frames from the reply until a second after it; the longest frame
# gap and window call over the whole search.
REAL_FIND = NEXT_FRAME + WATCH + """
const w = watch();
const f = current();
const m = {draw: [], toFrame: [], stretches: [], reply: null};
const show = showFinding;
const refresh = spkRefresh;
const parse = JSON.parse;
let drawing = -1;
let replyAt = -1;
showFinding = function (x) {
  const a = performance.now();
  try { return show.apply(this, arguments); } finally {
    if (x && x.finding) { drawing = a; m.draw.push(performance.now() - a); }
  }
};
spkRefresh = function () {
  const a = performance.now();
  try { return refresh.apply(this, arguments); } finally { if (m.reply) m.reply.refresh = performance.now() - a; }
};
JSON.parse = function (text, reviver) {
  const a = performance.now();
  const v = parse.call(JSON, text, reviver);
  if (typeof text === 'string' && text.length > 5e6 && v && Array.isArray(v.segments)) {
    replyAt = a;
    m.reply = {parse: performance.now() - a, chars: text.length};
  }
  return v;
};
const stop = SHELL.listen('finding', (p) => {
  if (drawing < 0) return;
  const from = drawing;
  drawing = -1;
  m.stretches.push(Array.isArray(p.closed) ? p.closed.length : 0);
  requestAnimationFrame((t) => m.toFrame.push(performance.now() - from));
});
await frame(); await frame();
const t0 = performance.now();
try {
  await findSpeakers(f);
  const t1 = performance.now();
  const next = await frame();
  if (m.reply) { m.reply.to_end = t1 - replyAt; m.reply.to_frame = next - replyAt; }
  const r0 = replyAt;
  await new Promise((r) => setTimeout(r, 1000));
  const seen = await w.end(t0);
  let gap = 0;
  for (let k = 1; k < w.stamps.length; k++) if (w.stamps[k] > r0) gap = Math.max(gap, w.stamps[k] - w.stamps[k - 1]);
  if (m.reply) m.reply.gap = gap;
  return {ms: t1 - t0, gap: seen.gap, window: seen.window, draw: m.draw, to_frame: m.toFrame, stretches: m.stretches,
    reply: m.reply, rows: f.segments.length, kept: f.stretches.length};
} finally {
  stop(); showFinding = show; spkRefresh = refresh; JSON.parse = parse;
}
"""


def finding_run(opts, figures):
    """The real program's worst case opened from the recent list and its speakers found again: the
    search's events and its reply as the page draws them."""
    with real_session(opts, figures) as (session, _):
        session.run_async(REAL_OPEN, timeout=600)
        session.run_async("while (!transcriptView.state.review) await new Promise((r) => setTimeout(r, 100));",
                          timeout=600)
        got = session.run_async(REAL_FIND, timeout=900)
        figures["finding"] = got
        reply = got["reply"] or {}
        print(f"finding: {len(got['draw'])} events, {max(got['stretches'] or [0])} stretches at most, search"
              f" {got['ms'] / 1000:.0f} s; drawing an event {summary(got['draw'])} ms, to the next frame"
              f" {summary(got['to_frame'])} ms; longest frame gap {got['gap']:.0f} ms, longest window call"
              f" {got['window']:.0f} ms")
        print(f"finding, the reply: {reply.get('chars', 0) / 1e6:.0f} MB read in {reply.get('parse', 0):.0f} ms,"
              f" the search's end {reply.get('to_end', 0):.0f} ms after it (redrawing {reply.get('refresh', 0):.0f} ms),"
              f" the next frame {reply.get('to_frame', 0):.0f} ms after it, longest frame gap from it"
              f" {reply.get('gap', 0):.0f} ms; {got['rows']} rows, {got['kept']} stretches")
        session.screenshot(os.path.join(opts.out, "finding.png"))
        note_errors(session, figures, "finding_errors")


# Watches the page from its load: the longest tasks (the Long Tasks API where the web view has it,
# else the gaps of a 5 ms timer), the intervals between frames, each Shift or Control key as its
# handler meets it, and each step of the open file as a frame shows it. Times on the wall clock,
# milliseconds, so that the benchmark and the program's files can be set against them.
PROBE = """
if (!window.__probe) {
  const p = window.__probe = {keys: [], gaps: [], frames: [], steps: [], longtask: null};
  const wall = () => performance.timeOrigin + performance.now();
  addEventListener('keydown', (e) => { if (e.key === 'Shift' || e.key === 'Control') p.keys.push([e.key, wall()]); }, true);
  let tick = performance.now();
  const timer = () => {
    const now = performance.now();
    if (now - tick > 12) p.gaps.push([wall(), now - tick]);
    tick = now;
    setTimeout(timer, 5);
  };
  setTimeout(timer, 5);
  let frame = performance.now();
  let step = null;
  const frames = () => {
    const now = performance.now();
    if (now - frame > 20) p.frames.push([wall(), now - frame]);
    frame = now;
    const f = typeof current === 'function' ? current() : null;
    const s = f ? f.step : null;
    if (s !== step) { p.steps.push([wall(), s]); step = s; }
    requestAnimationFrame(frames);
  };
  requestAnimationFrame(frames);
  if (window.PerformanceObserver && (PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
    p.longtask = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) p.longtask.push([performance.timeOrigin + e.startTime + e.duration, e.duration]);
    }).observe({entryTypes: ['longtask']});
  }
}
return !!window.__probe.longtask;
"""

# The file's run over, and its end shown: the probe notes a step in the frame that shows it, which
# may come after the script that first reads the step changed.
ENDED = ("return !!current() && !live(current()) &&"
         " (window.__probe.steps[window.__probe.steps.length - 1] || [])[1] === current().step")

# Takes what the probe noted so far, and starts it afresh.
PROBE_TAKE = """
const p = window.__probe;
const got = {keys: p.keys, gaps: p.gaps, frames: p.frames, steps: p.steps, longtask: p.longtask};
p.keys = []; p.gaps = []; p.frames = []; p.steps = [];
if (p.longtask) p.longtask = [];
return got;
"""

# A plain rename of the open file's first speaker, as Enter in the rename field makes it: until the
# new name shows in the transcript, and until the back end has stored it.
RENAME = NEXT_FRAME + """
const [name] = arguments;
const f = current();
const s = f.segments.map(spkOf).find((n) => n) || 1;
await frame(); await frame();
const t0 = performance.now();
rename(f, s, name);
const t1 = performance.now();
let shown = null;
for (;;) {
  const now = await frame();
  if (shown === null && $('transcript').textContent.includes(name)) shown = now - t0;
  if (shown !== null && f.kept) return {script: t1 - t0, shown, stored: performance.now() - t0};
  if (now - t0 > 600000) return {script: t1 - t0, shown, stored: null};
}
"""


class Keys:
    """Shift and Control pressed in turn on the display every `every` seconds from another thread, as
    the user's keys come while the page works; when each was sent, on the wall clock."""

    def __init__(self, env, every=0.25):
        import threading
        self.env, self.every, self.sent = env, every, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        # Pressed through the X server's test extension on a connection of this thread's own: an
        # xdotool started for each key waited to start behind a busy machine, and that wait was
        # counted as the page's.
        import ctypes
        x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            raise RuntimeError(f"no X display {self.env['DISPLAY']}")
        codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(name)) for name in (b"Shift_L", b"Control_L")]
        k = 0
        try:
            while not self.stop.wait(self.every):
                self.sent.append(("Shift" if k % 2 == 0 else "Control", time.time() * 1000))
                for down in (1, 0):
                    xtst.XTestFakeKeyEvent(display, codes[k % 2], down, 0)
                x11.XFlush(display)
                k += 1
        finally:
            x11.XCloseDisplay(display)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def delays(sent, seen):
    """Each key sent matched with its handler's run (in order, per key): the delays in ms."""
    out = []
    for name in ("Shift", "Control"):
        a = [t for k, t in sent if k == name]
        b = [t for k, t in seen if k == name]
        out += [y - x for x, y in zip(a, b)]
    return out


class Turns:
    """The web process's main-loop turns, traced by perf: a turn runs from one poll's return to the
    next poll, and is all that a key waits behind once it has reached the process. Each with the main
    thread's processor time in it (a sample every 0.5 ms), which tells its own work from the time the
    machine gave to others. Needs perf and leave to trace another process (root, or
    kernel.perf_event_paranoid at -1)."""

    def __init__(self, out, pid):
        self.path = os.path.join(out, "turns.perf")
        self.pid = pid
        # perf's clock is the monotonic one; the phases are on the wall clock.
        self.offset = time.time() * 1000 - time.monotonic() * 1000
        self.proc = subprocess.Popen(["perf", "record", "-q", "-k", "mono", "-e", "cpu-clock/period=500000/",
                                      "-e", "syscalls:sys_enter_poll", "-e", "syscalls:sys_exit_poll",
                                      "-p", str(pid), "-o", self.path], stdout=subprocess.DEVNULL)
        self.turns = None

    def stop(self):
        """The turns of the process's main thread: (start, end, processor ms), wall-clock ms."""
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(timeout=120)
        if not os.path.exists(self.path):
            raise SystemExit(f"perf traced nothing (exit {code}): it needs leave to trace another process")
        text = subprocess.run(["perf", "script", "-i", self.path, "-F", "tid,time,event", "--tid", str(self.pid)],
                              capture_output=True, text=True, check=True).stdout
        self.turns, out, samples = [], None, 0
        for line in text.splitlines():
            parts = line.split()
            if len(parts) < 3:
                continue
            at, event = float(parts[1].rstrip(":")) * 1000 + self.offset, parts[2]
            if event.startswith("syscalls:sys_exit_poll"):
                out, samples = at, 0
            elif event.startswith("syscalls:sys_enter_poll"):
                if out is not None:
                    self.turns.append((out, at, samples * 0.5))
                out = None
            elif event.startswith("cpu-clock"):
                samples += 1
        os.remove(self.path)

    def within(self, t0, t1):
        """The longest turns that ended between t0 and t1: [ms, processor ms] each, and how many took
        over 50 ms."""
        got = sorted(((b - a, c) for a, b, c in self.turns if t0 <= b <= t1), reverse=True)
        return {"longest": [[round(w), round(c)] for w, c in got[:5]], "over_50ms": sum(1 for w, _ in got if w > 50)}


class Live:
    """The probe's figures per phase of the benchmark."""

    def __init__(self, session, env):
        self.session, self.env, self.phases, self.spans = session, env, {}, []

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30).stdout

    def window(self):
        """The program's window and its place and size on the screen, or None."""
        found = self.xdo("search", "--onlyvisible", "--name", "^vesmer$").split()
        if not found:
            return None
        return found[0], {k: int(v) for k, v in (line.split("=", 1) for line in
                                                  self.xdo("getwindowgeometry", "--shell", found[0]).split())
                          if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def focus(self):
        """The window given the keyboard as a click gives it, in its corner, where the start screen
        has nothing."""
        got = self.window()
        if not got:
            return False
        # Whole on the screen, for the clicks through the display to come where they are aimed.
        self.xdo("windowmove", "--sync", got[0], "0", "0")
        shape = self.window()[1]
        self.xdo("mousemove", str(shape["X"] + shape["WIDTH"] - 4), str(shape["Y"] + shape["HEIGHT"] - 4), "click", "1")
        sent = time.time()
        self.xdo("key", "Shift_L")
        seen = self.session.wait_for("return window.__probe.keys.length > 0", 30)
        self.session.run(PROBE_TAKE)
        return bool(seen) and time.time() > sent

    def click(self, x, y):
        """A click of the mouse through the display at (x, y) of the page, as a user's click comes:
        one trip through the web process (a WebDriver action waits for it at each of its steps).
        The page's place on the screen is read once, from where the pointer shows in the page."""
        if not hasattr(self, "origin"):
            self.session.run("window.__at = null; addEventListener('mousemove', (e) => {"
                             " window.__at = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);")
            shape = self.window()[1]
            for d in (7, 9):
                self.xdo("mousemove", str(shape["X"] + d), str(shape["Y"] + d))
            if not self.session.wait_for("return !!window.__at", 30):
                raise SystemExit("the pointer never showed in the page")
            self.origin = self.session.run("return window.__at")
        sent = time.time() * 1000
        self.xdo("mousemove", str(round(self.origin[0] + x)), str(round(self.origin[1] + y)), "click", "1")
        return sent

    @contextlib.contextmanager
    def phase(self, name):
        """Keys sent while the body runs; then the longest task, the frames and the keys' delays."""
        self.session.run(PROBE_TAKE)
        t0 = time.time() * 1000
        with Keys(self.env) as keys:
            yield
        t1 = time.time() * 1000
        # Every key sent is seen once the page is free again.
        self.session.wait_for(f"return window.__probe.keys.length >= {len(keys.sent)}", 30)
        got = self.session.run(PROBE_TAKE)
        within = lambda rows: [v for at, v in rows if t0 <= at <= t1 + 2000]  # noqa: E731
        lag = delays(keys.sent, got["keys"])
        fig = {"ms": round(t1 - t0), "longest_task_ms": round(max(within(got["longtask"] or got["gaps"]), default=0)),
               "longest_frame_ms": round(max(within(got["frames"]), default=0)),
               "input_delay_ms": summary(lag), "keys_sent_seen": [len(keys.sent), len(got["keys"])], "steps": got["steps"]}
        self.phases.setdefault(name, []).append(fig)
        self.spans.append((name, fig, t0, t1 + 2000))
        print(f"live, {name}: {fig['ms']} ms; longest task {fig['longest_task_ms']} ms, longest frame"
              f" {fig['longest_frame_ms']} ms, input delay {fig['input_delay_ms']} (keys sent and seen {fig['keys_sent_seen']})")
        self.last = fig


def live_run(opts, figures):
    """The real program as its user meets it, every phase watched for the page's longest task and its
    input delay: the worst case reopened from the recent list, a speaker renamed on it, Find on it key by
    key; a real-density 3-hour transcript scrolled against a 2-minute one, taken in turn, and left alone
    once open while the page makes it ready around the view; a pair of them
    cut as a recogniser cuts speech, scrolled in turn four times a run; a 20-minute
    recording with speakers transcribed to its end (from the back end's storing to "done" shown);
    and a 3-hour one stopped soon after it starts, and while it is still read (from the click to "Stopped"
    shown)."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shell"))
    from work_window_test import long_meeting, place  # noqa: E402
    import webdriver  # noqa: E402
    tmp = tempfile.mkdtemp(prefix="vs-bench-live-")
    desktop = None
    turns = None
    got = {"reopen": [], "rename": [], "find": [], "scroll": [], "rest": [], "scroll_pair": [], "done": [], "stop": [],
           "stop_reading": []}
    try:
        data, media, long_wav, env = long_meeting(tmp, HOURS * 60)
        # GStreamer's list of plug-ins kept from run to run, as a user's machine keeps it: built
        # afresh, it is a task of about 100 ms in the page at rest, the first time the page asks
        # about media (once a machine, here the first run with this --out).
        env["GST_REGISTRY_1_0"] = os.path.join(os.path.abspath(opts.out), "gstreamer-registry.bin")
        short_wav = os.path.join(media, "twenty minutes.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", short_wav, "synth", "2", "whitenoise",
                        "vol", "0.6", "pad", "0", "1", "repeat", str(20 * 20 - 1)], check=True)
        cases = stored_cases(data, short=True, pair="scroll-pair" in opts.phases.split(","))
        ids = {what: c[0] for what, c in cases.items()}
        desktop = webdriver.Desktop(opts.out, env, size="1280x900x24")
        with desktop.session(os.path.abspath(opts.vesmer), ("--automation",)) as session:
            session.set_size(1200, 860)
            session.s("POST", "/timeouts", {"script": 900000})
            session.open("vesmer://app/index.html")
            home = "return viewName() === 'ready' && !!document.querySelector('#recent-list .vs-row[data-recent]')"
            if not session.wait_for(home, 120):
                raise SystemExit("no recent list")
            got["longtask_api"] = session.run(PROBE)
            live = Live(session, desktop.env)
            if opts.turns:
                found = desktop.web_processes(desktop.driver.pid)
                if not found:
                    raise SystemExit("no web process to trace")
                turns = Turns(os.path.abspath(opts.out), max(found))
            got["focused"] = live.focus()
            with live.phase("at rest"):
                time.sleep(3)

            def go_home():
                session.run("goHome()")
                session.wait_for(home, 120)

            word = None
            phases = set(opts.phases.split(","))
            for run in range(max(1, opts.runs) if phases & {"reopen", "rename", "find", "scroll"} else 0):
                with live.phase("reopen worst"):
                    r = session.run_async(REOPEN, ids["worst"], len(cases["worst"][3]), timeout=900)
                got["reopen"].append(dict({k: round(v) for k, v in r.items()}, **live.last))
                print(f"live, reopen worst: work screen {r['screen']:.0f} ms, whole {r['whole']:.0f} ms after the click")
                session.run_async("while (!transcriptView.state.review) await new Promise((r) => setTimeout(r, 50));",
                                  timeout=900)
                if "rename" in phases:
                    with live.phase("rename on worst"):
                        r = session.run_async(RENAME, f"Renamed {run}", timeout=900)
                    got["rename"].append(dict({k: round(v) if v is not None else None for k, v in r.items()}, **live.last))
                    print(f"live, rename on worst: shown {r['shown']} ms, stored {r['stored']} ms after it began")
                if word is None and "find" in phases:
                    word = session.run(
                        "const n = new Map(); for (const s of current().segments) for (const w of s.words) {"
                        " const k = w.text.trim().toLowerCase(); if (/^[a-z]{3,}$/.test(k)) n.set(k, (n.get(k) || 0) + 1); }"
                        " return [...n].sort((a, b) => b[1] - a[1])[0][0];")
                if "find" in phases:
                    with live.phase("find on worst"):
                        keys = session.run_async(TYPE, word, timeout=900)
                    got["find"].append(dict(typed=[{"key": k["key"], "matches": k["n"], "frame_ms": round(k["frame"]),
                                                    "shown_ms": round(k["shown"])} for k in keys], **live.last))
                    print(f"live, find {word!r} on worst, to the next frame per key: {[round(k['frame']) for k in keys]} ms,"
                          f" to its matches shown: {[round(k['shown']) for k in keys]} ms")
                    session.run("clearFind()")
                go_home()
                if "scroll" not in phases:
                    continue
                # The same scrolling over both, one right after the other.
                pair = {}
                for what in ("speech", "two minutes"):
                    with live.phase(f"scroll {what}"):
                        session.run_async(REOPEN, ids[what], len(cases[what][3]), timeout=900)
                        pair[what] = summary(session.run_async(SCROLL, 8, 120, timeout=900)["intervals"])
                    go_home()
                got["scroll"].append(pair)
                print(f"live, scroll 8 px a frame: real density {pair['speech']}, two minutes {pair['two minutes']}")
            # The real-density transcript opened and left alone while the page makes it ready around the view.
            for run in range(max(1, opts.runs) if "rest" in phases else 0):
                session.run_async(REOPEN, ids["speech"], len(cases["speech"][3]), timeout=900)
                with live.phase("rest after open"):
                    r = session.run_async(RESTED, timeout=900)
                got["rest"].append(dict(r, **live.last))
                print(f"live, rest after open: its idle work began {r['began']:.0f} ms after the transcript was whole and"
                      f" ended {r['ended']:.0f} ms after it" if r["ended"] is not None else "live, rest after open: still going after 60 s")
                go_home()
            # A 3-hour and a 2-minute transcript of the same density, each opened and scrolled in turn a few
            # times, so that both meet the machine as it is at the same moment.
            for run in range(max(1, opts.runs) if "scroll-pair" in phases else 0):
                pair, turned = {"3 hours": [], "2 minutes": []}, {}
                for _ in range(4):
                    for what in pair:
                        with live.phase(f"scroll pair, {what}"):
                            session.run_async(REOPEN, ids[what], len(cases[what][3]), timeout=900)
                            r = session.run_async(SCROLL, 8, 60, True, timeout=900)
                        pair[what] += r["intervals"]
                        turned[what] = {"rows": len(cases[what][2]), "height_px": r["height"], "turns": r["turns"]}
                        go_home()
                fig = dict({what: summary(v) for what, v in pair.items()}, transcripts=turned)
                fig["ratio"] = {k: round(fig["3 hours"][k] / fig["2 minutes"][k], 2) for k in ("median", "p95")}
                got["scroll_pair"].append(fig)
                print(f"live, scroll pair, 8 px a frame in turn: 3 hours {fig['3 hours']}, 2 minutes {fig['2 minutes']};"
                      f" ratio {fig['ratio']}; {turned}")
            for run in range(max(1, opts.runs) if "done" in phases else 0):
                with live.phase("transcribe to done"):
                    session.run("addPaths([arguments[0]])", short_wav)
                    session.wait_for(ENDED, 3600)
                steps = live.last["steps"]
                shown = next((at for at, s in steps if s == "done"), None)
                index = os.path.join(data, "recent", "index.json")
                stored = os.stat(index).st_mtime_ns / 1e6
                fig = dict(live.last, done_after_store_ms=round(shown - stored) if shown else None)
                got["done"].append(fig)
                print(f"live, \"done\" shown {fig['done_after_store_ms']} ms after the back end stored the transcript")
                go_home()
            def stop_at(phase, when):
                """The 3-hour recording started and Stop clicked once `when` holds: the click to the end shown."""
                with live.phase(phase):
                    session.run("addPaths([arguments[0]])", long_wav)
                    session.wait_for(f"return !!current() && {when}", 3600)
                    at = session.run("return [current().step, current().done]")
                    # Timed from the press: where the button is, read first, is the benchmark's own
                    # question, which waits for the busy page as no click does.
                    x, y = place(session, "#stop")
                    sent = live.click(x, y)
                    session.wait_for(ENDED, 3600)
                steps = live.last["steps"]
                end = next(((at_, s) for at_, s in steps if at_ > sent and s in ("stopped", "done", "error")), None)
                fig = dict(live.last, clicked_at=at[1], clicked_in=at[0], ended=end[1] if end else None,
                           stopped_after_click_ms=round(end[0] - sent) if end else None)
                print(f"live, Stop clicked in {at[0]} at {at[1]:.1%}: {fig['ended']} shown"
                      f" {fig['stopped_after_click_ms']} ms after the click")
                go_home()
                return fig

            for run in range(max(1, opts.runs) if "stop" in phases else 0):
                got["stop"].append(stop_at("stop", "current().step === 'transcribing' && current().done > 0.02"))
            # While the file is still read, before any model is loaded.
            for run in range(max(1, opts.runs) if "stop-reading" in phases else 0):
                got["stop_reading"].append(stop_at("stop while reading", "current().step === 'reading'"))
            note_errors(session, got, "errors")
        if turns:
            turns.stop()
            for k, (name, fig, t0, t1) in enumerate(live.spans):
                # Up to the next phase's start: what a phase leaves behind it is its own.
                fig["turns"] = turns.within(t0, min([t1] + [s[2] for s in live.spans[k + 1:k + 2]]))
                print(f"live, {name}: the web process's longest turns (ms, processor ms) {fig['turns']['longest']},"
                      f" {fig['turns']['over_50ms']} over 50 ms")
        got["phases"] = live.phases
    finally:
        if turns and turns.turns is None:
            turns.proc.kill()
        if desktop:
            desktop.close()
        shutil.rmtree(tmp, ignore_errors=True)
    figures["live"] = got


def summary(values):
    v = sorted(values)
    if not v:
        return {}
    q = lambda p: v[min(len(v) - 1, int(p * len(v)))]  # noqa: E731
    return {"n": len(v), "median": round(statistics.median(v), 1), "p95": round(q(0.95), 1),
            "max": round(v[-1], 1), "over_17ms": sum(1 for x in v if x > 17.5)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", required=True, help="the page host (build/tests/page/vesmer-page-host)")
    ap.add_argument("--out", default="/tmp/vesmer-page-bench")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--runs", type=int, default=3, help="opens measured (the first is reported apart)")
    ap.add_argument("--only", choices=["meeting", "turns", "filling", "real", "reopen", "finding", "live"], help="run one"
                    " case: the 3-hour meeting, the transcripts with a change of speaker every few milliseconds, a"
                    " transcript filling as it is transcribed, the real program's worst case, the real program"
                    " reopening generated 3-hour transcripts from its recent list, or the real program finding the"
                    " speakers of its worst case again, or the real program as its user meets it, watched for the page's longest"
                    " task and input delay (the last four need --vesmer)")
    ap.add_argument("--vesmer", help="the program (build/src/main/vesmer), for its worst case and reopening")
    ap.add_argument("--busy", nargs="?", const="one", choices=["one", "apart"],
                    help="four spinning processes per core while it runs: as one other program's work (one, the"
                    " default), or each in a session of its own (apart)")
    ap.add_argument("--turns", action="store_true",
                    help="with --only live, also the web process's main-loop turns per phase, traced by perf (needs"
                    " root, or kernel.perf_event_paranoid at -1)")
    ap.add_argument("--phases", default="reopen,rename,find,scroll,rest,scroll-pair,done,stop,stop-reading",
                    help="the live case's phases to run, by comma (the reopen always runs before rename and find)")
    opts = ap.parse_args()
    os.makedirs(opts.out, exist_ok=True)
    with busy_machine(opts.busy) as busy:
        figures = {"busy": busy, "load": os.getloadavg()}
        try:
            return cases(opts, figures)
        finally:
            figures["load_after"] = os.getloadavg()
            print(f"load average at the start {figures['load']}, at the end {figures['load_after']}")


def cases(opts, figures):
    if opts.only in ("turns", "filling", "real", "reopen", "finding", "live"):
        {"turns": turns_run, "filling": filling_run, "real": real_run, "reopen": reopen_run,
         "finding": finding_run, "live": live_run}[opts.only](opts, figures)
        return write_figures(opts, figures)
    cache = os.path.join(os.path.abspath(opts.out), "cache")
    audio = os.path.join(cache, "org.vesmer.PageHost", "audio", "meeting.wav")
    # As long as the meeting: a seek past the end of a shorter one ends playback there, and the
    # playhead, Find's place, jumps to the end of the transcript.
    silence(audio, HOURS * 3600)

    segs, stretches = transcript()
    words = sum(len(s["words"]) for s in segs)
    turns = sum(1 for i, s in enumerate(segs) if i == 0 or segs[i - 1]["speaker"] != s["speaker"])
    rng = random.Random(3)
    peaks = [rng.randint(60, 230) for _ in range(4000)]
    record = {"segments": segs, "stretches": stretches, "peaks": peaks, "audio": audio}
    figures["transcript"] = {"seconds": HOURS * 3600, "rows": len(segs), "words": words, "speakers": SPEAKERS,
                             "turns": turns}
    print(f"transcript: {len(segs)} rows, {words} words, {SPEAKERS} speakers, {turns} turns")

    with page_host(opts, dict(os.environ, XDG_CACHE_HOME=cache)) as host:
        host.start({"status": reply(ready_status())})
        host.run(STAGE, record)
        # The machine's own pace: frames of the page at rest, before the transcript.
        figures["idle"] = summary(host.run_async(IDLE, 120, timeout=600))
        print(f"at rest: frame intervals {figures['idle']}")
        opens = [host.run_async(OPEN, timeout=600) for _ in range(max(1, opts.runs))]
        figures["open"] = {"rows": opens[0]["rows"], "elements": opens[0]["elements"],
                           "script_ms": [round(o["script"], 1) for o in opens],
                           "frame_ms": [round(o["frame"], 1) for o in opens]}
        print(f"open: {opens[0]['rows']} rows drawn, {opens[0]['elements']} elements in the transcript;"
              f" script {figures['open']['script_ms']} ms, to the next frame {figures['open']['frame_ms']} ms")
        host.wait_for("return playable(current())", 10)
        host.session.screenshot(os.path.join(opts.out, "open.png"))

        first = host.run_async(SCROLL, 90, 180, timeout=600)
        figures["scroll"] = summary(first["intervals"])
        figures["scroll_after_open_ms"] = round(first["since"])
        print(f"scroll, 90 px a frame, {figures['scroll_after_open_ms']} ms after the open's frame: frame intervals"
              f" {figures['scroll']}")
        follow = host.run_async(FOLLOW, 8, 240, 1200, timeout=600)
        figures["follow"] = dict(summary(follow["intervals"]), work=summary(follow["work"]),
                                 scrolled_frames=follow["scrolls"])
        print(f"follow at 8x: frame intervals {summary(follow['intervals'])}, showTime {summary(follow['work'])}")

        figures["find"] = {}
        for word in ["the", "that", "t"]:
            keys = host.run_async(TYPE, word, timeout=600)
            figures["find"][word] = [{"key": k["key"], "matches": k["n"], "script_ms": round(k["script"], 1),
                                      "frame_ms": round(k["frame"], 1), "shown_ms": round(k["shown"], 1)} for k in keys]
            for k in figures["find"][word]:
                print(f"find {k['key']!r}: {k['matches']} matches, script {k['script_ms']} ms,"
                      f" to the next frame {k['frame_ms']} ms, to its matches shown {k['shown_ms']} ms")
        host.session.screenshot(os.path.join(opts.out, "find.png"))
        steps = host.run_async(STEP, 30, timeout=600)
        figures["find_step"] = {"script": summary([s["script"] for s in steps]),
                                "frame": summary([s["frame"] for s in steps])}
        print(f"Enter to the next match: script {figures['find_step']['script']},"
              f" frame {figures['find_step']['frame']}")
        figures["scroll_find"] = summary(host.run_async(SCROLL, 90, 180, timeout=600)["intervals"])
        print(f"scroll with {figures['find']['t'][-1]['matches']} matches marked: frame intervals"
              f" {figures['scroll_find']}")
        host.run("$('only').click()")
        figures["scroll_only"] = summary(host.run_async(SCROLL, 90, 180, timeout=600)["intervals"])
        print(f"scroll with Only matches: frame intervals {figures['scroll_only']}")
        host.session.screenshot(os.path.join(opts.out, "only.png"))
        # Opened again and left alone until the page has made the transcript around the view ready: what a
        # reader who looks a few seconds before scrolling or playing meets. Then a second pass.
        host.run_async(OPEN, timeout=600)
        ready = host.run_async(READY, timeout=600)
        figures["ready"] = {"ms": round(ready["ms"]), "frames": ready["frames"], "gap_ms": round(ready["gap"]), "bare_rows": ready["bare"], "empty_blocks": ready["empty"],
                            "unmeasured_blocks": ready["unmeasured"],
                            "elements": ready["elements"]}
        print(f"made ready while idle: {figures['ready']['ms']} ms after the open's frame in {ready['frames']} frames,"
              f" longest frame gap {figures['ready']['gap_ms']} ms, {ready['bare']} rows left bare,"
              f" {ready['empty']} blocks left empty,"
              f" {ready['unmeasured']} blocks unmeasured, {ready['elements']} elements in the transcript")
        figures["scroll_idle"] = summary(host.run_async(SCROLL, 90, 180, timeout=600)["intervals"])
        print(f"scroll after the page was idle until ready: frame intervals {figures['scroll_idle']}")
        figures["scroll_again"] = summary(host.run_async(SCROLL, 90, 180, timeout=600)["intervals"])
        print(f"scroll, second pass: frame intervals {figures['scroll_again']}")
        # Find and Only matches over the transcript made ready: more rows whole, more elements.
        keys = host.run_async(TYPE, "the", timeout=600) + host.run_async(TYPE, "t", timeout=600)
        figures["find_ready"] = [{"key": k["key"], "matches": k["n"], "script_ms": round(k["script"], 1),
                                  "frame_ms": round(k["frame"], 1)} for k in keys]
        for k in figures["find_ready"]:
            print(f"made ready, find {k['key']!r}: {k['matches']} matches, script {k['script_ms']} ms,"
                  f" to the next frame {k['frame_ms']} ms")
        host.run("$('only').click()")
        figures["scroll_only_ready"] = summary(host.run_async(SCROLL, 90, 180, timeout=600)["intervals"])
        print(f"made ready, scroll with Only matches: frame intervals {figures['scroll_only_ready']}")
        host.run_async(OPEN, timeout=600)
        host.run_async(READY, timeout=600)
        follow = host.run_async(FOLLOW, 8, 240, 1200, timeout=600)
        figures["follow_idle"] = dict(summary(follow["intervals"]), work=summary(follow["work"]),
                                      scrolled_frames=follow["scrolls"])
        print(f"follow at 8x after the page was idle until ready: frame intervals {summary(follow['intervals'])},"
              f" showTime {summary(follow['work'])}")
        # The floor: the same scrolling over a transcript of 40 rows.
        host.run("window.__bench = Object.assign({}, window.__bench, {segments: window.__bench.segments.slice(0, 40)})")
        host.run_async(OPEN, timeout=600)
        figures["scroll_short"] = summary(host.run_async(SCROLL, 10, 120, timeout=600)["intervals"])
        print(f"scroll, a transcript of 40 rows, 10 px a frame: frame intervals {figures['scroll_short']}")
        note_errors(host.session, figures, "errors")
    if opts.only != "meeting":
        turns_run(opts, figures)
        filling_run(opts, figures)
        if opts.vesmer:
            real_run(opts, figures)
            reopen_run(opts, figures)
    return write_figures(opts, figures)


if __name__ == "__main__":
    sys.exit(main())
