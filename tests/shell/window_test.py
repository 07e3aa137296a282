#!/usr/bin/python3
"""The desktop shell in a real window: Xvfb, WebKitWebDriver and the programs themselves.

Run under dbus-run-session (the single-instance hand-over goes over the session bus):
    dbus-run-session -- window_test.py --probe PROBE --vesmer VESMER --testcat TESTCAT --out DIR [--case NAME]
Its cases drive the probe program (the shell with a probe page and test commands) through the
bridge, events, the audio server, dialogs and the hand-over; the real `vesmer`; and its test
build downloading a model from a local HTTPS server; each on a display of its own, saving a
screenshot of each window in DIR. Every process a case starts is ended before the next.
"""
import contextlib
import hashlib
import json
import math
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import types
import urllib.error
import urllib.parse
import urllib.request
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Desktop, Processes, case, check, left, run_cases, run_program, wait_until  # noqa: E402


def write_wav(path, seconds):
    rate = 16000
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(rate * seconds):
            frames += struct.pack("<h", int(3000 * math.sin(2 * math.pi * 440 * i / rate)))
        w.writeframes(bytes(frames))


# Whether `list` holds the probe's n speaker turns as it sent them (script of its own, with n set).
WHOLE_TURNS = """
    const whole = (list) => Array.isArray(list) && list.length === n && list.every((x, i) =>
        x.start === i * 0.015 && x.speaker === i % 7 + 1 && x.who === 'Zoë ✓ it\\'s "a\\\\b"\\n\\r\\u2028\\u2029');
"""


def json_member(path, key):
    """A member of the JSON file at path; None while the file is missing or cannot be read."""
    try:
        with open(path) as f:
            return json.load(f).get(key)
    except (OSError, ValueError):
        return None


def invoke(session, command, args=None):
    """The command's reply as {ok} or its rejection as {err}."""
    return session.run_async(
        "const [c, a] = arguments;"
        "try { return {ok: await window.__VS__.invoke(c, a)}; } catch (e) { return {err: e}; }", command, args or {})


# Requests the shell cannot read, made in the page: lone surrogates and a cycle. A function is
# left out of the JSON text as JSON.stringify leaves it, and the command answers what remains.
UNREADABLE = """{
    'a name with a lone low surrogate': () => ({names: ['Ann\\udc00'], path: 'a\\udc00'}),
    'a path that is a lone high surrogate': () => ({names: ['\\ud800'], path: '\\ud800'}),
    'a cycle': () => { const a = {names: [], path: 'a'}; a.self = a; return a; },
    'a function': () => ({names: [() => 1], path: () => 1}),
}"""


def unreadable_requests(session, command):
    """Each UNREADABLE request's settlement by its name: {ok}, {err}, or {never} when none came in 10 s."""
    return session.run_async(
        "const [command] = arguments; const out = {};"
        f"for (const [name, make] of Object.entries({UNREADABLE})) {{"
        "  out[name] = await Promise.race([window.__VS__.invoke(command, make()).then((v) => ({ok: v}), (e) => ({err: e})),"
        "                                  new Promise((r) => setTimeout(() => r({never: true}), 10000))]);"
        "}"
        "return out;", command, timeout=120)


def check_unreadable(session, command):
    """Every UNREADABLE request gets its answer: a rejection in words, but for the function."""
    for name, got in unreadable_requests(session, command).items():
        if name == "a function":
            check(f"{command} with {name} is answered", "ok" in got or isinstance(got.get("err"), str), got)
        elif "surrogate" in name:
            check(f"{command} with {name} is rejected by the shell in its words", got == {
                "err": f"the request for {command} could not be read: "
                       "it holds text that is not Unicode (a lone UTF-16 surrogate)"}, got)
        else:
            check(f"{command} with {name} is rejected with a text", isinstance(got.get("err"), str) and
                  "could not be read" in got["err"], got)


# Counts the decodes of the page's TextDecoder: pieces handed over as bytes are decoded.
COUNT_DECODES = """
    const decode = TextDecoder.prototype.decode;
    window.__vsDecoded = 0;
    TextDecoder.prototype.decode = function (...args) { window.__vsDecoded++; return decode.apply(this, args); };"""


def pieces_came_as(session, as_bytes):
    decoded = session.run("return window.__vsDecoded")
    check(f"the pieces came {'as bytes' if as_bytes else 'as script'}", (decoded > 0) == as_bytes, decoded)


def message_size_checks(session, as_bytes):
    """Large messages among small ones; their pieces handed to the page as bytes (as_bytes) or run
    as script."""
    session.run(COUNT_DECODES)
    # Messages arrive whole, in order with the small messages around them, at each size the shell
    # sends differently: tens of megabytes of JSON, a few hundred kilobytes, a few kilobytes. An
    # event in parts, read a slice at a time, holds the messages after it until it is delivered.
    for n, size in ((900000, "tens of megabytes"), (3000, "a few hundred kilobytes"), (100, "a few kilobytes")):
        seen = session.run_async("""
            const n = arguments[0];
""" + WHOLE_TURNS + """
            const seen = [];
            const stops = [window.__VS__.listen('small', (k) => seen.push('small' + k)),
                           window.__VS__.listen('big', (list) => seen.push(whole(list) ? 'big' : 'big, not whole')),
                           window.__VS__.listen('parts', (v) => seen.push(whole(v.turns) && v.n === n ? 'parts' : 'parts, not whole'))];
            try {
                seen.push(whole(await window.__VS__.invoke('big', {n})) ? 'reply' : 'reply, not whole');
            } catch (e) {
                seen.push('rejected: ' + e);
            }
            stops.forEach((stop) => stop());
            return seen;""", n, timeout=120)
        parts = ["parts"] if n >= 3000 else []
        check(f"a message of {size} arrives whole and in order", seen == ["small1", "big", *parts, "small2", "reply"],
              seen)
    pieces_came_as(session, as_bytes)


# What a reply's answer says of the pieces sent ahead of it, and what the page gets.
AHEAD = {"rest": "reply", "reject": "rejected: recent.gone", "whole": 'reply: "rewritten"'}


