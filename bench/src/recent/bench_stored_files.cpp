// Reading the recent store's files at and past what the program writes: the
// time, and the peak memory of a process that does nothing but the read (each
// read runs in a child of its own; "peak_MB" is its largest resident set).
//
//   build/bench/src/recent/bench_stored_files
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "recent/store.h"
#include "vesmer/files.h"

namespace fs = std::filesystem;
using namespace vesmer;

namespace {

fs::path data_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/vs-bench-recent-XXXXXX";
    fs::path d = mkdtemp(tmpl);
    fs::create_directories(d / "recent");
    return d;
  }();
  return dir;
}

// The files go with the process (children leave by _exit, which runs no destructor).
struct RemoveAtExit {
  RemoveAtExit() { data_dir(); }  // made first, so it is still there at exit
  ~RemoveAtExit() {
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
  }
} remove_at_exit;

const char* kItem = R"("path":"/m/a.wav","name":"a.wav","finished":2,"took":0.5,"model":"m")";

// recent/<id>.json of `duration` seconds holding `words` words of `text`,
// written in pieces so the writer never holds the file.
void write_transcript_file(const std::string& id, double duration, size_t words, const std::string& text) {
  std::ofstream out(transcript_path(data_dir(), id), std::ios::binary);
  out << "{\"id\":\"" << id << "\"," << kItem << ",\"duration\":" << duration
      << ",\"peaks\":[],\"segments\":[[0," << duration << ",\"\",[";
  std::string chunk;
  for (size_t i = 0; i < words; i++) {
    chunk += (i ? ",[0,0,\"" : "[0,0,\"") + text + "\"]";
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk << "]]]}";
}

// The worst case the program stores, written by its own writer: 3 hours of the
// tiny model's words (120,000 in 17,671 segments) and a change of speaker every
// 5.5 to 10 ms (1.39 million stretches), 71 MB.
const std::string kWorstId = "1765000000002";
void write_worst_case() {
  constexpr double kLength = 3 * 3600.0;
  std::mt19937 rng(7);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto ms = [](double t) { return std::round(t * 1000) / 1000; };
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 3000; i++) {
    std::string w;
    for (int k = 0, n = 4 + int(rng() % 8); k < n; k++) w += (k % 2 ? "aeiouy" : "bcdfghjklmnprstvwz")[rng() % (k % 2 ? 6 : 18)];
    vocabulary.push_back(w);
  }
  Transcript t;
  t.item = Item{kWorstId, "/m/worst.wav", "worst.wav", kLength, 1765000000, 500, 480, "parakeet-tdt-0.6b-v3", 0, 1, 1};
  for (int i = 0; i < 2400; i++) t.peaks.push_back(uint8_t(60 + rng() % 171));
  const double per_word = kLength / 120000;
  double at = 1;
  for (size_t left = 120000; left > 0;) {
    const size_t n = std::min(left, size_t(1 + std::exponential_distribution<double>(1 / 6.75)(rng)));
    left -= n;
    Segment seg{ms(at), 0, "", {}, uint32_t(1 + rng() % 5)};
    for (size_t k = 0; k < n; k++) {
      const double d = per_word * uniform(0.5, 1.1);
      seg.words.push_back(Word{ms(at), ms(at + d * 0.9), vocabulary[rng() % vocabulary.size()]});
      seg.text += (k ? " " : "") + seg.words.back().text;
      at += d;
    }
    seg.text += '.';
    seg.end = seg.words.back().end;
    t.segments.push_back(std::move(seg));
  }
  uint32_t speaker = 1;
  for (double from = 0; from < kLength;) {
    const double to = std::min(kLength, from + uniform(0.0055, 0.010));
    t.stretches.push_back(Stretch{ms(from), ms(to), speaker});
    speaker = 1 + (speaker + rng() % 4) % 5;
    from = to;
  }
  t.diarizer = "nemotron-3-diarization";
  std::ofstream(transcript_path(data_dir(), kWorstId), std::ios::binary) << *write_transcript(t);
}

// An index of `items` items in a data folder of its own.
fs::path index_folder(size_t items) {
  const fs::path dir = data_dir() / std::to_string(items);
  fs::create_directories(recent_dir(dir));
  std::vector<Item> list;
  for (size_t i = 0; i < items; i++)
    list.push_back(Item{std::to_string(i + 1), "/m/" + std::to_string(i) + ".wav", std::to_string(i) + ".wav",
                        60, 1, 1, 1, "m", 0, 1, 1});
  std::ofstream(recent_dir(dir) / "index.json", std::ios::binary) << *recent_index_text(list);
  return dir;
}

