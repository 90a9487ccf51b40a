// A named network namespace of the test's own, removed again at the end. Code
// under test runs inside it on a thread that has entered it; nothing in it is
// connected to the machine's network.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "peer/progress_peer.h"
#include "peer/unique_fd.h"

class test_netns {
public:
    test_netns() {
        static int serial = 0;
        name_ = "dlnaloop-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    }
    ~test_netns() {
        if (created_) shell("ip netns del " + name_);
    }
    test_netns(const test_netns&) = delete;
    test_netns& operator=(const test_netns&) = delete;

    // False when namespaces cannot be made here (needs root and iproute2).
    bool create() {
        created_ = shell("ip netns add " + name_);
        return created_;
    }
    // "ip -n <name> <args>"
    bool ip(const std::string& args) { return shell("ip -n " + name_ + " " + args); }
    // A command run inside the namespace.
    bool exec(const std::string& cmd) { return shell("ip netns exec " + name_ + " " + cmd); }

    // Runs f on a thread inside the namespace; false when it cannot enter.
    bool run_inside(const std::function<void()>& f) {
        bool entered = false;
        std::thread t([&] {
            unique_fd ns(open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
            if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) return;
            entered = true;
            f();
        });
        t.join();
        return entered;
    }

private:
    static bool shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

    std::string name_;
    bool created_ = false;
};

// Skips the test outside CI when no namespace can be made; fails in CI.
#define NETNS_CREATE_OR_SKIP(ns)                                                           \
    do {                                                                                   \
        if (!(ns).create()) {                                                              \
            if (std::getenv("CI")) FAIL() << "cannot create a network namespace";          \
            GTEST_SKIP() << "cannot create a network namespace (needs root and iproute2)"; \
        }                                                                                  \
    } while (0)

// A namespace with lo up for a server the test starts in it. A loop worker
// that runs already lives in the namespace it was started from, and a server
// started now would open its sockets there: such a test needs a process of
// its own (ctest gives it one).
#define NETNS_SERVER_CREATE_OR_SKIP(ns)                                                             \
    do {                                                                                            \
        if (_net_get_access_progress()->thread)                                                     \
            GTEST_SKIP() << "the loop's worker already runs; this test needs a process of its own " \
                            "(ctest gives it one)";                                                 \
        NETNS_CREATE_OR_SKIP(ns);                                                                   \
        ASSERT_TRUE((ns).ip("link set lo up"));                                                     \
    } while (0)