def message_ahead_checks(session, as_bytes, modes, limits):
    """Pieces of a reply sent ahead of its answer among other messages, for the answers in modes
    (see AHEAD), and, if limits, the limit of pieces on their way; handed to the page as bytes
    (as_bytes) or run as script."""
    session.run(COUNT_DECODES)
    # A reply's pieces that go ahead of its answer, with an event, a large event and another
    # request's answer between them: each settles whole and in the order the back end gave it, and
    # the pieces are used only as the answer says; the next large reply reads right.
    for mode in modes:
        answer = AHEAD[mode]
        seen = session.run_async("""
            const [n, mode] = arguments;
""" + WHOLE_TURNS + """
            const seen = [];
            const stops = [window.__VS__.listen('small', (k) => seen.push('small' + k)),
                           window.__VS__.listen('big', (list) => seen.push(whole(list) ? 'big' : 'big, not whole'))];
            const held = window.__VS__.invoke('hold', {}).then((v) => seen.push(v));
            try {
                const value = await window.__VS__.invoke('ahead', {n, mode});
                seen.push(whole(value) ? 'reply' : 'reply: ' + JSON.stringify(value).slice(0, 40));
            } catch (e) {
                seen.push('rejected: ' + (e && e.key));
            }
            await held;
            try {
                seen.push(whole(await window.__VS__.invoke('big', {n})) ? 'next' : 'next, not whole');
            } catch (e) {
                seen.push('next rejected: ' + e);
            }
            stops.forEach((stop) => stop());
            return seen;""", 300000, mode, timeout=120)
        check(f"pieces ahead of a reply ({mode}) settle in order with the messages between them",
              seen == ["small1", "big", "held", "small2", answer, "small1", "big", "small2", "next"], seen)
    # A large event and a large reply each keep to the limit of pieces on their way to the page at
    # once: some eight pieces each, four out at most, and four reached.
    for what in ("event", "reply") if limits else ():
        invoke(session, "most_out")
        got = session.run_async("""
            const [n, what] = arguments;
""" + WHOLE_TURNS + """
            let seen = null;
            const stop = window.__VS__.listen('large', (list) => { seen = whole(list); });
            const reply = await window.__VS__.invoke('large', {n, what});
            stop();
            return what === 'event' ? seen : whole(reply);""", 100000, what, timeout=120)
        most = invoke(session, "most_out")
        check(f"a large {what} arrives whole with at most four of its pieces on their way at once",
              got is True and most == {"ok": 4}, [got, most])
    pieces_came_as(session, as_bytes)


def page_process_maps(desktop, name):
    """Whether the page's web process (under the driver) has a file of that name mapped."""
    found = desktop.processes(desktop.driver.pid, "WebKitWebProces")
    maps = ""
    for pid in found:
        with open(f"/proc/{pid}/maps") as f:
            maps += f.read()
    return bool(found) and name in maps


