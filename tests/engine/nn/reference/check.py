"""Compares the engine's transcription numerics with the PyTorch reference.

For each case (model shape, seed, audio) the writer makes a tiny model, the
engine's nn_stages tool dumps every stage, and the reference recomputes each
stage from the engine's input to it (so a difference points at one stage),
then runs the whole chain on its own and must give the same tokens. The same
chunk must give bit-identical stages and tokens for 1, 2, 4 and 8 threads and
on every kernel back end this processor runs.

By hand, on the benchmark's true-size model (minutes, a few GB of memory):
  /usr/bin/python3 tests/engine/nn/reference/check.py --stages build/tests/engine/nn/nn_stages \
      --source . --work /tmp/nn --big build/bench/engine/nn/v2.vsf
"""
import argparse
import os
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402

BACKENDS = ["ref", "avx2", "avx2-vnni", "avx512-vnni", "amx-int8"]

# name, writer preset, seed, writer overrides, seconds of audio, token rate
CASES = [
    ("tiny", "tiny", 1, [], 3.0, 8),
    ("tiny-2heads", "tiny", 2, ["n_heads=2", "conv_kernel=5", "n_layers=3"], 1.37, 40),
    ("stay", "tiny", 7, ["durations=0,0", "max_symbols=3"], 0.6, 60),  # pieces never advance
    ("micro", "micro", 3, [], 0.9, 6),
    ("wide", "tiny", 4, ["d_model=96", "n_heads=2", "ff_dim=96", "sub_channels=64", "n_mels=24",
                         "pred_layers=2", "durations=0,2,4"], 2.21, 10),
    ("t2", "tiny", 5, [], 1440 / 16000, 8),     # 9 feature frames: 2 encoder frames
    ("t1", "tiny", 6, [], 160 / 16000, 8),      # one feature frame
]

# The cases in groups, each a test entry of its own so that they spread over the cores; a
# case with its invariance runs in each, as a start of torch is much of a group's time.
PARTS = {
    "tiny_models": ["tiny", "tiny-2heads", "stay", "micro"],
    "wide_and_short": ["wide", "t2", "t1"],
}


