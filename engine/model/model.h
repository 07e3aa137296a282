// The model record: a .vsf file read whole into memory and everything binding
// found in it.
// Internal to the engine; callers outside it see vs_model as an opaque handle.
//
// Every tensor pointer points into the read-only copy of the file (tensor data
// starts on a 64-byte boundary of the page-aligned copy). Only the arrays marked
// "owned" are allocated by binding and freed with the model.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kernels/kernels.h"
#include "vesmer_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- file format ---------------------------------------------------------

#define VS_MAGIC 0x01465356u  // "VSF" and the byte 1
#define VS_VERSION 1u
#define VS_HEADER_BYTES 256u
#define VS_PARAM_BYTES 40u
#define VS_TENSOR_BYTES 96u
#define VS_MAX_PARAMS 256u
#define VS_MAX_TENSORS 4096u
#define VS_MAX_FILE_BYTES 17179869184ull  // 16 GiB
#define VS_MAX_PIECES 1048576u
#define VS_Q8_MAX_COLS 16384u
#define VS_LONGEST_CHUNK 491520u  // 30.72 s at 16 kHz, the longest chunk a session cuts

enum { VS_PARAM_WHOLE = 0, VS_PARAM_NUMBER = 2 };
enum { VS_TENSOR_F32 = 0, VS_TENSOR_Q8 = 1 };
enum { VS_KIND_TRANSCRIBER = 0, VS_KIND_DIARIZER = 1 };
enum { VS_PIECE_UNKNOWN = 2, VS_PIECE_CONTROL = 3 };

// The header's fields, copied out of the file at binding.
typedef struct vs_header {
    uint32_t magic, version;
    char architecture[32];
    char name[64];
    uint32_t param_count, tensor_count;
    uint64_t param_offset, tensor_offset;
    uint64_t vocab_offset, vocab_size;
    uint64_t meta_offset, meta_size;
    uint64_t data_offset, file_size;
} vs_header;

// ---- bound records ---------------------------------------------------------

// A q8 weight matrix: rows (outputs) by cols (inputs), bytes in panels of 16
// rows by 4 columns (the layout vs_matmul_q8 reads), one f32 scale per row.
typedef struct vs_weight {
    const int8_t* data;
    const float* scale;
    uint32_t rows;
    uint32_t cols;
} vs_weight;

// Log-mel front end: parameters, the file's tables and what binding derives.
typedef struct vs_features {
    uint32_t sample_rate, n_fft, win_length, hop_length, n_mels;
    float preemph, log_guard;
    float norm_eps;             // 0 for a diarizer (it does not normalise)
    const float* fb;            // n_mels x (n_fft/2 + 1)
    const float* window;        // win_length
    const float* fft_cos;       // n_fft/2
    const float* fft_sin;       // n_fft/2
    float* padded_window;       // owned: n_fft, the window centred, zeros around
    uint16_t* bit_reverse;      // owned: n_fft/2
    uint32_t* band_first;       // owned: n_mels, first non-zero column per band
    uint32_t* band_count;       // owned: n_mels, columns through the last non-zero
    vs_fft_plan plan;           // points at the tables above
} vs_features;

// One Conformer layer.
typedef struct vs_enc_layer {
    const float *ff1_norm_w, *ff1_norm_b;
    vs_weight ff1_up, ff1_down;                       // F x D, D x F
    const float *att_norm_w, *att_norm_b;
    vs_weight att_q, att_k, att_v, att_pos, att_o;    // D x D
    const float *att_bias_u, *att_bias_v;             // D
    const float *conv_norm_w, *conv_norm_b;
    vs_weight conv_pw1;                               // 2D x D
    const float *conv_dw, *conv_dw_b;                 // D x K (earliest tap first), D
    vs_weight conv_pw2;                               // D x D
    const float *ff2_norm_w, *ff2_norm_b;
    vs_weight ff2_up, ff2_down;
    const float *out_norm_w, *out_norm_b;
} vs_enc_layer;

typedef struct vs_encoder {
    uint32_t n_layers, d_model, n_heads, ff_dim, conv_kernel, sub_channels;
    float ln_eps;
    const float* pos_freq;                            // D/2, each in (0, 1]
    const float *sub_conv0_w, *sub_conv0_b;           // B x 9, B (one input channel)
    const float *sub_dw1_w, *sub_dw1_b;               // B x 9, B
    vs_weight sub_pw1;  const float* sub_pw1_b;       // B x B, B
    const float *sub_dw2_w, *sub_dw2_b;
    vs_weight sub_pw2;  const float* sub_pw2_b;
    vs_weight sub_out;  const float* sub_out_b;       // D x (B*M/8), D
    vs_enc_layer* layers;                             // owned: n_layers
} vs_encoder;

// One LSTM layer of the prediction network; gates in the order i, f, g, o.
typedef struct vs_pred_layer {
    vs_weight wx, wh;                                 // 4H x H each
    const float* b;                                   // 4H
} vs_pred_layer;

typedef struct vs_decoder {
    uint32_t vocab, pred_hidden, pred_layers, joint_hidden, n_durations, max_symbols;
    uint32_t durations[16];                           // frames, n_durations of them
    uint32_t blank;                                   // = vocab
    uint32_t joint_outputs;                           // vocab + 1 + n_durations
    uint32_t joint_rows;                              // joint_outputs rounded up to 16
    const float* embed;                               // (V+1) x H, row V = blank
    vs_pred_layer* layers;                            // owned: pred_layers
    vs_weight joint_enc;  const float* joint_enc_b;   // J x D, J
    vs_weight joint_pred; const float* joint_pred_b;  // J x H, J
    vs_weight joint_out;  const float* joint_out_b;   // joint_rows x J, joint_rows
} vs_decoder;