def probe_checks(session, procs, env, probe, cache_audio, tmp):
    first = session.run("return window.firstLine")
    check("the page receives VS_STRINGS",
          session.run("return window.VS_STRINGS") == {"probe.hello": "Hello, {name}", "probe.ü": "ü"})
    check("init scripts of the window run too", session.run("return window.probeWindowScript") == 1)
    check("the page's hashed inline script runs", session.run("return window.inlineRan === true"))
    check("the content-security policy forbids eval",
          session.run("try { eval('1'); return 'ran'; } catch (e) { return e.name; }") == "EvalError")

    args = {"text": "grüße ✓", "list": [1, 2.5, None, True], "nested": {"a": {"b": []}}}
    check("echo round-trips", invoke(session, "echo", args) == {"ok": args})
    # A request of megabytes goes in pieces, one a task: it arrives whole (a character of two halves
    # at a piece's edge too), a request sent after it is answered after it, and a Stop sent after
    # it goes at once, answered first.
    got = session.run_async("""
        const seen = [];
        const text = 'ü'.repeat((1 << 20) - 10) + '\\u{1F600}' + 'x'.repeat(2500000);
        const big = window.__VS__.invoke('echo', {text}).then((r) => seen.push(r.text === text ? 'big' : 'big, not whole'));
        const after = window.__VS__.invoke('echo', {n: 1}).then(() => seen.push('after'));
        const stop = window.__VS__.invoke('stop', {id: 1}).then(() => seen.push('stop'));
        await Promise.all([big, after, stop]);
        return seen;""")
    check("a large request arrives whole in pieces, the next after it, a Stop at once", got == ["stop", "big", "after"], got)
    got = [invoke(session, "where"), invoke(session, "stop", {"id": 1})]
    check("requests are read and run off the main loop, a Stop on it as it comes",
          got == [{"ok": "off the main loop"}, {"ok": "main loop"}], got)
    check("a problem record rejects the promise",
          invoke(session, "fail") == {"err": {"key": "decode.unreadable", "args": {"b": "2", "name": "a.mp3"},
                                              "detail": "the detail"}})
    check("an unknown command is rejected", invoke(session, "Stop") == {"err": "Command Stop not found"})
    check_unreadable(session, "echo")
    check("a request dropped unanswered is rejected",
          invoke(session, "drop") == {"err": "command drop ended without a reply"})
    bad = invoke(session, "bad_text")
    check("a reply that is not UTF-8 is rejected with the writer's text",
          "err" in bad and "UTF-8" in str(bad["err"]), bad)
    check("the window answers is-maximized", invoke_op(session, "isMaximized") is False)

    order_script = """
        const [thread] = arguments;
        const seen = [];
        const stop = window.__VS__.listen('tick', (n) => seen.push('tick' + n));
        const stopAfter = window.__VS__.listen('after', () => seen.push('after'));
        const reply = await window.__VS__.invoke('burst', {n: 20, thread});
        seen.push(reply);
        const first = await window.__VS__.invoke('reply_then_emit', {});
        seen.push(first);
        for (let i = 0; i < 150 && !seen.includes('after'); i++) await new Promise((r) => setTimeout(r, 20));
        stop(); stopAfter();
        return seen;"""
    expected = [f"tick{i}" for i in range(20)] + ["done", "first", "after"]
    for thread in (False, True):
        seen = session.run_async(order_script, thread)
        check(f"events arrive, and in order with the replies ({'worker' if thread else 'main'} thread)",
              seen == expected, seen)

    took = session.run_async("""
        const t0 = performance.now();
        await Promise.all([window.__VS__.invoke('blocking', {ms: 800}), window.__VS__.invoke('blocking', {ms: 800})]);
        return performance.now() - t0;""")
    check("two blocking jobs run side by side", isinstance(took, (int, float)) and took < 1500, took)

    check("a dialog is answered by the test provider",
          invoke(session, "pick") == {"ok": ["/tmp/a.wav", "/tmp/b.mp3"]})
    check("a cancelled dialog answers null", invoke(session, "pick") == {"ok": None})

    # Playback through the loopback server, with a seek.
    inside = os.path.join(cache_audio, "1.wav")
    outside = os.path.join(tmp, "outside.wav")
    write_wav(inside, 60)
    write_wav(outside, 2)
    played = session.run_async("""
        const [path] = arguments;
        const player = document.getElementById('player');
        player.src = window.__VS__.audioUrl(path);
        await new Promise((ok, fail) => { player.onloadedmetadata = ok; player.onerror = () => fail(new Error('media error ' + player.error.code)); });
        document.getElementById('play').click();
        const wait = (ms) => new Promise((r) => setTimeout(r, ms));
        // WebKit's player can stay in its buffering state with the whole file at hand (seen on a
        // loaded machine): not paused, its playhead never moves again. The page's player then
        // starts again at the same place in a fresh player, once per play; so does this one.
        let fresh = 0;
        const revive = async () => {
          fresh++;
          const at = player.currentTime;
          const loaded = new Promise((r) => player.addEventListener('loadedmetadata', r, {once: true}));
          player.src = window.__VS__.audioUrl(path);
          await loaded;
          player.currentTime = at;
          document.getElementById('play').click();
        };
        // Deadlines in time, not in rounds: on a loaded machine a timer round takes far longer than asked.
        const until = async (ok, ms) => {
          const end = performance.now() + ms;
          let at = player.currentTime, since = performance.now();
          while (!ok() && performance.now() < end) {
            await wait(20);
            if (player.currentTime !== at || player.paused || player.seeking) {
              at = player.currentTime;
              since = performance.now();
            } else if (!fresh && performance.now() - since > 3000) {
              await revive();
              since = performance.now();
            }
          }
        };
        await until(() => player.currentTime >= 0.3, 20000);
        const play = await window.playing;
        const started = player.currentTime;
        player.currentTime = 40;
        // Playing on from the seek's point (a slow machine may take a moment to resume).
        await until(() => player.currentTime >= 40.5, 20000);
        return {duration: player.duration, play, started, after: player.currentTime, paused: player.paused, fresh};""",
        inside, timeout=90)
    if isinstance(played, dict) and played.get("fresh"):
        print("note: the player stood still and played on in a fresh player", played)
    check("a WAV in the audio cache plays and seeks",
          isinstance(played, dict) and abs(played.get("duration", 0) - 60) < 0.1 and played["started"] > 0.2
          and 40.5 <= played["after"] < 45 and not played["paused"], played)
    refused = session.run_async("""
        const [path] = arguments;
        const a = new Audio(window.__VS__.audioUrl(path));
        return await new Promise((ok) => { a.onerror = () => ok(a.error.code); a.onloadedmetadata = () => ok('loaded'); });
        """, outside)
    check("a path outside the cache is refused by the player", refused == 4, refused)

    base = session.run("return window.__VS__.audioUrl('')")
    quote = urllib.parse.quote

    def status(url, headers=None):
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=left()) as r:
                return r.status, r.headers.get("Content-Range"), len(r.read())
        except urllib.error.HTTPError as e:
            return e.code, None, 0

    size = os.path.getsize(inside)
    check("the server answers a range with 206",
          status(base + quote(inside, safe=""), {"Range": "bytes=100-199"}) == (206, f"bytes 100-199/{size}", 100))
    wrong_token = base.rstrip("/").rsplit("/", 1)[0] + "/0000/" + quote(inside, safe="")
    for name, url in [("outside the cache", base + quote(outside, safe="")),
                      ("through ..", base + quote(cache_audio + "/../../outside.wav", safe="")),
                      ("with a wrong token", wrong_token),
                      ("of the folder itself", base + quote(cache_audio, safe=""))]:
        check(f"the server refuses a path {name}", status(url)[0] in (400, 403), status(url))

    # A second launch hands its file over to the first window.
    handed = os.path.join(tmp, "handed over.wav")
    write_wav(handed, 1)
    second = run_program([probe, "--some-option", "handed over.wav"], cwd=tmp, env=env, capture_output=True)
    check("a second launch ends at once with 0", second.returncode == 0, second.stderr[-500:])
    opened = session.wait_for("return window.opened.length ? window.opened : null")
    check("a second launch's file path reaches the first window",
          bool(opened) and opened[0]["cwd"] == tmp and opened[0]["args"][1:] == ["--some-option", "handed over.wav"],
          opened)

    # The window's icon and least size, as the window manager sees them.
    found = run_program(["xdotool", "search", "--onlyvisible", "--name", "^vesmer$"], env=env, capture_output=True,
                        text=True).stdout.split()
    props = run_program(["xprop", "-id", found[0], "_NET_WM_ICON", "WM_NORMAL_HINTS"], env=env,
                        capture_output=True, text=True).stdout if found else ""
    check("the window has the application's icon", "_NET_WM_ICON(CARDINAL)" in props and "Icon (16 x 16)" in props,
          props[:300])
    check("the window is at least 480 x 480", "minimum size: 480 by 480" in props, props[-300:])

    # A file dragged from another program reaches the page with its path.
    dropped = os.path.join(tmp, "dropped file.wav")
    write_wav(dropped, 1)
    session.run("window.drags = []; window.__VS__.onDragDrop((e) => window.drags.push(e));")
    source = drag_onto_window(session, procs, env, [dropped])
    drags = session.wait_for("return window.drags.some((e) => e.type === 'drop') ? window.drags : null") or []
    types = [d["type"] for d in drags]
    check("a dropped file reaches the page with its path",
          len(drags) >= 2 and types[0] == "enter" and drags[0].get("paths") == [dropped] and types[-1] == "drop"
          and drags[-1].get("paths") == [dropped] and "leave" not in types, drags)
    source.terminate()

    # Revealing a file asks the file manager to show it selected.
    manager, shown, came = reveal_in_stand_in(session, procs, env, os.path.join(tmp, "shown.log"), dropped)
    check("a file is shown in the file manager", shown, came)
    missing = invoke(session, "reveal", {"path": os.path.join(tmp, "missing.wav")})
    check("revealing a missing file fails", "err" in missing, missing)
    manager.terminate()

    check("the page cannot navigate away",
          session.run_async("location.href = 'https://example.com/'; await new Promise((r) => setTimeout(r, 300));"
                            "return location.href;") == "vesmer://app/index.html")


def hand_over_checks(session, env, vesmer, tmp):
    # The page asks for its files as it starts; from then on a later launch's file
    # arrives as "open", once. (Files handed over before that wait for the page's
    # initial_files: the back end's tests show that order exactly.)
    late = os.path.join(tmp, "late one.wav")
    write_wav(late, 1)
    session.run("window.opened = []; window.__VS__.listen('open', (p) => window.opened.push(p));")
    invoke(session, "initial_files")
    second = run_program([vesmer, "-x", late, os.path.join(tmp, "missing.wav")], cwd="/", env=env,
                         capture_output=True)
    check("a later launch hands over and ends with 0", second.returncode == 0, second.stderr[-300:])
    opened = session.wait_for("return window.opened.length ? window.opened : null")
    # A reply comes after every event sent before it: a second "open" would be in by then.
    again = invoke(session, "initial_files")
    check("a file handed over after the page asked arrives as open, once",
          opened == [[late]] and session.run("return window.opened") == [[late]], opened)
    check("initial_files gives no handed-over file again", late not in again.get("ok", []))


