// `vesmer --transcribe`: the desktop program's console mode run as a user runs
// it, its lines and summary, and its JSON beside vesmer-cli's for the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "model/vsf_image.h"
#include "strings/problem.h"
#include "support/child.h"
#include "support/paths.h"
#include "support/regex.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace vesmer::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Runs the built desktop program as a child process and checks its exit code, standard output and
// standard error. Each test makes its own input in the fixture's temporary folder, starts the
// program through one helper that fixes the environment, and reads the captured streams. Bad
// arguments and a missing display are checked by message and exit code. Good runs are checked by
// matching the summary with a shared pattern, then comparing text output, JSON output and the
// console program's JSON for the same audio and model.
class Headless : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string model = vsf::writer_file("--preset tiny --seed 11 --token-rate 6");

  Ran vesmer(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{test::paths::vesmer};
    argv.insert(argv.end(), args.begin(), args.end());
    // A case's own variables come first and these three are added after them, so a case should not
    // set HOME, PATH or VESMER_THREADS itself. The thread count must stay 2 because the summary
    // pattern spells out "2 threads".
    env.insert(env.end(), {"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin", "VESMER_THREADS=2"});
    return run_program(argv, env, tmp.path());
  }

  // Two rounds of spoken sentences with pauses: long enough for two chunks.
  fs::path speech() {
    fs::path wav = tmp.path() / "speech.wav";
    // The fixture is built anew for each test, so this reuse only helps repeated calls within one
    // test.
    if (fs::exists(wav)) return wav;
    std::vector<float> x;
    uint32_t noise = 5;
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 6; ++i) {
        append_pause(x, 1.0, noise);
        std::vector<float> said = speak(kSentences[i], (tmp.path() / "say").string());
        // An empty path tells the caller that no speech could be made; the caller has to check it
        // before starting the program.
        if (said.empty()) return {};
        x.insert(x.end(), said.begin(), said.end());
      }
    write_wav(wav, x);
    return wav;
  }
};

// Group 1 is the segment count, group 2 the audio length, and group 3 the whole video part with
// its leading comma, unmatched for plain audio. Used with regex_match, it also proves that nothing
// else was written to standard error.
const std::regex kSummary(
    R"(^(\d+) segments, (\d+\.\d{3}) s of audio(, video at \d+\.\d{3} fps)?: decoded in \d+\.\d{3} s, )"
    R"(transcribed in \d+\.\d{3} s \(parakeet-tdt-tiny, [^\n]+, 2 threads\)\n$)");

// Built from the program's own problem functions, so a rewording of the message does not break the
// cases that expect it.
std::string not_found_line() { return problem_line(decode_problem(decode_failed("decode.not_found"))); }

