#include "download/fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "download/proxy.h"
#include "vesmer/files.h"
#include "vesmer/result.h"
#include "vesmer/text.h"

namespace vesmer {

namespace {

constexpr size_t kReadBuffer = 262144;
constexpr long kConnectTimeout = 15;
std::atomic<long> g_read_timeout{30};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const FileToFetch* file;
  const std::filesystem::path* part_path;
  int fd;
  uint64_t requested;  // the offset the caller asked for
  uint64_t offset = 0;  // bytes in the part file
  FetchFlags flags;
  const ProgressFn* progress;
  CURL* curl = nullptr;
  std::string host;

  // Header state of the latest response (reset at each status line).
  std::string status_line;
  std::string content_range;
  std::string content_encoding;
  std::string location;

  bool body_started = false;  // the final response's status has been handled
  bool retry_from_zero = false;  // 416 on a resumed request
  std::optional<FetchOutcome> stop;  // why a callback stopped the transfer
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto value_after = [&](size_t name_length) {
    std::string v = line.substr(name_length);
    size_t a = v.find_first_not_of(" \t");
    return a == std::string::npos ? std::string() : v.substr(a);
  };
  if (line.starts_with("HTTP/")) {
    t->status_line = line;
    t->content_range.clear();
    t->content_encoding.clear();
    t->location.clear();
  } else if (ascii_lower(std::string_view(data, std::min<size_t>(n, 14))) == "content-range:") {
    t->content_range = value_after(14);
  } else if (ascii_lower(std::string_view(data, std::min<size_t>(n, 17))) == "content-encoding:") {
    const std::string v = value_after(17);
    t->content_encoding = ascii_lower(v);
  } else if (ascii_lower(std::string_view(data, std::min<size_t>(n, 9))) == "location:") {
    t->location = value_after(9);
  }
  return n;
}

std::string reason_phrase(const std::string& status_line) {
  // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
  size_t sp1 = status_line.find(' ');
  if (sp1 == std::string::npos) return "";
  size_t sp2 = status_line.find(' ', sp1 + 1);
  return sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
}

Problem net_problem(const char* key, const Transfer& t, const std::string& message, bool host_arg) {
  Problem p = make_problem(key);
  if (host_arg) p.args["host"] = t.host;
  return with_detail(std::move(p), fetch_detail(message, t.file->url, t.requested));
}

// Sets the part file's length to `length` and its position there.
std::optional<FetchOutcome> cut_part_file(const Transfer& t, uint64_t length) {
  if (ftruncate(t.fd, static_cast<off_t>(length)) != 0) return save_problem(*t.part_path, errno);
  if (lseek(t.fd, static_cast<off_t>(length), SEEK_SET) < 0) return save_problem(*t.part_path, errno);
  return std::nullopt;
}

// The final response's status line has come: decide where the body starts.
bool begin_body(Transfer& t) {
  t.body_started = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    if (status == 416 && t.requested > 0) {
      t.retry_from_zero = true;
      return false;
    }
    const std::string text = std::to_string(status) + " " + reason_phrase(t.status_line);
    if (status < 500 && status != 429)
      t.stop = Fatal{net_problem("download.not_found", t, text, false)};
    else
      t.stop = Retry{net_problem("download.not_answering", t, text, true)};
    return false;
  }
  // A ranged request accepts no encoding, so nothing decodes the body: an
  // encoded one is not the file's bytes. The whole file is asked for instead,
  // where an encoding is accepted and decoded.
  if (t.requested > 0 && !t.content_encoding.empty() && t.content_encoding != "identity") {
    t.retry_from_zero = true;
    return false;
  }
  // A part of the file that does not begin where the part file ends cannot be
  // written there, nor taken for the whole file: the kept bytes stay, and the
  // same range is asked for again.
  if (status == 206 && !t.content_range.starts_with("bytes " + std::to_string(t.requested) + "-")) {
    const std::string range = t.content_range.empty() ? "none" : t.content_range;
    t.stop = Retry{net_problem("download.connection_lost", t,
                               std::to_string(status) + " " + reason_phrase(t.status_line) +
                                   " (Content-Range: " + range + ")",
                               false)};
    return false;
  }
  t.offset = status == 206 ? t.requested : 0;
  if (auto failed = cut_part_file(t, t.offset)) {
    t.stop = *failed;
    return false;
  }
  if (t.flags.cancel.load()) {
    t.stop = Cancelled{};
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->body_started && !begin_body(*t)) return 0;
  if (t->flags.pause.load()) {
    t->stop = Paused{};
    return 0;
  }
  if (t->offset + n > t->file->size) {
    if (auto failed = cut_part_file(*t, 0)) {
      t->stop = *failed;
      return 0;
    }
    t->stop = Fatal{net_problem("download.too_much", *t,
                                "more than " + std::to_string(t->file->size) + " bytes", true)};
    return 0;
  }
  if (const int err = write_all(t->fd, std::string_view(data, n)); err != 0) {
    t->stop = save_problem(*t->part_path, err);
    return 0;
  }
  t->offset += n;
  (*t->progress)(t->offset, ProgressStep::downloading);
  if (t->flags.cancel.load()) {
    t->stop = Cancelled{};
    return 0;
  }
  return n;
}

