#pragma once
// Stored transcripts: recent/<id>.json, one whole transcript per file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recent/index.h"
#include "strings/problem.h"
#include "vesmer/result.h"
#include "vesmer/transcript_json.h"
#include "vesmer/transcript_types.h"

namespace vesmer {

struct Transcript {
  Item item;
  std::vector<uint8_t> peaks;
  std::vector<Segment> segments;
  std::vector<std::string> names;  // speaker 1's name first; empty = no name
  std::vector<Stretch> stretches;
  std::string diarizer;  // the speaker model run over it; empty when none
  bool hidden = false;   // hides the speakers
};

// Reads recent/<id>.json. Problems: "problem.unexpected" / "no such transcript"
// for an id that is not 1 to 24 digits, "recent.gone" when the file cannot be
// read as UTF-8, "recent.unreadable" with the fault and its line and column.
Result<Transcript, Problem> read_transcript(const std::filesystem::path& data_dir,
                                            const std::string& id);

// The segments of recent/<id>.json, with read_transcript's problems for what is read: the
// members written after them (the speaker turns above all) are not read.
Result<std::vector<Segment>, Problem> read_transcript_segments(const std::filesystem::path& data_dir,
                                                               const std::string& id);

// Where a text holds a list: its bytes from `from` to `to`, and whether they are the writer's own.
struct ListAt {
  size_t from = 0;
  size_t to = 0;
  bool written = false;
  bool present() const { return from != to; }
};

// read_transcript, with the file's text as read; it has room for `spare` bytes
// more, for a caller that appends to it. The segments and stretches are checked
// and left in the text, not read into the transcript: a caller that sends the
// text as it stands never needs them twice, and one that writes it anew takes
// them a record at a time.
struct TranscriptText {
  Transcript transcript;  // without the lists left in the text
  std::string text;
  ListAt segments;  // not present when the file has none
  ListAt stretches;
};
// Where read_transcript_text's lists go as they are checked: runs of a list's records, each about
// kRunBytes of whole records and the commas between them, the last of a list what is left of it.
// `key` is the list's ("segments" or "stretches"); `written` says that every record of the run is
// as the writer writes it. Runs are cut by the text alone: the same text gives the same runs. The
// hook answers whether to go on; after false no more runs come. A fault found later still fails
// the read.
inline constexpr size_t kRunBytes = 64 << 10;
using RunsHook = std::function<bool(std::string_view key, std::string_view records, bool written)>;
Result<TranscriptText, Problem> read_transcript_text(const std::filesystem::path& data_dir, const std::string& id,
                                                     size_t spare = 0, const RunsHook& runs = {});
// The runs of a stored transcript's text, as read_transcript_text gives them, and where its lists
// are (segments, stretches); the Problem is "recent.unreadable".
Result<std::pair<ListAt, ListAt>, Problem> transcript_runs(std::string_view text, const RunsHook& runs);

// The item of recent/<id>.json, read from its first members where the program
// writes them, without the rest of the file; a file not written so is read
// whole (read_transcript) for it.
Result<Item, Problem> read_transcript_item(const std::filesystem::path& data_dir, const std::string& id);

// Parses a stored transcript's text; the Problem is "recent.unreadable".
Result<Transcript, Problem> parse_transcript(std::string_view text);
// The same, every record read by the grammar alone (JsonReader::grammar_only): the reference
// the reader's fast way through the writer's own form is checked against.
Result<Transcript, Problem> parse_transcript_by_grammar(std::string_view text);

// The file's bytes; fails when a text (the media path) is not valid UTF-8.
Result<std::string> write_transcript(const Transcript& transcript);
// Its members without the braces, appended to `out`; false when a text is not
// valid UTF-8. `after_each` as for the lists of segments and stretches.
bool append_transcript_members(std::string& out, const Transcript& transcript, const AfterEach& after_each = {});

// Whether `text` is byte for byte what write_transcript makes of `transcript`:
// the file as the program wrote it. Compared a piece at a time as it is
// written, without the whole text made again.
bool written_as(std::string_view text, const Transcript& transcript);
// The same for a transcript as read with its text, its stretches' list taken as
// the reader found it.
bool written_as(const TranscriptText& read);
// The transcript with every segment and stretch, those left in the text read from there; the text is let go.
Transcript whole_transcript(TranscriptText&& read);
// The transcript as read written anew in the writer's form, its members without the braces
// appended to `out`, the lists a record at a time from the text: no more than `most` bytes,
// else `out` is left as it was. NotUtf8 when a text is not valid UTF-8 (written with U+FFFD).
enum class Anew { Written, NotUtf8, TooLarge };
Anew append_transcript_anew(std::string& out, const TranscriptText& read, size_t most);

// Rewrites recent/<id>.json (the folder is not created); the index is untouched.
Result<void, Problem> save_transcript(const std::filesystem::path& data_dir,
                                      const Transcript& transcript);

// Stores edited speakers of a stored transcript when the words, their times and
// the joined text are unchanged.
Result<void, Problem> save_speakers(const std::filesystem::path& data_dir, const std::string& id,
                                    const std::vector<Segment>& segments,
                                    const std::vector<std::string>& names,
                                    const std::vector<Stretch>& stretches, bool hidden);
// The same with a list not given (null): it stays as stored.
Result<void, Problem> save_speakers(const std::filesystem::path& data_dir, const std::string& id,
                                    const std::vector<Segment>* segments, const std::vector<std::string>& names,
                                    const std::vector<Stretch>* stretches, bool hidden);

// Every word of every segment in order, and the segment texts joined by one space.
std::pair<std::vector<Word>, std::string> words_and_text(const std::vector<Segment>& segments);

// Whether two segment lists hold the same words (text, start and end, in order)
// and, joined by single spaces, the same text: only where segments end and who
// speaks may differ.
bool same_words(const std::vector<Segment>& a, const std::vector<Segment>& b);


std::filesystem::path transcript_path(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace vesmer
