/*
 * Decides from the environment whether a URL is fetched through a proxy, and splits the proxy
 * setting into kind, credentials, host and port. proxy_for_url picks the variable by the URL's
 * scheme, lets NO_PROXY overrule it, and only then parses the value. The variable's name travels
 * with its value, so that errors can name the setting without showing it. Nothing is cached: the
 * environment is read again on every call.
 */
#include "download/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "vesmer/json_text.h"
#include "vesmer/result.h"
#include "vesmer/text.h"

namespace vesmer {

namespace {

constexpr const char* kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(kSpace);
  // Without this return, substr would throw for a blank string, as its start would be npos.
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kSpace);
  return s.substr(a, b - a + 1);
}

std::optional<std::string> usable_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !is_valid_utf8(v) || trim(v).empty()) return std::nullopt;
  return std::string(v);
}

struct EnvValue {
  std::string name;  // as found: upper or lower case
  std::string value;
};

std::optional<EnvValue> env_either_case(const std::string& name) {
  if (auto v = usable_env(name)) return EnvValue{name, std::move(*v)};
  const std::string low = ascii_lower(name);
  if (auto v = usable_env(low)) return EnvValue{low, std::move(*v)};
  return std::nullopt;
}

// Expects `host` in lower case, because only the list's entries are lowered here.
bool no_proxy_matches(std::string_view host) {
  auto list = env_var_either_case("NO_PROXY");
  if (!list) return false;
  std::string_view rest = *list;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    const std::string p = ascii_lower(piece);
    // An empty piece, as between two commas, would otherwise match a host that ends in a dot.
    if (!p.empty()) {
      if (p == "*") return true;
      // The dot before the suffix keeps the match to whole labels: "example.com" covers
      // "a.example.com" but not "badexample.com".
      if (host == p || (host.size() > p.size() && host.ends_with(p) && host[host.size() - p.size() - 1] == '.'))
        return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// A host name (letters, digits, '-', '.', '_' and non-ASCII), an IPv4 address or
// an IPv6 address in brackets: what the HTTP client can connect to. Anything
// else would fail the same way on every try.
bool is_host(std::string_view host) {
  // `host` must not be empty, or front() is undefined; parse_proxy turns an empty host away first.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    // inet_pton needs a terminated string, which a view into the middle of the value is not.
    const std::string inside(host.substr(1, host.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inside.c_str(), &address) == 1;
  }
  for (char c : host) {
    // isalnum is undefined for negative values, which a plain char may hold for non-ASCII bytes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The proxy a variable's value names, or why it names none this client can
// use. The reasons never repeat the value: it may hold a password.
Result<Proxy> parse_proxy(std::string_view value) {
  std::string_view v = trim(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  Proxy proxy;
  // Without a scheme the kind stays http. An unknown scheme is quoted in the reason only when it
  // is short and made of scheme characters, since other text before "://" could be part of a
  // password.
  if (size_t at = v.find("://"); at != std::string_view::npos) {
    const std::string scheme = ascii_lower(v.substr(0, at));
    if (scheme == "http") proxy.kind = ProxyKind::http;
    else if (scheme == "socks4") proxy.kind = ProxyKind::socks4;
    else if (scheme == "socks4a") proxy.kind = ProxyKind::socks4a;
    else if (scheme == "socks5" || scheme == "socks") proxy.kind = ProxyKind::socks5;
    else if (scheme == "socks5h") proxy.kind = ProxyKind::socks5h;
    else if (scheme.size() <= 16 && scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") ==
                                          std::string::npos)
      return fail("its scheme " + scheme + ":// is none of http, socks4, socks4a, socks5, socks5h");
    else
      return fail("its scheme is none of http, socks4, socks4a, socks5, socks5h");
    v.remove_prefix(at + 3);
  }
  // The last '@' ends the credentials and the first ':' splits them, so "u:p@q:r@host" gives user
  // "u" and password "p@q:r". With no colon the password stays unset rather than empty. Neither
  // part is percent-decoded here.
  if (size_t at = v.rfind('@'); at != std::string_view::npos) {
    std::string_view info = v.substr(0, at);
    size_t colon = info.find(':');
    proxy.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = std::string(info.substr(colon + 1));
    v.remove_prefix(at + 1);
  }
  // Set after the scheme is known, because the default port depends on the kind; an explicit port
  // below replaces it.
  proxy.port = proxy.kind == ProxyKind::http ? 80 : 1080;
  std::string_view host = v;
  // A colon with a ']' after it belongs to an IPv6 address: "[::1]" has no port, while
  // "[::1]:8080" has 8080.
  if (size_t colon = v.rfind(':'); colon != std::string_view::npos && v.find(']', colon) == std::string_view::npos) {
    std::string_view port = v.substr(colon + 1);
    unsigned value_port = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value_port);
    // The number has to fill the whole text, so "80x" fails. The range is checked in the wider
    // type, since 65537 cut to 16 bits would pass as port 1.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value_port == 0 ||
        value_port > 65535)
      return fail("its port is not a number from 1 to 65535");
    proxy.port = static_cast<uint16_t>(value_port);
    host = v.substr(0, colon);
  }
  if (host.empty() || host.find_first_of(" /?#@") != std::string_view::npos)
    return fail("it names no proxy host");
  // An IPv6 address without brackets ends here too: "fe80::1" was split into host "fe80:" and port
  // 1, and a colon is not allowed in a name.
  if (!is_host(host)) return fail("its host is neither a name nor an address in brackets");
  proxy.host = std::string(host);
  return proxy;
}

}  // namespace

std::optional<std::string> env_var_either_case(const std::string& name) {
  if (auto v = env_either_case(name)) return std::move(v->value);
  return std::nullopt;
}

std::string url_host(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
}

Result<std::optional<Proxy>> proxy_for_url(std::string_view url) {
  const bool plain_http = url.size() >= 7 && url.substr(0, 7) == "http://";
  auto var = env_either_case(plain_http ? "HTTP_PROXY" : "HTTPS_PROXY");
  // ALL_PROXY counts only when the variable for the scheme is absent; a value there that cannot be
  // parsed does not fall back to it.
  if (!var) var = env_either_case("ALL_PROXY");
  if (!var) return std::optional<Proxy>();
  std::string host = url_host(url);
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  // Comes before the parsing, so an unusable proxy setting does not fail a download that goes
  // direct anyway.
  if (no_proxy_matches(ascii_lower(host))) return std::optional<Proxy>();
  // A proxy the user set but this client cannot use is never passed by: the
  // download would leave the machine by a way the user did not choose.
  auto proxy = parse_proxy(var->value);
  if (!proxy) return fail(unusable_proxy_text(var->name, proxy.error()));
  proxy->variable = var->name;
  return std::optional<Proxy>(std::move(*proxy));
}

const char* proxy_scheme(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::http: return "http";
    case ProxyKind::socks4: return "socks4";
    case ProxyKind::socks4a: return "socks4a";
    case ProxyKind::socks5: return "socks5";
    case ProxyKind::socks5h: return "socks5h";
  }
  return "http";
}

std::string proxy_display(const Proxy& proxy) {
  return std::string(proxy_scheme(proxy.kind)) + "://" + proxy.host + ":" + std::to_string(proxy.port);
}

std::string unusable_proxy_text(const std::string& variable, const std::string& why) {
  return "the proxy in " + variable + " can't be used: " + why;
}

}  // namespace vesmer
