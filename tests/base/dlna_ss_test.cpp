/*
 * Checks the counted slice type, a pointer with a length, mostly on slices cut out of longer
 * literals, so that a function reading past len gives a wrong answer. Comparison, containment,
 * prefix and search cases build their slices with slice() and compare against fixed results.
 * Copies come back as terminated strings that the caller releases with xfree. The last test pins
 * the stop on a null pointer with a non-zero length.
 */
#include "dlna/base/dlna_ss.h"

#include <gtest/gtest.h>

#include "peer/memory_peer.h"

namespace {

strpnt slice(const char* p, uint32_t n) { return {p, n}; }

TEST(Strpnt, AssignAndDup) {
    strpnt s;
    EXPECT_EQ(strpnt_assign(&s, "chunked"), 7u);
    EXPECT_EQ(s.len, 7u);
    // Six characters in, past "Host: ", the literal goes on as "a\r\n"; length 1 ends the slice
    // before the line break.
    strpnt part = slice("Host: a\r\n" + 6, 1);
    char* copy = strpnt_dup(&part);
    EXPECT_STREQ(copy, "a");
    xfree(0, copy);
    // A null pointer is accepted when the length is zero, and the copy is still a string to
    // release.
    strpnt empty = {nullptr, 0};
    copy = strpnt_dup(&empty);
    EXPECT_STREQ(copy, "");
    xfree(0, copy);
}

TEST(Strpnt, CompareIsExactEquality) {
    struct row {
        const char* bytes;
        uint32_t len;
        const char* text;
        int cmp;  // sign of strpnt_cmp
        int ncase;
    };
    const row rows[] = {
        {"abcdef", 3, "abc", 0, 0},  {"abcdef", 3, "abcd", -1, -1},
        {"abcdef", 3, "ab", 1, 1},   {"abcdef", 3, "abd", -1, -1},
        {"ABCdef", 3, "abc", -1, 0}, {"Keep-Alive", 10, "keep-alive", -1, 0},
        {"", 0, "", 0, 0},           {"", 0, "x", -1, -1},
        {"a\0b", 3, "a", 1, 1},  // the string ends inside the slice
    };
    for (const row& r : rows) {
        strpnt s = slice(r.bytes, r.len);
        int c = strpnt_cmp(&s, r.text);
        int n = strpnt_ncasecmp(&s, r.text);
        // Reduces each result to -1, 0 or 1, so the size of the difference is not pinned.
        EXPECT_EQ((c > 0) - (c < 0), r.cmp) << r.bytes << " / " << r.text;
        EXPECT_EQ((n > 0) - (n < 0), r.ncase) << r.bytes << " / " << r.text;
    }
}

TEST(Strpnt, ContainmentAndPrefix) {
    strpnt s = slice("text/xml; charset=utf-8 trailing", 23);
    EXPECT_EQ(strpnt_contain(&s, "charset"), 1);
    EXPECT_EQ(strpnt_contain(&s, "utf-8"), 1);     // at the very end
    EXPECT_EQ(strpnt_contain(&s, "trailing"), 0);  // beyond the slice
    EXPECT_EQ(strpnt_contain(&s, ""), 1);

    strpnt xml = slice("text/xmlXYZ", 8);
    // The roles turn round here: the slice is what is looked for, the plain text is searched.
    EXPECT_EQ(strpnt_contain2("Content-Type is text/xml", &xml), 1);
    EXPECT_EQ(strpnt_contain2("text/xm", &xml), 0);
    // Holds when the text starts with the whole slice, ignoring case; a text shorter than the
    // slice fails.
    EXPECT_EQ(strpnt_derived(&xml, "TEXT/XML; charset=\"utf-8\""), 1);
    EXPECT_EQ(strpnt_derived(&xml, "TEXT/XM"), 0);
    EXPECT_EQ(strpnt_derived(&xml, "text/html"), 0);
}

TEST(Strpnt, Search) {
    strpnt hay = slice("bytes=0-499", 11);
    // The needle of 12 bytes is longer than the 11 searched, and the empty needle is found at 0.
    strpnt dash = slice("-", 1), end = slice("499", 3), whole = slice("bytes=0-4999", 12),
           none = slice("", 0);
    EXPECT_EQ(strpnt_search(&hay, &dash), 7);
    EXPECT_EQ(strpnt_search(&hay, &end), 8);
    EXPECT_EQ(strpnt_search(&hay, &whole), -1);
    EXPECT_EQ(strpnt_search(&hay, &none), 0);
    strpnt missing = slice("=1", 2);
    EXPECT_EQ(strpnt_search(&hay, &missing), -1);
}

TEST(StrpntDeathTest, NullBytesToReadAreAPreconditionViolation) {
    strpnt s = {nullptr, 3};
    EXPECT_DEATH(strpnt_cmp(&s, "abc"), "Stop at dlna/base/dlna_ss api=strpnt_cmp");
}

}  // namespace
