#!/usr/bin/python3
"""The work screen against a scripted back end: its modes, the transcript as it fills, the
waveform strip's ranges and bars, playback of a real WAV through the loopback audio server, and
following the playhead.

    work_test.py --host PAGE_HOST --out DIR
"""
import json
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import HOLD, TO_ROW, WHEEL, case, check, ready_status, reply, run_cases  # noqa: E402
from webdriver import wait_until  # noqa: E402

OUT = sys.argv[sys.argv.index("--out") + 1] if "--out" in sys.argv else "/tmp/work_test"
CACHE = os.path.join(os.path.abspath(OUT), "cache")
AUDIO = os.path.join(CACHE, "org.vesmer.PageHost", "audio")

# What a job's event carries, by the file record's member that takes it.
CARRIED = {"step": "step", "done": "done", "eta": "eta", "duration": "duration", "segments": "segments",
           "peaks": "peaks", "audio": "audio", "fps": "fps", "took": "took", "transcribed": "transcribed",
           "model": "model", "recentId": "recent", "stretches": "stretches", "diarizer": "diarizer",
           "problem": "problem", "diarizing": "speakers"}

# Runs THEN once, right after the page has taken in the job's event that brings the file to its
# step, in the same task: nothing idle runs between. Its result goes to window.__vsOpened.
ON_STEP = """
const [id, step] = arguments;
window.__vsOpened = undefined;
const stop = SHELL.listen('job', (j) => {
  if (j.id !== id || j.step !== step) return;
  stop();
  window.__vsOpened = (() => { THEN })();
});
"""


def let_go(host):
    """The jobs the host still holds end: one still running stops, and each request is answered,
    so that the next file handed over is transcribed at once."""
    held = host.__dict__.setdefault("held", {})
    for id, call in list(held.items()):
        if host.run("const f = fileById(arguments[0]); return !!f && live(f)", id):
            host.emit("job", job(id, "stopped"))
        host.settle(call, None)
        del held[id]


def emit_job(host, event):
    """The host's "job" event, its text read from a file: a long transcript's rows cross to the
    page once, as the back end sends them."""
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, "job.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(event, f)
    host.emit_file("job", path)


def open_file(host, rec, then=None, answer=True):
    """The file `rec` describes (a path and the members a job's events give a file) on the work
    screen as the host brings it there: handed over by a second launch, then its job's "job"
    events that bring it to rec's step with the rest of rec (a finished job's transcript comes
    whole in its "done"). The host answers the request of a job that has ended unless
    `answer` is false; the jobs before are let go first. A step of "waiting" hands the file over
    only, leaving the jobs before as they are: a file waits while a request before it is out.
    `then`, a script, runs as the last event is taken in (see ON_STEP). Returns the file's id."""
    rec = dict(rec)
    path = rec.pop("path")
    state = rec.get("step", "waiting")
    unknown = set(rec) - set(CARRIED)
    if unknown:
        raise ValueError(f"no job event carries {sorted(unknown)}")
    if state != "waiting":
        let_go(host)
    host.host("host.script", {"commands": {"existing": reply([path]), "transcribe": HOLD}})
    before = len(host.calls())
    host.emit("open", [path])
    if state == "waiting":
        until(host, f"{path} handed over waits on the work screen",
              "const f = current(); return viewName() === 'work' && !!f && f.path === arguments[0] && f.step === 'waiting'",
              10, path)
        return host.run("return current().id")
    def asked():
        calls = host.calls()
        return [k for k in range(before, len(calls)) if calls[k]["name"] == "transcribe"
                and calls[k]["args"]["path"] == path][:1]
    found = wait_until(asked)
    if not found:
        raise RuntimeError(f"{path} handed over was not transcribed: {host.names()[before:]}")
    call = found[0]
    id = host.calls()[call]["args"]["id"]
    host.__dict__.setdefault("held", {})[id] = call
    # The page shows the file being read as it asks for the job.
    if state == "reading":
        host.emit("job", job(id, "reading"))
    carried = {CARRIED[k]: v for k, v in rec.items() if k not in ("step", "problem")}
    if state in ("transcribing", "stopped"):
        # Progress comes with the job's transcribing events; a stop ends it where it is.
        if then and state == "transcribing":
            host.run(ON_STEP.replace("THEN", then), id, state)
        emit_job(host, job(id, "transcribing", **carried))
    if then and state != "transcribing":
        host.run(ON_STEP.replace("THEN", then), id, state)
    if state == "done":
        emit_job(host, job(id, state, **carried))
    elif state in ("stopped", "error"):
        host.emit("job", job(id, state, problem=rec.get("problem")))
    if answer and state in ("done", "stopped", "error"):
        host.settle(call, None)
        del host.held[id]
    # The page draws a file's screen as it takes in its event: not waiting for the idle work after.
    until(host, f"{path} is shown at its step",
          "const f = current(); return viewName() === 'work' && !!f && f.id === arguments[0] && f.step === arguments[1]",
          10, id, state)
    return id


def open_stored(host, rec):
    """The stored transcript `rec` describes, with what only a stored one carries (its speakers'
    names, whether they are hidden), on the work screen as a user opens it: its job finishes as
    open_file brings it and is stored under rec's recentId ("r1" if none), then Back, and its
    row of the recent list is clicked. Returns the file's id."""
    rec = dict(rec)
    kept = {k: rec.pop(k) for k in ("names", "hidden") if k in rec}
    rid = rec.setdefault("recentId", "r1")
    path = rec["path"]
    name = path.rsplit("/", 1)[-1]
    stored = {"id": rid, "path": path, "name": name, "duration": rec.get("duration"), "peaks": rec.get("peaks"),
              "audio": rec.get("audio"), "segments": rec.get("segments", []), "stretches": rec.get("stretches", []),
              "diarizer": rec.get("diarizer", ""), "took": rec.get("took", 0), "transcribed": rec.get("transcribed", 0),
              "fps": rec.get("fps", 0), "model": rec.get("model", ""), "names": [], "hidden": False}
    stored.update(kept)
    item = {"id": rid, "path": path, "name": name, "duration": rec.get("duration") or 0, "finished": 1700000000,
            "took": stored["took"], "transcribed": stored["transcribed"], "model": stored["model"], "fps": stored["fps"],
            "size": 1, "modified": 1}
    host.host("host.script", {"commands": {"recent_list": reply([item]), "open_recent": reply(stored)}})
    open_file(host, dict(rec, step="done"))
    host.click("#back")
    until(host, "Back shows the start screen with the stored transcript in its recent list",
          "return viewName() === 'ready' && !!document.querySelector(`#recent-list .vs-row[data-recent=\"${arguments[0]}\"]`)",
          10, rid)
    host.click(f'#recent-list .vs-row[data-recent="{rid}"]')
    until(host, "the stored transcript opens from the recent list",
          "const f = current(); return viewName() === 'work' && !!f && f.recentId === arguments[0] && !f.coming", 10, rid)
    host.idle()
    return host.run("return current().id")

def step(host, state, **keys):
    """The file shown moves on to `state` as the host's "job" event for it says, and the page settles."""
    host.emit("job", job(host.run("return current().id"), state, **keys))
    host.idle()


# What the player was doing, told beside a condition never met.
PLAYER = """const a = $('audio'); return {paused: a.paused, seeking: a.seeking, ready: a.readyState, net: a.networkState,
time: a.currentTime, playing: player.playing, pending: player.pendingStart, revived: player.revived};"""


def until(host, what, script, timeout=10, *args):
    """Waits for a condition of the page (given args); a condition never met fails as `what`."""
    met = bool(host.wait_for(script, timeout, *args))
    check(what, met, script if met else [script, host.run(PLAYER)])


def searched(host, what="the search is done"):
    """Waits for the search under way to end: one over a long transcript, or one just opened, goes
    in slices, more of them on a busy machine."""
    until(host, what, "return !search.job", 60)


def seg(start, end, text, words=None):
    if words is None:
        words, at = [], start
        parts = text.split(" ")
        step = (end - start) / len(parts)
        for w in parts:
            words.append({"start": round(at, 3), "end": round(at + step, 3), "text": w})
            at += step
    return {"start": start, "end": end, "text": text, "words": words, "speaker": 0}


SEGS = [seg(0.5, 3.0, "Hello there, this is a test."), seg(3.2, 6.0, "The <b>cat</b> & the dog."),
        seg(6.5, 9.5, "New York is big."), seg(10.0, 11.5, "Goodbye.")]
PEAKS = [int(128 + 100 * math.sin(i / 40.0)) for i in range(2400)]


@case
def strip_tables(host, out):
    host.start({"status": reply(ready_status())})
    ranges = [
        ("constant 200, four minutes", [200] * 2400, 240, [200, 216]),
        ("constant 200, three hours", [200] * 2400, 10800, [184, 200]),
        ("constant 50, four minutes", [50] * 2400, 240, [50, 66]),
        ("constant 50, three hours", [50] * 2400, 10800, [50, 66]),
        ("three hours, the last 400 quieter", [220] * 2000 + [150] * 400, 10800, [134, 220]),
        ("five minutes keeps its 10th percentile", [220] * 2000 + [150] * 400, 300, [150, 220]),
        ("length unknown", [220] * 2000 + [150] * 400, 0, [134, 220]),
        ("one value", [90], 10, [90, 106]),
        ("quiet stretches are silence, not a floor", [200] * 1200 + [40] * 1200, 10800, [40, 200]),
    ]
    for name, peaks, seconds, want in ranges:
        got = host.run("return rangeOf(arguments[0], arguments[1])", peaks, seconds)
        check(f"range: {name}", got == want, got)

    bars = host.run("""
      const el = document.createElement('span'); el.className = 'vs-wave'; document.body.append(el);
      const out = [];
      for (const [w, peaks] of arguments[0]) {
        el.style.width = w + 'px';
        drawWave(el, peaks, 0.5, 100);
        const vs = [...waves.get(el).levels];
        const hs = [...el.querySelectorAll('i')].map((b) => b.getBoundingClientRect().height);
        out.push({n: vs.length, idle: el.classList.contains('is-idle'), first: vs[0], head: el.lastElementChild.style.left,
                  ons: el.querySelectorAll('i.on').length, heights: [Math.min(...hs), Math.max(...hs)]});
      }
      el.remove();
      return out;""", [[800, list(range(2400))], [1, [10, 20]], [7500, list(range(2400))], [300, []], [300, None]])
    check("800 px of strip draws 267 bars", bars[0]["n"] == 267 and not bars[0]["idle"], bars[0])
    check("the bars stand from 3 px to 4 px short of the strip's 64", bars[0]["heights"] == [3, 60], bars[0]["heights"])
    check("a strip 1 px wide still draws one bar", bars[1]["n"] == 1, bars[1])
    check("7,500 px draws 2,500 bars, some repeating a slice", bars[2]["n"] == 2500, bars[2]["n"])
    check("no outline, or an empty one, draws the idle strip at the lowest height",
          all(b["idle"] and b["first"] == 0 and b["n"] == 100 for b in bars[3:]), bars[3:])
    check("the playhead stands at its fraction, the bars before it played",
          bars[0]["head"] == "50%" and bars[0]["ons"] == 133, bars[0])

    means = host.run("""
      const el = document.createElement('span'); el.className = 'vs-wave'; el.style.width = '800px';
      document.body.append(el);
      const peaks = Array.from({length: 2400}, (_, i) => i % 2 ? 255 : 0);
      peaks[0] = 0; peaks[1] = 0;
      drawWave(el, peaks, 0, 100);
      const v = [...waves.get(el).levels.slice(0, 3)];
      el.remove();
      return v;""")
    check("a bar is the mean of its slices, not their maximum", means[0] < 1 and means[1] < 1, means)

    changed = host.run("""
      const el = document.createElement('span'); el.className = 'vs-wave'; el.style.width = '900px';
      document.body.append(el);
      drawWave(el, Array(2400).fill(100), 0.1, 100);
      const n = el.querySelectorAll('i').length;
      const seen = new Set();
      const mo = new MutationObserver((list) => list.forEach((m) => seen.add([...el.children].indexOf(m.target))));
      mo.observe(el, {subtree: true, attributes: true, attributeFilter: ['class']});
      setHead(el, 0.12);
      const recs = mo.takeRecords(); recs.forEach((m) => seen.add([...el.children].indexOf(m.target)));
      mo.disconnect(); el.remove();
      return [n, [...seen].sort((a, b) => a - b)];""")
    check("moving the playhead from 10 % to 12 % of 300 bars touches bars 30 to 36 only",
          changed[0] == 300 and changed[1] and min(changed[1]) >= 30 and max(changed[1]) <= 36, changed)

    got = host.run("""
      const list = [{start: 0}, {start: 5}];
      return [at([], 3), at(list, -1), at(list, 0), at(list, 4.99), at(list, 5), at(list, 99)];""")
    check("at: halving to the last start at or before t", got == [-1, -1, 0, 0, 1, 1], got)
    host.check_clean("strip tables")


