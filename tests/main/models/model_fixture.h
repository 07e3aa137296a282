#pragma once
// The model commands over the fake shell, with the catalog's two speech models
// and the speaker model as small model files written by tools/vsf_writer.py,
// served by the loopback HTTPS model server under their real names.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "../desktop_fixture.h"
#include "editions/catalog.h"
#include "model/vsf_image.h"
#include "src/download/fixture.h"
#include "support/temp_dir.h"

namespace vesmer::test {

using namespace std::chrono;

inline constexpr const char* kV2 = "parakeet-tdt-0.6b-v2";
inline constexpr const char* kV3 = "parakeet-tdt-0.6b-v3";
inline constexpr const char* kSpeakers = "nemotron-3-diarization";

// A file the catalog lists, its bytes and where the server has it.
struct Served {
  std::string bytes;
  EditionFile file;
  std::string url_path() const { return "/" + file.sha256.substr(0, 12) + "/" + file.file; }
};

inline Served served_file(const std::string& writer_args, const std::string& name) {
  Served s;
  s.bytes = slurp(vsf::writer_file(writer_args));
  s.file = EditionFile{name, digest_of(s.bytes), s.bytes.size()};
  return s;
}

class ModelDesktop : public Desktop {
 public:
  static void SetUpTestSuite() {
    server_ = new ModelServer();
    v2_ = new Served(served_file("--preset tiny --seed 21 --name parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2.vsf"));
    v3_ = new Served(served_file("--preset tiny --seed 22 --name parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.vsf"));
    speakers_ = new Served(served_file("--arch sortformer --preset tiny --seed 23 --name nemotron-3-diarization",
                                       "nemotron-3-diarization.vsf"));
    models_ = new std::vector<CatalogModel>();
    for (const CatalogModel& m : catalog()) {
      CatalogModel copy = m;
      copy.editions = {Edition{CpuRequirement{}, "cpu", m.name == kV2 ? &v2_->file : &v3_->file, nullptr}};
      models_->push_back(std::move(copy));
    }
    diarizer_ = new DiarizerModel(diarizer_model());
    diarizer_->file = speakers_->file;
    set_catalog_for_testing(*models_, diarizer_);
    if (!server_->ok()) return;
    setenv("SSL_CERT_FILE", server_->ca().c_str(), 1);
    for (const Served* s : {v2_, v3_, speakers_})
      server_->serve(s->file.sha256.substr(0, 12), s->file.file, s->bytes);
  }
  static void TearDownTestSuite() {
    set_catalog_for_testing({}, nullptr);
    delete server_;
  }

 protected:
  void SetUp() override {
    Desktop::SetUp();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"})
      unsetenv(v);
    if (server_->ok()) {
      setenv("VESMER_MODEL_BASE", server_->base().c_str(), 1);
      server_->script("{}");
      server_->clear_log();
    }
  }
  // Every download thread a test started ends before its folders go.
  void TearDown() override {
    for (auto& job : started_) wait_end(job);
    Desktop::TearDown();
  }

  static const Served& v2() { return *v2_; }
  static const Served& v3() { return *v3_; }
  static const Served& speakers() { return *speakers_; }
  static ModelServer& server() { return *server_; }
  bool have_server() const { return server_->ok(); }

  fs::path data() const { return root / "shell" / "data"; }
  fs::path models() const { return data() / "models"; }
  fs::path settings_file() const { return data() / "settings.json"; }
  std::string settings() const { return slurp(settings_file()); }

  // The actions the server takes on the next requests of a file.
  void script(const Served& s, const std::string& actions) {
    server_->script(R"({")" + s.url_path() + R"(": [)" + actions + "]}");
  }

  // The job in the download slot now, kept so the test waits for its thread.
  std::shared_ptr<DownloadJob> slot_job() {
    auto job = *state.download.lock();
    if (job) started_.push_back(job);
    return job;
  }

  // Waits until the job's thread has ended (at most 60 s).
  static bool wait_end(const std::shared_ptr<DownloadJob>& job) {
    for (auto end = steady_clock::now() + seconds(60); job && job->running.load();) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  // The "download" events so far.
  std::vector<Json> downloads() {
    std::vector<Json> out;
    for (auto& [name, payload] : shell->events())
      if (name == "download") out.push_back(payload);
    return out;
  }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const Json& p : downloads()) {
      std::string step = p["step"];
      if (out.empty() || out.back() != step) out.push_back(step);
    }
    return out;
  }
  // Waits for a "download" event that `match` accepts (at most 30 s).
  template <class F>
  bool wait_event(F&& match) {
    for (auto end = steady_clock::now() + seconds(30); steady_clock::now() < end;) {
      for (const Json& p : downloads())
        if (match(p)) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  bool wait_step(const std::string& name, const std::string& step) {
    return wait_event([&](const Json& p) { return p["name"] == name && p["step"] == step; });
  }

  // The server's requests so far: (path, range or "").
  std::vector<std::pair<std::string, std::string>> requests() const { return server_->requests(); }

 private:
  std::vector<std::shared_ptr<DownloadJob>> started_;
  static inline ModelServer* server_ = nullptr;
  static inline Served* v2_ = nullptr;
  static inline Served* v3_ = nullptr;
  static inline Served* speakers_ = nullptr;
  static inline std::vector<CatalogModel>* models_ = nullptr;
  static inline DiarizerModel* diarizer_ = nullptr;
};

}  // namespace vesmer::test
