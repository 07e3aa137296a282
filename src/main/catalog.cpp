/*
 * Copies the compiled-in catalog text into a string the caller owns.
 */
#include "catalog.h"

#include "strings/problem.h"

namespace vesmer {

std::string catalog_text() { return std::string(catalog_json()); }

}  // namespace vesmer
