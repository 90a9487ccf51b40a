// A GENA server on the process's event loop with a small description of two
// services, requests sent over loopback connections that a stand-in router
// hands to gena_server_process, and a subscriber that records the NOTIFY
// requests it receives.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlna/device/service.h"
#include "dlna/gena/gena_server.h"
#include "dlna/gena/gena_subscribe.h"
#include "dlna/http/http_session.h"
#include "dlna/xml/sxml.h"
#include "peer/progress_peer.h"
#include "tests/support/loopback.h"

namespace gena_test {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const char* UDN = "uuid:12345678-1234-1234-1234-123456789abc";
// Each name yields a service whose event URL is /evt/ plus the name and whose id ends in it. The
// tests subscribe at /evt/ContentDirectory, and on_service_request compares the full id.
inline std::string description_text() {
    std::string services;
    for (const char* name : {"ContentDirectory", "ConnectionManager"})
        services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + name +
                    ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + name + "</serviceId><SCPDURL>/" +
                    name + ".xml</SCPDURL><controlURL>/ctl/" + name + "</controlURL><eventSubURL>/evt/" +
                    name + "</eventSubURL></service>";
    return std::string(
               "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><UDN>") +
           UDN + "</UDN><serviceList>" + services + "</serviceList></device></root>";
}

// One parsed HTTP message as the peer saw it.
struct message {
    std::string start;                          // start line
    std::map<std::string, std::string> fields;  // upper-case names
    std::string body;
    clock_type::time_point at;
    // Names must be given in upper case. A missing field and an empty one both come back as "".
    std::string field(const std::string& name) const {
        auto i = fields.find(name);
        return i == fields.end() ? "" : i->second;
    }
};

// Reads one message from a blocking socket: header block, then
// CONTENT-LENGTH bytes. False when the peer closed first.
inline bool read_message(int fd, message* m, std::string* carry) {
    // Bytes received beyond this message stay in carry, so further reads from the same socket need
    // the same string.
    std::string& data = *carry;
    size_t end;
    char buf[4096];
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A receive timeout or error ends the read like a close. Up to here m is untouched; a
        // failure in the body loop below leaves it with start line and fields but no body.
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    data.erase(0, end + 4);
    *m = message{};
    // Stamped when the header block is complete, before any wait for the rest of the body.
    m->at = clock_type::now();
    size_t line_end = head.find("\r\n");
    m->start = head.substr(0, line_end);
    // line_end stands on the CRLF before the next field. With "GET / HTTP/1.1\r\nHOST: x" it is
    // 14, the field starts at 16, and next is npos, which makes substr take the rest.
    while (line_end != std::string::npos) {
        size_t next = head.find("\r\n", line_end + 2);
        std::string line = head.substr(line_end + 2, next == std::string::npos ? next : next - line_end - 2);
        size_t colon = line.find(':');
        // Lines without a colon are skipped, and a repeated field keeps its last value.
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            size_t v = line.find_first_not_of(' ', colon + 1);
            m->fields[name] = v == std::string::npos ? "" : line.substr(v);
        }
        line_end = next;
    }
    // Without CONTENT-LENGTH the message is taken to have no body.
    size_t length = m->fields.count("CONTENT-LENGTH") ? std::stoul(m->fields["CONTENT-LENGTH"]) : 0;
    while (data.size() < length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    m->body = data.substr(0, length);
    data.erase(0, length);
    return true;
}

// A subscriber's callback listener on 127.0.0.1. Each connection carries one
// NOTIFY, answered 200 unless the listener is told to stay silent.
class subscriber {
public:
    subscriber() {
        // The socket is listening before the thread starts, so url() can be used as soon as the
        // constructor returns and early connections wait in the backlog.
        test_support::bound_socket(&listen_fd_, &port_);
        listen(listen_fd_, 64);
        thread_ = std::thread([this] { run(); });
    }
    ~subscriber() {
        // The thread has to be joined before the sockets are closed, since run() uses them. After
        // the join silent_fds_ can be read without the mutex.
        stop_ = true;
        thread_.join();
        close(listen_fd_);
        for (int fd : silent_fds_) close(fd);
    }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/cb") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Takes effect for messages whose reading ends after the call, because run() looks at the flag
    // only then.
    void set_silent(bool silent) { silent_ = silent; }

