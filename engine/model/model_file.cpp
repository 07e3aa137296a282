// Opening a .vsf model file and its structural checks. A model file is outside
// input: every field is checked before it is used, sizes with arithmetic that
// cannot wrap, and nothing is read outside the file's copy in memory.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "model/model.h"
#include "platform/platform.h"

// Opening maps a file, lets a callback judge the header's first fields, and hands the mapping to a
// model object that owns it until vs_model_free. vs_check_header makes the full structural pass:
// header fields, then the layout of the regions, then what the params, vocabulary, metadata and
// tensor table hold. The order matters, because each step reads through offsets and counts that
// earlier steps have bounded. Those checks return 0 for a pass and -1 after writing one message,
// stopping at the first failure, while the two small string tests return 1 for a pass.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file format is little-endian");

namespace {

// Tensor table fields used by the checks, in table order.
struct TensorEntry {
    // Points into the file's bytes, not at a copy; it is stored only after vs_fixed_string_ok has
    // passed the field, so it can be used as a C string.
    const char* name;
    uint64_t offset;
    uint64_t bytes;
};

}  // namespace

// A null buffer or zero length drops the message, so callers report without testing whether the
// text is wanted.
extern "C" void vs_set_error(char* errbuf, size_t errlen, const char* fmt, ...) {
    if (!errbuf || !errlen) return;
    va_list ap;
    va_start(ap, fmt);
    vs_vformat(errbuf, errlen, fmt, ap);
    va_end(ap);
}

// Passes a field that holds at least one character, then a NUL, then zeros to its full width. With
// width 4, "ab\0\0" passes, while "abcd", "ab\0x" and a field that starts with NUL fail. After a
// pass, strcmp on the field stops inside it.
extern "C" int vs_fixed_string_ok(const void* field, size_t width) {
    const uint8_t* p = static_cast<const uint8_t*>(field);
    const void* nul = memchr(p, 0, width);
    if (!nul || nul == p) return 0;
    for (const uint8_t* q = static_cast<const uint8_t*>(nul); q < p + width; ++q)
        if (*q) return 0;
    return 1;
}

