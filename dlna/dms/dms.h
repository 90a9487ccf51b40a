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

// New-client callback of the host: a client that the access profile does not
// name has connected (hardware address text, IPv4 address text).
typedef void (*dms_client_notify)(const char* mac, const char* ip);

// The operations every service object starts with. A service record (dms_cds,
// dms_cms) has this head as its first member, so the server object can hold
// and drive both through one pointer type. The request records start with
// the full service identifier text.
struct dms_service {
    dms* owner;
    const char* name;  // "ContentDirectory" or "ConnectionManager": the serviceId's last part
    int32_t (*start)(dms_service* service);  // result not used
    int32_t (*stop)(dms_service* service);   // may be null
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
};
