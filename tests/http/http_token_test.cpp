/*
 * Checks the tokenizer and the format-driven matcher that HTTP parsing rests on, using literal
 * bytes and exact results. A walker holds a position in a buffer and a flag saying whether more
 * bytes can come; token and value reads move it forward, and http_match runs a format over it and
 * stores the captured ranges. The central rule is that input which could still continue gives
 * HTTP_PARSE_MORE, and a failed token read or match leaves the position where it was, so the same
 * call can be repeated with more bytes. http_match_string applies the same formats to a plain
 * range.
 */
#include "dlna/http/http_token.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dlna/http/uri.h"

namespace {

// The result points into the walked bytes and has no terminator, so it is valid only while those
// bytes live.
std::string_view sv(const strpnt& s) { return {s.ptr, s.len}; }

// A walker over a private copy of some bytes.
struct fixture {
    // buf borrows the storage of text and must not be freed. A copied fixture would still point
    // into the first one. The flag is set after walker_init so that the setup cannot overwrite it.
    explicit fixture(std::string_view bytes, bool complete = false) : text(bytes) {
        buf.buf = text.data();
        buf.len = static_cast<uint32_t>(text.size());
        buf.size = buf.len;
        walker_init(&w, &buf);
        w.complete = complete;
    }
    std::string text;
    sbuf buf{};
    walker w{};
};

// kind and token count only when result is HTTP_PARSE_OK; rows with another result leave them at
// placeholder values.
struct token_case {
    const char* bytes;
    bool complete;
    int result;
    int kind;
    const char* token;
};

// A run of token characters or blanks that reaches the end of the bytes is undecided, so "GET"
// needs more unless the input is complete. A lone CR or an open quoted string needs more even
// then. Bytes from 0x80 up come out one at a time as control tokens, but inside quotes they are an
// error.
TEST(HttpToken, Kinds) {
    const token_case cases[] = {
        {"GET", false, HTTP_PARSE_MORE, 0, ""},
        {"GET", true, HTTP_PARSE_OK, HTTP_TOKEN_TOKEN, "GET"},
        {"GET /", false, HTTP_PARSE_OK, HTTP_TOKEN_TOKEN, "GET"},
        {" \t x", false, HTTP_PARSE_OK, HTTP_TOKEN_SPACE, " \t "},
        {"  ", false, HTTP_PARSE_MORE, 0, ""},
        {"  ", true, HTTP_PARSE_OK, HTTP_TOKEN_SPACE, "  "},
        {"\r", true, HTTP_PARSE_MORE, 0, ""},
        {"\r\nX", false, HTTP_PARSE_OK, HTTP_TOKEN_CRLF, "\r\n"},
        {"\nX", false, HTTP_PARSE_OK, HTTP_TOKEN_CRLF, "\n"},
        {"\rX", false, HTTP_PARSE_OK, HTTP_TOKEN_CTRL, "\r"},
        {"\x01x", false, HTTP_PARSE_OK, HTTP_TOKEN_CTRL, "\x01"},
        {"\x7fx", false, HTTP_PARSE_OK, HTTP_TOKEN_CTRL, "\x7f"},
        {"\xc3\xa9", false, HTTP_PARSE_OK, HTTP_TOKEN_CTRL, "\xc3"},
        {":x", false, HTTP_PARSE_OK, HTTP_TOKEN_SEPARATOR, ":"},
        {"{x", false, HTTP_PARSE_OK, HTTP_TOKEN_SEPARATOR, "{"},
        {"a-b.c_d~e!f*g'h;", false, HTTP_PARSE_OK, HTTP_TOKEN_TOKEN, "a-b.c_d~e!f*g'h"},
        {"\"a\\\"b\" rest", false, HTTP_PARSE_OK, HTTP_TOKEN_QUOTED, "\"a\\\"b\""},
        {"\"a\r\n\tb\"", false, HTTP_PARSE_OK, HTTP_TOKEN_QUOTED, "\"a\r\n\tb\""},
        {"\"a\xc3\xa9\"", false, HTTP_PARSE_ERROR, 0, ""},
        {"\"a\x7f\"", false, HTTP_PARSE_ERROR, 0, ""},
        {"\"abc", true, HTTP_PARSE_MORE, 0, ""},
        {"\"ab\\", true, HTTP_PARSE_MORE, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        fixture f(c.bytes, c.complete);
        strpnt t{};
        int kind = -1;
        EXPECT_EQ(http_token_get(&f.w, &t, &kind), c.result);
        if (c.result == HTTP_PARSE_OK) {
            EXPECT_EQ(kind, c.kind);
            EXPECT_EQ(sv(t), c.token);
            // The walk starts at 0, so the position equals the token length after one read, and
            // ungetting the token must bring it back to 0.
            EXPECT_EQ(f.w.pos, t.len);
            http_token_unget(&f.w, &t);
            EXPECT_EQ(f.w.pos, 0u);
        } else {
            EXPECT_EQ(f.w.pos, 0u);
        }
    }
}

// The length is given because the text contains a zero byte, where a plain C string would end.
TEST(HttpToken, NulAfterBackslashInQuotedStringIsAnError) {
    fixture f(std::string_view("\"a\\\0b\"", 6));
    strpnt t;
    int kind;
    EXPECT_EQ(http_token_get(&f.w, &t, &kind), HTTP_PARSE_ERROR);
}

// In value mode blanks, separators, an unmatched quote and high bytes all join one token. Only
// line ends break it, and a CR without LF is a control token of its own. Blanks after a line end
// come out separately, which lets a caller recognise a folded line.
TEST(HttpToken, ValuesRunOverEverythingButLineEnds) {
    fixture f("a b:\"c\xc3\r\n \tx\rz\r\n", false);
    strpnt t;
    int kind;
    ASSERT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_OK);
    EXPECT_EQ(kind, HTTP_TOKEN_TOKEN);
    EXPECT_EQ(sv(t), "a b:\"c\xc3");
    ASSERT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_OK);
    EXPECT_EQ(kind, HTTP_TOKEN_CRLF);
    ASSERT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_OK);
    EXPECT_EQ(kind, HTTP_TOKEN_SPACE);
    EXPECT_EQ(sv(t), " \t");
    ASSERT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_OK);
    EXPECT_EQ(sv(t), "x");
    ASSERT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_OK);
    EXPECT_EQ(kind, HTTP_TOKEN_CTRL);
    EXPECT_EQ(sv(t), "\r");
    ASSERT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_OK);
    EXPECT_EQ(sv(t), "z");
    ASSERT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_OK);
    EXPECT_EQ(kind, HTTP_TOKEN_CRLF);
    EXPECT_EQ(http_value_get(&f.w, &t, &kind), HTTP_PARSE_MORE);
}

