#pragma once
// The string catalog handed to the page at start.

#include <string>

namespace vesmer {

// The catalog's JSON text as compiled into the program (the page's locales/en.json), or "{}"
// when the build had none.
std::string catalog_text();

}  // namespace vesmer
