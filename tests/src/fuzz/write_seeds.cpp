// Seeds for the fuzz targets over stored transcripts, written by the program's own writer, so
// that the reader's fast way through the writer's form is where the changes start from:
// write_seeds DIR adds DIR/json/writer* (a stored transcript, first byte odd) and
// DIR/transcript/writer* (two bytes placing the end of the file's first piece, then the text).
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recent/transcript.h"

namespace fs = std::filesystem;
using namespace vesmer;

namespace {

Transcript meeting(int segments, int stretches) {
  Transcript t;
  t.item = Item{"1700000000000", "/home/a/talk <1>.mp3", "talk <1>.mp3", segments * 2.5, 1700000000, 1.25, 1.0,
                "parakeet-tdt-0.6b-v3", 0, 1234, 1699999999};
  t.peaks = {0, 128, 255, 17};
  const char* words[] = {"Hello", " there", ",", " caf\xc3\xa9", " \"q\"", " a\\b", " \xe2\x80\xa8", " plan."};
  for (int i = 0; i < segments; i++) {
    Segment s;
    // Times in milliseconds, as the program stores them.
    s.start = i * 2500 / 1e3;
    std::string text;
    for (int k = 0; k < 1 + i % 4; k++) {
      const std::string w = words[(i + k) % 4 + (i % 5 == 4 ? 4 : 0)];
      s.words.push_back(Word{(i * 2500 + k * 480) / 1e3, (i * 2500 + k * 480 + 430) / 1e3, w});
      text += w;
    }
    s.end = s.words.back().end;
    s.text = text;
    if (i % 6 != 5) s.speaker = 1 + i % 3;
    t.segments.push_back(s);
  }
  for (int i = 0; i < stretches; i++) t.stretches.push_back(Stretch{i * 0.8, i * 0.8 + 0.75, uint32_t(1 + i % 3)});
  if (stretches) {
    t.names = {"Ann", "", "Bo"};
    t.diarizer = "nemotron-3-diarization";
  }
  return t;
}

void put(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: write_seeds DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  std::vector<Transcript> seeds = {meeting(12, 30), meeting(3, 0), meeting(150, 500)};
  seeds[1].hidden = true;
  seeds[1].segments.push_back(Segment{7.5, 7.5, "", {}, std::nullopt});
  // Times the fast way leaves to the grammar: more digits than it converts, an exponent, a sign.
  seeds[1].segments[0].words[0].start = 1 / 3.0;
  seeds[1].segments[0].end = 1e16;
  seeds[1].segments[1].start = -0.5;
  for (size_t n = 0; n < seeds.size(); n++) {
    const std::string text = *write_transcript(seeds[n]);
    put(out / "json", "writer" + std::to_string(n), "\x01" + text);
    // The first piece ends in the segments' list, in the stretches' list, or holds the whole text.
    std::vector<size_t> ends = {0};
    for (const char* in : {R"("words":[{"start":)", R"(,"end":)"})
      if (size_t at = text.find(in, text.size() / 3); at != std::string::npos) ends.push_back(at + 5);
    if (size_t at = text.find(R"("stretches":[)"); at != std::string::npos) {
      ends.push_back(at + 40);
      ends.push_back(at + 251);
    }
    for (size_t end : ends) {
      const size_t pad = end ? 65536 - end : 0;
      std::string bytes = {char(pad & 0xFF), char(pad >> 8)};
      put(out / "transcript", "writer" + std::to_string(n) + "-" + std::to_string(end), bytes + text);
    }
  }
  return 0;
}
