/*
 * Checks conversions to UTF-8 against tables of input and expected bytes: UTF-16 with and without
 * a byte order mark, 8-bit text whose charset is guessed, and 8-bit text with a named charset. The
 * helpers convert, guess and eight_bit call their function twice, first with size 0 to measure,
 * then with room for exactly that length and a NUL, so a row also checks that both calls agree.
 * They turn a negative length into "<fail>", which lets failing rows stand in the same tables.
 * Small buffers and bad arguments are tested by direct calls, without the helpers.
 */
#include "peer/charset_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace std::string_literals;

// Both texts are std::string because UTF-16 input holds zero bytes. A literal with a NUL inside
// needs the s suffix; without it the string would end at the first NUL.
struct conv_case {
    const char* name;
    int32_t charset;
    std::string in;
    std::string want;
};

std::string convert(int32_t charset, const std::string& in) {
    int32_t need = dlnaConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), charset, nullptr, 0);
    if (need < 0) return "<fail>";
    // The filler is not zero, so the check for the closing NUL proves that the call wrote it.
    std::string out(static_cast<size_t>(need) + 1, '\x55');
    int32_t got =
        dlnaConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), charset, out.data(), need + 1);
    EXPECT_EQ(got, need);
    EXPECT_EQ(out[static_cast<size_t>(need)], '\0');
    out.resize(static_cast<size_t>(need));
    return out;
}

std::string guess(const std::string& in) {
    int32_t need = dlnaGuessConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), 0, nullptr, 0);
    if (need < 0) return "<fail>";
    std::string out(static_cast<size_t>(need) + 1, '\x55');
    EXPECT_EQ(dlnaGuessConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), 0, out.data(), need + 1),
              need);
    EXPECT_EQ(out[static_cast<size_t>(need)], '\0');
    out.resize(static_cast<size_t>(need));
    return out;
}

