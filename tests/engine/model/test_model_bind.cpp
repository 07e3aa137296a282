// Binding of both architectures: the bound records, and every range, shape and
// table check with its sentence.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>

#include "vsf_image.h"

using namespace vsf;

namespace {

// The file is written and read on first use and then shared by the tests below. It is handed out
// const; a test that changes it works on a parsed copy.
const Bytes& transcriber() {
    static Bytes b = read_bytes(writer_file("--preset tiny --seed 5"));
    return b;
}

const Bytes& diarizer() {
    static Bytes b = read_bytes(writer_file("--arch sortformer --preset tiny --seed 5"));
    return b;
}

// One edit to a valid file and the exact sentence binding must answer with. An empty want means
// that the edited file must still bind.
struct Case {
    const char* what;
    std::function<void(Image&)> edit;
    std::string want;
};

void run(const Bytes& base, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Parses the base again for each case, so that edits do not add up and a sentence can only
        // come from its own edit.
        Image im = Image::parse(base);
        c.edit(im);
        EXPECT_EQ(bind_image(im.bytes()), c.want) << c.what;
    }
}

// Copies four bytes instead of dereferencing, so the read does not depend on how the mapped
// weights are aligned.
float f32_at(const float* p, uint64_t i) {
    float v;
    memcpy(&v, p + i, 4);
    return v;
}

}  // namespace

TEST(ModelBind, TranscriberRecords) {
    vs_model* m = nullptr;
    ASSERT_EQ(bind_image(transcriber(), &m), "");
    EXPECT_EQ(m->kind, VS_KIND_TRANSCRIBER);
    EXPECT_STREQ(m->name, "parakeet-tdt-tiny");
    const vs_features& fe = m->features;
    EXPECT_EQ(fe.n_fft, 512u);
    EXPECT_EQ(fe.win_length, 400u);
    EXPECT_FLOAT_EQ(fe.preemph, 0.97f);
    // The window sits centred in n_fft with zeros around it.
    EXPECT_EQ(fe.padded_window[55], 0.0f);
    // A window of 400 in 512 leaves (512 - 400) / 2 = 56 zeros on each side. Sample 1 therefore
    // sits at 57 and sample 398 at 454, while 55 and 456 are the first positions outside.
    EXPECT_EQ(fe.padded_window[57], f32_at(fe.window, 1));
    EXPECT_EQ(fe.padded_window[454], f32_at(fe.window, 398));
    EXPECT_EQ(fe.padded_window[456], 0.0f);
    EXPECT_EQ(fe.bit_reverse[1], 128u);  // 8 bits reversed over 256 entries
    // 6 is 00000110 in eight bits, and reversed 01100000, which is 96. The table has 256 entries,
    // half of n_fft.
    EXPECT_EQ(fe.bit_reverse[6], 96u);
    EXPECT_EQ(fe.plan.length, 512u);
    // Band extents cover exactly the non-zero weights.
    for (uint32_t b = 0; b < fe.n_mels; ++b) {
        // Each row of the filter bank holds 512 / 2 + 1 = 257 frequency bins.
        const float* row = fe.fb + b * 257;
        // Fatal, because a count of 0 would make the last-weight index below, first + count - 1,
        // point before the band or wrap around.
        ASSERT_GT(fe.band_count[b], 0u);
        EXPECT_NE(f32_at(row, fe.band_first[b]), 0.0f);
        EXPECT_NE(f32_at(row, fe.band_first[b] + fe.band_count[b] - 1), 0.0f);
        // The two checks above pin the ends of the extent to non-zero weights; these loops require
        // zeros everywhere outside, so a kernel that visits only the extent loses nothing.
        for (uint32_t k = 0; k < fe.band_first[b]; ++k) EXPECT_EQ(f32_at(row, k), 0.0f);
        for (uint32_t k = fe.band_first[b] + fe.band_count[b]; k < 257; ++k) EXPECT_EQ(f32_at(row, k), 0.0f);
    }
    const vs_encoder& en = m->encoder;
    EXPECT_EQ(en.n_layers, 2u);
    EXPECT_EQ(en.layers[1].ff1_up.rows, 128u);
    EXPECT_EQ(en.layers[1].ff1_up.cols, 64u);
    // 16 mel bands divided by 8 leave 2, and 32 times 2 gives 64 columns.
    EXPECT_EQ(en.sub_out.cols, 32u * 16 / 8);
    // Checks the address in memory. An offset that is a multiple of 64 in the file gives this only
    // if the buffer holding the file is itself aligned to 64.
    EXPECT_EQ((uintptr_t)en.layers[0].att_q.data % 64, 0u);
    const vs_decoder& de = m->decoder;
    // Pieces take the ids 0 to 63, so the blank is the next id, 64. The joint output then has 64
    // pieces, the blank and 5 durations, 70 in all, and its rows are padded to 80, the next
    // multiple of 16.
    EXPECT_EQ(de.blank, 64u);
    EXPECT_EQ(de.joint_outputs, 70u);
    EXPECT_EQ(de.joint_rows, 80u);
    EXPECT_EQ(de.n_durations, 5u);
    EXPECT_EQ(de.durations[4], 4u);
    EXPECT_EQ(de.layers[0].wx.rows, 256u);
    EXPECT_EQ(m->vad.plan.length, 256u);
    // The VAD's transform of 256 uses a table of 128 entries, so 1 is reversed over seven bits and
    // becomes 64, not 128.
    EXPECT_EQ(m->vad.bit_reverse[1], 64u);
    EXPECT_EQ(m->vocab.count, 64u);
    EXPECT_EQ(m->vocab.punct_len, 6u);
    EXPECT_GT(m->meta_size, 0u);
    EXPECT_EQ(m->used, nullptr);
    // A record handed out through bind_image's second argument belongs to the caller, so each test
    // that asks for one ends by freeing it.
    free_bound(m);
}

