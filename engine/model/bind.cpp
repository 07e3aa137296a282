// Binding: every parameter and tensor an architecture needs, found by name,
// checked for kind, range and shape, and recorded in the model. A file passes
// only when every entry in it is used.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "model/model.h"
#include "platform/platform.h"

namespace {


// Reads element i by copying its four bytes, so the load does not depend on the alignment of p.
float ldf(const float* p, uint64_t i) {
    float v;
    memcpy(&v, p + i, 4);
    return v;
}

// v & (v - 1) clears the lowest set bit, which leaves 0 for a power of two. Zero is ruled out
// first, as it would pass that test.
bool is_pow2(uint32_t v) { return v && !(v & (v - 1)); }

// The lookups read the mapped file through f, mark what they find as used and store results in m.
// Functions that return false have put the reason in err, so callers can chain them with && and
// stop at the first failure with its message intact.
struct Binder {
    vs_model* m;
    const uint8_t* f;
    char* err;  // 256 bytes
    // One flag per parameter, zero at the start. The matching flags for tensors live in m->used,
    // which must be allocated before a lookup.
    uint8_t param_used[VS_MAX_PARAMS];

    // A parameter record starts with its name; its kind is at byte 32 and its 4-byte value at byte
    // 36.
    const uint8_t* param(uint32_t i) const {
        return f + m->header.param_offset + (uint64_t)VS_PARAM_BYTES * i;
    }
    // A tensor record starts with its name, followed by the type at byte 48, dimensions at 52,
    // rows at 56, columns at 60 and the 8-byte data offset at 64.
    const uint8_t* tensor(uint32_t i) const {
        return f + m->header.tensor_offset + (uint64_t)VS_TENSOR_BYTES * i;
    }

    // The first match wins. A second entry with the same name stays unmarked, and unknown_entries
    // then rejects the file. Absence sets no error here, because transcriber also uses this to
    // test for an optional name.
    int find_param(const char* key) {
        for (uint32_t i = 0; i < m->header.param_count; ++i) {
            if (strcmp(reinterpret_cast<const char*>(param(i)), key) == 0) {
                param_used[i] = 1;
                return (int)i;
            }
        }
        return -1;
    }

    // Both bounds are inclusive, and dst is written only on success.
    bool whole(const char* key, uint32_t lo, uint32_t hi, uint32_t* dst) {
        int i = find_param(key);
        if (i < 0) {
            vs_set_error(err, 256, "no param %s", key);
            return false;
        }
        uint32_t kind = vs_rd32(param(i) + 32), v = vs_rd32(param(i) + 36);
        if (kind != VS_PARAM_WHOLE || v < lo || v > hi) {
            vs_set_error(err, 256, "param %s is not a whole number in [%u, %u]", key, lo, hi);
            return false;
        }
        *dst = v;
        return true;
    }

    bool number(const char* key, double lo, double hi, float* dst) {
        int i = find_param(key);
        if (i < 0) {
            vs_set_error(err, 256, "no param %s", key);
            return false;
        }
        uint32_t kind = vs_rd32(param(i) + 32);
        float v;
        memcpy(&v, param(i) + 36, 4);
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused.
        if (kind != VS_PARAM_NUMBER || !(v >= lo && v <= hi)) {
            vs_set_error(err, 256, "param %s is not a number in [%g, %g]", key, lo, hi);
            return false;
        }
        *dst = v;
        return true;
    }

    // Marks the tensor before its type and shape are checked; that does no harm, since a failed
    // check ends the binding.
    int find_tensor(const char* name) {
        for (uint32_t i = 0; i < m->header.tensor_count; ++i) {
            if (strcmp(reinterpret_cast<const char*>(tensor(i)), name) == 0) {
                m->used[i] = 1;
                return (int)i;
            }
        }
        vs_set_error(err, 256, "no tensor %s", name);
        return -1;
    }

    // Binds a float tensor of exactly the given shape. dst points into the mapped file, not to a
    // copy, so it is valid as long as the mapping is.
    bool f32(const char* name, uint32_t rows, uint32_t cols, const float** dst) {
        int i = find_tensor(name);
        if (i < 0) return false;
        const uint8_t* e = tensor(i);
        uint32_t type = vs_rd32(e + 48), dims = vs_rd32(e + 52), r = vs_rd32(e + 56), c = vs_rd32(e + 60);
        // A single column must be stored as one dimension and several columns must not: a bias of
        // D x 1 with two dimensions is refused.
        if (type != VS_TENSOR_F32 || r != rows || c != cols || (dims == 1) != (cols == 1)) {
            vs_set_error(err, 256, "tensor %s is %s %ux%u; the model's is f32 %ux%u", name,
                         type == VS_TENSOR_Q8 ? "q8" : "f32", r, c, rows, cols);
            return false;
        }
        const uint8_t* data = f + vs_rd64(e + 64);
        uint64_t n = (uint64_t)rows * cols;
        for (uint64_t k = 0; k < n; ++k) {
            // Without the sign bit, 0x7F7FFFFF is the largest finite float, and infinities and NaN
            // lie above it. Minus infinity, 0xFF800000, becomes 0x7F800000 and is caught.
            if ((vs_rd32(data + 4 * k) & 0x7FFFFFFFu) > 0x7F7FFFFFu) {
                vs_set_error(err, 256, "tensor %s: element %llu is not finite", name,
                             (unsigned long long)k);
                return false;
            }
        }
        *dst = reinterpret_cast<const float*>(data);
        return true;
    }

