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


class StagedPage(unittest.TestCase):
    def test_files(self):
        staged = sorted(os.path.relpath(os.path.join(r, n), OPTS.staged)
                        for r, _, names in os.walk(OPTS.staged) for n in names)
        fonts = ["fonts/" + n for n in ("Archivo-400.woff2", "Archivo-500.woff2", "Archivo-700.woff2", "Archivo-OFL.txt",
                                        "CommitMono-400.woff2", "CommitMono-700.woff2", "CommitMono-OFL.txt")]
        for name in ["index.html", "app.js", "app.css", "tokens.css", "locales/en.json", "locales/en-XA.json"] + fonts:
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
