// The stored transcripts of the recent list: opening, forgetting and clearing
// them, and storing the page's speaker edits into one.
#include <unistd.h>

#include <system_error>

#include "audio/playback_wav.h"
#include "commands.h"
#include "recent/store.h"
#include "recent/transcript.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"
#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;

// `open_recent` and `forget_recent`: a stored transcript's id.
struct RecentArgs {
  std::string id;
};

// The stored transcript as its file holds it, and "audio": the cached playback
// copy's path while it is there (the cache may have trimmed it), else null.
Answer open_recent(Call& call) {
  auto args = call.args<RecentArgs>({{"id", &RecentArgs::id}});
  if (!args) return fail(args.error());
  const std::string& id = args->id;
  auto data = call.shell().data_dir();
  if (!data) return fail(no_data_folder());
  // Room for the "audio" member after the file's text.
  constexpr size_t kAudioRoom = 8 << 10;
  // The text goes ahead to the page as the reader checks it, a piece at a time, while the rest
  // is read; the page uses it only with the answer, which a later fault turns into a refusal.
  // Never the file's last byte: a file as written ends with the closing brace that the
  // "audio" member goes before.
  size_t sent = 0;
  bool sending = true;
  auto send = [&](std::string_view text, size_t checked) {
    if (!sending || checked == 0) return;
    size_t end = std::min(checked, text.size()) - 1;
    while (end > sent && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end <= sent) return;
    const std::string_view piece = text.substr(sent, end - sent);
    // A script of text that is not UTF-8 would fail in the page on its own; the read refuses it.
    if (!is_valid_utf8(piece)) {
      sending = false;
      return;
    }
    call.send_ahead(std::string(piece));
    sent = end;
  };
  auto read = read_transcript_text(*data, id, kAudioRoom, send);
  if (!read) return fail(read.error());
  auto audio_dir = call.shell().audio_dir();
  if (!audio_dir) return fail(no_data_folder());

  // A file as the program wrote it is the record already, read and checked: it
  // goes as it stands, what went ahead of it not again. Any other that reads as a
  // transcript is written anew, a record at a time, and what went ahead is dropped;
  // written so it may grow past what the program ever hands the page of its own
  // files, and is then refused.
  std::string out;
  if (!written_as(*read)) {
    sent = 0;
    out += '{';
    switch (append_transcript_anew(out, *read, kMaxTranscriptFile)) {
      case Anew::Written: break;
      case Anew::NotUtf8: return fail(kInvalidPathText);
      case Anew::TooLarge: return fail(make_problem("recent.too_large"));
    }
    std::string().swap(read->text);
  } else if (sent == 0) {
    out = std::move(read->text);
    out.pop_back();  // its closing brace
  } else {
    std::string text = std::move(read->text);
    out.reserve(text.size() - sent + kAudioRoom);
    out.append(text, sent, text.size() - 1 - sent);
  }
  const fs::path audio = cached_audio_path(*audio_dir, id);
  std::error_code ec;
  out += ",\"audio\":";
  if (fs::is_regular_file(audio, ec)) append_json_text(out, lossy_utf8(audio.native()));
  else out += "null";
  out += '}';
  return JsonText{std::move(out), sent > 0};
}

// Drops the item from the list, then its stored file and its playback copy.
Answer forget_recent(Call& call) {
  auto args = call.args<RecentArgs>({{"id", &RecentArgs::id}});
  if (!args) return fail(args.error());
  const std::string& id = args->id;
  auto data = call.shell().data_dir();
  if (!data) return fail(no_data_folder());
  if (auto forgot = forget_recent(*data, id); !forgot) return fail(forgot.error());
  if (auto audio_dir = call.shell().audio_dir()) unlink(cached_audio_path(*audio_dir, id).c_str());
  return Json(nullptr);
}

// Every stored transcript, and the playback copies of the listed ones.
Answer clear_recent(Call& call) {
  auto data = call.shell().data_dir();
  if (!data) return fail(no_data_folder());
  auto audio_dir = call.shell().audio_dir();
  if (!audio_dir) return fail(no_data_folder());
  auto cleared = clear_recent(*data);
  if (!cleared) return fail(cleared.error());
  for (const std::string& id : *cleared) unlink(cached_audio_path(*audio_dir, id).c_str());
  return Json(nullptr);
}

// Stores the page's speakers into the transcript when its words, their times
// and its text are unchanged. Refused while a speaker search runs on it: the
// search writes the whole transcript back when it ends, over any edit.
struct SetSpeakersArgs {
  std::string id;
  std::vector<Segment> segments;
  std::vector<std::string> names;
  std::vector<Stretch> stretches;
  bool hidden = false;
};

Answer set_speakers(Call& call) {
  using A = SetSpeakersArgs;
  auto a = call.args<A>({{"id", &A::id},
                         {"segments", &A::segments},
                         {"names", &A::names},
                         {"stretches", &A::stretches},
                         {"hidden", &A::hidden}});
  if (!a) return fail(a.error());
  auto data = call.shell().data_dir();
  if (!data) return fail(no_data_folder());
  if (!is_recent_id(a->id)) return fail(unexpected_problem("no such transcript"));

  auto held = lock_file(transcript_path(*data, a->id));
  if (is_finding(call.state(), a->id)) return fail(unexpected_problem("the speakers are being found"));
  if (auto saved = save_speakers(*data, a->id, a->segments, a->names, a->stretches, a->hidden); !saved)
    return fail(saved.error());
  return Json(nullptr);
}

}  // namespace vesmer
