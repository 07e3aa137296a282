// Linked into the test build of vesmer-cli only: the catalog of
// support/test_catalog.h. VS_TEST_FAST_CLOCK makes the download's waits between
// tries pass in a few milliseconds.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bin/vesmer-cli/cli.h"
#include "support/test_catalog.h"

namespace {

using namespace std::chrono;

std::atomic<int64_t> g_skipped_ns{0};

const vesmer::Clock& fast_clock() {
  static const vesmer::Clock clock{
      [] { return steady_clock::now() + nanoseconds(g_skipped_ns.load()); },
      [](milliseconds ms) {
        g_skipped_ns += duration_cast<nanoseconds>(ms).count();
        std::this_thread::sleep_for(milliseconds(1));
      }};
  return clock;
}

const bool installed = [] {
  if (std::getenv("VS_TEST_FAST_CLOCK")) vesmer::cli::set_download_clock_for_testing(fast_clock());
  return vesmer::test::install_test_catalog();
}();

}  // namespace
