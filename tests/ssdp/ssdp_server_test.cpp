/*
 * Checks an SSDP server on the loopback interface of a private network namespace, where port 1900
 * and the multicast group can be used freely. Most tests hand a datagram straight to the parser
 * without running the loop and then collect what was sent: answers from the searcher's socket,
 * announcements from a member of the group. Tests of timers and of the server's own sockets start
 * the loop and from then on look at server state under its lock. The server points into the test
 * device, so it is stopped and freed before the device goes.
 */
#include "dlna/ssdp/ssdp_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dlna/base/dlna_result.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"
#include "tests/ssdp/ssdp_device.h"
#include "tests/ssdp/ssdp_netns.h"

namespace {

using testing::ElementsAre;
using testing::Pair;

// These four repeat texts of SSDP_TEST_DESCRIPTION and must change with it, since ST, NT and USN
// are compared with them exactly.
constexpr const char* UDN = "uuid:4d696e69-444c-164e-9d41-001122334455";
constexpr const char* MS = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char* CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* CMS = "urn:schemas-upnp-org:service:ConnectionManager:1";
// Shows up in LOCATION, and is also the UDP port on which the started server takes unicast
// searches.
constexpr uint16_t HTTP_PORT = 2869;

// A UDP socket on 127.0.0.1 with a port of the system's choice.
struct udp_socket {
    int fd = -1;
    uint16_t port = 0;

    udp_socket() {
        // Non-blocking, so that drain returns once nothing is waiting.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose, and getsockname below reads back which port it was.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        in_addr lo{htonl(INADDR_LOOPBACK)};
        // Sends to the multicast group leave through the loopback interface; the default choice
        // would need a route.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~udp_socket() { close(fd); }

    // Address and port are in host byte order and converted here.
    void send_to(const std::string& text, uint32_t address, uint16_t to_port) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to_port);
        a.sin_addr.s_addr = htonl(address);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // Datagrams already waiting.
    std::vector<std::string> drain() const {
        // Reads until recv finds nothing waiting. A datagram longer than the buffer would be cut
        // to 4096 bytes.
        std::vector<std::string> out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

    // Waits until count datagrams have arrived or the deadline passes.
    std::vector<std::string> wait_for(size_t count, int seconds = 20) const {
        std::vector<std::string> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Polls in slices of 100 ms so that the deadline is looked at again in between. drain
        // takes everything waiting, so the result can hold more than count datagrams, and it holds
        // fewer after the deadline.
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
                for (auto& d : drain()) out.push_back(std::move(d));
        }
        return out;
    }
};

std::string header(const std::string& message, const std::string& name) {
    std::smatch m;
    if (std::regex_search(message, m, std::regex("\r\n" + name + ": ?([^\r]*)\r\n"))) return m[1];
    return "<none>";
}

// (ST or NT, USN) of each message.
std::vector<std::pair<std::string, std::string>> targets(const std::vector<std::string>& messages) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : messages) {
        // Search answers carry ST and announcements carry NT, so one helper serves both.
        std::string t = header(m, "ST");
        out.emplace_back(t == "<none>" ? header(m, "NT") : t, header(m, "USN"));
    }
    return out;
}

// mx is put in as it stands, so that malformed numbers can be sent. extra must be whole lines with
// their CRLF, because the blank line follows it directly.
std::string search(const std::string& st, const std::string& mx = "1", const std::string& extra = "") {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " + mx +
           "\r\nST: " + st + "\r\n" + extra + "\r\n";
}

// A member of the multicast group on the loopback interface, as a control
// point listening to announcements.
struct group_listener {
    int fd = -1;

    group_listener() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int one = 1;
        // Both options have to be set before bind, so that this socket and the server's own can
        // hold port 1900 together.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1900);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    ~group_listener() { close(fd); }
};

// A UPnP server record with the test description and the loopback interface
// (127.0.0.1/8), and an SSDP server for it; the loop is started only by the
// tests that need its timers and sockets.
class SsdpServer : public testing::Test {
protected:
    // Leaves through the macro when no namespace can be made, with server_ still null, which
    // TearDown allows for.
    void SetUp() override {
        SSDP_REQUIRE_PRIVATE_NETNS();
        device_ = std::make_unique<ssdp_test_device>(SSDP_TEST_DESCRIPTION, "lo", "127.0.0.1", 8, HTTP_PORT);
        loop_ = device_->loop;
        server_ = ssdp_server_alloc(&device_->upnp, nullptr);
        ASSERT_NE(server_, nullptr);
        searcher_ = std::make_unique<udp_socket>();
        // Joins the group before any test starts the server, so that its first announcements are
        // not missed.
        group_ = std::make_unique<group_listener>();
    }

    void TearDown() override {
        // The loop stops first, so no timer or socket handler runs while the server is taken
        // apart. The server must be stopped before it is freed, and the device, whose destructor
        // frees the loop, goes last.
        if (loop_running_) dlnaProgressStopPeer(loop_);
        if (server_) {
            ssdp_server_stop(server_);
            ssdp_server_free(server_);
        }
        device_.reset();
    }

