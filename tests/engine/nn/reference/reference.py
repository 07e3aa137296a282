"""An independent PyTorch reference of the transcription numerics.

Written from the definitions of each step, not from the engine's code: the
log-mel front end, the Conformer encoder (front end, relative-position
attention, convolution module, feed-forwards) and the greedy
token-and-duration decoder. The int8 block quantization of activations is
emulated exactly (scale = max|x| / 127 in f32, values rounded half to even);
integer dot products are exact, the rest runs in float64 and is rounded to
f32 wherever the engine stores a value, so only accumulation order differs.
"""
import math
from fractions import Fraction

import numpy as np
import torch

F32 = torch.float32
F64 = torch.float64


def f32(x):
    return x.to(F32)


# ---- int8 blocks ------------------------------------------------------------

def quantize(x, block):
    """(int8 values as float64, f32 scales) of f32 rows x (rows x cols)."""
    x = f32(x)
    rows, cols = x.shape
    nb = cols // block
    xb = x.reshape(rows, nb, block)
    bad = torch.isnan(xb).any(-1)
    m = torch.nan_to_num(xb, nan=0.0).abs().amax(-1)
    bad = bad | torch.isinf(m) | (m < 2.0 ** -121)
    safe = torch.where(bad, torch.ones_like(m), m)
    scale = torch.where(bad, torch.zeros_like(m), safe / 127.0)
    inv = (torch.tensor(127.0, dtype=F32) / safe)[..., None]
    q = torch.round(torch.nan_to_num(xb, nan=0.0) * inv)
    q = torch.where(bad[..., None], torch.zeros_like(q), q)
    return q.reshape(rows, cols).to(F64), scale


class Weight:
    def __init__(self, model, name):
        q, s = model.q8(name)
        self.q = torch.from_numpy(q.astype(np.float64))
        self.s = torch.from_numpy(s.astype(np.float32))

    def __call__(self, x, block, bias=None, residual=None):
        """scale[o] x sum over blocks (activation scale x integer dot) (+ bias) (+ residual)."""
        aq, ascale = quantize(x, block)
        rows, cols = aq.shape
        nb = cols // block
        dots = torch.einsum("tnb,rnb->trn", aq.reshape(rows, nb, block),
                            self.q.reshape(-1, nb, block))
        acc = f32((dots * ascale.to(F64)[:, None, :]).sum(-1))
        out = acc * self.s[None, :]
        if bias is not None:
            out = out + bias[None, :]
        if residual is not None:
            out = out + residual
        return out


# ---- element steps -------------------------------------------------------------

def layer_norm(x, w, b, eps):
    x = x.to(F64)
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return f32((x - mu) / torch.sqrt(var + float(eps)) * w.to(F64) + b.to(F64))


def silu(x):
    x = x.to(F64)
    return f32(x * torch.sigmoid(x))


def sigmoid(x):
    return torch.sigmoid(x.to(F64))


def clean_samples(samples):
    """The samples as f32, each non-finite one as 0 and the rest within +-1e6."""
    x = torch.from_numpy(np.asarray(samples, dtype=np.float32))
    return torch.where(torch.isfinite(x), x, torch.zeros_like(x)).clamp(-1e6, 1e6)


# ---- the engine's scalar exponential and sigmoid, to the bit --------------------

def _nearest_f32(q):
    """The float32 nearest the exact rational q, ties to the even one."""
    x = np.float32(float(q))
    best = None
    for c in (np.nextafter(x, np.float32(-np.inf)), x, np.nextafter(x, np.float32(np.inf))):
        d = abs(Fraction(float(c)) - q)
        if best is None or d < best[0] or (d == best[0] and int(c.view(np.uint32)) & 1 == 0):
            best = (d, c)
    return best[1]


def fma(x, y, z):
    """x * y + z of float32 values with one rounding (exact rationals, then nearest)."""
    x, y, z = np.float32(x), np.float32(y), np.float32(z)
    q = Fraction(float(x)) * Fraction(float(y)) + Fraction(float(z))
    if q == 0:  # an exact zero is -0 only when both terms are
        negative = np.signbit(z) and (x == 0 or y == 0) and np.signbit(x) != np.signbit(y)
        return np.float32(-0.0 if negative else 0.0)
    return _nearest_f32(q)


