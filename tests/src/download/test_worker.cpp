// The download workers end to end against the real HTTPS server, with an
// injected clock for the waits between attempts.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <utility>

#include "download/worker.h"
#include "editions/editions.h"
#include "fixture.h"
#include "model/settings.h"

namespace vesmer {
namespace {

using test::DownloadTest;
namespace fs = std::filesystem;
using namespace std::chrono;

// Time moves only when the worker waits, straight to the wait's end unless
// something woke it already. A frozen clock never reaches a wait's end: only
// being woken ends the wait, and `waiting` is called, under the wait's lock,
// as it starts.
struct FakeClock {
  std::atomic<int64_t> ms{1000000};
  bool frozen = false;
  std::function<void()> waiting;
  Clock clock{[this] { return steady_clock::time_point(milliseconds(ms.load())); },
              [this](std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                     const std::function<bool()>& woken) {
                if (frozen) {
                  if (waiting) waiting();
                  // Far beyond any wake-up on a loaded machine, well within the entry's limit.
                  const auto limit = steady_clock::now() + seconds(10);
                  while (!woken())
                    if (wake.wait_until(lock, limit) == std::cv_status::timeout) {
                      ADD_FAILURE() << "the wait was not woken though a flag was set while it waited (a lost wake-up)";
                      return;
                    }
                  return;
                }
                const int64_t end = duration_cast<milliseconds>(deadline.time_since_epoch()).count();
                if (!woken() && end > ms.load()) ms = end;
              }};
};

class Worker : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    data_ = *data_dir();
    folder_ = models_dir(data_);
  }
  const CatalogModel& model() const { return models().models[0]; }

  // Runs the model worker on this thread; `on_event` sees every report.
  DownloadProgress run(bool use_when_done = false,
                       std::function<void(const DownloadProgress&, DownloadJob&)> on_event = {}) {
    job_ = prepare_download(model(), folder_);
    if (!job_) return {};
    job_->running = true;
    DownloadServices services;
    services.data_dir = data_;
    services.emit_download = [&](const DownloadProgress& p) {
      std::lock_guard guard(events_lock_);
      events_.push_back(p);
      times_.push_back(clock_.ms.load());
      if (on_event) on_event(p, *job_);
    };
    services.ready = [&](const CatalogModel& m) { ready_ = m.name; };
    download_model_worker(services, job_, model(), folder_, use_when_done, clock_.clock);
    EXPECT_FALSE(job_->running.load());
    return download_snapshot(*job_);
  }
  fs::path installed() const { return folder_ / "tiny-test.vsf"; }
  fs::path part() const { return folder_ / "tiny-test.vsf.part"; }
  void script(const std::string& actions) {
    server().script(R"({")" + model_path() + R"(": [)" + actions + "]}");
  }
  // The waits between failure reports, in seconds.
  std::vector<double> waits_between_failures() {
    std::vector<double> out;
    int64_t last = -1;
    for (size_t i = 0; i < events_.size(); i++)
      if (events_[i].step == "failed") {
        if (last >= 0) out.push_back((times_[i] - last) / 1000.0);
        last = times_[i];
      }
    return out;
  }

  test::TempDir dir_;
  fs::path data_, folder_;
  FakeClock clock_;
  std::shared_ptr<DownloadJob> job_;
  std::mutex events_lock_;
  std::vector<DownloadProgress> events_;
  std::vector<int64_t> times_;
  std::string ready_;
};

TEST_F(Worker, CutConnectionResumesAndInstalls) {
  Settings other;
  other.model = "parakeet-tdt-0.6b-v3";
  other.model_file = "/elsewhere.vsf";
  ASSERT_TRUE(write_settings(data_, other));
  script(R"("cut:300000")");
  DownloadProgress end = run(/*use_when_done=*/true);
  EXPECT_EQ(end.step, "done");
  EXPECT_EQ(end.got, 700000u);
  EXPECT_EQ(test::slurp(installed()), models().model_bytes);
  EXPECT_EQ(read_sha256_marker(installed()), models().model_file.sha256);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_NE(server().log().find("\"range\": \"bytes=300000-\""), std::string::npos);
  // After the failure the worker waited 2 s; the next attempt showed `trying`.
  size_t failed = 0;
  while (failed < events_.size() && events_[failed].step != "failed") failed++;
  ASSERT_LT(failed + 1, events_.size());
  EXPECT_EQ(times_[failed + 1] - times_[failed], 2000);
  EXPECT_TRUE(events_[failed + 1].trying);
  Settings s = read_settings(data_);
  EXPECT_EQ(s.model, "tiny-test");
  EXPECT_FALSE(s.model_file);
  EXPECT_EQ(ready_, "tiny-test");
  // Nothing left to fetch now.
  EXPECT_FALSE(prepare_download(model(), folder_));
}

