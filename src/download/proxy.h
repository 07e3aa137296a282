#pragma once
// The proxy for a download, from HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and
// NO_PROXY (each also in lower case). The HTTP client never reads these itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesmer/result.h"

namespace vesmer {

// socks5h: SOCKS5 with the host name resolved by the proxy.
enum class ProxyKind { http, socks4, socks4a, socks5, socks5h };

struct Proxy {
  ProxyKind kind = ProxyKind::http;
  std::string host;
  uint16_t port = 80;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string variable;  // the environment variable that named it, as spelt there
  bool operator==(const Proxy&) const = default;
};

// The variable under its name, else under its lower-case name; unset, invalid
// UTF-8 or blank values count as absent. The value is returned untrimmed.
std::optional<std::string> env_var_either_case(const std::string& name);

// The proxy to use for `url`, or none for a direct connection; a failure when
// the variable that applies names nothing this client can use (saying which
// variable and why, never its value, which may hold a password).
Result<std::optional<Proxy>> proxy_for_url(std::string_view url);

// The part after "://" up to the next "/", port and user information kept.
std::string url_host(std::string_view url);

// The scheme that names the kind in a proxy setting ("socks5h").
const char* proxy_scheme(ProxyKind kind);

// The proxy's address for display and logs: never its credentials.
std::string proxy_display(const Proxy& proxy);

// The text of a proxy setting that cannot work: "the proxy in {variable} can't
// be used: {why}".
std::string unusable_proxy_text(const std::string& variable, const std::string& why);

}  // namespace vesmer
