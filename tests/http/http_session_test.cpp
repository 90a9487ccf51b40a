// The reading side of a connection over real loopback TCP.
#include "dlna/http/http_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "dlna/http/http_server.h"
#include "tests/http/http_session_harness.h"

namespace {

using http_test::bytes_pattern;
using http_test::read_file;
using http_test::send_all;
using http_test::session_test;

class ReaderTest : public session_test {};

TEST_F(ReaderTest, PipelinedRequestsInOneReadCompleteInOrder) {
    start_reading();
    send_all(client, "GET /first HTTP/1.1\r\nHOST: a\r\n\r\nGET /second HTTP/1.1\r\nHOST: a\r\n\r\n");
    ASSERT_TRUE(wait_for([&] { return snapshot().size() >= 2; }));
    auto ev = snapshot();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].event, HTTP_EVENT_COMPLETE);
    EXPECT_EQ(ev[0].path, "/first");
    EXPECT_EQ(ev[1].event, HTTP_EVENT_COMPLETE);
    EXPECT_EQ(ev[1].path, "/second");
}

// Header blocks that arrive in many pieces, and one larger than the read
// buffer, are parsed once their empty line is in.
TEST_F(ReaderTest, HeaderBlockSplitOverReadsAndLargerThanTheBuffer) {
    start_reading();
    std::string big(200000, 'x');
    std::string req1 = "GET /split HTTP/1.1\r\nHOST: a\r\nUSER-AGENT: test\r\n\r\n";
    std::string req2 = "GET /big HTTP/1.1\r\nHOST: a\r\nX-FILL: " + big + "\r\n\r\n";
    for (char c : req1) {
        send_all(client, &c, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // separate reads, not a wait
    }
    ASSERT_TRUE(wait_event(HTTP_EVENT_COMPLETE));
    send_all(client, req2);
    ASSERT_TRUE(wait_for([&] { return snapshot().size() >= 2; }));
    // Sent into an empty buffer, this block fills it exactly up to the first
    // CR LF of its empty line, which thus straddles two hand-overs.
    std::string req3 = "GET /straddle HTTP/1.1\r\nHOST: a\r\nX-FILL: ";
    req3 += std::string(HTTP_READER_CAPACITY - req3.size() - 2, 'y') + "\r\n\r\n";
    send_all(client, req3);
    ASSERT_TRUE(wait_for([&] { return snapshot().size() >= 3; }));
    auto ev = snapshot();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].path, "/split");
    EXPECT_EQ(ev[1].path, "/big");
    EXPECT_EQ(ev[2].path, "/straddle");
    for (auto& e : ev) EXPECT_EQ(e.event, HTTP_EVENT_COMPLETE);
}

TEST_F(ReaderTest, EndlessHeaderBlockIsRefusedWith400) {
    start_reading();
    std::string line = "X-FILL: " + std::string(1000, 'z') + "\r\n";
    send_all(client, "GET /endless HTTP/1.1\r\n");
    std::thread writer([&] {
        // The connection goes once the block passes its cap; sending stops then.
        for (int i = 0; i < 2000; i++) send_all(client, line);
    });
    std::string answer = http_test::recv_until(client, 12);
    EXPECT_EQ(answer, "HTTP/1.1 400");
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
    shutdown(client, SHUT_RDWR);
    writer.join();
    EXPECT_EQ(event_codes(), std::vector<int>{HTTP_EVENT_CLOSED});
}

