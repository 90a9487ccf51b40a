/*
 * Runs the socket calls against the real kernel, over loopback for TCP and UDP exchange and inside
 * a separate network namespace where interfaces, routes or neighbour entries have to be set up.
 * Sockets are non-blocking, so a test waits with poll before it expects data, a finished connect
 * or a pending client. Where the peer call only sets something, the result is read back with
 * getsockopt, fcntl or the kernel's own tables. Descriptors are held in unique_fd, and release
 * hands one over when the test closes it through the peer.
 */
#include "peer/net_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peer/log_peer.h"
#include "peer/unique_fd.h"
#include "tests/peer/netns_fixture.h"

namespace {

// Upper limit for one wait, so an event that never comes fails the test instead of hanging it.
constexpr int WAIT_MS = 10000;

const dlna_inet_addr LOOPBACK{DLNA_INET_IPV4, {127, 0, 0, 1}};

// Also true when poll reports an error or hang-up, which it does unasked. Readiness therefore does
// not prove success, and callers check the result of the next call.
bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, WAIT_MS) == 1;
}

bool has_flag(int fd, int cmd, int flag) { return (fcntl(fd, cmd) & flag) != 0; }

// A listening server on 127.0.0.1 and a client connected to it.
struct tcp_link {
    unique_fd server, client, accepted;
    uint16_t port = 0;
    dlna_inet_addr peer{};
    uint16_t peer_port = 0;

    // The order matters: binding to port 0 lets the kernel choose, so the port is known only after
    // asking for it, and the client needs it to connect. The connect may still be in progress,
    // hence the wait for POLLOUT before its outcome is asked. A failed ASSERT leaves only this
    // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void open() {
        server.reset(dlnaTCPServerOpenPeer(DLNA_INET_IPV4));
        ASSERT_TRUE(server);
        ASSERT_EQ(0, dlnaTCPBindPeer(server.get(), &LOOPBACK, 0));
        ASSERT_EQ(0, dlnaTCPListenPeer(server.get(), 4));
        dlna_inet_addr local{};
        ASSERT_EQ(0, dlnaTCPGetLocalAddrPortPeer(server.get(), &local, &port));
        ASSERT_NE(0, port);
        client.reset(dlnaTCPOpenPeer(DLNA_INET_IPV4));
        ASSERT_TRUE(client);
        int rc = dlnaTCPConnectPeer(client.get(), &LOOPBACK, port);
        ASSERT_TRUE(rc == 0 || rc == DLNA_NET_WOULDBLOCK) << rc;
        ASSERT_TRUE(wait_for(client.get(), POLLOUT));
        EXPECT_EQ(1, dlnaTCPIsConnectedPeer(client.get()));
        ASSERT_TRUE(wait_for(server.get(), POLLIN));
        accepted.reset(dlnaTCPAcceptPeer(server.get(), &peer, &peer_port));
        ASSERT_TRUE(accepted);
    }
};

TEST(NetPeer, OpenRefusesIpv6WithoutOpeningASocket) {
    // dup returns the lowest free descriptor number. If it is the same before and after, the
    // refused calls left nothing open.
    int before = dup(0);
    close(before);
    EXPECT_EQ(-1, dlnaTCPOpenPeer(DLNA_INET_IPV6));
    EXPECT_EQ(-1, dlnaTCPServerOpenPeer(DLNA_INET_IPV6));
    EXPECT_EQ(-1, dlnaUDPOpenPeer(DLNA_INET_IPV6));
    int after = dup(0);
    close(after);
    EXPECT_EQ(before, after);
}

TEST(NetPeer, SocketModes) {
    tcp_link l;
    ASSERT_NO_FATAL_FAILURE(l.open());
    unique_fd udp(dlnaUDPOpenPeer(DLNA_INET_IPV4));
    ASSERT_TRUE(udp);
    struct {
        const char* what;
        int fd;
        bool cloexec;
    } cases[] = {
        {"tcp client", l.client.get(), true},
        {"tcp server", l.server.get(), false},
        {"accepted", l.accepted.get(), true},
        {"udp", udp.get(), true},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(has_flag(c.fd, F_GETFL, O_NONBLOCK)) << c.what;
        // The listening server is expected without close-on-exec, so it stays open in a program
        // started by exec; the other three sockets must not.
        EXPECT_EQ(c.cloexec, has_flag(c.fd, F_GETFD, FD_CLOEXEC)) << c.what;
    }
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(0, getsockopt(udp.get(), SOL_SOCKET, SO_REUSEPORT, &reuse, &len));
    EXPECT_EQ(1, reuse);
}

