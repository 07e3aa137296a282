#include "shell/audio_server.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <filesystem>
#include <memory>

namespace vesmer::shell {

namespace fs = std::filesystem;

std::optional<std::string> audio_file_for(std::string_view request_path, std::string_view token,
                                          const std::string& audio_dir) {
  if (token.empty() || request_path.size() < token.size() + 3 || request_path[0] != '/') return std::nullopt;
  if (request_path.substr(1, token.size()) != token || request_path[token.size() + 1] != '/') return std::nullopt;
  std::string escaped(request_path.substr(token.size() + 2));
  g_autofree char* path = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (!path || path[0] != '/') return std::nullopt;

  std::error_code ec;
  fs::path file = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path folder = fs::canonical(audio_dir, ec);
  if (ec || file.parent_path() != folder) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file.string();
}

struct AudioServerAccess {
  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* self = static_cast<AudioServer*>(data);
    const char* method = soup_server_message_get_method(msg);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    const char* raw_path = g_uri_get_path(soup_server_message_get_uri(msg));
    auto file = audio_file_for(raw_path ? raw_path : "", self->token_, self->audio_dir_);
    if (!file) {
      soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
      return;
    }
    g_autoptr(GMappedFile) mapped = g_mapped_file_new(file->c_str(), FALSE, nullptr);
    if (!mapped) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    g_autoptr(GBytes) bytes = g_mapped_file_get_bytes(mapped);

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    bool wav = file->size() >= 4 && file->compare(file->size() - 4, 4, ".wav") == 0;
    soup_message_headers_replace(headers, "Content-Type", wav ? "audio/wav" : "application/octet-stream");
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_append_bytes(body, bytes);
    soup_message_body_complete(body);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
};

AudioServer::~AudioServer() {
  if (server_) soup_server_disconnect(server_.get());
}

Result<> AudioServer::start(std::string audio_dir) {
  unsigned char random[16];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return fail("no random bytes for the audio server's token");
  }
  static const char hex[] = "0123456789abcdef";
  token_.clear();
  for (unsigned char b : random) {
    token_ += hex[b >> 4];
    token_ += hex[b & 15];
  }
  audio_dir_ = std::move(audio_dir);

  server_.reset(soup_server_new("server-header", nullptr, nullptr));
  soup_server_add_handler(server_.get(), nullptr, AudioServerAccess::on_request, this, nullptr);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
  g_autoptr(GError) error = nullptr;
  if (!soup_server_listen(server_.get(), address, static_cast<SoupServerListenOptions>(0), &error))
    return fail("the audio server cannot listen: " + std::string(error ? error->message : "unknown error"));
  g_autoslist(GUri) uris = soup_server_get_uris(server_.get());
  int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  if (port <= 0) return fail("the audio server has no port");
  base_url_ = "http://127.0.0.1:" + std::to_string(port) + "/" + token_ + "/";
  return {};
}

}  // namespace vesmer::shell
