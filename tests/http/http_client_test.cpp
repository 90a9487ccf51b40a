/*
 * Runs http_client against a small scripted server on the loopback address and checks the requests
 * it sends, the events it reports and the bytes it delivers. Each test builds an origin with its
 * answer, connects the client, reads the recorded request header and waits for a closing event.
 * The events arrive on the network loop's thread, so on_event stores them under a mutex and the
 * test waits on a condition variable. One client is reused for several requests, which works
 * because on_event closes it after each final event.
 */
#include "dlna/http/http_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlna/base/dlna_result.h"
#include "peer/log_peer.h"
#include "peer/progress_peer.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;

// An origin server on 127.0.0.1 for one connection: it records the request's
// header block and plays a script of (pause, bytes) pieces, then closes.
class origin {
public:
    // The pause comes before the bytes are sent, so a piece with a pause arrives separately from
    // the one before it.
    struct piece {
        std::chrono::milliseconds pause;
        std::string bytes;
    };
    explicit origin(std::vector<piece> script) : script_(std::move(script)) {
        // The socket listens before the constructor returns, so a client may connect at once even
        // if the thread has not reached accept. The thread starts in the body, when the members
        // declared after it are initialised too.
        test_support::bound_socket(&listen_fd_, &port_);
        listen(listen_fd_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~origin() {
        // Ends just the wait for a connection. Once a client is connected, join waits until the
        // script has been played to its end.
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    // An empty rest gives a URL without any path.
    std::string url(const std::string& rest = "/media/1?x=2") const {
        return "http://127.0.0.1:" + std::to_string(port_) + rest;
    }
    std::string request() {
        std::unique_lock<std::mutex> l(mutex_);
        // Returns once the header block has been read. After the deadline it gives what is there,
        // which is an empty string if no client came.
        cv_.wait_for(l, test_support::DEADLINE, [&] { return got_; });
        return request_;
    }

private:
    void run() {
        int fd = -1;
        // The short poll timeout lets the loop notice stop_ within about 20 ms when no client
        // connects.
        while (!stop_ && fd < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) fd = accept(listen_fd_, nullptr, nullptr);
        }
        if (fd < 0) return;
        // Bounds the wait for a client that sends an incomplete header; what came until then is
        // recorded all the same.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string head;
        // Reading single bytes stops exactly behind the blank line.
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
        {
            std::lock_guard<std::mutex> l(mutex_);
            request_ = head;
            got_ = true;
        }
        cv_.notify_all();
        for (const piece& p : script_) {
            std::this_thread::sleep_for(p.pause);
            test_support::send_all(fd, p.bytes);
        }
        // For a response without a length this close is what ends the body.
        close(fd);
    }

    std::vector<piece> script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool got_ = false;
    std::string request_;
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop = _net_get_access_progress();
        _net_start_access_progress();
        // Held while the client is set up and again while it is torn down, so that the loop's
        // thread does not work on the objects at the same time.
        progress_lock lock(loop);
        master = http_master_alloc(loop, nullptr);
        // The fixture is passed as the argument that on_event gets back through http_session_arg.
        client = http_client_alloc(master, on_event, this);
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        progress_lock lock(loop);
        // The client was allocated from the master and is released before it.
        http_client_free(client);
        http_master_free(master);
        dlna_log_set_sink(nullptr, nullptr);
    }

    bool wait_event(int event) {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, test_support::DEADLINE, [&] {
            // Looks through the events since the last clear, so one that came before the call
            // counts as well. False means that the deadline passed.
            for (int e : events)
                if (e == event) return true;
            return false;
        });
    }
    std::vector<int> event_list() {
        std::lock_guard<std::mutex> l(mutex);
        return events;
    }

