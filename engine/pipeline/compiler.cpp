// Which compiler built the engine, for benchmark reports.
#include "vesmer_engine.h"

extern "C" const char* vs_compiler(void) {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#elif defined(_MSC_FULL_VER)
#define VS_STR2(x) #x
#define VS_STR(x) VS_STR2(x)
    return "msvc " VS_STR(_MSC_FULL_VER);
#else
    return "unknown";
#endif
}
