#include "decode/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "decode/mp3_trim.h"
#include "mp3/gapless.h"
#include "vesmer/data.h"
#include "vesmer/json_text.h"
#include "vesmer/pages.h"
#include "vesmer/text.h"

extern char** environ;

namespace vesmer {
namespace {

namespace fs = std::filesystem;


void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The path as ffmpeg must see it: absolute, so that names such as "pipe:",
// "concat:x" or "-x.mp3" are read as files and never as protocols or options.
std::string absolute_arg(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (!ec) return abs.string();
  return path.is_absolute() ? path.string() : "./" + path.string();
}

// A started ffmpeg. The destructor closes standard output, joins the error
// reader and reaps the child, so no early return leaves any of them behind.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int stop = -1;  // the error reader's call to stop, for a child that cannot be waited for
  std::thread reader;
  std::shared_ptr<std::string> err_text = std::make_shared<std::string>();
  bool reaped = false;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_fd(out);
    if (reader.joinable()) reader.join();
    close_fd(err);
    close_fd(stop);
    if (pid > 0 && !reaped) wait();
  }

  // Ends the error reader without waiting for the end of its pipe, which others may hold.
  void stop_reader() {
    if (stop >= 0) eventfd_write(stop, 1);
    if (reader.joinable()) reader.join();
  }

  // The exit code (128 + signal for a killed child), or -errno when waiting fails.
  int wait() {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0) return -errno;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
  }
};

// Starts `program` with `args`: standard input from the null device, standard
// output to a pipe (or the null device), standard error to a pipe. Every pipe
// end is close-on-exec, so other children started at the same time inherit
// none of them. 0, or the error number.
int spawn(const fs::path& program, const std::vector<std::string>& args, bool pipe_stdout, Child& child) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return errno;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return e;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The child starts with no blocked signals and the default SIGPIPE, whatever
  // this process's threads have set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_sig;
  sigemptyset(&none);
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return rc;
  }
  child.pid = pid;
  child.out = out[0];
  child.err = err[0];
  return 0;
}

// How often a stop is asked while the child writes nothing.
constexpr int kStopPollMs = 50;

// The output pipe with the caller's stop: every read first waits for bytes,
// asking the stop meanwhile.
struct Output {
  int fd = -1;
  const DecodeStop& stopping;
  bool stopped = false;

  // Whether there is something to read (or the end); false once a stop is asked.
  bool ready() {
    for (;;) {
      if (stopping && stopping()) stopped = true;
      if (stopped) return false;
      if (!stopping) return true;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kStopPollMs);
      if (r > 0 || (r < 0 && errno != EINTR)) return true;  // a failed poll leaves read to report it
    }
  }

  ssize_t read(uint8_t* buf, size_t n) {
    if (!ready()) return -1;
    ssize_t r;
    do r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
  }
};

