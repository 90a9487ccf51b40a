#include "dlna/base/dlna_casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string folded(const std::string& text) {
    std::string out;
    dlna_casefold_append(text, out);
    return out;
}

TEST(Casefold, LatinCyrillicGreekAndMore) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABC xyz 123", "abc xyz 123"},
        {"\xc3\x89T\xc3\x89 \xc3\x80 \xc3\x98", "\xc3\xa9t\xc3\xa9 \xc3\xa0 \xc3\xb8"},  // ÉTÉ À Ø
        {"\xc3\x97\xc3\xb7", "\xc3\x97\xc3\xb7"},                                        // × ÷ have no case
        {"\xc5\x81\xc3\x93"
         "D\xc5\xb9",
         "\xc5\x82\xc3\xb3"
         "d\xc5\xba"},             // ŁÓDŹ
        {"\xc5\xb8", "\xc3\xbf"},  // Ÿ
        {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90 \xd0\x81",
         "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xd1\x91"},  // МОСКВА Ё
        {"\xd0\x84\xd0\x87", "\xd1\x94\xd1\x97"},                       // ЄЇ
        {"\xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91 \xcf\x82",
         "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1 \xcf\x83"},  // ΣΟΦΊΑ ς: final sigma folds to σ
        {"\xe1\xba\x9e", "\xc3\x9f"},                           // ẞ to ß, one code point
        {"\xc3\x9f", "\xc3\x9f"},                               // ß stays (no "ss")
        {"\xe2\x84\xaa", "k"},                                  // KELVIN SIGN
        {"\xef\xbc\xa1", "\xef\xbd\x81"},                       // fullwidth A
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},               // Deseret, outside the BMP
        // Bytes that are not UTF-8 (an overlong form too) are each put after every character.
        {"A\xff(Z", "a\xf4\x90\x83\xbf(z"},
        {"\xc0\x81", "\xf4\x90\x83\x80\xf4\x90\x82\x81"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(folded(in), out) << in;
}

// Folded texts compared byte by byte order letter case aside, by code
// point, with a byte that is not UTF-8 after every character.
TEST(Casefold, FoldedTextsOrder) {
    EXPECT_EQ(folded("Zebra"), folded("zEBRA"));
    EXPECT_LT(folded("apple"), folded("Zebra"));
    EXPECT_LT(folded("Zebra"), folded("\xc3\xa9t\xc3\xa9"));
    EXPECT_LT(folded("ab"), folded("ABC"));
    EXPECT_LT(folded("\xf4\x8f\xbf\xbf"), folded("\x80"));  // U+10FFFF, then a stray byte
    EXPECT_LT(folded("\x80"), folded("\xff"));
    EXPECT_EQ(folded("a\xff"), "a\xf4\x90\x83\xbf");  // 0x110000 + 0xFF
}

}  // namespace
