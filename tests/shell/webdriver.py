"""A display, WebKitWebDriver and WebDriver sessions for the window and page tests.

Everything started here runs in its own process group and is ended, in reverse order, when the
Desktop closes. Standard library only.
"""
import argparse
import base64
import contextlib
import fcntl
import http.client
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

FAILURES = []
CASES = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        FAILURES.append(name)
    return ok


def report():
    """The exit code of a test file: 1 when any check failed."""
    print(f"{len(FAILURES)} failed" if FAILURES else "all passed")
    return 1 if FAILURES else 0


def case(fn):
    """Marks a function as one case of its test file. The build finds each case by the line
    "@case" right above its "def" and gives it a test entry of its own (`--case NAME`)."""
    CASES.append(fn)
    return fn


def case_options(ap):
    ap.add_argument("--case", action="append", default=[], help="run only this case (may be repeated)")
    ap.add_argument("--cases", type=int, help="how many cases the build found in this file")


def chosen_cases(opts):
    """The cases of the file run as the program (not those of a file it imports) that opts
    name, or all of them. A build that found another number of cases than the file has fails,
    so that no case goes unrun."""
    cases = [c for c in CASES if c.__module__ == "__main__"]
    names = [c.__name__ for c in cases]
    if opts.cases is not None and opts.cases != len(cases):
        raise SystemExit(f"the build found {opts.cases} cases in this file, which has {len(cases)} ({', '.join(names)}):"
                         ' each needs "@case" on the line right above its "def"')
    unknown = [n for n in opts.case if n not in names]
    if unknown:
        raise SystemExit(f"no case {', '.join(unknown)} here; the cases are {', '.join(names)}")
    return [c for c in cases if not opts.case or c.__name__ in opts.case]


def run_cases(doc, fixture, options=None):
    """A test file's main: its options (--out, those options(ap) adds, --case and --cases), then
    each case chosen, called with what the context manager fixture(opts) gives, afresh for each
    case. Returns the exit code."""
    ap = argparse.ArgumentParser(description=doc)
    ap.add_argument("--out", required=True)
    if options:
        options(ap)
    case_options(ap)
    opts = ap.parse_args()
    cases = chosen_cases(opts)
    os.makedirs(opts.out, exist_ok=True)
    for one in cases:
        with fixture(opts) as given:
            one(*given)
    return report()


