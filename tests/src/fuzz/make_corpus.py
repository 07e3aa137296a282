#!/usr/bin/python3
"""Seeds for the library's fuzz targets: make_corpus.py DIR writes DIR/json, DIR/page_message,
DIR/recent_index and DIR/mp4, a few well-formed inputs each (and a few near misses) that the
replay driver runs whole, cut at every length and changed byte by byte."""
import json
import os
import struct
import sys

WORDS = [{"start": 0.5, "end": 0.9, "text": "Hello"}, {"start": 0.9, "end": 1.4, "text": " there."}]
SEGMENTS = [{"start": 0.5, "end": 1.4, "text": "Hello there.", "words": WORDS, "speaker": 1},
            {"start": 2.0, "end": 3.5, "text": "Ünïcode <b>x</b> \"q\" \\ \u2028",
             "words": [[2.0, 2.5, "Ünïcode"], [2.5, 3.5, " <b>x</b>"]]}]
ITEM = {"id": "1700000000000", "path": "/home/a/talk <1>.mp3", "name": "talk <1>.mp3", "duration": 3.5,
        "finished": 1700000000, "took": 1.25, "transcribed": 1.0, "model": "parakeet-tdt-0.6b-v3", "fps": 0,
        "size": 1234, "modified": 1699999999}


def transcript(**more):
    t = dict(ITEM, peaks=[0, 128, 255, 17], segments=SEGMENTS, names=["Ann", ""],
             stretches=[{"start": 0.5, "end": 1.4, "speaker": 1}, [2.0, 3.5, 2]], diarizer="nemotron-3-diarization",
             hidden=False)
    t.update(more)
    return json.dumps(t, ensure_ascii=False, indent=1).encode()


def box(kind, payload):
    return struct.pack(">I", len(payload) + 8) + kind.encode() + payload


def header(kind, scale, duration=0):
    return box(kind, bytes(12) + struct.pack(">II", scale, duration))


def hdlr(kind):
    return box("hdlr", bytes(8) + kind.encode() + bytes(12))


def elst(edits, version=0):
    body = struct.pack(">BxxxI", version, len(edits))
    for duration, media_time in edits:
        body += struct.pack(">QqI" if version else ">IiI", duration, media_time, 0x10000)
    return box("elst", body)


def smpb(text):
    item = box("----", box("mean", bytes(4) + b"com.apple.iTunes") + box("name", bytes(4) + b"iTunSMPB") +
               box("data", struct.pack(">II", 1, 0) + text.encode()))
    return box("udta", box("meta", bytes(4) + box("ilst", item)))


def moov(edts=b"", extra_moov=b"", extra_track=b"", samples=0):
    video = box("trak", box("mdia", header("mdhd", 90000) + hdlr("vide")))
    sound = box("trak", edts + box("mdia", header("mdhd", 44100, samples) + hdlr("soun")) + extra_track)
    return header("mvhd", 1000) + video + sound + extra_moov


def main():
    out = sys.argv[1]
    seeds = {
        # The first byte picks the reader: odd, a stored transcript; even, a command's segments.
        "json": [b"\x01" + transcript(), b"\x01" + transcript(hidden=True, names=[], stretches=[]),
                 b"\x01" + transcript(duration=0.5), b"\x00" + json.dumps(SEGMENTS).encode(),
                 b"\x00" + b'[[0.5, 1.4, "Hi", [[0.5, 1.4, "Hi"]]], {"start": 1e308, "end": -0.0, "text": "",'
                 b' "words": [], "speaker": null}]'],
        "page_message": [b'{"id":1,"cmd":"status"}\n{}', b'{"id":2,"cmd":"save_text"}\n{"text":"a\\nb"}',
                         b'{"id":3,"op":"minimize"}', b'{"cmd":"x","id":12}\n{}', b'{"id":4}',
                         b'{"id":-5,"cmd":"\\u00e9"}\n[1,2]'],
        "recent_index": [json.dumps([ITEM, dict(ITEM, id="1700000000001", path="/b.wav")]).encode(), b"[]",
                         json.dumps([dict(ITEM, duration=1e308)]).encode()],
        "mp4": [moov(box("edts", elst([(500, -1), (2000, 2112)])), samples=90764),
                moov(box("edts", elst([(2000, 2112)], version=1))),
                moov(extra_moov=smpb(" 0 840 1C4 15888"), samples=90764),
                moov(extra_track=smpb(" 00000000 00000840 000001C4 00000000001CFE7C 00000000"))],
    }
    for target, inputs in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for i, data in enumerate(inputs):
            with open(os.path.join(folder, f"seed{i}"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
