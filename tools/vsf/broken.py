"""Damaged variants of a valid model file, one per kind of fault, for error tests.

Each function takes the bytes of a valid file and returns the damaged bytes;
WORK gives the shape overrides of a model whose parameters are in range but
would need absurd work memory.
"""
import struct

from . import container as C


def _table_entry(data, i):
    t_off = struct.unpack_from("<Q", data, 120)[0]
    return t_off + C.TENSOR * i


def short(data):
    return data[:255]


def truncated(data):
    return data[:-1]


def magic(data):
    return b"VSF\x02" + data[4:]


def version(data):
    return data[:4] + struct.pack("<I", 2) + data[8:]


def overlap(data):
    """The second tensor starts one byte-count short of the first one's end."""
    out = bytearray(data)
    first = struct.unpack_from("<Q", out, _table_entry(out, 0) + 64)[0]
    struct.pack_into("<Q", out, _table_entry(out, 1) + 64, first)
    return bytes(out)


def past_end(data):
    """The last tensor starts past the end of the file."""
    out = bytearray(data)
    n = struct.unpack_from("<I", out, 108)[0]
    struct.pack_into("<Q", out, _table_entry(out, n - 1) + 64, C.align(len(out)) + 64)
    return bytes(out)


def overflow(data):
    """A tensor whose offset plus byte count wraps past 2^64."""
    out = bytearray(data)
    e = _table_entry(out, 0)
    offset = struct.unpack_from("<Q", out, e + 64)[0]
    struct.pack_into("<Q", out, e + 72, (1 << 64) - offset + 64)
    return bytes(out)


def nan(data):
    """A NaN in element 3 of "mel.window"."""
    m = C.Model(data)
    off = m.entries["mel.window"][3]
    return data[:off + 12] + struct.pack("<I", 0x7FC00000) + data[off + 16:]


def bad_utf8(data):
    """The bytes C0 80 (an overlong NUL) at the start of the first piece of 2 or more bytes."""
    m = C.Model(data)
    v_off = struct.unpack_from("<Q", data, 128)[0]
    n = len(m.pieces)
    offs = struct.unpack_from("<%dI" % (n + 1), data, v_off + 4)
    text = v_off + 4 + 4 * (n + 1) + n
    i = next(i for i in range(n) if offs[i + 1] - offs[i] >= 2)
    at = text + offs[i]
    return data[:at] + b"\xC0\x80" + data[at + 2:]


def architecture(data):
    """An architecture this build does not know, as a later one's model would name it."""
    return data[:8] + b"whisper".ljust(32, b"\0") + data[40:]


BREAKS = {"short": short, "truncated": truncated, "magic": magic, "version": version,
          "architecture": architecture, "overlap": overlap, "past-end": past_end,
          "overflow": overflow, "nan": nan, "bad-utf8": bad_utf8}

# In range, yet 61,440 encoder frames of a 16,384-wide feed-forward layer per chunk.
WORK = {"parakeet-tdt": dict(hop_length=1, d_model=32, n_heads=2, ff_dim=16384),
        "sortformer": dict(cache_len=2048, fifo_len=2048, chunk_len=2048, chunk_left=512,
                           chunk_right=512, ff_dim=16384, upsample=64, proj_dim=32)}