TEST(NetPeer, TcpExchangeAddressesAndClose) {
    tcp_link l;
    ASSERT_NO_FATAL_FAILURE(l.open());
    dlna_inet_addr local{};
    uint16_t local_port = 0;
    ASSERT_EQ(0, dlnaTCPGetLocalAddrPortPeer(l.client.get(), &local, &local_port));
    EXPECT_EQ(DLNA_INET_IPV4, l.peer.type);
    EXPECT_EQ(0, std::memcmp(LOOPBACK.bytes, l.peer.bytes, 4));
    // The port that accept reported for the client must be the one the client sees as its own.
    EXPECT_EQ(local_port, l.peer_port);
    dlna_inet_addr remote{};
    uint16_t remote_port = 0;
    ASSERT_EQ(0, dlnaTCPGetRemoteAddrPortPeer(l.client.get(), &remote, &remote_port));
    EXPECT_EQ(l.port, remote_port);

    char buf[16];
    // An open connection with nothing to read gives WOULDBLOCK. Zero is kept for the end of the
    // stream, as seen after the close below.
    EXPECT_EQ(DLNA_NET_WOULDBLOCK, dlnaTCPReadPeer(l.accepted.get(), buf, sizeof buf));
    ASSERT_EQ(5, dlnaTCPWritePeer(l.client.get(), "hello", 5));
    ASSERT_TRUE(wait_for(l.accepted.get(), POLLIN));
    ASSERT_EQ(5, dlnaTCPReadPeer(l.accepted.get(), buf, sizeof buf));
    EXPECT_EQ("hello", std::string(buf, 5));

    // release gives up ownership first, so the descriptor is not closed a second time when l is
    // destroyed.
    EXPECT_EQ(0, dlnaTCPClosePeer(l.client.release()));
    ASSERT_TRUE(wait_for(l.accepted.get(), POLLIN));
    EXPECT_EQ(0, dlnaTCPReadPeer(l.accepted.get(), buf, sizeof buf));
    EXPECT_EQ(-1, dlnaTCPGetRemoteAddrPortPeer(-1, &remote, &remote_port));
}

TEST(NetPeer, WriteToStalledPeerWouldBlockAndToGonePeerFails) {
    tcp_link l;
    ASSERT_NO_FATAL_FAILURE(l.open());
    std::vector<char> chunk(65536, 'x');
    int32_t rc = 0;
    // The client never reads, so the buffers on both sides fill up and the write must report that
    // instead of blocking. The bound of 10000 chunks, 655,360,000 bytes, ends the loop if that
    // never happens.
    for (int i = 0; i < 10000 && rc >= 0; ++i)
        rc = dlnaTCPWritePeer(l.accepted.get(), chunk.data(), static_cast<uint32_t>(chunk.size()));
    EXPECT_EQ(DLNA_NET_WOULDBLOCK, rc);
    l.client.reset();
    // The reset from the closed peer arrives after one more write; no SIGPIPE
    // may end the process on the next.
    for (int i = 0; i < 100 && rc != DLNA_NET_FAIL; ++i) {
        wait_for(l.accepted.get(), POLLOUT);
        rc = dlnaTCPWritePeer(l.accepted.get(), "x", 1);
    }
    EXPECT_EQ(DLNA_NET_FAIL, rc);
}