// An upload body with chunked transfer coding, written through a file
// receiver byte for byte; chunk extensions are ignored.
TEST_F(ReaderTest, ChunkedUploadIsWrittenToTheFileExactly) {
    char dir[] = "/tmp/http_session_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/upload.bin";
    std::fclose(std::fopen(path.c_str(), "wb"));
    http_file_selection sel{};
    sbuf_add_str(&sel.path, path.c_str());
    on_header_event = [&](http_session*, http_receiver* r) { return http_receiver_file_prepare(r, &sel); };
    start_reading();

    std::string body = bytes_pattern(400000);
    std::string wire = "POST /upload HTTP/1.1\r\nHOST: a\r\nTRANSFER-ENCODING: Chunked\r\n\r\n";
    const size_t sizes[] = {1, 0x1a, 65536, 131072, 150000};
    size_t off = 0;
    for (size_t i = 0; off < body.size(); i++) {
        size_t n = std::min(sizes[i % 5], body.size() - off);
        char line[32];
        std::snprintf(line, sizeof line, "%zx%s\r\n", n, i == 2 ? ";name=value" : "");
        wire += line + body.substr(off, n) + "\r\n";
        off += n;
    }
    wire += "0\r\n\r\n";
    send_all(client, wire);
    ASSERT_TRUE(wait_event(HTTP_EVENT_COMPLETE));
    auto codes = event_codes();
    EXPECT_EQ(codes.front(), HTTP_EVENT_HEADER);
    EXPECT_EQ(codes.back(), HTTP_EVENT_COMPLETE);
    EXPECT_GT(std::count(codes.begin(), codes.end(), HTTP_EVENT_FILE_WRITE), 2);
    EXPECT_EQ(read_file(path), body);
    sbuf_free_buffer(&sel.path);
    std::remove(path.c_str());
    rmdir(dir);
}

// Chunk framing faults are answered with 400 and end the connection.
class ChunkFramingTest : public session_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(ChunkFramingTest, IsAnError) {
    start_reading();
    send_all(client,
             std::string("POST /c HTTP/1.1\r\nHOST: a\r\nTRANSFER-ENCODING: chunked\r\n\r\n") + GetParam());
    EXPECT_EQ(http_test::recv_until(client, 12), "HTTP/1.1 400");
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
    auto codes = event_codes();
    EXPECT_EQ(codes.back(), HTTP_EVENT_CLOSED);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), HTTP_EVENT_COMPLETE), 0);
}

INSTANTIATE_TEST_SUITE_P(MissingCrOrLf, ChunkFramingTest,
                         ::testing::Values("5\r\nhelloX\r\n0\r\n\r\n", "5\r\nhello\rX0\r\n\r\n"));
// A chunk size beyond 32 bits would wrap and misframe the body.
INSTANTIATE_TEST_SUITE_P(ChunkSizeOverflow, ChunkFramingTest,
                         ::testing::Values("100000005\r\nhello\r\n0\r\n\r\n",
                                           "00000000000000010000000000000005\r\nhello\r\n0\r\n\r\n"));

// An XML receiver: a SOAP body spread over several reads becomes a document
// once its last byte is in; a DIDL title holding UTF-16 bytes is masked.
class XmlReaderTest : public session_test {
protected:
    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_HEADER) {
            EXPECT_EQ(http_receiver_xml_prepare(r), 0);
        }
        if (event == HTTP_EVENT_COMPLETE && r->document) {
            sXML* result = sXML_getFirstElementByTagName(r->document, "Result");
            root_name = r->document->name;
            if (result) title = result->value;
        }
        return session_test::on_event(s, r, event);
    }
    std::string root_name, title;
};

TEST_F(XmlReaderTest, SoapBodyOverSeveralReadsBecomesADocument) {
    start_reading();
    std::string body =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:X><Result>"
        "&lt;dc:title&gt;ab\xFF\xFEq\x01r\x80&lt;/dc:title&gt;</Result></u:X></s:Body></s:Envelope>";
    std::string head = "POST /ctl HTTP/1.1\r\nHOST: a\r\nSOAPACTION: \"x#X\"\r\nCONTENT-LENGTH: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    // Split inside the title's opening text and inside its masked bytes.
    size_t first = body.find("dc:ti") + 5, second = body.find('\xFF') + 1;
    send_all(client, head + body.substr(0, first));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate reads, not a wait
    send_all(client, body.substr(first, second - first));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_all(client, body.substr(second));
    ASSERT_TRUE(wait_event(HTTP_EVENT_COMPLETE));
    EXPECT_EQ(event_codes(), (std::vector<int>{HTTP_EVENT_HEADER, HTTP_EVENT_COMPLETE}));
    EXPECT_EQ(root_name, "s:Envelope");
    EXPECT_EQ(title, "<dc:title>ab?*q*r*</dc:title>");
}

