/*
 * Shares one multicast listening socket between at most one server and one client. Registering
 * either party opens the socket if it is closed, and unregistering the last one closes it. While
 * it is open, a one-shot read entry on the progress loop calls the read handler, which renews the
 * entry, receives one datagram and passes a NOTIFY to the client and anything else to the server.
 * The remaining functions open bound UDP sockets and join or leave the group on one interface.
 */
#include "dlna/ssdp/ssdp.h"

#include <cstring>

#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

namespace {

dlna_inet_addr group_address() {
    dlna_inet_addr group{};
    dlna_inet_aton(SSDP_GROUP, &group);
    return group;
}

// Renews the one-shot read entry unless one is pending.
void read_entry_renew(dlna_ssdp* ssdp) {
    ssdp->read_entry.arm_read(ssdp->progress, ssdp_multicast_read, ssdp, ssdp->sock);
}

}  // namespace

dlna_ssdp* dlna_ssdp_alloc(event_manager* progress) {
    DLNA_REQUIRE(progress != nullptr);
    auto* ssdp = static_cast<dlna_ssdp*>(xcalloc(MEM_SSDP, sizeof(dlna_ssdp), __LINE__, __FILE__));
    if (!ssdp) return nullptr;
    ssdp->progress = progress;
    // The checks here take 0 for an open socket, so the zeroed record needs -1 to read as closed.
    ssdp->sock = -1;
    return ssdp;
}

void dlna_ssdp_free(dlna_ssdp* ssdp) {
    DLNA_REQUIRE(ssdp != nullptr);
    // Closing also cancels the read entry, whose argument is this record, so it has to happen
    // before the free.
    if (ssdp->sock >= 0) ssdp_multicast_close(ssdp);
    xfree(MEM_SSDP, ssdp);
}

int ssdp_multicast_set_server(dlna_ssdp* ssdp, void* server, uint16_t port, ssdp_server_cb server_cb) {
    DLNA_REQUIRE(ssdp != nullptr && server != nullptr && server_cb != nullptr && port == SSDP_PORT);
    // Registering the same server again changes nothing, not even its callback. A different server
    // has to wait until the first one is unset.
    if (ssdp->server == server) return 0;
    DLNA_REQUIRE(ssdp->server == nullptr);
    ssdp->server = server;
    ssdp->server_cb = server_cb;
    return ssdp_multicast_prepare_socket(ssdp);
}

int ssdp_multicast_unset_server(dlna_ssdp* ssdp, void* server) {
    DLNA_REQUIRE(ssdp != nullptr);
    if (!ssdp->server) return 0;
    DLNA_REQUIRE(ssdp->server == server);
    ssdp->server = nullptr;
    ssdp->server_cb = nullptr;
    // The release looks at both party pointers, so this one must be null by now. A client that is
    // still registered keeps the socket open.
    ssdp_multicast_release_socket(ssdp);
    return 0;
}

int ssdp_multicast_set_client(dlna_ssdp* ssdp, void* client, uint16_t port, ssdp_client_cb client_cb) {
    DLNA_REQUIRE(ssdp != nullptr && client != nullptr && client_cb != nullptr && port == SSDP_PORT);
    if (ssdp->client == client) return 0;
    DLNA_REQUIRE(ssdp->client == nullptr);
    ssdp->client = client;
    ssdp->client_cb = client_cb;
    return ssdp_multicast_prepare_socket(ssdp);
}

int ssdp_multicast_unset_client(dlna_ssdp* ssdp, void* client) {
    DLNA_REQUIRE(ssdp != nullptr);
    if (!ssdp->client) return 0;
    DLNA_REQUIRE(ssdp->client == client);
    ssdp->client = nullptr;
    ssdp->client_cb = nullptr;
    ssdp_multicast_release_socket(ssdp);
    return 0;
}

int ssdp_multicast_prepare_socket(dlna_ssdp* ssdp) {
    DLNA_REQUIRE(ssdp != nullptr);
    // Only the first party opens the socket; the second finds it open and shares it.
    if ((ssdp->server || ssdp->client) && ssdp->sock < 0)
        return ssdp_multicast_open(ssdp, SSDP_PORT) < 0 ? -1 : 0;
    return 0;
}

