// Event fan-out over loopback: N subscriptions of one service, each with a
// callback URL on a listener of this process; one change is reported and
// the time until the last subscriber has its NOTIFY is printed, with the
// time the SUBSCRIBE requests took.
//   gena_bench [N]   (default 256, the most one service holds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dlna/device/service.h"
#include "dlna/gena/gena_server.h"
#include "dlna/gena/gena_subscribe.h"
#include "dlna/http/http_session.h"
#include "dlna/xml/sxml.h"
#include "peer/progress_peer.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The eventSubURL /evt is the path that the SUBSCRIBE text in main asks for, and the UDN is the
// same text as udn there, so these change together.
const char* DESCRIPTION =
    "<root><device><UDN>uuid:12345678-1234-1234-1234-123456789abc</UDN><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml</SCPDURL>"
    "<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL></service></serviceList></device></root>";

// route needs the server but gets no pointer to it in its arguments, hence the global. main sets
// it before the first session exists.
gena_server* g_server = nullptr;

// record is cast without a check, so this may only be registered where a gena_properties is
// passed. The values are constants, so each event carries the same two variables.
int32_t properties(int32_t, void* record, void*) {
    auto* p = static_cast<gena_properties*>(record);
    gena_server_property_set(p, "SystemUpdateID", "42");
    gena_server_property_set(p, "TransferIDs", "");
    return 0;
}

// A finished request goes to the event server, which answers on the same session. The three ending
// events close the session, and only that branch returns -1; s is not touched after the close.
int32_t route(http_session* s, http_receiver*, int event) {
    if (event == HTTP_EVENT_COMPLETE) gena_server_process(g_server, s, &s->reader.parser);
    if (event == HTTP_EVENT_CLOSED || event == HTTP_EVENT_ERROR || event == HTTP_EVENT_TIMEOUT) {
        http_session_close(s);
        return -1;
    }
    return 0;
}

