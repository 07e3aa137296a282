// Which model the console program loads, and the models table.
#include <sys/stat.h>

#include <cstdio>

#include "bin/vesmer-cli/cli.h"
#include "editions/editions.h"
#include "editions/model_files.h"
#include "model/settings.h"
#include "transcribe/engine.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/text.h"

namespace fs = std::filesystem;

namespace vesmer::cli {

namespace {

constexpr const char* kNoDataFolder = "no data folder for the app on this system";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Left-aligned in `width` columns; longer text stays whole. Columns count
// characters, not bytes.
std::string pad(std::string_view text, size_t width) {
  size_t chars = 0;
  // UTF-8 continuation bytes have 10 as their top two bits and are skipped, so a two-byte "é"
  // counts as one column.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Keyed by exact name: a catalogue model without a line here shows as 0 MB in the table.
int size_mb(const std::string& name) {
  if (name == "parakeet-tdt-0.6b-v2") return 624;
  if (name == "parakeet-tdt-0.6b-v3") return 648;
  return 0;
}

void print_row(std::string_view name, std::string_view label, std::string_view about, int mb,
               std::string_view state) {
  std::string row = pad(name, 24) + pad(label, 14) + pad(about, 24);
  std::string size = std::to_string(mb);
  // Right-aligns the size in four places, 624 getting one space. The test keeps the unsigned
  // subtraction from wrapping on longer numbers.
  row += std::string(size.size() < 4 ? 4 - size.size() : 0, ' ') + size + " MB  " + std::string(state) + "\n";
  std::fwrite(row.data(), 1, row.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool has_expected_size(const fs::path& path, uint64_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto got = fs::file_size(path, ec);
  return !ec && got == size;
}

bool cpu_edition_complete(const fs::path& models_folder, const CatalogModel& model) {
  const Edition& cpu = cpu_edition(model);
  // An edition may have no main file, so the pointer is tested before it is followed; such a model
  // never counts as complete.
  return cpu.main && edition_file_state(models_folder, *cpu.main).state == 0;
}

Result<const CatalogModel*> find_cli_model(std::string_view word) {
  for (const CatalogModel& m : catalog()) {
    std::string_view name = m.name;
    // The part after the last dash, "v2" for "parakeet-tdt-0.6b-v2". Without a dash rfind gives
    // npos, and adding 1 wraps to 0, which keeps the whole name.
    std::string_view short_name = name.substr(name.rfind('-') + 1);
    // The key matches in any ASCII case, while the full and short names must match exactly. The
    // result points at the catalogue's entry, not a copy.
    if (ascii_equal_nocase(word, m.key) || word == name || word == short_name) return &m;
  }
  return fail("no model " + terminal_text(lossy_utf8(word)) + " (vesmer-cli models shows the list)");
}

std::optional<std::string> not_a_model_file(const fs::path& path) {
  struct stat st{};
  // A path that can't be examined counts as nothing there, which leaves the wording of the error
  // to the caller. stat follows links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return shown_path(path) + ": " + std::string(non_file_kind(st.st_mode)) + ", not a model file";
}

Result<fs::path> resolve_model(const std::optional<std::string>& model) {
  auto data = data_dir();
  if (!data) return fail(kNoDataFolder);
  fs::path models = models_dir(*data);
  if (model) {
    // A file on disk wins over the catalogue: with a file called "v2" in the current folder, "-m
    // v2" opens that file.
    if (is_file(fs::path(*model))) return fs::path(*model);
    auto found = find_cli_model(*model);
    if (!found) {
      // Asked only once the lookup has failed, so a folder that shares a model's name doesn't hide
      // the model.
      if (auto wrong = not_a_model_file(fs::path(*model))) return fail(*wrong);
      return fail(found.error());
    }
    const CatalogModel& m = **found;
    if (cpu_edition_complete(models, m)) return model_file_path(models, m);
    return fail(m.name + " isn't downloaded: vesmer-cli download " + m.name);
  }
  Settings settings = read_settings(*data);
  if (auto chosen = chosen_model_path(*data, settings)) return *chosen;
  return fail("no model yet: choose one in the app, or vesmer-cli download parakeet-tdt-0.6b-v2");
}

CliResult list_models() {
  auto data = data_dir();
  if (!data) return fail(kNoDataFolder);
  Settings settings = read_settings(*data);
  auto chosen = chosen_model_path(*data, settings);
  fs::path models = models_dir(*data);
  for (const CatalogModel& m : catalog()) {
    bool downloaded = cpu_edition_complete(models, m);
    // The chosen path can be either of two places for the same model, so both are compared.
    bool in_use = chosen && (paths_equal(*chosen, model_file_path(models, m)) ||
                             paths_equal(*chosen, edition_file_path(models, m.editions)));
    // A chosen model whose CPU edition is incomplete shows as "not downloaded", not "in use".
    const char* state = downloaded ? (in_use ? "in use" : "downloaded") : "not downloaded";
    print_row(m.name, m.label, m.about, size_mb(m.name), state);
  }
  // The user's own file gets a row only while it exists as a regular file.
  if (settings.model_file && is_file(*settings.model_file)) {
    std::string row = pad("your own file", 24) + terminal_text(lossy_utf8(settings.model_file->string())) + "  in use\n";
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  const DiarizerModel& d = diarizer_model();
  // Judged by size alone, so a damaged file of the right length still shows as downloaded.
  bool downloaded = has_expected_size(models / d.file.file, d.file.size);
  print_row(d.name, "Speakers", "for --speakers", 100, downloaded ? "downloaded" : "not downloaded");
  std::fflush(stdout);
  return 0;
}

// Members go in reverse order of declaration, so in a Transcriber this runs once the session and
// then the model are gone.
BusyEnd::~BusyEnd() { end_busy(); }

Result<> open_transcriber(Transcriber& t, const std::optional<std::string>& model, int32_t threads) {
  auto path = resolve_model(model);
  if (!path) return fail(path.error());
  auto opened = open_model_session(*path, threads);
  if (!opened) return fail(opened.error());
  // t is filled only after the open has succeeded; on failure it stays as the caller passed it.
  t.model = std::move(opened->model);
  t.session = std::move(opened->session);
  return {};
}

Result<> adopt_downloaded_model(const fs::path& data_dir, const std::string& name) {
  Settings settings = read_settings(data_dir);
  // A model or file already set in the settings is kept, so a later download never switches the
  // app's choice.
  if (settings.model || settings.model_file) return {};
  settings.model = name;
  auto wrote = write_settings(data_dir, settings);
  if (wrote) return {};
  const fs::path file = data_dir / "settings.json";
  std::error_code ec;
  std::string text = name + " is downloaded, but the app could not be set to use it: ";
  // symlink_status doesn't follow links, so only a real folder at that path gets the advice to
  // move it; a link to a folder gets the plain write error.
  if (!fs::is_directory(fs::symlink_status(file, ec))) return fail(text + wrote.error());
  return fail(text + shown_path(file) + " is a folder where the app keeps its settings file; move it away and " +
              "`vesmer-cli download " + name + "` sets it");
}

}  // namespace vesmer::cli
