// The SSDP server: makes the device discoverable on every interface on which
// the UPnP server core runs. It joins the multicast group there, announces the
// device and its services (ssdp:alive, withdrawn with ssdp:byebye), repeats
// the announcements before they expire and answers M-SEARCH requests by
// unicast. Messages are built from the device description.
#pragma once

#include <cstdint>

#include "dlna/ssdp/ssdp.h"
#include "peer/dlist.h"
#include "peer/dlna_export.h"
#include "peer/net_peer.h"

struct upnp_device;
struct upnp_if;
struct event_entry;
struct ssdp_server;
struct ssdp_server_if;

// No primary address on the interface, or the multicast socket is closed.
constexpr int SSDP_ERR_NOT_READY = -65509;

constexpr int32_t SSDP_MAX_AGE_DEFAULT = 1800;

// Message kinds of ssdp_build.
constexpr int SSDP_KIND_BYEBYE = 0;
constexpr int SSDP_KIND_ALIVE = 1;
constexpr int SSDP_KIND_RESPONSE = 2;

// Modes of ssdp_advertise; any other value than these two withdraws.
constexpr int SSDP_MODE_SEARCH = 0;
constexpr int SSDP_MODE_ALIVE = 1;
constexpr int SSDP_MODE_BYEBYE = -1;

// Search answers per second: to one source address, and to all together.
constexpr int32_t SSDP_ANSWERS_PER_SOURCE = 40;
constexpr int32_t SSDP_ANSWERS_TOTAL = 400;
constexpr int32_t SSDP_ANSWER_SLOTS = 64;

// What one slot of sources has been answered in the current second.
struct ssdp_answer_budget {
    dlna_inet_addr address;  // the source that last used the slot
    uint32_t second;         // wall-clock second of the count
    int32_t sent;            // answer datagrams in that second
    int32_t noted;           // the limit has been logged for that second
};

// One searcher being answered.
struct ssdp_server_client {
    ssdp_server_client* next;
    ssdp_server_client* prev;
    dlna_inet_addr address;
    uint16_t port;
    ssdp_server_if* interface;
    ssdp_target target;  // copied from the search
};

// One interface on which SSDP runs.
struct ssdp_server_if {
    ::upnp_if* upnp_if;  // which points back here through its ssdp field
    ssdp_server* server;
    char* location;                     // owned LOCATION URL of this interface
    dlist<ssdp_server_client> clients;  // with clients_tail and client_count
};

struct ssdp_server {
    const upnp_device* upnp;  // the device: loop, HTTP port, UDN, description, interfaces
    dlna_ssdp* ssdp;          // the multicast transport
    int32_t owns_ssdp;        // the transport was created here and is freed here
    int32_t sock;             // unicast socket, -1 when closed
    int32_t started;          // the first announcement burst has been scheduled
    int32_t max_age;          // CACHE-CONTROL max-age, seconds
    dlna_inet_addr group;
    char buffer[SSDP_PACKET_MAX + 1];  // one datagram and its NUL
    int32_t notify_count;              // repetitions sent in the current burst
    event_slot notify_timer;           // pending 200 ms burst timer
    event_slot read_entry;             // pending read entry of sock
    event_slot timer;                  // pending start or refresh timer
    uint32_t answers_second;           // second of answers_total
    int32_t answers_total;             // search answers sent in that second
    ssdp_answer_budget answer_budgets[SSDP_ANSWER_SLOTS];
};

// A new server for the device (the record stays the device core's and must
// outlive the server); with a null transport one is created on the device's
// loop and owned. Null when memory is short.
ssdp_server* ssdp_server_alloc(const upnp_device* upnp, dlna_ssdp* ssdp);
// The server must be stopped.
void ssdp_server_free(ssdp_server* server);
// Registers with the transport, opens the unicast socket and arms the first
// announcement burst. 0, or DLNA_ERR_LISTEN.
int ssdp_server_start(ssdp_server* server);
int ssdp_server_stop(ssdp_server* server);

// Joins the group and announces on one interface (byebye set, then alive
// set). 0, SSDP_ERR_NOT_READY, or DLNA_ERR_NOMEM.
int ssdp_server_if_start(ssdp_server* server, upnp_if* upnp_if);
// 1 when SSDP runs on the interface with its LOCATION on that address.
int ssdp_server_if_location_is(ssdp_server* server, upnp_if* upnp_if, const dlna_inet_addr* address);
// Withdraws the device on one interface and drops its record. 0.
int ssdp_server_if_stop(ssdp_server* server, upnp_if* upnp_if);

// CACHE-CONTROL max-age in seconds; unset restores 1800. A running server
// re-arms its refresh timer with the new period; nothing is sent at once.
DLNA_EXPORT int ssdp_server_max_age_set(ssdp_server* server, int32_t seconds);
DLNA_EXPORT int ssdp_server_max_age_unset(ssdp_server* server);

// The interface's record, created when missing; null when memory is short.
ssdp_server_if* ssdp_server_if_get(ssdp_server* server, upnp_if* upnp_if);
ssdp_server_if* ssdp_server_if_lookup(ssdp_server* server, uint32_t index);
void ssdp_server_if_delete(ssdp_server_if* record);
// Sets location to the description URL on this address; 0 or DLNA_ERR_NOMEM.
int ssdp_server_if_desc_url(ssdp_server_if* record, const dlna_inet_addr* address);
// The record of the first non-loopback interface running UPnP that has a
// location; null when there is none.
ssdp_server_if* ssdp_server_if_primary_interface(ssdp_server* server);

ssdp_server_client* ssdp_server_client_get(ssdp_server_if* record, const dlna_inet_addr* address,
                                           uint16_t port);
void ssdp_server_client_delete(ssdp_server_client* client);
void ssdp_server_client_delete_all(ssdp_server_if* record);

// Sends the announcements (mode SSDP_MODE_ALIVE or SSDP_MODE_BYEBYE, to the
// group) or the answers to one search (SSDP_MODE_SEARCH, to address and port)
// of one interface. 0, DLNA_ERR_NOMEM when a message could not be built, or
// -1 when a send failed.
int ssdp_advertise(ssdp_server_if* record, int mode, int32_t type, const dlna_inet_addr* address,
                   uint16_t port, const char* device, const char* uuid, const char* service);
// One message text (freed with xfree), or null when it cannot be built.
char* ssdp_build(int kind, const char* target, const char* usn, const char* location, int32_t max_age);
// Sends the texts in order; with a null address to the group through a socket
// of the interface's own. 0 or -1.
int ssdp_packet_send(ssdp_server_if* record, const dlna_inet_addr* address, uint16_t port,
                     char* const* messages, int32_t count);
// Handles one datagram received on the interface; length counts the NUL.
void ssdp_server_packet_parse(ssdp_server_if* record, const char* text, int32_t length,
                              const dlna_inet_addr* from, uint16_t port);
