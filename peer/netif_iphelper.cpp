#include "peer/netif_iphelper.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "peer/log_peer.h"
#include "peer/unique_fd.h"

namespace {

constexpr int SCAN_MAX = 8;
constexpr uint32_t OPER_UP = 1;
constexpr uint32_t TYPE_ETHERNET = 6;
constexpr uint32_t TYPE_LOOPBACK = 24;
constexpr const char* DESCRIPTION = "network";
constexpr int SCAN_ADDRESSES_MAX = 8;  // per interface
constexpr size_t NETLINK_BUFFER = 32768;

// One interface of the scan table, with its addresses.
struct scan_entry {
    uint32_t oper_status;  // OPER_UP for every stored entry
    uint32_t if_type;      // TYPE_*
    uint32_t index;        // the interface index throughout the system
    uint32_t reserved;     // 0
    uint32_t address;      // first IPv4 address, network order
    uint8_t netmask[4];    // its subnet mask: matches a searcher to its own interface
    // Whole, as the kernel has it (at most IFNAMSIZ - 1 characters): most
    // names of today are longer than the old table's seven.
    char name[IFNAMSIZ];
    uint8_t hw_address[6];
    const char* description;
    int32_t kernel_index;  // the kernel's index of the interface
    uint32_t flags;        // the kernel's IFF_* flags
    int32_t address_count;
    uint32_t addresses[SCAN_ADDRESSES_MAX];  // network order, the first as address
    uint8_t prefixes[SCAN_ADDRESSES_MAX];
};

// Every scan fills its own table.
struct scan_table {
    uint16_t count;
    scan_entry entries[SCAN_MAX];
};

bool skipped_address(uint32_t addr) {
    return addr == htonl(INADDR_ANY) || addr == htonl(INADDR_BROADCAST) || addr == htonl(INADDR_LOOPBACK);
}

void mask_of(uint8_t prefix, uint8_t netmask[4]) {
    uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
    mask = htonl(mask);
    std::memcpy(netmask, &mask, 4);
}

// Sends one dump request on a routing socket and hands every answer message
// to each(); false when the dump could not be had.
template <class F>
bool netlink_dump(int sock, uint16_t type, F each) {
    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            ifaddrmsg address;
        };
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    static std::atomic<uint32_t> sequence{0};
    request.header.nlmsg_seq = ++sequence;
    if (type == RTM_GETADDR)
        request.address.ifa_family = AF_INET;
    else
        request.link.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
        return false;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[NETLINK_BUFFER]);
    if (!buffer) return false;
    for (;;) {
        ssize_t n = recv(sock, buffer.get(), NETLINK_BUFFER, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto len = static_cast<uint32_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.get()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            // What is left of an earlier dump that timed out is not this one.
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            each(h);
        }
    }
}

// A routing socket for the dumps of a scan, or -1.
int32_t dump_socket_open() {
    unique_fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock) {
        dlna_printf("open socket fail : %d \n", errno);
        return -1;
    }
    timeval wait{1, 0};  // a kernel that does not answer must not stall the caller
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return sock.release();
}