// 1024 pieces, the blank and 5 durations make 1030 outputs. 64 x 16 = 1024 is too few, so the rows
// go to 65 x 16 = 1040.
TEST(ModelBind, JointRowsRoundUpToSixteen) {
    vs_model* m = nullptr;
    ASSERT_EQ(bind_image(read_bytes(writer_file("--preset micro --set vocab=1024 --set durations=0,1,2,3,4")), &m), "");
    EXPECT_EQ(m->decoder.joint_rows, 1040u);  // 1030 rounded up
    free_bound(m);
}

// A param must have the right kind as well as a value in range: 0 for preemph lies within [0, 1]
// but is refused as a whole number. Some limits depend on other params, such as win_length's upper
// end, which is the file's n_fft. The case of a vector stored as a matrix expects the same text on
// both sides of its sentence, because the sentence prints type, rows and columns but not the
// number of dimensions. A twiddle off by 5e-7 is within tolerance and must bind.
TEST(ModelBind, TranscriberSentences) {
    run(transcriber(), {
        {"extra param", [](Image& im) { im.set_whole("speed", 1); }, "param speed is not one this model has"},
        {"sample rate as a number", [](Image& im) { im.set_number("sample_rate", 16000.0f); },
         "param sample_rate is not a whole number in [16000, 16000]"},
        {"sample rate 8000", [](Image& im) { im.set_whole("sample_rate", 8000); },
         "param sample_rate is not a whole number in [16000, 16000]"},
        {"n_fft 32", [](Image& im) { im.set_whole("n_fft", 32); }, "param n_fft is not a whole number in [64, 4096]"},
        {"win_length n_fft + 1", [](Image& im) { im.set_whole("win_length", 513); },
         "param win_length is not a whole number in [1, 512]"},
        {"missing param", [](Image& im) { im.remove_param("hop_length"); }, "no param hop_length"},
        {"preemph as a whole number", [](Image& im) { im.set_whole("preemph", 0); },
         "param preemph is not a number in [0, 1]"},
        {"log_guard NaN", [](Image& im) { im.set_number("log_guard", NAN); },
         "param log_guard is not a number in [1e-30, 1]"},
        {"log_guard 0", [](Image& im) { im.set_number("log_guard", 0.0f); },
         "param log_guard is not a number in [1e-30, 1]"},
        {"kind 1", [](Image& im) { im.param("n_layers")->kind = 1; },
         "param n_layers is not a whole number in [1, 256]"},
        {"a fourth duration", [](Image& im) {
             // The count falls to 3 and dur4 goes, which leaves dur0 to dur3, so dur3 is the one
             // param too many.
             im.set_whole("n_durations", 3);
             im.remove_param("dur4");
         }, "param dur3 is not one this model has"},
        {"a missing duration", [](Image& im) { im.remove_param("dur4"); }, "no param dur4"},
        {"n_mels not a multiple of 8", [](Image& im) { im.set_whole("n_mels", 12); },
         "the model's shapes are not ones vesmer's kernels take"},
        {"n_fft not a power of two", [](Image& im) { im.set_whole("n_fft", 448); },
         "the model's shapes are not ones vesmer's kernels take"},
        {"head width 8", [](Image& im) { im.set_whole("n_heads", 8); },
         "the model's shapes are not ones vesmer's kernels take"},
        {"even kernel", [](Image& im) { im.set_whole("conv_kernel", 8); },
         "the model's shapes are not ones vesmer's kernels take"},
        {"slim file", [](Image& im) { im.set_whole("encoder_coreml", 1); },
         "a slim model file, whose encoder is an NPU's: it loads in a build with ANE=1 or QNN=1"},
        {"missing tensor", [](Image& im) { im.remove_tensor("l1.att.pos"); }, "no tensor l1.att.pos"},
        {"missing scale", [](Image& im) { im.remove_tensor("sub.pw1.w.scale"); }, "no tensor sub.pw1.w.scale"},
        {"f32 where q8 belongs", [](Image& im) {
             im.tensor("sub.pw1.w")->type = VS_TENSOR_F32;
             // Four bytes per element, 4096 in place of 1024, keep the byte count right for the
             // new type. Otherwise the structural check would refuse the file before binding
             // compared the types.
             im.tensor("sub.pw1.w")->data.resize(32 * 32 * 4);
         },
         "tensor sub.pw1.w is f32 32x32; the model's is q8 32x32"},
        {"q8 where f32 belongs", [](Image& im) {
             im.tensor("mel.window")->type = VS_TENSOR_Q8;
             // One byte per element for the same reason: a q8 tensor of 400x1 takes 400 bytes, not
             // 1600.
             im.tensor("mel.window")->data.resize(400);
         },
         "tensor mel.window is q8 400x1; the model's is f32 400x1"},
        {"wrong shape", [](Image& im) { im.reshape("l0.att.o", 32, 64); },
         "tensor l0.att.o is q8 32x64; the model's is q8 64x64"},
        {"q8 vector", [](Image& im) { im.reshape("l0.att.o", 4096, 1); },
         "tensor l0.att.o is q8 4096x1; the model's is q8 64x64"},
        {"vector as a matrix", [](Image& im) { im.tensor("mel.window")->dims = 2; },
         "tensor mel.window is f32 400x1; the model's is f32 400x1"},
        {"q8 wider than 16384", [](Image& im) {
             // 16416 is 16384 + 32, a multiple of both 16 and 32, so only the upper limit on
             // columns is broken. Both matrices are reshaped to agree with ff_dim; the first has
             // 16416 as its rows, which the limit does not cover, so the second is the one named.
             im.set_whole("ff_dim", 16416);
             im.reshape("l0.ff1.up", 16416, 64);
             im.reshape("l0.ff1.down", 64, 16416);
         }, "tensor l0.ff1.down: a q8 matrix is 16 rows by 32 columns at a time, and at most 16384 columns"},
        {"NaN", [](Image& im) { im.set_f32("mel.window", 3, NAN); }, "tensor mel.window: element 3 is not finite"},
        {"infinity in a scale", [](Image& im) { im.set_f32("l1.ff2.down.scale", 63, -INFINITY); },
         "tensor l1.ff2.down.scale: element 63 is not finite"},
        {"twiddle", [](Image& im) { im.set_f32("mel.fft.sin", 5, 0.5f); }, "the features: FFT twiddle 5 is wrong"},
        {"twiddle within 1e-6", [](Image& im) { im.set_f32("mel.fft.cos", 0, 1.0f - 5e-7f); }, ""},
        {"VAD twiddle", [](Image& im) { im.set_f32("vad.fft.cos", 127, 0.0f); }, "the VAD: FFT twiddle 127 is wrong"},
        {"VAD window", [](Image& im) { im.set_f32("vad.stft.window", 7, 0.5f); }, "the VAD's window is not Hann at 7"},
        {"pos.freq 0", [](Image& im) { im.set_f32("pos.freq", 2, 0.0f); }, "pos.freq: element 2 is not in (0, 1]"},
        {"pos.freq above 1", [](Image& im) { im.set_f32("pos.freq", 0, 1.0001f); },
         "pos.freq: element 0 is not in (0, 1]"},
        {"vocabulary count", [](Image& im) {
             im.set_whole("vocab", 63);
             // The embedding has a row for each piece and one for the blank, so a vocabulary of 63
             // wants 64 rows. Without the reshape its shape would be refused first. The joint
             // matrix needs no edit, since 63 + 1 + 5 = 69 still rounds up to 80. What is left is
             // the conflict with the 64 pieces stored in the vocabulary.
             im.reshape("dec.embed", 64, 64);
         }, "64 pieces for a vocabulary of 63"},
        {"no VAD", [](Image& im) { im.remove_tensor("vad.head.b"); }, "no tensor vad.head.b"},
        {"unknown tensor", [](Image& im) {
             // A copy of an existing tensor has a valid shape and valid data. With its new name it
             // is no duplicate either, so the name is all that binding can object to.
             im.tensors.push_back(im.tensors[0]);
             im.tensors.back().name = "extra";
         }, "tensor extra is not part of the model"},
    });
}

