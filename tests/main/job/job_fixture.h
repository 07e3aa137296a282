#pragma once
// The transcription job's fixture: a back end over the fake shell with a tiny
// speech model and speaker model from the model writer, and audio made here.

#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "editions/catalog.h"
#include "model/settings.h"
#include "model/vsf_image.h"
#include "support/speech.h"

namespace vesmer::test {

// The keys of a "job" event, in their order.
inline const char* const kKeys[] = {"id",    "step",        "done",  "eta",    "duration",  "segments",
                                    "peaks", "audio",       "fps",   "speakers", "took",    "transcribed",
                                    "model", "recent",      "stretches", "diarizer", "problem"};

// Bursts of loud noise between faint pauses: the tiny model's voice activity
// answers to loudness, so each burst is "speech"; 70 s make three chunks.
inline std::vector<float> bursts(double seconds) {
  std::vector<float> x;
  uint32_t state = 7;
  auto noise = [&](double amp) {
    state = state * 1664525u + 1013904223u;
    return (float)(amp * ((double)(state >> 8) / 16777216.0 - 0.5));
  };
  while ((double)x.size() < seconds * 16000) {
    for (int i = 0; i < 16000 * 2; ++i) x.push_back(noise(0.6));
    for (int i = 0; i < 16000; ++i) x.push_back(noise(2e-4));
  }
  return x;
}

class Job : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    // Two engine threads: on a busy machine more only wait for each other.
    setenv("VESMER_THREADS", "2", 1);
    data = *shell->data_dir();
    audio = *shell->audio_dir();
    speech = root / "talk.wav";
    write_wav(speech, bursts(70));
    // A page that takes in each event at once, with no pause asked between them: every chunk
    // has its own event.
    state.job_pace = std::chrono::milliseconds(0);
    keep_up();
  }

  void keep_up() {
    shell->on_emit([this](std::string_view name, const Json& e) { take_in(name, e); });
  }

  // What the page does with each event it has taken in.
  void take_in(std::string_view name, const Json& e) {
    if (name == "job") invoke("job_seen", Json{{"id", e["id"]}}.dump());
  }

  void TearDown() override {
    unsetenv("VESMER_THREADS");
    Desktop::TearDown();
  }

  void use_model(const std::string& file) {
    Settings s;
    s.model_file = file;
    ASSERT_TRUE(write_settings(data, s));
  }
  static std::string speech_model() { return vsf::writer_file("--preset tiny --seed 11 --token-rate 6"); }
  static std::string speaker_model() { return vsf::writer_file("--arch sortformer --preset tiny --seed 1"); }
  void install_speaker_model() {
    fs::create_directories(models_dir(data));
    fs::copy_file(speaker_model(), models_dir(data) / diarizer_model().file.file);
  }

  Outcome transcribe(uint32_t id, const fs::path& file) {
    return invoke("transcribe", Json{{"id", id}, {"path", file.string()}}.dump());
  }

  // The "job" events of one id, in order; each checked for its 17 keys.
  std::vector<Json> events(uint32_t id) {
    std::vector<Json> out;
    for (auto& [name, payload] : shell->events()) {
      if (name != "job" || payload["id"] != id) continue;
      std::vector<std::string> keys;
      for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
      out.push_back(payload);
    }
    return out;
  }

  std::vector<std::string> steps(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["step"]);
    return out;
  }

  fs::path data, audio, speech;
};

}  // namespace vesmer::test