    // The interface's record with its location, as interface start makes it,
    // and a unicast socket for the server, without announcing anything.
    ssdp_server_if* record() {
        ssdp_server_if* r = ssdp_server_if_get(server_, &device_->ifp);
        // Done once per record; later calls return the same record with its location unchanged.
        if (!r->location) ssdp_server_if_desc_url(r, &device_->address.address);
        // Answers need a socket even when the test never started the server. A socket that is
        // already open is kept.
        if (server_->sock < 0) server_->sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        return r;
    }

    // Answers to one datagram handed to the server as coming from the
    // searcher.
    std::vector<std::string> answers(const std::string& text, uint16_t from_port = 0) {
        dlna_inet_addr from{};
        dlna_inet_aton("127.0.0.1", &from);
        // The tests call this with the loop running as well as stopped, so the parser is entered
        // under the lock.
        dlnaProgressLockPeer(loop_);
        // The length passed counts the closing NUL: "M-S" goes in as 4 and is still dropped as
        // shorter than 4. A from_port of 0 stands for the searcher's own port, the one drained
        // below.
        ssdp_server_packet_parse(record(), text.c_str(), static_cast<int32_t>(text.size() + 1), &from,
                                 from_port ? from_port : searcher_->port);
        dlnaProgressUnlockPeer(loop_);
        return searcher_->drain();
    }