    // Binds an 8-bit matrix and its row scales, which are a separate float tensor. Rows are
    // outputs and columns inputs.
    bool q8(const char* name, uint32_t rows, uint32_t cols, vs_weight* dst) {
        int i = find_tensor(name);
        if (i < 0) return false;
        const uint8_t* e = tensor(i);
        uint32_t type = vs_rd32(e + 48), dims = vs_rd32(e + 52), r = vs_rd32(e + 56), c = vs_rd32(e + 60);
        if (type != VS_TENSOR_Q8 || dims != 2 || r != rows || c != cols) {
            vs_set_error(err, 256, "tensor %s is %s %ux%u; the model's is q8 %ux%u", name,
                         type == VS_TENSOR_Q8 ? "q8" : "f32", r, c, rows, cols);
            return false;
        }
        // The row rule matches the 16-row panels that weight_at indexes; a partial panel would
        // have no place in that layout.
        if (cols > VS_Q8_MAX_COLS || cols % 32 || rows % 16) {
            vs_set_error(err, 256,
                         "tensor %s: a q8 matrix is 16 rows by 32 columns at a time, and at most "
                         "%d columns",
                         name, (int)VS_Q8_MAX_COLS);
            return false;
        }
        // The scales are named after the matrix, as in "proj.scale". Looking them up through f32
        // checks that there is one finite scale per row and marks that tensor as used.
        char scale_name[64];
        vs_format(scale_name, sizeof scale_name, "%s.scale", name);
        const float* scale;
        if (!f32(scale_name, rows, 1, &scale)) return false;
        dst->data = reinterpret_cast<const int8_t*>(f + vs_rd64(e + 64));
        dst->scale = scale;
        dst->rows = rows;
        dst->cols = cols;
        return true;
    }

    // Per-layer names: "%u" replaced by the layer index.
    bool f32l(const char* fmt, uint32_t layer, uint32_t rows, uint32_t cols, const float** dst) {
        char name[48];
        vs_format(name, sizeof name, fmt, layer);
        return f32(name, rows, cols, dst);
    }
    bool q8l(const char* fmt, uint32_t layer, uint32_t rows, uint32_t cols, vs_weight* dst) {
        char name[48];
        vs_format(name, sizeof name, fmt, layer);
        return q8(name, rows, cols, dst);
    }

    // Compares the tables with cos and sin of 2 * pi * i / n for the first half turn. The sine
    // must be positive, since vs_ref_fft applies the minus sign itself. Run it after f32 has bound
    // both tables with n / 2 entries.
    bool twiddles(const char* what, const float* cos_t, const float* sin_t, uint32_t n) {
        for (uint32_t i = 0; i < n / 2; ++i) {
            double a = 2.0 * M_PI * (double)i / (double)n;
            if (fabs((double)ldf(cos_t, i) - cos(a)) > 1e-6 ||
                fabs((double)ldf(sin_t, i) - sin(a)) > 1e-6) {
                vs_set_error(err, 256, "%s: FFT twiddle %u is wrong", what, i);
                return false;
            }
        }
        return true;
    }

    // Returns false, as oom does, so that a caller can report and leave in one statement.
    bool shapes_fail() {
        vs_set_error(err, 256, "the model's shapes are not ones vesmer's kernels take");
        return false;
    }

    bool oom() {
        vs_set_error(err, 256, "out of memory");
        return false;
    }

    // Needs m->kind and the sizes read from the parameters, but no tensors. Both binders call it
    // before their tables and layers are allocated, so an oversized model is refused early.
    bool work_memory() {
        uint64_t bytes = vs_model_work_bytes(m);
        if (bytes > VS_MAX_WORK_BYTES) {
            vs_set_error(err, 256, "the model's shapes need %llu MiB of work memory, more than %llu",
                         (unsigned long long)(bytes >> 20), (unsigned long long)(VS_MAX_WORK_BYTES >> 20));
            return false;
        }
        return true;
    }

    // The order matters: win_length is bounded by n_fft, which must have been read by then. The
    // upper limit on n_fft also keeps the bit-reversal indices, below 2048, within 16 bits.
    bool front_end_params(vs_features* fe) {
        return whole("sample_rate", 16000, 16000, &fe->sample_rate) &&
               whole("n_fft", 64, 4096, &fe->n_fft) &&
               whole("win_length", 1, fe->n_fft, &fe->win_length) &&
               whole("hop_length", 1, 4096, &fe->hop_length) &&
               whole("n_mels", 8, 1024, &fe->n_mels) && number("preemph", 0, 1, &fe->preemph) &&
               number("log_guard", 1e-30, 1, &fe->log_guard);
    }

