/*
 * Runs the URI parser and the URL helpers built on it through tables of inputs, most of them
 * pairing a text with its expected parts or an expected failure. Parsing yields a uri_record whose
 * tokens are pointer and length pairs into the parsed text, so that text has to outlive the
 * record. The later tests follow such records through completing a URL, resolving a relative one,
 * removing dot segments, decoding escapes, and building, copying and freeing callback lists. The
 * memory test sets a process-wide allocation limit, which has to be lifted again before other code
 * allocates.
 */
#include "dlna/http/uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "peer/memory_peer.h"

namespace {

// A token of length zero becomes an empty view whatever its pointer holds, so an absent part
// compares equal to "".
std::string_view sv(const strpnt& s) { return s.len ? std::string_view(s.ptr, s.len) : std::string_view(); }

// The length is passed explicitly, so the parser cannot count on a terminating zero.
int parse(std::string_view text, uri_record* u) {
    return uri_parse_uri(text.data(), static_cast<uint32_t>(text.size()), u);
}

// The defaults let a failing row give just its text and result; the remaining fields are not
// compared for such a row.
struct parse_case {
    const char* text;
    int result;
    int kind = 0;
    const char* scheme = "";
    const char* host = "";
    uint32_t port = 0;
    int path_kind = 0;
    const char* path_query = "";
    const char* fragment = "";
};

TEST(Uri, Parse) {
    // Ports are kept modulo 65536 while the host text keeps its digits: 65537 gives 1 and 1234567
    // gives 54919. A character that cannot belong to the URI ends the parse without an error, so
    // "/a%20b%zz" yields "/a%20b". A scheme cannot start with a digit, which turns "1abc:x" into a
    // relative path. Hosts have to be four dotted numbers, each in byte range, and a colon after
    // them needs digits.
    const parse_case cases[] = {
        {"http://192.168.1.2/desc.xml", 0, URI_ABSOLUTE, "http", "192.168.1.2", 80, URI_PATH_ABSOLUTE,
         "/desc.xml", ""},
        {"http://10.0.0.1:49152/a?b=c#frag", 0, URI_ABSOLUTE, "http", "10.0.0.1:49152", 49152,
         URI_PATH_ABSOLUTE, "/a?b=c", "frag"},
        {"HTTP://10.0.0.1:65537/", 0, URI_ABSOLUTE, "HTTP", "10.0.0.1:65537", 1, URI_PATH_ABSOLUTE, "/", ""},
        {"http://10.0.0.1:1234567/", 0, URI_ABSOLUTE, "http", "10.0.0.1:1234567", 1234567 % 65536,
         URI_PATH_ABSOLUTE, "/", ""},
        {"http://10.0.0.1", 0, URI_ABSOLUTE, "http", "10.0.0.1", 80, URI_PATH_OPAQUE, "", ""},
        {"/a/b?c=d#f", 0, URI_RELATIVE, "", "", 0, URI_PATH_ABSOLUTE, "/a/b?c=d", "f"},
        {"d.xml", 0, URI_RELATIVE, "", "", 0, URI_PATH_RELATIVE, "d.xml", ""},
        {"urn:schemas-upnp-org:service:ContentDirectory:1", 0, URI_ABSOLUTE, "urn", "", 0, URI_PATH_OPAQUE,
         "schemas-upnp-org:service:ContentDirectory:1", ""},
        {"//10.1.2.3:80/x", 0, URI_RELATIVE, "", "10.1.2.3:80", 80, URI_PATH_ABSOLUTE, "/x", ""},
        {"/a%20b%zz", 0, URI_RELATIVE, "", "", 0, URI_PATH_ABSOLUTE, "/a%20b", ""},
        {"/a{b}c d", 0, URI_RELATIVE, "", "", 0, URI_PATH_ABSOLUTE, "/a{b}c", ""},
        {"/x\"y", 0, URI_RELATIVE, "", "", 0, URI_PATH_ABSOLUTE, "/x", ""},
        {"1abc:x", 0, URI_RELATIVE, "", "", 0, URI_PATH_RELATIVE, "1abc:x", ""},
        {"", 0, URI_RELATIVE, "", "", 0, URI_PATH_RELATIVE, "", ""},
        {"http://host.example/x", URI_ERR_INVALID},
        {"http://10.0.1/x", URI_ERR_INVALID},
        {"http://10.0.0.1.5/x", URI_ERR_INVALID},
        {"http://10.0.0.1:/x", URI_ERR_INVALID},
        {"http://10.0.0.1:x/", URI_ERR_INVALID},
        {"http://300.0.0.1/", URI_ERR_INVALID},
        {"http:///x", URI_ERR_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uri_record u;
        ASSERT_EQ(parse(c.text, &u), c.result);
        // After a refusal the record's contents are not looked at, so the test promises nothing
        // about them.
        if (c.result != 0) continue;
        EXPECT_EQ(u.kind, c.kind);
        EXPECT_EQ(sv(u.scheme), c.scheme);
        EXPECT_EQ(sv(u.host_port.text), c.host);
        EXPECT_EQ(u.host_port.port, c.port);
        EXPECT_EQ(u.path_kind, c.path_kind);
        EXPECT_EQ(sv(u.path_query), c.path_query);
        EXPECT_EQ(sv(u.fragment), c.fragment);
    }
}

// The address bytes stand in the order of the text, the first number at index 0, with no swap to
// the host's byte order.
TEST(Uri, HostAddressBytes) {
    uri_record u;
    ASSERT_EQ(parse("http://192.168.10.20:8000/", &u), 0);
    EXPECT_EQ(u.host_port.address.type, 0u);
    EXPECT_EQ(u.host_port.address.bytes[0], 192);
    EXPECT_EQ(u.host_port.address.bytes[1], 168);
    EXPECT_EQ(u.host_port.address.bytes[2], 10);
    EXPECT_EQ(u.host_port.address.bytes[3], 20);
}

TEST(Uri, ParseReadsOnlyTheGivenBytes) {
    // The range ends inside the port and inside an escape.
    const char text[] = "http://10.0.0.1:8080/a%41";
    uri_record u;
    ASSERT_EQ(uri_parse_uri(text, 18, &u), 0);
    EXPECT_EQ(u.host_port.port, 80u);
    // 24 bytes end after "%4". The escape lacks its second digit and is left out, which leaves
    // "/a".
    ASSERT_EQ(uri_parse_uri(text, 24, &u), 0);
    EXPECT_EQ(sv(u.path_query), "/a");
}

TEST(Uri, Fix) {
    uri_record u, fixed;
    // There is no path after the port, so the "/" expected below is supplied by url_fix. The
    // scheme is accepted in capitals.
    ASSERT_EQ(parse("HTTP://10.0.0.1:80", &u), 0);
    ASSERT_EQ(url_fix(&u, &fixed), 0);
    EXPECT_EQ(sv(fixed.path_query), "/");
    EXPECT_EQ(sv(fixed.host_port.text), "10.0.0.1:80");

    // Refused in turn: another scheme, a mere beginning of "http", a path without scheme and host,
    // and a single slash that leaves no host.
    const char* refused[] = {"https://10.0.0.1/", "htt://10.0.0.1/", "/relative", "http:/x"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(url_str_fix(text, static_cast<uint32_t>(strlen(text)), &fixed), URI_ERR_INVALID);
    }
    EXPECT_EQ(url_str_fix("http://a.b/", 11, &fixed), URI_ERR_INVALID);
    ASSERT_EQ(url_str_fix("http://10.0.0.2/x", 17, &fixed), 0);
    EXPECT_EQ(sv(fixed.path_query), "/x");
}

// Frees the text at the end of the scope, also when an ASSERT leaves the test early. Copying an
// owned would free the same text twice.
struct owned {
    char* text;
    ~owned() { xfree(0, text); }
};

TEST(Uri, Resolve) {
    struct resolve_case {
        const char* base;
        const char* relative;
        const char* result;  // null: fails
    };
    // The relative path replaces what follows the base's last slash, and the base's query is
    // dropped: "/dir/page?q=1" with "../up" becomes "/dir/../up" and then "/up". Climbing above
    // the root fails, as "../../x" does from "/a". An empty relative text returns the base, and a
    // null base roots the relative text at "/". A base that is given has to be a complete URL.
    const resolve_case cases[] = {
        {"http://10.0.0.1:80/dir/page", "x/y", "http://10.0.0.1:80/dir/x/y"},
        {"http://10.0.0.1:80/dir/page", "/z", "http://10.0.0.1:80/z"},
        {"http://10.0.0.1/dir/page?q=1", "../up", "http://10.0.0.1/up"},
        {"http://10.0.0.1/dir/", "./a/./b/../c?x", "http://10.0.0.1/dir/a/c?x"},
        {"http://10.0.0.1", "d.xml", "http://10.0.0.1/d.xml"},
        {"http://10.0.0.1/a", "//10.0.0.2/b", "http://10.0.0.2/b"},
        {"http://10.0.0.1/a", "http://10.0.0.3/c", "http://10.0.0.3/c"},
        {"http://10.0.0.1/a", "", "http://10.0.0.1/a"},
        {"http://10.0.0.1/a", "../../x", nullptr},
        {"/relative/base", "x", nullptr},
        {"http://bad.host/", "x", nullptr},
        {"http://10.0.0.1/", "http://bad.host/", nullptr},
        {nullptr, "d.xml", "/d.xml"},
        {nullptr, "/d.xml", "/d.xml"},
        {"http://10.0.0.1/", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base ? c.base : "(null)") + " + " + (c.relative ? c.relative : "(null)"));
        owned r{resolve_rel_url(c.base, c.relative)};
        if (!c.result) {
            EXPECT_EQ(r.text, nullptr);
            continue;
        }
        ASSERT_NE(r.text, nullptr);
        EXPECT_STREQ(r.text, c.result);
        // 256 bytes leave ample room for the longest result in the table; the call passes no size
        // along.
        char out[256];
        ASSERT_EQ(resolve_url(c.base, c.relative, out), 0);
        EXPECT_STREQ(out, c.result);
    }
    char out[8];
    // resolve_url reports failure by an error code where resolve_rel_url returns null.
    EXPECT_EQ(resolve_url("/x", "y", out), URI_ERR_INVALID);
}

TEST(Uri, Dots) {
    struct dots_case {
        const char* path;
        int result;
        const char* out;
    };
    // Dot segments are removed from the path part alone: in "/a/../b/..?x=/../..#y" the path
    // shrinks to "/" and the dots in the query stay. Names such as ".b", "..c" and "..." merely
    // begin with dots and are kept. A ".." with nothing left to remove is an error.
    const dots_case cases[] = {
        {"/a/./b/../c", 0, "/a/c"},
        {"/a/b/../../c", 0, "/c"},
        {"/a/..", 0, "/"},
        {"/a/.", 0, "/a/"},
        {"/./", 0, "/"},
        {"/a/../b/..?x=/../..#y", 0, "/?x=/../..#y"},
        {"/a/.b/..c/...", 0, "/a/.b/..c/..."},
        {"/../a", URI_ERR_INVALID, nullptr},
        {"/a/../../b", URI_ERR_INVALID, nullptr},
        {"..", URI_ERR_INVALID, nullptr},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The path is rewritten in place, so each row needs a writable copy.
        std::string path(c.path);
        ASSERT_EQ(uri_parse_dots(path.data(), static_cast<uint32_t>(path.size())), c.result);
        if (c.out) {
            // The string's size does not change, so this comparison also requires a zero byte
            // after the shortened path.
            EXPECT_STREQ(path.c_str(), c.out);
        }
    }
}

TEST(Uri, Escapes) {
    struct escape_case {
        std::string_view in;
        std::string_view out;
    };
    // Decoding is a single pass: in "a%2541" the "%25" becomes "%" and the "41" after it is not
    // taken up again. Incomplete or non-hexadecimal escapes stay as they are. The last row needs
    // an explicit length because its result begins with a zero byte.
    const escape_case cases[] = {
        {"a%2541", "a%41"}, {"%41%42%43", "ABC"}, {"%4", "%4"},
        {"%zz%4a", "%zzJ"}, {"x%", "x%"},         {"%00y", std::string_view("\0y", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        std::string text(c.in);
        // Goes in as the encoded length and comes back as the decoded one, for example 9 to 3 for
        // "%41%42%43".
        uint32_t len = static_cast<uint32_t>(text.size());
        uri_parse_escaped_chars(text.data(), &len);
        EXPECT_EQ(std::string_view(text.data(), len), c.out);
        // The bytes given up at the end are zeroed.
        for (size_t i = len; i < c.in.size(); ++i) EXPECT_EQ(text[i], '\0');
    }
}

TEST(Uri, CallbackLists) {
    // One entry survives. The first names a host instead of an address, and from "<junk" onwards
    // there is no closing bracket.
    const char value[] = "<http://host.example/cb><http://10.0.0.5:4004/cb/1> <junk <http://10.0.0.6/b";
    url_list list;
    ASSERT_EQ(url_list_alloc(value, sizeof value - 1, &list), 1);
    ASSERT_EQ(list.count, 1);
    EXPECT_STREQ(list.urls[0], "http://10.0.0.5:4004/cb/1");
    EXPECT_EQ(list.parsed_urls[0].path_query.ptr, list.urls[0] + 20);
    EXPECT_EQ(list.parsed_urls[0].host_port.port, 4004u);

    url_list copy;
    ASSERT_EQ(url_list_copy(&list, &copy), 0);
    ASSERT_EQ(copy.count, 1);
    EXPECT_NE(copy.urls[0], list.urls[0]);
    EXPECT_STREQ(copy.urls[0], list.urls[0]);
    // The copy's tokens have to be rebased onto its own text. Pointers left on the source would
    // dangle after the url_list_free below, and the path is read after it.
    EXPECT_EQ(copy.parsed_urls[0].path_query.ptr, copy.urls[0] + 20);
    EXPECT_EQ(copy.parsed_urls[0].host_port.text.ptr, copy.urls[0] + 7);
    url_list_free(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(sv(copy.parsed_urls[0].path_query), "/cb/1");
    url_list_free(&copy);

    const char two[] = "<http://10.0.0.1/a><http://10.0.0.2/b>";
    ASSERT_EQ(url_list_alloc(two, sizeof two - 1, &list), 2);
    EXPECT_STREQ(list.urls[1], "http://10.0.0.2/b");
    url_list_free(&list);
    EXPECT_EQ(url_list_alloc("", 0, &list), 0);
    // A bracketed relative URL is passed over; a list without entries returns 0, not an error.
    EXPECT_EQ(url_list_alloc("<d.xml>", 7, &list), 0);
    EXPECT_EQ(list.urls, nullptr);
}

TEST(Uri, MemoryShortage) {
    const char value[] = "<http://10.0.0.1/a><http://10.0.0.2/b>";
    url_list list, copy;
    int32_t n = 0;
    // Allows n allocations and then fails the next, one step further each round, so each point of
    // failure inside url_list_alloc is reached once.
    for (;; ++n) {
        dlna_memory_fail_after(n);
        int r = url_list_alloc(value, sizeof value - 1, &list);
        // Lifted before the checks, so that an ASSERT leaving the test cannot leave the shortage
        // in force.
        dlna_memory_fail_after(-1);
        if (r == 2) break;
        ASSERT_EQ(r, URI_ERR_NOMEM);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.urls, nullptr);
    }
    EXPECT_EQ(n, 4);  // two arrays and two texts
    // The same sweep for the copy: a failure halfway has to leave it empty while the source list
    // stays usable for the next round.
    for (n = 0;; ++n) {
        dlna_memory_fail_after(n);
        int r = url_list_copy(&list, &copy);
        dlna_memory_fail_after(-1);
        if (r == 0) break;
        ASSERT_EQ(r, URI_ERR_NOMEM);
        EXPECT_EQ(copy.count, 0);
    }
    EXPECT_EQ(copy.count, 2);
    url_list_free(&copy);
    url_list_free(&list);

    // With or without a base the result is allocated, so null can also mean lack of memory.
    dlna_memory_fail_after(0);
    EXPECT_EQ(resolve_rel_url("http://10.0.0.1/a", "b"), nullptr);
    EXPECT_EQ(resolve_rel_url(nullptr, "b"), nullptr);
    dlna_memory_fail_after(-1);
}

TEST(Uri, TokenComparisons) {
    // b holds "abcd" but counts three characters, so it equals a: the length decides, not the
    // terminator. Against a plain string the lengths have to agree too, which is why both "ABCD"
    // and "AB" differ from a.
    strpnt a{"abc", 3}, b{"abcd", 3}, c{"abd", 3}, d{"ab", 2}, empty{nullptr, 0};
    EXPECT_EQ(uri_token_cmp(&a, &b), 0);
    EXPECT_NE(uri_token_cmp(&a, &c), 0);
    EXPECT_NE(uri_token_cmp(&a, &d), 0);
    EXPECT_EQ(uri_token_cmp(&empty, &empty), 0);
    EXPECT_EQ(uri_token_string_casecmp(&a, "ABC"), 0);
    EXPECT_NE(uri_token_string_casecmp(&a, "ABCD"), 0);
    EXPECT_NE(uri_token_string_casecmp(&a, "AB"), 0);
    EXPECT_EQ(uri_token_string_casecmp(&empty, ""), 0);
}

}  // namespace
