/*
 * Serves the files of one folder over HTTP on the loopback address. start() draws a random token,
 * listens on a port the system picks and builds the base URL. For each request, audio_file_for
 * turns the URL into a file and byte_range turns the Range header into a status and a span. The
 * body follows in pieces: on_request hangs a Transfer on the message, pauses it and starts the
 * first read, then on_piece and on_wrote_chunk take turns until nothing is left or on_finished
 * stops them.
 */
#include "shell/audio_server.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>

namespace vesmer::shell {

namespace fs = std::filesystem;

std::optional<std::string> audio_file_for(std::string_view request_path, std::string_view token,
                                          const std::string& audio_dir) {
  // The path has the form "/token/file", the file being an escaped absolute path. With the token
  // "ab" the shortest that passes is "/ab/x", 5 characters, and the file's part starts at index 4.
  // An empty token, as before start(), matches nothing.
  if (token.empty() || request_path.size() < token.size() + 3 || request_path[0] != '/') return std::nullopt;
  if (request_path.substr(1, token.size()) != token || request_path[token.size() + 1] != '/') return std::nullopt;
  std::string escaped(request_path.substr(token.size() + 2));
  g_autofree char* path = g_uri_unescape_string(escaped.c_str(), nullptr);
  // Null stands for a malformed escape or an escaped NUL.
  if (!path || path[0] != '/') return std::nullopt;

  std::error_code ec;
  // Links and ".." are resolved before the folders are compared, so "/audio/../etc/x" counts as
  // lying in "/etc". A file that does not exist fails here, and one in a subfolder fails the
  // parent comparison.
  fs::path file = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path folder = fs::canonical(audio_dir, ec);
  if (ec || file.parent_path() != folder) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file.string();
}

// A header that cannot be understood gets the whole file with 200; only a well-formed range with
// nothing to send gets 416. For a size of 1000, "bytes=200-299" gives start 200 and length 100,
// "bytes=900-2000" is cut to 900 and 100, "bytes=-300" gives 700 and 300, and "bytes=1000-" is
// 416.
ByteRange byte_range(std::string_view header, std::uint64_t size) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto number = [&](std::string_view v) -> std::optional<std::uint64_t> {
    v = trim(v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be digits: "12x" stops early and is refused, and a number too large for
    // 64 bits sets the error code.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  };
  const ByteRange whole{200, 0, size};
  const ByteRange beyond{416, 0, 0};
  std::string_view h = trim(header);
  if (h.substr(0, 5) != "bytes") return whole;
  h = trim(h.substr(5));
  if (h.empty() || h.front() != '=') return whole;
  h = trim(h.substr(1));
  auto dash = h.find('-');
  // Several ranges in one header are answered with the whole file.
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return whole;
  std::string_view first = trim(h.substr(0, dash));
  std::string_view last = trim(h.substr(dash + 1));
  if (first.empty()) {  // "-n": the last n bytes
    auto n = number(last);
    if (!n) return whole;
    if (*n == 0 || size == 0) return beyond;
    std::uint64_t length = std::min(*n, size);
    return {206, size - length, length};
  }
  auto from = number(first);
  if (!from) return whole;
  // Keeps size - 1 from wrapping round for an empty file.
  std::uint64_t to = size ? size - 1 : 0;
  if (!last.empty()) {
    auto n = number(last);
    if (!n || *n < *from) return whole;
    to = std::min(*n, to);
  }
  // Must come before the subtraction: "1500-1600" of 1000 bytes has `to` cut to 999, and the
  // length would wrap round.
  if (*from >= size) return beyond;
  return {206, *from, to - *from + 1};
}

namespace {

// A piece small enough to hold, large enough that the reads are few.
constexpr std::uint64_t kPiece = 256 * 1024;
constexpr const char* kTransfer = "vs-transfer";

// A body on its way out: the file is read a piece at a time on a worker thread, the next piece
// once the last one has been written, so that a range of any length holds one piece in memory
// and the main thread never waits on the disk.
struct Transfer {
  GObjectPtr<GInputStream> in;
  GObjectPtr<GCancellable> cancel{g_cancellable_new()};
  // Bytes of the promised length not yet added to the body.
  std::uint64_t left = 0;
  // Once set, no further piece is added and no further read is started.
  bool finished = false;
};

Transfer* transfer_of(SoupServerMessage* msg) {
  return static_cast<Transfer*>(g_object_get_data(G_OBJECT(msg), kTransfer));
}

void on_piece(GObject* source, GAsyncResult* result, gpointer data);

// The read holds a reference to the message, and so to its transfer, until it ends.
void read_piece(SoupServerMessage* msg, Transfer* t) {
  g_input_stream_read_bytes_async(t->in.get(), static_cast<gsize>(std::min(kPiece, t->left)), G_PRIORITY_DEFAULT,
                                  t->cancel.get(), on_piece, g_object_ref(msg));
}

void on_piece(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the reference read_piece added, which keeps the transfer alive until this function
  // returns.
  GObjectPtr<SoupServerMessage> msg(static_cast<SoupServerMessage*>(data));
  g_autoptr(GBytes) piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
  Transfer* t = transfer_of(msg.get());
  // A cancelled read still calls back, so this is asked before the body is touched.
  if (!t || t->finished) return;
  gsize size = piece ? g_bytes_get_size(piece) : 0;
  if (size == 0 || size > t->left) {
    // The file shrank or failed under the reader: the length promised cannot be kept, so the
    // connection ends rather than hang.
    t->finished = true;
    g_autoptr(GIOStream) connection = soup_server_message_steal_connection(msg.get());
    if (connection) g_io_stream_close(connection, nullptr, nullptr);
    return;
  }
  SoupMessageBody* body = soup_server_message_get_response_body(msg.get());
  soup_message_body_append_bytes(body, piece);
  t->left -= size;
  if (t->left == 0) soup_message_body_complete(body);
  soup_server_message_unpause(msg.get());
}

// Runs after a piece has gone out, with `left` already lowered by on_piece. Reading only from here
// keeps one read under way at a time, which is all a GInputStream allows.
void on_wrote_chunk(SoupServerMessage* msg, gpointer) {
  Transfer* t = transfer_of(msg);
  if (t && !t->finished && t->left > 0) read_piece(msg, t);
}

// A read still under way holds the message, so the transfer outlives this signal; the flag makes
// on_piece drop whatever arrives.
void on_finished(SoupServerMessage* msg, gpointer) {
  if (Transfer* t = transfer_of(msg)) {
    t->finished = true;
    g_cancellable_cancel(t->cancel.get());
  }
}

}  // namespace

struct AudioServerAccess {
  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* self = static_cast<AudioServer*>(data);
    const char* method = soup_server_message_get_method(msg);
    // libsoup interns method names, so comparing the pointers is enough.
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    const char* raw_path = g_uri_get_path(soup_server_message_get_uri(msg));
    auto file = audio_file_for(raw_path ? raw_path : "", self->token_, self->audio_dir_);
    if (!file) {
      // A wrong token, a file outside the folder and a missing file all get this same answer.
      soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
      return;
    }
    // Opening, measuring and seeking do not wait on the disk's contents; reading is left to
    // the transfer.
    g_autoptr(GFile) gfile = g_file_new_for_path(file->c_str());
    GObjectPtr<GInputStream> in(G_INPUT_STREAM(g_file_read(gfile, nullptr, nullptr)));
    // The size is asked of the open stream, not of the path, so it belongs to the file being read
    // even if the path is replaced meanwhile.
    g_autoptr(GFileInfo) info = in ? g_file_input_stream_query_info(G_FILE_INPUT_STREAM(in.get()),
                                                                    G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                                   : nullptr;
    if (!info) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    auto size = static_cast<std::uint64_t>(g_file_info_get_size(info));

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    bool wav = file->size() >= 4 && file->compare(file->size() - 4, 4, ".wav") == 0;
    soup_message_headers_replace(headers, "Content-Type", wav ? "audio/wav" : "application/octet-stream");
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    bool head = method == SOUP_METHOD_HEAD;
    const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
    ByteRange answer = head ? ByteRange{200, 0, size} : byte_range(range ? range : "", size);
    soup_server_message_set_status(msg, static_cast<guint>(answer.status), nullptr);
    soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.length));
    if (answer.status == 206) {
      // The end is inclusive: start 200 and length 100 give "bytes 200-299/1000".
      soup_message_headers_set_content_range(headers, static_cast<goffset>(answer.start),
                                             static_cast<goffset>(answer.start + answer.length - 1),
                                             static_cast<goffset>(size));
    } else if (answer.status == 416) {
      soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    }
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    // Pieces written are let go; the range is answered here, so libsoup keeps no whole body to
    // cut one from.
    soup_message_body_set_accumulate(body, FALSE);
    // An empty answer needs no transfer; a read of 0 bytes would look like a failed one to
    // on_piece and close the connection.
    if (head || answer.length == 0) return;
    if (answer.start > 0 && !g_seekable_seek(G_SEEKABLE(in.get()), static_cast<goffset>(answer.start), G_SEEK_SET,
                                             nullptr, nullptr)) {
      // The status and headers of the partial answer are already set, so they are taken back.
      soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
      soup_message_headers_set_content_length(headers, 0);
      soup_message_headers_remove(headers, "Content-Range");
      return;
    }
    auto* t = new Transfer;
    t->in = std::move(in);
    t->left = answer.length;
    // The message owns the transfer from here and deletes it when it is itself freed.
    g_object_set_data_full(G_OBJECT(msg), kTransfer, t, [](gpointer p) { delete static_cast<Transfer*>(p); });
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), nullptr);
    g_signal_connect(msg, "finished", G_CALLBACK(on_finished), nullptr);
    // Without the pause libsoup would send the response as soon as the handler returns, before
    // there is a body; on_piece lifts it.
    soup_server_message_pause(msg);
    read_piece(msg, t);
  }
};

AudioServer::~AudioServer() {
  // The handler was given a bare pointer to this object, so requests must stop before it goes. The
  // transfer's callbacks use only the message.
  if (server_) soup_server_disconnect(server_.get());
}

Result<> AudioServer::start(std::string audio_dir) {
  unsigned char random[16];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return fail("no random bytes for the audio server's token");
  }
  static const char hex[] = "0123456789abcdef";
  // The 16 bytes become 32 hex digits, high half first: 0xa7 is written "a7".
  token_.clear();
  for (unsigned char b : random) {
    token_ += hex[b >> 4];
    token_ += hex[b & 15];
  }
  audio_dir_ = std::move(audio_dir);

  server_.reset(soup_server_new("server-header", nullptr, nullptr));
  // Token and folder are set by now, as on_request reads both through the `this` passed here; the
  // object must stay at its address while the server runs.
  soup_server_add_handler(server_.get(), nullptr, AudioServerAccess::on_request, this, nullptr);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose a free one, which can be read back only after listening has
  // begun.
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
