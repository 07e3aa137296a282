#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "decode/decode.h"
#include "decode/ffmpeg.h"
#include "fixtures.h"
#include "vesmer_engine.h"

namespace vesmer {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::media_dir;
using test::outcome;

// What a decode must give: a sample count from `low` to `high`, or a failure
// text as `outcome` writes it (a final '*' matches any rest).
struct Expect {
  long low = 0;
  long high = 0;
  std::string failure;
};

Expect exactly(long n) { return {n, n, {}}; }
Expect between(long low, long high) { return {low, high, {}}; }
Expect near(long n, long tol) { return {n - tol, n + tol, {}}; }
Expect fails(std::string what) { return {0, 0, std::move(what)}; }
// Some samples, fewer than a second's.
Expect partial() { return {1, 15999, {}}; }

void check(const fs::path& path, const Expect& want, const std::string& decoder) {
  SCOPED_TRACE(path.filename().string() + " with VESMER_DECODER=" + decoder);
  EnvVar setting("VESMER_DECODER", decoder.c_str());
  const DecodeResult r = decode_media(path);
  const auto* s = test::samples_of(r);
  if (!want.failure.empty()) {
    if (want.failure.back() == '*')
      EXPECT_EQ(outcome(r).substr(0, want.failure.size() - 1), want.failure.substr(0, want.failure.size() - 1));
    else
      EXPECT_EQ(outcome(r), want.failure);
  } else {
    ASSERT_TRUE(s) << outcome(r);
    EXPECT_GE(long(s->size()), want.low);
    EXPECT_LE(long(s->size()), want.high);
    float peak = 0;
    for (float x : *s) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.05f) << "decoded silence";
  }
  EXPECT_TRUE(test::no_children_left());
}

// Every file through the automatic order and through ffmpeg alone. One second
// of audio is 16,000 samples; the gapless trims must land MP3 and M4A on it.
// Without a trim, the codec's priming and its last frame's padding remain:
// ffmpeg drops AAC priming but keeps the padding (up to 1,024 samples at 44.1 kHz),
// Opus and Vorbis keep their pre-skip and padding through the system decoder, and
// ffmpeg's end of a Vorbis stream may come a little early.
struct FileCase {
  const char* name;
  Expect automatic;
  Expect ffmpeg;
};

const std::vector<FileCase>& file_cases() {
  static const std::vector<FileCase> cases = {
      {"tone.wav", exactly(16000), exactly(16000)},
      {"tone.mp3", exactly(16000), exactly(16000)},
      {"tone.m4a", exactly(16000), between(16000, 16372)},
      {"tone.flac", exactly(16000), exactly(16000)},
      {"tone.opus", between(16000, 16400), between(16000, 16400)},
      {"tone.ogg", between(16000, 16400), between(15900, 16400)},
      {"surround.wav", exactly(16000), exactly(16000)},
      {"v25.mp4", exactly(16000), between(16000, 16372)},
      {"v2997.mkv", between(16000, 16400), between(16000, 16400)},
      {"v25.webm", between(16000, 16400), between(16000, 16400)},
      {"Grüße aus Köln – ünïcode.mp3", exactly(16000), exactly(16000)},
      {"concat:tone.mp3", exactly(16000), exactly(16000)},
      {"pipe:", exactly(16000), exactly(16000)},
      {"truncated.mp3", partial(), partial()},
      {"noaudio.mp4", fails("no_audio"), fails("no_audio")},
      {"text.mp3", fails("decode.not_media|"), fails("decode.not_media|")},
      {"missing.mp3", fails("decode.not_found|"), fails("decode.not_found|")},
  };
  return cases;
}

TEST(DecodeMedia, FilesOfEveryKindInTheAutomaticOrder) {
  for (const FileCase& c : file_cases()) check(media_dir() / c.name, c.automatic, "");
}

TEST(DecodeMedia, FilesOfEveryKindByFfmpeg) {
  for (const FileCase& c : file_cases()) check(media_dir() / c.name, c.ffmpeg, "ffmpeg");
}

TEST(DecodeMedia, SpeechKeepsItsLength) {
  const fs::path wav = media_dir() / "speech.wav";
  // espeak-ng writes 22,050 Hz mono 16-bit PCM with a 44-byte header.
  const auto frames = (fs::file_size(wav) - 44) / 2;
  const long expected = std::lround(double(frames) * 16000 / 22050);
  check(wav, near(expected, 1), "");
  check(wav, near(expected, 1), "ffmpeg");
}

