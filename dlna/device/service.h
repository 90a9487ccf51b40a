// The service table: the services of the device description with their
// resolved description, control and event URLs, and the lookups by
// identifier and by URL. The description file itself is description.h.
#pragma once

#include <cstdint>

#include "dlna/device/description.h"
#include "peer/dlist.h"
#include "peer/progress_peer.h"

struct event_manager;
struct sXML;
struct gena_subscribe;

constexpr const char* UPNP_SERVICE_ID_PREFIX = "urn:upnp-org:serviceId:";

struct service {
    service* next;
    service* prev;
    event_manager* progress;
    char* udn;  // of the device that holds the service
    char* service_type;
    char* service_id;
    char* scpd_url;  // resolved against the URL base
    char* control_url;
    char* event_url;
    // Kept for GENA.
    dlist<gena_subscribe> subscriptions;
    int32_t subscription_count;
    int32_t moderating;
    int32_t event_pending;
    event_slot moderation_timer;  // cancelled when the record is freed
};

struct service_table {
    char* url_base;  // URLBase of the description, or null
    dlist<service> services;
};

// 0 when the table holds a service, else DLNA_ERR_DESCRIPTION_ELEMENT.
int service_table_parse(sXML* description, service_table* table, event_manager* progress);
void service_table_free(service_table* table);
// By the identifier behind "urn:upnp-org:serviceId:".
service* service_lookup_by_id(service_table* table, const char* id);
// By path and query of the URL; scheme and authority are not compared.
service* service_lookup_by_event(service_table* table, const char* url);
service* service_lookup_by_control(service_table* table, const char* url);
