// Commands that answer at once: job control, files, the recent list, a transcript
// in a format, preferences and the About screen's texts.
#include <system_error>

#include "commands.h"
#include "window_integration.h"
#include "decode/decode.h"
#include "format/dispatch.h"
#include "hand_over.h"
#include "model/settings.h"
#include "recent/index.h"
#include "recent/store.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"
#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// Each name with its file's text, for the files that read whole as UTF-8.
std::vector<std::pair<std::string, std::string>> join_names(const fs::path& folder,
                                                            const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : names) {
    auto text = read_file(folder / name);
    if (text && is_valid_utf8(*text)) pairs.emplace_back(name, std::move(*text));
  }
  return pairs;
}

// The preferences as the page sends them: an object whose absent members keep
// their defaults, or an array of at most ten values in member order.
Prefs read_prefs(JsonReader& r) {
  Prefs p;
  struct Member {
    const char* name;
    bool Prefs::*flag;
    double Prefs::*number;
  };
  static const Member kMembers[] = {
      {"next_to_original", &Prefs::next_to_original, nullptr},
      {"times", &Prefs::times, nullptr},
      {"frames", &Prefs::frames, nullptr},
      {"fps", nullptr, &Prefs::fps},
      {"video_rate", &Prefs::video_rate, nullptr},
      {"speed", nullptr, &Prefs::speed},
      {"volume", nullptr, &Prefs::volume},
      {"side", nullptr, &Prefs::side},
      {"speakers", &Prefs::speakers, nullptr},
      {"names", &Prefs::names, nullptr},
  };
  auto read_member = [&](const Member& m) {
    if (m.flag) p.*m.flag = r.boolean();
    else p.*m.number = r.f64();
  };
  r.record(
      "struct Prefs",
      [&] {
        bool first = true;
        size_t i = 0;
        for (; i < std::size(kMembers) && r.next_element(first); ++i) read_member(kMembers[i]);
        r.no_more(first, i);
      },
      [&] {
        bool seen[std::size(kMembers)] = {};
        r.members([&](const std::string& k) {
          for (size_t i = 0; i < std::size(kMembers); ++i) {
            if (k != kMembers[i].name) continue;
            if (seen[i]) throw JsonReader::duplicate(kMembers[i].name);
            seen[i] = true;
            r.colon();
            read_member(kMembers[i]);
            return true;
          }
          return false;
        });
      });
  return p;
}

}  // namespace

// `stop`, `quiet` and `job_seen`.
struct JobArgs {
  uint32_t id = 0;
};

// The job with that id stops at its next chunk; the latest request wins.
Answer stop(Call& call) {
  auto args = call.args<JobArgs>({{"id", &JobArgs::id}});
  if (!args) return fail(args.error());
  call.state().stop.store(args->id);
  return Json(nullptr);
}

// The job with that id stops feeding the speaker model from its next chunk on.
Answer quiet(Call& call) {
  auto args = call.args<JobArgs>({{"id", &JobArgs::id}});
  if (!args) return fail(args.error());
  call.state().quiet.store(args->id);
  return Json(nullptr);
}

// The page has taken in one more "job" event of the job with that id (it says so after the frame
// that shows it); the job sends its next progress event only then. One of a job that has ended,
// or more than were sent, counts for nothing.
Answer job_seen(Call& call) {
  auto args = call.args<JobArgs>({{"id", &JobArgs::id}});
  if (!args) return fail(args.error());
  auto tallies = call.state().job_tallies.lock();
  auto it = tallies->find(args->id);
  if (it != tallies->end() && it->second.seen < it->second.sent) ++it->second.seen;
  return Json(nullptr);
}

// On Linux the console program is installed beside this one.
Answer install_cli(Call&) { return fail(make_problem("cli.on_path")); }

// The given paths that name existing files (links followed), unchanged and in order.
struct ExistingArgs {
  std::vector<std::string> paths;
};

Answer existing(Call& call) {
  auto args = call.args<ExistingArgs>({{"paths", &ExistingArgs::paths}});
  if (!args) return fail(args.error());
  Json kept = Json::array();
  for (const std::string& p : args->paths) {
    std::error_code ec;
    // The job says why a name that isn't UTF-8 cannot be opened; "not found" would be untrue.
    if (fs::is_regular_file(fs::path(p), ec) || is_lossy_path(p)) kept.push_back(p);
  }
  return kept;
}

