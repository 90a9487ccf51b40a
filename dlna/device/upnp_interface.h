// The interface and address manager: the device core's view of the host's
// network interfaces and their IPv4 addresses. It turns the scanner's add and
// delete reports into records, keeps per interface an ordered address list
// whose first entry is the primary address, and tells the server core through
// six callbacks when an interface is added or deleted, comes up or goes down,
// or gains or loses its primary address.
//
// The scanner reports on the thread that starts the server; every report is
// moved onto the event loop's worker thread as a posted event, so the records
// change only there.
#pragma once

#include <cstdint>

#include "peer/dlist.h"
#include "peer/net_peer.h"

struct event_manager;
struct event_entry;
struct upnp_server;
struct upnp_if;
struct upnp_if_manager;
struct upnp_if_netif_event;
struct ssdp_server_if;

// upnp_if::flags
constexpr uint32_t UPNP_IF_UP = 0x1;
constexpr uint32_t UPNP_IF_MULTICAST = 0x2;
constexpr uint32_t UPNP_IF_UPNP_UP = 0x4;       // UPnP wanted on it (server core)
constexpr uint32_t UPNP_IF_UPNP_RUNNING = 0x8;  // SSDP runs on it (server core)
constexpr uint32_t UPNP_IF_LOOPBACK = 0x10;
constexpr uint32_t UPNP_IF_BROADCAST = 0x20;
constexpr uint32_t UPNP_IF_POINTOPOINT = 0x40;
// The bits that follow the scanner's flags.
constexpr uint32_t UPNP_IF_SYSTEM_FLAGS =
    UPNP_IF_UP | UPNP_IF_MULTICAST | UPNP_IF_LOOPBACK | UPNP_IF_BROADCAST | UPNP_IF_POINTOPOINT;

// Kinds of the scanner's reports.
constexpr int UPNP_NETIF_IF_ADD = 0;
constexpr int UPNP_NETIF_IF_DELETE = 1;
constexpr int UPNP_NETIF_ADDRESS_ADD = 2;
constexpr int UPNP_NETIF_ADDRESS_DELETE = 3;

struct upnp_if_address {
    upnp_if_address* next;
    upnp_if_address* prev;
    upnp_if* interface;  // owner
    uint8_t prefix;      // prefix length
    dlna_inet_addr address;
    int (*is_primary)(const upnp_if_address* address);    // first in its interface's list
    int (*is_linklocal)(const upnp_if_address* address);  // in 169.254.0.0/16
};

struct upnp_if {
    upnp_if* next;
    upnp_if* prev;
    upnp_if_manager* manager;
    uint32_t index;  // the scanner's interface index
    char* name;      // owned, or null
    char* description;
    uint32_t flags;  // UPNP_IF_*
    uint8_t hw_address[6];
    dlist<upnp_if_address> addresses;  // the first is the primary address
    ssdp_server_if* ssdp;              // SSDP record while SSDP runs on it, or null
    int (*is_up)(const upnp_if* upnp_if);
    int (*is_multicast)(const upnp_if* upnp_if);
    int (*is_upnp_up)(const upnp_if* upnp_if);
    int (*is_upnp_running)(const upnp_if* upnp_if);
    int (*is_loopback)(const upnp_if* upnp_if);
    int (*is_broadcast)(const upnp_if* upnp_if);
    int (*is_pointopoint)(const upnp_if* upnp_if);
    int32_t (*address_count)(const upnp_if* upnp_if);
    upnp_if_address* (*primary_address)(const upnp_if* upnp_if);
    upnp_if_address* (*linklocal_address)(const upnp_if* upnp_if);
};

typedef int (*upnp_if_callback)(upnp_if_manager* manager, upnp_if* upnp_if);
typedef int (*upnp_if_address_callback)(upnp_if_manager* manager, upnp_if_address* address);

struct upnp_if_manager {
    event_manager* progress;
    upnp_server* server;        // owner
    dlist<upnp_if> interfaces;  // in order of creation
    upnp_if_callback if_add;
    upnp_if_callback if_delete;
    upnp_if_callback if_up;
    upnp_if_callback if_down;
    upnp_if_address_callback address_up;
    upnp_if_address_callback address_down;
    dlist<upnp_if_netif_event> pending;  // reports waiting for the worker thread
};

upnp_if_manager* upnp_if_manager_alloc(event_manager* progress, upnp_server* server);
// Drops pending reports unprocessed, then deletes every interface.
void upnp_if_manager_free(upnp_if_manager* manager);

// The scanner's callback; context is the manager. 0, or -1 for an unknown
// kind or when memory runs out.
int upnp_netif_callback(int kind, void* context, const void* record);

upnp_if* upnp_if_lookup(upnp_if_manager* manager, uint32_t index);
// The first interface with an address of the same four bytes.
upnp_if* upnp_if_lookup_by_address(upnp_if_manager* manager, const dlna_inet_addr* address);
// The interface on which an accepted connection arrived; null for a client
// on this host or an unknown local address.
upnp_if* upnp_if_lookup_by_socket(upnp_if_manager* manager, int32_t socket);
// The same from the connection's two addresses, when they are known already.
upnp_if* upnp_if_lookup_by_ends(upnp_if_manager* manager, const dlna_inet_addr* remote,
                                const dlna_inet_addr* local);
// The first interface whose primary address's subnet holds the address.
upnp_if* upnp_if_lookup_by_dest(upnp_if_manager* manager, const dlna_inet_addr* address);
upnp_if_address* upnp_if_primary_address_by_ifindex(upnp_if_manager* manager, uint32_t index);
// The address with every bit beyond the prefix length cleared.
dlna_inet_addr upnp_if_apply_mask(const dlna_inet_addr* address, uint8_t prefix);

int upnp_if_up(upnp_if* upnp_if);
int upnp_if_down(upnp_if* upnp_if);
int upnp_if_address_up(upnp_if_address* address);
int upnp_if_address_down(upnp_if_address* address);
void upnp_if_delete_all(upnp_if_manager* manager);
