/*
 * Runs the interface scanner against real veth links in a private network namespace and compares
 * the reports it makes to its callback. Each report becomes one line of text, so a test can check
 * content and order in one comparison. The Scanner tests pass no loop and read the reports
 * directly after start and stop; ScannerChanges passes a loop, whose worker reports later, so it
 * collects them under a mutex. In both, the scanner must be started from a thread inside the
 * namespace, or it would see the machine's own interfaces.
 */
#include "peer/netif_iphelper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer/log_peer.h"
#include "peer/progress_peer.h"
#include "tests/peer/netns_fixture.h"

namespace {

// One report, flattened to text for comparison.
std::string describe(int kind, const void* record) {
    char buf[128];
    // The kind tells which struct record points to, so it is tested before the cast. It is also
    // the first digit of each expected line: 0 and 1 for an interface added and deleted, 2 and 3
    // for an address.
    if (kind == NETIF_IF_ADDED || kind == NETIF_IF_DELETED) {
        auto* r = static_cast<const netif_if*>(record);
        const uint8_t* m = r->hw_address;
        std::snprintf(buf, sizeof buf, "%d if %u %s %s %u %02x:%02x:%02x:%02x:%02x:%02x", kind, r->index,
                      r->name, r->description, r->flags, m[0], m[1], m[2], m[3], m[4], m[5]);
    } else {
        auto* r = static_cast<const netif_address*>(record);
        const uint8_t* b = r->address.bytes;
        std::snprintf(buf, sizeof buf, "%d addr %u %u %u.%u.%u.%u/%u", kind, r->index, r->address.type, b[0],
                      b[1], b[2], b[3], r->prefix);
    }
    return buf;
}

// Turns the record into text during the call, so the pointer is not kept. It takes no lock:
// start() joins the thread that reports before the test reads the list.
int keep(int kind, void* context, const void* record) {
    static_cast<std::vector<std::string>*>(context)->push_back(describe(kind, record));
    return 0;
}

void keep_line(int, const char*, const char* text, void* arg) {
    static_cast<std::vector<std::string>*>(arg)->push_back(text);
}

// One namespace and one scanner without a loop for each test. The scanner holds a pointer to
// reports and may still write to it while being freed, so TearDown frees it before the members go.
class Scanner : public testing::Test {
protected:
    void SetUp() override {
        // On a skip or failure this returns from SetUp with netif still null; gtest calls TearDown
        // all the same, hence the check there.
        NETNS_CREATE_OR_SKIP(ns);
        // No IPv6 chatter even inside the namespace.
        ns.exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ASSERT_TRUE(ns.ip("link set lo up"));
        netif = dlnaNetifAllocPeer(nullptr, keep, &reports);
        ASSERT_NE(nullptr, netif);
    }
    void TearDown() override {
        if (netif) dlnaNetifFreePeer(netif);
    }
    // A veth pair whose first end gets the address and hardware address given.
    void link(const std::string& name, const std::string& peer, const std::string& addr,
              const std::string& mac, bool up) {
        ASSERT_TRUE(ns.ip("link add " + name + " type veth peer name " + peer));
        ASSERT_TRUE(ns.ip("link set " + name + " address " + mac));
        ASSERT_TRUE(ns.ip("addr add " + addr + " dev " + name));
        if (up) {
            // A veth end has carrier only while its peer is up, so the peer goes first and the
            // named end is usable as soon as it comes up.
            ASSERT_TRUE(ns.ip("link set " + peer + " up"));
            ASSERT_TRUE(ns.ip("link set " + name + " up"));
        }
    }
    void start() {
        ASSERT_TRUE(ns.run_inside([&] { EXPECT_EQ(0, dlnaNetifStartPeer(netif)); }));
    }

