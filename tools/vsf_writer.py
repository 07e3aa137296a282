#!/usr/bin/python3
"""Writes synthetic vesmer model files (.vsf); see tools/README.md."""
import argparse
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vsf import broken, container, models  # noqa: E402


def parse_value(text):
    if "," in text:
        return [int(x) for x in text.split(",") if x]
    return int(text)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Write a synthetic vesmer model file (.vsf).")
    ap.add_argument("-o", "--output", help="the file to write")
    ap.add_argument("--arch", default="parakeet-tdt", choices=sorted(models.ARCHITECTURES),
                    help="architecture (default parakeet-tdt)")
    ap.add_argument("--preset", default="tiny",
                    help="size preset: parakeet-tdt micro, tiny, v2, v3; sortformer micro, tiny, full")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--name", help="the model's name (default parakeet-tdt-<preset> / sortformer-<preset>)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="override a preset shape (durations take a list: durations=0,1,2)")
    ap.add_argument("--token-rate", type=float,
                    help="bias the joint toward blank so that about this many tokens per second come out")
    ap.add_argument("--blank-bias", type=float, default=0.0, help="added to the blank logit's bias")
    ap.add_argument("--speech-bias", type=float, default=0.0,
                    help="the voice-activity head's bias (positive: more speech)")
    ap.add_argument("--break", dest="damage", choices=sorted(list(broken.BREAKS) + ["work"]),
                    help="write a damaged file of this kind")
    ap.add_argument("--meta", action="append", default=[], metavar="KEY=VALUE", help="a metadata pair")
    ap.add_argument("--list", action="store_true", help="list presets and damage kinds")
    ap.add_argument("--batch", metavar="FILE",
                    help="write a file for each line of FILE, the line holding that file's options "
                         "(its own -o); one start for many files")
    a = ap.parse_args(argv)

    if a.batch:
        with open(a.batch) as f:
            lines = [line for line in f.read().splitlines() if line.strip()]
        for line in lines:
            rc = main(shlex.split(line))
            if rc:
                return rc
        return 0

    if a.list:
        for arch, (presets, _) in sorted(models.ARCHITECTURES.items()):
            print("%s: %s" % (arch, " ".join(presets)))
        print("breaks: %s work" % " ".join(sorted(broken.BREAKS)))
        return 0
    if not a.output:
        ap.error("-o/--output is required")
    presets, build = models.ARCHITECTURES[a.arch]
    if a.preset not in presets:
        ap.error("no preset %s for %s (have %s)" % (a.preset, a.arch, ", ".join(presets)))
    overrides = {}
    for kv in a.set:
        k, _, v = kv.partition("=")
        if k not in presets[a.preset]:
            ap.error("no shape %s in the %s presets" % (k, a.arch))
        overrides[k] = parse_value(v)
    if a.damage == "work":
        overrides.update(broken.WORK[a.arch])
    meta = dict(kv.partition("=")[::2] for kv in a.meta)
    name = a.name or "%s-%s" % (a.arch, a.preset)
    if a.arch == "parakeet-tdt":
        parts = build(a.preset, a.seed, overrides=overrides, token_rate=a.token_rate,
                      blank_bias=a.blank_bias, speech_bias=a.speech_bias, metadata=meta)
    else:
        parts = build(a.preset, a.seed, overrides=overrides, metadata=meta)
    params, tensors, vocab, metadata = parts
    tmp = "%s.%d.tmp" % (a.output, os.getpid())
    with open(tmp, "wb") as f:
        container.write(f, a.arch, name, params, tensors, vocab, metadata)
    if a.damage and a.damage != "work":
        with open(tmp, "rb") as f:
            data = f.read()
        with open(tmp, "wb") as f:
            f.write(broken.BREAKS[a.damage](data))
    os.replace(tmp, a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
