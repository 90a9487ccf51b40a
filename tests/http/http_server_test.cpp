/*
 * Checks a DLNA media server's HTTP side at two levels. The RANGE and time-seek parsers are called
 * directly with tables of header values and expected results. The fixture-based tests run a real
 * event loop and talk to it as a client over loopback TCP, with the content manager replaced by
 * hooks that look up plain structs in a deque. A typical test adds objects or files, sends raw
 * request text through exchange(), and picks the reply apart with status(), header() and body().
 * The loop runs beside the test, so the server and the shared test state are touched under the
 * loop's lock where both sides may use them.
 */
#include "dlna/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dlna/http/http_parser.h"
#include "dlna/http/http_session.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"
#include "peer/unique_fd.h"
#include "tests/support/http_router.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Value-initialised, so flags, offsets and the range line start out zero and empty; the size is
// the one fact the range parser needs about the file.
http_file_selection file_of_size(uint64_t size) {
    http_file_selection s{};
    s.size = dlna_uint64_make(size);
    return s;
}

// Turns the library's 64-bit type into a plain integer, so that EXPECT_EQ can compare and print
// it.
uint64_t value(const dlna_uint64& v) { return dlna_uint64_value(v); }

}  // namespace

// Byte ranges as HTTP defines them. A status of 200 with no line is a RANGE
// that is ignored: the whole body goes out.
TEST(HttpServerRange, Table) {
    // A zeroed server is enough here: the parser is called directly, with no loop, socket or
    // document behind it.
    http_server server{};
    struct {
        const char* header;
        int status;
        const char* line;
        // Compared with start_offset and length only in rows that have a line. A last position
        // past the end is cut to size - 1, so bytes=990-5000 of 1000 bytes becomes 990-999 and
        // length 999 - 990 + 1 = 10.
        uint64_t first, length;
    } cases[] = {
        {"bytes=0-", 200, "CONTENT-RANGE: bytes 0-999/1000\r\n", 0, 1000},
        {"bytes=100-199", 200, "CONTENT-RANGE: bytes 100-199/1000\r\n", 100, 100},
        {"bytes=5-5", 200, "CONTENT-RANGE: bytes 5-5/1000\r\n", 5, 1},
        {"bytes=0-0", 200, "CONTENT-RANGE: bytes 0-0/1000\r\n", 0, 1},
        {"BYTES=990-5000", 200, "CONTENT-RANGE: bytes 990-999/1000\r\n", 990, 10},
        {"bytes=999-", 200, "CONTENT-RANGE: bytes 999-999/1000\r\n", 999, 1},
        // Suffix ranges: the last bytes, the whole file when it is shorter.
        {"bytes=-50", 200, "CONTENT-RANGE: bytes 950-999/1000\r\n", 950, 50},
        {"bytes=-1000", 200, "CONTENT-RANGE: bytes 0-999/1000\r\n", 0, 1000},
        {"bytes=-5000", 200, "CONTENT-RANGE: bytes 0-999/1000\r\n", 0, 1000},
        {"bytes=-0", 416, "", 0, 0},
        // Unsatisfiable.
        {"bytes=1000-", 416, "", 0, 0},
        {"bytes=1000-1200", 416, "", 0, 0},
        {"bytes=000000000000000000001000-", 416, "", 0, 0},
        {"bytes=18446744073709551616-", 416, "", 0, 0},
        // Several ranges: one part, the first that names bytes of the file.
        {"bytes=10-19,30-39", 200, "CONTENT-RANGE: bytes 10-19/1000\r\n", 10, 10},
        {"bytes=0-0,2-2", 200, "CONTENT-RANGE: bytes 0-0/1000\r\n", 0, 1},
        {"bytes=5000-, 20-29", 200, "CONTENT-RANGE: bytes 20-29/1000\r\n", 20, 10},
        {"bytes=5000-,6000-", 416, "", 0, 0},
        // Large last positions are clamped to the file.
        {"bytes=0-18446744073709551615", 200, "CONTENT-RANGE: bytes 0-999/1000\r\n", 0, 1000},
        {"bytes=0-18446744073709551616", 200, "CONTENT-RANGE: bytes 0-999/1000\r\n", 0, 1000},
        {"bytes=0-00000000000000000000000000000000000000001", 200, "CONTENT-RANGE: bytes 0-1/1000\r\n", 0, 2},
        // Invalid range sets and other units are ignored.
        {"bytes=200-100", 200, "", 0, 0},
        {"bytes=5-3", 200, "", 0, 0},
        {"bytes=1a-", 200, "", 0, 0},
        {"bytes 0-1", 200, "", 0, 0},
        {"bytes = 0-5", 200, "", 0, 0},
        {"items=0-5", 200, "", 0, 0},
        {"xbytesx=0-5", 200, "", 0, 0},
        {"bytes=", 200, "", 0, 0},
        {"bytes=-", 200, "", 0, 0},
        {"bytes=0-5,x", 200, "", 0, 0},
    };
    for (auto& c : cases) {
        // The parser writes its result into the selection, so each row starts from a new one;
        // otherwise a range accepted in one row would still be flagged in the next.
        http_file_selection s = file_of_size(1000);
        EXPECT_EQ(http_server_range_parse(&server, &s, c.header), c.status) << c.header;
        // For 416 the status is the whole result; whatever the parser left in the selection is not
        // looked at.
        if (c.status != 200) continue;
        // Checked in both directions: a row with a line must set the flag, and a row without one
        // must leave it clear. The flag is how a caller tells an honoured range from an ignored
        // one, since both return 200 here.
        EXPECT_EQ(bool(s.flags & HTTP_SEL_RANGE), c.line[0] != '\0') << c.header;
        if (!c.line[0]) continue;
        EXPECT_STREQ(s.range_line, c.line) << c.header;
        EXPECT_EQ(value(s.start_offset), c.first) << c.header;
        EXPECT_EQ(value(s.length), c.length) << c.header;
    }
    // An empty file has no byte to name.
    http_file_selection empty = file_of_size(0);
    // With 1000 bytes a suffix longer than the file means the whole file, but with 0 bytes even a
    // well-formed suffix selects nothing and has to be 416 rather than an empty range.
    EXPECT_EQ(http_server_range_parse(&server, &empty, "bytes=-5"), 416);
}

// A live item has no size to count from, so the one range it can satisfy is the one that means
// everything from now on. The two calls show that case and a start above zero, which is refused
// and logged.
TEST(HttpServerRange, LiveStreamTakesOnlyAnOpenStart) {
    http_server server{};
    std::string log;
    // The sink is a plain function pointer, so the lambda captures nothing and gets the string
    // through the last argument instead.
    dlna_log_set_sink([](int, const char*, const char* t, void* a) { *static_cast<std::string*>(a) += t; },
                      &log);
    http_file_selection s = file_of_size(0);
    s.flags = HTTP_SEL_LIVE;
    EXPECT_EQ(http_server_range_parse(&server, &s, "bytes=0-"), 200);
    EXPECT_FALSE(s.flags & HTTP_SEL_RANGE);  // answered 200, without a CONTENT-RANGE
    EXPECT_STREQ(s.range_line, "");
    // Set back to the live bit alone, so that the second call does not depend on anything the
    // first one changed.
    s.flags = HTTP_SEL_LIVE;
    EXPECT_EQ(http_server_range_parse(&server, &s, "bytes=10-"), 416);
    EXPECT_NE(log.find("[DMR]Range value is not supported."), std::string::npos);
    // The sink holds the address of a local string, so it has to be taken out before this function
    // returns; a later log line would otherwise append to a destroyed object.
    dlna_log_set_sink(nullptr, nullptr);
}

