#!/usr/bin/python3
"""Files and the transcription queue: adding dropped, chosen and handed-over files, one
transcription at a time driven by job events, the rules that close files, the start screen's
recent list and side, the batch screen with Stop and Save all, the page-wide keys, the mouse and
the drop overlay; screenshots of the lists at the breakpoints, light and dark.

    queue_test.py --host PAGE_HOST --out DIR
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import (DIGEST, HOLD, case, check, digest, digests_differ, ready_status, reject, reply,  # noqa: E402
                      run_cases, status)

READY = {"status": reply(ready_status())}
PROBLEM = {"key": "problem.memory", "args": {}, "detail": "out of <b>memory</b>"}


def job(id, step, **kw):
    j = {"id": id, "step": step, "done": 0, "eta": 0, "duration": 0, "segments": [], "peaks": [], "audio": None,
         "fps": 0, "speakers": False, "took": 0, "transcribed": 0, "model": "", "recent": None, "stretches": [],
         "diarizer": "", "problem": None}
    j.update(kw)
    return j


def seg(start, text, speaker=None):
    s = {"start": start, "end": start + 1, "text": text, "words": []}
    if speaker is not None:
        s["speaker"] = speaker
    return s


def item(id, name, duration=60, finished=1700000000):
    return {"id": id, "path": "/m/" + name, "name": name, "duration": duration, "finished": finished, "took": 1,
            "transcribed": 1, "model": "m", "fps": 0, "size": 1, "modified": 1}


def drop(host, paths):
    host.emit("shell:drag", {"type": "drop", "paths": paths})


def files_state(host):
    return host.run("return files.map((f) => [f.name, f.step])")


def queue_rows(host):
    return host.run("return [...$('queue').querySelectorAll('.vs-row')].map((r) => r.textContent)")


def recent_rows(host):
    return host.run("return [...$('recent-list').querySelectorAll('.vs-row')].map((r) =>"
                    " [r.dataset.recent || r.dataset.live || (r.hasAttribute('data-batch') ? 'batch' : ''),"
                    "  r.textContent, r.getAttribute('aria-current') === 'true'])")


def transcribe_calls(host):
    return [c["args"] for c in host.calls("transcribe")]


def end(host, id, step="done", **kw):
    """The job's last event, then its transcribe command settles, as the back end sends them."""
    host.emit("job", job(id, step, **kw))
    at = [i for i, c in enumerate(host.calls()) if c["name"] == "transcribe" and c["args"]["id"] == id]
    host.settle(at[-1], None)
    host.idle()


def index_of(host, name, nth=0):
    """The index in the recorded calls of the nth call of that command."""
    at = [i for i, c in enumerate(host.calls()) if c["name"] == name]
    return at[nth]


@case
def adding(host, out):
    cases = [
        ("a folder and a text file among two MP3s: a batch of the two, one toast naming the others",
         ["/m/a.mp3", "/m/notes.txt", "/m/b.MP3", "/m/folder"], reply(["/m/a.mp3", "/m/b.MP3"]),
         ["/m/a.mp3", "/m/b.MP3"], [["a.mp3", "reading"], ["b.MP3", "waiting"]], "batch",
         "Not audio or video: notes.txt, folder"),
        ("a missing file and a folder named like audio: reported as not found",
         ["/m/gone.wav", "/m/a.flac", "/m/dir.mp3"], reply(["/m/a.flac"]),
         ["/m/gone.wav", "/m/a.flac", "/m/dir.mp3"], [["a.flac", "reading"]], "work",
         "Not found: gone.wav, dir.mp3"),
        ("both kinds at once: one toast, the two lists joined by the dot",
         ["/m/gone.wav", "/m/x.pdf", "/m/a.ogg"], reply(["/m/a.ogg"]), ["/m/gone.wav", "/m/a.ogg"],
         [["a.ogg", "reading"]], "work", "Not found: gone.wav\u00a0\u00b7 Not audio or video: x.pdf"),
        ("existing failing: every media path counts as present",
         ["/m/a.mp3", "/m/b.mkv"], reject(PROBLEM), ["/m/a.mp3", "/m/b.mkv"],
         [["a.mp3", "reading"], ["b.mkv", "waiting"]], "batch", None),
        ("an existing reply that is no list counts as a failure",
         ["/m/a.mp3"], reply({"x": 1}), ["/m/a.mp3"], [["a.mp3", "reading"]], "work", None),
        ("nothing present: nothing opens",
         ["/m/notes.txt"], reply([]), None, [], "ready", "Not audio or video: notes.txt"),
        ("names with markup stay text", ["/m/<img src=x>.mp3"], reply(["/m/<img src=x>.mp3"]),
         ["/m/<img src=x>.mp3"], [["<img src=x>.mp3", "reading"]], "work", None),
    ]
    for name, paths, existing, asked, state, view, said in cases:
        host.start({**READY, "existing": existing, "transcribe": HOLD})
        drop(host, paths)
        host.idle()
        calls = host.calls("existing")
        got_asked = calls[0]["args"]["paths"] if calls else None
        toast = host.toast()
        got = [got_asked, files_state(host), host.run("return viewName()"),
               toast["text"] if toast and toast["err"] else None]
        check(f"adding: {name}", got == [asked, state, view, said], got)
    host.check_clean("adding")

    # The kind comes from the status reply's video list, case-blind; ids count from 1 and are never reused.
    host.start({**READY, "existing": reply(["/m/v.MOV", "/m/a.mp3"]), "transcribe": HOLD})
    drop(host, ["/m/v.MOV", "/m/a.mp3"])
    host.idle()
    got = host.run("return files.map((f) => [f.id, f.kind, f.name, f.path])")
    check("new records: ids from 1, video by extension, the name from the path",
          got == [[1, "video", "v.MOV", "/m/v.MOV"], [2, "audio", "a.mp3", "/m/a.mp3"]], got)

    # Chosen files: pick_files' reply goes the same way; a failing dialog is an error toast.
    host.start({**READY, "pick_files": [reply([]), reply(["/m/c.wav"]), reject(PROBLEM)],
                "existing": reply(["/m/c.wav"]), "transcribe": HOLD})
    host.run("$('choose').click()")
    host.idle()
    check("a cancelled dialog adds nothing", host.names()[-1] == "pick_files" and files_state(host) == [], host.names())
    host.run("$('choose').click()")
    host.idle()
    check("a chosen file is queued", files_state(host) == [["c.wav", "reading"]], files_state(host))
    host.run("back()")
    host.run("$('side-choose').click()")
    host.idle()
    toast = host.toast()
    check("a failing dialog shows its problem", toast and toast["err"] and toast["title"] == PROBLEM["detail"], toast)

    # An open question is answered Cancel when files are added.
    host.start({**READY, "existing": reply(["/m/a.mp3"]), "transcribe": HOLD})
    got = host.run_async("const p = ask('T', 'x', 'Yes', null); addPaths(['/m/a.mp3']); return await p;")
    check("adding files closes an open question as Cancel", got is False and host.run("return $('ask').hidden"), got)

    # Files added while the setup screen shows wait; the first starts once the status is ready.
    host.start({"status": [reply(status()), reply(ready_status())], "existing": reply(["/m/a.mp3", "/m/b.mp3"]),
                "transcribe": HOLD})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    waiting = [files_state(host), transcribe_calls(host), host.run("return $('setup-body').textContent")]
    host.run_async("await refresh();")
    host.idle()
    check("files dropped during setup wait, and the setup screen counts them",
          waiting[0] == [["a.mp3", "waiting"], ["b.mp3", "waiting"]] and waiting[1] == [] and "2" in waiting[2],
          waiting)
    check("once a model is ready the first starts", transcribe_calls(host) == [{"id": 1, "path": "/m/a.mp3"}],
          transcribe_calls(host))