@case
def modes(host, out):
    host.start({"status": reply(ready_status()), "stop": reply(None)})
    # The job before has sent its "done" but its request is not yet answered: the next file waits.
    open_file(host, {"path": "/m/before.mp3", "step": "done", "done": 1, "duration": 12}, answer=False)
    id = open_file(host, {"path": "/m/<img src=x>.mp3"})
    check("a waiting file shows the work screen", host.shown() == ["work"], host.shown())
    got = host.run("return [$('msg').textContent, $('msg').hidden, $('stop').hidden, $('copy').hidden,"
                   " $('wave').classList.contains('is-idle'), $('title').textContent, document.querySelectorAll('img').length]")
    check("waiting: the message, the idle strip, no Stop and no Copy, the name as text",
          got == ["Waiting", False, True, True, True, "<img src=x>.mp3", 0], got)
    host.session.screenshot(os.path.join(out, "waiting.png"))

    let_go(host)
    host.idle()
    calls = host.calls()
    at = max(k for k, c in enumerate(calls) if c["name"] == "transcribe")
    check("once the request before is answered, the waiting file's job is asked for",
          calls[at]["args"] == {"id": id, "path": "/m/<img src=x>.mp3"}, calls[at])
    host.held[id] = at
    step(host, "reading")
    got = host.run("return [$('pace').textContent, $('spin').hidden, $('stop').hidden, $('prog').hidden,"
                   " $('transport').hidden, $('wave').getAttribute('role')]")
    check("reading: the pace line says so, the spinner turns, Stop shows, progress in play's place",
          got == ["Reading the file", False, False, False, True, "progressbar"], got)
    # The spinner steps by a timer: no animation of its own, which would have the view draw every frame.
    side = "return getComputedStyle($('spin')).borderTopColor"
    first = host.run(side)
    until(host, "the spinner's turning side moves on", "return getComputedStyle($('spin')).borderTopColor !== arguments[0]",
          5, first)
    check("and runs no animation", host.run("return $('spin').getAnimations().length") == 0)
    host.session.screenshot(os.path.join(out, "reading.png"))

    step(host, "transcribing", duration=12, peaks=PEAKS, done=0.3, eta=20, transcribed=2, segments=SEGS[:2])
    got = host.run("""return [$('pct').textContent, $('spin').hidden, $('prog').title, $('dur').textContent,
        $('transcript').classList.contains('is-live'), [...document.querySelectorAll('.vs-seg')].map((r) => r.className),
        document.querySelector('.vs-seg:last-child .vs-now') && document.querySelector('.vs-seg:last-child .vs-now').textContent,
        $('wave').classList.contains('is-idle'), $('wave').getAttribute('aria-valuenow'),
        $('transcript').querySelectorAll('b').length, document.querySelectorAll('.vs-seg')[1].querySelector('p').textContent]""")
    check("transcribing: the percent, no spinner, the time left, the length, the rows filling",
          got[:5] == ["30%", True, "20\u00a0s left", "00:12", True], got)
    check("nothing turns the hidden spinner", host.run("return spinning.timer") == 0)
    check("the newest row is current, its last word the one just decoded",
          got[5] == ["vs-seg", "vs-seg is-current"] and got[6] == "dog.", got)
    check("the outline is drawn as it arrives; its percent is the bar's value", got[7:9] == [False, "30"], got)
    check("text with markup stays text", got[9] == 0 and got[10] == "The <b>cat</b> & the dog.", got)

    step(host, "transcribing", done=0.7, segments=SEGS[2:])
    got = host.run("return [document.querySelectorAll('.vs-seg').length, $('pct').textContent,"
                   " document.querySelectorAll('.is-current').length, $('wave').querySelectorAll('i.on').length > 0]")
    check("new rows are appended, the newest marked alone", got == [4, "70%", 1, True], got)
    host.session.screenshot(os.path.join(out, "running.png"))

    host.run("$('stop').click(); $('stop').click();")
    host.idle()
    check("Stop clicked twice sends one stop with the file's id",
          [c["args"] for c in host.calls("stop")] == [{"id": host.run("return current().id")}], host.calls("stop"))

    step(host, "done", done=1, took=8.5, transcribed=6, model="parakeet <v3>")
    got = host.run("""return [$('transport').hidden, $('prog').hidden, $('copy').hidden, $('save-as').hidden,
        $('stop').hidden, $('find-row').hidden, $('transcript').classList.contains('is-live'),
        document.querySelector('.vs-stats') && document.querySelector('.vs-stats').textContent,
        $('wavebtn').getAttribute('aria-label'), $('wave').hasAttribute('role'), $('title').title, $('msg').hidden,
        $('wavebtn').disabled, $('wave').classList.contains('is-off')]""")
    check("done: play, Copy, Save as and find show; Stop and the progress go",
          got[:7] == [False, True, False, False, True, False, False], got)
    check("the statistics line after the rows", got[7] == "Transcribed in 6.00\u00a0s, 2.0× real time", got[7])
    check("the waveform is the way to jump, labelled so", got[8:10] == ["Jump to a time", False], got)
    check("the name's tooltip says which model made it",
          got[10] == "/m/<img src=x>.mp3\nMade by the parakeet <v3> model in 0:09", got[10])
    check("a finished file without audio cannot play: the strip dims", got[11:] == [True, True, True], got)
    for w in (880, 480):
        host.session.set_size(w, 640)
        host.session.screenshot(os.path.join(out, f"done-{w}.png"))
    host.session.set_size(680, 800)

    stats = [(8.5, 0, "Took 8.50\u00a0s"), (42, 0, "Took 42.0\u00a0s"), (95, 0, "Took 1:35")]
    for took, transcribed, want in stats:
        open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": SEGS,
                        "took": took, "transcribed": transcribed})
        got = host.run("return document.querySelector('.vs-stats').textContent")
        check(f"a job of {took} s kept without its transcribing time: {want}", got == want, got)

    open_file(host, {"path": "/m/a.mp3", "step": "stopped", "done": 0.42, "duration": 12, "segments": SEGS[:1]})
    got = host.run("return [$('msg').textContent, $('again').hidden, $('again').title, $('copy').hidden]")
    check("a stopped file says where it stopped, offers Start again",
          got == ["Stopped at 42%", False, "Stopped at 42%", False], got)
    open_file(host, {"path": "/m/a.mp3", "step": "stopped", "done": 0.1, "duration": 12})
    got = host.run("return [$('msg').textContent, $('copy').disabled, $('save-as').disabled, $('find-row').hidden]")
    check("a stopped file with no rows: no speech so far; Copy and Save as disabled, no find",
          got == ["Stopped; no speech found so far", True, True, True], got)
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12})
    check("a finished file with no speech says so", host.run("return $('msg').textContent") == "No speech found")

    gone = {"key": "decode.not_found", "args": {"name": "a.mp3"}, "detail": ""}
    open_file(host, {"path": "/m/a.mp3", "step": "error", "problem": gone})
    got = host.run("return [$('strip-wrap').hidden, $('again').hidden, $('msg').classList.contains('vs-err'),"
                   " !!$('msg').querySelector('svg'), $('msg-details').hidden]")
    check("a file gone from its place: no strip, no Start again, the failure with its icon",
          got == [True, True, True, True, True], got)
    memory = {"key": "problem.memory", "args": {}, "detail": "std::bad_alloc <x>"}
    open_file(host, {"path": "/m/a.mp3", "step": "error", "problem": memory})
    got = host.run("return [$('again').hidden, $('msg-details').hidden, $('msg-detail').textContent, $('msg').textContent]")
    check("out of memory: Start again, the details folded under the message",
          got[:3] == [False, False, "std::bad_alloc <x>"] and got[3].startswith("Not enough memory"), got)
    host.session.screenshot(os.path.join(out, "error.png"))
    host.check_clean("modes")


@case
def transcript_text(host, out):
    host.start({"status": reply(ready_status())})
    odd = seg(0, 2, "Hello wonderful world", [{"start": 0, "end": 0.5, "text": "Hello"},
                                              {"start": 0.5, "end": 1, "text": "missing"},
                                              {"start": 1, "end": 2, "text": " world"}])
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 12, "segments": [odd]})
    got = host.run("const p = document.querySelector('.vs-seg p'); getSelection().selectAllChildren(p);"
                   " transcriptView.playAt(0, 2); return [getSelection().toString(), p.querySelectorAll('[data-w]').length]")
    check("the playhead coming to a row the reader has selected text in leaves the selection whole",
          got == ["Hello wonderful world", 0], got)
    got = host.run("const p = document.querySelector('.vs-seg p'); getSelection().removeAllRanges();"
                   " transcriptView.playAt(-1, -1); const before = p.querySelectorAll('[data-w]').length;"
                   " transcriptView.playAt(0, 2);"
                   " return [before, p.textContent, [...p.querySelectorAll('[data-w]')].map((w) => [w.dataset.w, w.textContent]),"
                   " p.querySelector('.vs-now').textContent]")
    check("a row's words have elements once it plays; words not found in the text have none; the text is whole",
          got == [0, "Hello wonderful world", [["0", "Hello"], ["2", "world"]], "world"], got)
    got = host.run("return [document.querySelector('.vs-seg').dataset.t, $('transcript').style.getPropertyValue('--time-chars'),"
                   " document.querySelector('.vs-seg-t').textContent, document.querySelector('.vs-seg-t').getAttribute('aria-label')]")
    check("a row carries its start; the times' column is sized by the file's times",
          got == ["0", "8", "00:00.00", "Play from 00:00.00"], got)
    open_file(host, {"path": "/m/a.mp3", "step": "done", "done": 1, "duration": 4000, "segments": SEGS})
    got = host.run("return [$('transcript').style.getPropertyValue('--time-chars'), document.querySelector('.vs-seg-t').textContent]")
    check("an hour or more widens the times to 10 characters", got == ["10", "0:00:00.50"], got)
    host.check_clean("transcript text")


def make_wav():
    os.makedirs(AUDIO, exist_ok=True)
    speech = os.path.join(CACHE, "speech.wav")
    path = os.path.join(AUDIO, "talk.wav")
    subprocess.run(["espeak-ng", "-w", speech, "Hello there, this is a test. The cat and the dog. "
                    "New York is big. Goodbye, and thank you for listening to this short recording."], check=True)
    subprocess.run(["sox", speech, "-r", "16000", "-c", "1", "-b", "16", path, "pad", "0", "3"], check=True)
    broken = os.path.join(AUDIO, "broken.wav")
    with open(broken, "wb") as f:
        f.write(b"this is no audio at all" * 100)
    length = float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout)
    return path, broken, length