// The clean-up stays inside its body: a title opened in one body and never
// closed there leaves the next pipelined request, whose header and body
// follow in the same read, as it came.
TEST_F(XmlReaderTest, TitleCleanUpEndsWithItsBody) {
    start_reading();
    auto post = [](const std::string& body) {
        return "POST /ctl HTTP/1.1\r\nHOST: a\r\nSOAPACTION: \"x#X\"\r\nCONTENT-LENGTH: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    send_all(client,
             post("<a>dc:title&gt;x\xFF\xFEy</a>") + post("<Result>&lt;/dc:title&gt;\xC3\xA9</Result>"));
    ASSERT_TRUE(wait_for([&] {
        std::vector<int> codes = event_codes();
        return std::count(codes.begin(), codes.end(), HTTP_EVENT_COMPLETE) == 2 ||
               std::count(codes.begin(), codes.end(), HTTP_EVENT_CLOSED) > 0;
    }));
    EXPECT_EQ(event_codes(), (std::vector<int>{HTTP_EVENT_HEADER, HTTP_EVENT_COMPLETE, HTTP_EVENT_HEADER,
                                               HTTP_EVENT_COMPLETE}));
    EXPECT_EQ(title, "</dc:title>\xC3\xA9");
}

// A body that cannot become a document is answered with the status that
// says why, and the connection ends: a malformed one, one that breaks off
// inside an element, and one announced larger than a body parsed into memory
// may be (refused at its first byte; a body parsed into a document is capped
// like a header block, so that one client cannot make the server hold an
// endless document). The owner sees the header, never a completion.
TEST_F(XmlReaderTest, BodiesThatCannotBeDocumentsAreRefusedAndEndTheConnection) {
    struct row {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::string big = std::to_string(HTTP_XML_BODY_MAX + 1);
    const row rows[] = {
        {"malformed", "NOTIFY /ev HTTP/1.1\r\nHOST: a\r\nCONTENT-LENGTH: 14\r\n\r\n<a><b></a></b>",
         "HTTP/1.1 400"},
        {"not_utf8_between_elements",
         "POST /ctl HTTP/1.1\r\nHOST: a\r\nSOAPACTION: \"x#X\"\r\nCONTENT-LENGTH: "
         "16\r\n\r\n<a><b></b>\xAD</a>\r\n",
         "HTTP/1.1 400"},
        {"unclosed", "NOTIFY /ev HTTP/1.1\r\nHOST: a\r\nCONTENT-LENGTH: 6\r\n\r\n<a><b>", "HTTP/1.1 400"},
        {"document_type", "NOTIFY /ev HTTP/1.1\r\nHOST: a\r\nCONTENT-LENGTH: 16\r\n\r\n<!DOCTYPE a><a/>",
         "HTTP/1.1 400"},
        {"announced_too_large",
         "POST /ctl HTTP/1.1\r\nHOST: a\r\nSOAPACTION: \"x#X\"\r\nCONTENT-LENGTH: " + big + "\r\n\r\n<a>",
         "HTTP/1.1 413"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        start_reading();
        send_all(client, r.request);
        std::string answer = http_test::recv_until(client);
        EXPECT_EQ(answer.substr(0, 12), r.status);
        EXPECT_NE(answer.find("CONNECTION: close"), std::string::npos) << answer;
    }
    std::vector<int> codes = event_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), HTTP_EVENT_HEADER), std::size(rows));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), HTTP_EVENT_COMPLETE), 0);
}

// A body that grows past the cap while it arrives (chunked: no length up
// front) is refused as well.
TEST_F(XmlReaderTest, ChunkedXmlBodyPastTheCapIsRefused) {
    start_reading();
    std::string chunk(65536, 'x');
    std::thread writer([&] {
        send_all(client,
                 "POST /ctl HTTP/1.1\r\nHOST: a\r\nSOAPACTION: \"x#X\"\r\nTRANSFER-ENCODING: chunked\r\n\r\n"
                 "3\r\n<a>\r\n");
        std::string piece = "10000\r\n" + chunk + "\r\n";
        for (uint32_t sent = 0; sent <= HTTP_XML_BODY_MAX; sent += chunk.size())
            if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(piece.size()))
                break;
    });
    std::string answer = http_test::recv_until(client);
    shutdown(client, SHUT_RDWR);
    writer.join();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
    std::vector<int> codes = event_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), HTTP_EVENT_COMPLETE), 0);
}

