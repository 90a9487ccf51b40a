// Any bytes as requests to the HTTP server, routed the way the server core
// routes them, over one connection with a real document root. The root
// holds the description, a service description and a link to a file
// outside; whatever arrives, no byte of that outside file is ever sent.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

namespace {

namespace fs = std::filesystem;

constexpr char SECRET[] = "FUZZ-OUTSIDE-SECRET";

int32_t route(http_session* session, http_receiver* receiver, int event) {
    return http_server_route(static_cast<http_server*>(http_session_arg(session)), session, receiver, event);
}

struct fixture {
    event_manager* loop;
    http_master* master;
    http_server server{};
    std::string root;
    std::string doc;

    fixture() {
        dlna_log_set_sink([](int, const char*, const char*, void*) {}, nullptr);
        std::string pattern = (fs::temp_directory_path() / "http-server-fuzz.XXXXXX").string();
        root = mkdtemp(pattern.data());
        doc = root + "/doc";
        fs::create_directories(root + "/doc/q?");
        fs::create_directories(root + "/outside");
        std::ofstream(root + "/outside/secret.txt") << SECRET;
        std::ofstream(root + "/doc/dms.xml") << "<root/>";
        std::ofstream(root + "/doc/ContentDirectory.xml") << "<scpd/>";
        std::ofstream(root + "/doc/state.txt") << SECRET;
        fs::create_symlink(root + "/outside/secret.txt", root + "/doc/Link.xml");
        sXML* description = nullptr;
        sXML_ParseStr(
            "<root><device><friendlyName>F</friendlyName><serviceList>"
            "<service><SCPDURL>/ContentDirectory.xml</SCPDURL></service>"
            "<service><SCPDURL>/Link.xml</SCPDURL></service></serviceList></device></root>",
            &description);
        loop = _net_get_access_progress();
        _net_start_access_progress();
        dlnaProgressLockPeer(loop);
        master = http_master_alloc(loop, nullptr);
        http_server_init(&server, doc.c_str(), "dms.xml", description);
        dlnaProgressUnlockPeer(loop);
    }
    ~fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    dlnaProgressLockPeer(f.loop);
    http_session* session =
        http_session_alloc(f.master, fds[0], route, &f.server, http_server_reader_header_process);
    uint32_t id = session ? session->id : 0;
    if (session) http_receiver_start(session);
    dlnaProgressUnlockPeer(f.loop);
    if (!session) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }

    // Send everything (while reading what comes back, so that neither side
    // waits on a full socket), then end the sending side and read to the end.
    std::string got;
    char buffer[65536];
    size_t sent = 0;
    bool shut = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (sent < size) {
            ssize_t w = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (w > 0) sent += (size_t)w;
            if (w < 0 && errno != EAGAIN) sent = size;
        } else if (!shut) {
            shutdown(fds[1], SHUT_WR);
            shut = true;
        }
        ssize_t n = recv(fds[1], buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, (size_t)n);
        } else if (n == 0) {
            break;
        } else if (errno != EAGAIN) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    if (got.find(SECRET) != std::string::npos) abort();
    // The same bytes as a new connection's first read, answered off the loop
    // (once the loop has served the description): either not at all, or the
    // description whole.
    dlna_inet_addr local{};
    local.bytes[0] = 127;
    local.bytes[3] = 1;
    char answer[16384];
    uint32_t length = 0;
    if (http_server_answer_at_once(&f.server, reinterpret_cast<const char*>(data),
                                   (uint32_t)std::min<size_t>(size, 4096), &local, 2869, answer,
                                   sizeof answer, &length)) {
        std::string_view a(answer, length);
        if (a.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || a.find(SECRET) != std::string_view::npos ||
            a.find("CONNECTION: close\r\n") == std::string_view::npos)
            abort();
    }
    // A connection still open waits for more than the input had.
    dlnaProgressLockPeer(f.loop);
    if (id < (uint32_t)f.master->sessions->count && f.master->sessions->items[id] == session)
        http_session_cancel(session);
    dlnaProgressUnlockPeer(f.loop);
    close(fds[1]);
    return 0;
}
