#!/usr/bin/python3
"""Seed corpus and dictionary for the model fuzz target: small valid files of both
architectures, their damaged variants, and every parameter and tensor name."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))

from vsf import broken, container, models  # noqa: E402


def tables_seeds(out_dir):
    """For fuzz_model_tables: the tables of a micro transcription model (and a
    few variants) as seeds, and its tensor data in <out_dir>.data."""
    import struct
    params, tensors, vocab, meta = models.parakeet("micro", 1)
    data = container.build("parakeet-tdt", "parakeet-tdt-micro", params, tensors, vocab, meta)
    d_off = struct.unpack_from("<Q", data, 160)[0]
    os.makedirs(out_dir, exist_ok=True)
    with open(out_dir + ".data", "wb") as f:
        f.write(data[d_off:])
    tables = data[:d_off]
    seeds = {"tables": tables, "tables-overlap": broken.overlap(tables + data[d_off:])[:d_off],
             "tables-past-end": broken.past_end(tables + data[d_off:])[:d_off]}
    for name, b in seeds.items():
        with open(os.path.join(out_dir, name + ".vsf"), "wb") as f:
            f.write(b)


def main(out_dir, dict_path=None):
    os.makedirs(out_dir, exist_ok=True)
    files = {}
    for arch, preset in [("parakeet-tdt", "micro"), ("sortformer", "micro"), ("sortformer", "tiny")]:
        params, tensors, vocab, meta = models.ARCHITECTURES[arch][1](preset, 1)
        data = container.build(arch, "%s-%s" % (arch, preset), params, tensors, vocab, meta)
        files["%s-%s" % (arch, preset)] = data
        for kind, damage in broken.BREAKS.items():
            if kind == "bad-utf8" and not vocab:
                continue
            files["%s-%s-%s" % (arch, preset, kind)] = damage(data)
        # The tables alone: the checks that run before any tensor data is read.
        files["%s-%s-tables" % (arch, preset)] = data[:container.align(len(data) // 8)]
    for name, data in files.items():
        with open(os.path.join(out_dir, name + ".vsf"), "wb") as f:
            f.write(data)
    if dict_path:
        words = set()
        for arch in models.ARCHITECTURES:
            params, tensors, _, _ = models.ARCHITECTURES[arch][1]("micro", 1)
            words |= {p[0] for p in params} | {t.name for t in tensors}
        words |= {"parakeet-tdt", "sortformer", "encoder_coreml", "dur2", "dur3"}
        with open(dict_path, "w") as f:
            for w in sorted(words):
                f.write('"%s\\x00"\n' % w)
            f.write('"VSF\\x01"\n"\\xe2\\x96\\x81"\n')


if __name__ == "__main__":
    if sys.argv[1] == "--tables":
        tables_seeds(sys.argv[2])
    else:
        main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
