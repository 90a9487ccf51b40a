/*
 * Checks each character class against plain ASCII range tests, for every byte value and for -1,
 * the usual value of EOF.
 */
#include "dlna/base/dlna_ctype.h"

#include <gtest/gtest.h>

namespace {

TEST(Ctype, ClassesAreAsciiOnly) {
    for (int c = -1; c < 256; ++c) {
        bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
        bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
        // Comparing with a bool demands exactly 1 for a match, not just any nonzero value.
        EXPECT_EQ(dlna_isalpha(c), upper || lower) << c;
        EXPECT_EQ(dlna_isdigit(c), digit) << c;
        EXPECT_EQ(dlna_isalnum(c), upper || lower || digit) << c;
        EXPECT_EQ(dlna_isxdigit(c), hex) << c;
        EXPECT_EQ(dlna_isspace(c), space) << c;
        EXPECT_EQ(dlna_tolower(c), upper ? c + 32 : c) << c;
    }
    EXPECT_EQ(dlna_isspace(0x85), 0);
    EXPECT_EQ(dlna_isspace(0xA0), 0);
}

}  // namespace
