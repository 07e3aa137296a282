// Structural checks of .vsf files: every failure sentence, and opening real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <random>

#include "support/sanitized.h"
#include "vsf_image.h"

using namespace vsf;

namespace {

// Cached on first use, like the diarizer's file below. Tests that damage the bytes take a copy
// first, because every later test in the process sees the same object.
const Bytes& tiny_transcriber() {
    static Bytes b = read_bytes(writer_file("--preset tiny --seed 3"));
    return b;
}

const Bytes& tiny_diarizer() {
    static Bytes b = read_bytes(writer_file("--arch sortformer --preset tiny --seed 3"));
    return b;
}

// Returns the sentence, or an empty string when the header passes. It also holds vs_check_header
// to its contract: a result of 0 and an empty buffer must go together. The buffer starts zeroed,
// so text in it can only come from the call.
std::string check(const Bytes& b) {
    char err[512] = {0};
    int rc = vs_check_header(b.data(), b.size(), err, sizeof err);
    EXPECT_EQ(rc == 0, err[0] == 0) << err;
    return err;
}

// The tiny transcriber with a few short metadata strings, so that padding precedes the data.
Image padded_image() {
    Image im = Image::parse(tiny_transcriber());
    const char meta[] = "k\0v";
    // sizeof counts the literal's closing NUL, so the four bytes are the key "k" and the value
    // "v", each terminated.
    im.meta.assign(meta, meta + sizeof meta);
    return im;
}

}  // namespace

TEST(ModelFile, WriterFilesPass) {
    ASSERT_FALSE(tiny_transcriber().empty());
    ASSERT_FALSE(tiny_diarizer().empty());
    EXPECT_EQ(check(tiny_transcriber()), "");
    EXPECT_EQ(check(tiny_diarizer()), "");
}