def open_talk(host):
    """The talk's WAV opened, its transcript done, with a speed of 1.1 and a volume of 3 stored, and
    the player's events logged; returns the broken WAV, the talk's length and its rows."""
    wav, broken, length = make_wav()
    prefs = dict(ready_status()["prefs"], speed=1.1, volume=3)
    host.start({"status": reply(ready_status(prefs=prefs)), "set_prefs": reply(None)})
    host.run("window.__log = []; for (const e of ['play', 'pause', 'ended', 'seeking', 'seeked', 'error'])"
             " $('audio').addEventListener(e, () => __log.push(e + '@' + $('audio').currentTime.toFixed(2)));")
    segs = [seg(0.0, 2.5, "Hello there, this is a test."), seg(2.5, 4.0, "The cat and the dog."),
            seg(4.0, 5.5, "New York is big."), seg(5.5, length, "Goodbye, and thank you for listening.")]
    open_file(host, {"path": "/m/talk.mp3", "step": "done", "done": 1, "duration": length, "peaks": PEAKS,
                    "audio": wav, "segments": segs, "took": 3, "transcribed": 2})
    until(host, "the player reads the file's audio", "return $('audio').readyState >= 1", 15)
    return broken, length, segs


@case
def playback(host, out):
    """Play, pause, seeks by the strip and its keys, the row followed, speed, volume, a broken source."""
    broken, length, segs = open_talk(host)
    got = host.run("const a = $('audio'); return [a.src.startsWith('http://127.0.0.1:'), a.playbackRate, $('speed').textContent,"
                   " a.volume, $('vol').value, $('play').disabled, $('time').textContent,"
                   " document.querySelectorAll('.is-current').length]")
    check("the player reads the cached WAV over the loopback URL", got[0], got)
    check("a speed of 1.1 is no speed: 1× played at 1.0001; a volume of 3 is full",
          got[1:5] == [1.0001, "1×", 1, "1"], got)
    check("at rest at 0 no row is marked", got[5:] == [False, "00:00.00", 0], got)

    host.run("stepSpeed(-1)")
    host.run("stepSpeed(-1)")
    check("'<' from 1.1 goes to 0.75 and stores it once; at 0.75 it stays",
          [c["args"]["prefs"]["speed"] for c in host.calls("set_prefs")] == [0.75]
          and host.run("return [$('audio').playbackRate, $('speed').classList.contains('is-on')]") == [0.75, True])
    host.run("setSpeed(2); stepSpeed(1); setSpeed(1);")
    check("'>' at 2 stores nothing; back to 1 plays at 1.0001",
          [c["args"]["prefs"]["speed"] for c in host.calls("set_prefs")] == [0.75, 2, 1]
          and host.run("return $('audio').playbackRate") == 1.0001, host.calls("set_prefs"))

    # The rows marked current as they come, so that a busy machine's slow looks miss none.
    host.run("window.__current = []; new MutationObserver(() => {"
             " const c = document.querySelector('.vs-seg.is-current'), i = c && c.dataset.i;"
             " if (i && __current[__current.length - 1] !== i) __current.push(i);"
             "}).observe($('transcript'), {subtree: true, attributes: true, attributeFilter: ['class']});")
    host.run("$('play').click()")
    until(host, "Play plays", "return player.playing && $('audio').currentTime > 0.3", 15)
    until(host, "playing from 0 marks the first row", "return document.querySelector('.vs-seg.is-current') !== null", 10)
    got = host.run("return [$('play').getAttribute('aria-label'), __current[0]]")
    check("playing: the button pauses, the first row is current", got == ["Pause", "0"], got)
    until(host, "the audio plays on", "return $('audio').currentTime > 2.7", 15)
    until(host, "the current row follows the audio", "return __current.includes('1')", 5)
    check("the current row follows the audio from the first row to the next", host.run("return __current")[:2] == ["0", "1"],
          host.run("return __current"))
    host.session.screenshot(os.path.join(out, "playing.png"))
    host.run("$('play').click()")
    until(host, "Pause pauses", "return !player.playing && $('audio').paused", 5)
    pos = host.run("return current().pos")
    check("a pause keeps the file's place", pos > 2.7, pos)

    # Seek by a real click on the strip, three quarters along.
    host.click("#wavebtn", host.run("return $('wave').getBoundingClientRect().width / 4"))
    until(host, "the seek completes", "const a = $('audio'); return !a.seeking && a.readyState >= 1"
          " && Math.abs(a.currentTime - current().pos) < 0.05", 5)
    got = host.run("return [current().pos, $('audio').currentTime, $('audio').paused,"
                   " document.querySelector('.vs-seg.is-current').dataset.i]")
    check("a click on the strip seeks there without playing",
          abs(got[0] - length * 0.75) < 0.1 and abs(got[1] - got[0]) < 0.05 and got[2] is True and got[3] == "3", got)
    host.run("$('wavebtn').focus()")
    host.run("$('wavebtn').dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true}))")
    check("End seeks to the end", abs(host.run("return current().pos") - length) < 1e-6)
    host.click("#wavebtn", host.run("return $('wave').getBoundingClientRect().width * (0.5 - 3 / arguments[0])", length))
    host.run("$('wavebtn').dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true}))")
    check("Right arrow 3 s before the end seeks to the end, not past it",
          abs(host.run("return current().pos") - length) < 1e-6)
    host.run("$('play').click()")
    until(host, "Play at the end starts again from 0", "return player.playing && $('audio').currentTime < 1.5", 10)
    host.run("pausePlayback()")

    # Play, then pause before the seek lands: nothing plays, once the seek has landed and the
    # page has drawn after it.
    got = host.run_async("""
        const a = $('audio');
        const landed = new Promise((r) => a.addEventListener('seeked', r, {once: true}));
        // Play from the third row's time (a seek first), and the play button pressed at once.
        transcriptView.row(2).querySelector('.vs-seg-t').click(); $('play').click();
        await landed;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return [a.paused, player.playing];""")
    check("play then pause before the seek lands plays nothing", got == [True, False], got)

    # A seek with play while playing moves the playhead without a pause.
    host.run("seek(1, true)")
    until(host, "a seek with play from rest plays", "return player.playing", 10)
    host.run("window.__ev = []; for (const e of ['pause', 'ended', 'play']) $('audio').addEventListener(e, () => __ev.push(e));")
    host.run("seek(4.5, true)")
    until(host, "playback goes on after a seek while playing", "return $('audio').currentTime > 4.6 || __ev.length", 10)
    got = host.run("return [__ev, player.playing, $('audio').currentTime > 4.4]")
    check("a seek with play while playing moves on without a pause", got == [[], True, True],
          [got, host.run("return __log")])
    host.run("pausePlayback()")
    volume(host)
    host.check_clean("playback")

    # A source the player cannot use: Linux says which plugins are missing.
    open_file(host, {"path": "/m/broken.mp3", "step": "done", "done": 1, "duration": 5, "peaks": PEAKS,
                    "audio": broken, "segments": segs[:1]})
    until(host, "a source the player cannot use is noticed", "return !!current().audioWhy", 15)
    got = host.run("return [$('audio').error && $('audio').error.code, current().audioWhy, $('play').disabled,"
                   " $('play').title, $('wavebtn').disabled, $('wave').classList.contains('is-off')]")
    check("a media error 4 names GStreamer's plugins and disables play and the strip",
          got[0] == 4 and got[1].startswith("Can't play audio. Install the GStreamer") and got[2:] == [True, got[1], True, True],
          got)
    host.session.screenshot(os.path.join(out, "no-audio.png"))


@case
def playback_stands_still(host, out):
    """A play whose playhead stands still gets a fresh player, and says so when it stands still again."""
    open_talk(host)
    # A play whose playhead stands still over audio the player holds (its time frozen here, as
    # WebKit's player leaves it when stuck in its buffering state) gets a fresh player at the same
    # place; when it stands still again in the same play, it stops and says so.
    freeze = """
        const a = $('audio');
        const real = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'currentTime');
        const at = real.get.call(a);
        const log = window.__stall = {at, loads: 0, resumed: null, keep: arguments[0]};
        Object.defineProperty(a, 'currentTime', {configurable: true, get: () => at, set: (v) => real.set.call(a, v)});
        a.addEventListener('loadstart', () => {
          log.loads++;
          if (!log.keep) delete a.currentTime;
          a.addEventListener('playing', () => { log.resumed = a.currentTime; }, {once: true});
        }, {once: true});
        return at;"""
    for keep in (False, True):
        host.run("seek(0.5, true)")
        until(host, "a seek with play plays", "return player.playing && $('audio').currentTime > 0.8", 15)
        host.watch_toasts()
        at = host.run(freeze, keep)
        if not keep:
            until(host, "a play that stands still gets a fresh player", "return __stall.resumed !== null && player.playing", 20)
            got = host.run("return [__stall.loads, __stall.resumed, $('audio').paused, current().pos >= __stall.at]")
            check("a play that stands still plays on from its place in a fresh player, once",
                  got[0] == 1 and abs(got[1] - at) < 0.1 and got[2:] == [False, True], [at, got])
            host.run("pausePlayback()")
        else:
            until(host, "a play that stands still again says so", "return __vsToasts.length > 0", 25)
            got = host.run("return [__stall.loads, Math.abs(current().pos - __stall.at) < 0.01, __vsToasts,"
                           " player.playing, $('audio').paused]")
            check("standing still again in the same play stops there and says the audio can't play",
                  got == [1, True, [["Can't play this audio", True]], False, True], got)
            host.run("delete $('audio').currentTime")
    host.check_clean("playback standing still")


@case
def playback_seek_lost(host, out):
    """A seek the player never finishes gets a fresh player, and says so when that never reads."""
    open_talk(host)
    # A seek the player never finishes (its seek held here, as WebKit's player can leave one under
    # load) gets a fresh player at the place asked for: a play waiting for it starts there, a seek
    # at rest lands there and stays paused. When the fresh player never reads its source either,
    # the page stops and says so.
    hold = """
        const a = $('audio');
        const log = window.__held = {loads: 0, asked: null};
        Object.defineProperty(a, 'seeking', {configurable: true, get: () => true});
        Object.defineProperty(a, 'currentTime', {configurable: true, get: () => log.asked === null ? 0 : log.asked,
                                                 set: (v) => { log.asked = v; }});
        a.addEventListener('loadstart', () => {
          log.loads++;
          if (arguments[0]) return;
          delete a.currentTime;
          delete a.seeking;
        }, {once: true});"""
    for play, never, at in ((True, False, 2), (True, True, 2), (False, False, 4.5), (False, True, 4.5)):
        host.watch_toasts()
        host.run(hold, never)
        host.run("seek(arguments[0], arguments[1])", at, play)
        if never:
            until(host, "a lost seek whose fresh player never reads either says so", "return __vsToasts.length > 0", 25)
            got = host.run("return [__held.loads, current().pos, __vsToasts, player.playing, player.pendingStart,"
                           " $('audio').paused]")
            check(f"a lost seek (play: {play}) whose fresh player never reads stops at the place asked and says the"
                  " audio can't play", got == [1, at, [["Can't play this audio", True]], False, 0, True], got)
            host.run("const a = $('audio'); delete a.currentTime; delete a.seeking;")
        elif play:
            until(host, "a play whose seek never lands gets a fresh player", "return __held.loads === 1 && player.playing"
                  " && $('audio').currentTime > arguments[0]", 20, at)
            got = host.run("return [__held.asked, $('audio').paused, __vsToasts]")
            check("a play whose seek never lands plays from the place asked in a fresh player", got == [at, False, []], got)
            host.run("pausePlayback()")
        else:
            until(host, "a seek at rest that never lands gets a fresh player", "const a = $('audio');"
                  " return __held.loads === 1 && !a.seeking && a.readyState >= 1 && Math.abs(a.currentTime - arguments[0]) < 0.05",
                  20, at)
            got = host.run("return [__held.asked, current().pos, $('audio').paused, player.playing, __vsToasts,"
                           " document.querySelector('.vs-seg.is-current').dataset.i]")
            check("a seek at rest that never lands lands at the place asked in a fresh player, still paused",
                  got == [at, at, True, False, [], "2"], got)
    host.check_clean("playback with lost seeks")