    // Binds the front end's tables and derives the ones the transform and the filter bank need.
    // n_fft must already be known to be a power of two. After a failure the allocated tables stay
    // in the model for vs_model_release.
    bool feature_tables(vs_features* fe) {
        uint32_t n = fe->n_fft, half = n / 2;
        // half + 1 columns, one for each power value that the transform puts out.
        if (!f32("mel.fb", fe->n_mels, half + 1, &fe->fb) ||
            !f32("mel.window", fe->win_length, 1, &fe->window) ||
            !f32("mel.fft.cos", half, 1, &fe->fft_cos) ||
            !f32("mel.fft.sin", half, 1, &fe->fft_sin) ||
            !twiddles("the features", fe->fft_cos, fe->fft_sin, n))
            return false;
        fe->padded_window = static_cast<float*>(calloc(n, sizeof(float)));
        fe->bit_reverse = static_cast<uint16_t*>(calloc(half, sizeof(uint16_t)));
        fe->band_first = static_cast<uint32_t*>(calloc(fe->n_mels, sizeof(uint32_t)));
        fe->band_count = static_cast<uint32_t*>(calloc(fe->n_mels, sizeof(uint32_t)));
        if (!fe->padded_window || !fe->bit_reverse || !fe->band_first || !fe->band_count)
            return oom();
        // Centres the window in the transform length. For n = 512 and a window of 400, at is 56,
        // and calloc has left zeros in 0 to 55 and 456 to 511.
        uint32_t at = (n - fe->win_length) / 2;
        for (uint32_t i = 0; i < fe->win_length; ++i) fe->padded_window[at + i] = ldf(fe->window, i);
        fill_bit_reverse(fe->bit_reverse, half);
        for (uint32_t b = 0; b < fe->n_mels; ++b) {
            const float* row = fe->fb + (uint64_t)b * (half + 1);
            // half + 1 is past the last bin and means that no nonzero weight has been seen yet.
            uint32_t first = half + 1, last = 0;
            for (uint32_t k = 0; k <= half; ++k) {
                if (ldf(row, k) != 0.0f) {
                    if (first > half) first = k;
                    last = k;
                }
            }
            // The band runs from its first to its last nonzero weight, with zeros in between
            // included: weights at bins 3 and 5 give first 3 and count 3. An all-zero row gets a
            // count of 0.
            fe->band_first[b] = first > half ? 0 : first;
            fe->band_count[b] = first > half ? 0 : last - first + 1;
        }
        // The plan borrows these pointers, some to the mapped file and some to the tables above,
        // so it must not outlive either.
        fe->plan = {n, fe->padded_window, fe->fft_cos, fe->fft_sin, fe->bit_reverse};
        return true;
    }

    // Mirrors the low bits of each index. With count = 8 there are 3 bits, so 1 (001) maps to 4
    // (100) and 3 (011) to 6 (110). count must be a power of two; for 1 the only entry is 0.
    static void fill_bit_reverse(uint16_t* table, uint32_t count) {
        uint32_t bits = 0;
        while ((1u << bits) < count) ++bits;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t r = 0;
            for (uint32_t b = 0; b < bits; ++b)
                if (i & (1u << b)) r |= 1u << (bits - 1 - b);
            table[i] = (uint16_t)r;
        }
    }

    // Has a meaning only after the binder has asked for everything it needs: whatever is still
    // unmarked then is an extra, misspelled or repeated entry.
    bool unknown_entries() {
        for (uint32_t i = 0; i < m->header.param_count; ++i) {
            if (!param_used[i]) {
                vs_set_error(err, 256, "param %s is not one this model has",
                             reinterpret_cast<const char*>(param(i)));
                return false;
            }
        }
        for (uint32_t i = 0; i < m->header.tensor_count; ++i) {
            if (!m->used[i]) {
                vs_set_error(err, 256, "tensor %s is not part of the model",
                             reinterpret_cast<const char*>(tensor(i)));
                return false;
            }
        }
        return true;
    }

    bool transcriber();
    bool encoder_layer(uint32_t l, vs_enc_layer* y);
    bool vad();
    bool diarizer();
};