@case
def queue(host, out):
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.wav", "/m/c.mp3"]), "transcribe": HOLD,
                "recent_list": [reply([]), reply([item("r1", "a.mp3")])]})
    drop(host, ["/m/a.mp3", "/m/b.wav", "/m/c.mp3"])
    host.idle()
    check("one transcription at a time, in list order, the file set to reading first",
          transcribe_calls(host) == [{"id": 1, "path": "/m/a.mp3"}]
          and files_state(host) == [["a.mp3", "reading"], ["b.wav", "waiting"], ["c.mp3", "waiting"]],
          [transcribe_calls(host), files_state(host)])
    check("running notes the catalog model in use", host.run("return [running, runningModel]")
          == [True, "parakeet-tdt-0.6b-v3"])

    host.emit("job", job(1, "reading", duration=62, peaks=[1, 2, 3], audio="/c/1.wav"))
    host.emit("job", job(1, "transcribing", done=0.5, eta=42, duration=0, transcribed=10, peaks=[],
                         segments=[seg(0, "Hello")]))
    host.emit("job", job(99, "done"))
    host.idle()
    got = host.run("const f = files[0]; return [f.step, f.duration, f.peaks, f.audio, f.done, f.eta,"
                   " f.segments.map((s) => s.text), f.pace > 0]")
    check("job events move the file: empty peaks and zero length keep what it has; an unknown id is ignored",
          got == ["transcribing", 62, [1, 2, 3], "/c/1.wav", 0.5, 42, ["Hello"], True], got)
    row = host.run("const r = $('queue').querySelector('.vs-row'); return [r.textContent,"
                   " r.querySelector('.vs-bar i').style.width, !!r.parentElement.querySelector('.vs-x')]")
    check("a transcribing row: its length, a bar at 50 %, the time left, and no ×",
          row == ["a.mp3" + "01:02" + "Transcribing\u00a0\u00b7 40\u00a0s left", "50%", False], row)
    head = host.run("return [$('tally').textContent, $('batch-pace').textContent, $('batch-spin').hidden,"
                    " $('batch-stop').hidden, $('batch-title').textContent]")
    check("the tally, the batch's pace, the spinner hidden once progress moves",
          head == ["0 of 3 done", "3.1\u00d7 real time", True, False, "3 files"], head)

    last = job(1, "done", took=12, transcribed=11, model="m", recent="r1", segments=[seg(1, "there")])
    del last["stretches"], last["diarizer"]
    host.emit("job", last)
    host.idle()
    check("done: the recent list is reloaded", host.names().count("recent_list") == 2, host.names())
    got = host.run("const f = files[0]; return [f.step, f.done, f.recentId, f.stretches, f.diarizer, f.took, f.model]")
    check("done takes its record; an absent stretches list is empty", got == ["done", 1, "r1", [], "", 12, "m"], got)
    check("the next file waits until the command settles", len(transcribe_calls(host)) == 1)
    host.settle(index_of(host, "transcribe"), None)
    host.idle()
    check("then the next file starts", transcribe_calls(host)[1:] == [{"id": 2, "path": "/m/b.wav"}],
          transcribe_calls(host))

    # A rejected transcribe: the file fails with the problem, the queue goes on.
    host.settle(index_of(host, "transcribe", 1), PROBLEM, ok=False)
    host.idle()
    got = host.run("const f = files[1]; return [f.step, f.problem]")
    check("a rejection with a problem fails the file with it", got == ["error", PROBLEM], got)
    row = host.run("const s = $('queue').querySelectorAll('.vs-status')[1]; return [s.textContent, s.title,"
                   " s.classList.contains('vs-err')]")
    check("its row words the problem, the detail as tooltip",
          row == ["Not enough memory. Close other apps and try again.", PROBLEM["detail"], True], row)
    host.settle(index_of(host, "transcribe", 2), "thread <b>panicked</b>", ok=False)
    host.idle()
    got = host.run("return files[2].problem")
    check("a rejection that is no problem is the unexpected problem with the text as detail",
          got == {"key": "problem.unexpected", "args": {}, "detail": "thread <b>panicked</b>"}, got)
    check("nothing runs any more", host.run("return [running, runningModel]") == [False, None])
    host.check_clean("queue")

    # A job that ends without its last event leaves no file busy for good: the transcript it
    # stored opens in the file (an item of this path no older than the request), else the file
    # fails with what went wrong.
    old, new = item("1000", "a.mp3"), item("99999999999999", "a.mp3")
    stored = {**new, "peaks": [3, 4], "segments": [seg(0, "Hi", 1)], "names": ["Ann"],
              "stretches": [{"start": 0, "end": 1, "speaker": 1}], "diarizer": "d", "audio": "/c/9.wav"}
    lost = {"key": "problem.unexpected", "args": {}, "detail": "the transcription ended without a result"}
    for what, listed, opened, want in [
            ("nothing stored", [], None, ["error", lost]),
            ("only an older transcript of that path", [old], None, ["error", lost]),
            ("its stored transcript cannot be opened", [new], reject(PROBLEM), ["error", PROBLEM]),
            ("its stored transcript opens", [new, old], reply(stored), ["done", None])]:
        host.start({**READY, "existing": reply(["/m/a.mp3"]), "transcribe": HOLD, "recent_list": reply(listed),
                    **({"open_recent": opened} if opened else {})})
        drop(host, ["/m/a.mp3"])
        host.idle()
        host.emit("job", job(1, "transcribing", done=0.2, audio="/c/1.wav"))
        host.settle(index_of(host, "transcribe"), None)
        host.idle()
        got = host.run("return [files[0].step, files[0].problem]")
        check(f"a transcription that returns with its file still busy: {what}", got == want, got)
        check(f"{what}: it looks for the stored transcript", host.names().count("recent_list") >= 2
              and [c["args"] for c in host.calls("open_recent")] == ([{"id": new["id"]}] if opened else []),
              host.calls())
    got = host.run("const f = files[0]; return [f.segments.map((s) => s.text), f.stretches.length, f.names,"
                   " f.diarizer, f.recentId, f.audio, f.peaks, running, viewName()]")
    check("the stored transcript is the file's, on its work screen; the queue goes on",
          got == [["Hi"], 1, ["Ann"], "d", new["id"], "/c/1.wav", [3, 4], False, "work"], got)

    # An error event, a stopped file and Start again.
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3"]), "transcribe": HOLD})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    host.emit("job", job(1, "transcribing", done=0.42, duration=90))
    host.emit("job", job(1, "stopped"))
    host.settle(index_of(host, "transcribe"), None)
    host.idle()
    host.emit("job", job(2, "error", problem={"key": "decode.not_found", "args": {}, "detail": "/m/b.mp3"}))
    host.settle(index_of(host, "transcribe", 1), None)
    host.idle()
    check("stopped and error rows", queue_rows(host) == ["a.mp301:30Stopped at 42%", "b.mp3File not found"],
          queue_rows(host))
    host.run("again(files[0])")
    host.idle()
    got = host.run("const f = files[0]; return [f.step, f.duration, f.done, f.segments.length, f.problem]")
    check("Start again: the file waits (then runs) keeping its length",
          got == ["reading", 90, 0, 0, None] and transcribe_calls(host)[-1] == {"id": 1, "path": "/m/a.mp3"}, got)

    # Speakers: a file turned quiet drops the speakers of new segments.
    host.start({**READY, "existing": reply(["/m/a.mp3"]), "transcribe": HOLD, "quiet": reply(None)})
    drop(host, ["/m/a.mp3"])
    host.idle()
    host.emit("job", job(1, "reading", speakers=True))
    host.emit("job", job(1, "transcribing", done=0.1, speakers=True, segments=[seg(0, "a", 1)]))
    host.idle()
    got = host.run("return [files[0].diarizing, files[0].segments.map((s) => 'speaker' in s)]")
    check("speakers: a run that tells them apart marks the file", got == [True, [True]], got)
    # Speakers turned off on the work screen while the job tells them apart: the file is quiet.
    host.click("#spk")
    host.idle()
    check("Speakers turned off during the run asks the job to be quiet",
          [c["args"] for c in host.calls("quiet")] == [{"id": 1}], host.calls("quiet"))
    host.emit("job", job(1, "transcribing", done=0.2, speakers=True, segments=[seg(1, "b", 2)]))
    host.idle()
    got = host.run("return [files[0].quiet, files[0].segments.map((s) => 'speaker' in s)]")
    check("once quiet, new segments have no speakers", got == [True, [False, False]], got)


