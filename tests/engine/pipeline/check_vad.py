"""Compares the engine's voice-activity network with the PyTorch reference.

For each case the writer makes a tiny transcription model (which carries the
network), vad_stages runs it over the samples and dumps every stage, and the
reference recomputes each stage from the engine's input to it (so a
difference points at one stage), then the whole network from the samples.
The head's probabilities, from the engine's hidden states, must match the
reference to the bit (same fma order, same exponential and sigmoid).
The probabilities must be bit-identical for 2, 4 and 8 threads (parallel
rounds) and on every kernel back end this processor runs.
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


def loud(seed, seconds):
    """Speech-like samples with stretches beyond the clamp, and a silent part."""
    x = speech_like(seed, seconds)
    x[: len(x) // 5] = 0.0
    x[len(x) // 2: len(x) // 2 + 700] = 3e6
    x[len(x) // 2 + 900] = -np.inf
    return x


# name, seed, samples (speech_like or loud), seconds
CASES = [
    ("speech", 1, speech_like, 3.0),      # 93 full blocks (parallel rounds) and a partial one
    ("clamped", 2, loud, 1.3),
    ("short", 3, speech_like, 300 / 16000),  # shorter than a block: one zero-padded block
    ("exact", 4, speech_like, 2048 / 16000),  # whole blocks only
]

TOL_MAG = 2e-5
TOL_STAGE = 1e-4
TOL_PROB = 2e-5


def check_case(args, rep, case, seed, make, seconds):
    samples = make(seed, seconds)
    model, spath, stored, got = engine_case(args, case, ["--preset", "micro", "--seed", str(seed)], samples)
    ref = reference.VadReference(stored)
    t = torch.from_numpy

    rep.close(case, "magnitudes", got["mag"], ref.magnitudes(samples), TOL_MAG)
    rep.close(case, "conv1", got["conv1"], ref.conv1(t(got["mag"])), TOL_STAGE)
    rep.close(case, "conv2", got["conv2"], ref.conv2(t(got["conv1"])), TOL_STAGE)
    rep.close(case, "conv3", got["conv3"], ref.conv3(t(got["conv2"])), TOL_STAGE)
    rep.close(case, "conv4", got["conv4"], ref.conv4(t(got["conv3"])), TOL_STAGE)
    rep.close(case, "gates", got["gates"], ref.gates(t(got["conv4"])), TOL_STAGE)
    # The recurrent part one block at a time, from the engine's state before it.
    hs, cs = [], []
    h, c = torch.zeros(128, dtype=torch.float32), torch.zeros(128, dtype=torch.float32)
    for b, g in enumerate(t(got["gates"])):
        hh, cc, _ = ref.step(g, h, c)
        hs.append(hh), cs.append(cc)
        h, c = t(got["h"][b]), t(got["c"][b])
    rep.close(case, "h", got["h"], torch.stack(hs), TOL_STAGE)
    rep.close(case, "c", got["c"], torch.stack(cs), TOL_STAGE)
    # The head from the engine's own hidden states: fma sum and sigmoid to the bit.
    rep.same(case, "prob", got["prob"][:, 0].view(np.uint32),
             np.array([ref.head(h) for h in got["h"]], dtype=np.float32).view(np.uint32))
    rep.same(case, "probabilities", got["out"], got["prob"])
    # The whole network on the reference's own values.
    rep.close(case, "chain", got["out"][:, 0], ref.probabilities(samples), TOL_PROB)
    print("  %-8s %d blocks, probabilities %.3f .. %.3f" % (
        case, got["out"].shape[0], float(got["out"].min()), float(got["out"].max())))
    return model, spath, got


def main():
    ap = driver_arguments()
    args, rep = start_run(ap)
    for case in CASES:
        model, spath, got = check_case(args, rep, *case)
        if case[0] in ("speech", "clamped"):
            check_invariance(args, rep, case[0], model, spath, got, names=["out"])
    return finish_run(rep)


if __name__ == "__main__":
    sys.exit(main())
