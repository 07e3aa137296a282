// A scratch data folder for a fuzz target that reads through files: $TMPDIR (else /tmp)/NAME-PID,
// its recent/ folder made.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "recent/index.h"

namespace vesmer::fuzz {

inline std::filesystem::path scratch_data_dir(const std::string& name) {
  const char* tmp = getenv("TMPDIR");
  std::filesystem::path d = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(recent_dir(d));
  return d;
}

}  // namespace vesmer::fuzz