    // Takes the waiting datagrams off the group socket, so a call also clears it for the next
    // check.
    std::vector<std::string> announcements() const {
        std::vector<std::string> out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(group_->fd, buf, sizeof buf, 0)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

    void start_loop() {
        dlnaProgressStartPeer(loop_);
        // Without this flag TearDown would leave the loop running while it frees the server.
        loop_running_ = true;
    }

    std::unique_ptr<ssdp_test_device> device_;
    event_manager* loop_ = nullptr;
    ssdp_server* server_ = nullptr;
    std::unique_ptr<udp_socket> searcher_;
    std::unique_ptr<group_listener> group_;
    bool loop_running_ = false;
};

// Made of the interface address, HTTP_PORT and the desc_file set by ssdp_test_device.
const std::string LOCATION = "http://127.0.0.1:2869/dms.xml";

TEST_F(SsdpServer, NotifyTextsByteForByte) {
    std::string expected_alive =
        "NOTIFY * HTTP/1.1\r\n"
        "HOST: 239.255.255.250:1900\r\n"
        "CACHE-CONTROL: max-age=1800\r\n"
        "LOCATION: http://127.0.0.1:2869/dms.xml\r\n"
        "NT: upnp:rootdevice\r\n"
        "NTS: ssdp:alive\r\n"
        "SERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n"
        "USN: uuid:x::upnp:rootdevice\r\n"
        "\r\n";
    // The text is heap memory that the caller releases with xfree.
    char* alive =
        ssdp_build(SSDP_KIND_ALIVE, "upnp:rootdevice", "uuid:x::upnp:rootdevice", LOCATION.c_str(), 1800);
    ASSERT_NE(alive, nullptr);
    EXPECT_EQ(std::string(alive), expected_alive);
    xfree(0, alive);

    // A byebye carries the same lines.
    std::string expected_byebye = expected_alive;
    // "ssdp:alive" is 10 characters long. The first "1800" in the text is the one of max-age, so
    // the second replacement changes that line.
    expected_byebye.replace(expected_byebye.find("ssdp:alive"), 10, "ssdp:byebye");
    expected_byebye.replace(expected_byebye.find("1800"), 4, "120");
    char* byebye =
        ssdp_build(SSDP_KIND_BYEBYE, "upnp:rootdevice", "uuid:x::upnp:rootdevice", LOCATION.c_str(), 120);
    ASSERT_NE(byebye, nullptr);
    EXPECT_EQ(std::string(byebye), expected_byebye);
    xfree(0, byebye);
}

TEST_F(SsdpServer, SearchResponseTextByteForByte) {
    char* text = ssdp_build(SSDP_KIND_RESPONSE, MS, "uuid:x::urn:schemas-upnp-org:device:MediaServer:1",
                            LOCATION.c_str(), 1800);
    ASSERT_NE(text, nullptr);
    std::string response(text);
    xfree(0, text);
    // DATE changes with the clock, so the text is matched by shape. regex_match has to cover the
    // whole text, which rules out extra lines.
    std::regex shape(
        "HTTP/1\\.1 200 OK\r\n"
        "CACHE-CONTROL: max-age=1800\r\n"
        "DATE: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "GMT\r\n"
        "EXT:\r\n"
        "LOCATION: http://127\\.0\\.0\\.1:2869/dms\\.xml\r\n"
        "SERVER: OBU/1\\.0 UPnP/1\\.0 DLNADOC/1\\.50\r\n"
        "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
        "USN: uuid:x::urn:schemas-upnp-org:device:MediaServer:1\r\n"
        "\r\n");
    EXPECT_TRUE(std::regex_match(response, shape)) << response;
}

// A search target and the (ST, USN) pairs it must draw, in the order they are sent.
struct answer_case {
    std::string st;
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST_F(SsdpServer, AnswerSetsByTargetType) {
    const std::string root_usn = std::string(UDN) + "::upnp:rootdevice";
    const std::string ms_usn = std::string(UDN) + "::" + MS;
    const std::string cds_usn = std::string(UDN) + "::" + CDS;
    const std::string cms_usn = std::string(UDN) + "::" + CMS;
    // The one device gives three messages, for the root, its UDN and its type, and each typed
    // service gives one, five in all for ssdp:all. The service element without a type gives none.
    // The message for the UDN has the bare UDN as its USN; the others append "::" and the target.
    const std::vector<answer_case> cases = {
        {"ssdp:all",
         {{"upnp:rootdevice", root_usn}, {UDN, UDN}, {MS, ms_usn}, {CDS, cds_usn}, {CMS, cms_usn}}},
        {"upnp:rootdevice", {{"upnp:rootdevice", root_usn}}},
        {UDN, {{UDN, UDN}}},
        {"UUID:4D696E69-444C-164E-9D41-001122334455", {}},  // the type test is case-sensitive
        {"uuid:4D696E69-444C-164E-9D41-001122334455", {{UDN, UDN}}},
        {"uuid:00000000-0000-0000-0000-000000000000", {}},
        {MS, {{MS, ms_usn}}},
        // Without version and in other letter case: the ST is the description's.
        {"urn:schemas-upnp-org:device:MediaServer", {{MS, ms_usn}}},
        {"urn:schemas-upnp-org:device:mediaserver:1", {{MS, ms_usn}}},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", {}},
        // A version 1 device does not answer for a later version.
        {"urn:schemas-upnp-org:device:MediaServer:2", {}},
        {"urn:schemas-upnp-org:device:", {{"upnp:rootdevice", root_usn}, {UDN, UDN}, {MS, ms_usn}}},
        {CDS, {{CDS, cds_usn}}},
        {"urn:schemas-upnp-org:service:CONNECTIONMANAGER:1", {{CMS, cms_usn}}},
        // Whole targets only: no prefixes, no texts around a known target.
        {"urn:schemas-upnp-org:service:", {}},
        {"urn:schemas-upnp-org:service:Content", {}},
        {"urn:schemas-upnp-org:device:M", {}},
        {"urn:schemas-upnp-org:device:MediaServer:1x", {}},
        {"xssdp:allx", {}},
        {"ssdp:allx", {}},
        {"x:rootdevice", {}},
        {"upnp:rootdevicex", {}},
        // A version below the described one is answered with the description's.
        {"urn:schemas-upnp-org:device:MediaServer:0", {{MS, ms_usn}}},
        {std::string(UDN) + "::upnp:rootdevice", {{"upnp:rootdevice", root_usn}}},
        {"uuid:00000000-0000-0000-0000-000000000000::upnp:rootdevice", {}},
        {"urn:schemas-upnp-org:service:AVTransport:1", {}},
        {"urn:schemas-upnp-org:service:ContentDirectory:2", {}},
        {"nothing:at:all", {}},
    };
    for (const auto& c : cases) {
        // All searches come from one address and share its answer budget of 40 a second. The table
        // draws 18 answers and the ssdp:all below draws 5, so keep the sum in mind when adding
        // cases.
        EXPECT_EQ(targets(answers(search(c.st))), c.expected) << "ST: " << c.st;
    }
    auto all = answers(search("ssdp:all"));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(header(all[0], "LOCATION"), LOCATION);
    EXPECT_EQ(header(all[0], "CACHE-CONTROL"), "max-age=1800");
    // Answers go to the searcher alone, and nothing is sent to the group.
    EXPECT_TRUE(announcements().empty());
}

TEST_F(SsdpServer, EmbeddedDevicesAnswerWithTheirOwnServices) {
    // The root's serviceList follows its deviceList; the first embedded
    // device has none.
    constexpr const char* EMBEDDED =
        "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<UDN>uuid:4d696e69-444c-164e-9d41-001122334455</UDN><deviceList>"
        "<device><deviceType>urn:x:device:Basic:1</deviceType></device>"
        "<device><deviceType>urn:x:device:Other:1</deviceType><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType></service></serviceList>"
        "</device></deviceList><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service></serviceList>"
        "</device></root>";
    // The server points into the device, so it is freed before the device is replaced. loop_ has
    // to be read again because the old loop goes with the old device.
    ssdp_server_free(server_);
    device_ = std::make_unique<ssdp_test_device>(EMBEDDED, "lo", "127.0.0.1", 8, HTTP_PORT);
    loop_ = device_->loop;
    server_ = ssdp_server_alloc(&device_->upnp, nullptr);
    ASSERT_NE(server_, nullptr);
    const std::string basic = "urn:x:device:Basic:1";
    const std::string other = "urn:x:device:Other:1";
    const std::string root_usn = std::string(UDN) + "::upnp:rootdevice";
    // The embedded devices have no UDN of their own, so their USNs carry the root's.
    const auto usn = [](const std::string& type) { return std::string(UDN) + "::" + type; };
    // The UDN message is sent for each of the three device elements, so it comes three times. Each
    // service follows the device that holds it: ConnectionManager comes after Other,
    // ContentDirectory after the root.
    const std::vector<answer_case> cases = {
        // In the order of the device list, where a device follows those it holds.
        {"ssdp:all",
         {{UDN, UDN},
          {basic, usn(basic)},
          {UDN, UDN},
          {other, usn(other)},
          {CMS, usn(CMS)},
          {"upnp:rootdevice", root_usn},
          {UDN, UDN},
          {MS, usn(MS)},
          {CDS, usn(CDS)}}},
        {"upnp:rootdevice", {{"upnp:rootdevice", root_usn}}},
        {UDN, {{UDN, UDN}, {UDN, UDN}, {UDN, UDN}}},
        {basic, {{basic, usn(basic)}}},
        {CMS, {{CMS, usn(CMS)}}},
        {"urn:schemas-upnp-org:service:", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(targets(answers(search(c.st))), c.expected) << "ST: " << c.st;
}

TEST_F(SsdpServer, SearchesFailingARuleAreNotAnswered) {
    // Port 0 means the searcher's own port. upnp:rootdevice draws a single message, so answers is
    // 0 or 1.
    struct {
        std::string text;
        uint16_t port;
        size_t answers;
    } cases[] = {
        {search("upnp:rootdevice", "1"), 0, 1},
        {search("upnp:rootdevice", "120"), 0, 1},
        {search("upnp:rootdevice", " 5"), 0, 1},
        {search("upnp:rootdevice", "2147483647"), 0, 1},
        {search("upnp:rootdevice", "0"), 0, 0},
        {search("upnp:rootdevice", "-1"), 0, 0},
        {search("upnp:rootdevice", "2147483648"), 0, 0},
        {search("upnp:rootdevice", "4294967295"), 0, 0},
        {search("upnp:rootdevice", "abc"), 0, 0},
        {search("upnp:rootdevice", "3x"), 0, 0},
        {search("upnp:rootdevice", ""), 0, 0},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: "
         "upnp:rootdevice\r\n\r\n",
         0, 0},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n", 0, 0},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: ssdp:discover\r\nMX: 1\r\nST: "
         "upnp:rootdevice\r\n\r\n",
         0, 0},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n", 0,
         0},
        {"M-SEARCH * HTTP/1.0\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: "
         "upnp:rootdevice\r\n\r\n",
         0, 0},
        {"M-SEARCH * HTTP/2.0\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: "
         "upnp:rootdevice\r\n\r\n",
         0, 1},
        {search("upnp:rootdevice"), 1900, 0},
        {search("upnp:rootdevice"), 1024, 0},
        {search("upnp:rootdevice"), 1025, 1},
    };
    // Most cases go through the searcher. Those with a source port of their own need a socket on
    // that port to see whether an answer comes: 1900 and 1024 get none, 1025 does.
    for (const auto& c : cases) {
        size_t got;
        if (c.port == 0) {
            got = answers(c.text).size();
        } else {
            // Answers go to the searcher's port: listen there.
            dlna_inet_addr from{};
            dlna_inet_aton("127.0.0.1", &from);
            // The group member holds 1900 as well; an answer could reach
            // either socket.
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            int one = 1;
            // Port 1900 is already held by the group member, so the bind works only with both
            // options set on this socket too.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(c.port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.port;
            // Called without the lock, which is possible because this test never starts the loop.
            ssdp_server_packet_parse(record(), c.text.c_str(), static_cast<int32_t>(c.text.size() + 1), &from,
                                     c.port);
            char buf[4096];
            got = 0;
            while (recv(fd, buf, sizeof buf, 0) > 0) ++got;
            close(fd);
            // Adds what landed on the group member's socket, so an answer to port 1900 is counted
            // whichever socket got it.
            got += announcements().size();
        }
        EXPECT_EQ(got, c.answers) << c.text << " from port " << c.port;
    }
}

// A client that the access profile keeps out gets no answer to its search;
// the next one the profile admits does.
TEST_F(SsdpServer, SearchesOfClientsNotAdmittedAreNotAnswered) {
    // Static because admits is a plain function pointer, whose lambda cannot capture. It is set
    // before each search, as a static keeps its value when the test is repeated.
    static bool admit;
    device_->upnp.admits = [](void*, const dlna_inet_addr*) { return admit ? 1 : 0; };
    admit = false;
    EXPECT_EQ(answers(search("upnp:rootdevice")).size(), 0u);
    admit = true;
    // The same search from the same address is answered, so the earlier refusal left nothing
    // behind.
    EXPECT_EQ(answers(search("upnp:rootdevice")).size(), 1u);
}

TEST_F(SsdpServer, UnicastSearchToTheDevicesOwnAddressIsAnswered) {
    // The HOST of a unicast search names the device (127.0.0.1 here) and port
    // 1900; it needs no MX. Another host, another port: not answered.
    const std::string tail = "MAN: \"ssdp:discover\"\r\nST: upnp:rootdevice\r\n\r\n";
    struct {
        std::string host;
        std::string mx;
        size_t answers;
    } cases[] = {
        {"127.0.0.1:1900", "", 1}, {"127.0.0.1", "", 1},      {"127.0.0.1:1900", "MX: 1\r\n", 1},
        {"127.0.0.1:1901", "", 0}, {"127.0.0.2:1900", "", 0}, {"10.0.0.1:1900", "", 0},
        {"127.0.0.1:", "", 0},     {"localhost:1900", "", 0}, {"239.255.255.250:1900", "", 0},
    };
    // The host must be the address itself, alone or with :1900. An empty port after the colon and
    // the name localhost are both refused. The group address fails here because a search addressed
    // to the group does need MX.
    for (const auto& c : cases) {
        std::string text = "M-SEARCH * HTTP/1.1\r\nHOST: " + c.host + "\r\n" + c.mx + tail;
        EXPECT_EQ(answers(text).size(), c.answers) << c.host << " " << c.mx;
    }
}

TEST_F(SsdpServer, AnswersPerSourceAndSecondAreLimited) {
    // Searches keep being answered at once, up to the budget of the source
    // within one second; other sources keep theirs. Rounds that straddle a
    // second are tried again.
    dlna_inet_addr other{};
    dlna_inet_aton("127.0.0.2", &other);
    bool checked = false;
    for (int round = 0; round < 3 && !checked; ++round) {
        // Budgets count per second of the clock. The second is noted before the first search and
        // compared after the last, and a round that crossed into the next one is thrown away.
        time_t start = time(nullptr);
        size_t from_one = 0;
        // Twenty searches ask for 100 messages, and the budget of 40 lets the first 8 sets through
        // whole.
        for (int i = 0; i < 20; ++i) from_one += answers(search("ssdp:all")).size();
        // A second port of the same address shares the address's budget.
        size_t same_address = answers(search("ssdp:all"), static_cast<uint16_t>(searcher_->port + 1)).size();
        dlnaProgressLockPeer(loop_);
        // Nothing here listens on port 40000, so the answers to the second source are measured by
        // the growth of the server's counter, read under the lock.
        int before = server_->answers_total;
        std::string text = search("ssdp:all");
        ssdp_server_packet_parse(record(), text.c_str(), static_cast<int32_t>(text.size() + 1), &other,
                                 40000);
        int to_other = server_->answers_total - before;
        dlnaProgressUnlockPeer(loop_);
        if (time(nullptr) != start) continue;
        checked = true;
        EXPECT_EQ(from_one, static_cast<size_t>(SSDP_ANSWERS_PER_SOURCE));  // 8 full answer sets of 5
        EXPECT_EQ(same_address, 0u);
        // A full set: the spent budget of the first address does not touch the second.
        EXPECT_EQ(to_other, 5);
    }
    EXPECT_TRUE(checked) << "every round straddled a second";
}

TEST_F(SsdpServer, AnswersToAllSourcesTogetherAreLimited) {
    // Spoofed sources, each with a budget of its own, still get no more than
    // the total within one second.
    bool checked = false;
    for (int round = 0; round < 3 && !checked; ++round) {
        dlnaProgressLockPeer(loop_);
        // Clears the total and each source's budget, so that every round starts with the full
        // allowance.
        server_->answers_total = 0;
        server_->answers_second = 0;
        for (ssdp_answer_budget& b : server_->answer_budgets) b = {};
        time_t start = time(nullptr);
        std::string text = search("ssdp:all");
        // 200 sources at 5 messages each ask for 1000. Each source stays far below its own 40, so
        // it is the total of 400 that stops them, after 80 sets.
        for (int i = 0; i < 200; ++i) {
            dlna_inet_addr from{};
            dlna_inet_aton(("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)).c_str(),
                           &from);
            ssdp_server_packet_parse(record(), text.c_str(), static_cast<int32_t>(text.size() + 1), &from,
                                     40000);
        }
        // Taken from the server's counter, since the answers go to port 40000 at 200 addresses.
        int total = server_->answers_total;
        dlnaProgressUnlockPeer(loop_);
        if (time(nullptr) != start) continue;
        checked = true;
        EXPECT_EQ(total, SSDP_ANSWERS_TOTAL);  // 80 full sets of 5 out of 200
    }
    EXPECT_TRUE(checked) << "every round straddled a second";
}

// Has the signature of a log sink; arg is the vector to append to.
void collect(int, const char*, const char* text, void* arg) {
    static_cast<std::vector<std::string>*>(arg)->push_back(text);
}

TEST_F(SsdpServer, BadDatagramsAreDroppedAndTheNextSearchIsAnswered) {
    // Each datagram with the line it is dropped with (none: silently).
    const std::vector<std::pair<std::string, std::vector<std::string>>> bad = {
        {"", {"[SSDP] packet length is smaller than 4"}},
        {"M-S", {"[SSDP] packet length is smaller than 4"}},
        {"\x01\x02\x03\x04\x05", {"[SSDP] HTTP parse error 5"}},
        {"GARBAGE\r\n\r\n", {"[SSDP] HTTP parse error 5"}},
        {"M-SEARCH * HTTP/1.1\r\nHOST 239.255.255.250\r\n", {"[SSDP] HTTP parse error 3"}},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: "
         "ssdp:all\r\n",
         {"[SSDP] HTTP parse error 3"}},
        {std::string(SSDP_PACKET_MAX, 'M'), {"[SSDP] HTTP parse error 3"}},
        {"m-search * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", {"[SSDP] method is incorrect 0"}},
        {"HTTP/1.1 200\r\n\r\n", {"[SSDP] method is incorrect 0"}},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 10.0.0.1:1900\r\n\r\n",
         {"[SSDP] SSDP message invalid port", "[SSDP] invalid SSDP message"}},
        // Without HOST every header is logged first.
        {"M-SEARCH * HTTP/1.1\r\nMX: 1\r\nX-Other: v\r\n\r\n",
         {"[SSDP] SSDP message id 26 ", "[SSDP] SSDP message name (null) ", "[SSDP] SSDP message value 1 ",
          "[SSDP] SSDP message id -1 ", "[SSDP] SSDP message name X-Other ", "[SSDP] SSDP message value v ",
          "[SSDP] SSDP message invalid host 21 ", "[SSDP] invalid SSDP message"}},
        // Another device's announcement and a reply to a search of our own.
        {"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
         "USN: uuid:other::upnp:rootdevice\r\nLOCATION: http://127.0.0.1:1/d.xml\r\n\r\n",
         {}},
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:other::upnp:rootdevice\r\n\r\n", {}},
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
             std::string(2000, 'u') + "\r\n\r\n",
         {}},
    };
    std::vector<std::string> lines;
    for (const auto& [datagram, expected] : bad) {
        lines.clear();
        // The sink is in place for this one datagram and taken away before the comparison, so no
        // later message is added to lines.
        dlna_log_set_sink(collect, &lines);
        EXPECT_TRUE(answers(datagram).empty()) << datagram;
        dlna_log_set_sink(nullptr, nullptr);
        EXPECT_EQ(lines, expected) << datagram;
    }
    // Sends the whole table again 50 times, to show that bad input does not pile up in the server:
    // no client record remains and the next search gets its answer.
    for (int round = 0; round < 50; ++round)
        for (const auto& b : bad) answers(b.first);
    EXPECT_EQ(record()->clients.count, 0);
    EXPECT_EQ(answers(search("upnp:rootdevice")).size(), 1u);
}