TEST(ModelFile, HeaderSentences) {
    const Bytes& base = tiny_transcriber();
    const uint64_t size = base.size();
    // The cases below patch the header by byte offset: 0 magic, 4 version, 8 architecture (32
    // bytes), 40 name (64 bytes), 104 param count, 108 tensor count, 112 param offset, 120 tensor
    // table offset, 136 vocabulary size, 144 and 152 metadata offset and size, 160 data offset,
    // 168 file size. Bytes 176 to 207 are not checked; 208 to 255 must be zero.
    const uint64_t data_off = get64(base, 160);
    // Params follow the header at 256, 40 bytes each, with a key of 32 bytes and the kind at 32. A
    // tensor entry has a name of 48 bytes, then type at 48, dimensions at 52, rows at 56, columns
    // at 60, offset at 64 and byte count at 72, and its reserved bytes reach to 95.
    const uint32_t np = get32(base, 104);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::string want;
    };
    // Only one sentence is reported, so an edit must leave valid whatever is checked before its
    // target. The wrapping tensor size is 2^64 - offset + 64: added to the offset it comes to 64,
    // which looks in range unless the check avoids the overflow. The overlap case moves mel.window
    // back by 64 bytes, the smallest step that keeps its offset aligned. The offset past the end
    // is rounded up to a multiple of 64, or it would be refused as misaligned.
    const Case cases[] = {
        {"255 bytes", [](Bytes& b) { b.resize(255); }, "255 bytes is shorter than a header"},
        {"magic", [](Bytes& b) { b[3] = 2; }, "not a vesmer model file (magic 02465356)"},
        {"version", [](Bytes& b) { put32(b, 4, 7); }, "model file version 7; this build reads 1"},
        {"size field one less", [](Bytes& b) { put64(b, 168, b.size() - 1); },
         "the header says " + std::to_string(size - 1) + " bytes and there are " + std::to_string(size)},
        {"truncated", [](Bytes& b) { b.pop_back(); },
         "the header says " + std::to_string(size) + " bytes and there are " + std::to_string(size - 1)},
        {"byte after the architecture's NUL", [](Bytes& b) { b[8 + 13] = 'x'; },
         "the architecture is neither parakeet-tdt nor sortformer"},
        {"unknown architecture", [](Bytes& b) { memcpy(b.data() + 8, "whisper\0\0\0\0\0", 12); },
         "the architecture is neither parakeet-tdt nor sortformer"},
        {"architecture without NUL", [](Bytes& b) { memset(b.data() + 8, 'a', 32); },
         "the architecture is neither parakeet-tdt nor sortformer"},
        {"empty name", [](Bytes& b) { memset(b.data() + 40, 0, 64); },
         "the model's name is empty or not terminated"},
        {"name without NUL", [](Bytes& b) { memset(b.data() + 40, 'n', 64); },
         "the model's name is empty or not terminated"},
        {"reserved byte 208", [](Bytes& b) { b[208] = 1; }, "reserved header byte 0 is not zero"},
        {"reserved byte 255", [](Bytes& b) { b[255] = 1; }, "reserved header byte 47 is not zero"},
        {"257 params", [](Bytes& b) { put32(b, 104, 257); }, "257 params"},
        {"0 tensors", [](Bytes& b) { put32(b, 108, 0); }, "0 tensors"},
        {"4097 tensors", [](Bytes& b) { put32(b, 108, 4097); }, "4097 tensors"},
        {"param offset", [](Bytes& b) { put64(b, 112, 264); }, "the params do not follow the header"},
        {"tensor offset", [](Bytes& b) { put64(b, 120, get64(b, 120) + 40); },
         "the tensor table does not follow the params"},
        {"fewer tensors than the table", [](Bytes& b) { put32(b, 108, get32(b, 108) - 1); },
         "the vocabulary is misplaced or runs past the end of the file"},
        {"vocabulary past the end", [](Bytes& b) { put64(b, 136, b.size()); },
         "the vocabulary is misplaced or runs past the end of the file"},
        {"vocabulary size wrapping", [](Bytes& b) { put64(b, 136, ~0ull - 100); },
         "the vocabulary is misplaced or runs past the end of the file"},
        {"metadata offset", [](Bytes& b) { put64(b, 144, get64(b, 144) + 1); },
         "the metadata is misplaced or runs past the end of the file"},
        {"metadata size wrapping", [](Bytes& b) { put64(b, 152, ~0ull); },
         "the metadata is misplaced or runs past the end of the file"},
        {"data offset", [](Bytes& b) { put64(b, 160, get64(b, 160) + 64); },
         "the tensor data does not start after the tables"},
        {"empty param key", [](Bytes& b) { memset(b.data() + 256 + 40, 0, 32); },
         "param 1: the key is empty or not terminated"},
        {"param key without NUL", [np](Bytes& b) { memset(b.data() + 256 + 40 * (np - 1), 'k', 32); },
         "param " + std::to_string(np - 1) + ": the key is empty or not terminated"},
        {"param kind 3", [](Bytes& b) { put32(b, 256 + 32, 3); }, "param sample_rate: kind 3"},
        {"param twice", [](Bytes& b) { memcpy(b.data() + 256 + 40, "sample_rate\0", 12); },
         "param sample_rate appears twice"},
        {"empty tensor name", [](Bytes& b) { memset(b.data() + tensor_entry(b, 0), 0, 48); },
         "tensor 0: the name is empty or not terminated"},
        {"tensor type 2", [](Bytes& b) { put32(b, tensor_entry(b, 0) + 48, 2); }, "tensor mel.fb: type 2"},
        {"three dimensions", [](Bytes& b) { put32(b, tensor_entry(b, 0) + 52, 3); },
         "tensor mel.fb: shape 16x257 in 3 dimensions"},
        {"zero rows", [](Bytes& b) { put32(b, tensor_entry(b, 0) + 56, 0); },
         "tensor mel.fb: shape 0x257 in 2 dimensions"},
        {"vector with columns", [](Bytes& b) { put32(b, tensor_entry(b, 1) + 60, 2); },
         "tensor mel.window: shape 400x2 in 1 dimensions"},
        {"misaligned offset", [](Bytes& b) { put64(b, tensor_entry(b, 0) + 64, get64(b, tensor_entry(b, 0) + 64) + 4); },
         "tensor mel.fb: offset " + std::to_string(data_off + 4) + " is misaligned or inside the tables"},
        {"offset inside the tables", [](Bytes& b) { put64(b, tensor_entry(b, 0) + 64, 0); },
         "tensor mel.fb: offset 0 is misaligned or inside the tables"},
        {"offset past the end", [](Bytes& b) { put64(b, tensor_entry(b, 0) + 64, (b.size() + 127) / 64 * 64); },
         "tensor mel.fb runs past the end of the file"},
        {"end past the end", [](Bytes& b) { put64(b, tensor_entry(b, 0) + 72, b.size()); },
         "tensor mel.fb runs past the end of the file"},
        {"offset plus size wrapping",
         [](Bytes& b) { put64(b, tensor_entry(b, 0) + 72, 0ull - get64(b, tensor_entry(b, 0) + 64) + 64); },
         "tensor mel.fb runs past the end of the file"},
        {"byte count", [](Bytes& b) { put64(b, tensor_entry(b, 0) + 72, 16 * 257 * 4 - 4); },
         "tensor mel.fb: " + std::to_string(16 * 257 * 4 - 4) + " bytes for 16x257"},
        {"reserved tensor byte", [](Bytes& b) { b[tensor_entry(b, 2) + 95] = 1; },
         "tensor mel.fft.cos: reserved bytes are not zero"},
        {"one byte of overlap",
         [](Bytes& b) { put64(b, tensor_entry(b, 1) + 64, get64(b, tensor_entry(b, 0) + 64) + 16 * 257 * 4 - 64); },
         "tensors mel.fb and mel.window overlap"},
        {"same offset", [](Bytes& b) { put64(b, tensor_entry(b, 1) + 64, get64(b, tensor_entry(b, 0) + 64)); },
         "tensors mel.fb and mel.window overlap"},
        {"tensor twice", [](Bytes& b) { memcpy(b.data() + tensor_entry(b, 3), "mel.fft.cos\0", 12); },
         "tensor mel.fft.cos appears twice"},
        {"unread header bytes", [](Bytes& b) { memset(b.data() + 176, 0xAB, 32); }, ""},
    };
    for (const Case& c : cases) {
        // Edits go to a fresh copy, since several cases resize the file or read earlier fields
        // back from it.
        Bytes b = base;
        c.edit(b);
        EXPECT_EQ(check(b), c.want) << c.what;
    }
}

