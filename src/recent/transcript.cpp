#include "recent/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "audio/peaks.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/json_reader.h"
#include "vesmer/json_text.h"
#include "vesmer/transcript_json.h"

namespace vesmer {

namespace fs = std::filesystem;

fs::path transcript_path(const fs::path& data_dir, const std::string& id) {
  return recent_dir(data_dir) / (id + ".json");
}

namespace {

const char* const kItemKeys[] = {"id",          "path",  "name", "duration", "finished", "took",
                                 "transcribed", "model", "fps",  "size",     "modified"};

// A value kept whole until the top-level object ends (the item's keys).
struct Kept {
  enum Kind { Null, Bool, Num, Str, Seq, Map } kind = Null;
  bool b = false;
  JsonReader::Number n;
  std::string s;
};

std::string describe_kept(const Kept& k) {
  switch (k.kind) {
    case Kept::Null: return "null";
    case Kept::Bool: return k.b ? "boolean `true`" : "boolean `false`";
    case Kept::Num: return JsonReader::describe(k.n);
    case Kept::Str: return "string \"" + k.s + "\"";
    case Kept::Seq: return "sequence";
    default: return "map";
  }
}

// What a transcript of `duration` seconds can hold, as the program writes it:
// a word is at least one token, and the decoder gives at most ten tokens per
// 80 ms frame (125 a second); a segment holds at least one word, and speaker
// stretches and names are fewer than segments. One second more for the ends.
uint64_t entries_for(double duration) {
  constexpr double kWordsPerSecond = 125;
  constexpr double kKinds = 4;  // words, segments, stretches, names
  const double seconds = std::isfinite(duration) && duration > 0 ? duration : 0;
  const double n = (seconds + 1) * kWordsPerSecond * kKinds;
  return n >= 1e18 ? UINT64_MAX : static_cast<uint64_t>(n);
}

// A list for the stretches of `bytes` of text: room for as many as that holds in
// the writer's form, made once on huge pages; grown by doubling, a long
// recording's list was moved and faulted in again and again.
std::vector<Stretch> stretch_room(uint64_t bytes, uint64_t most = UINT64_MAX) {
  constexpr size_t kShortest = sizeof(R"({"start":0.0,"end":0.0,"speaker":1},)") - 1;
  std::vector<Stretch> room;
  room.reserve(std::min(bytes / kShortest + 1, most));
  advise_huge_pages(room.data(), room.capacity() * sizeof(Stretch));
  return room;
}

// The records of a list read before, in `list`'s text.
template <class T>
std::vector<T> records_in(std::string_view list) {
  JsonReader reader(list);
  if constexpr (std::is_same_v<T, Stretch>)
    return reader.sequence<Stretch>([&] { return reader.stretch(); }, stretch_room(list.size()));
  else
    return reader.sequence<Segment>([&] { return reader.segment(); });
}

// The stored transcript: one object whose unknown members are kept whole until
// it ends, so the item's keys can be read among them. A file holding more than
// its duration allows is not one the program wrote and is refused as soon as
// that shows, so what is read stays in proportion to the recording.
class TranscriptReader : public JsonReader {
 public:
  explicit TranscriptReader(std::string_view text) : JsonReader(text), text_(text) {}
  // The file read a piece at a time, as far as the reading goes.
  explicit TranscriptReader(FileText& file) : JsonReader(file.text()), file_(&file) {}

  Transcript transcript() {
    open_transcript();
    Transcript t;
    finish([&] { transcript_members(t); }, [&] { end_map(); });
    leave();
    end();
    return t;
  }

  // The segments, read and bounded as transcript() reads them, and nothing after them: the
  // program writes them before the speaker turns, most of a long recording's file.
  std::vector<Segment> segments_ahead() {
    open_transcript();
    bool first = true;
    while (auto key = next_key(first)) {
      colon();
      if (*key == "segments") return sequence<Segment>([&] { return segment(); });
      skip();
    }
    placed([]() -> int { throw missing("segments"); });
    return {};
  }

