#include "console_modes.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "download/worker.h"
#include "editions/catalog.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// The download's failure line comes after the worker's progress line, which has
// no line break of its own.
int download_failed(const std::string& text) {
  std::fprintf(stderr, "\nvesmer: %s\n", text.c_str());
  return 1;
}

}  // namespace

int download_mode(const std::vector<std::string>& args) {
  constexpr const char* kUsage = "--download NAME DIR";
  if (args.size() < 2) return download_failed(kUsage);
  // The name is tested before the count: a known name without a folder is a usage fault.
  const CatalogModel* model = catalog_model(args[1]);
  if (!model) return download_failed("no such model");
  if (args.size() < 3) return download_failed(kUsage);
  fs::path dir = args[2];

  std::shared_ptr<DownloadJob> job = prepare_download(*model, dir);
  if (!job) return download_failed("nothing to download");
  job->pause = false;
  job->cancel = false;
  job->retry_now = false;
  job->running = true;

  // The channel: at most one message, the installed model file's path.
  struct Channel {
    std::mutex lock;
    std::optional<fs::path> path;
  };
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([job, model, dir, channel] {
      console_download_worker(job, *model, dir, [&](const fs::path& installed) {
        std::lock_guard l(channel->lock);
        channel->path = installed;
      });
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "vesmer: the download thread could not be started: %s\n", e.what());
    return 101;
  }
  while (job->running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  {
    std::lock_guard l(channel->lock);
    if (channel->path) {
      std::printf("\nverified: %s\n", channel->path->c_str());
      return 0;
    }
  }
  DownloadProgress snapshot = download_snapshot(*job);
  return download_failed(snapshot.problem ? problem_line(*snapshot.problem) : std::string());
}

int transcribe_mode(const std::vector<std::string>&) {
  std::fprintf(stderr, "vesmer: --transcribe is not built yet\n");
  return 1;
}

}  // namespace vesmer