// libcurl calls this about once a second even while no bytes come, so a
// stalled transfer still notices a cancel or a pause at once.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop) return 1;
  const bool cancel = t->flags.cancel.load();
  if (!cancel && !t->flags.pause.load()) return 0;
  // Before the body the part file is still as the caller left it: cut it to
  // the offset asked for, as the body's start would have.
  if (!t->body_started)
    if (auto failed = cut_part_file(*t, t->requested)) {
      t->stop = *failed;
      return 1;
    }
  if (cancel) t->stop = Cancelled{};
  else t->stop = Paused{};
  return 1;
}

// The proxy set on the request, or none for a direct one.
Result<std::optional<Proxy>> set_proxy(CURL* curl, const std::string& url) {
  // Always explicit, so libcurl never consults the environment on its own.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  auto chosen = proxy_for_url(url);
  if (!chosen) return fail(std::move(chosen).error());
  const std::optional<Proxy>& proxy = *chosen;
  if (!proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return chosen;
  }
  long type = CURLPROXY_HTTP;
  switch (proxy->kind) {
    case ProxyKind::http: type = CURLPROXY_HTTP; break;
    case ProxyKind::socks4: type = CURLPROXY_SOCKS4; break;
    case ProxyKind::socks4a: type = CURLPROXY_SOCKS4A; break;
    case ProxyKind::socks5: type = CURLPROXY_SOCKS5; break;
    case ProxyKind::socks5h: type = CURLPROXY_SOCKS5_HOSTNAME; break;
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy->host.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy->port));
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
  if (proxy->user) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
  if (proxy->password) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
  return chosen;
}

// Why a proxy's answer shows that the setting can never work (it speaks another
// protocol, or refuses the sign-in), so trying again is no use; none for a
// failure that may pass.
std::optional<std::string> proxy_refusal(CURL* curl, CURLcode code, const Proxy& proxy) {
  const std::string speaks = std::string("it does not answer in the ") + proxy_scheme(proxy.kind) + " protocol";
  const std::string sign_in = proxy.user ? "it refused the user name and password" : "it asks for a user name and password";
  if (proxy.kind == ProxyKind::http) {
    long connect = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect);
    if (connect == 407 || connect == 401) return sign_in;  // 401: what tinyproxy answers
    // Our URLs are http or https: an unsupported protocol is the proxy's answer.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) return speaks;
    return std::nullopt;
  }
  if (code != CURLE_PROXY) return std::nullopt;
  long why = CURLPX_OK;
  curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &why);
  switch (why) {
    case CURLPX_BAD_VERSION:
    case CURLPX_BAD_ADDRESS_TYPE:
    case CURLPX_CLOSED:  // hung up on the greeting, as a server of another SOCKS version does
    case CURLPX_UNKNOWN_MODE:
      return speaks;
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
      return sign_in;
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return std::string("its user name or password is longer than SOCKS allows");
    default:
      return std::nullopt;
  }
}