def volume(host):
    """Volume: mute is for now; unmuting from a stored 0 stores 1."""
    calls = len(host.calls("set_prefs"))
    host.run("$('mute').click()")
    got = host.run("return [$('audio').muted, $('vol').value, $('mute').classList.contains('is-silent'),"
                   " $('mute').getAttribute('aria-label')]")
    check("muting shows 0 and lights the speaker button, storing nothing",
          got == [True, "0", True, "Unmute"] and len(host.calls("set_prefs")) == calls, got)
    host.run("$('mute').click()")
    check("unmuting leaves the stored volume", host.run("return [$('audio').muted, $('vol').value]") == [False, "1"]
          and len(host.calls("set_prefs")) == calls)
    host.run("const r = $('vol'); r.value = '0'; r.dispatchEvent(new Event('input')); r.dispatchEvent(new Event('change'));")
    host.run("$('mute').click()")
    stored = [c["args"]["prefs"]["volume"] for c in host.calls("set_prefs")[calls:]]
    check("a volume of 0 is silent; unmuting from it stores full volume", stored == [0, 1], stored)


@case
def following(host, out):
    host.start({"status": reply(ready_status())})
    # 400 s of silence to play, as long as the transcript.
    audio = os.path.join(AUDIO, "long.wav")
    if not os.path.exists(audio):
        os.makedirs(AUDIO, exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", audio, "trim", "0", "400"], check=True)
    many = [seg(i * 2.0, i * 2.0 + 1.8, f"Sentence number {i} of a long talk.") for i in range(200)]
    open_file(host, {"path": "/m/long.mp3", "step": "done", "done": 1, "duration": 400, "segments": many,
                    "audio": audio, "peaks": PEAKS})
    until(host, "the player reads the file's audio", "return $('audio').readyState >= 1", 15)
    host.run("seek(300.05, false)")
    got = host.run("const r = document.querySelector('.vs-seg.is-current'); return [r.dataset.i, transcriptView.inSight(r),"
                   " r.querySelector('.vs-now') && r.querySelector('.vs-now').textContent, $('time').textContent]")
    check("a seek to a row out of sight brings it into view at once, its word underlined",
          got[:2] == ["150", True] and got[2] == "Sentence" and got[3] == "05:00.05", got)
    # The reader scrolls away while it plays: the row changes without pulling the view back.
    host.run("$('play').click()")
    until(host, "Play plays", "return player.playing && $('audio').currentTime > 300.1", 15)
    row = host.run(WHEEL + "$('transcript').scrollTop = 0; return document.querySelector('.vs-seg.is-current').dataset.i")
    until(host, "the row playing moves on", "return document.querySelector('.vs-seg.is-current').dataset.i !== arguments[0]"
          " && !$('nowbtn').hidden", 10, row)
    got = host.run("return [$('transcript').scrollTop, $('nowbtn').hidden, $('nowbtn').textContent,"
                   " $('nowbtn').getAttribute('aria-label'), $('nowbtn').querySelector('svg polyline').getAttribute('points')]")
    check("scrolled away while playing: the row moves on, the view stays, the Now button shows",
          got[:2] == [0, False] and got[2].startswith("05:") and got[3] == "Back to " + got[2]
          and got[4] == "6 9 12 15 18 9", got)
    host.session.screenshot(os.path.join(out, "now-button.png"))
    host.run("$('nowbtn').click()")
    until(host, "the Now button brings the row playing back",
          "return transcriptView.inSight(document.querySelector('.vs-seg.is-current'))", 5)
    row = host.run("return document.querySelector('.vs-seg.is-current').dataset.i")
    until(host, "the next row is followed", "const r = document.querySelector('.vs-seg.is-current');"
          " return r.dataset.i !== arguments[0] && transcriptView.inSight(r)", 10, row)
    host.run("$('play').click()")
    until(host, "Pause pauses", "return !player.playing && $('audio').paused", 5)
    check("at rest the Now button hides", host.run("return $('nowbtn').hidden"))
    host.check_clean("following")


# Plays at 8x without audio, as the frame loop shows the playhead, for `count` frames (until `row`
# is current when given): after each frame, whether the row playing shows, the Now button and its
# arrow.
PLAY_FAST = """
const [count, row] = arguments;
const f = current();
const frame = () => new Promise((r) => requestAnimationFrame(r));
const points = (html) => {
  const d = document.createElement('div');
  d.innerHTML = html;
  const p = d.querySelector('polyline');
  return p ? p.getAttribute('points') : null;
};
const way = {[points(ICON.up)]: 'up', [points(ICON.down)]: 'down'};
const out = [];
for (let k = 0; k < count; k++) {
  f.pos += 8 / 60;
  showTime(f.pos, 'smooth');
  await frame();
  const cur = transcriptView.playhead().row;
  const b = $('nowbtn');
  out.push({i: Number(cur.dataset.i), sight: transcriptView.inSight(cur), shown: !b.hidden,
    arrow: b.hidden ? '' : way[points(b.innerHTML)] || '?'});
  if (row !== undefined && Number(cur.dataset.i) >= row) break;
}
return out;
"""


@case
def following_fast(host, out):
    """A long transcript (its far blocks empty) played at 8x: the row playing is kept in sight and
    the Now button hidden; the reader scrolled away above or below it, the view stays and the button
    points to it, also when the reader goes from one side of it to the other while it plays the same
    row; the button brings the reader back and the play is followed again."""
    host.start({"status": reply(ready_status())})
    # Rows of 1.5 s: at 8x a dozen rows, more than half a view, go by in a few seconds.
    rows = far_meeting()
    for s in rows:
        for x in [s] + s["words"]:
            x["start"], x["end"] = x["start"] * 0.3, x["end"] * 0.3
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 1350, "segments": rows})
    host.run_async(FRAMES)
    # A play without the player: the page's frame loop's own steps, as the page benchmark plays it.
    host.run("const f = current(); player.playing = true; player.fileId = f.id; f.pos = 360; showTime(f.pos, true);")
    host.run_async(FRAMES + "return 1;")
    steps = host.run_async(PLAY_FAST, 400, 254)
    check("followed at 8x, the row playing moves on and is in sight at every frame, the Now button hidden",
          steps[-1]["i"] == 254 and all(s["sight"] and not s["shown"] for s in steps), steps)

    def away(name, by, arrow):
        host.run(WHEEL + "$('transcript').scrollTop += arguments[0];", by)
        got = host.run_async(PLAY_FAST, 3)
        check(f"{name}: the view stays, the Now button points {arrow}",
              all(not s["sight"] and s["shown"] and s["arrow"] == arrow for s in got), got)
        return got

    before = away("the reader scrolls up from the row playing", -4000, "down")
    # From above the row to below it in one scroll, the same row playing.
    after = away("the reader scrolls from above the row playing to below it", 8000, "up")
    check("the same row plays while the reader crosses it", before[-1]["i"] == after[0]["i"], [before, after])
    # The play goes on into the next row: the view stays.
    on = host.run_async(PLAY_FAST, 200, after[-1]["i"] + 1) + host.run_async(PLAY_FAST, 30)
    check("the next row plays without pulling the view back",
          on[-1]["i"] > after[-1]["i"] and all(not s["sight"] and s["arrow"] == "up" for s in on), on)
    host.run("$('nowbtn').click()")
    until(host, "the Now button brings the row playing back", "return transcriptView.inSight(transcriptView.playhead().row)"
          " && transcriptView.state.view.mode !== 'gliding'", 30)
    back = host.run_async(PLAY_FAST, 200, on[-1]["i"] + 2)
    check("followed again: the next rows are in sight, the Now button hidden",
          back[-1]["i"] >= on[-1]["i"] + 2 and all(s["sight"] and not s["shown"] for s in back), back)
    host.run("player.playing = false; nowBtn();")
    host.check_clean("following fast")


def job(id, step, **keys):
    event = {"id": id, "step": step, "done": 0, "eta": -1, "duration": 0, "segments": [], "peaks": [], "audio": None,
             "fps": 0, "speakers": False, "took": 0, "transcribed": 0, "model": "", "recent": None, "stretches": [],
             "diarizer": "", "problem": None}
    event.update(keys)
    return event


@case
def job_events(host, out):
    host.start({"status": reply(ready_status()), "initial_files": reply(["/m/talk.wav"]),
                "existing": reply(["/m/talk.wav"]), "transcribe": HOLD, "recent_list": reply([])})
    until(host, "the handed-over file is open", "return !!current()")
    id = host.run("return current().id")
    check("a file handed over waits on the work screen while it starts",
          host.run("return [viewName(), current().step]") in (["work", "reading"], ["work", "waiting"]))
    host.emit("job", job(id, "reading"))
    until(host, "the reading step shows", "return $('pace').textContent === 'Reading the file'")
    host.emit("job", job(id, "transcribing", duration=12, peaks=PEAKS, audio="/c/talk.wav"))
    host.emit("job", job(id, "transcribing", done=0.5, eta=6, duration=12, segments=SEGS[:2], transcribed=1))
    until(host, "rows arrive with the job's events", "return document.querySelectorAll('.vs-seg').length === 2")
    got = host.run("return [$('pct').textContent, $('wave').classList.contains('is-idle'),"
                   " document.querySelectorAll('.vs-seg')[1].classList.contains('is-current')]")
    check("the progress, the outline and the newest row come from the events", got == ["50%", False, True], got)
    host.emit("job", job(id, "transcribing", done=0.9, duration=12, segments=SEGS[2:], transcribed=2))
    host.emit("job", job(id, "done", done=1, duration=12, took=3, transcribed=2.5, model="tiny", recent="7"))
    until(host, "the done event finishes the screen", "return !$('transport').hidden && !!document.querySelector('.vs-stats')")
    host.idle()  # the player takes its source in a task after the screen's build
    got = host.run("return [document.querySelectorAll('.vs-seg').length, $('copy').hidden, $('save-as').hidden,"
                   " $('audio').getAttribute('src') !== null]")
    check("all rows, Copy and Save as, and the audio loaded", got == [4, False, False, True], got)
    host.session.screenshot(os.path.join(out, "job-done.png"))
    host.run("$('back').click()")
    check("Back leaves the work screen for the start screen", host.shown() == ["ready"], host.shown())


# What the reader has of a long transcript: a row in sight (kept as window.__row the first time),
# where it stands, Find's word and count, and the controls that hang on the audio.
READER = """
const tr = $('transcript');
const row = [...tr.querySelectorAll('.vs-seg')].find((r) => transcriptView.inSight(r));
if (!window.__row) window.__row = row;
return {same: window.__row === row && row.isConnected, top: Math.round(row.getBoundingClientRect().top),
  scroll: tr.scrollTop, find: $('find').value, n: $('find-n').textContent, why: current().audioWhy,
  src: $('audio').getAttribute('src') !== null, play: !$('play').disabled, jump: !$('wavebtn').disabled,
  dim: $('wave').classList.contains('is-off')};
"""


def audio_back(host, name, answer, want):
    """A stored transcript whose audio was trimmed away, opened from the recent list, gets the answer
    about its audio while the reader is in it: only what hangs on the audio changes; the rows are not
    drawn again, and the reader's place and Find stay."""
    rows = far_meeting()
    host.start({"status": reply(ready_status()), "reload_audio": HOLD})
    open_stored(host, {"path": "/m/far.mp3", "duration": 4500, "peaks": PEAKS, "segments": rows})
    host.run("$('find').value = 'plan'; $('find').dispatchEvent(new Event('input'));")
    host.idle()
    host.run_async(FRAMES + TO_ROW + "toRow(500); " + WHEEL + "$('transcript').scrollTop += 37;"
                   + FRAMES + " return 1;")
    before = host.run(READER)
    check(f"{name}: while the audio is brought back the transcript can be read, not played",
          before["why"] == "Getting the audio ready" and not before["play"] and before["dim"]
          and before["find"] == "plan" and before["n"] and before["scroll"] > 0, before)
    asked = [k for k, c in enumerate(host.calls()) if c["name"] == "reload_audio"]
    check(f"{name}: the audio is asked for once", len(asked) == 1, host.names())
    host.settle(asked[0], answer["value"], ok=answer["ok"])
    if answer["ok"]:
        until(host, f"{name}: the player reads it", "return $('audio').readyState >= 1", 15)
    host.idle()
    after = host.run(READER)
    check(f"{name}: the controls that hang on the audio follow it", {k: after[k] for k in want} == want, after)
    kept = {k: after[k] for k in ("same", "top", "scroll", "find", "n")}
    check(f"{name}: the row in sight is the same element, where it stood, and Find is as it was",
          kept == dict({k: before[k] for k in kept}, same=True), [before, after])


