"""Compares the diarizer network with the PyTorch reference of the numerics.

For each case the writer makes a tiny "sortformer" model, dia_stages runs the
streaming diarizer and dumps the first step's stages (cache and FIFO are then
empty, so the sequence is the window alone), and the reference recomputes
each stage from the engine's input to it, then the whole step from the
samples. Every reported frame must be bit-identical for other thread counts
and on every kernel back end this processor runs.
"""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "nn", "reference"))
import reference  # noqa: E402
from check import (check_invariance, driver_arguments, engine_case, finish_run,  # noqa: E402
                   speech_like, start_run)

# name, preset, seed, writer overrides, seconds of audio
CASES = [
    ("tiny", "tiny", 1, [], 2.0),
    ("micro", "micro", 2, [], 1.3),
    ("three", "tiny", 3, ["n_spk=3", "n_heads=1", "d_model=64", "n_layers=2"], 1.1),
    ("short", "tiny", 4, [], 0.05),     # only the final step: 5 frames, 3 rows
    ("one-row", "micro", 5, [], 0.01),  # one frame: a single-row sequence
]

TOL_MEL = 2e-5
TOL_STAGE = 1e-4
TOL_PROB = 2e-5


def first_window(p, samples):
    """Feature frames of the first step's window."""
    S, hop, N, st = len(samples), p["hop_length"], p["n_fft"], p["stack"]
    a = st * (p["chunk_len"] + p["chunk_right"])
    if S >= max(a * hop, (a - 1) * hop + N // 2):
        return a
    a = S // hop
    q = min(st * p["chunk_len"], a)
    return q + min(st * p["chunk_right"], a - q)


def check_case(args, rep, case, preset, seed, sets, seconds):
    options = ["--arch", "sortformer", "--preset", preset, "--seed", str(seed)]
    samples = speech_like(seed, seconds)
    model, spath, stored, got = engine_case(args, case, options + [a for s in sets for a in ("--set", s)],
                                            samples)
    ref = reference.DiarizerReference(stored)
    p, t = ref.p, torch.from_numpy
    st, mels, U = p["stack"], p["n_mels"], p["upsample"]

    W = first_window(p, samples)
    feat = got["feat"].reshape(-1, mels)
    # The last frames of a clip this short hold a few samples: their tiny
    # energies keep less relative precision through the logarithm.
    rep.close(case, "mel", feat[:W], ref.mel(samples, 0, W), 1e-3 if case == "short" else TOL_MEL)
    rep.same(case, "padding rows", feat[W:], np.zeros_like(feat[W:]))
    rep.close(case, "embed", got["embed"], ref.embed(t(got["feat"])), TOL_STAGE)
    x = reference.layer_norm(t(got["embed"]), ref.t("embed_norm.w"), ref.t("embed_norm.b"), p["ln_eps"])
    for l in range(p["n_layers"]):
        rep.close(case, "layer%d" % l, got["layer%d" % l], ref.layer(x, l), TOL_STAGE)
        x = t(got["layer%d" % l])
    rep.close(case, "proj", got["proj"], ref.proj(x), TOL_STAGE)
    rep.close(case, "up", got["up"], ref.up(t(got["proj"])), TOL_STAGE)
    rep.close(case, "logits", got["logits"], ref.logits(t(got["up"])), TOL_STAGE)
    rep.close(case, "probs", got["probs"], ref.probs(t(got["logits"])), TOL_PROB)

    # The first step on the reference's own values, against the reported frames.
    rows = -(-W // st)
    fr = ref.mel(samples, 0, W)
    fr = torch.cat([fr, torch.zeros((rows * st - W, mels), dtype=torch.float32)])
    x = reference.layer_norm(ref.embed(fr.reshape(rows, st * mels)), ref.t("embed_norm.w"),
                             ref.t("embed_norm.b"), p["ln_eps"])
    for l in range(p["n_layers"]):
        x = ref.layer(x, l)
    probs = ref.probs(ref.logits(ref.up(ref.proj(x))))
    chunk = min(p["chunk_len"] * U, got["frames"].shape[0])
    rep.close(case, "chain frames", got["frames"][:chunk], probs[:chunk], 1e-3)
    total = -(-(len(samples) // p["hop_length"]) * U // st)
    rep.same(case, "frame count", [got["frames"].shape[0]], [total])
    return model, spath, got


def main():
    ap = driver_arguments()
    ap.add_argument("--cases", default="")
    args, rep = start_run(ap)
    for case in CASES:
        if args.cases and case[0] not in args.cases.split(","):
            continue
        model, spath, got = check_case(args, rep, *case)
        if case[0] in ("tiny", "three"):
            check_invariance(args, rep, case[0], model, spath, got, threads=(2, 3, 8))
    return finish_run(rep)


if __name__ == "__main__":
    sys.exit(main())
