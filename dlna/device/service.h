// The device description and the service table. The description file is
// read into an sXML tree at every start of the device core; the placeholder
// unique device name is replaced once by a version 1 UUID whose node is the
// first interface's hardware address, and the file is written back. The
// service table maps the services' control and event URLs to services.
#pragma once

#include <cstdint>

#include "peer/dlist.h"

struct event_manager;
struct event_entry;
struct sXML;
struct upnp_server;
struct upnp_if;
struct gena_subscribe;

constexpr const char* UPNP_SERVICE_ID_PREFIX = "urn:upnp-org:serviceId:";
constexpr const char* UPNP_UDN_PLACEHOLDER = "uuid:00000000-0000-0000-0000-000000000000";
constexpr uint32_t UPNP_UDN_LENGTH = 41;  // "uuid:" and 36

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
    event_entry* moderation_timer;  // cancelled when the record is freed
};

struct service_table {
    char* url_base;  // URLBase of the description, or null
    dlist<service> services;
};

// Not a configuration: it reads the device description file. Reads and parses
// dir/file into server->description: 0, DLNA_ERR_DESCRIPTION_IO or
// DLNA_ERR_NOMEM.
int upnp_config_read(upnp_server* server, const char* dir, const char* file);
// Writes server->description back: 0 or DLNA_ERR_DESCRIPTION_IO.
int upnp_config_write(upnp_server* server);
// Replaces the placeholder device name by one made from the interface's
// hardware address and writes the description back: 0 (also when the file
// cannot be written), DLNA_ERR_NOT_FOUND (no hardware address) or
// DLNA_ERR_NOMEM.
int upnp_server_udn_init(upnp_server* server, const upnp_if* upnp_if);

// Nonzero when the text can stand in the description: UTF-8 of characters
// that XML admits (no control characters but tab, line feed and carriage
// return; no surrogates, no U+FFFE or U+FFFF).
int upnp_text_fits_description(const char* text);

// 0 when the table holds a service, else DLNA_ERR_DESCRIPTION_ELEMENT.
int service_table_parse(sXML* description, service_table* table, event_manager* progress);
void service_table_free(service_table* table);
// By the identifier behind "urn:upnp-org:serviceId:".
service* service_lookup_by_id(service_table* table, const char* id);
// By path and query of the URL; scheme and authority are not compared.
service* service_lookup_by_event(service_table* table, const char* url);
service* service_lookup_by_control(service_table* table, const char* url);
