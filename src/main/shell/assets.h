#pragma once
// The page's files, compiled into the program as brotli streams (gen_assets.py writes the table
// at build time), and the content-security policy the page is served with.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesmer::shell {

struct AssetRecord {
  std::string_view path;  // below the page folder, with a leading "/"
  const unsigned char* data;
  std::size_t size;       // of the brotli stream
  std::size_t raw_size;   // of the file
};

struct InlineHashes {
  std::string_view html_path;
  const std::string_view* hashes;
  std::size_t count;
};

struct AssetTable {
  const AssetRecord* records;
  std::size_t count;
  // "'sha256-…'" of every script file, for every page.
  const std::string_view* script_hashes;
  std::size_t script_hash_count;
  // Each HTML file's inline-script hashes.
  const InlineHashes* inline_hashes;
  std::size_t inline_count;
};

// The file's bytes, decompressed into a new buffer; none when no record has exactly that path
// (or its stream is damaged).
std::optional<std::string> find_asset(const AssetTable& table, std::string_view path);

// The page's content-security policy; for an HTML file it admits the scripts of the table and
// that file's own inline scripts.
std::string content_security_policy(const AssetTable& table, std::string_view path);

// The MIME type the page scheme sends for a file of that name.
std::string_view mime_type(std::string_view path);

}  // namespace vesmer::shell