// Decodes each character and rejects a wrong lead byte, a cut-off sequence, an overlong form, a
// surrogate or a value above U+10FFFF. Empty input passes, and so does a NUL byte, which is why
// vs_check_vocab looks for NUL separately.
extern "C" int vs_utf8_valid(const void* bytes, size_t length) {
    const uint8_t* s = static_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < length) {
        uint8_t c = s[i];
        uint32_t cp;
        size_t more;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC0 && c <= 0xDF) {
            cp = c & 0x1F;
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            more = 2;
        } else if (c >= 0xF0 && c <= 0xF7) {
            cp = c & 0x07;
            more = 3;
        } else {
            // Bytes 0x80 to 0xBF only continue a character and 0xF8 to 0xFF never occur, so
            // neither can lead one.
            return 0;
        }
        // i is below length here, so the subtraction cannot wrap, and the loop below stays inside
        // the input.
        if (length - i - 1 < more) return 0;
        for (size_t k = 1; k <= more; ++k) {
            uint8_t d = s[i + k];
            if ((d & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest value that needs each count of continuation bytes; slot 0 is not reached
        // because ASCII has already continued. C1 BF decodes to 0x7F, below 0x80, and is refused
        // as overlong; ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, past
        // the last code point.
        static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        i += more + 1;
    }
    return 1;
}

// The block is a piece count, n + 1 offsets, n type bytes, the joined text, a four-byte
// punctuation length and the punctuation. Each part is measured against the bytes left before it
// is read.
extern "C" int vs_check_vocab(const void* block, size_t size, char* errbuf, size_t errlen) {
    const uint8_t* b = static_cast<const uint8_t*>(block);
    if (size < 4) {
        vs_set_error(errbuf, errlen, "the vocabulary is shorter than its count");
        return -1;
    }
    uint32_t n = vs_rd32(b);
    if (n < 1 || n > VS_MAX_PIECES) {
        vs_set_error(errbuf, errlen, "a vocabulary of %u pieces", n);
        return -1;
    }
    // The 64-bit constant keeps the sum from wrapping: 4 + 4(n + 1) + n, so 3 pieces need 23
    // bytes.
    uint64_t tables = 5ull * n + 8;  // count, n + 1 offsets, n types
    if (size < tables) {
        vs_set_error(errbuf, errlen, "the vocabulary's tables run past its end");
        return -1;
    }
    const uint8_t* offsets = b + 4;
    const uint8_t* types = offsets + 4ull * (n + 1);
    if (vs_rd32(offsets) != 0) {
        vs_set_error(errbuf, errlen, "the vocabulary's first offset is not 0");
        return -1;
    }
    // With a first offset of 0 and no step backward, each offset lies between 0 and the last one,
    // so testing the last against the block bounds all pieces. Equal neighbours are allowed and
    // make an empty piece.
    for (uint32_t i = 0; i < n; ++i) {
        if (vs_rd32(offsets + 4ull * (i + 1)) < vs_rd32(offsets + 4ull * i)) {
            vs_set_error(errbuf, errlen, "the vocabulary's offsets go backward at piece %u", i);
            return -1;
        }
    }
    uint64_t text_size = vs_rd32(offsets + 4ull * n);
    uint64_t left = size - tables;
    // The extra 4 bytes are the punctuation length read after the text; text_size is 64 bits wide,
    // so adding them cannot wrap.
    if (left < text_size + 4) {
        vs_set_error(errbuf, errlen, "the vocabulary's text runs past its end");
        return -1;
    }
    const uint8_t* text = types + n;
    for (uint32_t i = 0; i < n; ++i) {
        if (types[i] < 1 || types[i] > 5) {
            vs_set_error(errbuf, errlen, "piece %u has type %u", i, types[i]);
            return -1;
        }
        uint32_t start = vs_rd32(offsets + 4ull * i), end = vs_rd32(offsets + 4ull * (i + 1));
        if (!vs_utf8_valid(text + start, end - start) || memchr(text + start, 0, end - start)) {
            vs_set_error(errbuf, errlen, "piece %u is not UTF-8 text", i);
            return -1;
        }
    }
    uint64_t punct_len = vs_rd32(text + text_size);
    uint64_t rest = left - text_size - 4;
    // The length must match exactly, so no stray bytes can follow. A 40-byte block with 3 pieces
    // and 10 bytes of text leaves 40 - 23 - 10 - 4 = 3, and the length must say 3.
    if (punct_len != rest) {
        vs_set_error(errbuf, errlen, "the vocabulary's punctuation is %llu bytes where %llu are left",
                     (unsigned long long)punct_len, (unsigned long long)rest);
        return -1;
    }
    const uint8_t* punct = text + text_size + 4;
    if (!vs_utf8_valid(punct, punct_len) || memchr(punct, 0, punct_len)) {
        vs_set_error(errbuf, errlen, "the punctuation is not UTF-8 text");
        return -1;
    }
    return 0;
}

// Walks NUL-terminated strings that alternate key and value, using the parity of the count to tell
// which is next. "a\0b\0" is one pair; "a\0" alone ends on an odd count and fails. A value may be
// empty, a key may not, and a region of size 0 passes.
static int check_metadata(const uint8_t* m, uint64_t size, char* errbuf, size_t errlen) {
    uint64_t pos = 0, strings = 0;
    while (pos < size) {
        const uint8_t* nul = static_cast<const uint8_t*>(memchr(m + pos, 0, size - pos));
        if (!nul) {
            vs_set_error(errbuf, errlen, "the metadata's last string is not terminated");
            return -1;
        }
        uint64_t len = (uint64_t)(nul - (m + pos));
        if (strings % 2 == 0 && len == 0) {
            vs_set_error(errbuf, errlen, "an empty metadata key");
            return -1;
        }
        if (!vs_utf8_valid(m + pos, len)) {
            vs_set_error(errbuf, errlen, "a metadata string is not UTF-8");
            return -1;
        }
        ++strings;
        pos += len + 1;
    }
    if (strings % 2) {
        vs_set_error(errbuf, errlen, "a metadata key with no value");
        return -1;
    }
    return 0;
}

// Expects a count of at least 1 and a table already known to lie inside the file. The first pass
// checks each entry alone and records it; the later passes compare entries for overlap and
// repeated names.
static int check_tensors(const uint8_t* f, size_t size, uint32_t count, uint64_t table,
                         uint64_t data_offset, char* errbuf, size_t errlen) {
    TensorEntry* entries = static_cast<TensorEntry*>(malloc(sizeof(TensorEntry) * count));
    uint32_t* order = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * count));
    // Starts as failure, so any jump to done frees both arrays and returns -1; only reaching the
    // end sets 0.
    int rc = -1;
    if (!entries || !order) {
        vs_set_error(errbuf, errlen, "out of memory");
        goto done;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = f + table + (uint64_t)VS_TENSOR_BYTES * i;
        const char* name = reinterpret_cast<const char*>(e);
        if (!vs_fixed_string_ok(e, 48)) {
            vs_set_error(errbuf, errlen, "tensor %u: the name is empty or not terminated", i);
            goto done;
        }
        uint32_t type = vs_rd32(e + 48), dims = vs_rd32(e + 52), rows = vs_rd32(e + 56), cols = vs_rd32(e + 60);
        uint64_t offset = vs_rd64(e + 64), bytes = vs_rd64(e + 72);
        if (type > 1) {
            vs_set_error(errbuf, errlen, "tensor %s: type %u", name, type);
            goto done;
        }
        // A one-dimensional tensor must store 1 as its column count, so rows times cols is the
        // element count for both shapes.
        if ((dims != 1 && dims != 2) || rows == 0 || cols == 0 || (dims == 1 && cols != 1)) {
            vs_set_error(errbuf, errlen, "tensor %s: shape %ux%u in %u dimensions", name, rows, cols,
                         dims);
            goto done;
        }
        if (offset % 64 || offset < data_offset) {
            vs_set_error(errbuf, errlen, "tensor %s: offset %llu is misaligned or inside the tables",
                         name, (unsigned long long)offset);
            goto done;
        }
        // The first comparison must come first: it keeps size - offset from wrapping in the
        // second.
        if (offset > size || bytes > size - offset) {
            vs_set_error(errbuf, errlen, "tensor %s runs past the end of the file", name);
            goto done;
        }
        // rows * cols < 2^64; times 4 may not be, but then it exceeds any byte count here.
        uint64_t elements = (uint64_t)rows * cols;
        // Holds the two bits that the shift by 2 would lose. For 2^31 x 2^31 floats, elements is
        // 2^62 and want wraps to 0, but want_hi is 1 and the entry is refused. An ordinary 3 x 4
        // float tensor gives 0 here and wants 48 bytes; the other type takes one byte per element.
        uint64_t want_hi = type == VS_TENSOR_F32 ? elements >> 62 : 0;
        uint64_t want = type == VS_TENSOR_F32 ? elements << 2 : elements;
        if (want_hi || want != bytes) {
            vs_set_error(errbuf, errlen, "tensor %s: %llu bytes for %ux%u", name,
                         (unsigned long long)bytes, rows, cols);
            goto done;
        }
        for (int k = 80; k < 96; ++k) {
            if (e[k]) {
                vs_set_error(errbuf, errlen, "tensor %s: reserved bytes are not zero", name);
                goto done;
            }
        }
        entries[i] = {name, offset, bytes};
    }
    // Stable insertion sort of the indexes by offset.
    for (uint32_t i = 0; i < count; ++i) {
        // Offsets 128, 64, 192 end as order 1, 0, 2; the entries themselves stay in table order.
        uint32_t v = i, j = i;
        while (j > 0 && entries[order[j - 1]].offset > entries[v].offset) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = v;
    }
    // Once sorted, comparing neighbours is enough, and the subtraction cannot wrap. Tensors may
    // touch: 64 bytes at offset 64, then one at 128, passes. Two at the same offset always fail,
    // since a checked tensor has at least one byte.
    for (uint32_t i = 1; i < count; ++i) {
        const TensorEntry& a = entries[order[i - 1]];
        const TensorEntry& b = entries[order[i]];
        if (b.offset - a.offset < a.bytes) {
            vs_set_error(errbuf, errlen, "tensors %s and %s overlap", a.name, b.name);
            goto done;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
            if (strcmp(entries[i].name, entries[j].name) == 0) {
                vs_set_error(errbuf, errlen, "tensor %s appears twice", entries[i].name);
                goto done;
            }
        }
    }
    rc = 0;
