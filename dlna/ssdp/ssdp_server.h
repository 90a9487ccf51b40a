// The SSDP server: makes the device discoverable on every interface on which
// the UPnP server core runs. It joins the multicast group there, announces the
// device and its services (ssdp:alive, withdrawn with ssdp:byebye), repeats
// the announcements before they expire and answers M-SEARCH requests by
// unicast. Messages are built from the device description.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

struct upnp_server;
struct upnp_if;
struct dlna_ssdp;
struct ssdp_server;
struct ssdp_server_if;

// No primary address on the interface, or the multicast socket is closed.
constexpr int SSDP_ERR_NOT_READY = -65509;

constexpr int32_t SSDP_MAX_AGE_DEFAULT = 1800;

// A new server for the UPnP server; with a null transport one is created on
// the UPnP server's loop and owned. Null when memory is short.
ssdp_server* ssdp_server_alloc(upnp_server* upnp, dlna_ssdp* ssdp);
// The server must be stopped.
void ssdp_server_free(ssdp_server* server);
// Registers with the transport, opens the unicast socket and arms the first
// announcement burst. 0, or the listening-socket error code.
int ssdp_server_start(ssdp_server* server);
int ssdp_server_stop(ssdp_server* server);

// Joins the group and announces on one interface (byebye set, then alive
// set). 0, SSDP_ERR_NOT_READY, or the out-of-memory code.
int ssdp_server_if_start(ssdp_server* server, upnp_if* upnp_if);
// Withdraws the device on one interface and drops its record. 0.
int ssdp_server_if_stop(ssdp_server* server, upnp_if* upnp_if);

// CACHE-CONTROL max-age in seconds; unset restores 1800. A running server
// re-arms its refresh timer with the new period; nothing is sent at once.
DLNA_EXPORT int ssdp_server_max_age_set(ssdp_server* server, int32_t seconds);
DLNA_EXPORT int ssdp_server_max_age_unset(ssdp_server* server);
