// Linked into the test build of vesmer-cli only: the catalog of
// support/test_catalog.h. VS_TEST_FAST_CLOCK makes the download's waits between
// tries pass at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "bin/vesmer-cli/cli.h"
#include "support/test_catalog.h"

namespace {

using namespace std::chrono;

std::atomic<int64_t> g_skipped_ns{0};

const vesmer::Clock& fast_clock() {
  static const vesmer::Clock clock{
      [] { return steady_clock::now() + nanoseconds(g_skipped_ns.load()); },
      [](std::condition_variable&, std::unique_lock<std::mutex>&, vesmer::Clock::time_point deadline,
         const std::function<bool()>& woken) {
        // The wait passes at once, unless something woke it already.
        const auto now = steady_clock::now() + nanoseconds(g_skipped_ns.load());
        if (!woken() && deadline > now) g_skipped_ns += duration_cast<nanoseconds>(deadline - now).count();
      }};
  return clock;
}

const bool installed = [] {
  if (std::getenv("VS_TEST_FAST_CLOCK")) vesmer::cli::set_download_clock_for_testing(fast_clock());
  return vesmer::test::install_test_catalog();
}();

}  // namespace
