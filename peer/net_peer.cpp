/*
 * Wraps IPv4 TCP, UDP and multicast sockets, and a few address and host lookups, behind plain
 * integer descriptors that the caller closes. Address bytes are in network order and are copied
 * unchanged to and from sockaddr_in; ports are in host order and swapped at that border. Sockets
 * are set non-blocking when opened or accepted, so TCP reads and writes report DLNA_NET_WOULDBLOCK
 * instead of waiting. The state kept here is the one-time SIGPIPE setup and a per-thread text
 * buffer.
 */
#include "peer/net_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "peer/log_peer.h"
#include "peer/unique_fd.h"

namespace {

// The address's type is not looked at: callers pass IPv4 addresses.
sockaddr_in to_sockaddr(const dlna_inet_addr* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, addr->bytes, 4);
    return sa;
}

// Either output may be null when the caller does not want it.
void from_sockaddr(const sockaddr_in& sa, dlna_inet_addr* addr, uint16_t* port) {
    if (addr) {
        addr->type = DLNA_INET_IPV4;
        std::memcpy(addr->bytes, &sa.sin_addr, 4);
    }
    if (port) *port = ntohs(sa.sin_port);
}

in_addr to_in_addr(const dlna_inet_addr* addr) {
    in_addr a{};
    std::memcpy(&a, addr->bytes, 4);
    return a;
}

// F_SETFL replaces the whole set of flags, so the present ones are read first and O_NONBLOCK is
// added to them.
int set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void set_flag(int fd, int level, int option) {
    int one = 1;
    setsockopt(fd, level, option, &one, sizeof one);
}

// The kind may carry SOCK_CLOEXEC beside the socket type. A type other than IPv4 gives -1 before
// any descriptor is made.
int32_t open_socket(uint32_t type, int kind) {
    if (type != DLNA_INET_IPV4) return -1;
    int fd = socket(AF_INET, kind, 0);
    if (fd >= 0) set_nonblocking(fd);
    return fd;
}

// Port 0 lets the kernel choose a free port, which dlnaTCPGetLocalAddrPortPeer can then read back.
int bind_socket(int32_t sock, const dlna_inet_addr* addr, uint16_t port) {
    DLNA_REQUIRE(addr);
    sockaddr_in sa = to_sockaddr(addr, port);
    return bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// would-block and every other failure, as the callers act on them
int32_t io_result(ssize_t n) {
    // Zero is passed on as a result: for a stream read with room in the buffer it means that the
    // peer has closed its side. errno must still be that of the socket call, so nothing may run in
    // between.
    if (n >= 0) return static_cast<int32_t>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? DLNA_NET_WOULDBLOCK : DLNA_NET_FAIL;
}

// getsockname and getpeername share one signature, so the caller passes the one it needs. The
// outputs are written only on success.
int name_of(int (*query)(int, sockaddr*, socklen_t*), int32_t sock, dlna_inet_addr* addr, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (query(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return -1;
    from_sockaddr(sa, addr, port);
    return 0;
}

int membership(int32_t sock, int option, const dlna_inet_addr* group, const dlna_inet_addr* if_addr) {
    ip_mreq req{};
    req.imr_multiaddr = to_in_addr(group);
    // A null interface address becomes INADDR_ANY, which leaves the choice of interface to the
    // kernel. The constant is in host order, hence htonl; the copied address needs no swap.
    req.imr_interface.s_addr = if_addr ? to_in_addr(if_addr).s_addr : htonl(INADDR_ANY);
    return setsockopt(sock, IPPROTO_IP, option, &req, sizeof req);
}

// The neighbour entry's hardware address for a dotted address, from one dump
// of the kernel's IPv4 neighbour table; false when there is none.
bool neighbour_lladdr(const uint8_t ip[4], uint8_t mac[6]) {
    unique_fd nl(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!nl) return false;
    // The worker thread asks: never wait long for the kernel.
    timeval limit{1, 0};
    // The second applies to each recv. When it runs out, recv gives -1 and the loop below ends
    // with what was found so far.
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr hdr;
        ndmsg nd;
    } req{};
    // Header and body lie together in one struct, so the length covers both and a single sendto
    // carries the whole request.
    req.hdr.nlmsg_len = sizeof req;
    req.hdr.nlmsg_type = RTM_GETNEIGH;
    // NLM_F_DUMP asks for the whole table. The answer is a run of messages, possibly over several
    // datagrams, ended by NLMSG_DONE.
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = 1;
    req.nd.ndm_family = AF_INET;
    sockaddr_nl kernel{};
    // The port id stays zero, which addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    // Aligned because the message headers are read in place through casts.
    alignas(nlmsghdr) char buf[16384];
    bool found = false;
    for (;;) {
        ssize_t n = recv(nl.get(), buf, sizeof buf, 0);
        if (n <= 0) return found;
        auto left = static_cast<unsigned>(n);
        // One datagram can hold several messages. NLMSG_OK checks that a whole message lies within
        // the bytes left, and NLMSG_NEXT takes its padded length off that count.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
            // The length is checked before the body is read: a shorter message would not hold a
            // full ndmsg.
            if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
            auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
            // An incomplete entry is still being resolved and a failed one got no answer, so
            // neither has a hardware address to use.
            if (nd->ndm_family != AF_INET || (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED))) continue;
            const uint8_t* dst = nullptr;
            const uint8_t* ll = nullptr;
            // What remains for the attributes after the fixed part: with a 16-byte header and a
            // 12-byte ndmsg, a message of 76 bytes leaves 48.
            unsigned rlen = h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg));
            for (auto* rta =
                     reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(rta, rlen); rta = RTA_NEXT(rta, rlen)) {
                // The payload sizes are checked before a pointer is kept, since the code below
                // reads exactly 4 and 6 bytes. Hardware addresses of another length are passed
                // over.
                if (rta->rta_type == NDA_DST && RTA_PAYLOAD(rta) == 4)
                    dst = static_cast<uint8_t*>(RTA_DATA(rta));
                if (rta->rta_type == NDA_LLADDR && RTA_PAYLOAD(rta) == 6)
                    ll = static_cast<uint8_t*>(RTA_DATA(rta));
            }
            static constexpr uint8_t none[6] = {};
            // The first match wins. An all-zero hardware address counts as none.
            if (!found && dst && ll && std::memcmp(dst, ip, 4) == 0 && std::memcmp(ll, none, 6) != 0) {
                std::memcpy(mac, ll, 6);
                found = true;  // the rest of the dump is still read off the socket
            }
        }
    }
}

}  // namespace