    // Returns a copy, so a test can index it while the listener goes on adding messages.
    std::vector<message> notifies() {
        std::lock_guard<std::mutex> l(mutex_);
        return received_;
    }
    bool wait_count(size_t n,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(test_support::DEADLINE)) {
        std::unique_lock<std::mutex> l(mutex_);
        // Waits for at least n messages in total since construction, so ones that came earlier
        // count. False means the limit passed.
        return cv_.wait_for(l, limit, [&] { return received_.size() >= n; });
    }
    // For tests where several subscriptions share one listener and a count would not tell whose
    // event arrived.
    bool wait_for_sid(const std::string& sid) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, test_support::DEADLINE, [&] {
            for (const message& m : received_)
                if (m.field("SID") == sid) return true;
            return false;
        });
    }
    // Connections the server closed while the listener held them silent.
    int silent_closed() {
        std::lock_guard<std::mutex> l(mutex_);
        int closed = 0;
        for (int fd : silent_fds_) {
            char c;
            // Zero from recv means the server closed its end. A connection still open gives -1 at
            // once because of MSG_DONTWAIT.
            if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
        }
        return closed;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 20 ms limit brings the loop back to stop_ even when nobody connects.
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            // Keeps a connection that sends nothing from blocking this loop, and with it the
            // destructor's join, for more than five seconds per read.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string carry;
            message m;
            if (!read_message(fd, &m, &carry)) {
                close(fd);
                continue;
            }
            // Read once, so a call to set_silent in between cannot leave a socket both unanswered
            // and missing from silent_fds_.
            bool silent = silent_;
            {
                std::lock_guard<std::mutex> l(mutex_);
                // Recorded before the answer is sent, so a test may see a NOTIFY whose 200 is
                // still on its way.
                received_.push_back(m);
                if (silent) silent_fds_.push_back(fd);
            }
            cv_.notify_all();
            // The socket stays open and unanswered until the destructor closes it, which lets
            // silent_closed() notice a close by the server.
            if (silent) continue;
            const char reply[] = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n";
            // Leaves out the literal's null byte. MSG_NOSIGNAL avoids a SIGPIPE if the server has
            // already gone.
            send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
            close(fd);
        }
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::vector<int> silent_fds_;  // under mutex_ while the listener thread runs
    // Started in the constructor's body rather than its initializer list, because run() uses the
    // mutex, condition variable and vector declared below.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<message> received_;
};

// A port on 127.0.0.1 on which nothing listens: connecting is refused at once.
inline uint16_t refusing_port() {
    int fd = -1;
    uint16_t port = 0;
    test_support::bound_socket(&fd, &port);
    close(fd);
    return port;
}

