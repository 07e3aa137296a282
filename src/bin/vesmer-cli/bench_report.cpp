// The bench's records and reports, its fingerprint of a transcript and its file list.
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bin/vesmer-cli/bench.h"
#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "decode/media_ext.h"
#include "vesmer/c_numbers.h"
#include "vesmer/data.h"
#include "vesmer/json_text.h"
#include "vesmer/text.h"

namespace fs = std::filesystem;

namespace vesmer::cli {

namespace {

// Compares the lower-cased text after the last dot with kMediaKinds: "Talk.MP3" is looked up as
// "mp3". A name whose only dot leads, such as ".mp3", has no extension here.
bool is_media_name(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext;
  icu::UnicodeString::fromUTF8(lossy_utf8(name.substr(dot + 1))).toLower().toUTF8String(ext);
  return std::find(kMediaKinds.begin(), kMediaKinds.end(), ext) != kMediaKinds.end();
}

// Writes a JSON value indented by two blanks a level: objects' keys in
// ascending byte order (nlohmann::json keeps them sorted), our number text.
void write_indented(std::string& out, const nlohmann::json& v, int depth) {
  // The caller has already written the indentation before the value itself, so depth serves the
  // closing bracket and depth + 1 the members.
  auto indent = [&](int d) { out.append(static_cast<size_t>(2 * d), ' '); };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // An empty object or array stays on one line instead of opening a blank block.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        append_json_escaped(out, it.key());
        out += ": ";
        write_indented(out, it.value(), depth + 1);
      }
      out += "\n";
      indent(depth);
      out += "}";
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ",\n";
        indent(depth + 1);
        write_indented(out, v[i], depth + 1);
      }
      out += "\n";
      indent(depth);
      out += "]";
      return;
    }
    case nlohmann::json::value_t::string:
      append_json_escaped(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    // Signed and unsigned integers are separate types in nlohmann::json, and each is read with its
    // own type so that large unsigned counts keep their value.
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_json_number(out, v.get<double>());
      return;
    // Null ends up here, which is how the null reference of a file is printed.
    default:
      out += "null";
  }
}

nlohmann::json score_json(const score::Score& s) {
  nlohmann::json diff = nlohmann::json::array();
  // The explicit array() makes each entry a two-element list, so a pair cannot be taken for a key
  // and its value.
  for (const auto& entry : s.diff) diff.push_back(nlohmann::json::array({entry.first, entry.second}));
  // Every inner pair starts with a string, which makes nlohmann::json read the braces as an
  // object.
  return {{"char_edits", s.char_edits}, {"diff", diff},          {"identical", s.identical},
          {"wer", s.wer},               {"word_errors", s.word_errors}, {"words", s.words}};
}

// Errors are pooled over all words, not averaged over files: 1 error in 10 words and 9 in 990 give
// 10 of 1,000, or 1%. With no words the rate is 0 instead of a division by zero.
double total_wer(const BenchTotals& t) {
  return t.words == 0 ? 0.0 : static_cast<double>(t.word_errors) * 100.0 / static_cast<double>(t.words);
}

std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Times are added for each file passed in, but the score figures only when there is a Score. A
// file whose reference could not be read therefore counts in files and not in scored.
void add_to_totals(BenchTotals& t, const BenchFile& f) {
  t.files += 1;
  t.audio_seconds += f.audio_seconds;
  t.seconds += f.seconds;
  if (const auto* s = std::get_if<score::Score>(&f.reference)) {
    t.scored += 1;
    t.words += s->words;
    t.word_errors += s->word_errors;
    t.char_edits += s->char_edits;
    if (s->identical) t.identical += 1;
  }
}

// The fingerprint covers the exact text of segments_json, so a change in its key order, spacing or
// number format changes every hash even if the transcript is the same.
std::string transcript_hash(const std::vector<Segment>& segments) {
  const std::string text = segments_json(segments);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two digits a byte, high half first: 0xAF gives "af". The 32 bytes of SHA-256 make 64
  // characters.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string bench_report_json(const BenchSetup& setup, const std::vector<BenchFile>& files,
                              const BenchTotals& totals) {
  nlohmann::json list = nlohmann::json::array();
  for (const BenchFile& f : files) {
    // The speed is audio time over working time: 600 s transcribed in 20 s gives 30.
    nlohmann::json o = {{"audio_s", f.audio_seconds},
                        {"file", f.name},
                        {"seconds", f.seconds},
                        {"transcript_sha256", f.transcript_hash},
                        {"x_real_time", f.audio_seconds / f.seconds}};
    // A file's reference has three states: no key when none was asked for, null when it could not
    // be read, and an object when it was scored.
    if (std::holds_alternative<UnreadableReference>(f.reference)) o["reference"] = nullptr;
    if (const auto* s = std::get_if<score::Score>(&f.reference)) o["reference"] = score_json(*s);
    list.push_back(std::move(o));
  }
  nlohmann::json report = {{"audio_s", totals.audio_seconds},
                           {"backend", setup.backend},
                           {"compiler", setup.compiler},
                           {"encoder", setup.encoder},
                           {"files", list},
                           {"model", setup.model},
                           {"seconds", totals.seconds},
                           {"threads", setup.threads},
                           {"vesmer_cli", setup.version},
                           {"x_real_time", totals.audio_seconds / totals.seconds}};
  // The key is left out when nothing was scored, so a reader can tell that from a score of zero
  // errors.
  if (totals.scored > 0)
    report["reference"] = {{"char_edits", totals.char_edits}, {"files", totals.scored},
                           {"identical", totals.identical},   {"wer", total_wer(totals)},
                           {"word_errors", totals.word_errors}, {"words", totals.words}};
  std::string out;
  write_indented(out, report, 0);
  return out;
}

