// The server core without its network side: the scanner is not started (it
// would find the machine's own interfaces); interfaces are reported by hand,
// and connections come from a loopback listener handed to the accept path.
#include "dlna/upnp/upnp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "dlna/base/dlna_result.h"
#include "dlna/base/dlna_vector.h"
#include "dlna/http/http_session.h"
#include "dlna/xml/sxml.h"
#include "peer/netif_iphelper.h"
#include "peer/progress_peer.h"
#include "peer/unique_fd.h"
#include "tests/device/device_test_util.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class UpnpServer : public testing::Test {
public:
    event_manager* loop = nullptr;
    upnp_server* server = nullptr;
    test_support::temp_dir tmp{"dms-upnp-server"};
    fs::path dir = tmp.path();
    unique_fd listener;
    int refuse_next = 0;

    void SetUp() override {
        fs::copy_file(fs::path(DLNA_SOURCE_DIR) / "data/dms.xml", dir / "dms.xml");
        loop = dlnaProgressAllocPeer();
        ASSERT_TRUE(loop);
        server = upnp_server_alloc(loop, 0, dir.c_str(), dir.c_str(), "dms.xml", 0, nullptr, this, nullptr);
        ASSERT_TRUE(server);
        dlnaProgressStartPeer(loop);
    }
    void TearDown() override {
        dlnaProgressLockPeer(loop);
        upnp_server_free(server);
        dlnaProgressUnlockPeer(loop);
        dlnaProgressFreePeer(loop);
    }

    // Loads the description as the start does, without starting the scanner.
    void load() {
        ASSERT_EQ(upnp_config_read(server, server->desc_dir, server->desc_file), DLNA_OK);
        server->udn = sXML_getFirstElementByTagName(server->description, "UDN")->value;
    }

    void run_locked(const std::function<void()>& f) {
        dlnaProgressLockPeer(loop);
        f();
        dlnaProgressUnlockPeer(loop);
    }

    // Waits (up to a generous deadline) until the worker has no report left.
    void settle() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            dlnaProgressLockPeer(loop);
            bool done = server->if_manager->pending.empty();
            dlnaProgressUnlockPeer(loop);
            if (done) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void add_interface(uint32_t index, std::initializer_list<uint8_t> hw, uint32_t flags = NETIF_FLAG_UP) {
        netif_if r{index, const_cast<char*>("eth"), const_cast<char*>("network"), flags, {}};
        std::copy(hw.begin(), hw.end(), r.hw_address);
        ASSERT_EQ(upnp_netif_callback(UPNP_NETIF_IF_ADD, server->if_manager, &r), 0);
        settle();
    }

    // Serves connections of a loopback listener as the listening socket.
    void listen_loopback() {
        listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener.get(), 4), 0);
        run_locked([&] {
            http_server_init(&server->http, server->desc_dir, server->desc_file, server->description);
            server->listen_sock = listener.get();
            server->accept_entry.entry = dlnaProgressReadAddPeer(loop, upnp_accept, server, listener.get());
        });
    }
    void release_listener() {
        run_locked([&] {
            server->accept_entry.cancel(loop);

            server->listen_sock = -1;
        });
    }
    unique_fd connect_client() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        unique_fd c(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return c;
    }
    // What arrives until the peer closes or the deadline passes; *closed
    // tells which.
    static std::string read_for(int fd, int milliseconds, bool* closed, const std::string& until = "") {
        std::string got;
        *closed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!until.empty() && got.find(until) != std::string::npos) return got;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[65536];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                *closed = true;
                return got;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    void send_text(int fd, const std::string& text) {
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Sets the idle timeout of every open connection.
    void connections_timeout(uint32_t seconds) {
        run_locked([&] {
            vector* v = server->http_master->sessions;
            for (int32_t i = 0; i < v->count; ++i)
                if (v->items[i]) http_session_timeout_set(static_cast<http_session*>(v->items[i]), seconds);
        });
    }
    int32_t connection_count() {
        int32_t n = 0;
        run_locked([&] {
            vector* v = server->http_master->sessions;
            for (int32_t i = 0; i < v->count; ++i) n += v->items[i] != nullptr;
        });
        return n;
    }
    void wait_connections(int32_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (connection_count() != n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(connection_count(), n);
    }
};

}  // namespace

