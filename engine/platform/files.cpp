// Files by UTF-8 paths and read-only whole-file mapping.
//
// Paths are checked the way a UTF-8 to UTF-16 conversion with strict error
// handling would check them (so a path refused on one platform is refused on
// all), then used as bytes.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

extern "C" const void* vs_map_file(const char* path, uint64_t* size, char* err, size_t err_size) {
    if (!err) err_size = 0;
    Check c = check_utf8(path);
    if (c == Check::bad_utf8) {
        fail(err, err_size, "not a UTF-8 path");
        return nullptr;
    }
    if (c != Check::ok) {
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
    void* base = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    int map_error = errno;
    close(fd);  // the mapping stays valid without the descriptor
    if (base == MAP_FAILED) {
        if (err) vs_format(err, err_size, "cannot map it (error %lu)", (unsigned long)map_error);
        return nullptr;
    }
    if (size) *size = (uint64_t)st.st_size;
    return base;
}

extern "C" void vs_unmap_file(const void* base, uint64_t size) {
    // Unlike a view, a mapping needs its length to be released.
    if (base && size) munmap(const_cast<void*>(base), (size_t)size);
}