def speech_like(seed, seconds):
    """Voiced syllables with a moving pitch, some noise, a NaN and an infinity."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * 16000))
    t = np.arange(n) / 16000.0
    f0 = 110 + 40 * np.sin(2 * np.pi * 0.7 * t + rng.uniform(0, 6))
    phase = 2 * np.pi * np.cumsum(f0) / 16000.0
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t + rng.uniform(0, 6)), 0, None) ** 2
    x = 0.2 * voice * envelope + 0.01 * rng.standard_normal(n)
    x = x.astype(np.float32)
    if n > 100:
        x[n // 3] = np.nan
        x[n // 2] = np.inf
    return x


def read_stages(path):
    out = {}
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        name = data[at:at + 32].split(b"\0")[0].decode()
        kind, rows, cols = np.frombuffer(data, dtype=np.uint32, count=3, offset=at + 32)
        at += 44
        n = int(rows) * int(cols)
        arr = np.frombuffer(data, dtype=np.float32 if kind == 0 else np.int32, count=n, offset=at)
        out[name] = arr.reshape(int(rows), int(cols)).copy()
        at += 4 * n
    return out


def write_model(args, work, options):
    """A synthetic model from tools/vsf_writer.py with the given options, written in this
    process: a start of Python and numpy for each model costs more than the writing."""
    model = os.path.join(work, "model.vsf")
    tools = os.path.join(args.source, "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    import vsf_writer
    if vsf_writer.main(["-o", model] + options) != 0:
        raise SystemExit("vsf_writer.py failed on %s" % " ".join(options))
    return model


def engine_case(args, case, options, samples):
    """Writes a case's model and samples and runs the engine on one thread:
    (model path, samples path, the model as read back, the engine's stages)."""
    work = os.path.join(args.work, case)
    os.makedirs(work, exist_ok=True)
    model = write_model(args, work, options)
    spath = os.path.join(work, "samples.f32")
    samples.tofile(spath)
    got = run_engine(args, model, spath, 1, os.path.join(work, "t1.bin"))
    sys.path.insert(0, os.path.join(args.source, "tools"))
    from vsf import container
    return model, spath, container.read(model), got


def run_engine(args, model, samples, threads, out, backend=None):
    env = dict(os.environ)
    if backend:
        env["VESMER_KERNELS"] = backend
    r = subprocess.run([args.stages, model, samples, str(threads), out], env=env,
                       capture_output=True, text=True)
    if r.returncode == 77:
        return None
    if r.returncode != 0:
        raise SystemExit("nn_stages failed (%d): %s" % (r.returncode, r.stderr))
    return read_stages(out)


class Report:
    def __init__(self):
        self.failures = []

    def close(self, case, stage, got, want, tol):
        got = torch.as_tensor(np.asarray(got), dtype=torch.float64)
        want = torch.as_tensor(want, dtype=torch.float64)
        if got.shape != want.shape:
            self.failures.append("%s %s: shape %s, reference %s" % (case, stage, tuple(got.shape), tuple(want.shape)))
            return
        if not torch.isfinite(got).all():
            self.failures.append("%s %s: not finite" % (case, stage))
            return
        scale = float(want.abs().max()) if want.numel() else 0.0
        err = float((got - want).abs().max()) if want.numel() else 0.0
        rel = err / max(scale, 1e-30)
        print("  %-12s %-14s max |diff| %.3g (of %.3g, %.2g relative)" % (case, stage, err, scale, rel))
        if rel > tol:
            self.failures.append("%s %s: differs by %.3g relative (tolerance %.3g)" % (case, stage, rel, tol))

    def same(self, case, what, got, want):
        if not np.array_equal(np.asarray(got), np.asarray(want)):
            self.failures.append("%s %s: %s, reference %s" % (case, what, np.asarray(got).tolist()[:12], np.asarray(want).tolist()[:12]))


# Relative tolerances: float stages differ only by accumulation order, and an
# int8 rounding that flips moves one value by a step of 1/127 of its block.
TOL_MEL = 2e-5
TOL_STAGE = 1e-4
TOL_LOGITS = 1e-4


def check_case(args, rep, case, preset, seed, sets, seconds, rate):
    options = ["--preset", preset, "--seed", str(seed), "--token-rate", str(rate)]
    samples = speech_like(seed, seconds)
    model, spath, stored, got = engine_case(args, case, options + [a for s in sets for a in ("--set", s)],
                                            samples)
    ref = reference.Reference(stored)
    t = torch.from_numpy

    # Stage by stage, each from the engine's own input to it.
    rep.close(case, "mel", got["mel"], ref.mel(samples), TOL_MEL)
    rep.close(case, "subsampling", got["subsampling"], ref.subsample(t(got["mel"])), TOL_STAGE)
    T = got["subsampling"].shape[0]
    pe = ref.positions(T)
    prev = got["subsampling"]
    for l in range(ref.p["n_layers"]):
        rep.close(case, "layer%d" % l, got["layer%d" % l], ref.layer(t(prev), l, pe), TOL_STAGE)
        prev = got["layer%d" % l]
    rep.close(case, "enc", got["enc"], ref.joint_input(t(prev)), TOL_STAGE)
    tokens, seen = ref.decode(t(got["enc"]))
    rep.same(case, "visited frames", got["visited"][:, 0], [f for f, _ in seen])
    if len(seen) == got["logits"].shape[0]:
        rep.close(case, "logits", got["logits"], torch.stack([l for _, l in seen]), TOL_LOGITS)
    rep.same(case, "tokens", got["tokens"].reshape(-1, 3), np.array(tokens, dtype=np.int32).reshape(-1, 3))

    # The whole chain on the reference's own values.
    x = ref.subsample(ref.mel(samples))
    for l in range(ref.p["n_layers"]):
        x = ref.layer(x, l, pe)
    chain, _ = ref.decode(ref.joint_input(x))
    rep.same(case, "chain tokens", got["tokens"].reshape(-1, 3), np.array(chain, dtype=np.int32).reshape(-1, 3))
    print("  %-12s %d tokens over %d encoder frames" % (case, len(tokens), T))
    return model, spath, got


def check_invariance(args, rep, case, model, spath, base, threads=(2, 4, 8), names=None):
    """Every stage in `names` (all by default) bit-identical for other thread
    counts and on every kernel back end this processor runs."""
    runs = [("%d threads" % n, n, None) for n in threads]
    runs += [(b, 3, b) for b in BACKENDS]
    for label, n, backend in runs:
        got = run_engine(args, model, spath, n, os.path.join(args.work, case, "inv.bin"), backend)
        if got is None:
            print("  %-12s %s: not on this processor" % (case, label))
            continue
        for name in names or base:
            if not np.array_equal(got[name], base[name]):
                rep.failures.append("%s %s: stage %s not bit-identical" % (case, label, name))
        print("  %-12s %s: identical" % (case, label))


def check_big(args, rep):
    """A 30.72 s chunk on a given (true-size) model: every stage but the
    middle layers, against the reference. At this size some int8 roundings
    flip between the two (a value lands on the other side of a half step after
    a different summation order), so float stages are held to 1e-2; tokens
    must still agree. Takes minutes and gigabytes: not part of ctest."""
    work = os.path.join(args.work, "big")
    os.makedirs(work, exist_ok=True)
    spath = os.path.join(work, "samples.f32")
    samples = speech_like(11, 30.72)
    samples.tofile(spath)
    got = run_engine(args, args.big, spath, 8, os.path.join(work, "stages.bin"))
    sys.path.insert(0, os.path.join(args.source, "tools"))
    from vsf import container
    ref = reference.Reference(container.read(args.big))
    t = torch.from_numpy
    rep.close("big", "mel", got["mel"], ref.mel(samples), TOL_MEL)
    rep.close("big", "subsampling", got["subsampling"], ref.subsample(t(got["mel"])), 1e-2)
    T = got["subsampling"].shape[0]
    pe = ref.positions(T)
    last = ref.p["n_layers"] - 1
    for l in sorted({0, last}):
        prev = got["subsampling"] if l == 0 else got["layer%d" % (l - 1)]
        rep.close("big", "layer%d" % l, got["layer%d" % l], ref.layer(t(prev), l, pe), 1e-2)
    rep.close("big", "enc", got["enc"], ref.joint_input(t(got["layer%d" % last])), 1e-2)
    tokens, seen = ref.decode(t(got["enc"]))
    rep.same("big", "tokens", got["tokens"].reshape(-1, 3), np.array(tokens, dtype=np.int32).reshape(-1, 3))
    print("  big          %d tokens over %d encoder frames" % (len(tokens), T))


def driver_arguments():
    """The options every reference driver takes: the stage tool, the source tree, a work folder."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--stages", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    return ap


def start_run(ap):
    args = ap.parse_args()
    torch.set_num_threads(2)
    return args, Report()


def finish_run(rep):
    for f in rep.failures:
        print("FAIL", f)
    return 1 if rep.failures else 0


def main():
    ap = driver_arguments()
    ap.add_argument("--cases", default="", help="only these cases (comma-separated names)")
    ap.add_argument("--part", default="", help="only the cases of this group")
    ap.add_argument("--parts", default="", help="the groups the test entries run; must be all of them")
    ap.add_argument("--big", default="", help="a true-size model file: check one 30.72 s chunk on it")
    args, rep = start_run(ap)
    if args.big:
        check_big(args, rep)
        args.cases = args.cases or "none"
    if args.part:
        grouped = sorted(c for cases in PARTS.values() for c in cases)
        if grouped != sorted(c[0] for c in CASES):
            raise SystemExit("every case must be in exactly one group: %s" % grouped)
        if sorted(args.parts.split(",")) != sorted(PARTS):
            raise SystemExit("the test entries run the groups %s; there are %s" % (args.parts, sorted(PARTS)))
        args.cases = ",".join(PARTS[args.part])
    for case in CASES:
        if args.cases and case[0] not in args.cases.split(","):
            continue
        model, spath, got = check_case(args, rep, *case)
        if case[0] in ("tiny", "wide"):
            check_invariance(args, rep, case[0], model, spath, got)
    return finish_run(rep)


if __name__ == "__main__":
    sys.exit(main())