TEST_F(SsdpServer, DeviceMessagesAreSentAllOrNoneWhenMemoryRunsOut) {
    ssdp_server_if* r = record();
    dlna_inet_addr to{};
    dlna_inet_aton("127.0.0.1", &to);
    // Moves the point of failure through the sending, from the first allocation on, so that
    // different messages of the set are hit.
    for (int32_t n = 0; n < 8; ++n) {
        dlna_memory_fail_after(n);
        // Calls the sender directly because its result matters here; the packet path does not hand
        // it to the test.
        int result = ssdp_advertise(r, SSDP_MODE_SEARCH, SSDP_TYPE_ALL, &to, searcher_->port, "", "", "");
        // Switches the failures off before the messages are collected and checked.
        dlna_memory_fail_after(-1);
        auto sent = targets(searcher_->drain());
        size_t devices = 0;
        // Counts the messages whose target does not begin as a service type. For this description
        // those are the root, the UDN and the device type.
        for (const auto& t : sent) devices += t.first.rfind("urn:schemas-upnp-org:service:", 0) != 0;
        // The three device messages go out together or not at all, while a service message can be
        // missing by itself.
        EXPECT_TRUE(devices == 0 || devices == 3) << n;
        // Success means all five were sent. One missing message is enough for DLNA_ERR_NOMEM.
        EXPECT_EQ(result, sent.size() == 5 ? 0 : DLNA_ERR_NOMEM) << n;
    }
    EXPECT_EQ(answers(search("ssdp:all")).size(), 5u);
}

