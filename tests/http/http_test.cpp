#include "dlna/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dlna/base/dlna_result.h"

namespace {

struct buffer {
    buffer() { sbuf_init(&b); }
    ~buffer() { sbuf_free_buffer(&b); }
    std::string text() const { return b.buf ? std::string(b.buf, b.len) : std::string(); }
    sbuf b;
};

TEST(HttpBuild, ShortReply) {
    buffer out;
    ASSERT_EQ(http_build(&out.b, "RSX", 404), DLNA_OK);
    EXPECT_EQ(out.text(),
              "HTTP/1.1 404 Not Found\r\n"
              "SERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n"
              "CONNECTION: close\r\n");
}

TEST(HttpBuild, HtmlErrorBody) {
    buffer out;
    ASSERT_EQ(http_build(&out.b, "B", 500), DLNA_OK);
    const std::string body = "<HTML><BODY><H1>500 Internal Server Error</H1></BODY></HTML>";
    EXPECT_EQ(out.text(), "CONTENT-LENGTH: " + std::to_string(body.size()) +
                              "\r\nCONTENT-TYPE: text/html\r\n\r\n" + body);
}

TEST(HttpBuild, LettersWithoutArguments) {
    struct letter_case {
        const char* directives;
        const char* text;
    };
    const letter_case cases[] = {
        {"c", "\r\n"},
        {"S", "SERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n"},
        {"U", "USER-AGENT: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n"},
        {"C", "CONNECTION: Keep-Alive\r\n"},
        {"X", "CONNECTION: close\r\n"},
        {"K", "TRANSFER-ENCODING: chunked\r\n"},
        {"l", "CONTENT-LANGUAGE: en\r\n"},
        {"f", "getcontentFeatures.dlna.org: 1\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        buffer out;
        ASSERT_EQ(http_build(&out.b, c.directives), DLNA_OK);
        EXPECT_EQ(out.text(), c.text) << c.directives;
    }
}

TEST(HttpBuild, LettersWithArguments) {
    buffer out;
    const char bytes[] = "abcdef";
    dlna_uint64 big = dlna_uint64_make(5000000000ull);
    dlna_uint64 zero{0, 0};
    ASSERT_EQ(http_build(&out.b, "sbcdcLcNNGTe", "EXT:", bytes + 1, 3u, -42, &big, 3000000000u, 0u, &zero,
                         "text/xml; charset=\"utf-8\"", "100-continue"),
              DLNA_OK);
    EXPECT_EQ(out.text(),
              "EXT:bcd\r\n-42\r\n5000000000\r\n"
              "CONTENT-LENGTH: 3000000000\r\nCONTENT-LENGTH: 0\r\nCONTENT-LENGTH: 0\r\n"
              "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nEXPECT: 100-continue\r\n");
}

TEST(HttpBuild, StatusAndRequestLines) {
    buffer out;
    ASSERT_EQ(
        http_build(&out.b, "RRQQ", 200, 306, HTTP_METHOD_SOAP, "/ctl?x", 4u, HTTP_METHOD_MSEARCH, "*", 1u),
        DLNA_OK);
    EXPECT_EQ(out.text(),
              "HTTP/1.1 200 OK\r\nHTTP/1.1 306 \r\nPOST /ctl HTTP/1.1\r\nM-SEARCH * HTTP/1.1\r\n");
}

TEST(HttpBuild, RequestLineFromUri) {
    uri_record url;
    const char text[] = "http://10.90.1.2:04004";
    ASSERT_EQ(uri_parse_uri(text, sizeof text - 1, &url), 0);
    buffer out;
    ASSERT_EQ(http_build(&out.b, "q", HTTP_METHOD_NOTIFY, &url), DLNA_OK);
    EXPECT_EQ(out.text(), "NOTIFY / HTTP/1.1\r\nHOST: 10.90.1.2:04004\r\n");

    const char other[] = "ftp://10.90.1.2/x";
    ASSERT_EQ(uri_parse_uri(other, sizeof other - 1, &url), 0);
    ASSERT_EQ(http_build(&out.b, "s", "kept until the failure"), DLNA_OK);
    EXPECT_EQ(http_build(&out.b, "sq", "x", HTTP_METHOD_NOTIFY, &url), DLNA_ERR_BAD_URL);
    EXPECT_EQ(out.b.buf, nullptr);
    EXPECT_EQ(out.b.len, 0u);
}

TEST(HttpBuild, Dates) {
    buffer out;
    uint32_t epoch = 0, rfc_example = 784111777;
    ASSERT_EQ(http_build(&out.b, "stcstc", "LAST-MODIFIED: ", &epoch, "X: ", &rfc_example), DLNA_OK);
    EXPECT_EQ(out.text(),
              "LAST-MODIFIED: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
              "X: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    buffer now;
    ASSERT_EQ(http_build(&now.b, "D"), DLNA_OK);
    EXPECT_THAT(now.text(), testing::MatchesRegex("DATE: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] "
                                                  "20[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT\r\n"));
}

TEST(HttpBuild, MemoryShortageReleasesTheBuffer) {
    buffer out;
    ASSERT_EQ(http_build(&out.b, "s", "head"), DLNA_OK);
    // The buffer cannot grow to 2^31 bytes; the bytes are never read.
    EXPECT_EQ(http_build(&out.b, "sb", "x", "y", 0x80000000u), DLNA_ERR_NOMEM);
    EXPECT_EQ(out.b.buf, nullptr);
    EXPECT_EQ(out.b.size, 0u);
}

TEST(HttpBuildDeathTest, UnknownLetterStops) {
    buffer out;
    EXPECT_DEATH(http_build(&out.b, "Z"), "Stop at dlna/http/http api=");
}

// A parsed request with the given start line and header lines.
struct message {
    explicit message(const std::string& head) {
        http_parser_request_init(&p);
        std::string bytes = head + "\r\n";
        EXPECT_EQ(sbuf_add(&p.raw, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        EXPECT_EQ(http_parse(&p), HTTP_PARSE_DONE) << head;
    }
    ~message() { http_message_clean(&p); }
    http_parser p{};
};

TEST(HttpChecks, PersistenceContinueAndXmlBodies) {
    struct check_case {
        int (*check)(const http_message*);
        const char* head;
        int result;
    };
    const auto persistent = http_persistent_check;
    const auto expects_continue = http_100_continue_check;
    const auto xml = http_content_type_xml;
    const check_case cases[] = {
        {persistent, "GET / HTTP/1.0\r\nCONNECTION: Keep-Alive\r\n", 0},
        {persistent, "GET / HTTP/0.9\r\n", 0},
        {persistent, "GET / HTTP/1.1\r\nCONNECTION: Keep-Alive\r\n", 1},
        {persistent, "GET / HTTP/1.1\r\n", 1},
        {persistent, "GET / HTTP/2.0\r\n", 1},
        {persistent, "GET / HTTP/1.1\r\nConnection: CLOSE\r\n", 0},
        {persistent, "GET / HTTP/1.1\r\nConnection: close, TE\r\n", 1},
        {expects_continue, "GET / HTTP/1.1\r\nEXPECT: 100-continue\r\n", 1},
        {expects_continue, "GET / HTTP/1.1\r\nEXPECT: x, 100-continue\r\n", 1},
        {expects_continue, "GET / HTTP/1.1\r\nEXPECT: 100-Continue\r\n", 0},
        {expects_continue, "GET / HTTP/1.0\r\nEXPECT: 100-continue\r\n", 0},
        {expects_continue, "GET / HTTP/1.1\r\n", 0},
        {xml, "GET / HTTP/1.1\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n", 0},
        {xml, "GET / HTTP/1.1\r\nContent-Type: TEXT/XML\r\n", 0},
        {xml, "GET / HTTP/1.1\r\nContent-Type: text / xml\r\n", 0},
        {xml, "GET / HTTP/1.1\r\nContent-Type: application/xml\r\n", -1},
        {xml, "GET / HTTP/1.1\r\nContent-Type: text/xm\r\n", -1},
        {xml, "GET / HTTP/1.1\r\n", -1},
    };
    for (const auto& c : cases) {
        message m(c.head);
        EXPECT_EQ(c.check(&m.p), c.result) << c.head;
    }
}

TEST(HttpHeaders, TransferMode) {
    buffer out;
    EXPECT_EQ(http_transfer_mode_set(&out.b, HTTP_TRANSFER_MODE_NONE), DLNA_OK);
    EXPECT_EQ(out.b.buf, nullptr);
    for (int mode = 1; mode <= 3; ++mode) ASSERT_EQ(http_transfer_mode_set(&out.b, mode), DLNA_OK);
    EXPECT_EQ(out.text(),
              "transferMode.dlna.org: Interactive\r\n"
              "transferMode.dlna.org: Streaming\r\n"
              "transferMode.dlna.org: Background\r\n");
}

TEST(HttpHeadersDeathTest, UnknownTransferModeStops) {
    buffer out;
    EXPECT_DEATH(http_transfer_mode_set(&out.b, 4), "api=http_transfer_mode_set");
}

TEST(HttpHeaders, Range) {
    buffer out;
    http_range range{0, {0, 5}, {0, 9}};
    EXPECT_EQ(http_transfer_range_set(&out.b, "RANGE: bytes=%s-%s", &range), DLNA_OK);
    EXPECT_EQ(out.b.buf, nullptr);

    range = {1, dlna_uint64_make(5000000000ull), {0, 0}};
    ASSERT_EQ(http_transfer_range_set(&out.b, "RANGE: bytes=%s-", &range), DLNA_OK);
    EXPECT_EQ(range.pending, 0);
    range = {1, {0, 100}, {0, 199}};
    ASSERT_EQ(http_transfer_range_set(&out.b, "RANGE: bytes=%s-%s", &range), DLNA_OK);
    EXPECT_EQ(range.pending, 0);
    EXPECT_EQ(out.text(), "RANGE: bytes=5000000000-\r\nRANGE: bytes=100-199\r\n");
    // Written once.
    ASSERT_EQ(http_transfer_range_set(&out.b, "RANGE: bytes=%s-%s", &range), DLNA_OK);
    EXPECT_EQ(out.text(), "RANGE: bytes=5000000000-\r\nRANGE: bytes=100-199\r\n");
}

}  // namespace
