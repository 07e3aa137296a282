// The records that cross to the page, written with their keys in a fixed order.
#include <cmath>

#include <gtest/gtest.h>

#include "bridge.h"
#include "job_events.h"
#include "recent_jobs.h"
#include "vesmer/transcript_json.h"
#include "shell/fake_shell.h"

namespace vesmer {
namespace {

// Each expected string is exact, so a change in key order or number format fails here as surely as
// a wrong value.
TEST(Bridge, TranscriptRecords) {
  Segment plain{0.5, 1.25, "Hi there.", {{0.5, 0.75, "Hi"}, {0.8, 1.25, "there."}}, std::nullopt};
  // The awkward segment: a NaN end is written as null, a whole 2 as 2.0, and an empty word list
  // still as []. The speaker key comes last and appears only when set, so the plain segment has
  // none.
  Segment spoken{2, NAN, "Yes", {}, 2u};
  EXPECT_EQ(segments_json(std::vector<Segment>{plain, spoken}),
            R"([{"start":0.5,"end":1.25,"text":"Hi there.","words":[{"start":0.5,"end":0.75,"text":"Hi"},)"
            R"({"start":0.8,"end":1.25,"text":"there."}]},{"start":2.0,"end":null,"text":"Yes","words":[],"speaker":2}])");
  EXPECT_EQ(segments_json({}), "[]");
  std::string text;
  // 4294967295 is the largest uint32_t and would come out as -1 if it passed through a signed
  // 32-bit int. The small end time shows that exponent form is accepted in the output.
  append_stretches_json(text, std::vector<Stretch>{{0, 1.5, 1}, {1.5, 2.25e-6, 4294967295u}});
  EXPECT_EQ(text, R"([{"start":0.0,"end":1.5,"speaker":1},{"start":1.5,"end":2.25e-6,"speaker":4294967295}])");
  text.clear();
  append_peaks_json(text, std::vector<uint8_t>{0, 7, 255});
  EXPECT_EQ(text, "[0,7,255]");
  // A text that is not UTF-8 is written whole with U+FFFD, and said so.
  text.clear();
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
  // Each becomes one U+FFFD, the bytes ef bf bd, in the segment's text and in its word alike. The
  // false result reports the replacement, yet the record is still complete.
  EXPECT_FALSE(append_segment_json(text, Segment{0, 1, "a\xff", {{0, 1, "\xc3"}}, std::nullopt}));
  EXPECT_EQ(text, "{\"start\":0.0,\"end\":1.0,\"text\":\"a\xef\xbf\xbd\",\"words\":[{\"start\":0.0,\"end\":1.0,"
                  "\"text\":\"\xef\xbf\xbd\"}]}");
  EXPECT_EQ(path_json("/a/b c.wav")->dump(), R"("/a/b c.wav")");
  // Unlike a segment's text, a path is refused rather than mended, since a replaced byte would
  // name a different file.
  auto bad = path_json("/a/\xff.wav");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

// Every key in its order, whatever the step; numbers as the stored files write them.
TEST(Bridge, JobEventText) {
  // Only some members are set, so the rest show how defaults are written: peaks as [], audio,
  // recent and problem as null, model as "".
  JobEvent e;
  e.id = 7;
  e.step = "transcribing";
  e.done = 0;
  // Infinity has no JSON form and becomes null, while an eta left at its default, as in the second
  // event below, is written 0.0.
  e.eta = INFINITY;
  e.duration = 3;
  e.segments = {Segment{0.25, 1, "Hi.", {{0.25, 1, "Hi."}}, 1u}};
  EXPECT_EQ(job_event_text(e),
            R"({"id":7,"step":"transcribing","done":0.0,"eta":null,"duration":3.0,"segments":[{"start":0.25,"end":1.0,)"
            R"("text":"Hi.","words":[{"start":0.25,"end":1.0,"text":"Hi."}],"speaker":1}],"peaks":[],"audio":null,)"
            R"("fps":0.0,"speakers":false,"took":0.0,"transcribed":0.0,"model":"","recent":null,"stretches":[],)"
            R"("diarizer":"","problem":null})");
  JobEvent done;
  done.id = 4294967295u;
  done.step = "done";
  done.peaks = {1, 2};
  // The quotes inside the path must come out escaped, or they would end the JSON string early.
  done.audio = "/c/a \"b\".wav";
  done.speakers = true;
  done.recent = "1700000000000";
  done.stretches = {{0, 0.5, 2}};
  done.diarizer = "nemotron-3-diarization";
  done.problem = Problem{"a.b", {{"n", "1"}}, "why"};
  EXPECT_EQ(job_event_text(done),
            R"({"id":4294967295,"step":"done","done":0.0,"eta":0.0,"duration":0.0,"segments":[],"peaks":[1,2],)"
            R"("audio":"/c/a \"b\".wav","fps":0.0,"speakers":true,"took":0.0,"transcribed":0.0,"model":"",)"
            R"("recent":"1700000000000","stretches":[{"start":0.0,"end":0.5,"speaker":2}],)"
            R"("diarizer":"nemotron-3-diarization","problem":{"key":"a.b","args":{"n":"1"},"detail":"why"}})");
}

// A message in parts as the page makes it one: "[", one object a line (each after the first led
// by a comma), "]"; each part's lists added to those before it, its other members set. Each line
// holds at most a run of about 64 KiB.
Json made_one(const std::string& text) {
  EXPECT_EQ(text.substr(0, 2), "[\n");
  std::vector<std::string> lines;
  // The search gives npos on the last line, so min clamps the end to the text's size; at then
  // becomes size + 1 and the loop stops. With <=, a text that ended in a newline would yield one
  // more, empty line, and the check for a final "]" would fail.
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(lines.back(), "]");
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    EXPECT_EQ(lines[i].substr(0, 1) == ",", i > 1) << lines[i].substr(0, 100);
    // The limit is 65536 + 400 = 65936 bytes, which lets a line run slightly past 64 KiB.
    EXPECT_LT(lines[i].size(), (64u << 10) + 400) << "a run of about 64 KiB a line";
  }
  return shell::read_back(text);
}

// A long run's end: more than 4096 stretches come in parts, the event with no stretches first, then
// runs of them; made one, it is the event whole.
TEST(Bridge, JobEventInParts) {
  // 4096 is the largest count still sent whole and 4097 the smallest sent in parts; 20000 needs
  // many lines to stay under the limit.
  for (const size_t n : {size_t{4096}, size_t{4097}, size_t{20000}}) {
    JobEvent done;
    done.id = 3;
    done.step = "done";
    // Halves and quarters are exact in binary, so the times compare equal after parsing without a
    // tolerance.
    for (size_t i = 0; i < n; i++) done.stretches.push_back({i * 0.5, i * 0.5 + 0.25, uint32_t(i % 3 + 1)});
    const std::string text = job_event_text(done);
    JobEvent bare = done;
    bare.stretches.clear();
    Json expected = Json::parse(job_event_text(bare));
    for (const Stretch& s : done.stretches) expected["stretches"].push_back({{"start", s.start}, {"end", s.end}, {"speaker", s.speaker}});
    if (n <= 4096) {
      EXPECT_EQ(Json::parse(text), expected);
      continue;
    }
    // JSON escapes newlines inside strings, so the first raw newline followed by a comma marks the
    // start of the second object.
    EXPECT_EQ(text.substr(0, text.find("\n,")), "[\n" + job_event_text(bare)) << "the event first, its keys in order";
    EXPECT_EQ(made_one(text), expected) << n;
  }
}

// The speakers found: whole while small, else in parts that make the same record.
TEST(Bridge, FoundSpeakersInParts) {
  for (const size_t n : {size_t{10}, size_t{30000}}) {
    FoundResult found;
    found.diarizer = "d \"x\"";
    for (size_t i = 0; i < n; i++) {
      found.segments.push_back(Segment{i * 1.0, i + 0.5, "Hi there.", {{i * 1.0, i + 0.2, "Hi"}, {i + 0.3, i + 0.5, "there."}}, uint32_t(i % 2 + 1)});
      found.stretches.push_back({i * 1.0, i + 0.5, uint32_t(i % 2 + 1)});
    }
    const std::string text = found_speakers_text(found);
    // The whole record is joined by hand from the same append functions, so it shows both the
    // expected bytes and the size that decides between the two forms.
    std::string whole = "{\"segments\":";
    append_segments_json(whole, found.segments);
    whole += ",\"stretches\":";
    append_stretches_json(whole, found.stretches);
    whole += ",\"diarizer\":\"d \\\"x\\\"\"}";
    // A record of exactly kFoundWholeBytes still counts as whole and must match byte for byte; a
    // larger one is compared only after its parts are made one.
    if (whole.size() <= kFoundWholeBytes) {
      EXPECT_EQ(text, whole);
      continue;
    }
    EXPECT_EQ(made_one(text), Json::parse(whole)) << n;
  }
}

TEST(Bridge, DownloadProgressAndProblems) {
  DownloadProgress p;
  p.name = "parakeet-tdt-0.6b-v2";
  p.step = "downloading";
  // Both byte counts exceed 32 bits and must be written as integers, without a trailing .0.
  p.got = 1234567890123;
  p.total = 2000000000000;
  // Zero divided by zero gives NaN, a speed that is not known, which is written as null.
  p.speed = 0.0 / 0.0;
  p.host = "models.example";
  EXPECT_EQ(download_json(p).dump(),
            R"({"name":"parakeet-tdt-0.6b-v2","step":"downloading","got":1234567890123,"total":2000000000000,)"
            R"("speed":null,"host":"models.example","problem":null,"retry":false,"trying":false})");

  Problem problem{"download.failed", {{"name", "x"}, {"host", "h"}}, "the detail"};
  // The same record is reused, so only problem, speed and retry differ from the text expected
  // above. The args come out sorted by name, host before name, although they were given the other
  // way round.
  p.problem = problem;
  p.speed = 1500.5;
  p.retry = true;
  EXPECT_EQ(download_json(p).dump(),
            R"({"name":"parakeet-tdt-0.6b-v2","step":"downloading","got":1234567890123,"total":2000000000000,)"
            R"("speed":1500.5,"host":"models.example","problem":{"key":"download.failed","args":{"host":"h","name":"x"},)"
            R"("detail":"the detail"},"retry":true,"trying":false})");
  // A problem made from a key alone still carries its args and detail, as {} and "".
  EXPECT_EQ(problem_field(make_problem("a.b")).dump(), R"({"key":"a.b","args":{},"detail":""})");

  Problem busy{"download.busy", {{"name", "parakeet-tdt-0.6b-v3"}}, ""};
  // The shell's form of a problem has its keys in alphabetical order, whereas problem_field keeps
  // key, args, detail.
  EXPECT_EQ(shell::problem_json(busy).dump(), R"({"args":{"name":"parakeet-tdt-0.6b-v3"},"detail":"","key":"download.busy"})");
}

TEST(Bridge, Events) {
  shell::FakeShell shell("/tmp/vs-bridge");
  emit_preparing(shell, true);
  DownloadProgress p;
  p.step = "cancelled";
  emit_download(shell, p);
  auto events = shell.events();
  // This must stop the test on a mismatch, because the lines below index both events. They are
  // expected in the order they were emitted, the first with a bare boolean as its payload and the
  // second with an object.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "preparing");
  EXPECT_EQ(events[0].second, true);
  EXPECT_EQ(events[1].first, "download");
  EXPECT_EQ(events[1].second["step"], "cancelled");
}

}  // namespace
}  // namespace vesmer
