// The UPnP device: owns the interface manager and the interface scanner, the
// SSDP and GENA servers, the HTTP connections and the HTTP server's state,
// the device description and the service table. It starts them in order,
// opens the one HTTP listening socket, admits connections through the host's
// client check and routes every request by its method to the HTTP server,
// SOAP or GENA. The core initialises itself lazily at the first interface,
// so that a generated device name can use that interface's hardware address.
//
// SSDP runs on an interface when it is up, UPnP is wanted on it and it has a
// primary IPv4 address. Service requests leave the core through one callback
// with a context value, which the media server object supplies.
#pragma once

#include <cstdint>

#include "dlna/device/service.h"
#include "dlna/device/upnp_device.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/http/http_server.h"
#include "peer/progress_peer.h"

struct event_manager;
struct event_entry;
struct sXML;
struct sXML_NodeList;
struct dlna_netif;
struct dlna_ssdp;
struct ssdp_server;
struct gena_server;
struct http_master;
struct http_session;
struct http_receiver;
struct http_message;

// upnp_server::flags
constexpr uint32_t UPNP_SERVER_INITIALISED = 0x1;
// upnp_server::features
constexpr uint32_t UPNP_FEATURE_SSDP = 0x1;
constexpr uint32_t UPNP_FEATURE_GENA = 0x2;

// Service request events of the callback.
constexpr int32_t UPNP_CONTROL_ACTION_REQUEST = 0;
constexpr int32_t UPNP_CONTROL_GET_VAR_REQUEST = 3;
constexpr int32_t UPNP_EVENT_SUBSCRIPTION_REQUEST = 8;

constexpr uint16_t UPNP_HTTP_PORT = 2869;
// Clients such as TVs loading thumbnails open connections in bursts; a
// short queue drops their connection requests, which they repeat only after
// a second.
constexpr int32_t UPNP_LISTEN_BACKLOG = 128;
// Connections taken from the queue in one readiness callback, so that a burst
// of clients does not keep the worker from the connections it already has.
constexpr int UPNP_ACCEPT_BURST = 32;
// The first warning that no interface serves comes this long after the start
// (or after the last interface stopped), then again at each period.
constexpr uint32_t UPNP_INTERFACE_WARNING_FIRST_SEC = 3;
constexpr uint32_t UPNP_INTERFACE_WARNING_SEC = 30;

// Result of a service request; the record starts with the full service
// identifier text.
typedef int32_t (*upnp_service_callback)(int32_t event, void* record, void* info);
// Nonzero admits the client.
typedef int (*upnp_client_check)(void* info, const dlna_inet_addr* client);

// Entry points of the GENA and SOAP servers, which are built on top of this
// core and installed by the layer that links them (process-wide, before
// servers are made). Without them the GENA feature is off and control and
// event requests are answered 501.
struct upnp_protocols {
    struct gena_server* (*gena_alloc)(upnp_server* upnp);
    void (*gena_free)(struct gena_server* server);
    int (*gena_start)(struct gena_server* server);
    int (*gena_stop)(struct gena_server* server);
    void (*gena_process)(http_session* session, http_message* message);
    void (*soap_process)(http_session* session, http_message* message, http_receiver* receiver);
};
void upnp_server_protocols_set(const upnp_protocols* protocols);

struct upnp_server {
    event_manager* progress;
    dlna_netif* netif;  // the interface scanner
    uint32_t flags;     // UPNP_SERVER_*
    uint32_t features;  // UPNP_FEATURE_*
    upnp_service_callback callback;
    void* info;           // the callback's context
    int32_t listen_sock;  // -1 when closed
    char* udn;            // value of the first UDN element of description (not a copy)
    uint16_t port;
    char* config_dir;              // owned
    char* desc_dir;                // owned
    char* desc_file;               // owned
    sXML* description;             // locked once while loaded
    sXML_NodeList* devices;        // every "device" element
    sXML_NodeList* service_lists;  // every "serviceList" element
    event_slot accept_entry;       // the listening socket's read wait, or the pause after a failed accept
    // The HTTP connections' closer threads accept instead of the loop.
    uint32_t parallel_accept;
    upnp_if_manager* if_manager;
    struct ssdp_server* ssdp_server;
    struct gena_server* gena_server;
    service_table services;  // filled by the GENA server's start
    upnp_client_check client_check;
    upnp_client_check search_check;  // the check of a search; null: client_check
    // Nonzero while client_check admits every client (the owner's word): the
    // closer threads, which cannot run the check, then answer the
    // description themselves. Written and read through upnp_server_admits_all.
    uint32_t admits_all;
    struct http_master* http_master;
    http_server http;  // request handling, with the content hooks
    // Repeats the warning while the device serves on no interface.
    event_slot interface_watch;
    // The facts of the device that SSDP reads, kept in step with the fields
    // above.
    upnp_device device;
};

upnp_server* upnp_server_alloc(event_manager* progress, uint16_t port, const char* config_dir,
                               const char* desc_dir, const char* desc_file, uint32_t features,
                               upnp_service_callback callback, void* info, dlna_ssdp* ssdp);
void upnp_server_free(upnp_server* server);
// Loads the description and starts the interface scan: 0 or a result code.
int upnp_server_start(upnp_server* server);
int upnp_server_stop(upnp_server* server);
// UPnP on or off for one interface: 0, or DLNA_ERR_NO_INTERFACE.
int upnp_server_if_start(upnp_server* server, uint32_t index);
int upnp_server_if_stop(upnp_server* server, uint32_t index);
int upnp_server_change_friendly_name(upnp_server* server, const char* name);
// Copies the friendly name into buffer (size bytes, the text cut to fit).
int upnp_server_get_friendly_name(upnp_server* server, char* buffer, uint32_t size);

// The interface manager's callbacks.
int upnp_server_if_add(upnp_if_manager* manager, upnp_if* upnp_if);
int upnp_server_if_delete(upnp_if_manager* manager, upnp_if* upnp_if);
int upnp_server_if_up(upnp_if_manager* manager, upnp_if* upnp_if);
int upnp_server_if_down(upnp_if_manager* manager, upnp_if* upnp_if);
int upnp_server_if_address_up(upnp_if_manager* manager, upnp_if_address* address);
int upnp_server_if_address_down(upnp_if_manager* manager, upnp_if_address* address);

// The description file applied to the server's record.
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

// Whether client_check admits every client, from any thread.
void upnp_server_admits_all_set(upnp_server* server, bool all);
bool upnp_server_admits_all(const upnp_server* server);

// Read callback of the listening socket; arg is the server.
void upnp_accept(int32_t socket, void* arg);
// Event callback of every accepted connection.
int32_t upnp_server_receiver_callback(http_session* session, http_receiver* receiver, int event);
