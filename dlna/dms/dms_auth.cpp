/*
 * Keeps a pointer to the host's client table in the dms and answers admission checks from it. Both
 * checks turn the client's address into hardware address text and pass it to decision_of, which
 * looks for a table entry and otherwise falls back to the default action. The connection check
 * also logs and reports unlisted clients. The setters change the state these checks read, and the
 * default can be set only after a profile is.
 */
#include "dlna/dms/dms_auth.h"

#include <cstring>

#include "dlna/base/dlna_result.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/log_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

int32_t dms_setAuthProfile(dms* server, dms_auth_profile* profile) {
    DLNA_REQUIRE(server && profile && !server->auth_profile);
    server->auth_profile = profile;
    if (server->server) upnp_server_admits_all_set(server->server, false);
    return DLNA_OK;
}

int32_t dms_getAuthProfile(dms* server, dms_auth_profile* profile) {
    DLNA_REQUIRE(server && profile);
    // Without a profile the record says "no table, deny by default", which is
    // what a host that has set nothing would start from.
    *profile = server->auth_profile ? *server->auth_profile : dms_auth_profile{};
    return DLNA_OK;
}

int32_t dms_setDefaultAuthAction(dms* server, uint32_t action) {
    DLNA_REQUIRE(server && server->auth_profile && server->server);
    progress_lock lock(server->server->progress);
    // Writes into the host's own record, so the host sees the new default there too.
    server->auth_profile->default_action = action;
    return DLNA_OK;
}

int32_t dms_setNewClientNotifyCallback(dms* server, dms_client_notify callback) {
    DLNA_REQUIRE(server);
    server->client_notify = callback;
    return DLNA_OK;
}

namespace {

// The profile's decision for the client with that hardware address text.
uint32_t decision_of(const dms_auth_profile* profile, const char* mac, const dlna_inet_addr* client,
                     bool* listed) {
    *listed = false;
    // A zero or negative count skips the loop, so entries may then be null.
    for (int i = 0; i < profile->count; ++i) {
        // The comparison is case-sensitive and covers the terminating zero; with duplicate entries
        // the first one decides.
        if (strncmp(profile->entries[i].mac, mac, DMS_AUTH_MAC_SIZE) != 0) continue;
        *listed = true;
        // The television's own applications reach the server over loopback.
        bool loopback = client->type == DLNA_INET_IPV4 && client->bytes[0] == 127 && client->bytes[1] == 0 &&
                        client->bytes[2] == 0 && client->bytes[3] == 1;
        return profile->entries[i].action || loopback ? 1 : 0;
    }
    return profile->default_action;
}

}  // namespace

int dms_client_search_check(void* info, const dlna_inet_addr* client) {
    DLNA_REQUIRE(info && client);
    const dms_auth_profile* profile = static_cast<dms*>(info)->auth_profile;
    // No profile admits everyone, although dms_getAuthProfile then reports a default action of 0.
    if (!profile) return 1;
    char mac[DMS_AUTH_MAC_SIZE] = {};
    dlna_inet_iptomac(client, mac);
    bool listed;
    return decision_of(profile, mac, client, &listed) ? 1 : 0;
}

int dms_client_authentication(void* info, const dlna_inet_addr* client) {
    DLNA_REQUIRE(info && client);
    auto* server = static_cast<dms*>(info);
    const dms_auth_profile* profile = server->auth_profile;
    if (!profile) return 1;
    char mac[DMS_AUTH_MAC_SIZE] = {};
    dlna_inet_iptomac(client, mac);
    dlna_printf("Incoming request from client(%s)\t", mac);
    bool listed;
    uint32_t decision = decision_of(profile, mac, client, &listed);
    if (!listed) {
        dlna_printf("Unknow client.\t");
        if (server->client_notify) {
            char copy[DMS_AUTH_MAC_SIZE];
            memcpy(copy, mac, sizeof copy);
            // The decision is already taken, so a table change made by the callback counts from
            // the next check.
            server->client_notify(server, copy);
        }
    }
    dlna_printf(decision ? "Allow.\n" : "Deny.\n");
    // Any nonzero action becomes 1: a default_action of 2 returns 1.
    return decision ? 1 : 0;
}
