"""Synthetic models of both architectures from a seed and a size preset.

The weights are random but shaped like trained ones: real tables (mel filterbank,
windows, twiddles, position frequencies), layer norms near 1, weights scaled by
1/sqrt(fan-in). Options bias the joint network toward blank (a realistic token
rate) and the voice-activity head toward speech.
"""
import math

import numpy as np

from . import container as C

# Transcription model shapes. "v2" and "v3" are the true sizes of the two
# Parakeet TDT 0.6B models (English and multilingual vocabularies).
PARAKEET = {
    "micro": dict(n_fft=64, win_length=64, hop_length=160, n_mels=8, n_layers=1, d_model=32,
                  n_heads=2, ff_dim=32, conv_kernel=3, sub_channels=32, vocab=8, pred_hidden=32,
                  pred_layers=1, joint_hidden=32, durations=[0, 1], max_symbols=4),
    "tiny": dict(n_fft=512, win_length=400, hop_length=160, n_mels=16, n_layers=2, d_model=64,
                 n_heads=4, ff_dim=128, conv_kernel=9, sub_channels=32, vocab=64, pred_hidden=64,
                 pred_layers=1, joint_hidden=64, durations=[0, 1, 2, 3, 4], max_symbols=10),
    "v2": dict(n_fft=512, win_length=400, hop_length=160, n_mels=128, n_layers=24, d_model=1024,
               n_heads=8, ff_dim=4096, conv_kernel=9, sub_channels=256, vocab=1024, pred_hidden=640,
               pred_layers=2, joint_hidden=640, durations=[0, 1, 2, 3, 4], max_symbols=10),
    "v3": dict(n_fft=512, win_length=400, hop_length=160, n_mels=128, n_layers=24, d_model=1024,
               n_heads=8, ff_dim=4096, conv_kernel=9, sub_channels=256, vocab=8192, pred_hidden=640,
               pred_layers=2, joint_hidden=640, durations=[0, 1, 2, 3, 4], max_symbols=10),
}

# Diarization model shapes. "full" is a plausible streaming Sortformer: 80 ms
# output frames, 4 speakers, 15 s chunks.
SORTFORMER = {
    "micro": dict(n_fft=64, win_length=64, hop_length=160, n_mels=8, stack=4, n_layers=1, d_model=32,
                  n_heads=2, ff_dim=32, proj_dim=32, upsample=1, n_spk=2, chunk_len=4, chunk_left=1,
                  chunk_right=1, fifo_len=4, cache_len=8, update_period=2, sil_frames=1),
    "tiny": dict(n_fft=512, win_length=400, hop_length=160, n_mels=16, stack=2, n_layers=1, d_model=32,
                 n_heads=2, ff_dim=64, proj_dim=32, upsample=2, n_spk=4, chunk_len=8, chunk_left=1,
                 chunk_right=2, fifo_len=8, cache_len=16, update_period=4, sil_frames=1),
    "full": dict(n_fft=512, win_length=400, hop_length=160, n_mels=128, stack=8, n_layers=18,
                 d_model=512, n_heads=8, ff_dim=2048, proj_dim=192, upsample=1, n_spk=4,
                 chunk_len=188, chunk_left=1, chunk_right=7, fifo_len=188, cache_len=188,
                 update_period=144, sil_frames=3),
}

SAMPLE_RATE = 16000


# ---- tables -----------------------------------------------------------------