// The initializer of a local static runs once, even when threads race, so later calls such as the
// one before every file send cost next to nothing. Only the default action is replaced: a handler
// or an ignore that the host has set before the first call stays.
void dlnaNetIgnoreBrokenPipePeer(void) {
    static const bool ignored = [] {
        struct sigaction current {};
        // With SA_SIGINFO the handler is held in sa_sigaction, so sa_handler alone does not tell
        // whether the default is in force.
        if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO))
            return false;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        return sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }();
    (void)ignored;
}

int dlnaNetInitializePeer(void) {
    dlnaNetIgnoreBrokenPipePeer();
    return 0;
}

int dlnaNetFinalizePeer(void) { return 0; }

int32_t dlnaTCPOpenPeer(uint32_t type) { return open_socket(type, SOCK_STREAM | SOCK_CLOEXEC); }

int32_t dlnaTCPServerOpenPeer(uint32_t type) {
    int32_t fd = open_socket(type, SOCK_STREAM);
    if (fd >= 0) {
        set_flag(fd, SOL_SOCKET, SO_BROADCAST);
        // Address reuse only: with port reuse a second server on the same port
        // would bind silently and take a share of the connections instead of
        // being told that the port is taken.
        set_flag(fd, SOL_SOCKET, SO_REUSEADDR);
        // Accepted connections inherit it, which spares a call per
        // connection. A response's header and body may leave in separate
        // writes; with Nagle's algorithm the body would wait for the
        // client's delayed acknowledgement, some 40 ms per request on a
        // kept-alive connection.
        set_flag(fd, IPPROTO_TCP, TCP_NODELAY);
    }
    return fd;
}

int dlnaTCPBindPeer(int32_t sock, const dlna_inet_addr* addr, uint16_t port) {
    return bind_socket(sock, addr, port);
}

int dlnaTCPListenPeer(int32_t sock, int backlog) { return listen(sock, backlog); }