// Relative names that ffmpeg would take for an option or a protocol are files.
// Relative names that ffmpeg would take for an option or a protocol, or the
// engine's reader for standard input, are files.
TEST(DecodeMedia, RelativeNamesThatLookLikeOptionsOrProtocols) {
  const fs::path old = fs::current_path();
  const fs::path dir = test::temp_folder("decode-names");
  fs::copy_file(media_dir() / "tone.wav", dir / "-");
  fs::copy_file(media_dir() / "tone.mp3", dir / "-i.mp3");
  fs::copy_file(media_dir() / "tone.mp3", dir / "concat:tone.mp3");
  fs::current_path(dir);
  // Other audio on standard input, which must not be read.
  const int saved_stdin = ::dup(0);
  const int speech = ::open((media_dir() / "speech.wav").c_str(), O_RDONLY);
  ASSERT_GE(speech, 0);
  ::dup2(speech, 0);
  ::close(speech);
  for (const char* decoder : {"", "ffmpeg"}) {
    check("-", exactly(16000), decoder);
    check("-i.mp3", exactly(16000), decoder);
    check("concat:tone.mp3", exactly(16000), decoder);
  }
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  fs::current_path(old);
  fs::remove_all(dir);
}

// Decodes on several threads at once share nothing: every child's pipes stay its own.
TEST(DecodeMedia, ConcurrentDecodes) {
  EnvVar setting("VESMER_DECODER", "ffmpeg");
  const char* names[] = {"tone.mp3", "tone.flac", "tone.wav", "tone.mp3"};
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = outcome(decode_media(media_dir() / names[i])); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "samples:16000");
  EXPECT_TRUE(test::no_children_left());
}

TEST(DecodeMedia, DecoderSetting) {
  const fs::path d = media_dir();
  // "os" in any case is the system decoder alone: no fall-back to ffmpeg.
  check(d / "text.mp3", fails("decode.unreadable|the system's media libraries cannot open this file*"), "OS");
  check(d / "tone.mp3", exactly(16000), "Os");
  // Anything else is the automatic order, blanks and all.
  check(d / "text.mp3", fails("decode.not_media|"), " os");
  check(d / "text.mp3", fails("decode.not_media|"), "ffmpeg ");
}

// What stands where a file was given says what it is and what to do, for every
// decoder: it is there, so never "not found".
TEST(DecodeMedia, WhatIsNoFileSaysWhatItIs) {
  const fs::path dir = test::temp_folder("no-file");
  const fs::path fifo = dir / "pipe.wav", link = dir / "to-pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, link);
  const struct {
    fs::path path;
    const char* failure;
  } cases[] = {
      {media_dir(), "decode.not_media|a folder: give the audio or video files in it"},
      {fifo, "decode.not_media|a named pipe: save what comes through it to a file and give that"},
      {link, "decode.not_media|a named pipe: save what comes through it to a file and give that"},
      {"/dev/zero", "decode.not_media|a device: save the recording to a file and give that"},
      {dir / "missing.wav", "decode.not_found|"},
  };
  for (const auto& c : cases)
    for (const char* decoder : {"", "ffmpeg", "os"}) {
      SCOPED_TRACE(c.path.string() + " " + decoder);
      check(c.path, fails(c.failure), decoder);
    }
  fs::remove_all(dir);
}

TEST(DecodeMedia, WithoutFfmpeg) {
  const fs::path d = media_dir();
  const fs::path empty = test::temp_folder("no-ffmpeg");
  for (const char* path : {"", empty.c_str(), ":::"}) {
    EnvVar p("PATH", path);
    ASSERT_FALSE(find_ffmpeg());
    check(d / "tone.mp3", fails("decode.needs_ffmpeg|"), "ffmpeg");
    // The system decoder's own failure, worded to suggest installing ffmpeg.
    check(d / "text.mp3", fails("decode.unreadable_try_ffmpeg|the system's media libraries cannot open this file*"), "");
    check(d / "tone.mp3", exactly(16000), "");
  }
  EnvVar p("PATH", nullptr);
  EXPECT_FALSE(find_ffmpeg());
  fs::remove_all(empty);
}

