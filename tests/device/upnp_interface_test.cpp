/*
 * Tests the manager that turns reports about network interfaces into a list of interfaces with
 * their addresses and calls back when something changes. Reports enter through upnp_netif_callback
 * on the test's thread and wait in manager->pending until the loop's worker handles them. The
 * fixture's report helper blocks until that queue is empty, so a test can read the recorded calls
 * and the lists straight afterwards. Further tests cover the lookups by address, destination and
 * socket, the prefix mask, and a manager freed while a report is still queued.
 */
#include "dlna/device/upnp_interface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peer/netif_iphelper.h"
#include "peer/progress_peer.h"
#include "peer/unique_fd.h"

namespace {

dlna_inet_addr ip(const char* text) {
    dlna_inet_addr a{};
    EXPECT_EQ(dlna_inet_aton(text, &a), 1) << text;
    return a;
}

// Returns a string, so that comparisons go by content and not by pointer.
std::string text(const dlna_inet_addr& a) { return dlna_inet_ntoa(a); }

// A manager on a running loop; the six callbacks write what they see into
// calls, in order.
class InterfaceManager : public testing::Test {
protected:
    event_manager* loop = nullptr;
    upnp_if_manager* manager = nullptr;
    std::vector<std::string> calls;
    // Gives the manager a non-null upnp_server pointer. It is only an int, so no server field may
    // be read through that pointer.
    int server_stand_in = 0;

    void SetUp() override {
        loop = dlnaProgressAllocPeer();
        ASSERT_TRUE(loop);
        dlnaProgressStartPeer(loop);
        manager = upnp_if_manager_alloc(loop, reinterpret_cast<upnp_server*>(&server_stand_in));
        ASSERT_TRUE(manager);
        // The callbacks below capture nothing and find the fixture only through self. Both self
        // and the callbacks must be set before the first report, because the worker, already
        // running, calls them from its own thread.
        self = this;
        manager->if_add = [](upnp_if_manager*, upnp_if* i) { return note("add", i); };
        manager->if_delete = [](upnp_if_manager*, upnp_if* i) { return note("delete", i); };
        manager->if_up = [](upnp_if_manager*, upnp_if* i) { return note("up", i); };
        manager->if_down = [](upnp_if_manager*, upnp_if* i) { return note("down", i); };
        manager->address_up = [](upnp_if_manager*, upnp_if_address* a) { return note("address_up", a); };
        manager->address_down = [](upnp_if_manager*, upnp_if_address* a) { return note("address_down", a); };
    }
    // The worker stops first, so it cannot touch the manager while that is freed. The loop goes
    // last, since the manager was created on it.
    void TearDown() override {
        dlnaProgressStopPeer(loop);
        upnp_if_manager_free(manager);
        dlnaProgressFreePeer(loop);
    }

    static InterfaceManager* self;
    // Runs on the worker's thread. Tests look at calls, or clear it, only between reports, when
    // report has already waited for the worker.
    static int note(const char* what, upnp_if* i) {
        self->calls.push_back(std::string(what) + " " + std::to_string(i->index));
        return 0;
    }
    static int note(const char* what, upnp_if_address* a) {
        self->calls.push_back(std::string(what) + " " + text(a->address));
        return 0;
    }

