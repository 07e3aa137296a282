/*
 * Builds the decode tests' media folder on first request and boils decode results down to text
 * that one comparison can check. A test takes a path from the media folder, may override
 * environment variables for a scope, decodes, and compares the outcome string. The folder is kept
 * on disk between processes, whereas environment overrides act on the whole process, so they
 * belong outside any threads that decode. The child check closes a test by showing that the
 * decoder reaped what it started.
 */
#pragma once
// Test media made once per build with sox, lame, espeak-ng and ffmpeg, shared by
// every test process (ctest runs each case in its own) under a file lock.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "media.h"
#include "support/paths.h"

namespace vesmer::test {

// One second of 440 Hz at 44.1 kHz is the source of most files: 16,000
// samples at 16 kHz.
inline const std::filesystem::path& media_dir() {
  // A function-local static runs this block once per process, even when several threads call at
  // once; the file lock covers other processes.
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::path(vesmer::test::paths::binary) / "tests" / "decode-media-3";
    std::filesystem::create_directories(d.parent_path());
    // The lock file sits beside the folder because remove_all below would delete it inside.
    // Close-on-exec keeps the shell's children from inheriting the descriptor and holding the lock
    // after the close.
    const int lock = ::open((d.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    // The script creates "done" last, so a folder left by an interrupted run lacks it and is
    // rebuilt from nothing.
    if (!std::filesystem::exists(d / "done")) {
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
      // tone.wav is made in the foreground because the background jobs read it, and `wait` must
      // precede the copies of tone.mp3.
      const std::string script = R"(
set -e
cd )" + quoted(d) + R"(
v264='-c:v libx264 -preset ultrafast -pix_fmt yuv420p'
sox -n -r 44100 -c 1 -b 16 tone.wav synth 1.0 sine 440 vol 0.5
espeak-ng -w speech.wav "decoding test" &
lame --quiet -b 64 tone.wav tone.mp3 &
ffmpeg -v error -i tone.wav -c:a aac -b:a 64k tone.m4a &
ffmpeg -v error -i tone.wav -c:a libopus -b:a 32k tone.opus &
ffmpeg -v error -i tone.wav -c:a libvorbis tone.ogg &
sox tone.wav tone.flac &
sox -n -r 48000 -c 6 -b 16 surround.wav synth 1.0 sine 300 vol 0.3 &
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i tone.wav -t 1 $v264 -c:a aac -shortest v25.mp4 &
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=30000/1001 -i tone.wav -t 1 $v264 -c:a aac -shortest v2997.mp4 &
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i tone.wav -t 1 $v264 -c:a libvorbis -shortest v25.mkv &
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=30000/1001 -i tone.wav -t 1 $v264 -c:a libvorbis -shortest v2997.mkv &
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i tone.wav -t 1 -c:v libvpx -deadline realtime -c:a libopus -shortest v25.webm &
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -t 1 $v264 noaudio.mp4 &
ffmpeg -v error -i tone.wav -c:a aac talk.mp4 &
wait
head -c 3000 tone.mp3 > truncated.mp3
echo 'this is only text' > text.mp3
cp tone.mp3 'Grüße aus Köln – ünïcode.mp3'
cp tone.mp3 ./-i.mp3
cp tone.mp3 'concat:tone.mp3'
cp tone.mp3 'pipe:'
touch done
)";
      std::ofstream(d / "make.sh") << script;
      const int rc = std::system(("sh " + quoted(d / "make.sh") + " >" + quoted(d / "make.log") + " 2>&1").c_str());
      if (rc != 0) {
        std::ifstream log(d / "make.log");
        std::fprintf(stderr, "making the test media failed:\n%s\n",
                     std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        std::abort();
      }
    }
    ::close(lock);
    return d;
  }();
  return dir;
}

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, since setenv may invalidate getenv's pointer.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty means the variable was unset, which differs from set to "".
  std::optional<std::string> old_;
};

// The pointer is into `r` and dies with it; a successful decode of zero samples still gives
// non-null.
inline const std::vector<float>* samples_of(const DecodeResult& r) { return r ? &*r : nullptr; }
inline const DecodeError* error_of(const DecodeResult& r) { return r ? nullptr : &r.error(); }

// "samples:N", "no_audio" or "key|detail", so a failed expectation shows what came back.
inline std::string outcome(const DecodeResult& r) {
  if (auto s = samples_of(r)) return "samples:" + std::to_string(s->size());
  auto e = error_of(r);
  if (e->kind == DecodeError::Kind::NoAudio) return "no_audio";
  if (e->kind == DecodeError::Kind::Stopped) return "stopped";
  // The bar stays when the detail is empty, as in "decode.not_media|".
  return e->key + "|" + e->detail;
}

// No child of this process is left, running or unreaped.
inline bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace vesmer::test
