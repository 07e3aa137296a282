#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesmer {

// The extension of the path's final component in ASCII lower case: the text
// after its last dot, when that dot is not the first character. None when
// there is no such dot, the text is empty, or it is not UTF-8.
std::optional<std::string> media_extension(const std::filesystem::path& path);

}  // namespace vesmer
