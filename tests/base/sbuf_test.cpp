/*
 * Checks the growing text buffer, whose state is a storage pointer, the text length and the
 * storage size. Storage appears with the first append, starts at 512 bytes and doubles until the
 * text and its terminator fit. The tests drive one buffer through appending, escaping, inserting,
 * deleting, assigning and handing storage over, and look at all three fields as well as the text.
 * A call that fails must leave the text as it was, which is tried with oversized requests and with
 * allocations made to fail.
 */
#include "dlna/base/sbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peer/memory_peer.h"

namespace {

// An embedded buffer, released at the end of each test.
struct Sbuf : testing::Test {
    sbuf b;
    Sbuf() { sbuf_init(&b); }
    ~Sbuf() override { sbuf_free_buffer(&b); }
    // Built from len and not from the terminator, so zero bytes inside the text are compared too.
    std::string text() const { return b.buf ? std::string(b.buf, b.len) : std::string(); }
    // The terminator stands at buf[len] and is not counted in len, so it needs size to be greater
    // than len.
    bool terminated() const { return b.buf && b.buf[b.len] == '\0'; }
};

TEST_F(Sbuf, GrowsFrom512ByDoubling) {
    EXPECT_EQ(b.buf, nullptr);
    ASSERT_EQ(sbuf_add_char(&b, 'x'), 0);
    EXPECT_EQ(b.size, 512u);
    // Ends at 511 characters, which with the terminator fill the 512 bytes exactly.
    for (int i = 1; i < 511; ++i) ASSERT_EQ(sbuf_add_char(&b, 'x'), 0);
    EXPECT_EQ(b.len, 511u);
    EXPECT_EQ(b.size, 512u);
    ASSERT_EQ(sbuf_add_char(&b, 'y'), 0);  // 512 bytes of text need 513
    EXPECT_EQ(b.size, 1024u);
    EXPECT_EQ(b.buf[511], 'y');
    EXPECT_TRUE(terminated());

    // Doubling goes on from 1024 through 2048 and 4096 until 5000 fits, at 8192; the text is not
    // touched.
    ASSERT_EQ(sbuf_ensure(&b, 5000), 0);
    EXPECT_EQ(b.size, 8192u);
    EXPECT_EQ(b.len, 512u);
    EXPECT_EQ(sbuf_ensure(&b, 0x80000000u), -1);
    EXPECT_EQ(b.size, 8192u);  // a failed growth leaves the buffer as it was
    // In 32 bits 512 + 0xFFFFFFFF wraps to 511, which would seem to fit. The request has to be
    // refused before a byte is copied.
    EXPECT_EQ(sbuf_add(&b, "z", 0xFFFFFFFFu), -1);
    EXPECT_EQ(b.len, 512u);
}

TEST_F(Sbuf, AppendsBytesTextNumbersAndFormats) {
    const char binary[] = {'a', '\0', 'b'};
    ASSERT_EQ(sbuf_add(&b, binary, 3), 0);
    ASSERT_EQ(sbuf_add_str(&b, "|"), 0);
    ASSERT_EQ(sbuf_add_num(&b, -5), 0);
    ASSERT_EQ(sbuf_add_char(&b, ' '), 0);
    // The one value whose negation does not fit in 32 bits, so the digits cannot come from simply
    // negating it.
    ASSERT_EQ(sbuf_add_num(&b, INT32_MIN), 0);
    ASSERT_EQ(sbuf_printf(&b, " %s=%u;", "Content-Length", 42u), 0);
    // The length is given because the literal holds a zero byte, where a plain string would end.
    EXPECT_EQ(text(), std::string("a\0b|-5 -2147483648 Content-Length=42;", 37));
    EXPECT_TRUE(terminated());

    // Empties the text but keeps the storage for the next one.
    sbuf_reset(&b);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.size, 512u);
    std::string big(2000, 'q');
    // 2000 characters and two brackets need 2003 bytes with the terminator, so 512 doubles to
    // 2048.
    ASSERT_EQ(sbuf_printf(&b, "[%s]", big.c_str()), 0);  // grows past the storage
    EXPECT_EQ(text(), "[" + big + "]");
    EXPECT_EQ(b.size, 2048u);
    EXPECT_TRUE(terminated());
}

