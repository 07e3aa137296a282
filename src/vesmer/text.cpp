#include "vesmer/text.h"

namespace vesmer {

std::string_view trim_blank(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace vesmer
