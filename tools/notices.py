"""The licence list of the About screen (notices.js), made from the licence metadata of what the
program is built from: the Debian copyright files of the linked packages, and the page's fonts and
icon set (their licence texts committed beside them).

    notices.py UI_DIR OUT_FILE     (build_page.py calls render() itself)
"""
import json
import os
import re
import subprocess
import sys

LINUX = 4
SYSTEMS = {"macos": 1, "windows": 2, "linux": LINUX}

# The linked packages, by the pattern of their Debian names (the soname is part of the name),
# each with its copyright holders as the project itself names them (its licence file, its
# sources' headers or its banner): a Debian copyright file lists every holder of every file,
# the first of them often someone who wrote one file. Each must be installed when the page is
# built.
FFMPEG = "Copyright (c) the FFmpeg developers"
PACKAGES = [
    (r"libgtk-3-0(t64)?", "Copyright (C) 1995-1997 Peter Mattis, Spencer Kimball and Josh MacDonald; "
                          "the GTK Team and others"),
    (r"libwebkit2gtk-4\.1-0(t64)?", "Copyright (C) Apple Inc., Igalia S.L. and the other WebKit contributors"),
    (r"libsoup-3\.0-0(t64)?", "Copyright (C) 2000-2003 Ximian, Inc.; Novell, Inc.; Red Hat, Inc.; Igalia S.L. "
                              "and other libsoup contributors"),
    (r"libbrotli1(t64)?", "Copyright (c) 2009, 2010, 2013-2016 by the Brotli Authors"),
    (r"libcurl4(t64)?", "Copyright (c) Daniel Stenberg, <daniel@haxx.se>, and many contributors"),
    (r"libssl3(t64)?", "Copyright (c) The OpenSSL Project Authors; "
                       "Copyright (c) 1995-1998 Eric A. Young, Tim J. Hudson"),
    (r"nlohmann-json3-dev", "Copyright (c) Niels Lohmann"),
    (r"libavformat\d+(t64)?", FFMPEG), (r"libavcodec\d+(t64)?", FFMPEG), (r"libavutil\d+(t64)?", FFMPEG),
    (r"libswresample\d+(t64)?", FFMPEG),
    (r"libstdc\+\+6", "Copyright (C) Free Software Foundation, Inc."),
]

# Copyright files that are not machine-readable: their licence.
FALLBACK = {"libstdc++6": "GPL-3.0-or-later WITH GCC-exception-3.1"}

FEATHER_MIT = """The MIT License (MIT)

Copyright (c) 2013-2023 Cole Bemis

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
"""


def installed():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${Package}\t${Version}\n"],
                         capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        state, name, version = line.split("\t")
        if state.startswith("ii"):
            found[name.split(":")[0]] = version
    return found


def stanzas(text):
    return [s for s in re.split(r"\n\s*\n", text) if s.strip()]


def field(stanza, name):
    """A field's first line (its first continuation line when it starts empty), or ''."""
    lines = stanza.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(name + ":"):
            value = line[len(name) + 1:].strip()
            if not value and i + 1 < len(lines) and lines[i + 1][:1] in (" ", "\t"):
                value = lines[i + 1].strip()
            return value
    return ""


def package_entry(name, version, text, notice):
    """Name, version, licence, notice, systems, text keys: the licence of the files that are not
    listed apart (the Files: * paragraph of a machine-readable file); the whole copyright file
    goes with it as its text."""
    main = next((s for s in stanzas(text) if re.search(r"^Files:\s*\*\s*$", s, re.M)), "")
    licence = field(main, "License") or FALLBACK.get(name, "") or "See the licence text"
    return [name, version, licence, notice, LINUX, ["debian/" + name]]


def render(ui, packages=None, read=None):
    """notices.js as bytes."""
    packages = installed() if packages is None else packages
    read = read or (lambda name: open(f"/usr/share/doc/{name}/copyright", encoding="utf-8", errors="replace").read())
    texts = {}
    with open(os.path.join(ui, "fonts", "Archivo-OFL.txt"), encoding="utf-8") as f:
        texts["fonts/Archivo-OFL"] = {"title": "Archivo: SIL Open Font License 1.1", "text": f.read()}
    with open(os.path.join(ui, "fonts", "CommitMono-OFL.txt"), encoding="utf-8") as f:
        texts["fonts/CommitMono-OFL"] = {"title": "Commit Mono: SIL Open Font License 1.1", "text": f.read()}
    texts["MIT"] = {"title": "MIT License (Feather icons)", "text": FEATHER_MIT}
    extras = [
        ["type", "Archivo", "Copyright 2020 The Archivo Project Authors", "OFL-1.1", 0, ["fonts/Archivo-OFL"]],
        ["type", "Commit Mono", "Copyright 2023 Eigil Nikolajsen", "OFL-1.1", 0, ["fonts/CommitMono-OFL"]],
        ["type", "Feather icons", "Copyright 2013-2023 Cole Bemis", "MIT", 0, ["MIT"]],
    ]
    entries = []
    for pattern, notice in PACKAGES:
        names = sorted(n for n in packages if re.fullmatch(pattern, n))
        if not names:
            sys.exit(f"notices: no installed package matches {pattern}")
        for name in names:
            text = read(name)
            entries.append(package_entry(name, packages[name], text, notice))
            texts["debian/" + name] = {"title": f"{name}: Debian copyright file", "text": text}
    data = {"systems": SYSTEMS, "extras": extras, "packages": entries, "texts": texts}
    return ("// Generated when the page is built: the licences of what vesmer is built from.\n"
            "var NOTICES = " + json.dumps(data, ensure_ascii=False, separators=(",", ":")) + ";\n").encode("utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[2], "wb") as f:
        f.write(render(sys.argv[1]))