 private:
  // Past the opening brace, the bound on what may be read set from the duration ahead.
  void open_transcript() {
    const std::string_view ahead = window();
    const std::optional<double> duration = TranscriptReader(ahead).duration_ahead();
    if (!duration && ahead.size() < text_size()) {
      // Members come in any order: a duration not in the window may yet come,
      // and what a file of the largest size read can hold bounds the rest.
      entries_left_ = kMaxTranscriptFile;
      entries_text_ = "more words, segments and speakers than " + std::to_string(entries_left_) +
                      ", what the largest file read can hold";
    } else {
      entries_left_ = entries_for(duration.value_or(0));
      entries_text_ = "more words, segments and speakers than " + std::to_string(entries_left_) +
                      ", what a recording of its duration can hold";
    }
    int c = whitespace();
    if (c < 0) peek_fault("EOF while parsing a value");
    if (c != '{') invalid_type_here("struct Transcript");
    enter();
  }

  // A value of an unknown key at the top level, kept for the item's keys.
  Kept kept() {
    Kept k;
    int c = value_start();
    switch (c) {
      case 'n': step(); ident("ull"); return k;
      case 't': step(); ident("rue"); k.kind = Kept::Bool; k.b = true; return k;
      case 'f': step(); ident("alse"); k.kind = Kept::Bool; return k;
      case '-': step(); k.kind = Kept::Num; k.n = number(false); return k;
      case '"': step(); k.kind = Kept::Str; k.s = string(); return k;
      case '[':
        enter();
        finish([&] {
          bool first = true;
          while (next_element(first)) kept();
        }, [&] { end_seq(); });
        leave();
        k.kind = Kept::Seq;
        return k;
      case '{':
        enter();
        finish([&] {
          bool first = true;
          while (next_key(first)) {
            colon();
            kept();
          }
        }, [&] { end_map(); });
        leave();
        k.kind = Kept::Map;
        return k;
      default:
        if (c >= '0' && c <= '9') {
          k.kind = Kept::Num;
          k.n = number(true);
          return k;
        }
        peek_fault("expected value");
    }
  }


  void transcript_members(Transcript& t) {
    std::optional<std::vector<uint8_t>> peaks;
    std::optional<std::vector<Segment>> segments;
    std::optional<std::vector<std::string>> names;
    std::optional<std::vector<Stretch>> stretches;
    std::optional<std::string> diarizer;
    std::optional<bool> hidden;
    std::vector<std::pair<std::string, Kept>> kept_members;
    bool first = true;
    while (auto key = next_key(first)) {
      const std::string& k = *key;
      if (k == "peaks")
        once<std::vector<uint8_t>>(peaks, "peaks", [&] {
          size_t read = 0;
          return sequence<uint8_t>([&] {
            // The waveform is never written with more levels than this.
            if (read++ == kPeakCount) fault("more than " + std::to_string(kPeakCount) + " peaks");
            return static_cast<uint8_t>(unsigned_value("u8", 255));
          });
        });
      else if (k == "segments")
        once<std::vector<Segment>>(segments, "segments", [&] {
          return written_list<Segment>("segments", segments_at_, {}, [&](bool* as_written) { return segment(as_written); });
        });
      else if (k == "names")
        once<std::vector<std::string>>(names, "names", [&] {
          return sequence<std::string>([&] {
            count_entry();
            return text();
          });
        });
      else if (k == "stretches")
        once<std::vector<Stretch>>(stretches, "stretches", [&] {
          whitespace();
          std::vector<Stretch> room;
          if (!leave_lists_) room = stretch_room(text_size() - std::min<uint64_t>(text_size(), mark().pos), entries_left_);
          return written_list<Stretch>("stretches", stretches_at_, std::move(room),
                                       [&](bool* as_written) { return stretch(as_written); });
        });
      else if (k == "diarizer") once<std::string>(diarizer, "diarizer", [&] { return text(); });
      else if (k == "hidden") once<bool>(hidden, "hidden", [&] { return boolean(); });
      else {
        colon();
        Kept v = kept();
        kept_members.emplace_back(k, std::move(v));
      }
    }
    if (!peaks) throw missing("peaks");
    if (!segments) throw missing("segments");
    t.peaks = std::move(*peaks);
    t.segments = std::move(*segments);
    if (names) t.names = std::move(*names);
    if (stretches) t.stretches = std::move(*stretches);
    if (diarizer) t.diarizer = std::move(*diarizer);
    if (hidden) t.hidden = *hidden;
    t.item = item_of(kept_members);
  }