// Reads the parameters, checks how they fit together, sizes the work memory, and only then binds
// tensors, whose expected shapes are computed from those parameters. The same file also carries
// the voice activity network and the vocabulary.
bool Binder::transcriber() {
    vs_features* fe = &m->features;
    vs_encoder* en = &m->encoder;
    vs_decoder* de = &m->decoder;
    m->kind = VS_KIND_TRANSCRIBER;
    if (!front_end_params(fe) || !number("norm_eps", 1e-30, 1, &fe->norm_eps) ||
        !whole("n_layers", 1, 256, &en->n_layers) || !whole("d_model", 32, 16384, &en->d_model) ||
        !whole("n_heads", 1, 256, &en->n_heads) || !whole("ff_dim", 32, 65536, &en->ff_dim) ||
        !whole("conv_kernel", 1, 63, &en->conv_kernel) ||
        !whole("sub_channels", 32, 4096, &en->sub_channels) ||
        !number("ln_eps", 1e-30, 1, &en->ln_eps) || !whole("vocab", 1, VS_MAX_PIECES, &de->vocab) ||
        !whole("pred_hidden", 32, 16384, &de->pred_hidden) ||
        !whole("pred_layers", 1, 16, &de->pred_layers) ||
        !whole("joint_hidden", 32, 16384, &de->joint_hidden) ||
        !whole("n_durations", 1, 16, &de->n_durations) ||
        !whole("max_symbols", 1, 1000, &de->max_symbols))
        return false;
    // The keys are dur0, dur1 and so on; n_durations was limited to 16 above, which bounds both
    // the key length and the entries written.
    for (uint32_t i = 0; i < de->n_durations; ++i) {
        char key[16];
        vs_format(key, sizeof key, "dur%u", i);
        if (!whole(key, 0, 1000, &de->durations[i])) return false;
    }
    uint32_t D = en->d_model, H = de->pred_hidden, J = de->joint_hidden, B = en->sub_channels;
    uint32_t M = fe->n_mels, F = en->ff_dim, V = de->vocab;
    // The multiples of 32 and 16 come from the rule in q8 for matrix shapes. The mel count must
    // divide by 8 because sub.out takes M / 8 values per channel, and an odd kernel has as many
    // taps before the centre as after it.
    if (!is_pow2(fe->n_fft) || M % 8 || D % 32 || F % 32 || B % 32 || H % 32 || J % 32 ||
        D % en->n_heads || (D / en->n_heads) % 16 || en->conv_kernel % 2 == 0)
        return shapes_fail();
    // The blank takes the index after the last vocabulary piece, which is why dec.embed has V + 1
    // rows.
    de->blank = V;
    de->joint_outputs = V + 1 + de->n_durations;
    // Rounded up to whole panels of 16 rows: with V = 1024 and 5 durations there are 1030 outputs
    // and 1040 rows. The joint.out tensors must be stored at the padded size.
    de->joint_rows = (de->joint_outputs + 15) / 16 * 16;
    if (!work_memory()) return false;
    // Only the presence of the parameter counts. Testing it ahead of the tensor lookups gives this
    // message rather than one about a tensor that was not found.
    if (find_param("encoder_coreml") >= 0) {
        vs_set_error(err, 256,
                     "a slim model file, whose encoder is an NPU's: it loads in a build with ANE=1 "
                     "or QNN=1");
        return false;
    }
    if (!feature_tables(fe)) return false;
    if (!f32("pos.freq", D / 2, 1, &en->pos_freq)) return false;
    // f32 has already refused infinities and NaN, so this range test is about sign and size.
    for (uint32_t i = 0; i < D / 2; ++i) {
        float v = ldf(en->pos_freq, i);
        if (!(v > 0.0f && v <= 1.0f)) {
            vs_set_error(err, 256, "pos.freq: element %u is not in (0, 1]", i);
            return false;
        }
    }
    // The 3x3 weights are B rows of 9, the order in which vs_ref_conv2d_s2 reads them. For M = 128
    // and B = 256, sub.out has 256 * 16 = 4096 input columns.
    if (!f32("sub.conv0.w", B, 9, &en->sub_conv0_w) || !f32("sub.conv0.b", B, 1, &en->sub_conv0_b) ||
        !f32("sub.dw1.w", B, 9, &en->sub_dw1_w) || !f32("sub.dw1.b", B, 1, &en->sub_dw1_b) ||
        !q8("sub.pw1.w", B, B, &en->sub_pw1) || !f32("sub.pw1.b", B, 1, &en->sub_pw1_b) ||
        !f32("sub.dw2.w", B, 9, &en->sub_dw2_w) || !f32("sub.dw2.b", B, 1, &en->sub_dw2_b) ||
        !q8("sub.pw2.w", B, B, &en->sub_pw2) || !f32("sub.pw2.b", B, 1, &en->sub_pw2_b) ||
        !q8("sub.out.w", D, B * (M / 8), &en->sub_out) || !f32("sub.out.b", D, 1, &en->sub_out_b))
        return false;
    // Zeroed and owned by the model. It is stored before it is filled, so vs_model_release can
    // free it if a layer fails to bind.
    en->layers = static_cast<vs_enc_layer*>(calloc(en->n_layers, sizeof(vs_enc_layer)));
    if (!en->layers) return oom();
    for (uint32_t l = 0; l < en->n_layers; ++l)
        if (!encoder_layer(l, &en->layers[l])) return false;
    if (!f32("dec.embed", V + 1, H, &de->embed)) return false;
    de->layers = static_cast<vs_pred_layer*>(calloc(de->pred_layers, sizeof(vs_pred_layer)));
    if (!de->layers) return oom();
    for (uint32_t l = 0; l < de->pred_layers; ++l) {
        vs_pred_layer* p = &de->layers[l];
        // 4 * H rows give the four blocks of H gate values that an LSTM cell takes. One bias
        // serves the sum of the input and the hidden product.
        if (!q8l("dec.l%u.wx", l, 4 * H, H, &p->wx) || !q8l("dec.l%u.wh", l, 4 * H, H, &p->wh) ||
            !f32l("dec.l%u.b", l, 4 * H, 1, &p->b))
            return false;
    }
    if (!q8("joint.enc.w", J, D, &de->joint_enc) || !f32("joint.enc.b", J, 1, &de->joint_enc_b) ||
        !q8("joint.pred.w", J, H, &de->joint_pred) || !f32("joint.pred.b", J, 1, &de->joint_pred_b) ||
        !q8("joint.out.w", de->joint_rows, J, &de->joint_out) ||
        !f32("joint.out.b", de->joint_rows, 1, &de->joint_out_b))
        return false;
    if (!vad()) return false;
    // The vocabulary section holds a count, count + 1 offsets, count type bytes, the text, the
    // length of the punctuation and the punctuation itself. For 3 pieces the offsets take bytes 4
    // to 19, the types 20 to 22, and the text starts at 23.
    const uint8_t* vb = f + m->header.vocab_offset;
    uint32_t count = vs_rd32(vb);
    if (count != V) {
        vs_set_error(err, 256, "%u pieces for a vocabulary of %u", count, V);
        return false;
    }
    vs_vocab* vo = &m->vocab;
    vo->count = count;
    vo->offsets = reinterpret_cast<const uint32_t*>(vb + 4);
    vo->types = vb + 4 + 4ull * (count + 1);
    vo->text = reinterpret_cast<const char*>(vo->types + count);
    // The extra last offset is the end of the text, so it doubles as the text size.
    uint32_t text_size = vs_rd32(vb + 4 + 4ull * count);
    // The text can have any length, so this field may be unaligned and is read through vs_rd32.
    vo->punct_len = vs_rd32(reinterpret_cast<const uint8_t*>(vo->text) + text_size);
    vo->punct = vo->text + text_size + 4;
    // Runs last, once the fields of vo are set. A nonzero result is reported as a failed
    // allocation.
    if (vs_vocab_index(vo)) return oom();
    return true;
}

