/*
 * Formats text with the thread switched to the "C" locale, measuring the length first and then
 * filling a string of that size.
 */
#include "vesmer/c_numbers.h"

#include <cstdarg>
#include <cstdio>

namespace vesmer {

locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

std::string c_format(const char* fmt, ...) {
  const CNumbers numbers;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n < 0 ? 0 : size_t(n), '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

}  // namespace vesmer