// Reads until `n` bytes or the end; the count read, or -1 on a read error or a stop.
ssize_t read_full(Output& out, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = out.read(buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct WavFormat {
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t mask = 0;
};

// The float WAV header up to the start of the "data" chunk; none when the
// stream is not a 32-bit float WAV.
std::optional<WavFormat> read_wav_header(Output& fd) {
  uint8_t head[12];
  if (read_full(fd, head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<WavFormat> format;
  for (;;) {
    uint8_t chunk[8];
    if (read_full(fd, chunk, 8) != 8) return std::nullopt;
    const uint32_t size = le32(chunk + 4);
    const uint64_t padded = uint64_t(size) + (size & 1);
    if (std::memcmp(chunk, "data", 4) == 0) return format;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > 64) return std::nullopt;
      uint8_t f[64];
      if (read_full(fd, f, size_t(padded)) != ssize_t(padded)) return std::nullopt;
      WavFormat w;
      const uint16_t tag = le16(f);
      if (tag == 0xFFFE && size >= 40 && le16(f + 24) == 3)
        w.mask = le32(f + 20);
      else if (tag != 3)
        return std::nullopt;
      w.channels = le16(f + 2);
      w.rate = le32(f + 4);
      if (le16(f + 14) != 32 || w.channels == 0) return std::nullopt;
      format = w;
      continue;
    }
    uint8_t skip[8192];
    for (uint64_t left = padded; left > 0;) {
      const ssize_t r = read_full(fd, skip, size_t(std::min<uint64_t>(left, sizeof skip)));
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      left -= uint64_t(r);
    }
  }
}

// The samples after the header, streamed through the resampler.
DecodeResult read_samples(Output& out, const WavFormat& w) {
  ResamplerPtr resampler(vs_resampler_new(16000));
  if (!resampler || vs_resampler_input(resampler.get(), int32_t(w.rate), w.channels, w.mask) != 0)
    return fail(decode_failed("decode.cant_convert",
                         std::to_string(w.channels) + " channels at " + std::to_string(w.rate) + " Hz"));
  const size_t frame = size_t(w.channels) * 4;
  size_t capacity = 65536 - 65536 % frame;
  if (capacity == 0) capacity = frame;
  std::vector<uint8_t> bytes(capacity);
  std::vector<float> floats(capacity / 4);
  size_t held = 0;
  uint64_t frames = 0;
  for (;;) {
    const ssize_t r = out.read(bytes.data() + held, capacity - held);
    // ffmpeg writes no length into a pipe: what came so far is all that is known.
    if (out.stopped) return fail(decode_stopped(double(frames) / w.rate));
    if (r < 0) {
      return fail(decode_failed("decode.unreadable", "ffmpeg's output: " + error_text(errno)));
    }
    if (r == 0) break;
    held += size_t(r);
    const size_t whole = held - held % frame;
    if (whole == 0) continue;
    std::memcpy(floats.data(), bytes.data(), whole);  // the WAV is little-endian, as is this machine
    if (vs_resampler_push(resampler.get(), floats.data(), whole / frame) != 0) return fail(decode_failed("problem.memory"));
    frames += whole / frame;
    std::memmove(bytes.data(), bytes.data() + whole, held - whole);
    held -= whole;
  }
  return take_resampled(std::move(resampler));
}

// What a failed ffmpeg run means, from its error output.
DecodeError failure_from_stderr(std::string_view text, std::string_view media) {
  if (text.find("matches no streams") != std::string_view::npos ||
      text.find("does not contain any stream") != std::string_view::npos)
    return no_audio();
  std::string_view line = "ffmpeg could not read it";
  if (!text.empty()) {
    std::string_view body = text;
    if (body.back() == '\n') body.remove_suffix(1);
    const size_t nl = body.rfind('\n');
    line = nl == std::string_view::npos ? body : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  line = trim_unicode_space(line);
  while (!line.empty() && line.back() == '.') line.remove_suffix(1);
  const bool opening = text.find("Error opening input") != std::string_view::npos ||
                       (line.size() > media.size() + 1 && line.substr(0, media.size()) == media &&
                        line.substr(media.size(), 2) == ": ");
  const bool invalid = line.find("Invalid data") != std::string_view::npos || line.ends_with("Invalid argument");
  if (opening && invalid) return decode_failed("decode.not_media");
  return decode_failed("decode.unreadable", std::string(line));
}

DecodeResult run_decode(const fs::path& program, const fs::path& path, const DecodeStop& stopping) {
  const std::string media = absolute_arg(path);
  const std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", media, "-map",
                                         "0:a:0", "-vn", "-c:a", "pcm_f32le", "-f", "wav", "-"};
  Child child;
  if (const int e = spawn(program, args, true, child); e != 0) return fail(decode_failed("decode.cant_start_ffmpeg", error_text(e)));
  child.stop = ::eventfd(0, EFD_CLOEXEC);  // without one, a stop waits for the pipe's end
  try {
    child.reader = std::thread([fd = child.err, stop = child.stop, text = child.err_text] { *text = read_stderr(fd, stop); });
    child.err = -1;  // the reader owns it now
  } catch (const std::system_error&) {
    close_fd(child.err);  // no thread: ffmpeg's messages are lost, not waited for
  }

  std::optional<DecodeResult> output;
  Result<void, DecodeError> rate = {};
  Output out{child.out, stopping};
  if (auto format = read_wav_header(out))
    if ((rate = check_sample_rate(format->rate))) output = read_samples(out, *format);
  close_fd(child.out);
  if (out.stopped) {
    // Killed before it is reaped, so the pid is still its own; its messages are not waited for.
    ::kill(child.pid, SIGKILL);
    child.wait();
    child.stop_reader();
    if (output) return std::move(*output);
    return fail(decode_stopped(0));
  }

  const int code = child.wait();
  if (code < 0) {
    // Reaped elsewhere (or SIGCHLD ignored): what it wrote is not waited for, as something
    // it started may still hold the pipe.
    child.stop_reader();
    return fail(decode_failed("decode.unreadable", error_text(-code)));
  }
  if (child.reader.joinable()) child.reader.join();

  if (!rate) return fail(rate.error());  // ffmpeg's failure then is only the closed pipe
  if (code != 0) return fail(failure_from_stderr(*child.err_text, media));
  if (!output) return fail(decode_failed("decode.unreadable", "ffmpeg returned no audio"));
  if (*output) {
    if (auto trim = mp3_trim_for_ffmpeg(mp3_gapless(path.string()))) trim_samples(**output, *trim);
  }
  return std::move(*output);
}

}  // namespace

std::optional<fs::path> find_ffmpeg() {
  const char* env = std::getenv("PATH");
  if (!env) return std::nullopt;
  std::string_view rest(env);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      fs::path candidate = fs::path(entry) / "ffmpeg";
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

DecodeResult decode_with_ffmpeg(const fs::path& program, const fs::path& path, const DecodeStop& stopping) {
  try {
    return run_decode(program, path, stopping);
  } catch (const std::bad_alloc&) {
    return fail(decode_failed("problem.memory"));
  }
}

Result<void, DecodeError> check_sample_rate(uint64_t rate) {
  if (rate >= kLowestSampleRate) return {};
  return fail(decode_failed("decode.cant_convert", "a sample rate of " + std::to_string(rate) + " Hz (" +
                                                       std::to_string(kLowestSampleRate) + " at least)"));
}

DecodeResult take_resampled(ResamplerPtr resampler) {
  float* out = nullptr;
  uint64_t n = 0;
  if (!resampler || vs_resampler_take(resampler.get(), &out, &n) != 0) return fail(decode_failed("problem.memory"));
  MallocPtr<float> buffer(out);
  if (n == 0 || !out) return std::vector<float>();
  try {
    return take_buffer(std::move(buffer), n);
  } catch (const std::bad_alloc&) {
    return fail(decode_failed("problem.memory"));
  }
}

std::vector<float> take_buffer(MallocPtr<float> buffer, uint64_t count) {
  std::vector<float> samples;
  if (!buffer || count == 0) return samples;
  samples.reserve(size_t(count));
  constexpr uint64_t kPiece = uint64_t(1) << 20;  // 4 MB of samples
  const float* from = buffer.get();
  // Only pages wholly inside the buffer are given back; the allocator's own
  // bookkeeping lies outside them, and the buffer is freed right after.
  uint64_t released = 0;
  for (uint64_t at = 0; at < count;) {
    const uint64_t n = std::min(kPiece, count - at);
    samples.insert(samples.end(), from + at, from + at + n);
    at += n;
    released = vesmer::give_back_pages(from, released, at * sizeof(float));
  }
  return samples;
}

std::string read_stderr(int fd, int stop) {
  std::string text;
  try {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, stop >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      text.append(buf, size_t(r));
    }
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  ::close(fd);
  if (!is_valid_utf8(text)) text.clear();
  return text;
}

std::optional<std::string> describe_with_ffmpeg(const fs::path& program, const fs::path& path) {
  const std::vector<std::string> args = {"-nostdin", "-hide_banner", "-i", absolute_arg(path)};
  Child child;
  if (spawn(program, args, false, child) != 0) return std::nullopt;
  // Only standard error is a pipe, so it is read here to its end.
  std::string raw;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(child.err, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    raw.append(buf, size_t(r));
  }
  close_fd(child.err);
  if (child.wait() < 0) return std::nullopt;
  return lossy_utf8(raw);
}

double frame_rate_from_description(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("Stream #") == std::string_view::npos || line.find(": Video:") == std::string_view::npos) continue;
    const size_t fps = line.find(" fps");
    if (fps == std::string_view::npos) return 0;
    std::string_view number = line.substr(0, fps);
    const size_t cut = number.find_last_of(" ,");
    if (cut != std::string_view::npos) number.remove_prefix(cut + 1);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    double rate = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), rate);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return 0;
    return std::isfinite(rate) && rate >= 1 && rate <= 1000 ? rate : 0;
  }
  return 0;
}

}  // namespace vesmer
