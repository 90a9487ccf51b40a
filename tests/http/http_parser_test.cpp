/*
 * Feeds HTTP requests and responses to an incremental parser and checks the result code, the
 * parsed fields and the error status. A small wrapper owns the parser, appends bytes to its raw
 * buffer in pieces of a chosen size, and calls it until it finishes, fails or runs out of input.
 * What a parse leaves is copied into a comparable record, so that one message fed in different
 * ways can be compared as a whole. Tables of cases cover start lines, headers, body framing and
 * status lines; further tests cover buffer growth, reuse and failing allocations.
 */
#include "dlna/http/http_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "peer/memory_peer.h"

namespace {

// A length of zero gives an empty view without looking at the pointer, which may then be null.
std::string_view sv(const strpnt& s) { return s.len ? std::string_view(s.ptr, s.len) : std::string_view(); }

// Everything a parse leaves behind, for comparing two parses.
struct outcome {
    int result;
    int32_t error_code;
    int32_t state;
    int32_t method;
    std::string path;
    std::string uri_path;
    int32_t major, minor, code;
    std::string reason;
    std::string headers;  // "id name=value\n" per record
    std::string body;
    // Defaulted, so a field added to the struct takes part in the comparison by itself.
    bool operator==(const outcome&) const = default;
};

// Lets the test framework print a failed comparison readably. The field uri_path is compared but
// not printed.
std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << "result " << o.result << " error " << o.error_code << " state " << o.state << " method "
              << o.method << " path " << o.path << " version " << o.major << "." << o.minor << " code "
              << o.code << " reason " << o.reason << "\nheaders\n"
              << o.headers << "body [" << o.body << "]";
}

struct parser {
    // The request method matters only for a response, where it helps decide whether a body
    // follows.
    explicit parser(bool request = true, int32_t request_method = HTTP_METHOD_GET) {
        if (request)
            http_parser_request_init(&p);
        else
            http_parser_response_init(&p, request_method);
    }
    // Releases what the message holds, also when a test ends early on a failed assertion.
    ~parser() { http_message_clean(&p); }

    // Feeds the bytes step at a time, calling the parser as its caller would:
    // again after HTTP_PARSE_DONE until the message is finished.
    int feed(std::string_view bytes, size_t step) {
        // The parser is called once before any byte is added and again after each piece: 10 bytes
        // in steps of 3 arrive as 3, 3, 3 and 1, with five rounds in all if it keeps asking. So an
        // empty buffer must be a valid start.
        size_t fed = 0;
        for (;;) {
            int r = http_parse(&p);
            while (r == HTTP_PARSE_DONE && p.state != HTTP_STATE_FINISHED) r = http_parse(&p);
            // The loop goes on only while the parser wants more and bytes are left. A final result
            // returns at once, even with input unread; otherwise the last request for more is the
            // answer.
            if ((r != HTTP_PARSE_MORE && r != HTTP_PARSE_UNTIL_CLOSE) || fed == bytes.size()) return r;
            size_t n = std::min(step, bytes.size() - fed);
            EXPECT_EQ(sbuf_add(&p.raw, bytes.data() + fed, static_cast<uint32_t>(n)), 0);
            fed += n;
        }
    }

    // Copies the fields into strings, because the parser's own pointers end with its message. Null
    // pointers become empty strings, so the tables need no special value for "not set".
    outcome run(std::string_view bytes, size_t step) {
        outcome o{};
        o.result = feed(bytes, step);
        o.error_code = p.error_code;
        o.state = p.state;
        o.method = p.method;
        o.path = p.path ? p.path : "";
        o.uri_path = sv(p.uri.path_query);
        o.major = p.major;
        o.minor = p.minor;
        o.code = p.code;
        o.reason = p.reason.buf ? std::string(p.reason.buf, p.reason.len) : "";
        // Follows the list in its stored order, so the expected text also fixes the order of the
        // headers. A record without a name prints nothing between the id and the equals sign.
        for (http_header* h = p.headers.head; h; h = h->next) {
            o.headers += std::to_string(h->id) + " " + (h->name ? h->name : "") + "=" + h->value + "\n";
            // The kept length of a value, joined or not, is its length.
            EXPECT_EQ(h->value_len, std::strlen(h->value)) << h->value;
        }
        if (p.entity) o.body.assign(p.entity, p.entity_length);
        return o;
    }

    // Zeroed before the constructor body runs the init function.
    http_parser p{};
};

// Hands over the message in one piece; the parser is gone on return, so only the copied record is
// left to inspect.
outcome parse_whole(std::string_view bytes, bool request = true, int32_t request_method = HTTP_METHOD_GET) {
    parser ps(request, request_method);
    return ps.run(bytes, bytes.size() ? bytes.size() : 1);
}