    test_netns ns;
    dlna_netif* netif = nullptr;
    std::vector<std::string> reports;
};

TEST_F(Scanner, OnlyLoopbackYieldsNothing) {
    start();
    EXPECT_EQ(std::vector<std::string>{}, reports);
    // Nothing was reported as added, so the stop must not report a deletion.
    EXPECT_EQ(0, dlnaNetifStopPeer(netif));
    EXPECT_EQ(std::vector<std::string>{}, reports);
}

TEST_F(Scanner, ReportsUsableInterfacesInOrderAndDeletesAddressesFirst) {
    // Gives 0 to 249, which fits an address byte: process 1007 yields 7 and thus 10.90.7.1.
    std::string s = std::to_string(getpid() % 250);
    link("enx0123456789ab", "p0", "10.90." + s + ".1/24", "02:00:00:00:00:a1", true);
    // Created between the two usable links, to show that a skipped interface uses up no index: wl1
    // still gets 1.
    link("down0", "p2", "10.92." + s + ".1/24", "02:00:00:00:00:a3", false);
    link("wl1", "p1", "10.91." + s + ".1/20", "02:00:00:00:00:a2", true);
    std::vector<std::string> log;
    dlna_log_set_sink(keep_line, &log);
    start();
    dlna_log_set_sink(nullptr, nullptr);
    struct {
        const char* name;
        uint32_t address;
        const char* mac;
    } scanned[] = {{"enx0123456789ab", 0x0a5a0001u, "02 00 00 00 00 a1"},
                   {"wl1", 0x0a5b0001u, "02 00 00 00 00 a2"}};
    std::vector<std::string> lines{"netif patch is enabled"};
    for (const auto& d : scanned) {
        // The address as stored: network order read as a number.
        char addr[16];
        // Puts s into the third byte of the address. With s = 7, 0x0a5a0001 becomes 0x0a5a0701,
        // and on a little-endian machine htonl makes that print as 01075a0a.
        std::snprintf(addr, sizeof addr, "%08x", htonl(d.address | std::stoul(s) << 8));
        // Each device takes four log lines, the first of them empty; the trailing spaces are part
        // of the text compared.
        lines.insert(lines.end(),
                     {"", std::string("device : ") + d.name + " ", std::string("addr : ") + addr + " ",
                      std::string("mac addr : ") + d.mac + " "});
    }
    EXPECT_EQ(lines, log);
    // Names are whole up to the system's limit of 15 characters; the down
    // interface is skipped; each address carries its interface's prefix length.
    std::vector<std::string> added{
        "0 if 0 enx0123456789ab network 3 02:00:00:00:00:a1",
        "0 if 1 wl1 network 3 02:00:00:00:00:a2",
        "2 addr 0 0 10.90." + s + ".1/24",
        "2 addr 1 0 10.91." + s + ".1/20",
    };
    EXPECT_EQ(added, reports);
    reports.clear();
    EXPECT_EQ(0, dlnaNetifStopPeer(netif));
    std::vector<std::string> deleted{
        "3 addr 0 0 10.90." + s + ".1/24",
        "3 addr 1 0 10.91." + s + ".1/20",
        "1 if 0 enx0123456789ab network 3 02:00:00:00:00:a1",
        "1 if 1 wl1 network 3 02:00:00:00:00:a2",
    };
    EXPECT_EQ(deleted, reports);
    reports.clear();
    // The stop has already reported the deletions, so the free must add none. The pointer is
    // cleared to keep TearDown from freeing it again.
    dlnaNetifFreePeer(netif);
    netif = nullptr;
    EXPECT_EQ(std::vector<std::string>{}, reports);
}

TEST_F(Scanner, FreeWithoutStopReportsDeletions) {
    link("eth0", "p0", "10.90." + std::to_string(getpid() % 250) + ".1/24", "02:00:00:00:00:b1", true);
    start();
    // The size is asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(2u, reports.size());
    reports.clear();
    dlnaNetifFreePeer(netif);
    netif = nullptr;
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ('3', reports[0][0]);
    EXPECT_EQ('1', reports[1][0]);
}

// Reports that arrive on the loop's worker thread.
struct shared_reports {
    std::mutex mutex;
    std::vector<std::string> lines;

