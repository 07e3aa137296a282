// The records that cross to the page, written with their keys in a fixed order.
#include <cmath>

#include <gtest/gtest.h>

#include "bridge.h"
#include "shell/fake_shell.h"

namespace vesmer {
namespace {

TEST(Bridge, TranscriptRecords) {
  Segment plain{0.5, 1.25, "Hi there.", {{0.5, 0.75, "Hi"}, {0.8, 1.25, "there."}}, std::nullopt};
  Segment spoken{2, NAN, "Yes", {}, 2u};
  EXPECT_EQ(segments_json({plain, spoken}).dump(),
            R"([{"start":0.5,"end":1.25,"text":"Hi there.","words":[{"start":0.5,"end":0.75,"text":"Hi"},)"
            R"({"start":0.8,"end":1.25,"text":"there."}]},{"start":2.0,"end":null,"text":"Yes","words":[],"speaker":2}])");
  EXPECT_EQ(serialize_segments({}), "[]");
  EXPECT_EQ(stretches_json({{0, 1.5, 1}}).dump(), R"([{"start":0.0,"end":1.5,"speaker":1}])");
  EXPECT_EQ(peaks_json({0, 7, 255}).dump(), "[0,7,255]");
  EXPECT_EQ(path_json("/a/b c.wav")->dump(), R"("/a/b c.wav")");
  auto bad = path_json("/a/\xff.wav");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(Bridge, DownloadProgressAndProblems) {
  DownloadProgress p;
  p.name = "parakeet-tdt-0.6b-v2";
  p.step = "downloading";
  p.got = 1234567890123;
  p.total = 2000000000000;
  p.speed = 0.0 / 0.0;
  p.host = "models.example";
  EXPECT_EQ(download_json(p).dump(),
            R"({"name":"parakeet-tdt-0.6b-v2","step":"downloading","got":1234567890123,"total":2000000000000,)"
            R"("speed":null,"host":"models.example","problem":null,"retry":false,"trying":false})");

  Problem problem{"download.failed", {{"name", "x"}, {"host", "h"}}, "the detail"};
  p.problem = problem;
  p.speed = 1500.5;
  p.retry = true;
  EXPECT_EQ(download_json(p).dump(),
            R"({"name":"parakeet-tdt-0.6b-v2","step":"downloading","got":1234567890123,"total":2000000000000,)"
            R"("speed":1500.5,"host":"models.example","problem":{"key":"download.failed","args":{"host":"h","name":"x"},)"
            R"("detail":"the detail"},"retry":true,"trying":false})");
  EXPECT_EQ(problem_field(make_problem("a.b")).dump(), R"({"key":"a.b","args":{},"detail":""})");

  Problem busy{"download.busy", {{"name", "parakeet-tdt-0.6b-v3"}}, ""};
  EXPECT_EQ(shell::problem_json(busy).dump(), R"({"args":{"name":"parakeet-tdt-0.6b-v3"},"detail":"","key":"download.busy"})");
}

TEST(Bridge, Events) {
  shell::FakeShell shell("/tmp/vs-bridge");
  emit_preparing(shell, true);
  DownloadProgress p;
  p.step = "cancelled";
  emit_download(shell, p);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "preparing");
  EXPECT_EQ(events[0].second, true);
  EXPECT_EQ(events[1].first, "download");
  EXPECT_EQ(events[1].second["step"], "cancelled");
}

}  // namespace
}  // namespace vesmer