// Binds the tensors of layer l. D, F and K must have been read and checked before. conv.pw1 has 2
// * D outputs because a gated linear unit uses half of them as gates, and conv.dw has one row of K
// weights per channel, as vs_ref_dwconv_silu expects.
bool Binder::encoder_layer(uint32_t l, vs_enc_layer* y) {
    uint32_t D = m->encoder.d_model, F = m->encoder.ff_dim, K = m->encoder.conv_kernel;
    return f32l("l%u.ff1.norm.w", l, D, 1, &y->ff1_norm_w) &&
           f32l("l%u.ff1.norm.b", l, D, 1, &y->ff1_norm_b) &&
           q8l("l%u.ff1.up", l, F, D, &y->ff1_up) && q8l("l%u.ff1.down", l, D, F, &y->ff1_down) &&
           f32l("l%u.att.norm.w", l, D, 1, &y->att_norm_w) &&
           f32l("l%u.att.norm.b", l, D, 1, &y->att_norm_b) &&
           q8l("l%u.att.q", l, D, D, &y->att_q) && q8l("l%u.att.k", l, D, D, &y->att_k) &&
           q8l("l%u.att.v", l, D, D, &y->att_v) && q8l("l%u.att.pos", l, D, D, &y->att_pos) &&
           q8l("l%u.att.o", l, D, D, &y->att_o) &&
           f32l("l%u.att.bias_u", l, D, 1, &y->att_bias_u) &&
           f32l("l%u.att.bias_v", l, D, 1, &y->att_bias_v) &&
           f32l("l%u.conv.norm.w", l, D, 1, &y->conv_norm_w) &&
           f32l("l%u.conv.norm.b", l, D, 1, &y->conv_norm_b) &&
           q8l("l%u.conv.pw1", l, 2 * D, D, &y->conv_pw1) &&
           f32l("l%u.conv.dw", l, D, K, &y->conv_dw) &&
           f32l("l%u.conv.dw_b", l, D, 1, &y->conv_dw_b) &&
           q8l("l%u.conv.pw2", l, D, D, &y->conv_pw2) &&
           f32l("l%u.ff2.norm.w", l, D, 1, &y->ff2_norm_w) &&
           f32l("l%u.ff2.norm.b", l, D, 1, &y->ff2_norm_b) &&
           q8l("l%u.ff2.up", l, F, D, &y->ff2_up) && q8l("l%u.ff2.down", l, D, F, &y->ff2_down) &&
           f32l("l%u.out.norm.w", l, D, 1, &y->out_norm_w) &&
           f32l("l%u.out.norm.b", l, D, 1, &y->out_norm_b);
}

