/*
 * Turns float samples into 16-bit PCM WAV files in a cache folder and deletes cached files beyond
 * a size limit. Samples are converted a block at a time and pass through a small write buffer into
 * a part file. That file takes its final name only after it has been flushed, synced and closed,
 * so the final name never shows a half-written file. Trimming is a separate call that finds the
 * files by the same path rule.
 */
#include "audio/playback_wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "vesmer/files.h"

namespace vesmer {
namespace {

constexpr uint64_t kCacheLimit = 0x80000000ull;
// Counted in samples: 65,536 bytes of output, or about two seconds of audio between two checks for
// a stop.
constexpr size_t kBlock = 32768;
constexpr size_t kWriteBuffer = 8192;

// Low byte first whatever the host's byte order, as WAV requires.
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

int16_t to_pcm16(float x) {
  // NaN fails both comparisons below and would reach the integer conversion, which is undefined
  // for it. Infinities are clamped like other loud samples.
  if (std::isnan(x)) return 0;
  const double c = x < -1.0f ? -1.0 : x > 1.0f ? 1.0 : double(x);
  // Full scale is 32767 both ways, so -1.0 gives -32767. Halves round away from zero: 0.5 gives
  // 16383.5 and then 16384.
  const double r = std::round(c * 32767.0);
  return int16_t(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
}

// A file descriptor written through an 8 KiB buffer; closed on every path.
struct Writer {
  int fd = -1;
  uint8_t buf[kWriteBuffer];
  size_t used = 0;
  // Closes without flushing: bytes still in the buffer are lost unless flush was called first.
  ~Writer() { if (fd >= 0) ::close(fd); }
  int flush() {
    const int err = write_all(fd, std::string_view(reinterpret_cast<const char*>(buf), used));
    if (err == 0) used = 0;
    return err;
  }
  int write(const uint8_t* data, size_t n) {
    while (n) {
      // Flushes only when more data is waiting, so a full buffer may remain after the last write.
      if (used == kWriteBuffer)
        if (int e = flush()) return e;
      const size_t take = std::min(n, kWriteBuffer - used);
      std::memcpy(buf + used, data, take);
      used += take;
      data += take;
      n -= take;
    }
    return 0;
  }
};

Failure<std::error_code> sys(int e) { return fail(std::error_code(e, std::generic_category())); }

}  // namespace

std::filesystem::path cached_audio_path(const std::filesystem::path& folder, const std::string& id) {
  return folder / (id + ".wav");
}

Result<std::filesystem::path, std::error_code> write_wav(const std::filesystem::path& folder,
                                                        const std::string& id,
                                                        std::span<const float> samples,
                                                        const std::function<bool()>& stopping) {
  // The header's sizes are 32-bit: longer audio would make a file no player reads right.
  if (samples.size() > kMaxWavSamples) return sys(EFBIG);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec);
  // The part file lies in the same folder, so the rename stays within one file system and replaces
  // the old file in one step.
  const auto part = folder / (id + ".wav.part");
  const auto final_path = cached_audio_path(folder, id);

  auto w = std::make_unique<Writer>();
  w->fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w->fd < 0) return sys(errno);

  // The length check above keeps this and the 36 added below within 32 bits.
  const uint32_t data_size = uint32_t(samples.size() * 2);
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // RIFF counts the bytes after this field: the 44-byte header less its first 8, plus the data.
  put32(h + 4, data_size + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  // Format 1 is PCM; then one channel, 16,000 samples a second, 32,000 bytes a second, 2 bytes a
  // frame and 16 bits a sample.
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, 16000);
  put32(h + 28, 32000);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_size);
  if (int e = w->write(h, sizeof h)) return sys(e);

  // A stop leaves no part file behind, and never the final one.
  auto stopped = [&] {
    if (!stopping || !stopping()) return false;
    ::close(w->fd);
    // Keeps the destructor from closing the descriptor a second time.
    w->fd = -1;
    ::unlink(part.c_str());
    return true;
  };
  std::vector<uint8_t> block(kBlock * 2);
  for (size_t at = 0; at < samples.size(); at += kBlock) {
    if (stopped()) return sys(ECANCELED);
    const size_t n = std::min(kBlock, samples.size() - at);
    for (size_t i = 0; i < n; ++i) put16(block.data() + 2 * i, uint16_t(to_pcm16(samples[at + i])));
    if (int e = w->write(block.data(), 2 * n)) return sys(e);
  }
  // The last bytes are still in the writer's own buffer, where fsync cannot reach them.
  if (int e = w->flush()) return sys(e);
  if (stopped()) return sys(ECANCELED);
  if (::fsync(w->fd) != 0) return sys(errno);
  // Taken from the writer so that an error from close can be reported and the destructor does not
  // close it again.
  const int fd = w->fd;
  w->fd = -1;
  if (::close(fd) != 0) return sys(errno);
  if (::rename(part.c_str(), final_path.c_str()) != 0) return sys(errno);
  return final_path;
}

void trim_audio_cache(const std::filesystem::path& folder, const std::vector<std::string>& ids) {
  uint64_t total = 0;
  for (const auto& id : ids) {
    const auto path = cached_audio_path(folder, id);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) continue;
    // Deleted files count too, so once the limit is passed every later file goes: with 1.5, 1 and
    // 0.1 GiB the second and third are removed. Files of ids not listed are not touched.
    total += size;
    if (total > kCacheLimit) std::filesystem::remove(path, ec);
  }
}

}  // namespace vesmer
