// One file's transcription in the console program: all on the calling thread,
// the engine handing each chunk to the handler here.
#include <algorithm>
#include <cstdio>

#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "transcribe/chunk_run.h"
#include "transcribe/engine.h"
#include "vesmer/c_numbers.h"

namespace vesmer::cli {

namespace {

struct RunState {
  ChunkRun run;
  std::optional<std::string> error;
  std::vector<ChunkStat> chunks;
  const std::string& name;
  bool show;
};

void show_fraction(const RunState& st) {
  progress_line(st.name + ": transcribing " + c_format("%.0f", st.run.fraction * 100.0) + "%");
}

ChunkStat chunk_stat(const ChunkRun& run, const Chunk& chunk, const ChunkAdded& added) {
  return {(double)chunk.start / run.rate, (double)chunk.end / run.rate, added.words,
          (uint32_t)std::max<int32_t>(chunk.retries, 0)};
}

bool on_chunk(RunState& st, const Chunk& chunk) {
  // The console run never stops on its own: a repeated chunk waits for the rebuild.
  if (!keep_chunk(st.run, chunk)) return false;
  auto added = push_chunk(st.run, chunk, chunk.last);
  if (!added) {
    st.error = std::move(added).error();
    return true;
  }
  st.chunks.push_back(chunk_stat(st.run, chunk, *added));
  if (st.show) show_fraction(st);
  return false;
}

}  // namespace

Result<FileRun> transcribe_samples(vs_session* session, const vs_model* model,
                                   const std::vector<float>& samples, const std::string& name,
                                   bool show, SpeakerSource* speakers) {
  RunState st{new_chunk_run(model, samples, speakers), std::nullopt, {}, name, show};
  auto result = run_transcription(session, samples,
                                  [&](const Chunk& chunk) { return on_chunk(st, chunk); });
  if (!result) return fail(result.error());
  if (st.error) return fail(*st.error);
  // A rebuilt run lists its chunks again, in index order.
  if (st.run.repeated) st.chunks.clear();
  auto rest = settle_chunks(st.run, true, [&](const Chunk& chunk, const ChunkAdded& added) {
    st.chunks.push_back(chunk_stat(st.run, chunk, added));
  });
  if (!rest) return fail(rest.error());
  if (*rest) {
    if (show) show_fraction(st);
    st.run.segments.push_back(std::move(**rest));
  }
  if (st.run.speakers) {
    if (auto finished = finish_speakers(std::move(*st.run.speakers), samples); !finished)
      return fail(finished.error());
  }
  return FileRun{std::move(st.run.segments), std::move(st.chunks)};
}

}  // namespace vesmer::cli
