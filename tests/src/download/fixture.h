#pragma once
// The shared setting of the download tests: one model server per test process,
// trusted through SSL_CERT_FILE and named by VESMER_MODEL_BASE, and a small
// catalog of our own whose files have known digests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>

#include "editions/catalog.h"
#include "editions/model_files.h"
#include "servers.h"
#include "vesmer/data.h"

namespace vesmer::test {

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string digest_of(const std::string& bytes) {
  TempDir dir;
  spit(dir.path() / "f", bytes);
  int fd = open((dir.path() / "f").c_str(), O_RDONLY);
  std::atomic<bool> no{false};
  std::string hex = std::get<std::string>(sha256_file(fd, no));
  close(fd);
  return hex;
}

struct TestModels {
  std::string model_bytes = random_bytes(700000, 1);
  std::string diarizer_bytes = random_bytes(300000, 2);
  EditionFile model_file{"tiny-test.vsf", digest_of(model_bytes), 700000};
  std::vector<CatalogModel> models;
  DiarizerModel diarizer{"tiny-diarizer", "test", EditionFile{"tiny-diarizer.vsf", digest_of(diarizer_bytes), 300000}};
  TestModels() {
    models.push_back(CatalogModel{"tiny-test", "tiny", "Tiny", "test only", {"en"}, "",
                                  {Edition{CpuRequirement{}, "cpu", &model_file, nullptr}}});
  }
  std::string path_of(const EditionFile& f) const { return "/" + f.sha256.substr(0, 12) + "/" + f.file; }
};

class DownloadTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server_ = new ModelServer();
    models_ = new TestModels();
    set_catalog_for_testing(models_->models, &models_->diarizer);
    if (!server_->ok()) return;
    setenv("SSL_CERT_FILE", server_->ca().c_str(), 1);
    setenv("VESMER_MODEL_BASE", server_->base().c_str(), 1);
    const auto& m = *models_;
    server_->serve(m.model_file.sha256.substr(0, 12), m.model_file.file, m.model_bytes);
    server_->serve(m.diarizer.file.sha256.substr(0, 12), m.diarizer.file.file, m.diarizer_bytes);
  }
  static void TearDownTestSuite() {
    set_catalog_for_testing({}, nullptr);
    delete server_;
    delete models_;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "the test model server did not start\n" << server_->output();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(v);
    server_->script("{}");
    server_->clear_log();
  }
  static ModelServer& server() { return *server_; }
  static const TestModels& models() { return *models_; }
  const std::string& model_path() const {
    static std::string p = models_->path_of(models_->model_file);
    return p;
  }

 private:
  static inline ModelServer* server_ = nullptr;
  static inline TestModels* models_ = nullptr;
};

}  // namespace vesmer::test