def mel_filterbank(n_fft, n_mels, rate=SAMPLE_RATE):
    """Slaney-normalised triangular filters on the HTK mel scale, n_mels x (n_fft/2 + 1)."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins = np.arange(n_fft // 2 + 1) * rate / n_fft
    edges = hz(np.linspace(mel(0.0), mel(rate / 2), n_mels + 2))
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins - lo) / (mid - lo)
        down = (hi - bins) / (hi - mid)
        fb[m] = np.maximum(0.0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb.astype(np.float32)


def twiddles(n):
    i = np.arange(n // 2)
    return np.cos(2 * np.pi * i / n).astype(np.float32), np.sin(2 * np.pi * i / n).astype(np.float32)


def hann(n, periodic):
    d = n if periodic else max(n - 1, 1)
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / d)).astype(np.float32)


# ---- random weights -----------------------------------------------------------

class Weights:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def normal(self, shape, std):
        return (self.rng.standard_normal(shape, dtype=np.float32) * np.float32(std)).astype(np.float32)

    def norm(self, name, n):
        return [C.f32_tensor(name + ".w", 1.0 + self.normal(n, 0.05)),
                C.f32_tensor(name + ".b", self.normal(n, 0.02))]

    def q8(self, name, rows, cols, pad_rows=None):
        """A q8 weight drawn directly as bytes (fast at true size): std 1/sqrt(cols)."""
        out_rows = pad_rows or rows
        q = self.rng.integers(-127, 128, size=(out_rows, cols), dtype=np.int8)
        if out_rows > rows:
            q[rows:] = 0
        # bytes uniform on [-127, 127] have std ~73.6
        scale = (1.0 + self.normal(out_rows, 0.05)) / (73.6 * math.sqrt(cols))
        return [C.Tensor(name, C.Q8, out_rows, cols, C.pack_q8(q)),
                C.f32_tensor(name + ".scale", scale.astype(np.float32))]


# ---- vocabulary -----------------------------------------------------------------

ENGLISH = ["the", "and", "of", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on",
           "are", "with", "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "hello",
           "world", "speech", "model", "time", "people", "know", "think", "good", "right", "well"]
SUFFIXES = ["s", "ed", "ing", "er", "ly", "'s", "n't", "est", "ion", "al"]
OTHER = ["der", "die", "und", "que", "les", "est", "una", "per", "что", "это", "się", "és", "för",
         "ή", "και", "ja", "на", "pour", "mit", "già"]
PUNCTUATION = ".,?!;:"


def vocabulary(size, rng, multilingual=False):
    """Pieces, types and the punctuation text: "<unk>" (unknown) first, then
    punctuation, word-start pieces, continuations, letters, filled up with
    generated pieces."""
    pieces, types = ["<unk>"], [2]
    base = [c for c in PUNCTUATION]
    base += [C.WORD_MARK + w for w in ENGLISH] + SUFFIXES
    if multilingual:
        base += [C.WORD_MARK + w for w in OTHER] + ["¿", "¡"]
    base += list("abcdefghijklmnopqrstuvwxyz") + [C.WORD_MARK]
    seen = set(pieces)
    letters = "abcdefghijklmnopqrstuvwxyzéäöüñç" if multilingual else "abcdefghijklmnopqrstuvwxyz"
    while len(pieces) < size:
        if base:
            p = base.pop(0)
        else:
            n = int(rng.integers(2, 7))
            p = "".join(letters[int(k)] for k in rng.integers(0, len(letters), n))
            if rng.random() < 0.6:
                p = C.WORD_MARK + p
        if p in seen:
            continue
        seen.add(p)
        pieces.append(p)
        types.append(1)
    return pieces[:size], types[:size], PUNCTUATION + ("¿¡" if multilingual else "")


# ---- transcription model ----------------------------------------------------------

def parakeet(preset="tiny", seed=1, name=None, token_rate=None, blank_bias=0.0, speech_bias=0.0,
             overrides=None, metadata=None):
    """Returns (params, tensors, vocab block, metadata block) of a "parakeet-tdt" model."""
    s = dict(PARAKEET[preset])
    s.update(overrides or {})
    w = Weights(seed)
    N, W, M, D, F = s["n_fft"], s["win_length"], s["n_mels"], s["d_model"], s["ff_dim"]
    B, K, V, H, J = s["sub_channels"], s["conv_kernel"], s["vocab"], s["pred_hidden"], s["joint_hidden"]
    durs = s["durations"]
    O = V + 1 + len(durs)
    O16 = (O + 15) // 16 * 16
    params = [("sample_rate", C.WHOLE, SAMPLE_RATE), ("n_fft", C.WHOLE, N), ("win_length", C.WHOLE, W),
              ("hop_length", C.WHOLE, s["hop_length"]), ("n_mels", C.WHOLE, M),
              ("preemph", C.NUMBER, 0.97), ("log_guard", C.NUMBER, 2.0 ** -24),
              ("norm_eps", C.NUMBER, 1e-5), ("n_layers", C.WHOLE, s["n_layers"]),
              ("d_model", C.WHOLE, D), ("n_heads", C.WHOLE, s["n_heads"]), ("ff_dim", C.WHOLE, F),
              ("conv_kernel", C.WHOLE, K), ("sub_channels", C.WHOLE, B), ("ln_eps", C.NUMBER, 1e-5),
              ("vocab", C.WHOLE, V), ("pred_hidden", C.WHOLE, H),
              ("pred_layers", C.WHOLE, s["pred_layers"]), ("joint_hidden", C.WHOLE, J),
              ("n_durations", C.WHOLE, len(durs)), ("max_symbols", C.WHOLE, s["max_symbols"])]
    params += [("dur%d" % i, C.WHOLE, d) for i, d in enumerate(durs)]

    cos_t, sin_t = twiddles(N)
    t = [C.f32_tensor("mel.fb", mel_filterbank(N, M)), C.f32_tensor("mel.window", hann(W, False)),
         C.f32_tensor("mel.fft.cos", cos_t), C.f32_tensor("mel.fft.sin", sin_t),
         C.f32_tensor("pos.freq", (10000.0 ** (-2.0 * np.arange(D // 2) / D)).astype(np.float32))]
    t += [C.f32_tensor("sub.conv0.w", w.normal((B, 9), 1 / 3)), C.f32_tensor("sub.conv0.b", w.normal(B, 0.02)),
          C.f32_tensor("sub.dw1.w", w.normal((B, 9), 1 / 3)), C.f32_tensor("sub.dw1.b", w.normal(B, 0.02))]
    t += w.q8("sub.pw1.w", B, B) + [C.f32_tensor("sub.pw1.b", w.normal(B, 0.02))]
    t += [C.f32_tensor("sub.dw2.w", w.normal((B, 9), 1 / 3)), C.f32_tensor("sub.dw2.b", w.normal(B, 0.02))]
    t += w.q8("sub.pw2.w", B, B) + [C.f32_tensor("sub.pw2.b", w.normal(B, 0.02))]
    t += w.q8("sub.out.w", D, B * (M // 8)) + [C.f32_tensor("sub.out.b", w.normal(D, 0.02))]
    for l in range(s["n_layers"]):
        p = "l%d." % l
        t += w.norm(p + "ff1.norm", D) + w.q8(p + "ff1.up", F, D) + w.q8(p + "ff1.down", D, F)
        t += w.norm(p + "att.norm", D)
        for m in ("q", "k", "v", "pos", "o"):
            t += w.q8(p + "att." + m, D, D)
        t += [C.f32_tensor(p + "att.bias_u", w.normal(D, 0.02)), C.f32_tensor(p + "att.bias_v", w.normal(D, 0.02))]
        t += w.norm(p + "conv.norm", D) + w.q8(p + "conv.pw1", 2 * D, D)
        t += [C.f32_tensor(p + "conv.dw", w.normal((D, K), 1 / math.sqrt(K))),
              C.f32_tensor(p + "conv.dw_b", w.normal(D, 0.02))]
        t += w.q8(p + "conv.pw2", D, D)
        t += w.norm(p + "ff2.norm", D) + w.q8(p + "ff2.up", F, D) + w.q8(p + "ff2.down", D, F)
        t += w.norm(p + "out.norm", D)
    t += [C.f32_tensor("dec.embed", w.normal((V + 1, H), 1.0))]
    for l in range(s["pred_layers"]):
        t += w.q8("dec.l%d.wx" % l, 4 * H, H) + w.q8("dec.l%d.wh" % l, 4 * H, H)
        t += [C.f32_tensor("dec.l%d.b" % l, w.normal(4 * H, 0.02))]
    t += w.q8("joint.enc.w", J, D) + [C.f32_tensor("joint.enc.b", w.normal(J, 0.02))]
    t += w.q8("joint.pred.w", J, H) + [C.f32_tensor("joint.pred.b", w.normal(J, 0.02))]
    out_w = w.q8("joint.out.w", O, J, pad_rows=O16)
    out_b = w.normal(O16, 0.02)
    out_b[O:] = 0.0
    if token_rate is not None:
        blank_bias += calibrate_blank(out_w, O, V, len(durs), s["hop_length"], token_rate, w.rng)
    out_b[V] += blank_bias
    if token_rate is not None and len(durs) > 1:
        # Steps of one frame, as speech mostly has: the duration of 1 (index 1) wins.
        out_b[V + 1 + 1] += 6.0
    t += out_w + [C.f32_tensor("joint.out.b", out_b)]
    t += vad_tensors(w, speech_bias)

    pieces, types, punct = vocabulary(V, w.rng, multilingual=V > 4096)
    meta = [("source", "vesmer synthetic model writer"), ("preset", preset), ("seed", str(seed))]
    meta += list((metadata or {}).items())
    return params, t, C.vocab_block(pieces, types, punct), C.metadata_block(meta)


def calibrate_blank(out_w, O, V, n_dur, hop, token_rate, rng):
    """Blank bias that makes the blank win the share of frames that leaves
    `token_rate` tokens per second, over joint hidden vectors shaped like the
    network's (ReLU of roughly unit normals)."""
    q = C.unpack_q8(out_w[0].data, out_w[0].rows, out_w[0].cols).astype(np.float32)
    scale = np.frombuffer(out_w[1].data, dtype=np.float32)
    wm = q[:O] * scale[:O, None]
    hidden = np.maximum(rng.standard_normal((2048, wm.shape[1])).astype(np.float32) * 1.2, 0)
    logits = hidden @ wm.T
    margin = logits[:, :V].max(axis=1) - logits[:, V]
    frames_per_second = SAMPLE_RATE / (hop * 8.0)
    blank_share = min(max(1.0 - token_rate / frames_per_second, 0.0), 0.999)
    return float(np.quantile(margin, blank_share))


