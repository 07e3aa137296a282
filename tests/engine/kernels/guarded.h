// Buffers between inaccessible pages: the data ends right at a PROT_NONE page
// (a read or write past the end faults), and the slack before it, down to the
// PROT_NONE page below, holds a canary that `intact` checks afterwards.
#pragma once

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vs_test {

class Guarded {
public:
    Guarded() = default;
    explicit Guarded(size_t bytes) : bytes_(bytes) {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t body = (bytes + page - 1) / page * page + page;  // at least a page of slack
        total_ = body + 2 * page;
        void* p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) abort();
        base_ = (uint8_t*)p;
        mprotect(base_, page, PROT_NONE);
        mprotect(base_ + page + body, page, PROT_NONE);
        lo_ = base_ + page;
        data_ = base_ + page + body - bytes;
        memset(lo_, kCanary, (size_t)(data_ - lo_));
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    Guarded(Guarded&& o) noexcept { *this = std::move(o); }
    Guarded& operator=(Guarded&& o) noexcept {
        std::swap(base_, o.base_);
        std::swap(total_, o.total_);
        std::swap(lo_, o.lo_);
        std::swap(data_, o.data_);
        std::swap(bytes_, o.bytes_);
        return *this;
    }
    ~Guarded() {
        if (base_) munmap(base_, total_);
    }

    template <class T>
    T* as() const { return (T*)data_; }
    size_t bytes() const { return bytes_; }

    // Whether nothing below the data was written.
    bool intact() const {
        for (const uint8_t* p = lo_; p < data_; ++p)
            if (*p != kCanary) return false;
        return true;
    }

    // Makes the data read-only (inputs), or writable again.
    void seal(bool read_only) {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        uint8_t* first = (uint8_t*)((uintptr_t)data_ / page * page);
        mprotect(first, (size_t)(base_ + total_ - page - first),
                 read_only ? PROT_READ : PROT_READ | PROT_WRITE);
    }

private:
    static constexpr uint8_t kCanary = 0xA5;
    uint8_t* base_ = nullptr;
    size_t total_ = 0;
    uint8_t* lo_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
};

// A guarded copy of v; read-only unless writable.
template <class T>
Guarded guarded_copy(const std::vector<T>& v, bool writable = false) {
    Guarded g(v.size() * sizeof(T));
    if (!v.empty()) memcpy(g.as<T>(), v.data(), v.size() * sizeof(T));
    if (!writable) g.seal(true);
    return g;
}

}  // namespace vs_test
