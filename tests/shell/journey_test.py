#!/usr/bin/python3
"""One person's journey through the real program, across its screens and a restart.

The test build of vesmer starts with no model, downloads one from a loopback HTTPS server,
takes three recordings of espeak-ng speech (WAV, MP3, MP4) handed over by a second launch,
transcribes them as a batch; one is read: played, sought, searched, its speaker renamed and
saved beside its original; the window is closed through its menu; a second run shows the recent
list, the new name and the saved file. In a case of its own, with the model as that download left
it, the program started without the driver with two recordings is handed a long one that joins
their batch; its page's web process is killed while the long one is transcribed, and the page
comes back, once, with all three and a fourth handed over before it was up. In a third, a start
over an unreadable settings.json and recent/index.json. A screenshot of each screen goes to DIR.

    dbus-run-session -- journey_test.py --vesmer TESTCAT --out DIR [--case NAME]
"""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, case, check, left, run_cases, run_program, wait_until  # noqa: E402
from window_test import ModelServer, close_by_window_menu, download_checks, json_member  # noqa: E402
from work_window_test import CONTROL, click, find_a_word, keys, play_pause_seek, type_text, until  # noqa: E402
from recent_window_test import open_from_recent  # noqa: E402

# The MP3's name and a speaker's new name are markup: they must show as these characters
# wherever they appear.
NAMES = ("first talk.wav", "<img src=x>.mp3", "third talk.mp4")
SPEAKER = "<b>x</b>"
SENTENCES = ("The quick brown fox jumps over the lazy dog. Then it rests in the sun for a while.",
             "Seven rivers meet near the old mill, and the water turns the wheel all day long.",
             "Please call me back tomorrow morning about the garden, the fence and the new gate.")


def make_media(folder):
    """The three recordings: espeak-ng speech, then FFmpeg to MP3 and to MP4 with a picture."""
    os.makedirs(folder)
    paths = []
    quiet = dict(check=True, capture_output=True)
    for name, text in zip(NAMES, SENTENCES):
        wav = os.path.join(folder, "speech.wav")
        run_program(["espeak-ng", "-s", "150", "-w", wav, text], **quiet)
        path = os.path.join(folder, name)
        if name.endswith(".wav"):
            os.rename(wav, path)
        elif name.endswith(".mp3"):
            run_program(["ffmpeg", "-v", "error", "-i", wav, "-c:a", "libmp3lame", "-b:a", "64k", path], **quiet)
        else:
            run_program(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=teal:s=160x120:r=10", "-i", wav,
                         "-shortest", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "64k", path], **quiet)
        if os.path.exists(wav):
            os.remove(wav)
        paths.append(path)
    return paths


def literal(session, where, text):
    """The text shows as itself inside the element: in its words, and no markup made of it."""
    got = session.run("const el = document.querySelector(arguments[0]);"
                      "return el ? [el.textContent.includes(arguments[1]), el.querySelectorAll('img, b').length] : null",
                      where, text)
    return got == [True, 0], got


def crowded(session):
    """The parts of rows on screen that overlap one another: each row's icon, name, length,
    date, bar and status have their own room."""
    return session.run("""
        const out = [];
        // A part's room with its words, which may spill out of its box.
        const room = (e) => {
          const box = e.getBoundingClientRect(), range = document.createRange();
          range.selectNodeContents(e);
          const words = range.getBoundingClientRect();
          return words.width ? {left: Math.min(box.left, words.left), right: Math.max(box.right, words.right),
                                top: box.top, bottom: box.bottom, width: box.width} : box;
        };
        for (const row of document.querySelectorAll('.vs-row')) {
          const parts = [...row.children].filter((e) => e.getClientRects().length);
          for (let i = 0; i < parts.length; i++) for (let j = i + 1; j < parts.length; j++) {
            const a = room(parts[i]), b = room(parts[j]);
            if (a.width && b.width && a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1)
              out.push(row.textContent + ': ' + parts[i].getAttribute('class') + ' / ' + parts[j].getAttribute('class'));
          }
        }
        return out;""")


def start_screen(session):
    return session.wait_for("return typeof shown === 'function' && shown() === 'ready' && !!st && st.ready", 30)