void ssdp_multicast_release_socket(dlna_ssdp* ssdp) {
    DLNA_REQUIRE(ssdp != nullptr);
    if (!ssdp->server && !ssdp->client && ssdp->sock >= 0) ssdp_multicast_close(ssdp);
}

int32_t ssdp_multicast_open(dlna_ssdp* ssdp, uint16_t port) {
    DLNA_REQUIRE(ssdp != nullptr && port == SSDP_PORT);
    if (ssdp->sock < 0) {
        ssdp->sock = ssdp_recv_sock(port);
        if (ssdp->sock >= 0) read_entry_renew(ssdp);
    }
    return ssdp->sock;
}

void ssdp_multicast_close(dlna_ssdp* ssdp) {
    DLNA_REQUIRE(ssdp != nullptr);
    // The entry goes first, so that the loop is not left waiting on a closed descriptor.
    ssdp->read_entry.cancel(ssdp->progress);
    if (ssdp->sock >= 0) {
        dlnaUDPClosePeer(ssdp->sock);
        ssdp->sock = -1;
    }
}

void ssdp_multicast_read(int32_t sock, void* arg) {
    auto* ssdp = static_cast<dlna_ssdp*>(arg);
    DLNA_REQUIRE(ssdp != nullptr && sock == ssdp->sock);
    // The fired entry is spent. Renewing it before the receive keeps the socket watched through
    // each early return below, and a party that unregisters inside its callback closes the socket
    // and cancels the new entry with it.
    ssdp->read_entry.fired();
    read_entry_renew(ssdp);

    // The receive is limited to 2560 bytes, so the NUL of a full datagram lands on index 2560, the
    // last one.
    char text[SSDP_PACKET_MAX + 1];
    dlna_inet_addr from{};
    uint16_t port = 0;
    int32_t n = dlnaUDPRecvFromPeer(sock, text, SSDP_PACKET_MAX, &from, &port);
    if (n < 1) return;
    text[n] = '\0';
    if (ssdp_is_message_for_client(text, n)) {
        if (ssdp->client) {
            DLNA_REQUIRE(ssdp->client_cb != nullptr);
            ssdp->client_cb(ssdp->client, text, n + 1, 1);
        }
        // A NOTIFY is dropped when no client is registered; it does not fall through to the
        // server.
        return;
    }
    if (ssdp->server) ssdp->server_cb(ssdp->server, text, n, &from, port);
}

int32_t ssdp_recv_sock(uint16_t port) {
    int32_t sock = dlnaUDPOpenPeer(0);
    if (sock < 0) return -1;
    // The zeroed address binds to every local address, so only the port narrows what arrives.
    dlna_inet_addr any{};
    if (dlnaUDPBindPeer(sock, &any, port) != 0) {
        dlnaUDPClosePeer(sock);
        return -1;
    }
    return sock;
}

int32_t ssdp_send_sock(const dlna_inet_addr* address, uint16_t port) {
    int32_t sock = dlnaUDPOpenPeer(0);
    if (sock < 0 || !address) return sock;
    int r = dlnaUDPBindPeer(sock, address, port);
    if (r != 0) {
        dlna_printf("[SSDP] bind to %s:%d error: %d\n", dlna_inet_ntoa(*address), port, r);
        dlnaUDPClosePeer(sock);
        return -1;
    }
    return sock;
}

int ssdp_multicast_join(int32_t sock, const dlna_inet_addr* if_address, uint32_t if_index) {
    DLNA_REQUIRE(if_address != nullptr);
    dlna_inet_addr group = group_address();
    return dlnaMulticastJoinPeer(sock, &group, if_address, if_index);
}

int ssdp_multicast_leave(int32_t sock, const dlna_inet_addr* if_address, uint32_t if_index) {
    DLNA_REQUIRE(if_address != nullptr);
    dlna_inet_addr group = group_address();
    return dlnaMulticastLeavePeer(sock, &group, if_address, if_index);
}