// ECONNABORTED (the client gave up while queued) and EINTR say nothing against the listening
// socket, so they count as nothing to accept. The address and port are written only when a
// connection is returned.
int32_t dlnaTCPAcceptPeer(int32_t sock, dlna_inet_addr* addr, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Non-blocking, so that a client that stops reading cannot stall the one
    // worker thread inside a send.
    int fd = accept4(sock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Nothing (more) to accept is told apart from a failure such as running
    // out of descriptors, which the caller must not retry at once.
    if (fd < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR
                   ? DLNA_NET_WOULDBLOCK
                   : DLNA_NET_FAIL;
    from_sockaddr(sa, addr, port);
    return fd;
}

// A non-blocking connect usually goes on in the background, which DLNA_NET_WOULDBLOCK reports.
// Once the socket turns writable, dlnaTCPIsConnectedPeer tells how it ended.
int dlnaTCPConnectPeer(int32_t sock, const dlna_inet_addr* addr, uint16_t port) {
    DLNA_REQUIRE(addr);
    sockaddr_in sa = to_sockaddr(addr, port);
    if (connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    return errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK ? DLNA_NET_WOULDBLOCK
                                                                           : DLNA_NET_FAIL;
}

// 1 when no error is pending, 0 when the connect failed, -1 when the query itself fails. A connect
// still under way has no error either, so ask only after the socket has become writable. Reading
// SO_ERROR also clears it: a failure shows once.
int dlnaTCPIsConnectedPeer(int32_t sock) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    return err == 0 ? 1 : 0;
}

int32_t dlnaTCPReadPeer(int32_t sock, void* buf, uint32_t len) { return io_result(recv(sock, buf, len, 0)); }

int32_t dlnaTCPWritePeer(int32_t sock, const void* buf, uint32_t len) {
    // A peer that has gone must give an error, not a SIGPIPE that ends the process.
    return io_result(send(sock, buf, len, MSG_NOSIGNAL));
}

// MSG_MORE holds back a partly filled segment so that the next write can join it, as with a
// response header followed by its body. The last piece must go out without the flag, or its tail
// waits for the kernel's timeout.
int32_t dlnaTCPWriteMorePeer(int32_t sock, const void* buf, uint32_t len) {
    return io_result(send(sock, buf, len, MSG_NOSIGNAL | MSG_MORE));
}

int dlnaTCPGetLocalAddrPortPeer(int32_t sock, dlna_inet_addr* addr, uint16_t* port) {
    return name_of(getsockname, sock, addr, port);
}

int dlnaTCPGetRemoteAddrPortPeer(int32_t sock, dlna_inet_addr* addr, uint16_t* port) {
    return name_of(getpeername, sock, addr, port);
}

int dlnaTCPClosePeer(int32_t sock) { return close(sock); }

// Ends only the sending direction: the peer sees the end of the stream after the queued data, and
// this side can still read. The descriptor still has to be closed.
int dlnaTCPShutdownPeer(int32_t sock) { return shutdown(sock, SHUT_WR) == 0 ? 0 : DLNA_NET_FAIL; }

// The soft limit is the one the kernel applies. INT32_MAX answers for no limit, for a limit beyond
// the return type and for a failed query.
int32_t dlnaDescriptorLimitPeer(void) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > INT32_MAX)
        return INT32_MAX;
    return static_cast<int32_t>(limit.rlim_cur);
}

int dlnaTCPCanReadWritePeer(int32_t, int) { return 0; }

int32_t dlnaUDPOpenPeer(uint32_t type) {
    int32_t fd = open_socket(type, SOCK_DGRAM | SOCK_CLOEXEC);
    if (fd >= 0) {
        // Both are set before bind, where they decide whether several sockets may share a port, as
        // multicast listeners on one host do.
        set_flag(fd, SOL_SOCKET, SO_REUSEADDR);
        set_flag(fd, SOL_SOCKET, SO_REUSEPORT);
    }
    return fd;
}

int dlnaUDPBindPeer(int32_t sock, const dlna_inet_addr* addr, uint16_t port) {
    return bind_socket(sock, addr, port);
}

