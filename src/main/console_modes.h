#pragma once
// The desktop program's two console modes, chosen before any window, bus name or
// hand-over exists: `vesmer --download NAME DIR` and `vesmer --transcribe FILE`.

#include <string>
#include <vector>

namespace vesmer {

// `args` are the arguments after the program's path, the mode word first.
// Each returns the process's exit code: 0, 1 after a failure line on standard
// error, or 101 when its thread cannot be started.
int download_mode(const std::vector<std::string>& args);
int transcribe_mode(const std::vector<std::string>& args);

}  // namespace vesmer
