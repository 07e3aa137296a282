#!/usr/bin/env python3
"""Writes a C++ source holding the bytes of the string catalog: gen_catalog.py IN OUT."""
import sys

data = open(sys.argv[1], 'rb').read()
lines = []
for i in range(0, len(data), 24):
    lines.append(''.join('%d,' % b for b in data[i:i + 24]))
with open(sys.argv[2], 'w') as out:
    out.write('// Generated from ui/locales/en.json; do not edit.\n')
    out.write('extern "C" const unsigned char vs_catalog_text[] = {\n')
    out.write('\n'.join(lines))
    out.write('\n0};\n')
    out.write('extern "C" const unsigned long vs_catalog_size = %d;\n' % len(data))