TEST(HttpToken, WhitespaceSkipStopsAtTheFirstOtherToken) {
    fixture f("\r\n \r\n\tGET");
    EXPECT_EQ(http_whitespace_skip(&f.w), HTTP_PARSE_MORE);  // GET may go on
    // The skip keeps its progress even when it returns HTTP_PARSE_MORE: 2 + 1 + 2 + 1 = 6 bytes of
    // line ends and blanks are gone, and GET is still unread.
    EXPECT_EQ(f.w.pos, 6u);
    fixture g("\r\nGET /");
    EXPECT_EQ(http_whitespace_skip(&g.w), HTTP_PARSE_OK);
    EXPECT_STREQ(walker_pointer(&g.w), "GET /");
}

// %R continues over a line end that is followed by a blank and keeps the fold's bytes in the
// value. HOST starts without a blank, so the value stops before it and %c takes the line end.
TEST(HttpMatch, HeaderValueOverAFoldedLine) {
    fixture f(": first\r\n second\r\nHOST: x\r\n");
    strpnt value;
    ASSERT_EQ(http_match(&f.w, " : %R%c", &value), HTTP_PARSE_OK);
    EXPECT_EQ(sv(value), "first\r\n second");
    EXPECT_STREQ(walker_pointer(&f.w), "HOST: x\r\n");
}

