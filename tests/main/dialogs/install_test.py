#!/usr/bin/python3
"""`cmake --install` into a fresh prefix: both programs side by side, the desktop entry and the icon,
and a desktop (GIO) that finds vesmer for audio and video files.

    install_test.py --build BUILD_DIR --out DIR
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

FAILURES = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        FAILURES.append(name)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def entry_keys(path):
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                keys[k] = v
    return keys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    prefix = os.path.abspath(opts.out)
    shutil.rmtree(prefix, ignore_errors=True)

    done = subprocess.run(["cmake", "--install", opts.build, "--prefix", prefix], capture_output=True, text=True)
    check("cmake --install succeeds", done.returncode == 0, done.stderr[-2000:])

    for program in ("vesmer", "vesmer-cli"):
        path = os.path.join(prefix, "bin", program)
        check(f"{program} is installed in bin", os.access(path, os.X_OK), path)
    cli = subprocess.run([os.path.join(prefix, "bin", "vesmer-cli"), "--version"], capture_output=True, text=True)
    check("the installed vesmer-cli runs", cli.returncode == 0 and cli.stdout.strip() != "", (cli.returncode, cli.stderr))

    entry = os.path.join(prefix, "share", "applications", "org.vesmer.Vesmer.desktop")
    check("the desktop entry is installed", os.path.isfile(entry), entry)
    if os.path.isfile(entry):
        valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        check("the desktop entry is valid", valid.returncode == 0 and "error" not in valid.stdout, valid.stdout)
        keys = entry_keys(entry)
        check("it starts vesmer with the files", keys.get("Exec") == "vesmer %F", keys.get("Exec"))
        check("it names the installed icon", keys.get("Icon") == "org.vesmer.Vesmer", keys.get("Icon"))
        types = set(filter(None, keys.get("MimeType", "").split(";")))
        wanted = {"audio/mpeg", "video/mp4", "audio/mp4", "video/quicktime", "audio/x-wav", "audio/aac", "audio/x-aiff",
                  "audio/flac", "audio/ogg", "video/webm", "video/x-matroska", "audio/x-ms-wma", "video/x-ms-wmv",
                  "video/x-msvideo", "video/3gpp", "audio/AMR"}
        check("it takes the audio and video types of every media extension", wanted <= types, wanted - types)
        check("it takes nothing but audio and video",
              all(t.startswith(("audio/", "video/")) for t in types), types)

    for size in (16, 24, 32, 48, 64, 128, 256):
        icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps", "org.vesmer.Vesmer.png")
        check(f"the {size}px icon is a {size}x{size} PNG", os.path.isfile(icon) and png_size(icon) == (size, size), icon)

    # A desktop reading this prefix offers vesmer for a WAV and for an MP4.
    # GIO offers only programs it finds on the PATH.
    env = dict(os.environ, XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/share",
               XDG_DATA_HOME=os.path.join(prefix, "home"), XDG_CONFIG_HOME=os.path.join(prefix, "config"),
               PATH=os.path.join(prefix, "bin") + ":" + os.environ.get("PATH", ""))
    script = ("from gi.repository import Gio\n"
              "for t in ('audio/x-wav', 'video/mp4'):\n"
              "    print(t, ' '.join(a.get_id() for a in Gio.AppInfo.get_all_for_type(t)))\n")
    found = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    lines = found.stdout.splitlines()
    check("GIO offers vesmer for audio and video",
          len(lines) == 2 and all("org.vesmer.Vesmer.desktop" in line for line in lines), (found.stdout, found.stderr))

    shutil.rmtree(prefix, ignore_errors=True)
    print(f"{len(FAILURES)} failed" if FAILURES else "all passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
