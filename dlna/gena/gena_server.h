// UPnP eventing for the device's services. Control points subscribe at a
// service's event URL (SUBSCRIBE), renew (SUBSCRIBE with SID) and cancel
// (UNSUBSCRIBE). Each subscriber gets an initial event right after the
// answer and a new event whenever its service reports a change, at most one
// more per second while changes keep coming. Events are NOTIFY requests with
// a property set, sent through the HTTP client to the first reachable
// CALLBACK URL. The service fills the property set when the device's service
// callback is called with GENA_EVENT_SUBSCRIPTION_REQUEST and a
// gena_properties record.
//
// Everything runs on the event loop's thread; gena_server_event_notify may
// also be called by a thread that holds the loop's lock.
#pragma once

#include <cstdint>

#include "dlna/base/sbuf.h"
#include "peer/progress_peer.h"

struct event_manager;
struct http_master;
struct http_session;
struct http_message;
struct sXML;
struct service_table;
struct upnp_if_manager;

// The event of the service callback that asks for an event's properties
// (the device core's UPNP_EVENT_SUBSCRIPTION_REQUEST).
constexpr int32_t GENA_EVENT_SUBSCRIPTION_REQUEST = 8;
constexpr int32_t GENA_MAX_SUBSCRIPTIONS = 256;  // per service
constexpr int32_t GENA_TIMEOUT_MAX = 300;        // seconds granted at most
// Per service from one client address (of an accepted connection), so that
// one client cannot take every subscription of a service: past it, 500.
constexpr int32_t GENA_MAX_SUBSCRIPTIONS_PER_CLIENT = 16;
// URLs of a CALLBACK header that are kept, the first ones; the rest are
// ignored, so that one SUBSCRIBE cannot make the server call a host list.
constexpr int32_t GENA_CALLBACKS_MAX = 4;
// gena_server_event_notify: no service has that identifier.
constexpr int GENA_ERR_NO_SERVICE = -65516;

typedef int32_t (*gena_service_callback)(int32_t event, void* record, void* info);

// Handed to the service with GENA_EVENT_SUBSCRIPTION_REQUEST. Like every
// service request record it starts with the full service identifier.
struct gena_properties {
    const char* service_id;  // e.g. "urn:upnp-org:serviceId:ContentDirectory"
    sbuf* body;              // the property set being built
    int32_t initial;         // 1: this is the subscriber's first event
};

// What GENA needs of the device, handed down by the device core. The fields
// point at the core's own fields, which are filled later (the description
// and device name at start, the HTTP master after GENA is made).
struct gena_device {
    event_manager* progress;
    http_master* const* master;
    sXML* const* description;
    char* const* udn;         // the device's name, "uuid:..."
    service_table* services;  // filled by gena_server_start
    upnp_if_manager* const* if_manager;
    const gena_service_callback* callback;  // may become null while the core is freed
    void* const* info;
};

struct gena_server {
    gena_device device;
    char* header;          // the NOTIFY header lines of the event being built
    uint32_t header_size;  // bytes owned by header
    gena_properties properties;
    int32_t max_subscriptions;
    uint32_t next_id;          // of the next subscription
    event_slot notify_posted;  // the posted event that sends the first event of a change
};

// Null when memory is short.
gena_server* gena_server_alloc(const gena_device* device);
void gena_server_free(gena_server* server);
// Builds the service table from the description: 0 or the table's result.
int gena_server_start(gena_server* server);
// Frees every subscription of every service. 0.
int gena_server_stop(gena_server* server);
// Entry of every NOTIFY, SUBSCRIBE and UNSUBSCRIBE request, whatever its path.
void gena_server_process(gena_server* server, http_session* session, http_message* message);
// A service reports a change; name is the serviceId's part behind
// "urn:upnp-org:serviceId:". 0, or GENA_ERR_NO_SERVICE.
int gena_server_event_notify(gena_server* server, const char* name);
// Appends one property; the value is written unchanged (already XML text).
// 0, or -1 when memory is short.
int gena_server_property_set(gena_properties* properties, const char* name, const char* value);