done:
    free(entries);
    free(order);
    return rc;
}

// The checks that need no more than the header and the file's size, in their order, so
// that the file they refuse (a video named as a model) is refused before it is read.
// Reads the header only when `size` holds one.
static int check_header_start(const uint8_t* f, size_t size, char* errbuf, size_t errlen) {
    // Must come before any read of f. The size is that of the whole file, even when f holds only
    // its head.
    if (size < VS_HEADER_BYTES) {
        vs_set_error(errbuf, errlen, "%zu bytes is shorter than a header", size);
        return -1;
    }
    if (size > VS_MAX_FILE_BYTES) {
        vs_set_error(errbuf, errlen, "%zu bytes is larger than any model file", size);
        return -1;
    }
    uint32_t magic = vs_rd32(f);
    if (magic != VS_MAGIC) {
        vs_set_error(errbuf, errlen, "not a vesmer model file (magic %08x)", magic);
        return -1;
    }
    uint32_t version = vs_rd32(f + 4);
    if (version != VS_VERSION) {
        vs_set_error(errbuf, errlen, "model file version %u; this build reads %u", version,
                     VS_VERSION);
        return -1;
    }
    uint64_t file_size = vs_rd64(f + 168);
    // Exact equality refuses both a truncated file and one with bytes added at the end.
    if (file_size != size) {
        vs_set_error(errbuf, errlen, "the header says %llu bytes and there are %zu",
                     (unsigned long long)file_size, size);
        return -1;
    }
    return 0;
}