TEST(ModelFile, SizesAndCounts) {
    char err[128];
    EXPECT_EQ(vs_check_header(nullptr, 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "no model bytes");
    Bytes header(tiny_transcriber().begin(), tiny_transcriber().begin() + 256);
    // The size claimed is 2^34 + 1 bytes while the buffer holds 256, so the check must refuse on
    // the size alone, without reading past the header.
    EXPECT_EQ(vs_check_header(header.data(), 17179869185ull, err, sizeof err), -1);
    EXPECT_STREQ(err, "17179869185 bytes is larger than any model file");
    // A 256-byte file whose header is otherwise valid but holds no params.
    put64(header, 168, 256);
    // The size field has to match the 256 bytes first, or the mismatch would be reported before
    // the param count.
    put32(header, 104, 0);
    EXPECT_EQ(check(header), "0 params");
    // Nothing is written into a missing or empty buffer.
    EXPECT_EQ(vs_check_header(header.data(), 255, nullptr, 0), -1);
    // A marker: with a buffer size of 0, not even a terminating NUL may be written.
    err[0] = 'Q';
    EXPECT_EQ(vs_check_header(header.data(), 255, err, 0), -1);
    EXPECT_EQ(err[0], 'Q');
}

TEST(ModelFile, TouchingTensorsPass) {
    // The writer aligns tensors to 64 bytes; a q8 tensor of 64 bytes ends exactly
    // where the next begins. Pull a later tensor back onto the end of the first.
    Bytes b = tiny_transcriber();
    uint64_t e0 = tensor_entry(b, 0), e1 = tensor_entry(b, 1);
    uint64_t end0 = get64(b, e0 + 64) + get64(b, e0 + 72);
    // Offsets must be multiples of 64, so the move only works if the first tensor ends on one. Its
    // 16 x 257 x 4 = 16448 bytes are 257 x 64.
    ASSERT_EQ(end0 % 64, 0u);
    // The second tensor now starts at the first byte after the first one. Ranges are half-open, so
    // this is contact and not overlap.
    put64(b, e1 + 64, end0);
    EXPECT_EQ(check(b), "");
}

TEST(ModelFile, PaddingAndMetadata) {
    struct Case {
        std::string meta;
        std::string want;
    };
    // The lengths are given because the strings contain NULs, at which the one-argument
    // constructor would stop. Metadata is a run of terminated strings taken in pairs, key then
    // value: a value may be empty, a key may not, and an odd number of strings leaves a key
    // without its value.
    const Case cases[] = {
        {std::string("k\0v\0", 4), ""},
        {std::string("k\0\0", 3), ""},  // a key with an empty value
        {std::string("k\0v\0k2\0", 7), "a metadata key with no value"},
        {std::string("\0v\0", 3), "an empty metadata key"},
        {std::string("k\0v", 3), "the metadata's last string is not terminated"},
        {std::string("k\0\xC0\x80\0", 5), "a metadata string is not UTF-8"},
        {std::string("", 0), ""},
    };
    for (const Case& c : cases) {
        Image im = Image::parse(tiny_transcriber());
        im.meta.assign(c.meta.begin(), c.meta.end());
        EXPECT_EQ(check(im.bytes()), c.want) << c.meta.size();
    }
    Bytes b = padded_image().bytes();
    uint64_t meta_end = get64(b, 144) + get64(b, 152);
    // Without a gap between the metadata and the tensor data there would be no padding byte to
    // spoil.
    ASSERT_LT(meta_end, get64(b, 160));
    // Spoils the second padding byte, so a check that looked at the first one alone would miss it.
    b[meta_end + 1] = 1;
    EXPECT_EQ(check(b), "padding byte " + std::to_string(meta_end + 1) + " is not zero");
}

TEST(ModelFile, DiarizerWithVocabulary) {
    Image im = Image::parse(tiny_diarizer());
    // Four bytes holding a count of 1 and none of the tables that should follow. The sentence is
    // about the architecture, so a diarizer's vocabulary is refused for being there and not for
    // its contents.
    im.vocab = {1, 0, 0, 0};
    EXPECT_EQ(check(im.bytes()), "a diarizer's file with a vocabulary");
}

namespace {

// The same contract as check(), for the vocabulary block by itself: a result of 0 exactly when no
// sentence was written.
std::string check_vocab(const Bytes& b) {
    char err[256] = {0};
    int rc = vs_check_vocab(b.data(), b.size(), err, sizeof err);
    EXPECT_EQ(rc == 0, err[0] == 0) << err;
    return err;
}

}  // namespace

TEST(ModelFile, VocabularySentences) {
    // The block is 36 bytes: the count at 0, four offsets (0, 6, 6, 7) at 4 to 19, three types at
    // 20 to 22, seven bytes of text at 23 to 29, the punctuation's length at 30, and its two bytes
    // at 34. There is one offset more than there are pieces, so each piece ends where the next
    // begins.
    const Bytes good = vocab_block({"\xE2\x96\x81the", "", ","}, {1, 1, 1}, ".,");
    EXPECT_EQ(check_vocab(good), "");  // an empty piece passes
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::string want;
    };
    // Setting the offset at byte 12 to 5 puts the end of piece 1 before its start at 6. The
    // punctuation must fill the rest of the block exactly, so a length of 3 and an added byte are
    // both refused. A NUL in the punctuation is refused although vs_utf8_valid accepts one, so the
    // vocabulary's rule is stricter than UTF-8.
    const Case cases[] = {
        {"3 bytes", [](Bytes& b) { b.resize(3); }, "the vocabulary is shorter than its count"},
        {"no pieces", [](Bytes& b) { put32(b, 0, 0); }, "a vocabulary of 0 pieces"},
        {"too many pieces", [](Bytes& b) { put32(b, 0, 1048577); }, "a vocabulary of 1048577 pieces"},
        {"tables cut", [](Bytes& b) { put32(b, 0, 1000); }, "the vocabulary's tables run past its end"},
        {"first offset", [](Bytes& b) { put32(b, 4, 1); }, "the vocabulary's first offset is not 0"},
        {"backward", [](Bytes& b) { put32(b, 12, 5); }, "the vocabulary's offsets go backward at piece 1"},
        {"text past the end", [](Bytes& b) { put32(b, 16, 100); }, "the vocabulary's text runs past its end"},
        {"no punctuation length", [](Bytes& b) { b.erase(b.end() - 6, b.end()); },
         "the vocabulary's text runs past its end"},
        {"type 0", [](Bytes& b) { b[20] = 0; }, "piece 0 has type 0"},
        {"type 6", [](Bytes& b) { b[22] = 6; }, "piece 2 has type 6"},
        {"overlong", [](Bytes& b) { b[23] = 0xC0, b[24] = 0x80; }, "piece 0 is not UTF-8 text"},
        {"NUL in a piece", [](Bytes& b) { b[24] = 0; }, "piece 0 is not UTF-8 text"},
        {"punctuation longer", [](Bytes& b) { put32(b, b.size() - 6, 3); },
         "the vocabulary's punctuation is 3 bytes where 2 are left"},
        {"bytes after punctuation", [](Bytes& b) { b.push_back('!'); },
         "the vocabulary's punctuation is 2 bytes where 3 are left"},
        {"punctuation not UTF-8", [](Bytes& b) { b.back() = 0xFF; }, "the punctuation is not UTF-8 text"},
        {"NUL in punctuation", [](Bytes& b) { b.back() = 0; }, "the punctuation is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        // Cases shorten, lengthen or overwrite the block, so each needs its own copy.
        Bytes b = good;
        c.edit(b);
        EXPECT_EQ(check_vocab(b), c.want) << c.what;
    }
}

TEST(ModelFile, StrictUtf8) {
    struct Case {
        const char* bytes;
        size_t n;
        int valid;
    };
    // The length is passed because a NUL does not end the text. The refused sequences sit at the
    // edges of the valid ranges: E0 9F BF would decode to U+07FF, which fits in two bytes, F0 8F
    // BF BF to U+FFFF, which fits in three, and F4 90 80 80 to 0x110000, one past the last code
    // point.
    const Case cases[] = {
        {"", 0, 1},
        {"a\0b", 3, 1},                  // NUL is valid here
        {"\xC3\xA9", 2, 1},              // U+00E9
        {"\xE2\x96\x81", 3, 1},          // U+2581
        {"\xF4\x8F\xBF\xBF", 4, 1},      // U+10FFFF
        {"\xC0\x80", 2, 0},              // overlong
        {"\xC1\xBF", 2, 0},              // overlong
        {"\xE0\x9F\xBF", 3, 0},          // overlong three-byte
        {"\xF0\x8F\xBF\xBF", 4, 0},      // overlong four-byte
        {"\xED\xA0\x80", 3, 0},          // surrogate U+D800
        {"\xF4\x90\x80\x80", 4, 0},      // above U+10FFFF
        {"\xE2\x96", 2, 0},              // cut by the end
        {"\x80", 1, 0},                  // lone continuation
        {"\xF8\x88\x80\x80\x80", 5, 0},  // five-byte lead
        {"\xC3\x28", 2, 0},              // bad continuation
    };
    for (const Case& c : cases) EXPECT_EQ(vs_utf8_valid(c.bytes, c.n), c.valid) << c.n << c.bytes;
}

// A fixed field must hold at least one character, then a NUL, then nothing but NULs to its end.
// Text that fills the field leaves no room for the terminator and fails.
TEST(ModelFile, FixedStrings) {
    EXPECT_TRUE(vs_fixed_string_ok("ab\0\0", 4));
    EXPECT_FALSE(vs_fixed_string_ok("\0\0\0\0", 4));
    EXPECT_FALSE(vs_fixed_string_ok("ab\0c", 4));
    EXPECT_FALSE(vs_fixed_string_ok("abcd", 4));
}

TEST(ModelFile, OpenReportsPathAndSentence) {
    char err[512];
    EXPECT_EQ(vs_model_open(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no model path");

    Bytes broken = tiny_transcriber();
    // The magic is read as a little-endian word, so the first byte of the file becomes the last
    // two digits of the sentence: 'X' shows as 58.
    broken[0] = 'X';
    std::string path = write_file(broken, "bad magic.vsf");
    EXPECT_EQ(vs_model_open(path.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), path + ": not a vesmer model file (magic 01465358)");

    std::string missing = temp_dir() + "/missing.vsf";
    EXPECT_EQ(vs_model_open(missing.c_str(), err, sizeof err), nullptr);
    // Only the path and the separator are compared, since what follows is the system's own
    // wording.
    EXPECT_EQ(std::string(err).rfind(missing + ": ", 0), 0u) << err;

    // The sentence is cut to the caller's buffer.
    char small[8];
    EXPECT_EQ(vs_model_open(path.c_str(), small, sizeof small), nullptr);
    // Eight bytes hold seven characters and the NUL, so the result is the first seven characters
    // of the path.
    EXPECT_EQ(std::string(small), path.substr(0, 7));
    // A caller that wants no sentence may pass no buffer and still gets the null result.
    EXPECT_EQ(vs_model_open(path.c_str(), nullptr, 0), nullptr);
}

namespace {

// Only the test below uses these, and it is skipped under the sanitizers.
#ifndef VS_SANITIZED
// A sparse file of `size` bytes that starts with `head`: it takes no disk, whatever its size.
std::string sparse_file(const std::string& name, uint64_t size, const Bytes& head) {
    std::string path = temp_dir() + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
    // Extends the file after the head is written. The added range reads as zeros, so an empty head
    // gives a file that starts with a magic of 0.
    EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
    close(fd);
    return path;
}

// vs_model_open's sentence in a child whose address space may grow by 256 MB at most, so
// that a file read whole shows as "out of memory" instead of filling the machine.
std::string open_with_little_memory(const std::string& path) {
    // The sentence comes back through the pipe and the outcome through the exit status: 0 for
    // refused, 1 for opened, 3 when the child could not be set up.
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    // The limit is set in a child because it lasts for the life of a process: lowering the hard
    // limit cannot be undone without privilege, and the later tests would inherit it.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long pages = 0;
        // The first number in statm is the whole virtual size in pages, the quantity that
        // RLIMIT_AS limits.
        FILE* f = fopen("/proc/self/statm", "r");
        if (!f || fscanf(f, "%ld", &pages) != 1) _exit(3);
        fclose(f);
        rlim_t now = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE);
        // The cap is relative to what the process already maps. With 20000 pages of 4096 bytes in
        // use it would be 81920000 + 268435456 = 350355456 bytes. A fixed cap could lie below the
        // current size, and then even small allocations would fail.
        struct rlimit cap = {now + (256 << 20), now + (256 << 20)};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        char err[512] = {0};
        vs_model* m = vs_model_open(path.c_str(), err, sizeof err);
        (void)!write(fds[1], err, strlen(err));
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise print pending test output a second time.
        _exit(m ? 1 : 0);
    }
    // The parent has to close its own write end before reading. As long as one writer is open,
    // read waits for more and does not report the end.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Collects the child only after the pipe has been drained to its end, and leaves no zombie
    // behind.
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as no result too, so a crash cannot pass for a refusal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return "no child";
    if (WEXITSTATUS(status) != 0) return "opened";
    return got;
}
#endif

}  // namespace

// A file named as a model is refused by its header before it is read: a video or a
// disk image of gigabytes costs no more than its first bytes. A file that passes the
// header but is larger than the memory there is fails at once for the memory.
TEST(ModelFile, BigFilesAreRefusedByTheirHeaderBeforeTheyAreRead) {
#ifdef VS_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory takes the address space capped here";
#else
    const uint64_t gb = 1ull << 30;
    Bytes random(4096);
    // The seed is fixed, so the file starts with the same magic on every run. The expected
    // sentence still takes it from the bytes themselves through get32.
    std::mt19937 gen(55);
    for (uint8_t& b : random) b = (uint8_t)gen();
    // Sets the magic, version and size field and leaves the rest zero, which is enough to reach
    // the size checks.
    auto header = [](uint32_t magic, uint32_t version, uint64_t size_field) {
        Bytes h(256, 0);
        put32(h, 0, magic);
        put32(h, 4, version);
        put64(h, 168, size_field);
        return h;
    };
    char magic_text[16];
    snprintf(magic_text, sizeof magic_text, "%08x", get32(random, 0));
    struct Case {
        const char* name;
        uint64_t size;
        Bytes head;
        std::string want;
    };
    // The last case is 10 GB, under the limit on file size, and its three header fields are right,
    // so it gets as far as asking for memory. Its architecture is empty, yet the sentence is about
    // memory, so the allocation comes before the architecture is looked at. The 20 GB file agrees
    // with its own size field and is refused by the limit alone.
    const Case cases[] = {
        {"video.vsf", 10 * gb, {}, "not a vesmer model file (magic 00000000)"},
        {"random.vsf", 1 * gb, random, std::string("not a vesmer model file (magic ") + magic_text + ")"},
        {"newer.vsf", 10 * gb, header(VS_MAGIC, 2, 10 * gb), "model file version 2; this build reads 1"},
        {"cut.vsf", 10 * gb, header(VS_MAGIC, 1, 12 * gb),
         "the header says " + std::to_string(12 * gb) + " bytes and there are " + std::to_string(10 * gb)},
        {"huge.vsf", 20 * gb, header(VS_MAGIC, 1, 20 * gb),
         std::to_string(20 * gb) + " bytes is larger than any model file"},
        {"model of 10 GB.vsf", 10 * gb, header(VS_MAGIC, 1, 10 * gb), "out of memory"},
    };
    for (const Case& c : cases) {
        const std::string path = sparse_file(c.name, c.size, c.head);
        // A loader that allocated the whole file before looking at the header would answer "out of
        // memory" for each case, and all but the last would fail here.
        EXPECT_EQ(open_with_little_memory(path), path + ": " + c.want) << c.name;
        unlink(path.c_str());
    }
#endif
}

// On Linux a name is its bytes: a model whose name is not UTF-8 opens, and one whose name
// is that name's replacement text is another file, never opened in its place.
TEST(ModelFile, NamesThatAreNotUtf8AreOpenedByTheirBytes) {
    // E9 announces a three-byte sequence and the dot after it cannot continue one, so this name is
    // not UTF-8. EF BF BD in the other name is U+FFFD, the character that decoders put in place of
    // bad bytes.
    const std::string latin1 = temp_dir() + "/m\xE9.vsf";
    const std::string replaced = temp_dir() + "/m\xEF\xBF\xBD.vsf";
    // A hard link gives the written file a second name without copying it. The two models carry
    // different names inside, so vs_model_name tells which file was really opened.
    ASSERT_EQ(link(writer_file("--preset micro --seed 3 --name latin").c_str(), latin1.c_str()), 0);
    ASSERT_EQ(link(writer_file("--preset micro --seed 3 --name replaced").c_str(), replaced.c_str()), 0);
    char err[512] = {0};
    vs_model* m = vs_model_open(latin1.c_str(), err, sizeof err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_STREQ(vs_model_name(m), "latin");
    vs_model_free(m);
    unlink(latin1.c_str());
    // The first name is gone while the replacement-character name still exists, so a loader that
    // converted the path would open the wrong file here instead of failing.
    EXPECT_EQ(vs_model_open(latin1.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), latin1 + ": No such file or directory");
    unlink(replaced.c_str());
}

TEST(ModelFile, OpenDescribesBothArchitectures) {
    char err[512] = {0};
    vs_model* m = vs_model_open(writer_file("--preset tiny --seed 3 --name my-model").c_str(), err, sizeof err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_STREQ(vs_model_name(m), "my-model");
    EXPECT_EQ(vs_model_sample_rate(m), 16000u);
    EXPECT_DOUBLE_EQ(vs_model_frame_seconds(m), 0.08);  // 160 samples x 8 / 16000
    vs_model_free(m);

    m = vs_model_open(writer_file("--arch sortformer --preset tiny --seed 3").c_str(), err, sizeof err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_STREQ(vs_model_name(m), "sortformer-tiny");
    EXPECT_EQ(vs_model_sample_rate(m), 16000u);
    // A hop of 160 samples, 2 frames stacked and an upsampling of 2 give 160 / 16000 = 0.01
    // seconds per output frame.
    EXPECT_DOUBLE_EQ(vs_model_frame_seconds(m), 160.0 * (2.0 / 2.0) / 16000.0);
    vs_model_free(m);
    // Freeing a null model does nothing, which WriterBreakages relies on when it frees its results
    // unconditionally.
    vs_model_free(nullptr);
}

TEST(ModelFile, WriterBreakages) {
    struct Case {
        const char* args;
        // Compared as a substring, so an entry can be a fragment where the full sentence holds
        // sizes or tensor names that depend on the preset.
        std::string want;  // the sentence after "<path>: "
    };
    const Case cases[] = {
        {"--break short", "255 bytes is shorter than a header"},
        {"--break magic", "not a vesmer model file (magic 02465356)"},
        {"--break version", "model file version 2; this build reads 1"},
        {"--break architecture", "the architecture is neither parakeet-tdt nor sortformer"},
        {"--break overlap", "tensors mel.fb and mel.window overlap"},
        {"--break past-end", "runs past the end of the file"},
        {"--break overflow", "tensor mel.fb runs past the end of the file"},
        {"--break nan", "tensor mel.window: element 3 is not finite"},
        {"--break bad-utf8", "is not UTF-8 text"},
        {"--break truncated", "bytes and there are"},
        {"--break work", "the model's shapes need "},
        {"--arch sortformer --break work", "the model's shapes need "},
        {"--arch sortformer --break nan", "tensor mel.window: element 3 is not finite"},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) args.push_back(std::string("--preset micro ") + c.args);
    // Requests every file in one call. The paths come back in the order of the arguments, and the
    // loop relies on that when it pairs paths[i] with cases[i].
    const std::vector<std::string> paths = writer_files(args);
    for (size_t i = 0; i < args.size(); ++i) {
        const Case& c = cases[i];
        const std::string& path = paths[i];
        // Fatal, because an empty path would make the open fail for a reason that has nothing to
        // do with the breakage.
        ASSERT_FALSE(path.empty()) << c.args;
        // Declared inside the loop and zeroed each time, so the sentence of an earlier case cannot
        // satisfy a later one.
        char err[512] = {0};
        vs_model* m = vs_model_open(path.c_str(), err, sizeof err);
        EXPECT_EQ(m, nullptr) << c.args;
        // The result should be null, but if a broken file does open, the model is released and the
        // remaining cases still run.
        vs_model_free(m);
        std::string got = err;
        EXPECT_EQ(got.rfind(path + ": ", 0), 0u) << got;
        EXPECT_NE(got.find(c.want), std::string::npos) << c.args << " gave " << got;
    }
}