TEST(HttpServerTimeSeek, Table) {
    struct {
        const char* header;
        int status;
        // Whole seconds and microseconds: 1:02:05.5 is 3600 + 120 + 5 = 3725 seconds and 500000.
        // Digits past the sixth are dropped, not rounded, so .1234567 gives 123456. An open end is
        // reported as 0.
        int32_t start, start_frac, end;
        // Whole seconds between start and end, 0 when the end is open. From 3725.5 to 3726 the
        // expected value is 1, the difference of the whole seconds, although half a second lies
        // between them.
        uint32_t duration;
    } cases[] = {
        {"npt=10-20", 200, 10, 0, 20, 10},
        {"npt=00:01:00-", 200, 60, 0, 0, 0},
        {"NPT=1:02:05.5-1:02:06", 200, 3725, 500000, 3726, 1},
        {"npt=10.25-", 200, 10, 250000, 0, 0},
        // A fraction is a fraction: .05 is not .5.
        {"npt=1.05-", 200, 1, 50000, 0, 0},
        {"npt=1.5-", 200, 1, 500000, 0, 0},
        {"npt=0.000001-", 200, 0, 1, 0, 0},
        {"npt=2.1234567-", 200, 2, 123456, 0, 0},
        {"npt=1.-", 400, 0, 0, 0, 0},
        {"npt=1:2:3:4-", 400, 0, 0, 0, 0},
        {"10-20", 416, 0, 0, 0, 0},
        {"npt=10", 400, 0, 0, 0, 0},
        {"npt=20-10", 400, 0, 0, 0, 0},
        {"npt=1a-", 400, 0, 0, 0, 0},
        {"npt=1:2-", 400, 0, 0, 0, 0},
        {"npt=-20", 400, 0, 0, 0, 0},
        {"npt=1..2-", 400, 0, 0, 0, 0},
        {"npt=99999999999-", 400, 0, 0, 0, 0},
        {"npt=999999999:0:0-", 400, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        http_file_selection s{};
        EXPECT_EQ(http_server_time_seek_parse(&s, c.header), c.status) << c.header;
        // Placed before the status test on purpose of coverage: the flag must be set for refused
        // values too, so it says that a time seek was asked for, not that it was valid.
        EXPECT_TRUE(s.flags & HTTP_SEL_TIME_SEEK);
        if (c.status != 200) continue;
        EXPECT_EQ(s.npt_start.sec, c.start) << c.header;
        EXPECT_EQ(s.npt_start.frac, c.start_frac) << c.header;
        EXPECT_EQ(s.npt_end.sec, c.end) << c.header;
        EXPECT_EQ(s.npt_duration, c.duration) << c.header;
    }
}

namespace {

// A content object of the fake content manager.
struct fake_object {
    // Compared with the decoded request path by the lookup hook, so a space is written here as a
    // space and not as %20.
    std::string name;  // media URL path
    std::string path;  // file
    // A set of HTTP_CONTENT_ bits: a media class, possibly joined with the live or the upload bit.
    // The subtitle object uses 0, which makes it none of audio, video or picture.
    uint32_t kind;
    // Four fields separated by colons. The contentFeatures.dlna.org reply header carries the
    // fourth, for example DLNA.ORG_PN=X;DLNA.ORG_OP=01.
    std::string pinfo;
    std::string mime;
    int transcoded = 0;
    std::string caption = "";  // request path of its subtitle, "" for none
    // This and the two counters below are raised by the hooks while the loop serves an upload. A
    // test that reads them before the reply has ended the exchange has to take the loop's lock.
    int delete_resets = 0;
    int completed = 0;
    int failed = 0;
};

// A device description naming the given service descriptions.
std::string description_text(const std::string& name, const std::vector<std::string>& scpd,
                             const std::vector<std::string>& icons = {}) {
    // Names and URLs are pasted in without escaping, so callers must pass text that is already
    // valid inside an XML element.
    std::string text = "<root><device><friendlyName>" + name + "</friendlyName><iconList>";
    for (const std::string& url : icons)
        text += "<icon><mimetype>image/png</mimetype><url>" + url + "</url></icon>";
    text += "</iconList><serviceList>";
    for (const std::string& url : scpd) text += "<service><SCPDURL>" + url + "</SCPDURL></service>";
    // This url element belongs to the device and not to an icon. WhatMayBeServed puts a file
    // behind it and expects 404, which shows that the server does not collect every url in the
    // document.
    return text + "</serviceList><url>/stray.png</url></device></root>";
}

// The HTTP server on one end of a loopback connection, driven by a running
// event loop and routed by the router stand-in; the test is the client on
// the other end.
class HttpServer : public testing::Test {
protected:
    // Runs between the start call in SetUp and the stop call in TearDown. While it runs, changes
    // to the server's document and connections are made between its lock and unlock calls.
    event_manager* loop = nullptr;
    http_master* master = nullptr;
    http_server server{};
    http_content_hooks hooks{};
    // A deque, because push_back leaves references to existing elements valid. The server is
    // handed element addresses as contents pointers, and tests keep the references add_media
    // returns while they add more objects; a vector could move the elements.
    std::deque<fake_object> objects;
    // What the server passed to the time-seek hook, kept so that a test can check how the header
    // was translated.
    contents_seek_request seen_seek{};
    // What the hook hands back in place of the request: times, byte positions and totals. The end
    // byte is inclusive.
    contents_seek_request seek_answer{};
    // The hook's return value: 0 accepts the seek, 1 makes the server answer 416 and 2 makes it
    // answer 406.
    int32_t seek_result = 0;
    test_support::temp_dir dir{"dms-http-server"};
    // Members are initialised in the order they are declared, so dir has to stay above root, and
    // root above root_text.
    fs::path root = dir.path();
    std::string root_text = root.string();
    // The test accepts connections on this socket itself and hands the accepted descriptor to the
    // server, so the server has no listening socket of its own here.
    unique_fd listener;
    // The fixture's reference to the document now installed in the server. describe() replaces it
    // and TearDown releases the last one.
    sXML* description = nullptr;

public:
    // Requests parked by the wait hook, and the waits their clients gave up;
    // under the loop's lock.
    std::vector<std::pair<void (*)(void*), void*>> waits;
    // Raised by the unwait hook, which AFileBeingMadeIsWaitedFor installs; it shows that a wait
    // was cancelled and not merely completed.
    int gave_up = 0;

protected:
    void SetUp() override {
        // Different text from the document built in memory, so a reply that came from the disk
        // would be noticed.
        write(root / "dms.xml", "<root>the file differs from the document</root>");
        write(root / "ContentDirectory.xml", "<scpd>cds</scpd>");
        loop = dlnaProgressAllocPeer();
        ASSERT_TRUE(loop);
        // Done before the loop starts and before any connection, so the server has its root and
        // document by the time the first request arrives.
        describe("Box", {"/ContentDirectory.xml"});
        // The server treats contents as opaque and gives the pointer back to the other hooks,
        // where object() undoes this cast. A path that matches no object returns null, and the
        // request goes on as one for the document root.
        hooks.lookup = [](void* arg, const char* path) -> contents* {
            for (fake_object& o : static_cast<HttpServer*>(arg)->objects)
                if (o.name == path) return reinterpret_cast<contents*>(&o);
            return nullptr;
        };
        hooks.time_seek = [](void* arg, const char*, contents_seek_request* r) {
            auto* t = static_cast<HttpServer*>(arg);
            // The same struct carries the question in and the answer out, so the question has to
            // be saved before it is overwritten.
            t->seen_seek = *r;
            *r = t->seek_answer;
            return t->seek_result;
        };
        hooks.kind = [](const contents* o) { return object(o)->kind; };
        hooks.file_path = [](const contents* o) { return object(o)->path.c_str(); };
        hooks.protocol_info = [](const contents* o) { return object(o)->pinfo.c_str(); };
        hooks.is_transcoded = [](const contents* o) { return object(o)->transcoded; };
        hooks.mime_type = [](const contents* o) { return object(o)->mime.c_str(); };
        // Returns 1 only when there is a path and it was appended; an empty caption means that the
        // item has no subtitle.
        hooks.caption_path = [](const contents* o, sbuf* out) {
            const std::string& c = object(o)->caption;
            return !c.empty() && sbuf_add_str(out, c.c_str()) == 0 ? 1 : 0;
        };
        hooks.auto_delete_reset = [](contents* o, int32_t) { ++object(o)->delete_resets; };
        hooks.upload_complete = [](void*, contents* o) {
            ++object(o)->completed;
            return 0;
        };
        hooks.upload_failed = [](void*, contents* o) { ++object(o)->failed; };
        // The server reads the hooks through this pointer, so a test can assign further ones after
        // SetUp. Those not filled in above, such as wait, unwait and file_resolve, are null from
        // the member's initialiser.
        server.content = &hooks;
        server.content_arg = this;

        master = http_master_alloc(loop, this);
        ASSERT_TRUE(master);
        // From here on the loop runs beside the test, so the hooks above may be called while the
        // test is doing something else.
        dlnaProgressStartPeer(loop);
        listener.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the kernel picks a free one and test processes can run side
        // by side. connect_client() and the caption test read it back with getsockname.
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener.get(), 64), 0);
    }
    // The order matters. The loop is stopped first so that nothing is served while its parts go
    // away, the master is freed before the loop it was made on, and the document is released after
    // the server that was given it.
    void TearDown() override {
        dlnaProgressStopPeer(loop);
        http_master_free(master);
        http_server_deinit(&server);
        dlnaProgressFreePeer(loop);
        sXML_Unlock(description);
    }

    // A new description document for the server, as the core installs it.
    void describe(const std::string& name, const std::vector<std::string>& scpd,
                  const std::vector<std::string>& icons = {}) {
        sXML* doc = nullptr;
        // An ASSERT inside a helper leaves only the helper. After a parse failure the test goes on
        // with the old document, already marked as failed.
        ASSERT_EQ(sXML_ParseStr(description_text(name, scpd, icons).c_str(), &doc), 0);
        dlnaProgressLockPeer(loop);
        // Tests call this while the loop is running, and a request may be using the same server
        // struct, so the switch to the new document is made under the lock.
        http_server_init(&server, root_text.c_str(), "dms.xml", doc);
        dlnaProgressUnlockPeer(loop);
        // The old document is released only after the server has been given the new one, so the
        // server is not left holding a document that may be gone.
        if (description) sXML_Unlock(description);
        description = doc;
    }

    // Valid only for pointers that came from the lookup hook, which made them from fake_object
    // addresses. The const is dropped because the counters are raised through the same pointer.
    static fake_object* object(const contents* o) {
        return reinterpret_cast<fake_object*>(const_cast<contents*>(o));
    }
    static void write(const fs::path& path, const std::string& text) {
        // Makes the missing folders on the way, so tests can write nested files such as
        // media/m/1.bin without preparing the tree.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A new connection served by the HTTP server.
    unique_fd connect_client() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        unique_fd client(socket(AF_INET, SOCK_STREAM, 0));
        // Connecting and accepting on one thread works because the kernel completes the connection
        // into the listener's backlog; connect does not wait for accept.
        EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Only the server's end is non-blocking, as an event loop needs; the client's end stays
        // blocking, so that a single write sends a whole request.
        int fd = accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK);
        EXPECT_GE(fd, 0);
        // The connection is added to a loop that is already running, so this has to happen under
        // its lock.
        dlnaProgressLockPeer(loop);
        EXPECT_TRUE(test_support::http_serve(master, &server, fd));
        dlnaProgressUnlockPeer(loop);
        return client;
    }

    // Reads until the server closes, or until `until` has been seen.
    static std::string read_all(int fd, const std::string& until = "") {
        std::string got;
        // An upper bound, so that a reply that does not end makes the test fail on its content
        // instead of hanging. An open connection with no until text costs the full 20 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Searched in everything received so far, so a marker split over two reads is found.
            // The result may also contain bytes that arrived behind the marker.
            if (!until.empty() && got.find(until) != std::string::npos) break;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes round again and so comes back to the deadline
            // check.
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[65536];
            ssize_t n = read(fd, buffer, sizeof buffer);
            // Zero is an orderly close and a negative value an error such as a reset; both end the
            // reply, and what was read before is still returned.
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // One request on a new connection; HTTP/1.1 requests are sent with
    // "CONNECTION: close" so that the reply ends with the connection.
    std::string exchange(std::string request) {
        size_t line = request.find("\r\n");
        // line is where the first line ends, so the eight characters before it are the version, as
        // in GET /dms.xml HTTP/1.1. The first line must be at least eight characters long. The
        // search for CONNECTION: is case-sensitive, so requests here spell it in capitals to keep
        // their own choice.
        if (request.compare(line - 8, 8, "HTTP/1.1") == 0 && request.find("CONNECTION:") == std::string::npos)
            request.insert(line + 2, "CONNECTION: close\r\n");
        unique_fd c = connect_client();
        EXPECT_EQ(::write(c.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
        return read_all(c.get());
    }

    // The header names of a response, in order.
    static std::vector<std::string> names(const std::string& response) {
        std::vector<std::string> out;
        size_t end = response.find("\r\n\r\n");
        // Starts behind the status line. The line break of the last header is the one found at
        // end, so after that header at becomes end + 2 and the loop stops. The response must
        // contain the blank line.
        size_t at = response.find("\r\n") + 2;
        while (at < end) {
            size_t eol = response.find("\r\n", at);
            out.push_back(response.substr(at, response.find(':', at) - at));
            at = eol + 2;
        }
        return out;
    }
    static std::string body(const std::string& response) {
        // Skips the four characters of the blank line. The argument has to be a response with a
        // complete header.
        return response.substr(response.find("\r\n\r\n") + 4);
    }
    // A header's value, or "" when absent.
    static std::string header(const std::string& response, const std::string& name) {
        // The line break put in front and the one kept at the end give every header line the same
        // shape, so the search matches a whole name at the start of a line, and not the tail of a
        // longer name or text in the body. Names are compared with their case.
        std::string head = "\r\n" + response.substr(0, response.find("\r\n\r\n") + 2);
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        // Two characters of line break and two of colon and space, besides the name itself.
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
    // The version and its space, HTTP/1.1 and one blank, take nine characters. A response shorter
    // than that makes substr throw, so an empty reply ends the test as a failure.
    static std::string status(const std::string& response) { return response.substr(9, 3); }

    fake_object& add_media(const std::string& name, uint32_t kind, size_t size, const std::string& mime) {
        std::string content;
        // The byte at position i is 'a' + i % 26, so a test can work out the expected content of a
        // slice from its offset alone.
        for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
        // The leading slash is dropped because joining a path with an absolute one would discard
        // root.
        fs::path file = root / "media" / (name.substr(1) + ".bin");
        write(file, content);
        objects.push_back(
            {name, file.string(), kind, "http-get:*:" + mime + ":DLNA.ORG_PN=X;DLNA.ORG_OP=01", mime});
        // The reference stays valid while further objects are appended, so callers may set fields
        // such as transcoded or caption through it.
        return objects.back();
    }
};

}  // namespace

TEST_F(HttpServer, MediaRangeResponseHeaderOrder) {
    add_media("/m/1", HTTP_CONTENT_AUDIO, 1000, "audio/mpeg");
    std::string r = exchange(
        "GET /m/1 HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetcontentFeatures.dlna.org: 1\r\nRANGE: bytes=100-199\r\n"
        "CONNECTION: close\r\n\r\n");
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // files below use the same form. The parser reports a satisfied range as 200; on the wire it
    // becomes 206.
    ASSERT_EQ(r.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << r;
    EXPECT_EQ(names(r),
              (std::vector<std::string>{"contentFeatures.dlna.org", "CONTENT-RANGE", "CONTENT-LENGTH",
                                        "ACCEPT-RANGES", "CONTENT-TYPE", "LAST-MODIFIED",
                                        "transferMode.dlna.org", "DATE", "SERVER", "CONNECTION"}));
    EXPECT_NE(r.find("contentFeatures.dlna.org: DLNA.ORG_PN=X;DLNA.ORG_OP=01\r\n"), std::string::npos);
    EXPECT_NE(r.find("CONTENT-RANGE: bytes 100-199/1000\r\nCONTENT-LENGTH: 100\r\nACCEPT-RANGES: bytes\r\n"
                     "CONTENT-TYPE: audio/mpeg\r\n"),
              std::string::npos);
    EXPECT_NE(r.find("transferMode.dlna.org: Streaming\r\n"), std::string::npos);
    std::string expected;
    // Repeats the pattern of add_media from offset 100, where 100 % 26 = 22 gives 'w' as the first
    // byte.
    for (int i = 100; i < 200; ++i) expected += static_cast<char>('a' + i % 26);
    EXPECT_EQ(body(r), expected);
}

TEST_F(HttpServer, HeadIsTheHeaderOfGet) {
    add_media("/m/2", HTTP_CONTENT_VIDEO, 300, "video/mpeg");
    std::string get = exchange("GET /m/2 HTTP/1.0\r\n\r\n");
    std::string head = exchange("HEAD /m/2 HTTP/1.0\r\n\r\n");
    // The two replies are made at different moments, so the seconds in DATE may differ. The values
    // are cut out together with their names, while the line breaks stay, so a missing header line
    // would still show.
    auto strip_dates = [](std::string s) {
        for (const char* name : {"DATE: ", "LAST-MODIFIED: "}) {
            size_t at = s.find(name);
            if (at != std::string::npos) s.erase(at, s.find("\r\n", at) - at);
        }
        return s;
    };
    // The whole HEAD reply is compared with the header part of GET, blank line included, so a HEAD
    // that sent any body would fail here.
    EXPECT_EQ(strip_dates(get.substr(0, get.find("\r\n\r\n") + 4)), strip_dates(head));
    EXPECT_NE(head.find("CONTENT-LENGTH: 300\r\n"), std::string::npos);
    EXPECT_NE(head.find("CONNECTION: close\r\n"), std::string::npos);  // HTTP/1.0
    EXPECT_EQ(body(get).size(), 300u);
}

// The live item is streamed by its kind, whatever path it names: no file is
// looked for, and the answer has no length.
TEST_F(HttpServer, LiveItemIsKnownByItsKind) {
    // The path names no file. An object without the live bit in the same position is a 404, as
    // /gone shows in ErrorStatuses, so the 200 can only come from the kind.
    objects.push_back({"/tv", (root / "no-such-file.ts").string(), HTTP_CONTENT_VIDEO | HTTP_CONTENT_LIVE,
                       "http-get:*:video/vnd.dlna.mpeg-tts:*", "video/vnd.dlna.mpeg-tts"});
    std::string head = exchange("HEAD /tv HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n");
    EXPECT_EQ(status(head), "200") << head;
    EXPECT_NE(head.find("CONTENT-TYPE: video/vnd.dlna.mpeg-tts\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("CONTENT-LENGTH"), std::string::npos) << head;
}

// A picture has a length like any file: renderers size their buffer from
// it, for GET, HEAD and ranges alike, whatever TE says. A reduced picture,
// made anew, takes no range and says nothing of ranges.
// A file still being made: its GET waits parked while another client is
// answered, its connection's next request waits behind it, both are
// answered in order once the file is there, and a client that leaves while
// it waits is taken off the wait.
TEST_F(HttpServer, AFileBeingMadeIsWaitedFor) {
    add_media("/pic", HTTP_CONTENT_IMAGE, 30, "image/jpeg").transcoded = 1;
    add_media("/song", HTTP_CONTENT_AUDIO, 10, "audio/mpeg");
    // Returning 1 means that the request is parked and ready(ready_arg) will be called later; 0
    // means that the file is there and the request can go on at once. Here only /pic is held back.
    hooks.wait = [](void* arg, contents* o, event_manager*, void (*ready)(void*), void* ready_arg) {
        if (object(o)->name != "/pic") return 0;
        static_cast<HttpServer*>(arg)->waits.push_back({ready, ready_arg});
        return 1;
    };
    hooks.unwait = [](void* arg, void* ready_arg) {
        auto* t = static_cast<HttpServer*>(arg);
        // The callback's argument identifies the wait, so exactly the leaving client's entry is
        // removed and its callback cannot be called afterwards.
        std::erase_if(t->waits, [&](const auto& w) { return w.second == ready_arg; });
        ++t->gave_up;
    };
    auto parked = [&](size_t n) {
        // Tries for about ten seconds, 2000 times 5 ms. The lock is held just for the look at the
        // list and released before the sleep, since the loop needs it to get on with parking the
        // request.
        for (int i = 0; i < 2000; ++i) {
            {
                progress_lock lock(loop);
                if (waits.size() == n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // Without CONNECTION: close the connection stays open after this answer, which lets the song
    // request behind it be served on the same connection.
    const std::string pic = "GET /pic HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
    const std::string song = "GET /song HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n";
    unique_fd waiting = connect_client();
    // Both requests go out in one write, so the second is already waiting when the first is
    // parked.
    std::string both = pic + song;
    ASSERT_EQ(::write(waiting.get(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
    ASSERT_TRUE(parked(1));
    // A second connection is answered in full meanwhile, which shows that the wait holds up one
    // connection and not the loop.
    EXPECT_EQ(status(exchange(song)), "200");
    pollfd p{waiting.get(), POLLIN, 0};
    // A timeout of 0 asks only what has arrived by now. Neither the picture nor the song queued
    // behind it may have been answered, as that would break the order of the replies.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "answered before its file was made";
    {
        progress_lock lock(loop);
        // Replaced before the callbacks run: a resumed request that asks the hook again must hear
        // that the file is ready, or it would be parked once more.
        hooks.wait = [](void*, contents*, event_manager*, void (*)(void*), void*) { return 0; };
        // exchange empties the member first, so the loop walks over a private list even if a
        // callback causes a change to waits. The callbacks are run with the loop's lock held.
        for (auto& [ready, arg] : std::exchange(waits, {})) ready(arg);
    }
    std::string answers = read_all(waiting.get());
    ASSERT_EQ(status(answers), "200") << answers;
    EXPECT_EQ(header(answers, "CONTENT-LENGTH"), "30");
    // Starts at 9 to step over the first status line. The picture's body consists of small
    // letters, so the next match is the second reply's status line.
    size_t second = answers.find("HTTP/1.1 ", 9);
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_EQ(header(answers.substr(second), "CONTENT-LENGTH"), "10");

    {
        progress_lock lock(loop);
        // This time whatever is asked for is parked, and nothing calls ready, so the wait can end
        // only by the client leaving.
        hooks.wait = [](void* arg, contents*, event_manager*, void (*ready)(void*), void* ready_arg) {
            static_cast<HttpServer*>(arg)->waits.push_back({ready, ready_arg});
            return 1;
        };
    }
    unique_fd leaving = connect_client();
    ASSERT_EQ(::write(leaving.get(), pic.data(), pic.size()), static_cast<ssize_t>(pic.size()));
    ASSERT_TRUE(parked(1));
    leaving.reset();
    // The list becomes empty without ready having been called, so the server noticed the close by
    // itself and used the unwait hook.
    ASSERT_TRUE(parked(0));
    progress_lock lock(loop);
    EXPECT_EQ(gave_up, 1);
}

TEST_F(HttpServer, PicturesCarryTheirLength) {
    add_media("/img", HTTP_CONTENT_IMAGE, 50, "image/jpeg");
    add_media("/small", HTTP_CONTENT_IMAGE, 20, "image/jpeg").transcoded = 1;
    struct {
        const char* request;
        const char* status;
        const char* length;
        // The expected ACCEPT-RANGES value; the empty string stands for a missing header, which is
        // what header() returns then.
        const char* ranges;
    } cases[] = {
        {"GET /img HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", "200", "50", "bytes"},
        {"GET /img HTTP/1.1\r\nHOST: 127.0.0.1\r\nTE: trailers\r\nCONNECTION: close\r\n\r\n", "200", "50",
         "bytes"},
        {"HEAD /img HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", "200", "50", "bytes"},
        {"GET /img HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=10-\r\nCONNECTION: close\r\n\r\n", "206", "40",
         "bytes"},
        {"HEAD /img HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=0-9\r\nCONNECTION: close\r\n\r\n", "206",
         "10", "bytes"},
        {"GET /img HTTP/1.0\r\n\r\n", "200", "50", "bytes"},
        {"GET /small HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", "200", "20", ""},
    };
    // For a 206 the length is that of the part: bytes=10- of 50 leaves 40, and bytes=0-9 is 10.
    // The rows with TE show that offering trailers does not turn the answer into a chunked one.
    for (auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string r = exchange(c.request);
        ASSERT_EQ(status(r), c.status) << r;
        EXPECT_EQ(header(r, "TRANSFER-ENCODING"), "") << r;
        EXPECT_EQ(header(r, "CONTENT-LENGTH"), c.length) << r;
        EXPECT_EQ(header(r, "ACCEPT-RANGES"), c.ranges) << r;
        EXPECT_EQ(header(r, "transferMode.dlna.org"), "Interactive") << r;
        // A HEAD reply announces the length of a body that is not sent, so only GET can be
        // compared with the bytes received.
        if (std::string(c.request).rfind("GET", 0) == 0) {
            EXPECT_EQ(std::to_string(body(r).size()), c.length);
        }
    }
}

TEST_F(HttpServer, TimeSeekGoesThroughTheHook) {
    add_media("/v", HTTP_CONTENT_VIDEO, 5000, "video/mpeg");
    seek_answer.start = {10, 0};
    seek_answer.end = {20, 0};
    seek_answer.total = {3725, 0};
    seek_answer.start_byte = dlna_uint64_make(1000);
    // Inclusive, so 1000 to 1999 is 1000 bytes, the CONTENT-LENGTH checked below.
    seek_answer.end_byte = dlna_uint64_make(1999);
    seek_answer.total_bytes = dlna_uint64_make(5000);
    std::string r = exchange(
        "GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\nTimeSeekRange.dlna.org: npt=10-20\r\nCONNECTION: "
        "close\r\n\r\n");
    EXPECT_EQ(seen_seek.start.sec, 10);
    EXPECT_EQ(seen_seek.end.sec, 20);
    // A time seek is answered 200 and not 206, with the hook's times and bytes in
    // TimeSeekRange.dlna.org. The total of 3725 seconds is printed as 01:02:05.0, since 3600 + 120
    // + 5 = 3725.
    ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\nTimeSeekRange.dlna.org: "
                      "npt=00:00:10.0-00:00:20.0/01:02:05.0 bytes=1000-1999/5000\r\n",
                      0),
              0u)
        << r;
    EXPECT_NE(r.find("CONTENT-LENGTH: 1000\r\n"), std::string::npos);
    EXPECT_EQ(body(r).size(), 1000u);

    // An open end passes 0; the hook's refusals become 416 and 406.
    exchange(
        "GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\nTimeSeekRange.dlna.org: npt=00:01:00-\r\nCONNECTION: "
        "close\r\n\r\n");
    EXPECT_EQ(seen_seek.start.sec, 60);
    EXPECT_EQ(seen_seek.end.sec, 0);
    // From here the hook refuses. The answer it still leaves in the struct must then play no part.
    seek_result = 1;
    EXPECT_EQ(exchange("GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\nTimeSeekRange.dlna.org: npt=10-\r\n\r\n")
                  .substr(9, 3),
              "416");
    seek_result = 2;
    EXPECT_EQ(exchange("GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\nTimeSeekRange.dlna.org: npt=10-\r\n\r\n")
                  .substr(9, 3),
              "406");
}

TEST_F(HttpServer, ErrorStatuses) {
    add_media("/a", HTTP_CONTENT_AUDIO, 100, "audio/mpeg");
    add_media("/i", HTTP_CONTENT_IMAGE, 100, "image/png");
    add_media("/t", HTTP_CONTENT_IMAGE, 100, "image/jpeg").transcoded = 1;
    objects.push_back({"/gone", (root / "gone.bin").string(), HTTP_CONTENT_AUDIO, "", "audio/mpeg"});
    // Some rows depend on each other. PlaySpeed alone is 406, but with a RANGE beside it, in
    // either order, the range wins and gives 206. /x/../../dms.xml climbs above the root and is
    // 403, while /x/../dms.xml ends inside it and is 200. A POST to an item that takes no upload
    // is 400, and to an unknown path 404.
    struct {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\ntransferMode.dlna.org: Interactive\r\n\r\n", "406"},
        {"GET /i HTTP/1.1\r\nHOST: 127.0.0.1\r\ntransferMode.dlna.org: Streaming\r\n\r\n", "406"},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\ntransferMode.dlna.org: streaming\r\n\r\n", "406"},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\ntransferMode.dlna.org: Background\r\n\r\n", "200"},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\nPlaySpeed.dlna.org: speed=2\r\n\r\n", "406"},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\nPlaySpeed.dlna.org: speed=2\r\nRANGE: bytes=0-\r\n\r\n",
         "206"},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=0-\r\nPlaySpeed.dlna.org: speed=2\r\n\r\n",
         "206"},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetcontentFeatures.dlna.org: 2\r\n\r\n", "400"},
        {"GET /i HTTP/1.1\r\nHOST: 127.0.0.1\r\ntransferMode.dlna.org: Interactive\r\nrealTimeInfo.dlna.org: "
         "DLNA.ORG_TLAG=*\r\n\r\n",
         "400"},
        {"GET /t HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=0-\r\n\r\n", "406"},
        {"GET /gone HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "404"},
        {"GET /a%20b HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "404"},
        {"GET /x/../../dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "403"},
        {"GET /x/../dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "200"},
        {"GET /x/..%00/dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "400"},
        {"POST /a HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 1\r\n\r\nx", "400"},
        {"POST /new HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 1\r\n\r\nx", "404"},
    };
    for (auto& c : cases) {
        // CONNECTION: close goes in directly after the request line. exchange() then finds it
        // there and adds no second one.
        std::string r = exchange(
            std::string(c.request).insert(std::string(c.request).find("\r\n") + 2, "CONNECTION: close\r\n"));
        EXPECT_EQ(r.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request << "\n" << r;
    }
}

TEST_F(HttpServer, EscapedPathIsDecodedBeforeTheLookup) {
    add_media("/my song", HTTP_CONTENT_AUDIO, 10, "audio/mpeg");
    // The object's name contains a real space. The lookup hook compares strings exactly, so a 200
    // needs the path to have been decoded before the hook was called.
    std::string r = exchange("GET /my%20song HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n");
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpServer, DescriptionFromMemory) {
    // The file on disk differs: the document in memory is what is served.
    std::string r =
        exchange("GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nTE: trailers\r\nCONNECTION: close\r\n\r\n");
    ASSERT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK") << r;
    EXPECT_EQ(r.find("TRANSFER-ENCODING"), std::string::npos);
    // The port is chosen by the kernel, so the check stops at the colon before it.
    EXPECT_NE(r.find("LOCATION: http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(r.find("CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
    // The text the document was parsed from has no XML declaration, so the server must have put
    // this one in front when it printed the document.
    EXPECT_EQ(body(r).rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    EXPECT_NE(body(r).find("<friendlyName>Box</friendlyName>"), std::string::npos);
}

// A table of raw RANGE values against a media file and against the
// description (served from memory): status, CONTENT-RANGE, and the bytes
// compared with those of the plain GET.
TEST_F(HttpServer, RangesAgainstAFileAndTheDescription) {
    add_media("/m/r", HTTP_CONTENT_AUDIO, 1000, "audio/mpeg");
    struct {
        const char* range;
        const char* status;
        // The table is shared by two bodies of different size, so positions from the end are kept
        // negative and turned into real ones once the size is known.
        int64_t first, last;  // -1: from the end (suffix); last -1: to the end
    } cases[] = {
        {"bytes=0-", "206", 0, -1},      {"bytes=6-13", "206", 6, 13},   {"bytes=-50", "206", -50, -1},
        {"bytes=-0", "416", 0, 0},       {"bytes=5-3", "200", 0, -1},    {"items=0-5", "200", 0, -1},
        {"bytes = 0-5", "200", 0, -1},   {"xbytesx=0-5", "200", 0, -1},  {"bytes=0-0,2-2", "206", 0, 0},
        {"bytes=-100000", "206", 0, -1}, {"bytes=100000-", "416", 0, 0},
    };
    for (const char* target : {"/m/r", "/dms.xml"}) {
        // The plain GET is the reference: its length gives the size for every row, and each range
        // must equal the matching slice of its body.
        std::string full = exchange(std::string("GET ") + target + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(status(full), "200") << full;
        std::string whole = body(full);
        ASSERT_EQ(header(full, "CONTENT-LENGTH"), std::to_string(whole.size()));
        int64_t size = static_cast<int64_t>(whole.size());
        for (auto& c : cases) {
            std::string r = exchange(std::string("GET ") + target +
                                     " HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: " + c.range + "\r\n\r\n");
            SCOPED_TRACE(std::string(target) + " " + c.range);
            ASSERT_EQ(status(r), c.status) << r;
            if (std::string(c.status) == "416") {
                // A refused range still tells the client the full size, with a star where the
                // range would be.
                EXPECT_EQ(header(r, "CONTENT-RANGE"), "bytes */" + std::to_string(size));
                continue;
            }
            // For 1000 bytes, bytes=-50 has first -50 and last -1, which become 950 and 999; the
            // part is then 999 - 950 + 1 = 50 bytes long.
            int64_t first = c.first < 0 ? std::max<int64_t>(0, size + c.first) : c.first;
            int64_t last = c.last < 0 ? size - 1 : std::min(c.last, size - 1);
            if (std::string(c.status) == "200") {
                EXPECT_EQ(header(r, "CONTENT-RANGE"), "");
                // An ignored range has to give the complete body, not merely the right status.
                EXPECT_EQ(body(r), whole);
                continue;
            }
            EXPECT_EQ(header(r, "CONTENT-RANGE"), "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(last) + "/" + std::to_string(size));
            EXPECT_EQ(header(r, "CONTENT-LENGTH"), std::to_string(last - first + 1));
            EXPECT_EQ(body(r), whole.substr(first, last - first + 1));
        }
    }
}

TEST_F(HttpServer, MimeTypesByExtension) {
    // The files have to be named in the description, as the server gives out nothing else from its
    // root. b.txt is listed without a slash and is still reached as /b.txt.
    describe("Box", {"/a.HTML", "b.txt", "/c.zip", "/d.JpG", "/e.xsl", "/f.mp3", "/noext"});
    struct {
        const char* file;
        const char* type;
    } cases[] = {{"a.HTML", "text/html"},
                 {"b.txt", "text/plain"},
                 {"c.zip", "application/zip"},
                 {"d.JpG", "image/jpeg"},
                 {"e.xsl", "text/xml"},
                 {"f.mp3", "application/octet-stream"},
                 {"noext", "application/octet-stream"}};
    // The extension is matched without regard to case, and anything not known, including no
    // extension at all, becomes application/octet-stream. That holds for f.mp3 as well, since it
    // is served as a plain document here and not as a media object.
    for (auto& c : cases) {
        write(root / c.file, "x");
        std::string r = exchange(std::string("GET /") + c.file + " HTTP/1.0\r\n\r\n");
        EXPECT_NE(r.find(std::string("CONTENT-TYPE: ") + c.type + "\r\n"), std::string::npos) << c.file << r;
    }
}

TEST_F(HttpServer, SimpleRequestGetsTheBodyAlone) {
    describe("Box", {"/s.txt"});
    write(root / "s.txt", "plain body");
    // A request line without a version is the oldest form of HTTP. The reply has neither status
    // line nor headers, so the whole text received must equal the file.
    EXPECT_EQ(exchange("GET /s.txt\r\n\r\n"), "plain body");
}

TEST_F(HttpServer, HostIsRequiredForHttp11AndContinueIsAnswered) {
    std::string r = exchange("GET /dms.xml HTTP/1.1\r\n\r\n");
    // The refusal is compared from the status line through CONNECTION: close, so the order of the
    // headers is fixed too.
    EXPECT_EQ(
        r.rfind("HTTP/1.1 400 Bad Request\r\nSERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\nCONNECTION: close\r\n",
                0),
        0u)
        << r;
    EXPECT_EQ(r.find("200 OK"), std::string::npos);  // nothing else is answered
    EXPECT_EQ(exchange("GET /dms.xml HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");

    // The interim answer and the final one arrive on the same connection one after the other, so
    // the text received starts with 100 and goes straight on to 200.
    std::string c = exchange(
        "GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nEXPECT: 100-continue\r\nCONNECTION: close\r\n\r\n");
    EXPECT_EQ(
        c.rfind("HTTP/1.1 100 Continue\r\nSERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n\r\nHTTP/1.1 200 OK\r\n",
                0),
        0u)
        << c;
}

TEST_F(HttpServer, UploadIntoAProvisionalItem) {
    fs::path target = root / "upload" / "item.mp3";
    fs::create_directories(target.parent_path());
    // The upload bit marks an item that is waiting for its content. Its folder exists, but the
    // file must not.
    objects.push_back({"/up/7", target.string(), HTTP_CONTENT_AUDIO | HTTP_CONTENT_UPLOAD, "", "audio/mpeg"});
    unique_fd c = connect_client();
    std::string header =
        "POST /up/7 HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 11\r\nEXPECT: 100-continue\r\n\r\n";
    ASSERT_EQ(::write(c.get(), header.data(), header.size()), static_cast<ssize_t>(header.size()));
    // The connection stays open between the two answers, so this read stops at the blank line of
    // the interim reply; waiting for a close would run into the time limit.
    std::string interim = read_all(c.get(), "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\nSERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n\r\n");
    ASSERT_EQ(::write(c.get(), "hello world", 11), 11);
    // Returns when the server closes, which it does after an upload even though the client did not
    // ask for it.
    std::string final_reply = read_all(c.get());
    EXPECT_EQ(final_reply.rfind(
                  "HTTP/1.1 200 OK\r\nSERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\nCONNECTION: close\r\n", 0),
              0u)
        << final_reply;
    // The bytes are read back from the target itself, so the check covers what was stored and not
    // just what was answered.
    std::ifstream in(target);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, "hello world");
    EXPECT_EQ(objects.back().completed, 1);
    EXPECT_GE(objects.back().delete_resets, 2);  // the target check and each piece

    // The file exists now: a second upload is refused; so is one without
    // 100-continue to a fresh item.
    EXPECT_EQ(
        exchange(
            "POST /up/7 HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 1\r\nEXPECT: 100-continue\r\n\r\n")
            .substr(9, 3),
        "403");
    // A fresh item, so that the 400 comes from the missing EXPECT header and not from a file that
    // is already there. From here objects.back() is this item.
    objects.push_back({"/up/8", (root / "upload/8.mp3").string(), HTTP_CONTENT_UPLOAD, "", "audio/mpeg"});
    EXPECT_EQ(exchange("POST /up/8 HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 1\r\n\r\nx").substr(9, 3),
              "400");
}

// Only the description and the service descriptions it names are served
// from the document root, each resolved inside the root: the whole decoded
// path is checked, and symbolic links that lead out are refused.
TEST_F(HttpServer, WhatMayBeServed) {
    // A second temporary folder beside the root. Its file's text is searched for in every reply
    // below.
    test_support::temp_dir outside{"dms-outside"};
    outside.write("secret.txt", "TOPSECRET-42");
    // Real folders whose names contain ? and #. Once %3f and %23 are decoded, these characters
    // belong to the path and must not cut it short, or the parent steps behind them would escape
    // the check.
    write(root / "q?" / "x", "");
    write(root / "#recycle" / "x", "");
    // Present and readable, but not named by the description, so it has to look like a file that
    // does not exist.
    write(root / "state.txt", "not for the network");
    fs::create_symlink(outside / "secret.txt", root / "Link.xml");
    fs::create_symlink(outside.path(), root / "linkdir");
    write(root / "sub" / "Nested.xml", "<scpd>nested</scpd>");
    // Links that stay inside the root are followed.
    fs::create_symlink(root / "ContentDirectory.xml", root / "Inside.xml");
    fs::create_symlink(root / "sub", root / "alias");
    // Being listed is necessary but not sufficient: /Link.xml is listed both as a service and as
    // an icon and is still 403, because it leads outside. An entry given as a full URL counts by
    // its path, without host and query, and an escaped entry matches its decoded form.
    describe("Box",
             {"/ContentDirectory.xml", "/Link.xml", "http://10.0.0.1:2869/sub/Nested.xml?v=1",
              "/linkdir/secret.txt", "/state.txt/../ContentDirectory.xml", "/Space%20Name.xml", "/Inside.xml",
              "/alias/Nested.xml", "/Missing.xml", "/state.txt/Under.xml", "/sub"},
             {"/icon-48.png", "/Link.xml"});
    // Written after the description was installed and still served, so the files behind the listed
    // names are looked up per request.
    write(root / "Space Name.xml", "<scpd>space</scpd>");
    write(root / "icon-48.png", "PNG48");
    write(root / "icon-120.png", "PNG120");
    write(root / "stray.png", "STRAY");
    std::string depth = "/../../../../../../../../../..";
    struct {
        std::string path;
        const char* status;
        // The null entries leave the body unchecked; for those rows the status and the search for
        // the outside text are what matter.
        const char* body;
    } cases[] = {
        {"/ContentDirectory.xml", "200", "<scpd>cds</scpd>"},
        {"/ContentDirectory.xml?x=1", "200", "<scpd>cds</scpd>"},
        {"/dms.xml?x=1", "200", nullptr},
        {"/sub/Nested.xml", "200", "<scpd>nested</scpd>"},
        {"/sub/./x/../Nested.xml", "200", "<scpd>nested</scpd>"},
        {"/%43ontentDirectory.xml", "200", "<scpd>cds</scpd>"},
        {"/Space%20Name.xml", "200", "<scpd>space</scpd>"},
        {"/q%3f" + depth + outside.str() + "/secret.txt", "403", nullptr},
        {"/%23recycle" + depth + outside.str() + "/secret.txt", "403", nullptr},
        {"/q%3f/..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2fetc/hostname", "403", nullptr},
        {"/state.txt", "404", nullptr},
        {"/Link.xml", "403", nullptr},
        {"/linkdir/secret.txt", "403", nullptr},
        {"/ConnectionManager.xml", "404", nullptr},
        {"/", "404", nullptr},
        {"/Inside.xml", "200", "<scpd>cds</scpd>"},
        {"/alias/Nested.xml", "200", "<scpd>nested</scpd>"},
        {"/Missing.xml", "404", nullptr},
        {"/state.txt/Under.xml", "404", nullptr},
        {"/sub", "403", nullptr},
        // The device's icons; a URL elsewhere in the description names nothing.
        {"/icon-48.png", "200", "PNG48"},
        {"/icon-120.png", "404", nullptr},
        {"/stray.png", "404", nullptr},
    };
    for (auto& c : cases) {
        std::string r = exchange("GET " + c.path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(status(r), c.status) << c.path << "\n" << r;
        if (c.body) {
            EXPECT_EQ(body(r), c.body) << c.path;
        }
        // Applies to every row whatever its status, so a refusal that carried part of the file
        // would be caught as well.
        EXPECT_EQ(r.find("TOPSECRET"), std::string::npos) << c.path;
    }
}

// DNS rebinding: a HOST that names neither an address of this machine nor
// its host name is refused, with or without a port; so is an HTTP/1.1
// request without HOST.
TEST_F(HttpServer, HostMustNameThisMachine) {
    // The last byte is held back from gethostname, so the name ends with a zero even if it had to
    // be cut.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string own = name;
    std::string upper = own;
    // Host names are compared without case, which the upper-case row tests. The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    struct {
        std::string host;  // "" sends no HOST
        const char* version;
        const char* status;
    } cases[] = {
        {"127.0.0.1", "1.1", "200"},
        {"127.0.0.1:2869", "1.1", "200"},
        {own, "1.1", "200"},
        {upper + ".LOCAL:2869", "1.1", "200"},
        {own + ".local", "1.0", "200"},
        {"evil.example", "1.1", "400"},
        {"evil.example:2869", "1.0", "400"},
        {own + ".evil.example", "1.1", "400"},
        {"127.0.0.2", "1.1", "400"},
        {"10.255.255.254", "1.1", "400"},
        {"127.0.0.1:80x", "1.1", "400"},
        {"127.0.0.1, evil.example", "1.1", "400"},
        {"", "1.1", "400"},
        {"", "1.0", "200"},
    };
    for (auto& c : cases) {
        std::string request = std::string("GET /dms.xml HTTP/") + c.version + "\r\n";
        if (!c.host.empty()) request += "HOST: " + c.host + "\r\n";
        std::string r = exchange(request + "\r\n");
        EXPECT_EQ(status(r), c.status) << c.host << " " << c.version << "\n" << r;
        if (std::string(c.status) == "400") {
            // The refusal must not carry any of the description, since a page that reached the
            // server under a foreign name could read it.
            EXPECT_EQ(r.find("friendlyName"), std::string::npos);
            EXPECT_NE(r.find("CONNECTION: close\r\n"), std::string::npos);
        }
    }
    // The control and service descriptions are refused the same way.
    EXPECT_EQ(status(exchange("GET /ContentDirectory.xml HTTP/1.1\r\nHOST: evil.example\r\n\r\n")), "400");
    // An IPv6 literal keeps its brackets, and the port follows them. It is accepted although the
    // connection itself is IPv4, so HOST is not compared with the address of the connection alone.
    EXPECT_EQ(status(exchange("HEAD /dms.xml HTTP/1.1\r\nHOST: [::1]:2869\r\n\r\n")), "200");
}

// Every answer whose length is known carries CONTENT-LENGTH, whatever the
// connection does next and whatever TE asks for.
TEST_F(HttpServer, AnswersAreFramed) {
    add_media("/img", HTTP_CONTENT_IMAGE, 50, "image/jpeg");
    struct {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /dms.xml HTTP/1.0\r\n\r\n", "200"},
        {"GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", "200"},
        {"GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nTE: trailers\r\nCONNECTION: close\r\n\r\n", "200"},
        {"HEAD /dms.xml HTTP/1.0\r\n\r\n", "200"},
        {"GET /ContentDirectory.xml HTTP/1.0\r\nTE: chunked\r\n\r\n", "200"},
        {"GET /ContentDirectory.xml HTTP/1.0\r\nCONNECTION: keep-alive\r\nTE: trailers\r\n\r\n", "200"},
        {"GET /ContentDirectory.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nTE: trailers\r\nCONNECTION: close\r\n\r\n",
         "200"},
        {"GET /img HTTP/1.1\r\nHOST: 127.0.0.1\r\nTE: trailers, chunked\r\nCONNECTION: close\r\n\r\n", "200"},
        {"GET /img HTTP/1.0\r\nTE: trailers\r\n\r\n", "200"},
        {"GET /missing.xml HTTP/1.0\r\n\r\n", "404"},
        {"GET /missing.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", "404"},
        {"SUBSCRIBE /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", "501"},
    };
    for (auto& c : cases) {
        std::string r = exchange(c.request);
        SCOPED_TRACE(c.request);
        // Makes sure that there is a status to cut out: status() would throw on an empty reply.
        ASSERT_GT(r.size(), 12u);
        ASSERT_EQ(status(r), c.status) << r;
        EXPECT_EQ(header(r, "TRANSFER-ENCODING"), "") << r;
        // Covers errors and unknown methods too: without a length or chunks, a client could not
        // tell a complete body from a connection that broke off.
        ASSERT_NE(header(r, "CONTENT-LENGTH"), "") << r;
        if (std::string(c.request).rfind("HEAD", 0) != 0) {
            EXPECT_EQ(std::to_string(body(r).size()), header(r, "CONTENT-LENGTH"));
        }
    }
}

// The description is printed once per change: responses share the one
// text; after a change the next response has the new name, while one that
// was already queued keeps the text it was given.
TEST_F(HttpServer, DescriptionIsPrintedOncePerChange) {
    std::string plain = body(exchange("GET /dms.xml HTTP/1.0\r\n\r\n"));
    dlnaProgressLockPeer(loop);
    // The first request has made the server print the document. The pointer is borrowed, without a
    // reference of its own, and serves as the identity to compare with later.
    http_shared_text* printed = server.printed;
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(printed);
    unique_fd c = connect_client();
    const int count = 20;
    std::string wire;
    // Twenty requests in turn, full and partial, with one more behind them that closes, all sent
    // at once so that several answers share the text while they are queued.
    for (int i = 0; i < count; i++)
        wire += i % 2 ? "GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=3-9\r\n\r\n"
                      : "GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
    wire += "GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n";
    test_support::send_all(c.get(), wire);
    std::string got = read_all(c.get());
    size_t complete = 0;
    for (size_t at = 0; (at = got.find(plain, at)) != std::string::npos; at += plain.size()) ++complete;
    // Ten of the twenty are full and the closing one is full as well, so 20 / 2 + 1 = 11. The
    // other ten carry seven bytes each and cannot match the whole text.
    EXPECT_EQ(complete, size_t{count / 2 + 1});
    dlnaProgressLockPeer(loop);
    EXPECT_EQ(server.printed, printed);  // not printed again
    // One reference is left, the server's own. A higher count would mean that a finished response
    // still held the text, and the text would then not be freed when the server drops it.
    EXPECT_EQ(printed->refs, 1u);        // the responses released it
    // A response queued before a change keeps the text it was given.
    http_shared_text* queued = http_shared_text_hold(printed);
    sXML* name = sXML_getFirstElementByTagName(description, "friendlyName");
    // The document frees its values itself, so the new one has to come from the same allocator and
    // memory kind as the old one. Text and tree are changed under the lock because the loop prints
    // from them.
    xfree(MEM_XML, name->value);
    name->value = xstrdup(MEM_XML, "Renamed", __LINE__, __FILE__);
    http_server_description_changed(&server);
    // The change only drops the text; the next request for the description prints it again.
    EXPECT_EQ(server.printed, nullptr);
    EXPECT_EQ(std::string(queued->text.buf, queued->text.len), plain);
    http_shared_text_release(queued);
    dlnaProgressUnlockPeer(loop);
    std::string r = exchange("GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
    EXPECT_NE(body(r).find("<friendlyName>Renamed</friendlyName>"), std::string::npos) << r;
    EXPECT_EQ(header(r, "CONTENT-LENGTH"), std::to_string(body(r).size()));
}

// The description answered on another thread from a connection's first
// bytes: only a one-request GET or HEAD that asks nothing else, only once the
// loop has printed the text, and byte for byte as the loop answers it (the
// DATE aside).
TEST_F(HttpServer, DescriptionAnsweredAtOnceAsTheLoopAnswersIt) {
    dlna_inet_addr local{};
    local.bytes[0] = 127;
    local.bytes[3] = 1;
    // Calls the function directly, with no connection. It returns 0 when the request is to be left
    // to the loop; the output then counts as empty and the length is not used.
    auto at_once = [&](const std::string& request, std::string* answer) {
        char out[16384];
        uint32_t length = 0;
        int r = http_server_answer_at_once(&server, request.data(), static_cast<uint32_t>(request.size()),
                                           &local, 2869, out, sizeof out, &length);
        answer->assign(out, r ? length : 0);
        return r;
    };
    // Removes the DATE line with its line break, as the two answers are produced at different
    // times.
    auto undated = [](std::string r) {
        size_t at = r.find("DATE: ");
        return at == std::string::npos ? r : r.erase(at, r.find("\r\n", at) + 2 - at);
    };
    const std::string plain = "GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1:2869\r\nCONNECTION: close\r\n\r\n";
    std::string answer;
    // SetUp installed the document, but no request has printed it yet, and this function does not
    // print it itself.
    EXPECT_EQ(at_once(plain, &answer), 0);  // not printed yet
    exchange(plain);
    // An expected 0 is not an error: it hands the request to the loop, which may serve it, as with
    // the range or the service description, or refuse it, as with a foreign host. A request that
    // is incomplete or has more behind it is handed over too.
    struct {
        std::string request;
        int expected;
    } rows[] = {
        {plain, 1},
        {"GET /dms.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TV\r\nAccept-Language: de\r\n"
         "X-AV-Client-Info: av=5.0\r\nCONNECTION: close\r\n\r\n",
         1},
        {"HEAD /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", 1},
        {"GET /dms.xml HTTP/1.0\r\n\r\n", 1},
        {"GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", 0},         // keeps the connection
        {"GET /dms.xml HTTP/1.0\r\nCONNECTION: keep-alive\r\n\r\n", 1},  // 1.0 ends it anyway
        {"GET /dms.xml HTTP/1.1\r\nCONNECTION: close\r\n\r\n", 0},       // no HOST: the loop refuses it
        {"GET /dms.xml HTTP/1.1\r\nHOST: example.com\r\nCONNECTION: close\r\n\r\n", 0},
        {"GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=0-9\r\nCONNECTION: close\r\n\r\n", 0},
        {"GET /dms.xml?x=1 HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", 0},
        {"GET /ContentDirectory.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n", 0},
        {"POST /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 0\r\nCONNECTION: close\r\n\r\n", 0},
        {plain + "GET /dms.xml HTTP/1.1\r\n", 0},  // more behind it
        {plain.substr(0, plain.size() - 2), 0},    // not all there
    };
    for (const auto& row : rows) {
        ASSERT_EQ(at_once(row.request, &answer), row.expected) << row.request;
        if (!row.expected) continue;
        // The loop's answer to the same request on the same port.
        std::string loop_answer = exchange(row.request);
        // The loop's answer names the port the kernel chose, while the direct call was told 2869.
        // That one value is made equal, so everything else can be compared byte for byte.
        size_t port = loop_answer.find("LOCATION: http://127.0.0.1:");
        ASSERT_NE(port, std::string::npos) << loop_answer;
        size_t end = loop_answer.find("\r\n", port);
        loop_answer.replace(port, end - port, "LOCATION: http://127.0.0.1:2869");
        EXPECT_EQ(undated(answer), undated(loop_answer)) << row.request;
    }
    dlnaProgressLockPeer(loop);
    // Dropping the printed text takes the quick answer away again until the loop has printed the
    // new version.
    http_server_description_changed(&server);
    dlnaProgressUnlockPeer(loop);
    EXPECT_EQ(at_once(plain, &answer), 0);
}

// LAST-MODIFIED is the modification time, which reading does not move.
TEST_F(HttpServer, LastModifiedIsTheModificationTime) {
    fs::path file = root / "ContentDirectory.xml";
    // The first entry is the access time and the second the modification time. They are years
    // apart, so an answer taken from the wrong one could not pass.
    timespec times[2] = {{1700000000, 0}, {946684800, 0}};  // accessed 2023, modified 2000-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::string r = exchange("GET /ContentDirectory.xml HTTP/1.0\r\n\r\n");
    EXPECT_EQ(header(r, "LAST-MODIFIED"), "Sat, 01 Jan 2000 00:00:00 GMT") << r;
}

// An upload that cannot store all of its body (here the file size limit of
// the process stands in for a full file system) is a failed upload: 500,
// the partial file deleted, the item dropped.
TEST_F(HttpServer, UploadThatCannotBeStoredFails) {
    fs::path target = root / "upload" / "big.mp3";
    fs::create_directories(target.parent_path());
    objects.push_back({"/up/9", target.string(), HTTP_CONTENT_AUDIO | HTTP_CONTENT_UPLOAD, "", "audio/mpeg"});
    std::string data = test_support::bytes_pattern(300 * 1024);
    rlimit old{};
    // The limit belongs to the whole process, so the old value is kept for putting it back after
    // the upload.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The upload is
    // 307200 bytes and the limit 65536, so the first part is stored and a later write fails.
    small.rlim_cur = 64 * 1024;
    // By default a write past the limit kills the process with this signal. With it ignored, write
    // fails with EFBIG, the kind of error the server has to handle.
    sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    unique_fd c = connect_client();
    test_support::send_all(c.get(), "POST /up/9 HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: " +
                                        std::to_string(data.size()) + "\r\nEXPECT: 100-continue\r\n\r\n");
    std::string interim = read_all(c.get(), "\r\n\r\n");
    test_support::send_all(c.get(), data);
    std::string reply = read_all(c.get());
    // Limit and signal are put back before the results are checked, so a failed check cannot leave
    // them changed for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(status(interim), "100");
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(objects.back().failed, 1);
    EXPECT_EQ(objects.back().completed, 0);
}

// A client that goes before its upload's body is all in, by closing (as the
// connection of a killed process is) or by a reset, with either framing,
// leaves a failed upload: the partial file deleted, the item dropped.
TEST_F(HttpServer, UploadCutOffByTheClientFails) {
    fs::create_directories(root / "upload");
    struct {
        const char* name;
        bool chunked;
        bool reset;
    } cases[] = {
        {"length_closed", false, false},
        {"length_reset", false, true},
        {"chunked_closed", true, false},
        {"chunked_reset", true, true},
    };
    // Every row gets its own number, and with it its own item and target, so what one row left
    // behind cannot decide the next.
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = root / "upload" / (std::to_string(n) + ".mp3");
        std::string name = "/up/" + std::to_string(n++);
        objects.push_back(
            {name, target.string(), HTTP_CONTENT_AUDIO | HTTP_CONTENT_UPLOAD, "", "audio/mpeg"});
        unique_fd client = connect_client();
        test_support::send_all(
            client.get(), "POST " + name + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n" +
                              (c.chunked ? "TRANSFER-ENCODING: chunked\r\n" : "CONTENT-LENGTH: 100000\r\n") +
                              "EXPECT: 100-continue\r\n\r\n");
        EXPECT_EQ(status(read_all(client.get(), "\r\n\r\n")), "100");
        // Either way the body is visibly unfinished: 5 bytes of the 100000 announced, or one chunk
        // without the closing chunk of size 0.
        test_support::send_all(client.get(), c.chunked ? "5\r\nhello\r\n" : "hello");
        // Each piece that goes to the file first stops the item's expiry.
        auto seen = [&](int fake_object::*field, int at_least) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int value = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                dlnaProgressLockPeer(loop);
                value = objects.back().*field;
                dlnaProgressUnlockPeer(loop);
                if (value >= at_least) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return value;
        };
        // The first reset comes from the target check and the second from a piece of the body.
        // Waiting for both makes sure that the upload was under way when the client goes.
        EXPECT_GE(seen(&fake_object::delete_resets, 2), 2);
        if (c.reset) {
            // Lingering switched on with a time of 0 makes close send a reset instead of the
            // orderly end, so the server sees an error and not an end of file.
            linger hard{1, 0};
            setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        client.reset();
        int failed = seen(&fake_object::failed, 1);
        EXPECT_EQ(failed, 1);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(objects.back().completed, 0);
    }
}

// The upload target is made, never emptied or followed: a link in its
// place (dangling, so that the file's facts cannot be read) is refused and
// nothing appears where it points. A POST without a body stores nothing.
TEST_F(HttpServer, UploadTargetIsCreatedExclusively) {
    fs::path target = root / "upload" / "link.mp3";
    fs::create_directories(target.parent_path());
    // The link points to a file that does not exist. Opening it for creation in the ordinary way
    // would follow the link and make that file.
    fs::create_symlink(root / "elsewhere.mp3", target);
    objects.push_back(
        {"/up/10", target.string(), HTTP_CONTENT_AUDIO | HTTP_CONTENT_UPLOAD, "", "audio/mpeg"});
    std::string r = exchange(
        "POST /up/10 HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 1\r\nEXPECT: 100-continue\r\n\r\n");
    EXPECT_EQ(status(r), "403") << r;
    // exists follows links and was false at the start, so it turns true only if the upload was
    // written through the link.
    EXPECT_FALSE(fs::exists(root / "elsewhere.mp3"));
    EXPECT_EQ(objects.back().completed, 0);

    fs::path fresh = root / "upload" / "fresh.mp3";
    objects.push_back({"/up/11", fresh.string(), HTTP_CONTENT_AUDIO | HTTP_CONTENT_UPLOAD, "", "audio/mpeg"});
    // An unknown item is 404 with or without a length, so the path is judged before the missing
    // body is. Only the real item gets as far as the 400.
    struct {
        const char* request;
        const char* status;
    } cases[] = {
        {"POST /up/none HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "404"},
        {"POST /up/none HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 0\r\n\r\n", "404"},
        {"POST /up/11 HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-LENGTH: 0\r\n\r\n", "400"},
    };
    for (auto& c : cases) EXPECT_EQ(status(exchange(c.request)), c.status) << c.request;
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(objects.back().completed, 0);
}

// An upload larger than the bound (small here) is answered 413 and ends
// the connection, with no file and no item left: announced too large
// (refused before 100 Continue), chunked and going on past the bound, and
// chunked ending just past it. One at the bound is stored.
TEST_F(HttpServer, UploadPastTheBoundIsRefused) {
    // Set before the first connection of this test, so every row runs under the same bound.
    server.upload_max = 1000;
    // Encodes total bytes in chunks of at most piece. The size goes out in hexadecimal, so 600
    // becomes 258, and the last chunk is shorter when the total does not divide evenly; a chunk of
    // size 0 ends the body.
    auto chunked = [](size_t total, size_t piece) {
        std::string body;
        for (size_t sent = 0; sent < total; sent += piece) {
            size_t n = std::min(piece, total - sent);
            char size[16];
            snprintf(size, sizeof size, "%zx\r\n", n);
            body += size + test_support::bytes_pattern(n) + "\r\n";
        }
        return body + "0\r\n\r\n";
    };
    const std::string head = " HTTP/1.1\r\nHOST: 127.0.0.1\r\nEXPECT: 100-continue\r\n";
    struct {
        const char* name;
        std::string headers;  // after the request line's path
        std::string body;
        const char* status;
        // Whether the file and its item are expected to remain. It is true just for the row of
        // exactly 1000 bytes, which shows that the bound itself is still allowed.
        bool stored;
    } rows[] = {
        {"announced", head + "CONTENT-LENGTH: 1001\r\n\r\n", "", "413", false},
        {"at_the_bound", head + "CONTENT-LENGTH: 1000\r\n\r\n", test_support::bytes_pattern(1000), "200",
         true},
        {"chunked_on_and_on", head + "TRANSFER-ENCODING: chunked\r\n\r\n", chunked(64 * 1024, 600), "413",
         false},
        {"chunked_just_past", head + "TRANSFER-ENCODING: chunked\r\n\r\n", chunked(1001, 1001), "413", false},
    };
    int n = 20;
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string id = "/up/" + std::to_string(n);
        fs::path target = root / "upload" / (std::to_string(n++) + ".mp3");
        fs::create_directories(target.parent_path());
        objects.push_back({id, target.string(), HTTP_CONTENT_AUDIO | HTTP_CONTENT_UPLOAD, "", "audio/mpeg"});
        unique_fd c = connect_client();
        test_support::send_all(c.get(), "POST " + id + row.headers);
        std::string interim = read_all(c.get(), "\r\n\r\n");
        // If the announced length is already too large, the first reply is the final 413 and no
        // body is sent; otherwise this is replaced below by what follows the 100.
        std::string reply = interim;
        if (status(interim) == "100") {
            // A client that goes on sending after the answer may see its
            // connection reset; the answer is what counts.
            ::send(c.get(), row.body.data(), row.body.size(), MSG_NOSIGNAL);
            reply = read_all(c.get());
        }
        EXPECT_EQ(status(reply), row.status) << reply;
        EXPECT_EQ(fs::exists(target), row.stored);
        EXPECT_EQ(objects.back().completed, row.stored ? 1 : 0);
        // The failed hook belongs to an upload that had started. For the one refused by its
        // announced length the count is not checked.
        if (!row.stored && status(interim) == "100") {
            EXPECT_EQ(objects.back().failed, 1);
        }
    }
}

// A file that exists but cannot be read is 403, for GET (found when its
// body opens) and for HEAD alike.
TEST_F(HttpServer, UnreadableFileIsForbidden) {
    // Permission bits do not stop root, so the file would be readable and the test would say
    // nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    add_media("/locked", HTTP_CONTENT_AUDIO, 10, "audio/mpeg");
    fs::permissions(objects.back().path, fs::perms::none);
    EXPECT_EQ(status(exchange("GET /locked HTTP/1.0\r\n\r\n")), "403");
    EXPECT_EQ(status(exchange("HEAD /locked HTTP/1.0\r\n\r\n")), "403");
}

namespace {
// What the resolving hook of the next test answers.
struct {
    std::string real;            // the path it gives
    bool refuse = false;         // or none
    std::function<void()> then;  // done after the look-up, before the body opens
} resolving;
}  // namespace

// A file object is served from the path its resolving hook gives, opened only
// while no link is on the way: a link put there after the look-up is refused
// (403), an object the hook refuses is not found (404).
TEST_F(HttpServer, AResolvedFileIsOpenedOnlyWithoutALinkOnTheWay) {
    fake_object& song = add_media("/song", HTTP_CONTENT_AUDIO, 10, "audio/mpeg");
    write(root / "elsewhere" / "song.bin", "secret bytes");
    // The hook receives no fixture argument and, being a plain function pointer, cannot capture
    // one, so it is steered through the file-level resolving struct.
    hooks.file_resolve = [](const contents*, sbuf* out) {
        if (resolving.refuse) return 0;
        if (resolving.then) resolving.then();
        return sbuf_add_str(out, resolving.real.c_str()) == 0 ? 1 : 0;
    };
    // canonical takes every link out of the path, including one in the temporary folder's own
    // location; otherwise the server could refuse the file for a link that the test did not put
    // there.
    resolving.real = fs::canonical(song.path).string();
    song.path = "/the/tree/s/own/name";  // served from the resolved path, not this
    std::string r = exchange("GET /song HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status(r), "200");
    EXPECT_EQ(body(r), "abcdefghij");
    resolving.refuse = true;
    EXPECT_EQ(status(exchange("GET /song HTTP/1.0\r\n\r\n")), "404");
    EXPECT_EQ(status(exchange("HEAD /song HTTP/1.0\r\n\r\n")), "404");
    resolving.refuse = false;
    // The folder becomes a link to elsewhere between look-up and open.
    resolving.then = [this] {
        // Swaps the parent folder and not the file. elsewhere holds a file of the same name, so
        // following the resolved path through the link would reach the secret bytes; checking the
        // last component alone would not notice it.
        fs::rename(root / "media", root / "media.old");
        fs::create_directory_symlink(root / "elsewhere", root / "media");
    };
    for (const char* method : {"GET", "HEAD"}) {
        r = exchange(std::string(method) + " /song HTTP/1.0\r\n\r\n");
        EXPECT_EQ(status(r), "403") << method;
        EXPECT_EQ(r.find("secret"), std::string::npos) << r;
        // Takes away the link itself and not the folder it points to, then moves the real folder
        // back, so that the hook can do the same swap for the next method.
        fs::remove(root / "media");
        fs::rename(root / "media.old", root / "media");
    }
    // The callback holds a pointer to this fixture, which ends with the test, while the struct
    // lives on, so it has to be emptied here.
    resolving = {};
}

TEST_F(HttpServer, RealTimeInfoIsAnsweredForStreams) {
    add_media("/a", HTTP_CONTENT_AUDIO, 100, "audio/mpeg");
    add_media("/v", HTTP_CONTENT_VIDEO, 100, "video/mpeg");
    add_media("/i", HTTP_CONTENT_IMAGE, 100, "image/jpeg");
    const std::string flags = "DLNA.ORG_FLAGS=01500000000000000000000000000000";
    // Appended to the parameters of /a, the first object added, so that the last check can see
    // whether they reach the client unchanged.
    objects[0].pinfo += ";" + flags;
    struct {
        const char* request;
        const char* want;  // the realTimeInfo.dlna.org value, "" when absent
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetRealTimeInfo.dlna.org: 1\r\n\r\n", "DLNA.ORG_TLAG=*"},
        {"HEAD /v HTTP/1.0\r\nGETREALTIMEINFO.DLNA.ORG: 1\r\n\r\n", "DLNA.ORG_TLAG=*"},
        {"GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=0-9\r\ngetRealTimeInfo.dlna.org: 1\r\n\r\n",
         "DLNA.ORG_TLAG=*"},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", ""},
        {"GET /i HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetRealTimeInfo.dlna.org: 1\r\n\r\n", ""},
        {"GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetRealTimeInfo.dlna.org: 1\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        std::string r = exchange(c.request);
        // Only the first digit is compared, as the row with a range is 206 and the others 200.
        // Pictures and the description ignore the request for this header instead of failing on
        // it.
        EXPECT_EQ(status(r).front(), '2') << c.request << r;
        EXPECT_EQ(header(r, "realTimeInfo.dlna.org"), c.want) << c.request << r;
    }
    // The content features are the item's protocolInfo parameters, flags and all.
    std::string r = exchange("GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetcontentFeatures.dlna.org: 1\r\n\r\n");
    EXPECT_EQ(header(r, "contentFeatures.dlna.org"), "DLNA.ORG_PN=X;DLNA.ORG_OP=01;" + flags) << r;
}

// Samsung asks for a video's subtitle with getCaptionInfo.sec and gets its
// URL on the address it connected to; nothing changes for other requests.
TEST_F(HttpServer, CaptionInfoIsAnsweredForVideosWithSubtitles) {
    add_media("/v", HTTP_CONTENT_VIDEO, 100, "video/mpeg").caption = "/v-5.srt";
    add_media("/plain", HTTP_CONTENT_VIDEO, 100, "video/mpeg");
    // Has a subtitle too, but is audio; its row expects no header, so the kind decides and not
    // just the presence of a caption.
    add_media("/a", HTTP_CONTENT_AUDIO, 100, "audio/mpeg").caption = "/a-5.srt";
    // Kind 0 makes it neither a stream nor a picture, and that is why its own reply carries no
    // transferMode.dlna.org.
    fake_object& sub = add_media("/v-5.srt", 0, 30, "text/srt");
    sub.pinfo = "http-get:*:text/srt:*";
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // Built from the address and port the client connects to, followed by the path that the
    // caption hook gives.
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v-5.srt";
    struct {
        const char* request;
        std::string want;  // the CaptionInfo.sec value, "" when absent
    } cases[] = {
        {"GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetCaptionInfo.sec: 1\r\n\r\n", url},
        {"HEAD /v HTTP/1.0\r\ngetcaptioninfo.sec: 1\r\n\r\n", url},
        {"GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\nRANGE: bytes=0-9\r\ngetCaptionInfo.sec: 1\r\n\r\n", url},
        {"GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", ""},
        {"GET /v HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetCaptionInfo.sec: 0\r\n\r\n", ""},
        {"GET /plain HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetCaptionInfo.sec: 1\r\n\r\n", ""},
        {"GET /a HTTP/1.1\r\nHOST: 127.0.0.1\r\ngetCaptionInfo.sec: 1\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        std::string r = exchange(c.request);
        EXPECT_EQ(status(r).front(), '2') << c.request << r;
        EXPECT_EQ(header(r, "CaptionInfo.sec"), c.want) << c.request << r;
    }
    // The subtitle itself: its bytes, its MIME type, no transfer mode of a
    // stream or a picture.
    std::string r = exchange("GET /v-5.srt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status(r), "200") << r;
    EXPECT_EQ(header(r, "CONTENT-TYPE"), "text/srt") << r;
    EXPECT_EQ(header(r, "transferMode.dlna.org"), "") << r;
    // Thirty bytes of the add_media pattern: the alphabet once and its first four letters again.
    EXPECT_EQ(body(r), "abcdefghijklmnopqrstuvwxyzabcd");
}

// "/" is the status page when a hook gives its facts, every text escaped;
// without one it is a path like any other.
TEST_F(HttpServer, StatusPageAtTheRoot) {
    EXPECT_EQ(status(exchange("GET / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n")), "404");
    server.status_arg = this;
    // Fills in the facts for one request. The texts contain characters with a meaning in HTML, in
    // the name, the folders and the error, so each place where the page prints text is tested.
    server.status = [](void*, http_status_facts* f) {
        f->name = "<script>alert(1)</script> & \"TV\"";
        f->version = "1.2.3";
        f->folders = {"/srv/a&b", "/srv/<music>"};
        f->images = 3;
        f->audio = 5;
        f->video = 2;
        f->playlists = 1;
        f->scanning = true;
        f->scan_seen = 40;
        f->scan_read = 12;
        f->scan_folder = "/srv/<music>";
        f->clients = 2;
        f->streams = 1;
        f->errors = {"dmsd: cannot read \"x\" <y>"};
    };
    std::string r = exchange("GET / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(status(r), "200") << r;
    EXPECT_EQ(header(r, "CONTENT-TYPE"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "CACHE-CONTROL"), "no-store");
    std::string page = body(r);
    EXPECT_EQ(header(r, "CONTENT-LENGTH"), std::to_string(page.size()));
    // The page has no script of its own, so any such tag could only come from the name being
    // printed unescaped.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // Each part pairs an id with its count, so values printed in the wrong place would be noticed.
    // The total of 11 is not given by the hook but added up from 3 pictures, 5 audio, 2 video and
    // 1 playlist.
    for (const char* part :
         {"<meta http-equiv=\"refresh\" content=\"5\">",
          "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;TV&quot;", "Version 1.2.3",
          "<li>/srv/a&amp;b</li>", "<li>/srv/&lt;music&gt;</li>", "id=\"images\">3<", "id=\"audio\">5<",
          "id=\"video\">2<", "id=\"playlists\">1<", "id=\"items\">11<", "40 files seen, 12 read",
          "id=\"clients\">2<", "id=\"streams\">1<", "dmsd: cannot read &quot;x&quot; &lt;y&gt;"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    std::string head = exchange("HEAD / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
    // The facts are the same for both requests, so HEAD has to announce exactly the size of the
    // page fetched before.
    EXPECT_EQ(header(head, "CONTENT-LENGTH"), std::to_string(page.size()));
    EXPECT_EQ(body(head), "");
    // A page for nothing yet: no scan, no errors.
    server.status = [](void*, http_status_facts* f) { f->name = "Box"; };
    page = body(exchange("GET / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(page.find("No scan in progress"), std::string::npos);
    EXPECT_NE(page.find("<p id=\"errors\">None</p>"), std::string::npos);
}