def start_up_hand_over_checks(desktop, vesmer, tmp):
    """Files handed over while the first launch starts reach its page once, in initial_files;
    one handed over after the page asked arrives once, as "open"."""
    names = ["at launch.wav", "early one.wav", "early two.wav", "after start.wav"]
    paths = [os.path.join(tmp, "start", n) for n in names]
    os.makedirs(os.path.join(tmp, "start"))
    for p in paths:
        write_wav(p, 1)

    def hand_over(path):
        return run_program([vesmer, os.path.basename(path)], cwd=os.path.dirname(path), env=desktop.env,
                           capture_output=True).returncode

    def settled(count):
        # The page's own files, once as many as awaited have come and two round trips through
        # the bridge have passed (replies and events reach the page in the order given).
        listed = session.wait_for(f"return files.length >= {count}", 20)
        for _ in range(2):
            invoke(session, "existing", {"paths": []})
        return session.run("return files.map((f) => f.path)") if listed else None

    session = desktop.session(vesmer, ("--automation", paths[0]))
    try:
        # Under automation the program is up (registered on the bus, its window made) but the
        # page is not loaded until the driver asks: a launch now comes before the page listens.
        handed = [hand_over(paths[1]), hand_over(paths[2])]
        check("launches during start-up hand over and end with 0", handed == [0, 0], handed)
        session.open("vesmer://app/index.html")
        got = settled(3)
        check("files handed over during start-up reach the page once, after the launch's own",
              got == paths[:3], got)
        check("a later launch hands over after the page started", hand_over(paths[3]) == 0)
        got = settled(4)
        check("a file handed over after the page started arrives once", got == paths, got)
        session.check_no_page_errors("the page's start met no error")
    finally:
        session.close()


def resize_checks(session, settings):
    def inode():
        try:
            return os.stat(settings).st_ino
        except FileNotFoundError:
            return None
    def saved():
        return json_member(settings, "window")
    before = inode()
    session.s("POST", "/window/rect", {"width": 820, "height": 640})
    # Watched until the size saved is the window's: a size saved once is not saved again.
    seen, inner = [before], []

    def written():
        now = inode()
        if now != seen[-1]:
            seen.append(now)
        inner[:] = session.run("return [window.innerWidth, window.innerHeight]")
        return len(seen) > 1 and saved() == [float(inner[0]), float(inner[1])]
    wait_until(written, pause=0.01)
    saved = saved()
    check("a resize writes the window's size to settings.json once",
          len(seen) == 2 and saved == [float(inner[0]), float(inner[1])] and inner != [700, 601],
          (seen, saved, inner))


def resize_then_quit_checks(session, desktop, vesmer, settings):
    """A resize and, well within the saver's pause of 500 ms, the window closed: the program ends
    without that wait, so the size is written as it ends. Last: the window is gone after it."""
    before = json_member(settings, "window")
    session.s("POST", "/window/rect", {"width": 760, "height": 560})
    inner = session.wait_for("const s = [window.innerWidth, window.innerHeight];"
                             " return s[0] !== arguments[0] && s", 10, (before or [0])[0])
    closed = time.time()
    try:
        session.run("setTimeout(() => window.__VS__.window.close(), 0)")
    except RuntimeError:
        pass  # the window may go before the script's reply
    name = os.path.basename(vesmer)
    wait_until(lambda: not desktop.processes(desktop.driver.pid, name), pause=0.02)
    check("the program ends when its window closes", not desktop.processes(desktop.driver.pid, name))
    saved = json_member(settings, "window")
    check("a size given just before the window closed is saved as the program ends",
          inner and saved == [float(inner[0]), float(inner[1])],
          (before, saved, inner, f"closed {time.time() - closed:.2f} s before the check"))


def vesmer_checks(session, env, vesmer):
    check("a command's argument that cannot be read is rejected with the reader's text",
          invoke(session, "stop", {"id": "3"}) == {
              "err": 'invalid args `id` for command `stop`: invalid type: string "3", expected u32'})
    check("an unknown command is rejected by name", invoke(session, "Stop") == {"err": "Command Stop not found"})
    for command in ("set_speakers", "reveal"):
        check_unreadable(session, command)

    # The console modes never reach the running window.
    session.run("window.heard = []; window.__VS__.listen('open', (p) => window.heard.push(p));")
    for args, text in [(["--download", "x"], "no such model"),
                       (["--download", "parakeet-tdt-0.6b-v2"], "--download NAME DIR"),
                       (["--download"], "--download NAME DIR")]:
        run = run_program([vesmer, *args], env=env, capture_output=True, text=True)
        check(f"vesmer {' '.join(args)} exits 1 with its message while the window runs",
              run.returncode == 1 and run.stderr == f"\nvesmer: {text}\n" and run.stdout == "",
              (run.returncode, run.stderr, run.stdout))
    # Each launch ended before its run returned; a reply comes after every event sent before it.
    invoke(session, "initial_files")
    check("the running window hears nothing of a console mode", session.run("return window.heard") == [])


def page_start_checks(session):
    """The real page from vesmer's own embedded files: styled, in its fonts, started by `status`."""
    started = session.wait_for("return document.querySelector('.vs-could-not') ||"
                               " document.querySelector('#setup:not([hidden]), #ready:not([hidden])')", 30)
    check("vesmer's page starts", bool(started))
    looks = session.run_async("""
        const faces = async (font) => (await document.fonts.load(font)).length;
        return [getComputedStyle(document.body).backgroundColor, await faces('400 14px Archivo'),
                await faces('500 14px Archivo'), await faces('700 14px Archivo'), await faces('400 13px "Commit Mono"'),
                await faces('700 13px "Commit Mono"')];""")
    check("vesmer's page has its style sheets and its five fonts", looks == ["rgb(244, 246, 249)", 1, 1, 1, 1, 1],
          looks)
    status = invoke(session, "status")
    if "ok" in status:
        check("with no model yet vesmer shows the setup screen",
              session.run("return !$('setup').hidden && $('ready').hidden") is True)
    else:
        # Until the back end answers status, the page says why it could not start, in the catalog's words.
        line = session.run("return document.body.textContent")
        check("without a status reply vesmer's page says it could not start",
              line.startswith("vesmer could not start: ") and len(line) > len("vesmer could not start: "), line)
    session.check_no_page_errors("vesmer's page meets no error, console error or policy report")


