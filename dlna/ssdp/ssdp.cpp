#include "dlna/ssdp/ssdp.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "dlna/http/http_parser.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

namespace {

constexpr auto npos = std::string_view::npos;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

// Copies text into a target field, cut to the field's size.
void field_set(char* field, std::string_view prefix, std::string_view text) {
    std::snprintf(field, SSDP_TEXT_MAX, "%.*s%.*s", static_cast<int>(prefix.size()), prefix.data(),
                  static_cast<int>(text.size()), text.data());
}

dlna_inet_addr group_address() {
    dlna_inet_addr group{};
    dlna_inet_aton(SSDP_GROUP, &group);
    return group;
}

// Renews the one-shot read entry unless one is pending.
void read_entry_renew(dlna_ssdp* ssdp) {
    progress_lock lock(ssdp->progress);
    if (!ssdp->read_entry)
        ssdp->read_entry = dlnaProgressReadAddPeer(ssdp->progress, ssdp_multicast_read, ssdp, ssdp->sock);
}

}  // namespace

dlna_ssdp* dlna_ssdp_alloc(event_manager* progress) {
    DLNA_REQUIRE(progress != nullptr);
    auto* ssdp = static_cast<dlna_ssdp*>(xcalloc(MEM_SSDP, sizeof(dlna_ssdp), __LINE__, __FILE__));
    if (!ssdp) return nullptr;
    ssdp->progress = progress;
    ssdp->sock = -1;
    return ssdp;
}

void dlna_ssdp_free(dlna_ssdp* ssdp) {
    DLNA_REQUIRE(ssdp != nullptr);
    if (ssdp->sock >= 0) ssdp_multicast_close(ssdp);
    xfree(MEM_SSDP, ssdp);
}

int ssdp_multicast_set_server(dlna_ssdp* ssdp, void* server, uint16_t port, ssdp_server_cb server_cb) {
    DLNA_REQUIRE(ssdp != nullptr && server != nullptr && server_cb != nullptr && port == SSDP_PORT);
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
    {
        progress_lock lock(ssdp->progress);
        if (ssdp->read_entry) dlnaProgressEntryCancelPeer(ssdp->progress, ssdp->read_entry);
        ssdp->read_entry = nullptr;
    }
    if (ssdp->sock >= 0) {
        dlnaUDPClosePeer(ssdp->sock);
        ssdp->sock = -1;
    }
}

void ssdp_multicast_read(int32_t sock, void* arg) {
    auto* ssdp = static_cast<dlna_ssdp*>(arg);
    DLNA_REQUIRE(ssdp != nullptr && sock == ssdp->sock);
    ssdp->read_entry = nullptr;
    read_entry_renew(ssdp);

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
        return;
    }
    if (ssdp->server) ssdp->server_cb(ssdp->server, text, n, &from, port);
}

int ssdp_is_message_for_client(const char* text, int32_t length) {
    DLNA_REQUIRE(text != nullptr && length >= 0);
    return std::strncmp(text, "NOTIFY", 6) == 0 ? 1 : 0;
}

int32_t ssdp_recv_sock(uint16_t port) {
    int32_t sock = dlnaUDPOpenPeer(0);
    if (sock < 0) return -1;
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

int ssdp_valid_message(const http_message* message) {
    DLNA_REQUIRE(message != nullptr);
    if (!message->is_request && message->request_method == HTTP_METHOD_MSEARCH) return 1;
    if (message->is_request && message->method != HTTP_METHOD_NOTIFY &&
        message->method != HTTP_METHOD_MSEARCH) {
        dlna_printf("[SSDP] SSDP message invalid method\n");
        return 0;
    }
    if (message->uri.kind != URI_RELATIVE || !message->path || std::strcmp(message->path, "*") != 0) {
        dlna_printf("[SSDP] SSDP message invalid uri\n");
        return 0;
    }
    const http_header* host = http_header_lookup(message, HTTP_HDR_HOST);
    if (!host) {
        for (const http_header* h = message->headers.head; h; h = h->next) {
            dlna_printf("[SSDP] SSDP message id %d ", h->id);
            dlna_printf("[SSDP] SSDP message name %s ", h->name ? h->name : "(null)");
            dlna_printf("[SSDP] SSDP message value %s ", h->value);
        }
        dlna_printf("[SSDP] SSDP message invalid host %d \n", HTTP_HDR_HOST);
        return 0;
    }
    if (std::strncmp(host->value, SSDP_GROUP, std::strlen(SSDP_GROUP)) != 0) {
        dlna_printf("[SSDP] SSDP message invalid port\n");
        return 0;
    }
    return 1;
}

int32_t ssdp_type_fetch(const char* target) {
    DLNA_REQUIRE(target != nullptr);
    std::string_view st(target);
    if (contains(st, "ssdp:all")) return SSDP_TYPE_ALL;
    if (contains(st, ":rootdevice")) return SSDP_TYPE_ROOTDEVICE;
    if (contains(st, "uuid:")) return SSDP_TYPE_UUID;
    if (!contains(st, "urn:")) return SSDP_TYPE_INVALID;
    if (st == "urn:schemas-upnp-org:device:") return SSDP_TYPE_DEVICE_PREFIX;
    if (contains(st, ":device:")) return SSDP_TYPE_DEVICE;
    if (contains(st, ":service:")) return SSDP_TYPE_SERVICE;
    return SSDP_TYPE_INVALID;
}

int ssdp_service_fetch(const char* target, ssdp_target* record) {
    DLNA_REQUIRE(target != nullptr && record != nullptr);
    record->uuid[0] = record->device[0] = record->service[0] = '\0';
    std::string_view st(target);

    // uuid:schemas-upnp-org:device:<type>:<id> names the device type and the
    // device at once.
    if (contains(st, "uuid:schemas")) {
        auto device = st.find(":device");
        if (device == npos) return -1;
        auto type_start = st.find(':', device + std::strlen(":device"));
        if (type_start == npos) return -1;
        auto type_end = st.find(':', type_start + 1);
        if (type_end == npos) return -1;
        auto first_colon = st.find(':');
        field_set(record->uuid, "uuid:", st.substr(type_end + 1));
        field_set(record->device, "urn", st.substr(first_colon, type_end - first_colon));
        return 0;
    }

    bool found = false;
    if (auto uuid = st.find("uuid"); uuid != npos) {
        auto end = st.find("::", uuid);
        field_set(record->uuid, "", st.substr(uuid, end == npos ? npos : end - uuid));
        found = true;
    }
    if (contains(st, "urn:")) {
        auto urn = st.find("urn");
        if (contains(st, ":service:")) {
            field_set(record->service, "", st.substr(urn));
            found = true;
        }
        if (contains(st, ":device:")) {
            field_set(record->device, "", st.substr(urn));
            found = true;
        }
    }
    return found ? 0 : -1;
}

int ssdp_string_fetch(const char* target, ssdp_target* record) {
    DLNA_REQUIRE(target != nullptr && record != nullptr);
    ssdp_service_fetch(target, record);
    record->type = ssdp_type_fetch(target);
    return record->type == SSDP_TYPE_INVALID ? -1 : 0;
}
