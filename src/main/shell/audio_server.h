#pragma once
// The playback-audio server: WebKit's media player reads only http(s) and blob URLs, so the
// cached WAV files reach the page through a small HTTP server on 127.0.0.1. It serves only
// files directly in the audio cache folder, under a random token chosen per run. It answers
// Range requests (seeking, and the media player's reading ahead) itself, reading the range a
// piece at a time off the main thread: libsoup's own answer copies the whole file on the main
// thread for every range, which for a 3-hour recording stalls the window for a third of a
// second each time the player asks for more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gobject_ptr.h"
#include "vesmer/result.h"

typedef struct _SoupServer SoupServer;

namespace vesmer::shell {

// The file that a request path names: "/{token}/{percent-encoded absolute path}", when the
// token matches and the path is a regular file directly in the audio folder (after following
// links). None for anything else.
std::optional<std::string> audio_file_for(std::string_view request_path, std::string_view token,
                                          const std::string& audio_dir);

// What a GET with this Range header ("" for none) is answered with, for a file of `size` bytes:
// 206 with the one range asked for; 416 when it starts past the end; 200 with the whole file
// when the header is absent, not understood or asks for several ranges.
struct ByteRange {
  int status = 200;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
ByteRange byte_range(std::string_view range_header, std::uint64_t size);

class AudioServer {
public:
  AudioServer() = default;
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Listens on 127.0.0.1 at a free port, on the thread-default main context.
  Result<> start(std::string audio_dir);
  // "http://127.0.0.1:{port}/{token}/": the page appends the encoded path.
  const std::string& base_url() const { return base_url_; }

private:
  GObjectPtr<SoupServer> server_;
  std::string audio_dir_;
  std::string token_;
  std::string base_url_;

  friend struct AudioServerAccess;
};

}  // namespace vesmer::shell
