#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesmer {

// The extensions of the media files the programs take, lower case, in the order the desktop
// program lists them.
inline constexpr std::array<std::string_view, 20> kMediaKinds = {
    "mp3", "mp4", "m4a", "m4v", "mov", "wav", "aac", "aif",  "aiff", "caf",
    "flac", "ogg", "opus", "webm", "mkv", "wma", "wmv", "avi", "3gp", "amr"};

// Those of them that may hold video, in the order the desktop program lists them.
inline constexpr std::array<std::string_view, 8> kVideoKinds = {"mp4", "m4v", "mov", "webm",
                                                                "mkv", "wmv", "avi", "3gp"};

// The extension of the path's final component in ASCII lower case: the text
// after its last dot, when that dot is not the first character. None when
// there is no such dot, the text is empty, or it is not UTF-8.
std::optional<std::string> media_extension(const std::filesystem::path& path);

}  // namespace vesmer