// Adapts check_header_start to the callback vs_map_file takes. The head's own length is not
// needed, because the file size is what gets compared with the header length before a byte is
// read.
static int check_file_head(const void* head, size_t, uint64_t file_size, char* err,
                           size_t err_size) {
    return check_header_start(static_cast<const uint8_t*>(head), (size_t)file_size, err, err_size);
}

// Needs the whole file in bytes, not only the header, since it follows the offsets into every
// region. The regions must lie back to back in a fixed order, so each stored offset has just one
// acceptable value.
extern "C" int vs_check_header(const void* bytes, size_t size, char* errbuf, size_t errlen) {
    const uint8_t* f = static_cast<const uint8_t*>(bytes);
    if (!f || !size) {
        vs_set_error(errbuf, errlen, "no model bytes");
        return -1;
    }
    if (check_header_start(f, size, errbuf, errlen)) return -1;
    const char* arch = reinterpret_cast<const char*>(f + 8);
    // The width test runs first so that strcmp cannot run past the 32-byte field.
    bool transcriber = vs_fixed_string_ok(arch, 32) && strcmp(arch, "parakeet-tdt") == 0;
    bool diarizer = vs_fixed_string_ok(arch, 32) && strcmp(arch, "sortformer") == 0;
    if (!transcriber && !diarizer) {
        vs_set_error(errbuf, errlen, "the architecture is neither parakeet-tdt nor sortformer");
        return -1;
    }
    if (!vs_fixed_string_ok(f + 40, 64)) {
        vs_set_error(errbuf, errlen, "the model's name is empty or not terminated");
        return -1;
    }
    for (size_t i = 208; i < 256; ++i) {
        if (f[i]) {
            vs_set_error(errbuf, errlen, "reserved header byte %zu is not zero", i - 208);
            return -1;
        }
    }
    // Both counts are bounded before they are multiplied into table sizes below.
    uint32_t params = vs_rd32(f + 104), tensors = vs_rd32(f + 108);
    if (params < 1 || params > VS_MAX_PARAMS) {
        vs_set_error(errbuf, errlen, "%u params", params);
        return -1;
    }
    if (tensors < 1 || tensors > VS_MAX_TENSORS) {
        vs_set_error(errbuf, errlen, "%u tensors", tensors);
        return -1;
    }
    uint64_t param_offset = vs_rd64(f + 112), tensor_offset = vs_rd64(f + 120);
    if (param_offset != VS_HEADER_BYTES) {
        vs_set_error(errbuf, errlen, "the params do not follow the header");
        return -1;
    }
    if (tensor_offset != VS_HEADER_BYTES + (uint64_t)VS_PARAM_BYTES * params) {
        vs_set_error(errbuf, errlen, "the tensor table does not follow the params");
        return -1;
    }
    uint64_t tables_end = tensor_offset + (uint64_t)VS_TENSOR_BYTES * tensors;
    uint64_t vocab_offset = vs_rd64(f + 128), vocab_size = vs_rd64(f + 136);
    // This also bounds the param and tensor tables, which end exactly at vocab_offset. Testing the
    // offset before subtracting keeps size - vocab_offset from wrapping.
    if (vocab_offset != tables_end || vocab_offset > size || vocab_size > size - vocab_offset) {
        vs_set_error(errbuf, errlen, "the vocabulary is misplaced or runs past the end of the file");
        return -1;
    }
    uint64_t vocab_end = vocab_offset + vocab_size;
    uint64_t meta_offset = vs_rd64(f + 144), meta_size = vs_rd64(f + 152);
    // meta_offset equals vocab_end, which is already known to be within size, so this subtraction
    // cannot wrap either.
    if (meta_offset != vocab_end || meta_size > size - meta_offset) {
        vs_set_error(errbuf, errlen, "the metadata is misplaced or runs past the end of the file");
        return -1;
    }
    uint64_t meta_end = meta_offset + meta_size;
    uint64_t data_offset = vs_rd64(f + 160);
    // Rounds up to a multiple of 64: tables ending at 130 put the data at 192, and those ending at
    // 128 leave it at 128. Rounding can pass the end of the file, so the size test has to precede
    // the padding loop's reads.
    if (data_offset != ((meta_end + 63) & ~63ull) || data_offset > size) {
        vs_set_error(errbuf, errlen, "the tensor data does not start after the tables");
        return -1;
    }
    for (uint64_t i = meta_end; i < data_offset; ++i) {
        if (f[i]) {
            vs_set_error(errbuf, errlen, "padding byte %llu is not zero", (unsigned long long)i);
            return -1;
        }
    }
    for (uint32_t i = 0; i < params; ++i) {
        const uint8_t* e = f + param_offset + (uint64_t)VS_PARAM_BYTES * i;
        const char* key = reinterpret_cast<const char*>(e);
        if (!vs_fixed_string_ok(e, 32)) {
            vs_set_error(errbuf, errlen, "param %u: the key is empty or not terminated", i);
            return -1;
        }
        uint32_t kind = vs_rd32(e + 32);
        if (kind > 2) {
            vs_set_error(errbuf, errlen, "param %s: kind %u", key, kind);
            return -1;
        }
        // Earlier keys have already passed the fixed-string test, so strcmp ends inside both
        // fields.
        for (uint32_t j = 0; j < i; ++j) {
            if (strcmp(key, reinterpret_cast<const char*>(f + param_offset +
                                                          (uint64_t)VS_PARAM_BYTES * j)) == 0) {
                vs_set_error(errbuf, errlen, "param %s appears twice", key);
                return -1;
            }
        }
    }
    // Only a transcriber carries a vocabulary; for a diarizer the region must be empty, which puts
    // the metadata directly after the tensor table.
    if (transcriber) {
        if (vs_check_vocab(f + vocab_offset, vocab_size, errbuf, errlen)) return -1;
    } else if (vocab_size) {
        vs_set_error(errbuf, errlen, "a diarizer's file with a vocabulary");
        return -1;
    }
    if (check_metadata(f + meta_offset, meta_size, errbuf, errlen)) return -1;
    return check_tensors(f, size, tensors, tensor_offset, data_offset, errbuf, errlen);
}

