#include "dlna/upnp/upnp_server.h"

#include <atomic>
#include <cstring>

#include "dlna/base/dlna_result.h"
#include "dlna/http/http_parser.h"
#include "dlna/http/http_session.h"
#include "dlna/ssdp/ssdp_server.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/netif_iphelper.h"
#include "peer/progress_peer.h"
#include "peer/string_peer.h"
#include "peer/tcp_closer_peer.h"
#include "peer/time_peer.h"

namespace {

const upnp_protocols* g_protocols = nullptr;

upnp_server* server_of(upnp_if_manager* manager) { return manager->server; }

char* copy(const char* text) { return xstrdup(MEM_UPNP, text, __LINE__, __FILE__); }

// again: from the accept callback, whose socket stayed open since its entry
// fired, so that the loop keeps the registration as it is.
void accept_register(upnp_server* server, bool again = false) {
    progress_lock lock(server->progress);
    if (server->listen_sock < 0) return;
    if (again)
        server->accept_entry.arm_read_again(server->progress, upnp_accept, server, server->listen_sock);
    else
        server->accept_entry.arm_read(server->progress, upnp_accept, server, server->listen_sock);
}

void accept_resume(void* arg) {
    auto* server = static_cast<upnp_server*>(arg);
    server->accept_entry.fired();
    accept_register(server);
}

// After a failed accept. Out of descriptors, the socket stays readable with
// the client still queued: watched again at once, it would keep the worker
// spinning until some connection closes. The pause is held in accept_entry,
// so that closing the socket cancels it.
void accept_register_later(upnp_server* server) {
    static constexpr dlna_timeval pause{0, 100000};
    progress_lock lock(server->progress);
    if (server->listen_sock >= 0)
        server->accept_entry.arm_timer(server->progress, accept_resume, server, pause);
    accept_register(server);
}

// Cancels the accept entry and closes the listening socket.
void listen_close(upnp_server* server) {
    if (server->parallel_accept) dlnaTCPCloserUnlistenPeer(http_master_closer(server->http_master));
    server->parallel_accept = 0;
    server->accept_entry.cancel(server->progress);
    if (server->listen_sock >= 0) dlnaTCPClosePeer(server->listen_sock);
    server->listen_sock = -1;
}

int listen_open(upnp_server* server) {
    int32_t sock = dlnaTCPServerOpenPeer(DLNA_INET_IPV4);
    if (sock < 0) return DLNA_ERR_LISTEN;
    dlna_inet_addr any{};
    if (dlnaTCPBindPeer(sock, &any, server->port) != 0 || dlnaTCPListenPeer(sock, UPNP_LISTEN_BACKLOG) != 0) {
        dlnaTCPClosePeer(sock);
        return DLNA_ERR_LISTEN;
    }
    server->listen_sock = sock;
    return DLNA_OK;
}

// A connection, accepted with the bytes its peer sent at once: admitted by
// the client check and the connection bounds, then read as any other.
void connection_start(upnp_server* server, const dlna_tcp_accepted* a) {
    if (server->client_check && server->client_check(server->info, &a->peer) == 0) {
        dlnaTCPClosePeer(a->sock);
        return;
    }
    http_session* session =
        http_session_accept(server->http_master, a->sock, &a->peer, upnp_server_receiver_callback, server,
                            http_server_reader_header_process);
    if (!session) {
        dlnaTCPClosePeer(a->sock);
        return;
    }
    // The client's address came with the connection; the local one stays
    // with the session for the requests' checks.
    dlna_inet_addr local = a->local;
    uint16_t local_port = a->local_port;
    bool known = local.bytes[0] != 0;
    if (known)
        http_session_local_set(session, &local, local_port);
    else
        known = http_session_local_address(session, &local, &local_port) == 0;
    upnp_if* i = known ? upnp_if_lookup_by_ends(server->if_manager, &a->peer, &local) : nullptr;
    session->if_index = i && !i->is_loopback(i) ? static_cast<int32_t>(i->index) : -1;
    http_receiver_start_with(session, a->bytes, a->length);
}

// A passed connection's first bytes fit the reader's first buffer.
static_assert(DLNA_TCP_FIRST_READ <= HTTP_READER_INITIAL);

void connection_passed(void* arg, const dlna_tcp_accepted* connection) {
    connection_start(static_cast<upnp_server*>(arg), connection);
}

// On a closer thread: a connection for the description that asks nothing
// else is answered there. While the client check may refuse someone every
// connection goes to the loop, which owns what the check reads.
int connection_answer(void* arg, const dlna_tcp_accepted* a, char* answer, uint32_t room, uint32_t* length) {
    auto* server = static_cast<upnp_server*>(arg);
    if (server->client_check && !upnp_server_admits_all(server)) return DLNA_TCP_PASS;
    return http_server_answer_at_once(&server->http, a->bytes, a->length, &a->local, a->local_port, answer,
                                      room, length)
               ? DLNA_TCP_ANSWER
               : DLNA_TCP_PASS;
}

// The closer's threads accept, in parallel, when they can; else the loop.
void listen_start(upnp_server* server) {
    dlna_tcp_closer* closer = http_master_closer(server->http_master);
    if (closer && dlnaTCPCloserListenPeer(closer, server->listen_sock, server->progress, connection_answer,
                                          connection_passed, server) == 0) {
        server->parallel_accept = 1;
        return;
    }
    accept_register(server);
}

bool serving(const upnp_server* server) {
    if (!(server->flags & UPNP_SERVER_INITIALISED)) return false;
    for (const upnp_if* i = server->if_manager->interfaces.head; i; i = i->next)
        if (i->is_upnp_running(i)) return true;
    return false;
}

void interface_watch_fired(void* arg);

// While no interface serves, a warning repeats until one does: a device
// started before the network is up, or left without an address, says why
// nobody finds it.
void interface_watch_arm(upnp_server* server, uint32_t seconds) {
    if (!server->description || serving(server)) return;
    server->interface_watch.arm_timer(server->progress, interface_watch_fired, server,
                                      dlna_timeval{seconds, 0});
}

void interface_watch_fired(void* arg) {
    auto* server = static_cast<upnp_server*>(arg);
    server->interface_watch.fired();
    if (!server->description || serving(server)) return;
    bool usable = false;
    for (const upnp_if* i = server->if_manager->interfaces.head; i; i = i->next)
        usable = usable || (i->is_up(i) && i->is_upnp_up(i) && i->primary_address(i));
    // An interface that is there but does not serve is the start's failure
    // (port taken, no hardware address), logged when it happened.
    if (usable)
        dlna_log_print(DLNA_LOG_PRIO_WARN, DLNA_LOG_TAG,
                       "[DLNA] not serving yet: the device could not start on its interfaces\n");
    else
        dlna_log_print(DLNA_LOG_PRIO_WARN, DLNA_LOG_TAG,
                       "[DLNA] no usable network interface (up, with an IPv4 address): not serving yet\n");
    interface_watch_arm(server, UPNP_INTERFACE_WARNING_SEC);
}

// Starts SSDP on an interface that is up, wanted and has a primary address.
void ssdp_start_on(upnp_server* server, upnp_if* i) {
    if (i->is_upnp_running(i) || !i->primary_address(i)) return;
    if (!server->ssdp_server || ssdp_server_if_start(server->ssdp_server, i) == 0) {
        i->flags |= UPNP_IF_UPNP_RUNNING;
        // Serving now: the next time nothing serves, the warning comes soon.
        server->interface_watch.cancel(server->progress);
    }
}

void ssdp_stop_on(upnp_server* server, upnp_if* i) {
    if (!server->ssdp_server || ssdp_server_if_stop(server->ssdp_server, i) == 0)
        i->flags &= ~UPNP_IF_UPNP_RUNNING;
    interface_watch_arm(server, UPNP_INTERFACE_WARNING_FIRST_SEC);
}

// Lazy initialisation at the first interface. What it acquired is released
// again when it fails, so that the next interface can try anew.
int upnp_server_init(upnp_server* server, upnp_if* i) {
    if (strncmp(server->udn, UPNP_UDN_PLACEHOLDER, UPNP_UDN_LENGTH) == 0) {
        int result = upnp_server_udn_init(server, i);
        if (result != DLNA_OK) return result;
    }
    int result = http_server_init(&server->http, server->desc_dir, server->desc_file, server->description);
    if (result != 0) return result;
    result = listen_open(server);
    if (result != DLNA_OK) return result;
    listen_start(server);
    if (server->ssdp_server) result = ssdp_server_start(server->ssdp_server);
    if (result == DLNA_OK && server->gena_server) result = g_protocols->gena_start(server->gena_server);
    if (result != DLNA_OK) {
        if (server->ssdp_server) ssdp_server_stop(server->ssdp_server);
        listen_close(server);
        http_server_deinit(&server->http);
        return result;
    }
    for (upnp_if* j = server->if_manager->interfaces.head; j; j = j->next)
        if (j->is_up(j)) upnp_server_if_up(server->if_manager, j);
    return DLNA_OK;
}

void upnp_server_term(upnp_server* server) {
    listen_close(server);
    if (server->flags & UPNP_SERVER_INITIALISED) http_server_deinit(&server->http);
    server->flags &= ~UPNP_SERVER_INITIALISED;
    if (server->devices) sXML_NodeFree(server->devices);
    if (server->service_lists) sXML_NodeFree(server->service_lists);
    server->devices = nullptr;
    server->service_lists = nullptr;
    server->device.devices = nullptr;
    server->device.service_lists = nullptr;
    service_table_free(&server->services);
}

void description_release(upnp_server* server) {
    // Its printed text goes with it.
    http_server_deinit(&server->http);
    if (server->description) sXML_Unlock(server->description);
    server->description = nullptr;
    server->udn = nullptr;
    server->device.udn = nullptr;
}

// An idle connection is closed unless a request is being received or a
// response is still being sent (a paused stream keeps its sender queued).
bool connection_busy(http_session* session) {
    if (!session->senders.empty()) return true;
    for (http_receiver* r = session->receivers.head; r; r = r->next)
        if (r->state == HTTP_RECEIVER_BODY) return true;
    return false;
}

// The access check as the protocol servers below the core ask it for a
// search, unless everyone is admitted.
int device_admits(void* core, const dlna_inet_addr* client) {
    auto* server = static_cast<upnp_server*>(core);
    upnp_client_check check = server->search_check ? server->search_check : server->client_check;
    if (!check || upnp_server_admits_all(server)) return 1;
    return check(server->info, client) != 0 ? 1 : 0;
}

}  // namespace

