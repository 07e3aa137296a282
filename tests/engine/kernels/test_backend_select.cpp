// Processor-feature test on given registers, and the once-per-process choice.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernels/kernels.h"

namespace {

// Registers of a processor with everything up to AMX, all state enabled.
vs_cpu_regs full_machine() {
    // Starts from zeroed registers and sets just the bits the feature lists need, so a case in
    // MachineTable can take one away and know which name must then be reported. The three low bits
    // and bits 5 to 7 of xcr0 enable vector state, bits 17 and 18 tile state.
    vs_cpu_regs r = {};
    r.max_leaf = 0x20;
    r.leaf1_ecx = 1u << 12 | 1u << 27;
    r.xcr0 = 0x600E7;
    r.leaf7_ebx = 1u << 5 | 1u << 16 | 1u << 31;
    r.leaf7_ecx = 1u << 11;
    r.leaf7_edx = 1u << 24 | 1u << 25;
    r.leaf7_1_eax = 1u << 4;
    r.amx_permitted = 1;
    return r;
}

// The order of names matters, because the test expects the first missing one. With only AVX2 and
// FMA present, this list yields "avx512f" and not "amx_tile", although both are missing. The null
// entry ends each list.
const char* const kAmx[] = {"avx2", "fma", "avx512f", "avx512vnni", "avx512vl",
                             "amx_tile", "amx_int8", nullptr};
const char* const kAvx512[] = {"avx2", "fma", "avx512f", "avx512vnni", "avx512vl", nullptr};
const char* const kAvx2Vnni[] = {"avx2", "fma", "avxvnni", nullptr};
const char* const kAvx2[] = {"avx2", "fma", nullptr};
const char* const kNone[] = {nullptr};

// Runs fn in a child process (the choice is once per process) and returns
// its exit status; fn returns 0 on success or a number naming the failed check.
int in_child(const std::function<int()>& fn) {
    // Empties the stdio buffers before the fork, since the child inherits a copy of anything
    // pending and could print it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips the exit handlers and static destructors that belong to the parent's test run.
    // Only the low eight bits of fn's result survive, so failed checks are numbered with small
    // values.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus the signal number, for example 106 for SIGABRT,
    // which keeps a crash distinct from the small numbers fn returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

const vs_backend* first_supported() {
    // Repeats the automatic choice independently of vs_backend_select: the first entry in
    // preference order whose features are all present. The null return needs a list without any
    // supported entry, which the ref entry at its end rules out, as its feature list is empty.
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p)
        if (!vs_cpu_missing((*p)->features)) return *p;
    return nullptr;
}

}  // namespace

