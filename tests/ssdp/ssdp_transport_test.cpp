/*
 * Exercises the multicast SSDP transport with real UDP datagrams on loopback, and the validation
 * of parsed SSDP messages. The fixture allocates an event loop that never runs and a transport on
 * it; deliver() sends a datagram and then calls the read handler directly, so callbacks have
 * finished when it returns. The callbacks append to two global vectors, which SetUp clears and the
 * tests inspect. A server or client must be registered before deliver(), since the socket exists
 * only while one of them is.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dlna/http/http_parser.h"
#include "dlna/ssdp/ssdp.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"
#include "tests/ssdp/ssdp_netns.h"

namespace {

struct delivery {
    std::string text;
    int32_t length;
    int32_t flag;  // client: the constant; server: the sender's port
    std::string from;
};

// Global because the callbacks are plain functions and ignore their context argument.
std::vector<delivery> g_server;
std::vector<delivery> g_client;

void server_cb(void*, const char* text, int32_t length, const dlna_inet_addr* from, uint16_t port) {
    // The string is built up to the first NUL rather than from length, so comparing the text also
    // checks that the transport terminated the buffer.
    g_server.push_back({std::string(text), length, port, dlna_inet_ntoa(*from)});
}

void client_cb(void*, const char* text, int32_t length, int32_t flag) {
    g_client.push_back({std::string(text), length, flag, ""});
}

// The transport on a loop that is never started: its read handler is called
// by the test once a datagram is waiting.
class SsdpTransport : public testing::Test {
protected:
    void SetUp() override {
        SSDP_REQUIRE_PRIVATE_NETNS();
        // Cleared for each test, as the vectors outlive the fixture.
        g_server.clear();
        g_client.clear();
        loop_ = dlnaProgressAllocPeer();
        ASSERT_NE(loop_, nullptr);
        ssdp_ = dlna_ssdp_alloc(loop_);
        ASSERT_NE(ssdp_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp fails, hence the null checks. The
        // transport goes before the loop it was allocated on.
        if (ssdp_) dlna_ssdp_free(ssdp_);
        if (loop_) dlnaProgressFreePeer(loop_);
    }

    // Sends one datagram to the transport's port on loopback and runs the
    // read handler for it.
    void deliver(const std::string& text) {
        // A fresh socket for each datagram. A failed ASSERT in this helper leaves only the helper,
        // not the calling test.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(SSDP_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
        // The socket was never bound, so the kernel picks its port during sendto; asking earlier
        // would give 0. The port is kept to compare with what the server callback reports.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        sender_port_ = ntohs(local.sin_port);
        close(fd);
        // Closing the sender does not discard the datagram, which is already queued on the
        // receiving socket.
        ssdp_multicast_read(ssdp_->sock, ssdp_);
    }

    event_manager* loop_ = nullptr;
    dlna_ssdp* ssdp_ = nullptr;
    // Only the addresses of server_ and client_ matter: they identify the registered party, and
    // the same pointer must be given to unset.
    int server_ = 0;
    int client_ = 0;
    uint16_t sender_port_ = 0;
};

// Server and client share one socket. It opens with the first registration, keeps its descriptor
// while the other party comes or goes, and closes with the last one, when sock returns to -1 and
// the read entry to null.
TEST_F(SsdpTransport, SocketLivesWhileAPartyIsRegistered) {
    EXPECT_EQ(ssdp_->sock, -1);
    ASSERT_EQ(ssdp_multicast_set_server(ssdp_, &server_, SSDP_PORT, server_cb), 0);
    int32_t sock = ssdp_->sock;
    EXPECT_GE(sock, 0);
    EXPECT_NE(ssdp_->read_entry.entry, nullptr);
    // The same server again changes nothing.
    EXPECT_EQ(ssdp_multicast_set_server(ssdp_, &server_, SSDP_PORT, server_cb), 0);
    EXPECT_EQ(ssdp_->sock, sock);

    ASSERT_EQ(ssdp_multicast_set_client(ssdp_, &client_, SSDP_PORT, client_cb), 0);
    EXPECT_EQ(ssdp_->sock, sock);
    EXPECT_EQ(ssdp_multicast_unset_server(ssdp_, &server_), 0);
    EXPECT_EQ(ssdp_->sock, sock);
    EXPECT_EQ(ssdp_multicast_unset_client(ssdp_, &client_), 0);
    EXPECT_EQ(ssdp_->sock, -1);
    EXPECT_EQ(ssdp_->read_entry.entry, nullptr);
    // Unregistering again does nothing.
    EXPECT_EQ(ssdp_multicast_unset_server(ssdp_, &server_), 0);

    // A transport that has closed its socket can be registered with again.
    ASSERT_EQ(ssdp_multicast_set_server(ssdp_, &server_, SSDP_PORT, server_cb), 0);
    EXPECT_GE(ssdp_->sock, 0);
    EXPECT_EQ(ssdp_multicast_unset_server(ssdp_, &server_), 0);
    EXPECT_EQ(ssdp_->sock, -1);
}

TEST_F(SsdpTransport, NotifyGoesToTheClientEverythingElseToTheServer) {
    ASSERT_EQ(ssdp_multicast_set_server(ssdp_, &server_, SSDP_PORT, server_cb), 0);
    const std::string notify = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n";
    const std::string search = "M-SEARCH * HTTP/1.1\r\n\r\n";

    // Without a client a NOTIFY is dropped, never handed to the server; an
    // empty datagram reaches nobody. Listening goes on.
    deliver(notify);
    deliver("");
    EXPECT_TRUE(g_server.empty());
    EXPECT_NE(ssdp_->read_entry.entry, nullptr);

    ASSERT_EQ(ssdp_multicast_set_client(ssdp_, &client_, SSDP_PORT, client_cb), 0);
    deliver(notify);
    ASSERT_EQ(g_client.size(), 1u);
    EXPECT_EQ(g_client[0].text, notify);
    // The client's length counts the terminating NUL, so this 49-byte NOTIFY is reported as 50.
    // The server's length below does not: its 23-byte search is reported as 23.
    EXPECT_EQ(g_client[0].length, static_cast<int32_t>(notify.size() + 1));
    EXPECT_EQ(g_client[0].flag, 1);

    deliver(search);
    deliver("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_EQ(g_server.size(), 2u);
    EXPECT_EQ(g_server[0].text, search);
    EXPECT_EQ(g_server[0].length, static_cast<int32_t>(search.size()));
    EXPECT_EQ(g_server[0].from, "127.0.0.1");
    // For server deliveries flag holds the sender's port, in host byte order.
    EXPECT_EQ(g_server[1].flag, sender_port_);
    EXPECT_EQ(g_client.size(), 1u);
    EXPECT_EQ(ssdp_multicast_unset_client(ssdp_, &client_), 0);
    EXPECT_EQ(ssdp_multicast_unset_server(ssdp_, &server_), 0);
}

// A datagram of exactly SSDP_PACKET_MAX bytes must arrive whole, so the receive buffer needs room
// for one more byte for the terminator. With 3000 bytes sent, the first 2560 are delivered and the
// rest is lost.
TEST_F(SsdpTransport, DatagramsAreCutAt2560BytesAndTerminated) {
    ASSERT_EQ(ssdp_multicast_set_server(ssdp_, &server_, SSDP_PORT, server_cb), 0);
    std::string exact(SSDP_PACKET_MAX, 'a');
    deliver(exact);
    deliver(std::string(3000, 'b'));
    ASSERT_EQ(g_server.size(), 2u);
    EXPECT_EQ(g_server[0].text, exact);
    EXPECT_EQ(g_server[0].length, SSDP_PACKET_MAX);
    EXPECT_EQ(g_server[1].text, std::string(SSDP_PACKET_MAX, 'b'));
    EXPECT_EQ(ssdp_multicast_unset_server(ssdp_, &server_), 0);
}

TEST_F(SsdpTransport, FreeClosesAnOpenSocket) {
    ASSERT_EQ(ssdp_multicast_set_server(ssdp_, &server_, SSDP_PORT, server_cb), 0);
    dlna_ssdp_free(ssdp_);
    // Keeps TearDown from freeing the transport a second time.
    ssdp_ = nullptr;
    // The port is free again for a socket without address reuse.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(SSDP_PORT);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    close(fd);
}

using SsdpTransportDeathTest = SsdpTransport;

// EXPECT_DEATH runs its statement in a child process, so the parent's transport is unchanged
// afterwards and the closing unset still succeeds. The violations are a port other than SSDP_PORT,
// a second server while one is registered, unregistering a server that is not the registered one,
// and reading from a descriptor that is not the transport's.
TEST_F(SsdpTransportDeathTest, MisuseIsAPreconditionViolation) {
    int other = 0;
    EXPECT_DEATH(ssdp_multicast_set_server(ssdp_, &server_, 1901, server_cb), "Stop at dlna/ssdp/ssdp api=");
    ASSERT_EQ(ssdp_multicast_set_server(ssdp_, &server_, SSDP_PORT, server_cb), 0);
    EXPECT_DEATH(ssdp_multicast_set_server(ssdp_, &other, SSDP_PORT, server_cb),
                 "api=ssdp_multicast_set_server");
    EXPECT_DEATH(ssdp_multicast_unset_server(ssdp_, &other), "api=ssdp_multicast_unset_server");
    EXPECT_DEATH(ssdp_multicast_read(ssdp_->sock + 100, ssdp_), "api=ssdp_multicast_read");
    EXPECT_EQ(ssdp_multicast_unset_server(ssdp_, &server_), 0);
}

// Parses a datagram as the SSDP server does and validates it.
int valid(const std::string& text) {
    http_parser p{};
    // The parser must be told beforehand whether a request or a response follows. A response is
    // also given the method of the request it answers, here M-SEARCH.
    if (text.rfind("HTTP", 0) == 0)
        http_parser_response_init(&p, HTTP_METHOD_MSEARCH);
    else
        http_parser_request_init(&p);
    sbuf_add(&p.raw, text.data(), static_cast<uint32_t>(text.size()));
    int r = http_parse(&p);
    // -1 marks text that did not parse completely, keeping it distinct from the 0 of a parsed but
    // rejected message. The verdict is taken before the parser's contents are cleaned up.
    int v = r == HTTP_PARSE_DONE ? ssdp_valid_message(&p) : -1;
    http_message_clean(&p);
    return v;
}

TEST(SsdpValidMessage, ChecksMethodUriAndHost) {
    struct {
        const char* text;
        int valid;
    } cases[] = {
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n", 1},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250\r\n\r\n", 1},
        {"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", 1},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 10.0.0.1:1900\r\n\r\n", 0},
        {"M-SEARCH / HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", 0},
        {"M-SEARCH http://239.255.255.250:1900/* HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", 0},
        {"M-SEARCH * HTTP/1.1\r\nMX: 1\r\n\r\n", 0},
        {"GET * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", 0},
        {"SUBSCRIBE * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", 0},
        // A response to a search needs no HOST.
        {"HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << c.text;
}

}  // namespace
