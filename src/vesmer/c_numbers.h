#pragma once
// Numbers in one form, the "C" locale's ('.' before the fraction, no grouping),
// whatever locale the process runs under: the desktop program runs under the
// user's (GTK sets it), where strtod, printf and the JSON library's reader
// would take or write a ',' or a multibyte sign instead.

#include <locale.h>

#include <string>

namespace vesmer {

// The "C" locale, made once and never freed.
locale_t c_locale();

// While it lives, this thread reads and writes numbers (strtod, printf,
// localeconv) as in the "C" locale; the thread's own locale comes back after.
class CNumbers {
public:
  CNumbers() : saved_(uselocale(c_locale())) {}
  ~CNumbers() { uselocale(saved_); }
  CNumbers(const CNumbers&) = delete;
  CNumbers& operator=(const CNumbers&) = delete;

private:
  locale_t saved_;
};

// snprintf's text in the "C" locale.
[[gnu::format(printf, 1, 2)]] std::string c_format(const char* fmt, ...);

}  // namespace vesmer