TEST(ModelBind, DiarizerRecords) {
    vs_model* m = nullptr;
    ASSERT_EQ(bind_image(diarizer(), &m), "");
    EXPECT_EQ(m->kind, VS_KIND_DIARIZER);
    const vs_dia_net& d = m->dia;
    EXPECT_EQ(d.n_spk, 4u);
    // The 4 speakers are padded to 16, and the head's matrix has that many rows. A file whose head
    // has 4 rows is refused in DiarizerSentences.
    EXPECT_EQ(d.n_spk16, 16u);
    EXPECT_EQ(d.head_out.rows, 16u);
    EXPECT_EQ(d.up.rows, 2u * 32);
    EXPECT_EQ(d.up.cols, 3u * 32);
    // The 16 mel bands of 2 stacked frames make one input of 32.
    EXPECT_EQ(d.stack_w.cols, 16u * 2);
    EXPECT_EQ(d.layers[0].ff_up.rows, 64u);
    EXPECT_FLOAT_EQ(d.rope_theta, 10000.0f);
    // A diarizer's file has no norm_eps and no vocabulary, so the shared fields stay at zero.
    EXPECT_EQ(m->features.norm_eps, 0.0f);
    EXPECT_EQ(m->vocab.count, 0u);
    free_bound(m);
}