    static int keep(int kind, void* context, const void* record) {
        auto* self = static_cast<shared_reports*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(describe(kind, record));
        return 0;
    }
    // The reports once count of them are there (or what came in the time
    // given), and forgets them.
    std::vector<std::string> take(size_t count, int wait_ms = 5000) {
        // Polls every 10 ms, so 5000 gives 500 rounds and 300 gives 30. On a timeout the
        // incomplete list is returned, and the caller's comparison shows what is absent.
        for (int i = 0; i < wait_ms / 10; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (lines.size() >= count) break;
            }
            // Sleeps after the inner block has released the mutex, so the worker can add its
            // reports meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(lines, {});
    }
};

TEST(ScannerChanges, FollowsLinksAndAddressesAsTheyComeAndGo) {
    test_netns ns;
    NETNS_CREATE_OR_SKIP(ns);
    ns.exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    ASSERT_TRUE(ns.ip("link set lo up"));
    event_manager* loop = dlnaProgressAllocPeer();
    ASSERT_NE(loop, nullptr);
    shared_reports got;
    dlna_netif* netif = dlnaNetifAllocPeer(loop, shared_reports::keep, &got);
    ASSERT_NE(netif, nullptr);
    // Only the start runs inside the namespace. The worker is started afterwards from the test
    // thread, outside it, and must still follow the changes made inside.
    ASSERT_TRUE(ns.run_inside([&] {
        progress_lock lock(loop);
        dlnaNetifStartPeer(netif);
    }));
    dlnaProgressStartPeer(loop);
    const std::string s = std::to_string(getpid() % 250);
    // Expecting nothing costs the full wait, hence the short 300 ms here and after the stop.
    EXPECT_EQ(got.take(1, 300), std::vector<std::string>{});  // only loopback: nothing yet

    // An interface that comes up later is reported with its address.
    ASSERT_TRUE(ns.ip("link add eth0 type veth peer name p0"));
    ASSERT_TRUE(ns.ip("link set eth0 address 02:00:00:00:00:c1"));
    ASSERT_TRUE(ns.ip("addr add 10.90." + s + ".2/24 dev eth0"));
    ASSERT_TRUE(ns.ip("link set p0 up"));
    ASSERT_TRUE(ns.ip("link set eth0 up"));
    EXPECT_EQ(got.take(2), (std::vector<std::string>{"0 if 0 eth0 network 3 02:00:00:00:00:c1",
                                                     "2 addr 0 0 10.90." + s + ".2/24"}));
    // Renumbering: the new address comes, then the old one goes.
    ASSERT_TRUE(ns.ip("addr add 10.91." + s + ".2/24 dev eth0"));
    // An unexpected extra report would not go unnoticed: if it came after this take, it would turn
    // up in the next one.
    EXPECT_EQ(got.take(1), std::vector<std::string>{"2 addr 0 0 10.91." + s + ".2/24"});
    ASSERT_TRUE(ns.ip("addr del 10.90." + s + ".2/24 dev eth0"));
    EXPECT_EQ(got.take(1), std::vector<std::string>{"3 addr 0 0 10.90." + s + ".2/24"});
    // Down, the interface goes with its address; up again it keeps its index,
    // and a second interface takes the next one.
    ASSERT_TRUE(ns.ip("link set eth0 down"));
    EXPECT_EQ(got.take(2), (std::vector<std::string>{"3 addr 0 0 10.91." + s + ".2/24",
                                                     "1 if 0 eth0 network 3 02:00:00:00:00:c1"}));
    ASSERT_TRUE(ns.ip("link add eth1 type veth peer name p1"));
    ASSERT_TRUE(ns.ip("link set eth1 address 02:00:00:00:00:c2"));
    ASSERT_TRUE(ns.ip("addr add 10.92." + s + ".2/24 dev eth1"));
    ASSERT_TRUE(ns.ip("link set p1 up"));
    ASSERT_TRUE(ns.ip("link set eth1 up"));
    // eth0 is down but its index 0 stays taken, so eth1 gets 1.
    EXPECT_EQ(got.take(2), (std::vector<std::string>{"0 if 1 eth1 network 3 02:00:00:00:00:c2",
                                                     "2 addr 1 0 10.92." + s + ".2/24"}));
    ASSERT_TRUE(ns.ip("link set eth0 up"));
    // Linux keeps IPv4 addresses on a link that goes down, so the one left after the renumbering
    // is reported again.
    EXPECT_EQ(got.take(2), (std::vector<std::string>{"0 if 0 eth0 network 3 02:00:00:00:00:c1",
                                                     "2 addr 0 0 10.91." + s + ".2/24"}));

    // After the stop no change is followed.
    {
        progress_lock lock(loop);
        dlnaNetifStopPeer(netif);
    }
    // Two interfaces with one address each make four deletions. They are taken here so that the
    // next check sees only what comes after the stop.
    EXPECT_EQ(got.take(4).size(), 4u);
    ASSERT_TRUE(ns.ip("addr add 10.93." + s + ".2/24 dev eth1"));
    EXPECT_EQ(got.take(1, 300), std::vector<std::string>{});
    // The worker ends first so that nothing runs during the frees, and the scanner is freed before
    // the loop it was given.
    dlnaProgressStopPeer(loop);
    dlnaNetifFreePeer(netif);
    dlnaProgressFreePeer(loop);
}

TEST(ScannerPrefix, LeadingOneBitsOfTheMask) {
    struct {
        uint8_t mask[4];
        uint8_t prefix;
    } cases[] = {
        {{0, 0, 0, 0}, 0},          {{255, 0, 0, 0}, 8},        {{255, 255, 240, 0}, 20},
        {{255, 255, 255, 254}, 31}, {{255, 255, 255, 255}, 32}, {{255, 0, 255, 0}, 8},
    };
    for (auto& c : cases) EXPECT_EQ(c.prefix, pal_iphelper_prefix(c.mask)) << int(c.prefix);
}

}  // namespace