def listening_ports(pid):
    """The ports of the listening TCP sockets on IPv4 that the process holds, in the kernel's
    order: found by the sockets' inodes among the process's descriptors."""
    ports = []
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open(f"/proc/{pid}/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.append(int(fields[1].split(":")[1], 16))
    except OSError:
        pass
    return ports


def listening_port(pid):
    """The port of a listening TCP socket on IPv4 that the process holds, or None while it holds none."""
    return next(iter(listening_ports(pid)), None)


def inspector_listens(pid):
    """Whether a browser the driver started listens on the inspector port the driver gave it."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            given = [v for v in f.read().split(b"\0") if v.startswith(b"WEBKIT_INSPECTOR_SERVER=")]
    except OSError:
        return False
    return bool(given) and int(given[0].rsplit(b":", 1)[1]) in listening_ports(pid)


def wait_listening(proc, name):
    """The port proc listens on, for a program that says nothing when it listens: its
    descriptors are looked at until the socket is there. Raises when it ends first."""
    while True:
        port = listening_port(proc.pid)
        if port:
            return port
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended (exit code {proc.returncode}) before it listened")
        time.sleep(0.01)


class Processes:
    """Everything started here, each in its own process group, ended in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.started.append(p)
        return p

    def end_all(self):
        for p in reversed(self.started):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 5
        for p in reversed(self.started):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


class Desktop:
    """Xvfb and WebKitWebDriver; env is what the programs the driver starts inherit."""

    def __init__(self, out, env=None, size="1024x768x24"):
        self.procs = Processes()
        try:
            read_fd, write_fd = os.pipe()
            self.log_path = os.path.join(out, "webdriver.log")
            self.log = open(self.log_path, "w")
            xvfb_log = os.path.join(out, "xvfb.log")
            # -noreset: by default the server starts over when its last client leaves, and a program
            # started again meanwhile (a restart in a test) found no display.
            with open(xvfb_log, "w") as xlog:
                self.procs.start(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", size,
                                  "-nolisten", "tcp"],
                                 pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=xlog)
            os.close(write_fd)
            # Xvfb names its display once it takes clients, or closes the pipe as it ends.
            with os.fdopen(read_fd) as f:
                number = f.readline().strip()
            if not number:
                raise RuntimeError(f"Xvfb did not start; see {xvfb_log}")
            self.display = ":" + number
            self.env = dict(env or os.environ, DISPLAY=self.display)
            self.start_driver()
        except BaseException:
            self.procs.end_all()
            raise

    def start_driver(self):
        # Port 0: the driver listens on a port the system hands out, read back from its socket.
        self.driver = self.procs.start(["WebKitWebDriver", "--port=0"], env=self.env, stdout=self.log,
                                       stderr=subprocess.STDOUT)
        while True:
            self.port = wait_listening(self.driver, f"WebKitWebDriver (see {self.log_path})")
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status").read()
                return
            except OSError:
                # A socket it let go again (its server tried another port); looked for anew.
                time.sleep(0.01)

    def processes(self, root, name):
        """The processes under the process root (the driver, or a program started without it)
        whose name starts with name (the kernel keeps 15 characters of it)."""
        children = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] != "Z":
                children.setdefault(int(fields[1]), []).append((int(pid), comm))
        found, todo = [], [root]
        while todo:
            for pid, comm in children.get(todo.pop(), []):
                todo.append(pid)
                if comm.startswith(name[:15]):
                    found.append(pid)
        return found

    def web_processes(self, root):
        """The WebKit web processes under the process root."""
        return self.processes(root, "WebKitWebProcess")

    def session(self, binary, args=("--automation",)):
        binary = os.path.abspath(binary)
        name = os.path.basename(binary)
        while True:
            before = set(self.processes(self.driver.pid, name))
            with open(self.log_path, "rb") as f:
                mark = f.seek(0, os.SEEK_END)
            made = {}

            def create(port=self.port, made=made, driver=self.driver):
                try:
                    made["session"] = Session(port, binary, list(args), self.log_path, driver)
                except BaseException as e:  # noqa: B036 - handed to the waiting thread
                    made["error"] = e

            def started():
                return any(inspector_listens(pid) for pid in set(self.processes(self.driver.pid, name)) - before)

            asking = threading.Thread(target=create, daemon=True)
            # The driver picks the port of the browser's inspector by binding port 0 and letting it
            # go, and the browser binds it as it starts. Two drivers that picked one port meanwhile
            # both reach the browser that bound it, and its session hangs at the other's start
            # ("already has an active automation session"): the tests on this machine pick and
            # bind one at a time.
            with open(INSPECTOR_LOCK, "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                asking.start()
                # Held for the start alone: a browser that never comes lets the others go on.
                held = time.monotonic() + 30
                while asking.is_alive() and not self.inspector_lost(mark) and not started() and time.monotonic() < held:
                    asking.join(0.01)
            while asking.is_alive() and not self.inspector_lost(mark):
                asking.join(0.05)
            if not self.inspector_lost(mark):
                if "error" in made:
                    raise made["error"]
                return made["session"]
            # A socket of another program took the port before the browser bound it: the driver
            # waits for a browser it never reaches, or reached another program. That browser and
            # that driver go, and a driver started anew is asked.
            for pid in set(self.processes(self.driver.pid, name)) - before:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.driver.pid, signal.SIGTERM)
            self.start_driver()

    def inspector_lost(self, mark):
        with open(self.log_path, "rb") as f:
            f.seek(mark)
            return b"Failed to start remote inspector server" in f.read()

    def close(self):
        self.procs.end_all()
        self.log.close()


# A call to the driver, and a wait for what the page or a program will do, lasts as long as its
# entry may run, less a margin to say where it stood: a fixed bound failed waits that a busy
# machine had only slowed. A hung page still fails, at the entry's limit. The entry began about as
# this module was loaded.
ENTRY_LIMIT = float(os.environ.get("VS_ENTRY_LIMIT", "240"))
MARGIN = 20
CALL_LIMIT = max(30.0, ENTRY_LIMIT - MARGIN)
ENTRY_END = time.monotonic() + ENTRY_LIMIT
INSPECTOR_LOCK = os.path.join(tempfile.gettempdir(), "vesmer-tests-inspector.lock")


def left(at_least=5.0):
    """The seconds a wait may still last: until the entry's limit less the margin, or at_least."""
    return max(at_least, ENTRY_END - MARGIN - time.monotonic())


def wait_until(test, at_least=5.0, pause=0.05):
    """test()'s first true value, asked every pause seconds; its last value once the entry's time
    (see left) is out."""
    end = time.monotonic() + left(at_least)
    while True:
        value = test()
        if value or time.monotonic() >= end:
            return value
        time.sleep(pause)