void upnp_server_protocols_set(const upnp_protocols* protocols) { g_protocols = protocols; }

int upnp_config_read(upnp_server* server, const char* dir, const char* file) {
    DLNA_REQUIRE(server && dir && file);
    sXML* document = nullptr;
    int result = description_file_read(dir, file, &document);
    if (result == DLNA_OK) server->description = document;
    return result;
}

int upnp_config_write(upnp_server* server) {
    DLNA_REQUIRE(server && server->description);
    return description_file_write(server->desc_dir, server->desc_file, server->description);
}

int upnp_server_udn_init(upnp_server* server, const upnp_if* upnp_if) {
    DLNA_REQUIRE(server && upnp_if && server->udn);
    int result = description_udn_make(server->udn, upnp_if->hw_address);
    if (result != DLNA_OK) return result;
    // A description that cannot be written back (read-only storage) still
    // names the device for this run; the failure is logged. Failing here
    // would keep the device down on its only interface.
    upnp_config_write(server);
    return DLNA_OK;
}

upnp_server* upnp_server_alloc(event_manager* progress, uint16_t port, const char* config_dir,
                               const char* desc_dir, const char* desc_file, uint32_t features,
                               upnp_service_callback callback, void* info, dlna_ssdp* ssdp) {
    DLNA_REQUIRE(progress && config_dir && desc_dir && desc_file);
    auto* server = static_cast<upnp_server*>(xcalloc(MEM_UPNP, sizeof(upnp_server), __LINE__, __FILE__));
    if (!server) return nullptr;
    server->callback = callback;
    server->info = info;
    server->features = features;
    server->progress = progress;
    server->listen_sock = -1;
    server->port = port;
    server->device.progress = progress;
    server->device.port = port;
    server->device.admits = device_admits;
    server->device.core = server;
    bool ok = (server->if_manager = upnp_if_manager_alloc(progress, server)) != nullptr;
    if (ok) {
        upnp_if_manager* m = server->if_manager;
        m->if_add = upnp_server_if_add;
        m->if_delete = upnp_server_if_delete;
        m->if_up = upnp_server_if_up;
        m->if_down = upnp_server_if_down;
        m->address_up = upnp_server_if_address_up;
        m->address_down = upnp_server_if_address_down;
        ok = (server->netif = dlnaNetifAllocPeer(progress, upnp_netif_callback, m)) != nullptr;
        server->device.if_manager = m;
    }
    if (ok && (features & UPNP_FEATURE_SSDP))
        ok = (server->ssdp_server = ssdp_server_alloc(&server->device, ssdp)) != nullptr;
    if (ok && (features & UPNP_FEATURE_GENA) && g_protocols && g_protocols->gena_alloc)
        ok = (server->gena_server = g_protocols->gena_alloc(server)) != nullptr;
    if (ok) {
        server->config_dir = copy(config_dir);
        server->desc_dir = copy(desc_dir);
        server->desc_file = copy(desc_file);
        server->http_master = http_master_alloc(progress, server);
        ok = server->config_dir && server->desc_dir && server->desc_file && server->http_master;
        server->device.desc_file = server->desc_file;
    }
    if (!ok) {
        upnp_server_free(server);
        return nullptr;
    }
    return server;
}

