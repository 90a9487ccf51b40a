// The server with its HTTP connections on several event loops, on the
// process's real loop inside a network namespace of the test's own (see
// dms_lifecycle_test.cpp), with a veth pair there for the device and
// its clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dlna/device/service.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/gena/gena_subscribe.h"
#include "dlna/http/http_session.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/progress_peer.h"
#include "peer/unique_fd.h"
#include "tests/peer/netns_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::temp_dir;

namespace {

// A macro rather than a constant, so that it joins the string literals around it in commands,
// requests and expected URLs.
#define ADDRESS "10.94.7.1"
constexpr uint16_t PORT = 2869;
constexpr auto DEADLINE = std::chrono::seconds(20);

// Writes the lowest bytes of v, least significant first, as WAVE headers need: le(16000, 4), which
// is 0x3E80, gives 80 3E 00 00.
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Builds a mono 16-bit PCM file at 8000 samples a second. For 20000 samples the data is 40000
// bytes, the chunks take 40032, the RIFF size field says 40036 and the file has 40044 bytes. The
// content depends on the argument alone, so a test can build it again and compare it with a
// download.
std::string wav(uint32_t samples) {
    std::string pcm(samples * 2, '\x10');
    std::string fmt = le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2);
    std::string chunks = "fmt " + le(static_cast<uint32_t>(fmt.size()), 4) + fmt + "data" +
                         le(static_cast<uint32_t>(pcm.size()), 4) + pcm;
    return "RIFF" + le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// The connection lasts as long as the returned object, and the tests count on that to keep a
// session open on a loop. It must run inside the namespace, where the address exists.
unique_fd connect_to(uint16_t port) {
    unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ADDRESS, &a.sin_addr);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
}

// One answer of a keep-alive connection: the header block and as many body
// bytes as CONTENT-LENGTH says; empty when the connection ends first.
std::string ask(int fd, const std::string& request) {
    // An empty request skips the sending and reads what the other side sends by itself.
    // MSG_NOSIGNAL turns a closed connection into an empty answer instead of a signal that would
    // end the process.
    if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
        return "";
    std::string got;
    // The largest possible size stands for not known yet, so the length check below cannot succeed
    // before the header block is complete.
    size_t want = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
        size_t end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            size_t at = got.find("CONTENT-LENGTH: ");
            if (at == std::string::npos) at = got.find("Content-Length: ");
            // Both spellings are 16 characters long with the colon and space. With the header
            // block ending at 100 and a length of 50 the answer is 154 bytes: 100, the 4 of the
            // blank line, and the body. A match after the header block is body text and does not
            // count.
            want = end + 4 + (at != std::string::npos && at < end ? std::stoul(got.substr(at + 16)) : 0);
        }
        if (got.size() >= want) return got.substr(0, want);
        pollfd p{fd, POLLIN, 0};
        // The short wait brings the loop back to its deadline even when nothing arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return "";
        got.append(buffer, static_cast<size_t>(n));
    }
    return "";
}

// The arguments go into the body as they are, so the caller must escape markup in them.
std::string soap(const std::string& action, const std::string& args) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
        action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + args + "</u:" + action +
        "></s:Body></s:Envelope>";
    return "POST /upnp/control/ContentDirectory HTTP/1.1\r\nHOST: " ADDRESS
           "\r\nCONTENT-TYPE: text/xml\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#" +
           action + "\"\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A start of 0 with a requested count of 0 asks for the whole result, so one answer can be