TEST_F(Headless, BadCommandLines) {
  const std::string speaker = vsf::writer_file("--arch sortformer --preset tiny --seed 1");
  const fs::path wav = tmp.path() / "tone.wav";
  // A valid, readable file, so that the cases naming it fail for their arguments or model and not
  // for the audio.
  write_wav(wav, std::vector<float>(16000, 0.1f));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string text;
  };
  const std::string gone = (tmp.path() / "gone.mp3").string();
  // Each case is arguments, extra environment and the expected message without its "vesmer: "
  // prefix. The byte 0xff can't occur in UTF-8, and a model path holding it gets the same answer
  // as no model at all. In the fifth case "--json" is looked up as a file in the temporary folder,
  // where none exists.
  const Case cases[] = {
      {{"--transcribe"}, {"VESMER_MODEL=" + model}, "--transcribe FILE [--model VSF] [--json]"},
      {{"--transcribe", wav.string(), "--json", "--model"}, {"VESMER_MODEL=" + model}, "--model needs a path"},
      {{"--transcribe", wav.string()}, {}, "--model VSF, or VESMER_MODEL"},
      {{"--transcribe", wav.string()}, {"VESMER_MODEL=m\xff.vsf"}, "--model VSF, or VESMER_MODEL"},
      // The file is the word after the mode, whatever it reads.
      {{"--transcribe", "--json", wav.string(), "--model", model}, {}, not_found_line()},
      {{"--transcribe", gone, "--model", model}, {}, not_found_line()},
  };
  for (const Case& c : cases) {
    Ran r = vesmer(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.text;
    // Full equality, so a second line or a usage text after the message would fail too.
    EXPECT_EQ(r.err, "vesmer: " + c.text + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A speaker model is named as one, not taken for a lack of memory.
  Ran r = vesmer({"--transcribe", wav.string(), "--model", speaker});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("vesmer: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" tells who speaks when, not what is said\n")) << r.err;
  EXPECT_EQ(r.out, "");
  r = vesmer({"--transcribe", wav.string(), "--model", (tmp.path() / "none.vsf").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("vesmer: ", 0), 0u);
  EXPECT_NE(r.err.find("none.vsf"), std::string::npos) << r.err;
}

// The window program where no display can be opened ends as any failed start, saying so.
TEST_F(Headless, WindowWithoutADisplay) {
  // In turn: no display named at all, an X display number with no server expected behind it, and a
  // Wayland socket name looked up in the temporary folder, where no such socket exists.
  const std::vector<std::string> cases[] = {
      {},
      {"DISPLAY=:4242"},
      {"GDK_BACKEND=wayland", "XDG_RUNTIME_DIR=" + tmp.path().string(), "WAYLAND_DISPLAY=vs-none"},
  };
  for (const auto& env : cases) {
    Ran r = vesmer({}, env);
    const std::string named = env.empty() ? "" : env.front();
    // A failed window start has its own exit code, 101, apart from the 1 of a failed
    // transcription.
    EXPECT_EQ(r.code, 101) << named << r.err;
    EXPECT_TRUE(r.err.starts_with("vesmer could not start: ")) << named << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Ties three outputs together: text lines to their summary, JSON to those lines, and JSON to the
// console program's, segment by segment and word by word.
TEST_F(Headless, LinesSummaryAndJsonLikeTheConsoleProgram) {
  const fs::path wav = speech();
  ASSERT_FALSE(wav.empty());

  // Text: one line a segment, then the summary; the first --model counts.
  Ran text = vesmer({"--transcribe", wav.string(), "--model", model, "--model", "/no/such.vsf"});
  ASSERT_EQ(text.code, 0) << text.err;
  // The matches point into the string last searched, so that string must outlive their use; the
  // later match against the JSON run's summary replaces them.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text.err, m, kSummary)) << text.err;
  EXPECT_FALSE(m[3].matched);  // audio: no video part
  std::vector<std::string> lines;
  std::istringstream in(text.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Equal only if each segment takes exactly one line, so a line break inside a segment's text
  // would show up here.
  ASSERT_EQ(std::to_string(lines.size()), m[1].str());
  ASSERT_GE(lines.size(), 2u);
  // The start right-aligned in ten characters, two spaces, the text.
  const std::regex kLine(R"(^[ \d]{6}\d\.\d\d  .+$)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;

  // JSON from VESMER_MODEL: the same segments as text mode and as vesmer-cli's.
  Ran j = vesmer({"--transcribe", wav.string(), "--json"}, {"VESMER_MODEL=" + model});
  ASSERT_EQ(j.code, 0) << j.err;
  // The first line break is also the last character: the whole JSON is one line.
  ASSERT_EQ(j.out.find('\n'), j.out.size() - 1);
  json ours = json::parse(j.out);
  ASSERT_EQ(ours.size(), lines.size());
  ASSERT_TRUE(std::regex_match(j.err, m, kSummary));
  EXPECT_EQ(m[1].str(), std::to_string(ours.size()));

  // Same file, model and thread count as the runs above, so that differences come from the
  // programs and not from their settings.
  Ran cli = run_program({test::paths::cli, wav.string(), "--json", "-m", model, "-t", "2", "-q"},
                        {"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin"}, tmp.path());
  ASSERT_EQ(cli.code, 0) << cli.err;
  // The console program wraps its segments in an object, while the desktop program prints the bare
  // array.
  json theirs = json::parse(cli.out)["segments"];
  ASSERT_EQ(ours.size(), theirs.size());
  // Times are compared in whole milliseconds, so 1.2004 and 1.2 both count as 1200 and the two
  // programs may print different numbers of digits.
  auto ms = [](const json& v) { return std::llround(v.get<double>() * 1000); };
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    const json &a = ours[i], &b = theirs[i];
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    // The JSON type keeps keys in the order they were read, so this checks their order in the
    // output as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"start", "end", "text", "words"}));
    EXPECT_EQ(a["text"], b["text"]);
    EXPECT_EQ(ms(a["start"]), ms(b["start"]));
    EXPECT_EQ(ms(a["end"]), ms(b["end"]));
    // Must stop the test on a mismatch, since the loop below indexes both lists by the first one's
    // length.
    ASSERT_EQ(a["words"].size(), b["words"].size());
    for (size_t k = 0; k < a["words"].size(); ++k) {
      // The same word is under "text" here and under "word" in the console program's output.
      EXPECT_EQ(a["words"][k]["text"], b["words"][k]["word"]);
      EXPECT_EQ(ms(a["words"][k]["start"]), ms(b["words"][k]["start"]));
      EXPECT_EQ(ms(a["words"][k]["end"]), ms(b["words"][k]["end"]));
    }
    char start[32];
    // Rebuilds the text line from the JSON: a start of 12.5 becomes five spaces, "12.50" and two
    // more spaces, ahead of the segment's text.
    std::snprintf(start, sizeof start, "%10.2f  ", a["start"].get<double>());
    EXPECT_EQ(lines[i], start + a["text"].get<std::string>());
  }
}

// Finding no speech is a success: exit code 0, no text lines, and an empty array rather than no
// output in JSON. The second half checks that a video's frame rate reaches the summary.
TEST_F(Headless, NothingSaidAndAVideo) {
  const fs::path quiet = tmp.path() / "quiet.wav";
  std::vector<float> x;
  uint32_t noise = 3;
  append_pause(x, 3.0, noise);
  write_wav(quiet, x);
  Ran text = vesmer({"--transcribe", quiet.string(), "--model", model});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err.rfind("0 segments, 3.000 s of audio: ", 0), 0u) << text.err;
  Ran j = vesmer({"--transcribe", quiet.string(), "--model", model, "--json"});
  EXPECT_EQ(j.out, "[]\n");

  const fs::path video = tmp.path() / "clip.mp4";
  // Two seconds of a 25 fps test picture with a 300 Hz tone. The test needs ffmpeg on its own
  // PATH; without it the command returns nonzero and the test stops there.
  const std::string make = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i "
                           "sine=frequency=300:sample_rate=16000 -t 2 -c:v mpeg4 -c:a aac '" +
                           video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Ran v = vesmer({"--transcribe", video.string(), "--model", model});
  EXPECT_EQ(v.code, 0) << v.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(v.err, m, kSummary)) << v.err;
  // The rate is printed with three decimals, and the group takes in the comma before it.
  EXPECT_EQ(m[3].str(), ", video at 25.000 fps");
}

}  // namespace
}  // namespace vesmer::test
