// Fuzz target: a stored transcript as the program reads it for the page, a piece of the file at a
// time (read_transcript_text). The first two bytes place the end of the file's first piece: that
// many spaces go before the text, so that the piece ends that far short of 64 KiB into it (none:
// the text alone, in one piece). What is read is what the grammar alone reads of the whole text,
// value for value and fault for fault; its lists left in the text are those read; it is known as
// the writer's own exactly when it is the writer's text of what was read; and written anew from
// the text it is that text.
#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recent/index.h"
#include "recent/transcript.h"
#include "same_transcript.h"
#include "scratch.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = vesmer::fuzz::scratch_data_dir("vs-fuzz-transcript");
  if (size < 2) return 0;
  const size_t pad = data[0] | size_t{data[1]} << 8;
  std::string text(pad, ' ');
  text.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  {
    // A new file each time: ext4 writes out a file cut to nothing at once, and the run waits on the disk.
    fs::remove(vesmer::transcript_path(dir, "1"));
    std::ofstream out(vesmer::transcript_path(dir, "1"), std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
  }
  auto read = vesmer::read_transcript_text(dir, "1");
  // Not UTF-8 as far as it was read: the grammar's reading of it is not the program's.
  if (!read && read.error().key == "recent.gone") return 0;
  const auto grammar = vesmer::parse_transcript_by_grammar(text);
  if (!read) {
    vesmer::fuzz::agree("read a piece at a time", vesmer::fail(read.error()), grammar, text);
    return 0;
  }
  if (read->text != text) vesmer::fuzz::disagree("the text read is not the file's", text);
  const bool known = vesmer::written_as(*read);
  std::string anew;
  const auto made = vesmer::append_transcript_anew(anew, *read, size_t{1} << 30);
  const vesmer::Transcript whole = vesmer::whole_transcript(std::move(*read));
  vesmer::fuzz::agree("read a piece at a time", whole, grammar, text);
  auto written = vesmer::write_transcript(whole);
  if (!written) vesmer::fuzz::disagree("a transcript read as UTF-8 is not written", text);
  if (known != (*written == text)) vesmer::fuzz::disagree("known as the writer's own wrongly", text);
  if (made != vesmer::Anew::Written || "{" + anew + "}" != *written)
    vesmer::fuzz::disagree("written anew from the text, it is not the writer's text of it", text);
  return 0;
}