  // A list of records, each read by `read`, checked as every value is, its place in the text noted
  // (at `at`) with whether the text holds it as the writer writes it; when asked, left there rather
  // than kept a second time. Its runs go to the hook as they are read.
  template <class T, class Read>
  std::vector<T> written_list(std::string_view key, ListAt& at, std::vector<T> list, Read&& read) {
    whitespace();
    const size_t from = mark().pos;
    size_t count = 0, written = 0, bytes = 0;
    std::optional<size_t> run;  // where the run not yet given starts
    size_t run_end = 0;
    bool run_written = true;
    elements([&] {
      const size_t start = mark().pos;
      bool as_written = false;
      T record = read(&as_written);
      count++;
      written += as_written;
      bytes += mark().pos - start;
      if (!leave_lists_) list.push_back(std::move(record));
      if (!runs_) return;
      if (!run) {
        run = start;
        run_written = true;
      }
      run_written = run_written && as_written;
      run_end = mark().pos;
      if (run_end - *run >= kRunBytes) {
        give_run(key, *run, run_end, run_written);
        run.reset();
      }
    });
    if (runs_ && run) give_run(key, *run, run_end, run_written);
    // Every record, a comma between each two and the brackets, as the writer writes them.
    const bool as_written = count && written == count && mark().pos - from == bytes + count + 1;
    at = {from, mark().pos, as_written};
    return list;
  }

  void give_run(std::string_view key, size_t from, size_t to, bool written) {
    const std::string_view text = file_ ? file_->text() : text_;
    if (!(*runs_)(key, text.substr(from, to - from), written)) runs_ = nullptr;
  }

  static bool is_item_key(std::string_view key) {
    return std::find(std::begin(kItemKeys), std::end(kItemKeys), key) != std::end(kItemKeys);
  }

  static Item item_of(const std::vector<std::pair<std::string, Kept>>& kept_members) {
    const auto& kKeys = kItemKeys;
    bool seen[11] = {};
    Item item;
    auto text_of = [](const Kept& v, const char* wanted) {
      if (v.kind != Kept::Str) throw invalid_type(describe_kept(v), wanted);
      return v.s;
    };
    auto f64_of = [](const Kept& v) {
      if (v.kind != Kept::Num) throw invalid_type(describe_kept(v), "f64");
      const Number& n = v.n;
      return n.kind == Number::U64 ? double(n.u) : n.kind == Number::I64 ? double(n.i) : n.f;
    };
    auto u64_of = [](const Kept& v) {
      if (v.kind != Kept::Num) throw invalid_type(describe_kept(v), "u64");
      return unsigned_of(v.n, "u64", UINT64_MAX);
    };
    for (const auto& [key, v] : kept_members) {
      size_t i = 0;
      while (i < 11 && key != kKeys[i]) i++;
      if (i == 11) continue;
      if (seen[i]) throw duplicate(kKeys[i]);
      seen[i] = true;
      switch (i) {
        case 0: item.id = text_of(v, "a string"); break;
        case 1: item.path = fs::path(text_of(v, "path string")); break;
        case 2: item.name = text_of(v, "a string"); break;
        case 3: item.duration = f64_of(v); break;
        case 4: item.finished = u64_of(v); break;
        case 5: item.took = f64_of(v); break;
        case 6: item.transcribed = f64_of(v); break;
        case 7: item.model = text_of(v, "a string"); break;
        case 8: item.fps = f64_of(v); break;
        case 9: item.size = u64_of(v); break;
        case 10: item.modified = u64_of(v); break;
      }
    }
    for (size_t i : {0, 1, 2, 3, 4, 5, 7})
      if (!seen[i]) throw missing(kKeys[i]);
    return item;
  }

  // The top-level "duration" when it is a number, found without keeping
  // anything: none when absent or when the text breaks a rule before it.
  std::optional<double> duration_ahead() {
    try {
      if (whitespace() != '{') return std::nullopt;
      enter();
      bool first = true;
      while (auto key = next_key(first)) {
        colon();
        if (*key == "duration") return whitespace() == '"' ? std::nullopt : std::optional<double>(f64());
        skip();
      }
    } catch (const Fault&) {
    } catch (const ShapeFault&) {
    }
    return std::nullopt;
  }