// Damaged input does not fail the conversion: a surrogate without its partner becomes U+FFFD (EF
// BF BD) and the unit after it is still read, while an odd last byte is dropped. A mark in the
// text is removed and beats the order asked for, so FE FF makes a little-endian request read
// big-endian.
TEST(CharsetPeer, Utf16ToUtf8) {
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xFEA"
    // would be one escape, not FE and the letter A. The surrogate pair D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    const conv_case cases[] = {
        {"be plain", DLNA_CHARSET_UTF16BE, "\0S\0o\0n\0g"s, "Song"},
        {"le plain", DLNA_CHARSET_UTF16LE, "S\0o\0n\0g\0"s, "Song"},
        {"be after mark", DLNA_CHARSET_UTF16BE_BOM, "\0\xE9\0t\0\xE9"s, "\xC3\xA9t\xC3\xA9"},
        {"le after mark", DLNA_CHARSET_UTF16LE_BOM, "\xAC\x20"s, "\xE2\x82\xAC"},  // euro sign
        {"le mark kept by caller", DLNA_CHARSET_UTF16LE,
         "\xFF\xFE"
         "A\0"s,
         "A"},
        {"mark overrides the order", DLNA_CHARSET_UTF16LE, "\xFE\xFF\0B"s, "B"},
        {"be mark on be", DLNA_CHARSET_UTF16BE, "\xFE\xFF\0C"s, "C"},
        {"surrogate pair", DLNA_CHARSET_UTF16BE, "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},  // U+1F600
        {"japanese", DLNA_CHARSET_UTF16LE, "\xE5\x65\x2C\x67"s, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"stops at zero unit", DLNA_CHARSET_UTF16LE, "a\0\0\0b\0"s, "a"},
        {"odd trailing byte", DLNA_CHARSET_UTF16BE, "\0x\0"s, "x"},
        {"lone low surrogate", DLNA_CHARSET_UTF16BE, "\0a\xDC\x00\0b"s,
         "a\xEF\xBF\xBD"
         "b"},
        {"high surrogate then letter", DLNA_CHARSET_UTF16LE, "\x3D\xD8z\0"s, "\xEF\xBF\xBDz"},
        {"high surrogate at the end", DLNA_CHARSET_UTF16BE, "\0q\xD8\x3D"s, "q\xEF\xBF\xBD"},
        {"empty", DLNA_CHARSET_UTF16BE, ""s, ""},
        {"mark only", DLNA_CHARSET_UTF16LE, "\xFF\xFE"s, ""},
        {"unknown charset", 0, "\0a"s, "<fail>"},
        {"8-bit code", 3, "abc"s, "<fail>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert(c.charset, c.in), c.want);
    }
}

// The text is judged as a whole: one bad sequence makes all of it Windows-1252. So "ab\xC3", cut
// after a lead byte, turns C3 into U+00C3, and ED A0 80, a surrogate in UTF-8 form, becomes three
// characters, the last a euro sign because 80 is the euro in Windows-1252.
TEST(CharsetPeer, GuessKeepsUtf8AndReadsTheRestAsWindows1252) {
    const conv_case cases[] = {
        {"ascii", 0, "Band", "Band"},
        {"valid utf-8", 0, "Bj\xC3\xB6rk \xE2\x82\xAC", "Bj\xC3\xB6rk \xE2\x82\xAC"},
        {"utf-8 mark dropped", 0, "\xEF\xBB\xBFTitle", "Title"},
        {"latin-1 letters", 0, "Bj\xF6rk", "Bj\xC3\xB6rk"},
        {"windows-1252 euro and quotes", 0, "\x80 \x93x\x94", "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D"},
        {"unassigned bytes as latin-1", 0, "a\x81\x8D\x8F\x90\x9D",
         "a\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"overlong utf-8 is not utf-8", 0, "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"utf-8 surrogate is not utf-8", 0, "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"cut utf-8 is not utf-8", 0, "ab\xC3", "ab\xC3\x83"},
        {"stops at nul (padded v1 field)", 0, "Old\0\0\0\0"s, "Old"},
        {"empty", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guess(c.in), c.want);
    }
}

std::string eight_bit(const char* charset, const std::string& in) {
    int32_t n = static_cast<int32_t>(in.size());
    int32_t need = dlnaEightBitToUTF8Peer(in.data(), n, charset, nullptr, 0);
    if (need < 0) return "<fail>";
    std::string out(static_cast<size_t>(need) + 1, '\x55');
    EXPECT_EQ(dlnaEightBitToUTF8Peer(in.data(), n, charset, out.data(), need + 1), need);
    out.resize(static_cast<size_t>(need));
    return out;
}

TEST(CharsetPeer, NamedEightBitCharsetReadsWhatIsNotUtf8) {
    // Valid UTF-8 wins over the named charset, and the mark is dropped just in that case. EF BB BF
    // CA ends in a cut sequence, so all four bytes, the mark's too, are read as CP1251. A byte the
    // set lacks becomes U+FFFD here, whereas the guess passes it on as Latin-1.
    struct {
        const char* name;
        const char* charset;
        std::string in;
        std::string want;
    } cases[] = {
        {"cp1251 cyrillic", "CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"koi8-r cyrillic", "KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {"iso-8859-7 greek", "ISO-8859-7", "\xE1\xE2\xE3", "αβγ"},
        {"valid utf-8 is kept", "CP1251", "Caf\xC3\xA9", "Café"},
        {"utf-8 mark dropped", "CP1251",
         "\xEF\xBB\xBF"
         "Кино",
         "Кино"},
        {"mark before cp1251 bytes", "CP1251", "\xEF\xBB\xBF\xCA", "п»їК"},
        {"byte the set lacks", "CP1251",
         "a\x98"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"stops at nul", "CP1251", "\xCA\0\xCA"s, "К"},
        {"no name: the guess", nullptr, "\xCF\xF0", "Ïð"},
        {"empty name: the guess", "", "\xCF\xF0", "Ïð"},
        {"unknown name fails", "NO-SUCH-SET", "\xCF", "<fail>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eight_bit(c.charset, c.in), c.want);
    }
    // Null and the empty name count as unknown here, although the conversion accepts them and
    // falls back to the guess. UTF-16 and UCS-4 are refused because they are not 8-bit sets.
    struct {
        const char* charset;
        int32_t known;
    } names[] = {{"CP1251", 1}, {"windows-1251", 1}, {"KOI8-R", 1}, {"UTF-16", 0},
                 {"UCS-4", 0},  {"NO-SUCH-SET", 0},  {"", 0},       {nullptr, 0}};
    for (const auto& n : names)
        EXPECT_EQ(dlnaEightBitCharsetKnownPeer(n.charset), n.known) << (n.charset ? n.charset : "(null)");
}

TEST(CharsetPeer, NeverOverrunsAndCutsOnCharacters) {
    // "aé€" in UTF-16LE: 1 + 2 + 3 bytes of UTF-8.
    std::string in = "a\0\xE9\0\xAC\x20"s;
    // The size includes the NUL. Size 3 leaves 2 bytes for text: "a" takes one and the two bytes
    // of é no longer fit, so the result is "a" with length 1. Size 6 leaves 5, one short of the
    // whole text. The return value is the length written, not the length needed.
    struct {
        int32_t size;
        std::string want;
    } cases[] = {{1, ""},          {2, "a"},         {3, "a"},
                 {4, "a\xC3\xA9"}, {6, "a\xC3\xA9"}, {7, "a\xC3\xA9\xE2\x82\xAC"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char buf[16];
        std::memset(buf, 'Z', sizeof buf);
        int32_t n = dlnaConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), DLNA_CHARSET_UTF16LE,
                                          buf, c.size);
        EXPECT_EQ(n, static_cast<int32_t>(c.want.size()));
        EXPECT_EQ(std::string(buf), c.want);
        // Bytes from the given size on must still hold the filler, which shows that nothing was
        // written past the end.
        for (size_t i = static_cast<size_t>(c.size); i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z') << i;
    }
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(dlnaGuessConvertToUTF8Peer("\xF6\xF6", 2, 0, buf, 3), 2);  // one ö fits
    EXPECT_STREQ(buf, "\xC3\xB6");
    EXPECT_EQ(dlnaGuessConvertToUTF8Peer("abc", 3, 0, buf, 0), 3);  // size 0 only measures
    // The first byte is still the one from the call before, so measuring wrote nothing, not even a
    // NUL.
    EXPECT_EQ(buf[0], '\xC3');
}

TEST(CharsetPeer, BadArgumentsFail) {
    char buf[8];
    EXPECT_EQ(dlnaConvertToUTF8Peer("\0a", -1, DLNA_CHARSET_UTF16BE, buf, sizeof buf), -1);
    EXPECT_EQ(dlnaConvertToUTF8Peer(nullptr, 2, DLNA_CHARSET_UTF16BE, buf, sizeof buf), -1);
    EXPECT_EQ(dlnaGuessConvertToUTF8Peer(nullptr, 2, 0, buf, sizeof buf), -1);
    EXPECT_EQ(dlnaGuessConvertToUTF8Peer("a", -5, 0, buf, sizeof buf), -1);
    // Null is accepted when the length is 0: that is an empty text, and the NUL is still written.
    EXPECT_EQ(dlnaGuessConvertToUTF8Peer(nullptr, 0, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST(CharsetPeer, LongTextsConvertWhole) {
    std::string in;
    for (int i = 0; i < 3000; ++i) in += "\x20\xAC"s;  // 3000 euro signs, big-endian
    std::string out = convert(DLNA_CHARSET_UTF16BE, in);
    ASSERT_EQ(out.size(), 9000u);
    // The last euro sign starts at 2999 * 3 = 8997; finding it whole shows that the end was not
    // cut.
    EXPECT_EQ(out.substr(8997), "\xE2\x82\xAC");
    // E9 followed by E9 is not valid UTF-8, so the run is read as Windows-1252 and each byte grows
    // to two.
    std::string latin(5000, '\xE9');
    EXPECT_EQ(guess(latin).size(), 10000u);
}

}  // namespace