@case
def answer_behind_sliced_events(host, out):
    """The job answers right behind its last events, the first of them more rows than the work
    screen takes in one task: the file takes them all in first and ends as they say, neither
    failed nor looked for in the store meanwhile."""
    rows = [seg(i * 2.0, f"Row {i} of the last event.") for i in range(1500)]
    for end, extra in (("stopped", {}), ("done", {"recent": "r1", "took": 9, "transcribed": 8})):
        host.start({**READY, "existing": reply(["/m/a.mp3"]), "transcribe": HOLD, "recent_list": reply([])})
        drop(host, ["/m/a.mp3"])
        host.idle()
        host.emit("job", job(1, "transcribing", done=0.01, duration=3000, segments=rows[:2]))
        host.idle()
        check(f"{end}: the running file is on the work screen", host.run("return viewName()") == "work")
        lists = host.names().count("recent_list")
        # In one go, as the job sends them: its last rows, its end, its answer.
        host.run_async("const [rows, end, call] = arguments; const invoke = window.__VS__.invoke;"
                       " await Promise.all([invoke('host.emit', {event: 'job', payload: rows}),"
                       " invoke('host.emit', {event: 'job', payload: end}),"
                       " invoke('host.settle', {call, ok: true, value: null})]);",
                       job(1, "transcribing", done=0.5, duration=3000, segments=rows[2:]), job(1, end, **extra),
                       index_of(host, "transcribe"))
        host.idle()
        got = host.run("const f = files[0]; return [f.step, f.problem, f.segments.length, running]")
        check(f"{end}: the file ends {end} with every row and no problem", got == [end, None, 1500, False], got)
        # "done" reloads the recent list once; the store is not searched for a lost end.
        asked = host.names().count("recent_list") - lists
        check(f"{end}: the store not searched for the end", asked == (1 if end == "done" else 0), host.names()[-6:])
    host.check_clean("answer behind sliced events")


@case
def joining(host, out):
    # Dropping a file while a lone file transcribes makes a batch; the first goes on.
    host.start({**READY, "existing": [reply(["/m/a.mp3"]), reply(["/m/b.mp3"])], "transcribe": HOLD})
    drop(host, ["/m/a.mp3"])
    host.idle()
    host.emit("job", job(1, "transcribing", done=0.3))
    drop(host, ["/m/b.mp3"])
    host.idle()
    check("a file dropped while one transcribes joins it as a batch",
          host.run("return [viewName(), batch, files.map((f) => f.step)]") == ["batch", True, ["transcribing", "waiting"]]
          and len(transcribe_calls(host)) == 1)

    # One file dropped while a finished lone file shows replaces it; the finished one is on the list.
    host.start({**READY, "existing": [reply(["/m/a.mp3"]), reply(["/m/b.mp3"])], "transcribe": HOLD,
                "recent_list": [reply([]), reply([item("r1", "a.mp3")])]})
    drop(host, ["/m/a.mp3"])
    host.idle()
    end(host, 1, recent="r1")
    drop(host, ["/m/b.mp3"])
    host.idle()
    check("one file dropped over a finished lone file replaces it",
          host.run("return [viewName(), batch, files.map((f) => f.name), recent.map((r) => r.id)]")
          == ["work", False, ["b.mp3"], ["r1"]])

    # Adding on the batch screen of a finished batch adds to it.
    host.start({**READY, "existing": [reply(["/m/a.mp3", "/m/b.mp3"]), reply(["/m/c.mp3"])], "transcribe": HOLD})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    end(host, 1)
    end(host, 2)
    drop(host, ["/m/c.mp3"])
    host.idle()
    check("adding on a finished batch's screen joins it",
          host.run("return [viewName(), files.map((f) => f.name)]") == ["batch", ["a.mp3", "b.mp3", "c.mp3"]])
    # On the start screen the finished batch is replaced.
    host.host("host.script", {"commands": {"existing": reply(["/m/d.mp3"])}})
    end(host, 3)
    host.run("goHome()")
    drop(host, ["/m/d.mp3"])
    host.idle()
    check("from the start screen new files replace a finished batch",
          host.run("return [viewName(), batch, files.map((f) => f.name)]") == ["work", False, ["d.mp3"]])

    # Back, home and leave.
    host.start({**READY, "existing": reply(["/m/a.mp3"]), "transcribe": HOLD,
                "recent_list": [reply([]), reply([item("r1", "a.mp3")])]})
    drop(host, ["/m/a.mp3"])
    host.idle()
    host.run("back()")
    got = [host.run("return [viewName(), home, files.length]"), recent_rows(host)]
    check("back while a lone file transcribes: it goes on, heading the list as a live row",
          got[0] == ["ready", True, 1] and got[1][0][0] == "1" and "Reading the file" in got[1][0][1], got)
    host.emit("job", job(1, "done", recent="r1"))
    host.idle()
    check("when it finishes on the start screen it is closed: the list has it",
          host.run("return [files.length, recent.length]") == [0, 1] and recent_rows(host)[0][0] == "r1",
          recent_rows(host))

    host.start({**READY, "existing": reply(["/m/a.mp3"]), "transcribe": HOLD})
    drop(host, ["/m/a.mp3"])
    host.idle()
    end(host, 1, recent="r1")
    host.run("back()")
    check("back from a finished lone file closes it", host.run("return [viewName(), files.length]") == ["ready", 0])

    # A batch file's screen goes back to the batch, with the keyboard on its row.
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3"]), "transcribe": HOLD})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    host.run("$('queue').querySelectorAll('.vs-row')[1].click()")
    at = host.run("return [viewName(), sel]")
    host.run("back()")
    got = host.run("return [viewName(), sel, document.activeElement.dataset.id]")
    check("a row opens its file; back returns to the batch with the keyboard on that row",
          at == ["work", 2] and got == ["batch", None, "2"], [at, got])
    host.run("$('batch-back').click()")
    check("the batch's Back: a batch still going stays open as one row",
          host.run("return [viewName(), files.length]") == ["ready", 2]
          and recent_rows(host)[0][0] == "batch" and "Transcribing 1 of 2" in recent_rows(host)[0][1], recent_rows(host))


