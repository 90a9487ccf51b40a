// The closer over real loopback TCP: what the peer reads of a socket handed
// over with its last bytes, and the bounds that end a socket whose peer
// does not cooperate.
#include "peer/tcp_closer_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer/progress_peer.h"
#include "tests/support/loopback.h"

namespace {

using test_support::tcp_pair;

struct closer_owner {
    explicit closer_owner(dlna_tcp_closer_limits limits) : closer(dlnaTCPCloserAllocPeer(&limits)) {}
    ~closer_owner() { dlnaTCPCloserFreePeer(closer); }
    dlna_tcp_closer* closer;
};

// Waits until the closer holds want sockets; false after seconds.
bool held_becomes(dlna_tcp_closer* c, int32_t want, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (dlnaTCPCloserCountPeer(c) != want) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads to the end of data: what came, and how it ended ("end", "reset",
// or "silence" when nothing came for 5 s).
std::string read_to_end(int fd, std::string* how, size_t step = 65536, int pause_us = 0) {
    std::string got(step, '\0');
    std::string out;
    *how = "silence";
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, got.data(), step, 0);
        if (n <= 0) {
            *how = n == 0 ? "end" : "reset";
            break;
        }
        out.append(got.data(), static_cast<size_t>(n));
        if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    return out;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// A large answer to a peer that reads slowly and sent input the server
// never read: every byte arrives, then the end of data, never a reset; the
// socket goes once the peer closes too.
TEST(TcpCloser, SlowReaderGetsEveryByteThenTheEnd) {
    closer_owner c({2, 8, 2000, 1 << 20, 5000});
    ASSERT_TRUE(c.closer);
    for (size_t size : {size_t{0}, size_t{1700}, size_t{3} << 20}) {
        int s = -1, client = -1;
        tcp_pair(&s, &client);
        std::string unread(3000, 'j');
        ASSERT_EQ(send(client, unread.data(), unread.size(), 0), static_cast<ssize_t>(unread.size()));
        std::string data = pattern(size);
        ASSERT_EQ(
            dlnaTCPCloserHandOverPeer(c.closer, s, data.data(), static_cast<uint32_t>(data.size()), 5000), 0);
        std::string how;
        std::string got = read_to_end(client, &how, 16384, size > 65536 ? 200 : 0);
        EXPECT_EQ(how, "end") << size;
        EXPECT_TRUE(got == data) << size << ": " << got.size() << " bytes";
        close(client);
        EXPECT_TRUE(held_becomes(c.closer, 0, 5)) << size;
    }
}

// A peer that stops reading is given up after the write time without
// progress; one that reads everything but never closes, after the linger
// time; one that keeps sending, after the linger bytes.
TEST(TcpCloser, UncooperativePeersAreBounded) {
    closer_owner c({1, 8, 300, 64 << 10, 300});
    ASSERT_TRUE(c.closer);
    int s1 = -1, stalled = -1;
    tcp_pair(&s1, &stalled);
    std::string big = pattern(16 << 20);
    ASSERT_EQ(dlnaTCPCloserHandOverPeer(c.closer, s1, big.data(), static_cast<uint32_t>(big.size()), 300), 0);
    int s2 = -1, silent = -1;
    tcp_pair(&s2, &silent);
    ASSERT_EQ(dlnaTCPCloserHandOverPeer(c.closer, s2, "ok", 2, 300), 0);
    int s3 = -1, talker = -1;
    tcp_pair(&s3, &talker);
    ASSERT_EQ(dlnaTCPCloserHandOverPeer(c.closer, s3, "ok", 2, 300), 0);
    std::string flood(128 << 10, 'f');
    // Ended past the linger bytes while it sends: the rest may be refused.
    EXPECT_GT(send(talker, flood.data(), flood.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(held_becomes(c.closer, 0, 5));
    std::string how;
    EXPECT_EQ(read_to_end(silent, &how), "ok");
    EXPECT_EQ(how, "end");
    for (int fd : {stalled, silent, talker}) close(fd);
}

// The drain ends as soon as the peer closes, or once the peer has sent more
// than the linger bytes, long before the linger time.
TEST(TcpCloser, DrainEndsAtThePeersCloseAndPastTheLingerBytes) {
    closer_owner c({1, 8, 60000, 64 << 10, 5000});
    ASSERT_TRUE(c.closer);
    int s1 = -1, closing = -1;
    tcp_pair(&s1, &closing);
    ASSERT_EQ(dlnaTCPCloserHandOverPeer(c.closer, s1, "ok", 2, 5000), 0);
    std::string how;
    EXPECT_EQ(read_to_end(closing, &how), "ok");
    close(closing);
    EXPECT_TRUE(held_becomes(c.closer, 0, 2));
    int s2 = -1, talker = -1;
    tcp_pair(&s2, &talker);
    ASSERT_EQ(dlnaTCPCloserHandOverPeer(c.closer, s2, "ok", 2, 5000), 0);
    std::string flood(128 << 10, 'f');
    EXPECT_GT(send(talker, flood.data(), flood.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(held_becomes(c.closer, 0, 2));
    close(talker);
}

// A full closer refuses, and the socket stays the caller's, open; freeing
// the closer ends the sockets it still holds.
TEST(TcpCloser, FullRefusesAndFreeEndsWhatIsHeld) {
    auto* closer = [] {
        dlna_tcp_closer_limits limits{1, 1, 60000, 1 << 20, 60000};
        return dlnaTCPCloserAllocPeer(&limits);
    }();
    ASSERT_TRUE(closer);
    int s1 = -1, c1 = -1, s2 = -1, c2 = -1;
    tcp_pair(&s1, &c1);
    tcp_pair(&s2, &c2);
    // Still being written when the closer goes.
    std::string big = pattern(16 << 20);
    ASSERT_EQ(dlnaTCPCloserHandOverPeer(closer, s1, big.data(), static_cast<uint32_t>(big.size()), 60000), 0);
    EXPECT_EQ(dlnaTCPCloserHandOverPeer(closer, s2, "b", 1, 60000), -1);
    ASSERT_EQ(send(s2, "mine", 4, 0), 4);
    char buf[8];
    ASSERT_EQ(recv(c2, buf, sizeof buf, 0), 4);
    close(s2);
    close(c2);
    char one;
    ASSERT_EQ(recv(c1, &one, 1, 0), 1);
    dlnaTCPCloserFreePeer(closer);
    std::string how;
    read_to_end(c1, &how);
    EXPECT_EQ(how, "end");
    close(c1);
}

// The threads accept: a connection whose first bytes the callback answers
// gets that answer and the end of data; one that it passes reaches the loop
// with its bytes and both addresses, also when its bytes come a little
// after the handshake or never; one that goes before asking anything goes
// nowhere. After the listening ends no thread accepts.
class TcpCloserListen : public testing::Test {
protected:
    struct passed {
        std::string bytes;
        dlna_tcp_accepted connection;
        bool on_loop;
    };

    void SetUp() override {
        loop = dlnaProgressAllocPeer();
        ASSERT_TRUE(loop);
        dlnaProgressStartPeer(loop);
        // Room for every connection these tests make: on a busy machine
        // answered sockets are held until their slow clients close, and a
        // full closer passes the next ones to the loop instead.
        dlna_tcp_closer_limits limits{2, 256, 2000, 1 << 20, 2000};
        closer = dlnaTCPCloserAllocPeer(&limits);
        ASSERT_TRUE(closer);
        int l = -1;
        test_support::bound_socket(&l, &port);
        listener.reset(l);
        ASSERT_EQ(listen(l, 16), 0);
        fcntl(l, F_SETFL, O_NONBLOCK);
        dlnaProgressLockPeer(loop);
        ASSERT_EQ(dlnaTCPCloserListenPeer(closer, l, loop, answer, pass, this), 0);
        dlnaProgressUnlockPeer(loop);
    }
    void TearDown() override {
        dlnaProgressLockPeer(loop);
        dlnaTCPCloserFreePeer(closer);
        dlnaProgressUnlockPeer(loop);
        dlnaProgressStopPeer(loop);
        dlnaProgressFreePeer(loop);
        for (const passed& p : got) close(p.connection.sock);
    }

    static int answer(void* arg, const dlna_tcp_accepted* a, char* out, uint32_t room, uint32_t* length) {
        auto* t = static_cast<TcpCloserListen*>(arg);
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->answering.insert(std::this_thread::get_id());
        }
        // A thread kept busy by its answers.
        auto until = std::chrono::steady_clock::now() + t->answer_cost;
        while (std::chrono::steady_clock::now() < until) {
        }
        std::string bytes(a->bytes, a->length);
        if (bytes.rfind("ANSWER", 0) != 0) return DLNA_TCP_PASS;
        std::string reply = "ok:" + bytes;
        EXPECT_LE(reply.size(), room);
        std::memcpy(out, reply.data(), reply.size());
        *length = static_cast<uint32_t>(reply.size());
        return DLNA_TCP_ANSWER;
    }
    static void pass(void* arg, const dlna_tcp_accepted* a) {
        auto* t = static_cast<TcpCloserListen*>(arg);
        // The loop's callbacks run with its lock held, by its worker.
        bool on_loop = dlnaProgressTryLockPeer(t->loop) == 1;
        if (on_loop) dlnaProgressUnlockPeer(t->loop);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->got.push_back({std::string(a->bytes, a->length), *a, on_loop});
    }

    unique_fd connect_client() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return c;
    }
    size_t passed_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
    bool passed_becomes(size_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (passed_count() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return passed_count() == n;
    }

    event_manager* loop = nullptr;
    dlna_tcp_closer* closer = nullptr;
    unique_fd listener;
    uint16_t port = 0;
    std::mutex mutex;
    std::vector<passed> got;
    std::set<std::thread::id> answering;  // threads that ran the answer callback
    std::chrono::microseconds answer_cost{0};
};

TEST_F(TcpCloserListen, AnswersOrPassesWithTheFirstBytes) {
    std::string how;
    {
        unique_fd c = connect_client();
        test_support::send_all(c.get(), "ANSWER now");
        EXPECT_EQ(read_to_end(c.get(), &how), "ok:ANSWER now");
        EXPECT_EQ(how, "end");
    }
    {
        // The bytes come after the accept: they are waited for.
        unique_fd c = connect_client();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        test_support::send_all(c.get(), "ANSWER late");
        EXPECT_EQ(read_to_end(c.get(), &how), "ok:ANSWER late");
    }
    unique_fd passed_client = connect_client();
    test_support::send_all(passed_client.get(), "PASS me");
    ASSERT_TRUE(passed_becomes(1));
    { unique_fd gone = connect_client(); }
    // Silent past the wait: passed without bytes.
    unique_fd silent = connect_client();
    ASSERT_TRUE(passed_becomes(2));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(got[0].bytes, "PASS me");
    EXPECT_TRUE(got[0].on_loop);
    EXPECT_EQ(got[0].connection.local.bytes[0], 127);
    EXPECT_EQ(got[0].connection.local_port, port);
    EXPECT_EQ(got[0].connection.peer.bytes[0], 127);
    EXPECT_EQ(got[1].bytes, "");
    // The passed socket is the loop's own, open and unread.
    ASSERT_EQ(send(got[0].connection.sock, "mine", 4, 0), 4);
    EXPECT_EQ(test_support::recv_until(passed_client.get(), 4), "mine");
}

TEST_F(TcpCloserListen, NoThreadAcceptsAfterTheListeningEnds) {
    dlnaProgressLockPeer(loop);
    dlnaTCPCloserUnlistenPeer(closer);
    dlnaProgressUnlockPeer(loop);
    unique_fd c = connect_client();
    test_support::send_all(c.get(), "ANSWER now");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(passed_count(), 0u);
    // Still in the queue, for whoever accepts next.
    int fd = accept(listener.get(), nullptr, nullptr);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

// One thread answers while it keeps up; a second joins while the first is
// busy most of the time.
TEST_F(TcpCloserListen, ASecondThreadJoinsOnlyUnderLoad) {
    auto ask = [&](int connections) {
        std::vector<std::thread> clients;
        for (int i = 0; i < connections; ++i)
            clients.emplace_back([&] {
                unique_fd c = connect_client();
                test_support::send_all(c.get(), "ANSWER x");
                std::string how;
                EXPECT_EQ(read_to_end(c.get(), &how), "ok:ANSWER x");
            });
        for (std::thread& c : clients) c.join();
    };
    for (int i = 0; i < 20; ++i) {
        ask(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(answering.size(), 1u);
    }
    answer_cost = std::chrono::microseconds(2000);
    for (int i = 0; i < 10; ++i) ask(8);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(answering.size(), 2u);
}

}  // namespace
