#!/usr/bin/python3
"""The page's files as built: the pseudo-locale's rule and format, the staged files, and the
catalog keys the script and markup use.

    page_files_test.py --ui UI_DIR --staged STAGED_DIR
"""
import argparse
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import mascot_model  # noqa: E402
import notices  # noqa: E402
import pseudo_locale  # noqa: E402

OPTS = None


class PseudoLocale(unittest.TestCase):
    def test_texts(self):
        cases = [
            ("Esc", "[Ęșč·]"), ("Ctrl", "[Čțřł ·]"), ("{label} ({key})", "[{label} ({key})·]"), ("{s}s", "[{s}ș]"),
            ("Copied", "[Čőpįęď ···]"), ("Next match", "[Ńęxț mąțčh ····· ·]"), ("Joined {name}", "[Jőįńęď {name} ····]"),
            ("Something went wrong", "[Șőmęțhįńg węńț wřőńg ····· ···]"),
            # digits, % and the no-break space stay; letters without a look-alike stay
            ("99\u00a0% KXZ", "[99\u00a0% KXZ ·····]"),
            # tags and the addresses in them stay, and do not count
            ('Go <a href="https://example.org/tools">here</a>', '[Gő <a href="https://example.org/tools">hęřę</a> ····]'),
            ("", "[]"),
        ]
        for english, want in cases:
            with self.subTest(english=english):
                self.assertEqual(pseudo_locale.pseudo(english), want)

    def test_padding_ratio_boundaries(self):
        # 10, 20 and 50 characters take the ratio below them; one more the next.
        for n, pad in [(10, 8), (11, 5), (20, 10), (21, 7), (50, 18), (51, 14), (60, 16)]:
            with self.subTest(n=n):
                self.assertEqual(len(pseudo_locale.pseudo("x" * n)) - n - 2, pad)

    def test_file_format(self):
        catalog = {"a.one": "Ok", "a.n": {"one": "{n} file", "other": "{n} files"}, "a.u": "ü"}
        text = pseudo_locale.render(catalog).decode("utf-8")
        self.assertEqual(text, '{\r\n  "a.one": "[Ők]",\r\n  "a.n": {\r\n    "one": "[{n} fįłę ··]",\r\n'
                               '    "other": "[{n} fįłęș ···]"\r\n  },\r\n  "a.u": "[ü]"\r\n}\r\n')
        self.assertEqual(list(json.loads(text)), list(catalog))


def global_of(path, name):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head = f"var {name} = "
    start = text.index(head) + len(head)
    return json.loads(text[start:text.rindex(";")])


class Notices(unittest.TestCase):
    COPYRIGHT = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
                 "Files: debian/*\nCopyright: 2020 Packager\nLicense: GPL-2+\n\n"
                 "Files: *\nCopyright:\n 1999-2003 Ximian, Inc.\n 2010 Others\nLicense: LGPL-2+\n")

    def test_entries_from_copyright_files(self):
        # The licence comes from the Files: * paragraph; the holders are the upstream's own words,
        # never the first line of the file's list.
        cases = [
            (self.COPYRIGHT, ["libx1", "1.0", "LGPL-2+", "Copyright the X Team", 4, ["debian/libx1"]]),
            ("Files: *\nCopyright: 2013 Niels\nLicense: Expat\n", ["libx1", "1.0", "Expat", "Copyright the X Team", 4,
                                                                      ["debian/libx1"]]),
            ("Not machine-readable\n", ["libx1", "1.0", "See the licence text", "Copyright the X Team", 4,
                                         ["debian/libx1"]]),
        ]
        for text, want in cases:
            self.assertEqual(notices.package_entry("libx1", "1.0", text, "Copyright the X Team"), want)

    def test_a_missing_package_stops_the_build(self):
        with self.assertRaises(SystemExit):
            notices.render(OPTS.ui, packages={"libgtk-3-0": "1"}, read=lambda name: "")

    def test_staged_list(self):
        data = global_of(os.path.join(OPTS.staged, "notices.js"), "NOTICES")
        self.assertEqual(data["systems"], {"macos": 1, "windows": 2, "linux": 4})
        keys = [k for e in data["extras"] + data["packages"] for k in e[5]]
        self.assertEqual(sorted(k for k in keys if k not in data["texts"]), [])
        self.assertTrue(all(len(e) == 6 for e in data["extras"] + data["packages"]))


