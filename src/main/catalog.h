#pragma once
// The string catalog handed to the page at start.

#include <string>

namespace vesmer {

// The catalog's JSON text as compiled into the library (ui/locales/en.json).
std::string catalog_text();

}  // namespace vesmer