// This network has fixed sizes, so no parameters are read. Unlike the q8 matrices, its weights are
// stored as inputs by outputs: each bias has as many entries as its weight has columns. The rows
// of conv2 to conv4 are three times the previous layer's outputs: 3 * 128 = 384, then 3 * 64 =
// 192.
bool Binder::vad() {
    vs_vad_net* v = &m->vad;
    if (!f32("vad.stft.window", 256, 1, &v->window) || !f32("vad.fft.cos", 128, 1, &v->fft_cos) ||
        !f32("vad.fft.sin", 128, 1, &v->fft_sin) || !f32("vad.conv1.w", 387, 128, &v->conv1_w) ||
        !f32("vad.conv1.b", 128, 1, &v->conv1_b) || !f32("vad.conv2.w", 384, 64, &v->conv2_w) ||
        !f32("vad.conv2.b", 64, 1, &v->conv2_b) || !f32("vad.conv3.w", 192, 64, &v->conv3_w) ||
        !f32("vad.conv3.b", 64, 1, &v->conv3_b) || !f32("vad.conv4.w", 192, 128, &v->conv4_w) ||
        !f32("vad.conv4.b", 128, 1, &v->conv4_b) || !f32("vad.lstm.wx", 128, 512, &v->lstm_wx) ||
        !f32("vad.lstm.wh", 128, 512, &v->lstm_wh) || !f32("vad.lstm.b", 512, 1, &v->lstm_b) ||
        !f32("vad.head.w", 128, 1, &v->head_w) || !f32("vad.head.b", 1, 1, &v->head_b) ||
        !twiddles("the VAD", v->fft_cos, v->fft_sin, VS_VAD_FFT))
        return false;
    for (uint32_t i = 0; i < VS_VAD_FFT; ++i) {
        // The periodic form of the window, divided by the length and not by the length less one:
        // it is 0 at the start, 0.5 at a quarter and 1 at the middle.
        double hann = 0.5 - 0.5 * cos(2.0 * M_PI * (double)i / (double)VS_VAD_FFT);
        if (fabs((double)ldf(v->window, i) - hann) > 1e-6) {
            vs_set_error(err, 256, "the VAD's window is not Hann at %u", i);
            return false;
        }
    }
    // The table is sized for half the length, since the transform packs two real samples into one
    // complex one.
    fill_bit_reverse(v->bit_reverse, VS_VAD_FFT / 2);
    v->plan = {VS_VAD_FFT, v->window, v->fft_cos, v->fft_sin, v->bit_reverse};
    return true;
}

// Follows the same order as transcriber: parameters, relations between them, work memory, tensors.
// The kind is set first because the work memory estimate depends on it.
bool Binder::diarizer() {
    vs_features* fe = &m->features;
    vs_dia_net* d = &m->dia;
    m->kind = VS_KIND_DIARIZER;
    if (!front_end_params(fe) || !whole("n_layers", 1, 256, &d->n_layers) ||
        !whole("d_model", 32, 16384, &d->d_model) || !whole("n_heads", 1, 256, &d->n_heads) ||
        !whole("ff_dim", 32, 65536, &d->ff_dim) || !number("ln_eps", 1e-30, 1, &d->ln_eps) ||
        !number("rope_theta", 2, 1e9, &d->rope_theta) || !whole("stack", 1, 64, &d->stack) ||
        !whole("proj_dim", 32, 16384, &d->proj_dim) || !whole("upsample", 1, 64, &d->upsample) ||
        !whole("n_spk", 1, 16, &d->n_spk) || !whole("chunk_len", 1, 2048, &d->chunk_len) ||
        !whole("chunk_left", 0, 512, &d->chunk_left) ||
        !whole("chunk_right", 0, 512, &d->chunk_right) ||
        !whole("fifo_len", 0, 2048, &d->fifo_len) || !whole("cache_len", 1, 2048, &d->cache_len) ||
        !whole("update_period", 1, 4096, &d->update_period) ||
        !whole("sil_frames", 0, 64, &d->sil_frames) ||
        !number("score_threshold", 1e-6, 1, &d->score_threshold) ||
        !number("boost_latest", 0, 100, &d->boost_latest) ||
        !number("strong_boost", 0, 100, &d->strong_boost) ||
        !number("weak_boost", 0, 100, &d->weak_boost) ||
        !number("min_pos_scores", 0, 1, &d->min_pos_scores))
        return false;
    uint32_t D = d->d_model, F = d->ff_dim, P = d->proj_dim, U = d->upsample;
    uint32_t M = fe->n_mels;
    // These keep each q8 matrix below to whole panels. stack * M is tested as a product because it
    // is the column count of the stacking matrix, so M alone need not be a multiple of 32.
    if (D % 32 || !is_pow2(fe->n_fft) || F % 32 || D % d->n_heads || (D / d->n_heads) % 16 ||
        P % 32 || (d->stack * M) % 32)
        return shapes_fail();
    // The samples behind one stacked row. Each row is later split into U rows, which must cover a
    // whole number of samples: a stack of 8 with a hop of 160 gives 1280, so U = 4 yields 320
    // samples each.
    uint32_t samples = d->stack * fe->hop_length;
    if (samples % U) {
        vs_set_error(err, 256, "an upsampling of %u that does not divide %u samples", U, samples);
        return false;
    }
    // Leaves room for the silence frames and at least one further frame per speaker: 4 speakers
    // with 3 silence frames need 16.
    if (d->cache_len < d->n_spk * (d->sil_frames + 1)) {
        vs_set_error(err, 256, "a speaker cache of %u frames for %u speakers and %u silence frames each",
                     d->cache_len, d->n_spk, d->sil_frames);
        return false;
    }
    // Rounded up to a whole panel, so 4 speakers use 16 rows. It has to be set before work_memory,
    // which counts it.
    d->n_spk16 = (d->n_spk + 15) / 16 * 16;
    if (!work_memory() || !feature_tables(fe)) return false;
    // One frequency per pair of values in a head. The head width was checked to be a multiple of
    // 16, so both divisions are exact.
    uint32_t half = D / d->n_heads / 2;
    if (!f32("rope.freq", half, 1, &d->rope_freq)) return false;
    for (uint32_t i = 0; i < half; ++i) {
        float a = (float)pow((double)d->rope_theta, -(double)i / (double)half);
        // The gap between a and the next float above it. The tolerance of two gaps shrinks with
        // the value, so small frequencies are held to the same relative accuracy as those near 1.
        float step = nextafterf(a, 2.0f) - a;
        float v = ldf(d->rope_freq, i);
        if (!(v > 0.0f && v <= 1.0f) || fabsf(v - a) > 2.0f * step) {
            vs_set_error(err, 256, "rope.freq: element %u is not theta^(-%u/%u)", i, i, half);
            return false;
        }
    }
    if (!q8("stack", D, M * d->stack, &d->stack_w) || !f32("embed_norm.w", D, 1, &d->embed_norm_w) ||
        !f32("embed_norm.b", D, 1, &d->embed_norm_b))
        return false;
    // Stored in the model before the loop, so a failure part of the way through leaves nothing
    // that vs_model_release cannot reach.
    d->layers = static_cast<vs_dia_layer*>(calloc(d->n_layers, sizeof(vs_dia_layer)));
    if (!d->layers) return oom();
    for (uint32_t l = 0; l < d->n_layers; ++l) {
        vs_dia_layer* y = &d->layers[l];
        if (!f32l("l%u.att.norm.w", l, D, 1, &y->att_norm_w) ||
            !f32l("l%u.att.norm.b", l, D, 1, &y->att_norm_b) ||
            !q8l("l%u.att.q", l, D, D, &y->att_q) || !q8l("l%u.att.k", l, D, D, &y->att_k) ||
            !q8l("l%u.att.v", l, D, D, &y->att_v) || !q8l("l%u.att.o", l, D, D, &y->att_o) ||
            !f32l("l%u.att.o.b", l, D, 1, &y->att_o_b) ||
            !f32l("l%u.ff.norm.w", l, D, 1, &y->ff_norm_w) ||
            !f32l("l%u.ff.norm.b", l, D, 1, &y->ff_norm_b) ||
            !q8l("l%u.ff.up", l, F, D, &y->ff_up) || !f32l("l%u.ff.up.b", l, F, 1, &y->ff_up_b) ||
            !q8l("l%u.ff.down", l, D, F, &y->ff_down) ||
            !f32l("l%u.ff.down.b", l, D, 1, &y->ff_down_b))
            return false;
    }
    // The up matrix turns 3 * P inputs into U * P outputs, that is U rows of P. The head's last
    // matrix has the padded speaker count as its rows.
    return f32("final_norm.w", D, 1, &d->final_norm_w) &&
           f32("final_norm.b", D, 1, &d->final_norm_b) && q8("proj", P, D, &d->proj) &&
           f32("proj.b", P, 1, &d->proj_b) && q8("up", U * P, 3 * P, &d->up) &&
           f32("up.b", U * P, 1, &d->up_b) && q8("head.hidden", P, P, &d->head_hidden) &&
           f32("head.hidden.b", P, 1, &d->head_hidden_b) &&
           q8("head.out", d->n_spk16, P, &d->head_out) &&
           f32("head.out.b", d->n_spk16, 1, &d->head_out_b) && f32("sil", D, 1, &d->sil);
}

