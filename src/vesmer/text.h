#pragma once
// Text helpers shared by the modules.

#include <string>
#include <string_view>

namespace vesmer {

// `s` without white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
std::string_view trim_blank(std::string_view s);

// `s` without Unicode white space (the White_Space property) at either end;
// for the messages of outside programs.
std::string_view trim_unicode_space(std::string_view s);

// `s` (UTF-8, already made valid) safe to print on a terminal: every control
// character (C0, DEL, C1) written as an escape ("\n", "\t", "\r", "\x1b",
// "\u009b"), so a name can neither start a line of its own nor steer the
// terminal.
std::string terminal_text(std::string_view s);
// The same with line feeds kept: for a message of several lines, the last guard
// before the terminal (the names in it are escaped where they are put in).
std::string terminal_lines(std::string_view s);

// Whether `s` holds Unicode white space or a control character (general category
// Cc) anywhere, or is not UTF-8.
bool has_space_or_control(std::string_view s);

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `s` with A to Z in lower case and every other byte as it is, under any locale (under a
// Turkish one tolower leaves 'I' as it is).
std::string ascii_lower(std::string_view s);

}  // namespace vesmer