@case
def audio_comes(host, out):
    wav, _, _ = make_wav()
    audio_back(host, "the audio comes", {"ok": True, "value": wav},
               {"why": "", "src": True, "play": True, "jump": True, "dim": False})
    host.check_clean("audio comes")


@case
def audio_gone(host, out):
    audio_back(host, "the media file is gone",
               {"ok": False, "value": {"key": "decode.not_found", "args": {}, "detail": ""}},
               {"why": "File not found", "src": False, "play": False, "jump": False, "dim": True})
    host.check_clean("audio gone")


@case
def places(host, out):
    # A build without the speaker model: no Speakers button in the header.
    host.start({"status": reply(ready_status(diarizer=None))})
    many = [seg(i * 4.0, i * 4.0 + 3.5, f"Sentence {i} of the talk.") for i in range(80)]
    where = ("return [$('find-row').parentNode.id, $('title').parentNode.id, $('head-name').hidden,"
             " $('spk-line').hidden]")
    for width, state, want in ((1280, "done", ["head", "head", True, True]),
                               (680, "done", ["spk-line", "head", True, False]),
                               (480, "stopped", ["spk-line", "head-name", False, False])):
        host.session.set_size(width, 700)
        host.wait_for("return innerWidth === arguments[0]", 5, width)
        open_file(host, {"path": "/m/a.mp3", "step": state, "done": 0.5, "duration": 320, "segments": many})
        host.run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        got = host.run(where)
        check(f"at {width} px, {state}: the search row and the name where the header has room", got == want, got)
    host.session.screenshot(os.path.join(out, "name-line-480.png"))
    host.session.set_size(680, 800)

    # Finishing while the reader followed the end goes to the top; a reader higher up keeps the place.
    for follow in (True, False):
        open_file(host, {"path": "/m/a.mp3", "step": "transcribing", "done": 0.5, "duration": 320})
        step(host, "transcribing", segments=many[:60])
        host.run(WHEEL + "const tr = $('transcript'); tr.scrollTop = arguments[0] ? tr.scrollHeight : 200;", follow)
        step(host, "transcribing", segments=many[60:])
        host.run_async(FRAMES)
        mid = host.run("const tr = $('transcript'); return [tr.scrollTop, tr.scrollHeight - tr.clientHeight]")
        step(host, "done", done=1, took=5)
        top = host.run("return $('transcript').scrollTop")
        if follow:
            check("new rows keep a reader at the end with the end", mid[0] == mid[1], mid)
            check("finishing while following the end scrolls to the top", top == 0, top)
        else:
            check("finishing while reading higher up keeps the place", mid[0] == 200 and top == 200, [mid, top])
    # The last rows and "done" taken in before a frame has followed the rows: the reader followed
    # the end all the same.
    id = open_file(host, {"path": "/m/a.mp3", "step": "transcribing", "done": 0.5, "duration": 320})
    step(host, "transcribing", segments=many[:60])
    host.run(WHEEL + "const tr = $('transcript'); tr.scrollTop = tr.scrollHeight;")
    host.run_async(FRAMES)
    host.run("onJob(arguments[0]); onJob(arguments[1]);", job(id, "transcribing", done=0.9, segments=many[60:]),
             job(id, "done", done=1, took=5))
    host.idle()
    top = host.run("return $('transcript').scrollTop")
    check("the last rows and the end at once, while following the end: the transcript goes to the top", top == 0, top)
    host.check_clean("places")


# The rows and progress of the file shown at each frame from now on.
AT_FRAMES = """
window.__atFrames = [];
const look = () => {
  const f = current();
  window.__atFrames.push(f ? [f.segments.length, f.done] : null);
  if (window.__atFrames.length < 20000) requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""


@case
def events_in_slices(host, out):
    """A job event with many rows for the file shown is taken in a slice of rows a task: frames come
    between, no row is lost and every row keeps its place among those of the events before and
    after it; the event's progress comes with its last rows, and the back end hears of each event.
    Many small events waiting together are taken in a few at a time, frames between them too."""
    host.start({"status": reply(ready_status())})
    id = open_file(host, {"path": "/m/a.mp3", "step": "transcribing", "done": 0.1, "duration": 4000})
    host.idle()
    rows = [seg(i * 2.0, i * 2.0 + 1.5, f"Row {i} of a long event.") for i in range(1800)]
    seen = len(host.calls("job_seen"))
    host.run(AT_FRAMES)
    host.emit("job", job(id, "transcribing", done=0.2, duration=4000, segments=rows[:3]))
    host.emit("job", job(id, "transcribing", done=0.8, duration=4000, segments=rows[3:1497]))
    # Small events that come together, while the long one is still taken in.
    host.run("for (const j of arguments[0]) onJob(j);",
             [job(id, "transcribing", done=0.8, duration=4000, segments=rows[k:k + 10]) for k in range(1497, 1797, 10)])
    host.emit("job", job(id, "transcribing", done=0.9, duration=4000, segments=rows[1797:]))
    until(host, "every row taken in", "return current().segments.length === 1800 && !intake.going", 60)
    host.idle()
    got = host.run("""const f = current();
const drawn = [...$('transcript').querySelectorAll('.vs-seg')];
return {texts: f.segments.map((s) => s.text), drawn: drawn.map((r) => [Number(r.dataset.i), r.textContent.includes(f.segments[Number(r.dataset.i)].text)]),
  pct: $('pct').textContent, frames: window.__atFrames};""")
    check("every row taken in, in order", got["texts"] == [r["text"] for r in rows], got["texts"][:5])
    check("every row drawn in order, each with its text",
          got["drawn"] == [[i, True] for i in range(1800)], [d for i, d in enumerate(got["drawn"]) if d != [i, True]][:5])
    partial = [x for x in got["frames"] if x and 3 < x[0] < 1497]
    check("frames came while the long event's rows were taken in", len(partial) > 0, got["frames"][:20])
    check("the long event's progress came with its last rows", all(done < 0.8 for _, done in partial), partial[:10])
    small = {x[0] for x in got["frames"] if x and 1497 < x[0] < 1797}
    check("frames came while the small events waiting were taken in", len(small) > 0, sorted(small))
    check("the progress of the last event shows", got["pct"] == "90%", got["pct"])
    check("the back end heard of each event once it was taken in", len(host.calls("job_seen")) - seen == 33,
          host.calls("job_seen")[seen:])
    host.check_clean("events in slices")


# The rows in sight, each as its markup, by index.
SIGHT_MARKUP = """
return Object.fromEntries([...document.querySelectorAll('#transcript .vs-seg')].filter((r) => transcriptView.inSight(r))
  .map((r) => [r.dataset.i, r.outerHTML]));
"""

# What makes a row a finished transcript's, for the rows in sight: its time's title, the size of
# the list it is in, its sentence's speaker button, and no mark of the row being decoded.
FINISHED = """
return [...document.querySelectorAll('#transcript .vs-seg')].filter((r) => transcriptView.inSight(r)).map((r) =>
  [r.dataset.i, r.querySelector('.vs-seg-t').title, r.getAttribute('aria-setsize'), !!r.querySelector('.vs-sdot'),
   !!r.querySelector('.vs-now')]);
"""


@case
def run_ends_keeping_rows(host, out):
    """A run that ends, done or stopped, keeps the rows it drew while it ran, and draws them as a
    finished transcript's: those in sight at once, the others as the reader comes near them, each
    as a drawing afresh has it."""
    rows = [dict(seg(i * 2.0, i * 2.0 + 1.5, f"Sentence {i} of the run."), speaker=1 + (i // 3) % 2) for i in range(500)]
    host.start({"status": reply(ready_status()), "recent_list": reply([])})
    for end in ("done", "stopped"):
        id = open_file(host, {"path": f"/m/{end}.mp3", "step": "transcribing", "done": 0.1, "duration": 1200})
        for k in range(0, 500, 50):
            host.emit("job", job(id, "transcribing", done=0.1 + k / 1000, duration=1200, speakers=True,
                                 segments=rows[k:k + 50], peaks=PEAKS))
        until(host, f"{end}: every row drawn while it runs",
              "return document.querySelectorAll('.vs-seg').length === 500 && !intake.going", 60)
        host.idle()
        host.run("window.__ran = [...document.querySelectorAll('#transcript .vs-seg')];"
                 " window.__bars = [...$('wave').children];")
        final = dict(done=1, took=30, transcribed=28, model="tiny", recent="9") if end == "done" else {}
        host.emit("job", job(id, end, duration=1200, **final))
        until(host, f"{end}: the screen shows the run's end", "return !$('transport').hidden")
        host.idle()
        got = host.run("const now = [...document.querySelectorAll('#transcript .vs-seg')];"
                       " return [now.length, now.every((r, i) => r === __ran[i]), $('transcript').scrollTop,"
                       " !!document.querySelector('.vs-stats'), $('msg').hidden ? '' : $('msg').textContent];")
        check(f"{end}: the rows drawn while it ran are kept, the view at the transcript's top",
              got[:3] == [500, True, 0], got)
        check(f"{end}: the end's line shows", got[3:] == ([True, ""] if end == "done" else [False, "Stopped at 55%"]), got)
        wave = host.run("const now = [...$('wave').children];"
                        " return [now.length === __bars.length && now.every((b, i) => b === __bars[i]),"
                        " $('wave').classList.contains('is-idle'), $('wave').lastElementChild.style.left];")
        check(f"{end}: the waveform drawn while it ran is kept, its playhead at the start", wave == [True, False, "0%"],
              wave)
        host.session.screenshot(os.path.join(out, f"run-ends-{end}.png"))
        for where, scroll in (("at the top", None), ("at the foot", "$('transcript').scrollTop = 1e9;")):
            if scroll:
                host.run(WHEEL + scroll)
                host.idle()
            shown = host.run(FINISHED)
            check(f"{end}: the rows in sight {where} are drawn finished",
                  len(shown) > 5 and all(r[1:] == ["Play from here", "500", True, False] for r in shown), shown)
        before = host.run(SIGHT_MARKUP)
        host.run("rebuildWork(); showMain();")
        host.idle()
        after = host.run(SIGHT_MARKUP)
        same = [i for i in before if i in after]
        check(f"{end}: each row in sight is as a drawing afresh has it",
              len(same) > 5 and all(before[i] == after[i] for i in same),
              [(before[i], after[i]) for i in same if before[i] != after[i]][:2])
    host.check_clean("run ends keeping rows")


@case
def looks(host, out):
    host.start({"status": reply(ready_status())})
    many = [seg(i * 4.0, i * 4.0 + 3.5, f"Sentence {i}: the cat sat on the mat and looked about.") for i in range(60)]
    open_file(host, {"path": "/m/a rather long recording name from the meeting of <b>x<b>.mp3", "step": "done",
                    "done": 1, "duration": 250, "segments": many, "peaks": PEAKS, "took": 30, "transcribed": 25,
                    "audio": os.path.join(AUDIO, "talk.wav")})
    # Read once the page has settled: the waveform's height is a transition.
    host.idle()
    before = host.run("return $('strip').getBoundingClientRect().height")
    host.run("$('find').value = 'cat'; $('find').dispatchEvent(new Event('input'));")
    host.idle()
    after = host.run("return [$('strip').getBoundingClientRect().height, $('strip').classList.contains('has-ticks')]")
    check("a search with matches leaves the strip's height as it was", after == [before, True], [before, after])
    got = host.run("const p = $('play').getBoundingClientRect(); $('transport').hidden = true; $('prog').hidden = false;"
                   " const q = $('prog').getBoundingClientRect(); $('transport').hidden = false; $('prog').hidden = true;"
                   " return [[p.left, p.top, p.width, p.height], [q.left, q.top, q.width, q.height]]")
    check("the progress ring has play's place and size", got[0] == got[1], got)
    for width, dark in ((480, False), (620, False), (880, False), (920, False), (920, True)):
        host.session.set_size(width, 700)
        host.host("host.dark", {"on": dark})
        host.wait_for("return innerWidth === arguments[0]", 5, width)
        host.session.screenshot(os.path.join(out, f"work-{width}{'-dark' if dark else ''}.png"))
        got = host.run("const h = $('head'); return [h.scrollWidth <= h.clientWidth, $('title').getBoundingClientRect().width]")
        check(f"at {width} px the header's buttons fit and the name keeps room", got[0] and got[1] >= 60, got)
    host.host("host.dark", {"on": False})
    host.session.set_size(680, 800)
    host.check_clean("looks")


# Scrolls up from row 800 in steps of 90 px; after each, two frames and a pause with no frame asked
# for, as a reader who stops; returns the steps whose row in sight did not move by the scroll.
STEPS_UP = TO_ROW + """const [steps, pause] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const tr = $('transcript');
toRow(800);
for (let k = 0; k < 3; k++) await frame();
const moved = [];
for (let k = 0; k < steps; k++) {
  const i = at(current().segments, transcriptView.placeOf(null).t);
  const before = transcriptView.row(i).getBoundingClientRect().top;
  tr.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
  tr.scrollTop -= 90;
  await frame(); await frame();
  await new Promise((r) => setTimeout(r, pause));
  const d = transcriptView.row(i).getBoundingClientRect().top - before;
  if (Math.abs(d - 90) > 1 && tr.scrollTop > 0) moved.push([k, i, Math.round(d)]);
}
return moved;"""


def far_meeting(n=900):
    """n rows of 3 to 42 words, three speakers taking turns of three: far more than are drawn."""
    words = "the meeting went on about the plan and what the team would do next week".split()
    rows = []
    for i in range(n):
        text = " ".join(words[(i + k) % len(words)] for k in range(3 + (i * 7) % 40)).capitalize() + "."
        s = seg(i * 5.0, i * 5.0 + 4.0, text)
        s["speaker"] = 1 + (i // 3) % 3
        rows.append(s)
    return rows


# The running transcript as drawn: rows in order in blocks of the view's size, the page's own list
# of rows, the newest row marked, and the turns' ends.
FILLED = """
const tr = $('transcript');
const rows = Array.from(tr.querySelectorAll('.vs-seg'));
const blocks = Array.from(tr.querySelectorAll('.vs-blk'));
return {n: rows.length, order: rows.every((r, k) => r.dataset.i === String(k)),
  listed: transcriptView.count() === rows.length && rows.every((r, k) => transcriptView.row(k) === r),
  blocks: blocks.map((b) => b.children.length), loose: rows.filter((r) => !r.parentElement.classList.contains('vs-blk')).length,
  current: Array.from(tr.querySelectorAll('.is-current'), (r) => Number(r.dataset.i)),
  now: Array.from(tr.querySelectorAll('.vs-now'), (w) => Number(w.closest('.vs-seg').dataset.i)),
  last: rows.filter((r) => r.hasAttribute('data-last')).map((r) => Number(r.dataset.i))};