TEST_F(UpnpServer, StartRefusesADescriptionWithABadUdn) {
    for (const char* udn :
         {"uuid:0000000-0000-0000-0000-000000000000", "uuid:000000000-0000-0000-0000-000000000000"}) {
        std::string text = slurp(fs::path(DLNA_SOURCE_DIR) / "data/dms.xml");
        text.replace(text.find("uuid:"), 41, udn);
        std::ofstream(dir / "dms.xml") << text;
        run_locked([&] { EXPECT_EQ(upnp_server_start(server), DLNA_ERR_DESCRIPTION_ELEMENT) << udn; });
        EXPECT_EQ(server->description, nullptr);
    }
    std::ofstream(dir / "dms.xml") << "<root><device><UDN>" << UPNP_UDN_PLACEHOLDER
                                   << "</UDN></device></root>";
    run_locked([&] { EXPECT_EQ(upnp_server_start(server), DLNA_ERR_DESCRIPTION_ELEMENT); });
    fs::remove(dir / "dms.xml");
    run_locked([&] { EXPECT_EQ(upnp_server_start(server), DLNA_ERR_DESCRIPTION_IO); });
}

TEST_F(UpnpServer, InitialisationWaitsForAnInterfaceWithAHardwareAddress) {
    run_locked([&] { load(); });
    std::string before = slurp(dir / "dms.xml");
    add_interface(0, {0, 0, 0, 0, 0, 0});
    run_locked([&] {
        EXPECT_FALSE(server->flags & UPNP_SERVER_INITIALISED);
        upnp_if* i = upnp_if_lookup(server->if_manager, 0);
        ASSERT_TRUE(i);
        // UPnP is wanted on it all the same; without an address nothing runs.
        EXPECT_TRUE(i->is_upnp_up(i));
        EXPECT_FALSE(i->is_upnp_running(i));
    });
    EXPECT_EQ(slurp(dir / "dms.xml"), before);
}

TEST_F(UpnpServer, UpnpOnAnInterfaceFollowsItsAddressAndState) {
    run_locked([&] {
        load();
        server->flags |= UPNP_SERVER_INITIALISED;  // so that no listening socket is opened
    });
    add_interface(0, {0, 1, 2, 3, 4, 5});
    netif_address a{0, {}, 24};
    dlna_inet_aton("10.0.0.1", &a.address);
    ASSERT_EQ(upnp_netif_callback(UPNP_NETIF_ADDRESS_ADD, server->if_manager, &a), 0);
    settle();
    run_locked([&] {
        upnp_if* i = upnp_if_lookup(server->if_manager, 0);
        EXPECT_TRUE(i->is_upnp_running(i));  // the primary address arrived
        EXPECT_EQ(upnp_server_if_stop(server, 0), DLNA_OK);
        EXPECT_FALSE(i->is_upnp_up(i));
        EXPECT_FALSE(i->is_upnp_running(i));
        EXPECT_EQ(upnp_server_if_start(server, 0), DLNA_OK);
        EXPECT_TRUE(i->is_upnp_running(i));
        EXPECT_EQ(upnp_server_if_start(server, 7), DLNA_ERR_NO_INTERFACE);
        EXPECT_EQ(upnp_server_if_stop(server, 7), DLNA_ERR_NO_INTERFACE);
    });
    // Down: running ends, wanted stays; stopping it then clears wanted alone.
    add_interface(0, {0, 1, 2, 3, 4, 5}, 0);
    run_locked([&] {
        upnp_if* i = upnp_if_lookup(server->if_manager, 0);
        EXPECT_FALSE(i->is_upnp_running(i));
        EXPECT_TRUE(i->is_upnp_up(i));
        EXPECT_EQ(upnp_server_if_stop(server, 0), DLNA_OK);
        EXPECT_FALSE(i->is_upnp_up(i));
    });
}

