#!/usr/bin/python3
"""Writes C++ sources that embed files into the program.

  gen_assets.py table OUT SYMBOL DIR [DIR ...]
      The page's asset table: every file below the folders (a later folder's file replaces an
      earlier one of the same path), each as one brotli stream with a 22-bit window, plus the
      script hashes of the content-security policy.
  gen_assets.py text OUT SYMBOL FILE
      One text file as a std::string_view.
"""
import base64
import hashlib
import html.parser
import os
import sys

import brotli


def script_hash(text: bytes) -> str:
    text = text.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    digest = hashlib.sha256(text).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


class InlineScripts(html.parser.HTMLParser):
    """Collects the text of every script element without a src attribute."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts = []
        self._current = None

    def handle_starttag(self, tag, attrs):
        if tag == "script" and not any(name == "src" for name, _ in attrs):
            self._current = []

    def handle_data(self, data):
        if self._current is not None:
            self._current.append(data)

    def handle_endtag(self, tag):
        if tag == "script" and self._current is not None:
            self.scripts.append("".join(self._current))
            self._current = None


def c_bytes(data: bytes) -> str:
    lines = []
    for i in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[i:i + 24]))
    return ",\n".join(lines) if lines else "0"


def c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def collect(folders):
    files = {}
    for folder in folders:
        for root, dirs, names in os.walk(folder):
            dirs.sort()
            for name in sorted(names):
                full = os.path.join(root, name)
                rel = os.path.relpath(full, folder).replace(os.sep, "/")
                files["/" + rel] = full
    return dict(sorted(files.items()))


def write_if_changed(out, text):
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out)


def table(out, symbol, folders):
    files = collect(folders)
    parts = ['#include "shell/assets.h"\n', "namespace {\n"]
    records, every_hashes, inline = [], [], []
    for i, (path, full) in enumerate(files.items()):
        with open(full, "rb") as f:
            data = f.read()
        packed = brotli.compress(data, quality=11, lgwin=22)
        parts.append(f"const unsigned char d{i}[] = {{\n{c_bytes(packed)}}};\n")
        records.append(f"{{{c_string(path)}, d{i}, {len(packed)}, {len(data)}}}")
        if path.endswith(".js"):
            every_hashes.append(script_hash(data))
        if path.endswith(".html"):
            parser = InlineScripts()
            parser.feed(data.decode("utf-8", errors="replace"))
            hashes = [script_hash(s.encode("utf-8")) for s in parser.scripts]
            if hashes:
                name = f"h{i}"
                parts.append(f"const std::string_view {name}[] = {{{', '.join(c_string(h) for h in hashes)}}};\n")
                inline.append(f"{{{c_string(path)}, {name}, {len(hashes)}}}")
    if not records:
        sys.exit(f"gen_assets: no files in {' '.join(folders)}")
    parts.append("const vesmer::shell::AssetRecord records[] = {\n  " + ",\n  ".join(records) + "};\n")
    if every_hashes:
        parts.append("const std::string_view every[] = {" + ", ".join(c_string(h) for h in every_hashes) + "};\n")
    if inline:
        parts.append("const vesmer::shell::InlineHashes inline_hashes[] = {" + ", ".join(inline) + "};\n")
    parts.append("}  // namespace\n\n")
    parts.append(
        f"extern const vesmer::shell::AssetTable {symbol};\n"
        f"const vesmer::shell::AssetTable {symbol} = {{records, {len(records)}, "
        f"{'every' if every_hashes else 'nullptr'}, {len(every_hashes)}, "
        f"{'inline_hashes' if inline else 'nullptr'}, {len(inline)}}};\n")
    write_if_changed(out, "".join(parts))


def text(out, symbol, path):
    with open(path, "rb") as f:
        data = f.read()
    body = c_bytes(data + bytes(1))
    write_if_changed(out, (
        "#include <string_view>\n"
        f"static const unsigned char bytes[] = {{\n{body}}};\n"
        f"extern const std::string_view {symbol};\n"
        f"const std::string_view {symbol}(reinterpret_cast<const char*>(bytes), {len(data)});\n"))


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 5 and sys.argv[1] == "text":
        text(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