 public:
  // The eleven item keys from the members ahead, where the program writes them
  // first: none when they are not all there before the text (or a fault) ends.
  std::optional<Item> item_ahead() {
    try {
      if (whitespace() != '{') return std::nullopt;
      enter();
      std::vector<std::pair<std::string, Kept>> kept_members;
      bool first = true;
      while (auto key = next_key(first)) {
        colon();
        if (!is_item_key(*key)) {
          skip();
          continue;
        }
        kept_members.emplace_back(*key, kept());
        if (kept_members.size() == std::size(kItemKeys)) return item_of(kept_members);
      }
    } catch (const Fault&) {
    } catch (const ShapeFault&) {
    }
    return std::nullopt;
  }

  size_t consumed() const { return mark().pos; }
  // The size of the whole text, read or not.
  uint64_t text_size() const { return file_ ? file_->size() : text_.size(); }
  // Where the text holds the segments' and the stretches' lists in the writer's own bytes, when it does.
  ListAt segments_at() const { return segments_at_; }
  ListAt stretches_at() const { return stretches_at_; }
  // The lists are left in the text, not read into the transcript.
  void leave_lists() { leave_lists_ = true; }
  void give_runs(const RunsHook* hook) { runs_ = hook && *hook ? hook : nullptr; }

  // What the lookaheads read: the first kAhead bytes of the text. The program
  // writes the item's members first, far within it (a path is at most 4 KiB);
  // looking further would read all of a large file before its first fault.
  std::string_view window() {
    static constexpr size_t kAhead = 64 << 10;
    if (!file_) return text_.substr(0, kAhead);
    while (file_->text().size() < kAhead && file_->more()) {
    }
    return file_->text().substr(0, kAhead);
  }

 private:
  std::optional<std::string_view> more(size_t have) override {
    if (!file_) return std::nullopt;
    while (file_->text().size() <= have)
      if (!file_->more()) return std::nullopt;
    return file_->text();
  }

