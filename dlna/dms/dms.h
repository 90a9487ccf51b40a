// The media server object: owns the UPnP device core, the SSDP transport and
// the two services (ContentDirectory in slot 0, ConnectionManager in slot 1),
// routes the core's service requests to the services' operations and gives
// the core the host's client check.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

struct event_manager;
struct upnp_server;
struct dlna_ssdp;
struct dms;
struct dms_auth_profile;
struct contents_settings;

// New-client callback of the host: a client that the access profile does not
// name has connected. The hardware address text is a copy that lives for the
// call only.
typedef void (*dms_client_notify)(dms* server, const char* mac);

// The operations every service object starts with. A service record (dms_cds,
// dms_cms) has this head as its first member, so the server object can hold
// and drive both through one pointer type. The request records start with
// the full service identifier text.
struct dms_service {
    dms* owner;
    const char* name;  // "ContentDirectory" or "ConnectionManager": the serviceId's last part
    int32_t (*start)(dms_service* service);                     // result not used
    int32_t (*stop)(dms_service* service);                      // may be null
    int32_t (*subscribe)(dms_service* service, void* request);  // GENA subscription
    int32_t (*get_var)(dms_service* service, void* request);    // QueryStateVariable
    int32_t (*action)(dms_service* service, void* request);     // SOAP action
};

constexpr int DMS_SERVICE_SLOTS = 2;
constexpr int DMS_SERVICE_CDS = 0;
constexpr int DMS_SERVICE_CMS = 1;

struct dms {
    upnp_server* server;
    dms_client_notify client_notify;  // null when the host wants no calls
    dms_service* (*service_lookup)(dms* server, int32_t index);
    dms_service* services[DMS_SERVICE_SLOTS];
    dms_auth_profile* auth_profile;  // null: every client is allowed
    dlna_ssdp* ssdp;
    // Where the content manager keeps uploads and its repair file; null for
    // the television's fixed paths. Not owned; read while the services are made.
    const contents_settings* content_settings;
};

// Bits of dms_alloc's options: both set make a device without SSDP and GENA.
constexpr uint32_t DMS_OPTION_NO_PROTOCOLS = 0x3;

extern "C" {
// Creates the server on the loop: SSDP transport, device core, then the
// ContentDirectory and ConnectionManager services. reserved is not used.
// Null when any part cannot be made (what was made is released).
DLNA_EXPORT dms* dms_alloc(event_manager* progress, void* reserved, uint16_t port, const char* config_dir,
                           const char* desc_dir, const char* desc_file, uint32_t options);
// The same with the content manager's settings (null: the defaults), for a
// host whose file system differs from the television's.
DLNA_EXPORT dms* dms_alloc_with(event_manager* progress, uint16_t port, const char* config_dir,
                                const char* desc_dir, const char* desc_file, uint32_t options,
                                const contents_settings* settings);
// Starts both services, then the device core: the core's result.
DLNA_EXPORT int32_t dms_start(dms* server);
// Stops the services that have a stop operation, then the device core.
DLNA_EXPORT int32_t dms_stop(dms* server);
// Restarts both services; the device core is left as it is. 0.
DLNA_EXPORT int32_t dms_update(dms* server);
// Stops, then frees the services, the device core, the transport and the
// object. 0.
DLNA_EXPORT int32_t dms_free(dms* server);
DLNA_EXPORT int32_t dms_if_start(dms* server, uint32_t index);
DLNA_EXPORT int32_t dms_if_stop(dms* server, uint32_t index);
DLNA_EXPORT event_manager* dms_get_progress(dms* server);
// Event loops of the HTTP connections of servers made afterwards: 1 to 8,
// 0 for one per processor (at most 8); 1 by default. docs/threads.md.
DLNA_EXPORT void dms_set_loops(uint32_t count);
// The service in slot index, null from DMS_SERVICE_SLOTS on.
DLNA_EXPORT dms_service* dms_service_lookup(dms* server, int32_t index);
// The service with exactly this name, or null.
DLNA_EXPORT dms_service* dms_service_lookup_by_name(dms* server, const char* name);
}

// The device core's service callback; info is the dms. Routes a request to
// the service its identifier names; 0 for other services and events.
int32_t dms_service_dispatch(int32_t event, void* request, void* info);
