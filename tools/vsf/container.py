"""The .vsf file layout: write a model from its parts, read one back.

All integers are little-endian. Sections follow one another with no gaps:
256-byte header, parameter table (40 bytes an entry), tensor table (96 bytes an
entry), vocabulary block, metadata block, zero padding to a multiple of 64,
tensor data (each tensor at a multiple of 64).
"""
import io
import struct

import numpy as np

MAGIC = 0x01465356
VERSION = 1
HEADER = 256
PARAM = 40
TENSOR = 96
WHOLE, NUMBER = 0, 2
F32, Q8 = 0, 1
WORD_MARK = "\u2581"


def align(n, a=64):
    return (n + a - 1) // a * a


# ---- weight layouts ---------------------------------------------------------

def pack_q8(w):
    """R x Q int8 matrix -> bytes in panels of 16 rows, groups of 4 columns:
    byte (r, q) at (r//16)*16*Q + (q//4)*64 + (r%16)*4 + q%4."""
    w = np.ascontiguousarray(w, dtype=np.int8)
    r, q = w.shape
    assert r % 16 == 0 and q % 4 == 0
    return w.reshape(r // 16, 16, q // 4, 4).transpose(0, 2, 1, 3).tobytes()


def unpack_q8(data, r, q):
    a = np.frombuffer(data, dtype=np.int8).reshape(r // 16, q // 4, 16, 4)
    return a.transpose(0, 2, 1, 3).reshape(r, q).copy()


def quantize_rows(w):
    """f32 R x Q -> (int8 R x Q, f32 scale R): real weight = scale[r] * byte."""
    w = np.asarray(w, dtype=np.float32)
    peak = np.abs(w).max(axis=1)
    scale = np.where(peak > 0, peak / 127.0, 1.0).astype(np.float32)
    q = np.clip(np.rint(w / scale[:, None]), -127, 127).astype(np.int8)
    return q, scale


def pack_panels(m):
    """K x N f32 matrix (N a multiple of 16) -> N/16 panels, each K rows of 16 columns."""
    m = np.ascontiguousarray(m, dtype=np.float32)
    k, n = m.shape
    assert n % 16 == 0
    return m.reshape(k, n // 16, 16).transpose(1, 0, 2).copy()


def unpack_panels(p, k, n):
    return np.asarray(p, dtype=np.float32).reshape(n // 16, k, 16).transpose(1, 0, 2).reshape(k, n).copy()


# ---- vocabulary ---------------------------------------------------------------

def vocab_block(pieces, types, punctuation):
    texts = [p.encode("utf-8") for p in pieces]
    offsets = [0]
    for t in texts:
        offsets.append(offsets[-1] + len(t))
    punct = punctuation.encode("utf-8")
    return (struct.pack("<I", len(texts)) + struct.pack("<%dI" % len(offsets), *offsets) +
            bytes(types) + b"".join(texts) + struct.pack("<I", len(punct)) + punct)


def metadata_block(pairs):
    out = b""
    for k, v in pairs:
        out += k.encode("utf-8") + b"\0" + v.encode("utf-8") + b"\0"
    return out


# ---- whole files ------------------------------------------------------------

class Tensor:
    """One table entry: its name, type, shape and raw bytes (already laid out)."""

    def __init__(self, name, ttype, rows, cols, data, dims=None):
        self.name, self.type, self.rows, self.cols = name, ttype, rows, cols
        self.dims = dims if dims is not None else (1 if cols == 1 else 2)
        self.data = data


def f32_tensor(name, array):
    a = np.ascontiguousarray(array, dtype=np.float32)
    if a.ndim == 1:
        return Tensor(name, F32, a.shape[0], 1, a.tobytes())
    return Tensor(name, F32, a.shape[0], a.shape[1], a.tobytes())


def panel_tensor(name, matrix):
    """An f32 K x N weight stored in 16-column panels; the table keeps K x N."""
    k, n = matrix.shape
    return Tensor(name, F32, k, n, pack_panels(matrix).tobytes())


def q8_tensors(name, w):
    """A real-valued R x Q weight as its q8 tensor and companion "<name>.scale"."""
    q, scale = quantize_rows(w)
    r, c = q.shape
    return [Tensor(name, Q8, r, c, pack_q8(q)), f32_tensor(name + ".scale", scale)]


def build(arch, name, params, tensors, vocab=b"", metadata=b"", reserved=b""):
    """Returns the bytes of a file. params: [(key, kind, value)]; tensors: [Tensor]."""
    out = io.BytesIO()
    write(out, arch, name, params, tensors, vocab, metadata, reserved)
    return out.getvalue()


def write(f, arch, name, params, tensors, vocab=b"", metadata=b"", reserved=b""):
    """Writes a file to the binary stream f, tensor by tensor."""
    p_off = HEADER
    t_off = p_off + PARAM * len(params)
    v_off = t_off + TENSOR * len(tensors)
    m_off = v_off + len(vocab)
    d_off = align(m_off + len(metadata))
    offsets, pos = [], d_off
    for t in tensors:
        offsets.append(pos)
        pos = align(pos + len(t.data))
    size = offsets[-1] + len(tensors[-1].data) if tensors else d_off
    out = bytearray(d_off)
    hdr = struct.pack("<II32s64sIIQQQQQQQQ", MAGIC, VERSION, arch.encode(), name.encode("utf-8"),
                      len(params), len(tensors), p_off, t_off, v_off, len(vocab), m_off,
                      len(metadata), d_off, size)
    out[0:len(hdr)] = hdr
    out[176:176 + len(reserved)] = reserved
    for i, (key, kind, value) in enumerate(params):
        raw = struct.pack("<f", value) if kind == NUMBER else struct.pack("<I", value & 0xFFFFFFFF)
        out[p_off + PARAM * i:p_off + PARAM * (i + 1)] = struct.pack("<32sI", key.encode(), kind) + raw
    for i, t in enumerate(tensors):
        e = struct.pack("<48sIIIIQQ16x", t.name.encode(), t.type, t.dims, t.rows, t.cols,
                        offsets[i], len(t.data))
        out[t_off + TENSOR * i:t_off + TENSOR * (i + 1)] = e
    out[v_off:v_off + len(vocab)] = vocab
    out[m_off:m_off + len(metadata)] = metadata
    f.write(out)
    pos = d_off
    for i, t in enumerate(tensors):
        f.write(b"\0" * (offsets[i] - pos))
        f.write(t.data)
        pos = offsets[i] + len(t.data)


def _cstr(b):
    return b.split(b"\0", 1)[0].decode("utf-8", "replace")


class Model:
    """A file read back: header fields, params, raw tensor entries, vocabulary, metadata."""

    def __init__(self, data):
        self.data = data
        (magic, version, arch, name, n_params, n_tensors, p_off, t_off, v_off, v_size, m_off, m_size,
         d_off, size) = struct.unpack_from("<II32s64sIIQQQQQQQQ", data, 0)
        if magic != MAGIC:
            raise ValueError("not a vesmer model file")
        self.arch, self.name = _cstr(arch), _cstr(name)
        self.params = {}
        for i in range(n_params):
            key, kind, raw = struct.unpack_from("<32sI4s", data, p_off + PARAM * i)
            value = struct.unpack("<f", raw)[0] if kind == NUMBER else struct.unpack("<I", raw)[0]
            self.params[_cstr(key)] = value
        self.entries = {}
        for i in range(n_tensors):
            nm, ttype, dims, rows, cols, off, nbytes = struct.unpack_from("<48sIIIIQQ", data, t_off + TENSOR * i)
            self.entries[_cstr(nm)] = (ttype, rows, cols, off, nbytes)
        self.pieces, self.types, self.punctuation = [], [], ""
        if v_size:
            n = struct.unpack_from("<I", data, v_off)[0]
            offs = struct.unpack_from("<%dI" % (n + 1), data, v_off + 4)
            t0 = v_off + 4 + 4 * (n + 1)
            self.types = list(data[t0:t0 + n])
            text = t0 + n
            self.pieces = [data[text + offs[i]:text + offs[i + 1]].decode("utf-8") for i in range(n)]
            plen = struct.unpack_from("<I", data, text + offs[n])[0]
            p0 = text + offs[n] + 4
            self.punctuation = data[p0:p0 + plen].decode("utf-8")
        strings = data[m_off:m_off + m_size].split(b"\0")[:-1]
        self.metadata = {strings[i].decode(): strings[i + 1].decode() for i in range(0, len(strings) - 1, 2)}

    def raw(self, name):
        ttype, rows, cols, off, nbytes = self.entries[name]
        return self.data[off:off + nbytes], ttype, rows, cols

    def f32(self, name):
        """An f32 tensor as stored: a vector, or a rows x cols matrix (panels not undone)."""
        data, ttype, rows, cols = self.raw(name)
        a = np.frombuffer(data, dtype=np.float32)
        return a.copy() if cols == 1 else a.reshape(rows, cols).copy()

    def panels(self, name):
        """An f32 matrix stored in 16-column panels, as its logical K x N matrix."""
        data, ttype, rows, cols = self.raw(name)
        return unpack_panels(np.frombuffer(data, dtype=np.float32), rows, cols)

    def q8(self, name):
        """A q8 weight as (int8 R x Q matrix, f32 scales R)."""
        data, ttype, rows, cols = self.raw(name)
        return unpack_q8(data, rows, cols), self.f32(name + ".scale")

    def weight(self, name):
        """A q8 weight as its real-valued R x Q matrix (scale[r] * byte)."""
        q, scale = self.q8(name)
        return q.astype(np.float32) * scale[:, None]


def read(path):
    with open(path, "rb") as f:
        return Model(f.read())