def x_screenshot(env, path):
    """The screen as the X server has it, for a window the driver does not hold."""
    script = ("import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk;"
              "w = Gdk.get_default_root_window();"
              "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])")
    run_program(["/usr/bin/python3", "-c", script, path], env=env, check=True)


def recent_items(data):
    try:
        with open(os.path.join(data, "recent", "index.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


def crash_run(desktop, data, media, opts):
    """The program on its own, as a person starts it, with two recordings; a long one handed over
    joins their batch; the page's web process is killed while the long one is transcribed. The
    page is loaded again once and comes back with its batch: the finished two opened from the
    recent list as they were, the long one transcribed again from its start, and a recording
    handed over before the page was up."""
    folder = os.path.dirname(media[0])
    long = os.path.join(folder, "long talk.wav")
    # Long enough that its transcription is still under way when the web process goes.
    run_program(["sox", media[0], long, "repeat", "80"], check=True)
    seconds = float(subprocess.run(["soxi", "-D", long], capture_output=True, text=True, check=True).stdout)
    before = {i["id"] for i in recent_items(data)}
    log_path = os.path.join(opts.out, "crash-run.log")
    with open(log_path, "w") as log:
        program = desktop.procs.start([os.path.abspath(opts.vesmer), media[0], media[2]], env=desktop.env, stdout=log,
                                      stderr=subprocess.STDOUT)
    first = wait_until(lambda: len(fresh := sorted(i["id"] for i in recent_items(data) if i["id"] not in before)) == 2
                       and fresh, 60)
    check("started on its own, the program transcribes the two recordings it was given", bool(first))
    # Its playback copy is written as it is read; the transcription follows.
    audio = os.path.join(desktop.env["XDG_CACHE_HOME"], "org.vesmer.Vesmer", "audio")
    copies = set(os.listdir(audio)) if os.path.isdir(audio) else set()
    handed = run_program([os.path.abspath(opts.vesmer), long], env=desktop.env, capture_output=True)
    check("a long recording is handed over", handed.returncode == 0, handed.stderr[-300:])
    wait_until(lambda: set(os.listdir(audio)) - copies, 30)
    # The program holds still from the moment the long one's job has begun until its web process
    # is gone: on a loaded machine the screenshot alone outlasted that job.
    os.kill(program.pid, signal.SIGSTOP)
    try:
        x_screenshot(desktop.env, os.path.join(opts.out, "8-before-crash.png"))
        late = os.path.join(folder, "handed at the crash.mp3")
        shutil.copy(media[1], late)
        killed = desktop.web_processes(program.pid)
        crashed_at = time.time()
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        # Read while the program still holds still: once it goes on, the job may end at once.
        stored_long = [i for i in recent_items(data) if i["path"] == long]
    finally:
        os.kill(program.pid, signal.SIGCONT)
    check("the long recording was still being transcribed when the web process went", not stored_long, stored_long)
    check("the window's web process is killed while the long one is transcribed", bool(killed), killed)
    # The page loaded again is held before it can ask for its files, and a recording is handed
    # over meanwhile: it must reach that page, once.
    held = wait_until(lambda: [pid for pid in desktop.web_processes(program.pid) if pid not in killed], pause=0) or []
    for pid in held:
        os.kill(pid, signal.SIGSTOP)
    handed = run_program([os.path.abspath(opts.vesmer), late], env=desktop.env, capture_output=True)
    for pid in held:
        os.kill(pid, signal.SIGCONT)
    check("a recording is handed over while the page is loaded again", bool(held) and handed.returncode == 0,
          (held, handed.stderr[-300:]))
    # Each transcription of a file replaces its item in the list: every item seen counts.
    seen = set()

    def items():
        listed = recent_items(data)
        seen.update(i["id"] for i in listed if i["path"] == late)
        return listed

    # The job under way when the page went may still finish; the one that counts started after.
    again = wait_until(lambda: [i for i in items() if i["path"] == long
                                and i["finished"] - i["took"] >= crashed_at - 1], 180)
    check("the long recording is transcribed again, whole, by a job the page loaded again started",
          bool(again) and abs(again[0]["duration"] - seconds) < 0.1,
          [(i["finished"] - i["took"] - crashed_at, i["duration"]) for i in recent_items(data) if i["path"] == long])
    kept = sorted(i["id"] for i in recent_items(data) if i["path"] in (media[0], media[2]))
    check("the finished two were opened again, not transcribed again", kept == first, (kept, first))
    # The list is read again on each try: `seen` grows only as it is read.
    wait_until(lambda: items() and seen, 60)
    # Files are transcribed in the order they came: once one handed over now is done, a second
    # transcription of the late one would have come before it.
    after = os.path.join(folder, "handed after the crash.wav")
    shutil.copy(media[0], after)
    handed = run_program([os.path.abspath(opts.vesmer), after], env=desktop.env, capture_output=True)
    check("a recording is handed over after the page was loaded again", handed.returncode == 0, handed.stderr[-300:])
    check("and transcribed", bool(wait_until(lambda: [i for i in items() if i["path"] == after], 60)))
    check("the recording handed over as the page was loaded again is transcribed by it, once", len(seen) == 1, seen)
    x_screenshot(desktop.env, os.path.join(opts.out, "9-after-crash.png"))
    with open(log_path) as f:
        said = f.read()
    check("the page was loaded again once", said.count("reloading the page") == 1, said[-500:])
    os.killpg(program.pid, signal.SIGTERM)
    program.wait(left())


def corrupt_start(desktop, data, opts):
    """A start with settings.json and recent/index.json that cannot be read: both are kept aside
    as they were, and the recent list is built again from the transcripts themselves."""
    torn = {"settings.json": b'{"model": "parakeet-tdt-0.6b-v2", "prefs": {"next_to',
            os.path.join("recent", "index.json"): b'[{"id": "17'}
    stored = sorted(i["name"] for i in recent_items(data))
    for name, body in torn.items():
        with open(os.path.join(data, name), "wb") as f:
            f.write(body)
    with desktop.session(opts.vesmer) as session:
        session.open("vesmer://app/index.html")
        started = session.wait_for("return typeof shown === 'function' && !!st && ['setup', 'ready'].includes(shown())"
                                   " && shown()", 30)
        check("the program starts over unreadable settings and recent index", bool(started))
        session.screenshot(os.path.join(opts.out, "10-unreadable-start.png"))
        names = sorted(session.run("return recent.map((r) => r.name)") or [])
        check("the recent list is built again from the transcripts: none is lost", names == stored, (names, stored))
        # The model choice was in the unreadable settings; the model itself is still there.
        if started == "setup":
            check("the setup screen offers the model already downloaded", session.run(
                "return $('go').textContent") == "Use the English model", session.run("return $('go').textContent"))
            click(session, "#go")
        check("then the start screen shows the recent list", bool(session.wait_for(
            "return shown() === 'ready' && st.ready && !$('recent').hidden", 20)))
        session.screenshot(os.path.join(opts.out, "11-unreadable-then.png"))
        for name, body in torn.items():
            aside = os.path.join(data, name + ".bad")
            kept = open(aside, "rb").read() if os.path.exists(aside) else None
            check(f"the unreadable {name} is kept aside as it was", kept == body, kept)
        session.check_no_page_errors("the start over unreadable files meets no page error")


def rename_checks(session, data, opts):
    """The first speaker renamed through its turn's name: the new name, markup as it is, shows
    as typed and is stored with the transcript."""
    click(session, "#transcript [data-turn]")
    until(session, "the turn's name opens who is speaking", "return !!document.querySelector('#menu [data-rename]')", 5)
    click(session, "#menu [data-rename]")
    until(session, "Rename puts the cursor in the name", "return document.activeElement === $('menu').querySelector('input')",
          5)
    type_text(session, SPEAKER)
    keys(session, "\ue007")  # Enter
    until(session, "the speaker has the name typed", "return current().names[0] === %s" % json.dumps(SPEAKER), 5)
    ok, got = literal(session, "#transcript", SPEAKER)
    check("the transcript shows the markup-like name literally", ok, got)
    rid = session.run("return current().recentId")
    stored = os.path.join(data, "recent", f"{rid}.json")

    def names():
        return json_member(stored, "names")
    wait_until(lambda: names() == [SPEAKER], pause=0.1)
    check("the new name is stored with the transcript", names() == [SPEAKER], names())
    session.screenshot(os.path.join(opts.out, "5b-renamed.png"))


def first_run(session, desktop, server, data, media, opts):
    check("the first start shows the setup screen", bool(session.wait_for(
        "return typeof shown === 'function' && shown() === 'setup' && !!document.querySelector('#go')", 30)))
    session.screenshot(os.path.join(opts.out, "0-setup.png"))
    download_checks(session, server, data, opts.out)
    session.screenshot(os.path.join(opts.out, "1-start.png"))

    # Handed over the way a file manager opens them: a second launch with the three paths.
    handed = run_program([os.path.abspath(opts.vesmer), *media], cwd=os.path.dirname(media[0]), env=desktop.env,
                         capture_output=True)
    check("a second launch hands the three recordings over", handed.returncode == 0, handed.stderr[-300:])
    check("the batch screen shows the three, in order", session.wait_for(
        "return shown() === 'batch' && files.map((f) => f.path).join('|') === arguments[0]", 20, "|".join(media)),
        session.run("return [shown(), files.map((f) => f.path)]"))
    session.screenshot(os.path.join(opts.out, "2-batch-running.png"))
    done = session.wait_for("return files.every((f) => f.step === 'done') && recent.length === 3", 180)
    check("all three are transcribed, each with words", bool(done) and session.run(
        "return files.every((f) => f.segments.length > 0)"), session.run(
        "return files.map((f) => [f.name, f.step, f.segments.length, f.problem])"))
    ok, got = literal(session, "#queue", NAMES[1])
    check("the batch shows the markup-like name literally", ok, got)
    got = crowded(session)
    check("no row of the batch or the side has parts over one another", got == [], got)
    session.screenshot(os.path.join(opts.out, "3-batch-done.png"))
    if not done:
        return None

    # Reading one: its row opens the work screen.
    click(session, '#queue .vs-row[data-id="%d"]' % session.run("return files[0].id"))
    until(session, "the first recording opens on the work screen",
          "return shown() === 'work' && current() === files[0] && $('audio').readyState >= 1", 20)
    check("its rows are on screen", session.run(
        "return document.querySelectorAll('.vs-seg').length === current().segments.length"))
    session.screenshot(os.path.join(opts.out, "4-work.png"))

    play_pause_seek(session, 0.3)
    at = session.run("return current().pos / current().duration")
    check("a click three quarters along the strip seeks there", abs(at - 0.75) < 0.02, at)

    if find_a_word(session, os.path.join(opts.out, "5-find.png")):
        keys(session, "\ue00c")  # Esc: the search is cleared
        until(session, "Esc clears the search", "return $('find').value === ''", 5)

    rename_checks(session, data, opts)

    keys(session, CONTROL, "s")
    saved = os.path.splitext(media[0])[0] + ".txt"
    # The toast that names the saved file: the rename's toast may still be up.
    check("Ctrl+S saves beside the original", bool(session.wait_for(
        "return !$('toast').hidden && $('toast').textContent.includes(arguments[0])", 20, os.path.basename(saved))))
    text = session.run_async("return await textOf(current(), 'txt', false)")
    body = open(saved, encoding="utf-8").read() if os.path.exists(saved) else None
    check("the text beside the original holds the transcript", body is not None and body == text, [body, text])
    session.screenshot(os.path.join(opts.out, "6-saved.png"))

    recent_id = session.run("return files[0].recentId")
    session.check_no_page_errors("the first run meets no page error")
    reply, before, after = close_by_window_menu(session, desktop.env, "window_menu")
    check("Close in the window's menu closes the window", reply == {"ok": None} and before and not after,
          (reply, before, after))
    return {"saved": saved, "text": body, "recent": recent_id}


def second_run(session, media, first, opts):
    check("the second run starts on the start screen", bool(start_screen(session)),
          session.run("return typeof shown === 'function' && shown()"))
    # The start screen is chosen by the status reply; the list is drawn once its own reply is in.
    rows = "document.querySelectorAll('#recent-list .vs-row[data-recent] .vs-name')"
    session.wait_for(f"return {rows}.length >= arguments[0]", 30, len(NAMES))
    names = session.run(f"return [...{rows}].map((e) => e.textContent)")
    check("the recent list holds the three, the last transcribed first", names == list(reversed(NAMES)), names)
    ok, got = literal(session, "#recent-list", NAMES[1])
    check("the recent list shows the markup-like name literally", ok, got)
    got = crowded(session)
    check("no row of the recent list has parts over one another", got == [], got)
    session.screenshot(os.path.join(opts.out, "7-restart.png"))
    body = open(first["saved"], encoding="utf-8").read() if os.path.exists(first["saved"]) else None
    check("the saved text is still beside the original", body == first["text"], body)
    open_from_recent(session, first["recent"])
    check("opened from the recent list, the transcript has the speaker's new name",
          session.run("return current().names[0]") == SPEAKER, session.run("return current().names"))
    ok, got = literal(session, "#transcript", SPEAKER)
    check("and shows it literally", ok, got)
    session.screenshot(os.path.join(opts.out, "7b-restart-renamed.png"))
    rid = session.run("return recent.find((r) => r.name === arguments[0]).id", NAMES[1])
    open_from_recent(session, rid)
    for where in ("#head", "#recent-list"):
        ok, got = literal(session, where, NAMES[1])
        check(f"the work screen's {where} shows the markup-like file name literally", ok, got)
    session.screenshot(os.path.join(opts.out, "7c-restart-markup-name.png"))
    session.check_no_page_errors("the second run meets no page error")


def given_model(data, server):
    """The state a first run's download leaves: the model and the speaker model installed, the model
    in use with speakers on, the window at its size."""
    os.makedirs(os.path.join(data, "models"), exist_ok=True)
    for file in (server.file, server.speakers + ".vsf"):
        shutil.copyfile(os.path.join(server.dir, file), os.path.join(data, "models", file))
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"window": [920, 640], "model": server.name, "prefs": {"speakers": True}}, f)