TEST(HttpMatch, HeaderValueTrimsTrailingWhiteSpaceAndMayBeEmpty) {
    fixture f("  :\t v a l \t\r\n\r\n");
    strpnt value;
    ASSERT_EQ(http_match(&f.w, " : %R%c", &value), HTTP_PARSE_OK);
    EXPECT_EQ(sv(value), "v a l");
    // A blank in the format is optional in the text, so a header with nothing around the colon
    // matches and gives a value of length zero.
    fixture g(":\r\nNEXT");
    ASSERT_EQ(http_match(&g.w, " : %R%c", &value), HTTP_PARSE_OK);
    EXPECT_EQ(value.len, 0u);
    EXPECT_STREQ(walker_pointer(&g.w), "NEXT");
}

TEST(HttpMatch, HeaderLineEndAtTheEndOfTheBytesNeedsMore) {
    // A continuation line could still follow.
    fixture f(": value\r\n");
    strpnt value;
    EXPECT_EQ(http_match(&f.w, " : %R%c", &value), HTTP_PARSE_MORE);
    EXPECT_EQ(f.w.pos, 0u);
    // With the input marked complete no continuation can follow, so the same bytes now match.
    fixture g(": value\r\n", true);
    ASSERT_EQ(http_match(&g.w, " : %R%c", &value), HTTP_PARSE_OK);
    EXPECT_EQ(sv(value), "value");
}

// %x reads hexadecimal, so "1a" is 16 + 10 = 26. %L takes the rest of the line including the
// semicolon, and %c leaves the walker on the first data byte.
TEST(HttpMatch, ChunkSizeLineWithExtension) {
    fixture f("1a;name=v\r\ndata");
    uint32_t size = 0;
    strpnt ext;
    ASSERT_EQ(http_match(&f.w, "%x%L%c", &size, &ext), HTTP_PARSE_OK);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(sv(ext), ";name=v");
    EXPECT_STREQ(walker_pointer(&f.w), "data");
}

// A tab in the format demands white space but accepts any amount, as in the two blanks after GET.
// %i makes the literals after it ignore case, and %w allows blanks around the slash.
TEST(HttpMatch, RequestLine) {
    fixture f("GET  /a/b?c=d HtTp / 1.1\r\nHOST");
    strpnt method, target, version;
    ASSERT_EQ(http_match(&f.w, "%s\t%S\t%ihttp%w/%w%L%c", &method, &target, &version), HTTP_PARSE_OK);
    EXPECT_EQ(sv(method), "GET");
    EXPECT_EQ(sv(target), "/a/b?c=d");
    EXPECT_EQ(sv(version), "1.1");
    EXPECT_STREQ(walker_pointer(&f.w), "HOST");
}

// Both matches fail after part of the format has fitted. The position must return to 3, where the
// match began, and not to the start of the buffer.
TEST(HttpMatch, FailedMatchLeavesThePositionAlone) {
    fixture f("xx GET /\r\n");
    f.w.pos = 3;
    strpnt method, target;
    EXPECT_EQ(http_match(&f.w, "%s\t%S\t%ihttp", &method, &target), HTTP_PARSE_NOMATCH);
    EXPECT_EQ(f.w.pos, 3u);
    EXPECT_EQ(http_match(&f.w, "%s\t%S%w%c%s", &method, &target, &method), HTTP_PARSE_MORE);
    EXPECT_EQ(f.w.pos, 3u);
}

