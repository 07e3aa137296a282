// The download commands against the loopback HTTPS model server: one download
// at a time, retry now, pause and resume, cancel (and a start right after it),
// the server's faults and the proxies.
#include "model_fixture.h"

namespace vesmer::test {
namespace {

class Downloads : public ModelDesktop {
 protected:
  void SetUp() override {
    ModelDesktop::SetUp();
    ASSERT_TRUE(have_server()) << "the test model server did not start\n" << server().output();
  }
  fs::path v2_file() const { return models() / "parakeet-tdt-0.6b-v2.vsf"; }
  fs::path v2_part() const { return models() / "parakeet-tdt-0.6b-v2.vsf.part"; }
  fs::path speakers_part() const { return models() / "nemotron-3-diarization.vsf.part"; }

  // Starts a download command and keeps its job.
  std::shared_ptr<DownloadJob> start(const std::string& command, const std::string& args = "{}") {
    Outcome o = invoke(command, args);
    EXPECT_EQ(o.text, "null");
    return slot_job();
  }
  int count_step(const std::string& step) {
    int n = 0;
    for (const Json& p : downloads()) n += p["step"] == step;
    return n;
  }
  Json last() {
    auto all = downloads();
    return all.empty() ? Json() : all.back();
  }
  // Waits until the part file holds at least `bytes`.
  bool part_reaches(const fs::path& part, uint64_t bytes) {
    for (auto end = steady_clock::now() + seconds(30); steady_clock::now() < end;) {
      std::error_code ec;
      if (fs::file_size(part, ec) >= bytes && !ec) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
};

TEST_F(Downloads, AFinishedDownloadIsTheModelInUse) {
  auto job = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(job);
  ASSERT_TRUE(wait_end(job));
  EXPECT_EQ(steps(), (std::vector<std::string>{"downloading", "checking", "done"}));
  const Json end = last();
  EXPECT_EQ(end["name"], kV2);
  EXPECT_EQ(end["got"], v2().bytes.size());
  EXPECT_EQ(end["total"], v2().bytes.size());
  EXPECT_EQ(end["host"], "127.0.0.1:" + std::to_string(server().port()));
  EXPECT_EQ(slurp(v2_file()), v2().bytes);
  EXPECT_EQ(Json::parse(settings())["model"], kV2);
  // A CPU edition is loaded by the first transcription, not prepared now.
  for (auto& [name, payload] : shell->events()) EXPECT_NE(name, "preparing");

  // The model is usable, and asking again fetches nothing and keeps the slot.
  Outcome used = invoke("open_model", Json{{"path", v2_file().string()}}.dump());
  EXPECT_TRUE(used.ok) << used.text;
  const size_t asked = requests().size();
  EXPECT_EQ(invoke("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})").text, "null");
  EXPECT_EQ(*state.download.lock(), job);
  EXPECT_EQ(requests().size(), asked);
  EXPECT_EQ(invoke("choose_model", R"({"name":"parakeet-tdt-0.6b-v2"})").text, "null");
}

// The same model asked for again while it waits to try again tries at once.
// The waits between tries never run out here, so only the asks can end them.
TEST_F(Downloads, TheSameModelAgainTriesAtOnce) {
  static const Clock no_deadline{[] { return steady_clock::now(); },
                                 [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                    Clock::time_point, const std::function<bool()>& woken) { wake.wait(lock, woken); }};
  state.download_clock = &no_deadline;
  script(v2(), R"("status:500", "status:429", "status:503")");
  auto job = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  for (int failures = 1; failures <= 3; ++failures) {
    ASSERT_TRUE(wait_event([&](const Json&) { return count_step("failed") >= failures; }));
    const Json failed = last();
    EXPECT_EQ(failed["problem"]["key"], "download.not_answering");
    EXPECT_EQ(failed["problem"]["args"]["host"], "127.0.0.1:" + std::to_string(server().port()));
    EXPECT_TRUE(failed["retry"]);
    EXPECT_EQ(invoke("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})").text, "null");
    EXPECT_EQ(*state.download.lock(), job) << "no second thread";
  }
  ASSERT_TRUE(wait_end(job)) << "a wait between tries was not ended by the ask";
  EXPECT_EQ(last()["step"], "done");
  EXPECT_EQ(requests().size(), 4u);
}

// While one model downloads another is refused by name; pausing keeps the part
// file and asking again resumes from it.
TEST_F(Downloads, OneDownloadAtATimeThenPauseAndResume) {
  script(v2(), R"("stall:400000")");
  auto job = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(part_reaches(v2_part(), 400000));
  const std::string busy = R"({"args":{"name":"parakeet-tdt-0.6b-v2"},"detail":"","key":"download.busy"})";
  EXPECT_EQ(invoke("download_model", R"({"name":"parakeet-tdt-0.6b-v3"})").text, busy);
  EXPECT_EQ(invoke("download_diarizer").text, busy);
  EXPECT_EQ(*state.download.lock(), job);

  EXPECT_EQ(invoke("pause_download").text, "null");
  ASSERT_TRUE(wait_end(job));
  EXPECT_EQ(last()["step"], "paused");
  EXPECT_EQ(fs::file_size(v2_part()), 400000u);

  auto resumed = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_NE(resumed, job);
  ASSERT_TRUE(wait_end(resumed));
  EXPECT_EQ(last()["step"], "done");
  EXPECT_EQ(requests().back(), std::make_pair(v2().url_path(), std::string("bytes=400000-")));
  EXPECT_EQ(slurp(v2_file()), v2().bytes);
  EXPECT_EQ(invoke("pause_download").text, "null") << "an ended download is left as it is";
}

// A download started right after a cancel waits for the cancelled thread, which
// removes its part file, so the new one starts from nothing.
TEST_F(Downloads, AStartRightAfterACancel) {
  script(v2(), R"("stall:300000")");
  auto cancelled = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(part_reaches(v2_part(), 300000));
  EXPECT_EQ(invoke("cancel_download").text, "null");
  auto fresh = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  EXPECT_FALSE(cancelled->running.load()) << "the stalled transfer noticed the cancel within the wait";
  ASSERT_NE(fresh, cancelled);
  ASSERT_TRUE(wait_end(fresh));
  EXPECT_EQ(download_snapshot(*cancelled).step, "cancelled");
  EXPECT_EQ(requests().back(), std::make_pair(v2().url_path(), std::string()));
  EXPECT_EQ(last()["step"], "done");
  EXPECT_EQ(slurp(v2_file()), v2().bytes);

  // Nothing to cancel: nothing happens.
  const size_t events = downloads().size();
  state.download.lock()->reset();
  EXPECT_EQ(invoke("cancel_download").text, "null");
  EXPECT_EQ(downloads().size(), events);
}

// A cancelled download whose thread is slow to stop (held here in its
// "checking" report with its part file still open and locked, as a slow disk
// holds it in its flush) is waited for however long it takes: a new download
// beside it would find its part file taken, or lose its files to the old
// thread's tidying. The page hears the old one end before the new one starts.
TEST_F(Downloads, ANewDownloadWaitsForACancelledOneHoweverLongItTakes) {
  // Holds the first "checking" report until let go; the test lets it go at
  // its end whatever its outcome.
  struct Hold {
    shell::FakeShell& shell;
    std::promise<void> reached, release;
    std::atomic<bool> held{false}, gone{false};
    explicit Hold(shell::FakeShell& s) : shell(s) {
      shell.on_emit([this, released = release.get_future().share()](std::string_view event, const Json& p) {
        if (event != "download" || p["step"] != "checking" || held.exchange(true)) return;
        reached.set_value();
        released.wait();
      });
    }
    void let_go() {
      if (!gone.exchange(true)) release.set_value();
    }
    ~Hold() {
      shell.on_emit(nullptr);
      let_go();
    }
  } hold(*shell);
  auto old = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_EQ(hold.reached.get_future().wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(invoke("cancel_download").text, "null");

  auto waiting = send("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->wait_for(seconds(4)), std::future_status::timeout) << "it waits while the old thread runs";
  EXPECT_EQ(*state.download.lock(), old);
  hold.let_go();
  ASSERT_EQ(waiting->wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting->get(), std::make_pair(true, std::string("null")));
  auto fresh = slot_job();
  ASSERT_NE(fresh, old);
  ASSERT_TRUE(wait_end(fresh));
  EXPECT_EQ(steps(), (std::vector<std::string>{"downloading", "checking", "cancelled", "downloading", "checking",
                                                "done"}));
  EXPECT_TRUE(slurp(v2_file()) == v2().bytes);
  EXPECT_FALSE(fs::exists(v2_part()));
}

// A request waiting for a cancelled download to stop holds no lock that the
// commands run on the GTK thread need: pause and cancel answer meanwhile, and
// apply to the download the request was waiting to start.
TEST_F(Downloads, PauseAndCancelWhileARequestWaitsForAStoppingDownload) {
  // A cancelled download whose thread is still ending, as the test says.
  auto stopping = std::make_shared<DownloadJob>();
  stopping->progress.name = kV2;
  stopping->progress.step = "downloading";
  stopping->cancel = true;
  stopping->running = true;
  // Sends the request and returns once it waits (it holds the stopping job too).
  auto send_waiting = [&] {
    *state.download.lock() = stopping;
    auto waiting = send("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
    for (auto end = steady_clock::now() + seconds(10); stopping.use_count() < 3 && steady_clock::now() < end;)
      std::this_thread::sleep_for(milliseconds(5));
    return waiting;
  };
  auto answered = [](std::optional<Answered>& waiting) {
    return waiting && waiting->wait_for(seconds(10)) == std::future_status::ready &&
           waiting->get() == std::make_pair(true, std::string("null"));
  };

  // Paused while it waits: the new download starts paused, and asking again resumes it.
  auto waiting = send_waiting();
  EXPECT_EQ(invoke("pause_download").text, "null");
  EXPECT_EQ(waiting->wait_for(milliseconds(0)), std::future_status::timeout) << "it still waits";
  set_job_flag(*stopping, &DownloadJob::running, false);
  ASSERT_TRUE(answered(waiting));
  auto paused = slot_job();
  ASSERT_NE(paused, stopping);
  ASSERT_TRUE(wait_end(paused));
  EXPECT_EQ(last()["step"], "paused");
  auto resumed = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(wait_end(resumed));
  EXPECT_EQ(last()["step"], "done");
  EXPECT_EQ(slurp(v2_file()), v2().bytes);
  ASSERT_TRUE(invoke("delete_model", R"({"name":"parakeet-tdt-0.6b-v2","part":false})").ok);
  ASSERT_FALSE(fs::exists(v2_file()));

  // Cancelled while it waits: nothing starts, and the page hears it ended.
  stopping->running = true;
  waiting = send_waiting();
  EXPECT_EQ(invoke("cancel_download").text, "null");
  set_job_flag(*stopping, &DownloadJob::running, false);
  ASSERT_TRUE(answered(waiting));
  EXPECT_EQ(*state.download.lock(), stopping);
  EXPECT_EQ(last()["name"], kV2);
  EXPECT_EQ(last()["step"], "cancelled");
  EXPECT_FALSE(fs::exists(v2_part()));
  EXPECT_FALSE(fs::exists(v2_file()));
}

// The download thread belongs to the App: when the App goes, a running
// download is paused, keeping what it fetched, and its thread has ended.
TEST_F(Downloads, TheAppsEndPausesAndJoinsARunningDownload) {
  script(v2(), R"("stall:300000")");
  auto job = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(part_reaches(v2_part(), 300000));
  app.reset();
  EXPECT_FALSE(job->running.load());
  EXPECT_EQ(download_snapshot(*job).step, "paused");
  EXPECT_EQ(last()["step"], "paused");
  EXPECT_EQ(fs::file_size(v2_part()), 300000u);
}

// A paused speaker-model download that is cancelled loses its part file and
// its marker and is reported cancelled; so does deleting what it kept.
TEST_F(Downloads, CancellingAPausedSpeakerModelDownload) {
  for (const char* how : {"cancel_download", "delete_model"}) {
    SCOPED_TRACE(how);
    script(speakers(), R"("stall:20000")");
    auto job = start("download_diarizer");
    ASSERT_TRUE(part_reaches(speakers_part(), 20000));
    EXPECT_EQ(invoke("download_diarizer").text, "null") << "asked again: tries at once";
    EXPECT_EQ(*state.download.lock(), job);
    EXPECT_EQ(invoke("pause_download").text, "null");
    ASSERT_TRUE(wait_end(job));
    EXPECT_EQ(last()["step"], "paused");
    spit(with_suffix(speakers_part(), ".sha256"), "marker\n");

    Outcome o = std::string(how) == "cancel_download"
                    ? invoke("cancel_download")
                    : invoke("delete_model", R"({"name":"nemotron-3-diarization","part":true})");
    EXPECT_EQ(o.text, "null");
    EXPECT_EQ(last()["name"], kSpeakers);
    EXPECT_EQ(last()["step"], "cancelled");
    EXPECT_FALSE(fs::exists(speakers_part()));
    EXPECT_FALSE(fs::exists(with_suffix(speakers_part(), ".sha256")));
  }
  auto job = start("download_diarizer");
  ASSERT_TRUE(wait_end(job));
  EXPECT_EQ(last()["step"], "done");
  EXPECT_EQ(slurp(models() / "nemotron-3-diarization.vsf"), speakers().bytes);
}

// A cancel that comes just after a download finished (sent before the page
// heard "done") changes nothing: the model stays installed and the page is not
// told it was cancelled. Deleting the model's leftovers then removes only them.
TEST_F(Downloads, ACancelAfterTheDownloadFinishedChangesNothing) {
  struct Case {
    const char* command;
    const char* args;
    const char* name;
    const Served& served;
  };
  const Case cases[] = {
      {"download_model", R"({"name":"parakeet-tdt-0.6b-v2"})", kV2, v2()},
      {"download_diarizer", "{}", kSpeakers, speakers()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = models() / c.served.file.file;
    auto job = start(c.command, c.args);
    ASSERT_TRUE(wait_end(job));
    ASSERT_EQ(last()["step"], "done");
    const size_t events = downloads().size();
    EXPECT_EQ(invoke("cancel_download").text, "null");
    EXPECT_EQ(downloads().size(), events) << "no \"cancelled\" for an installed model";
    EXPECT_EQ(download_snapshot(*job).step, "done");
    EXPECT_TRUE(slurp(file) == c.served.bytes);

    const fs::path part = with_suffix(file, ".part");
    spit(part, "left over");
    EXPECT_EQ(invoke("delete_model", Json{{"name", c.name}, {"part", true}}.dump()).text, "null");
    EXPECT_EQ(downloads().size(), events);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(slurp(file) == c.served.bytes);
  }
  EXPECT_EQ(Json::parse(settings())["model"], kV2);
}

TEST_F(Downloads, DeletingTheRunningDownloadsPartCancelsIt) {
  script(v2(), R"("stall:300000")");
  auto job = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(part_reaches(v2_part(), 300000));
  EXPECT_EQ(invoke("delete_model", R"({"name":"parakeet-tdt-0.6b-v3","part":true})").text, "null");
  EXPECT_TRUE(job->running.load()) << "another model's leftovers do not touch it";
  EXPECT_EQ(invoke("delete_model", R"({"name":"parakeet-tdt-0.6b-v2","part":true})").text, "null");
  ASSERT_TRUE(wait_end(job));
  EXPECT_EQ(last()["step"], "cancelled");
  EXPECT_FALSE(fs::exists(v2_part()));
  EXPECT_FALSE(fs::exists(settings_file()));
}

// Each fault of the server: the events it gives and how the download ends.
TEST_F(Downloads, TheServersFaults) {
  struct Case {
    const char* name;
    const char* actions;
    uint64_t kept;          // bytes of the part file before the download
    const char* problem;    // the key of the failure events, if any
    const char* end;        // the last step
  };
  const Case cases[] = {
      {"416 for a resumed range", R"("status:416")", 1000, nullptr, "done"},
      {"429, too many requests", R"("status:429")", 0, "download.not_answering", "done"},
      {"500", R"("status:500")", 0, "download.not_answering", "done"},
      {"a cut", R"("cut:500000")", 0, "download.connection_lost", "done"},
      {"wrong bytes", R"("wrong")", 0, "download.damaged", "failed"},
      {"404", R"("status:404")", 0, "download.not_found", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models());
    fs::remove(settings_file());
    if (c.kept) {
      fs::create_directories(models());
      spit(v2_part(), v2().bytes.substr(0, c.kept));
    }
    script(v2(), c.actions);
    const size_t seen = downloads().size();
    auto job = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
    if (std::string(c.end) == "done" && c.problem) {
      ASSERT_TRUE(wait_event([&](const Json& p) { return p["step"] == "failed"; }));
      invoke("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
    }
    ASSERT_TRUE(wait_end(job));
    std::vector<Json> events = downloads();
    events.erase(events.begin(), events.begin() + static_cast<long>(seen));
    const Json& end = events.back();
    EXPECT_EQ(end["step"], c.end);
    std::vector<std::string> keys;
    for (const Json& e : events)
      if (!e["problem"].is_null()) keys.push_back(e["problem"]["key"]);
    if (c.problem) {
      ASSERT_FALSE(keys.empty());
      EXPECT_EQ(keys.front(), c.problem);
    } else {
      EXPECT_TRUE(keys.empty());
    }
    if (std::string(c.end) == "done") {
      EXPECT_EQ(slurp(v2_file()), v2().bytes);
      EXPECT_EQ(Json::parse(settings())["model"], kV2);
    } else {
      EXPECT_FALSE(end["retry"]);
      EXPECT_FALSE(fs::exists(v2_file()));
      EXPECT_FALSE(fs::exists(settings_file()));
    }
    server().script("{}");
  }
}

TEST_F(Downloads, ThroughProxies) {
  HttpProxy http;
  Socks5Proxy socks;
  ASSERT_TRUE(http.ok()) << "tinyproxy did not start\n" << http.output();
  ASSERT_TRUE(socks.ok()) << "microsocks did not start\n" << socks.output();
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(http.port())).c_str(), 1);
  auto job = start("download_model", R"({"name":"parakeet-tdt-0.6b-v2"})");
  ASSERT_TRUE(wait_end(job));
  EXPECT_EQ(last()["step"], "done");
  EXPECT_NE(http.log().find("CONNECT"), std::string::npos) << http.log();
  unsetenv("HTTPS_PROXY");

  setenv("ALL_PROXY", ("socks5://127.0.0.1:" + std::to_string(socks.port())).c_str(), 1);
  job = start("download_diarizer");
  ASSERT_TRUE(wait_end(job));
  EXPECT_EQ(last()["step"], "done");
  EXPECT_EQ(slurp(models() / "nemotron-3-diarization.vsf"), speakers().bytes);
  unsetenv("ALL_PROXY");
}

}  // namespace
}  // namespace vesmer::test
