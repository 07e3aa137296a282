#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decode/ffmpeg.h"
#include "vesmer/text.h"
#include "fixtures.h"
#include "support/threads.h"

namespace vesmer {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::outcome;
using test::quoted;

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put_id(std::vector<uint8_t>& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
}

// A WAV as ffmpeg writes it: a "fmt " chunk of `fmt_size` bytes, an optional
// "LIST" chunk, then "data" with `frames` frames of float ramps.
std::vector<uint8_t> wav(uint16_t tag, uint16_t bits, uint16_t channels, uint32_t rate, uint32_t fmt_size,
                         uint32_t frames, bool list = false) {
  std::vector<uint8_t> b;
  put_id(b, "RIFF");
  put32(b, 0xFFFFFFFF);  // ffmpeg cannot know the size of a pipe
  put_id(b, "WAVE");
  if (list) {
    put_id(b, "LIST");
    put32(b, 5);
    b.insert(b.end(), {'I', 'N', 'F', 'O', 'x', 0});
  }
  put_id(b, "fmt ");
  put32(b, fmt_size);
  const size_t start = b.size();
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, uint16_t(channels * bits / 8));
  put16(b, bits);
  if (fmt_size >= 18) put16(b, uint16_t(fmt_size - 18));
  if (tag == 0xFFFE) {
    put16(b, bits);
    put32(b, 0);  // mask
    put16(b, 3);  // float sub-format
    b.insert(b.end(), {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
  }
  b.resize(start + fmt_size + (fmt_size & 1), 0);
  put_id(b, "data");
  put32(b, 0xFFFFFFFF);
  for (uint32_t i = 0; i < frames * channels; ++i) {
    float x = 0.5f * std::sin(float(i / channels) * 0.06f);
    uint8_t raw[4];
    std::memcpy(raw, &x, 4);
    b.insert(b.end(), raw, raw + 4);
  }
  return b;
}

// A stand-in for ffmpeg that writes `out` to standard output, `err` to
// standard error, and exits with `code`.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& out,
                     const std::string& err, int code) {
  const fs::path folder = dir / name;
  fs::create_directories(folder);
  test::write_bytes(folder / "out.bin", out);
  std::ofstream(folder / "err.txt", std::ios::binary) << err;
  const fs::path program = folder / "ffmpeg";
  std::ofstream(program) << "#!/bin/sh\ncat " << quoted(folder / "err.txt") << " >&2\ncat " << quoted(folder / "out.bin")
                         << "\nexit " << code << "\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// How each kind of output and error text is read. The media path is given
// absolute, as ffmpeg echoes it in its messages.
TEST(Ffmpeg, OutputAndErrorTexts) {
  const fs::path dir = test::temp_folder("fake-ffmpeg");
  const fs::path media = dir / "in.mp4";
  std::ofstream(media) << "x";
  const std::string m = media.string();
  struct Case {
    const char* name;
    std::vector<uint8_t> out;
    std::string err;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"float", wav(3, 32, 1, 16000, 16, 16000), "", 0, "samples:16000"},
      {"fmt18", wav(3, 32, 1, 16000, 18, 16000, true), "", 0, "samples:16000"},
      {"extensible", wav(0xFFFE, 32, 2, 32000, 40, 32000), "", 0, "samples:16000"},
      {"fmt66", wav(3, 32, 1, 16000, 66, 16000), "", 0, "decode.unreadable|ffmpeg returned no audio"},
      {"pcm16", wav(1, 16, 1, 16000, 16, 16000), "", 0, "decode.unreadable|ffmpeg returned no audio"},
      {"pcm32", wav(1, 32, 1, 16000, 16, 16000), "", 0, "decode.unreadable|ffmpeg returned no audio"},
      {"float64", wav(3, 64, 1, 16000, 16, 8000), "", 0, "decode.unreadable|ffmpeg returned no audio"},
      {"nothing", {}, "", 0, "decode.unreadable|ffmpeg returned no audio"},
      {"empty-data", wav(3, 32, 1, 16000, 16, 0), "", 0, "samples:0"},
      {"40-channels", wav(3, 32, 40, 8000, 16, 10), "", 0, "decode.cant_convert|40 channels at 8000 Hz"},
      {"no-streams", {}, "Stream map '0:a:0' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", 1,
       "no_audio"},
      {"no-stream", {}, "Output file #0 does not contain any stream\n", 1, "no_audio"},
      {"not-media", {}, m + ": Invalid data found when processing input\n", 1, "decode.not_media|"},
      {"not-media-arg", {}, "[mp3 @ 0x1] Failed to read frame size\n" + m + ": Invalid argument\r\n", 1,
       "decode.not_media|"},
      {"opening", {}, "Error opening input file x.\nError opening input: Invalid data found when processing input\n", 1,
       "decode.not_media|"},
      {"other-path", {}, "/elsewhere.mp4: Invalid argument\n", 1, "decode.unreadable|/elsewhere.mp4: Invalid argument"},
      {"conversion", {}, "[aac @ 0x1] Input buffer exhausted\nConversion failed!\n", 1,
       "decode.unreadable|Conversion failed!"},
      {"dots-and-blanks", {}, "  Decoding stopped...\u3000 \n", 1, "decode.unreadable|Decoding stopped"},
      {"blank-last-line", {}, "Something failed\n\n", 1, "decode.unreadable|"},
      {"silent-failure", {}, "", 1, "decode.unreadable|ffmpeg could not read it"},
      {"not-utf8", {}, "bad \xff byte\n", 1, "decode.unreadable|ffmpeg could not read it"},
      {"failure-with-output", wav(3, 32, 1, 16000, 16, 1600), "Broken\n", 2, "decode.unreadable|Broken"},
  };
  for (const Case& c : cases) {
    const fs::path program = fake_ffmpeg(dir, c.name, c.out, c.err, c.code);
    EXPECT_EQ(outcome(decode_with_ffmpeg(program, media)), c.want) << c.name;
    EXPECT_TRUE(test::no_children_left()) << c.name;
  }
  fs::remove_all(dir);
}

// Both pipes are drained at once, and a child that keeps writing after its
// output was refused is still waited for.
TEST(Ffmpeg, LargeOutputsOnBothPipes) {
  const fs::path dir = test::temp_folder("ffmpeg-pipes");
  const fs::path media = dir / "in.wav";
  std::ofstream(media) << "x";
  test::write_bytes(dir / "out.bin", wav(3, 32, 2, 48000, 16, 480000));
  const fs::path chatty = dir / "chatty";
  std::ofstream(chatty) << "#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' x >&2\necho >&2\ncat " << quoted(dir / "out.bin")
                        << "\n";
  fs::permissions(chatty, fs::perms::owner_all);
  EXPECT_EQ(outcome(decode_with_ffmpeg(chatty, media)), "samples:160000");

  const fs::path endless = dir / "endless";
  std::ofstream(endless) << "#!/bin/sh\nexec yes\n";
  fs::permissions(endless, fs::perms::owner_all);
  const auto r = outcome(decode_with_ffmpeg(endless, media));
  EXPECT_EQ(r.substr(0, 18), "decode.unreadable|") << r;
  EXPECT_TRUE(test::no_children_left());
  fs::remove_all(dir);
}

// A stop ends the decode whether ffmpeg writes without end or has gone quiet:
// the child is killed and reaped, and the result is the stop.
TEST(Ffmpeg, AStopKillsAndReapsTheChild) {
  const fs::path dir = test::temp_folder("ffmpeg-stop");
  const fs::path media = dir / "in.wav";
  std::ofstream(media) << "x";
  test::write_bytes(dir / "head.bin", wav(3, 32, 2, 48000, 16, 0));
  for (const char* rest : {"exec cat /dev/zero", "exec sleep 600"}) {
    SCOPED_TRACE(rest);
    const fs::path program = dir / "ffmpeg";
    std::ofstream(program) << "#!/bin/sh\ncat " << quoted(dir / "head.bin") << "\n" << rest << "\n";
    fs::permissions(program, fs::perms::owner_all);
    int asked = 0;
    EXPECT_EQ(outcome(decode_with_ffmpeg(program, media, [&asked] { return ++asked >= 4; })), "stopped");
    EXPECT_EQ(asked, 4);
    EXPECT_TRUE(test::no_children_left());
  }
  fs::remove_all(dir);
}

// A child that cannot be waited for (here the system reaps it, as SIGCHLD is ignored) leaves
// no reader of its error output behind, even while something it started still holds that pipe.
TEST(Ffmpeg, AChildThatCannotBeWaitedForLeavesNoThread) {
  const fs::path dir = test::temp_folder("ffmpeg-reaped");
  const fs::path media = dir / "in.wav";
  std::ofstream(media) << "x";
  const fs::path program = dir / "ffmpeg";
  std::ofstream(program) << "#!/bin/sh\nsleep 60 </dev/null >/dev/null &\necho $! > " << quoted(dir / "holder")
                         << "\necho gone >&2\nexit 1\n";
  fs::permissions(program, fs::perms::owner_all);
  const int before = test::threads_now();
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  const std::string r = outcome(decode_with_ffmpeg(program, media));
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r, "decode.unreadable|No child processes");
  EXPECT_EQ(test::threads_now(), before);
  std::ifstream holder(dir / "holder");
  pid_t pid = 0;
  if (holder >> pid && pid > 0) ::kill(pid, SIGKILL);
  fs::remove_all(dir);
}