@case
def batch_row(host, out):
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3", "/m/c.mp3"]), "transcribe": HOLD})
    drop(host, ["/m/a.mp3", "/m/b.mp3", "/m/c.mp3"])
    host.idle()
    end(host, 1, segments=[seg(0, "a")], duration=10)
    host.emit("job", job(2, "transcribing", done=0.5, duration=20))
    host.idle()
    host.run("goHome()")
    got = host.run("const r = $('recent-list').querySelector('[data-batch]'); return [r.textContent,"
                   " r.querySelector('.vs-bar i').style.width, r.title]")
    check("the batch's row: one done, one at 50 %, one waiting is a bar at 50 % and the second of three",
          got == ["3 files" + "Transcribing 2 of 3", "50%", "a.mp3\nb.mp3\nc.mp3"], got)
    host.emit("job", job(3, "reading", duration=30))
    host.idle()
    got = host.run("return $('recent-list').querySelector('[data-batch] .vs-stamp').textContent")
    check("its length is the sum once every length is known", got == "01:00", got)


@case
def closing(host, out):
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"]), "transcribe": HOLD,
                "stop": reply(None)})
    drop(host, ["/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"])
    host.idle()
    host.emit("job", job(1, "transcribing", done=0.5))
    host.idle()
    # Delete on a busy row is refused; on a waiting row it removes the file and keeps the keyboard there.
    got = host.run("""
        const key = (el, k) => el.dispatchEvent(new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true}));
        const rows = () => [...$('queue').querySelectorAll('.vs-row')];
        rows()[0].focus();
        key(rows()[0], 'ArrowUp'); const top = document.activeElement.dataset.id;
        key(rows()[0], 'Delete'); const busyKept = files.length;
        const toastText = $('toast').textContent;
        key(rows()[0], 'ArrowDown'); key(document.activeElement, 'ArrowDown'); key(document.activeElement, 'ArrowDown');
        key(document.activeElement, 'ArrowDown'); const bottom = document.activeElement.dataset.id;
        key(document.activeElement, 'ArrowUp');
        key(document.activeElement, 'Backspace');
        return [top, busyKept, toastText, bottom, files.map((f) => f.id), document.activeElement.dataset.id];""")
    check("arrows stop at the ends; Delete on a busy row is refused; on a waiting row removes it, the keyboard"
          " staying at its place", got == ["1", 4, "Stop transcribing first", "4", [1, 2, 4], "4"], got)
    got = host.run("return [...$('queue').querySelectorAll('.vs-x')].map((x) => [x.dataset.x, x.tabIndex,"
                   " x.getAttribute('aria-label'), x.title])")
    check("waiting rows have a × out of the tab order; the busy one has none",
          got == [["2", -1, "Remove", "Remove from the list"], ["4", -1, "Remove", "Remove from the list"]], got)
    host.run("$('queue').querySelector('[data-x=\"2\"]').click()")
    check("the × removes its file", host.run("return files.map((f) => f.id)") == [1, 4])

    # Stop: the waiting files leave, the running one is asked to stop and ends stopped.
    host.run("$('batch-stop').click()")
    host.idle()
    check("Stop drops what waits and stops what runs",
          host.run("return files.map((f) => f.id)") == [1] and [c["args"] for c in host.calls("stop")] == [{"id": 1}])
    host.emit("job", job(1, "stopped"))
    host.settle(index_of(host, "transcribe"), None)
    host.idle()
    check("the stopped file stays to be saved", host.run("return [viewName(), files.map((f) => f.step)]")
          == ["batch", ["stopped"]] and host.run("return $('batch-stop').hidden"))

    # Stop with nothing done or running closes the batch.
    host.start({"status": reply(status()), "existing": reply(["/m/a.mp3", "/m/b.mp3"])})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    host.run("stopBatch()")
    check("Stop with only waiting files closes the batch",
          host.run("return [files.length, batch]") == [0, False] and host.calls("stop") == [])

    # Events of closed files are ignored.
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3"]), "transcribe": HOLD})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    host.run("removeFile(files[1])")
    host.emit("job", job(2, "done", segments=[seg(0, "late")]))
    host.idle()
    check("an event for a closed file is ignored",
          host.run("return files.map((f) => [f.id, f.step, f.segments.length])") == [[1, "reading", 0]])
    host.check_clean("closing")


@case
def names(host, out):
    host.start(READY)
    cases = [
        ("a.mp3", ["a.mp3"]),
        ("interview-2025-final.flac", ["interview-2025-f", "inal.flac"]),
        ("abcdefgh", ["abcd", "efgh"]),
        ("abcdefg", ["abcdefg"]),
        (".hiddenfile-name", [".hiddenfile-", "name"]),
        ("long-name.verylongext", ["long-name.verylon", "gext"]),
        ("<img src=x>.mp3", ["<img sr", "c=x>.mp3"]),
        ("\U0001f3b5\U0001f3b5\U0001f3b5\U0001f3b5music.wav", ["\U0001f3b5\U0001f3b5\U0001f3b5\U0001f3b5m", "usic.wav"]),
    ]
    got = host.run("const d = document.createElement('div'); return arguments[0].map((n) => {"
                   " d.innerHTML = cutName(n); return [...d.children].map((s) => s.textContent); })",
                   [n for n, _ in cases])
    for (name, want), parts in zip(cases, got):
        check(f"cutName {name!r}", parts == want, parts)