def run_program(args, **kw):
    """subprocess.run for a program that will end (a second launch, a helper script), waited for
    as long as the entry may run. One still running then is killed and comes back with the exit
    code None and what it wrote, so that its check fails with that before the entry's kill (with
    check=True, it raises)."""
    try:
        return subprocess.run(args, timeout=left(), **kw)
    except subprocess.TimeoutExpired as e:
        if kw.get("check"):
            raise
        # What it wrote so far comes as bytes, whatever run was asked for.
        out, err = (x.encode() if isinstance(x, str) else x or b"" for x in (e.stdout, e.stderr))
        err += f"\n[{os.path.basename(str(args[0]))} had not ended after {e.timeout:.0f} s]".encode()
        if kw.get("text") or kw.get("universal_newlines"):
            out, err = out.decode(errors="replace"), err.decode(errors="replace")
        return subprocess.CompletedProcess(args, None, out, err)


class Session:
    """A WebDriver session over plain HTTP."""

    def __init__(self, port, binary, args, log_path=None, driver=None):
        self.base = f"http://127.0.0.1:{port}"
        self.log_path = log_path
        self.driver = driver
        # Scripts may wait on playback, which a loaded machine slows down.
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args},
            "timeouts": {"script": int(CALL_LIMIT * 1000)}}}}
        value = self.call("POST", "/session", caps)
        self.id = value["sessionId"]
        self.capabilities = value.get("capabilities", {})

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=max(timeout, CALL_LIMIT)) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}{self.page_ended()}") from None
        except (ConnectionError, urllib.error.URLError, http.client.HTTPException) as e:
            if isinstance(e, TimeoutError) or isinstance(getattr(e, "reason", None), TimeoutError):
                raise
            # The driver closed the connection: whether it still runs tells a crash from a close.
            if self.driver is None:
                state = ""
            elif self.driver.poll() is None:
                state = "; the driver still runs"
            else:
                state = f"; the driver ended with {self.driver.returncode}"
            raise RuntimeError(f"{method} {path}: {e!r}{state}{self.page_ended()}") from None

    def page_ended(self):
        """What the program said of its page's web process ending, from the driver's log: a script
        whose web process ends before it answers fails only with "Could not parse script result"."""
        if not self.log_path:
            return ""
        with open(self.log_path, errors="replace") as f:
            said = [line.strip() for line in f if "web process" in line or "automation session" in line]
        return "; the program said: " + " | ".join(said) if said else ""

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, f"/session/{self.id}{path}", body, timeout)

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=20):
        # The script's last argument is the callback; a thrown error comes back as {error}.
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async () => {" + script + "})(...Array.from(arguments).slice(0, -1))"
                   ".then(done, (e) => done({error: String(e && e.message || e)}));")
        return self.s("POST", "/execute/async", {"script": wrapped, "args": list(args)}, timeout)

    def wait_for(self, script, timeout=10, *args):
        """The script's first true value, asked again until the entry's time is out (see left, at
        least timeout seconds); None if it never came."""
        return self.within(script, left(timeout), *args)

    def within(self, script, seconds, *args):
        """The script's first true value within seconds, or None: for a bound that shows that
        something did not happen."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                value = self.run(script, *args)
            except TimeoutError:
                # A page busy for longer than one call may take is asked again, within the wait's own time.
                continue
            if value:
                return value
            time.sleep(0.05)
        return None

    def page_errors(self):
        """What the page met since it was loaded: errors, rejections, console errors, policy reports
        (recorded by the shell under automation)."""
        return self.run("return window.__vsPageErrors ? window.__vsPageErrors.slice() : ['no error recorder']")

    def check_no_page_errors(self, what):
        """Checks that the page has met no error so far (see page_errors)."""
        errors = self.page_errors()
        check(what, errors == [], errors)

    def open(self, url):
        self.s("POST", "/url", {"url": url})

    def set_size(self, width, height):
        self.s("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        # After two frames, so that the page has been painted at the window's size. A snapshot taken
        # while the web view still settles a new size can fail with no message (seen under load):
        # it is taken again after two more frames.
        for attempt in range(3):
            self.run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
            try:
                shot = self.s("GET", "/screenshot")
                break
            except RuntimeError as e:
                if attempt == 2 or "unknown error" not in str(e):
                    raise
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.id}", timeout=10)
        except Exception as e:  # the driver ends the program either way
            print(f"note: closing the session: {e}")