def reveal_in_stand_in(session, procs, env, shown_log, path):
    """Starts the stand-in file manager and reveals the path: the manager, whether it was asked
    to show exactly that file, and what came."""
    manager = procs.start([sys.executable, os.path.join(HERE, "file_manager.py"), shown_log], env=env,
                          stdout=subprocess.PIPE, text=True)
    ready = manager.stdout.readline().strip() == "ready"
    reply = invoke(session, "reveal", {"path": path})
    shown = open(shown_log).read() if os.path.exists(shown_log) else ""
    ok = ready and reply == {"ok": None} and bool(shown) and \
        json.loads(shown.splitlines()[0]) == ["file://" + urllib.parse.quote(path)]
    return manager, ok, (ready, reply, shown)


def handlers(tmp):
    """Stand-ins for the user's browser and folder opener: each records what it was given."""
    log = os.path.join(tmp, "launched.log")
    script = os.path.join(tmp, "record.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {log}\n')
    os.chmod(script, 0o755)
    apps = os.path.join(tmp, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    for name, mime in (("vs-test-browser", "x-scheme-handler/https"), ("vs-test-folders", "inode/directory")):
        with open(os.path.join(apps, name + ".desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={script} %u\nMimeType={mime};\n")
    os.makedirs(os.path.join(tmp, "config"), exist_ok=True)
    with open(os.path.join(tmp, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=vs-test-browser.desktop\n"
                "inode/directory=vs-test-folders.desktop\n")
    return log


def drag_onto_window(session, procs, env, paths):
    """Drags the files from another program (the drag source's window) onto ours with the
    pointer; returns the source, for the caller to end. Each step waits for the one before it to
    be taken: the drag begun in the source, then entered and moved over in our window."""
    source = procs.start([sys.executable, os.path.join(HERE, "drag_source.py"), *paths], env=env,
                         stdout=subprocess.PIPE, text=True)

    def xdotool(*steps):
        for step in steps:
            run_program(["xdotool", *step], env=env)

    def said(word):
        return select.select([source.stdout], [], [], left())[0] and source.stdout.readline().strip() == word
    session.run("window.dragSeen = []; window.__VS__.onDragDrop((e) => window.dragSeen.push(e.type));")
    if not check("the drag source is shown", said("ready")):
        return source
    xdotool(("mousemove", "60", "60"), ("mousedown", "1"), ("mousemove", "70", "70"), ("mousemove", "120", "120"))
    check("the drag begins in the source", said("begin"))
    xdotool(("mousemove", "250", "250"), ("mousemove", "300", "260"))
    check("the drag enters the window", bool(session.wait_for("return window.dragSeen.includes('enter')")))
    # A source sends its next position only once the last was answered.
    xdotool(("mousemove", "320", "280"))
    check("the drag moves over the window", bool(session.wait_for("return window.dragSeen.includes('over')")))
    xdotool(("mouseup", "1"))
    return source


def logged(log):
    return open(log).read().splitlines() if os.path.exists(log) else []


def launched(log, wanted):
    """The lines of the log once one is wanted (all of them if it never came)."""
    return wait_until(lambda: wanted in logged(log) and logged(log), pause=0.1) or logged(log)


def vesmer_file_checks(session, procs, env, tmp, log):
    """Saving, the file manager and links through vesmer's own commands."""
    folder = os.path.join(tmp, "recordings")
    os.makedirs(folder)
    wav = os.path.join(folder, "talk show.wav")
    write_wav(wav, 1)
    saved = os.path.join(folder, "talk show.txt")
    reply = invoke(session, "save_text", {"original": wav, "ext": "txt", "text": "Hello, world.\n", "nextTo": True})
    check("Save beside a WAV writes the file", reply == {"ok": {"path": saved, "beside": True}}
          and open(saved).read() == "Hello, world.\n", reply)
    again = invoke(session, "save_text", {"original": wav, "ext": "txt", "text": "Again.\n", "nextTo": True})
    check("a second save beside it takes the next free name",
          again == {"ok": {"path": os.path.join(folder, "talk show (2).txt"), "beside": True}}
          and open(saved).read() == "Hello, world.\n", again)

    # An extension is one of the five formats; nothing is ever written outside the folder.
    inner = os.path.join(folder, "inner")
    os.makedirs(inner)
    before = sorted(os.listdir(tmp)), sorted(os.listdir(folder))
    for command, args in [
            ("save_many", {"dir": inner, "files": [{"original": "/x/..wav", "ext": "/escaped", "text": "x"}]}),
            ("save_many", {"dir": None, "files": [[wav, "txt", "a"], [wav, "txt/../../escaped", "b"]]}),
            ("save_text", {"original": os.path.join(inner, "..wav"), "ext": "/escaped", "text": "x", "nextTo": True})]:
        reply = invoke(session, command, args)
        check(f"{command} with the extension {args.get('ext') or args['files'][-1]} is refused",
              "unknown format" in str(reply.get("err")), reply)
    check("no refused save wrote a file", (sorted(os.listdir(tmp)), sorted(os.listdir(folder))) == before
          and os.listdir(inner) == [], (os.listdir(tmp), os.listdir(folder), os.listdir(inner)))

    manager, shown, came = reveal_in_stand_in(session, procs, env, os.path.join(tmp, "vesmer-shown.log"), saved)
    check("reveal reaches the file manager on the session bus", shown, came)
    missing = invoke(session, "reveal", {"path": os.path.join(folder, "gone.txt")})
    check("revealing a missing file is a reveal.failed problem",
          missing.get("err", {}).get("key") == "reveal.failed" and "gone.txt" in missing["err"]["detail"], missing)
    manager.terminate()
    manager.wait(left())

    # Without a file manager on the bus the folder opens in the user's folder handler.
    # (GIO hands a local folder to the handler as its path.)
    reply = invoke(session, "reveal", {"path": saved})
    check("without a file manager, reveal opens the folder", reply == {"ok": None}
          and folder in launched(log, folder), (reply, logged(log)))

    reply = invoke(session, "open_link", {"url": "https://example.org/help?q=1"})
    check("a web link opens in the user's browser", reply == {"ok": None}
          and "https://example.org/help?q=1" in launched(log, "https://example.org/help?q=1"), reply)
    refused = invoke(session, "open_link", {"url": "HTTPS://example.org"})
    check("a link that is no plain https address is refused",
          refused == {"err": {"args": {}, "detail": "Not a web address: HTTPS://example.org",
                              "key": "problem.unexpected"}}, refused)


def about_checks(session, log, out):
    """About in the real program: the models it runs are credited, and a credit's link opens in the browser."""
    session.run("openAbout()")
    session.wait_for("return typeof aboutScreen.mascot !== 'undefined' && !$('about').hidden", 20)
    session.run("$('credits-open').click()")
    check("the credits sheet opens", session.wait_for("return !$('credits').hidden", 10))
    names = session.run("return [...$('credits-body').querySelectorAll('.vs-mname')].map((e) => e.textContent)")
    check("the credits list the program's models",
          {"parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v3", "Silero VAD"} <= set(names or []), names)
    url = session.run("const a = $('credits-body').querySelector('a[href^=\"https://huggingface.co/\"]');"
                      " a.click(); return a.href")
    check("a credit's link opens in the user's browser, not in the window",
          url in launched(log, url) and session.run("return location.href") == "vesmer://app/index.html", url)
    session.run("$('credits-close').click()")
    session.screenshot(os.path.join(out, "vesmer-about.png"))
    check("About shows the mascot or the words alone",
          session.run("return aboutScreen.mascot !== null || $('about').classList.contains('no-stage')"))
    session.run("$('about-back').click()")


def close_by_window_menu(session, env, command="menu"):
    """Closes the window as a person does through its menu: the window menu popped up by the
    command, Up (from no selection, to the last item, Close) and Return. The windows named
    vesmer before and after."""
    def windows(*which):
        return run_program(["xdotool", "search", "--onlyvisible", *(which or ("--name", "^vesmer$"))], env=env,
                           capture_output=True, text=True).stdout.split()
    before = windows()
    shown = windows("--class", ".")
    reply = invoke(session, command, {"atCursor": False})
    # The keys go to the menu once it is up: one window more.
    wait_until(lambda: len(windows("--class", ".")) > len(shown))
    run_program(["xdotool", "key", "Up", "Return"], env=env)
    gone = wait_until(lambda: not windows(), pause=0.1)
    return reply, before, [] if gone else windows()


def menu_checks(session, env):
    """The window's own menu, last: picking Close ends the probe's window."""
    reply, before, found = close_by_window_menu(session, env)
    check("the window's menu pops up", reply == {"ok": None}, reply)
    check("Close picked in the window's menu closes the window", before and not found, (before, found))


class ModelServer:
    """The loopback HTTPS model server of the download tests, serving one small model file
    made by tools/vsf_writer.py, with the test catalog that names it (VS_TEST_CATALOG)."""

    def __init__(self, tmp):
        self.procs = Processes()
        d = os.path.join(tmp, "model-server")
        os.makedirs(os.path.join(d, "root"))
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=d, check=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=vesmer-test-ca"],
                       **quiet)
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1"], **quiet)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        subprocess.run(["openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf"], **quiet)
        self.dir = d
        self.name = "parakeet-tdt-0.6b-v2"
        self.file = self.name + ".vsf"
        self.bytes, entry = self.serve(quiet, self.file, "--preset", "tiny", "--name", self.name)
        self.path = "/" + entry["sha256"][:12] + "/" + self.file
        self.speakers = "nemotron-3-diarization"
        self.speakers_bytes, speakers = self.serve(quiet, self.speakers + ".vsf", "--arch", "sortformer",
                                                   "--preset", "tiny", "--name", self.speakers)
        unused = {"sha256": "0" * 64, "size": 1000}
        catalog = {"models": {self.name: entry,
                              "parakeet-tdt-0.6b-v3": dict(unused, file="parakeet-tdt-0.6b-v3.vsf")},
                   "diarizer": speakers}
        with open(os.path.join(d, "catalog.json"), "w") as f:
            json.dump(catalog, f)
        errors = os.path.join(d, "server.err")
        with open(errors, "w") as err:
            self.proc = self.procs.start(["/usr/bin/python3", os.path.join(HERE, "..", "src", "download", "model_server.py"),
                                          os.path.join(d, "srv.pem"), os.path.join(d, "srv.key"), os.path.join(d, "root"),
                                          os.path.join(d, "script.json"), os.path.join(d, "log.jsonl")],
                                         stdout=subprocess.PIPE, stderr=err, text=True)
        # It binds ports of its own choosing and names them once both listen, or ends.
        ready = self.proc.stdout.readline().split()
        if len(ready) != 3 or ready[0] != "ready":
            self.close()
            with open(errors) as f:
                raise RuntimeError("the model server did not start:\n" + f.read())
        self.port = int(ready[1])
        self.env = {"SSL_CERT_FILE": os.path.join(d, "ca.pem"), "VESMER_MODEL_BASE": f"https://127.0.0.1:{self.port}/",
                    "VS_TEST_CATALOG": os.path.join(d, "catalog.json")}

    def serve(self, quiet, file, *writer_args):
        """Writes a model with tools/vsf_writer.py and serves it: its bytes and its catalog entry."""
        made = os.path.join(self.dir, file)
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "..", "tools", "vsf_writer.py"), *writer_args,
                        "-o", made], **quiet)
        with open(made, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).hexdigest()
        os.makedirs(os.path.join(self.dir, "root", digest[:12]))
        with open(os.path.join(self.dir, "root", digest[:12], file), "wb") as f:
            f.write(data)
        return data, {"file": file, "sha256": digest, "size": len(data)}

    def script(self, actions):
        """The actions of the next requests of each URL path."""
        with open(os.path.join(self.dir, "script.tmp"), "w") as f:
            json.dump(actions, f)
        os.replace(os.path.join(self.dir, "script.tmp"), os.path.join(self.dir, "script.json"))

    def running(self):
        return self.proc.poll() is None

    def close(self):
        self.procs.end_all()
        self.proc.stdout.close()


