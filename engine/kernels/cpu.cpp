// Processor-feature test: CPUID for the instructions, XCR0 for the register
// state the operating system saves, and on Linux the tile-data permission.
#include <cpuid.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernels/kernels.h"

namespace {

constexpr uint64_t kAvxState = 0x6;        // SSE and AVX
constexpr uint64_t kAvx512State = 0xE6;    // + opmask, upper ZMM0-15, ZMM16-31
constexpr uint64_t kTileState = 0x60000;   // tile configuration and tile data

// The component number is also its XCR0 bit: 0x60000 is bits 17 and 18, and 18 is the tile data.
constexpr int kArchReqXcompPerm = 0x1023;
constexpr int kXfeatureXtiledata = 18;

enum Leaf { kLeaf1Ecx, kLeaf7Ebx, kLeaf7Ecx, kLeaf7Edx, kLeaf71Eax };

struct Feature {
    const char* name;
    Leaf leaf;
    int bit;
    uint64_t state;
};

const Feature kFeatures[] = {
    {"fma", kLeaf1Ecx, 12, kAvxState},
    {"avx2", kLeaf7Ebx, 5, kAvxState},
    {"avxvnni", kLeaf71Eax, 4, kAvxState},
    {"avx512f", kLeaf7Ebx, 16, kAvx512State},
    {"avx512vnni", kLeaf7Ecx, 11, kAvx512State},
    {"avx512vl", kLeaf7Ebx, 31, kAvx512State},
    {"amx_tile", kLeaf7Edx, 24, kTileState},
    {"amx_int8", kLeaf7Edx, 25, kTileState},
};

uint32_t leaf_value(const vs_cpu_regs* r, Leaf leaf) {
    switch (leaf) {
    case kLeaf1Ecx: return r->leaf1_ecx;
    case kLeaf7Ebx: return r->leaf7_ebx;
    case kLeaf7Ecx: return r->leaf7_ecx;
    case kLeaf7Edx: return r->leaf7_edx;
    case kLeaf71Eax: return r->leaf7_1_eax;
    }
    return 0;
}

bool present(const vs_cpu_regs* r, const char* name) {
    for (const Feature& f : kFeatures) {
        if (strcmp(f.name, name) != 0) continue;
        if (!((leaf_value(r, f.leaf) >> f.bit) & 1)) return false;
        // Every state bit is required. With xcr0 = 0x7, masking by 0xE6 leaves 0x6, so avx512f is
        // refused even when its CPUID bit is set.
        if ((r->xcr0 & f.state) != f.state) return false;
        // Linux hands out tile data only on request.
        if (f.state == kTileState && !r->amx_permitted) return false;
        return true;
    }
    // A name the table does not hold counts as missing.
    return false;
}

uint64_t read_xcr0() {
    uint32_t lo, hi;
    // XGETBV faults unless the OS has enabled XSAVE, so the caller must test CPUID leaf 1 ECX bit
    // 27 first. The result comes back split over EDX and EAX.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t)hi << 32 | lo;
}

}  // namespace

extern "C" void vs_cpu_read(vs_cpu_regs* r) {
    // Fields whose leaf is not read below stay 0, which present takes as a missing feature.
    memset(r, 0, sizeof *r);
    uint32_t a, b, c, d;
    __cpuid(0, a, b, c, d);
    r->max_leaf = a;
    if (r->max_leaf == 0) return;
    __cpuid(1, a, b, c, d);
    r->leaf1_ecx = c;
    if ((c >> 27) & 1) r->xcr0 = read_xcr0();
    if (r->max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r->leaf7_ebx = b;
        r->leaf7_ecx = c;
        r->leaf7_edx = d;
        uint32_t subleaves = a;
        // EAX of leaf 7.0 is the highest subleaf. Without subleaf 1 its field stays 0 and avxvnni
        // is reported missing.
        if (subleaves != 0) {
            __cpuid_count(7, 1, a, b, c, d);
            r->leaf7_1_eax = a;
        }
    }
    // The kernel is asked only when the processor has tiles and XCR0 enables both tile states. A
    // result of 0 means granted, and the permission then holds for the process.
    if (((r->leaf7_edx >> 24) & 1) && (r->xcr0 & kTileState) == kTileState)
        r->amx_permitted = syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
}

extern "C" const char* vs_cpu_missing_in(const vs_cpu_regs* r, const char* const* features) {
    if (!features || !features[0]) return nullptr;
    // Without any CPUID leaf nothing can be confirmed, so the first feature is the one reported.
    if (r->max_leaf == 0) return features[0];
    for (const char* const* f = features; *f; ++f)
        if (!present(r, *f)) return *f;
    return nullptr;
}

extern "C" const char* vs_cpu_missing(const char* const* features) {
    if (!features || !features[0]) return nullptr;
    vs_cpu_regs r;
    vs_cpu_read(&r);
    return vs_cpu_missing_in(&r, features);
}