// The XML bodies being read count against one budget of the master: a
// body read to its end gives its share back, and one that would pass the
// budget (here all but 10 bytes of it stand for other connections' bodies)
// is answered 503 and ends its connection.
TEST_F(XmlReaderTest, BodiesBeingReadShareOneBudget) {
    start_reading();
    std::string body = "<a><b>one</b></a>";
    std::string request = "POST /ctl HTTP/1.1\r\nHOST: a\r\nSOAPACTION: \"x#X\"\r\nCONTENT-LENGTH: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    send_all(client, request);
    ASSERT_TRUE(wait_event(HTTP_EVENT_COMPLETE));
    uint64_t after_one = 0;
    lock();
    after_one = master->xml_bytes;
    master->xml_bytes = HTTP_XML_BODIES_MAX - 10;
    unlock();
    EXPECT_EQ(after_one, 0u);
    send_all(client, request);
    std::string answer = http_test::recv_until(client);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503");
    EXPECT_NE(answer.find("CONNECTION: close"), std::string::npos) << answer;
    std::vector<int> codes = event_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), HTTP_EVENT_COMPLETE), 1);
    lock();
    EXPECT_EQ(master->xml_bytes, HTTP_XML_BODIES_MAX - 10);
    master->xml_bytes = 0;
    unlock();
}

// A callback receiver sees the body in pieces; a peer that closes before the
// announced length ends the connection with CLOSED, not COMPLETE.
TEST_F(ReaderTest, PeerClosingMidBodyRaisesClosed) {
    start_reading();
    send_all(client, "POST /cut HTTP/1.1\r\nHOST: a\r\nCONTENT-LENGTH: 1000\r\n\r\n" + std::string(300, 'b'));
    ASSERT_TRUE(wait_for([&] {
        size_t got = 0;
        for (auto& e : snapshot()) got += e.body.size();
        return got == 300;
    }));
    shutdown(client, SHUT_WR);
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
    auto codes = event_codes();
    EXPECT_EQ(codes.front(), HTTP_EVENT_HEADER);
    EXPECT_EQ(codes.back(), HTTP_EVENT_CLOSED);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), HTTP_EVENT_COMPLETE), 0);
}

