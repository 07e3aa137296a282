// <regex>, whose automaton GCC 12 under AddressSanitizer takes for moving a std::function it has
// not set: a false positive inside the library (GCC bug 105616), silenced for this header alone.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