// The position in the array is the method id. Lookup is case-sensitive and needs the whole name: a
// prefix and a longer word both give -1.
TEST(HttpParser, MethodTable) {
    const char* names[] = {"GET", "HEAD", "M-POST", "M-SEARCH", "NOTIFY", "POST", "SUBSCRIBE", "UNSUBSCRIBE"};
    for (int32_t id = 0; id < 8; ++id) {
        strpnt s{names[id], static_cast<uint32_t>(strlen(names[id]))};
        EXPECT_EQ(http_method_id(&s), id) << names[id];
        EXPECT_STREQ(http_method_str(id), names[id]);
    }
    // The SOAP method is written as POST on the wire, so two ids share that text, while looking up
    // "POST" gives the plain one. The simple form and ids outside the table give an empty string,
    // not a null pointer.
    EXPECT_STREQ(http_method_str(HTTP_METHOD_SOAP), "POST");
    EXPECT_STREQ(http_method_str(HTTP_METHOD_SIMPLE), "");
    EXPECT_STREQ(http_method_str(-1), "");
    for (const char* other : {"get", "Get", "GE", "GETX", "PUT", "", "M-POS"}) {
        strpnt s{other, static_cast<uint32_t>(strlen(other))};
        EXPECT_EQ(http_method_id(&s), -1) << other;
    }
}

TEST(HttpParser, HeaderTable) {
    for (int32_t id = 0; id < HTTP_HDR_COUNT; ++id) {
        std::string name = http_header_str(id);
        ASSERT_FALSE(name.empty());
        strpnt s{name.data(), static_cast<uint32_t>(name.size())};
        EXPECT_EQ(http_header_id(&s), id) << name;
        // The view s points into this string, so lowering the letters in place changes what the
        // second lookup sees; it must find the same id in either case.
        for (char& c : name) c = static_cast<char>(tolower(c));
        EXPECT_EQ(http_header_id(&s), id) << name;
    }
    // Pins the size of the table. The expected header texts in this file use ids as plain numbers,
    // so inserting a header in the middle would shift them too.
    EXPECT_EQ(HTTP_HDR_COUNT, 47);
    EXPECT_STREQ(http_header_str(HTTP_HDR_SOAPACTION), "SOAPACTION");
    EXPECT_STREQ(http_header_str(HTTP_HDR_USN), "USN");
    EXPECT_STREQ(http_header_str(47), "");
    EXPECT_STREQ(http_header_str(-1), "");
    // Near misses: a word that is only the start of names, a known name with something added in
    // front or behind, and the empty string.
    for (const char* other : {"X-FOO", "CONTENT", "ACCEPT-", "01-SOAPACTION", "", "USNX"}) {
        strpnt s{other, static_cast<uint32_t>(strlen(other))};
        EXPECT_EQ(http_header_id(&s), -1) << other;
    }
}

struct request_case {
    const char* bytes;
    int result;
    int32_t error_code;
    int32_t method;
    const char* path;
};