// compared with the full number of files.
std::string browse(const std::string& id, const char* flag) {
    return soap("Browse", "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
                              "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                              "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>");
}

// The identifiers of the items an answer lists (escaped once in Result).
std::vector<std::string> item_ids(const std::string& answer) {
    std::vector<std::string> ids;
    // The listing is XML carried as text inside XML, hence the escaped mark: from &lt;item
    // id=&quot;42&quot; the identifier 42 is taken. Containers have a different mark and are
    // passed over.
    const std::string mark = "&lt;item id=&quot;";
    for (size_t at = answer.find(mark); at != std::string::npos; at = answer.find(mark, at + 1)) {
        size_t from = at + mark.size();
        ids.push_back(answer.substr(from, answer.find("&quot;", from) - from));
    }
    return ids;
}

class DmsLoops : public ::testing::Test {
protected:
    void SetUp() override {
        NETNS_SERVER_CREATE_OR_SKIP(ns_);
        // An interface of the namespace's own for the device, which starts
        // on the first interface with an address and a hardware address.
        ASSERT_TRUE(ns_.ip("link add d0 type veth peer name d1"));
        ASSERT_TRUE(ns_.ip("addr add " ADDRESS "/24 dev d0"));
        ASSERT_TRUE(ns_.ip("link set d0 up"));
        // The peer has to be up as well, since a veth end has no carrier until both ends are.
        ASSERT_TRUE(ns_.ip("link set d1 up"));
        fs::create_directories(desc());
        fs::create_directories(dir / "config");
        for (const char* name : {"dms.xml", "ContentDirectory.xml", "ConnectionManager.xml"})
            fs::copy_file(fs::path(DLNA_SOURCE_DIR) / "data" / name, fs::path(desc()) / name);
        fs::create_directories(media());
        // Twelve files, tone0 to tone11. The tests rely on the number and on the names: a search
        // for tone1 must match exactly three of them.
        for (int i = 0; i < 12; ++i)
            std::ofstream(media() / ("tone" + std::to_string(i) + ".wav")) << wav(20000);
    }
    std::string desc() const { return (dir / "xml").string(); }
    fs::path media() const { return dir / "media"; }

    // Runs body inside the namespace with a server of four loops serving
    // the folder, its loop's worker running.
    void serve(const std::function<void(dms*)>& body) {
        ASSERT_TRUE(ns_.run_inside([&] {
            event_manager* loop = _net_get_access_progress();
            // The number of loops is set before the server is made.
            dms_set_loops(4);
            dms* server = nullptr;
            {
                // Setup runs under the lock in a block of its own. The lock is released before the
                // waiting and before the body, as both need the loop to make progress.
                progress_lock lock(loop);
                server =
                    dms_alloc(loop, nullptr, PORT, (dir / "config").c_str(), desc().c_str(), "dms.xml", 0);
                ASSERT_NE(server, nullptr);
                ASSERT_EQ(dms_start(server), 0);
                ASSERT_EQ(dms_publishFolder(server, media().c_str()), 0);
            }
            _net_start_access_progress();
            wait_listening();
            body(server);
            // Taken again for the release, after the body has returned and its connections have
            // been closed.
            progress_lock lock(loop);
            dms_free(server);
        }));
    }

    // Tries until a connection is accepted. Each attempt uses a new socket, as one whose connect
    // failed should not be used again. The successful one is closed at once, so it may be counted
    // for a moment; the tests wait for exact counts before relying on them.
    static void wait_listening() {
        auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        for (;;) {
            unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, ADDRESS, &a.sin_addr);
            a.sin_port = htons(PORT);
            if (connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server does not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Accepted connections open on each loop.
    static std::vector<int32_t> per_loop(dms* server) {
        // The counters are copied under the first loop's lock, so the caller compares one
        // consistent state.
        progress_lock lock(dms_get_progress(server));
        http_master* m = server->server->http_master;
        return std::vector<int32_t>(m->loop_sessions, m->loop_sessions + m->loop_count);
    }
    // A client's connect returns before the server has accepted, and a close is noticed later
    // still, so counts are waited for rather than read once.
    static void wait_per_loop(dms* server, const std::vector<int32_t>& want) {
        auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (per_loop(server) != want) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    test_netns ns_;
    temp_dir tmp_{"dms-loops"};
    // Has to stay below tmp_, because members are initialised in the order of their declaration.
    fs::path dir = tmp_.path();
};

// Browse, BrowseMetadata, Search and file GETs on every loop at once, while
// the host rescans: every answer is whole and right (and ThreadSanitizer
// watches what the loops share).
TEST_F(DmsLoops, RequestsOnEveryLoopWhileTheHostRescans) {
    serve([&](dms* server) {
        unique_fd first = connect_to(PORT);
        // "User Files" (1) holds the published folder.
        std::string user_files = ask(first.get(), browse("1", "BrowseDirectChildren"));
        size_t at = user_files.find("&lt;container id=&quot;");
        ASSERT_NE(at, std::string::npos) << user_files;
        // 23 is the length of the mark searched for above, which leaves at on the first character
        // of the identifier.
        at += 23;
        std::string folder = user_files.substr(at, user_files.find("&quot;", at) - at);
        std::string listing = ask(first.get(), browse(folder, "BrowseDirectChildren"));
        std::vector<std::string> items = item_ids(listing);
        ASSERT_EQ(items.size(), 12u) << listing;
        // The URLs name the connection's interface.
        EXPECT_NE(listing.find("http://" ADDRESS ":2869/" + items[0] + ".wav"), std::string::npos) << listing;
        // The same bytes that SetUp wrote to each file, so it serves for comparing any of the
        // downloads.
        const std::string file = wav(20000);

        constexpr int CLIENTS = 8;
        constexpr int ROUNDS = 25;
        // The threads only count what went wrong; the test thread judges the sum after they have
        // been joined.
        std::atomic<int> wrong{0};
        std::atomic<bool> stop{false};
        std::vector<unique_fd> conns;
        // With the first connection these make nine over four loops, hence 3, 2, 2 and 2. Waiting
        // for that puts clients on each loop before the load begins.
        for (int c = 0; c < CLIENTS; ++c) conns.push_back(connect_to(PORT));
        // The first connection and the eight are spread: three on each loop.
        wait_per_loop(server, {3, 2, 2, 2});
        // Rescans from a thread that is neither a loop nor a client, and without taking the lock
        // itself. The identifiers read before it started must stay valid through these rescans.
        std::thread host([&] {
            while (!stop) {
                if (dms_contentUpdate(server) != 0) ++wrong;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c)
            clients.emplace_back([&, c] {
                // One connection for each thread, so answers cannot get mixed up between clients.
                int fd = conns[c].get();
                for (int r = 0; r < ROUNDS; ++r) {
                    // Client 3 in round 10 has the sum 13, so it uses item 1 and the second kind
                    // of request. Neighbouring clients thus send different kinds at the same time,
                    // and 25 rounds take each client through the four kinds at least six times.
                    const std::string& id = items[(c + r) % items.size()];
                    std::string got;
                    switch ((c + r) % 4) {
                        case 0:
                            got = ask(fd, browse(folder, "BrowseDirectChildren"));
                            if (item_ids(got).size() != 12) ++wrong;
                            break;
                        case 1:
                            got = ask(fd, browse(id, "BrowseMetadata"));
                            if (item_ids(got) != std::vector<std::string>{id}) ++wrong;
                            break;
                        case 2:
                            got = ask(fd, soap("Search",
                                               "<ContainerID>0</ContainerID><SearchCriteria>"
                                               "dc:title contains &quot;tone1&quot;</SearchCriteria>"
                                               "<Filter>*</Filter><StartingIndex>0</StartingIndex>"
                                               "<RequestedCount>0</RequestedCount><SortCriteria>"
                                               "</SortCriteria>"));
                            // tone1, tone10, tone11
                            if (item_ids(got).size() != 3) ++wrong;
                            break;
                        default:
                            got = ask(fd, "GET /" + id + ".wav HTTP/1.1\r\nHOST: " ADDRESS "\r\n\r\n");
                            // The length is checked first because the subtraction would wrap
                            // around for a shorter answer. The end of the answer is then compared,
                            // which leaves the headers out.
                            if (got.size() < file.size() ||
                                got.compare(got.size() - file.size(), file.size(), file))
                                ++wrong;
                    }
                    // The status line must stand at the very start. An answer that was cut off
                    // comes back empty and is counted here too.
                    if (got.find("HTTP/1.1 200 OK") != 0) ++wrong;
                }
            });
        // The clients are joined before the host is told to stop, so the rescans go on for as long
        // as requests are being sent.
        for (auto& t : clients) t.join();
        stop = true;
        host.join();
        EXPECT_EQ(wrong.load(), 0);
        // Closing the clients must bring each loop's count back to zero, which shows that no
        // session is left behind.
        conns.clear();
        first.reset();
        wait_per_loop(server, {0, 0, 0, 0});
    });
}

// A SUBSCRIBE on a connection of another loop joins the first loop's
// subscription list, whose timers run there, and its initial event comes.
TEST_F(DmsLoops, ASubscriptionOnAnotherLoopIsTheFirstLoops) {
    serve([&](dms* server) {
        // The callback's listener, on the client's side.
        unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays 0, so the system picks a free one. getsockname then tells which, and the
        // callback URL is built from it.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ADDRESS, &a.sin_addr);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener.get(), 4), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        std::string callback = "<http://" ADDRESS ":" + std::to_string(ntohs(a.sin_port)) + "/cb>";

        // The first connection is the first loop's; the next one the second's.
        unique_fd idle = connect_to(PORT);
        wait_per_loop(server, {1, 0, 0, 0});
        unique_fd c = connect_to(PORT);
        wait_per_loop(server, {1, 1, 0, 0});
        std::string answer = ask(c.get(), "SUBSCRIBE /upnp/event/ContentDirectory HTTP/1.1\r\nHOST: " ADDRESS
                                          "\r\nCALLBACK: " +
                                              callback + "\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
        ASSERT_EQ(answer.find("HTTP/1.1 200 OK"), 0u) << answer;
        size_t at = answer.find("SID: ");
        ASSERT_NE(at, std::string::npos) << answer;
        // Skips the five characters of the header's name and takes the rest of that line, without
        // its line end.
        std::string sid = answer.substr(at + 5, answer.find("\r\n", at) - at - 5);
        {
            // The subscription list and its timers belong to this loop, so its lock is held for
            // the walk.
            event_manager* loop = dms_get_progress(server);
            progress_lock lock(loop);
            int found = 0;
            // Goes through the services of the whole device, so the count of one also shows that
            // no other service got the subscription. The timer must be pending on the first loop,
            // although the request came in on the second.
            for (service* s = server->server->services.services.head; s; s = s->next)
                for (gena_subscribe* sub = s->subscriptions.head; sub; sub = sub->next) {
                    ++found;
                    EXPECT_EQ(sid, sub->sid);
                    ASSERT_TRUE(sub->expiry_timer.pending());
                    EXPECT_EQ(sub->expiry_timer.entry->manager, loop);
                }
            EXPECT_EQ(found, 1);
        }
        pollfd p{listener.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no initial event";
        unique_fd event(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The empty request makes ask read only. It returns the NOTIFY with its body, in which
        // SystemUpdateID is looked for; a sequence number of 0 marks the initial event.
        std::string notify = ask(event.get(), "");
        EXPECT_EQ(notify.find("NOTIFY /cb HTTP/1.1"), 0u) << notify;
        EXPECT_NE(notify.find("SID: " + sid), std::string::npos) << notify;
        EXPECT_NE(notify.find("SEQ: 0"), std::string::npos) << notify;
        EXPECT_NE(notify.find("SystemUpdateID"), std::string::npos) << notify;
    });
}

}  // namespace