TEST_F(UpnpServer, FailedAcceptPausesBeforeWatchingTheSocketAgain) {
    run_locked([&] { load(); });
    listen_loopback();
    // An accept that fails, as it does when descriptors run out (here on a
    // socket that does not listen): the listening socket stays readable, and
    // watching it again at once would keep the worker spinning.
    unique_fd not_listening(socket(AF_INET, SOCK_STREAM, 0));
    run_locked([&] {
        server->accept_entry.cancel(loop);

        upnp_accept(not_listening.get(), server);
        ASSERT_TRUE(server->accept_entry.pending());
        EXPECT_EQ(server->accept_entry.entry->type, EVENT_TIMER);
    });
    // After the pause clients are served again.
    unique_fd client = connect_client();
    send_text(client.get(), "GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n");
    bool closed = false;
    std::string r = read_for(client.get(), 20000, &closed);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    release_listener();
}

TEST_F(UpnpServer, OneWakeAcceptsEveryWaitingClient) {
    run_locked([&] { load(); });
    listen_loopback();
    run_locked([&] { server->accept_entry.cancel(loop); });
    // Queued while nobody watches; the kernel completes the handshakes.
    unique_fd a = connect_client(), b = connect_client(), c = connect_client();
    run_locked([&] {
        auto live = [&] {
            int n = 0;
            for (int32_t k = 0; k < server->http_master->sessions->count; ++k)
                n += server->http_master->sessions->items[k] != nullptr;
            return n;
        };
        int before = live();
        upnp_accept(listener.get(), server);
        EXPECT_EQ(live(), before + 3);
        // Nothing more waiting: the socket is watched again at once.
        ASSERT_TRUE(server->accept_entry.pending());
        EXPECT_EQ(server->accept_entry.entry->type, EVENT_READ);
    });
    release_listener();
}

TEST_F(UpnpServer, RefusedClientIsClosedAndTheNextIsServed) {
    run_locked([&] { load(); });
    server->client_check = [](void* info, const dlna_inet_addr* client) {
        auto* t = static_cast<UpnpServer*>(info);
        EXPECT_EQ(client->bytes[0], 127);
        return t->refuse_next-- > 0 ? 0 : 1;
    };
    refuse_next = 1;
    listen_loopback();
    bool closed = false;
    unique_fd refused = connect_client();
    read_for(refused.get(), 20000, &closed);
    EXPECT_TRUE(closed);
    unique_fd admitted = connect_client();
    send_text(admitted.get(), "GET /dms.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONNECTION: close\r\n\r\n");
    std::string r = read_for(admitted.get(), 20000, &closed);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("<UDN>uuid:"), std::string::npos);
    release_listener();
}

