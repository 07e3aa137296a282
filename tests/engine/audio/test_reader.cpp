// The WAV, RF64 and AIFF reader: files that sox and ffmpeg write, compared
// sample by sample with ffmpeg's own decode, standard input, and every header
// failure with its phrase.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <unistd.h>

#include <thread>

#include "audio_files.h"
#include "vesmer_engine.h"

using namespace audio_test;

namespace {

// Holds one open audio file for the length of a scope. A failed open leaves a null and the reason
// in err, so tests check a before they call all() or end(). The destructor runs after failed opens
// too, so vs_audio_close has to accept null. A copy would close the same handle twice, so keep it
// a local that is not copied.
struct Reader {
    vs_audio* a = nullptr;
    vs_audio_info info{};
    char err[256] = {0};
    explicit Reader(const std::string& path) { a = vs_audio_open(path.c_str(), &info, err, sizeof err); }
    ~Reader() { vs_audio_close(a); }
    // Everything left, read in blocks of `block` frames.
    std::vector<float> all(uint64_t block = 1000) {
        std::vector<float> out;
        // Samples are interleaved, so a block of frames needs block * channels floats. The reader
        // counts in frames, hence the same factor when the result is appended.
        std::vector<float> buf(block * info.channels);
        for (;;) {
            uint64_t n = vs_audio_read(a, buf.data(), block);
            out.insert(out.end(), buf.begin(), buf.begin() + n * info.channels);
            // A count below the request marks the end. When the frame total is an exact multiple
            // of block, one more read returns 0 and stops the loop.
            if (n < block) break;
        }
        return out;
    }
    // Asks whether the samples ended where the header said, and returns the message, empty on
    // success. The buffer starts zeroed so that the check can hold the reader to its contract: a
    // zero return code goes with no message, and a nonzero one always with a message.
    std::string end() {
        char e[256] = {0};
        int rc = vs_audio_check_end(a, e, sizeof e);
        EXPECT_EQ(rc == 0, e[0] == 0);
        return e;
    }
};

// ffmpeg's decode of a file as floats, made beside it by make_all().
std::vector<float> ffmpeg_floats(const std::string& path) {
    Bytes b = read_bytes(path + ".f32");
    // The reference is raw f32le without a header, so four bytes make one sample. The memcpy takes
    // them in host byte order, which presumes a little-endian machine.
    std::vector<float> f(b.size() / 4);
    memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

// One file to generate and what the reader must report about it. The format is the WAV tag even
// for AIFF files: 1 PCM, 3 float, 6 A-law, 7 mu-law. The bytes field is the size of one encoded
// sample, so both laws have 1.
struct Made {
    const char* name;
    const char* command;  // {} is the output path
    uint32_t format, bytes, channels, rate;
};

// The rows cross containers with encodings, channel counts and sample rates.
// EveryTruncationIsHandled looks up four rows by name, so renaming one means changing it there
// too. In the last row, "-rf64 always" forces the RF64 header on a file far too small to need it.
const Made kMade[] = {
    {"u8.wav", "sox -n -r 11025 -c 1 -e unsigned-integer -b 8 {} synth 0.3 sine 440", 1, 1, 1, 11025},
    {"s16.wav", "sox -n -r 22050 -c 2 -b 16 {} synth 0.3 sine 300 sine 500", 1, 2, 2, 22050},
    {"s24.wav", "sox -n -r 44100 -c 3 -b 24 {} synth 0.3 sine 300 sine 500 noise", 1, 3, 3, 44100},
    {"s32.wav", "sox -n -r 48000 -c 4 -b 32 {} synth 0.3 sine 300 sine 500 square 90 noise", 1, 4, 4, 48000},
    {"f32.wav", "sox -n -r 96000 -c 6 -e floating-point -b 32 {} synth 0.3 sine 300 noise", 3, 4, 6, 96000},
    {"f64.wav", "sox -n -r 8191 -c 8 -e floating-point -b 64 {} synth 0.3 sine 300 noise", 3, 8, 8, 8191},
    {"ulaw.wav", "sox -n -r 8000 -c 1 -e u-law {} synth 0.3 sine 440", 7, 1, 1, 8000},
    {"alaw.wav", "sox -n -r 8000 -c 2 -e a-law {} synth 0.3 sine 440 noise", 6, 1, 2, 8000},
    {"s8.aiff", "sox -n -r 22050 -c 1 -b 8 {} synth 0.3 sine 440", 1, 1, 1, 22050},
    {"s16.aiff", "sox -n -r 44100 -c 2 -b 16 {} synth 0.3 sine 300 noise", 1, 2, 2, 44100},
    {"s24.aiff", "sox -n -r 48000 -c 5 -b 24 {} synth 0.3 sine 300 noise", 1, 3, 5, 48000},
    {"s32.aiff", "sox -n -r 96000 -c 1 -b 32 {} synth 0.3 noise", 1, 4, 1, 96000},
    {"sowt.aifc", "ffmpeg -nostdin -f lavfi -i sine=f=440:r=30011:d=0.3 -ac 2 -c:a pcm_s16le -f aiff {}", 1, 2, 2, 30011},
    {"fl32.aifc", "ffmpeg -nostdin -f lavfi -i sine=f=440:r=44100:d=0.3 -ac 2 -c:a pcm_f32be -f aiff {}", 3, 4, 2, 44100},
    {"fl64.aifc", "ffmpeg -nostdin -f lavfi -i sine=f=440:r=44100:d=0.3 -c:a pcm_f64be -f aiff {}", 3, 8, 1, 44100},
    {"ulaw.aifc", "ffmpeg -nostdin -f lavfi -i sine=f=440:r=8000:d=0.3 -c:a pcm_mulaw -f aiff {}", 7, 1, 1, 8000},
    {"alaw.aifc", "ffmpeg -nostdin -f lavfi -i sine=f=440:r=8000:d=0.3 -c:a pcm_alaw -f aiff {}", 6, 1, 1, 8000},
    {"rf64.wav", "ffmpeg -nostdin -f lavfi -i sine=f=440:r=48000:d=0.3 -ac 2 -c:a pcm_s24le -rf64 always {}", 1, 3, 2, 48000},
};

// Builds one shell line that deletes the old file, generates a new one and decodes that to
// path.f32. The deletion matters because ffmpeg with -nostdin and without -y refuses to overwrite
// an output left by an earlier run. A command must contain {}, since replace() throws when find()
// returns npos.
std::string command_for(const Made& m) {
    std::string path = path_of(m.name);
    std::string cmd = m.command;
    cmd.replace(cmd.find("{}"), 2, "'" + path + "'");
    return "rm -f '" + path + "' && " + cmd + " && ffmpeg -nostdin -y -i '" + path +
           "' -f f32le -c:a pcm_f32le '" + path + ".f32'";
}

// Makes every file of the table (and its reference decode) at once, in parallel.
void make_all() {
    // The lambda runs once, when the static is initialized, so later calls in the same process
    // cost nothing and reuse the files.
    static bool made = [] {
        std::string script;
        for (const Made& m : kMade) script += "( " + command_for(m) + " ) >/dev/null 2>&1 &\n";
        // The jobs run in the background. Without this wait the shell could return while files are
        // still being written, and a test would read a partial one.
        script += "wait\n";
        return system(script.c_str()) == 0;
    }();
    // A fatal assertion returns from the enclosing function only and needs that function to return
    // void, which is why this check sits here and not in make().
    ASSERT_TRUE(made);
}

std::string make(const Made& m) {
    make_all();
    return path_of(m.name);
}

TEST(AudioReader, ReadsWhatSoxAndFfmpegWriteAsFfmpegDecodesIt) {
    for (const Made& m : kMade) {
        SCOPED_TRACE(m.name);
        std::string path = make(m);
        Reader r(path);
        ASSERT_NE(r.a, nullptr) << r.err;
        EXPECT_EQ(r.info.format, m.format);
        EXPECT_EQ(r.info.bytes_per_sample, m.bytes);
        EXPECT_EQ(r.info.channels, m.channels);
        EXPECT_EQ(r.info.sample_rate, m.rate);
        std::vector<float> want = ffmpeg_floats(path);
        ASSERT_FALSE(want.empty());
        // The header's count is in frames and the reference holds single samples, hence the
        // factor.
        EXPECT_EQ(r.info.frames * m.channels, want.size());
        std::vector<float> got = r.all(777);  // a block size that cuts the 64 KiB buffer unevenly
        // Fatal, because the loop below indexes both vectors with the same i.
        ASSERT_EQ(got.size(), want.size());
        size_t bad = 0;
        // The tolerance has an absolute part for samples near zero and a relative part for larger
        // ones: at 0.5 it allows 6e-7. The comparison is negated so that a NaN, for which <= is
        // false, counts as bad. Counting gives one failure per file instead of thousands.
        for (size_t i = 0; i < got.size(); ++i)
            if (!(fabsf(got[i] - want[i]) <= 1e-7f + 1e-6f * fabsf(want[i]))) ++bad;
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(r.end(), "");
    }
}

TEST(AudioReader, ExactValues) {
    // 8-bit WAV is unsigned, 8-bit AIFF signed.
    Bytes wav8 = riff(chunk("fmt ", fmt_body(1, 1, 8000, 1, 8)));
    // Unsigned 8-bit samples are centred on 128 and scaled by 1/128: 0x80 gives 0, 0x00 gives -1
    // and 0xFF gives 127/128. These fractions are exact in a float, so the test can compare with
    // ==.
    add(wav8, chunk("data", {0x80, 0x00, 0xFF}));
    write_all(path_of("x8.wav"), wav8);
    Reader w(path_of("x8.wav"));
    ASSERT_NE(w.a, nullptr) << w.err;
    EXPECT_EQ(w.all(), (std::vector<float>{0.0f, -1.0f, 127.0f / 128}));

    Bytes aiff8 = form(chunk("COMM", comm_body(1, 3, 8, extended(8000)), true));
    // The first two bytes are the same as in the WAV above but give -1 and 0, because 0x80 is -128
    // when signed.
    add(aiff8, chunk("SSND", ssnd_body({0x80, 0x00, 0x7F}), true));
    write_all(path_of("x8.aiff"), aiff8);
    Reader a(path_of("x8.aiff"));
    ASSERT_NE(a.a, nullptr) << a.err;
    EXPECT_EQ(a.all(), (std::vector<float>{-1.0f, 0.0f, 127.0f / 128}));

    // A 24-bit extensible container with 20 valid bits reads as 24-bit samples.
    Bytes ext = riff(chunk("fmt ", fmt_extensible(1, 1, 8000, 3, 24, 20)));
    // Little-endian 0x800010 and 0x7FFFF0. The 20 valid bits sit at the top of the 24-bit
    // container, so the low four bits are zero and the scale remains 2^23.
    add(ext, chunk("data", {0x10, 0x00, 0x80, 0xF0, 0xFF, 0x7F}));
    write_all(path_of("ext20.wav"), ext);
    Reader e(path_of("ext20.wav"));
    ASSERT_NE(e.a, nullptr) << e.err;
    EXPECT_EQ(e.info.bytes_per_sample, 3u);
    EXPECT_EQ(e.all(), (std::vector<float>{(float)(-0x800000 + 0x10) / 8388608, (float)0x7FFFF0 / 8388608}));

    // G.711 reference points: mu-law 0xFF and A-law 0xD5 are the zero codes,
    // mu-law 0x00 is -32124, A-law 0xAA is 32256.
    Bytes law = riff(chunk("fmt ", fmt_body(7, 1, 8000, 1, 8)));
    // The top bit of a mu-law code is its sign: 0x00 and 0x80 have the same magnitude, the first
    // negative and the second positive.
    add(law, chunk("data", {0xFF, 0x00, 0x80}));
    write_all(path_of("mu.wav"), law);
    Reader mu(path_of("mu.wav"));
    ASSERT_NE(mu.a, nullptr) << mu.err;
    EXPECT_EQ(mu.all(), (std::vector<float>{0.0f, -32124.0f / 32768, 32124.0f / 32768}));
    Bytes al = riff(chunk("fmt ", fmt_body(6, 1, 8000, 1, 8)));
    // A-law has no code for exact silence, so 0xD5 decodes to 8 and not 0. Here too a set top bit
    // means positive: 0xAA is 32256 and 0x2A is -32256.
    add(al, chunk("data", {0xD5, 0xAA, 0x2A}));
    write_all(path_of("a.wav"), al);
    Reader alaw(path_of("a.wav"));
    ASSERT_NE(alaw.a, nullptr) << alaw.err;
    EXPECT_EQ(alaw.all(), (std::vector<float>{8.0f / 32768, 32256.0f / 32768, -32256.0f / 32768}));
}

TEST(AudioReader, StreamsAndShortData) {
    // data size 0xFFFFFFFF: a stream, read to the end of the file.
    Bytes s = riff(chunk("fmt ", fmt_body(1, 2, 16000, 4, 16)));
    // The chunk header is written field by field so that its size can disagree with the bytes that
    // follow.
    put(s, "data");
    le32(s, 0xFFFFFFFFu);
    for (int i = 0; i < 10; ++i) le16(s, i * 100);
    s.push_back(1);  // a partial frame is never read
    write_all(path_of("stream.wav"), s);
    Reader r(path_of("stream.wav"));
    ASSERT_NE(r.a, nullptr) << r.err;
    EXPECT_EQ(r.info.frames, VS_AUDIO_UNKNOWN);
    // Ten samples in two channels are five frames, so blocks of three return 3 and then 2. The
    // stray byte adds nothing to the count.
    EXPECT_EQ(r.all(3).size(), 10u);
    // A stream promises no length, so running out of bytes is not an error here.
    EXPECT_EQ(r.end(), "");

    // A data chunk that ends early: what is there, then the promised count.
    Bytes cut = riff(chunk("fmt ", fmt_body(1, 1, 16000, 2, 16)));
    put(cut, "data");
    // 2000 bytes at 2 bytes a frame promise 1000 frames, while 300 follow. Opening still succeeds
    // with the promised count, and the shortfall is reported by end() after reading.
    le32(cut, 2000);
    for (int i = 0; i < 300; ++i) le16(cut, i);
    write_all(path_of("cut.wav"), cut);
    Reader c(path_of("cut.wav"));
    ASSERT_NE(c.a, nullptr) << c.err;
    EXPECT_EQ(c.info.frames, 1000u);
    EXPECT_EQ(c.all().size(), 300u);
    EXPECT_EQ(c.end(), "the samples end before the 1000 frames the header promised");

    // RF64 whose ds64 declares 5 GiB of data; only a few frames follow.
    Bytes rf;
    Bytes ds;
    // The ds64 body is the RIFF size, the data size and the sample count, 64 bits each, then a
    // 32-bit table length, here 0 for no table: 28 bytes in all.
    le64(ds, 5ull << 30);
    le64(ds, 5ull << 30);
    le64(ds, (5ull << 30) / 4);
    le32(ds, 0);
    add(rf, chunk("ds64", ds));
    add(rf, chunk("fmt ", fmt_body(1, 2, 48000, 4, 16)));
    put(rf, "data");
    // In RF64 this size means "see ds64", while in the plain RIFF file above the same value means
    // a stream. So the frame count here is 5 GiB / 4 = 1342177280 and not VS_AUDIO_UNKNOWN.
    le32(rf, 0xFFFFFFFFu);
    for (int i = 0; i < 64; ++i) le16(rf, i);
    write_all(path_of("big.rf64"), riff(rf, "RF64"));
    Reader b(path_of("big.rf64"));
    ASSERT_NE(b.a, nullptr) << b.err;
    EXPECT_EQ(b.info.frames, (5ull << 30) / 4);
    EXPECT_EQ(b.all(1 << 20).size(), 64u);  // a huge request allocates nothing in the reader
    EXPECT_EQ(b.end(), "the samples end before the 1342177280 frames the header promised");

    // AIFF whose SSND holds fewer frames than COMM says: short at once.
    Bytes sh = form(chunk("COMM", comm_body(1, 100, 16, extended(8000)), true));
    Bytes frames;
    for (int i = 0; i < 40; ++i) be16(frames, i);
    add(sh, chunk("SSND", ssnd_body(frames), true));
    write_all(path_of("short.aiff"), sh);
    Reader a(path_of("short.aiff"));
    ASSERT_NE(a.a, nullptr) << a.err;
    EXPECT_EQ(a.info.frames, 40u);
    EXPECT_EQ(a.all().size(), 40u);
    EXPECT_EQ(a.end(), "the samples end before the 100 frames the header promised");

    // SSND size 0 is a stream; the offset is skipped; chunks after SSND are never read.
    Bytes z = form(chunk("COMM", comm_body(1, 0, 16, extended(8000)), true));
    put(z, "SSND");
    be32(z, 0);
    // A big-endian offset of 2 and a block size of 0, then the two filler bytes which that offset
    // skips. If they were read as samples, 0x0909 would come out ahead of the 0.5 values (0x4000 /
    // 32768).
    add(z, Bytes{0, 0, 0, 2, 0, 0, 0, 0, 9, 9});
    for (int i = 0; i < 5; ++i) be16(z, 0x4000);
    write_all(path_of("zero.aiff"), z);
    Reader zr(path_of("zero.aiff"));
    ASSERT_NE(zr.a, nullptr) << zr.err;
    EXPECT_EQ(zr.info.frames, VS_AUDIO_UNKNOWN);
    EXPECT_EQ(zr.all(), std::vector<float>(5, 0.5f));
}

// Replaces descriptor 0 with a pipe, which cannot seek, so the header and samples must be read
// strictly forward. The original descriptor is kept in saved and put back at the end for the tests
// that follow.
TEST(AudioReader, StandardInputIsReadAsAPipeAndLeftOpen) {
    std::string path = path_of("stdin.wav");
    ASSERT_TRUE(run("sox -n -r 16000 -c 2 -b 16 '" + path + "' synth 0.5 sine 440"));
    Bytes file = read_bytes(path);
    int saved = dup(0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    dup2(fds[0], 0);
    // Descriptor 0 now refers to the read end, so this extra one can go.
    close(fds[0]);
    // Clears an end-of-file or error flag that earlier use may have left on the stdin stream,
    // which would otherwise outlive the change of descriptor.
    clearerr(stdin);
    // A pipe holds a limited number of bytes. Writing the file on this thread before reading could
    // block for good, so a second thread feeds it while the reader drains it.
    std::thread writer([&] {
        (void)!write(fds[1], file.data(), file.size());
        // The reader sees end of file only once the write end is closed.
        close(fds[1]);
    });
    {
        // The inner scope closes the Reader before the check of descriptor 0 below, so that check
        // covers what vs_audio_close does as well.
        Reader r("-");
        ASSERT_NE(r.a, nullptr) << r.err;
        EXPECT_EQ(r.info.frames, 8000u);
        EXPECT_EQ(r.all(4096).size(), 16000u);
        EXPECT_EQ(r.end(), "");
    }
    writer.join();
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // standard input is still open
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

// One malformed file: a label for the trace, the whole contents, and the message expected after
// "path: ".
struct Bad {
    const char* what;
    Bytes bytes;
    const char* phrase;
};

// Joins the pieces in the given order without checking that they are complete chunks, so a case
// can pass a bare header or loose bytes to imitate a cut file.
Bytes wav(std::initializer_list<Bytes> chunks, const char* magic = "RIFF") {
    Bytes all;
    for (const Bytes& c : chunks) add(all, c);
    return riff(all, magic);
}

Bytes aiff(std::initializer_list<Bytes> chunks, const char* type = "AIFF") {
    Bytes all;
    for (const Bytes& c : chunks) add(all, c);
    return form(all, type);
}

// Without c the body has the 18-byte AIFF form. With c it also carries a compression type, as
// AIFF-C requires.
Bytes comm(uint32_t ch, uint32_t frames, uint32_t bits, const Bytes& rate, const char* c = nullptr) {
    return chunk("COMM", comm_body(ch, frames, bits, rate, c), true);
}

// Builds an 80-bit big-endian extended float from its raw parts, for rates no sound file should
// have. b0 and b1 hold the sign and a 15-bit exponent biased by 16383, and m is the mantissa with
// an explicit top bit. For example 0x3F, 0xFE with 1 << 63 is 2^-1 = 0.5, and 0x40, 0x1F with the
// same m is 2^32.
Bytes raw_rate(uint8_t b0, uint8_t b1, uint64_t m) {
    Bytes r{b0, b1};
    for (int i = 0; i < 8; ++i) r.push_back((uint8_t)(m >> (56 - 8 * i)));
    return r;
}

// A chunk id and size with no body, so the size can claim more than follows. AIFF sizes are
// big-endian and WAV sizes little-endian.
Bytes header_only(const char* id, uint32_t size, bool big) {
    Bytes b;
    put(b, id);
    if (big) be32(b, size);
    else le32(b, size);
    return b;
}

// Each case expects one exact phrase, so the order of the reader's checks matters when a file has
// several faults. Many COMM cases have no SSND chunk: their phrase must come from COMM itself,
// before the reader can complain that SSND is absent.
std::vector<Bad> bad_cases() {
    const Bytes fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 2, 16));
    const Bytes data = chunk("data", {0, 0});
    const Bytes comm16 = comm(1, 1, 16, extended(8000));
    Bytes guid = fmt_extensible(1, 1, 8000, 2, 16, 16);
    // Byte 30 lies in the GUID, which starts at byte 24 after the 16 common bytes, the extension
    // size, the valid bits and the channel mask. The format code in the GUID's first two bytes
    // stays valid, so only the fixed tail is wrong.
    guid[30] = 0x11;
    Bytes short_ext = fmt_extensible(1, 1, 8000, 2, 16, 16);
    // Byte 16 is the low byte of the extension size, which must be 22. The body keeps its full
    // length, so the declared size alone causes the failure.
    short_ext[16] = 21;
    Bytes ds64_small;
    le64(ds64_small, 0);
    le64(ds64_small, 0);
    Bytes fmt_cut = header_only("fmt ", 16, false);
    // Six of the sixteen declared bytes follow.
    fmt_cut.insert(fmt_cut.end(), 6, 0);
    return {
        {"11 bytes", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "shorter than a WAV or AIFF header"},
        {"empty", Bytes{}, "shorter than a WAV or AIFF header"},
        {"header only", wav({}), "no fmt chunk"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'x'}, "not a WAV or AIFF file"},
        {"RIFF AVI", riff({}, "RIFF", "AVI "), "not a WAV or AIFF file"},
        {"no data", wav({fmt16}), "no data chunk"},
        {"data first", wav({data, fmt16}), "a data chunk before the fmt chunk"},
        {"two fmt", wav({fmt16, fmt16, data}), "two fmt chunks"},
        {"fmt 14 bytes", wav({chunk("fmt ", Bytes(14, 1)), data}), "a 14-byte fmt chunk (16 at least)"},
        {"fmt cut short", wav({fmt_cut}), "a fmt chunk cut short"},
        {"fmt size 4 GiB", wav({header_only("fmt ", 0xFFFFFFF0u, false), fmt_body(1, 1, 8000, 2, 16)}), "a fmt chunk cut short"},
        {"LIST past the end", wav({fmt16, header_only("LIST", 0x7FFFFFFF, false), Bytes(100, 0)}), "a LIST chunk cut short"},
        {"ADPCM", wav({chunk("fmt ", fmt_body(2, 1, 8000, 256, 4)), data}), "format 0x0002; this reads PCM, float, A-law and mu-law"},
        {"zero channels", wav({chunk("fmt ", fmt_body(1, 0, 8000, 2, 16)), data}), "0 channels"},
        {"257 channels", wav({chunk("fmt ", fmt_body(1, 257, 8000, 514, 16)), data}), "257 channels"},
        {"zero rate", wav({chunk("fmt ", fmt_body(1, 1, 0, 2, 16)), data}), "a sample rate of 0"},
        {"block 0", wav({chunk("fmt ", fmt_body(1, 2, 8000, 0, 16)), data}), "a block of 0 bytes for 2 channels"},
        {"block 3 for 2", wav({chunk("fmt ", fmt_body(1, 2, 8000, 3, 16)), data}), "a block of 3 bytes for 2 channels"},
        {"16 bits in 3", wav({chunk("fmt ", fmt_body(1, 1, 8000, 3, 16)), data}), "16-bit samples in 3 bytes for format 1"},
        {"0 bits", wav({chunk("fmt ", fmt_body(1, 1, 8000, 1, 0)), data}), "0-bit samples in 1 bytes for format 1"},
        {"40-bit PCM", wav({chunk("fmt ", fmt_body(1, 1, 8000, 5, 40)), data}), "40-bit samples in 5 bytes for format 1"},
        {"float 16", wav({chunk("fmt ", fmt_body(3, 1, 8000, 2, 16)), data}), "16-bit samples in 2 bytes for format 3"},
        {"mu-law 16", wav({chunk("fmt ", fmt_body(7, 1, 8000, 2, 16)), data}), "16-bit samples in 2 bytes for format 7"},
        {"ext valid over bits", wav({chunk("fmt ", fmt_extensible(1, 1, 8000, 2, 16, 20)), data}), "16-bit samples in 2 bytes for format 1"},
        {"ext short", wav({chunk("fmt ", short_ext), data}), "a WAVE_FORMAT_EXTENSIBLE fmt chunk too short to hold its format"},
        {"ext 18 bytes", wav({chunk("fmt ", fmt_body(0xFFFE, 1, 8000, 2, 16)), data}), "a WAVE_FORMAT_EXTENSIBLE fmt chunk too short to hold its format"},
        {"ext guid", wav({chunk("fmt ", guid), data}), "an extensible format that is not one of the standard ones"},
        {"RF64 no ds64", wav({fmt16, data}, "RF64"), "an RF64 file whose first chunk is not ds64"},
        {"RF64 small ds64", wav({chunk("ds64", ds64_small), fmt16, data}, "RF64"), "a short ds64 chunk"},
        {"RF64 cut ds64", wav({header_only("ds64", 28, false), Bytes(10, 0)}, "RF64"), "a short ds64 chunk"},
        {"not AIFF", aiff({}, "8SVX"), "an IFF file that is not AIFF"},
        {"AIFF empty", aiff({}), "no COMM chunk"},
        {"AIFF no SSND", aiff({comm16}), "no SSND chunk"},
        {"SSND first", aiff({chunk("SSND", ssnd_body({0, 0}), true), comm16}), "an SSND chunk before any COMM chunk"},
        {"two COMM", aiff({comm16, comm16}), "two COMM chunks"},
        {"COMM 16 bytes", aiff({chunk("COMM", Bytes(16, 0), true)}), "a 16-byte COMM chunk (18 at least)"},
        {"AIFC COMM 18", aiff({comm16}, "AIFC"), "a 18-byte COMM chunk (22 at least)"},
        {"COMM cut", aiff({header_only("COMM", 18, true), Bytes(5, 0)}), "a COMM chunk cut short"},
        {"negative rate", aiff({comm(1, 1, 16, raw_rate(0xC0, 0x0B, 1ull << 63))}), "a negative sample rate"},
        {"rate 0", aiff({comm(1, 1, 16, raw_rate(0, 0, 0))}), "a sample rate of 0"},
        {"rate inf", aiff({comm(1, 1, 16, raw_rate(0x7F, 0xFF, 1ull << 63))}), "a sample rate that is infinite or not a number"},
        {"rate denormal", aiff({comm(1, 1, 16, raw_rate(0x40, 0x0B, 1ull << 62))}), "a sample rate that is not a normalized number"},
        {"rate 0.5", aiff({comm(1, 1, 16, raw_rate(0x3F, 0xFE, 1ull << 63))}), "a sample rate below 1 Hz"},
        {"rate 2^32", aiff({comm(1, 1, 16, raw_rate(0x40, 0x1F, 1ull << 63))}), "a sample rate of 2^32 Hz or more"},
        {"rate 44100.5", aiff({comm(1, 1, 16, raw_rate(0x40, 0x0E, 0xAC44800000000000ull))}), "a sample rate that is not a whole number of hertz"},
        {"AIFF 0 channels", aiff({comm(0, 1, 16, extended(8000))}), "0 channels"},
        {"AIFF 33 bits", aiff({comm(1, 1, 33, extended(8000))}), "33-bit samples in 5 bytes"},
        {"AIFF 0 bits", aiff({comm(1, 1, 0, extended(8000))}), "0-bit samples in 0 bytes"},
        {"in24 with 32 bits", aiff({comm(1, 1, 32, extended(8000), "in24")}, "AIFC"), "32-bit samples in 3 bytes"},
        {"ADPCM type", aiff({comm(1, 1, 16, extended(8000), "ima4")}, "AIFC"), "AIFF-C compression 'ima4'; this reads uncompressed PCM, float, A-law and mu-law"},
        {"unprintable type", aiff({comm(1, 1, 16, extended(8000), "a\x01\x7f" "b")}, "AIFC"), "AIFF-C compression 'a??b'; this reads uncompressed PCM, float, A-law and mu-law"},
        {"SSND 4 bytes", aiff({comm16, chunk("SSND", Bytes(4, 0), true)}), "a 4-byte SSND chunk (8 at least)"},
        {"SSND cut", aiff({comm16, header_only("SSND", 100, true), Bytes(3, 0)}), "an SSND chunk cut short"},
        {"SSND offset", aiff({comm16, header_only("SSND", 10, true), Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0}}), "an SSND offset of 3 in a 10-byte chunk"},
        {"SSND offset cut", aiff({comm16, header_only("SSND", 0, true), Bytes{0, 0x10, 0, 0, 0, 0, 0, 0, 1}}), "the file ends inside SSND's offset"},
        {"chunk past end", aiff({header_only("MARK", 0xFFFFFFFFu, true), Bytes(7, 0)}), "a MARK chunk cut short"},
    };
}

