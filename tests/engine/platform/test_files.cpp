/*
 * Exercises reading a whole file into memory and opening a file by its UTF-8 name, on real files,
 * FIFOs, devices and malformed names. The first reports failure as a sentence in the caller's
 * buffer, the second through errno, so the two groups compare different things. Failed loads
 * mostly go through map_error, which also checks the outputs a failure must leave alone. Work that
 * might fault or needs fewer rights runs in a child process, whose exit status carries the verdict
 * back.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// Returns the sentence a failed vs_map_file leaves behind; size starts at a marker value so that a
// store on the failure path shows.
std::string map_error(const std::string& path, size_t err_size = 256) {
    char err[256];
    // With no zero byte in the buffer beforehand, the returned string ends correctly only if the
    // call wrote the terminator itself.
    memset(err, 'Z', sizeof err);
    uint64_t size = 12345;
    const void* base = vs_map_file(path.c_str(), &size, 0, nullptr, err, err_size);
    EXPECT_EQ(base, nullptr) << path;
    EXPECT_EQ(size, 12345u) << "size stored on failure";
    if (base) vs_unmap_file(base, size);
    return err;
}

}  // namespace

TEST(MapFile, MapsWholeRegularFile) {
    TempDir dir;
    std::string content = "VSF\x01 model bytes";
    std::string path = dir.file("m\xC3\xBC\xF0\x9F\x8E\xA4.vsf", content);  // non-ASCII UTF-8 name
    uint64_t size = 0;
    char err[64] = "";
    const void* base = vs_map_file(path.c_str(), &size, 0, nullptr, err, sizeof err);
    ASSERT_NE(base, nullptr) << err;
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(memcmp(base, content.data(), content.size()), 0);
    vs_unmap_file(base, size);
    // Releasing null must do nothing, whatever size comes with it.
    vs_unmap_file(nullptr, 0);
    vs_unmap_file(nullptr, 99);
}

// The model's bytes stay as they were read while the file is cut or written over: a
// mapping of the file would fault (SIGBUS) on the lost pages or show the new bytes.
TEST(MapFile, TheCopyOutlivesChangesToTheFile) {
    TempDir dir;
    std::string content(3 * 4096 + 100, '\0');
    // i * 7 alone repeats every 256 bytes and would make all pages alike; i / 4096 adds the page
    // number. Offset 0 holds 0 in page 0 and 1 in page 1, so a mixed-up page fails the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 7 + i / 4096);
    struct Case { const char* change; void (*make)(const std::string& path, size_t size); };
    const Case cases[] = {
        {"cut to nothing", [](const std::string& p, size_t) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
        {"cut in its first page", [](const std::string& p, size_t) { ASSERT_EQ(truncate(p.c_str(), 100), 0); }},
        {"written over in place", [](const std::string& p, size_t size) {
             // O_TRUNC keeps the same inode, so a live mapping would see this change; a new file
             // renamed over the old one would not test that.
             int fd = open(p.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             std::string other(size, 'x');
             ASSERT_EQ(write(fd, other.data(), other.size()), (ssize_t)other.size());
             close(fd);
         }},
    };
    for (const Case& c : cases) {
        // Written afresh for each case, since the change before it destroyed the content.
        std::string path = dir.file("model.vsf", content);
        uint64_t size = 0;
        char err[64] = "";
        const void* base = vs_map_file(path.c_str(), &size, 0, nullptr, err, sizeof err);
        ASSERT_NE(base, nullptr) << err;
        c.make(path, content.size());
        // In a child: a fault ends it, not the test program.
        EXPECT_EXIT(_exit(memcmp(base, content.data(), content.size()) == 0 ? 0 : 1),
                    ::testing::ExitedWithCode(0), "")
            << c.change;
        vs_unmap_file(base, size);
    }
}

TEST(MapFile, BadInputFailsWithItsSentence) {
    TempDir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string empty = dir.file("empty", "");
    struct Case { std::string path; const char* want; };
    // A path that runs through a regular file is ENOTDIR to the system, yet the sentence wanted is
    // the one for a missing file.
    const Case cases[] = {
        {dir.path, "cannot open it"},
        {fifo, "empty file or cannot tell its size"},  // must not wait for a writer
        {"/dev/null", "empty file or cannot tell its size"},
        {"/dev/zero", "empty file or cannot tell its size"},
        {empty, "empty file or cannot tell its size"},
        {dir.path + "/missing.vsf", "No such file or directory"},
        {dir.path + "/no-dir/missing.vsf", "No such file or directory"},
        {empty + "/under-a-file", "No such file or directory"},
        // Names that are not UTF-8 are names all the same: these files are not there.
        {dir.path + "/\xFF.vsf", "No such file or directory"},
        {dir.path + "/\xC0\xAF.vsf", "No such file or directory"},        // overlong '/'
        {dir.path + "/\xED\xA0\x80.vsf", "No such file or directory"},    // surrogate
        {dir.path + "/\xF4\x90\x80\x80.vsf", "No such file or directory"},  // above U+10FFFF
        {dir.path + "/cut\xE2\x82", "No such file or directory"},
        {std::string(40000, 'a'), strerror(ENAMETOOLONG)},
    };
    for (const Case& c : cases) EXPECT_EQ(map_error(c.path), c.want) << c.path.substr(0, 80);
}

// Eight bytes hold seven characters and the terminator, hence "No such". The second call shows
// that a failure needs neither a size output nor an error buffer.
TEST(MapFile, SentenceIsCutToTheBuffer) {
    EXPECT_EQ(map_error("/nonexistent-dir/x", 8), "No such");
    EXPECT_EQ(vs_map_file("/nonexistent-dir/x", nullptr, 0, nullptr, nullptr, 0), nullptr);
}

// Root reads any file, so the unreadable case runs in a child that gives up root.
TEST(MapFile, UnreadableFileCannotBeOpened) {
    TempDir dir;
    std::string path = dir.file("locked.vsf", "secret");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // mkdtemp makes the folder 0700; without search permission the child, once it is another user,
    // would fail on the folder and never reach the locked file.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The group goes first, because after setuid the process may no longer change it. Status 2
        // tells the parent to skip.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        char err[64] = "";
        const void* base = vs_map_file(path.c_str(), nullptr, 0, nullptr, err, sizeof err);
        (void)!write(fds[1], err, strlen(err));
        // _exit skips the destructors, so the child does not remove the folder the parent still
        // owns.
        _exit(base ? 1 : 0);
    }
    // With its own write end open, the parent's read would never see end of file if the child died
    // without writing.
    close(fds[1]);
    char got[64] = "";
    ssize_t n = read(fds[0], got, sizeof got - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root to test an unreadable file";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::string(got, n > 0 ? (size_t)n : 0), "cannot open it");
}

TEST(FopenUtf8, RefusesBadPathsAndModes) {
    TempDir dir;
    std::string ok = dir.file("ok.wav", "RIFF");
    struct Case { std::string path; const char* mode; int err; };
    // The byte \xFF that vs_map_file treats as part of a missing file's name is refused here with
    // EILSEQ, before any lookup could give ENOENT. The mode string is held to the same rule.
    const Case cases[] = {
        {dir.path + "/\xFF.wav", "rb", EILSEQ},
        {dir.path + "/\xED\xBF\xBF.wav", "rb", EILSEQ},
        {ok, "r\xFF", EILSEQ},
        {std::string(40000, 'a'), "rb", ENAMETOOLONG},
        {dir.path + "/missing.wav", "rb", ENOENT},
        {dir.path, "rb", EISDIR},
    };
    for (const Case& c : cases) {
        // Cleared so that the previous case's code cannot pass for this one's.
        errno = 0;
        FILE* f = vs_fopen_utf8(c.path.c_str(), c.mode);
        EXPECT_EQ(f, nullptr) << c.path.substr(0, 80);
        if (f) fclose(f);
        EXPECT_EQ(errno, c.err) << c.path.substr(0, 80);
    }
    errno = 0;
    EXPECT_EQ(vs_fopen_utf8(nullptr, "rb"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FopenUtf8, OpensUtf8NamesForReadingAndWriting) {
    TempDir dir;
    // Mixes two-, three- and four-byte sequences.
    std::string path = dir.path + "/\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4.wav";
    FILE* w = vs_fopen_utf8(path.c_str(), "wb");
    ASSERT_NE(w, nullptr) << strerror(errno);
    fputs("RIFF", w);
    fclose(w);
    FILE* r = vs_fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(r, nullptr) << strerror(errno);
    char buf[8] = "";
    EXPECT_EQ(fread(buf, 1, sizeof buf, r), 4u);
    EXPECT_STREQ(buf, "RIFF");
    fclose(r);
}

TEST(FopenUtf8, FifoWithoutWriterDoesNotHang) {
    TempDir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A plain blocking open of a FIFO for reading waits until a writer appears; this one has to
    // return a stream.
    FILE* f = vs_fopen_utf8(fifo.c_str(), "rb");
    ASSERT_NE(f, nullptr) << strerror(errno);
    char c;
    EXPECT_EQ(fread(&c, 1, 1, f), 0u);  // no writer: end of file at once
    fclose(f);
}