std::string bench_header(const BenchSetup& s) {
  // The labels from model to threads are padded to nine characters, which puts their values in one
  // column.
  return "vesmer-cli " + s.version + "\nmodel    " + s.model + "\nencoder  " + s.encoder +
         "\nbackend  " + s.backend + "\ncompiler " + s.compiler + "\nthreads  " +
         std::to_string(s.threads) + "\n";
}

std::string bench_row(const BenchFile& f) {
  // Stays empty when no reference was asked for; the other two outcomes each add their own ending.
  std::string suffix;
  if (std::holds_alternative<UnreadableReference>(f.reference)) {
    suffix = "  no reference";
  } else if (const auto* s = std::get_if<score::Score>(&f.reference)) {
    suffix = s->identical ? "  identical"
                          : c_format("  WER %.3f%%, %" PRIu64 " character edit", s->wer, s->char_edits) +
                                plural(s->char_edits);
  }
  // The numbers have fixed widths and the name follows them, so names of different length do not
  // shift the columns.
  return c_format("%9s  %9.2f s  %7.1fx  ", duration_text(f.audio_seconds).c_str(), f.seconds,
                f.audio_seconds / f.seconds) +
         f.name + suffix + "\n";
}

std::string bench_total_line(const BenchTotals& t) {
  // Uses the same widths as bench_row, so the totals stand under the columns of the rows.
  return c_format("%9s  %9.2f s  %7.1fx  all %" PRIu64 " file", duration_text(t.audio_seconds).c_str(),
                t.seconds, t.audio_seconds / t.seconds, t.files) +
         plural(t.files) + "\n";
}

std::string bench_summary_line(const BenchTotals& t) {
  // The caller appends this text to the total line, so an empty string simply adds nothing.
  if (t.scored == 0) return {};
  // When every scored transcript is identical the line stops here, without an error rate. With 2
  // identical of 3 the longer form below is used.
  if (t.identical == t.scored)
    return c_format("%" PRIu64 " of %" PRIu64 " transcripts identical to their references\n", t.scored,
                  t.scored);
  return c_format("%" PRIu64 " of %" PRIu64
                " transcripts identical to their references; WER %.3f%% (%" PRIu64 " of %" PRIu64
                " words), %" PRIu64 " character edit",
                t.identical, t.scored, total_wer(t), t.word_errors, t.words, t.char_edits) +
         plural(t.char_edits) + "\n";
}

// Looks only at the folder's own entries and does not enter subfolders. The order is that of
// readdir, which promises none; bench_file_list sorts the result.
Result<std::vector<fs::path>> collect_media_files(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail("couldn't read " + terminal_text(lossy_utf8(folder.string())) + ": " + os_error_text(errno));
  std::vector<fs::path> found;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or a failure that ends the listing quietly
    // Copied because the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = folder / name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted. A dangling link is
    // passed over, and so is a folder with a name like "talk.mp4".
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_media_name(name)) found.push_back(std::move(path));
  }
  ::closedir(dir);
  return found;
}

Result<std::vector<fs::path>> bench_file_list(const std::vector<std::string>& args) {
  std::vector<fs::path> list;
  for (const std::string& arg : args) {
    struct stat st;
    // A path that does not exist is kept as if it were a file, and is then left to the decoding
    // step. Files named directly are not checked for a media extension.
    if (::stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      list.emplace_back(arg);
      continue;
    }
    auto found = collect_media_files(arg);
    // One folder that cannot be listed, or that holds no media, fails the whole list. run_bench
    // builds the list before it opens the model, so such a mistake shows up before that work.
    if (!found) return fail(found.error());
    std::vector<fs::path>& files = *found;
    if (files.empty()) return fail("no audio or video in " + terminal_text(lossy_utf8(arg)));
    // Sorting is within one folder; the arguments keep the order they were given in. Duplicates
    // stay, so a file named both directly and through its folder is timed twice.
    std::sort(files.begin(), files.end());
    list.insert(list.end(), files.begin(), files.end());
  }
  return list;
}

}  // namespace vesmer::cli