TEST(HttpParser, RequestLines) {
    // Blank lines and spaces before the request are skipped, and an absolute address is reduced to
    // its path without the fragment. A request without a version is accepted for GET only and ends
    // at its line end. Unknown methods, including known ones in lower case, give 501; the other
    // failures give 400.
    const request_case cases[] = {
        {"GET /x?y=1 HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE, 400, HTTP_METHOD_GET, "/x?y=1"},
        {"\r\n\r\n  GET / hTTp / 1.0\r\n\r\n", HTTP_PARSE_DONE, 400, HTTP_METHOD_GET, "/"},
        {"HEAD http://10.0.0.1:80/a#frag HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE, 400, HTTP_METHOD_HEAD, "/a"},
        {"M-SEARCH * HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE, 400, HTTP_METHOD_MSEARCH, "*"},
        {"GET /\r\n", HTTP_PARSE_DONE, 400, HTTP_METHOD_SIMPLE, "/"},
        {"GET /a b HTTP/1.1\r\n\r\n", HTTP_PARSE_NOMATCH, 400, 0, ""},
        {"get / HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR, 501, 0, "/"},
        {"BREW / HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR, 501, 0, "/"},
        {"POST /\r\n", HTTP_PARSE_ERROR, 400, 0, ""},
        {"BREW /\r\n", HTTP_PARSE_ERROR, 501, 0, ""},
        {"GET / HTTP/x.y\r\n\r\n", HTTP_PARSE_ERROR, 400, 0, "/"},
        {"GET / HTTP/1.-1\r\n\r\n", HTTP_PARSE_ERROR, 400, 0, "/"},
        {"GET / HTTP/1\r\n.1\r\n\r\n", HTTP_PARSE_ERROR, 400, 0, "/"},
        {"GET / HTTP/4294967297.1\r\n\r\n", HTTP_PARSE_ERROR, 400, 0, "/"},  // would wrap to 1.1
        {"GET http://host.example/ HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR, 400, 0, ""},
        {"GET / FTP/1.1\r\n\r\n", HTTP_PARSE_NOMATCH, 400, 0, ""},
        {"\x01GET / HTTP/1.1\r\n\r\n", HTTP_PARSE_NOMATCH, 400, 0, ""},
        {"GET / HTTP/1.1\r\n:x\r\n\r\n", HTTP_PARSE_ERROR, 400, HTTP_METHOD_GET, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        outcome o = parse_whole(c.bytes);
        EXPECT_EQ(o.result, c.result);
        // Finished rows expect 400 as well: that is the value the parser holds after init, and
        // success leaves it alone. The result code, not this field, tells whether the parse
        // failed.
        EXPECT_EQ(o.error_code, c.error_code);
        if (c.result == HTTP_PARSE_DONE) {
            EXPECT_EQ(o.state, HTTP_STATE_FINISHED);
        }
        // In the failed rows 0 is no sign of success, as it is also the id of GET.
        EXPECT_EQ(o.method, c.method);
        EXPECT_EQ(o.path, c.path);
    }
}

TEST(HttpParser, RequestVersionAndHeaders) {
    // Known and unknown names are mixed, with repeats, empty values and a folded line, to show how
    // each kind is stored.
    outcome o = parse_whole(
        "GET /media/1.mp3 HTTP/1.1\r\n"
        "Host: 10.0.0.1:2869\r\n"
        "range: bytes=0-\r\n"
        "X-Custom:  a value  \r\n"
        "RANGE: bytes=10-20\r\n"
        "Empty:\r\n"
        "getcontentFeatures.dlna.org: 1\r\n"
        "User-Agent: one\r\n"
        "\ttwo\r\n"
        "X-Custom: again\r\n"
        "Range:\r\n"
        "RANGE: c\r\n"
        "\r\n");
    EXPECT_EQ(o.result, HTTP_PARSE_DONE);
    EXPECT_EQ(o.major, 1);
    EXPECT_EQ(o.minor, 1);
    // A known header is kept by id with no name, and repeats are joined with one space in the
    // place of the first; the empty Range adds nothing, so "c" follows after a single space.
    // Unknown headers get id -1, keep their name and stay separate. Outer blanks are trimmed, but
    // the line break inside a folded value is kept.
    EXPECT_EQ(o.headers,
              "21 =10.0.0.1:2869\n"
              "32 =bytes=0- bytes=10-20 c\n"
              "-1 X-Custom=a value\n"
              "-1 Empty=\n"
              "20 =1\n"
              "45 =one\r\n\ttwo\n"
              "-1 X-Custom=again\n");
}

// Start and header lines are scanned by the tokenizer's rules: a quoted
// string is one token wherever a token may stand, the version is read as
// "%9d . %9d" would read it, and a line is undecided until the byte after
// its end (or a quote's end) has arrived.
TEST(HttpParser, LineScanningEdges) {
    struct line_case {
        // A counted string, since one row has a zero byte in the middle of the line.
        std::string bytes;
        int result;
        int32_t major, minor;
        const char* headers;
    };
    // An open quote leaves the line undecided, so the result is a request for more and not an
    // error. Version numbers take at most nine digits: of 1234567890 the parser reads 123456789,
    // finds "0" where the dot should be and fails with the major number already set. That is why
    // failed rows may still expect a version.
    const line_case cases[] = {
        {"GET /a\"b c\"d HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE, 1, 1, ""},
        {"GET /\rx HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE, 1, 1, ""},
        {"GET /x \"open\r\n\r\n", HTTP_PARSE_MORE, 0, 0, ""},
        {"GET /x \"a\"\r\n\r\n", HTTP_PARSE_NOMATCH, 0, 0, ""},
        {"GET / HTTP/\"x\r\n\r\n", HTTP_PARSE_MORE, 0, 0, ""},
        {"GET / HTTP/ \"x\r\n\r\n", HTTP_PARSE_ERROR, 0, 0, ""},
        {"GET / HTTPS/1.1\r\n\r\n", HTTP_PARSE_NOMATCH, 0, 0, ""},
        {"GET / HTTP/+1.+1\r\n\r\n", HTTP_PARSE_DONE, 1, 1, ""},
        {"GET / HTTP/-0.0\r\n\r\n", HTTP_PARSE_DONE, 0, 0, ""},
        {"GET / HTTP/ 1 . 1 junk\r\n\r\n", HTTP_PARSE_DONE, 1, 1, ""},
        {"GET / HTTP/\v1.\f1\r\r\n\r\n", HTTP_PARSE_DONE, 1, 1, ""},
        {"GET / HTTP/123456789.1\r\n\r\n", HTTP_PARSE_DONE, 123456789, 1, ""},
        {"GET / HTTP/1234567890.1\r\n\r\n", HTTP_PARSE_ERROR, 123456789, 0, ""},
        {"GET / HTTP/1.+\r\n\r\n", HTTP_PARSE_ERROR, 1, 0, ""},
        {std::string("GET / HTTP/1\0.1\r\n\r\n", 20), HTTP_PARSE_ERROR, 1, 0, ""},
        {"GET / HTTP/1.1\r\nX\r\n :v\r\n\r\n", HTTP_PARSE_DONE, 1, 1, "-1 X=v\n"},
        {"GET / HTTP/1.1\r\nX :\r\n\t v \r\n\r\n", HTTP_PARSE_DONE, 1, 1, "-1 X=v\n"},
        {"GET / HTTP/1.1\r\nX: a\rb \r\r\n\r\n", HTTP_PARSE_DONE, 1, 1, "-1 X=a\rb\n"},
        {"GET / HTTP/1.1\r\nX: a \"\x01\"\r\n\r\n", HTTP_PARSE_DONE, 1, 1, "-1 X=a \"\x01\"\n"},
        {"GET / HTTP/1.1\r\nX: \"a\x01\"\r\n\r\n", HTTP_PARSE_ERROR, 1, 1, ""},
        {"GET / HTTP/1.1\r\nX: \"a\r\n\r\n", HTTP_PARSE_MORE, 1, 1, ""},
        {"GET / HTTP/1.1\r\nX: a\r\n", HTTP_PARSE_MORE, 1, 1, ""},
        {"GET / HTTP/1.1\r\n\"q\": v\r\n\r\n", HTTP_PARSE_ERROR, 1, 1, ""},
        {"GET / HTTP/1.1\r\n X: v\r\n\r\n", HTTP_PARSE_ERROR, 1, 1, ""},
        // Stepping over "; v" leaves the line end, which ends the block.
        {"GET / HTTP/1.1\r\nX; v\r\nHost: h\r\n\r\n", HTTP_PARSE_DONE, 1, 1, ""},
        {"GET / HTTP/1.1\nHost: a\nHost: b\n\n", HTTP_PARSE_DONE, 1, 1, "21 =a b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        outcome o = parse_whole(c.bytes);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.major, c.major);
        EXPECT_EQ(o.minor, c.minor);
        EXPECT_EQ(o.headers, c.headers);
        // Each row is parsed again one byte at a time and must give the same record, including the
        // partial fields of a failure.
        parser ps;
        EXPECT_EQ(ps.run(c.bytes, 1), o);
    }
}

// The lookup by text ignores case, returns the first of several equal names and sees unknown
// headers only: SID is stored by id and is not found by its name. The count of 3 shows that the
// two X-One lines were not joined.
TEST(HttpParser, Lookups) {
    parser ps;
    ps.run("SUBSCRIBE /ev HTTP/1.1\r\nx-one: 1\r\nSID: uuid:1\r\nX-ONE: 2\r\n\r\n", 1000);
    ASSERT_NE(http_header_lookup(&ps.p, HTTP_HDR_SID), nullptr);
    EXPECT_STREQ(http_header_lookup(&ps.p, HTTP_HDR_SID)->value, "uuid:1");
    EXPECT_EQ(http_header_lookup(&ps.p, HTTP_HDR_NT), nullptr);
    ASSERT_NE(http_header_lookup_str(&ps.p, "X-One"), nullptr);
    EXPECT_STREQ(http_header_lookup_str(&ps.p, "X-One")->value, "1");
    EXPECT_EQ(http_header_lookup_str(&ps.p, "SID"), nullptr);
    EXPECT_EQ(ps.p.headers.count, 3);
}

// A line without a colon is dropped and parsing goes on, unlike a line that begins with the colon,
// which is an error.
TEST(HttpParser, NonHeaderLinesAreSteppedOver) {
    outcome o = parse_whole("GET / HTTP/1.1\r\nthis is no header\r\nHOST: a\r\n\r\n");
    EXPECT_EQ(o.result, HTTP_PARSE_DONE);
    EXPECT_EQ(o.headers, "21 =a\n");
}

// The SOAPACTION header turns a POST into the SOAP method, and only then is the body collected by
// the parser.
TEST(HttpParser, SoapPost) {
    const std::string body = "<s:Envelope>browse</s:Envelope>";
    outcome o = parse_whole(
        "POST /ctl/cds HTTP/1.1\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
        "\r\nSOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n\r\n" + body);
    EXPECT_EQ(o.result, HTTP_PARSE_DONE);
    EXPECT_EQ(o.method, HTTP_METHOD_SOAP);
    EXPECT_EQ(o.body, body);
    EXPECT_STREQ(http_method_str(o.method), "POST");
}

// The message is finished at the blank line although only 2 of the 5 announced bytes are there.
// The caller must take the body from the raw bytes itself, as no entity is set.
TEST(HttpParser, UploadPostLeavesTheBodyToTheConnection) {
    parser ps;
    EXPECT_EQ(ps.feed("POST /upload HTTP/1.1\r\nCONTENT-LENGTH: 5\r\n\r\nab", 1000), HTTP_PARSE_DONE);
    EXPECT_EQ(ps.p.state, HTTP_STATE_FINISHED);
    EXPECT_EQ(ps.p.method, HTTP_METHOD_POST);
    EXPECT_EQ(ps.p.entity, nullptr);
}

// More bytes follow the body directly, so the string comparison holds only if the parser ends the
// entity itself after 4 bytes.
TEST(HttpParser, FixedLengthBodyIsTerminated) {
    parser ps;
    EXPECT_EQ(ps.feed("NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 4\r\n\r\nbodyNEXT", 1000), HTTP_PARSE_DONE);
    EXPECT_EQ(ps.p.entity_length, 4u);
    EXPECT_STREQ(ps.p.entity, "body");
}

// Checks that a body is never framed by a doubtful length. A missing length is 411, a malformed or
// contradictory one is 400, and an unsupported coding is 501. GET has no body here, so its length
// is not even examined.
TEST(HttpParser, BodyFramingErrors) {
    struct framing_case {
        const char* bytes;
        int result;
        int32_t error_code;
        // Set only for a NOTIFY that lacks a length, so the caller can tell it from other 411
        // failures such as the M-POST row.
        int32_t notify_without_length;
    };
    const framing_case cases[] = {
        {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n\r\n", HTTP_PARSE_ERROR, 411, 1},
        {"M-POST /c HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR, 411, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 12a\r\n\r\n", HTTP_PARSE_ERROR, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: -1\r\n\r\n", HTTP_PARSE_ERROR, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 4294967295\r\n\r\n", HTTP_PARSE_ERROR, 400, 0},
        // A repeated CONTENT-LENGTH must repeat the same digits.
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 1\r\nCONTENT-LENGTH: 1\r\n\r\nx", HTTP_PARSE_DONE, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 1, 1\r\n\r\nx", HTTP_PARSE_DONE, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 1\r\nCONTENT-LENGTH: 2\r\n\r\nxx", HTTP_PARSE_ERROR, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 5x\r\n\r\nxxxxx", HTTP_PARSE_ERROR, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 0x10\r\n\r\n", HTTP_PARSE_ERROR, 400, 0},
        // Request codings: only a lone "chunked" is read.
        {"NOTIFY /cb HTTP/1.1\r\nTRANSFER-ENCODING: gzip\r\n\r\n", HTTP_PARSE_ERROR, 501, 0},
        {"NOTIFY /cb HTTP/1.1\r\nTRANSFER-ENCODING: gzip, chunked\r\n\r\n", HTTP_PARSE_ERROR, 501, 0},
        {"NOTIFY /cb HTTP/1.1\r\nTRANSFER-ENCODING: chunked, gzip\r\n\r\n", HTTP_PARSE_ERROR, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\nCONTENT-LENGTH: 3\r\n\r\n", HTTP_PARSE_ERROR,
         400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH:\r\n\r\n", HTTP_PARSE_ERROR, 400, 0},
        {"NOTIFY /cb HTTP/1.1\r\nCONTENT-LENGTH: 0\r\n\r\n", HTTP_PARSE_DONE, 400, 0},
        {"GET / HTTP/1.1\r\nCONTENT-LENGTH: junk\r\n\r\n", HTTP_PARSE_DONE, 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        parser ps;
        EXPECT_EQ(ps.feed(c.bytes, 1000), c.result);
        EXPECT_EQ(ps.p.error_code, c.error_code);
        EXPECT_EQ(ps.p.notify_without_length, c.notify_without_length);
    }
}

// Chunk sizes are hexadecimal, so 1a announces the 26 letters, and the extension after the
// semicolon is ignored. The coding name matches in any case. The header after the last chunk is a
// trailer and joins the normal header list.
TEST(HttpParser, ChunkedBody) {
    const std::string data26 = "abcdefghijklmnopqrstuvwxyz";
    parser ps;
    EXPECT_EQ(ps.feed("NOTIFY /cb HTTP/1.1\r\nTRANSFER-ENCODING: Chunked\r\n\r\n"
                      "1a;name=v\r\n" +
                          data26 + "\r\n0\r\nSEQ: 7\r\n\r\n",
                      1000),
              HTTP_PARSE_DONE);
    ASSERT_NE(ps.p.entity, nullptr);
    EXPECT_EQ(std::string(ps.p.entity, ps.p.entity_length), data26);
    ASSERT_NE(http_header_lookup(&ps.p, HTTP_HDR_SEQ), nullptr);
    EXPECT_STREQ(http_header_lookup(&ps.p, HTTP_HDR_SEQ)->value, "7");
}

TEST(HttpParser, ChunkedBodyErrors) {
    const char* head = "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n";
    // The size says 3, so the byte after "abc" must begin a line end; an X there breaks the
    // framing.
    EXPECT_EQ(parse_whole(std::string(head) + "3\r\nabcX\r\n0\r\n\r\n", false).result, HTTP_PARSE_NOMATCH);
    EXPECT_EQ(parse_whole(std::string(head) + "zz\r\n", false).result, HTTP_PARSE_NOMATCH);
    // A size this large is refused as soon as it is read. The next line shows the contrast: 10
    // means 16 bytes, only 2 have come, and the parser just waits for more.
    EXPECT_EQ(parse_whole(std::string(head) + "ffffffff\r\nab", false).result, HTTP_PARSE_NOMATCH);
    EXPECT_EQ(parse_whole(std::string(head) + "10\r\nab", false).result, HTTP_PARSE_MORE);
    // A size line is hex digits and optional extensions; nothing else ends the body.
    for (const char* line : {"-1\r\n", "0x5\r\n", "\r\n", "5 junk\r\nabcde\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(line);
        // Whether the parser fails or waits is left open here; what counts is that such a line
        // never completes the message.
        EXPECT_NE(parse_whole(std::string(head) + line, false).result, HTTP_PARSE_DONE);
    }
    // A blank before the semicolon is allowed, unlike other text after the digits.
    EXPECT_EQ(parse_whole(std::string(head) + "5 ;x=y\r\nabcde\r\n0\r\n\r\n", false).result, HTTP_PARSE_DONE);
}

struct status_case {
    const char* line;
    int result;
    int32_t code;
    const char* reason;
};

TEST(HttpParser, StatusLines) {
    // Codes that the parser does not know fall back to the base of their class, as 299 becomes 200
    // and 418 becomes 400; 600 and 799 become 500, while 800 stays. Codes below 100 or from 900 up
    // are errors. The reason is required, loses its leading blanks and keeps its inner ones.
    // 4294967496 is 2^32 + 200, so a 32-bit overflow would make it look like success.
    const status_case cases[] = {
        {"HTTP/1.1 200 OK", HTTP_PARSE_DONE, 200, "OK"},
        {"http / 1.0  404 \t Not  Found", HTTP_PARSE_DONE, 404, "Not  Found"},
        {"HTTP/1.1 299 Odd", HTTP_PARSE_DONE, 200, "Odd"},
        {"HTTP/1.1 306 Unused", HTTP_PARSE_DONE, 300, "Unused"},
        {"HTTP/1.1 418 Teapot", HTTP_PARSE_DONE, 400, "Teapot"},
        {"HTTP/1.1 600 X", HTTP_PARSE_DONE, 500, "X"},
        {"HTTP/1.1 799 X", HTTP_PARSE_DONE, 500, "X"},
        {"HTTP/1.1 800 X", HTTP_PARSE_DONE, 800, "X"},
        {"HTTP/1.1 200", HTTP_PARSE_ERROR, 0, ""},
        {"HTTP/1.1 200 ", HTTP_PARSE_ERROR, 0, ""},
        {"HTTP/1.1 200OK", HTTP_PARSE_ERROR, 0, ""},
        {"HTTP/1.1 900 X", HTTP_PARSE_ERROR, 0, ""},
        {"HTTP/1.1 99 X", HTTP_PARSE_ERROR, 0, ""},
        {"HTTP/1.1 4294967496 OK", HTTP_PARSE_ERROR, 0, ""},  // would wrap to 200
        {"HTTP/4294967297.1 200 OK", HTTP_PARSE_ERROR, 0, ""},
        {"HTTP/-1.1 200 OK", HTTP_PARSE_ERROR, 0, ""},
        {"HTTP/1.1 abc OK", HTTP_PARSE_ERROR, 0, ""},
        {"ICY 200 OK", HTTP_PARSE_NOMATCH, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The zero length lets a good status line reach the end of its message; without it the
        // parser would read a body until the connection closes.
        outcome o = parse_whole(std::string(c.line) + "\r\nCONTENT-LENGTH: 0\r\n\r\n", false);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.reason, c.reason);
    }
}

// The 100 response is consumed whole and its header is discarded, so the caller sees only the
// final response with its own headers and body.
TEST(HttpParser, InterimResponseIsSkipped) {
    outcome o = parse_whole(
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nok",
        false, HTTP_METHOD_POST);
    EXPECT_EQ(o.result, HTTP_PARSE_DONE);
    EXPECT_EQ(o.code, 200);
    EXPECT_EQ(o.reason, "OK");
    EXPECT_EQ(o.headers, "12 =2\n");
    EXPECT_EQ(o.body, "ok");
}

// The first five rows have no body because of the request they answer, the last three because of
// their status code. In the HEAD row the length of 1000 only describes what a GET would return;
// waiting for those bytes would never end.
TEST(HttpParser, ResponsesWithoutBody) {
    struct no_body_case {
        const char* head;
        int32_t request_method;
    };
    const no_body_case cases[] = {
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 1000\r\n\r\n", HTTP_METHOD_HEAD},
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", HTTP_METHOD_MSEARCH},
        {"HTTP/1.1 200 OK\r\n\r\n", HTTP_METHOD_NOTIFY},
        {"HTTP/1.1 200 OK\r\nSID: uuid:x\r\n\r\n", HTTP_METHOD_SUBSCRIBE},
        {"HTTP/1.1 200 OK\r\n\r\n", HTTP_METHOD_UNSUBSCRIBE},
        {"HTTP/1.1 204 No Content\r\n\r\n", HTTP_METHOD_GET},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", HTTP_METHOD_GET},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", HTTP_METHOD_GET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        parser ps(false, c.request_method);
        EXPECT_EQ(ps.feed(c.head, 1000), HTTP_PARSE_DONE);
        EXPECT_EQ(ps.p.state, HTTP_STATE_FINISHED);
        EXPECT_EQ(ps.p.entity_length, 0u);
    }
}

// Without a length or chunks the end of the body is the end of the connection, which the parser
// cannot see. It reports the bytes so far on each call, growing from "ab" to "abcd", and a call
// without new input changes nothing. The caller decides when the body is complete.
TEST(HttpParser, ResponseUntilClose) {
    parser ps(false, HTTP_METHOD_GET);
    EXPECT_EQ(ps.feed("HTTP/1.0 200 OK\r\n\r\nab", 1000), HTTP_PARSE_UNTIL_CLOSE);
    EXPECT_EQ(std::string(ps.p.entity, ps.p.entity_length), "ab");
    ASSERT_EQ(sbuf_add_str(&ps.p.raw, "cd"), 0);
    EXPECT_EQ(http_parse(&ps.p), HTTP_PARSE_UNTIL_CLOSE);
    EXPECT_EQ(std::string(ps.p.entity, ps.p.entity_length), "abcd");
    EXPECT_EQ(http_parse(&ps.p), HTTP_PARSE_UNTIL_CLOSE);
}

// The path is parsed first, then over 100000 bytes are added, so the raw buffer has to grow and
// may move. The stored path must follow it.
TEST(HttpParser, UriAndBodyFollowRawWhenItGrows) {
    parser ps;
    ASSERT_EQ(sbuf_add_str(&ps.p.raw, "GET /path/x HTTP/1.1\r\n"), 0);
    ASSERT_EQ(http_parse(&ps.p), HTTP_PARSE_MORE);
    std::string filler = "X-FILL: " + std::string(100000, 'f') + "\r\n\r\n";
    ASSERT_EQ(sbuf_add_str(&ps.p.raw, filler.c_str()), 0);
    ASSERT_EQ(http_parse(&ps.p), HTTP_PARSE_DONE);
    // The path starts 4 bytes in, after "GET ", and must point into the buffer as it is now.
    EXPECT_EQ(ps.p.uri.path_query.ptr, ps.p.raw.buf + 4);
    EXPECT_EQ(sv(ps.p.uri.path_query), "/path/x");
}

// A finished message is not parsed on; the parser must be initialised again first.
TEST(HttpParser, CallingAfterTheEndIsAnError) {
    parser ps;
    EXPECT_EQ(ps.feed("GET / HTTP/1.1\r\n\r\n", 100), HTTP_PARSE_DONE);
    EXPECT_EQ(http_parse(&ps.p), HTTP_PARSE_ERROR);
}

// Turns a used request parser into a response parser without cleaning it by hand. Init has to drop
// the old headers and path and also empty the raw buffer, or the response would begin behind
// leftover bytes.
TEST(HttpParser, ReinitialisingReleasesTheOldMessage) {
    parser ps;
    ps.run("GET /a HTTP/1.1\r\nX-A: 1\r\n\r\n", 100);
    http_parser_response_init(&ps.p, HTTP_METHOD_GET);
    EXPECT_EQ(ps.p.headers.count, 0);
    EXPECT_EQ(ps.p.path, nullptr);
    EXPECT_EQ(ps.p.state, HTTP_STATE_STATUS_LINE);
    EXPECT_EQ(ps.p.error_code, 400);
    EXPECT_EQ(ps.run("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 1\r\n\r\nz", 100).body, "z");
}

// Every allocation of a parse failing in turn: the parse fails with 500 and
// keeps nothing half-built, until enough allocations succeed.
TEST(HttpParser, MemoryShortageIsAnError500) {
    // RANGE appears twice so that the joining of values is among the allocations made to fail.
    const std::string request =
        "GET /a HTTP/1.1\r\nRANGE: bytes=0-\r\nX-One: 1\r\nRANGE: bytes=5-\r\nHOST: h\r\n\r\n";
    const std::string response = "HTTP/1.1 200 All fine\r\nCONTENT-LENGTH: 0\r\n\r\n";
    for (const std::string* bytes : {&request, &response}) {
        int32_t n = 0;
        // Allows one more allocation each round and stops at the first count that lets the parse
        // finish. Each round uses a new parser, so no state from a failed one carries over.
        for (;; ++n) {
            parser ps(bytes == &request);
            // The input is added before failures are switched on, so only the parser's own
            // allocations are hit.
            ASSERT_EQ(sbuf_add(&ps.p.raw, bytes->data(), static_cast<uint32_t>(bytes->size())), 0);
            dlna_memory_fail_after(n);
            int r = http_parse(&ps.p);
            // Switched off right after the call, before the checks and the cleanup run.
            dlna_memory_fail_after(-1);
            if (r == HTTP_PARSE_DONE) break;
            ASSERT_EQ(r, HTTP_PARSE_ERROR) << n;
            EXPECT_EQ(ps.p.error_code, 500) << n;
        }
        // A zero here would mean that the first round succeeded and no failure was ever tried.
        EXPECT_GT(n, 0) << *bytes;
    }
}

// Bytes fed one at a time, or in odd pieces, must give the same message as
// one whole buffer.
TEST(HttpParser, IncrementalFeedingGivesTheSameMessage) {
    struct message {
        bool request;
        // Left at 0 for requests, where the wrapper does not use it.
        int32_t request_method;
        std::string bytes;
    };
    // Broken messages are included as well: an error must not depend on how the bytes were split.
    // Others hold places where a split is delicate, such as folded lines, chunk sizes with
    // extensions, trailers and a blank line before the request.
    const message messages[] = {
        {true, 0,
         "GET /MediaItems/22.mp3 HTTP/1.1\r\nHost: 10.90.1.1:2869\r\nRange: bytes=100-\r\n"
         "getcontentFeatures.dlna.org: 1\r\ntransferMode.dlna.org: Streaming\r\n"
         "TimeSeekRange.dlna.org: npt=10.0-\r\nUser-Agent: a\r\n b\r\n\r\n"},
        {true, 0,
         "POST /ctl/ContentDirectory HTTP/1.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
         "Content-Length: 20\r\n\r\n<s:Envelope>x</s:En>"},
        {true, 0,
         "SUBSCRIBE /evt/cds HTTP/1.1\r\nCALLBACK: <http://10.90.1.2:4004/cb>\r\nNT: upnp:event\r\n"
         "TIMEOUT: Second-1800\r\n\r\n"},
        {true, 0,
         "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
         "ST: ssdp:all\r\n\r\n"},
        {true, 0,
         "NOTIFY /cb HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\nSID: uuid:1\r\n\r\n"
         "5;x=y\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nSEQ: 1\r\n\r\n"},
        {true, 0, "\r\nGET /\r\n"},
        {true, 0, "GET / HTTP/1.1\r\nBad line\r\nHOST: x\r\n\r\n"},
        {false, HTTP_METHOD_GET,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
        {false, HTTP_METHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\n\n"},
        {false, HTTP_METHOD_GET, "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil close"},
        {false, HTTP_METHOD_MSEARCH,
         "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nST: upnp:rootdevice\r\n\r\n"},
        {false, HTTP_METHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n"},
        {true, 0, "get / HTTP/1.1\r\n\r\n"},
        {true, 0, "GET /a \r\n"},  // the simple form is told only at the line end
        {false, HTTP_METHOD_GET, " \tHTTP/1.1 204 No Content\r\n\r\n"},
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(m.bytes);
        outcome whole = parse_whole(m.bytes, m.request, m.request_method);
        // The complete message must lead to a verdict; otherwise the comparison below would only
        // match two unfinished parses.
        EXPECT_NE(whole.result, HTTP_PARSE_MORE);
        // The steps make the cuts fall at different places, so line ends, names and sizes get
        // split between two calls. With step 1 there is a cut after each byte.
        for (size_t step : {1, 2, 3, 7}) {
            parser ps(m.request, m.request_method);
            EXPECT_EQ(ps.run(m.bytes, step), whole) << "step " << step;
        }
    }
}

}  // namespace