"""

FRAMES = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"

VIEW = "const tr = $('transcript'); return [tr.scrollTop, tr.scrollHeight - tr.clientHeight];"


@case
def filling(host, out):
    """A transcript filling with rows, a few or many an event, as a reader follows its end, reads
    higher up, and comes back down."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(680, 800)
    rows = far_meeting()
    for i in range(900, 1400):
        rows.append(dict(seg(i * 5.0, i * 5.0 + 4.0, f"Sentence {i} of the talk, one more."), speaker=1 + (i // 3) % 3))
    open_file(host, {"path": "/m/far.mp3", "step": "transcribing", "done": 0.1, "duration": 4500})
    n = 0

    def add(count):
        nonlocal n
        step(host, "transcribing", segments=rows[n:n + count])
        n += count
        host.run_async(FRAMES)

    def drawn(what):
        got = host.run(FILLED)
        size = host.run("return transcriptView.BLOCK")
        want = {"n": n, "order": True, "listed": True, "blocks": [size] * (n // size) + ([n % size] if n % size else []),
                "loose": 0, "current": [n - 1], "now": [n - 1],
                "last": [i for i in range(n) if i % 3 == 2 or i == n - 1]}
        check(f"{what}: rows in order in blocks, the newest marked, turns ending where they end", got == want,
              {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v})

    # Events of one row, up to a block's end, across one, and of two blocks and more.
    for count in (1, 31, 2, 30, 64, 5, 40, 17):
        add(count)
        drawn(f"{n} rows")
        top, end = host.run(VIEW)
        check(f"{n} rows: a reader at the end follows it", top == end, [top, end])
    host.session.screenshot(os.path.join(out, "filling.png"))

    # A reader a little above the end, in the last block: rows added to that block and new blocks
    # leave the text in sight where it was.
    host.run(WHEEL + "const tr = $('transcript'); tr.scrollTop = tr.scrollHeight - tr.clientHeight - 100;")
    host.run_async(FRAMES)
    top, _ = host.run(VIEW)
    for count in (1, 40):
        add(count)
        got = host.run(VIEW)
        check(f"{n} rows: a reader above the end stays where they read", got[0] == top and got[1] > top + 100, got)
    drawn(f"{n} rows, read higher up")

    host.run(WHEEL + "const tr = $('transcript'); tr.scrollTop = tr.scrollHeight;")
    host.run_async(FRAMES)
    add(3)
    top, end = host.run(VIEW)
    check("back at the end, the reader follows it again", top == end, [top, end])
    drawn(f"{n} rows, back at the end")

    # Hundreds of rows more, the reader still following.
    for count in (700, 1, 440):
        add(count)
        top, end = host.run(VIEW)
        check(f"{n} rows: a reader at the end follows it", top == end, [top, end])
        drawn(f"{n} rows")
    # Read far up as the rows come in.
    host.run("transcriptView.row(300).scrollIntoView({block: 'start'})")
    host.run_async(FRAMES)
    place = host.run("return [transcriptView.row(300).getBoundingClientRect().top, $('transcript').scrollTop]")
    add(25)
    got = host.run("return [transcriptView.row(300).getBoundingClientRect().top, $('transcript').scrollTop]")
    check("a reader far up keeps the row read where it was", got == place, [place, got])
    host.check_clean("filling")


@case
def far_steps(host, out):
    """Scrolling up into blocks of rows never drawn, in steps with pauses between them: the web
    view lays such a block out only after the scroll, and no frame follows a pause, so a read of
    the rows' places could see the text in sight moved by the block's guessed size being wrong."""
    steps_up(host, 1200)


@case
def far_steps_narrow(host, out):
    """The same in a narrow window, where the rows are taller and the blocks' sizes guessed further off."""
    steps_up(host, 560)


def steps_up(host, width):
    host.start({"status": reply(ready_status())})
    host.session.set_size(width, 800)
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 4500, "segments": far_meeting(),
                     "audio": os.path.join(AUDIO, "talk.wav")})
    # 48 steps of two frames and 0.1 s each: seconds, more on a busy machine.
    got = host.run_async(STEPS_UP, 48, 100, timeout=120)
    check(f"{width} px wide: scrolling up in steps with pauses, the text in sight moves by the scroll alone",
          got == [], got)
    host.session.set_size(880, 700)
    host.check_clean(f"far steps at {width} px")


# What the page made ready while idle: the blocks unmeasured, those whose size while skipped is not
# the size they are drawn at, and each row not drawn whole at the open (bare, or its block empty) as
# it is now. A block's height is its own rows': the skipped blocks are all read at once, skipped and
# then drawn, in two layouts of the transcript instead of two a block.
READY = """
const out = {bare: transcriptView.state.bare.size, unmeasured: 0, sizes: [], rows: []};
const skipped = [];
transcriptView.blocks().forEach((b, k) => {
  if (!transcriptView.state.measured.has(b)) out.unmeasured++;
  if (transcriptView.skipped(b)) skipped.push([b, k]);
});
const held = skipped.map(([b]) => b.getBoundingClientRect().height);
for (const [b] of skipped) b.style.contentVisibility = 'visible';
const real = skipped.map(([b]) => b.getBoundingClientRect().height);
for (const [b] of skipped) b.style.contentVisibility = '';
skipped.forEach(([, k], j) => {
  if (Math.abs(held[j] - real[j]) > 0.5) out.sizes.push([k, held[j], real[j]]);
});
for (const i of window.__far) {
  const r = transcriptView.row(i);
  out.rows.push([i, r.classList.contains('is-bare'), !!r.querySelector('button.vs-seg-t'), r.querySelectorAll('[data-w]').length,
    Array.from(r.querySelectorAll('mark'), (m) => m.textContent), !!r.querySelector('.vs-speaker > span.vs-hit')]);
}
return out;"""

# The rows not drawn whole: those drawn bare and those of blocks not yet filled.
NOT_WHOLE = ("(() => { const whole = new Set([...document.querySelectorAll('#transcript .vs-seg:not(.is-bare)')]"
             ".map((r) => Number(r.dataset.i))); return [...Array(transcriptView.count()).keys()].filter((i) => !whole.has(i)); })()")
IS_READY = "const s = transcriptView.state; return !s.preparing && !!s.warmed && s.warmed.drawing === s.drawings"


def made_ready(host, name, find=None, only=False):
    """A long transcript opened (sought at once for `find`, a word or a speaker, with Only matches
    on if `only`) is made ready a block at a time while left idle: the rows drawn bare are drawn
    whole with the search's marks, every block is laid out at the size it is drawn at, and the
    rows in sight stay where they were. Only matches stops the work; turning it off starts it again."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(1200, 800)
    host.wait_for("return innerWidth === 1200", 5)
    rows = far_meeting()
    # Sought and Only matches turned on as the transcript arrives, in the same task: nothing idle
    # runs before.
    seek = (f"$('find').value = {json.dumps(find)}; $('find').dispatchEvent(new Event('input'));" if isinstance(find, str)
            else f"findWho(current(), {find});" if find else "")
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 4500, "segments": rows,
                     "audio": os.path.join(AUDIO, "talk.wav")},
              then=seek + ("$('only').click();" if only else "") +
              " window.__far = " + NOT_WHOLE + ";")
    if only:
        host.idle()
        got = host.run("return [" + NOT_WHOLE + ".length,"
                       " !!transcriptView.state.preparing, $('transcript').classList.contains('is-only')]")
        check(f"{name}: with Only matches on, the rows far from sight are left bare or undrawn",
              got[0] > len(rows) // 2 and got[1:] == [False, True], got)
        host.run("$('only').click()")
    # The reader far down: blocks above the view are made ready too.
    top = host.run_async(FRAMES + TO_ROW + "toRow(600);" + FRAMES +
                         " return transcriptView.row(600).getBoundingClientRect().top - $('transcript').getBoundingClientRect().top;")
    until(host, f"{name}: the transcript made ready while idle", IS_READY, 60)
    got = host.run(READY)
    check(f"{name}: no row left bare, every block measured at the size it is drawn at",
          [got["bare"], got["unmeasured"], got["sizes"]] == [0, 0, []], got)
    want = []
    for i in got["rows"]:
        k = i[0]
        text = rows[k]["text"]
        marks = [w[:3] for w in text.split() if w.lower().startswith("the")] if find == "the" else []
        named = find == 2 and k % 3 == 0 and rows[k]["speaker"] == 2
        # Whole, its words have no elements of their own until it plays.
        want.append([k, False, True, 0, marks, named])
    wrong = [(g, w) for g, w in zip(got["rows"], want) if g != w]
    check(f"{name}: the {len(want)} rows not drawn whole at the open are whole, with the search's marks", wrong == [] and
          len(want) >= len(rows) - 240, wrong[:3])
    now = host.run("return transcriptView.row(600).getBoundingClientRect().top - $('transcript').getBoundingClientRect().top;")
    check(f"{name}: the rows in sight stayed where they were", abs(now - top) < 0.5, [top, now])


@case
def idle_ready(host, out):
    """A long transcript left idle is made ready a block at a time, and again at a new width."""
    made_ready(host, "no search")
    host.session.screenshot(os.path.join(out, "idle-ready.png"))
    # A new width: the blocks are measured again.
    host.session.set_size(560, 800)
    host.wait_for("return innerWidth === 560", 5)
    until(host, "at a new width, the transcript made ready again", IS_READY + " && transcriptView.state.measuredWidth === $('transcript').clientWidth", 60)
    got = host.run(READY)
    # A block drawn before keeps the size it was drawn at while skipped, whatever it is measured at.
    check("at a new width every block is measured again", got["unmeasured"] == 0, got)
    host.session.set_size(880, 700)
    host.check_clean("idle ready")


@case
def idle_ready_word(host, out):
    """A word sought at once, with Only matches on, which stops the idle work until it is off."""
    made_ready(host, "a word sought at once", "the", True)
    host.session.screenshot(os.path.join(out, "idle-ready-word.png"))
    host.check_clean("idle ready, a word sought")


@case
def idle_ready_speaker(host, out):
    """A speaker sought at once: the rows made whole have the speaker's name marked."""
    made_ready(host, "a speaker sought at once", 2)
    host.session.screenshot(os.path.join(out, "idle-ready-speaker.png"))
    host.check_clean("idle ready, a speaker sought")


# How far the idle work has gone: the rows drawn bare, the blocks measured beyond two transcript
# heights of sight. The blocks nearer are laid out by the frames after the open too, one at least a
# frame, and on a busy machine those frames were still going when the search began.
IDLE_DONE = ("const box = $('transcript').getBoundingClientRect();"
             " return [transcriptView.state.bare.size, transcriptView.blocks().filter((b) => {"
             " if (!transcriptView.state.measured.has(b)) return false;"
             " const r = b.getBoundingClientRect();"
             " return r.bottom < box.top - 2 * box.height || r.top > box.bottom + 2 * box.height; }).length];")


# Every block within two transcript heights of sight filled and measured. A block not laid out
# (its group asleep) is where its group is.
NEAR_DONE = ("(() => { const tv = transcriptView, box = $('transcript').getBoundingClientRect();"
             " return tv.blocks().every((b, k) => {"
             " const r = (b.getClientRects().length ? b : b.parentElement).getBoundingClientRect();"
             " return Math.max(box.top - r.bottom, r.top - box.bottom) >= 2 * box.height ||"
             " (tv.filled(k) && tv.state.measured.has(b)); }); })()")


@case
def idle_waits_for_search(host, out):
    """A search under way goes first: the idle work draws no row and lays out no block until the
    search's matches are drawn, then goes on. Its slices, each a layout of the transcript, came
    between the search's and held a key's matches back."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(1200, 800)
    host.wait_for("return innerWidth === 1200", 5)
    # A search started as the transcript comes, and left under way, as one sliced over a long
    # transcript is between its slices: the idle work begins after it, whatever the machine's pace.
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 4500, "segments": far_meeting(),
                     "audio": os.path.join(AUDIO, "talk.wav")},
              then="$('find').value = 'the'; return !!startFind(current(), true);")
    # The rows within reach of sight are drawn, and the blocks near it filled and measured, whatever
    # a search does, a slice a frame: on a busy machine those frames go on past the idle work's start.
    until(host, "the idle work under way, the rows and blocks near sight drawn",
          "return !!transcriptView.state.preparing && !!search.job && !transcriptView.state.reachWaits && " + NEAR_DONE, 60)
    check("the search started as the transcript came", host.run("return window.__vsOpened") is True,
          host.run("return window.__vsOpened"))
    before = host.run(IDLE_DONE)
    host.run_async(FRAMES * 6)
    got = host.run(IDLE_DONE)
    check("while a search is under way the idle work waits", got == before, [before, got])
    host.run("finishFind()")
    until(host, "the transcript made ready once the search is drawn", IS_READY, 60)
    check("the idle work went on", host.run(IDLE_DONE)[0] == 0, host.run(IDLE_DONE))
    host.check_clean("idle work and a search")


# Per block of the transcript: whether it is measured, how many of its rows are drawn bare, and
# how many rows it holds.
BLOCKS_READY = """
return transcriptView.blocks().map((b, k) => [transcriptView.state.measured.has(b),
  Array.from(b.children).filter((r) => r.classList.contains('is-bare')).length, b.children.length]);"""


def ready_around(host, name, places, n):
    """A transcript of n rows, longer than the idle work reaches, opened with the reader at its
    top, is made ready around each place (a row) the reader scrolls to in turn, and only there."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(1200, 800)
    host.wait_for("return innerWidth === 1200", 5)
    rows = far_meeting(n)
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": n * 5, "segments": rows,
                    "audio": os.path.join(AUDIO, "talk.wav")})
    reach = host.run("return transcriptView.PREPARED")
    size = host.run("return transcriptView.BLOCK")
    read = []
    for at in places:
        host.run_async(FRAMES + TO_ROW + f"toRow({at});" + FRAMES + " return 1;")
        read.append(at // size)
        # Which block counts as the reader's may differ by one: two blocks of margin each way.
        until(host, f"the transcript made ready around row {at}",
              IS_READY + f" && !transcriptView.row({min(len(rows) - 1, at + size * (reach - 2))}).classList.contains('is-bare')", 60)
        blocks = host.run(BLOCKS_READY)
        near = range(max(0, read[-1] - reach + 2), min(len(blocks), read[-1] + reach - 2))
        check(f"around row {at}: every block within reach filled and measured, no row in it bare",
              all(blocks[k] == [True, 0, size] for k in near), [(k, blocks[k]) for k in near if blocks[k] != [True, 0, size]][:5])
        # Blocks far from the top and from the places read are left as drawn: empty.
        far = [k for k in range(reach + 2, len(blocks)) if all(abs(k - p) > reach + 2 for p in read)]
        check(f"around row {at}: the {len(far)} blocks out of reach are left empty",
              len(far) >= 5 and all(blocks[k][2] == 0 for k in far), [(k, blocks[k]) for k in far if blocks[k][2] != 0][:5])
    host.check_clean(name)


@case
def ready_near(host, out):
    """A transcript longer than the idle work reaches is made ready around the reader's place
    only, both ways."""
    ready_around(host, "ready near", [1600], 4000)


@case
def ready_moved(host, out):
    """Made ready around the top where it opened, the transcript is made ready again around a new
    place the reader scrolls to, and only there."""
    # 75 blocks: the idle work reaches 20 each way, and 17 lie out of its reach from both places.
    ready_around(host, "ready moved", [0, 2000], 2400)


# Row i as it shows, asked for through the page's own list: drawn whole, in sight, current, its
# current match and word playing, its speaker as stored and as drawn; whether the rows listed are
# the rows in the page, each at its index, and whether any block in sight is still empty.
FAR_ROW = """const i = arguments[0];
const r = transcriptView.row(i);
const s = current().segments[i];
const m = r.querySelector('mark.vs-hit.is-on');
const w = r.querySelector('.vs-now');
const drawn = [...document.querySelectorAll('#transcript .vs-seg')];
return {whole: !r.classList.contains('is-bare') && !!r.querySelector('button.vs-seg-t'), sight: transcriptView.inSight(r),
  current: r.classList.contains('is-current'), hit: m && m.textContent, now: w && w.textContent, spk: s.speaker,
  slot: r.dataset.slot === String(slotOf(s.speaker)), count: $('find-n').hidden ? '' : $('find-n').textContent,
  top: Math.round(r.getBoundingClientRect().top),
  listed: drawn.every((x) => transcriptView.row(Number(x.dataset.i)) === x),
  empty: transcriptView.blocks().filter((b, k) => !transcriptView.filled(k) && transcriptView.inSight(b)).length};"""

# The view taken to row i, its block empty, in the same task: the reads of places there (the reader's
# place, the rows in sight, whether row i shows) draw no block. The view is put back.
READ_FAR = """const tr = $('transcript');
// The first block from the given row's on that is still empty: idle time may have drawn some.
let k = Math.floor(arguments[0] / transcriptView.BLOCK);
while (k < transcriptView.blocks().length - 1 && transcriptView.filled(k)) k++;
const i = k * transcriptView.BLOCK;
const empty = () => transcriptView.blocks().filter((b, j) => !transcriptView.filled(j)).length;
const was = [!transcriptView.filled(k), empty()];
const back = tr.scrollTop;
tr.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
tr.scrollTop += transcriptView.place(i).top - tr.getBoundingClientRect().top;
const p = transcriptView.placeOf(null);
const seen = transcriptView.inSightRows().map((r) => r.i);
const got = [was[0], was[1] - empty(), transcriptView.filled(k), p && at(current().segments, p.t), seen.includes(i),
  transcriptView.inSight(i), i];
tr.scrollTop = back;
return got;"""

# Row i's sentence given to speaker 1 through its speaker button, as a reader does.
MOVE_TO_1 = ("transcriptView.row(arguments[0]).querySelector('.vs-sdot').click();"
             " $('menu').querySelector('[data-to=\"1\"]').click();")


def far_asked(host, out, k):
    """A row far from the rows drawn at the open, its block still empty, asked for in the k-th way
    of those below. The row is drawn whole where the reader is taken, as the search, the playhead
    or the edit has it. (No audio: a seek past the end of a short recording would take the playhead
    to its end.)"""
    host.start({"status": reply(ready_status()), "set_speakers": reply(None)})
    host.session.set_size(1200, 800)
    host.wait_for("return innerWidth === 1200", 5)
    rows = far_meeting()
    far = len(rows) - 40
    rows[far] = dict(seg(far * 5.0, far * 5.0 + 4.0, "And the zebra ends the meeting."), speaker=3)
    word = rows[far]["words"][2]
    # A seek without the player: the playhead's place, drawn with its row followed.
    play = f"current().pos = {word['start'] + 0.01}; showTime(current().pos, true);"
    base = {"whole": True, "sight": True, "listed": True, "empty": 0, "slot": True}
    cases = [
        ("Find's jump to a match", None,
         "$('find').value = 'zebra'; $('find').dispatchEvent(new Event('input'));",
         dict(base, hit="zebra", count="1/1", spk=3)),
        ("the playhead put into the row", None, play, dict(base, current=True, now="zebra", spk=3)),
        ("the row's sentence given to speaker 1, the reader there", play, MOVE_TO_1,
         dict(base, current=True, now="zebra", spk=1)),
    ]
    name, before, act, want = cases[k]
    open_file(host, {"path": f"/m/far{k}.mp3", "step": "done", "done": 1, "duration": 4500, "segments": rows,
                     "recentId": f"r{k}"})
    host.run_async(FRAMES)
    check(f"{name}: the row's block is empty at the open", host.run(
        "return !transcriptView.filled(Math.floor(arguments[0] / transcriptView.BLOCK))", far))
    if not k:
        got = host.run(READ_FAR, far - 600)
        check("the view taken to rows not yet drawn: their places and the reader's are read, nothing drawn",
              got[:3] == [True, 0, False] and got[3] == got[6] and got[4:6] == [True, True], got)
    if before:
        host.run(before)
        host.run_async(FRAMES)
    top = host.run(FAR_ROW, far)["top"]
    host.run(act, far)
    searched(host, f"{name}: no search under way")
    host.run_async(FRAMES)
    got = host.run(FAR_ROW, far)
    if before:
        want = dict(want, top=top)
    check(f"{name}: the row drawn whole where the reader is taken",
          all(got.get(key) == v for key, v in want.items()), {key: (got.get(key), v) for key, v in want.items()})
    # The store goes out after the edit's own task: on a busy machine, after the frames above.
    host.idle()
    calls = host.calls("set_speakers")
    if act == MOVE_TO_1:
        check("the edit is stored", len(calls) == 1 and calls[0]["args"]["segments"][far]["speaker"] == 1,
              [c["args"]["segments"][far]["speaker"] for c in calls])
    else:
        check(f"{name}: nothing is stored", calls == [], [c["args"]["segments"][far]["speaker"] for c in calls])
    host.session.screenshot(os.path.join(out, f"far-asked-{k}.png"))
    host.check_clean(f"far rows asked for, {name}")


@case
def far_asked_found(host, out):
    """Find's jump to a match in a far row, and the view taken to rows not yet drawn."""
    far_asked(host, out, 0)


@case
def far_asked_playhead(host, out):
    """The playhead put into a far row."""
    far_asked(host, out, 1)


@case
def far_asked_speaker_given(host, out):
    """The reader at a far row, its sentence given to another speaker: the transcript drawn again
    around the reader's place, and the edit stored."""
    far_asked(host, out, 2)


def press(host, *keys):
    """Keys pressed together and let go, as the user's."""
    acts = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
    host.session.s("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": acts}]})
    host.session.s("DELETE", "/actions")