// Runs `read` in a child; the child's peak resident set in MB.
double peak_mb_of(const std::function<void()>& read) {
  pid_t pid = fork();
  if (pid == 0) {
    read();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss / 1024.0;
}

void run(benchmark::State& state, const std::function<void()>& read) {
  double peak = 0;
  for (auto _ : state) peak = std::max(peak, peak_mb_of(read));
  state.counters["peak_MB"] = peak;
}

// A transcript of an hour at the most words its duration allows, one of ten
// minutes as speech gives it (3 words a second), and the hostile file of the
// audit, kept under the reader's 256 MiB cap: 25 million empty words claiming
// 1.5 s (225 MB).
void BM_TranscriptHourAtItsCap(benchmark::State& state) {
  static bool made = (write_transcript_file("1", 3600, 3601 * 500 - 1, "w"), true);
  (void)made;
  run(state, [] { benchmark::DoNotOptimize(read_transcript(data_dir(), "1")); });
}
void BM_TranscriptTenMinutesOfSpeech(benchmark::State& state) {
  static bool made = (write_transcript_file("2", 600, 1800, "word"), true);
  (void)made;
  run(state, [] { benchmark::DoNotOptimize(read_transcript(data_dir(), "2")); });
}
void BM_TranscriptHostile225MB(benchmark::State& state) {
  static bool made = (write_transcript_file("3", 1.5, 25000000, ""), true);
  (void)made;
  run(state, [] {
    auto t = read_transcript(data_dir(), "3");
    if (t) std::abort();  // must be refused
  });
}
// The worst case as open_recent reads it: read with every check, with its text
// kept; then the comparison with what the writer makes of what was read.
void BM_TranscriptWorstCaseRead(benchmark::State& state) {
  static bool made = (write_worst_case(), true);
  (void)made;
  run(state, [] {
    if (!read_transcript_text(data_dir(), kWorstId)) std::abort();
  });
}
void BM_TranscriptWorstCaseWrittenAs(benchmark::State& state) {
  static bool made = (write_worst_case(), true);
  (void)made;
  auto read = read_transcript_text(data_dir(), kWorstId);
  if (!read) std::abort();
  for (auto _ : state)
    if (!written_as(*read)) std::abort();  // the writer's own bytes, as open_recent compares them
}
// A speaker renamed on the worst case, as set_speakers stores it: the stored file read and
// checked, its words compared with the page's, and written anew beside it and put in its place.
void BM_SaveSpeakersWorstCase(benchmark::State& state) {
  static bool made = (write_worst_case(), true);
  (void)made;
  auto read = read_transcript(data_dir(), kWorstId);
  if (!read) std::abort();
  int n = 0;
  for (auto _ : state) {
    const std::vector<std::string> names = {"Renamed " + std::to_string(n++)};
    if (!save_speakers(data_dir(), kWorstId, read->segments, names, read->stretches, false)) std::abort();
  }
}
// A file within its bound but not in the writer's own form, as open_recent takes it: 14,000
// segments of 2,000 words written as arrays (250 MB), read, found not as written, and answered in
// the writer's form.
void write_other_form() {
  std::ofstream out(transcript_path(data_dir(), "4"), std::ios::binary);
  out << "{\"id\":\"4\"," << kItem << ",\"duration\":60000,\"peaks\":[],\"segments\":[";
  std::string chunk;
  for (int s = 0; s < 14000; s++) {
    chunk += s ? ",[0,0,\"\",[" : "[0,0,\"\",[";
    for (int w = 0; w < 2000; w++) chunk += w ? ",[0,0,\"\"]" : "[0,0,\"\"]";
    chunk += "]]";
    out << chunk;
    chunk.clear();
  }
  out << "]}";
}
void BM_TranscriptAnotherForm250MB(benchmark::State& state) {
  static bool made = (write_other_form(), true);
  (void)made;
  run(state, [] {
    auto read = read_transcript_text(data_dir(), "4");
    if (!read || written_as(*read)) std::abort();
    std::string out = "{";
    if (append_transcript_anew(out, *read, kMaxTranscriptFile) != Anew::TooLarge) std::abort();
  });
}
void BM_IndexOfFifty(benchmark::State& state) {
  static const fs::path dir = index_folder(50);
  run(state, [] { benchmark::DoNotOptimize(try_read_recent_index(dir)); });
}
void BM_IndexOf60000(benchmark::State& state) {
  static const fs::path dir = index_folder(60000);
  run(state, [] {
    if (try_read_recent_index(dir)) std::abort();  // must be refused
  });
}

BENCHMARK(BM_TranscriptHourAtItsCap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TranscriptTenMinutesOfSpeech)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranscriptHostile225MB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TranscriptWorstCaseRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranscriptWorstCaseWrittenAs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveSpeakersWorstCase)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TranscriptAnotherForm250MB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IndexOfFifty)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexOf60000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