    event_manager* loop = nullptr;
    http_master* master = nullptr;
    http_client* client = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> events;
    // Grows in step with events: entry i tells whether event i came with a receiver. Clearing one
    // vector alone ends that pairing.
    std::vector<bool> with_receiver;
    std::string body;

private:
    // The owner's part: the connection ends with the response.
    static int32_t on_event(http_session* s, http_receiver* r, int event) {
        // The static callback has no object of its own and finds the fixture through the session.
        auto* self = static_cast<HttpClientTest*>(http_session_arg(s));
        {
            std::lock_guard<std::mutex> l(self->mutex);
            self->events.push_back(event);
            self->with_receiver.push_back(r != nullptr);
            // A body may come in several parts, which are put together in order.
            if (event == HTTP_EVENT_BODY) self->body.append(http_receiver_ptr(r), http_receiver_length(r));
        }
        // Notified after the lock is released, so that the waiting test does not wake up just to
        // block on the mutex.
        self->cv.notify_all();
        // These three end a request. The event is recorded first, then the client is closed so
        // that the next connect starts afresh.
        if (event == HTTP_EVENT_CLOSED || event == HTTP_EVENT_ERROR || event == HTTP_EVENT_TIMEOUT) {
            http_client_close(self->client);
            return -1;
        }
        return 0;
    }
};

