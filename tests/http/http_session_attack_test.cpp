// Connections under attack, over real loopback TCP: raw bytes in, the
// statuses that come back in order, and whether the connection stays open.
// The owner stands in for the HTTP server: every complete request is
// answered 200 with its path as the body, closing when the request asks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "dlna/http/http.h"
#include "dlna/http/http_session.h"
#include "tests/http/http_session_harness.h"

namespace {

using http_test::send_all;
using http_test::session_test;

// The statuses of the responses in a byte stream, in order.
std::vector<int> statuses(const std::string& wire) {
    std::vector<int> out;
    for (size_t at = wire.find("HTTP/1.1 "); at != std::string::npos; at = wire.find("HTTP/1.1 ", at + 1))
        out.push_back(std::stoi(wire.substr(at + 9, 3)));
    return out;
}

// Reads what arrives until the connection ends or nothing came for quiet_ms.
std::string read_quiet(int fd, int quiet_ms, bool* closed) {
    std::string out;
    char buf[65536];
    *closed = false;
    auto end = std::chrono::steady_clock::now() + http_test::DEADLINE;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            *closed = true;
            break;
        }
        out.append(buf, (size_t)r);
    }
    return out;
}

class AnsweringTest : public session_test {
protected:
    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_COMPLETE) {
            std::string path = s->reader.parser.path ? s->reader.parser.path : "";
            paths.push_back(path);
            http_sender* snd = http_sender_get(s);
            std::string body = path == "/big" ? std::string(big_body, 'b') : path;
            bool close = !http_persistent_check(&s->reader.parser);
            EXPECT_EQ(http_build(&snd->header, "RN", 200, (uint32_t)body.size()), 0);
            if (close) {
                EXPECT_EQ(http_build(&snd->header, "X"), 0);
            }
            EXPECT_EQ(http_build(&snd->header, "c"), 0);
            sbuf_add(&snd->text, body.data(), (uint32_t)body.size());
            snd->flags |= HTTP_SENDER_TEXT | (close ? HTTP_SENDER_CLOSE : 0);
            http_sender_add(s, snd);
        }
        return session_test::on_event(s, r, event);
    }

    void short_timeout(uint32_t seconds) {
        with_session([&](http_session* s) { http_session_timeout_set(s, seconds); });
    }

    std::vector<std::string> paths;  // of the requests that completed, on the worker thread
    size_t big_body = 4 << 20;
};

struct attack_row {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    bool open;  // the connection is still open afterwards
};

class FramingTest : public AnsweringTest, public ::testing::WithParamInterface<attack_row> {};

TEST_P(FramingTest, StatusesInOrder) {
    const attack_row& row = GetParam();
    start_reading();
    send_all(client, row.bytes);
    bool closed = false;
    std::string wire = read_quiet(client, 300, &closed);
    EXPECT_EQ(statuses(wire), row.statuses) << wire;
    EXPECT_EQ(!closed, row.open) << wire;
}

