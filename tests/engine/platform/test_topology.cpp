#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A sysfs tree made at test time: cpuN folders with their topology lists and,
// when asked, capacities and the hybrid PMU lists.
struct Sysfs {
    TempDir dir;
    fs::path root{dir.path};
    void write(const std::string& rel, const std::string& text) const {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text << "\n";
    }
    std::string cpu(int c) const { return "devices/system/cpu/cpu" + std::to_string(c) + "/"; }
    // One core of the given CPUs; newer kernels name the list core_cpus_list.
    void core(const std::vector<int>& cpus, bool old_kernel = false) const {
        std::string list;
        for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
        for (int c : cpus) {
            write(cpu(c) + "topology/" + (old_kernel ? "thread_siblings_list" : "core_cpus_list"),
                  list);
        }
    }
    int32_t count(bool performance, const std::vector<uint64_t>* affinity = nullptr) const {
        return vs_cores_in(root.c_str(), affinity ? affinity->data() : nullptr,
                           affinity ? (int32_t)affinity->size() : 0, performance, nullptr, 0);
    }
    std::vector<uint64_t> list(bool performance, int32_t capacity,
                               const std::vector<uint64_t>* affinity = nullptr) const {
        std::vector<uint64_t> masks(capacity + 1, 0xDEAD);
        int32_t n = vs_cores_in(root.c_str(), affinity ? affinity->data() : nullptr,
                                affinity ? (int32_t)affinity->size() : 0, performance,
                                masks.data(), capacity);
        masks.resize(std::min(n, capacity));
        return masks;
    }
};

// 8 performance cores with two hardware threads (CPUs 2k, 2k+1) and 16
// efficiency cores (CPUs 16-31), as an Intel hybrid part shows them.
void intel_hybrid(const Sysfs& s) {
    for (int k = 0; k < 8; ++k) s.core({2 * k, 2 * k + 1});
    for (int c = 16; c < 32; ++c) s.core({c});
    s.write("devices/cpu_core/cpus", "0-15");
    s.write("devices/cpu_atom/cpus", "16-31");
    s.write("devices/system/cpu/online", "0-31");
}

}  // namespace

TEST(Topology, UniformCoresCountPhysicalCores) {
    Sysfs s;
    for (int k = 0; k < 4; ++k) s.core({k, k + 4});  // siblings k and k+4
    EXPECT_EQ(s.count(false), 4);
    EXPECT_EQ(s.count(true), 4);
    EXPECT_EQ(s.list(false, 8), (std::vector<uint64_t>{0x11, 0x22, 0x44, 0x88}));
    EXPECT_EQ(s.list(true, 2), (std::vector<uint64_t>{0x11, 0x22}));  // count covers all
    EXPECT_EQ(vs_cores_in(s.root.c_str(), nullptr, 0, 1, nullptr, 0), 4);
}

TEST(Topology, IntelHybridSplitsByPmuLists) {
    Sysfs s;
    intel_hybrid(s);
    EXPECT_EQ(s.count(false), 24);
    EXPECT_EQ(s.count(true), 8);
    std::vector<uint64_t> perf = s.list(true, 16);
    ASSERT_EQ(perf.size(), 8u);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(perf[k], uint64_t(3) << (2 * k));
}

TEST(Topology, CapacitySplitOutranksPmuLists) {
    Sysfs s;
    // Four small and four big cores, listed the old way, capacities given.
    for (int c = 0; c < 8; ++c) {
        s.core({c}, true);
        s.write(s.cpu(c) + "cpu_capacity", c < 4 ? "446" : "1024");
    }
    s.write("devices/cpu_core/cpus", "0-3");  // ignored while capacities exist
    EXPECT_EQ(s.count(false), 8);
    EXPECT_EQ(s.count(true), 4);
    EXPECT_EQ(s.list(true, 8), (std::vector<uint64_t>{0x10, 0x20, 0x40, 0x80}));
    // Three tiers: only the fastest counts as performance.
    s.write(s.cpu(7) + "cpu_capacity", "1100");
    EXPECT_EQ(s.count(true), 1);
    // A CPU without a capacity: fall back to the PMU lists.
    fs::remove(s.root / (s.cpu(0) + "cpu_capacity"));
    EXPECT_EQ(s.count(true), 4);
    EXPECT_EQ(s.list(true, 8), (std::vector<uint64_t>{0x1, 0x2, 0x4, 0x8}));
}

TEST(Topology, AffinityMaskLimitsWhatCounts) {
    Sysfs s;
    intel_hybrid(s);
    // Efficiency cores only: they become the performance cores.
    std::vector<uint64_t> atoms = {0xFFFF0000};
    EXPECT_EQ(s.count(false, &atoms), 16);
    EXPECT_EQ(s.count(true, &atoms), 16);
    // One hardware thread of core 0, one of core 3, and two efficiency cores.
    std::vector<uint64_t> some = {(1u << 1) | (1u << 6) | (1u << 20) | (1u << 21)};
    EXPECT_EQ(s.count(false, &some), 4);
    EXPECT_EQ(s.count(true, &some), 2);
    EXPECT_EQ(s.list(true, 16, &some), (std::vector<uint64_t>{1u << 1, 1u << 6}));
    EXPECT_EQ(s.list(false, 16, &some),
              (std::vector<uint64_t>{1u << 1, 1u << 6, 1u << 20, 1u << 21}));
    // Nothing allowed: at least 1, no mask stored.
    std::vector<uint64_t> none = {0};
    EXPECT_EQ(s.count(false, &none), 1);
    uint64_t mask = 0xDEAD;
    EXPECT_EQ(vs_cores_in(s.root.c_str(), none.data(), 1, 0, &mask, 1), 1);
    EXPECT_EQ(mask, 0xDEADu);
}

TEST(Topology, OfflineCpusAndCpusPastTheFirst64) {
    Sysfs s;
    for (int c = 0; c < 72; ++c) s.core({c});
    s.write("devices/system/cpu/online", "0-2,4-71");
    EXPECT_EQ(s.count(false), 71);
    // The listing keeps the first block of 64 CPUs; the count covers them all.
    std::vector<uint64_t> masks = s.list(false, 100);
    EXPECT_EQ(masks.size(), 63u);
    EXPECT_EQ(masks[3], uint64_t(1) << 4);
}

TEST(Topology, UnreadableRecordsGiveOne) {
    uint64_t mask = 0xDEAD;
    EXPECT_EQ(vs_cores_in("/nonexistent-sysfs", nullptr, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(vs_cores_in("/nonexistent-sysfs", nullptr, 0, 1, &mask, 1), 1);
    EXPECT_EQ(mask, 0xDEADu);
    Sysfs empty;
    empty.write("devices/system/cpu/online", "0-7");
    EXPECT_EQ(empty.count(false), 1);
}

TEST(Topology, ThisMachineStaysInsideItsAffinity) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int32_t cores = vs_core_count();
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, CPU_COUNT(&set));
    EXPECT_GE(vs_performance_core_count(), 1);
    EXPECT_LE(vs_performance_core_count(), cores);
}

TEST(Clock, MonotonicSeconds) {
    double a = vs_seconds();
    double b = vs_seconds();
    EXPECT_TRUE(std::isfinite(a));
    EXPECT_GE(b, a);
    vs_qos saved = vs_qos_begin();
    vs_qos_end(saved);
}