def download_checks(session, server, data, out):
    """The setup screen in the real program: a model picked and downloaded from the local server,
    the speaker model after it, then the start screen with the model usable."""
    check("the local model server runs", server.running())
    check("with no model the setup screen shows", session.wait_for(
        "return typeof shown === 'function' && shown() === 'setup' && !!document.querySelector('#go')", 20))
    # The model's transfer stalls part-way, so its progress is on screen long enough to see.
    server.script({server.path: ["stall:400000"]})
    # What the window showed is noted as each event arrives (the page's own listener has drawn it by
    # then): the stall lasts 5 s, which a loaded machine's polling could miss altogether.
    session.run("""
        window.__seen = [];
        window.__progressShown = false;
        window.__VS__.listen('download', (p) => {
          window.__seen.push(p);
          if (p.step === 'downloading' && p.got >= 400000 && shown() === 'setup' && !!document.querySelector('#dl-pct'))
            window.__progressShown = true;
        });
        document.querySelector(`input[value="${arguments[0]}"]`).click();
        document.querySelector('#go').click();""", server.name)
    check("the download's progress is shown", session.wait_for("return window.__progressShown", 30))
    session.screenshot(os.path.join(out, "setup-downloading.png"))
    check("the speaker model follows and the window moves on to the start screen",
          session.wait_for("return shown() === 'ready' && !!st && st.ready", 90),
          session.run("return [shown(), window.__seen.slice(-3)]"))
    session.screenshot(os.path.join(out, "setup-done.png"))

    seen = session.run("return window.__seen")
    model = [p for p in seen if p["name"] == server.name]
    speakers = [p for p in seen if p["name"] == server.speakers]
    check("the model's \"download\" events go from downloading to done, whole",
          model[:1] and model[0]["step"] == "downloading" and model[-1]["step"] == "done"
          and model[-1]["got"] == model[-1]["total"] == len(server.bytes), model[:1] + model[-1:])
    check("the speaker model's download comes after the model's and ends done",
          speakers and seen.index(speakers[0]) > seen.index(model[-1]) and speakers[-1]["step"] == "done",
          speakers[-1:])
    installed = os.path.join(data, "models", server.file)
    with open(installed, "rb") as f:
        check("the downloaded model file is the server's", f.read() == server.bytes)
    with open(os.path.join(data, "models", server.speakers + ".vsf"), "rb") as f:
        check("the downloaded speaker model is the server's", f.read() == server.speakers_bytes)
    with open(os.path.join(data, "settings.json")) as f:
        check("the downloaded model is the model in use", json.load(f).get("model") == server.name)
    check("the downloaded model loads", invoke(session, "open_model", {"path": installed}) == {"ok": server.file})
    check("the downloaded model can be chosen", invoke(session, "choose_model", {"name": server.name}) == {"ok": None})