// A transport failure's text, without anything that could carry credentials.
std::string transport_text(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf[0]) {
    text += ": ";
    text += errbuf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  return text;
}

}  // namespace

FetchOutcome save_problem(const std::filesystem::path& path, int err) {
  const bool full = err == ENOSPC || err == EDQUOT;
  Problem problem = make_problem(full ? "download.disk_full" : "download.cant_save");
  return Fatal{with_detail(std::move(problem), error_text(err) + "\n" + path.string())};
}

std::string fetch_detail(const std::string& message, const std::string& url, uint64_t offset) {
  std::string text = message + "\nGET " + url;
  if (offset > 0) text += "\nRange: bytes=" + std::to_string(offset) + "-";
  return text;
}

void set_read_timeout_for_testing(long seconds) { g_read_timeout = seconds; }

FetchOutcome fetch_file(const FileToFetch& file, const std::filesystem::path& part_path, int fd,
                        uint64_t offset, FetchFlags flags, const ProgressFn& progress) {
  init_curl_once();
  Transfer t{&file, &part_path, fd, offset, 0, flags, &progress, nullptr, {}, {}, {}, {}, {}, false, false, {}};
  t.host = url_host(file.url);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Retry{net_problem("download.cant_reach", t, "cannot start the HTTP client", true)};
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string agent = user_agent();
  const std::string range = std::to_string(offset) + "-";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, file.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download begun over https stays on it: a redirect to plain http would
  // send the model's name and the user agent in the clear.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, file.url.starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, g_read_timeout.load());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBuffer));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (offset > 0) {
    // A resumed range is asked for without compression, so its bytes are the
    // file's: said outright, since a request without the header accepts any.
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    headers.reset(curl_slist_append(nullptr, "Accept-Encoding: identity"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  }
  auto proxied = set_proxy(c, file.url);
  if (!proxied) return Fatal{net_problem("download.cant_reach", t, proxied.error(), true)};
  const std::optional<Proxy>& proxy = *proxied;

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::optional<std::string> refusal;
  if (proxy && code != CURLE_OK && status == 0) refusal = proxy_refusal(c, code, *proxy);

  if (!t.stop && !t.retry_from_zero && (code == CURLE_OK || code == CURLE_PARTIAL_FILE) &&
      !t.body_started)
    begin_body(t);  // a response without a body never reached the body callback
  curl.reset();
  if (t.retry_from_zero) {
    if (auto failed = cut_part_file(t, 0)) return *failed;
    return fetch_file(file, part_path, fd, 0, flags, progress);
  }
  if (t.stop) return *t.stop;
  if (code != CURLE_OK && code != CURLE_PARTIAL_FILE) {
    // No response status yet: the server or the proxy could not be reached.
    if (refusal)
      return Fatal{net_problem("download.cant_reach", t,
                               unusable_proxy_text(proxy->variable, *refusal) + " (" + transport_text(code, errbuf) + ")",
                               true)};
    if (status == 0)
      return Retry{net_problem("download.cant_reach", t, transport_text(code, errbuf), true)};
    // A redirect that is not followed: refused, or one too many.
    if (status >= 300 && status < 400) {
      std::string text = transport_text(code, errbuf);
      if (code == CURLE_UNSUPPORTED_PROTOCOL && !t.location.empty())
        text = "it sends the download on to " + t.location + ", which is not https (" + text + ")";
      return Retry{net_problem("download.cant_reach", t, text, true)};
    }
    return Retry{net_problem("download.connection_lost", t, transport_text(code, errbuf), false)};
  }
  if (t.offset >= file.size) return Done{t.offset};
  return Retry{net_problem("download.connection_lost", t,
                           "it ended at " + std::to_string(t.offset) + " of " +
                               std::to_string(file.size) + " bytes",
                           false)};
}

}  // namespace vesmer
