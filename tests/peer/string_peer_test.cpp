/*
 * Checks the string functions of peer/string_peer.h against literal inputs with known results.
 * Comparison and replacement run from tables of rows; span counting, tokenizing and formatted text
 * use direct calls. Null pointers, empty strings and zero sizes have expected results of their
 * own. Where tokenizer calls follow each other, the next pointer set by one call is the start of
 * the following one.
 */
#include "peer/string_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct nocase_case {
    const char* a;
    const char* b;
    int whole;    // dlna_strcmp_nocase
    // 0 compares nothing and gives 0, even for null against "a".
    uint32_t n;   // bound for dlna_strncmp_nocase
    int bounded;  // dlna_strncmp_nocase with n
};

TEST(StringPeer, NocaseComparison) {
    // "abCx" and "ABcy" differ only in the fourth character, so the whole comparison gives -1 and
    // a bound of 3 gives 0. An ended string ranks below a longer one: "abcd" against "abc" with a
    // bound of 4 gives 1.
    const nocase_case cases[] = {
        {"CONTENT-LENGTH", "content-length", 0, 100, 0},
        {nullptr, "a", -1, 5, -1},
        {"a", nullptr, 1, 5, 1},
        {nullptr, nullptr, 0, 5, 0},
        {"abCx", "ABcy", -1, 3, 0},
        {"abCy", "ABcx", 1, 4, 1},
        {"zzz", "aaa", 1, 0, 0},
        {nullptr, "a", -1, 0, 0},
        {"abc", "abcd", -1, 3, 0},
        {"abcd", "abc", 1, 4, 1},
        // Bytes above 0x7F compare as signed values: below every ASCII letter.
        {"\xE9t\xE9", "ete", -1, 1, -1},
        // Only A to Z fold: '[' (0x5B) is not '{' (0x7B).
        {"[", "{", -1, 1, -1},
        {"same", "same", 0, 1000, 0},
    };
    for (const auto& c : cases) {
        // std::string must not be built from a null pointer, so null inputs get a printable name
        // here.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(dlna_strcmp_nocase(c.a, c.b), c.whole);
        EXPECT_EQ(dlna_strncmp_nocase(c.a, c.b, c.n), c.bounded);
    }
}

TEST(StringPeer, StrcspnCountsUpToRejectOrEnd) {
    EXPECT_EQ(dlna_strcspn("abc,def", ",;"), 3u);
    EXPECT_EQ(dlna_strcspn("abcdef", ",;"), 6u);
    EXPECT_EQ(dlna_strcspn(";x", ",;"), 0u);
    EXPECT_EQ(dlna_strcspn("abc", ""), 3u);
    EXPECT_EQ(dlna_strcspn("\xFF\x80z", "z"), 2u);
    EXPECT_EQ(dlna_strcspn(nullptr, ","), 0u);
    // A null reject set gives 0, while the empty set above counts the whole text.
    EXPECT_EQ(dlna_strcspn("abc", nullptr), 0u);
}

TEST(StringPeer, StrtokWithoutLengthCutsTheText) {
    char text[] = ",,a,b";
    char* next = nullptr;
    char* tok = dlna_strtok(text, ",", &next, nullptr);
    ASSERT_EQ(tok, text + 2);
    EXPECT_STREQ(tok, "a");
    // The comma at index 3 was overwritten with the terminator, so the scan goes on at index 4.
    EXPECT_EQ(next, text + 4);
    tok = dlna_strtok(next, ",", &next, nullptr);
    ASSERT_EQ(tok, text + 4);
    EXPECT_STREQ(tok, "b");
    EXPECT_EQ(next, text + 5);  // at the end: nothing was cut
    EXPECT_EQ(dlna_strtok(next, ",", &next, nullptr), nullptr);
    EXPECT_EQ(next, nullptr);
}

TEST(StringPeer, StrtokWithLengthLeavesTheTextAlone) {
    char text[] = ",,a,b";
    char* next = nullptr;
    uint32_t len = 99;
    char* tok = dlna_strtok(text, ",", &next, &len);
    EXPECT_EQ(tok, text + 2);
    EXPECT_EQ(len, 1u);
    // With a length the comma stays and next points at it, index 3 instead of 4.
    EXPECT_EQ(next, text + 3);
    EXPECT_EQ(std::string(text, 5), ",,a,b");
}

TEST(StringPeer, StrtokNullAndDelimiterOnlyInput) {
    char commas[] = ",,,";
    char* next = commas;
    EXPECT_EQ(dlna_strtok(commas, ",", &next, nullptr), nullptr);
    EXPECT_EQ(next, nullptr);
    char text[] = "a";
    EXPECT_EQ(dlna_strtok(nullptr, ",", &next, nullptr), nullptr);
    EXPECT_EQ(dlna_strtok(text, nullptr, &next, nullptr), nullptr);
    EXPECT_EQ(dlna_strtok(text, ",", nullptr, nullptr), nullptr);
}

TEST(StringPeer, Strreplace) {
    struct {
        const char* src;
        const char* from;
        const char* to;
        const char* prefix;  // text already in dest
        const char* want;
    } cases[] = {
        {"a.b.c", ".", "::", "", "a::b::c"},
        {"abc", ".", "::", "", "abc"},
        {"abc", ".", "::", "old", "abc"},  // no occurrence: a plain copy
        {"x.y", ".", "-", "pre:", "pre:x-y"},
        {"aaaa", "aa", "b", "", "bb"},  // occurrences do not overlap
        {"..", ".", "", "", ""},
        {"abc", "", "x", "", "abc"},  // an empty pattern never occurs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        char dest[64];
        // dest must hold a terminated string before the call: a replaced result is appended to it
        // ("pre:" becomes "pre:x-y"), while a text with no occurrence overwrites it ("old" is
        // gone).
        std::strcpy(dest, c.prefix);
        EXPECT_EQ(dlna_strreplace(c.src, c.from, c.to, dest), dest);
        EXPECT_STREQ(dest, c.want);
    }
}

TEST(StringPeer, SnprintfReportsTheFullLength) {
    char buf[4];
    // The full text "12-abc" has 6 characters, of which three and the terminator fit.
    EXPECT_EQ(dlna_snprintf(buf, sizeof buf, "%d-%s", 12, "abc"), 6);
    EXPECT_STREQ(buf, "12-");
    EXPECT_EQ(dlna_snprintf(nullptr, 0, "%s", "abc"), 3);
    EXPECT_EQ(dlna_snprintf(buf, -1, "%s", "abc"), 3);  // a negative size writes nothing
    int a = 0;
    unsigned b = 0;
    EXPECT_EQ(dlna_sscanf("12 ff", "%d %x", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 0xFFu);
}

}  // namespace