    // Reports as the scanner does, from this (the host's) thread, and waits
    // until the worker has processed them.
    void report(int kind, const void* record) {
        // Zero means the report was accepted, not yet that it was handled. A failed ASSERT leaves
        // only this helper, and the calling test goes on.
        ASSERT_EQ(upnp_netif_callback(kind, manager, record), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The worker changes pending too, so it is read under the loop's lock. The lock is
            // released before sleeping, or the worker could not get on with the queue.
            dlnaProgressLockPeer(loop);
            bool done = manager->pending.empty();
            dlnaProgressUnlockPeer(loop);
            if (done) return;
            // The limit makes a stuck worker a test failure instead of an endless wait.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Interfaces share one hardware address, 0 to 5, and tests tell them apart by index. The
    // record lives on this stack frame, which lasts until report has returned.
    void interface(int kind, uint32_t index, uint32_t flags, const char* name = "eth0") {
        netif_if r{index, const_cast<char*>(name), const_cast<char*>("network"), flags, {0, 1, 2, 3, 4, 5}};
        report(kind, &r);
    }
    // The prefix is part of an address record: a delete must give the same one as the add did, or
    // it removes nothing.
    void address(int kind, uint32_t index, const char* a, uint8_t prefix = 0) {
        netif_address r{index, ip(a), prefix};
        report(kind, &r);
    }
    // Walks the list without the lock and relies on report having waited for the worker. An
    // unknown index gives an empty list, just like an interface without addresses.
    std::vector<std::string> addresses(uint32_t index) {
        std::vector<std::string> out;
        upnp_if* i = upnp_if_lookup(manager, index);
        for (upnp_if_address* a = i ? i->addresses.head : nullptr; a; a = a->next)
            out.push_back(text(a->address));
        return out;
    }
    using list = std::vector<std::string>;
};
InterfaceManager* InterfaceManager::self = nullptr;

}  // namespace

TEST_F(InterfaceManager, InterfacesAreCreatedUpdatedAndDeleted) {
    interface(UPNP_NETIF_IF_ADD, 0, NETIF_FLAG_UP, "eth0");
    interface(UPNP_NETIF_IF_ADD, 1, 0, "eth1");
    // An interface first reported as up gets add and then up; eth1 has no up flag and gets only
    // add.
    EXPECT_EQ(calls, (list{"add 0", "up 0", "add 1"}));
    upnp_if* eth0 = upnp_if_lookup(manager, 0);
    ASSERT_TRUE(eth0);
    EXPECT_STREQ(eth0->name, "eth0");
    EXPECT_STREQ(eth0->description, "network");
    EXPECT_TRUE(eth0->is_up(eth0));
    EXPECT_FALSE(eth0->is_loopback(eth0));
    EXPECT_EQ(eth0->hw_address[5], 5);

    // A second add report updates; the UPnP bits stay as the core set them.
    calls.clear();
    // This bit shares the flags word with the reported ones, so an update that overwrote the whole
    // word would lose it.
    eth0->flags |= UPNP_IF_UPNP_UP;
    interface(UPNP_NETIF_IF_ADD, 0, 0);
    interface(UPNP_NETIF_IF_ADD, 0, 0);
    interface(UPNP_NETIF_IF_ADD, 1, NETIF_FLAG_UP | NETIF_FLAG_LOOPBACK);
    // Three reports give two calls, because only a change of the up flag calls back: interface 0
    // goes down once and its repeated report is silent, while interface 1 comes up.
    EXPECT_EQ(calls, (list{"down 0", "up 1"}));
    EXPECT_EQ(manager->interfaces.count, 2);
    EXPECT_TRUE(eth0->is_upnp_up(eth0));
    EXPECT_FALSE(eth0->is_up(eth0));
    upnp_if* eth1 = upnp_if_lookup(manager, 1);
    EXPECT_TRUE(eth1->is_loopback(eth1));

    calls.clear();
    interface(UPNP_NETIF_IF_DELETE, 1, 0);
    interface(UPNP_NETIF_IF_DELETE, 7, 0);  // unknown: ignored
    // Interface 1 was up, so it is announced as down before it is deleted.
    EXPECT_EQ(calls, (list{"down 1", "delete 1"}));
    EXPECT_EQ(upnp_if_lookup(manager, 1), nullptr);
    // 4 is not an accepted kind, and the call itself returns -1. It bypasses the report helper,
    // which expects 0.
    EXPECT_EQ(upnp_netif_callback(4, manager, &calls), -1);
}

TEST_F(InterfaceManager, PrimaryAddressRules) {
    interface(UPNP_NETIF_IF_ADD, 0, NETIF_FLAG_UP);
    calls.clear();
    // A routable address displaces a link-local primary.
    address(UPNP_NETIF_ADDRESS_ADD, 0, "169.254.1.1");
    address(UPNP_NETIF_ADDRESS_ADD, 0, "192.168.1.10");
    // The head of the list is the primary address. The routable address takes that place, and the
    // old primary is reported down before the new one is reported up.
    EXPECT_EQ(addresses(0), (list{"192.168.1.10", "169.254.1.1"}));
    EXPECT_EQ(calls, (list{"address_up 169.254.1.1", "address_down 169.254.1.1", "address_up 192.168.1.10"}));

    // With a link-local address present, a newer routable one goes just in
    // front of it.
    calls.clear();
    address(UPNP_NETIF_ADDRESS_ADD, 0, "10.0.0.5");
    address(UPNP_NETIF_ADDRESS_ADD, 0, "10.0.0.5");  // duplicate
    address(UPNP_NETIF_ADDRESS_ADD, 0, "0.0.0.0");   // no address
    address(UPNP_NETIF_ADDRESS_ADD, 9, "10.9.9.9");  // no such interface
    EXPECT_EQ(addresses(0), (list{"192.168.1.10", "10.0.0.5", "169.254.1.1"}));
    EXPECT_TRUE(calls.empty());
    upnp_if* i = upnp_if_lookup(manager, 0);
    EXPECT_EQ(i->address_count(i), 3);
    EXPECT_EQ(text(i->linklocal_address(i)->address), "169.254.1.1");
    EXPECT_TRUE(i->addresses.head->is_primary(i->addresses.head));
    EXPECT_TRUE(i->addresses.tail->is_linklocal(i->addresses.tail));
    EXPECT_FALSE(i->addresses.tail->is_primary(i->addresses.tail));

    // Deleting the primary hands the role on; deleting others is silent.
    calls.clear();
    address(UPNP_NETIF_ADDRESS_DELETE, 0, "192.168.1.10");
    address(UPNP_NETIF_ADDRESS_DELETE, 0, "169.254.1.1");
    address(UPNP_NETIF_ADDRESS_DELETE, 0, "10.0.0.5", 24);  // other prefix: not this record
    EXPECT_EQ(calls, (list{"address_down 192.168.1.10", "address_up 10.0.0.5"}));
    EXPECT_EQ(addresses(0), (list{"10.0.0.5"}));
    EXPECT_EQ(text(upnp_if_primary_address_by_ifindex(manager, 0)->address), "10.0.0.5");

    // Without a link-local address the newest routable one becomes primary;
    // the one it displaces gets no address_down.
    interface(UPNP_NETIF_IF_ADD, 1, NETIF_FLAG_UP);
    address(UPNP_NETIF_ADDRESS_ADD, 1, "192.168.1.10");
    calls.clear();
    address(UPNP_NETIF_ADDRESS_ADD, 1, "10.0.0.6");
    EXPECT_EQ(addresses(1), (list{"10.0.0.6", "192.168.1.10"}));
    EXPECT_EQ(calls, (list{"address_up 10.0.0.6"}));
}

TEST_F(InterfaceManager, AddressesOfADownInterfaceCallNothing) {
    interface(UPNP_NETIF_IF_ADD, 0, 0);
    calls.clear();
    address(UPNP_NETIF_ADDRESS_ADD, 0, "169.254.1.1");
    address(UPNP_NETIF_ADDRESS_ADD, 0, "192.168.1.10");
    address(UPNP_NETIF_ADDRESS_DELETE, 0, "192.168.1.10");
    EXPECT_TRUE(calls.empty());
    // The list is still kept while the interface is down: both adds and the delete took effect,
    // and only the callbacks were held back.
    EXPECT_EQ(addresses(0), (list{"169.254.1.1"}));
}

TEST_F(InterfaceManager, LookupsByAddressAndDestination) {
    interface(UPNP_NETIF_IF_ADD, 0, NETIF_FLAG_UP);
    interface(UPNP_NETIF_IF_ADD, 1, NETIF_FLAG_UP);
    interface(UPNP_NETIF_IF_ADD, 2, NETIF_FLAG_UP);
    address(UPNP_NETIF_ADDRESS_ADD, 1, "192.168.1.10", 24);
    address(UPNP_NETIF_ADDRESS_ADD, 2, "10.1.0.1", 16);
    dlna_inet_addr a = ip("10.1.200.7");
    EXPECT_EQ(upnp_if_lookup_by_dest(manager, &a), upnp_if_lookup(manager, 2));
    a = ip("192.168.1.99");
    EXPECT_EQ(upnp_if_lookup_by_dest(manager, &a), upnp_if_lookup(manager, 1));
    a = ip("172.16.0.1");
    EXPECT_EQ(upnp_if_lookup_by_dest(manager, &a), nullptr);
    a = ip("10.1.0.1");
    EXPECT_EQ(upnp_if_lookup_by_address(manager, &a), upnp_if_lookup(manager, 2));

    // With the prefix 0 the scanner reports, the first interface with a
    // primary address matches every destination.
    address(UPNP_NETIF_ADDRESS_ADD, 0, "172.20.0.1", 0);
    a = ip("8.8.8.8");
    EXPECT_EQ(upnp_if_lookup_by_dest(manager, &a), upnp_if_lookup(manager, 0));
}

// With prefix 20 the third byte keeps its upper 4 bits: 171 is 10101011 in binary, which leaves
// 10100000, or 160. With 23 it loses only the lowest bit and becomes 170. A prefix above 32 leaves
// the address whole.
TEST(InterfaceMask, ClearsBitsBeyondThePrefix) {
    struct {
        const char* address;
        uint8_t prefix;
        const char* masked;
    } cases[] = {
        {"192.168.171.205", 0, "0.0.0.0"},          {"192.168.171.205", 8, "192.0.0.0"},
        {"192.168.171.205", 20, "192.168.160.0"},   {"192.168.171.205", 23, "192.168.170.0"},
        {"192.168.171.205", 31, "192.168.171.204"}, {"192.168.171.205", 32, "192.168.171.205"},
        {"192.168.171.205", 40, "192.168.171.205"},
    };
    for (auto& c : cases) {
        dlna_inet_addr a = ip(c.address);
        EXPECT_EQ(text(upnp_if_apply_mask(&a, c.prefix)), c.masked) << c.address << "/" << int(c.prefix);
    }
}

TEST_F(InterfaceManager, ConnectionInterfaceOverLoopback) {
    unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order, so the 1 is added before htonl.
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    // The port was left 0 for the system to choose; this call writes the chosen one into any,
    // where connect needs it.
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    unique_fd client(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    // The system completes the handshake for a listening socket before accept is called, so one
    // thread can play both ends.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    unique_fd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());

    // The interface that owns the local address, when the client is elsewhere.
    interface(UPNP_NETIF_IF_ADD, 0, NETIF_FLAG_UP);
    interface(UPNP_NETIF_IF_ADD, 1, NETIF_FLAG_UP);
    address(UPNP_NETIF_ADDRESS_ADD, 0, "10.0.0.1");
    EXPECT_EQ(upnp_if_lookup_by_socket(manager, accepted.get()), nullptr);
    address(UPNP_NETIF_ADDRESS_ADD, 1, "127.0.0.2");
    EXPECT_EQ(upnp_if_lookup_by_socket(manager, accepted.get()), upnp_if_lookup(manager, 1));
    // The client's address is one of ours: it runs on this host.
    address(UPNP_NETIF_ADDRESS_ADD, 0, "127.0.0.1");
    // Interface 1 still owns the local address, but the client's address now belongs to interface
    // 0, and that decides the result.
    EXPECT_EQ(upnp_if_lookup_by_socket(manager, accepted.get()), nullptr);
    EXPECT_EQ(upnp_if_lookup_by_socket(manager, -1), nullptr);
}

// The loop is never started, so no worker takes the report: it stays queued, and pending can be
// read without the lock.
TEST(InterfaceManagerFree, DropsPendingReportsUnprocessed) {
    event_manager* loop = dlnaProgressAllocPeer();
    int stand_in = 0;
    upnp_if_manager* manager = upnp_if_manager_alloc(loop, reinterpret_cast<upnp_server*>(&stand_in));
    int called = 0;
    // A lambda without captures cannot reach a local variable, so the counter is passed to it
    // through a static pointer.
    static int* seen;
    seen = &called;
    manager->if_add = [](upnp_if_manager*, upnp_if*) { return ++*seen; };
    netif_if r{0, const_cast<char*>("eth0"), nullptr, NETIF_FLAG_UP, {}};
    ASSERT_EQ(upnp_netif_callback(UPNP_NETIF_IF_ADD, manager, &r), 0);
    EXPECT_EQ(manager->pending.count, 1);
    upnp_if_manager_free(manager);
    EXPECT_EQ(called, 0);
    dlnaProgressFreePeer(loop);
}
