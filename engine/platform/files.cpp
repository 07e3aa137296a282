// Files by UTF-8 paths and read-only whole-file copies.
//
// Paths are checked the way a UTF-8 to UTF-16 conversion with strict error
// handling would check them (so a path refused on one platform is refused on
// all), then used as bytes. A model file is the exception: its path is opened
// as the bytes it is, for on Linux those bytes are the file's name, UTF-8 or not,
// and there is no other way to a model whose name is not.

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// Longest path or mode in UTF-16 units, terminator included.
constexpr size_t kMaxUnits = 32768;

enum class Check { ok, bad_utf8, invalid, too_long };

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut-off sequences. Counts UTF-16 units with the terminator.
Check check_utf8(const char* text) {
    if (!text) return Check::invalid;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t units = 1;
    while (*p) {
        unsigned c = *p;
        int extra;
        uint32_t cp;
        uint32_t min;
        if (c < 0x80) { extra = 0; cp = c; min = 0; }
        else if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
        else return Check::bad_utf8;
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return Check::bad_utf8;  // also stops at the NUL
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Check::bad_utf8;
        units += cp >= 0x10000 ? 2 : 1;
        if (units > kMaxUnits) return Check::too_long;
    }
    return Check::ok;
}

int check_errno(Check c) {
    switch (c) {
        case Check::bad_utf8: return EILSEQ;
        case Check::too_long: return ENAMETOOLONG;
        default: return EINVAL;
    }
}

void fail(char* err, size_t err_size, const char* sentence) {
    if (err) vs_format(err, err_size, "%s", sentence);
}

// Memory for `bytes` on a 2 MiB boundary, asked for in huge pages: a fresh 4 KiB page
// costs a fault each, which on virtual machines made the copy of a 600 MB model take
// twice the system time; the engine's passes over the weights miss the TLB less, too.
// Released by munmap of `bytes`; null when there is no memory.
void* huge_page_memory(size_t bytes) {
    const size_t huge = (size_t)2 << 20;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t used = (bytes + page - 1) / page * page;
    if (used < bytes || used > SIZE_MAX - huge) return nullptr;
    const size_t span = used + huge;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    char* start = (char*)(((uintptr_t)raw + huge - 1) & ~(uintptr_t)(huge - 1));
    char* end = start + used;
    if (start > (char*)raw) munmap(raw, (size_t)(start - (char*)raw));
    if ((char*)raw + span > end) munmap(end, (size_t)((char*)raw + span - end));
    madvise(start, used, MADV_HUGEPAGE);  // a hint: without it the copy is only slower
    return start;
}

// Reads the first `bytes` of the file; null, or why not.
const char* read_start(int fd, char* to, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        size_t want = bytes - done < ((size_t)1 << 30) ? bytes - done : ((size_t)1 << 30);
        ssize_t got = pread(fd, to + done, want, (off_t)done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "cannot read it";
        if (got == 0) return "the file changed while it was read";
        done += (size_t)got;
    }
    return nullptr;
}

// Reads all `bytes` of the file `at` describes; null, or why not. A file whose size or
// modification time moved while it was read is refused: what was read may mix two files.
const char* read_whole(int fd, char* to, size_t bytes, const struct stat& at) {
    if (const char* problem = read_start(fd, to, bytes)) return problem;
    struct stat now;
    if (fstat(fd, &now) != 0) return "cannot read it";
    if (now.st_size != at.st_size || now.st_mtim.tv_sec != at.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != at.st_mtim.tv_nsec)
        return "the file changed while it was read";
    return nullptr;
}

// Whether the process could ever hold `bytes` at once: no more than the machine's memory
// and swap. Memory handed out is only taken as it is written, so without this a file too
// large would be read until the system ends the process, minutes later.
bool could_hold(uint64_t bytes) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return true;  // the allocation still says no where it can
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    const uint64_t units = (uint64_t)si.totalram + (uint64_t)si.totalswap;
    return bytes / unit <= units;
}

}  // namespace

extern "C" FILE* vs_fopen_utf8(const char* path, const char* mode) {
    Check c = check_utf8(path);
    if (c == Check::ok) c = check_utf8(mode);
    if (c != Check::ok) {
        errno = check_errno(c);
        return nullptr;
    }
    if (mode[0] != 'r' || strchr(mode, '+')) return fopen(path, mode);

    // Reading: open without blocking so a FIFO with no writer cannot hang the
    // caller, and refuse directories, which fopen would hand out.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (e) {
        close(fd);
        errno = e;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

extern "C" const void* vs_map_file(const char* path, uint64_t* size, size_t head_bytes,
                                   vs_head_check check, char* err, size_t err_size) {
    if (!err) err_size = 0;
    Check c = check_utf8(path);
    if (c != Check::ok && c != Check::bad_utf8) {
        fail(err, err_size, strerror(check_errno(c)));
        return nullptr;
    }

    // O_NONBLOCK: opening a FIFO or a terminal must not wait for a peer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fail(err, err_size, errno == ENOENT || errno == ENOTDIR ? "No such file or directory"
                                                                : "cannot open it");
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) st.st_mode = 0;
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        fail(err, err_size, "cannot open it");
        return nullptr;
    }
    // Only regular files have a size to map; devices, FIFOs and sockets do not.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        fail(err, err_size, "empty file or cannot tell its size");
        return nullptr;
    }
    const size_t bytes = (size_t)st.st_size;
    // The head first: a file that is no model (a video picked by mistake) is refused by
    // its first bytes, not after gigabytes of it were read.
    if (check) {
        const size_t want = head_bytes < bytes ? head_bytes : bytes;
        char* head = static_cast<char*>(malloc(want ? want : 1));
        const char* problem = head ? read_start(fd, head, want) : "out of memory";
        if (problem) fail(err, err_size, problem);
        const bool refused = problem || check(head, want, (uint64_t)bytes, err, err_size) != 0;
        free(head);
        if (refused) {
            close(fd);
            return nullptr;
        }
    }
    // The file is read into memory of its own instead of being mapped: the engine reads the
    // weights on every thread of its pool for as long as the model is open, and a mapped file
    // that is cut short (truncate, or cp over it) meanwhile faults with SIGBUS on the lost
    // pages; no signal handler can make that safe for every reader. A copy never changes.
    void* base = could_hold(bytes) ? huge_page_memory(bytes) : nullptr;
    if (!base) {
        close(fd);
        fail(err, err_size, "out of memory");
        return nullptr;
    }
    const char* problem = read_whole(fd, static_cast<char*>(base), bytes, st);
    close(fd);
    if (problem) {
        munmap(base, bytes);
        fail(err, err_size, problem);
        return nullptr;
    }
    mprotect(base, bytes, PROT_READ);
    if (size) *size = (uint64_t)st.st_size;
    return base;
}

extern "C" void vs_unmap_file(const void* base, uint64_t size) {
    // Unlike a view, a mapping needs its length to be released.
    if (base && size) munmap(const_cast<void*>(base), (size_t)size);
}