// Gives each test a fresh server on the shared loop. A request goes over a loopback pair into an
// HTTP session, route passes it to gena_server_process once complete, and on_service_request
// supplies the variables for the events. The test's own thread runs beside the loop, so it takes
// progress_lock before it touches sessions, services or subscriptions.
class GenaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop = _net_get_access_progress();
        _net_start_access_progress();
        progress_lock lock(loop);
        ASSERT_EQ(sXML_ParseStr(description_text().c_str(), &description), 0);
        master = http_master_alloc(loop, this);
        udn = const_cast<char*>(UDN);
        callback = on_service_request;
        info = this;
        // The record passes addresses of fixture members, not their values. The members outlive
        // the server, which TearDown frees first.
        gena_device device{loop, &master, &description, &udn, &services, &if_manager, &callback, &info};
        server = gena_server_alloc(&device);
        ASSERT_TRUE(server);
        ASSERT_EQ(gena_server_start(server), 0);
    }

    void TearDown() override {
        {
            progress_lock lock(loop);
            // The server goes before the service table, the HTTP master and the description that
            // it was given.
            gena_server_stop(server);
            gena_server_free(server);
            service_table_free(&services);
            http_master_free(master);
            sXML_Unlock(description);
        }
        // Client ends stay open until now, so the test itself causes no disconnect while the
        // server is alive.
        for (int fd : clients) close(fd);
    }

    // Sends a request on a new connection and reads the answer. With from,
    // the connection is an accepted one from that client address.
    message request(const std::string& text, int* keep_fd = nullptr, const dlna_inet_addr* from = nullptr) {
        int server_end = -1, client_end = -1;
        test_support::tcp_pair(&server_end, &client_end);
        {
            progress_lock lock(loop);
            // Only the accepted form carries a client address, which is what the per-client limit
            // is tested with.
            http_session* s = from ? http_session_accept(master, server_end, from, route, this, on_header)
                                   : http_session_alloc(master, server_end, route, this, on_header);
            http_receiver_start(s);
        }
        // Bounds the wait for an answer. If none comes, m keeps an empty start line and code_of
        // reports -1.
        timeval tv{10, 0};
        setsockopt(client_end, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        test_support::send_all(client_end, text);
        message m;
        std::string carry;
        read_message(client_end, &m, &carry);
        // With keep_fd the caller owns the socket and has to close it; otherwise TearDown does.
        if (keep_fd)
            *keep_fd = client_end;
        else
            clients.push_back(client_end);
        return m;
    }

    static std::string subscribe_text(const std::string& path, const std::string& callback,
                                      const std::string& extra = "") {
        // The callback text goes in unchanged, so callers add the angle brackets and can pass
        // malformed lists. Each line in extra must end in CRLF, as the last CRLF here closes the
        // header block.
        return "SUBSCRIBE " + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: " + callback +
               "\r\nNT: upnp:event\r\n" + extra + "\r\n";
    }
    // A new subscription of the ContentDirectory with one callback URL; its SID.
    std::string subscribe(const std::string& url, const std::string& extra = "") {
        message m = request(subscribe_text("/evt/ContentDirectory", "<" + url + ">", extra));
        // A refusal is recorded but does not stop the test, and the SID returned is then empty.
        EXPECT_EQ(m.start, "HTTP/1.1 200 OK");
        return m.field("SID");
    }
    int code_of(const std::string& text, const dlna_inet_addr* from = nullptr) {
        message m = request(text, nullptr, from);
        // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
        return m.start.size() > 12 ? std::stoi(m.start.substr(9, 3)) : -1;
    }

    void notify(const char* name = "ContentDirectory") {
        EXPECT_EQ(gena_server_event_notify(server, name), 0);
    }
    // The lock covers only the lookup; reading a field of the result needs it again, as count()
    // does.
    service* cds() {
        progress_lock lock(loop);
        return service_lookup_by_id(&services, "ContentDirectory");
    }
    int32_t count(service* s) {
        progress_lock lock(loop);
        return s->subscription_count;
    }

    event_manager* loop = nullptr;
    http_master* master = nullptr;
    sXML* description = nullptr;
    char* udn = nullptr;
    service_table services{};
    upnp_if_manager* if_manager = nullptr;
    gena_service_callback callback = nullptr;
    void* info = nullptr;
    gena_server* server = nullptr;
    // Atomic because tests set it on their own thread while on_service_request reads it.
    std::atomic<int> update_id{7};
    std::vector<int> clients;

private:
    // The stand-in service: ContentDirectory has SystemUpdateID, the
    // ConnectionManager one fixed variable.
    static int32_t on_service_request(int32_t event, void* record, void* info) {
        EXPECT_EQ(event, GENA_EVENT_SUBSCRIPTION_REQUEST);
        auto* self = static_cast<GenaServerTest*>(info);
        auto* p = static_cast<gena_properties*>(record);
        if (std::string(p->service_id) == "urn:upnp-org:serviceId:ContentDirectory") {
            // The value is read when the server asks for it, so an event that was held back
            // carries the latest one.
            gena_server_property_set(p, "SystemUpdateID", std::to_string(self->update_id.load()).c_str());
        } else {
            gena_server_property_set(p, "SourceProtocolInfo", "http-get:*:audio/mpeg:*");
        }
        return 0;
    }
    static int32_t route(http_session* s, http_receiver*, int event) {
        auto* self = static_cast<GenaServerTest*>(http_session_arg(s));
        if (event == HTTP_EVENT_COMPLETE) gena_server_process(self->server, s, &s->reader.parser);
        // All three endings close the session, and s is not used after that.
        if (event == HTTP_EVENT_CLOSED || event == HTTP_EVENT_ERROR || event == HTTP_EVENT_TIMEOUT) {
            http_session_close(s);
            return -1;
        }
        return 0;
    }
    static int32_t on_header(http_session*, http_receiver* r, http_message*, int has_body) {
        // The subscription requests have no body, so the receiver is marked done as soon as the
        // header ends.
        if (!has_body) r->state = HTTP_RECEIVER_DONE;
        return has_body;
    }
};

}  // namespace gena_test
