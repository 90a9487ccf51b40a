// The SSDP transport: the one UDP socket that listens to the multicast group
// 239.255.255.250:1900 and hands each datagram to the registered server (the
// SSDP server: searches and responses) or client (a control point: NOTIFY
// announcements). The socket exists only while a party is registered. The
// socket helpers, group membership, message validation and search-target
// classification used by the SSDP server live here too.
#pragma once

#include <cstdint>

#include "peer/progress_peer.h"

struct dlna_inet_addr;
struct http_message;

constexpr uint16_t SSDP_PORT = 1900;
constexpr const char* SSDP_GROUP = "239.255.255.250";
// Largest datagram received; the buffers hold one byte more for the NUL.
constexpr int32_t SSDP_PACKET_MAX = 2560;
// Size of the text fields of an ssdp_target and of the URL and USN texts.
constexpr int32_t SSDP_TEXT_MAX = 180;

// Delivery to the server: text NUL-terminated, length without the NUL, the
// sender's address and UDP port.
typedef void (*ssdp_server_cb)(void* server, const char* text, int32_t length, const dlna_inet_addr* from,
                               uint16_t port);
// Delivery to the client: length counts the NUL; the last argument is 1.
typedef void (*ssdp_client_cb)(void* client, const char* text, int32_t length, int32_t flag);

struct dlna_ssdp {
    event_manager* progress;  // loop of the read entry
    int32_t sock;             // multicast listening socket, -1 when closed
    void* client;
    void* server;
    ssdp_client_cb client_cb;
    ssdp_server_cb server_cb;
    event_entry* read_entry;  // pending read entry of sock, or null
};

// Search-target types.
constexpr int32_t SSDP_TYPE_INVALID = -1;
constexpr int32_t SSDP_TYPE_ALL = 0;
constexpr int32_t SSDP_TYPE_ROOTDEVICE = 1;
constexpr int32_t SSDP_TYPE_UUID = 2;
constexpr int32_t SSDP_TYPE_DEVICE = 3;
constexpr int32_t SSDP_TYPE_DEVICE_PREFIX = 4;
constexpr int32_t SSDP_TYPE_SERVICE = 5;

// A classified search target (an ST value).
struct ssdp_target {
    int32_t type;                 // SSDP_TYPE_*
    char uuid[SSDP_TEXT_MAX];     // the part naming a device by UUID, or empty
    char device[SSDP_TEXT_MAX];   // device type URN, or empty
    char service[SSDP_TEXT_MAX];  // service type URN, or empty
};

dlna_ssdp* dlna_ssdp_alloc(event_manager* progress);
void dlna_ssdp_free(dlna_ssdp* ssdp);

// Registration; port must be 1900. 0, or -1 when the socket cannot be opened
// (the registration stays in place).
int ssdp_multicast_set_server(dlna_ssdp* ssdp, void* server, uint16_t port, ssdp_server_cb server_cb);
int ssdp_multicast_unset_server(dlna_ssdp* ssdp, void* server);
int ssdp_multicast_set_client(dlna_ssdp* ssdp, void* client, uint16_t port, ssdp_client_cb client_cb);
int ssdp_multicast_unset_client(dlna_ssdp* ssdp, void* client);

int ssdp_multicast_prepare_socket(dlna_ssdp* ssdp);
void ssdp_multicast_release_socket(dlna_ssdp* ssdp);
// The socket, or -1.
int32_t ssdp_multicast_open(dlna_ssdp* ssdp, uint16_t port);
void ssdp_multicast_close(dlna_ssdp* ssdp);
// Read handler of the listening socket; arg is the dlna_ssdp.
void ssdp_multicast_read(int32_t sock, void* arg);

// 1 when the datagram is a NOTIFY (for the client), else 0.
int ssdp_is_message_for_client(const char* text, int32_t length);

// A UDP socket bound to any address and the port; -1 on failure.
int32_t ssdp_recv_sock(uint16_t port);
// A UDP socket bound to address and port, or unbound with a null address;
// -1 on failure.
int32_t ssdp_send_sock(const dlna_inet_addr* address, uint16_t port);
int ssdp_multicast_join(int32_t sock, const dlna_inet_addr* if_address, uint32_t if_index);
int ssdp_multicast_leave(int32_t sock, const dlna_inet_addr* if_address, uint32_t if_index);

// 1 when a parsed datagram is a well-formed SSDP message, else 0.
int ssdp_valid_message(const http_message* message);

int32_t ssdp_type_fetch(const char* target);
// Fills uuid, device and service of the record; 0 when any part was found.
int ssdp_service_fetch(const char* target, ssdp_target* record);
// Splits and classifies; 0, or -1 for SSDP_TYPE_INVALID.
int ssdp_string_fetch(const char* target, ssdp_target* record);
