// The network interface scanner. One scan when the device core starts finds
// the usable IPv4 interfaces (by ioctl: it only reads interface facts), and
// reports each interface and then each address to a callback as added; the
// stop reports them deleted. There is no rescan.
#pragma once

#include <cstdint>

#include "peer/dlist.h"
#include "peer/dlna_export.h"
#include "peer/net_peer.h"

struct event_manager;

// Bits of netif_if::flags.
constexpr uint32_t NETIF_FLAG_UP = 3;
constexpr uint32_t NETIF_FLAG_LOOPBACK = 8;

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

// The scanned records, from the start until the stop or the free.
struct netif_iphelper {
    dlist<netif_address_node> addresses;
    dlist<netif_if_node> interfaces;
};

struct dlna_netif {
    event_manager* progress;
    uint32_t reserved;  // 0
    netif_iphelper priv;
    netif_callback callback;
    void* context;
};

DLNA_EXPORT dlna_netif* dlnaNetifAllocPeer(event_manager* progress, netif_callback callback, void* context);
// Scans and reports every interface (kind 0), then every address (kind 2).
DLNA_EXPORT int dlnaNetifStartPeer(dlna_netif* netif);
// Reports every address (kind 3), then every interface (kind 1), and drops them.
DLNA_EXPORT int dlnaNetifStopPeer(dlna_netif* netif);
// Reports what is still listed as deleted, then frees the object.
DLNA_EXPORT void dlnaNetifFreePeer(dlna_netif* netif);
DLNA_EXPORT int dlnaNetifInterfaceStartPeer(dlna_netif* netif, uint32_t index);
DLNA_EXPORT int dlnaNetifInterfaceStopPeer(dlna_netif* netif, uint32_t index);

// Length of the leading one bits of a netmask.
uint8_t pal_iphelper_prefix(const uint8_t netmask[4]);
