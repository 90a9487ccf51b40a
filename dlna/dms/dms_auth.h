// Client access control: the host's profile of clients named by hardware
// address, each allowed or denied, and a default for the others. The device
// core asks about every accepted connection before reading from it.
#pragma once

#include <cstdint>

#include "dlna/dms/dms.h"
#include "peer/dlna_export.h"

struct dlna_inet_addr;

constexpr int DMS_AUTH_MAC_SIZE = 18;  // 17 characters and the terminating zero

struct dms_auth_entry {
    char mac[DMS_AUTH_MAC_SIZE];  // as the neighbour lookup writes it: "aa:bb:cc:dd:ee:ff"
    uint32_t action;              // nonzero allows
};

// Owned by the host; the server keeps the pointer. The table changes only
// before the server starts or under the event loop's lock.
struct dms_auth_profile {
    int8_t count;
    dms_auth_entry* entries;
    uint32_t default_action;  // for clients not in the table; nonzero allows
};

extern "C" {
// Setting a second profile is a precondition violation. 0.
DLNA_EXPORT int32_t dms_setAuthProfile(dms* server, dms_auth_profile* profile);
// Copies the record that was set (count, entries pointer, default). 0.
DLNA_EXPORT int32_t dms_getAuthProfile(dms* server, dms_auth_profile* profile);
// Under the loop's lock; a profile must be set. 0.
DLNA_EXPORT int32_t dms_setDefaultAuthAction(dms* server, uint32_t action);
// Null removes the callback. 0.
DLNA_EXPORT int32_t dms_setNewClientNotifyCallback(dms* server, dms_client_notify callback);
}

// The device core's client check (info is the dms): nonzero admits. Runs on
// the worker thread, and so does the new-client callback it may call.
int dms_client_authentication(void* info, const dlna_inet_addr* client);
// The same decision for a search (M-SEARCH), which control points repeat
// every few seconds: nothing is logged and the host is not told of new
// clients.
int dms_client_search_check(void* info, const dlna_inet_addr* client);
