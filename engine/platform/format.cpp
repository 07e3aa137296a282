/*
 * Formats printf-style text with only the calling thread switched to a cached "C" locale, then
 * switched back.
 */
#include <locale.h>
#include <stdio.h>

#include "platform/platform.h"

// Numbers in the "C" locale's form, whatever locale the program runs under.
static locale_t c_numbers() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c;
}

extern "C" int vs_vformat(char* buf, size_t size, const char* fmt, va_list ap) {
    const locale_t saved = uselocale(c_numbers());
    int n = vsnprintf(size ? buf : nullptr, size, fmt, ap);
    uselocale(saved);
    // Truncation shows as a result of at least size: "12345" into 4 bytes leaves "123" and returns
    // 5.
    return n < 0 ? 0 : n;
}

extern "C" int vs_format(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vs_vformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