TEST(NetPeer, AcceptedSocketsSendWithoutDelay) {
    tcp_link l;
    ASSERT_NO_FATAL_FAILURE(l.open());
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(0, getsockopt(l.accepted.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
    EXPECT_EQ(1, nodelay);
}

TEST(NetPeer, SecondServerOnATakenPortFailsToBind) {
    tcp_link l;
    ASSERT_NO_FATAL_FAILURE(l.open());
    unique_fd second(dlnaTCPServerOpenPeer(DLNA_INET_IPV4));
    ASSERT_TRUE(second);
    // The first server still listens on this port, so a second TCP server must not be able to
    // share it.
    EXPECT_NE(0, dlnaTCPBindPeer(second.get(), &LOOPBACK, l.port));
}

TEST(NetPeer, RefusedConnectReportsNotConnected) {
    uint16_t port = 0;
    {
        // Borrows a free port from the kernel just to learn a number on which nobody listens.
        unique_fd probe(dlnaTCPServerOpenPeer(DLNA_INET_IPV4));
        ASSERT_EQ(0, dlnaTCPBindPeer(probe.get(), &LOOPBACK, 0));
        ASSERT_EQ(0, dlnaTCPGetLocalAddrPortPeer(probe.get(), nullptr, &port));
    }  // closed without listening: connects are refused
    unique_fd c(dlnaTCPOpenPeer(DLNA_INET_IPV4));
    int rc = dlnaTCPConnectPeer(c.get(), &LOOPBACK, port);
    // The refusal can come back at once or only after the wait. In the second case the socket
    // turns ready and the query answers 0, not connected, as opposed to -1 for an invalid
    // descriptor.
    if (rc == DLNA_NET_WOULDBLOCK) {
        ASSERT_TRUE(wait_for(c.get(), POLLOUT));
        EXPECT_EQ(0, dlnaTCPIsConnectedPeer(c.get()));
    } else {
        EXPECT_EQ(DLNA_NET_FAIL, rc);
    }
    EXPECT_EQ(-1, dlnaTCPIsConnectedPeer(-1));
}

TEST(NetPeer, UdpDatagramsAndOptions) {
    unique_fd a(dlnaUDPOpenPeer(DLNA_INET_IPV4)), b(dlnaUDPOpenPeer(DLNA_INET_IPV4));
    ASSERT_EQ(0, dlnaUDPBindPeer(a.get(), &LOOPBACK, 0));
    ASSERT_EQ(0, dlnaUDPBindPeer(b.get(), &LOOPBACK, 0));
    uint16_t a_port = 0, b_port = 0;
    // The TCP address query works on UDP sockets too, and accepts null for an address that is not
    // wanted.
    ASSERT_EQ(0, dlnaTCPGetLocalAddrPortPeer(a.get(), nullptr, &a_port));
    ASSERT_EQ(0, dlnaTCPGetLocalAddrPortPeer(b.get(), nullptr, &b_port));
    char buf[32];
    // No datagram is waiting, and the call must return at once instead of blocking.
    EXPECT_EQ(-1, dlnaUDPRecvFromPeer(a.get(), buf, sizeof buf, nullptr, nullptr));
    ASSERT_EQ(4, dlnaUDPSendToPeer(b.get(), "ping", 4, &LOOPBACK, a_port));
    ASSERT_TRUE(wait_for(a.get(), POLLIN));
    // Starts with type 9, so finding IPv4 afterwards proves that the call filled it in.
    dlna_inet_addr from{9, {}};
    uint16_t from_port = 0;
    ASSERT_EQ(4, dlnaUDPRecvFromPeer(a.get(), buf, sizeof buf, &from, &from_port));
    EXPECT_EQ(DLNA_INET_IPV4, from.type);
    EXPECT_EQ(0, std::memcmp(LOOPBACK.bytes, from.bytes, 4));
    EXPECT_EQ(b_port, from_port);

    EXPECT_EQ(0, dlnaUDPSetOptionPeer(a.get(), DLNA_UDP_OPTION_MULTICAST_TTL, 4));
    unsigned char ttl = 0;
    socklen_t len = sizeof ttl;
    ASSERT_EQ(0, getsockopt(a.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len));
    EXPECT_EQ(4, ttl);
    // An option number that is not supported must be refused.
    EXPECT_EQ(-1, dlnaUDPSetOptionPeer(a.get(), 1, 4));
    EXPECT_EQ(0, dlnaUDPClosePeer(a.release()));
}

TEST(NetPeer, MulticastInterfaceIsSetOnTheSocket) {
    unique_fd s(dlnaUDPOpenPeer(DLNA_INET_IPV4));
    ASSERT_EQ(0, dlnaMulticastInterfacePeer(s.get(), &LOOPBACK, 0));
    in_addr chosen{};
    socklen_t len = sizeof chosen;
    ASSERT_EQ(0, getsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &chosen, &len));
    // The kernel returns the address in network byte order, so the constant is converted before
    // comparing.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), chosen.s_addr);
}

// Global because keep_line ignores its argument; a test that uses it has to clear it first.
std::vector<std::string> g_lines;
void keep_line(int, const char*, const char* text, void*) { g_lines.emplace_back(text); }

TEST(NetPeer, FailedJoinAndLeaveAreLoggedAndReturnZero) {
    // No interface has this address, so the kernel refuses before sending anything.
    const dlna_inet_addr group{DLNA_INET_IPV4, {239, 255, 255, 250}};
    const dlna_inet_addr nowhere{DLNA_INET_IPV4, {192, 0, 2, 77}};
    unique_fd s(dlnaUDPOpenPeer(DLNA_INET_IPV4));
    g_lines.clear();
    dlna_log_set_sink(keep_line, nullptr);
    // The return value hides the failure, so the log line is the only sign of it.
    EXPECT_EQ(0, dlnaMulticastJoinPeer(s.get(), &group, &nowhere, 0));
    EXPECT_EQ(0, dlnaMulticastLeavePeer(s.get(), &group, &nowhere, 0));
    dlna_log_set_sink(nullptr, nullptr);
    ASSERT_EQ(2u, g_lines.size());
    // rfind with position 0 matches only at the start, which leaves the errno value after the
    // prefix open.
    EXPECT_EQ(0u, g_lines[0].rfind("dlnaMulticastJoinPeer failed,errno=", 0)) << g_lines[0];
    EXPECT_EQ(0u, g_lines[1].rfind("dlnaMulticastLeavePeer failed,errno=", 0)) << g_lines[1];
}

// Only the full four-part form is accepted. The C library's inet_aton also takes "1.2.3" and text
// after a space, so this parser has to be stricter.
TEST(NetPeer, AddressText) {
    struct {
        const char* text;
        int ok;
        uint8_t bytes[4];
    } cases[] = {
        {"239.255.255.250", 1, {239, 255, 255, 250}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"10.90.100.9", 1, {10, 90, 100, 9}},
        {"1.22.133.204", 1, {1, 22, 133, 204}},
        {"localhost", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4 trailing", 0, {}},
        {"256.1.1.1", 0, {}},
        {"", 0, {}},
    };
    for (auto& c : cases) {
        // Type 7 is a marker: it must become IPv4 even when the text is refused.
        dlna_inet_addr a{7, {}};
        EXPECT_EQ(c.ok, dlna_inet_aton(c.text, &a)) << c.text;
        EXPECT_EQ(DLNA_INET_IPV4, a.type) << c.text;
        if (c.ok) {
            EXPECT_STREQ(c.text, dlna_inet_ntoa(a));
            EXPECT_EQ(0, std::memcmp(c.bytes, a.bytes, 4)) << c.text;
        }
    }
}

TEST(NetPeer, HardwareAddressOfLoopbackOrIpv6IsEmpty) {
    char mac[DLNA_MAC_TEXT_SIZE];
    // Filling the buffer shows that the empty result is written by the call and not left over.
    std::memset(mac, 'z', sizeof mac);
    EXPECT_EQ(0, dlna_inet_iptomac(&LOOPBACK, mac));
    EXPECT_STREQ("", mac);
    // The bytes would make a valid IPv4 address, so only the type can cause the empty result.
    dlna_inet_addr v6{DLNA_INET_IPV6, {10, 0, 0, 1}};
    std::memset(mac, 'z', sizeof mac);
    EXPECT_EQ(0, dlna_inet_iptomac(&v6, mac));
    EXPECT_STREQ("", mac);
}

// A link that stays down (nothing is ever sent) with a permanent neighbour
// entry, in a namespace of the test's own.
TEST(NetPeerNamespace, HardwareAddressComesFromNeighbourTable) {
    test_netns ns;
    NETNS_CREATE_OR_SKIP(ns);
    // The remainder keeps the third part of the address between 0 and 249: process 1234 gives
    // "10.90.234.". Runs at the same time are thus unlikely to share a subnet.
    std::string net = "10.90." + std::to_string(getpid() % 250) + ".";
    ASSERT_TRUE(ns.ip("link add v0 type veth peer name v1"));
    ASSERT_TRUE(ns.ip("addr add " + net + "1/24 dev v0"));
    ASSERT_TRUE(ns.ip("neigh add " + net + "2 lladdr 02:AB:cd:00:11:fe dev v0 nud permanent"));
    auto lookup = [&](const std::string& ip) {
        // Stays in place if the callback does not run or one of its calls fails, so it cannot be
        // confused with an empty address.
        std::string result = "not run";
        EXPECT_TRUE(ns.run_inside([&] {
            dlna_inet_addr a{};
            char mac[DLNA_MAC_TEXT_SIZE] = "x";
            if (dlna_inet_aton(ip.c_str(), &a) && dlna_inet_iptomac(&a, mac) == 0) result = mac;
        }));
        return result;
    };
    // The entry was added in mixed case and must come back in lower case.
    EXPECT_EQ("02:ab:cd:00:11:fe", lookup(net + "2"));
    // An address without a neighbour entry is no error: the call succeeds with empty text.
    EXPECT_EQ("", lookup(net + "3"));
}

// Memberships of the namespace as "device group" pairs, the group in the
// kernel's hexadecimal form.
std::set<std::string> igmp_memberships() {
    std::set<std::string> out;
    // The calling thread's namespace, which may differ from the process's.
    std::ifstream in("/proc/thread-self/net/igmp");
    std::string line, device;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (line[0] != '\t')
            fields >> device;
        else
            out.insert(device + " " + first);
    }
    return out;
}

// Leaving the group on one interface keeps the membership of the others,
// whichever interface the route to the group names.
TEST(NetPeerNamespace, MulticastLeaveDropsOnlyTheGivenInterface) {
    test_netns ns;
    NETNS_CREATE_OR_SKIP(ns);
    // The default applies to interfaces created later, so this has to come before the links are
    // added.
    ns.exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    std::string a = "10.90." + std::to_string(getpid() % 250) + ".";
    std::string b = "10.91." + std::to_string(getpid() % 250) + ".";
    for (const char* l : {"link add v0 type veth peer name v1", "link add w0 type veth peer name w1",
                          "link set v1 up", "link set w1 up", "link set v0 up", "link set w0 up"})
        ASSERT_TRUE(ns.ip(l));
    ASSERT_TRUE(ns.ip("addr add " + a + "1/24 dev v0"));
    ASSERT_TRUE(ns.ip("addr add " + b + "1/24 dev w0"));
    // The route to the group points at v0 while the leave below names w0. A leave that followed
    // the route would drop the wrong membership.
    ASSERT_TRUE(ns.ip("route add 239.0.0.0/8 dev v0"));
    std::set<std::string> after;
    ASSERT_TRUE(ns.run_inside([&] {
        unique_fd s(dlnaUDPOpenPeer(DLNA_INET_IPV4));
        ASSERT_TRUE(s);
        dlna_inet_addr group{}, va{}, wa{};
        ASSERT_EQ(1, dlna_inet_aton("239.255.255.250", &group));
        ASSERT_EQ(1, dlna_inet_aton((a + "1").c_str(), &va));
        ASSERT_EQ(1, dlna_inet_aton((b + "1").c_str(), &wa));
        dlnaMulticastJoinPeer(s.get(), &group, &va, 0);
        dlnaMulticastJoinPeer(s.get(), &group, &wa, 0);
        dlnaMulticastLeavePeer(s.get(), &group, &wa, 0);
        // Read while s is still open, because the kernel drops a socket's memberships when it
        // closes.
        after = igmp_memberships();
    }));
    EXPECT_EQ(1u, after.count("v0 FAFFFFEF"));
    EXPECT_EQ(0u, after.count("w0 FAFFFFEF"));
}

}  // namespace

// What names this machine: IP literals of its interfaces, and its host name.
TEST(NetPeer, LocalAddressesAndHostName) {
    // Only a plain, complete IPv4 literal of an interface counts. A port, brackets, a host name or
    // the short form "127.1" gives 0, even where it would lead to this machine.
    struct {
        const char* text;
        int local;
    } cases[] = {
        {"127.0.0.1", 1}, {"192.0.2.1", 0}, {"127.0.0.1:80", 0}, {"localhost", 0},
        {"", 0},          {"[::1]", 0},     {"127.1", 0},        {"0.0.0.0", 0},
    };
    for (auto& c : cases) EXPECT_EQ(dlnaNetIsLocalAddressPeer(c.text), c.local) << c.text;
    char name[256] = {};
    // One byte is held back because gethostname need not terminate a name that it cuts; the zeroed
    // array then ends it.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    char got[256];
    ASSERT_EQ(dlnaNetHostNamePeer(got, sizeof got), 0);
    EXPECT_STREQ(got, name);
}
