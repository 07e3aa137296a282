// The stored transcripts of the recent list: opening, forgetting and clearing
// them, and storing the page's speaker edits into one.
#include <unistd.h>

#include <initializer_list>
#include <map>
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

namespace {

// open_recent's reply: a JSON array written one part a line, so that the page reads a long
// transcript a part at a time. Each part is an object: first runs of the lists' records,
// {"segments":[...]} and {"stretches":[...]} in order, then the rest of the transcript with those
// lists empty, and "audio". The page makes of it the transcript whole, each part's lists added to
// the lists of the parts before it and its other members set.
class Parts {
 public:
  // With `ahead`, the parts go ahead of the answer as they come, about a MiB at a time.
  explicit Parts(const Call* ahead) : ahead_(ahead) {}

  void run(std::string_view key, std::string_view records) {
    next();
    text_ += "{\"";
    text_ += key;
    text_ += "\":[";
    text_ += records;
    text_ += "]}";
    if (ahead_ && text_.size() >= kAheadBytes) {
      ahead_->send_ahead(std::move(text_));
      text_.clear();
      sent_ = true;
    }
  }

  // The transcript's text `whole`, in the writer's form, without its lists at `lists` and its
  // closing brace, then "audio"; the last part.
  void rest(std::string_view whole, std::initializer_list<ListAt> lists, const std::string& audio) {
    next();
    size_t at = 0;
    for (const ListAt& list : lists) {
      if (!list.present()) continue;
      text_.append(whole, at, list.from - at);
      text_ += "[]";
      at = list.to;
    }
    text_.append(whole, at, whole.size() - 1 - at);
    text_ += ",\"audio\":";
    text_ += audio;
    text_ += "}\n]";
  }

  bool sent() const { return sent_; }
  std::string take() { return std::move(text_); }

 private:
  void next() {
    text_ += first_ ? "[\n" : "\n,";
    first_ = false;
  }

  static constexpr size_t kAheadBytes = size_t{1} << 20;
  const Call* ahead_;
  std::string text_;
  bool first_ = true;
  bool sent_ = false;
};

}  // namespace

// The stored transcript as its file holds it, and "audio": the cached playback copy's path while
// it is there (the cache may have trimmed it), else null; in parts (Parts).
Answer open_recent(Call& call) {
  auto args = call.args<RecentArgs>({{"id", &RecentArgs::id}});
  if (!args) return fail(args.error());
  const std::string& id = args->id;
  auto data = call.shell().data_dir();
  if (!data) return fail(no_data_folder());
  auto audio_dir = call.shell().audio_dir();
  if (!audio_dir) return fail(no_data_folder());
  const fs::path audio_path = cached_audio_path(*audio_dir, id);
  std::error_code ec;
  std::string audio = "null";
  if (fs::is_regular_file(audio_path, ec)) {
    audio.clear();
    append_json_text(audio, lossy_utf8(audio_path.native()));
  }

  // The runs go ahead to the page as the reader checks them, while the rest is read; the page
  // uses them only with the answer, which a later fault turns into a refusal. A run that is not
  // as the writer writes it stops them: the file is then written anew, if it reads at all.
  Parts ahead(&call);
  std::map<std::string_view, size_t> taken;  // runs per list gone ahead, by the reader's key
  bool whole = true;
  auto go_ahead = [&](std::string_view key, std::string_view records, bool written) {
    // A script of text that is not UTF-8 would fail in the page on its own; the read refuses it.
    whole = written && is_valid_utf8(records);
    if (!whole) return false;
    ahead.run(key, records);
    taken[key]++;
    return true;
  };
  auto read = read_transcript_text(*data, id, 0, go_ahead);
  if (!read) return fail(read.error());

  if (written_as(*read)) {
    // A file as the program wrote it is the reply already, read and checked: its runs not gone
    // ahead are cut from it as the reader cut those that went.
    if (!whole) {
      std::map<std::string_view, size_t> skip = taken;
      auto rest = [&](std::string_view key, std::string_view records, bool) {
        size_t& n = skip[key];
        if (n) --n;
        else ahead.run(key, records);
        return true;
      };
      if (!transcript_runs(read->text, rest)) return fail(make_problem("recent.unreadable"));
    }
    ahead.rest(read->text, {read->segments, read->stretches}, audio);
    return JsonText{ahead.take(), ahead.sent()};
  }

  // Any other that reads as a transcript is written anew, a record at a time, and what went
  // ahead is dropped; written so it may grow past what the program ever hands the page of its
  // own files, and is then refused.
  std::string anew = "{";
  switch (append_transcript_anew(anew, *read, call.state().recent_reply_most)) {
    case Anew::Written: break;
    case Anew::NotUtf8: return fail(kInvalidPathText);
    case Anew::TooLarge: return fail(make_problem("recent.too_large"));
  }
  anew += '}';
  std::string().swap(read->text);
  Parts parts(nullptr);
  auto lists = transcript_runs(anew, [&](std::string_view key, std::string_view records, bool) {
    parts.run(key, records);
    return true;
  });
  if (!lists) return fail(lists.error());
  parts.rest(anew, {lists->first, lists->second}, audio);
  return JsonText{parts.take(), false};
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
// search writes the whole transcript back when it ends, over any edit. A list
// not given stays as stored: a rename sends the names alone.
struct SetSpeakersArgs {
  std::string id;
  std::optional<std::vector<Segment>> segments;
  std::vector<std::string> names;
  std::optional<std::vector<Stretch>> stretches;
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
  if (auto saved = save_speakers(*data, a->id, a->segments ? &*a->segments : nullptr, a->names,
                                 a->stretches ? &*a->stretches : nullptr, a->hidden);
      !saved)
    return fail(saved.error());
  return Json(nullptr);
}

}  // namespace vesmer