void upnp_server_free(upnp_server* server) {
    if (!server) return;
    server->callback = nullptr;
    upnp_server_stop(server);
    if (server->gena_server) g_protocols->gena_free(server->gena_server);
    if (server->ssdp_server) ssdp_server_free(server->ssdp_server);
    if (server->http_master) http_master_free(server->http_master);
    xfree(MEM_UPNP, server->config_dir);
    xfree(MEM_UPNP, server->desc_dir);
    xfree(MEM_UPNP, server->desc_file);
    // The scanner reports what it still lists before the manager goes, which
    // drops those reports.
    if (server->netif) dlnaNetifFreePeer(server->netif);
    upnp_if_manager_free(server->if_manager);
    xfree(MEM_UPNP, server);
}

int upnp_server_start(upnp_server* server) {
    DLNA_REQUIRE(server && !server->description);
    int result = upnp_config_read(server, server->desc_dir, server->desc_file);
    if (result != DLNA_OK) return result;
    sXML* udn = sXML_getFirstElementByTagName(server->description, "UDN");
    server->devices = sXML_getElementsByTagName(server->description, "device");
    server->service_lists = sXML_getElementsByTagName(server->description, "serviceList");
    if (!udn || strlen(udn->value) != UPNP_UDN_LENGTH || !server->devices || !server->devices->count ||
        !server->service_lists || !server->service_lists->count) {
        upnp_server_term(server);
        description_release(server);
        return DLNA_ERR_DESCRIPTION_ELEMENT;
    }
    server->udn = udn->value;
    server->device.udn = server->udn;
    server->device.devices = server->devices;
    server->device.service_lists = server->service_lists;
    dlnaNetInitializePeer();
    dlnaNetifStartPeer(server->netif);
    interface_watch_arm(server, UPNP_INTERFACE_WARNING_FIRST_SEC);
    return DLNA_OK;
}

