#include <stdio.h>

#include "platform/platform.h"

extern "C" int vs_vformat(char* buf, size_t size, const char* fmt, va_list ap) {
    int n = vsnprintf(size ? buf : nullptr, size, fmt, ap);
    return n < 0 ? 0 : n;
}

extern "C" int vs_format(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vs_vformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
