#pragma once
// The proxy for a download, from HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and
// NO_PROXY (each also in lower case). The HTTP client never reads these itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesmer/result.h"

namespace vesmer {

enum class ProxyKind { http, socks4, socks4a, socks5 };

struct Proxy {
  ProxyKind kind = ProxyKind::http;
  std::string host;
  uint16_t port = 80;
  std::optional<std::string> user;
  std::optional<std::string> password;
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

// The proxy's address for display and logs: never its credentials.
std::string proxy_display(const Proxy& proxy);

}  // namespace vesmer