TEST_F(Sbuf, Num64AppendsDecimalUpToNineteenDigits) {
    dlna_uint64 v = {0, 0};
    // Zero is written as one digit, the leading 0 of the text expected below.
    ASSERT_EQ(sbuf_add_num64(&b, &v), 0);
    v = dlna_uint64_make(9999999999999999999ull);
    ASSERT_EQ(sbuf_add_num64(&b, &v), 0);
    EXPECT_EQ(text(), "09999999999999999999");
    v = dlna_uint64_make(10000000000000000000ull);  // twenty digits do not fit
    // A refused number adds nothing: the length stays at 1 + 19 digits.
    EXPECT_EQ(sbuf_add_num64(&b, &v), -1);
    EXPECT_EQ(b.len, 20u);
}

TEST_F(Sbuf, EscapesEachSpecialCharacterOnce) {
    ASSERT_EQ(sbuf_add_escape(&b, "A&B"), 0);
    EXPECT_EQ(text(), "A&amp;B");
    sbuf_reset(&b);
    // The two bytes after x are one UTF-8 character; bytes above 0x7F pass through unchanged.
    ASSERT_EQ(sbuf_add_escape(&b, "<'>\"x\xC3\xA9"), 0);
    EXPECT_EQ(text(), "&lt;&apos;&gt;&quot;x\xC3\xA9");
    sbuf_reset(&b);
    // The count is of input bytes: 3 covers "a&b", which becomes 7 bytes of output.
    ASSERT_EQ(sbuf_add_escape_n(&b, "a&b<c", 3), 0);  // a counted part of a text
    EXPECT_EQ(text(), "a&amp;b");
    // Six bytes for one: the growth must cover the whole escaped text.
    sbuf_reset(&b);
    std::string quotes(300, '"');
    ASSERT_EQ(sbuf_add_escape(&b, quotes.c_str()), 0);
    EXPECT_EQ(b.len, 1800u);
    // 300 quotes give 1800 bytes, so the last entity starts at 1794.
    EXPECT_EQ(text().substr(1794), "&quot;");
    EXPECT_TRUE(terminated());
}

// Escaping as a byte-by-byte reference does it, with and without bytes
// written as character references, for texts longer than one step of the
// escaper and with entities straddling its step boundaries.
TEST_F(Sbuf, EscapeMatchesByteByByteReference) {
    // The five special characters are matched before refs is looked at, so they get their named
    // entities even if refs lists them. Taking c as unsigned keeps the number in a character
    // reference between 0 and 255.
    auto reference = [](const std::string& in, const std::string& refs) {
        std::string out;
        for (unsigned char c : in) {
            switch (c) {
                case '"':
                    out += "&quot;";
                    break;
                case '&':
                    out += "&amp;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                default:
                    // With "\r" in refs a carriage return becomes &#13; and without it the byte is
                    // copied as it is.
                    if (refs.find(static_cast<char>(c)) != std::string::npos)
                        out += "&#" + std::to_string(c) + ";";
                    else
                        out += static_cast<char>(c);
            }
        }
        return out;
    };
    std::string mixed;
    // The pattern is 13 bytes long and mixes plain bytes, all five specials, three control
    // characters and a two-byte UTF-8 character.
    for (int i = 0; i < 9000; ++i) mixed += "ab<c>\r\n&\"'\t\xC3\xA9"[i % 13];
    const struct {
        std::string text;
        std::string refs;
    } cases[] = {
        {"", ""},
        {"plain text", "\r"},
        {"line\r\nend\ttab", "\r"},
        {"line\r\nend\ttab", "\t\n\r"},
        {std::string(5000, 'x') + "&" + std::string(5000, '<'), ""},
        {mixed, ""},
        {mixed, "\r"},
        {mixed, "\t\n\r"},
    };
    for (const auto& c : cases) {
        sbuf_reset(&b);
        // Text already in the buffer shows that escaping appends and does not start at offset 0.
        ASSERT_EQ(sbuf_add_str(&b, "["), 0);
        ASSERT_EQ(
            sbuf_add_escape_refs(&b, c.text.data(), static_cast<uint32_t>(c.text.size()), c.refs.c_str()), 0);
        EXPECT_EQ(text(), "[" + reference(c.text, c.refs)) << c.refs.size() << " refs, " << c.text.size();
        EXPECT_TRUE(terminated());
        // With no references asked for, the plain escaper must give the same result.
        if (c.refs.empty()) {
            sbuf_reset(&b);
            ASSERT_EQ(sbuf_add_escape_n(&b, c.text.data(), static_cast<uint32_t>(c.text.size())), 0);
            EXPECT_EQ(text(), reference(c.text, ""));
        }
    }
}