  std::string_view text_;
  FileText* file_ = nullptr;
  ListAt segments_at_;
  ListAt stretches_at_;
  bool leave_lists_ = false;
  const RunsHook* runs_ = nullptr;
};

// Whether the text up to where the reader stopped (to the end of the character
// there) is UTF-8: a fault ends the reading, and what lies beyond it is not read.
bool utf8_through(std::string_view text, size_t consumed) {
  size_t end = std::min(consumed, text.size());
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end++;
  return is_valid_utf8(text.substr(0, end));
}

// Reads recent/<id>.json as far as `read` goes: the first fault, a bound exceeded above all,
// ends it without the rest of the file. With `text`, the file's text read goes there, with room
// for `spare` bytes more.
template <class Read>
auto read_stored(const fs::path& data_dir, const std::string& id, Read read, size_t spare = 0,
                 std::string* text = nullptr) -> Result<decltype(read(std::declval<TranscriptReader&>())), Problem> {
  if (!is_recent_id(id)) return fail(unexpected_problem("no such transcript"));
  auto file = FileText::open(transcript_path(data_dir, id), kMaxTranscriptFile, spare);
  if (!file) return fail(make_problem("recent.gone"));
  TranscriptReader reader(*file);
  try {
    auto got = read(reader);
    if (file->error() || !utf8_through(file->text(), reader.consumed())) return fail(make_problem("recent.gone"));
    if (text) *text = file->take();
    return got;
  } catch (const JsonReader::Fault& f) {
    if (file->error() || !utf8_through(file->text(), reader.fault_consumed()))
      return fail(make_problem("recent.gone"));
    return fail(with_detail(make_problem("recent.unreadable"), f.text));
  }
}

}  // namespace

namespace {

Result<Transcript, Problem> parse(std::string_view text, bool fast_paths) {
  try {
    TranscriptReader reader(text);
    if (!fast_paths) reader.grammar_only();
    return reader.transcript();
  } catch (const JsonReader::Fault& f) {
    return fail(with_detail(make_problem("recent.unreadable"), f.text));
  }
}

}  // namespace

Result<Transcript, Problem> parse_transcript(std::string_view text) { return parse(text, true); }

Result<Transcript, Problem> parse_transcript_by_grammar(std::string_view text) { return parse(text, false); }

Result<TranscriptText, Problem> read_transcript_text(const fs::path& data_dir, const std::string& id, size_t spare,
                                                     const RunsHook& runs) {
  std::string text;
  ListAt segments, stretches;
  auto read = read_stored(
      data_dir, id,
      [&](TranscriptReader& r) {
        r.leave_lists();
        r.give_runs(&runs);
        Transcript t = r.transcript();
        segments = r.segments_at();
        stretches = r.stretches_at();
        return t;
      },
      spare, &text);
  if (!read) return fail(std::move(read).error());
  return TranscriptText{std::move(*read), std::move(text), segments, stretches};
}

Result<std::pair<ListAt, ListAt>, Problem> transcript_runs(std::string_view text, const RunsHook& runs) {
  try {
    TranscriptReader reader(text);
    reader.leave_lists();
    reader.give_runs(&runs);
    reader.transcript();
    return std::pair{reader.segments_at(), reader.stretches_at()};
  } catch (const JsonReader::Fault& f) {
    return fail(with_detail(make_problem("recent.unreadable"), f.text));
  }
}

Result<Transcript, Problem> read_transcript(const fs::path& data_dir, const std::string& id) {
  return read_stored(data_dir, id, [](TranscriptReader& r) { return r.transcript(); });
}

Result<std::vector<Segment>, Problem> read_transcript_segments(const fs::path& data_dir, const std::string& id) {
  return read_stored(data_dir, id, [](TranscriptReader& r) { return r.segments_ahead(); });
}

Result<Item, Problem> read_transcript_item(const fs::path& data_dir, const std::string& id) {
  if (!is_recent_id(id)) return fail(unexpected_problem("no such transcript"));
  {
    auto file = FileText::open(transcript_path(data_dir, id), kMaxTranscriptFile);
    if (!file) return fail(make_problem("recent.gone"));
    TranscriptReader ahead(TranscriptReader(*file).window());
    if (auto item = ahead.item_ahead(); item && utf8_through(file->text(), ahead.consumed()))
      return std::move(*item);
  }
  // Not written as the program writes it: read whole, as far as its bounds allow.
  auto read = read_transcript(data_dir, id);
  if (!read) return fail(std::move(read).error());
  return std::move(read->item);
}

namespace {

// append_transcript_members with the segments' list written by `write_segments` (false when a
// text is not UTF-8), and the stretches', when there is one, by `write_stretches`.
template <class WriteSegments, class WriteStretches>
bool append_members(std::string& out, const Transcript& t, bool stretches, WriteSegments&& write_segments,
                    WriteStretches&& write_stretches) {
  JsonMembers m{out};
  append_item_members(m, t.item);
  bool ok = m.ok;
  m.key("peaks");
  append_peaks_json(out, t.peaks);
  m.key("segments");
  ok = write_segments() && ok;
  if (!t.names.empty()) {
    m.key("names");
    out += '[';
    for (size_t i = 0; i < t.names.size(); i++) {
      if (i) out += ',';
      ok = append_json_text(out, t.names[i]) && ok;
    }
    out += ']';
  }
  if (stretches) {
    m.key("stretches");
    write_stretches();
  }
  if (!t.diarizer.empty()) m.text("diarizer", t.diarizer);
  if (t.hidden) {
    m.key("hidden");
    out += "true";
  }
  return m.ok && ok;
}

// Whether a list's text holds no record: "[" and "]" with nothing but blanks between.
bool empty_list(std::string_view list) { return list.find_first_not_of(" \t\n\r", 1) == list.size() - 1; }

// A list in `text` at `at`, written anew a record at a time as `write` writes each, `after_each`
// after each: never the whole list as records.
template <class Read, class Write>
void list_anew(std::string& out, std::string_view text, ListAt at, Read&& read, Write&& write,
               const AfterEach& after_each) {
  JsonReader reader(text.substr(at.from, at.to - at.from));
  bool first = true;
  out += '[';
  reader.elements([&] {
    if (!first) out += ',';
    first = false;
    write(read(reader));
    if (after_each) after_each(out);
  });
  out += ']';
}

// append_members for a transcript read with its lists left in `text` (at their ListAt): each
// written anew from there, or, when `take` is given and the text holds it in the writer's own
// bytes, handed to `take`.
bool append_members_of(std::string& out, std::string_view text, const Transcript& t, ListAt segments, ListAt stretches,
                       const AfterEach& after_each, const std::function<void(ListAt)>& take = {}) {
  bool utf8 = true;
  const bool some_stretches =
      !t.stretches.empty() || (stretches.present() && !empty_list(text.substr(stretches.from, stretches.to - stretches.from)));
  const bool ok = append_members(
      out, t, some_stretches,
      [&] {
        if (take && segments.written) take(segments);
        else if (segments.present())
          list_anew(out, text, segments, [](JsonReader& r) { return r.segment(); },
                    [&](const Segment& x) { utf8 = append_segment_json(out, x) && utf8; }, after_each);
        else return append_segments_json(out, t.segments, after_each);
        return utf8;
      },
      [&] {
        if (take && stretches.written) take(stretches);
        else if (stretches.present())
          list_anew(out, text, stretches, [](JsonReader& r) { return r.stretch(); },
                    [&](const Stretch& x) { append_stretch_json(out, x); }, after_each);
        else append_stretches_json(out, t.stretches, after_each);
      });
  return ok && utf8;
}

// Whether `text` is what write_transcript makes of `t`, the lists the text holds (at their ListAt)
// taken as they stand when they are the writer's own bytes.
bool written_as(std::string_view text, const Transcript& t, ListAt segments, ListAt stretches) {
  constexpr size_t kPiece = 64 << 10;
  std::string out;
  out.reserve(2 * kPiece);
  size_t at = 0;
  // The first difference ends the writing: a list in another form is not written to its end.
  struct Differs {};
  auto compare = [&](std::string& written) {
    if (text.substr(at, written.size()) != written) throw Differs{};
    at += written.size();
    written.clear();
  };
  const AfterEach after_each = [&](std::string& written) {
    if (written.size() >= kPiece) compare(written);
  };
  // What was written so far, then the list's place in the text taken as it stands.
  auto take = [&](ListAt known) {
    compare(out);
    if (at != known.from) throw Differs{};
    at = known.to;
  };
  try {
    out += '{';
    const bool ok = append_members_of(out, text, t, segments, stretches, after_each, take);
    out += '}';
    compare(out);
    return ok && at == text.size();
  } catch (const Differs&) {
    return false;
  }
}

}  // namespace

bool append_transcript_members(std::string& out, const Transcript& t, const AfterEach& after_each) {
  return append_members(
      out, t, !t.stretches.empty(), [&] { return append_segments_json(out, t.segments, after_each); },
      [&] { append_stretches_json(out, t.stretches, after_each); });
}

Result<std::string> write_transcript(const Transcript& t) {
  std::string out = "{";
  if (!append_transcript_members(out, t)) return fail(kInvalidPathText);
  out += '}';
  return out;
}

bool written_as(std::string_view text, const Transcript& t) { return written_as(text, t, {}, {}); }

bool written_as(const TranscriptText& read) { return written_as(read.text, read.transcript, read.segments, read.stretches); }

namespace {

std::string_view list_text(const TranscriptText& read, const ListAt& at) {
  return std::string_view(read.text).substr(at.from, at.to - at.from);
}

}  // namespace

Transcript whole_transcript(TranscriptText&& read) {
  Transcript t = std::move(read.transcript);
  if (read.segments.present()) t.segments = records_in<Segment>(list_text(read, read.segments));
  if (read.stretches.present()) t.stretches = records_in<Stretch>(list_text(read, read.stretches));
  std::string().swap(read.text);
  return t;
}

Anew append_transcript_anew(std::string& out, const TranscriptText& read, size_t most) {
  struct TooLarge {};
  const size_t start = out.size();
  const AfterEach bounded = [&](std::string& written) {
    if (written.size() - start > most) throw TooLarge{};
  };
  // Room for a list of records as arrays written as objects, made once.
  out.reserve(start + std::min<size_t>(most, 5 * read.text.size()) + (64 << 10));
  try {
    const bool ok = append_members_of(out, read.text, read.transcript, read.segments, read.stretches, bounded);
    bounded(out);
    return ok ? Anew::Written : Anew::NotUtf8;
  } catch (const TooLarge&) {
    out.resize(start);
    out.shrink_to_fit();
    return Anew::TooLarge;
  }
}

Result<void, Problem> save_transcript(const fs::path& data_dir, const Transcript& t) {
  if (!is_recent_id(t.item.id)) return fail(unexpected_problem("no such transcript"));
  auto bytes = write_transcript(t);
  if (!bytes) return fail(unexpected_problem(bytes.error()));
  if (auto wrote = write_file_atomic(transcript_path(data_dir, t.item.id), *bytes); !wrote)
    return fail(unexpected_problem(wrote.error()));
  return {};
}

namespace {

bool same_record(const Stretch& a, const Stretch& b) { return a.start == b.start && a.end == b.end && a.speaker == b.speaker; }

bool same_record(const Word& a, const Word& b) { return a.start == b.start && a.end == b.end && a.text == b.text; }

bool same_record(const Segment& a, const Segment& b) {
  return a.start == b.start && a.end == b.end && a.text == b.text && a.speaker == b.speaker &&
         std::equal(a.words.begin(), a.words.end(), b.words.begin(), b.words.end(),
                    [](const Word& x, const Word& y) { return same_record(x, y); });
}

template <class T>
bool same_list(const std::vector<T>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const T& x, const T& y) { return same_record(x, y); });
}

}  // namespace