// Any failure, a full send buffer included, gives DLNA_NET_FAIL; would-block is not told apart as
// it is for TCP.
int32_t dlnaUDPSendToPeer(int32_t sock, const void* buf, uint32_t len, const dlna_inet_addr* addr,
                          uint16_t port) {
    DLNA_REQUIRE(addr);
    sockaddr_in sa = to_sockaddr(addr, port);
    ssize_t n = sendto(sock, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n < 0 ? DLNA_NET_FAIL : static_cast<int32_t>(n);
}

// Zero is an empty datagram, not the end of anything. A datagram longer than the buffer is cut and
// its rest is lost. With nothing waiting the result is DLNA_NET_FAIL, and the address and port
// stay untouched.
int32_t dlnaUDPRecvFromPeer(int32_t sock, void* buf, uint32_t len, dlna_inet_addr* addr, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t sa_len = sizeof sa;
    ssize_t n = recvfrom(sock, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &sa_len);
    if (n < 0) return DLNA_NET_FAIL;
    from_sockaddr(sa, addr, port);
    return static_cast<int32_t>(n);
}

int dlnaUDPSetOptionPeer(int32_t sock, int option, int value) {
    if (option != DLNA_UDP_OPTION_MULTICAST_TTL) return -1;
    // The option is passed as one byte, so the value must lie in 0 to 255; 1 keeps datagrams on
    // the local network.
    auto ttl = static_cast<unsigned char>(value);
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

int dlnaUDPClosePeer(int32_t sock) { return close(sock); }

int dlnaUDPCanReadWritePeer(int32_t, int) { return 0; }

// A failure is logged but not returned. Joining a group twice on the same interface, for instance,
// fails with EADDRINUSE and still gives 0.
int dlnaMulticastJoinPeer(int32_t sock, const dlna_inet_addr* group, const dlna_inet_addr* if_addr,
                          uint32_t) {
    DLNA_REQUIRE(group && if_addr);
    if (membership(sock, IP_ADD_MEMBERSHIP, group, if_addr) != 0)
        dlna_printf("dlnaMulticastJoinPeer failed,errno=%d,%s\n", errno, strerror(errno));
    return 0;
}

int dlnaMulticastLeavePeer(int32_t sock, const dlna_inet_addr* group, const dlna_inet_addr* if_addr,
                           uint32_t) {
    DLNA_REQUIRE(group);
    // Leave on the interface given: with "any" the kernel picks the interface
    // that the route to the group names, which drops another interface's
    // membership and keeps this one.
    if (membership(sock, IP_DROP_MEMBERSHIP, group, if_addr) != 0)
        dlna_printf("dlnaMulticastLeavePeer failed,errno=%d,%s\n", errno, strerror(errno));
    return 0;
}

// Picks the interface that outgoing multicast leaves by; joining a group affects only what is
// received.
int dlnaMulticastInterfacePeer(int32_t sock, const dlna_inet_addr* if_addr, uint32_t) {
    DLNA_REQUIRE(if_addr);
    in_addr a = to_in_addr(if_addr);
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

// 1 only when the text is a numeric address held by an interface of this host. Names are not
// resolved, and an unreadable interface list gives 0.
int dlnaNetIsLocalAddressPeer(const char* text) {
    DLNA_REQUIRE(text);
    in_addr v4{};
    in6_addr v6{};
    bool is_v4 = inet_pton(AF_INET, text, &v4) == 1;
    if (!is_v4 && inet_pton(AF_INET6, text, &v6) != 1) return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int found = 0;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if (!i->ifa_addr) continue;
        if (is_v4 && i->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!is_v4 && i->ifa_addr->sa_family == AF_INET6)
            found =
                std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    freeifaddrs(list);
    return found;
}

int dlnaNetHostNamePeer(char* buffer, uint32_t size) {
    DLNA_REQUIRE(buffer && size > 0);
    if (gethostname(buffer, size) != 0) return -1;
    // POSIX leaves open whether a name cut to fit is terminated, so the last byte is set in any
    // case.
    buffer[size - 1] = '\0';
    return 0;
}

// 1 when parsed, 0 when not. The type is set even for refused text, so only the result tells
// whether the address is usable.
int dlna_inet_aton(const char* text, dlna_inet_addr* addr) {
    DLNA_REQUIRE(text && addr);
    addr->type = DLNA_INET_IPV4;
    // Strict dotted quads only: no shorthand forms, no trailing text.
    return inet_pton(AF_INET, text, addr->bytes) == 1 ? 1 : 0;
}

const char* dlna_inet_ntoa(dlna_inet_addr addr) {
    // Written by hand: answers name their own address, and a formatted
    // print costs more than the rest of the line. One buffer per thread.
    static thread_local char text[16];
    char* p = text;
    for (int i = 0; i < 4; ++i) {
        unsigned v = addr.bytes[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        // Tests the whole value, not the tens digit, so that an inner zero is kept: 105 gives '1',
        // '0', '5', while 7 gives only '7'.
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    return text;
}

// The result is 0 in every case; the answer is the text, left empty when the address is not IPv4
// or the neighbour table has no usable entry. The buffer must hold DLNA_MAC_TEXT_SIZE bytes.
int dlna_inet_iptomac(const dlna_inet_addr* addr, char* mac) {
    DLNA_REQUIRE(addr && mac);
    mac[0] = '\0';
    uint8_t ll[6];
    if (addr->type != DLNA_INET_IPV4 || !neighbour_lladdr(addr->bytes, ll)) return 0;
    std::snprintf(mac, DLNA_MAC_TEXT_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", ll[0], ll[1], ll[2], ll[3], ll[4],
                  ll[5]);
    return 0;
}
