#pragma once
// The playback-audio server: WebKit's media player reads only http(s) and blob URLs, so the
// cached WAV files reach the page through a small HTTP server on 127.0.0.1. It serves only
// files directly in the audio cache folder, under a random token chosen per run; libsoup
// answers Range requests (seeking) itself.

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