TEST_F(ReaderTest, IdleConnectionReportsTimeout) {
    with_session([](http_session* s) { http_session_timeout_set(s, 1); });
    start_reading();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_event(HTTP_EVENT_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(event_codes(), std::vector<int>{HTTP_EVENT_TIMEOUT});
    // The owner kept the connection: it is asked again a timeout later.
    ASSERT_TRUE(session);
    with_session([](http_session* s) { EXPECT_TRUE(s->timer_entry.pending()); });
    ASSERT_TRUE(wait_for([&] { return event_codes().size() >= 2; }));
    EXPECT_EQ(event_codes(), (std::vector<int>{HTTP_EVENT_TIMEOUT, HTTP_EVENT_TIMEOUT}));
}

// A client connection in stream mode: the response body goes to the ring
// buffers, reading stops at the limit and resumes as the consumer drains.
class StreamTest : public session_test {
protected:
    // The connection as a stream-mode client that sent a GET.
    void start_client_stream() {
        with_session([](http_session* s) {
            s->flags |= HTTP_SESSION_CLIENT;
            s->client_method = HTTP_METHOD_GET;
            ASSERT_EQ(http_session_stream_mode_set(s), 1);
            http_receiver* r = http_receiver_get(s);
            r->flags |= HTTP_RECEIVER_CLOSE;
            s->receivers.append(r);
            http_receiver_start(s);
        });
    }
    int32_t held() {
        int32_t b = 0;
        with_session([&](http_session* s) { b = s->ring->buffered; });
        return b;
    }

    int32_t on_header(http_session*, http_receiver* r, http_message*, int has_body) override {
        if (!has_body) r->state = HTTP_RECEIVER_DONE;
        return 0;
    }
};

TEST_F(StreamTest, BackPressureStopsReadingAtTheLimitAndResumesWhenDrained) {
    const size_t total = 4 * 1024 * 1024;
    std::string body = bytes_pattern(total);
    start_client_stream();
    std::thread server([&] {
        send_all(client, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(total) + "\r\n\r\n");
        send_all(client, body);
        shutdown(client, SHUT_WR);
    });

    int32_t limit = HTTP_RING_LIMIT;
    ASSERT_TRUE(wait_for([&] { return held() >= limit; }));
    // Stopped: nothing more is read however long the consumer waits.
    int32_t at_stop = held();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(held(), at_stop);
    EXPECT_LT(at_stop, limit + (int32_t)HTTP_READER_CAPACITY);
    with_session([](http_session* s) { EXPECT_FALSE(s->reader.read_entry.pending()); });

    std::string got;
    std::vector<char> buf(100000);
    auto end = std::chrono::steady_clock::now() + http_test::DEADLINE;
    while (got.size() < total && std::chrono::steady_clock::now() < end) {
        int32_t n = 0;
        with_session(
            [&](http_session* s) { n = http_session_ring_buffer_read(s, buf.data(), (uint32_t)buf.size()); });
        if (n > 0)
            got.append(buf.data(), (size_t)n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.join();
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == body);
    // Drained after the end of the body: a deferred close completes the message.
    int32_t n = 0;
    with_session([&](http_session* s) { n = http_session_ring_buffer_read(s, buf.data(), 10); });
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
    auto codes = event_codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[codes.size() - 2], HTTP_EVENT_COMPLETE);
}

// A paused connection reads no more (past the read already registered)
// and has no idle timer; resuming goes on.
TEST_F(StreamTest, PausedConnectionReadsNothingUntilResumed) {
    start_client_stream();
    with_session([](http_session* s) { http_session_pause(s); });
    std::string body = bytes_pattern(500000);  // below the ring limit
    std::thread server([&] {
        send_all(client, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n");
        send_all(client, body);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time to read, were it not paused
    EXPECT_LE(held(), (int32_t)HTTP_READER_CAPACITY);
    with_session([](http_session* s) {
        EXPECT_FALSE(s->reader.read_entry.pending());
        EXPECT_FALSE(s->timer_entry.pending());
        http_session_resume(s);
        EXPECT_TRUE(s->timer_entry.pending());
    });
    EXPECT_TRUE(wait_for([&] { return held() == (int32_t)body.size(); }));
    server.join();
}

// A client connection reading the response to its request.
struct response_case {
    const char* name;
    int32_t method;
    const char* wire;
    std::vector<int> events;
    bool error_with_receiver;
};

class ResponseTest : public session_test, public ::testing::WithParamInterface<response_case> {
protected:
    // As the client's header callback: an interim 100 waits for the real
    // status line, another response without a body is complete.
    int32_t on_header(http_session*, http_receiver* r, http_message* m, int has_body) override {
        if (m->code == 100)
            r->state = HTTP_RECEIVER_HEADERS;
        else if (!has_body)
            r->state = HTTP_RECEIVER_DONE;
        return 0;
    }
};

TEST_P(ResponseTest, Events) {
    const response_case& c = GetParam();
    with_session([&](http_session* s) {
        s->flags |= HTTP_SESSION_CLIENT;
        s->client_method = (uint32_t)c.method;
        http_receiver* r = http_receiver_get(s);
        r->flags |= HTTP_RECEIVER_CLOSE;
        s->receivers.append(r);
        http_receiver_start(s);
    });
    send_all(client, c.wire);
    ASSERT_TRUE(wait_for([&] { return snapshot().size() >= c.events.size(); }));
    auto ev = snapshot();
    EXPECT_EQ(event_codes(), c.events);
    std::string body;
    for (auto& e : ev) body += e.body;
    if (std::count(c.events.begin(), c.events.end(), HTTP_EVENT_BODY)) {
        EXPECT_EQ(body, "hello");
    }
    if (c.events.back() == HTTP_EVENT_ERROR) {
        EXPECT_EQ(ev.back().with_receiver, c.error_with_receiver);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, ResponseTest,
    ::testing::Values(
        response_case{"InterimThenBody",
                      HTTP_METHOD_GET,
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello",
                      {HTTP_EVENT_HEADER, HTTP_EVENT_BODY, HTTP_EVENT_COMPLETE, HTTP_EVENT_CLOSED},
                      false},
        response_case{
            "ChunkedBody",
            HTTP_METHOD_GET,
            "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
            {HTTP_EVENT_HEADER, HTTP_EVENT_BODY, HTTP_EVENT_BODY, HTTP_EVENT_COMPLETE, HTTP_EVENT_CLOSED},
            false},
        response_case{"HeadHasNoBody",
                      HTTP_METHOD_HEAD,
                      "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 1000\r\n\r\n",
                      {HTTP_EVENT_HEADER, HTTP_EVENT_COMPLETE, HTTP_EVENT_CLOSED},
                      false},
        response_case{"NotFoundToGetCarriesTheReceiver",
                      HTTP_METHOD_GET,
                      "HTTP/1.1 404 Not Found\r\nCONTENT-LENGTH: 0\r\n\r\n",
                      {HTTP_EVENT_ERROR},
                      true},
        response_case{"ErrorStatusWithoutBody",
                      HTTP_METHOD_NOTIFY,
                      "HTTP/1.1 412 Precondition Failed\r\nCONTENT-LENGTH: 0\r\n\r\n",
                      {HTTP_EVENT_ERROR},
                      false}),
    [](const ::testing::TestParamInfo<response_case>& i) { return std::string(i.param.name); });

}  // namespace

// An owner may end the connection inside any event and return 0 all the
// same: the connection stops there and touches nothing it has freed.
struct close_inside_case {
    const char* name;
    int event;
};

class CloseInsideTest : public session_test, public ::testing::WithParamInterface<close_inside_case> {
protected:
    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_HEADER && GetParam().event == HTTP_EVENT_FILE_WRITE) {
            EXPECT_EQ(http_receiver_file_prepare(r, &sink.sel), 0);
        }
        if (event == HTTP_EVENT_SEND) http_writer_add(s, "x", 1);
        int32_t result = session_test::on_event(s, r, event);
        if (event != GetParam().event) return result;
        http_session_close(s);
        session = nullptr;
        return 0;
    }
    struct dev_null {
        http_file_selection sel{};
        dev_null() { sbuf_add_str(&sel.path, "/dev/null"); }
        ~dev_null() { sbuf_free_buffer(&sel.path); }
    } sink;
};

TEST_P(CloseInsideTest, StopsThere) {
    int event = GetParam().event;
    if (event == HTTP_EVENT_SEND || event == HTTP_EVENT_SENT) {
        with_session([](http_session* s) {
            http_sender* snd = http_sender_get(s);
            sbuf_add_str(&snd->header, "HTTP/1.1 200 OK\r\n\r\n");
            snd->flags |= HTTP_SENDER_CALLBACK;
            http_sender_add(s, snd);
        });
    } else {
        start_reading();
        send_all(client, "POST /p HTTP/1.1\r\nHOST: a\r\nCONTENT-LENGTH: 5\r\n\r\nhello");
    }
    ASSERT_TRUE(wait_event(event));
    lock();  // the callback has returned
    unlock();
    EXPECT_EQ(event_codes().back(), event);
}

INSTANTIATE_TEST_SUITE_P(Owner, CloseInsideTest,
                         ::testing::Values(close_inside_case{"Header", HTTP_EVENT_HEADER},
                                           close_inside_case{"Body", HTTP_EVENT_BODY},
                                           close_inside_case{"FileWrite", HTTP_EVENT_FILE_WRITE},
                                           close_inside_case{"Send", HTTP_EVENT_SEND},
                                           close_inside_case{"Sent", HTTP_EVENT_SENT}),
                         [](const ::testing::TestParamInfo<close_inside_case>& i) {
                             return std::string(i.param.name);
                         });