@contextlib.contextmanager
def home(opts):
    """What each case starts from: a scratch home whose settings hold the window's size from an
    earlier run (the page at the width people meet first), the three recordings, the loopback
    model server and a display."""
    for old in os.listdir(opts.out):
        if old.endswith(".png"):
            os.remove(os.path.join(opts.out, old))
    tmp = tempfile.mkdtemp(prefix="vs-journey-")
    desktop = None
    server = None
    try:
        data = os.path.join(tmp, "data", "org.vesmer.Vesmer")
        os.makedirs(data)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"window": [920, 640]}, f)
        media = make_media(os.path.join(tmp, "recordings"))
        server = ModelServer(tmp)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   XDG_CONFIG_HOME=os.path.join(tmp, "config"), VESMER_THREADS="2", **server.env)
        desktop = Desktop(opts.out, env)
        yield desktop, server, data, media, opts
    finally:
        if desktop:
            desktop.close()
        if server:
            server.close()
        subprocess.run(["rm", "-rf", tmp])


@case
def journey(desktop, server, data, media, opts):
    """The first run, from the download to the window closed, and the second run after it."""
    with desktop.session(opts.vesmer) as session:
        session.open("vesmer://app/index.html")
        first = first_run(session, desktop, server, data, media, opts)
    if first is None:
        return
    # The first run's program has let go of its name before the second starts.
    check("the first run's program ends", bool(wait_until(
        lambda: not desktop.processes(desktop.driver.pid, os.path.basename(opts.vesmer)), 20)))
    with desktop.session(opts.vesmer) as session:
        session.open("vesmer://app/index.html")
        second_run(session, media, first, opts)


@case
def crash(desktop, server, data, media, opts):
    given_model(data, server)
    crash_run(desktop, data, media, opts)


@case
def unreadable_start(desktop, server, data, media, opts):
    """After a run that stored a transcript, a start over unreadable files."""
    given_model(data, server)
    with open(os.path.join(opts.out, "stored-run.log"), "w") as log:
        program = desktop.procs.start([os.path.abspath(opts.vesmer), media[1]], env=desktop.env, stdout=log,
                                      stderr=subprocess.STDOUT)
    check("a run stores a transcript", bool(wait_until(lambda: recent_items(data), 120)))
    os.killpg(program.pid, signal.SIGTERM)
    program.wait(left())
    corrupt_start(desktop, data, opts)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, home, lambda ap: ap.add_argument(
        "--vesmer", required=True, help="the test build of vesmer, with VS_TEST_CATALOG")))
