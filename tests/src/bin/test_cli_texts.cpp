// The console program's report and transcript texts, checked whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bin/vesmer-cli/bench.h"
#include "bin/vesmer-cli/run.h"
#include "format/json_export.h"
#include "support/temp_dir.h"
#include "vesmer_engine.h"

namespace fs = std::filesystem;
using namespace vesmer;
using namespace vesmer::cli;

namespace {

// Moves the text and words into a Segment. The speaker defaults to none, and segments_json then
// leaves the "speaker" key out altogether.
Segment segment(double start, double end, std::string text, std::vector<Word> words,
                std::optional<uint32_t> speaker = std::nullopt) {
  return Segment{start, end, std::move(text), std::move(words), speaker};
}

TEST(SegmentsJson, CanonicalText) {
  EXPECT_EQ(segments_json({}), "[]");
  // "[]" is what an empty transcript hashes.
  EXPECT_EQ(transcript_hash({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  std::vector<Segment> two = {
      segment(3.0, 12.64, "Say \"hi\"\tcaf\xC3\xA9/x", {{3.0, 3.5, "Say"}, {0.00012, 120.0, "\x01"}}),
      segment(-0.0, 1e16, "b", {}, 2u),
  };
  // The hash is taken over this text, so a change in key order, spacing or number format changes
  // every hash of a non-empty transcript.
  EXPECT_EQ(segments_json(two),
            "[{\"start\":3.0,\"end\":12.64,\"text\":\"Say \\\"hi\\\"\\tcaf\xC3\xA9/x\",\"words\":["
            "{\"start\":3.0,\"end\":3.5,\"text\":\"Say\"},{\"start\":0.00012,\"end\":120.0,"
            "\"text\":\"\\u0001\"}]},"
            "{\"start\":-0.0,\"end\":1e+16,\"text\":\"b\",\"words\":[],\"speaker\":2}]");
  // JSON has no infinity, so it is written as null. The small exponent has no zero padding:
  // 1.5e-7, where printf would give 1.5e-07.
  std::vector<Segment> odd = {segment(1.5e-7, std::numeric_limits<double>::infinity(), "", {})};
  EXPECT_EQ(segments_json(odd), "[{\"start\":1.5e-7,\"end\":null,\"text\":\"\",\"words\":[]}]");
  // The hash is of those exact bytes, lowercase hex.
  std::string text = segments_json(two);
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  char hex[65];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one starts at offset 62 and ends the string at hex[64], hence 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(transcript_hash(two), std::string(hex));
}

TEST(ChunksJson, AfterTheCaptions) {
  std::vector<Segment> none;
  ExportDoc doc{"a.wav", none, 2.0, std::string("m"), std::nullopt, std::nullopt, true};
  const std::string plain = write_json(doc, {});
  // With no chunks the export must stay byte for byte the same as one written without the extra
  // member.
  EXPECT_EQ(write_json(doc, {}, chunks_member({})), plain);

  // Each entry is start, end, word count and retry count. Times are rounded to three decimals, so
  // 10.0004 prints as 10. The gap is the next start minus this end: 21.2506 - 20.5 gives 0.751, an
  // overlap is negative (29.5 - 30.0), and the last chunk has null. first_word is the running sum
  // of earlier counts: 0, 3, 3, 8. "retried" appears only when it isn't zero.
  std::vector<ChunkStat> chunks = {
      {0.0, 10.0004, 3, 0}, {10.0004, 20.5, 0, 2}, {21.2506, 30.0, 5, 0}, {29.5, 31.0, 1, 0}};
  // Cuts the closing newline, brace and newline off the plain export, so the chunks must follow as
  // the last member with the closing written again after them.
  std::string expected = plain.substr(0, plain.size() - 3) +
                         ",\n  \"chunks\": [\n"
                         "    {\"start\": 0, \"end\": 10, \"gap\": 0, \"first_word\": 0, \"words\": 3},\n"
                         "    {\"start\": 10, \"end\": 20.5, \"gap\": 0.751, \"first_word\": 3, \"words\": 0, \"retried\": 2},\n"
                         "    {\"start\": 21.251, \"end\": 30, \"gap\": -0.5, \"first_word\": 3, \"words\": 5},\n"
                         "    {\"start\": 29.5, \"end\": 31, \"gap\": null, \"first_word\": 8, \"words\": 1}\n"
                         "  ]\n}\n";
  EXPECT_EQ(write_json(doc, {}, chunks_member(chunks)), expected);
}

// Builds a score by hand, so the report texts are tested apart from the scoring. A diff pair is
// added only when the texts differ.
score::Score a_score(bool identical, uint64_t words, uint64_t errors, uint64_t edits) {
  score::Score s;
  s.identical = identical;
  s.words = words;
  s.word_errors = errors;
  // The rate is in percent: 1 error in 4 words gives 25.0. With zero words it is 0, which avoids a
  // division by zero.
  s.wer = words ? (double)errors * 100.0 / (double)words : 0.0;
  s.char_edits = edits;
  if (!identical) s.diff = {{"a »b«", "a »c«"}};
  return s;
}

// The quotes in the model name must be escaped in the JSON report but printed as they are in the
// text header.
const BenchSetup kSetup{"0.9.8", "tiny \"m\"", "CPU", "ref (scalar)", "gcc 12.2.0", 8};

TEST(BenchReport, JsonKeysAndValues) {
  std::vector<BenchFile> files = {
      {"a.wav", 10.0, 2.0, std::string(64, 'a'), NoReference{}},
  };
  BenchTotals t;
  for (const auto& f : files) add_to_totals(t, f);
  // Keys come out in alphabetical order, and a file with NoReference has no "reference" key at
  // all. x_real_time is audio length over run time, 10.0 / 2.0 = 5.0.
  EXPECT_EQ(bench_report_json(kSetup, files, t),
            "{\n"
            "  \"audio_s\": 10.0,\n"
            "  \"backend\": \"ref (scalar)\",\n"
            "  \"compiler\": \"gcc 12.2.0\",\n"
            "  \"encoder\": \"CPU\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"audio_s\": 10.0,\n"
            "      \"file\": \"a.wav\",\n"
            "      \"seconds\": 2.0,\n"
            "      \"transcript_sha256\": \"" + std::string(64, 'a') + "\",\n"
            "      \"x_real_time\": 5.0\n"
            "    }\n"
            "  ],\n"
            "  \"model\": \"tiny \\\"m\\\"\",\n"
            "  \"seconds\": 2.0,\n"
            "  \"threads\": 8,\n"
            "  \"vesmer_cli\": \"0.9.8\",\n"
            "  \"x_real_time\": 5.0\n"
            "}");

  // With references: an unreadable one is null; the totals count scored files only.
  files = {{"a.wav", 1.5, 0.0, "h1", UnreadableReference{}},
           {"b.wav", 2.0, 1.0, "h2", a_score(false, 4, 1, 2)},
           {"c.wav", 1.0, 1.0, "h3", a_score(true, 0, 0, 0)}};
  // Cleared so that the 10 seconds of audio from the first report don't carry over into these
  // sums.
  t = {};
  for (const auto& f : files) add_to_totals(t, f);
  const std::string json = bench_report_json(kSetup, files, t);
  // A run time of 0 has no ratio, so x_real_time is null as well.
  EXPECT_NE(json.find("      \"reference\": null,\n      \"seconds\": 0.0,\n"
                      "      \"transcript_sha256\": \"h1\",\n      \"x_real_time\": null\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("      \"reference\": {\n        \"char_edits\": 2,\n        \"diff\": [\n"
                      "          [\n            \"a »b«\",\n            \"a »c«\"\n          ]\n"
                      "        ],\n        \"identical\": false,\n        \"wer\": 25.0,\n"
                      "        \"word_errors\": 1,\n        \"words\": 4\n      },\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"diff\": [],\n"), std::string::npos) << json;
  // Only b.wav and c.wav count here: words 4 + 0, errors 1 + 0, so the rate is 25.0. The
  // unreadable a.wav still adds to the overall audio and run time.
  EXPECT_NE(json.find("  \"reference\": {\n    \"char_edits\": 2,\n    \"files\": 2,\n"
                      "    \"identical\": 1,\n    \"wer\": 25.0,\n    \"word_errors\": 1,\n"
                      "    \"words\": 4\n  },\n  \"seconds\": 2.0,\n"),
            std::string::npos)
      << json;
  // The top level in key order.
  std::vector<size_t> at;
  // The newline and exactly two spaces before the quote match top-level keys only, since the same
  // names inside "files" are indented further.
  for (const char* key : {"\n  \"audio_s\"", "\n  \"backend\"", "\n  \"compiler\"", "\n  \"encoder\"",
                          "\n  \"files\"", "\n  \"model\"", "\n  \"reference\"", "\n  \"seconds\"",
                          "\n  \"threads\"", "\n  \"vesmer_cli\"", "\n  \"x_real_time\""})
    at.push_back(json.find(key));
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << i;
  // No line may end in a space.
  for (size_t p = json.find('\n'); p != std::string::npos; p = json.find('\n', p + 1))
    EXPECT_NE(json[p - 1], ' ');
}

TEST(BenchReport, TextLines) {
  EXPECT_EQ(bench_header(kSetup),
            "vesmer-cli 0.9.8\nmodel    tiny \"m\"\nencoder  CPU\nbackend  ref (scalar)\n"
            "compiler gcc 12.2.0\nthreads  8\n");
  // Pairs a file with its exact row. 3599.4 and 3599.5 sit on either side of the rounding step,
  // giving 59:59 and 1:00:00. One edit is singular, while zero and two are plural. A file that
  // differs but has no reference words still shows a rate of 0.000%.
  struct Case {
    BenchFile file;
    std::string row;
  } cases[] = {
      {{"a.wav", 245.0, 12.346, "", NoReference{}}, "     4:05      12.35 s     19.8x  a.wav\n"},
      {{"b.wav", 3599.4, 100, "", UnreadableReference{}}, "    59:59     100.00 s     36.0x  b.wav  no reference\n"},
      {{"c.wav", 3599.5, 1, "", a_score(true, 3, 0, 0)}, "  1:00:00       1.00 s   3599.5x  c.wav  identical\n"},
      {{"d.wav", 2, 1, "", a_score(false, 3, 1, 1)}, "     0:02       1.00 s      2.0x  d.wav  WER 33.333%, 1 character edit\n"},
      {{"e.wav", 2, 1, "", a_score(false, 0, 2, 0)}, "     0:02       1.00 s      2.0x  e.wav  WER 0.000%, 0 character edits\n"},
      {{"f.wav", 2, 1, "", a_score(false, 3, 2, 2)}, "     0:02       1.00 s      2.0x  f.wav  WER 66.667%, 2 character edits\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(bench_row(c.file), c.row);

  BenchTotals t;
  add_to_totals(t, cases[0].file);
  EXPECT_EQ(bench_total_line(t), "     4:05      12.35 s     19.8x  all 1 file\n");
  // No file has had a reference so far, so there is no summary.
  EXPECT_EQ(bench_summary_line(t), "");
  add_to_totals(t, cases[1].file);
  add_to_totals(t, cases[2].file);
  // The unreadable reference of b.wav isn't counted, which makes this 1 of 1 after three files.
  EXPECT_EQ(bench_summary_line(t), "1 of 1 transcripts identical to their references\n");
  add_to_totals(t, cases[3].file);
  add_to_totals(t, cases[4].file);
  // Audio adds up to 7447.9 s, shown as 2:04:08, and run time to 115.346 s. The ratio is taken
  // from these sums, not averaged over the rows.
  EXPECT_EQ(bench_total_line(t), "  2:04:08     115.35 s     64.6x  all 5 files\n");
  // The rate is pooled over all scored words: 0 + 1 + 2 errors in 3 + 3 + 0 words is 50%, whereas
  // the mean of the three rows would be about 11%.
  EXPECT_EQ(bench_summary_line(t),
            "1 of 3 transcripts identical to their references; WER 50.000% (3 of 6 words), 1 "
            "character edit\n");
  // Identical everywhere, even with no words: the short form.
  BenchTotals z;
  add_to_totals(z, {"z.wav", 1, 1, "", a_score(true, 0, 0, 0)});
  EXPECT_EQ(bench_summary_line(z), "1 of 1 transcripts identical to their references\n");
}

TEST(BenchFiles, FoldersAndNames) {
  test::TempDir tmp;
  fs::path dir = tmp.path() / "media";
  // A folder with a media extension, which must not be listed as a file.
  fs::create_directories(dir / "d.mp3");
  // Extensions match in any letter case and only the last one counts, so e.opus.txt is left out.
  // The name .mp3 is a dotfile without an extension.
  for (const char* f : {"b.MP3", "A.wav", "c.txt", ".mp3", "x.Flac", "noext", "e.opus.txt"})
    test::spit(dir / f, "x");
  // Named files keep their place and their duplicates, and the folder is replaced on the spot by
  // its sorted media files.
  auto list = bench_file_list({"x.mp3", dir.string(), "y.wav", "x.mp3"});
  ASSERT_TRUE(list);
  std::vector<fs::path> want = {"x.mp3", dir / "A.wav", dir / "b.MP3", dir / "x.Flac", "y.wav", "x.mp3"};
  EXPECT_EQ(*list, want);

  fs::create_directories(tmp.path() / "empty");
  test::spit(tmp.path() / "empty" / "notes.txt", "x");
  const std::string empty = (tmp.path() / "empty").string();
  // One folder without media fails the whole list, even though x.mp3 was named too.
  auto none = bench_file_list({"x.mp3", empty});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no audio or video in " + empty);

  // Root can read a folder whatever its permission bits, so the failure can't be provoked there.
  if (geteuid() != 0) {
    fs::path shut = tmp.path() / "shut";
    fs::create_directories(shut);
    fs::permissions(shut, fs::perms::none);
    auto denied = bench_file_list({shut.string()});
    // Restored before the assertion, because a failing ASSERT returns at once and would leave the
    // folder locked.
    fs::permissions(shut, fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(),
              "couldn't read " + shut.string() + ": Permission denied (os error 13)");
  }
}

TEST(CliParts, NamesAndCompiler) {
  // A trailing slash or "." is skipped to reach the name before it. A root, an empty path, a lone
  // "." or a path ending in ".." has no last name.
  struct Case {
    std::string path;
    std::optional<std::string> last;
  } cases[] = {{"a/b.wav", "b.wav"}, {"b.wav", "b.wav"}, {"a/b/", "b"}, {"a/b/.", "b"},
               {"/", std::nullopt}, {"", std::nullopt}, {"a/..", std::nullopt}, {".", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(last_component(c.path), c.last) << c.path;
  const std::string compiler = vs_compiler();
#if defined(__GNUC__) && !defined(__clang__)
  // __VERSION__ is a string literal, so it joins "gcc " at compile time. Clang defines __GNUC__
  // too, which is why the condition excludes it by name.
  EXPECT_EQ(compiler, "gcc " __VERSION__);
#endif
}

}  // namespace
