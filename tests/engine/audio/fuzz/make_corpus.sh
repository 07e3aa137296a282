#!/bin/sh
# Writes small seed files of every layout the reader takes into $1, and a
# libFuzzer dictionary of chunk ids into $2 when given.
set -e
out=$1
mkdir -p "$out"
s() { sox -n "$@" synth 0.01 sine 440 noise 2>/dev/null & }
s -r 8000 -c 1 -e unsigned-integer -b 8 "$out/u8.wav"
s -r 11025 -c 2 -b 16 "$out/s16.wav"
s -r 22050 -c 3 -b 24 "$out/s24x.wav"
s -r 44100 -c 1 -b 32 "$out/s32.wav"
s -r 48000 -c 2 -e floating-point -b 32 "$out/f32.wav"
s -r 8191 -c 1 -e floating-point -b 64 "$out/f64.wav"
s -r 8000 -c 1 -e u-law "$out/ulaw.wav"
s -r 8000 -c 2 -e a-law "$out/alaw.wav"
s -r 22050 -c 1 -b 8 "$out/s8.aiff"
s -r 44100 -c 2 -b 16 "$out/s16.aiff"
s -r 96000 -c 1 -b 24 "$out/s24.aiff"
f() { ffmpeg -nostdin -y -f lavfi -i sine=f=440:r=8000:d=0.01 "$@" >/dev/null 2>&1 & }
f -c:a pcm_s16le -f aiff "$out/sowt.aifc"
f -c:a pcm_f32be -f aiff "$out/fl32.aifc"
f -c:a pcm_alaw -f aiff "$out/alaw.aifc"
f -c:a pcm_s16le -rf64 always "$out/rf64.wav"
# 32-bit PCM at both ends of its range: the maximum reads as exactly 1.0f.
printf 'RIFF\054\000\000\000WAVEfmt \020\000\000\000\001\000\001\000\100\037\000\000\000\175\000\000\004\000\040\000data\010\000\000\000\377\377\377\177\000\000\000\200' > "$out/s32full.wav"
wait
if [ -n "$2" ]; then
  cat > "$2" <<'DICT'
"RIFF"
"RF64"
"WAVE"
"FORM"
"AIFF"
"AIFC"
"fmt "
"data"
"ds64"
"LIST"
"COMM"
"SSND"
"NONE"
"sowt"
"in24"
"in32"
"fl32"
"fl64"
"ulaw"
"alaw"
"\xfe\xff"
"\xff\xff\xff\xff"
"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
DICT
fi
