// Commands whose engine and assembly parts have not come into this build yet.
#include "bin/vesmer-cli/cli.h"

namespace vesmer::cli {

CliResult transcribe_files(const CliOptions& options) {
  auto model = resolve_model(options.model);
  if (auto* error = std::get_if<std::string>(&model)) return *error;
  return std::string("transcription is not part of this build yet");
}

CliResult run_bench(const CliOptions& options) {
  auto model = resolve_model(options.model);
  if (auto* error = std::get_if<std::string>(&model)) return *error;
  return std::string("bench is not part of this build yet");
}

}  // namespace vesmer::cli