# The rows in sight once the view is still: the view's place, whether it is at the end, the blocks in
# sight still empty, and the rows in sight, each whether the page lists it and holds its text.
IN_SIGHT = """const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const tr = $('transcript');
for (let top = -1, k = 0; k < 200 && tr.scrollTop !== top; k++) { top = tr.scrollTop; await frame(); await frame(); }
await frame();
const rows = Array.from(tr.querySelectorAll('.vs-seg')).filter((r) => transcriptView.inSight(r));
const segs = current().segments;
return {top: tr.scrollTop, end: tr.scrollHeight - tr.scrollTop - tr.clientHeight <= 48,
  empty: transcriptView.blocks().filter((b, k) => !transcriptView.filled(k) && transcriptView.inSight(b)).length,
  rows: rows.map((r) => Number(r.dataset.i)),
  wrong: rows.filter((r) => transcriptView.row(Number(r.dataset.i)) !== r || !r.textContent.includes(segs[Number(r.dataset.i)].text))
    .map((r) => Number(r.dataset.i))};"""


@case
def far_keys(host, out):
    """A long transcript paged through with the keyboard, down then up, from a place far from the
    rows drawn at the open: each key's view shows the rows that belong there, drawn, never an
    empty block."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(1200, 800)
    rows = far_meeting()
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 4500, "segments": rows})
    host.run_async(FRAMES + TO_ROW + "toRow(600);" + FRAMES)
    host.click('.vs-seg[data-i="601"] p')
    tops = [host.run_async(IN_SIGHT)["top"]]
    for key, name in [("\ue00f", "Page Down"), ("\ue00f", "Page Down"), ("\ue00e", "Page Up"), ("\ue00e", "Page Up"),
                      ("\ue00e", "Page Up")]:
        press(host, key)
        got = host.run_async(IN_SIGHT)
        down = name == "Page Down"
        check(f"{name}: the view a page {'down' if down else 'up'}, its rows drawn in order, no block empty",
              len(got["rows"]) > 5 and got["rows"] == list(range(got["rows"][0], got["rows"][0] + len(got["rows"])))
              and got["wrong"] == [] and got["empty"] == 0 and (got["top"] > tops[-1]) == down,
              dict(got, rows=got["rows"][:3] + got["rows"][-3:], before=tops[-1]))
        tops.append(got["top"])
    host.session.screenshot(os.path.join(out, "far-keys.png"))
    host.check_clean("far rows paged through")


# The transcript's ends once the view is still and the idle work around it done: the view's place
# and its greatest, the blocks in sight still empty, and the first and the last row's top and
# bottom against the transcript's box.
ENDS = """const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const tr = $('transcript');
for (let k = 0; k < 3; k++) await frame();
const box = tr.getBoundingClientRect();
const edge = (r) => [r.top - box.top - tr.clientTop, r.bottom - box.top - tr.clientTop - tr.clientHeight];
return {top: tr.scrollTop, most: tr.scrollHeight - tr.clientHeight,
  empty: transcriptView.blocks().filter((b, k) => !transcriptView.filled(k) && transcriptView.inSight(b)).length,
  first: edge(transcriptView.row(0).getBoundingClientRect()),
  last: edge(transcriptView.row(current().segments.length - 1).getBoundingClientRect())};"""


def drag_bar(host, down):
    """The transcript's scroll bar held by its thumb, at the top (or the foot) where the view is,
    and dragged past the box's foot (or top) to the window's edge, as the user's pointer does it:
    it comes to rest there before it lets go. A busy web view may apply only some of a quick
    drag's moves; each of the last ones lies past the track's end."""
    x, y, to = host.run("""const box = $('transcript').getBoundingClientRect();