int upnp_server_stop(upnp_server* server) {
    DLNA_REQUIRE(server);
    // First, while everything their callbacks use is still there.
    if (server->http_master) http_master_loops_stop(server->http_master);
    server->interface_watch.cancel(server->progress);
    // A server whose making failed half-way is freed through here, without
    // an interface manager or a scanner.
    if (server->if_manager)
        for (upnp_if* i = server->if_manager->interfaces.head; i; i = i->next)
            if (i->is_up(i)) upnp_server_if_down(server->if_manager, i);
    if (server->gena_server) g_protocols->gena_stop(server->gena_server);
    if (server->ssdp_server) ssdp_server_stop(server->ssdp_server);
    upnp_server_term(server);
    description_release(server);
    if (server->netif) dlnaNetifStopPeer(server->netif);
    // The scanner's last reports (everything gone) must not warn again.
    server->interface_watch.cancel(server->progress);
    dlnaNetFinalizePeer();
    return DLNA_OK;
}

int upnp_server_if_start(upnp_server* server, uint32_t index) {
    DLNA_REQUIRE(server);
    upnp_if* i = upnp_if_lookup(server->if_manager, index);
    if (!i) return DLNA_ERR_NO_INTERFACE;
    if (i->is_upnp_up(i)) return DLNA_OK;
    i->flags |= UPNP_IF_UPNP_UP;
    if (i->is_up(i)) upnp_server_if_up(server->if_manager, i);
    return DLNA_OK;
}

