// The download command: one model file into the app's models folder or a folder
// of the user's, fetched by the library's download loop on a thread of its own
// while the console shows its progress and gives up after five failures in a row.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "bin/vesmer-cli/cli.h"
#include "download/worker.h"
#include "editions/model_files.h"
#include "vesmer/data.h"
#include "vesmer/files.h"

namespace vesmer::cli {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFailuresInARow = 5;

std::atomic<const Clock*> g_clock{nullptr};

const Clock& download_clock() {
  const Clock* clock = g_clock.load();
  return clock ? *clock : system_clock();
}

struct DownloadPrinter {
  std::shared_ptr<std::atomic<uint32_t>> failures;  // failed tries in a row
  std::shared_ptr<DownloadJob> control;
  bool show = false;  // progress lines are drawn
};

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string problem_text(const DownloadProgress& s) {
  return s.problem ? problem_line(*s.problem) : std::string();
}

void draw(const DownloadPrinter& printer, const DownloadProgress& s) {
  if (!printer.show) return;
  progress_line(s.step + " " + s.name + ": " + std::to_string(s.got / 1000000) + " of " +
                std::to_string(s.total / 1000000) + " MB");
}

// Runs on the job thread for every report of the loop.
void print_cli_download_progress(const DownloadPrinter& printer, const DownloadProgress& s) {
  // A new try after a failure that has received nothing yet: it neither counts
  // nor restarts the count of failures in a row.
  if (s.trying && (s.step == "failed" || s.step == "downloading")) return;
  if (s.step == "downloading" || s.step == "checking") {
    printer.failures->store(0);
    draw(printer, s);
    return;
  }
  if (s.step != "failed") {
    draw(printer, s);
    return;
  }
  if (!s.retry) return;  // the job's end; the command words it
  if (printer.failures->fetch_add(1) + 1 >= kFailuresInARow) {
    set_job_flag(*printer.control, &DownloadJob::pause, true);  // the loop's wait ends the job as paused
    return;
  }
  if (printer.show) progress_line("");
  write_stderr(problem_text(s) + " (trying again)\n");
}

// Runs the job for one file and waits for it: the final path, or the failure text.
Result<fs::path> download_command(const FileToFetch& file) {
  std::shared_ptr<DownloadJob> control = new_download_progress(file);
  DownloadPrinter printer{std::make_shared<std::atomic<uint32_t>>(0), control, stderr_is_console()};
  auto sink = [&printer](const DownloadProgress& s) { print_cli_download_progress(printer, s); };
  auto got = run_console_download(*control, [&]() -> std::optional<fs::path> {
    std::optional<fs::path> path;
    if (download_file(control, file, sink, download_clock())) {
      std::lock_guard guard(control->lock);
      control->progress.step = "done";
      path = file.final_path;
    }
    sink(download_snapshot(*control));
    set_job_flag(*control, &DownloadJob::running, false);
    return path;
  });
  if (!got) return fail("couldn't start the download: " + got.error());

  if (printer.show) progress_line("");
  if (*got) return **got;
  const DownloadProgress end = download_snapshot(*control);
  if (end.problem && end.problem->key == "download.busy")
    return fail(file.name + " is already being downloaded by another program (into " +
                shown_path(file.part_path) + "); this one stops so the two don't write the same file");
  std::string text = problem_text(end);
  if (printer.failures->load() >= kFailuresInARow)
    text += "\n" + std::to_string(kFailuresInARow) + " tries in a row failed; `vesmer-cli download " +
            file.name + "` again goes on from where this stopped";
  return fail(std::move(text));
}

Result<> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return {};
  return fail("couldn't make " + shown_path(folder) + ": " + os_error_text(ec.value()));
}

// The path as a script reads it; escaped only when it is shown on a terminal.
void print_path(const fs::path& path) {
  const std::string line = (isatty(STDOUT_FILENO) ? shown_path(path) : path.string()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void set_download_clock_for_testing(const Clock& clock) { g_clock = &clock; }

CliResult download_command(const std::vector<std::string>& args) {
  std::optional<fs::path> to;
  std::optional<std::string> name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--to") {
      if (i + 1 >= args.size()) return fail("--to needs a folder");
      to = fs::path(args[++i]);
    } else if (args[i] != "--cpu") {  // the CPU edition is the only one fetched here
      name = args[i];
    }
  }
  if (!name) return fail("download needs a model name (see vesmer-cli models)");

  const CatalogModel* model = nullptr;
  if (!is_diarizer_name(*name)) {
    auto found = find_cli_model(*name);
    if (!found) return fail(found.error());
    model = *found;
  }
  auto data = data_dir();
  if (!data) return fail("no data folder for the app on this system");
  const fs::path folder = to ? *to : models_dir(*data);
  for (const fs::path& f : {*data, folder}) remove_stale_temp_files(f);

  if (!model) {
    // The speaker model; the settings are not touched.
    const FileToFetch file = diarizer_file_to_fetch(folder, diarizer_model());
    if (!confirm_installed(folder, diarizer_model().file)) {
      if (auto made = make_folder(folder); !made) return fail(made.error());
      auto got = download_command(file);
      if (!got) return fail(got.error());
    }
    print_path(file.final_path);
    return 0;
  }

  const EditionFile& cpu_file = *cpu_edition(*model).main;
  const fs::path path = model_file_path(folder, *model);
  if (!confirm_installed(folder, cpu_file)) {
    if (auto made = make_folder(folder); !made) return fail(made.error());
    auto got = download_command(file_to_fetch(folder, model->name, cpu_file));
    if (!got) return fail(got.error());
    if (auto promoted = promote_next_files(folder, model->editions); !promoted)
      return fail(promoted.error());
  }
  if (!to)
    if (auto adopted = adopt_downloaded_model(*data, model->name); !adopted)
      return fail(adopted.error());
  print_path(path);
  return 0;
}

}  // namespace vesmer::cli
