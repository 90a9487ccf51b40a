// Moves the test process into a network namespace of its own with only the
// loopback interface up, so that SSDP sockets (port 1900, the multicast
// group) can be used without any datagram reaching the machine's network.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ssdp_test {

// Empty when the process now runs in a private namespace with lo up, else
// why it could not.
inline std::string enter_private_netns() {
    static std::string result = [] {
        if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        int r = fd < 0 ? -1 : ioctl(fd, SIOCGIFFLAGS, &ifr);
        if (r == 0) {
            ifr.ifr_flags |= IFF_UP;
            r = ioctl(fd, SIOCSIFFLAGS, &ifr);
        }
        std::string why = r == 0 ? "" : std::string("bringing lo up: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return why;
    }();
    return result;
}

}  // namespace ssdp_test

// Skips the test outside CI when no namespace can be made; fails in CI.
#define SSDP_REQUIRE_PRIVATE_NETNS()                                                     \
    do {                                                                                 \
        std::string why_ = ssdp_test::enter_private_netns();                             \
        if (!why_.empty()) {                                                             \
            if (std::getenv("CI")) FAIL() << "no private network namespace: " << why_;   \
            GTEST_SKIP() << "needs a private network namespace (run as root): " << why_; \
        }                                                                                \
    } while (0)