@case
def recent_list(host, out):
    items = [item("r1", "one.mp3", 61), item("r2", "two-with-a-rather-long-name-for-its-row.mp4", 3700),
             item("r3", "<b>three</b>.wav", 5)]
    transcript = dict(items[1], peaks=[1, 2], segments=[seg(0, "Hi")], names=None, stretches=None, diarizer=None,
                      hidden=None, audio=None)
    host.start({**READY, "recent_list": reply(items), "open_recent": [reply(transcript), reject(
        {"key": "recent.gone", "args": {}, "detail": "x"})], "reload_audio": HOLD, "forget_recent": reply(None)})
    rows = recent_rows(host)
    check("the recent rows, newest first, names escaped", [r[0] for r in rows] == ["r1", "r2", "r3"]
          and "<b>three</b>.wav" in rows[2][1] and host.run("return $('recent-list').querySelector('b')") is None, rows)
    got = host.run("const r = $('recent-list').querySelector('.vs-row'); const x = r.parentElement.querySelector('.vs-x');"
                   " return [r.title, r.getAttribute('aria-keyshortcuts'), r.querySelector('.vs-when').textContent,"
                   " x.getAttribute('aria-label'), x.tabIndex]")
    check("a recent row: path as tooltip, Delete as its key, the day, and a × out of the tab order",
          got[0:2] == ["/m/one.mp3", "Delete"] and got[2] and got[3] == "Delete the transcript of one.mp3"
          and got[4] == -1, got)

    host.run("$('recent-list').querySelectorAll('.vs-row')[1].click()")
    host.idle()
    got = host.run("const f = current(); return [viewName(), f.step, f.done, f.recentId, f.names, f.stretches,"
                   " f.hidden, f.diarizer, f.audioWhy, f.lone, f.name]")
    check("a recent row opens its transcript; absent lists are empty; no audio reads play.reading",
          got == ["work", "done", 1, "r2", [], [], False, "", "Getting the audio ready", False,
                  "two-with-a-rather-long-name-for-its-row.mp4"], got)
    check("and the audio is rebuilt", [c["args"] for c in host.calls("reload_audio")] == [{"id": "r2"}])
    host.settle(index_of(host, "reload_audio"), {"key": "decode.not_found", "args": {}, "detail": ""}, ok=False)
    host.idle()
    check("when the media file is gone the reason is the file's", host.run("return current().audioWhy") == "File not found")
    host.run("openRecent('r2')")
    host.idle()
    check("a transcript already open is shown, not opened twice", host.run("return files.length") == 1
          and len(host.calls("open_recent")) == 1)
    host.run("openRecent('r3')")
    host.idle()
    toast = host.toast()
    check("open_recent failing: an error toast, nothing opens",
          toast and toast["text"] == "This transcript was deleted" and host.run("return files.length") == 1, toast)

    # A long transcript takes a while to come: the work screen shows at once, its name and the
    # spinner, and the transcript when the reply comes; a failure then closes it with a toast.
    host.start({**READY, "recent_list": reply(items), "open_recent": [HOLD, HOLD], "reload_audio": HOLD})
    host.run("$('recent-list').querySelectorAll('.vs-row')[1].click()")
    host.idle()
    shown = ("return [viewName(), current() && current().name, $('transcript').textContent,"
             " $('transcript').querySelectorAll('.vs-seg').length, current() && current().audioWhy]")
    got = host.run(shown)
    check("a recent row shows the work screen before open_recent answers, saying it reads the file",
          got == ["work", "two-with-a-rather-long-name-for-its-row.mp4", "Reading the file", 0, "Reading the file"], got)
    host.settle(index_of(host, "open_recent"), transcript)
    host.idle()
    got = host.run(shown.replace("$('transcript').textContent", "$('transcript').textContent.includes('Hi')")
                   + ".concat([files.length, current().coming])")
    check("its reply fills the screen in",
          got == ["work", "two-with-a-rather-long-name-for-its-row.mp4", True, 1, "Getting the audio ready", 1, False],
          got)
    host.run("back()")
    host.run("$('recent-list').querySelectorAll('.vs-row')[2].click()")
    host.idle()
    check("the next one shows at once too", host.run(shown)[0:3] == ["work", "<b>three</b>.wav", "Reading the file"])
    host.settle(index_of(host, "open_recent", 1), {"key": "recent.gone", "args": {}, "detail": "x"}, ok=False)
    host.idle()
    toast = host.toast()
    check("and failing, it closes with an error toast",
          host.run("return [viewName(), files.length]") == ["ready", 0] and toast
          and toast["text"] == "This transcript was deleted", toast)

    # Forgetting: the keyboard goes to the row that took the place.
    host.start({**READY, "recent_list": reply(items), "forget_recent": [reply(None), reply(None), reply(None),
                                                                       reject(PROBLEM)]})
    forget = ("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], bubbles: true,"
              " cancelable: true}))")
    left = "return [recent.map((r) => r.id), document.activeElement.dataset.recent]"
    host.run("$('recent-list').querySelectorAll('.vs-row')[1].focus()")
    host.run(forget, "Delete")
    host.idle()
    got = [host.run(left)]
    host.run(forget, "Backspace")
    host.idle()
    got.append(host.run(left))
    check("forgetting a middle row puts the keyboard on the one that took its place; the last row on the new last",
          got == [[["r1", "r3"], "r3"], [["r1"], "r1"]], got)
    host.run("$('recent-list').querySelector('.vs-x').click()")
    host.idle()
    check("forgetting the last row hides the list and the side",
          host.run("return [$('recent').hidden, $('ready').classList.contains('has-recent'),"
                   " document.documentElement.hasAttribute('data-side')]") == [True, False, False])
    check("forget_recent got each id", [c["args"]["id"] for c in host.calls("forget_recent")] == ["r2", "r3", "r1"])

    host.start({**READY, "recent_list": reply(items), "forget_recent": reject(PROBLEM)})
    host.run("forget('r1')")
    host.idle()
    check("forget failing: an error toast, the list stays", host.toast()["err"] and host.run("return recent.length") == 3)

    # Clear asks first; Cancel keeps the list; yes clears it, the open files stay.
    host.start({**READY, "recent_list": reply(items), "clear_recent": reply(None), "existing": reply(["/m/a.mp3"]),
                "transcribe": HOLD})
    got = host.run("$('clear-recent').click(); return [$('ask').hidden, $('ask-title').textContent,"
                   " document.activeElement.id, $('ask-yes').className]")
    check("Clear asks, with the keyboard on Cancel", got == [False, "Clear the recent list?", "ask-no",
                                                             "vs-btn vs-btn-del"], got)
    host.session.screenshot(os.path.join(out, "ask-clear-680.png"))
    host.run("$('ask-no').click()")
    host.idle()
    check("Cancel keeps the list", host.calls("clear_recent") == [] and host.run("return recent.length") == 3)
    drop(host, ["/m/a.mp3"])
    host.idle()
    host.run("goHome(); $('clear-recent').click(); $('ask-yes').click();")
    host.idle()
    check("yes clears it; the open file stays as a live row", host.run("return [recent.length, files.length]") == [0, 1]
          and [r[0] for r in recent_rows(host)] == ["1"] and host.run("return $('clear-recent').hidden"))
    host.check_clean("recent list")


def parts_text(parts):
    """A reply in parts as open_recent writes it: a JSON array, one part a line."""
    return "[\n" + "\n,".join(json.dumps(p, separators=(",", ":"), ensure_ascii=False) for p in parts) + "\n]"


# The recent list the parts cases open from.
PARTS_ITEMS = [item("r1", "long.wav", 20000), item("r2", "short.wav", 5), item("r3", "broken.wav", 5)]


def long_parts():
    """A long transcript's segments and turns, the rest of its record, and open_recent's reply for
    it in parts (a megabyte of text each, cut between characters and within parts)."""
    texts = ["Hello \"there\", \\ you.", "Bye\nnow \u2028 \U0001f3b5 \u00e9t\u00e9", "[1,2] {a} ,]"]
    segs, stretches = [], []
    for i in range(12000):
        text = texts[i % 3] + " " + "\u017e" * (i % 7) + str(i)
        segs.append({"start": i, "end": i + 0.5, "text": text,
                     "words": [{"start": i, "end": i + 0.5, "text": w} for w in text.split(" ")], "speaker": i % 2 + 1})
    for i in range(40000):
        stretches.append({"start": i / 2, "end": i / 2 + 0.4, "speaker": i % 3 + 1})
    rest = dict(PARTS_ITEMS[0], peaks=[1, 2, 3], segments=[], names=["Ann \U0001f3b5", ""], stretches=[],
                diarizer="d", audio=None)
    # Runs of every size: one part far over a piece, parts of one record, and a list in one part.
    cuts = [0, 1, 2, 9000, 9001, 11990, 12000]
    parts = [{"segments": segs[a:b]} for a, b in zip(cuts, cuts[1:])]
    parts += [{"stretches": stretches[a:a + 7000]} for a in range(0, len(stretches), 7000)] + [rest]
    text = parts_text(parts)
    assert len(text.encode()) > 3 << 20
    return segs, stretches, rest, text