// This launch's own files, then those handed over before the page asked; from
// now on hand-overs go to the page as "open".
Answer initial_files(Call& call) {
  Json files(absolute_paths(call.app.launch_args, 1, {}));
  auto pending = call.state().pending.lock();
  if (call.state().page_lost.exchange(false)) {
    // A page loaded after one that went opens what that one had, not this reply: the
    // files handed over in between come to it as "open" (it opens them after its own).
    if (!pending->empty()) call.shell().emit("open", Json(*pending));
  } else {
    for (std::string& p : *pending) files.push_back(std::move(p));
  }
  pending->clear();
  call.state().page_ready.store(true);
  return files;
}

Answer recent_list(Call& call) {
  auto dir = call.shell().data_dir();
  if (!dir) return fail(no_data_folder());
  auto text = recent_index_text(load_recent_index(*dir).items);
  if (!text) return fail(text.error());
  return JsonText{std::move(*text)};
}

struct TextOfArgs {
  std::string ext;
  std::string name;
  double duration = 0;
  std::optional<std::string> model;
  std::vector<Segment> segments;
  bool times = false;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> diarizer;
};

Answer text_of(Call& call) {
  using A = TextOfArgs;
  auto a = call.args<A>(with_transcript_fields<A>({{"ext", &A::ext}}));
  if (!a) return fail(a.error());
  auto text = text_in_format(a->ext, a->name, a->duration, a->model, a->segments, a->times, a->names, a->diarizer);
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

struct RevealArgs {
  std::string path;
};

Answer reveal(Call& call) {
  auto args = call.args<RevealArgs>({{"path", &RevealArgs::path}});
  if (!args) return fail(args.error());
  if (auto shown = vesmer::reveal(call.shell(), args->path); !shown) return fail(Rejected(shown.error()));
  return Json(nullptr);
}

struct PrefsArgs {
  Prefs prefs;
};

Answer set_prefs(Call& call) {
  auto args = call.args<PrefsArgs>({{"prefs", &PrefsArgs::prefs, read_prefs}});
  if (!args) return fail(args.error());
  auto dir = call.shell().data_dir();
  if (!dir) return fail(no_data_folder());
  if (auto wrote = update_settings(*dir, [&](Settings& s) { s.prefs = args->prefs; }); !wrote)
    return fail(unexpected_problem(wrote.error()));
  return Json(nullptr);
}

// The models the program runs, for the About screen; the page parses the text.
Answer credits(Call&) {
  static constexpr const char* kCredits =
      R"([{"by":"NVIDIA","changes":"int8","license":"CC-BY-4.0",)"
      R"("license_url":"https://creativecommons.org/licenses/by/4.0/","name":"parakeet-tdt-0.6b-v2",)"
      R"("source":"https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2","task":"transcribe"},)"
      R"({"by":"Silero Team","license":"MIT","license_url":"https://opensource.org/license/mit",)"
      R"("name":"Silero VAD","notice":"Copyright (c) 2020-present Silero Team",)"
      R"("source":"https://github.com/snakers4/silero-vad","task":"vad"},)"
      R"({"by":"NVIDIA","changes":"int8","license":"CC-BY-4.0",)"
      R"("license_url":"https://creativecommons.org/licenses/by/4.0/","name":"parakeet-tdt-0.6b-v3",)"
      R"("source":"https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3","task":"transcribe"},)"
      R"({"by":"NVIDIA","changes":"int8","license":"OpenMDW-1.1","license_url":"https://openmdw.ai/license/",)"
      R"("name":"nemotron-3-diarization","source":"https://huggingface.co/nvidia","task":"diarize"}])";
  return Json(kCredits);
}

// The NPU runtime's notices from the program's "licenses" folder: null unless
// its version file reads (the Linux build ships none).
Answer npu_notice(Call&) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Json(nullptr);
  fs::path licenses = exe.parent_path() / "licenses";
  auto version = read_file(licenses / "QNN_VERSION.txt");
  if (!version || !is_valid_utf8(*version)) return Json(nullptr);
  Json pairs = Json::array();
  for (const auto& [name, text] : join_names(licenses, {"QNN_NOTICE.txt", "QNN_NOTICE_WINDOWS.txt"})) {
    pairs.push_back(Json::array({name, text}));
  }
  return Json::array({std::string(trim_unicode_space(*version)), std::move(pairs)});
}

}  // namespace vesmer
