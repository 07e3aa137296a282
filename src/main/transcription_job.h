#pragma once
// The work behind the page's `transcribe`: one media file to a stored
// transcript, every step told to the page as a "job" event.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dispatch.h"
#include "recent/store.h"

namespace vesmer {

// Runs on a blocking-pool thread; its outcome reaches the page only as the
// last "job" event ("done", "stopped" or "error").
void transcription_job(App& app, uint32_t id, const std::string& path);

// A new transcript id: the milliseconds since 1970 in decimal, above every id
// this process gave before and naming no stored transcript, cached audio or
// claim yet; claimed in the data folder's recent store for as long as `claim`
// lives, so that another program on the same folder never makes it too.
struct NewTranscriptId {
  std::string id;
  TranscriptClaim claim;
};
NewTranscriptId new_transcript_id(const std::optional<std::filesystem::path>& data_dir,
                                  const std::optional<std::filesystem::path>& audio_dir);

}  // namespace vesmer