TEST_F(SsdpServer, FailedAnswerKeepsTheSocketForLaterSearches) {
    // The namespace has only the loopback interface, so there is no route to this address and the
    // sends fail.
    dlna_inet_addr unreachable{};
    dlna_inet_aton("10.99.0.1", &unreachable);
    std::string text = search("ssdp:all");
    ssdp_server_packet_parse(record(), text.c_str(), static_cast<int32_t>(text.size() + 1), &unreachable,
                             5000);
    // Has to be checked before answers(): record() would open a new socket if this one had been
    // closed, and hide the loss.
    EXPECT_GE(server_->sock, 0);
    EXPECT_EQ(answers(search("ssdp:all")).size(), 5u);
}

TEST_F(SsdpServer, InterfaceStartAnnouncesByebyeThenAliveAndStopWithdraws) {
    // The server has to be started before an interface is. The opposite order is refused with
    // SSDP_ERR_NOT_READY.
    ASSERT_EQ(ssdp_server_start(server_), 0);
    ASSERT_EQ(ssdp_server_if_start(server_, &device_->ifp), 0);
    ASSERT_NE(device_->ifp.ssdp, nullptr);
    EXPECT_EQ(std::string(device_->ifp.ssdp->location), LOCATION);
    auto sent = announcements();
    // Five byebyes and five alives, each set in the order listed below. The byebyes come first to
    // withdraw whatever listeners still hold from an earlier run.
    ASSERT_EQ(sent.size(), 10u);
    const std::vector<std::string> order = {"upnp:rootdevice", UDN, MS, CDS, CMS};
    // i < 5 picks the set and i % 5 the place within it: message 7 is the third alive, for the
    // MediaServer type.
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(header(sent[i], "NTS"), i < 5 ? "ssdp:byebye" : "ssdp:alive") << i;
        EXPECT_EQ(header(sent[i], "NT"), order[i % 5]) << i;
        EXPECT_EQ(header(sent[i], "LOCATION"), LOCATION);
    }

    ASSERT_EQ(ssdp_server_if_stop(server_, &device_->ifp), 0);
    // Stopping also takes the record off the interface, so a second stop finds none.
    EXPECT_EQ(device_->ifp.ssdp, nullptr);
    sent = announcements();
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& m : sent) EXPECT_EQ(header(m, "NTS"), "ssdp:byebye");
    // Stopping an interface without a record does nothing.
    EXPECT_EQ(ssdp_server_if_stop(server_, &device_->ifp), 0);
    EXPECT_TRUE(announcements().empty());
}

