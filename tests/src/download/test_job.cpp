// Download job state: throttled events, smoothed speed, planning and the console line.

#include <gtest/gtest.h>
#include <unistd.h>

#include "download/job.h"
#include "editions/catalog.h"
#include "support/temp_dir.h"

namespace vesmer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Drives a download job's progress reports on a hand-moved clock, then checks planning from a part
// file and the console text. Reports ties a job, a clock that reads `ms` and a context whose sink
// appends to `sent`. Its lambdas capture `this` and the context points at its own members, so a
// Reports must stay where it was built. begin_attempt comes before the reports it resets, and
// tests move `ms` by hand between calls.
struct Reports {
  int64_t ms = 0;
  Clock clock{[this] { return steady_clock::time_point(milliseconds(ms)); },
              [](std::condition_variable&, std::unique_lock<std::mutex>&, Clock::time_point,
                 const std::function<bool()>&) {}};
  DownloadJob job;
  std::vector<DownloadProgress> sent;
  ProgressContext context{&job, &clock, {}, 0, {}, [this](const DownloadProgress& p) { sent.push_back(p); }};
};

TEST(DownloadProgressReports, EventsAreThrottledAndChecksAlwaysGo) {
  Reports r;
  r.job.progress.retry = true;
  r.job.progress.trying = true;
  begin_attempt(r.context);
  report_progress(r.context, 1000, ProgressStep::downloading);
  ASSERT_EQ(r.sent.size(), 1u);  // the first report of an attempt always goes
  EXPECT_FALSE(r.sent[0].retry);
  EXPECT_FALSE(r.sent[0].trying);
  // Dropped 50 ms after the first event; the next report, 110 ms after it, goes.
  r.ms += 50;
  report_progress(r.context, 2000, ProgressStep::downloading);
  EXPECT_EQ(r.sent.size(), 1u);
  r.ms += 60;
  report_progress(r.context, 3000, ProgressStep::downloading);
  EXPECT_EQ(r.sent.size(), 2u);
  r.ms += 1;
  // Only 1 ms after the last event, yet sent: the checking step skips the throttle.
  report_progress(r.context, 3000, ProgressStep::checking);
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.sent[2].step, "checking");
}

TEST(DownloadProgressReports, SpeedIsSampledOnceASecondAndSmoothed) {
  Reports r;
  // Bytes from before the attempt: reports count the attempt's own, so 1000000 later shows as
  // 1000500.
  r.job.done = 500;
  r.job.progress.got = 500;
  begin_attempt(r.context);
  r.ms += 500;
  report_progress(r.context, 100000, ProgressStep::downloading);
  EXPECT_EQ(download_snapshot(r.job).speed, 0);  // under a second: no sample yet
  r.ms += 500;
  report_progress(r.context, 1000000, ProgressStep::downloading);
  EXPECT_DOUBLE_EQ(download_snapshot(r.job).speed, 1000000.0);  // first sample unsmoothed
  EXPECT_EQ(download_snapshot(r.job).got, 1000500u);
  r.ms += 2000;
  report_progress(r.context, 3000000, ProgressStep::downloading);
  // (3000000 - 1000000) bytes over 2 s is again 1000000 a second, weighted 0.3 against 0.7 for the
  // old speed.
  EXPECT_DOUBLE_EQ(download_snapshot(r.job).speed, 0.3 * 1000000 + 0.7 * 1000000);
  r.ms += 1000;
  // The count falls from 3000000 to 10; the sample counts as 0, not as a negative speed.
  report_progress(r.context, 10, ProgressStep::downloading);  // a restart from 0
  EXPECT_DOUBLE_EQ(download_snapshot(r.job).speed, 0.7 * 1000000);
}

TEST(DownloadJobs, PlanAndConsoleLine) {
  test::TempDir dir;
  const CatalogModel& english = *catalog_model("parakeet-tdt-0.6b-v2");
  const fs::path part = dir.path() / "parakeet-tdt-0.6b-v2.vsf.part";
  test::spit(part, "");
  // Grows the empty file without writing data, since the plan needs only its size.
  ASSERT_EQ(truncate(part.c_str(), 40000000), 0);
  auto job = prepare_download(english, dir.path());
  ASSERT_TRUE(job);
  DownloadProgress p = download_snapshot(*job);
  EXPECT_EQ(p.got, 40000000u);
  EXPECT_EQ(p.total, 624480196u);
  EXPECT_EQ(p.step, "downloading");
  EXPECT_EQ(p.host, "models.vesmer.org");
  EXPECT_EQ(downloading_name(*job), english.name);

  // Megabytes round down: 999999 shows as 0 and 1999999 as 1.
  p.got = 999999;
  p.total = 1999999;
  EXPECT_EQ(download_progress_line(p), "\rdownloading 0 of 1 MB   ");
  p.step = "failed";
  EXPECT_EQ(download_progress_line(p), "\n\n");
  p.problem = Problem{"download.connection_lost", {}, "a\nb"};
  p.retry = true;
  EXPECT_EQ(download_progress_line(p), "\nConnection lost (a; b) (trying again)\n");
}

}  // namespace
}  // namespace vesmer