TEST(AudioReader, BadHeadersFailWithTheirPhrase) {
    for (const Bad& c : bad_cases()) {
        SCOPED_TRACE(c.what);
        std::string path = path_of("bad.bin");
        write_all(path, c.bytes);
        Reader r(path);
        EXPECT_EQ(r.a, nullptr);
        // Compares the whole message, path prefix included, so a change of wording in the reader
        // has to be repeated in the table.
        EXPECT_EQ(std::string(r.err), path + ": " + c.phrase);
    }
}

TEST(AudioReader, OpenFailures) {
    char err[256];
    // The info pointer is null in these calls, so failing opens must cope without one. With no
    // path to name, this message has no prefix.
    EXPECT_EQ(vs_audio_open(nullptr, nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no path");
    std::string missing = path_of("missing.wav");
    EXPECT_EQ(vs_audio_open(missing.c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), missing + ": No such file or directory");
    // The bytes 0xFF and 0xFE never occur in UTF-8. The message repeats them unchanged.
    EXPECT_EQ(vs_audio_open("\xff\xfe.wav", nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "\xff\xfe.wav: not a UTF-8 path");
    EXPECT_EQ(vs_audio_open(scratch().c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), scratch() + ": Is a directory");
    // No buffer, and a tiny one: nothing written past it.
    EXPECT_EQ(vs_audio_open(missing.c_str(), nullptr, nullptr, 0), nullptr);
    char tiny[8];
    memset(tiny, 'x', sizeof tiny);
    // The buffer has 8 bytes but the call is told 4. The message is cut to three characters with
    // its terminator at index 3, and the 'x' at index 4 shows that nothing went past the stated
    // size.
    EXPECT_EQ(vs_audio_open(missing.c_str(), nullptr, tiny, 4), nullptr);
    EXPECT_EQ(tiny[3], 0);
    EXPECT_EQ(tiny[4], 'x');
    vs_audio_close(nullptr);
}

TEST(AudioReader, ChunksAfterDataAreNeverRead) {
    // A second fmt chunk after data would fail if it were read.
    Bytes b = riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)));
    // If the pad byte were not skipped, the next chunk id would start one byte early and data
    // would not be found.
    add(b, chunk("LIST", Bytes(5, 'z')));  // odd size: one pad byte
    add(b, chunk("data", {0, 0x40}));
    add(b, chunk("fmt ", Bytes(3, 0)));
    write_all(path_of("after.wav"), b);
    Reader r(path_of("after.wav"));
    ASSERT_NE(r.a, nullptr) << r.err;
    EXPECT_EQ(r.all(), std::vector<float>{0.5f});
    EXPECT_EQ(r.end(), "");
}