TEST_F(SsdpServer, PrimaryInterfaceIsTheFirstRunningNonLoopbackWithALocation) {
    // The interface runs, but it has no record with a location until record() makes one.
    EXPECT_EQ(ssdp_server_if_primary_interface(server_), nullptr);
    ssdp_server_if* r = record();
    EXPECT_EQ(ssdp_server_if_primary_interface(server_), r);
    // The test interface is named "lo" but does not carry the loopback flag; it is set here to see
    // the interface passed over.
    device_->ifp.flags |= UPNP_IF_LOOPBACK;
    EXPECT_EQ(ssdp_server_if_primary_interface(server_), nullptr);
    // Clears the loopback flag together with the running flag, so that the missing running flag is
    // the one reason left.
    device_->ifp.flags &= ~(UPNP_IF_LOOPBACK | UPNP_IF_UPNP_RUNNING);
    EXPECT_EQ(ssdp_server_if_primary_interface(server_), nullptr);
}

TEST_F(SsdpServer, InterfaceWithoutAddressOrSocketIsNotReady) {
    // primary_address returns the head of this list, which is null once the list is empty.
    device_->ifp.addresses.remove(&device_->address);
    ASSERT_EQ(ssdp_server_start(server_), 0);
    EXPECT_EQ(ssdp_server_if_start(server_, &device_->ifp), SSDP_ERR_NOT_READY);
    // The address is put back, so the second refusal comes from the stopped server, which has no
    // socket.
    device_->ifp.addresses.append(&device_->address);
    ssdp_server_stop(server_);
    EXPECT_EQ(ssdp_server_if_start(server_, &device_->ifp), SSDP_ERR_NOT_READY);
    EXPECT_EQ(device_->ifp.ssdp, nullptr);
    EXPECT_TRUE(announcements().empty());
}

