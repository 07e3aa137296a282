/*
 * Checks that vs_format ends its text within the given size and returns the length of the uncut
 * text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

TEST(Format, CutsToFitAndReportsFullLength) {
    struct Case { size_t size; const char* want; };
    const Case cases[] = {{64, "VESMER_KERNELS=x y"}, {8, "VESMER_"}, {1, ""}};
    for (const Case& c : cases) {
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        int n = vs_format(buf, c.size, "VESMER_KERNELS=%s %s", "x", "y");
        EXPECT_EQ(n, 18);
        EXPECT_STREQ(buf, c.want);
    }
    char untouched = 'Q';
    // Size 0 leaves no room even for the terminator.
    EXPECT_EQ(vs_format(&untouched, 0, "%d", 12345), 5);
    EXPECT_EQ(untouched, 'Q');
}