// Bytes of a buffer of a * b * c elements of `size` bytes, saturating.
struct Sum {
    // The sum is kept in 128 bits, so large shapes give a large total instead of one that wraps
    // round to a small number and passes the limit.
    unsigned __int128 total = 0;
    void add(unsigned __int128 a, unsigned __int128 b = 1, unsigned __int128 c = 1,
             unsigned __int128 size = 4) {
        total += a * b * c * size;
    }
    // Clamping to the largest 64-bit value keeps an oversized total above the limit it is compared
    // with.
    uint64_t bytes() const { return total > UINT64_MAX ? UINT64_MAX : (uint64_t)total; }
};

// Estimates the buffers for the longest chunk. The frame count is halved three times, rounding up:
// 1001 frames become 501, 251 and 126, and t16 pads that to 128.
uint64_t transcriber_work(const vs_model* m) {
    const vs_features& fe = m->features;
    const vs_encoder& en = m->encoder;
    uint64_t t0 = VS_LONGEST_CHUNK / fe.hop_length;
    uint64_t t1 = (t0 + 1) / 2, t2 = (t1 + 1) / 2, t = (t2 + 1) / 2, t16 = (t + 15) / 16 * 16;
    uint64_t D = en.d_model, F = en.ff_dim, J = m->decoder.joint_hidden;
    Sum s;
    // Sizes are in elements of 4 bytes by default. Quantized rows are counted at that size too,
    // which is more than their one byte per value.
    s.add(t0 * fe.hop_length + fe.n_fft);                   // framing buffer
    s.add(t0, fe.n_mels);                                   // features
    s.add(t, (uint64_t)fe.n_mels / 8 * en.sub_channels, 2); // front end output rows and q8
    s.add(t16, D, 8);                                       // x, its q8, q, k, v, attention, conv rows
    s.add(2 * t, D, 3);                                     // position rows, q8, projection
    s.add(t, F, 2);                                         // feed-forward hidden and its q8
    s.add(t, J, 2);                                         // two decoder inputs
    return s.bytes();
}

