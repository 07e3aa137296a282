#!/usr/bin/python3
"""Stages the page's files as the program embeds them.

    build_page.py UI_DIR OUT_DIR

Copies every file of UI_DIR except its source folders, assembles app.js from js/*.js and
app.css from css/*.css (in name order: one classic script, one style sheet, no other
transformation), derives locales/en-XA.json from locales/en.json, and generates the About
screen's notices.js and mascot-model.js. Files are rewritten only
when their bytes change, and staged files that no longer have a source are removed.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mascot_model  # noqa: E402
import notices  # noqa: E402
import pseudo_locale  # noqa: E402

SOURCES = {"js": "app.js", "css": "app.css"}


def assemble(folder, ext):
    names = sorted(n for n in os.listdir(folder) if n.endswith(ext))
    if not names:
        sys.exit(f"build_page: no {ext} files in {folder}")
    parts = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read()
        parts.append(text if text.endswith(b"\n") else text + b"\n")
    return b"\n".join(parts)


def stage(ui, out):
    files = {}
    for root, dirs, names in os.walk(ui):
        rel_root = os.path.relpath(root, ui)
        if rel_root == ".":
            dirs[:] = [d for d in dirs if d not in SOURCES]
        for name in names:
            rel = os.path.normpath(os.path.join(rel_root, name))
            with open(os.path.join(root, name), "rb") as f:
                files[rel] = f.read()
    for folder, target in SOURCES.items():
        files[target] = assemble(os.path.join(ui, folder), "." + folder)
    with open(os.path.join(ui, "locales", "en.json"), encoding="utf-8") as f:
        files[os.path.join("locales", "en-XA.json")] = pseudo_locale.render(json.load(f))
    files["notices.js"] = notices.render(ui)
    files["mascot-model.js"] = mascot_model.render()
    return files


def write(out, files):
    for rel, data in files.items():
        path = os.path.join(out, rel)
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    continue
        except FileNotFoundError:
            pass
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
    for root, _, names in os.walk(out):
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), out)
            if rel not in files:
                os.remove(os.path.join(root, name))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    write(sys.argv[2], stage(sys.argv[1], sys.argv[2]))


if __name__ == "__main__":
    main()