TEST_F(Sbuf, InsertAndDelete) {
    ASSERT_EQ(sbuf_assign_str(&b, "ace"), 0);
    // The last two arguments are the byte count and the position: "ace" becomes "abce", then
    // "abcde".
    ASSERT_EQ(sbuf_insert(&b, "b", 1, 1), 0);
    ASSERT_EQ(sbuf_insert(&b, "d", 1, 3), 0);
    ASSERT_EQ(sbuf_insert(&b, "f", 1, 5), 0);  // at len: appends
    // Position 7 lies beyond the 6 characters. The result -2 tells a bad position from a failed
    // growth, which is -1.
    EXPECT_EQ(sbuf_insert(&b, "g", 1, 7), -2);
    EXPECT_EQ(text(), "abcdef");
    EXPECT_TRUE(terminated());

    // Position first, then count: removes "bc".
    sbuf_delete(&b, 1, 2);
    EXPECT_EQ(text(), "adef");
    sbuf_delete(&b, 9, 1);  // beyond the text: untouched
    EXPECT_EQ(text(), "adef");
    sbuf_delete(&b, 2, 100);  // runs past the end: cut at the position
    EXPECT_EQ(text(), "ad");
    EXPECT_TRUE(terminated());
    sbuf_delete(&b, 0, 0xFFFFFFFFu);
    EXPECT_EQ(b.len, 0u);
    sbuf_delete(&b, 0, 1);  // empty: nothing
    EXPECT_EQ(b.len, 0u);
}

TEST_F(Sbuf, AssignReplacesOrReleases) {
    ASSERT_EQ(sbuf_assign_str(&b, "first text"), 0);
    // The source lies inside the buffer's own storage, so it must not be released or overwritten
    // before it has been moved to the front.
    ASSERT_EQ(sbuf_assign(&b, b.buf + 6, 4), 0);  // a part of the old text
    EXPECT_EQ(text(), "text");
    EXPECT_TRUE(terminated());
    // Null data releases the storage, whatever length is given.
    EXPECT_EQ(sbuf_assign(&b, nullptr, 7), 0);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.size, 0u);
}

TEST_F(Sbuf, DetachHandsOverAndAttachAdopts) {
    ASSERT_EQ(sbuf_add_str(&b, "kept"), 0);
    // The storage now belongs to the caller, who frees it; the buffer starts again from nothing.
    char* kept = sbuf_detach(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.size, 0u);
    ASSERT_EQ(sbuf_add_str(&b, "new"), 0);
    EXPECT_EQ(b.size, 512u);
    EXPECT_STREQ(kept, "kept");
    xfree(0, kept);

    auto* storage = static_cast<char*>(xmalloc(0, 3, __LINE__, __FILE__));
    std::memcpy(storage, "abc", 3);
    sbuf_attach(&b, storage, 3);
    EXPECT_EQ(b.len, 3u);
    EXPECT_EQ(b.size, 3u);
    // Four characters and a terminator need 5 bytes, so the adopted size 3 doubles to 6 and does
    // not jump to 512.
    ASSERT_EQ(sbuf_add_char(&b, 'd'), 0);
    EXPECT_EQ(b.size, 6u);
    EXPECT_EQ(text(), "abcd");
    EXPECT_TRUE(terminated());
}