int upnp_server_if_stop(upnp_server* server, uint32_t index) {
    DLNA_REQUIRE(server);
    upnp_if* i = upnp_if_lookup(server->if_manager, index);
    if (!i) return DLNA_ERR_NO_INTERFACE;
    if (!i->is_upnp_up(i)) return DLNA_OK;
    if (i->is_up(i)) upnp_server_if_down(server->if_manager, i);
    i->flags &= ~UPNP_IF_UPNP_UP;
    return DLNA_OK;
}

int upnp_server_if_add(upnp_if_manager* manager, upnp_if* upnp_if) {
    upnp_server* server = server_of(manager);
    if (!(server->flags & UPNP_SERVER_INITIALISED) && server->description &&
        upnp_server_init(server, upnp_if) == DLNA_OK)
        server->flags |= UPNP_SERVER_INITIALISED;
    return upnp_server_if_start(server, upnp_if->index);
}

int upnp_server_if_delete(upnp_if_manager* manager, upnp_if* upnp_if) {
    return upnp_server_if_stop(server_of(manager), upnp_if->index);
}

int upnp_server_if_up(upnp_if_manager* manager, upnp_if* upnp_if) {
    upnp_server* server = server_of(manager);
    if (!upnp_if->is_upnp_up(upnp_if)) return DLNA_OK;
    dlnaNetifInterfaceStartPeer(server->netif, upnp_if->index);
    ssdp_start_on(server, upnp_if);
    return DLNA_OK;
}

int upnp_server_if_down(upnp_if_manager* manager, upnp_if* upnp_if) {
    upnp_server* server = server_of(manager);
    if (!upnp_if->is_upnp_up(upnp_if) || !upnp_if->is_upnp_running(upnp_if)) return DLNA_OK;
    ssdp_stop_on(server, upnp_if);
    if (!upnp_if->is_upnp_running(upnp_if)) dlnaNetifInterfaceStopPeer(server->netif, upnp_if->index);
    return DLNA_OK;
}

int upnp_server_if_address_up(upnp_if_manager* manager, upnp_if_address* address) {
    upnp_if* i = address->interface;
    upnp_server* server = server_of(manager);
    if (!i->is_upnp_up(i) || !address->is_primary(address)) return DLNA_OK;
    // A new address that takes the primary place on a running interface
    // (renumbering) moves the device there: byebye with the old LOCATION,
    // then the announcements with the new one.
    if (i->is_upnp_running(i) && server->ssdp_server) {
        if (ssdp_server_if_location_is(server->ssdp_server, i, &address->address)) return DLNA_OK;
        ssdp_stop_on(server, i);
    }
    if (!i->is_upnp_running(i)) ssdp_start_on(server, i);
    return DLNA_OK;
}

int upnp_server_if_address_down(upnp_if_manager* manager, upnp_if_address* address) {
    upnp_if* i = address->interface;
    if (i->is_upnp_up(i) && i->is_upnp_running(i) && address->is_primary(address))
        ssdp_stop_on(server_of(manager), i);
    return DLNA_OK;
}

int upnp_server_change_friendly_name(upnp_server* server, const char* name) {
    DLNA_REQUIRE(server && name && server->ssdp_server);
    if (!server->description) return DLNA_ERR_NO_DESCRIPTION;
    // Written out, such a name would leave a file that no longer reads.
    if (!upnp_text_fits_description(name)) return DLNA_ERR_DESCRIPTION_IO;
    char* value = copy(name);
    if (!value) return DLNA_ERR_NOMEM;
    sXML* element = sXML_getFirstElementByTagName(server->description, "friendlyName");
    if (!element) {
        xfree(MEM_UPNP, value);
        return DLNA_ERR_DESCRIPTION_ELEMENT;
    }
    xfree(MEM_UPNP, element->value);
    element->value = value;
    http_server_description_changed(&server->http);
    int result = upnp_config_write(server);
    if (result != DLNA_OK) return result;
    // The SSDP server starts with the core's initialisation; before it there
    // is nothing to announce again.
    if (!(server->flags & UPNP_SERVER_INITIALISED)) return DLNA_OK;
    upnp_if_manager* m = server->if_manager;
    for (upnp_if* i = m->interfaces.head; i; i = i->next)
        if (i->is_upnp_running(i)) ssdp_server_if_stop(server->ssdp_server, i);
    dlna_printf("restart ssdp server\n");
    result = ssdp_server_stop(server->ssdp_server);
    if (result == DLNA_OK) result = ssdp_server_start(server->ssdp_server);
    if (result != DLNA_OK) return result;
    for (upnp_if* i = m->interfaces.head; i; i = i->next)
        if (i->is_upnp_running(i)) ssdp_server_if_start(server->ssdp_server, i);
    return DLNA_OK;
}