TEST(DecodeMedia, WavEdgeCases) {
  const fs::path dir = test::temp_folder("decode-wav");
  // A header with no sample data: nothing to transcribe.
  ASSERT_TRUE(test::run("sox -n -r 16000 -c 1 -b 16 " + test::quoted(dir / "empty.wav") + " trim 0 0"));
  check(dir / "empty.wav", fails("no_audio"), "");
  // A header that promises more than the file holds: the frames present.
  const fs::path tone = media_dir() / "tone.wav";
  std::ifstream in(tone, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  bytes.resize(44 + 22050 * 2);
  std::ofstream(dir / "short.wav", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  check(dir / "short.wav", exactly(8000), "");
  // A rate the resampler does not take.
  const uint32_t rate = 2000000;
  for (int i = 0; i < 4; ++i) bytes[size_t(24 + i)] = char(rate >> (8 * i));
  std::ofstream(dir / "fast.wav", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  check(dir / "fast.wav", fails("decode.cant_convert|1 channels at 2000000 Hz"), "");
  fs::remove_all(dir);
}

// A stop asked part-way through a long file ends the read at its next step, in
// every decoder, not at the file's end: the third ask is the last, the result
// is a stop with the file's length where the file gives it, and no child is left.
TEST(DecodeMedia, StopEndsTheReadAtItsNextStep) {
  const fs::path dir = test::temp_folder("decode-stop");
  // 30 s at 48 kHz: hundreds of each decoder's steps.
  const fs::path wav = dir / "long.wav", flac = dir / "long.flac";
  for (const fs::path& f : {wav, flac})
    ASSERT_TRUE(test::run("sox -n -r 48000 -c 2 -b 16 " + test::quoted(f) + " synth 30 sine 440"));
  const struct {
    fs::path file;
    const char* decoder;
    int stop_at;       // the ask that says yes; 0: half of a whole read's asks
    double low, high;  // the length the stop reports
  } cases[] = {
      {wav, "", 3, 30, 30},          // the engine's reader: the header's length
      {flac, "os", 0, 29.9, 30.1},   // the system decoder, past its opening: the container's length
      {flac, "os", 3, 0, 0},         // the system decoder while it opens the file: no length yet
      {flac, "ffmpeg", 3, 0, 30},    // ffmpeg's pipe gives none: what came so far
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " with VESMER_DECODER=" + c.decoder);
    if (std::string(c.decoder) == "os" && !vs_mf_available()) continue;
    EnvVar setting("VESMER_DECODER", c.decoder);
    // Never stopping gives the whole file.
    int whole_asks = 0;
    const DecodeResult whole = decode_media(c.file, [&whole_asks] { return ++whole_asks < 0; });
    EXPECT_EQ(outcome(whole), "samples:480000");
    const int stop_at = c.stop_at ? c.stop_at : whole_asks / 2;
    ASSERT_GT(whole_asks, stop_at);
    int asked = 0;
    const DecodeResult r = decode_media(c.file, [&] { return ++asked >= stop_at; });
    ASSERT_EQ(outcome(r), "stopped");
    EXPECT_EQ(asked, stop_at);
    EXPECT_GE(r.error().seconds, c.low);
    EXPECT_LE(r.error().seconds, c.high);
    EXPECT_TRUE(test::no_children_left());
  }
  fs::remove_all(dir);
}

// A file the system decoder fails on goes on to ffmpeg; one it was stopped in,
// or found no audio in, goes no further.
TEST(DecodeMedia, OnlyAFailureGoesOnToFfmpeg) {
  if (!vs_mf_available()) GTEST_SKIP() << "no system decoder";
  const fs::path dir = test::temp_folder("decode-fallback");
  const fs::path flac = dir / "long.flac", silent = dir / "silent.mp4";
  ASSERT_TRUE(test::run("sox -n -r 44100 -c 1 " + test::quoted(flac) + " synth 30 sine 440"));
  ASSERT_TRUE(test::run("ffmpeg -loglevel error -f lavfi -i color=c=black:s=16x16:d=1 " + test::quoted(silent)));
  const fs::path ran = dir / "ran";
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n: > " << test::quoted(ran) << "\necho broken >&2\nexit 1\n";
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  EnvVar path("PATH", dir.c_str());
  const struct {
    fs::path file;
    int stop_at;  // the ask that says yes; 0: none
    const char* want;
    bool to_ffmpeg;
  } cases[] = {
      {media_dir() / "text.mp3", 0, "decode.unreadable|broken", true},
      {flac, 2, "stopped", false},
      {silent, 0, "no_audio", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    fs::remove(ran);
    int asked = 0;
    const DecodeResult r = decode_media(c.file, [&] { return ++asked == c.stop_at; });
    EXPECT_EQ(outcome(r), c.want);
    EXPECT_EQ(fs::exists(ran), c.to_ffmpeg);
  }
  EXPECT_TRUE(test::no_children_left());
  fs::remove_all(dir);
}

// Files made to hurt the decoders, through each decoder: none may allocate
// beyond what the file justifies or call an empty result a transcript.
TEST(DecodeMedia, HostileInputs) {
  const fs::path dir = test::temp_folder("decode-hostile");
  // 200 KB of 8-bit samples at 1 Hz would resample to 3.2 billion samples.
  std::string slow = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " +
                     std::string("\x10\0\0\0\x01\0\x01\0\x01\0\0\0\x01\0\0\0\x01\0\x08\0", 20) + "data" +
                     std::string("\x40\x0d\x03\0", 4);
  for (size_t i = 0; i < 200000; ++i) slow += char(0x80 + (i % 64));
  for (int i = 0; i < 4; ++i) slow[size_t(4 + i)] = char((slow.size() - 8) >> (8 * i));
  std::ofstream(dir / "slow.wav", std::ios::binary) << slow;
  ASSERT_TRUE(test::run("sox -n -r 1000 -c 1 -b 16 " + test::quoted(dir / "lowest.wav") + " synth 1.0 sine 100"));
  ASSERT_TRUE(test::run("sox -n -r 16000 -c 1 -b 16 " + test::quoted(dir / "empty.wav") + " trim 0 0"));
  const std::string too_slow = "decode.cant_convert|a sample rate of 1 Hz (1000 at least)";
  const struct {
    const char* file;
    const char* decoder;
    Expect want;
  } cases[] = {
      {"slow.wav", "", fails(too_slow)},
      {"slow.wav", "ffmpeg", fails(too_slow)},
      {"slow.wav", "os", fails("decode.unreadable|a sample rate of 1 Hz (1000 at least)")},
      {"lowest.wav", "", exactly(16000)},
      {"lowest.wav", "ffmpeg", exactly(16000)},
      {"lowest.wav", "os", exactly(16000)},
      // No samples is no audio, whichever decoder reads the file.
      {"empty.wav", "", fails("no_audio")},
      {"empty.wav", "ffmpeg", fails("no_audio")},
      {"empty.wav", "os", fails("no_audio")},
  };
  for (const auto& c : cases) {
    if (std::string(c.decoder) == "os" && !vs_mf_available()) continue;
    check(dir / c.file, c.want, c.decoder);
  }
  fs::remove_all(dir);
}

// The system decoder's output is cut to the length that a FLAC file's
// STREAMINFO gives; a length of 0 (unknown) cuts nothing.
TEST(DecodeMedia, FlacLengthCap) {
  const fs::path dir = test::temp_folder("decode-flac");
  std::ifstream in(media_dir() / "tone.flac", std::ios::binary);
  std::vector<char> flac((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(flac.size(), 26u);
  ASSERT_EQ(std::string(flac.data(), 4), "fLaC");
  const auto with_total = [&](uint64_t total, const char* name) {
    std::vector<char> b = flac;
    b[21] = char((uint8_t(b[21]) & 0xF0) | (total >> 32 & 0x0F));
    for (int i = 0; i < 4; ++i) b[size_t(22 + i)] = char(total >> (24 - 8 * i));
    std::ofstream(dir / name, std::ios::binary).write(b.data(), std::streamsize(b.size()));
    return dir / name;
  };
  check(with_total(22050, "half.flac"), exactly(8000), "");
  check(with_total(0, "unknown.flac"), exactly(16000), "");
  fs::remove_all(dir);
}

// A name with a zero byte in it names no file, even when the part before it does.
TEST(DecodeMedia, ZeroByteInName) {
  const std::string name = (media_dir() / "tone.mp3").string() + std::string(1, '\0') + "x";
  check(fs::path(name), fails("decode.not_found|"), "");
  check(fs::path(name), fails("decode.not_found|"), "ffmpeg");
  EXPECT_EQ(video_frame_rate(fs::path((media_dir() / "v25.mkv").string() + std::string(1, '\0') + ".mkv")), 0);
}

TEST(DecodeMedia, Mp4FamilyNames) {
  for (const char* yes : {"Talk.M4A", "a/b.mp4", "x.mov", "x.3gp", "x.m4v", "dir.d/x.MP4"}) EXPECT_TRUE(is_mp4_family(yes)) << yes;
  for (const char* no : {".mp4", "talk.mp4.txt", "talk.", "..", "a.mp4/", "talk", "x.mkv", "x.m\xff" "4a"})
    EXPECT_FALSE(is_mp4_family(no)) << no;
}

}  // namespace
}  // namespace vesmer