const std::string chunked_post = "POST /u HTTP/1.1\r\nHOST: a\r\nTRANSFER-ENCODING: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, FramingTest,
    ::testing::Values(
        attack_row{"plain", "GET /a HTTP/1.1\r\nHOST: a\r\n\r\n", {200}, true},
        attack_row{"bare_lf", "GET /a HTTP/1.1\nHOST: a\n\n", {200}, true},
        attack_row{"bare_lf_then_crlf",
                   "GET /a HTTP/1.1\nHOST: a\n\nGET /b HTTP/1.1\r\nHOST: a\r\n\r\n",
                   {200, 200},
                   true},
        attack_row{
            "content_type_without_length", "GET /a HTTP/1.1\r\nCONTENT-TYPE: text/xml\r\n\r\n", {200}, true},
        attack_row{"coding_gzip", "POST /u HTTP/1.1\r\nTRANSFER-ENCODING: gzip\r\n\r\nabc", {501}, false},
        attack_row{"coding_chunked_not_last",
                   "POST /u HTTP/1.1\r\nTRANSFER-ENCODING: chunked, gzip\r\n\r\n0\r\n\r\n",
                   {400},
                   false},
        attack_row{"coding_on_get", "GET /a HTTP/1.1\r\nTRANSFER-ENCODING: gzip\r\n\r\n", {501}, false},
        attack_row{"length_5x", "POST /u HTTP/1.1\r\nCONTENT-LENGTH: 5x\r\n\r\nhello", {400}, false},
        attack_row{"length_hex", "POST /u HTTP/1.1\r\nCONTENT-LENGTH: 0x10\r\n\r\n", {400}, false},
        attack_row{
            "lengths_differ",
            "POST /u HTTP/1.1\r\nCONTENT-LENGTH: 3\r\nCONTENT-LENGTH: 30\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
            {400},
            false},
        attack_row{
            "lengths_agree",
            "POST /u HTTP/1.1\r\nCONTENT-LENGTH: 3\r\nCONTENT-LENGTH: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
            {200, 200},
            true},
        attack_row{"length_and_chunked",
                   "POST /u HTTP/1.1\r\nCONTENT-LENGTH: 3\r\nTRANSFER-ENCODING: chunked\r\n\r\n0\r\n\r\n",
                   {400},
                   false},
        attack_row{
            "request_in_trailer", chunked_post + "0\r\nX-T: 1\r\nGET /hidden HTTP/1.1\r\n\r\n", {200}, true},
        attack_row{"chunk_size_negative", chunked_post + "-1\r\n\r\n", {400}, false},
        attack_row{"chunk_size_0x", chunked_post + "0x5\r\nhello\r\n0\r\n\r\n", {400}, false},
        attack_row{"chunk_size_empty", chunked_post + "\r\nGET /b HTTP/1.1\r\n\r\n", {400}, false},
        attack_row{"chunk_extension", chunked_post + "5 ;a=b\r\nhello\n0\n\n", {200}, true},
        attack_row{"valid_then_malformed", "GET /a HTTP/1.1\r\n\r\nBLAH\r\n\r\n", {200, 400}, false},
        attack_row{"unknown_method", "BREW /pot HTTP/1.1\r\n\r\n", {501}, false},
        attack_row{"close_stops_reading",
                   "GET /a HTTP/1.1\r\nCONNECTION: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
                   {200},
                   false}),
    [](const ::testing::TestParamInfo<attack_row>& info) { return std::string(info.param.name); });

