// A connected TCP pair over loopback for the benchmarks that drive a server
// end in process; a benchmark that cannot make it exits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

inline void tcp_pair(int* server_end, int* client_end, bool nonblocking_server) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    *server_end = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking_server ? SOCK_NONBLOCK : 0));
    *client_end = c;
    close(l);
}