// The voice-activity network. Its f32 matrices (K rows by N columns) are in
// 16-column panels, the right-operand layout of vs_matmul_f32; a convolution
// weight's row is tap * input channels + channel.
#define VS_VAD_FFT 256u
typedef struct vs_vad_net {
    const float* window;                              // 256, periodic Hann
    const float *fft_cos, *fft_sin;                   // 128 each
    const float *conv1_w, *conv1_b;                   // 387 x 128, 128
    const float *conv2_w, *conv2_b;                   // 384 x 64, 64
    const float *conv3_w, *conv3_b;                   // 192 x 64, 64
    const float *conv4_w, *conv4_b;                   // 192 x 128, 128
    const float *lstm_wx, *lstm_wh, *lstm_b;          // 128 x 512, 128 x 512, 512
    const float *head_w, *head_b;                     // 128, 1
    uint16_t bit_reverse[VS_VAD_FFT / 2];
    vs_fft_plan plan;                                 // N = 256 over the tables above
} vs_vad_net;

typedef struct vs_vocab {
    uint32_t count;
    const uint32_t* offsets;                          // count + 1 (4-byte aligned in the file)
    const uint8_t* types;                             // count
    const char* text;
    uint32_t punct_len;
    const char* punct;
    uint32_t* punct_set;          // owned: one bit per code point of the punctuation text
                                  // (null in a view made by hand: the text is scanned)
} vs_vocab;

#define VS_CODE_POINTS 0x110000u
// Builds the punctuation set of a vocabulary view (0, or -1 when out of memory):
// a bitmap, so that detokenizing stays linear whatever the punctuation's length.
int vs_vocab_index(vs_vocab* vocab);
// The code point of one complete UTF-8 character of n bytes.
uint32_t vs_code_point(const char* c, uint32_t n);

// One transformer layer of the diarizer, in the order its network reads them.
typedef struct vs_dia_layer {
    const float *att_norm_w, *att_norm_b, *ff_norm_w, *ff_norm_b;
    vs_weight att_q, att_k, att_v, att_o;             // D x D
    vs_weight ff_up, ff_down;                         // F x D, D x F
    const float *att_o_b, *ff_up_b, *ff_down_b;       // D, F, D
} vs_dia_layer;

typedef struct vs_dia_net {
    uint32_t n_layers, d_model, n_heads, ff_dim;
    float ln_eps, rope_theta;
    uint32_t stack, proj_dim, upsample, n_spk, n_spk16;
    uint32_t chunk_len, chunk_left, chunk_right, fifo_len, cache_len, update_period, sil_frames;
    float score_threshold, boost_latest, strong_boost, weak_boost, min_pos_scores;
    const float* rope_freq;                           // head width / 2
    vs_weight stack_w;                                // D x (n_mels * stack), the tensor "stack"
    const float *embed_norm_w, *embed_norm_b;
    vs_dia_layer* layers;                             // owned: n_layers
    const float *final_norm_w, *final_norm_b;
    vs_weight proj;     const float* proj_b;          // P x D, P
    vs_weight up;       const float* up_b;            // (U*P) x 3P, U*P
    vs_weight head_hidden; const float* head_hidden_b;  // P x P, P
    vs_weight head_out; const float* head_out_b;      // S x P, S (S = n_spk16)
    const float* sil;                                 // D
} vs_dia_net;

struct vs_model {
    const uint8_t* map;           // read-only copy of the whole file
    uint64_t map_size;
    char name[64];
    int32_t kind;                 // VS_KIND_TRANSCRIBER or VS_KIND_DIARIZER
    vs_header header;
    vs_features features;
    vs_encoder encoder;           // transcriber only
    vs_decoder decoder;           // transcriber only
    vs_vad_net vad;               // transcriber only
    vs_vocab vocab;               // transcriber only
    const char* meta;             // metadata view (NUL-separated key, value pairs)
    uint64_t meta_size;
    vs_dia_net dia;               // diarizer only
    uint8_t* used;                // owned during binding: one flag per tensor
    float* positions;             // owned: the encoder's packed position projections of
                                  // the longest chunk, every layer; made by the first encode
};

// ---- operations ------------------------------------------------------------

// Binds every parameter and tensor of the recorded copy; errbuf holds 256
// bytes. 0, or -1 with one sentence. What it allocated is released by
// vs_model_release, also after a failure.
int vs_model_bind(vs_model* model, char* errbuf);
// Frees what binding allocated (not the copy, not the record).
void vs_model_release(vs_model* model);

// Work memory, in bytes, that the networks' buffers need for the longest
// chunk (transcriber) or the longest sequence (diarizer), from the bound
// parameters; UINT64_MAX when it does not fit in 64 bits.
uint64_t vs_model_work_bytes(const vs_model* model);
#define VS_MAX_WORK_BYTES (1ull << 30)  // 20 times what the largest shipped model needs

// Little-endian fields at any alignment.
static inline uint32_t vs_rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline uint64_t vs_rd64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void vs_set_error(char* errbuf, size_t errlen, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int vs_fixed_string_ok(const void* field, size_t width);
int vs_utf8_valid(const void* bytes, size_t length);

#ifdef __cplusplus
}
#endif