def write(out, name, text):
    path = os.path.join(out, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


@case
def recent_parts(host, out):
    """open_recent answers in parts, each read alone and the lists of each added to those before
    it: the page makes of them the transcript whole, read a part at a time as its pieces come."""
    segs, stretches, rest, text = long_parts()
    path = write(out, "parts.json", text)
    small = [{"segments": [seg(0, "Hi")]}, {"segments": [seg(1, "there")]},
             dict(PARTS_ITEMS[1], peaks=[], segments=[], audio=None)]

    host.start({**READY, "recent_list": reply(PARTS_ITEMS), "open_recent": [HOLD, reply(small)],
                "reload_audio": HOLD})
    host.run("window.__loads = 0; const load = HTMLMediaElement.prototype.load;"
             " HTMLMediaElement.prototype.load = function () { window.__loads++; return load.call(this); };")
    host.run("$('recent-list').querySelectorAll('.vs-row')[0].click()")
    host.idle()
    host.host("host.settle", {"call": index_of(host, "open_recent"), "file": path}, timeout=120)
    host.wait_for("return !!current() && !current().coming", 60)
    got = host.run(DIGEST + "const f = current(); return [digest(f.segments), digest(f.stretches), f.names,"
                   " f.diarizer, f.duration, f.name, f.recentId, $('transcript').querySelectorAll('.vs-seg').length > 0,"
                   " f.segments.length, f.stretches.length]")
    want = [digest(segs), digest(stretches), rest["names"], "d", 20000, "long.wav", "r1", True]
    check("a long transcript in parts: every segment and turn as stored, in order, and its rows drawn",
          got[:8] == want, [got[8:], digests_differ(got[0], want[0]), digests_differ(got[1], want[1]), got[2:8]])

    host.run("back()")
    host.run("$('recent-list').querySelectorAll('.vs-row')[1].click()")
    host.wait_for("return !!current() && !current().coming && current().name === 'short.wav'", 30)
    got = host.run("return current().segments.map((s) => s.text)")
    check("a short reply in parts, come as one value", got == ["Hi", "there"], got)
    check("the player, holding no audio, is not made afresh for transcripts without theirs",
          host.run("return window.__loads") == 0, host.run("return window.__loads"))
    host.check_clean("parts")


@case
def recent_parts_broken(host, out):
    """A reply in parts one of which is cut short: the file closes with an error."""
    lines = long_parts()[3].split("\n")
    lines[3] = lines[3][:-2]  # a part cut short
    broken = write(out, "broken.json", "\n".join(lines))
    host.start({**READY, "recent_list": reply(PARTS_ITEMS), "open_recent": HOLD, "reload_audio": HOLD})
    host.watch_toasts()
    host.run("$('recent-list').querySelectorAll('.vs-row')[2].click()")
    host.idle()
    host.host("host.settle", {"call": index_of(host, "open_recent"), "file": broken}, timeout=120)
    host.wait_for("return window.__vsToasts.length > 0", 60)
    got = host.run("return [viewName(), files.map((f) => f.name), window.__vsToasts]")
    check("a part that cannot be read: the file closes with an error toast",
          got[0] == "ready" and got[1] == [] and len(got[2]) == 1 and got[2][0][1], got)
    host.check_clean("parts, one broken")


@case
def side(host, out):
    long_name = "a-recording-with-a-name-that-is-long.mp3"
    items = [item("r1", "short.mp3"), item("r2", long_name)]
    host.start({**READY, "recent_list": reply(items)})
    host.session.set_size(1280, 720)
    host.wait_for("return innerWidth === 1280", 5)
    host.run("render()")
    got = host.run("return [document.documentElement.dataset.side, $('side-edge').getAttribute('aria-valuenow')]")
    check("a wide window with a recent list shows the side at home", got == ["home", "300"], got)
    # Keys on the edge.
    got = host.run("""
        const key = (k) => $('side-edge').dispatchEvent(new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true}));
        const out = [];
        for (const k of ['ArrowRight', 'ArrowLeft', 'ArrowLeft', 'End', 'Home', 'x']) { key(k); out.push(prefs.side); }
        return out;""")
    check("edge keys: 16 px wider or narrower, most, least; other keys nothing",
          got == [316, 300, 284, 480, 240, 240], got)
    # Double-click fits the side, left at its least, to its longest name.
    got = host.run("""
        const span = [...$('recent-list').querySelectorAll('.vs-name')].find((s) => s.textContent.includes('recording'));
        const r = document.createRange(); r.selectNodeContents(span);
        const more = Math.ceil(r.getBoundingClientRect().width) - span.clientWidth;
        $('side-edge').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));
        return [more, prefs.side, span.scrollWidth > span.clientWidth];""")
    check("a double-click widens the side by what its longest name lacks", got[0] > 0 and got[1] == min(480, 240 + got[0]),
          got)
    fitted = got[1]
    # Dragging the edge.
    got = host.run_async("""
        const edge = $('side-edge');
        const r = edge.getBoundingClientRect();
        const at = (type, x) => edge.dispatchEvent(new PointerEvent(type, {pointerId: 1, button: 0, clientX: x,
          clientY: 100, bubbles: true, cancelable: true}));
        try { edge.setPointerCapture = () => {}; } catch (e) {}
        const x0 = r.left + 3;
        at('pointerdown', x0);
        const held = [edge.classList.contains('is-held'), document.documentElement.classList.contains('is-sizing'),
                      getComputedStyle(document.body).cursor];
        at('pointermove', x0 + 37);
        await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
        const during = getComputedStyle(document.documentElement).getPropertyValue('--side');
        at('pointerup', x0 + 37);
        await window.__vsSettled();
        return [held, during, prefs.side, edge.classList.contains('is-held'),
                document.documentElement.classList.contains('is-sizing')];""")
    check("dragging the edge: held and sizing classes, the width followed, stored on release",
          got == [[True, True, "col-resize"], f"{fitted + 37}px", fitted + 37, False, False], [fitted, got])
    sets = [c["args"]["prefs"]["side"] for c in host.calls("set_prefs")]
    check("each change stored once with set_prefs", sets == [316, 300, 284, 480, 240, fitted, fitted + 37], sets)
    host.session.screenshot(os.path.join(out, "side-home-1280.png"))

    # Side mode "open": a live row beside the work screen; the current row marked; rows chosen in the side.
    host.host("host.script", {"commands": {"existing": reply(["/m/a.mp3"]), "transcribe": HOLD,
                                           "open_recent": reply(dict(items[0], peaks=[], segments=[seg(0, "x")],
                                                                     audio="/c/r1.wav"))}})
    drop(host, ["/m/a.mp3"])
    host.idle()
    got = [host.run("return document.documentElement.dataset.side"), recent_rows(host)]
    check("beside a file the side is open, the file's live row current",
          got[0] == "open" and got[1][0][0] == "1" and got[1][0][2] is True, got)
    host.run("$('recent-list').querySelectorAll('.vs-row')[1].click()")
    host.idle()
    got = [host.run("return [viewName(), files.map((f) => f.step), current().recentId]"), recent_rows(host)]
    check("choosing a recent row beside a running file opens it; the running file stays",
          got[0] == ["work", ["reading", "done"], "r1"] and [r[2] for r in got[1]] == [False, True, False], got)
    host.run("$('recent-list').querySelectorAll('.vs-row')[1].click()")
    check("clicking the current row does nothing", host.calls("open_recent").__len__() == 1)
    host.session.screenshot(os.path.join(out, "side-open-1280.png"))
    host.session.set_size(680, 800)


@case
def batch_screen(host, out):
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"]),
                "transcribe": HOLD, "text_of": reply("TEXT"),
                "save_many": [reply(["/m/a.txt", "/m/b.txt"]), reply(["/m/c.txt"]), reply(["/m/d.txt"])]})
    drop(host, ["/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"])
    host.idle()
    check("the spinner shows while the first file is read", host.run("return $('batch-spin').hidden") is False)
    end(host, 1, segments=[seg(0, "a")], transcribed=5, duration=20)
    end(host, 2, segments=[seg(0, "b")], transcribed=5, duration=20)
    got = host.run("$('save-all').click(); return [...$('menu').querySelectorAll('.vs-mi')].map((b) => b.textContent)")
    check("Save all's menu: counts now and later",
          got == ["Text2 now, 2 later", "Subtitles2 now, 2 later", "Choose a folder….txt .srt .vtt .md .json"], got)
    host.watch_toasts()
    host.run("$('menu').querySelector('[data-kind=txt]').click()")
    host.idle()
    saved = [c["args"] for c in host.calls("save_many")]
    check("Save all saves the two done now, beside their originals",
          saved == [{"dir": None, "files": [{"original": "/m/a.mp3", "ext": "txt", "text": "TEXT"},
                                            {"original": "/m/b.mp3", "ext": "txt", "text": "TEXT"}]}], saved)
    check("the text is the back end's, with the times preference", [c["args"]["times"] for c in host.calls("text_of")]
          == [True, True] and host.calls("text_of")[0]["args"]["name"] == "a.mp3")
    check("the toast counts the files", host.toasts() == [["Saved 2 files", False]], host.toasts())
    check("the tally shows the plan", host.run("return $('tally').textContent")
          == "2 of 4 done\u00a0\u00b7 saving .txt next to the originals")
    end(host, 3, segments=[seg(0, "c")])
    end(host, 4, segments=[seg(0, "d")])
    saved = [[f["original"] for f in c["args"]["files"]] for c in host.calls("save_many")]
    check("each file finishing under the plan is saved, the last one too",
          saved == [["/m/a.mp3", "/m/b.mp3"], ["/m/c.mp3"], ["/m/d.mp3"]], saved)
    check("and the plan is gone once nothing is live", host.run("return [batchSave, $('tally').textContent]")
          == [None, "4 of 4 done"])
    host.session.screenshot(os.path.join(out, "batch-done-680.png"))

    # Every file done: no plan, saved at once; into a folder: five formats, file by file.
    host.host("host.script", {"commands": {"pick_folder": [reply(None), reply("/out/dir/"), reject(PROBLEM)],
                                           "save_many": reject({"key": "save.failed", "args": {"name": "a.txt"},
                                                                "detail": "disk full"})}})
    n = len(host.calls("save_many"))
    host.run("saveAll('folder')")
    host.idle()
    check("a cancelled folder dialog saves nothing and sets no plan", len(host.calls("save_many")) == n
          and host.run("return batchSave") is None)
    host.run("saveAll('folder')")
    host.idle()
    last = host.calls("save_many")[-1]["args"]
    check("into a folder: every file in the five formats, file by file",
          last["dir"] == "/out/dir/" and [(f["original"][-5:], f["ext"]) for f in last["files"]]
          == [(o, e) for o in ["a.mp3", "b.mp3", "c.mp3", "d.mp3"] for e in ["txt", "srt", "vtt", "md", "json"]]
          and host.run("return batchSave") is None, last)
    check("save_many failing is an error toast", host.toast()["text"] == "Couldn't save a.txt")
    host.run("saveAll('folder')")
    host.idle()
    check("pick_folder failing: an error toast", host.toast()["title"] == PROBLEM["detail"])

    # The plan stops with the last file stopping or failing; a plan's failed save keeps the plan.
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3"]), "transcribe": HOLD,
                "pick_folder": reply("/out"), "text_of": reply("T"),
                "save_many": reject({"key": "save.failed", "args": {"name": "a.srt"}, "detail": ""})})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    host.run("saveAll('srt')")
    host.idle()
    check("Save all with nothing done sets the plan only", host.run("return batchSave") == {"kind": "srt", "dir": None}
          and host.calls("save_many") == [])
    end(host, 1, segments=[seg(0, "a")])
    check("a plan's failed save: an error toast, the plan stays for the rest",
          host.toast()["text"] == "Couldn't save a.srt" and host.run("return batchSave") == {"kind": "srt", "dir": None})
    end(host, 2, "error", problem=PROBLEM)
    check("the last file failing clears the plan", host.run("return batchSave") is None)
    check("Save all stays enabled while a done file has segments", host.run("return $('save-all').disabled") is False)
    host.check_clean("batch")