def drop_checks(session, procs, env, tmp, out):
    """Two recordings dragged from another program onto the window open the batch screen."""
    folder = os.path.join(tmp, "dragged")
    os.makedirs(folder)
    wavs = [os.path.join(folder, name) for name in ("first take.wav", "second take.wav")]
    for wav in wavs:
        write_wav(wav, 2)
    source = drag_onto_window(session, procs, env, wavs)
    check("two recordings dragged onto the window open the batch screen with both", session.wait_for(
        "return shown() === 'batch' && files.map((f) => f.path).join('|') === arguments[0]", 20, "|".join(wavs)),
        session.run("return [shown(), files.map((f) => [f.path, f.step])]"))
    session.screenshot(os.path.join(out, "batch-dropped.png"))
    done = session.wait_for("return files.every((f) => f.step === 'done') && recent.length >= 2", 120)
    check("both are transcribed", bool(done), session.run("return files.map((f) => [f.name, f.step, f.problem])"))
    names = [i["name"] for i in invoke(session, "recent_list").get("ok", [])]
    check("and the recent list holds both", sorted(names[:2]) == ["first take.wav", "second take.wav"], names)
    session.screenshot(os.path.join(out, "batch-finished.png"))
    source.terminate()


JOB_KEYS = ["id", "step", "done", "eta", "duration", "segments", "peaks", "audio", "fps", "speakers", "took",
            "transcribed", "model", "recent", "stretches", "diarizer", "problem"]


def transcribe_checks(session, env, vesmer, tmp):
    """A WAV handed over by a later launch and transcribed as the page's queue asks: the "job"
    events in order, each with all its keys, and the recent list holding it."""
    clip = os.path.join(tmp, "handed clip.wav")
    write_wav(clip, 8)
    session.run("window.opened = []; window.jobs = [];"
                "window.__VS__.listen('open', (p) => window.opened.push(p));"
                "window.__VS__.listen('job', (e) => window.jobs.push(e));")
    invoke(session, "initial_files")
    second = run_program([vesmer, clip], cwd="/", env=env, capture_output=True)
    check("a later launch hands the WAV over", second.returncode == 0, second.stderr[-300:])
    opened = session.wait_for("return window.opened.length ? window.opened[0] : null")
    check("the handed-over WAV reaches the page", opened == [clip], opened)
    # The page's queue asks for the transcription itself, after the files it already has.
    job = session.wait_for("const f = files.find((x) => x.path === arguments[0]); return f ? [f.id] : null", 10, clip)
    ended = job and session.wait_for(
        "return window.jobs.some((e) => e.id === arguments[0] && ['done', 'stopped', 'error'].includes(e.step))",
        90, job[0])
    check("the page transcribes the handed-over WAV to its end", bool(ended), job)
    if not ended:
        return
    jobs = session.run("return window.jobs.filter((e) => e.id === arguments[0])", job[0])
    steps = [e["step"] for e in jobs]
    head = steps[:3] if steps[1:2] == ["loading"] else steps[:2]
    check("the job events come in order: reading, loading, transcribing, the chunks, done",
          head in (["reading", "loading", "transcribing"], ["reading", "transcribing"]) and
          all(s == "transcribing" for s in steps[len(head):-1]) and steps[-1] == "done" and
          len(steps) > len(head) + 1, steps)
    # Key order as the page sees it (the driver's own objects do not keep it).
    keys = session.run("return window.jobs.filter((e) => e.id === arguments[0]).map((e) => Object.keys(e))", job[0])
    check("every job event carries its 17 keys in order", jobs and all(k == JOB_KEYS for k in keys), keys[:1])
    facts = jobs[1]
    check("the second event has the waveform and the playback copy",
          len(facts["peaks"]) == 2400 and facts["audio"] and os.path.isfile(facts["audio"]) and
          abs(facts["duration"] - 8) < 0.01, {k: facts[k] for k in ("audio", "duration")})
    done = jobs[-1]
    listed = invoke(session, "recent_list").get("ok") or []
    check("the recent list holds the transcript first",
          done["recent"] and listed and listed[0]["id"] == done["recent"] and listed[0]["path"] == clip and
          listed[0]["name"] == "handed clip.wav", (done["recent"], listed[:1]))


def invoke_op(session, name):
    return session.run_async(f"return await window.__VS__.window.{name}();")