TEST_F(Sbuf, AdoptedStorageWithoutRoomForTheTerminatorIsNotOverrun) {
    // Adopted storage is full to its last byte: deleting nothing, deleting at
    // the end or emptying it must not write a terminator behind it.
    auto* storage = static_cast<char*>(xmalloc(0, 4, __LINE__, __FILE__));
    std::memcpy(storage, "abcd", 4);
    sbuf_attach(&b, storage, 4);
    sbuf_delete(&b, 1, 0);
    sbuf_delete(&b, 4, 1);
    EXPECT_EQ(text(), "abcd");
    // Removing one byte frees the last one of the storage, so a terminator can be written again.
    sbuf_delete(&b, 1, 1);
    EXPECT_EQ(text(), "acd");
    EXPECT_TRUE(terminated());

    sbuf_attach(&b, static_cast<char*>(xmalloc(0, 0, __LINE__, __FILE__)), 0);
    // Storage of zero bytes has no room even for a terminator, so emptying it must write nothing.
    sbuf_reset(&b);
    EXPECT_EQ(b.len, 0u);
    ASSERT_EQ(sbuf_add_str(&b, "e"), 0);
    EXPECT_EQ(text(), "e");
    EXPECT_TRUE(terminated());
}

TEST_F(Sbuf, FailedGrowthLeavesTheBufferAsItWas) {
    ASSERT_EQ(sbuf_add_str(&b, "kept"), 0);
    // Kept to show at the end that the text never moved to other storage.
    char* storage = b.buf;
    std::string big(600, '&');
    dlna_memory_fail_after(0);
    EXPECT_EQ(sbuf_add_str(&b, big.c_str()), -1);
    EXPECT_EQ(sbuf_add_escape(&b, big.c_str()), -1);
    EXPECT_EQ(sbuf_insert(&b, big.data(), 600, 0), -1);
    EXPECT_EQ(sbuf_assign(&b, big.data(), 600), -1);
    EXPECT_EQ(sbuf_printf(&b, "%s", big.c_str()), -1);
    EXPECT_EQ(sbuf_alloc(), nullptr);
    // Five characters and a terminator fit in 512 bytes, so no allocation is needed and the call
    // works while allocations fail.
    EXPECT_EQ(sbuf_add_str(&b, "+"), 0);  // fits the storage it has
    dlna_memory_fail_after(-1);
    EXPECT_EQ(b.buf, storage);
    EXPECT_EQ(b.size, 512u);
    EXPECT_EQ(text(), "kept+");
}

// A long text is escaped in steps, each making room first: a growth that
// fails after the first steps were written still leaves the buffer as it was.
TEST_F(Sbuf, EscapeFailingAfterItsFirstStepsLeavesTheText) {
    ASSERT_EQ(sbuf_add_str(&b, "kept"), 0);
    std::string big(20000, '<');
    // Lets one growth through and fails the next. The escaped text needs 80000 bytes, so some of
    // it is written before the failure and has to be taken back.
    dlna_memory_fail_after(1);
    EXPECT_EQ(sbuf_add_escape(&b, big.c_str()), -1);
    dlna_memory_fail_after(-1);
    EXPECT_EQ(text(), "kept");
    EXPECT_TRUE(terminated());
    ASSERT_EQ(sbuf_add_escape(&b, big.c_str()), 0);
    // Each < becomes the four bytes of "&lt;", after the four of "kept".
    EXPECT_EQ(b.len, 4u + 20000u * 4u);
}

TEST_F(Sbuf, AllocatedBufferIsEmpty) {
    // Hides the fixture's embedded buffer. This record is allocated itself, so it goes back
    // through sbuf_free and not sbuf_free_buffer.
    sbuf* b = sbuf_alloc();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->buf, nullptr);
    EXPECT_EQ(b->len, 0u);
    ASSERT_EQ(sbuf_add_str(b, "x"), 0);
    sbuf_free(b);
}

TEST(SbufDeathTest, NullTextIsAPreconditionViolation) {
    sbuf b;
    sbuf_init(&b);
    // The line in the message is matched as any number, so edits to the source do not break the
    // test.
    EXPECT_DEATH(sbuf_add_str(&b, nullptr), "Stop at dlna/base/sbuf api=sbuf_add_str, line = [0-9]+");
}

}  // namespace
