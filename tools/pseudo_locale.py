#!/usr/bin/python3
"""Derives the pseudo-locale catalog from the English one.

    pseudo_locale.py EN_JSON OUT_JSON

Every text is bracketed, its letters swapped for accented look-alikes and padded with middle
dots so that layouts meet longer words; placeholders ({name}) and markup tags stay as they are.
The output is written only when it changes, so the build does not redo what depends on it.
"""
import json
import os
import re
import sys

ACCENTS = str.maketrans({
    "A": "Ą", "a": "ą", "C": "Č", "c": "č", "D": "Ď", "d": "ď", "E": "Ę", "e": "ę",
    "I": "Į", "i": "į", "L": "Ł", "l": "ł", "N": "Ń", "n": "ń", "O": "Ő", "o": "ő",
    "R": "Ř", "r": "ř", "S": "Ș", "s": "ș", "T": "Ț", "t": "ț", "U": "Ű", "u": "ű",
    "Y": "Ý", "y": "ý", "z": "ż",
})

# Placeholders and tags are kept whole and do not count toward the text's length.
PROTECTED = re.compile(r"\{[A-Za-z0-9_]+\}|<[^>]*>")

# The padding ratio as a fraction (tenths), so that ceil(n * r) is exact in integers.
RATIOS = ((10, 20), (20, 16), (50, 14))
RATIO_ABOVE = 13


def utf16_len(text):
    return len(text.encode("utf-16-le")) // 2


def padding(n):
    tenths = next((r for limit, r in RATIOS if n <= limit), RATIO_ABOVE)
    length = max(0, -(-n * tenths // 10) - n - 2)
    pad = (" " + "·" * 5) * (length // 6 + 1)
    pad = pad[:length]
    if pad.endswith(" "):
        pad = pad[:-1] + "·"
    return pad


def pseudo(text):
    out, plain, at = [], 0, 0
    for m in PROTECTED.finditer(text):
        piece = text[at:m.start()]
        out.append(piece.translate(ACCENTS))
        plain += utf16_len(piece)
        out.append(m.group(0))
        at = m.end()
    rest = text[at:]
    out.append(rest.translate(ACCENTS))
    plain += utf16_len(rest)
    return "[" + "".join(out) + padding(plain) + "]"


def derive(catalog):
    """The pseudo-locale's lines (without line ends) for a catalog in its key order."""
    dump = lambda v: json.dumps(v, ensure_ascii=False)
    lines = ["{"]
    items = list(catalog.items())
    for i, (key, value) in enumerate(items):
        comma = "," if i + 1 < len(items) else ""
        if isinstance(value, dict):
            lines.append(f"  {dump(key)}: {{")
            forms = list(value.items())
            for j, (form, text) in enumerate(forms):
                lines.append(f"    {dump(form)}: {dump(pseudo(text))}" + ("," if j + 1 < len(forms) else ""))
            lines.append("  }" + comma)
        else:
            lines.append(f"  {dump(key)}: {dump(pseudo(value))}{comma}")
    lines.append("}")
    return lines


def render(catalog):
    return "".join(line + "\r\n" for line in derive(catalog)).encode("utf-8")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        catalog = json.load(f)
    data = render(catalog)
    try:
        with open(sys.argv[2], "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[2])), exist_ok=True)
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