// The usable interfaces as the kernel has them now: up or running, not more
// than SCAN_MAX, each with its IPv4 addresses other than 0.0.0.0,
// 255.255.255.255 and 127.0.0.1; an interface without one is not stored.
// Indexes are taken from the netif's table, new kernel interfaces getting
// the next one.
void pal_iphelper_run_scan(netif_iphelper* priv, int32_t dump_sock, scan_table* table, bool log) {
    table->count = 0;
    if (log) dlna_printf("netif patch is enabled\n");
    if (dump_sock < 0) return;
    // Every link that is up or running; the first SCAN_MAX of them with an
    // address are stored below.
    std::unique_ptr<scan_entry[]> all(new (std::nothrow) scan_entry[SCAN_MAX * 4]());
    if (!all) {
        dlna_printf("malloc fail\n");
        return;
    }
    int all_count = 0;
    bool ok = netlink_dump(dump_sock, RTM_GETLINK, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK || all_count >= SCAN_MAX * 4) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        if (!(info->ifi_flags & (IFF_UP | IFF_RUNNING))) return;
        scan_entry& e = all[all_count];
        e = {};
        e.kernel_index = info->ifi_index;
        e.flags = info->ifi_flags;
        int rest = static_cast<int>(IFLA_PAYLOAD(h));
        for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
            if (a->rta_type == IFLA_IFNAME)
                std::snprintf(e.name, sizeof e.name, "%s", static_cast<const char*>(RTA_DATA(a)));
            else if (a->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(a) == sizeof e.hw_address)
                std::memcpy(e.hw_address, RTA_DATA(a), sizeof e.hw_address);
        }
        if (e.name[0]) ++all_count;
    });
    if (!ok) {
        dlna_printf("get conf fail : %d \n", errno);
        return;
    }
    ok = netlink_dump(dump_sock, RTM_GETADDR, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (info->ifa_family != AF_INET) return;
        uint32_t addr = 0;
        bool found = false;
        int rest = static_cast<int>(IFA_PAYLOAD(h));
        for (const rtattr* a = IFA_RTA(info); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
            // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the
            // peer's on a point-to-point link.
            if ((a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !found)) && RTA_PAYLOAD(a) == 4) {
                std::memcpy(&addr, RTA_DATA(a), 4);
                found = true;
            }
        }
        if (!found || skipped_address(addr)) return;
        for (int i = 0; i < all_count; ++i) {
            scan_entry& e = all[i];
            if (e.kernel_index != static_cast<int32_t>(info->ifa_index)) continue;
            if (e.address_count < SCAN_ADDRESSES_MAX) {
                e.addresses[e.address_count] = addr;
                e.prefixes[e.address_count] = info->ifa_prefixlen;
                ++e.address_count;
            }
            return;
        }
    });
    if (!ok) {
        dlna_printf("get conf fail : %d \n", errno);
        return;
    }
    for (int i = 0; i < all_count && table->count < SCAN_MAX; ++i) {
        scan_entry e = all[i];
        if (e.address_count == 0) continue;
        int32_t slot = -1;
        for (int32_t k = 0; k < priv->index_count; ++k)
            if (priv->kernel_index[k] == e.kernel_index) slot = k;
        if (slot < 0) {
            if (priv->index_count >= NETIF_INDEX_MAX) continue;
            slot = priv->index_count++;
            priv->kernel_index[slot] = e.kernel_index;
        }
        e.address = e.addresses[0];
        mask_of(e.prefixes[0], e.netmask);
        if (log) {
            dlna_printf("\n");
            dlna_printf("device : %s \n", e.name);
            dlna_printf("addr : %08x \n", e.address);
            const uint8_t* mac = e.hw_address;
            dlna_printf("mac addr : %02x %02x %02x %02x %02x %02x \n", mac[0], mac[1], mac[2], mac[3], mac[4],
                        mac[5]);
        }
        e.oper_status = OPER_UP;
        e.if_type = TYPE_ETHERNET;
        e.index = static_cast<uint32_t>(slot);
        e.description = DESCRIPTION;
        table->entries[table->count++] = e;
    }
}

uint32_t record_flags(const scan_entry& e) {
    return (e.oper_status == OPER_UP ? NETIF_FLAG_UP | NETIF_FLAG_RUNNING : 0) |
           (e.if_type == TYPE_LOOPBACK ? NETIF_FLAG_LOOPBACK : 0);
}

netif_if_node* interface_record(const scan_entry& e) {
    auto* n = new (std::nothrow) netif_if_node{};
    if (!n) return nullptr;
    n->rec.index = e.index;
    n->rec.name = strdup(e.name);
    n->rec.description = strdup(e.description);
    n->rec.flags = record_flags(e);
    std::memcpy(n->rec.hw_address, e.hw_address, sizeof e.hw_address);
    if (!n->rec.name || !n->rec.description) {
        std::free(n->rec.name);
        std::free(n->rec.description);
        delete n;
        return nullptr;
    }
    return n;
}

netif_address_node* address_record(uint32_t index, uint32_t address, uint8_t prefix) {
    auto* n = new (std::nothrow) netif_address_node{};
    if (!n) return nullptr;
    n->rec.index = index;
    n->rec.address.type = DLNA_INET_IPV4;
    std::memcpy(n->rec.address.bytes, &address, 4);
    n->rec.prefix = prefix;
    return n;
}

