#include "dlna/http/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dlna/base/dlna_result.h"

namespace {

// Owns one sbuf for the length of a test. http_build appends, so several calls on the same buffer
// add up to one text.
struct buffer {
    buffer() { sbuf_init(&b); }
    ~buffer() { sbuf_free_buffer(&b); }
    // A buffer that was never written, or was released after a failure, has a null pointer. It
    // reads as an empty string here, since std::string must not be built from null.
    std::string text() const { return b.buf ? std::string(b.buf, b.len) : std::string(); }
    sbuf b;
};

// X writes only its own header line. The blank line that closes the header block is not added, so
// a caller with a complete message must ask for it with c.
TEST(HttpBuild, ShortReply) {
    buffer out;
    ASSERT_EQ(http_build(&out.b, "RSX", 404), DLNA_OK);
    EXPECT_EQ(out.text(),
              "HTTP/1.1 404 Not Found\r\n"
              "SERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n"
              "CONNECTION: close\r\n");
}

// B is complete in itself: it writes the length, the type, the blank line and the page. For 500
// the page has 60 bytes, so the first line is CONTENT-LENGTH: 60.
TEST(HttpBuild, HtmlErrorBody) {
    buffer out;
    ASSERT_EQ(http_build(&out.b, "B", 500), DLNA_OK);
    const std::string body = "<HTML><BODY><H1>500 Internal Server Error</H1></BODY></HTML>";
    EXPECT_EQ(out.text(), "CONTENT-LENGTH: " + std::to_string(body.size()) +
                              "\r\nCONTENT-TYPE: text/html\r\n\r\n" + body);
}

// Letters are case-sensitive: c is the bare line end, while C is the Keep-Alive header. An empty
// string of letters succeeds and writes nothing.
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

// The arguments are variadic, so the compiler converts nothing to the expected type and their
// order must follow the letters. Here b takes a pointer and a length, so bytes + 1 with 3u gives
// "bcd". L and G take a pointer to a 64-bit value, while N takes a 32-bit value directly.
// 3000000000 is above INT32_MAX and shows that N prints unsigned.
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

// Q takes the method, the target and the target's length, so 4u cuts "/ctl?x" down to "/ctl". A
// status without a known reason, such as 306, still keeps the space after the number.
TEST(HttpBuild, StatusAndRequestLines) {
    buffer out;
    ASSERT_EQ(
        http_build(&out.b, "RRQQ", 200, 306, HTTP_METHOD_SOAP, "/ctl?x", 4u, HTTP_METHOD_MSEARCH, "*", 1u),
        DLNA_OK);
    EXPECT_EQ(out.text(),
              "HTTP/1.1 200 OK\r\nHTTP/1.1 306 \r\nPOST /ctl HTTP/1.1\r\nM-SEARCH * HTTP/1.1\r\n");
}

// With q the target and the HOST header both come from the parsed URL. A URL without a path asks
// for "/", and the port keeps its spelling, so 04004 is not shortened to 4004.
TEST(HttpBuild, RequestLineFromUri) {
    uri_record url;
    const char text[] = "http://10.90.1.2:04004";
    ASSERT_EQ(uri_parse_uri(text, sizeof text - 1, &url), 0);
    buffer out;
    ASSERT_EQ(http_build(&out.b, "q", HTTP_METHOD_NOTIFY, &url), DLNA_OK);
    EXPECT_EQ(out.text(), "NOTIFY / HTTP/1.1\r\nHOST: 10.90.1.2:04004\r\n");

    // The parser accepts this scheme but q refuses it, so the error has to come from http_build.
    const char other[] = "ftp://10.90.1.2/x";
    ASSERT_EQ(uri_parse_uri(other, sizeof other - 1, &url), 0);
    // Puts text into the buffer first, to show that a later failure drops the whole buffer: this
    // text and the "x" written just before q fails. After an error the caller has nothing left to
    // send.
    ASSERT_EQ(http_build(&out.b, "s", "kept until the failure"), DLNA_OK);
    EXPECT_EQ(http_build(&out.b, "sq", "x", HTTP_METHOD_NOTIFY, &url), DLNA_ERR_BAD_URL);
    EXPECT_EQ(out.b.buf, nullptr);
    EXPECT_EQ(out.b.len, 0u);
}

TEST(HttpBuild, Dates) {
    buffer out;
    uint32_t epoch = 0, rfc_example = 784111777, last = UINT32_MAX;
    // The last text is kept for a repeat: each new time replaces it.
    ASSERT_EQ(http_build(&out.b, "stcstcstcstcstc", "LAST-MODIFIED: ", &epoch, "X: ", &rfc_example,
                         "X: ", &rfc_example, "Y: ", &last, "Z: ", &epoch),
              DLNA_OK);
    EXPECT_EQ(out.text(),
              "LAST-MODIFIED: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
              "X: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "X: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Y: Sun, 07 Feb 2106 06:28:15 GMT\r\n"
              "Z: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
    buffer now;
    ASSERT_EQ(http_build(&now.b, "D"), DLNA_OK);
    EXPECT_THAT(now.text(), testing::MatchesRegex("DATE: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] "
                                                  "20[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT\r\n"));
}

// The claimed length of 2^31 makes growth fail before the one-byte "y" is touched. As with a bad
// URL, the earlier contents are released too, and size returns to zero along with the pointer.
TEST(HttpBuild, MemoryShortageReleasesTheBuffer) {
    buffer out;
    ASSERT_EQ(http_build(&out.b, "s", "head"), DLNA_OK);
    // The buffer cannot grow to 2^31 bytes; the bytes are never read.
    EXPECT_EQ(http_build(&out.b, "sb", "x", "y", 0x80000000u), DLNA_ERR_NOMEM);
    EXPECT_EQ(out.b.buf, nullptr);
    EXPECT_EQ(out.b.size, 0u);
}

// An unknown letter ends the process instead of returning an error. The call runs in a child
// process, and the pattern is matched against what the child writes to stderr.
TEST(HttpBuildDeathTest, UnknownLetterStops) {
    buffer out;
    EXPECT_DEATH(http_build(&out.b, "Z"), "Stop at dlna/http/http api=");
}

// A parsed request with the given start line and header lines.
struct message {
    // Each head ends its last line with CRLF, so the CRLF added here makes the blank line that
    // ends the header block. Without it the parser would still be waiting for headers. EXPECT is
    // used because ASSERT returns from the function, which a constructor does not allow.
    explicit message(const std::string& head) {
        http_parser_request_init(&p);
        std::string bytes = head + "\r\n";
        EXPECT_EQ(sbuf_add(&p.raw, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        EXPECT_EQ(http_parse(&p), HTTP_PARSE_DONE) << head;
    }
    ~message() { http_message_clean(&p); }
    http_parser p{};
};

// Persistence depends on the version first: below 1.1 the answer is 0 even with Keep-Alive, and
// from 1.1 on it is 1 unless the Connection value is just "close" in any case. "close, TE"
// therefore still counts as persistent. The 100-continue check needs 1.1 and finds its word inside
// a list, but only in lower case.
TEST(HttpChecks, PersistenceContinueAndXmlBodies) {
    struct check_case {
        int (*check)(const http_message*);
        const char* head;
        int result;
    };
    const auto persistent = http_persistent_check;
    const auto expects_continue = http_100_continue_check;
    // This check has the opposite sense to the other two: 0 means the body is XML and -1 means it
    // is not or the header is absent.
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

// The NONE mode succeeds without even allocating. The loop relies on modes 1 to 3 being
// Interactive, Streaming and Background in that order.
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

// The first member says whether a range is still to be written. When it is 0, the call succeeds
// and leaves the buffer alone, whatever the bounds are.
TEST(HttpHeaders, Range) {
    buffer out;
    http_range range{0, {0, 5}, {0, 9}};
    EXPECT_EQ(http_transfer_range_set(&out.b, "RANGE: bytes=%s-%s", &range), DLNA_OK);
    EXPECT_EQ(out.b.buf, nullptr);

    // A start above 32 bits must print in full. The format has one %s here, so the end bound is
    // not used. In the brace form the low half comes second: {0, 100} is 100.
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

// curl on loopback as the real peer: its requests go through the parser, and
// it reads the responses that the builder writes.
class CurlPeer : public testing::Test {
protected:
    void SetUp() override {
        // Without curl a developer's run is skipped, but a run with CI set fails, so the tests
        // cannot drop out there unnoticed. TearDown runs in both cases, which is why it checks
        // listener_ before closing it.
        if (system("curl --version >/dev/null 2>&1") != 0) {
            if (getenv("CI")) FAIL() << "curl is missing";
            GTEST_SKIP() << "curl is not installed";
        }
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        socklen_t len = sizeof a;
        // The port in the address was zero, so bind let the system choose a free one. It has to be
        // read back before a URL can be made.
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        http_parser_request_init(&request_);
    }
    void TearDown() override {
        http_message_clean(&request_);
        if (listener_ >= 0) close(listener_);
    }

    // Starts curl with the options against a path of the listener.
    FILE* start(const std::string& options, const std::string& path) {
        // The body goes to /dev/null so that stdout holds only the -w text. The proxy setting
        // keeps the environment from diverting loopback traffic. The string passes through a
        // shell, so option values need their own quotes and a body must not contain a single
        // quote.
        std::string command =
            "curl -sS --noproxy '*' --max-time 20 -o /dev/null -w '%{http_code} %{size_download}' " +
            options + " http://127.0.0.1:" + std::to_string(port_) + path;
        return popen(command.c_str(), "r");
    }

    // Accepts curl's connection and parses its request: the header block, and
    // the body as far as the parser frames it.
    int accept_request() {
        // Waits are limited to 20 seconds, so a curl that never connects gives -1 instead of a
        // hanging test.
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return -1;
        int fd = accept(listener_, nullptr, nullptr);
        int r = HTTP_PARSE_MORE;
        while (fd >= 0 &&
               (r == HTTP_PARSE_MORE || (r == HTTP_PARSE_DONE && request_.state == HTTP_STATE_BODY))) {
            // Reads only when the parser asks for more. HTTP_PARSE_DONE in the body state means
            // the headers are finished and the body may already be buffered; reading then could
            // block, as curl may have sent everything and be waiting for the answer.
            if (r == HTTP_PARSE_MORE) {
                pollfd q{fd, POLLIN, 0};
                char bytes[4096];
                ssize_t n = poll(&q, 1, 20000) == 1 ? read(fd, bytes, sizeof bytes) : -1;
                if (n <= 0) break;
                EXPECT_EQ(sbuf_add(&request_.raw, bytes, static_cast<uint32_t>(n)), 0);
            }
            r = http_parse(&request_);
        }
        // The descriptor is returned even if parsing failed or the input ended early, so callers
        // check result_ separately.
        result_ = r;
        return fd;
    }

    // Sends the response and returns what curl reports: "<code> <body bytes>".
    std::string answer(int fd, FILE* curl, const sbuf& response) {
        EXPECT_EQ(write(fd, response.buf, response.len), static_cast<ssize_t>(response.len));
        // Closing comes before reading curl's output, so that curl sees the end of the stream and
        // can finish. A zero exit status from pclose then shows that curl accepted the response.
        close(fd);
        char out[128] = {};
        size_t n = fread(out, 1, sizeof out - 1, curl);
        EXPECT_EQ(pclose(curl), 0);
        return std::string(out, n);
    }

    // The placeholder keeps a missing header apart from one with an empty value.
    std::string header(int32_t id) {
        http_header* h = http_header_lookup(&request_, id);
        return h ? h->value : "(none)";
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    http_parser request_{};
    int result_ = -1;
};

// curl turns -r 100-199 into a Range header of its own. The query stays part of the path, and an
// HTTP/1.1 request without a Connection header counts as persistent.
TEST_F(CurlPeer, MediaGetWithRangeAndDlnaHeaders) {
    FILE* curl = start("-r 100-199 -H 'getcontentFeatures.dlna.org: 1' -H 'transferMode.dlna.org: Streaming'",
                       "/MediaItems/22.mp3?x=1");
    ASSERT_NE(curl, nullptr);
    int fd = accept_request();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(result_, HTTP_PARSE_DONE);
    EXPECT_EQ(request_.method, HTTP_METHOD_GET);
    EXPECT_STREQ(request_.path, "/MediaItems/22.mp3?x=1");
    EXPECT_EQ(header(HTTP_HDR_RANGE), "bytes=100-199");
    EXPECT_EQ(header(HTTP_HDR_GETCONTENTFEATURES), "1");
    EXPECT_EQ(header(HTTP_HDR_TRANSFERMODE), "Streaming");
    EXPECT_EQ(header(HTTP_HDR_HOST), "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(http_persistent_check(&request_), 1);

    buffer response;
    dlna_uint64 length{0, 5};
    uint32_t modified = 1700000000;
    ASSERT_EQ(http_build(&response.b, "RGTstcDSCc", 206, &length, "audio/mpeg", "LAST-MODIFIED: ", &modified),
              DLNA_OK);
    ASSERT_EQ(http_transfer_mode_set(&response.b, HTTP_TRANSFER_MODE_STREAMING), DLNA_OK);
    ASSERT_EQ(http_build(&response.b, "cs", "abcde"), DLNA_OK);
    EXPECT_EQ(answer(fd, curl, response.b), "206 5");
}

// A POST is reported as HTTP_METHOD_SOAP. The explicit Content-Type replaces the form type that
// curl would send with --data-binary.
TEST_F(CurlPeer, SoapPost) {
    const std::string body = "<s:Envelope><s:Body><u:Browse/></s:Body></s:Envelope>";
    FILE* curl = start(
        "-H 'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: "
        "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"' --data-binary '" +
            body + "'",
        "/upnp/control/cds");
    ASSERT_NE(curl, nullptr);
    int fd = accept_request();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(result_, HTTP_PARSE_DONE);
    EXPECT_EQ(request_.method, HTTP_METHOD_SOAP);
    EXPECT_EQ(http_content_type_xml(&request_), 0);
    ASSERT_NE(request_.entity, nullptr);
    EXPECT_EQ(std::string(request_.entity, request_.entity_length), body);

    buffer response;
    const std::string reply = "<s:Envelope>ok</s:Envelope>";
    ASSERT_EQ(http_build(&response.b, "RNsDsSXcs", 200, static_cast<uint32_t>(reply.size()),
                         "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n", "EXT:\r\n", reply.c_str()),
              DLNA_OK);
    EXPECT_EQ(answer(fd, curl, response.b), "200 " + std::to_string(reply.size()));
}

// The empty Expect option removes that header, so curl does not hold the body back for a 100 reply
// that the listener never sends. The entity must be the 3000 plain bytes, without chunk size
// lines.
TEST_F(CurlPeer, ChunkedRequestBodyAndErrorPage) {
    const std::string body(3000, 'z');
    FILE* curl =
        start("-X NOTIFY -H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary '" + body + "'", "/cb");
    ASSERT_NE(curl, nullptr);
    int fd = accept_request();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(header(HTTP_HDR_TRANSFER_ENCODING), "chunked");
    EXPECT_EQ(result_, HTTP_PARSE_DONE);
    EXPECT_EQ(request_.method, HTTP_METHOD_NOTIFY);
    ASSERT_NE(request_.entity, nullptr);
    EXPECT_EQ(std::string(request_.entity, request_.entity_length), body);

    buffer response;
    // R and B each take the status, so 404 is passed twice. B brings its own blank line, so no c
    // is needed; the page is 48 bytes and curl reports "404 48".
    ASSERT_EQ(http_build(&response.b, "RSXB", 404, 404), DLNA_OK);
    const std::string page = "<HTML><BODY><H1>404 Not Found</H1></BODY></HTML>";
    EXPECT_EQ(answer(fd, curl, response.b), "404 " + std::to_string(page.size()));
}

// The -0 option makes curl speak HTTP/1.0, which outweighs its Keep-Alive header.
TEST_F(CurlPeer, OldVersionIsNotPersistentAndChunkedResponse) {
    FILE* curl = start("-0 -H 'Connection: Keep-Alive'", "/old");
    ASSERT_NE(curl, nullptr);
    int fd = accept_request();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(request_.major, 1);
    EXPECT_EQ(request_.minor, 0);
    EXPECT_EQ(http_persistent_check(&request_), 0);

    buffer response;
    // K writes only the header, so the caller frames the chunks itself. curl must skip the ";x=y"
    // extension and count 3 + 4 = 7 body bytes.
    ASSERT_EQ(http_build(&response.b, "RKDSXcs", 200, "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\n\r\n"), DLNA_OK);
    EXPECT_EQ(answer(fd, curl, response.b), "200 7");
}