TEST_F(AnsweringTest, TrailerLinesDoNotRunAsRequests) {
    start_reading();
    send_all(client, chunked_post + "0\r\nX-T: 1\r\nGET /hidden HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    bool closed = false;
    read_quiet(client, 300, &closed);
    with_session([&](http_session*) { EXPECT_EQ(paths, (std::vector<std::string>{"/u", "/next"})); });
}

// Each stage ends the connection within its deadline whatever the peer
// trickles: a header block, a body, and a queue of responses nobody reads.
struct stall_row {
    const char* name;
    std::string start;  // sent at once
    std::string drip;   // then one byte every 100 ms, for longer than the deadline
};

class StallTest : public AnsweringTest, public ::testing::WithParamInterface<stall_row> {};

TEST_P(StallTest, EndsTheConnection) {
    const stall_row& row = GetParam();
    short_timeout(1);
    start_reading();
    send_all(client, row.start);
    // Dripping goes on for at most 5 s; the connection must end before.
    bool ended = false;
    for (size_t i = 0; i < 50 && !ended; i++) {
        if (!row.drip.empty()) send_all(client, &row.drip[i % row.drip.size()], 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended = !session;
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(wait_event(HTTP_EVENT_ERROR));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StallTest,
    ::testing::Values(stall_row{"slow_header_block", "GET / HTTP/1.1\r\n", "X-A: b\r\n"},
                      stall_row{"length_without_body", "GET /a HTTP/1.1\r\nCONTENT-LENGTH: 10\r\n\r\n", ""},
                      stall_row{"soap_body_never_comes",
                                "POST /c HTTP/1.1\r\nSOAPACTION: \"x#y\"\r\nCONTENT-LENGTH: 400\r\n\r\n", ""},
                      stall_row{"slow_body", "POST /u HTTP/1.1\r\nCONTENT-LENGTH: 100000\r\n\r\n", "z"},
                      stall_row{"chunked_body_stops", chunked_post + "5\r\nhel", ""},
                      stall_row{"slow_chunks", chunked_post, "1\r\nz\r\n"}),
    [](const ::testing::TestParamInfo<stall_row>& info) { return std::string(info.param.name); });

TEST_F(AnsweringTest, UnreadResponsesEndAfterTheWriteTimeout) {
    short_timeout(1);
    start_reading();
    std::string wire;
    for (int i = 0; i < 8; i++) wire += "GET /big HTTP/1.1\r\nHOST: a\r\n\r\n";
    send_all(client, wire);
    // The socket buffers fill with the first answers; nobody reads.
    EXPECT_TRUE(wait_event(HTTP_EVENT_ERROR));
}

// A single response the client stops reading in the middle of its body
// (a paused player) keeps the connection past the timeout.
TEST_F(AnsweringTest, PausedReaderOfOneBodyKeepsTheConnection) {
    short_timeout(1);
    start_reading();
    send_all(client, "GET /big HTTP/1.1\r\nHOST: a\r\n\r\n");
    std::string head = http_test::recv_until(client, 100);
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(session);
    size_t header = head.find("\r\n\r\n") + 4;
    std::string rest = http_test::recv_until(client, header + big_body - head.size());
    EXPECT_EQ(head.size() + rest.size(), header + big_body);
}

// The graceful close: a client that asks to close, sends more input while
// the answer is being closed, and reads slowly, still gets every byte and
// then the end of data, never a reset. 1000 connections one after another.
TEST_F(AnsweringTest, CloseLosesNoResponseByte) {
    big_body = 200000;
    std::string expected_body(big_body, 'b');
    int lost = 0, reset = 0;
    for (int i = 0; i < 1000; i++) {
        if (i > 0) {
            close(client);
            int s = -1;
            http_test::tcp_pair(&s, &client);
            lock();
            session = http_session_alloc(master, s, on_event_thunk, this, on_header_thunk);
            unlock();
            ASSERT_TRUE(session);
        }
        start_reading();
        send_all(client, "GET /big HTTP/1.1\r\nHOST: a\r\nCONNECTION: close\r\n\r\n");
        // Input the server never reads, arriving while it closes.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        send_all(client, std::string(2000, 'j'));
        std::string got;
        char buf[4096];
        for (;;) {
            ssize_t r = recv(client, buf, sizeof buf, 0);
            if (r < 0) {
                reset++;
                break;
            }
            if (r == 0) break;
            got.append(buf, (size_t)r);
        }
        size_t at = got.find("\r\n\r\n");
        if (at == std::string::npos || got.substr(at + 4) != expected_body) lost++;
    }
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(lost, 0);
}

// Bounds of accepted connections: one address holds its share, and a new
// connection closes the one that waited longest without a request.
TEST_F(AnsweringTest, NewConnectionClosesTheOldestIdleOne) {
    dlna_inet_addr peer{};
    peer.bytes[0] = 10;
    peer.bytes[3] = 7;
    lock();
    http_master_limits_set(master, 100, 3);
    unlock();
    std::vector<int> clients;
    for (int i = 0; i < 4; i++) {
        int s = -1, c = -1;
        http_test::tcp_pair(&s, &c);
        clients.push_back(c);
        lock();
        http_session* a = http_session_accept(master, s, &peer, on_event_thunk, this, on_header_thunk);
        if (a) http_receiver_start(a);
        unlock();
        ASSERT_TRUE(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first went to make room; its peer reads the end of data.
    bool closed = false;
    read_quiet(clients[0], 2000, &closed);
    EXPECT_TRUE(closed);
    for (int i = 1; i < 4; i++) {
        send_all(clients[i], "GET /x HTTP/1.1\r\n\r\n");
        std::string got = read_quiet(clients[i], 300, &closed);
        EXPECT_EQ(statuses(got), std::vector<int>{200}) << i;
        EXPECT_FALSE(closed);
    }
    for (int c : clients) close(c);
}

}  // namespace