TEST(CpuFeatures, MachineTable) {
    struct Case {
        const char* what;
        void (*change)(vs_cpu_regs&);
        // The last four fields hold the name each list must report as missing, or null when the
        // machine has all of that list.
        const char* amx;
        const char* avx512;
        const char* avx2vnni;
        const char* avx2;
    };
    // Each change is applied to a fresh full machine. Setting xcr0 to 0xE7, for instance, removes
    // bits 17 and 18 from 0x600E7, so only the AMX list fails, while 0x60007 removes bits 5 to 7
    // and fails both lists that name avx512f.
    const Case cases[] = {
        {"everything", [](vs_cpu_regs&) {}, nullptr, nullptr, nullptr, nullptr},
        {"leaf 0 reports 0", [](vs_cpu_regs& r) { r.max_leaf = 0; }, "avx2", "avx2", "avx2",
         "avx2"},
        {"OSXSAVE clear", [](vs_cpu_regs& r) { r.xcr0 = 0; }, "avx2", "avx2", "avx2", "avx2"},
        {"AVX-512 bits without opmask and ZMM state",
         [](vs_cpu_regs& r) { r.xcr0 = 0x60007; }, "avx512f", "avx512f", nullptr, nullptr},
        {"ZMM16-31 state missing", [](vs_cpu_regs& r) { r.xcr0 = 0x60067; }, "avx512f",
         "avx512f", nullptr, nullptr},
        {"tile state not enabled", [](vs_cpu_regs& r) { r.xcr0 = 0xE7; }, "amx_tile", nullptr,
         nullptr, nullptr},
        {"tile data refused", [](vs_cpu_regs& r) { r.amx_permitted = 0; }, "amx_tile", nullptr,
         nullptr, nullptr},
        {"no AMX-INT8", [](vs_cpu_regs& r) { r.leaf7_edx &= ~(1u << 25); }, "amx_int8", nullptr,
         nullptr, nullptr},
        {"AVX2 and FMA only",
         [](vs_cpu_regs& r) {
             // Bit 5 alone stays in ebx. The two 512-bit lists then pass avx2 and fma and stop at
             // avx512f, and the AVX2-VNNI list stops at avxvnni.
             r.leaf7_ebx = 1u << 5;
             r.leaf7_ecx = r.leaf7_edx = r.leaf7_1_eax = 0;
         },
         "avx512f", "avx512f", "avxvnni", nullptr},
        {"leaf 7 out of range",
         [](vs_cpu_regs& r) {
             // With a highest leaf of 6, leaf 7 does not exist, so its registers are zeroed as
             // well. FMA comes from leaf 1 and is still set, yet every list reports avx2 because
             // that name comes first.
             r.max_leaf = 6;
             r.leaf7_ebx = r.leaf7_ecx = r.leaf7_edx = r.leaf7_1_eax = 0;
         },
         "avx2", "avx2", "avx2", "avx2"},
        {"no FMA", [](vs_cpu_regs& r) { r.leaf1_ecx &= ~(1u << 12); }, "fma", "fma", "fma",
         "fma"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built again for every case, so that one case's change does not leak into the next.
        vs_cpu_regs r = full_machine();
        c.change(r);
        // Two nulls count as equal, and strcmp is reached only when both pointers are set.
        auto same = [](const char* got, const char* want) {
            return got == want || (got && want && strcmp(got, want) == 0);
        };
        EXPECT_TRUE(same(vs_cpu_missing_in(&r, kAmx), c.amx));
        EXPECT_TRUE(same(vs_cpu_missing_in(&r, kAvx512), c.avx512));
        EXPECT_TRUE(same(vs_cpu_missing_in(&r, kAvx2Vnni), c.avx2vnni));
        EXPECT_TRUE(same(vs_cpu_missing_in(&r, kAvx2), c.avx2));
        // An empty list has nothing to miss, even on the machine whose highest leaf is 0.
        EXPECT_EQ(vs_cpu_missing_in(&r, kNone), nullptr);
    }
}

TEST(CpuFeatures, ReturnsTheListsOwnPointerAndRejectsUnknownNames) {
    vs_cpu_regs r = full_machine();
    const char* const list[] = {"avx2", "sse9", "fma", nullptr};
    // EXPECT_EQ on two char pointers compares addresses, so this demands the list's own element
    // and not merely equal text. The unknown name counts as missing, and the search stops there.
    EXPECT_EQ(vs_cpu_missing_in(&r, list), list[1]);
    // With no leaves to read, even avx2 is missing, so the answer moves from the second entry to
    // the first.
    r.max_leaf = 0;
    EXPECT_EQ(vs_cpu_missing_in(&r, list), list[0]);
    EXPECT_EQ(vs_cpu_missing(kNone), nullptr);
    // A null list is accepted and treated like an empty one.
    EXPECT_EQ(vs_cpu_missing(nullptr), nullptr);
}

TEST(CpuFeatures, ThisProcessorAgreesWithProcCpuinfo) {
    // The kernel's own flags: an independent reading of the same bits.
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (!f) GTEST_SKIP() << "no /proc/cpuinfo";
    std::string flags;
    char line[8192];
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "flags", 5) == 0) {
            // The leading space here, and the newline turned into a space below, put a space on
            // both sides of every flag. The search for " fma " can then match the first or last
            // flag but not "fma4". The first processor's line is enough, so the loop stops.
            flags = std::string(" ") + (strchr(line, ':') + 1);
            break;
        }
    fclose(f);
    for (char& c : flags)
        if (c == '\n') c = ' ';
    auto has = [&](const char* name) { return flags.find(std::string(" ") + name + " ") != std::string::npos; };
    const char* const fma[] = {"fma", nullptr};
    const char* const avx2[] = {"avx2", nullptr};
    const char* const avx512f[] = {"avx512f", nullptr};
    const char* const vnni[] = {"avx512vnni", nullptr};
    const char* const avxvnni[] = {"avxvnni", nullptr};
    EXPECT_EQ(vs_cpu_missing(fma) == nullptr, has("fma"));
    EXPECT_EQ(vs_cpu_missing(avx2) == nullptr, has("avx2"));
    EXPECT_EQ(vs_cpu_missing(avx512f) == nullptr, has("avx512f"));
    // The kernel spells this flag and the next with an underscore, while the feature lists do not.
    EXPECT_EQ(vs_cpu_missing(vnni) == nullptr, has("avx512_vnni"));
    EXPECT_EQ(vs_cpu_missing(avxvnni) == nullptr, has("avx_vnni"));
}