extern "C" vs_model* vs_model_open(const char* path, char* errbuf, size_t errlen) {
    // Each path below falls through to vs_qos_end, so an early return added here would leave the
    // saved state unrestored.
    vs_qos saved = vs_qos_begin();
    vs_model* model = nullptr;
    if (!path) {
        vs_set_error(errbuf, errlen, "no model path");
    } else {
        char msg[256] = {0};
        char backend_msg[160] = {0};
        uint64_t size = 0;
        const void* map = nullptr;
        // The backend is chosen before the file is touched, so a failure here leaves no mapping to
        // undo.
        if (!vs_backend_select(backend_msg, sizeof backend_msg)) {
            vs_set_error(errbuf, errlen, "%s", backend_msg);
        } else if (!(map = vs_map_file(path, &size, VS_HEADER_BYTES, check_file_head, msg,
                                       sizeof msg))) {
            vs_set_error(errbuf, errlen, "%s: %s", path, msg);
        } else if (!(model = static_cast<vs_model*>(calloc(1, sizeof(vs_model))))) {
            // No model exists yet to own the mapping, so it is released by hand; after the
            // assignments below, vs_model_free does it.
            vs_unmap_file(map, size);
            vs_set_error(errbuf, errlen, "%s: out of memory", path);
        } else {
            model->map = static_cast<const uint8_t*>(map);
            model->map_size = size;
            if (vs_model_bind(model, msg) != 0) {
                // The message is in a local array, so it can still be reported once the model is
                // gone.
                vs_model_free(model);
                model = nullptr;
                vs_set_error(errbuf, errlen, "%s: %s", path, msg);
            }
        }
    }
    vs_qos_end(saved);
    return model;
}

// Accepts null. The model's other resources are released while the mapping still exists, then the
// mapping, then the struct that records its address and size.
extern "C" void vs_model_free(vs_model* model) {
    if (!model) return;
    vs_model_release(model);
    if (model->map) vs_unmap_file(model->map, model->map_size);
    free(model);
}

extern "C" const char* vs_model_name(const vs_model* model) { return model->name; }

extern "C" uint32_t vs_model_sample_rate(const vs_model* model) {
    return model->features.sample_rate;
}

// Seconds of audio per output row. A transcriber's rows cover 8 feature frames, matching the three
// halvings in vs_asr_new: a hop of 160 at 16000 Hz gives 0.08. A diarizer's cover stack / upsample
// frames, divided as doubles so that a fraction survives.
extern "C" double vs_model_frame_seconds(const vs_model* model) {
    const vs_features& f = model->features;
    if (model->kind == VS_KIND_DIARIZER) {
        double per_row = (double)model->dia.stack / (double)model->dia.upsample;
        return (double)f.hop_length * per_row / (double)f.sample_rate;
    }
    return (double)f.hop_length * 8.0 / (double)f.sample_rate;
}
