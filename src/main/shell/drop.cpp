/*
 * Converts each dropped URI on its own through GLib, keeping their order, so an entry that fails
 * to convert costs only itself.
 */
#include "shell/drop.h"

#include <glib.h>

namespace vesmer::shell {

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    g_autofree gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) continue;
    g_autofree gchar* text = g_utf8_make_valid(path, -1);
    paths.emplace_back(text);
  }
  return paths;
}

}  // namespace vesmer::shell