// The upsampling must divide the samples in one stacked frame: 160 samples x 2 frames = 320, which
// 3 does not divide. A stack of 3 fails earlier on shape, as 3 x 16 bands gives 48 inputs, not a
// multiple of 32.
TEST(ModelBind, DiarizerSentences) {
    run(diarizer(), {
        {"norm_eps", [](Image& im) { im.set_number("norm_eps", 1e-5f); }, "param norm_eps is not one this model has"},
        {"vocab param", [](Image& im) { im.set_whole("vocab", 4); }, "param vocab is not one this model has"},
        {"n_spk 17", [](Image& im) { im.set_whole("n_spk", 17); }, "param n_spk is not a whole number in [1, 16]"},
        {"rope_theta 1", [](Image& im) { im.set_number("rope_theta", 1.0f); },
         "param rope_theta is not a number in [2, 1e+09]"},
        {"stack x n_mels", [](Image& im) { im.set_whole("stack", 3); },
         "the model's shapes are not ones vesmer's kernels take"},
        {"upsampling", [](Image& im) { im.set_whole("upsample", 3); },
         "an upsampling of 3 that does not divide 320 samples"},
        {"speaker cache", [](Image& im) { im.set_whole("cache_len", 7); },
         "a speaker cache of 7 frames for 4 speakers and 1 silence frames each"},
        {"rope.freq", [](Image& im) { im.set_f32("rope.freq", 1, 0.5f); }, "rope.freq: element 1 is not theta^(-1/8)"},
        {"rope.freq one step off", [](Image& im) {
             // Entry 1 is 10000^(-1/8), about 0.3162, computed in double and rounded once to
             // float. The next float above it must still bind, so a writer whose pow differs in
             // the last bit is accepted.
             float a = (float)pow(10000.0, -1.0 / 8.0);
             im.set_f32("rope.freq", 1, nextafterf(a, 2.0f));
         }, ""},
        {"missing sil", [](Image& im) { im.remove_tensor("sil"); }, "no tensor sil"},
        {"head rows", [](Image& im) { im.reshape("head.out", 4, 32); },
         "tensor head.out is q8 4x32; the model's is q8 16x32"},
        {"VAD tensor", [](Image& im) {
             im.tensors.push_back(im.tensors[0]);
             // The transcriber requires a tensor of this name, so the case shows that the list of
             // known names belongs to one architecture.
             im.tensors.back().name = "vad.head.b";
         }, "tensor vad.head.b is not part of the model"},
    });
}

TEST(ModelBind, AbsurdWorkMemoryIsRefused) {
    // In range, but each would need gigabytes for one chunk or one step.
    for (const char* args : {"--preset micro --break work", "--arch sortformer --preset micro --break work"}) {
        std::string err = bind_image(read_bytes(writer_file(args)));
        // rfind with position 0 can only match at the start, so this tests a prefix. The rest of
        // the sentence is left open because it depends on the preset's sizes.
        EXPECT_EQ(err.rfind("the model's shapes need ", 0), 0u) << args << ": " << err;
    }
}

TEST(ModelBind, OpenFailsWholeOnABindingError) {
    // The extra param leaves the file's structure valid, so vs_model_open gets past the header
    // checks and fails in binding. It must then return no model at all, with the binding sentence
    // after the path.
    Image im = Image::parse(transcriber());
    im.set_whole("speed", 1);
    std::string path = write_file(im.bytes(), "extra-param.vsf");
    char err[512];
    EXPECT_EQ(vs_model_open(path.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), path + ": param speed is not one this model has");
}