def expf(x):
    """The engine's exponential by its definition: clamp to [-87, 88], n = rint(x log2 e),
    the remainder in two fma steps, a degree-6 polynomial in fma steps, times 2^n."""
    x = np.float32(x)
    if not x > -87:
        x = np.float32(-87)
    if not x < 88:
        x = np.float32(88)
    n = np.rint(x * np.float32(1.44269502))
    r = fma(n, -0.693147182, x)
    r = fma(n, 1.90465421e-09, r)
    p = fma(0.00138368458, r, 0.00837481581)
    for k in (0.0416682251, 0.166664198, 0.499999911, 1.0, 1.0):
        p = fma(p, r, k)
    return p * np.float32(2.0 ** int(n))


def sigmoid_f32(v):
    """1 / (expf(-v) + 1), each operation rounded to float32."""
    return np.float32(1) / (expf(-np.float32(v)) + np.float32(1))


# ---- the model ---------------------------------------------------------------------

class Reference:
    def __init__(self, model):
        self.m = model
        p = model.params
        self.p = p
        t = lambda name: torch.from_numpy(model.f32(name))
        self.t = t
        self.W = lambda name: Weight(model, name)
        self.D, self.H = p["d_model"], p["n_heads"]
        self.V = p["vocab"]
        self.durations = [p["dur%d" % i] for i in range(p["n_durations"])]

    # log-mel ----------------------------------------------------------------
    def mel(self, samples):
        p, t = self.p, self.t
        N, hop, M = p["n_fft"], p["hop_length"], p["n_mels"]
        S = len(samples)
        T = S // hop
        if T == 0:
            return torch.zeros((0, M), dtype=F32)
        x = clean_samples(samples)
        pre = torch.tensor(p["preemph"], dtype=F32)
        y = x.clone()
        y[1:] = x[1:] - pre * x[:-1]
        buf = torch.zeros(T * hop + N, dtype=F32)
        n = min(S, T * hop + N // 2)
        buf[N // 2:N // 2 + n] = y[:n]
        win = torch.zeros(N, dtype=F32)
        wl = p["win_length"]
        win[(N - wl) // 2:(N - wl) // 2 + wl] = t("mel.window")
        idx = torch.arange(T)[:, None] * hop + torch.arange(N)[None, :]
        frames = f32(buf[idx] * win[None, :]).to(F64)
        spec = torch.fft.rfft(frames, dim=-1)
        power = spec.real ** 2 + spec.imag ** 2
        energy = f32(power @ t("mel.fb").to(F64).T)
        guarded = energy + torch.tensor(p["log_guard"], dtype=F32)
        logmel = f32(torch.log(guarded.to(F64)))
        v = logmel.to(F64)
        mu = v.mean(0)
        sigma = v.std(0, unbiased=True) if T > 1 else torch.zeros(M, dtype=F64)
        eps = torch.tensor(p["norm_eps"], dtype=F32)
        return (logmel - f32(mu)[None, :]) / (f32(sigma) + eps)[None, :]

    # subsampling -------------------------------------------------------------
    def conv3x3(self, x, w, b, depthwise):
        """x: (channels, rows, cols) f32; stride 2, padding 1."""
        C = w.shape[0]
        k = w.reshape(C, 1, 3, 3).to(F64)
        y = torch.nn.functional.conv2d(x[None].to(F64), k, b.to(F64), stride=2, padding=1,
                                       groups=C if depthwise else 1)
        return f32(y[0])

    def pointwise(self, x, name):
        C, R, W = x.shape
        rows = x.permute(1, 2, 0).reshape(R * W, C)
        out = self.W(name + ".w")(rows, 32, self.t(name + ".b"))
        return torch.relu(out).reshape(R, W, C).permute(2, 0, 1)

    def subsample(self, feats):
        t = self.t
        img = feats[None]  # one channel: (1, T0, M)
        a = torch.relu(self.conv3x3(img, t("sub.conv0.w"), t("sub.conv0.b"), False))
        a = self.conv3x3(a, t("sub.dw1.w"), t("sub.dw1.b"), True)
        a = self.pointwise(a, "sub.pw1")
        a = self.conv3x3(a, t("sub.dw2.w"), t("sub.dw2.b"), True)
        a = self.pointwise(a, "sub.pw2")
        C, T, W = a.shape
        rows = a.permute(1, 2, 0).reshape(T, W * C)
        return self.W("sub.out.w")(rows, 32, t("sub.out.b"))

    # encoder layers -------------------------------------------------------
    def positions(self, T):
        p = (T - 1 - torch.arange(2 * T - 1, dtype=F64))[:, None]
        f = self.t("pos.freq").to(F64)[None, :]
        pe = torch.empty((2 * T - 1, self.D), dtype=F64)
        pe[:, 0::2] = torch.sin(p * f)
        pe[:, 1::2] = torch.cos(p * f)
        return f32(pe)

    def feed_forward(self, x, pre):
        t = self.t
        h = self.W(pre + ".up")(layer_norm(x, t(pre + ".norm.w"), t(pre + ".norm.b"), self.p["ln_eps"]), 32)
        return self.W(pre + ".down")(silu(h), 32, residual=x)

    def attention(self, x, pre, pe):
        t, D, H = self.t, self.D, self.H
        dh = D // H
        T = x.shape[0]
        ln = layer_norm(x, t(pre + "norm.w"), t(pre + "norm.b"), self.p["ln_eps"])
        q = self.W(pre + "q")(ln, 32)
        k = self.W(pre + "k")(ln, 32)
        v = self.W(pre + "v")(ln, 32)
        pp = self.W(pre + "pos")(pe, 32)
        qu = (q + t(pre + "bias_u")[None, :]).reshape(T, H, dh).transpose(0, 1)
        qv = (q + t(pre + "bias_v")[None, :]).reshape(T, H, dh).transpose(0, 1)
        kh = k.reshape(T, H, dh).transpose(0, 1)
        vh = v.reshape(T, H, dh).transpose(0, 1)
        ph = pp.reshape(2 * T - 1, H, dh).transpose(0, 1)
        content = f32(qu.to(F64) @ kh.to(F64).transpose(1, 2))           # H, T, T
        position = f32(qv.to(F64) @ ph.to(F64).transpose(1, 2))          # H, T, 2T-1
        # query i, key j: relative distance i - j sits at position row T - 1 - i + j
        rel = (T - 1 - torch.arange(T)[:, None] + torch.arange(T)[None, :])
        score = content + torch.gather(position, 2, rel[None].expand(H, T, T))
        scale = torch.tensor(1.0 / math.sqrt(dh), dtype=F32)
        prob = f32(torch.softmax(f32(score * scale).to(F64), dim=-1))
        out = f32(prob.to(F64) @ vh.to(F64))                             # H, T, dh
        out = out.transpose(0, 1).reshape(T, D)
        return self.W(pre + "o")(out, 32, residual=x)

    def convolution(self, x, pre):
        t, D = self.t, self.D
        K = self.p["conv_kernel"]
        ln = layer_norm(x, t(pre + "norm.w"), t(pre + "norm.b"), self.p["ln_eps"])
        u = self.W(pre + "pw1")(ln, 32)
        g = f32(u[:, :D].to(F64) * sigmoid(u[:, D:]))
        w = t(pre + "dw").to(F64).reshape(D, 1, K)
        y = torch.nn.functional.conv1d(g.T[None].to(F64), w, t(pre + "dw_b").to(F64),
                                       padding=K // 2, groups=D)[0].T
        y = silu(f32(y))
        return self.W(pre + "pw2")(y, 32, residual=x)

    def layer(self, x, l, pe):
        t = self.t
        pre = "l%d." % l
        x = self.feed_forward(x, pre + "ff1")
        x = self.attention(x, pre + "att.", pe)
        x = self.convolution(x, pre + "conv.")
        x = self.feed_forward(x, pre + "ff2")
        return layer_norm(x, t(pre + "out.norm.w"), t(pre + "out.norm.b"), self.p["ln_eps"])

    def joint_input(self, x):
        return self.W("joint.enc.w")(x, self.D, self.t("joint.enc.b"))

    # decoder -----------------------------------------------------------------
    def decode(self, enc):
        """Greedy token-and-duration search; returns (tokens, [(frame, logits)])."""
        p, t = self.p, self.t
        V, Hd, L = self.V, p["pred_hidden"], p["pred_layers"]
        embed = t("dec.embed")
        wx = [self.W("dec.l%d.wx" % l) for l in range(L)]
        wh = [self.W("dec.l%d.wh" % l) for l in range(L)]
        bl = [t("dec.l%d.b" % l) for l in range(L)]
        wp, bp = self.W("joint.pred.w"), t("joint.pred.b")
        wo, bo = self.W("joint.out.w"), t("joint.out.b")
        h = [torch.zeros((1, Hd), dtype=F32) for _ in range(L)]
        c = [torch.zeros((1, Hd), dtype=F32) for _ in range(L)]

        def predict(piece):
            x = embed[piece][None]
            for l in range(L):
                gates = wx[l](x, Hd, bl[l])
                gates = wh[l](h[l], Hd, residual=gates)
                i, f, g, o = gates.to(F64).split(Hd, dim=1)
                c[l] = f32(torch.sigmoid(f) * c[l].to(F64) + torch.sigmoid(i) * torch.tanh(g))
                h[l] = f32(torch.sigmoid(o) * torch.tanh(c[l].to(F64)))
                x = h[l]
            return wp(x, Hd, bp)

        T = enc.shape[0]
        n_out = V + 1 + len(self.durations)
        pred = predict(V)
        tokens, seen = [], []
        f, e, last = 0, 0, -1
        while f < T:
            hidden = torch.relu(enc[f][None] + pred)
            logits = wo(hidden, hidden.shape[1], bo)[0, :n_out]
            seen.append((f, logits))
            k = int(torch.argmax(logits[:V + 1]))   # the first maximum
            d = int(torch.argmax(logits[V + 1:])) if len(self.durations) > 1 else 0
            u = self.durations[d]
            m = f + (1 if k == V and u == 0 else u)
            if k == V:
                f = m
                continue
            tokens.append((k, f, u))
            pred = predict(k)
            e = e + 1 if last == f else 1
            if m == f and e >= p["max_symbols"]:
                m += 1
            last = f
            f = m
        return tokens, seen


# ---- the diarizer network ------------------------------------------------------------

def gelu(x):
    x = x.to(F64)
    return f32(x * (1.0 + torch.erf(x / math.sqrt(2.0))) / 2.0)


class DiarizerReference:
    """The Sortformer network over one sequence, from its definition: stacked
    log-mel rows to embeddings, pre-norm transformer layers with rotary
    attention over every row, projection, up-sampling over rows t-1, t, t+1,
    and the speaker head."""

    def __init__(self, model):
        self.m = model
        p = model.params
        self.p = p
        self.t = lambda name: torch.from_numpy(model.f32(name))
        self.W = lambda name: Weight(model, name)
        self.D, self.H, self.n = p["d_model"], p["n_heads"], p["n_spk"]

    def mel(self, samples, first_frame, count):
        """Unnormalised log-mel of frames first_frame .. +count, centred, of
        the pre-emphasised stream (samples cleaned as the engine does)."""
        p, t = self.p, self.t
        N, hop = p["n_fft"], p["hop_length"]
        x = clean_samples(samples)
        y = x.clone()
        y[1:] = x[1:] - torch.tensor(p["preemph"], dtype=F32) * x[:-1]
        pad = torch.zeros(N // 2 + (first_frame + count) * hop + N, dtype=F32)
        n = min(len(y), pad.numel() - N // 2)
        pad[N // 2:N // 2 + n] = y[:n]
        win = torch.zeros(N, dtype=F32)
        wl = p["win_length"]
        win[(N - wl) // 2:(N - wl) // 2 + wl] = t("mel.window")
        idx = (first_frame + torch.arange(count))[:, None] * hop + torch.arange(N)[None, :]
        frames = f32(pad[idx] * win[None, :]).to(F64)
        spec = torch.fft.rfft(frames, dim=-1)
        power = spec.real ** 2 + spec.imag ** 2
        energy = f32(power @ t("mel.fb").to(F64).T)
        return f32(torch.log((energy + torch.tensor(p["log_guard"], dtype=F32)).to(F64)))

    def embed(self, feat_rows):
        return self.W("stack")(feat_rows, 32)

    def rotary(self, x):
        T = x.shape[0]
        h = self.D // self.H
        freq = self.t("rope.freq").to(F64)
        ang = torch.arange(T, dtype=F64)[:, None] * freq[None, :]
        c, s = f32(torch.cos(ang)), f32(torch.sin(ang))
        xh = x.reshape(T, self.H, h)
        a, b = xh[..., :h // 2], xh[..., h // 2:]
        c, s = c[:, None, :], s[:, None, :]
        return torch.cat([f32(a * c) - f32(b * s), f32(a * s) + f32(b * c)], -1).reshape(T, self.D)

    def layer(self, x, l):
        t, D, H = self.t, self.D, self.H
        h = D // H
        T = x.shape[0]
        pre = "l%d." % l
        eps = self.p["ln_eps"]
        ln = layer_norm(x, t(pre + "att.norm.w"), t(pre + "att.norm.b"), eps)
        q = self.rotary(self.W(pre + "att.q")(ln, 32))
        k = self.rotary(self.W(pre + "att.k")(ln, 32))
        v = self.W(pre + "att.v")(ln, 32)
        qh, kh, vh = (z.reshape(T, H, h).transpose(0, 1).to(F64) for z in (q, k, v))
        score = f32(qh @ kh.transpose(1, 2))
        scale = torch.tensor(1.0 / math.sqrt(h), dtype=F32)
        prob = f32(torch.softmax(f32(score * scale).to(F64), dim=-1))
        out = f32(prob.to(F64) @ vh).transpose(0, 1).reshape(T, D)
        x = self.W(pre + "att.o")(out, 32, t(pre + "att.o.b"), residual=x)
        ln = layer_norm(x, t(pre + "ff.norm.w"), t(pre + "ff.norm.b"), eps)
        hid = gelu(self.W(pre + "ff.up")(ln, 32, t(pre + "ff.up.b")))
        return self.W(pre + "ff.down")(hid, 32, t(pre + "ff.down.b"), residual=x)

    def proj(self, x):
        t = self.t
        ln = layer_norm(x, t("final_norm.w"), t("final_norm.b"), self.p["ln_eps"])
        return self.W("proj")(ln, 32, t("proj.b"))

    def up(self, y):
        T, P = y.shape
        z = torch.zeros((T + 2, P), dtype=F32)
        z[1:T + 1] = y
        cat = torch.cat([z[:-2], z[1:-1], z[2:]], 1)  # zero rows quantize to zero scales
        return torch.relu(self.W("up")(cat, 32, self.t("up.b"))).reshape(T * self.p["upsample"], P)

    def logits(self, z):
        t = self.t
        hid = torch.relu(self.W("head.hidden")(z, 32, t("head.hidden.b")))
        return self.W("head.out")(hid, 32, t("head.out.b"))

    def probs(self, o):
        return f32(torch.sigmoid(o[:, :self.n].to(F64)))


# ---- the voice-activity network ---------------------------------------------------

class VadReference:
    """The voice-activity network from its definition: per block of 512
    samples, 64 samples of context before it and 64 reflected after it,
    magnitudes of four 256-point windowed frames, four ReLU convolutions over
    frames (kernel 3, zero padding 1, strides 1, 2, 2, 1), an LSTM of 128
    units and a sigmoid head over max(h, 0). Products and sums run in float64
    and are rounded to f32 wherever the engine stores a value."""

    BLOCK, CONTEXT = 512, 64

    def __init__(self, model):
        self.m = model
        self.t = lambda name: torch.from_numpy(model.f32(name))
        self.w = lambda name: torch.from_numpy(model.panels(name))  # K x N

    def blocks(self, samples):
        """The samples as blocks (the last partial one zero-padded), cleaned."""
        x = clean_samples(samples)
        n = (len(x) + self.BLOCK - 1) // self.BLOCK
        padded = torch.zeros(n * self.BLOCK, dtype=F32)
        padded[:len(x)] = x
        return padded.reshape(n, self.BLOCK)

    def magnitudes(self, samples):
        """(blocks x 4) rows of 129 magnitudes."""
        b = self.blocks(samples)
        n = b.shape[0]
        context = torch.cat([torch.zeros((1, self.CONTEXT), dtype=F32), b[:-1, -self.CONTEXT:]])
        seq = torch.cat([context, b], 1)                                    # n x 576
        seq = torch.cat([seq, seq[:, 574 - torch.arange(self.CONTEXT)]], 1)  # n x 640
        idx = torch.tensor([0, 128, 256, 384])[:, None] + torch.arange(256)[None, :]
        frames = f32(seq[:, idx] * self.t("vad.stft.window")[None, None, :]).to(F64)
        spec = torch.fft.rfft(frames, dim=-1)
        power = f32(spec.real ** 2 + spec.imag ** 2)
        return f32(torch.sqrt(power.to(F64))).reshape(n * 4, 129)

    def conv(self, x, i, frames, stride):
        """Layer i over rows of `frames` frames per block (x: rows x channels)."""
        C = x.shape[1]
        n = x.shape[0] // frames
        z = torch.zeros((n, frames + 2, C), dtype=F64)
        z[:, 1:-1] = x.reshape(n, frames, C).to(F64)
        out_frames = (frames - 1) // stride + 1
        cols = torch.stack([z[:, f * stride:f * stride + 3].reshape(n, 3 * C)
                            for f in range(out_frames)], 1)
        y = cols @ self.w("vad.conv%d.w" % i).to(F64) + self.t("vad.conv%d.b" % i).to(F64)
        return f32(torch.relu(y)).reshape(n * out_frames, -1)

    def conv1(self, mags):
        return self.conv(mags, 1, 4, 1)

    def conv2(self, c1):
        return self.conv(c1, 2, 4, 2)

    def conv3(self, c2):
        return self.conv(c2, 3, 2, 2)

    def conv4(self, c3):
        return self.conv(c3, 4, 1, 1)

    def gates(self, c4):
        return f32(c4.to(F64) @ self.w("vad.lstm.wx").to(F64) + self.t("vad.lstm.b").to(F64))

    def step(self, gates, h, c):
        """One block of the recurrent part from its input gates: (h, c, probability)."""
        g = gates.to(F64) + h.to(F64) @ self.w("vad.lstm.wh").to(F64)
        g = f32(g)
        i, f, cell, o = g.to(F64).split(128)
        c = f32(torch.sigmoid(f) * c.to(F64) + torch.sigmoid(i) * torch.tanh(cell))
        h = f32(torch.sigmoid(o) * torch.tanh(c.to(F64)))
        return h, c, torch.tensor(self.head(h.numpy()), dtype=F32)

    def head(self, h):
        """The probability from one hidden state: max(h, 0) times the head weights
        summed in order, each step one fused multiply-add, plus the bias, then the
        sigmoid. Float32 throughout, so it is exact to the bit."""
        acc = np.float32(0)
        for hj, wj in zip(np.asarray(h, dtype=np.float32), self.m.f32("vad.head.w")):
            acc = fma(hj if hj > 0 else np.float32(0), wj, acc)
        return sigmoid_f32(acc + self.m.f32("vad.head.b")[0])

    def probabilities(self, samples):
        """The whole network on the reference's own values."""
        g = self.gates(self.conv4(self.conv3(self.conv2(self.conv1(self.magnitudes(samples))))))
        h, c = torch.zeros(128, dtype=F32), torch.zeros(128, dtype=F32)
        out = []
        for row in g:
            h, c, p = self.step(row, h, c)
            out.append(p)
        return torch.stack(out) if out else torch.zeros(0, dtype=F32)
