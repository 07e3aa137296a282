// Asset lookup: one map from path to record, built on first use; every lookup decompresses.
#include "shell/assets.h"

#include <brotli/decode.h>

#include <mutex>
#include <unordered_map>

namespace vesmer::shell {

namespace {

using Index = std::unordered_map<std::string_view, const AssetRecord*>;

const Index& index_of(const AssetTable& table) {
  static std::mutex m;
  static std::unordered_map<const AssetTable*, Index> indexes;
  std::lock_guard lock(m);
  auto [it, fresh] = indexes.try_emplace(&table);
  if (fresh) {
    for (std::size_t i = 0; i < table.count; ++i) it->second.emplace(table.records[i].path, &table.records[i]);
  }
  return it->second;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> find_asset(const AssetTable& table, std::string_view path) {
  const Index& index = index_of(table);
  auto it = index.find(path);
  if (it == index.end()) return std::nullopt;
  const AssetRecord& r = *it->second;
  std::string out(r.raw_size, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(r.size, r.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != r.raw_size) return std::nullopt;
  return out;
}

std::string content_security_policy(const AssetTable& table, std::string_view path) {
  std::string scripts = "script-src 'self'";
  for (std::size_t i = 0; i < table.script_hash_count; ++i) {
    scripts += ' ';
    scripts += table.script_hashes[i];
  }
  for (std::size_t i = 0; i < table.inline_count; ++i) {
    const InlineHashes& h = table.inline_hashes[i];
    if (h.html_path != path) continue;
    for (std::size_t j = 0; j < h.count; ++j) {
      scripts += ' ';
      scripts += h.hashes[j];
    }
  }
  // The bridge is a script message, not a connection, so the page may connect nowhere; its
  // playback audio comes from the loopback server (any port).
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "media-src 'self' http://127.0.0.1:*; connect-src 'none'";
}

// The page's texts are UTF-8 and say so (the HTML's meta charset; scripts and styles inherit it).
std::string_view mime_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},  {".js", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"},
      {".woff2", "font/woff2"},               {".txt", "text/plain"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".wav", "audio/wav"},
  };
  for (const auto& [ext, type] : types) {
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace vesmer::shell