def vad_tensors(w, speech_bias):
    """A voice-activity network that answers to loudness: non-negative
    convolutions carry the spectral magnitude through, the LSTM's cell gate
    saturates above about -50 dBFS RMS, and the head turns that into a speech
    probability (about 0.02 for silence and 0.97 for speech; `speech_bias` is
    added to the head's bias). The seed jitters every weight. Matrices are
    drawn as K x N and stored in 16-column panels; a convolution weight's row is
    tap * input channels + channel."""
    cos_t, sin_t = twiddles(256)
    t = [C.f32_tensor("vad.stft.window", hann(256, True)), C.f32_tensor("vad.fft.cos", cos_t),
         C.f32_tensor("vad.fft.sin", sin_t)]

    def jitter(shape, base):
        return (base * w.rng.uniform(0.5, 1.5, size=shape)).astype(np.float32)

    for i, (k, n) in enumerate([(387, 128), (384, 64), (192, 64), (192, 128)], 1):
        taps = 1 if i == 4 else 3  # the last layer sees one frame: only its middle tap meets data
        t += [C.panel_tensor("vad.conv%d.w" % i, jitter((k, n), 1.0 / (k // 3 * taps))),
              C.f32_tensor("vad.conv%d.b" % i, w.normal(n, 1e-3))]
    wx = w.normal((128, 512), 0.01)
    wx[:, 256:384] = jitter((128, 128), 160.0 / 128)     # cell gate: loudness
    b = np.zeros(512, dtype=np.float32)
    b[0:128], b[128:256], b[256:384], b[384:512] = 4.0, 0.0, -2.0, 4.0  # i, f, g, o
    t += [C.panel_tensor("vad.lstm.wx", wx),
          C.panel_tensor("vad.lstm.wh", w.normal((128, 512), 0.01)),
          C.f32_tensor("vad.lstm.b", b + w.normal(512, 0.01)),
          C.f32_tensor("vad.head.w", jitter(128, 8.0 / 128)),
          C.f32_tensor("vad.head.b", np.array([-4.0 + speech_bias], dtype=np.float32))]
    return t


def vad_probabilities(model, samples):
    """Speech probability per 512-sample block: a plain float64 numpy forward of
    the voice-activity network of a model read with container.read (a check of
    the writer's design, not a bit-exact reference)."""
    win = model.f32("vad.stft.window").astype(np.float64)
    convs = [(model.panels("vad.conv%d.w" % i).astype(np.float64), model.f32("vad.conv%d.b" % i), s)
             for i, s in ((1, 1), (2, 2), (3, 2), (4, 1))]
    wx, wh = model.panels("vad.lstm.wx"), model.panels("vad.lstm.wh")
    lb, hw, hb = model.f32("vad.lstm.b"), model.f32("vad.head.w"), model.f32("vad.head.b")[0]
    h, c, ctx = np.zeros(128), np.zeros(128), np.zeros(64)
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))
    out = []
    x = np.nan_to_num(np.asarray(samples, dtype=np.float64), nan=0.0, posinf=0.0, neginf=0.0)
    for start in range(0, len(x) - 511, 512):
        block = np.clip(x[start:start + 512], -1e6, 1e6)
        seq = np.concatenate([ctx, block])
        seq = np.concatenate([seq, seq[574 - np.arange(64)]])
        frames = np.stack([seq[o:o + 256] * win for o in (0, 128, 256, 384)])
        feat = np.abs(np.fft.rfft(frames, axis=1))
        for wm, bias, stride in convs:
            cin = feat.shape[1]
            padded = np.vstack([np.zeros(cin), feat, np.zeros(cin)])
            rows = []
            for t in range(0, feat.shape[0], stride):
                window = padded[t:t + 3].reshape(-1)
                rows.append(np.maximum(window @ wm + bias, 0.0))
            feat = np.stack(rows)
        g = feat[0] @ wx + lb + h @ wh
        c = sig(g[128:256]) * c + sig(g[0:128]) * np.tanh(g[256:384])
        h = sig(g[384:512]) * np.tanh(c)
        out.append(sig(np.maximum(h, 0.0) @ hw + hb))
        ctx = block[-64:]
    return np.array(out)


# ---- diarization model ----------------------------------------------------------

def sortformer(preset="tiny", seed=1, name=None, overrides=None, metadata=None):
    """Returns (params, tensors, vocab block (empty), metadata block) of a "sortformer" model."""
    s = dict(SORTFORMER[preset])
    s.update(overrides or {})
    w = Weights(seed)
    N, M, D, F, P, U = s["n_fft"], s["n_mels"], s["d_model"], s["ff_dim"], s["proj_dim"], s["upsample"]
    S = (s["n_spk"] + 15) // 16 * 16
    theta = 10000.0
    whole = ["n_fft", "win_length", "hop_length", "n_mels"]
    params = [("sample_rate", C.WHOLE, SAMPLE_RATE)] + [(k, C.WHOLE, s[k]) for k in whole]
    params += [("preemph", C.NUMBER, 0.97), ("log_guard", C.NUMBER, 2.0 ** -24),
               ("n_layers", C.WHOLE, s["n_layers"]), ("d_model", C.WHOLE, D),
               ("n_heads", C.WHOLE, s["n_heads"]), ("ff_dim", C.WHOLE, F), ("ln_eps", C.NUMBER, 1e-5),
               ("rope_theta", C.NUMBER, theta), ("stack", C.WHOLE, s["stack"]), ("proj_dim", C.WHOLE, P),
               ("upsample", C.WHOLE, U), ("n_spk", C.WHOLE, s["n_spk"])]
    params += [(k, C.WHOLE, s[k]) for k in ("chunk_len", "chunk_left", "chunk_right", "fifo_len",
                                            "cache_len", "update_period", "sil_frames")]
    params += [("score_threshold", C.NUMBER, 0.25), ("boost_latest", C.NUMBER, 0.05),
               ("strong_boost", C.NUMBER, 0.75), ("weak_boost", C.NUMBER, 1.5),
               ("min_pos_scores", C.NUMBER, 0.5)]
    half = D // s["n_heads"] // 2
    rope = np.array([np.float32(theta ** (-i / half)) for i in range(half)], dtype=np.float32)
    cos_t, sin_t = twiddles(N)
    t = [C.f32_tensor("mel.fb", mel_filterbank(N, M)), C.f32_tensor("mel.window", hann(s["win_length"], False)),
         C.f32_tensor("mel.fft.cos", cos_t), C.f32_tensor("mel.fft.sin", sin_t),
         C.f32_tensor("rope.freq", rope)]
    t += w.q8("stack", D, M * s["stack"]) + w.norm("embed_norm", D)
    for l in range(s["n_layers"]):
        p = "l%d." % l
        t += w.norm(p + "att.norm", D)
        for m in ("q", "k", "v", "o"):
            t += w.q8(p + "att." + m, D, D)
        t += [C.f32_tensor(p + "att.o.b", w.normal(D, 0.02))]
        t += w.norm(p + "ff.norm", D)
        t += w.q8(p + "ff.up", F, D) + [C.f32_tensor(p + "ff.up.b", w.normal(F, 0.02))]
        t += w.q8(p + "ff.down", D, F) + [C.f32_tensor(p + "ff.down.b", w.normal(D, 0.02))]
    t += w.norm("final_norm", D)
    t += w.q8("proj", P, D) + [C.f32_tensor("proj.b", w.normal(P, 0.02))]
    t += w.q8("up", U * P, 3 * P) + [C.f32_tensor("up.b", w.normal(U * P, 0.02))]
    t += w.q8("head.hidden", P, P) + [C.f32_tensor("head.hidden.b", w.normal(P, 0.02))]
    head_b = w.normal(S, 0.02)
    head_b[s["n_spk"]:] = 0.0
    t += w.q8("head.out", s["n_spk"], P, pad_rows=S) + [C.f32_tensor("head.out.b", head_b)]
    t += [C.f32_tensor("sil", w.normal(D, 0.1))]
    meta = [("source", "vesmer synthetic model writer"), ("preset", preset), ("seed", str(seed))]
    meta += list((metadata or {}).items())
    return params, t, b"", C.metadata_block(meta)


ARCHITECTURES = {"parakeet-tdt": (PARAKEET, parakeet), "sortformer": (SORTFORMER, sortformer)}
