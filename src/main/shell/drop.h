#pragma once
// File drops: the URI list of a drag becomes local paths.

#include <string>
#include <vector>

namespace vesmer::shell {

// The local paths of a drag's URI list, as UTF-8 text (bytes that are not UTF-8 become
// U+FFFD); URIs that name no local file are left out.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace vesmer::shell
