#pragma once
// Files named on a command line: this launch's own (the page asks for them with
// `initial_files`) and those a later launch hands over to the running program.

#include <filesystem>
#include <string>
#include <vector>

#include "dispatch.h"

namespace vesmer {

// The arguments after the first `skip` that name existing files (links followed,
// folders left out), options beginning with "-" passed over, each joined to
// `base` and made absolute, as text with anything not UTF-8 replaced by U+FFFD.
std::vector<std::string> absolute_paths(const std::vector<std::string>& args, size_t skip,
                                        const std::filesystem::path& base);

// A later launch's arguments (its program path first) and working folder. Before
// the page has asked for its files they wait in `pending`; after, they go to the
// page as "open" and the window comes forward. Each file reaches the page once.
void hand_over(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The window's page went (its web process ended, or another page was loaded). If
// it had asked for its files, hand-overs wait in `pending` again until the next
// page asks, which gets them as "open" (see `initial_files`).
void page_gone(App& app);

}  // namespace vesmer