int upnp_server_get_friendly_name(upnp_server* server, char* buffer, uint32_t size) {
    DLNA_REQUIRE(server && buffer && size > 0 && server->ssdp_server);
    if (!server->description) return DLNA_ERR_NO_DESCRIPTION;
    sXML* element = sXML_getFirstElementByTagName(server->description, "friendlyName");
    if (!element) return DLNA_ERR_DESCRIPTION_ELEMENT;
    if (element->value) dlna_snprintf(buffer, static_cast<int32_t>(size), "%s", element->value);
    return DLNA_OK;
}

void upnp_server_admits_all_set(upnp_server* server, bool all) {
    DLNA_REQUIRE(server);
    std::atomic_ref<uint32_t>(server->admits_all).store(all ? 1 : 0, std::memory_order_release);
}

bool upnp_server_admits_all(const upnp_server* server) {
    DLNA_REQUIRE(server);
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(server->admits_all))
               .load(std::memory_order_acquire) != 0;
}

void upnp_accept(int32_t socket, void* arg) {
    auto* server = static_cast<upnp_server*>(arg);
    server->accept_entry.fired();
    int32_t fd = 0;
    for (int n = 0; n < UPNP_ACCEPT_BURST; ++n) {
        dlna_tcp_accepted a{};
        fd = dlnaTCPAcceptPeer(socket, &a.peer, &a.peer_port);
        if (fd < 0) break;
        a.sock = fd;
        connection_start(server, &a);
    }
    if (fd == DLNA_NET_FAIL)
        accept_register_later(server);
    else
        accept_register(server, true);
}

int32_t upnp_server_receiver_callback(http_session* session, http_receiver* receiver, int event) {
    auto* server = static_cast<upnp_server*>(http_session_arg(session));
    http_message* message = &session->reader.parser;
    int method = message->method;
    if (event == HTTP_EVENT_TIMEOUT) {
        if (connection_busy(session)) return 0;
        http_session_close(session);
        return -1;
    }
    bool control = method == HTTP_METHOD_MPOST || method == HTTP_METHOD_SOAP;
    bool eventing =
        method == HTTP_METHOD_NOTIFY || method == HTTP_METHOD_SUBSCRIBE || method == HTTP_METHOD_UNSUBSCRIBE;
    // An M-SEARCH over TCP is no request of any server here.
    if (!control && !eventing && method != HTTP_METHOD_MSEARCH)
        return http_server_route(&server->http, session, receiver, event);
    // Refused at its header stage: the reply is queued, nothing more to do.
    if (receiver && receiver->answered && (event == HTTP_EVENT_HEADER || event == HTTP_EVENT_COMPLETE))
        return 0;
    switch (event) {
        case HTTP_EVENT_HEADER:
            // A body that cannot be taken in fails the connection.
            return control || eventing ? http_receiver_xml_prepare(receiver) : 0;
        case HTTP_EVENT_COMPLETE:
            if (control && g_protocols && g_protocols->soap_process) {
                g_protocols->soap_process(session, message, receiver);
            } else if (eventing && server->gena_server && g_protocols->gena_process) {
                g_protocols->gena_process(session, message);
            } else if (method != HTTP_METHOD_MSEARCH) {
                // Control and event requests without their server get 501.
                http_server_process(&server->http, session, message, receiver);
            }
            return 0;
        default:
            return http_session_end_event(session, event);
    }
}
