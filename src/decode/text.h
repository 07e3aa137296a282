#pragma once
// Small text helpers for reading what outside programs print.

#include <string_view>

namespace vesmer {

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vesmer