// The engine's buffer is handed back page by page as it is copied; no page
// goes before every sample on it is in the vector.
TEST(Ffmpeg, TakeBufferKeepsEverySample) {
  for (uint64_t count : {uint64_t(1), uint64_t(1000), (uint64_t(3) << 20) + 777}) {
    MallocPtr<float> buffer(static_cast<float*>(std::malloc(count * sizeof(float))));
    ASSERT_TRUE(buffer);
    for (uint64_t i = 0; i < count; ++i) buffer.get()[i] = float(i % 65521) + 0.5f;
    const std::vector<float> samples = take_buffer(std::move(buffer), count);
    ASSERT_EQ(samples.size(), count);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < count; ++i) wrong += samples[i] != float(i % 65521) + 0.5f;
    EXPECT_EQ(wrong, 0u) << count;
  }
  EXPECT_TRUE(take_buffer(nullptr, 5).empty());
}

TEST(Ffmpeg, ProgramThatCannotStart) {
  const fs::path dir = test::temp_folder("ffmpeg-start");
  std::ofstream(dir / "in.mp3") << "x";
  std::ofstream(dir / "ffmpeg") << "not a program";
  fs::permissions(dir / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  EXPECT_EQ(outcome(decode_with_ffmpeg(dir / "ffmpeg", dir / "in.mp3")), "decode.cant_start_ffmpeg|Exec format error");
  EXPECT_EQ(outcome(decode_with_ffmpeg(dir / "none", dir / "in.mp3")),
            "decode.cant_start_ffmpeg|No such file or directory");
  EXPECT_TRUE(test::no_children_left());
  fs::remove_all(dir);
}

// The first folder of PATH that holds an executable ffmpeg; empty entries are
// never the current folder.
TEST(Ffmpeg, FoundOnPath) {
  const fs::path dir = test::temp_folder("ffmpeg-path");
  for (const char* sub : {"tools", "bin", "later", "cwd"}) fs::create_directories(dir / sub);
  std::ofstream(dir / "tools" / "ffmpeg") << "";  // not executable
  fs::permissions(dir / "tools" / "ffmpeg", fs::perms::owner_read);
  fs::create_directories(dir / "tools2" / "ffmpeg");  // a folder
  for (const char* sub : {"bin", "later", "cwd"}) {
    std::ofstream(dir / sub / "ffmpeg") << "#!/bin/sh\n";
    fs::permissions(dir / sub / "ffmpeg", fs::perms::owner_all);
  }
  const std::string path = (dir / "tools").string() + "::" + (dir / "tools2").string() + ":" + (dir / "bin").string() +
                           ":" + (dir / "later").string();
  EnvVar p("PATH", path.c_str());
  EXPECT_EQ(find_ffmpeg(), dir / "bin" / "ffmpeg");
  const fs::path old = fs::current_path();
  fs::current_path(dir / "cwd");
  EnvVar q("PATH", (":" + (dir / "tools").string() + ":").c_str());
  EXPECT_FALSE(find_ffmpeg());
  fs::current_path(old);
  fs::remove_all(dir);
}

TEST(Ffmpeg, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space(" \t a b \u00a0\u2003\r"), "a b");
  EXPECT_EQ(trim_unicode_space("\u3000"), "");
  EXPECT_EQ(trim_unicode_space("x\xe2\x80"), "x\xe2\x80");  // a cut character is no white space
  EXPECT_EQ(trim_unicode_space("\u00e9 "), "\u00e9");
}

}  // namespace
}  // namespace vesmer
