#pragma once
// For the test builds of the programs: VS_TEST_CATALOG names a JSON file that
// replaces the catalog's files with small ones of known digests,
// {"models": {"<name>": {"file", "sha256", "size"}}, "diarizer": {...}}; the
// models keep their names and words, each with one CPU edition.

#include <cstdlib>
#include <deque>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "editions/catalog.h"

namespace vesmer::test {

// Installs the catalog VS_TEST_CATALOG names, for the rest of the process;
// false when the variable is not set.
inline bool install_test_catalog() {
  const char* path = std::getenv("VS_TEST_CATALOG");
  if (!path) return false;
  std::ifstream in(path);
  const nlohmann::json j = nlohmann::json::parse(in);
  auto file_of = [](const nlohmann::json& f) {
    return EditionFile{f.at("file").get<std::string>(), f.at("sha256").get<std::string>(), f.at("size").get<uint64_t>()};
  };
  static std::deque<EditionFile> files;
  static std::vector<CatalogModel> models;
  static DiarizerModel diarizer;
  for (const CatalogModel& m : catalog()) {
    CatalogModel copy = m;
    const EditionFile& f = files.emplace_back(file_of(j.at("models").at(m.name)));
    copy.editions = {Edition{CpuRequirement{}, "cpu", &f, nullptr}};
    models.push_back(std::move(copy));
  }
  diarizer = diarizer_model();
  diarizer.file = file_of(j.at("diarizer"));
  set_catalog_for_testing(models, &diarizer);
  return true;
}

}  // namespace vesmer::test
