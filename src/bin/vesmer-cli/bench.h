#pragma once
// The bench command's records, its transcript fingerprint and its two reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "score/score.h"
#include "vesmer/result.h"
#include "vesmer/transcript_json.h"
#include "vesmer/transcript_types.h"

namespace vesmer::cli {

struct BenchSetup {
  std::string version;
  std::string model;
  std::string encoder;
  std::string backend;
  std::string compiler;
  int32_t threads = 0;
};

struct NoReference {};
struct UnreadableReference {};
using ReferenceOutcome = std::variant<NoReference, UnreadableReference, score::Score>;

struct BenchFile {
  std::string name;
  double audio_seconds = 0;
  double seconds = 0;
  std::string transcript_hash;
  ReferenceOutcome reference;
};

struct BenchTotals {
  uint64_t files = 0;
  double audio_seconds = 0;
  double seconds = 0;
  uint64_t scored = 0;
  uint64_t identical = 0;
  uint64_t words = 0;
  uint64_t word_errors = 0;
  uint64_t char_edits = 0;
};

// Adds one timed file to the totals.
void add_to_totals(BenchTotals& totals, const BenchFile& file);

// The SHA-256 in hex of the segments' compact JSON (segments_json).
std::string transcript_hash(const std::vector<Segment>& segments);

// The JSON report, without the final line feed.
std::string bench_report_json(const BenchSetup& setup, const std::vector<BenchFile>& files,
                              const BenchTotals& totals);

// The text report's lines, each ending in a line feed.
std::string bench_header(const BenchSetup& setup);
std::string bench_row(const BenchFile& file);
std::string bench_total_line(const BenchTotals& totals);
// Empty when no file was scored.
std::string bench_summary_line(const BenchTotals& totals);

// The media files directly in a folder, in listing order; the error text of
// a folder that cannot be listed.
Result<std::vector<std::filesystem::path>> collect_media_files(const std::filesystem::path& folder);

// The bench's file list: named files as they are, folders as their sorted media files.
Result<std::vector<std::filesystem::path>> bench_file_list(const std::vector<std::string>& args);

}  // namespace vesmer::cli