@contextlib.contextmanager
def world(opts):
    """What each case starts from: a scratch home whose settings hold a window size, stand-ins for
    the user's browser and folder opener, the loopback model server and a display."""
    tmp = tempfile.mkdtemp(prefix="vs-window-")
    desktop = None
    server = None
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"),
                   XDG_CACHE_HOME=os.path.join(tmp, "cache"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   VESMER_TEST_DIALOGS=json.dumps([["/tmp/a.wav", "/tmp/b.mp3"], None]),
                   # Two engine threads: on a busy machine more only wait for each other.
                   VESMER_THREADS="2")
        os.makedirs(os.path.join(tmp, "cache", "org.vesmer.ShellProbe", "audio"))
        os.makedirs(os.path.join(tmp, "data", "org.vesmer.Vesmer"))
        with open(os.path.join(tmp, "data", "org.vesmer.Vesmer", "settings.json"), "w") as f:
            json.dump({"window": [700.4, 600.5]}, f)
        log = handlers(tmp)
        server = ModelServer(tmp)
        env.update(server.env)
        desktop = Desktop(opts.out, env)
        yield (types.SimpleNamespace(opts=opts, tmp=tmp, desktop=desktop, server=server, log=log),)
    finally:
        if desktop:
            desktop.close()
        if server:
            server.close()
        subprocess.run(["rm", "-rf", tmp])


@case
def probe(w):
    """The probe program: the bridge, events, the audio server, dialogs, the hand-over, and its
    window closed through its menu."""
    opts, desktop = w.opts, w.desktop
    session = desktop.session(opts.probe)
    try:
        session.open("vesmer://app/index.html")
        check("the driver sees the program's name",
              session.capabilities.get("browserName") == "vesmer", session.capabilities)
        check("the page loads", session.wait_for(
            "return document.readyState === 'complete' && location.href === 'vesmer://app/index.html'"))
        check("the page's process has the shell's part in it", page_process_maps(desktop, "vesmer-page.so"))
        probe_checks(session, desktop.procs, desktop.env, os.path.abspath(opts.probe),
                     os.path.join(w.tmp, "cache", "org.vesmer.ShellProbe", "audio"), w.tmp)
        session.screenshot(os.path.join(opts.out, "probe.png"))
        menu_checks(session, desktop.env)
    finally:
        session.close()


def probe_messages(w, checks, as_bytes):
    """The probe's page with its large messages sent as bytes (the shell's part in the page's
    process) or as script pieces (the way without it), put through checks."""
    args = ("--automation",) if as_bytes else ("--automation", "--script-pieces")
    session = w.desktop.session(w.opts.probe, args)
    try:
        session.open("vesmer://app/index.html")
        check("the page loads", session.wait_for("return document.readyState === 'complete'"))
        if as_bytes:
            check("the page's process has the shell's part in it", page_process_maps(w.desktop, "vesmer-page.so"))
        else:
            check("the page's process goes without the shell's part", not page_process_maps(w.desktop, "vesmer-page.so"))
        checks(session, as_bytes)
    finally:
        session.close()


@case
def probe_messages_large(w):
    """Large messages sent as bytes arrive whole and in order."""
    probe_messages(w, message_size_checks, True)


@case
def probe_messages_ahead(w):
    """A reply's pieces sent as bytes ahead of its answer, the rest or a rejection to follow."""
    probe_messages(w, lambda s, b: message_ahead_checks(s, b, ("rest", "reject"), False), True)


@case
def probe_messages_ahead_rewritten(w):
    """A reply's pieces sent as bytes ahead of an answer that replaces them, and the limit of
    pieces on their way."""
    probe_messages(w, lambda s, b: message_ahead_checks(s, b, ("whole",), True), True)


@case
def probe_script_pieces(w):
    """Large messages sent as script pieces arrive whole and in order."""
    probe_messages(w, message_size_checks, False)


@case
def probe_script_pieces_ahead(w):
    """A reply's pieces sent as script pieces ahead of its answer, the rest to follow."""
    probe_messages(w, lambda s, b: message_ahead_checks(s, b, ("rest",), False), False)


@case
def probe_script_pieces_ahead_rejected(w):
    """A reply's pieces sent as script pieces ahead of a rejection."""
    probe_messages(w, lambda s, b: message_ahead_checks(s, b, ("reject",), False), False)


@case
def probe_script_pieces_ahead_rewritten(w):
    """A reply's pieces sent as script pieces ahead of an answer that replaces them, and the limit
    of pieces on their way."""
    probe_messages(w, lambda s, b: message_ahead_checks(s, b, ("whole",), True), False)


@case
def program(w):
    """The real vesmer: its saved size, its page, its commands, a later launch's hand-over, a
    resize saved, saving, the file manager, links, About, and a resize saved as the window closes."""
    opts, desktop, tmp = w.opts, w.desktop, w.tmp
    session = desktop.session(opts.vesmer)
    try:
        session.open("vesmer://app/index.html")
        check("vesmer's page loads", session.wait_for("return document.readyState === 'complete'"))
        rect = session.s("GET", "/window/rect")
        check("vesmer's window has the saved size", (rect["width"], rect["height"]) == (700, 601), rect)
        strings = session.run("return window.VS_STRINGS")
        check("vesmer's page receives VS_STRINGS", isinstance(strings, dict), strings)
        check("vesmer's page is served", session.run("return document.title") == "vesmer")
        page_start_checks(session)
        vesmer_checks(session, desktop.env, os.path.abspath(opts.vesmer))
        hand_over_checks(session, desktop.env, os.path.abspath(opts.vesmer), tmp)
        resize_checks(session, os.path.join(tmp, "data", "org.vesmer.Vesmer", "settings.json"))
        vesmer_file_checks(session, desktop.procs, desktop.env, tmp, w.log)
        about_checks(session, w.log, opts.out)
        session.screenshot(os.path.join(opts.out, "vesmer.png"))
        resize_then_quit_checks(session, desktop, opts.vesmer,
                                os.path.join(tmp, "data", "org.vesmer.Vesmer", "settings.json"))
    finally:
        session.close()


@case
def start_up_hand_over(w):
    start_up_hand_over_checks(w.desktop, os.path.abspath(w.opts.vesmer), w.tmp)


@case
def download(w):
    """The test build: a model downloaded from the loopback server, two recordings dragged onto the
    window and one handed over, transcribed."""
    opts, desktop = w.opts, w.desktop
    session = desktop.session(opts.testcat)
    try:
        session.open("vesmer://app/index.html")
        check("the test build's page loads", session.wait_for("return document.readyState === 'complete'"))
        download_checks(session, w.server, os.path.join(w.tmp, "data", "org.vesmer.Vesmer"), opts.out)
        drop_checks(session, desktop.procs, desktop.env, w.tmp, opts.out)
        transcribe_checks(session, desktop.env, os.path.abspath(opts.testcat), w.tmp)
    finally:
        session.close()


def options(ap):
    ap.add_argument("--probe", required=True)
    ap.add_argument("--vesmer", required=True)
    ap.add_argument("--testcat", required=True, help="the test build of vesmer, with VS_TEST_CATALOG")


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, world, options))
