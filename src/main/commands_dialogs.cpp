// Commands that reach the system for the page: its dialogs and saving, the file manager,
// the browser and the window's menu.
#include "commands.h"
#include "format/dispatch.h"
#include "pickers.h"
#include "recent/transcript.h"
#include "window_integration.h"

namespace vesmer {

namespace {

Answer answer(Result<Json, Problem> r) {
  if (!r) return fail(Rejected(r.error()));
  return std::move(*r);
}

Answer answer(Result<void, Problem> r) {
  if (!r) return fail(Rejected(r.error()));
  return Json(nullptr);
}

// A saved file is named "{stem}.{ext}" in its folder: an extension of another kind ("/x",
// "x/../..") would name a file elsewhere. The five formats in any letter case are taken.
void refuse_unknown_ext(const std::string& ext) {
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!is_format(lower))
    throw JsonReader::Fault{"unknown format `" + ext + "`, expected txt, md, srt, vtt or json"};
}

std::string read_ext(JsonReader& r) {
  std::string ext = r.text();
  refuse_unknown_ext(ext);
  return ext;
}

std::vector<Export> read_exports(JsonReader& r) {
  std::vector<Export> files;
  read_arg(r, files);
  for (const Export& file : files) refuse_unknown_ext(file.ext);
  return files;
}

}  // namespace

Answer pick_files(Call& call) { return pick_files(call.shell()); }

Answer pick_folder(Call& call) { return answer(pick_folder(call.shell())); }

struct SaveTextArgs {
  std::string original;
  std::string ext;
  std::optional<std::string> text;
  bool next_to = false;
  // Without a text, the transcript to make it from, as text_of takes it: a long transcript's
  // text then never crosses the bridge, which costs the page seconds each way.
  std::optional<std::string> name;
  std::optional<double> duration;
  std::optional<std::string> model;
  std::optional<std::vector<Segment>> segments;
  std::optional<bool> times;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> diarizer;
  // Without segments either, the stored transcript whose segments the page holds: the page's
  // own copy of a long transcript then stays where it is, and the page with it.
  std::optional<std::string> recent;
};

Answer save_text(Call& call) {
  using A = SaveTextArgs;
  auto fields = with_transcript_fields<A>(
      {{"original", &A::original}, {"ext", &A::ext, read_ext}, {"text", &A::text}, {"nextTo", &A::next_to}});
  fields.push_back({"recent", &A::recent});
  auto a = call.args<A>(std::move(fields));
  if (!a) return fail(a.error());
  if (!a->text) {
    if (!a->segments && !a->recent)
      return fail(Rejected("invalid args `text` for command `save_text`: command save_text missing required key text"));
    if (!a->segments) {
      // Read before any dialog shows: a transcript that went meanwhile is said at once.
      auto data = call.shell().data_dir();
      if (!data) return fail(Rejected(make_problem("recent.gone")));
      auto stored = read_transcript_segments(*data, *a->recent);
      if (!stored) return fail(Rejected(stored.error()));
      a->segments = std::move(*stored);
    }
    auto made = text_in_format(a->ext, a->name.value_or(""), a->duration.value_or(0), a->model, *a->segments,
                               a->times.value_or(false), a->names, a->diarizer);
    if (!made) return fail(Rejected(made.error()));
    a->text = std::move(*made);
  }
  return answer(save_text(call.shell(), a->original, a->ext, *a->text, a->next_to));
}

struct SaveManyArgs {
  std::optional<std::string> dir;
  std::vector<Export> files;
};

Answer save_many(Call& call) {
  using A = SaveManyArgs;
  auto a = call.args<A>({{"dir", &A::dir}, {"files", &A::files, read_exports}});
  if (!a) return fail(a.error());
  return answer(save_many(a->dir, a->files));
}

struct OpenLinkArgs {
  std::string url;
};

Answer open_link(Call& call) {
  auto a = call.args<OpenLinkArgs>({{"url", &OpenLinkArgs::url}});
  if (!a) return fail(a.error());
  return answer(open_link(call.shell(), a->url));
}

struct WindowMenuArgs {
  bool at_cursor = false;
};

Answer window_menu(Call& call) {
  // Without a window there is nothing to show the menu on, whatever was asked.
  if (!call.shell().has_main_window()) return fail(Rejected("there is no window"));
  auto a = call.args<WindowMenuArgs>({{"atCursor", &WindowMenuArgs::at_cursor}});
  if (!a) return fail(a.error());
  auto shown = window_menu(call.shell(), a->at_cursor);
  if (!shown) return fail(Rejected(shown.error()));
  return Json(nullptr);
}

}  // namespace vesmer
