#pragma once
// A back end over the fake shell, with its data and cache folders in a fresh
// temporary folder (XDG_DATA_HOME and XDG_CACHE_HOME point there too).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch.h"
#include "shell/fake_shell.h"
#include "vesmer/transcript_json.h"

namespace vesmer::test {

namespace fs = std::filesystem;

// The record lists as the page receives them.
inline Json segments_value(const std::vector<Segment>& segments) { return Json::parse(segments_json(segments)); }
inline Json stretches_value(const std::vector<Stretch>& stretches) {
  std::string text;
  append_stretches_json(text, stretches);
  return Json::parse(text);
}

// What a request came to: ok with the reply, or not with the rejection, both as
// their JSON text; "unanswered" when nothing came within the time.
struct Outcome {
  bool known = true;
  bool ok = false;
  std::string text;
  std::vector<std::string> ahead;  // the pieces of `text` that went ahead of the answer
  size_t dropped = 0;              // pieces that went ahead and were dropped, the answer whole
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-desktop-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    // Downloads never leave the machine: nothing listens on the discard port.
    setenv("VESMER_MODEL_BASE", "https://127.0.0.1:9/", 1);
    shell = std::make_unique<shell::FakeShell>((root / "shell").string());
    app.reset(new App{*shell, state, {"vesmer"}});
  }
  // A download a test started (download_diarizer needs no argument), the model
  // check and the window-size saver end with the App, before the catalog and
  // folders go.
  void TearDown() override {
    if (auto job = *state.download.lock()) set_job_flag(*job, &DownloadJob::cancel, true);
    app.reset();
    fs::remove_all(root);
  }

  struct Ahead {
    std::mutex mutex;
    std::vector<std::string> held, used;
    size_t dropped = 0;
  };

  using Answered = std::future<std::pair<bool, std::string>>;

  // Sends the command with its arguments (JSON text); its answer comes through
  // the future. None for a name that is no command.
  // Pieces that go ahead of the answer are joined with it as the page joins them: kept until
  // the answer, which completes them, or dropped when a whole answer comes after all.
  // `kept`, when given, receives what became of them.
  std::optional<Answered> send(const std::string& name, const std::string& args = "{}",
                               std::shared_ptr<Ahead>* kept = nullptr) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = done->get_future();
    auto ahead = std::make_shared<Ahead>();
    if (kept) *kept = ahead;
    shell::Request request;
    request.name = name;
    request.args = args;
    request.reply = shell::Reply(
        name,
        [done, ahead](bool ok, std::string text) {
          std::lock_guard lock(ahead->mutex);
          if (!ahead->held.empty()) {
            EXPECT_TRUE(ok) << "a refusal after pieces went ahead drops them first";
            for (auto it = ahead->held.rbegin(); it != ahead->held.rend(); ++it) text.insert(0, *it);
            ahead->used = std::move(ahead->held);
            ahead->held.clear();
          }
          done->set_value({ok, std::move(text)});
        },
        [ahead](std::optional<std::string> piece) {
          std::lock_guard lock(ahead->mutex);
          if (piece) {
            ahead->held.push_back(std::move(*piece));
          } else {
            ahead->dropped += ahead->held.size();
            ahead->held.clear();
          }
        });
    if (!dispatch_command(*app, std::move(request))) return std::nullopt;
    return future;
  }

  // Sends the command with its arguments (JSON text) and waits for its answer.
  // The bound only turns a hang into a failure: on a loaded machine a
  // transcription, or ffmpeg merely starting, takes many times its usual time.
  Outcome invoke(const std::string& name, const std::string& args = "{}") {
    Outcome o;
    std::shared_ptr<Ahead> ahead;  // this call's own: tests invoke from several threads at once
    auto future = send(name, args, &ahead);
    o.known = future.has_value();
    if (!o.known) return o;
    if (future->wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      o.text = "unanswered";
      return o;
    }
    auto [ok, text] = future->get();
    o.ok = ok;
    o.text = text;
    std::lock_guard lock(ahead->mutex);
    o.ahead = ahead->used;
    o.dropped = ahead->dropped;
    return o;
  }

  fs::path root;
  AppState state;
  std::unique_ptr<shell::FakeShell> shell;
  std::unique_ptr<App> app;
};

}  // namespace vesmer::test
