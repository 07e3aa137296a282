/*
 * Checks how transcripts turn into plain text, Markdown, SRT, VTT and JSON, and how exported files
 * get their names. Small segments with regular word times are built by one helper; another sends
 * them through the format dispatcher and turns success or failure into one string, so a whole
 * result fits one comparison. Writers, caption building, escaping and time rounding are also
 * called directly for edge cases the dispatcher would hide. The subtitle check hands real files to
 * ffmpeg and reads back what it understood. Expected texts are exact, so spacing and line breaks
 * count as behaviour.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "format/captions.h"
#include "format/dispatch.h"
#include "format/json_export.h"
#include "format/writers.h"
#include "support/temp_dir.h"

using namespace vesmer;
using vesmer::test::slurp;
using vesmer::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A segment whose words are its blank-separated text, 0.5 s each from `start`.
Segment seg(const std::string& text, double start, std::optional<uint32_t> speaker = {}) {
  Segment s;
  s.text = text;
  s.speaker = speaker;
  std::istringstream in(text);
  std::string w;
  double t = start;
  while (in >> w) {
    // Each word lasts 0.4 s and leaves a 0.1 s gap: "Hello there." from 0.0 gives words at 0.0–0.4
    // and 0.5–0.9, so the segment ends at 0.9.
    s.words.push_back({t, t + 0.4, w});
    t += 0.5;
  }
  // A text without words puts both ends at 0 whatever `start` was, since front() and back() must
  // not be called on an empty vector.
  s.start = s.words.empty() ? 0 : s.words.front().start;
  s.end = s.words.empty() ? 0 : s.words.back().end;
  return s;
}

std::string render(const std::string& format, const std::vector<Segment>& segments,
                   bool times = false,
                   std::optional<std::vector<std::string>> names = std::nullopt,
                   std::optional<std::string> diarizer = std::nullopt) {
  auto r = text_in_format(format, "talk.mp3", 10.0, std::string("test-model"), segments, times,
                          names, diarizer);
  // A failure comes back as text too, so an unexpected one shows its key and detail in the failed
  // comparison instead of dereferencing an empty result.
  if (!r) return "problem " + r.error().key + ": " + r.error().detail;
  return *r;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code: on Linux an exit with 1 is appended as
  // 256. A command that fails without printing therefore still yields text.
  int rc = pclose(f);
  if (rc != 0) out += "\n(exit " + std::to_string(rc) + ")";
  return out;
}

// Two turns, three segments: speaker 1 at 0.0–0.9 and 1.5–2.9, speaker 2 at 3.5–4.4. Speaker
// numbers start at 1, so speaker 2 takes the second entry of a names list.
const std::vector<Segment> kTwoVoices = {seg("Hello there.", 0.0, 1u), seg("How are you?", 1.5, 1u),
                                         seg("Fine, thanks.", 3.5, 2u)};

}  // namespace

TEST(TextWriters, PlainTextLabelsAtEveryChangeOfSpeaker) {
  // The second segment has the same speaker, so it gets neither a label nor a blank line before
  // it; the change to Bob brings both.
  EXPECT_EQ(render("txt", kTwoVoices, false, std::vector<std::string>{"Ann", "Bob"}),
            "Ann: Hello there.\nHow are you?\n\nBob: Fine, thanks.\n");
  // An empty names list is not the same as no list: it turns labels on, and each voice falls back
  // to its number.
  EXPECT_EQ(render("txt", kTwoVoices, true, std::vector<std::string>{}),
            "00:00:00.00  Speaker 1: Hello there.\n00:00:01.50  How are you?\n\n"
            "00:00:03.50  Speaker 2: Fine, thanks.\n");
  // Names not given: no labels even with two voices.
  EXPECT_EQ(render("txt", kTwoVoices), "Hello there.\nHow are you?\nFine, thanks.\n");
  EXPECT_EQ(render("txt", {}), "\n");
}

TEST(TextWriters, MarkdownEscapesAndLabels) {
  // Names are trimmed before use, and one that is only blanks counts as not given, so speaker 2
  // keeps the numbered label.
  EXPECT_EQ(render("md", kTwoVoices, true, std::vector<std::string>{" Ann ", "  "}),
            "# talk.mp3\n\n`00:00:00.00` **Ann:** Hello there.\n\n`00:00:01.50` How are you?\n\n"
            "`00:00:03.50` **Speaker 2:** Fine, thanks.\n");
  EXPECT_EQ(render("md", {}), "# talk.mp3\n\n\n");
  // Markers are escaped only where Markdown would start a block: "- dash" is, "-dash" is not for
  // want of a blank, and "12 apples." is not because no dot follows the number directly. Inline
  // characters such as _ and * are escaped in mid-text too.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"12. Item", "\\12. Item"}, {"# title", "\\# title"},   {"- dash", "\\- dash"},
      {"+ plus", "\\+ plus"},     {"-dash", "-dash"},         {"12 apples.", "12 apples."},
      {"a_b*c", "a\\_b\\*c"},     {"<x>[y]`z`\\", "\\<x\\>\\[y\\]\\`z\\`\\\\"},
      {"", ""},                   {"(#) !", "(#) !"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_markdown(c.in), c.out) << c.in;
}

TEST(TextWriters, TimeTexts) {
  EXPECT_EQ(clock_time(3725.456), "01:02:05.46");
  // Rounding to hundredths must come before the split into fields: 59.999 becomes 60.00 and
  // carries into the minute, where splitting first would print 60 seconds.
  EXPECT_EQ(clock_time(59.999), "00:01:00.00");
  EXPECT_EQ(clock_time(-3), "00:00:00.00");
  EXPECT_EQ(clock_time(std::nan("")), "00:00:00.00");
  // Hours neither wrap at a day nor stop at two digits: 360000 s is 100 hours.
  EXPECT_EQ(clock_time(360000), "100:00:00.00");
  // Cue times are whole milliseconds: 3725456 is 1 h, 2 min, 5 s and 456 ms. The separator is the
  // caller's, a comma for SRT and a dot for VTT.
  EXPECT_EQ(cue_time(3725456, ','), "01:02:05,456");
  EXPECT_EQ(cue_time(-5, '.'), "00:00:00.000");
}

TEST(TextWriters, SubtitleCuesAndEscaping) {
  std::vector<Caption> cues = {{"a < b & c", 2u, 0, 1500, 0}, {"one\ntwo", std::nullopt, 1500, 3725456, 4}};
  EXPECT_EQ(write_srt(cues),
            "1\n00:00:00,000 --> 00:00:01,500\na < b & c\n\n"
            "2\n00:00:01,500 --> 01:02:05,456\none\ntwo\n\n");
  // VTT cue text is markup, so the name inside the voice tag is escaped as well as the words. The
  // cue without a speaker gets no tag.
  EXPECT_EQ(write_vtt(cues, std::vector<std::string>{"x", "<Bo>"}),
            "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.500\n<v &lt;Bo&gt;>a &lt; b &amp; c\n\n"
            "2\n00:00:01.500 --> 01:02:05.456\none\ntwo\n\n");
  EXPECT_EQ(write_srt({}), "");
  // The header stays even without cues, since a VTT file must begin with it; SRT has no header and
  // comes out empty.
  EXPECT_EQ(write_vtt({}, std::nullopt), "WEBVTT\n\n");
  EXPECT_EQ(escape_html("\"'&<>"), "\"'&amp;&lt;&gt;");
}

TEST(Captions, LabelsAtTurnsAndLanguage) {
  std::vector<std::string> names = {"Host", " "};
  ExportDoc doc{"talk.mp3", kTwoVoices, 10.0, std::string("parakeet-tdt-0.6b-v2"), names,
                std::nullopt, false};
  auto built = build_captions(doc);
  ASSERT_TRUE(built);
  const std::vector<Caption>& cues = *built;
  ASSERT_FALSE(cues.empty());
  std::string all;
  // The bar keeps cues apart, so a phrase found below lies within one cue, and the joined text is
  // printed when a check fails.
  for (const Caption& c : cues) all += c.text + "|";
  // rfind from position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(cues[0].text.rfind("Host: Hello", 0), 0u) << all;
  EXPECT_NE(all.find("Speaker 2: Fine,"), std::string::npos) << all;
  EXPECT_EQ(all.find("Host: How"), std::string::npos) << all;
  EXPECT_EQ(cues[0].speaker, std::optional<uint32_t>(1));
  EXPECT_EQ(cues[0].first_word, 0u);
  EXPECT_EQ(cues[0].start, 0);

  // One voice with names: no labels, unless always asked for.
  std::vector<Segment> one = {seg("Hello there.", 0.0, 1u), seg("Bye.", 1.5, 1u)};
  ExportDoc single{"a", one, 3.0, std::nullopt, names, std::nullopt, false};
  auto plain = build_captions(single).value();
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[0].text.rfind("Hello", 0), 0u);
  // Without labels the cue's speaker is left out as well, so a writer that tags voices has nothing
  // to tag.
  EXPECT_FALSE(plain[0].speaker);
  single.label_always = true;
  auto labelled = build_captions(single).value();
  EXPECT_EQ(labelled[0].text.rfind("Host: Hello", 0), 0u);

  std::vector<Segment> none = {seg("", 0.0)};
  ExportDoc empty{"a", none, 0.0, std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_TRUE(build_captions(empty).value().empty());

  EXPECT_EQ(transcript_language(std::string("parakeet-tdt-0.6b-v2"), {}), std::optional<std::string>("en"));
  EXPECT_FALSE(transcript_language(std::string("parakeet-tdt-0.6b-v3"), {"hi"}));
  EXPECT_EQ(seconds_to_ms(1.0005), 1001);
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0);
  // A time too large for 64 bits is held at the maximum, because converting such a double to an
  // integer is undefined in C++.
  EXPECT_EQ(seconds_to_ms(1e300), INT64_MAX);
  EXPECT_EQ(speaker_name(std::nullopt, 3), "Speaker 3");
  EXPECT_EQ(speaker_name(std::vector<std::string>{"A"}, 0), "Speaker 0");
}

TEST(JsonExport, Layout) {
  std::vector<Segment> segments = {seg("Hi \"you\".", 1.23456, 1u), seg("", 0.0, 2u)};
  // A time that is not a number has no JSON form and must come out as null, in the word and in its
  // segment alike.
  segments[0].words[1].end = std::numeric_limits<double>::quiet_NaN();
  segments[0].end = segments[0].words[1].end;
  ExportDoc doc{"a\\b.wav", segments, 2.0, std::string(""), std::vector<std::string>{"Ann"},
                std::string("diar"), false};
  // Caption times are milliseconds here but seconds in the JSON, 1235 becoming 1.235, and the line
  // break in the text splits it into two "lines" entries.
  std::vector<Caption> cues = {{"Ann: Hi\n\"you\".", 1u, 1235, 2000, 0}};
  // Times round to milliseconds: the first word runs from 1.23456 to 1.63456 and prints as 1.235
  // and 1.635. Speaker 2 is listed although its segment has no words.
  EXPECT_EQ(write_json(doc, cues),
            "{\n"
            "  \"format\": \"vesmer/1\",\n"
            "  \"file\": \"a\\\\b.wav\",\n"
            "  \"duration\": 2,\n"
            "  \"model\": null,\n"
            "  \"language\": null,\n"
            "  \"diarizer\": \"diar\",\n"
            "  \"speakers\": [\n"
            "    {\"id\": 1, \"name\": \"Ann\"},\n"
            "    {\"id\": 2, \"name\": \"Speaker 2\"}\n"
            "  ],\n"
            "  \"segments\": [\n"
            "    {\"start\": 1.235, \"end\": null, \"speaker\": 1, \"text\": \"Hi \\\"you\\\".\", \"words\": [\n"
            "      {\"word\": \"Hi\", \"start\": 1.235, \"end\": 1.635},\n"
            "      {\"word\": \"\\\"you\\\".\", \"start\": 1.735, \"end\": null}\n"
            "    ]},\n"
            "    {\"start\": 0, \"end\": 0, \"speaker\": 2, \"text\": \"\", \"words\": [\n"
            "\n"
            "    ]}\n"
            "  ],\n"
            "  \"captions\": [\n"
            "    {\"start\": 1.235, \"end\": 2, \"speaker\": 1, \"lines\": [\"Ann: Hi\", \"\\\"you\\\".\"]}\n"
            "  ]\n"
            "}\n");
}

TEST(JsonExport, NumbersStringsAndParsingBack) {
  EXPECT_EQ(json_time(1.23456), "1.235");
  EXPECT_EQ(json_time(2.0), "2");
  // This rounds to negative zero, which must print without its sign.
  EXPECT_EQ(json_time(-0.0004), "0");
  EXPECT_EQ(json_time(3600), "3600");
  EXPECT_EQ(json_time(0.5), "0.5");
  EXPECT_EQ(json_time(std::numeric_limits<double>::infinity()), "null");
  // The explicit length counts bytes. Control characters below 0x20 are escaped, while 0x7f and
  // the two UTF-8 bytes of é pass through unchanged.
  EXPECT_EQ(json_text(std::string("\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 10)),
            "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(json_array({}), "[]");

  // Without segments: empty arrays; names given: so is "speakers".
  std::string empty = render("json", {}, false, std::vector<std::string>{});
  auto j = nlohmann::ordered_json::parse(empty);
  EXPECT_EQ(j["segments"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["captions"], nlohmann::ordered_json::array());
  EXPECT_FALSE(j.contains("speakers"));  // one voice or none: the desktop gives no names

  std::string text = render("json", kTwoVoices, false, std::vector<std::string>{"Ann", ""},
                            std::string("nemotron-3-diarization"));
  // The ordered parser keeps members as they stand in the text; the plain one sorts its keys and
  // would hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "file", "duration", "model", "language",
                                            "diarizer", "speakers", "segments", "captions"}));
  EXPECT_EQ(doc["format"], "vesmer/1");
  EXPECT_EQ(doc["model"], "test-model");
  EXPECT_EQ(doc["speakers"][1]["name"], "Speaker 2");
  EXPECT_EQ(doc["segments"][2]["speaker"], 2);
  EXPECT_EQ(doc["segments"][1]["words"][0]["start"], 1.5);
  ASSERT_FALSE(doc["captions"].empty());
  EXPECT_EQ(doc["captions"][0]["speaker"], 1);
  // A speaker model given empty counts as none.
  EXPECT_FALSE(nlohmann::json::parse(render("json", kTwoVoices, false, std::nullopt, std::string("")))
                   .contains("diarizer"));
}

TEST(Dispatch, FormatsAndFailures) {
  // Format names match by exact case. The doubled "problem" is render's own prefix followed by the
  // key.
  for (const char* bad : {"TXT", "Json", "doc", ""})
    EXPECT_EQ(render(bad, kTwoVoices), std::string("problem problem.unexpected: No such format: ") + bad);
  // A single voice is never labelled, even with names.
  std::vector<Segment> one = {seg("Hello there.", 0.0, 1u), seg("Bye now.", 1.5, 1u)};
  std::vector<std::string> names = {"Ann"};
  for (const char* f : {"txt", "md", "srt", "vtt", "json"}) {
    std::string text = render(f, one, true, names);
    EXPECT_EQ(text.find("Ann"), std::string::npos) << f;
    // The search heeds case, so a lower-case "speaker" key in the JSON does not trip it.
    EXPECT_EQ(text.find("Speaker"), std::string::npos) << f;
  }
  // Two voices with an empty names list: "Speaker {}" everywhere.
  for (const char* f : {"txt", "md", "srt", "vtt", "json"}) {
    std::string text = render(f, kTwoVoices, false, std::vector<std::string>{});
    EXPECT_NE(text.find("Speaker 2"), std::string::npos) << f;
  }
}

TEST(Dispatch, SubtitlesReadByFfmpeg) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  std::vector<Segment> segments = kTwoVoices;
  // This segment starts after the last one ends at 4.4, and brings characters that are markup in
  // VTT along with enough text to need several lines.
  segments.push_back(seg("A <b> & c, with several more words to fill a second caption line "
                         "and then some more words so that the layout must break it apart.",
                         5.0, 2u));
  for (const char* f : {"srt", "vtt"}) {
    fs::path in = dir.path() / (std::string("t.") + f);
    fs::path out = dir.path() / (std::string("back.") + f + ".srt");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(in, std::ios::binary) << render(f, segments, false, std::vector<std::string>{"Ann", "Bob"});
    // Only errors are printed, and standard error joins the captured output, so an empty log means
    // ffmpeg found nothing to complain of. -nostdin keeps it from reading the test's own input.
    std::string log = run("ffmpeg -v error -nostdin -y -i '" + in.string() + "' -f srt '" +
                          out.string() + "' 2>&1");
    EXPECT_EQ(log, "") << f;
    std::string back = slurp(out);
    EXPECT_NE(back.find("00:00:00,000 --> "), std::string::npos) << f << back;
    EXPECT_NE(back.find("Ann: Hello"), std::string::npos) << f << back;
    EXPECT_NE(back.find("Bob: Fine,"), std::string::npos) << f << back;
    EXPECT_NE(back.find("apart."), std::string::npos) << f << back;
  }
}

TEST(SavedNames, StemAndFreeName) {
  // Only the last extension goes, a leading dot does not start one, and a path without a usable
  // name gives "transcript". A byte that is not UTF-8 becomes U+FFFD, the three bytes ef bf bd.
  const struct {
    const char* path;
    const char* stem;
  } cases[] = {{"/x/movie.final.mp4", "movie.final"}, {"/x/.hidden", ".hidden"}, {"", "transcript"},
               {"/", "transcript"},                   {"/x/..", "transcript"},  {"plain", "plain"},
               {"/x/a.b/", "a"},                      {"/x/bad\xff.mp3", "bad\xef\xbf\xbd"}};
  for (const auto& c : cases) EXPECT_EQ(export_stem(c.path), c.stem) << c.path;

  TempDir dir;
  EXPECT_EQ(free_file_name(dir.path(), "talk", "txt"), dir.path() / "talk.txt");
  std::ofstream(dir.path() / "talk.txt") << "x";
  std::ofstream(dir.path() / "talk (2).txt") << "x";
  EXPECT_EQ(free_file_name(dir.path(), "talk", "txt"), dir.path() / "talk (3).txt");
  // A folder takes up a name just as a file does.
  fs::create_directory(dir.path() / "notes.md");
  EXPECT_EQ(free_file_name(dir.path(), "notes", "md"), dir.path() / "notes (2).md");

  // Creating skips names that exist and never touches them.
  auto made = create_free_file(dir.path(), "talk", "txt", "new text");
  ASSERT_TRUE(made);
  // The same name as the earlier query gave: asking for a free name does not create or reserve it.
  EXPECT_EQ(*made, dir.path() / "talk (3).txt");
  EXPECT_EQ(slurp(dir.path() / "talk (3).txt"), "new text");
  EXPECT_EQ(slurp(dir.path() / "talk.txt"), "x");
  auto failed = create_free_file(dir.path() / "missing", "talk", "txt", "x");
  ASSERT_FALSE(failed);
  // A missing folder is reported as the errno value; it is neither created nor taken for a name in
  // use.
  EXPECT_EQ(failed.error(), ENOENT);
}