Result<void, Problem> save_speakers(const fs::path& data_dir, const std::string& id,
                                    const std::vector<Segment>& segments,
                                    const std::vector<std::string>& names,
                                    const std::vector<Stretch>& stretches, bool hidden) {
  return save_speakers(data_dir, id, &segments, names, &stretches, hidden);
}

Result<void, Problem> save_speakers(const fs::path& data_dir, const std::string& id, const std::vector<Segment>* segments,
                                    const std::vector<std::string>& names, const std::vector<Stretch>* stretches,
                                    bool hidden) {
  // Held across read and write, so a concurrent save of the same transcript
  // in this process is never lost.
  auto held = is_recent_id(id) ? lock_file(transcript_path(data_dir, id))
                               : std::unique_lock<std::recursive_mutex>();
  auto read = read_transcript_text(data_dir, id);
  if (!read) return fail(std::move(read).error());
  const TranscriptText& stored = *read;
  auto stored_list = [&]<class T>(const ListAt& at, std::type_identity<T>) {
    return at.present() ? records_in<T>(list_text(stored, at)) : std::vector<T>{};
  };

  // A list that the edit leaves as it was (or that it does not give), stored in the writer's own
  // bytes, is copied as it stands: a rename on the worst case writes none of its 1.39 million
  // stretches anew.
  Transcript t = stored.transcript;
  ListAt keep_segments, keep_stretches;
  if (segments) {
    const std::vector<Segment> stored_segments = stored_list(stored.segments, std::type_identity<Segment>{});
    if (!same_words(stored_segments, *segments)) return fail(unexpected_problem("the speakers don't match the transcript"));
    if (stored.segments.written && same_list(stored_segments, *segments)) keep_segments = stored.segments;
    else t.segments = *segments;
  } else if (stored.segments.written) {
    keep_segments = stored.segments;
  } else {
    t.segments = stored_list(stored.segments, std::type_identity<Segment>{});
  }
  if (!stretches || (stored.stretches.written &&
                     same_list(stored_list(stored.stretches, std::type_identity<Stretch>{}), *stretches))) {
    if (stored.stretches.written) keep_stretches = stored.stretches;
    else t.stretches = stored_list(stored.stretches, std::type_identity<Stretch>{});
  } else {
    t.stretches = *stretches;
  }
  t.names = names;
  t.hidden = hidden;
  std::string out = "{";
  if (!append_members_of(out, stored.text, t, keep_segments, keep_stretches, {},
                         [&](ListAt at) { out += list_text(stored, at); }))
    return fail(unexpected_problem(kInvalidPathText));
  out += '}';
  if (auto wrote = write_file_atomic(transcript_path(data_dir, id), out); !wrote)
    return fail(unexpected_problem(wrote.error()));
  return {};
}

std::pair<std::vector<Word>, std::string> words_and_text(const std::vector<Segment>& segments) {
  std::vector<Word> words;
  std::string text;
  for (size_t i = 0; i < segments.size(); i++) {
    if (i) text += ' ';
    text += segments[i].text;
    words.insert(words.end(), segments[i].words.begin(), segments[i].words.end());
  }
  return {std::move(words), std::move(text)};
}

bool same_words(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  auto [a_words, a_text] = words_and_text(a);
  auto [b_words, b_text] = words_and_text(b);
  bool same = a_words.size() == b_words.size() && a_text == b_text;
  for (size_t i = 0; same && i < a_words.size(); i++)
    same = a_words[i].start == b_words[i].start && a_words[i].end == b_words[i].end && a_words[i].text == b_words[i].text;
  return same;
}


}  // namespace vesmer