// Every prefix of a valid file opens with a phrase or reads what is there.
TEST(AudioReader, EveryTruncationIsHandled) {
    // One file each of WAV, AIFF, RF64 and AIFF-C, so the cuts fall in different header layouts.
    for (const char* name : {"s24.wav", "s16.aiff", "rf64.wav", "fl32.aifc"}) {
        SCOPED_TRACE(name);
        const Made* m = nullptr;
        for (const Made& k : kMade)
            if (strcmp(k.name, name) == 0) m = &k;
        Bytes whole = read_bytes(make(*m));
        // Keeps the iterator arithmetic below within the file, and makes each prefix, at most 199
        // bytes, shorter than the original.
        ASSERT_GT(whole.size(), 200u);
        for (size_t cut = 0; cut < 200; ++cut) {
            Bytes part(whole.begin(), whole.begin() + cut);
            write_all(path_of("part.bin"), part);
            Reader r(path_of("part.bin"));
            if (r.a) {
                // The samples present are read first, since end() judges where reading stopped.
                r.all();
                // A find() result of 0 means the message starts with this text. The frame count
                // after it differs between files and is left unchecked.
                EXPECT_EQ(r.end().find("the samples end before the "), 0u) << cut;
            } else {
                EXPECT_NE(r.err[0], 0) << cut;
            }
        }
    }
}

}  // namespace