// The row count is the speaker cache, the queue and the current window together, since they are
// processed as one sequence. Features are needed for the window alone, at stack frames per row.
uint64_t diarizer_work(const vs_model* m) {
    const vs_features& fe = m->features;
    const vs_dia_net& d = m->dia;
    uint64_t window_rows = (uint64_t)d.chunk_left + d.chunk_len + d.chunk_right;
    uint64_t rows = (uint64_t)d.cache_len + d.fifo_len + window_rows;
    uint64_t t16 = (rows + 15) / 16 * 16, frames = window_rows * d.stack;
    uint64_t D = d.d_model, F = d.ff_dim, P = d.proj_dim, U = d.upsample;
    Sum s;
    s.add((frames + 2) * fe.hop_length + fe.n_fft + 65537);  // samples
    s.add(frames, fe.n_mels, 2);                              // features, stacked q8
    s.add(t16, D, 8);                                         // e, x, q, k, v, attention, q8
    s.add(rows, F, 2);                                        // feed-forward hidden and q8
    s.add(rows, P, 5);                                        // projection, up-sampling input
    // From here on there are U rows for each earlier one.
    s.add(rows * U, P, 3);                                    // up-sampled, hidden, q8
    s.add(rows * U, d.n_spk16 + d.n_spk);                     // head output, probabilities
    s.add(16, t16);                                           // score block
    s.add(rows, D / d.n_heads);                               // rotary tables
    return s.bytes();
}

}  // namespace

// Chooses by kind, so the kind and the parameters must be in place; tensors are not looked at.
extern "C" uint64_t vs_model_work_bytes(const vs_model* model) {
    return model->kind == VS_KIND_DIARIZER ? diarizer_work(model) : transcriber_work(model);
}

// Returns 0, or -1 with a message in errbuf, which must hold 256 bytes. On failure the allocations
// made so far remain in the model, and vs_model_release frees them.
extern "C" int vs_model_bind(vs_model* model, char* errbuf) {
    // Comes first, because the reads below take the header's fields and offsets from the file as
    // they are.
    if (vs_check_header(model->map, model->map_size, errbuf, 256)) return -1;
    const uint8_t* f = model->map;
    vs_header* h = &model->header;
    // The fields are read one by one at fixed byte positions, so the layout of vs_header in memory
    // need not match the file's: 32 bytes of architecture at 8, 64 of name at 40, and the counts
    // from 104.
    h->magic = vs_rd32(f);
    h->version = vs_rd32(f + 4);
    memcpy(h->architecture, f + 8, 32);
    memcpy(h->name, f + 40, 64);
    h->param_count = vs_rd32(f + 104);
    h->tensor_count = vs_rd32(f + 108);
    h->param_offset = vs_rd64(f + 112);
    h->tensor_offset = vs_rd64(f + 120);
    h->vocab_offset = vs_rd64(f + 128);
    h->vocab_size = vs_rd64(f + 136);
    h->meta_offset = vs_rd64(f + 144);
    h->meta_size = vs_rd64(f + 152);
    h->data_offset = vs_rd64(f + 160);
    h->file_size = vs_rd64(f + 168);
    model->used = static_cast<uint8_t*>(calloc(h->tensor_count, 1));
    if (!model->used) {
        vs_set_error(errbuf, 256, "out of memory");
        return -1;
    }
    // The empty braces clear the parameter flags.
    Binder b{model, f, errbuf, {}};
    // Any architecture name other than this one takes the transcriber path.
    bool ok = strcmp(h->architecture, "sortformer") == 0 ? b.diarizer() : b.transcriber();
    if (!ok) return -1;
    model->meta = reinterpret_cast<const char*>(f + h->meta_offset);
    model->meta_size = h->meta_size;
    memcpy(model->name, h->name, 64);
    // Must run before the flags are freed, as it reads them.
    if (!b.unknown_entries()) return -1;
    free(model->used);
    // Cleared so that vs_model_release does not free it a second time.
    model->used = nullptr;
    return 0;
}

// Frees what binding allocated for either kind. Pointers that were not set must be null, so the
// model has to start out zeroed; they are cleared again here, which makes a second call harmless.
// Tensors, vocabulary text and metadata point into the mapped file, which is not unmapped here.
extern "C" void vs_model_release(vs_model* model) {
    free(model->positions);
    model->positions = nullptr;
    free(model->features.padded_window);
    free(model->features.bit_reverse);
    free(model->features.band_first);
    free(model->features.band_count);
    free(model->encoder.layers);
    free(model->decoder.layers);
    free(model->dia.layers);
    free(model->used);
    free(model->vocab.punct_set);
    model->vocab.punct_set = nullptr;
    model->features.padded_window = nullptr;
    model->features.bit_reverse = nullptr;
    model->features.band_first = nullptr;
    model->features.band_count = nullptr;
    model->encoder.layers = nullptr;
    model->decoder.layers = nullptr;
    model->dia.layers = nullptr;
    model->used = nullptr;
}
