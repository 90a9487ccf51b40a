// Loopback sockets (TCP and UDP), files and byte patterns shared by the tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "peer/unique_fd.h"

namespace test_support {

constexpr auto DEADLINE = std::chrono::seconds(20);

// A TCP socket bound to 127.0.0.1 on a free port (not yet listening).
inline void bound_socket(int* fd, uint16_t* port) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    *fd = l;
    *port = ntohs(sa.sin_port);
}

// A connected pair over 127.0.0.1: the server end non-blocking, the client
// end blocking.
inline void tcp_pair(int* server_end, int* client_end) {
    int l = -1;
    uint16_t port = 0;
    bound_socket(&l, &port);
    ASSERT_EQ(listen(l, 4), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int s = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    close(l);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *server_end = s;
    *client_end = c;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void send_all(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;  // the connection under test may have ended it
        p += w;
        n -= (size_t)w;
    }
}
inline void send_all(int fd, const std::string& s) { send_all(fd, s.data(), s.size()); }

// Reads until the peer closes or n bytes arrived (n 0: until close).
inline std::string recv_until(int fd, size_t n = 0) {
    std::string out;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    while ((n == 0 || out.size() < n) && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        size_t want = n ? std::min(sizeof buf, n - out.size()) : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

// Bytes that differ from one offset to the next, so misplaced pieces show.
inline std::string bytes_pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed + i / 509) & 0xFF);
    return s;
}

// A UDP socket bound to 127.0.0.1 with a sender connected to it.
struct udp_pair {
    unique_fd rx, tx;
    udp_pair()
        : rx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
          tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(0, bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &len));
        EXPECT_EQ(0, connect(tx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    }
    void send_byte() const { ASSERT_EQ(1, send(tx.get(), "x", 1, 0)); }
};

}  // namespace test_support
