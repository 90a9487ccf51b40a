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
#include "tests/support/loopback.h"

namespace http_test {

using test_support::bound_socket;
using test_support::bytes_pattern;
using test_support::DEADLINE;
using test_support::read_file;
using test_support::recv_until;
using test_support::send_all;
using test_support::tcp_pair;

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
            for (auto& e : snapshot())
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