TEST(BackendList, OrderNamesAndDescriptions) {
    struct Known { const vs_backend* b; const char* name; const char* description; };
    const Known known[] = {
        {&vs_backend_ref, "ref", "ref (scalar C)"},
    };
    const char* const order[] = {"amx-int8", "avx512-vnni", "avx2-vnni", "avx2", "ref"};
    size_t at = 0, count = 0;
    // The index `at` only moves forward, so the listed back ends must follow the order above,
    // though any may be absent. A list of avx2 and ref moves it to 3 and then 4; a name that is
    // unknown or comes too early runs it to 5 and fails the assertion.
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p, ++count) {
        while (at < 5 && strcmp(order[at], (*p)->name) != 0) ++at;
        ASSERT_LT(at, 5u) << (*p)->name << " out of preference order";
        EXPECT_EQ((*p)->contest, 0u);
        EXPECT_NE((*p)->features, nullptr);
        EXPECT_EQ(strncmp((*p)->description, (*p)->name, strlen((*p)->name)), 0);
        const vs_backend* b = *p;
        // The slots have different function types, so they are cast to void* to share one loop.
        // Each back end must fill all thirteen.
        for (auto slot : {(void*)b->quantize, (void*)b->matmul_q8, (void*)b->matmul_f32,
                          (void*)b->layer_norm, (void*)b->softmax, (void*)b->silu,
                          (void*)b->gelu, (void*)b->glu, (void*)b->dwconv_silu,
                          (void*)b->conv2d_s2, (void*)b->lstm_cell, (void*)b->fft,
                          (void*)b->fir})
            EXPECT_NE(slot, nullptr) << b->name;
    }
    ASSERT_GE(count, 1u);
    // Having ref last, with the empty feature list checked below, is what guarantees that the
    // automatic order ends in a usable back end.
    EXPECT_EQ(vs_backend_preference[count - 1], &vs_backend_ref);
    for (const Known& k : known) {
        EXPECT_STREQ(k.b->name, k.name);
        EXPECT_STREQ(k.b->description, k.description);
    }
    EXPECT_EQ(vs_backend_ref.features[0], nullptr);
}