// %0 demands the end of the text; without it trailing text is allowed, as after "TEXT / XML". %d
// stops at 4294967294, so UINT32_MAX and longer numbers do not match. Text that ends too early
// gives HTTP_PARSE_MORE even for a whole string, so callers must not test for HTTP_PARSE_NOMATCH
// alone.
TEST(HttpMatch, StringForms) {
    struct match_case {
        const char* text;
        const char* format;
        int result;
    };
    const match_case cases[] = {
        {"Second-1800", "%iSecond-%d%0", HTTP_PARSE_OK},
        {"second-1800", "%iSecond-%d%0", HTTP_PARSE_OK},
        {"second-1800", "Second-%d%0", HTTP_PARSE_NOMATCH},
        {"Second-1800x", "%iSecond-%d%0", HTTP_PARSE_NOMATCH},
        {"Second-1800 ", "%iSecond-%d%0", HTTP_PARSE_NOMATCH},
        {"Second-infinite", "%iSecond-%d%0", HTTP_PARSE_NOMATCH},
        {"Second-4294967294", "%iSecond-%d%0", HTTP_PARSE_OK},
        {"Second-4294967295", "%iSecond-%d%0", HTTP_PARSE_NOMATCH},
        {"Second-99999999999999999999", "%iSecond-%d%0", HTTP_PARSE_NOMATCH},
        {"text/xml", "%itext%w/%wxml", HTTP_PARSE_OK},
        {"TEXT / XML; charset=\"utf-8\"", "%itext%w/%wxml", HTTP_PARSE_OK},
        {"text/html", "%itext%w/%wxml", HTTP_PARSE_NOMATCH},
        {"text/", "%itext%w/%wxml", HTTP_PARSE_MORE},
        {"50 % done", "%d %% done", HTTP_PARSE_OK},
        {"50% done", "%d%% done", HTTP_PARSE_NOMATCH},  // % is a token character
        {"a b", "a% b", HTTP_PARSE_OK},
        {"ab", "a% b", HTTP_PARSE_NOMATCH},
        {"a \r\n b", "a b%0", HTTP_PARSE_OK},      // folded white space
        {"a \r\nb", "a b%0", HTTP_PARSE_NOMATCH},  // a line end without a fold stays
        {"a\tb", "a\tb", HTTP_PARSE_OK},
        {"ab", "a\tb", HTTP_PARSE_NOMATCH},
        {"", "%0", HTTP_PARSE_OK},
        {"", "x", HTTP_PARSE_MORE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.format);
        uint32_t n = 0;
        std::string text(c.text);
        EXPECT_EQ(http_match_string(text.data(), static_cast<uint32_t>(text.size()), c.format, &n), c.result);
    }
}

TEST(HttpMatch, StringMatchReadsOnlyTheGivenRange) {
    const char text[] = "Second-1800x";
    uint32_t n = 0;
    // Length 11 covers "Second-1800" and leaves out the x, which would make %0 fail. The bytes
    // must also be unchanged afterwards.
    ASSERT_EQ(http_match_string(text, 11, "%iSecond-%d%0", &n), HTTP_PARSE_OK);
    EXPECT_EQ(n, 1800u);
    EXPECT_STREQ(text, "Second-1800x");
}

TEST(HttpMatch, QuotedActionWithNamespace) {
    const char text[] = "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\" ; NS = 01";
    strpnt action, ns;
    // %q keeps the surrounding quotes in the capture. Because of %i, "ns" matches "NS".
    ASSERT_EQ(http_match_string(text, sizeof text - 1, "%q%i ; ns = %s", &action, &ns), HTTP_PARSE_OK);
    EXPECT_EQ(sv(action), "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
    EXPECT_EQ(sv(ns), "01");
}

TEST(HttpMatch, WordUriLineAndPosition) {
    const char text[] = "GET http://10.0.0.1:8080/x?y HTTP/1.0";
    strpnt method;
    uri_record uri;
    uint32_t at = 0;
    strpnt rest;
    // %P stores the offset without consuming anything: "GET " is 4 bytes, the URL 24 and the blank
    // 1, which makes 29.
    ASSERT_EQ(http_match_string(text, sizeof text - 1, "%s\t%U\t%P%L%0", &method, &uri, &at, &rest),
              HTTP_PARSE_OK);
    EXPECT_EQ(sv(uri.path_query), "/x?y");
    EXPECT_EQ(uri.host_port.port, 8080u);
    EXPECT_EQ(at, 29u);
    EXPECT_EQ(sv(rest), "HTTP/1.0");
    // %U does not match a URL with a host name in place of a numeric address.
    const char bad[] = "GET http://host.example/x HTTP/1.0";
    EXPECT_EQ(http_match_string(bad, sizeof bad - 1, "%s\t%U", &method, &uri), HTTP_PARSE_NOMATCH);
}

// A wrong format is a programming error, so it ends the process instead of returning a result that
// could pass for a failed match.
TEST(HttpMatchDeathTest, UnknownDirectiveStops) {
    const char text[] = "x";
    EXPECT_DEATH(http_match_string(text, 1, "%z"), "Stop at dlna/http/http_token");
}

}  // namespace
