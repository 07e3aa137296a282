#pragma once
// Text helpers shared by the modules.

#include <string_view>

namespace vesmer {

// `s` without white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
std::string_view trim_blank(std::string_view s);

// `s` without Unicode white space (the White_Space property) at either end;
// for the messages of outside programs.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vesmer