TEST_F(UpnpServer, RoutingByMethod) {
    run_locked([&] { load(); });
    listen_loopback();
    bool closed = false;
    // An M-SEARCH over TCP is neither answered nor closed.
    unique_fd search = connect_client();
    send_text(
        search.get(),
        "M-SEARCH * HTTP/1.1\r\nHOST: 127.0.0.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 1\r\n\r\n");
    // A control request without its server: the XML body is read, then 501.
    unique_fd control = connect_client();
    std::string body = "<?xml version=\"1.0\"?><s:Envelope><s:Body/></s:Envelope>";
    send_text(
        control.get(),
        "POST /upnp/control/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1\r\nSOAPACTION: \"x#Browse\"\r\n"
        "CONTENT-TYPE: text/xml\r\nCONTENT-LENGTH: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string r = read_for(control.get(), 20000, &closed, "</HTML>");
    EXPECT_EQ(r.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << r;
    EXPECT_EQ(read_for(search.get(), 200, &closed), "");
    EXPECT_FALSE(closed);
    release_listener();
}

TEST_F(UpnpServer, IdleConnectionsCloseWhilePausedStreamsStay) {
    run_locked([&] { load(); });
    // A body larger than what the socket buffers hold, so that its sender stays
    // queued while the client does not read.
    std::string big(32 << 20, 'x');
    std::ofstream(dir / "ContentDirectory.xml") << big;
    listen_loopback();
    unique_fd idle = connect_client();
    unique_fd stream = connect_client();
    send_text(stream.get(), "GET /ContentDirectory.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
    wait_connections(2);
    connections_timeout(1);
    bool closed = false;
    read_for(idle.get(), 20000, &closed);
    EXPECT_TRUE(closed);  // the idle one went after its timeout
    wait_connections(1);
    // Longer than the timeout: the stream's idle report has come and gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(connection_count(), 1);
    // The paused stream is still there; reading resumes it to the end.
    size_t total = 0;
    closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < big.size() && !closed && std::chrono::steady_clock::now() < deadline)
        total += read_for(stream.get(), 1000, &closed).size();
    EXPECT_GT(total, big.size());
    release_listener();
}

TEST(UpnpServerName, FriendlyNameIsChangedAndWrittenBack) {
    test_support::temp_dir tmp{"dms-upnp-name"};
    const fs::path& dir = tmp.path();
    fs::copy_file(fs::path(DLNA_SOURCE_DIR) / "data/dms.xml", dir / "dms.xml");
    event_manager* loop = dlnaProgressAllocPeer();
    // An SSDP server that is never started: nothing is sent.
    upnp_server* server = upnp_server_alloc(loop, 0, dir.c_str(), dir.c_str(), "dms.xml", UPNP_FEATURE_SSDP,
                                            nullptr, nullptr, nullptr);
    ASSERT_TRUE(server);
    char name[8];
    EXPECT_EQ(upnp_server_change_friendly_name(server, "x"), DLNA_ERR_NO_DESCRIPTION);
    EXPECT_EQ(upnp_server_get_friendly_name(server, name, sizeof name), DLNA_ERR_NO_DESCRIPTION);
    ASSERT_EQ(upnp_config_read(server, server->desc_dir, server->desc_file), DLNA_OK);
    EXPECT_EQ(upnp_server_change_friendly_name(server, "Den & Co"), DLNA_OK);
    EXPECT_NE(slurp(dir / "dms.xml").find("<friendlyName>Den &amp; Co</friendlyName>"), std::string::npos);
    EXPECT_EQ(upnp_server_get_friendly_name(server, name, sizeof name), DLNA_OK);
    EXPECT_STREQ(name, "Den & C");  // cut to the buffer

    // A name that no XML document can carry would leave a description that
    // does not read back, and the device could not start again.
    std::string good = slurp(dir / "dms.xml");
    for (const char* bad : {"a\x01z", "tab\tok\x1f", "ab\xffz", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82",
                            "\xef\xbf\xbe", "\xf4\x90\x80\x80"}) {
        EXPECT_EQ(upnp_server_change_friendly_name(server, bad), DLNA_ERR_DESCRIPTION_IO) << bad;
        EXPECT_EQ(upnp_server_get_friendly_name(server, name, sizeof name), DLNA_OK);
        EXPECT_STREQ(name, "Den & C");
    }
    EXPECT_EQ(slurp(dir / "dms.xml"), good);
    EXPECT_EQ(upnp_server_change_friendly_name(server, "Caf\xc3\xa9\t\xf0\x9f\x93\xba"), DLNA_OK);
    EXPECT_NE(slurp(dir / "dms.xml").find("Caf\xc3\xa9\t\xf0\x9f\x93\xba"), std::string::npos);
    sXML_Unlock(server->description);
    server->description = nullptr;
    ASSERT_EQ(upnp_config_read(server, server->desc_dir, server->desc_file), DLNA_OK);

    // Without the element nothing changes.
    sXML* element = sXML_getFirstElementByTagName(server->description, "friendlyName");
    sXML_ElementDelete(element);
    sXML_Free(element);
    std::string before = slurp(dir / "dms.xml");
    EXPECT_EQ(upnp_server_change_friendly_name(server, "Other"), DLNA_ERR_DESCRIPTION_ELEMENT);
    EXPECT_EQ(upnp_server_get_friendly_name(server, name, sizeof name), DLNA_ERR_DESCRIPTION_ELEMENT);
    EXPECT_EQ(slurp(dir / "dms.xml"), before);
    upnp_server_free(server);
    dlnaProgressFreePeer(loop);
    fs::remove_all(dir);
}