return [box.right - 4, arguments[0] ? box.top + 8 : box.bottom - 8, arguments[0] ? innerHeight - 2 : 2];""", down)
    near = to - 6 if down else to + 6
    host.session.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
        "pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "origin": "viewport", "x": int(x) - 40, "y": int(y), "duration": 0},
        {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y), "duration": 100},
        {"type": "pointerDown", "button": 0},
        {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int((y + to) / 2), "duration": 100},
        {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(near), "duration": 100},
        {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(to), "duration": 50},
        {"type": "pause", "duration": 50},
        {"type": "pointerUp", "button": 0}]}]})
    host.session.s("DELETE", "/actions")


def far_ends(host, out, name, moves):
    """A long transcript taken to its end and back to its start in one move each. Each shows the
    last (or first) row all in sight at the box's edge, and it stays so once the blocks around have
    taken their sizes."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(1200, 800)
    rows = far_meeting(2400)
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 12000, "segments": rows})
    host.run_async(FRAMES)
    host.click('.vs-seg[data-i="2"] p')
    for k, (what, move, down) in enumerate(moves):
        move()
        host.run_async(IN_SIGHT)
        until(host, f"{what}: the blocks around the view made ready", IS_READY, 60)
        got = host.run_async(ENDS)
        if down:
            ok = got["most"] - got["top"] <= 1 and -1 <= got["last"][1] <= 0.5 and got["last"][0] >= 0
        else:
            ok = got["top"] == 0 and got["first"][0] >= -0.5 and got["first"][1] <= 0
        check(f"{what}: the {'last' if down else 'first'} row all in sight at the transcript's "
              f"{'foot' if down else 'top'}, no block in sight empty", ok and got["empty"] == 0, got)
        host.session.screenshot(os.path.join(out, f"far-ends-{name}-{k}-{'foot' if down else 'top'}.png"))
    host.check_clean(f"far rows at the ends: {name}")


@case
def far_ends_bar(host, out):
    """The transcript's scroll bar dragged to the foot and to the top."""
    far_ends(host, out, "bar", [
        ("the scroll bar dragged to the foot", lambda: drag_bar(host, True), True),
        ("the scroll bar dragged to the top", lambda: drag_bar(host, False), False),
    ])


@case
def far_ends_keys(host, out):
    """End and Home, twice: the web view's own keys, the transcript taking them once the reader has
    pressed in it."""
    far_ends(host, out, "keys", [
        ("End", lambda: press(host, "\ue010"), True),
        ("Home", lambda: press(host, "\ue011"), False),
        ("End again", lambda: press(host, "\ue010"), True),
        ("Home again", lambda: press(host, "\ue011"), False),
    ])

# Selects the text from the second row's to the end of the last row; returns how many blocks are
# still empty.
SELECT_ROWS = """const [last, backward] = arguments;
const first = transcriptView.row(1).querySelector('p');
const end = transcriptView.row(last);
const s = getSelection();
s.removeAllRanges();
if (backward) s.setBaseAndExtent(end, end.childNodes.length, first, 0);
else s.setBaseAndExtent(first, 0, end, end.childNodes.length);
return transcriptView.blocks().filter((b, k) => !transcriptView.filled(k)).length;"""

# The selection's ends as the reader made it: [anchor row, anchor offset, focus row, focus offset].
SELECTED_ENDS = ("const s = getSelection(), at = (n) => (n.nodeType === 1 ? n : n.parentElement).closest('.vs-seg');"
                 " return [at(s.anchorNode).dataset.i, s.anchorOffset, at(s.focusNode).dataset.i, s.focusOffset];")


def copy(host):
    """Ctrl+C, as the user's; returns the clipboard's text."""
    press(host, "\ue009", "c")
    return host.host("host.clipboard") or ""


def far_copied(host, name, speakers):
    """Text selected from the second row to the last, the reader at the end, and copied with
    Ctrl+C: the clipboard holds every row's time and text in order, those of the blocks still
    empty and those filled but never in sight too, and is the text the same selection copies
    once every row is drawn whole."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(1200, 800)
    # Longer than the idle work reaches from the top and from the end, whenever it runs.
    rows = far_meeting(2400)
    segs = rows if speakers else [dict(s, speaker=0) for s in rows]
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 12000, "segments": segs,
                     "recentId": "r1"})
    host.run_async(FRAMES + TO_ROW + "toRow(arguments[0]);" + FRAMES, len(segs) - 1)
    # Made from the end back to the start with speakers, from the start on without.
    empty = host.run(SELECT_ROWS, len(segs) - 1, speakers)
    check(f"{name}: the selection spans blocks still empty", empty > 10, empty)
    ends = host.run(SELECTED_ENDS)
    text = copy(host)
    check(f"{name}: the selection stays as it was made", host.run(SELECTED_ENDS) == ends,
          [ends, host.run(SELECTED_ENDS)])
    times = host.run("return current().segments.map((s) => tc(s.start, current()))")
    at, missing = 0, []
    for i in range(1, len(segs)):
        # The selection starts in the second row's text, after its time.
        found = text.find(times[i], at) if i > 1 else at
        found = text.find(segs[i]["text"], found) if found >= 0 else -1
        if found < 0:
            missing.append(i)
        else:
            at = found + len(segs[i]["text"])
    check(f"{name}: the clipboard holds the time and text of every row selected, in order", text and not missing,
          [len(text), missing[:5], len(missing)])
    if segs[3]["speaker"]:
        # The name is apart from the text on the screen, so in the text copied too.
        joined = [i for i in range(3, len(segs), 3) if f"Speaker {segs[i]['speaker']}: {segs[i]['text']}" not in text]
        check(f"{name}: each turn's name is copied with a space between it and the text", not joined,
              [len(joined), joined[:5], text[:300]])
    # Every row drawn whole, as a reader who scrolled through them all has them.
    host.run("for (let i = 0; i < current().segments.length; i++) { transcriptView.drawRow(i); }")
    host.run(SELECT_ROWS, len(segs) - 1, speakers)
    again = copy(host)
    differ = next((j for j, (x, y) in enumerate(zip(text, again)) if x != y), min(len(text), len(again)))
    check(f"{name}: the text copied is that of the same rows drawn whole", text == again,
          [len(text), len(again), text[differ - 40:differ + 80], again[differ - 40:differ + 80]])
    host.check_clean(f"far rows copied, {name}")


@case
def far_copied_speakers(host, out):
    """Far rows copied, in a transcript with speakers."""
    far_copied(host, "speakers", True)


@case
def far_copied_bare(host, out):
    """Far rows copied, in a transcript without speakers."""
    far_copied(host, "no speakers", False)

if __name__ == "__main__":
    sys.exit(run_cases(__doc__, env=dict(os.environ, XDG_CACHE_HOME=CACHE)))
