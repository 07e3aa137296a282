// Linked into the test build of vesmer-cli only. VS_TEST_CATALOG names a JSON
// file that replaces the catalog's files with small ones of known digests,
// {"models": {"<name>": {"file", "sha256", "size"}}, "diarizer": {...}}; the
// models keep their names and words. VS_TEST_FAST_CLOCK makes the download's
// waits between tries pass in a few milliseconds.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bin/vesmer-cli/cli.h"
#include "editions/catalog.h"

namespace {

using namespace std::chrono;

struct TestCatalog {
  std::deque<vesmer::EditionFile> files;
  std::vector<vesmer::CatalogModel> models;
  vesmer::DiarizerModel diarizer;
};

vesmer::EditionFile file_of(const nlohmann::json& j) {
  return {j.at("file").get<std::string>(), j.at("sha256").get<std::string>(), j.at("size").get<uint64_t>()};
}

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
  const char* path = std::getenv("VS_TEST_CATALOG");
  if (!path) return false;
  std::ifstream in(path);
  const nlohmann::json j = nlohmann::json::parse(in);
  static TestCatalog t;
  for (const vesmer::CatalogModel& m : vesmer::catalog()) {
    vesmer::CatalogModel copy = m;
    const vesmer::EditionFile& f = t.files.emplace_back(file_of(j.at("models").at(m.name)));
    copy.editions = {vesmer::Edition{vesmer::CpuRequirement{}, "cpu", &f, nullptr}};
    t.models.push_back(std::move(copy));
  }
  t.diarizer = vesmer::diarizer_model();
  t.diarizer.file = file_of(j.at("diarizer"));
  vesmer::set_catalog_for_testing(t.models, &t.diarizer);
  return true;
}();

}  // namespace
