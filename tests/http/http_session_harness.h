// A connection under test: one end of a loopback TCP pair as an
// http_session on the process's event loop (worker thread), the other end a
// plain blocking socket that the test drives. Events are recorded the way
// the server core handles them: CLOSED closes and ERROR ends the connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dlna/http/http_session.h"
#include "peer/progress_peer.h"

namespace http_test {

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

struct recorded {
    int event;
    bool with_receiver;
    std::string path;  // request path at COMPLETE
    std::string body;  // BODY piece
};

class session_test : public ::testing::Test {
protected:
    void SetUp() override {
        loop = _net_get_access_progress();
        _net_start_access_progress();
        int s = -1;
        tcp_pair(&s, &client);
        lock();
        master = http_master_alloc(loop, nullptr);
        session = http_session_alloc(master, s, on_event_thunk, this, on_header_thunk);
        unlock();
        ASSERT_TRUE(session);
    }

    void TearDown() override {
        lock();
        if (session) http_session_cancel(session);
        session = nullptr;
        http_master_free(master);
        unlock();
        if (client >= 0) close(client);
    }

    void lock() { dlnaProgressLockPeer(loop); }
    void unlock() { dlnaProgressUnlockPeer(loop); }

    // Runs f under the loop's lock while the connection is alive.
    template <class F>
    void with_session(F f) {
        lock();
        if (session) f(session);
        unlock();
    }

    void start_reading() {
        with_session([](http_session* s) { http_receiver_start(s); });
    }

    // done() may take the loop's lock or read the events; it runs unlocked.
    bool wait_for(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + DEADLINE;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::unique_lock<std::mutex> l(mutex);
            cv.wait_for(l, std::chrono::milliseconds(20));
        }
        return done();
    }

    bool wait_event(int event) {
        return wait_for([&] {
            for (auto& e : events)
                if (e.event == event) return true;
            return false;
        });
    }

    std::vector<recorded> snapshot() {
        std::lock_guard<std::mutex> l(mutex);
        return events;
    }

    std::vector<int> event_codes() {
        std::vector<int> codes;
        for (auto& e : snapshot()) codes.push_back(e.event);
        return codes;
    }

    // Runs on the worker thread with the loop's lock held.
    virtual int32_t on_event(http_session* s, http_receiver* r, int event) {
        recorded rec{event, r != nullptr, {}, {}};
        if (event == HTTP_EVENT_COMPLETE && s->reader.parser.path) rec.path = s->reader.parser.path;
        if (event == HTTP_EVENT_BODY) rec.body.assign(http_receiver_ptr(r), http_receiver_length(r));
        int32_t result = 0;
        if (event == HTTP_EVENT_HEADER && on_header_event) result = on_header_event(s, r);
        if (event == HTTP_EVENT_CLOSED || event == HTTP_EVENT_ERROR) {
            if (event == HTTP_EVENT_ERROR)
                http_session_error(s);
            else
                http_session_close(s);
            session = nullptr;
            result = -1;
        }
        {
            std::lock_guard<std::mutex> l(mutex);
            events.push_back(rec);
        }
        cv.notify_all();
        return result;
    }

    // The header callback of a server connection: a message without a
    // body is complete.
    virtual int32_t on_header(http_session*, http_receiver* r, http_message*, int has_body) {
        if (!has_body) r->state = HTTP_RECEIVER_DONE;
        return 0;
    }

    event_manager* loop = nullptr;
    http_master* master = nullptr;
    http_session* session = nullptr;  // null once the connection ended
    int client = -1;
    std::function<int32_t(http_session*, http_receiver*)> on_header_event;

    static int32_t on_event_thunk(http_session* s, http_receiver* r, int event) {
        return static_cast<session_test*>(http_session_arg(s))->on_event(s, r, event);
    }
    static int32_t on_header_thunk(http_session* s, http_receiver* r, http_message* m, int has_body) {
        return static_cast<session_test*>(http_session_arg(s))->on_header(s, r, m, has_body);
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<recorded> events;
};

}  // namespace http_test
