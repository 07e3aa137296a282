/*
 * Turns the argument list into one command's run. run_cli answers help and version itself, hands
 * models and download over before any option is parsed, and sends the rest through parse_options,
 * whose record then drives either the benchmark or the transcription. Failures travel back as text
 * in the Result and are not printed here. The name comparisons fold ASCII letters only and also
 * serve the model lookup and the download command.
 */
#include "bin/vesmer-cli/cli.h"

#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "format/dispatch.h"
#include "transcribe/engine.h"
#include "vesmer/version.h"
#include "vesmer/text.h"

namespace vesmer::cli {

const std::string_view kUsage = R"USAGE(usage: vesmer-cli [options] FILE...        transcribe
       vesmer-cli bench [options] PATH...  time a transcription
       vesmer-cli models                   list the models, here and in use
       vesmer-cli download [--cpu] [--to DIR] MODEL
                                           download a model
FILE is audio or video; one goes to stdout, several each beside its file.
PATH is a file or a folder of them.

  -m, --model MODEL   name (see vesmer-cli models) or .vsf file
                      (default: the app's)
  -f, --format F      txt, md, srt, vtt or json (txt); or --txt, --md, ...
      --times         each sentence's start time, in txt and md
      --speakers      who said what: each turn named, Speaker 1 and on
      --diarizer FILE the diarizer's .vsf for --speakers (and says it)
  -o, --output PATH   write to PATH; with several files, into folder PATH
  -t, --threads N     threads (default: one per core)
      --cpu           on a Mac, the CPU instead of the Neural Engine; with
                      download, the model for any CPU
      --to DIR        with download, into DIR, apart from the app's models
                      (which the app may delete: Korrisvale keeps its own)
  -q, --quiet         no progress

bench takes -m, -t, -q, --cpu and:
      --json          results as JSON, with each transcript's SHA-256
      --ref DIR       score each against DIR/NAME.txt (word error rate and
                      character edits)
)USAGE";

namespace {

// A signed 32-bit decimal: an optional sign, then ASCII digits only.
std::optional<int32_t> parse_i32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checked after one sign is taken off, so "+-5" fails here; from_chars alone would read the "-5"
  // left once the plus is dropped.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading minus but not a plus, so "+8" has to become "8" first.
  if (text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here too: 2147483648 does not fit, so the caller gets no value instead of a
  // wrapped one.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower_unicode(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

}  // namespace

Result<CliOptions> parse_options(const std::vector<std::string>& args, bool bench) {
  CliOptions o;
  o.threads = thread_count();
  size_t i = 0;
  // Moves i onto the value, so the loop's own ++i then steps past it. Whatever comes next is
  // taken, even if it looks like an option: "-o -q" makes "-q" the output path.
  auto value = [&](const std::string&) -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto needs_value = [&] { return fail(terminal_text(lossy_utf8(a)) + " needs a value"); };
    if (a == "-m" || a == "--model") {
      auto v = value(a);
      if (!v) return needs_value();
      o.model = *v;
    } else if (a == "-f" || a == "--format") {
      auto v = value(a);
      if (!v) return needs_value();
      o.format = lower_unicode(*v);
    } else if (a == "--txt" || a == "--md" || a == "--srt" || a == "--vtt" || a == "--json") {
      // Dropping the two dashes leaves the format's name, "--srt" giving "srt". The last format
      // option on the line wins.
      o.format = a.substr(2);
    } else if (a == "--times") {
      o.times = true;
    } else if (a == "--speakers") {
      o.speakers = true;
    } else if (a == "--diarizer") {
      auto v = value(a);
      if (!v) return needs_value();
      o.diarizer = std::filesystem::path(*v);
      // Naming a diarizer file turns speakers on by itself, so --speakers need not be given as
      // well.
      o.speakers = true;
    } else if (a == "-o" || a == "--output") {
      auto v = value(a);
      if (!v) return needs_value();
      o.output = std::filesystem::path(*v);
    } else if (a == "-t" || a == "--threads") {
      std::string option = a;
      auto v = value(a);
      if (!v) return needs_value();
      auto n = parse_i32(*v);
      if (!n) return fail(option + " needs a number");
      // parse_i32 lets zero and negative numbers through, so capped_threads sees them as typed.
      o.threads = capped_threads(*n);
    } else if (a == "--cpu") {
      o.cpu = true;
    } else if (a == "-q" || a == "--quiet") {
      // Outside bench, --ref fails the next test and ends up reported as an unknown option.
      o.quiet = true;
    } else if (bench && a == "--ref") {
      auto v = value(a);
      if (!v) return needs_value();
      // Has to come before the test for a leading dash, which would otherwise call a lone "-" an
      // unknown option.
      o.ref_dir = std::filesystem::path(*v);
    } else if (a == "-") {
      return fail("reads files, not standard input");
    } else if (!a.empty() && a[0] == '-') {
      return fail("no option " + terminal_text(lossy_utf8(a)) + "\n" + std::string(kUsage));
    } else {
      o.files.push_back(a);
    }
  }
  // Checked once the loop is done, so only the final format counts: "-f foo --txt" passes.
  if (!is_format(o.format))
    return fail("no format " + terminal_text(lossy_utf8(o.format)) + ": txt, md, srt, vtt or json");
  if (o.files.empty()) return fail("no files given\n" + std::string(kUsage));
  return o;
}

CliResult run_cli(const std::vector<std::string>& args) {
  auto print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  // The empty test comes first because args[0] is read right after it. Help is recognised only as
  // the first argument; a later "-h" reaches parse_options and is refused.
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    print(kUsage);
    return 0;
  }
  if (args[0] == "--version") {
    print(std::string("vesmer-cli ") + kVersion + "\n");
    return 0;
  }
  // Command words are matched before file names, so a file called "models" in first place has to
  // be written as "./models".
  if (args[0] == "models") return list_models();
  if (args[0] == "download")
    return download_command(std::vector<std::string>(args.begin() + 1, args.end()));
  bool bench = args[0] == "bench";
  // The word "bench" is cut off first, or it would be taken as a file to time.
  auto parsed = parse_options(bench ? std::vector<std::string>(args.begin() + 1, args.end()) : args,
                              bench);
  if (!parsed) return fail(parsed.error());
  return bench ? run_bench(*parsed) : transcribe_files(*parsed);
}

std::string duration_text(double seconds) {
  // Rounding comes before the split into fields, so 59.6 becomes 60 and reads "1:00", not "0:60".
  // 3725.4 becomes 3725 and reads "1:02:05".
  double r = std::round(seconds);
  // Casting NaN, a negative or a too large double to uint64_t is undefined, so these are caught
  // first: NaN and negatives give 0, huge values the maximum.
  uint64_t s = (std::isnan(r) || r < 0) ? 0 : (r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r));
  char buf[64];
  if (s < 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  return buf;
}

bool ascii_equal_nocase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = text[i];
    // Only text is folded, so an upper-case letter in lower could never match. Bytes outside ASCII
    // must be identical.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_diarizer_name(std::string_view text) {
  return ascii_equal_nocase(text, diarizer_model().name);
}

}  // namespace vesmer::cli
