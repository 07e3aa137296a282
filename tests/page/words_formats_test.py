#!/usr/bin/python3
"""The page's words and formats, checked as tables in the page itself (one script call each).

    words_formats_test.py --host PAGE_HOST --out DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import STATUS, case, check, reply, run_cases, status  # noqa: E402


def table(host, name, fn, cases):
    """cases: (JavaScript argument list, expected); fn: JavaScript applied to the arguments."""
    script = "return [" + ",".join(f"[{args}]" for args, _ in cases) + "].map((a) => {" \
             " try { return (" + fn + ")(...a); } catch (e) { return 'threw ' + e; } });"
    got = host.run(script)
    bad = [(args, want, have) for (args, want), have in zip(cases, got) if have != want]
    check(name, not bad, bad)


@case
def formats(host, out):
    host.start()
    table(host, "two", "two", [("5", "05"), ("0", "00"), ("123", "123")])
    table(host, "num", "num", [
        ("1234.5, 1", "1,234.5"), ("1234567", "1,234,567"), ("2.5", "3"), ("-2.5", "-3"), ("0.25, 1", "0.3"),
        ("1.125, 2", "1.13"), ("0, 2", "0.00")])
    table(host, "hms", "hms", [
        ("640", "00:10:40"), ("640, 640", "10:40"), ("3900, 3900", "1:05:00"), ("5, 3900", "0:00:05"),
        ("5, 600", "00:05"), ("360000", "100:00:00"), ("-3, 600", "00:00"), ("59.99, 600", "00:59"),
        ("3600, 0", "1:00:00"), ("36000, 0", "10:00:00"), ("35999, 35999", "9:59:59"), ("NaN, 600", "00:00"),
        ("Infinity, 600", "00:00"), ("5, null", "00:05")])
    table(host, "lengthHms", "lengthHms", [
        ("640", "10:40"), ("3900", "1:05:00"), ("36000", "10:00:00"), ("0", "00:00"), ("59.9", "00:59")])
    table(host, "stamp", "stamp", [
        ("65.456, 600", "01:05.46"), ("65.456, 3600", "0:01:05.46"), ("0.004, 600", "00:00.00"),
        ("59.996, 600", "01:00.00"), ("-1, 600", "00:00.00"), ("3599.999, 0", "1:00:00.00"),
        ("7, 40000", "00:00:07.00")])
    table(host, "clock", "clock", [
        ("59.5", "1:00"), ("3725", "1:02:05"), ("0", "0:00"), ("65", "1:05"), ("-4", "0:00"), ("36000", "10:00:00")])
    table(host, "timeLeft", "timeLeft", [
        ("0", "5\u00a0s left"), ("2", "5\u00a0s left"), ("12", "10\u00a0s left"), ("49", "50\u00a0s left"), ("50", "1\u00a0min left"),
        ("89", "1\u00a0min left"), ("90", "2\u00a0min left"), ("-1", ""), ("NaN", ""), ("Infinity", ""), ("'12'", ""),
        ("7200", "120\u00a0min left")])
    table(host, "realTime", "realTime", [("173, 10", "17.3× real time"), ("1000, 1", "1,000.0× real time")])
    table(host, "exactRate", "exactRate", [
        ("29.97", 30000 / 1001), ("29.965", 30000 / 1001), ("23.98", 24000 / 1001), ("59.94", 60000 / 1001),
        ("30", 30), ("25.005", 25), ("12.5", 12.5), ("119.88", 120000 / 1001)])
    table(host, "timecode", "timecode", [
        ("59.99, 29.97", "00:00:59;27"),
        ("1799 / (30000 / 1001), 29.97", "00:00:59;29"),   # the last frame of the first minute
        ("1800 / (30000 / 1001), 29.97", "00:01:00;02"),   # the next one skips ;00 and ;01
        ("600, 29.97", "00:10:00;00"),                     # nothing skipped at ten minutes
        ("3600, 29.97", "01:00:00;00"), ("3600, 59.94", "01:00:00;00"),
        ("3600 / (60000 / 1001), 59.94", "00:01:00;04"),   # four frame numbers skipped at 59.94
        ("1.5, 25", "00:00:01:12"), ("3600, 23.976", "00:59:56:09"), ("172800, 24", "48:00:00:00"),
        ("1.5, 29.97002997", "00:00:01;14"), ("1.5, 29.965", "00:00:01;14"), ("1.5, 30", "00:00:01:15"),
        ("1, 12.5", "00:00:00:12"), ("2, 12.5", "00:00:01:12"), ("-5, 25", "00:00:00:00"),
        ("1 / 3, 24", "00:00:00:08"), ("360000, 25", "100:00:00:00"), ("1, 0", "00:00:01:00"),
        ("1, NaN", "00:00:01:00")])
    table(host, "rateLabel", "rateLabel", [
        ("23.976", "23.976"), ("29.97", "29.97"), ("59.94", "59.94"), ("24", "24"), ("25", "25"),
        ("119.88", "119.88"), ("23.98", "23.976"), ("12.5", "12.5")])
    table(host, "baseName, stemOf and extOf", "(p) => [baseName(p), stemOf(p), extOf(p)]", [
        ("'C:\\\\talks\\\\Talk.MP3'", ["Talk.MP3", "Talk", "mp3"]), ("'/home/a/notes'", ["notes", "notes", ""]),
        ("'/home/a/notes.'", ["notes.", "notes.", ""]), ("'a.tar.gz'", ["a.tar.gz", "a.tar", "gz"]),
        ("'/x/dir/'", ["", "", ""]), ("'/x/<img src=x>.mp3'", ["<img src=x>.mp3", "<img src=x>", "mp3"]),
        ("'/x.y/file'", ["file", "file", ""])])
    table(host, "esc", "esc", [
        ("'<img src=x>'", "&lt;img src=x&gt;"), ("'\"a\" & \\'b\\''", "&quot;a&quot; &amp; 'b'"),
        ("null", ""), ("undefined", ""), ("5", "5"), ("'<b>x</b>'", "&lt;b&gt;x&lt;/b&gt;")])
    table(host, "mb", "mb", [("1500000", 2), ("1499999", 1), ("0", 0), ("2500000", 3), ("661000000", 661)])
    table(host, "percent", "percent", [
        ("0.999", 99), ("1.2", 100), ("-1", 0), ("0.29", 29), ("0.57", 57), ("1", 100), ("NaN", 0), ("0", 0)])
    table(host, "fileCount", "fileCount", [("1", "1 file"), ("0", "0 files"), ("2", "2 files"), ("1.5", "1.5 files")])

    # Times of a file as the strip shows them, with the time preferences of the page's status.
    cases = [
        ({}, {"duration": 600}, 65.456, ["01:05.46", 8, "10:00"]),
        ({}, {"duration": 3900}, 5, ["0:00:05.00", 10, "1:05:00"]),
        ({}, {"duration": 36000}, 5, ["00:00:05.00", 11, "10:00:00"]),
        ({}, None, 5, ["00:05.00", 8, None]),
        ({"frames": True}, None, 3600, ["01:00:00:00", 11, None]),
        ({"frames": True, "fps": 25}, None, 1.5, ["00:00:01:12", 11, None]),
        ({"frames": True, "fps": 25}, {"duration": 60, "fps": 29.97}, 1.5, ["00:00:01;14", 11, "00:00:59;28"]),
        ({"frames": True, "fps": 25, "video_rate": False}, {"duration": 60, "fps": 29.97}, 1.5,
         ["00:00:01:12", 11, "00:01:00:00"]),
        ({"frames": True}, {"duration": 60, "fps": 0}, 1.5, ["00:00:01:12", 11, "00:01:00:00"])]
    bad = []
    for prefs, f, t, want in cases:
        host.start({"status": reply(status(prefs=dict(STATUS["prefs"], **prefs)))})
        got = host.run("const [f, t] = arguments; return [tc(t, f), timeChars(f), f ? lengthOf(f) : null];", f, t)
        if got != want:
            bad.append((prefs, f, t, want, got))
    check("tc, timeChars and lengthOf", not bad, bad)
    host.start()

    # The pace window over a run of events, and a restart of the same file.
    got = host.run("""
        const f = {duration: 100};
        return [[3, 0.3], [5, 0.4], [12, 0.6], [14, 0.7], [1, 0.05]].map(([spent, done]) => {
          f.transcribed = spent; f.done = done; paceNow(f);
          return [Math.round(f.pace * 1000) / 1000, f.lately.length]; });""")
    check("paceNow", got == [[10, 2], [8, 3], [5, 4], [3.636, 4], [5, 2]], got)

    # Days in the system's time zone (Europe/Berlin here); 29 March 2026 is 23 hours long there.
    got = host.run("""
        const at = (y, m, d, h, min) => new Date(y, m - 1, d, h, min).getTime() / 1000;
        const now = new Date(2026, 2, 30, 0, 30).getTime();
        return [when(at(2026, 3, 30, 0, 1), now), when(at(2026, 3, 29, 0, 30), now), when(at(2026, 3, 28, 23, 59), now),
                when(at(2026, 3, 31, 9, 0), now), when(at(2025, 12, 31, 9, 0), now), when(NaN, now)];""")
    ok = (isinstance(got, list) and got[:2] == ["Today", "Yesterday"] and "28" in got[2] and "2026" not in got[2]
          and "31" in got[3] and "2025" in got[4] and got[5] == "")
    check("when: today, yesterday across a short day, dates, other years", ok, got)


@case
def words(host, out):
    host.start()
    table(host, "t: plurals, fills, missing keys", "t", [
        ("'setup.waiting', {n: 1}", "1 file waiting"), ("'setup.waiting', {n: 0}", "0 files waiting"),
        ("'setup.waiting', {n: 2}", "2 files waiting"), ("'setup.waiting'", "{n} files waiting"),
        ("'setup.waiting', {n: null}", "{n} files waiting"), ("'no.such_key', {n: 1}", "no.such_key"),
        ("'download.progress', {got: 5}", "5 of {total}\u00a0MB"),
        ("'models.using_file', {name: '<b>x</b>'}", "Using <b>x</b>"),
        ("'tip.with_key', {label: '{key}', key: 'Esc'}", "{key} (Esc)"),
        ("'toString'", "toString"), ("'app.could_not_start', null", "vesmer could not start: {why}")])
    table(host, "words of a failure", "words", [
        ("{key: 'decode.not_found', args: {}, detail: 'x'}", "File not found"),
        ("{key: 'files.not_found', args: {names: 'a.mp3'}}", "Not found: a.mp3"),
        ("'a plain text'", "Something went wrong"), ("null", "Something went wrong"), ("undefined", "Something went wrong"),
        ("{detail: 'no key'}", "Something went wrong"), ("{key: 'no.such_key'}", "no.such_key"),
        ("new Error('x')", "Something went wrong")])
    table(host, "shortcuts and tooltips", "(f, ...a) => ({kbd, keyTip, tip})[f](...a)", [
        ("'kbd', 'O'", "Ctrl+O"), ("'kbd', 'S', true", "Ctrl+Shift+S"), ("'keyTip', 'nav.back', 'key.esc'", "Back (Esc)"),
        ("'tip', 'batch.add', 'O'", "Add files (Ctrl+O)")])
    got = host.run("""
        const missing = [];
        for (const el of document.querySelectorAll('[data-t], [data-t-html], [data-t-aria-label], [data-t-title], [data-t-placeholder]'))
          for (const a of ['t', 'tHtml', 'tAriaLabel', 'tTitle', 'tPlaceholder'])
            if (el.dataset[a] !== undefined && !Object.prototype.hasOwnProperty.call(WORDS, el.dataset[a])) missing.push(el.dataset[a]);
        return missing;""")
    check("every word of the markup is in the catalog", got == [], got)
    got = host.run("return [$('choose').textContent, $('clear-recent').getAttribute('aria-label'),"
                   " $('find').placeholder, $('cap-close').title, $('side-edge').title]")
    check("the markup's words are filled at load",
          got == ["Choose files", "Clear the recent list", "Find", "Close", "Drag to resize the sidebar"], got)
    host.check_clean("words and formats")


@case
def without_catalog(host, out):
    host.start(strings=False)
    got = host.run("return [Object.keys(WORDS).length, t('setup.waiting', {n: 1}), $('choose').textContent,"
                   " document.querySelector('#setup-body h1').textContent]")
    check("without a catalog every word is its key", got == [0, "setup.waiting", "ready.choose", "setup.title"], got)
    host.check_clean("without a catalog")


if __name__ == "__main__":
    # Days are counted in a time zone with a short day in March.
    env = dict(os.environ, TZ="Europe/Berlin", LC_ALL="C.UTF-8", LANG="C.UTF-8")
    sys.exit(run_cases(__doc__, env))