// Compares names with their exact case, so a test also pins how the client spells them. The line
// break before the name keeps it from matching inside a value; the 4 added to its length are that
// break and the colon with its space. A missing header gives a marker that differs from an empty
// value.
std::string header_value(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(HttpClientTest, get_sends_the_request_header) {
    origin o({{0ms, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello"}});
    ASSERT_EQ(http_client_connect(client, HTTP_METHOD_GET, o.url().c_str()), 0);
    std::string head = o.request();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /media/1?x=2 HTTP/1.1");
    // The text before the port has 17 characters, so this cuts the port out of the URL and expects
    // it in the header together with the address.
    EXPECT_EQ(header_value(head, "HOST"), "127.0.0.1:" + o.url().substr(17, o.url().find('/', 17) - 17));
    EXPECT_EQ(header_value(head, "CONNECTION"), "Keep-Alive");
    EXPECT_EQ(header_value(head, "USER-AGENT"), "OBU/1.0 UPnP/1.0 DLNADOC/1.50");
    EXPECT_NE(header_value(head, "DATE"), "<none>");
    EXPECT_EQ(header_value(head, "RANGE"), "<none>");
    EXPECT_EQ(header_value(head, "transferMode.dlna.org"), "<none>");
    EXPECT_EQ(header_value(head, "getAvailableSeekRange.dlna.org"), "<none>");
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
}

// Every framing of a response body reaches the owner, then the connection
// ends with the response.
TEST_F(HttpClientTest, response_bodies_then_close) {
    // The pauses split a response into separate arrivals. The chunked one brings three bytes, then
    // two more with the final zero chunk, and the last one has no length at all, so the close of
    // the server completes it.
    struct {
        const char* what;
        std::vector<origin::piece> script;
    } cases[] = {
        {"length", {{0ms, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello"}}},
        {"after 100 Continue",
         {{0ms, "HTTP/1.1 100 Continue\r\n\r\n"},
          {50ms, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello"}}},
        {"chunked",
         {{0ms, "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n3\r\nhel\r\n"},
          {50ms, "2\r\nlo\r\n0\r\n\r\n"}}},
        {"until close", {{0ms, "HTTP/1.1 200 OK\r\nCONNECTION: close\r\n\r\nhel"}, {50ms, "lo"}}},
    };
    for (const auto& c : cases) {
        {
            // The loop's thread writes these too. They are emptied before connecting, or the
            // closing event of the previous case would satisfy the wait at once.
            std::lock_guard<std::mutex> l(mutex);
            events.clear();
            body.clear();
        }
        origin o(c.script);
        ASSERT_EQ(http_client_connect(client, HTTP_METHOD_GET, o.url().c_str()), 0) << c.what;
        ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED)) << c.what;
        std::lock_guard<std::mutex> l(mutex);
        EXPECT_EQ(body, "hello") << c.what;
        EXPECT_EQ(std::count(events.begin(), events.end(), HTTP_EVENT_ERROR), 0) << c.what;
        // Nothing may be reported after the closing event.
        EXPECT_EQ(events.back(), HTTP_EVENT_CLOSED) << c.what;
    }
}

TEST_F(HttpClientTest, url_checks) {
    std::vector<std::string> logged;
    dlna_log_set_sink([](int, const char*, const char* text,
                         void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(text); },
                      &logged);
    // A host name in place of a numeric address is refused just like a foreign scheme or a missing
    // host. The refusal comes straight from connect, with one log line that repeats the URL.
    struct {
        const char* url;
        int result;
    } cases[] = {
        {"http://media.example/x", HTTP_CLIENT_ERR_URL},
        {"ftp://127.0.0.1/x", HTTP_CLIENT_ERR_URL},
        {"/relative/only", HTTP_CLIENT_ERR_URL},
    };
    for (const auto& c : cases) {
        logged.clear();
        EXPECT_EQ(http_client_connect(client, HTTP_METHOD_GET, c.url), c.result) << c.url;
        ASSERT_EQ(logged.size(), 1u) << c.url;
        EXPECT_EQ(logged[0], std::string("[HTTP] URI is wrong: ") + c.url);
    }
    // Nothing listens: the refusal arrives once the connect, begun without
    // waiting, completes.
    int fd = -1;
    uint16_t port = 0;
    // Binding and then closing the socket yields a port number on which nothing accepts
    // connections.
    test_support::bound_socket(&fd, &port);
    close(fd);
    std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(http_client_connect(client, HTTP_METHOD_GET, refused.c_str()), 0);
    ASSERT_TRUE(wait_event(HTTP_EVENT_ERROR));
    // A URL without a path asks for "/".
    origin o({{0ms, "HTTP/1.1 204 No Content\r\n\r\n"}});
    ASSERT_EQ(http_client_connect(client, HTTP_METHOD_GET, o.url("").c_str()), 0);
    std::string head = o.request();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET / HTTP/1.1");
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
}

TEST_F(HttpClientTest, range_transfer_mode_and_seek_range_headers) {
    // A range that ends before it starts is refused and leaves no range waiting for the next
    // request.
    http_range bad{1, dlna_uint64_make(10), dlna_uint64_make(9)};
    EXPECT_EQ(http_client_range_set(client, &bad), DLNA_ERR_NOT_FOUND);
    EXPECT_EQ(client->range.pending, 0);

    // A last position of 0 leaves the range open, so 5 and 0 become bytes=5-. The third row starts
    // at 2^32, which a 32-bit position would turn into 0.
    struct {
        uint64_t first, last;
        int32_t mode;
        int32_t seek;
        const char* range;
        const char* mode_text;
    } cases[] = {
        {5, 0, HTTP_TRANSFER_MODE_NONE, 0, "bytes=5-", "<none>"},
        {0, 99, HTTP_TRANSFER_MODE_INTERACTIVE, 1, "bytes=0-99", "Interactive"},
        {4294967296ull, 4294967396ull, HTTP_TRANSFER_MODE_BACKGROUND, 0, "bytes=4294967296-4294967396",
         "Background"},
    };
    for (const auto& c : cases) {
        http_range r{1, dlna_uint64_make(c.first), dlna_uint64_make(c.last)};
        // Set once for two requests, so that the second round shows which settings outlive a
        // request.
        ASSERT_EQ(http_client_range_set(client, &r), 0);
        http_client_transfer_mode_set(client, c.mode);
        http_client_limited_random_access_set(client, c.seek);
        for (int round = 0; round < 2; ++round) {
            // An origin serves one connection, so each round needs a new one.
            origin o({{0ms, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n"}});
            {
                std::lock_guard<std::mutex> l(mutex);
                events.clear();
            }
            ASSERT_EQ(http_client_connect(client, HTTP_METHOD_GET, o.url().c_str()), 0);
            std::string head = o.request();
            // The range is written once; the other settings stay.
            EXPECT_EQ(header_value(head, "RANGE"), round == 0 ? c.range : "<none>") << c.range;
            EXPECT_EQ(header_value(head, "transferMode.dlna.org"), c.mode_text);
            EXPECT_EQ(header_value(head, "getAvailableSeekRange.dlna.org"), c.seek ? "1" : "<none>");
            ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
        }
    }
}

TEST_F(HttpClientTest, stream_mode_read_pause_resume) {
    // Without a connection there is nothing to pause, resume or read, and each call reports the
    // wrong state.
    EXPECT_EQ(http_client_pause(client), HTTP_CLIENT_ERR_STATE);
    EXPECT_EQ(http_client_resume(client), HTTP_CLIENT_ERR_STATE);
    char buf[64];
    EXPECT_EQ(http_client_read(client, buf, sizeof buf), HTTP_CLIENT_ERR_STATE);

    std::string first(10, 'a'), second(6, 'b');
    // Ten bytes come with the header and six follow 300 ms later, which together make the
    // announced sixteen.
    origin o(
        {{0ms, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 16\r\nAVAILABLESEEKRANGE.DLNA.ORG: 1 bytes=0-15\r\n\r\n" +
                   first},
         {300ms, second}});
    http_client_stream_mode_set(client);
    ASSERT_EQ(http_client_connect(client, HTTP_METHOD_GET, o.url().c_str()), 0);
    std::string head = o.request();
    // Stream mode without a mode of its own asks for Streaming.
    EXPECT_EQ(header_value(head, "transferMode.dlna.org"), "Streaming");

    // A read gives 0 while fewer bytes are there than asked for and more may come, so it is
    // repeated until the deadline. An error is not 0 and is returned at once.
    auto read_some = [&](uint32_t n) {
        auto end = std::chrono::steady_clock::now() + test_support::DEADLINE;
        while (std::chrono::steady_clock::now() < end) {
            int32_t got = http_client_read(client, buf, n);
            if (got != 0) return got;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    };
    // Twelve bytes are not there before the second piece.
    EXPECT_EQ(read_some(8), 8);
    EXPECT_EQ(std::string(buf, 8), std::string(8, 'a'));
    // Two of the ten bytes are left. A read for twelve gives 0 and takes nothing, as the last read
    // shows by still starting with those two.
    EXPECT_EQ(http_client_read(client, buf, 12), 0);
    EXPECT_EQ(http_client_pause(client), 0);
    EXPECT_EQ(http_client_resume(client), 0);
    // After the server closed, what remains comes out.
    EXPECT_EQ(read_some(12), 8);
    EXPECT_EQ(std::string(buf, 8), "aabbbbbb");
}

TEST_F(HttpClientTest, failure_status_of_a_get_is_an_error_with_the_receiver) {
    origin o({{0ms, "HTTP/1.1 404 Not Found\r\nCONTENT-LENGTH: 0\r\n\r\n"}});
    ASSERT_EQ(http_client_connect(client, HTTP_METHOD_GET, o.url().c_str()), 0);
    ASSERT_TRUE(wait_event(HTTP_EVENT_ERROR));
    std::lock_guard<std::mutex> l(mutex);
    // The wait above proved that there is an error event, so the search cannot end past the last
    // entry.
    auto at = std::find(events.begin(), events.end(), HTTP_EVENT_ERROR) - events.begin();
    EXPECT_TRUE(with_receiver[static_cast<size_t>(at)]);
}

// A server that takes the request and never answers: the idle timeout
// reports it.
TEST_F(HttpClientTest, idle_timeout) {
    origin o({{3000ms, ""}});
    // Has to run out before the origin's pause of 3000 ms does.
    http_client_timeout_set(client, 1);
    ASSERT_EQ(http_client_connect(client, HTTP_METHOD_GET, o.url().c_str()), 0);
    // Waits until the request has arrived, so that the time spent idle is spent on the missing
    // answer. The origin still plays out its pause when it is destroyed.
    o.request();
    // Without it the request would end with the server's close after 3 s.
    ASSERT_TRUE(wait_event(HTTP_EVENT_TIMEOUT));
    std::lock_guard<std::mutex> l(mutex);
    // The timeout takes the place of the closing event and is not followed by one.
    EXPECT_EQ(std::count(events.begin(), events.end(), HTTP_EVENT_CLOSED), 0);
}

}  // namespace