@case
def keys(host, out):
    host.start(READY, chrome="win")
    got = host.run("""
        const press = (init, target = document.body) => !target.dispatchEvent(new KeyboardEvent('keydown',
          Object.assign({bubbles: true, cancelable: true}, init)));
        return [
          press({key: 'F5'}), press({key: 'F3'}), press({key: 'F12'}), press({key: 'BrowserBack'}),
          press({key: 'r', ctrlKey: true}), press({key: 'p', ctrlKey: true}), press({key: 'u', ctrlKey: true}),
          press({key: 'g', ctrlKey: true}), press({key: 'I', ctrlKey: true, shiftKey: true}),
          press({key: 'J', ctrlKey: true, shiftKey: true}), press({key: 'R', ctrlKey: true, shiftKey: true}),
          press({key: 'ArrowLeft', altKey: true}), press({key: 'ArrowLeft', altKey: true}, $('find')),
          press({key: 'c', ctrlKey: true}), press({key: 'a', ctrlKey: true}), press({key: 'x'}),
          press({key: 'п', code: 'KeyG', ctrlKey: true}),
        ];""")
    check("blocked: F5, F3, F12, back, Ctrl+R/P/U/G, Ctrl+Shift+I/J/R, Alt+Left outside fields;"
          " not: Alt+Left in the search field, Ctrl+C, Ctrl+A, plain keys",
          got == [True] * 12 + [False, False, False, False, True], got)
    host.run("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', altKey: true,"
             " bubbles: true, cancelable: true}))")
    host.idle()
    check("Alt+Space opens the window menu at the window's edge",
          [c["args"] for c in host.calls("window_menu")] == [{"atCursor": False}], host.calls("window_menu"))

    # Esc: the question first, answered Cancel, and nothing more.
    host.start({**READY, "existing": reply(["/m/a.mp3"]), "transcribe": HOLD,
                "recent_list": reply([item("r1", "a.mp3")])})
    drop(host, ["/m/a.mp3"])
    host.idle()
    end(host, 1, recent="r1", segments=[seg(0, "a")])
    esc = "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));"
    got = host.run_async("const p = ask('T', 'x', 'Yes', null);" + esc + "return [await p, viewName()];")
    check("Esc with the question open answers Cancel and does nothing more", got == [False, "work"], got)
    host.run("openMenu($('back'), false, '<button class=\"vs-mi\">x</button>');" + esc)
    check("Esc closes the menu first", host.run("return [$('menu').hidden, viewName()]") == [True, "work"])
    host.run("openAbout();" + esc)
    check("then About", host.run("return [about, viewName()]") == [False, "work"])
    host.run(esc)
    check("then goes back", host.run("return [viewName(), files.length]") == ["ready", 0])

    # The mouse's back button closes a layer or goes back; Ctrl+O chooses files, in a field too.
    host.start({**READY, "existing": reply(["/m/a.mp3", "/m/b.mp3"]), "transcribe": HOLD,
                "pick_files": reply([])})
    drop(host, ["/m/a.mp3", "/m/b.mp3"])
    host.idle()
    host.run("$('queue').querySelector('.vs-row[data-id=\"1\"]').click()")
    up = "document.body.dispatchEvent(new MouseEvent('mouseup', {button: 3, bubbles: true, cancelable: true}));"
    host.run("openAbout();" + up)
    got = [host.run("return [about, viewName()]")]
    host.run(up)
    got.append(host.run("return viewName()"))
    host.run(up)
    got.append(host.run("return viewName()"))
    check("the back button: About, then the batch, then the start screen", got == [[False, "work"], "batch", "ready"], got)
    host.run("$('find').dispatchEvent(new KeyboardEvent('keydown', {key: 'o', ctrlKey: true, bubbles: true,"
             " cancelable: true}))")
    host.idle()
    check("Ctrl+O chooses files even from a text field", host.names().count("pick_files") == 1, host.names())
    host.run("document.querySelector('#ready [data-batch]').click();"
             "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'S', ctrlKey: true, shiftKey: true,"
             " bubbles: true, cancelable: true}))")
    host.idle()
    check("Ctrl+Shift+S on a batch with nothing done sets the SubRip plan",
          host.run("return batchSave") == {"kind": "srt", "dir": None})

    # Right-click: the web view's menu only in fields or on a selection; the window menu on a title bar.
    host.start(READY, chrome="win")
    got = host.run("""
        const click = (el) => !el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true}));
        const top = document.querySelector('.vs-ready-top');
        return [click(top), click($('ready-model')), click($('find')), click(document.querySelector('.vs-ready-drop'))];""")
    host.idle()
    check("right-click: suppressed outside fields, kept in a field; the window menu on a title bar only",
          got == [True, True, False, True] and [c["args"] for c in host.calls("window_menu")] == [{"atCursor": True}],
          [got, host.calls("window_menu")])