// A SUBSCRIBE has no body, so the receiver is marked done as soon as the header is in. With a body
// the state stays as it was, and has_body goes back unchanged either way.
int32_t no_body(http_session*, http_receiver* r, http_message*, int has_body) {
    if (!has_body) r->state = HTTP_RECEIVER_DONE;
    return has_body;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for the
// caller. The backlog of 512 is twice the default 256 subscriptions, so a whole round of NOTIFY
// connections can queue, within the kernel's own cap.
int listener(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 512);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Counts NOTIFY requests (one per connection) and answers each 200.
struct subscribers {
    int listen_fd = -1;
    uint16_t port = 0;
    // A running total over the initial events and all rounds, never reset. The thread adds to it
    // while main watches it through wait_count.
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    // fds and data run in parallel: data[i] holds what fds[i] has sent so far. Index 0 is the
    // listener, with an unused string to keep the indexes equal, so both vectors must grow and
    // shrink together.
    void run() {
        std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
        std::vector<std::string> data{""};
        while (!stop) {
            // The 20 ms limit bounds how long a set stop flag goes unnoticed when no traffic
            // arrives.
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            // Going backwards, an erase at i moves only entries already handled. With three
            // entries i takes 2 and then 1, and the listener at 0 is left out.
            for (size_t i = fds.size(); i-- > 1;) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) data[i].append(buf, static_cast<size_t>(n));
                size_t end = data[i].find("\r\n\r\n");
                size_t at = data[i].find("CONTENT-LENGTH: ");
                // A request is whole once the header, its four-byte blank line and the announced
                // body are in. With the blank line found at 180 and a length of 150, that is 334
                // bytes. The 16 skips the text "CONTENT-LENGTH: " itself.
                bool whole = end != std::string::npos && at != std::string::npos &&
                             data[i].size() >= end + 4 + std::strtoul(data[i].c_str() + at + 16, nullptr, 10);
                // More bytes are due, so the connection stays. An end or error falls through to
                // the close and counts only if the request was whole.
                if (n > 0 && !whole) continue;
                if (whole) {
                    const char ok[] = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n";
                    send(fds[i].fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
                    ++received;
                }
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                data.erase(data.begin() + static_cast<long>(i));
            }
            // Accepting after the loop keeps new entries, not yet polled, out of this pass. One is
            // taken per pass; poll reports the others again.
            if (fds[0].revents & POLLIN) {
                int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    data.emplace_back();
                }
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    }
};

// Sleeps 200 microseconds between looks, which limits how finely a delivery time can be read.
// After 20 seconds it gives up, and the last comparison decides the result.
bool wait_count(const std::atomic<int>& n, int want) {
    auto end = clock_type::now() + std::chrono::seconds(20);
    while (n < want && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return n >= want;
}

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : GENA_MAX_SUBSCRIPTIONS;
    // Text that is no number gives 0 from atoi and so ends up at the maximum, as does a count out
    // of range.
    if (n < 1 || n > GENA_MAX_SUBSCRIPTIONS) n = GENA_MAX_SUBSCRIPTIONS;
    event_manager* loop = _net_get_access_progress();
    _net_start_access_progress();
    sXML* description = nullptr;
    http_master* master = nullptr;
    char* udn = const_cast<char*>("uuid:12345678-1234-1234-1234-123456789abc");
    // gena_device below holds the addresses of these locals, so they stand outside the locked
    // block and outlive the server.
    service_table services{};
    upnp_if_manager* if_manager = nullptr;
    gena_service_callback callback = properties;
    void* info = nullptr;
    {
        progress_lock lock(loop);
        sXML_ParseStr(DESCRIPTION, &description);
        master = http_master_alloc(loop, nullptr);
        gena_device device{loop, &master, &description, &udn, &services, &if_manager, &callback, &info};
        g_server = gena_server_alloc(&device);
        if (!g_server || gena_server_start(g_server) != 0) return 1;
    }

    subscribers subs;
    subs.listen_fd = listener(&subs.port);
    subs.thread = std::thread([&] { subs.run(); });

    // SUBSCRIBE requests on one listening socket of the server side.
    uint16_t server_port = 0;
    int server_listen = listener(&server_port);
    std::string text = "SUBSCRIBE /evt HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <http://127.0.0.1:" +
                       std::to_string(subs.port) + "/cb>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n";
    auto t0 = clock_type::now();
    // One thread can play both ends: connect completes from the listener's backlog before accept4
    // is called.
    for (int i = 0; i < n; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(server_port);
        connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int s = accept4(server_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        {
            // The lock covers only the handover to the loop. Held across the recv below, it would
            // keep the loop from producing the answer being waited for.
            progress_lock lock(loop);
            http_receiver_start(http_session_alloc(master, s, route, nullptr, no_body));
        }
        send(c, text.data(), text.size(), MSG_NOSIGNAL);
        char buf[1024];
        recv(c, buf, sizeof buf, 0);  // the answer
        close(c);
    }
    double subscribe_ms = ms_since(t0);
    // The initial events must all be in before the rounds start, or late ones would be counted as
    // deliveries of round one.
    bool initial = wait_count(subs.received, n);
    double initial_ms = ms_since(t0);

    std::printf("subscriptions: %d, %zu bytes each without their CALLBACK texts\n", n,
                sizeof(gena_subscribe));
    std::printf("SUBSCRIBE answered, one after the other: %.2f ms (%.1f us each)\n", subscribe_ms,
                subscribe_ms * 1000 / n);
    std::printf("all initial events received: %s after %.2f ms\n", initial ? "yes" : "NO", initial_ms);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the moderation second
        // With 256 subscribers the first round starts at 256 and waits for 512.
        int before = subs.received;
        auto t = clock_type::now();
        gena_server_event_notify(g_server, "ContentDirectory");
        bool all = wait_count(subs.received, before + n);
        std::printf("event %d to %d subscribers: %s in %.2f ms\n", round + 1, n,
                    all ? "delivered" : "NOT delivered", ms_since(t));
    }

    subs.stop = true;
    // The thread must be gone before its listening socket is closed, since it polls that
    // descriptor until it sees stop.
    subs.thread.join();
    close(subs.listen_fd);
    close(server_listen);
    progress_lock lock(loop);
    // The server goes first, as it was set up with the addresses of the table, master and
    // description freed after it.
    gena_server_free(g_server);
    service_table_free(&services);
    http_master_free(master);
    sXML_Unlock(description);
    return 0;
}
