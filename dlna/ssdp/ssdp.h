// The SSDP transport: the one UDP socket that listens to the multicast group
// 239.255.255.250:1900 and hands each datagram to the registered server (the
// SSDP server: searches and responses) or client (a control point: NOTIFY
// announcements). The socket exists only while a party is registered. The
// socket helpers and group membership used by the SSDP server live here too;
// the rules of the messages are in ssdp_message.h.
#pragma once

#include <cstdint>

#include "dlna/ssdp/ssdp_message.h"
#include "peer/progress_peer.h"

struct dlna_inet_addr;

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
    event_slot read_entry;  // pending read entry of sock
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

// A UDP socket bound to any address and the port; -1 on failure.
int32_t ssdp_recv_sock(uint16_t port);
// A UDP socket bound to address and port, or unbound with a null address;
// -1 on failure.
int32_t ssdp_send_sock(const dlna_inet_addr* address, uint16_t port);
int ssdp_multicast_join(int32_t sock, const dlna_inet_addr* if_address, uint32_t if_index);
int ssdp_multicast_leave(int32_t sock, const dlna_inet_addr* if_address, uint32_t if_index);