@case
def drop_overlay(host, out):
    host.start({"status": HOLD}, settle=False)
    host.wait_for("return document.readyState === 'complete'")
    host.emit("shell:drag", {"type": "enter", "paths": ["/m/a.mp3"]})
    host.idle()
    check("before the status reply drags are ignored", host.run("return $('drop').hidden") is True)

    host.start(READY)
    nine = [f"/m/track-{i}.mp3" for i in range(1, 10)]
    host.emit("shell:drag", {"type": "enter", "paths": nine + ["/m/readme.txt"]})
    host.idle()
    got = host.run("return [$('drop').hidden, $('drop-line').textContent,"
                   " [...$('drop-names').children].map((li) => li.textContent)]")
    check("nine media files: six names and the rest counted",
          got == [False, "Drop to transcribe 9 files", [f"track-{i}.mp3" for i in range(1, 7)] + ["and 3 more"]], got)
    host.session.screenshot(os.path.join(out, "drop-nine-680.png"))
    host.emit("shell:drag", {"type": "over", "position": {"x": 1, "y": 2}})
    host.emit("shell:drag", {"type": "leave"})
    host.idle()
    check("leave hides the overlay", host.run("return $('drop').hidden") is True)
    host.emit("shell:drag", {"type": "enter", "paths": ["/m/<img src=x onerror=alert(1)>.txt"]})
    host.idle()
    got = host.run("const li = [...$('drop-names').children]; return [$('drop-line').textContent,"
                   " li.map((x) => [x.textContent, x.title]), $('drop').querySelectorAll('img').length]")
    name = "<img src=x onerror=alert(1)>.txt"
    check("only a text file: not audio or video, its name as text", got == ["Not audio or video", [[name, name]], 0], got)
    host.emit("shell:drag", {"type": "drop", "paths": ["/m/<img src=x onerror=alert(1)>.txt"]})
    host.idle()
    check("dropping it reports it", host.run("return $('drop').hidden") and host.toast()["text"]
          == "Not audio or video: <img src=x onerror=alert(1)>.txt")
    host.check_clean("drop overlay")


@case
def screenshots(host, out):
    items = [item("r1", "Weekly planning call.m4a", 3725), item("r2", "interview-2025-final-cut-with-notes.flac", 61),
             item("r3", "<b>x</b>.mp4", 5, 1600000000)]
    host.start({**READY, "recent_list": reply(items), "existing": reply(["/m/a.mp3", "/m/b-long-name-of-a-file.wav",
                                                                        "/m/c.mov"]),
                "transcribe": HOLD})
    for width in (480, 620, 880, 920):
        host.session.set_size(width, 640)
        host.wait_for("return innerWidth === arguments[0]", 5, width)
        host.session.screenshot(os.path.join(out, f"ready-recent-{width}.png"))
    drop(host, ["/m/a.mp3", "/m/b-long-name-of-a-file.wav", "/m/c.mov"])
    host.idle()
    host.emit("job", job(1, "transcribing", done=0.37, eta=95, duration=300, transcribed=12))
    host.idle()
    for width in (480, 620, 880, 920):
        host.session.set_size(width, 640)
        host.wait_for("return innerWidth === arguments[0]", 5, width)
        host.session.screenshot(os.path.join(out, f"batch-{width}.png"))
    host.run("goHome()")
    host.session.set_size(1100, 640)
    host.wait_for("return innerWidth === 1100", 5)
    host.session.screenshot(os.path.join(out, "ready-batch-row-1100.png"))
    host.host("host.dark", {"on": True})
    host.wait_for("return getComputedStyle(document.body).backgroundColor === 'rgb(11, 18, 32)'", 5)
    host.session.screenshot(os.path.join(out, "ready-batch-row-dark-1100.png"))
    host.run("document.querySelector('#ready [data-batch]').click()")
    host.session.screenshot(os.path.join(out, "batch-dark-1100.png"))
    host.emit("shell:drag", {"type": "enter", "paths": ["/m/a.mp3", "/m/b.mp3"]})
    host.idle()
    host.session.screenshot(os.path.join(out, "drop-dark-1100.png"))
    host.emit("shell:drag", {"type": "leave"})
    host.host("host.dark", {"on": False})
    host.session.set_size(680, 800)
    host.check_clean("screenshots")


if __name__ == "__main__":
    sys.exit(run_cases(__doc__))