class MascotModel(unittest.TestCase):
    def test_format(self):
        data = global_of(os.path.join(OPTS.staged, "mascot-model.js"), "MASCOT")
        self.assertEqual(len(data["palette"]), 89)
        for name in ("bird", "props", "bubble"):
            chunk = data["chunks"][name]
            runs = chunk["runs"]
            d = chunk["d"]
            self.assertEqual(sum(runs[0::2]), d[0] * d[1] * d[2], name)
            self.assertTrue(all(0 <= v < 89 for v in runs[1::2]), name)
        bars = data["bars"]
        self.assertEqual(len(bars["x0"]), 11)
        self.assertEqual(len(bars["base"]), 11)
        self.assertEqual(len(bars["colors"]), 11)
        # The bars are stamped into the bubble's grid: every bar's cells lie inside it.
        bubble = data["chunks"]["bubble"]
        o, d = bubble["o"], bubble["d"]
        for x0, h in zip(bars["x0"], bars["base"]):
            self.assertTrue(o[0] <= x0 and x0 + bars["w"] <= o[0] + d[0])
            y0 = round(bars["yc"] - h / 2)
            self.assertTrue(o[1] <= y0 and y0 + h <= o[1] + d[1])
        self.assertTrue(o[2] <= bars["z0"] < bars["z1"] <= o[2] + d[2])

    def test_generated_the_same_each_time(self):
        self.assertEqual(mascot_model.render(), mascot_model.render())


class StagedPage(unittest.TestCase):
    def test_files(self):
        staged = sorted(os.path.relpath(os.path.join(r, n), OPTS.staged)
                        for r, _, names in os.walk(OPTS.staged) for n in names)
        fonts = ["fonts/" + n for n in ("Archivo-400.woff2", "Archivo-500.woff2", "Archivo-700.woff2", "Archivo-LatinExt-400.woff2",
                                        "Archivo-LatinExt-500.woff2", "Archivo-LatinExt-700.woff2", "Archivo-OFL.txt",
                                        "CommitMono-400.woff2", "CommitMono-700.woff2", "CommitMono-OFL.txt")]
        for name in ["index.html", "app.js", "app.css", "tokens.css", "locales/en.json", "locales/en-XA.json",
                     "notices.js", "mascot.js", "mascot-model.js"] + fonts:
            self.assertIn(name, staged)
        self.assertFalse([n for n in staged if n.startswith(("js/", "css/"))], staged)

    def test_pseudo_locale_is_derived_from_the_catalog(self):
        with open(os.path.join(OPTS.ui, "locales", "en.json"), encoding="utf-8") as f:
            english = json.load(f)
        with open(os.path.join(OPTS.staged, "locales", "en-XA.json"), "rb") as f:
            self.assertEqual(f.read(), pseudo_locale.render(english))

    def test_the_script_keeps_to_the_policy(self):
        with open(os.path.join(OPTS.staged, "app.js"), encoding="utf-8") as f:
            script = f.read()
        self.assertTrue(script.startswith("'use strict';"))
        self.assertNotRegex(script, r"\beval\(|new Function|setTimeout\(\s*['\"]")
        with open(os.path.join(OPTS.ui, "index.html"), encoding="utf-8") as f:
            html = f.read()
        self.assertNotRegex(html, r"<script(?![^>]*\bsrc=)", "no inline script")
        self.assertNotRegex(html, r"\son[a-z]+=", "no inline handler")

    def test_keys_used_are_in_the_catalog(self):
        with open(os.path.join(OPTS.ui, "locales", "en.json"), encoding="utf-8") as f:
            catalog = json.load(f)
        used = set()
        js_dir = os.path.join(OPTS.ui, "js")
        for name in os.listdir(js_dir):
            with open(os.path.join(js_dir, name), encoding="utf-8") as f:
                text = f.read()
            used |= set(re.findall(r"\b(?:t|keyTip|tip)\(\s*'([a-z_]+\.[a-z0-9_.]+)'", text))
            used |= set(re.findall(r"keyTip\([^)]*?,\s*'([a-z_]+\.[a-z0-9_.]+)'", text))
        with open(os.path.join(OPTS.ui, "index.html"), encoding="utf-8") as f:
            used |= set(re.findall(r'data-t(?:-[a-z-]+)?="([^"]+)"', f.read()))
        self.assertTrue(used)
        self.assertEqual(sorted(k for k in used if k not in catalog), [])


def main():
    global OPTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--ui", required=True)
    ap.add_argument("--staged", required=True)
    OPTS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
