// Progress lines on standard error, redrawn in place, and what goes to standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "vesmer/data.h"
#include "vesmer/text.h"

namespace vesmer::cli {

namespace {

// Shorter text is padded to this width; longer text is written whole, without padding.
constexpr size_t kColumns = 79;

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t characters(std::string_view text) {
  size_t n = 0;
  // Adds 0 or 1 per byte: "é" is C3 A9, and only C3 counts, so it is one character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void progress_line(std::string_view text) {
  std::string line = "\r";
  if (text.empty()) {
    // Blanks the row and returns to its start, so an ordinary message can follow.
    line.append(kColumns, ' ');
    line += '\r';
  } else {
    line += text;
    const size_t n = characters(text);
    // The spaces cover what a longer earlier line left: 30 characters get 49.
    if (n < kColumns) line.append(kColumns - n, ' ');
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool stderr_is_console() { return isatty(STDERR_FILENO) == 1; }

Result<> write_stdout(std::string_view text) {
  // Flushing here lets the caller see a write error that buffering would hide.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail(os_error_text(errno));
  return {};
}

std::string shown_path(const std::filesystem::path& path) { return terminal_text(lossy_utf8(path.native())); }

std::optional<std::string> last_component(const std::string& path) {
  std::string last;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string& s = part.native();
    // "dir/" ends in an empty part, so skipping it gives "dir".
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return lossy_utf8(last);
}

}  // namespace vesmer::cli
