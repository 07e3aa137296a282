// Commands that reach the system for the page: its dialogs and saving, the file manager,
// the browser and the window's menu.
#include "commands.h"
#include "format/dispatch.h"
#include "pickers.h"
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
std::optional<Rejected> refused_ext(const Call& call, std::string_view key, std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (is_format(lower)) return std::nullopt;
  return call.invalid(key, "unknown format `" + std::string(ext) + "`, expected txt, md, srt, vtt or json");
}

}  // namespace

Answer pick_files(Call& call) { return pick_files(call.shell()); }

Answer pick_folder(Call& call) { return answer(pick_folder(call.shell())); }

Answer save_text(Call& call) {
  auto original = call.text("original");
  if (!original) return fail(original.error());
  auto ext = call.text("ext");
  if (!ext) return fail(ext.error());
  if (auto refused = refused_ext(call, "ext", *ext)) return fail(std::move(*refused));
  auto text = call.text("text");
  if (!text) return fail(text.error());
  auto next_to = call.flag("nextTo");
  if (!next_to) return fail(next_to.error());
  return answer(save_text(call.shell(), *original, *ext, *text, *next_to));
}

Answer save_many(Call& call) {
  auto dir = call.optional_text("dir");
  if (!dir) return fail(dir.error());
  auto files = call.exports("files");
  if (!files) return fail(files.error());
  for (const Export& file : *files)
    if (auto refused = refused_ext(call, "files", file.ext)) return fail(std::move(*refused));
  return answer(save_many(*dir, *files));
}

Answer open_link(Call& call) {
  auto url = call.text("url");
  if (!url) return fail(url.error());
  return answer(open_link(call.shell(), *url));
}

Answer window_menu(Call& call) {
  // Without a window there is nothing to show the menu on, whatever was asked.
  if (!call.shell().has_main_window()) return fail(Rejected("there is no window"));
  auto at_cursor = call.flag("atCursor");
  if (!at_cursor) return fail(at_cursor.error());
  auto shown = window_menu(call.shell(), *at_cursor);
  if (!shown) return fail(Rejected(shown.error()));
  return Json(nullptr);
}

}  // namespace vesmer