void report(dlna_netif* netif, int kind, const void* record) {
    if (netif->callback) netif->callback(kind, netif->context, record);
}

void if_node_free(netif_if_node* n) {
    std::free(n->rec.name);
    std::free(n->rec.description);
    delete n;
}

bool scanned_has_address(const scan_table& t, const netif_address& a) {
    for (uint16_t i = 0; i < t.count; ++i) {
        const scan_entry& e = t.entries[i];
        if (e.index != a.index) continue;
        for (int32_t k = 0; k < e.address_count; ++k)
            if (std::memcmp(&e.addresses[k], a.address.bytes, 4) == 0 && e.prefixes[k] == a.prefix)
                return true;
    }
    return false;
}

const scan_entry* scanned_interface(const scan_table& t, uint32_t index) {
    for (uint16_t i = 0; i < t.count; ++i)
        if (t.entries[i].index == index) return &t.entries[i];
    return nullptr;
}

bool listed_address(dlna_netif* netif, uint32_t index, uint32_t address, uint8_t prefix) {
    for (netif_address_node* n = netif->priv.addresses.head; n; n = n->next)
        if (n->rec.index == index && std::memcmp(n->rec.address.bytes, &address, 4) == 0 &&
            n->rec.prefix == prefix)
            return true;
    return false;
}

netif_if_node* listed_interface(dlna_netif* netif, uint32_t index) {
    for (netif_if_node* n = netif->priv.interfaces.head; n; n = n->next)
        if (n->rec.index == index) return n;
    return nullptr;
}

// Brings the lists in line with a scan and reports the differences: gone
// addresses, gone interfaces, new or changed interfaces, new addresses. With
// empty lists (the start) this is the scan's first report.
void pal_iphelper_apply(dlna_netif* netif, const scan_table& t) {
    for (netif_address_node* n = netif->priv.addresses.head; n;) {
        netif_address_node* next = n->next;
        if (!scanned_has_address(t, n->rec)) {
            netif->priv.addresses.remove(n);
            report(netif, NETIF_ADDRESS_DELETED, &n->rec);
            delete n;
        }
        n = next;
    }
    for (netif_if_node* n = netif->priv.interfaces.head; n;) {
        netif_if_node* next = n->next;
        if (!scanned_interface(t, n->rec.index)) {
            netif->priv.interfaces.remove(n);
            report(netif, NETIF_IF_DELETED, &n->rec);
            if_node_free(n);
        }
        n = next;
    }
    for (uint16_t i = 0; i < t.count; ++i) {
        const scan_entry& e = t.entries[i];
        netif_if_node* n = listed_interface(netif, e.index);
        if (!n) {
            if ((n = interface_record(e))) {
                netif->priv.interfaces.append(n);
                report(netif, NETIF_IF_ADDED, &n->rec);
            }
        } else if (n->rec.flags != record_flags(e) || std::memcmp(n->rec.hw_address, e.hw_address, 6) != 0) {
            // Reported as added again: the device core updates what it holds.
            n->rec.flags = record_flags(e);
            std::memcpy(n->rec.hw_address, e.hw_address, sizeof e.hw_address);
            report(netif, NETIF_IF_ADDED, &n->rec);
        }
    }
    for (uint16_t i = 0; i < t.count; ++i) {
        const scan_entry& e = t.entries[i];
        if (!listed_interface(netif, e.index)) continue;
        for (int32_t k = 0; k < e.address_count; ++k) {
            if (listed_address(netif, e.index, e.addresses[k], e.prefixes[k])) continue;
            if (netif_address_node* n = address_record(e.index, e.addresses[k], e.prefixes[k])) {
                netif->priv.addresses.append(n);
                report(netif, NETIF_ADDRESS_ADDED, &n->rec);
            }
        }
    }
}

void pal_iphelper_remove(dlna_netif* netif) {
    while (netif_address_node* a = netif->priv.addresses.pop_front()) {
        report(netif, NETIF_ADDRESS_DELETED, &a->rec);
        delete a;
    }
    while (netif_if_node* i = netif->priv.interfaces.pop_front()) {
        report(netif, NETIF_IF_DELETED, &i->rec);
        if_node_free(i);
    }
}