TEST(BackendSelect, ByName) {
    struct Case {
        const char* value;
        const char* error;  // null: selects the named back end
    };
    // Names must match exactly: neither upper case nor a trailing space is accepted. The message
    // repeats the value unchanged, which is why the one for "ref " has two spaces before "is".
    const Case cases[] = {
        {"ref", nullptr},
        {"AVX2", "VESMER_KERNELS=AVX2 is not among this build's backends"},
        {"ref ", "VESMER_KERNELS=ref  is not among this build's backends"},
        {"neon", "VESMER_KERNELS=neon is not among this build's backends"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        int rc = in_child([&] {
            setenv("VESMER_KERNELS", c.value, 1);
            char err[160];
            // Filling the buffer first means the strcmp below can match only if the message and
            // its terminating zero were really written.
            memset(err, 'Z', sizeof err);
            const vs_backend* b = vs_backend_select(err, sizeof err);
            if (!c.error) return b && strcmp(b->name, c.value) == 0 ? 0 : 1;
            if (b) return 2;
            if (strcmp(err, c.error) != 0) return 3;
            // Nothing chosen: the description falls back to the automatic order.
            if (strcmp(vs_backend_description(), first_supported()->description) != 0) return 4;
            // A bad name fails again with no buffer to report into, even after the description has
            // been asked for.
            return vs_backend_select(nullptr, 0) == nullptr ? 0 : 5;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(BackendSelect, NamedBackEndMissingFeaturesNamesTheFirstOne) {
    // Every listed back end this processor lacks fails with its first missing
    // feature; one it has is selected.
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p) {
        const vs_backend* b = *p;
        SCOPED_TRACE(b->name);
        // Found in the parent and captured by the child, which runs on the same machine; null
        // means the back end must be selected.
        const char* missing = vs_cpu_missing(b->features);
        int rc = in_child([&] {
            setenv("VESMER_KERNELS", b->name, 1);
            char err[160] = "";
            const vs_backend* got = vs_backend_select(err, sizeof err);
            if (!missing) return got == b ? 0 : 1;
            std::string want = std::string("VESMER_KERNELS=") + b->name + " uses " + missing +
                               ", which this CPU does not have";
            return !got && want == err ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(BackendSelect, ErrorIsCutToTheBufferAndNeverWrittenWithoutOne) {
    int rc = in_child([] {
        std::string value(300, 'x');
        setenv("VESMER_KERNELS", value.c_str(), 1);
        char err[160];
        memset(err, 'Z', sizeof err);
        if (vs_backend_select(err, sizeof err)) return 1;
        // The untruncated message would exceed 300 characters, so 159 characters and the
        // terminator fill all 160 bytes. The 18 compared characters are the 15 of
        // "VESMER_KERNELS=" and three of the value.
        if (strlen(err) != 159 || strncmp(err, "VESMER_KERNELS=xxx", 18) != 0) return 2;
        char untouched[4] = "abc";
        // With size 0 not even a terminator may be stored, so "abc" has to survive. A null buffer
        // must be left alone whatever size is given, as the next call checks.
        if (vs_backend_select(untouched, 0) || strcmp(untouched, "abc") != 0) return 3;
        if (vs_backend_select(nullptr, 99)) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(BackendSelect, EmptyValueIsUnsetAndTheFirstChoiceStays) {
    int rc = in_child([] {
        setenv("VESMER_KERNELS", "", 1);
        const vs_backend* automatic = vs_backend_select(nullptr, 0);
        if (automatic != first_supported()) return 1;
        // Another valid name later leaves the first choice in place...
        setenv("VESMER_KERNELS", "ref", 1);
        if (vs_backend_select(nullptr, 0) != automatic) return 2;
        // ...while a bad one still fails.
        setenv("VESMER_KERNELS", "bogus", 1);
        char err[160];
        if (vs_backend_select(err, sizeof err)) return 3;
        if (strcmp(vs_backend_description(), automatic->description) != 0) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(BackendSelect, NamedChoiceStaysAfterTheVariableChanges) {
    const vs_backend* named = nullptr;
    // Each supported entry overwrites the one before, so the loop ends on the last. Where several
    // are supported, this differs from the automatic choice, and a choice made anew after unsetenv
    // would show.
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p)
        if (!vs_cpu_missing((*p)->features)) named = *p;  // the last supported: ref
    int rc = in_child([&] {
        setenv("VESMER_KERNELS", named->name, 1);
        if (vs_backend_select(nullptr, 0) != named) return 1;
        unsetenv("VESMER_KERNELS");
        if (vs_backend_select(nullptr, 0) != named) return 2;
        return strcmp(vs_backend_description(), named->description) == 0 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(BackendSelect, ManyThreadsBeforeAnyChoiceAgree) {
    int rc = in_child([] {
        unsetenv("VESMER_KERNELS");
        std::atomic<int> go{0};
        std::vector<const char*> seen(16);
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                // All threads spin until `go` is set, so that their first kernel calls come as
                // close together as possible, while no back end has been chosen yet.
                while (!go.load()) {
                }
                float x[4] = {1, 2, 3, 4};
                vs_silu(x, 4);
                // Each thread writes only its own element, and the vector is read after the joins,
                // so no lock is needed.
                seen[t] = vs_backend_description();
            });
        go = 1;
        for (auto& th : threads) th.join();
        // Compares addresses, so every thread must have been given the description pointer of the
        // same back end.
        for (const char* s : seen)
            if (s != first_supported()->description) return 1;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