// Seconds until a pending timer is due.
double due_in(const event_entry* timer) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(timer->due.sec) + timer->due.usec / 1e6 - (now.tv_sec + now.tv_nsec / 1e9);
}

TEST_F(SsdpServer, BurstsSendTheAliveSetFourTimesAndRefreshBeforeExpiry) {
    ASSERT_EQ(ssdp_server_start(server_), 0);
    ASSERT_NE(server_->timer.entry, nullptr);
    // The first burst is timed at the server's start, about 3 seconds ahead, whether or not an
    // interface is up.
    EXPECT_NEAR(due_in(server_->timer.entry), 3.0, 0.5);
    ASSERT_EQ(ssdp_server_if_start(server_, &device_->ifp), 0);
    // Takes the messages of the interface start off the socket before the loop runs, so that what
    // arrives later belongs to the burst.
    ASSERT_EQ(announcements().size(), 10u);

    start_loop();
    // The repetitions of a burst are 200 ms apart: once armed, the burst
    // timer is never due later than that.
    auto gap_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gap_seen = false;
    while (!gap_seen && std::chrono::steady_clock::now() < gap_deadline) {
        dlnaProgressLockPeer(loop_);
        // The entry exists only while a repetition is pending, so it is looked for every
        // millisecond, and each look and the reading of due happen under the lock.
        if (server_->notify_timer.entry) {
            gap_seen = true;
            double due = due_in(server_->notify_timer.entry);
            // 200 ms and one more for rounding.
            EXPECT_LE(due, 0.201);
        }
        dlnaProgressUnlockPeer(loop_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(gap_seen);
    std::vector<std::string> burst;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Four repetitions of the five alive messages make 20. They are gathered as they come, for at
    // most 30 seconds.
    while (burst.size() < 20 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{group_->fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
            for (auto& m : announcements()) burst.push_back(std::move(m));
    }
    ASSERT_EQ(burst.size(), 20u);
    for (size_t i = 0; i < burst.size(); ++i) EXPECT_EQ(header(burst[i], "NTS"), "ssdp:alive") << i;

    // The burst ends by itself; the refresh comes max-age/2 - max-age/60
    // seconds after the burst began.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The last repetition has been received, but its timer may still be armed. The lock is let go
    // during the sleep so that the loop can finish the burst.
    for (;;) {
        dlnaProgressLockPeer(loop_);
        bool ended = server_->notify_timer.entry == nullptr;
        dlnaProgressUnlockPeer(loop_);
        if (ended || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Held through the checks and the change of max-age, so that the loop cannot run or move a
    // timer between a call and the look at its result.
    dlnaProgressLockPeer(loop_);
    EXPECT_EQ(server_->notify_timer.entry, nullptr);
    EXPECT_EQ(server_->notify_count, 0);
    EXPECT_EQ(server_->started, 1);
    ASSERT_NE(server_->timer.entry, nullptr);
    // 1800 / 2 - 1800 / 60 = 900 - 30 = 870. The margin of 2 seconds covers the time since the
    // burst began.
    EXPECT_NEAR(due_in(server_->timer.entry), 870.0, 2.0);

    // A new max-age re-arms the refresh and sends nothing at once.
    EXPECT_EQ(ssdp_server_max_age_set(server_, 120), 0);
    ASSERT_NE(server_->timer.entry, nullptr);
    // 120 / 2 - 120 / 60 = 60 - 2 = 58.
    EXPECT_NEAR(due_in(server_->timer.entry), 58.0, 0.5);
    dlnaProgressUnlockPeer(loop_);
    EXPECT_TRUE(announcements().empty());
    auto reply = answers(search("upnp:rootdevice"));
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(header(reply[0], "CACHE-CONTROL"), "max-age=120");

    dlnaProgressLockPeer(loop_);
    EXPECT_EQ(ssdp_server_max_age_unset(server_), 0);
    EXPECT_EQ(server_->max_age, SSDP_MAX_AGE_DEFAULT);
    // Back at the default the refresh is armed anew with 870 seconds, counted from this call,
    // hence the smaller margin.
    EXPECT_NEAR(due_in(server_->timer.entry), 870.0, 0.5);
    dlnaProgressUnlockPeer(loop_);
}

TEST_F(SsdpServer, MaxAgeOnAStoppedServerArmsNothing) {
    // The value is accepted on a stopped server, but no timer may be armed.
    EXPECT_EQ(ssdp_server_max_age_set(server_, 300), 0);
    EXPECT_EQ(server_->timer.entry, nullptr);
    ASSERT_EQ(ssdp_server_start(server_), 0);
    // Set by hand to the value it has after a first burst, because the loop does not run in this
    // test.
    server_->started = 1;
    // The shortest refresh period is one second, not zero.
    EXPECT_EQ(ssdp_server_max_age_set(server_, 1), 0);
    ASSERT_NE(server_->timer.entry, nullptr);
    EXPECT_NEAR(due_in(server_->timer.entry), 1.0, 0.5);
    ssdp_server_stop(server_);
    // Stopping disarms the refresh, and the max-age set after it must not bring it back.
    EXPECT_EQ(server_->timer.entry, nullptr);
    EXPECT_EQ(ssdp_server_max_age_set(server_, 1800), 0);
    EXPECT_EQ(server_->timer.entry, nullptr);
}

using SsdpServerDeathTest = SsdpServer;

TEST_F(SsdpServerDeathTest, StartingOrFreeingARunningServerIsAPreconditionViolation) {
    ASSERT_EQ(ssdp_server_start(server_), 0);
    // The call dies in a child process, so the server here is still running for the second check
    // and is stopped by TearDown.
    EXPECT_DEATH(ssdp_server_start(server_), "api=ssdp_server_start");
    EXPECT_DEATH(ssdp_server_free(server_), "api=ssdp_server_free");
}

TEST_F(SsdpServer, SearchesArriveThroughTheGroupAndTheUnicastSocket) {
    ASSERT_EQ(ssdp_server_start(server_), 0);
    ASSERT_EQ(ssdp_server_if_start(server_, &device_->ifp), 0);
    // Empties the group socket of the start's messages.
    announcements();
    start_loop();
    // 0xEFFFFFFA is 239.255.255.250. The answers come to the searcher by unicast, so bursts sent
    // to the group do not mix with them.
    searcher_->send_to(search("ssdp:all"), 0xEFFFFFFA, 1900);
    auto via_group = searcher_->wait_for(5);
    EXPECT_EQ(via_group.size(), 5u);
    // Reaches the server's second socket, on the device's port. The HOST line still names the
    // group, and the search is answered all the same.
    searcher_->send_to(search("upnp:rootdevice"), INADDR_LOOPBACK, HTTP_PORT);
    auto via_unicast = searcher_->wait_for(1);
    ASSERT_EQ(via_unicast.size(), 1u);
    EXPECT_EQ(header(via_unicast[0], "ST"), "upnp:rootdevice");
}

TEST_F(SsdpServer, RestartAfterStopAnnouncesAgain) {
    // The second round must behave exactly as the first, which shows that stopping leaves no
    // socket or record that would hinder a new start.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ssdp_server_start(server_), 0) << round;
        ASSERT_EQ(ssdp_server_if_start(server_, &device_->ifp), 0);
        EXPECT_EQ(announcements().size(), 10u);
        // The interface is stopped while the server still has its socket, since its five byebyes
        // go out through it.
        ASSERT_EQ(ssdp_server_if_stop(server_, &device_->ifp), 0);
        EXPECT_EQ(announcements().size(), 5u);
        ASSERT_EQ(ssdp_server_stop(server_), 0);
        // Both descriptors go back to -1, not merely closed, so that a stale number is never used
        // again.
        EXPECT_EQ(server_->sock, -1);
        EXPECT_EQ(server_->ssdp->sock, -1);
    }
}

}  // namespace