TEST_F(Worker, WrongBytesInstallNothing) {
  script(R"("wrong")");
  DownloadProgress end = run();
  EXPECT_EQ(end.step, "failed");
  EXPECT_FALSE(end.retry);
  ASSERT_TRUE(end.problem);
  EXPECT_EQ(end.problem->key, "download.damaged");
  EXPECT_TRUE(end.problem->detail.ends_with("\nexpected " + models().model_file.sha256));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(fs::exists(part()));
}

// A resumed file that proves damaged may hold bytes of an earlier faulty
// answer: it is fetched once more from byte 0 in the same run; a second
// damaged copy, or one fetched whole, ends the job as damaged.
TEST_F(Worker, DamagedResumedFilesStartOverOnce) {
  const std::string& bytes = models().model_bytes;
  std::string bad_head = bytes.substr(0, 300000);
  bad_head[10] = static_cast<char>(bad_head[10] ^ 0xFF);
  const struct {
    const char* what;
    std::string part;     // in the part file before the run
    std::string actions;  // the server's, in turn
    std::vector<std::string> ranges;
    bool installed;
  } cases[] = {
      {"damaged head, resumed", bad_head, "", {"bytes=300000-", "null"}, true},
      {"damaged whole part file", std::string(bytes.size(), 'x'), "", {"null"}, true},
      {"damaged again after the restart", bad_head, R"("ok","wrong")", {"bytes=300000-", "null"}, false},
      {"damaged from byte 0: no second fetch", "", R"("wrong")", {"null"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (!c.part.empty()) test::spit(part(), c.part);
    server().clear_log();
    script(c.actions);
    DownloadProgress end = run();
    std::vector<std::string> ranges;
    const std::string log = server().log();
    for (size_t at = log.find("\"range\": "); at != std::string::npos; at = log.find("\"range\": ", at + 1)) {
      const size_t from = at + 9;
      const size_t to = log.find_first_of(",}", from);
      std::string r = log.substr(from, to - from);
      if (r.size() >= 2 && r.front() == '"') r = r.substr(1, r.size() - 2);
      ranges.push_back(r);
    }
    EXPECT_EQ(ranges, c.ranges) << log;
    if (c.installed) {
      EXPECT_EQ(end.step, "done");
      EXPECT_EQ(test::slurp(installed()), bytes);
    } else {
      EXPECT_EQ(end.step, "failed");
      ASSERT_TRUE(end.problem);
      EXPECT_EQ(end.problem->key, "download.damaged");
      EXPECT_FALSE(fs::exists(installed()));
    }
    EXPECT_FALSE(fs::exists(part()));
  }
}

// A 206 for another range than the one asked for costs one more try of the
// same range, not a damaged file and the whole file fetched again.
TEST_F(Worker, AnAnswerForAnotherRangeIsAskedForAgain) {
  fs::create_directories(folder_);
  test::spit(part(), models().model_bytes.substr(0, 300000));
  script(R"("otherrange")");
  DownloadProgress end = run();
  EXPECT_EQ(end.step, "done");
  EXPECT_EQ(test::slurp(installed()), models().model_bytes);
  std::vector<std::string> ranges;
  for (const auto& [path, range] : server().requests()) ranges.push_back(range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=300000-", "bytes=300000-"})) << server().log();
}

TEST_F(Worker, RetriesBackOffAndResetAfterProgress) {
  script(R"("status:503","status:503","status:503","status:503","status:503","status:503","status:503")");
  DownloadProgress end = run(false, [](const DownloadProgress& p, DownloadJob& job) {
    static int failures = 0;
    if (p.step == "failed" && ++failures == 7) job.cancel = true;
  });
  EXPECT_EQ(waits_between_failures(), (std::vector<double>{2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(end.step, "cancelled");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_TRUE(!fs::exists(folder_) || fs::is_empty(folder_));

  // An attempt that adds bytes starts the waits again at 2 s.
  events_.clear();
  times_.clear();
  script(R"("cut:100000","status:503","cut:200000")");
  end = run();
  EXPECT_EQ(end.step, "done");
  EXPECT_EQ(waits_between_failures(), (std::vector<double>{2, 4}));
  EXPECT_EQ(test::slurp(installed()), models().model_bytes);
}

// The wait between tries ends when another thread sets a flag of the job while
// it waits: it is woken, since on a frozen clock its deadline never comes.
TEST_F(Worker, AWaitBetweenTriesIsWokenByTheJobsFlags) {
  clock_.frozen = true;
  const struct {
    std::atomic<bool> DownloadJob::*flag;
    const char* end;
  } cases[] = {
      {&DownloadJob::retry_now, "done"},
      {&DownloadJob::pause, "paused"},
      {&DownloadJob::cancel, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    fs::remove_all(folder_);
    script(R"("status:503")");
    std::promise<void> waits;
    bool told = false;
    clock_.waiting = [&] {
      if (!std::exchange(told, true)) waits.set_value();
    };
    std::thread setter;
    DownloadProgress end = run(false, [&](const DownloadProgress& p, DownloadJob& job) {
      if (p.step == "failed" && !setter.joinable())
        setter = std::thread([&job, flag = c.flag, waiting = waits.get_future()] {
          waiting.wait();
          // Takes the job's lock, which the worker holds until it sleeps on the wait.
          set_job_flag(job, flag, true);
        });
    });
    if (!std::exchange(told, true)) waits.set_value();  // a run that never waited
    if (setter.joinable()) setter.join();
    clock_.waiting = nullptr;
    EXPECT_EQ(end.step, c.end);
    if (HasFailure()) break;
  }
}

TEST_F(Worker, PauseKeepsThePartAndCancelCleansUp) {
  script(R"("stall:400000")");
  set_read_timeout_for_testing(2);
  DownloadProgress end = run(false, [](const DownloadProgress& p, DownloadJob& job) {
    if (p.step == "downloading" && p.got >= 262144) job.pause = true;
  });
  set_read_timeout_for_testing(30);
  EXPECT_EQ(end.step, "paused");
  EXPECT_EQ(end.speed, 0);
  const uint64_t kept = fs::file_size(part());
  EXPECT_GE(kept, 262144u);
  EXPECT_EQ(test::slurp(part()), models().model_bytes.substr(0, kept));

  // A later download resumes from the part file.
  end = run();
  EXPECT_EQ(end.step, "done");
  EXPECT_EQ(test::slurp(installed()), models().model_bytes);

  // Cancel mid-file: the part file goes and the folder is tidied.
  fs::remove(installed());
  remove_sha256_marker(installed());
  end = run(false, [](const DownloadProgress& p, DownloadJob& job) {
    if (p.step == "downloading" && p.got > 0) job.cancel = true;
  });
  EXPECT_EQ(end.step, "cancelled");
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(Worker, FullDiskFailsClearlyAndKeepsThePart) {
  test::SmallDisk disk(400 * 1024);
  VS_NEED_MOUNTED(disk);
  folder_ = disk.path();
  DownloadProgress end = run();
  EXPECT_EQ(end.step, "failed");
  EXPECT_FALSE(end.retry);
  ASSERT_TRUE(end.problem);
  EXPECT_EQ(end.problem->key, "download.disk_full");
  EXPECT_TRUE(end.problem->detail.ends_with("\n" + part().string()));
  EXPECT_GT(fs::file_size(part()), 0u);
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(Worker, CompletePartsNeedNoRequestAndOverlongPartsStartAgain) {
  fs::create_directories(folder_);
  test::spit(part(), models().model_bytes);
  DownloadProgress end = run();
  EXPECT_EQ(end.step, "done");
  EXPECT_EQ(server().log(), "");  // hashed and installed without a request
  EXPECT_EQ(test::slurp(installed()), models().model_bytes);

  fs::remove(installed());
  remove_sha256_marker(installed());
  test::spit(part(), models().model_bytes + "tail");
  end = run();
  EXPECT_EQ(end.step, "done");
  EXPECT_NE(server().log().find("\"range\": null"), std::string::npos);
  EXPECT_EQ(test::slurp(installed()), models().model_bytes);
}

TEST_F(Worker, CancelOfAnEndedJobTidiesAndReports) {
  script(R"("status:404")");
  DownloadProgress end = run();
  EXPECT_EQ(end.step, "failed");
  test::spit(part(), "leftover");
  std::vector<std::string> steps;
  DownloadServices services;
  services.data_dir = data_;
  services.emit_download = [&](const DownloadProgress& p) { steps.push_back(p.step); };
  EXPECT_TRUE(cancel_download_job(services, *job_));
  EXPECT_EQ(steps, std::vector<std::string>{"cancelled"});
  EXPECT_FALSE(fs::exists(part()));

  DownloadJob unknown;
  unknown.progress.name = "no-such-model";
  auto cancelled = cancel_download_job(services, unknown);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().detail, "no such model");
}

TEST_F(Worker, ConsoleAndSpeakerModel) {
  auto job = prepare_download(model(), folder_);
  ASSERT_TRUE(job);
  job->running = true;
  EXPECT_EQ(console_download_worker(job, model(), folder_, clock_.clock), installed());
  EXPECT_EQ(download_snapshot(*job).step, "done");

  const FileToFetch file = diarizer_file_to_fetch(folder_, models().diarizer);
  auto djob = new_download_progress(file);
  EXPECT_EQ(download_snapshot(*djob).total, 300000u);
  djob->running = true;
  download_diarizer_worker(DownloadServices{}, djob, file, clock_.clock);
  EXPECT_EQ(download_snapshot(*djob).step, "done");
  EXPECT_EQ(diarizer_model_path(data_), folder_ / "tiny-diarizer.vsf");
}

}  // namespace
}  // namespace vesmer