void pal_iphelper_changed(int32_t sock, void* arg);

void watch_arm(dlna_netif* netif) {
    netif->priv.watch.arm_read(netif->progress, pal_iphelper_changed, netif, netif->priv.watch_sock);
}

// The kernel said that links or addresses changed: the messages only say
// that something did; a new scan says what.
void pal_iphelper_changed(int32_t sock, void* arg) {
    auto* netif = static_cast<dlna_netif*>(arg);
    netif->priv.watch.fired();
    char buffer[8192];
    bool changed = false;
    for (;;) {
        ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
        } else if (n < 0 && errno == ENOBUFS) {
            changed = true;  // messages were lost: the scan still tells the truth
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (changed) {
        std::unique_ptr<scan_table> table(new (std::nothrow) scan_table{});
        if (table) {
            pal_iphelper_run_scan(&netif->priv, netif->priv.dump_sock, table.get(), false);
            pal_iphelper_apply(netif, *table);
        }
    }
    watch_arm(netif);
}

// Both sockets are made by the caller of the start, so that they belong to
// its network namespace whichever thread runs the loop.
void watch_start(dlna_netif* netif) {
    if (!netif->progress || netif->priv.watch_sock >= 0) return;
    unique_fd dump(dump_socket_open());
    if (!dump) return;
    unique_fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!sock) return;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
        dlna_printf("netif: cannot follow interface changes: %d\n", errno);
        return;
    }
    netif->priv.watch_sock = sock.release();
    netif->priv.dump_sock = dump.release();
    watch_arm(netif);
}

void watch_stop(dlna_netif* netif) {
    if (netif->priv.watch_sock < 0) return;
    netif->priv.watch.cancel(netif->progress);
    close(netif->priv.watch_sock);
    close(netif->priv.dump_sock);
    netif->priv.watch_sock = -1;
    netif->priv.dump_sock = -1;
}

}  // namespace

uint8_t pal_iphelper_prefix(const uint8_t netmask[4]) {
    uint8_t prefix = 0;
    int i = 0;
    for (; i < 4 && netmask[i] == 0xFF; ++i) prefix += 8;
    if (i < 4)
        for (uint8_t bit = 0x80; bit && (netmask[i] & bit); bit >>= 1) ++prefix;
    return prefix;
}

dlna_netif* dlnaNetifAllocPeer(event_manager* progress, netif_callback callback, void* context) {
    auto* netif = new (std::nothrow) dlna_netif{};
    if (!netif) return nullptr;
    netif->priv.watch_sock = -1;
    netif->priv.dump_sock = -1;
    netif->progress = progress;
    netif->callback = callback;
    netif->context = context;
    return netif;
}

int dlnaNetifStartPeer(dlna_netif* netif) {
    DLNA_REQUIRE(netif);
    // Subscribed before the scan: a change during the scan is seen again.
    watch_start(netif);
    std::unique_ptr<scan_table> table(new (std::nothrow) scan_table{});
    if (!table) {
        dlna_printf("malloc fail\n");
        return 0;
    }
    if (netif->priv.dump_sock >= 0) {
        pal_iphelper_run_scan(&netif->priv, netif->priv.dump_sock, table.get(), true);
    } else {
        unique_fd sock(dump_socket_open());
        pal_iphelper_run_scan(&netif->priv, sock.get(), table.get(), true);
    }
    pal_iphelper_apply(netif, *table);
    return 0;
}

int dlnaNetifStopPeer(dlna_netif* netif) {
    DLNA_REQUIRE(netif);
    watch_stop(netif);
    pal_iphelper_remove(netif);
    return 0;
}

void dlnaNetifFreePeer(dlna_netif* netif) {
    DLNA_REQUIRE(netif);
    watch_stop(netif);
    pal_iphelper_remove(netif);
    netif->callback = nullptr;
    delete netif;
}

int dlnaNetifInterfaceStartPeer(dlna_netif* netif, uint32_t) {
    DLNA_REQUIRE(netif);
    return 0;
}

int dlnaNetifInterfaceStopPeer(dlna_netif* netif, uint32_t) {
    DLNA_REQUIRE(netif);
    return 0;
}
