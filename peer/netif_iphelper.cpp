#include "peer/netif_iphelper.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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
constexpr int NAME_SIZE = 8;  // 7 characters and the NUL
constexpr uint32_t OPER_UP = 1;
constexpr uint32_t TYPE_ETHERNET = 6;
constexpr uint32_t TYPE_LOOPBACK = 24;
constexpr const char* DESCRIPTION = "network";

// One interface of the scan table.
struct scan_entry {
    uint32_t oper_status;  // OPER_UP for every stored entry
    uint32_t if_type;      // TYPE_*
    uint32_t index;        // position in the scan: the interface index throughout the system
    uint32_t reserved;     // 0
    uint32_t address;      // IPv4, network order
    uint8_t netmask[4];    // subnet mask, network order: matches a searcher to its own interface
    char name[NAME_SIZE];
    uint8_t hw_address[6];
    const char* description;
};

// Process-wide; every scan overwrites it from the start. Scans run on the
// thread that starts the device core, one at a time.
struct scan_table {
    uint16_t count;
    scan_entry entries[SCAN_MAX];
} g_table;

void log_ioctl_error(const char* what, int err) {
    dlna_printf("%s : %d \n", what, err);
    dlna_printf("ioctl: %s\n", strerror(err));
}

bool skipped_address(uint32_t addr) {
    return addr == htonl(INADDR_ANY) || addr == htonl(INADDR_BROADCAST) || addr == htonl(INADDR_LOOPBACK);
}

void pal_iphelper_run_scan() {
    g_table.count = 0;
    dlna_printf("netif patch is enabled\n");
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        dlna_printf("open socket fail : %d \n", errno);
        return;
    }
    std::unique_ptr<ifreq[]> reqs(new (std::nothrow) ifreq[SCAN_MAX]());
    if (!reqs) {
        dlna_printf("malloc fail\n");
        return;
    }
    ifconf conf{};
    conf.ifc_len = static_cast<int>(sizeof(ifreq) * SCAN_MAX);
    conf.ifc_req = reqs.get();
    if (ioctl(sock.get(), SIOCGIFCONF, &conf) < 0) {
        log_ioctl_error("get conf fail", errno);
        return;
    }
    int listed = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < listed && reqs[i].ifr_name[0]; ++i) {
        const ifreq& r = reqs[i];
        uint32_t addr = reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr;
        if (skipped_address(addr)) continue;
        ifreq q{};
        std::memcpy(q.ifr_name, r.ifr_name, IFNAMSIZ);
        if (ioctl(sock.get(), SIOCGIFFLAGS, &q) < 0 || !(q.ifr_flags & (IFF_UP | IFF_RUNNING))) continue;
        dlna_printf("\n");
        dlna_printf("device : %s \n", r.ifr_name);
        dlna_printf("addr : %08x \n", addr);
        if (ioctl(sock.get(), SIOCGIFHWADDR, &q) < 0) {
            log_ioctl_error("get mac fail", errno);
            return;
        }
        const auto* mac = reinterpret_cast<const uint8_t*>(q.ifr_hwaddr.sa_data);
        // Without the mask every destination would match the first interface,
        // and a search on another link would be answered with an address that
        // is not reachable from there.
        ifreq m{};
        std::memcpy(m.ifr_name, r.ifr_name, IFNAMSIZ);
        uint32_t mask = 0;
        if (ioctl(sock.get(), SIOCGIFNETMASK, &m) == 0)
            mask = reinterpret_cast<const sockaddr_in*>(&m.ifr_netmask)->sin_addr.s_addr;
        dlna_printf("mac addr : %02x %02x %02x %02x %02x %02x \n", mac[0], mac[1], mac[2], mac[3], mac[4],
                    mac[5]);
        scan_entry& e = g_table.entries[g_table.count];
        e = {};
        e.oper_status = OPER_UP;
        e.if_type = TYPE_ETHERNET;
        e.index = g_table.count;
        e.address = addr;
        std::memcpy(e.netmask, &mask, sizeof e.netmask);
        std::memcpy(e.name, r.ifr_name, strnlen(r.ifr_name, NAME_SIZE - 1));  // e is zeroed: NUL-terminated
        std::memcpy(e.hw_address, mac, sizeof e.hw_address);
        e.description = DESCRIPTION;
        ++g_table.count;
    }
}

netif_if_node* interface_record(const scan_entry& e) {
    auto* n = new (std::nothrow) netif_if_node{};
    if (!n) return nullptr;
    n->rec.index = e.index;
    n->rec.name = strdup(e.name);
    n->rec.description = strdup(e.description);
    n->rec.flags = (e.oper_status == OPER_UP ? NETIF_FLAG_UP : 0) |
                   (e.if_type == TYPE_LOOPBACK ? NETIF_FLAG_LOOPBACK : 0);
    std::memcpy(n->rec.hw_address, e.hw_address, sizeof e.hw_address);
    if (!n->rec.name || !n->rec.description) {
        std::free(n->rec.name);
        std::free(n->rec.description);
        delete n;
        return nullptr;
    }
    return n;
}

netif_address_node* address_record(const scan_entry& e) {
    auto* n = new (std::nothrow) netif_address_node{};
    if (!n) return nullptr;
    n->rec.index = e.index;
    n->rec.address.type = DLNA_INET_IPV4;
    std::memcpy(n->rec.address.bytes, &e.address, 4);
    n->rec.prefix = pal_iphelper_prefix(e.netmask);
    return n;
}

// One scan; its table entries become the records of the two lists.
void pal_iphelper_scan(dlna_netif* netif) {
    pal_iphelper_run_scan();
    for (uint16_t i = 0; i < g_table.count; ++i) {
        const scan_entry& e = g_table.entries[i];
        if (netif_if_node* n = interface_record(e)) netif->priv.interfaces.append(n);
        if (e.address == 0) continue;
        if (netif_address_node* n = address_record(e)) netif->priv.addresses.append(n);
    }
}

void report(dlna_netif* netif, int kind, const void* record) {
    if (netif->callback) netif->callback(kind, netif->context, record);
}

void pal_iphelper_remove(dlna_netif* netif) {
    while (netif_address_node* a = netif->priv.addresses.pop_front()) {
        report(netif, NETIF_ADDRESS_DELETED, &a->rec);
        delete a;
    }
    while (netif_if_node* i = netif->priv.interfaces.pop_front()) {
        report(netif, NETIF_IF_DELETED, &i->rec);
        std::free(i->rec.name);
        std::free(i->rec.description);
        delete i;
    }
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
    netif->progress = progress;
    netif->callback = callback;
    netif->context = context;
    return netif;
}

int dlnaNetifStartPeer(dlna_netif* netif) {
    DLNA_REQUIRE(netif);
    pal_iphelper_scan(netif);
    for (netif_if_node* n = netif->priv.interfaces.head; n; n = n->next)
        report(netif, NETIF_IF_ADDED, &n->rec);
    for (netif_address_node* n = netif->priv.addresses.head; n; n = n->next)
        report(netif, NETIF_ADDRESS_ADDED, &n->rec);
    return 0;
}

int dlnaNetifStopPeer(dlna_netif* netif) {
    DLNA_REQUIRE(netif);
    pal_iphelper_remove(netif);
    return 0;
}

void dlnaNetifFreePeer(dlna_netif* netif) {
    DLNA_REQUIRE(netif);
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
