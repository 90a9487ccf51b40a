// The network interface scanner. A scan when the device core starts finds
// the usable IPv4 interfaces and their addresses (from the kernel's routing
// socket: it only reads interface facts), and reports each interface and
// then each address to a callback as added; the stop reports them deleted.
// While started on an event loop it follows the kernel's link and address
// changes: after each change it scans again and reports what went (addresses
// first) and what came, so that a device started before the network is up,
// or renumbered, serves on the interfaces it has now.
#pragma once

#include <cstdint>

#include "peer/dlist.h"
#include "peer/dlna_export.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

struct event_manager;

// Bits of netif_if::flags. Every interface the scan stores is up and
// running (3); the device core maps 0x2 to nothing.
constexpr uint32_t NETIF_FLAG_UP = 0x1;
constexpr uint32_t NETIF_FLAG_RUNNING = 0x2;
constexpr uint32_t NETIF_FLAG_MULTICAST = 0x4;
constexpr uint32_t NETIF_FLAG_LOOPBACK = 0x8;
constexpr uint32_t NETIF_FLAG_BROADCAST = 0x10;
constexpr uint32_t NETIF_FLAG_POINTOPOINT = 0x20;

// Kinds of report.
constexpr int NETIF_IF_ADDED = 0;
constexpr int NETIF_IF_DELETED = 1;
constexpr int NETIF_ADDRESS_ADDED = 2;
constexpr int NETIF_ADDRESS_DELETED = 3;

// An interface as reported to the callback.
struct netif_if {
    uint32_t index;
    char* name;         // owned
    char* description;  // owned
    uint32_t flags;     // NETIF_FLAG_*
    uint8_t hw_address[6];
};

// An address as reported to the callback.
struct netif_address {
    uint32_t index;  // of its interface
    dlna_inet_addr address;
    uint8_t prefix;  // length, from the netmask
};

// record is a netif_if for the interface kinds, a netif_address for the
// address kinds; it stays owned by the scanner, the callback copies it.
typedef int (*netif_callback)(int kind, void* context, const void* record);

struct netif_if_node {
    netif_if_node* next;
    netif_if_node* prev;
    netif_if rec;
};

struct netif_address_node {
    netif_address_node* next;
    netif_address_node* prev;
    netif_address rec;
};

// Most kernel interfaces that ever get an index of their own.
constexpr int NETIF_INDEX_MAX = 64;

// The scanned records, from the start until the stop or the free, and what
// follows the kernel's changes.
struct netif_iphelper {
    dlist<netif_address_node> addresses;
    dlist<netif_if_node> interfaces;
    int32_t watch_sock;  // routing socket of the change messages, -1 when closed
    int32_t dump_sock;   // routing socket of the scans that follow them, -1 when closed
    event_slot watch;    // its pending read entry
    // The index of an interface is the position of its kernel index here: a
    // kernel interface keeps its index across scans.
    int32_t kernel_index[NETIF_INDEX_MAX];
    int32_t index_count;
};

struct dlna_netif {
    event_manager* progress;
    uint32_t reserved;  // 0
    netif_iphelper priv;
    netif_callback callback;
    void* context;
};

DLNA_EXPORT dlna_netif* dlnaNetifAllocPeer(event_manager* progress, netif_callback callback, void* context);
// Scans and reports every interface (kind 0), then every address (kind 2);
// with an event loop it then follows the changes on that loop (called under
// the loop's lock).
DLNA_EXPORT int dlnaNetifStartPeer(dlna_netif* netif);
// Stops following changes; reports every address (kind 3), then every
// interface (kind 1), and drops them.
DLNA_EXPORT int dlnaNetifStopPeer(dlna_netif* netif);
// Reports what is still listed as deleted, then frees the object.
DLNA_EXPORT void dlnaNetifFreePeer(dlna_netif* netif);
DLNA_EXPORT int dlnaNetifInterfaceStartPeer(dlna_netif* netif, uint32_t index);
DLNA_EXPORT int dlnaNetifInterfaceStopPeer(dlna_netif* netif, uint32_t index);

// Length of the leading one bits of a netmask.
uint8_t pal_iphelper_prefix(const uint8_t netmask[4]);
