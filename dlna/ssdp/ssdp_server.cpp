/*
 * Answers SSDP searches for the device and announces it on each interface that has a record.
 * Datagrams come from the shared multicast socket or from the server's own socket on the device
 * port; both paths go through server->buffer, pick the interface by the sender's address, parse
 * the text as HTTP and turn an accepted M-SEARCH into responses. Announcements use the same
 * message builder, but are driven by timers and by the start and stop of an interface. The server
 * is to be started before its interfaces, because their start needs the open multicast socket, and
 * it has to be stopped before it is freed.
 */
#include "dlna/ssdp/ssdp_server.h"

#include <cstdio>
#include <cstring>

#include "dlna/base/dlna_result.h"
#include "dlna/base/sbuf.h"
#include "dlna/device/upnp_device.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/http/http.h"
#include "dlna/http/http_parser.h"
#include "dlna/ssdp/ssdp.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"
#include "peer/string_peer.h"
#include "peer/time_peer.h"

namespace {

constexpr uint32_t SSDP_START_DELAY_SEC = 3;
constexpr uint32_t SSDP_BURST_GAP_USEC = 200000;
// Rounds in one burst. With the start delay of 3 s and the gap of 0.2 s, the first burst falls
// about 3.2, 3.4, 3.6 and 3.8 s after the start.
constexpr int32_t SSDP_BURST_REPEATS = 4;
constexpr uint8_t SSDP_MULTICAST_TTL = 4;
constexpr int SSDP_MIN_PACKET = 4;
constexpr int32_t SSDP_RESPONSE_STATUS = 200;

// No constructor runs, so T has to be usable as the plain bytes that xcalloc returns.
template <class T>
T* ssdp_new() {
    return static_cast<T*>(xcalloc(MEM_SSDP_SERVER, sizeof(T), __LINE__, __FILE__));
}

// Hook for headers common to every SSDP message; there are none.
void ssdp_server_common_header(sbuf*) {}

void ssdp_server_timer(void* arg);
void ssdp_server_notify_proc(void* arg);
void ssdp_server_read(int32_t sock, void* arg);

}  // namespace

// Returns one complete message as a string the caller owns, or null when it could not be built.
// set_send frees it under MEM_SSDP_SERVER.
char* ssdp_build(int kind, const char* target, const char* usn, const char* location, int32_t max_age) {
    DLNA_REQUIRE(target != nullptr && usn != nullptr && location != nullptr);
    sbuf b;
    sbuf_init(&b);
    int r;
    if (kind == SSDP_KIND_RESPONSE) {
        // Format letters and arguments must stay in step: R takes the status, s a string and d an
        // integer, while c, D and S take no argument. "EXT:\r\n" brings its own line end, so no c
        // follows it.
        r = http_build(&b, "RsdcDssscSsscssc", SSDP_RESPONSE_STATUS, "CACHE-CONTROL: max-age=", max_age,
                       "EXT:\r\n", "LOCATION: ", location, "ST: ", target, "USN: ", usn);
    } else {
        // Q takes the first three arguments, method, "*" and 1u; the other letters work as in the
        // response. Byebye differs from alive only in the NTS value.
        r = http_build(&b, "QsssdcsdcsscsscsscSssc", HTTP_METHOD_NOTIFY, "*", 1u, "HOST: ", SSDP_GROUP, ":",
                       static_cast<int32_t>(SSDP_PORT), "CACHE-CONTROL: max-age=", max_age,
                       "LOCATION: ", location, "NT: ", target,
                       "NTS: ", kind == SSDP_KIND_ALIVE ? "ssdp:alive" : "ssdp:byebye", "USN: ", usn);
    }
    // The closing "c" is added separately and last, so that whatever the hook adds still lies
    // inside the header.
    if (r == 0) {
        ssdp_server_common_header(&b);
        r = http_build(&b, "c");
    }
    if (r != 0) return nullptr;
    return sbuf_detach(&b);
}

namespace {

// Stops at the first datagram that fails; those before it have already left, so -1 does not mean
// that nothing was sent.
int send_all(int32_t sock, const upnp_if* ifp, const dlna_inet_addr* dest, uint16_t port,
             char* const* messages, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t sent = dlnaUDPSendToPeer(sock, messages[i], dlna_strlen(messages[i]), dest, port);
        if (sent < 0) {
            dlna_printf("[SSDP] sendto error on %s: %d\n", ifp && ifp->name ? ifp->name : "(null)", sent);
            return -1;
        }
    }
    return 0;
}

// Search answers are sent at once, but each source address gets at most
// SSDP_ANSWERS_PER_SOURCE datagrams and all sources together at most
// SSDP_ANSWERS_TOTAL per second, so that searches (spoofed ones included)
// cannot make the device flood the network. Sources share a small table by
// hash: two sources in one slot share its budget, which only limits sooner.
bool answer_budget_take(ssdp_server* server, const dlna_inet_addr* address, int32_t count) {
    uint32_t now = dlna_time_currenttime(nullptr);
    if (server->answers_second != now) {
        server->answers_second = now;
        server->answers_total = 0;
    }
    uint32_t hash = 0;
    for (uint8_t b : address->bytes) hash = hash * 31 + b;
    ssdp_answer_budget& slot = server->answer_budgets[hash % SSDP_ANSWER_SLOTS];
    if (slot.second != now || std::memcmp(&slot.address, address, sizeof slot.address) != 0) {
        // Only a new second clears the count. Another source that falls into the slot within the
        // same second takes over its address but also what was already spent, so changing the
        // sender address wins no fresh budget there.
        if (slot.second != now) slot.sent = 0;
        slot.second = now;
        slot.address = *address;
        slot.noted = 0;
    }
    // A batch passes whole or not at all. With 2 datagrams left, a batch of 3 is refused and costs
    // nothing, so a later batch of 1 can still pass. The refusal is logged once until the slot
    // changes its second or its address.
    if (slot.sent + count > SSDP_ANSWERS_PER_SOURCE || server->answers_total + count > SSDP_ANSWERS_TOTAL) {
        if (!slot.noted) dlna_printf("[SSDP] answers to %s limited\n", dlna_inet_ntoa(*address));
        slot.noted = 1;
        return false;
    }
    slot.sent += count;
    server->answers_total += count;
    return true;
}

}  // namespace

// An address means search answers, sent from the server's own socket to that address and port. A
// null address means announcements to the group, and then port is ignored.
int ssdp_packet_send(ssdp_server_if* record, const dlna_inet_addr* address, uint16_t port,
                     char* const* messages, int32_t count) {
    DLNA_REQUIRE(record != nullptr && messages != nullptr);
    ssdp_server* server = record->server;
    upnp_if* ifp = record->upnp_if;
    if (address) {
        // Answers over the budget are dropped but reported as success, so the caller does not take
        // the limit for a send error.
        if (!answer_budget_take(server, address, count)) return 0;
        return send_all(server->sock, ifp, address, port, messages, count);
    }

    // Announcements leave from a socket of their own bound to the interface's
    // address, so that the source is that address on multi-homed hosts.
    upnp_if_address* primary = ifp ? ifp->primary_address(ifp) : nullptr;
    if (!primary) return -1;
    int32_t sock = ssdp_send_sock(&primary->address, server->upnp->port);
    if (sock < 0) return -1;
    // Binding fixes the source address; the outgoing interface for multicast is a separate socket
    // option, so it is set as well.
    dlnaMulticastInterfacePeer(sock, &primary->address, ifp->index);
    dlnaUDPSetOptionPeer(sock, DLNA_UDP_OPTION_MULTICAST_TTL, SSDP_MULTICAST_TTL);
    int r = send_all(sock, ifp, &server->group, SSDP_PORT, messages, count);
    dlnaUDPClosePeer(sock);
    return r;
}

namespace {

// Messages that are sent as one batch. add does not check count, so a set takes three entries at
// most; the fullest case is a root device, with its root, UUID and type entries. Texts longer than
// 179 characters are cut.
struct ssdp_message_set {
    char target[3][SSDP_TEXT_MAX];
    char usn[3][SSDP_TEXT_MAX];
    int32_t count;

    void add(const char* t, const char* u) {
        std::snprintf(target[count], SSDP_TEXT_MAX, "%s", t);
        std::snprintf(usn[count], SSDP_TEXT_MAX, "%s", u);
        ++count;
    }
};

// Builds every message of the set and sends them together; none is sent
// when one cannot be built.
int set_send(ssdp_server_if* record, int kind, const ssdp_message_set& set, const dlna_inet_addr* address,
             uint16_t port) {
    // A device that does not match the search leaves its set empty. Returning here keeps that a
    // success and avoids opening an announcement socket for nothing.
    if (set.count == 0) return 0;
    char* texts[3] = {};
    int r = 0;
    for (int32_t i = 0; i < set.count && r == 0; ++i) {
        texts[i] = ssdp_build(kind, set.target[i], set.usn[i], record->location, record->server->max_age);
        if (!texts[i]) r = DLNA_ERR_NOMEM;
    }
    if (r == 0) r = ssdp_packet_send(record, address, port, texts, set.count);
    // The texts are only borrowed by the send, so they are freed here on success and on failure
    // alike.
    for (char* t : texts) xfree(MEM_SSDP_SERVER, t);
    return r;
}

const char* child_value(sXML* element, const char* name) {
    sXML* child = element ? sXML_getElement(element, name) : nullptr;
    return child ? child->value : nullptr;
}

}  // namespace

// Walks the described devices and sends what fits the mode and the search target. A root device
// with two services gives five messages under ssdp:all or in an announcement: three in one batch
// for the device, then one for each service. The record must already have its location, since
// every message carries it.
int ssdp_advertise(ssdp_server_if* record, int mode, int32_t type, const dlna_inet_addr* address,
                   uint16_t port, const char* device, const char* uuid, const char* service) {
    DLNA_REQUIRE(record != nullptr && record->location != nullptr);
    const upnp_device* upnp = record->server->upnp;
    const char* udn = upnp->udn;
    int kind = mode == SSDP_MODE_SEARCH  ? SSDP_KIND_RESPONSE
               : mode == SSDP_MODE_ALIVE ? SSDP_KIND_ALIVE
                                         : SSDP_KIND_BYEBYE;
    // Announcements cover everything whatever type says; a search does so only for ssdp:all. The
    // device prefix widens the answer to all devices, but not to their services.
    bool every = mode != SSDP_MODE_SEARCH || type == SSDP_TYPE_ALL;
    bool all_devices = every || type == SSDP_TYPE_DEVICE_PREFIX;
    // Announcements pass null for the three texts; the empty string lets the tests below read the
    // first character without a null check.
    if (!device) device = "";
    if (!uuid) uuid = "";
    if (!service) service = "";
    int result = 0;
    char root_usn[SSDP_TEXT_MAX];
    std::snprintf(root_usn, sizeof root_usn, "%s::upnp:rootdevice", udn);

    for (uint32_t i = 0; upnp->devices && i < upnp->devices->count; ++i) {
        sXML* dev = upnp->devices->items[i];
        if (!dev) continue;
        const char* dtype = child_value(dev, "deviceType");
        if (!dtype) continue;
        // The root device is the one outside any deviceList; each device's
        // services are those of its own serviceList.
        bool root = !dev->parent || sXML_NameCmp(dev->parent->name, "deviceList") != 0;
        char type_usn[SSDP_TEXT_MAX];
        std::snprintf(type_usn, sizeof type_usn, "%s::%s", udn, dtype);

        ssdp_message_set set{};
        if (all_devices) {
            if (root) set.add("upnp:rootdevice", root_usn);
            set.add(udn, udn);
            set.add(dtype, type_usn);
        } else if (type == SSDP_TYPE_ROOTDEVICE) {
            // "uuid:...::upnp:rootdevice" asks one device only.
            if (root && (uuid[0] == '\0' || dlna_strcmp_nocase(udn, uuid) == 0))
                set.add("upnp:rootdevice", root_usn);
        } else if (type == SSDP_TYPE_UUID && uuid[0] != '\0') {
            if (dlna_strcmp_nocase(udn, uuid) == 0) set.add(udn, udn);
        } else if (type == SSDP_TYPE_UUID || type == SSDP_TYPE_DEVICE) {
            // Reached by device type searches and by UUID targets whose uuid text is empty. A
            // described version 2 answers a search for version 1, but not one for version 3.
            if (device[0] != '\0' && ssdp_type_matches(dtype, device)) set.add(dtype, type_usn);
        }
        // A failure is remembered and the walk goes on, so one device that cannot be sent does not
        // silence the rest. The caller gets the last error.
        if (int r = set_send(record, kind, set, address, port); r != 0) result = r;

        // Root, UUID, device and prefix searches end here for each device; service types are
        // compared only for a service search or when everything is wanted.
        if (!every && type != SSDP_TYPE_SERVICE) continue;
        sXML* list = sXML_getElement(dev, "serviceList");
        for (sXML* svc = list ? list->children.head : nullptr; svc; svc = svc->next) {
            if (sXML_NameCmp(svc->name, "service") != 0) continue;
            const char* stype = child_value(svc, "serviceType");
            if (!stype || (!every && (service[0] == '\0' || !ssdp_type_matches(stype, service)))) continue;
            // Each service is a batch of its own, so it draws on the answer budget separately: a
            // long search answer can break off between two services once the budget is spent.
            ssdp_message_set one{};
            char service_usn[SSDP_TEXT_MAX];
            std::snprintf(service_usn, sizeof service_usn, "%s::%s", udn, stype);
            one.add(stype, service_usn);
            if (int r = set_send(record, kind, one, address, port); r != 0) result = r;
        }
    }
    return result;
}

// An interface has at most one record, kept in ifp->ssdp. A new one has no location yet, so
// ssdp_server_if_desc_url must succeed before anything is advertised through it.
ssdp_server_if* ssdp_server_if_get(ssdp_server* server, upnp_if* ifp) {
    DLNA_REQUIRE(server != nullptr && ifp != nullptr);
    if (ifp->ssdp) return ifp->ssdp;
    auto* record = ssdp_new<ssdp_server_if>();
    if (!record) return nullptr;
    record->upnp_if = ifp;
    record->server = server;
    ifp->ssdp = record;
    return record;
}

// Unlike ssdp_server_if_get this never creates a record; null means that the interface is unknown
// or has none.
ssdp_server_if* ssdp_server_if_lookup(ssdp_server* server, uint32_t index) {
    DLNA_REQUIRE(server != nullptr);
    upnp_if* ifp = upnp_if_lookup(server->upnp->if_manager, index);
    return ifp ? ifp->ssdp : nullptr;
}

void ssdp_server_if_delete(ssdp_server_if* record) {
    DLNA_REQUIRE(record != nullptr);
    // The interface lets go of the record first, so that no later lookup finds freed memory.
    if (record->upnp_if) record->upnp_if->ssdp = nullptr;
    ssdp_server_client_delete_all(record);
    xfree(MEM_SSDP_SERVER, record->location);
    xfree(MEM_SSDP_SERVER, record);
}

namespace {

// The one place that forms the description URL. ssdp_server_if_location_is compares its text with
// the stored location, so both must keep using this function. The text is cut at 179 characters.
void desc_url(const ssdp_server* server, const dlna_inet_addr* address, char (&url)[SSDP_TEXT_MAX]) {
    std::snprintf(url, sizeof url, "http://%s:%d/%s", dlna_inet_ntoa(*address), server->upnp->port,
                  server->upnp->desc_file);
}

}  // namespace

int ssdp_server_if_desc_url(ssdp_server_if* record, const dlna_inet_addr* address) {
    DLNA_REQUIRE(record != nullptr && address != nullptr);
    char url[SSDP_TEXT_MAX];
    desc_url(record->server, address, url);
    char* copy = xstrdup(MEM_SSDP_SERVER, url, __LINE__, __FILE__);
    if (!copy) return DLNA_ERR_NOMEM;
    // The old location is released only after the copy exists; when memory runs out the record
    // keeps the URL it had.
    xfree(MEM_SSDP_SERVER, record->location);
    record->location = copy;
    return 0;
}

// The order of the interface list decides when several qualify. Null means that no running
// interface other than loopback has a location.
ssdp_server_if* ssdp_server_if_primary_interface(ssdp_server* server) {
    DLNA_REQUIRE(server != nullptr);
    for (upnp_if* ifp = server->upnp->if_manager->interfaces.head; ifp; ifp = ifp->next) {
        if (ifp->is_upnp_running(ifp) && !ifp->is_loopback(ifp) && ifp->ssdp && ifp->ssdp->location)
            return ifp->ssdp;
    }
    return nullptr;
}

// Returns the entry for this address and port, making one if needed. The record owns it, and it
// stays in the list until ssdp_server_client_delete or the deletion of the record.
ssdp_server_client* ssdp_server_client_get(ssdp_server_if* record, const dlna_inet_addr* address,
                                           uint16_t port) {
    DLNA_REQUIRE(record != nullptr && address != nullptr);
    for (ssdp_server_client* c = record->clients.head; c; c = c->next) {
        if (std::memcmp(&c->address, address, sizeof c->address) == 0 && c->port == port) return c;
    }
    auto* client = ssdp_new<ssdp_server_client>();
    if (!client) return nullptr;
    client->address = *address;
    client->port = port;
    client->interface = record;
    record->clients.append(client);
    return client;
}

void ssdp_server_client_delete(ssdp_server_client* client) {
    DLNA_REQUIRE(client != nullptr);
    client->interface->clients.remove(client);
    xfree(MEM_SSDP_SERVER, client);
}

// Ends because each deletion takes the head off the list.
void ssdp_server_client_delete_all(ssdp_server_if* record) {
    while (record->clients.head) ssdp_server_client_delete(record->clients.head);
}

// Can be called again for an interface that already has a record: the record is reused, its
// location rebuilt and the interface announced anew. SSDP_ERR_NOT_READY is returned before any
// record is made.
int ssdp_server_if_start(ssdp_server* server, upnp_if* ifp) {
    DLNA_REQUIRE(server != nullptr && ifp != nullptr);
    int32_t msock = server->ssdp->sock;
    upnp_if_address* primary = ifp->primary_address(ifp);
    if (!primary || msock < 0) return SSDP_ERR_NOT_READY;
    ssdp_server_if* record = ssdp_server_if_get(server, ifp);
    if (!record) return DLNA_ERR_NOMEM;
    // The location comes before the announcements, which require it. If it fails the record is
    // removed, also one that existed before the call.
    if (ssdp_server_if_desc_url(record, &primary->address) != 0) {
        ssdp_server_if_delete(record);
        return DLNA_ERR_NOMEM;
    }
    ssdp_multicast_join(msock, &primary->address, ifp->index);
    // Byebye goes out before alive so that control points drop what they still hold from an
    // earlier run and then take the device as new. Send errors do not fail the start; the timed
    // bursts announce the interface again.
    ssdp_advertise(record, SSDP_MODE_BYEBYE, SSDP_TYPE_ALL, nullptr, 0, nullptr, nullptr, nullptr);
    ssdp_advertise(record, SSDP_MODE_ALIVE, SSDP_TYPE_ALL, nullptr, 0, nullptr, nullptr, nullptr);
    return 0;
}

// Tells whether address would still give the stored location. The URL also holds the port and the
// description file, so a change in either gives 0 too, as does a missing record.
int ssdp_server_if_location_is(ssdp_server* server, upnp_if* ifp, const dlna_inet_addr* address) {
    DLNA_REQUIRE(server != nullptr && ifp != nullptr && address != nullptr);
    ssdp_server_if* record = ssdp_server_if_lookup(server, ifp->index);
    if (!record || !record->location) return 0;
    char url[SSDP_TEXT_MAX];
    desc_url(server, address, url);
    return std::strcmp(url, record->location) == 0 ? 1 : 0;
}

// Without a record there is nothing to stop and the result is 0. To have the byebye sent, call
// this before ssdp_server_stop, which gives up the registration that keeps the multicast socket
// open.
int ssdp_server_if_stop(ssdp_server* server, upnp_if* ifp) {
    DLNA_REQUIRE(server != nullptr && ifp != nullptr);
    ssdp_server_if* record = ssdp_server_if_lookup(server, ifp->index);
    if (!record) return 0;
    int32_t msock = server->ssdp->sock;
    upnp_if_address* primary = ifp->primary_address(ifp);
    if (primary && msock >= 0) {
        // Must precede the deletion below, as the messages take their location from the record.
        ssdp_advertise(record, SSDP_MODE_BYEBYE, SSDP_TYPE_ALL, nullptr, 0, nullptr, nullptr, nullptr);
        ssdp_multicast_leave(msock, &primary->address, ifp->index);
    }
    ssdp_server_if_delete(record);
    return 0;
}

namespace {

void ssdp_server_notify_timer_add(ssdp_server* server) {
    server->notify_timer.arm_timer(server->upnp->progress, ssdp_server_notify_proc, server,
                                   dlna_timeval{0, SSDP_BURST_GAP_USEC});
}

// Refreshes a little before half the lifetime, so that two refreshes fit into it: a max-age of
// 1800 gives 900 - 30 = 870 s, with the second refresh at 1740 s.
void ssdp_server_max_age_timer_restart(ssdp_server* server) {
    // A max-age below a few seconds would give a period of 0 and a burst
    // that never ends; one second is the shortest refresh.
    int32_t period = server->max_age / 2 - server->max_age / 60;
    // At this shortest period a burst still ends in time: its rounds come 0.2, 0.4, 0.6 and 0.8 s
    // after the timer, the next burst starts after 1 s.
    if (period < 1) period = 1;
    server->timer.restart_timer(server->upnp->progress, ssdp_server_timer, server,
                                dlna_timeval{static_cast<uint32_t>(period), 0});
}

void ssdp_server_timer(void* arg) {
    auto* server = static_cast<ssdp_server*>(arg);
    // Each handler here calls fired() on its own slot first, before that slot is armed again.
    server->timer.fired();
    ssdp_server_notify_timer_add(server);
    // Lets the burst begin at its first round, so every refresh gets the full number of repeats.
    server->notify_count = 0;
    // From now on a new max-age may restart this timer. Before the first firing the slot still
    // holds the start delay, which must not be replaced by a refresh period.
    server->started = 1;
    ssdp_server_max_age_timer_restart(server);
}

void ssdp_server_notify_proc(void* arg) {
    auto* server = static_cast<ssdp_server*>(arg);
    server->notify_timer.fired();
    for (upnp_if* ifp = server->upnp->if_manager->interfaces.head; ifp; ifp = ifp->next) {
        if (ifp->ssdp)
            ssdp_advertise(ifp->ssdp, SSDP_MODE_ALIVE, SSDP_TYPE_ALL, nullptr, 0, nullptr, nullptr, nullptr);
    }
    // notify_count is 0, 1, 2 and 3 in the four rounds. The fourth finds 3 >= 3 and returns
    // without arming the timer, which ends the burst.
    if (server->notify_count >= SSDP_BURST_REPEATS - 1) {
        server->notify_count = 0;
        return;
    }
    ssdp_server_notify_timer_add(server);
    ++server->notify_count;
}

// The MX value: a decimal number of 1 to 2^31 - 1 with nothing after it.
bool mx_valid(const char* value) {
    if (!value || value[0] == '\0') return false;
    char* end = nullptr;
    auto mx = static_cast<uint32_t>(dlna_strtoul(value, &end, 10));
    if (!end || *end != '\0') return false;
    // The signed cast enforces the upper limit: 2147483647 passes, while 2147483648 turns negative
    // and fails, as 0 does.
    return mx != 0xFFFFFFFFu && static_cast<int32_t>(mx) >= 1;
}

const char* header_value(const http_message* message, int id) {
    const http_header* h = http_header_lookup(message, id);
    return h ? h->value : nullptr;
}

// A request that breaks one of the rules below is dropped without an answer. Version 1.0 is
// refused, 1.1 and above pass.
void ssdp_server_msearch_request_parse(ssdp_server_if* record, const http_message* message,
                                       const dlna_inet_addr* from, uint16_t port) {
    if (message->major < 1 || (message->major == 1 && message->minor < 1)) return;
    const char* man = header_value(message, HTTP_HDR_MAN);
    // The quotation marks are part of the header value, so an unquoted ssdp:discover does not
    // match.
    if (!man || std::strcmp(man, "\"ssdp:discover\"") != 0) return;
    // A unicast search (HOST names this device) carries no MX: its answer is
    // never spread over a delay.
    if (ssdp_host_is_group(message) && !mx_valid(header_value(message, HTTP_HDR_MX))) return;
    const char* st = header_value(message, HTTP_HDR_ST);
    ssdp_target target;
    if (!st || ssdp_string_fetch(st, &target) != 0) return;
    // The client entry lives only for this call: it holds the sender and target while the answers
    // are sent, and is deleted right after.
    ssdp_server_client* client = ssdp_server_client_get(record, from, port);
    if (!client) return;
    client->target = target;
    ssdp_advertise(record, SSDP_MODE_SEARCH, target.type, &client->address, client->port, target.device,
                   target.uuid, target.service);
    ssdp_server_client_delete(client);
}

// Hands a datagram in the server's buffer to the record of the interface on
// whose subnet the sender lies.
void ssdp_server_dispatch(ssdp_server* server, int32_t length, const dlna_inet_addr* from, uint16_t port) {
    // length may be up to SSDP_PACKET_MAX, which is the index of the buffer's extra byte. Both
    // callers keep to that limit.
    server->buffer[length] = '\0';
    upnp_if* ifp = upnp_if_lookup_by_dest(server->upnp->if_manager, from);
    if (!ifp) {
        dlna_printf("[SSDP] No incoming interface for %s\n", dlna_inet_ntoa(*from));
        return;
    }
    // The length passed on counts the NUL, which ssdp_server_packet_parse takes off again. An
    // interface without a record drops the datagram silently.
    if (ifp->ssdp) ssdp_server_packet_parse(ifp->ssdp, server->buffer, length + 1, from, port);
}

// Delivery from the multicast socket. It shares server->buffer with ssdp_server_read, so a
// datagram has to be handled completely before the next one is taken in. Text beyond
// SSDP_PACKET_MAX is cut.
void ssdp_server_packet_parse_proc(void* arg, const char* text, int32_t length, const dlna_inet_addr* from,
                                   uint16_t port) {
    auto* server = static_cast<ssdp_server*>(arg);
    if (length > SSDP_PACKET_MAX) length = SSDP_PACKET_MAX;
    std::memcpy(server->buffer, text, static_cast<size_t>(length));
    ssdp_server_dispatch(server, length, from, port);
}

void ssdp_server_read(int32_t sock, void* arg) {
    auto* server = static_cast<ssdp_server*>(arg);
    server->read_entry.fired();
    // Armed again before receiving, so that the early return on a receive error does not end
    // listening.
    server->read_entry.arm_read(server->upnp->progress, ssdp_server_read, server, sock);
    dlna_inet_addr from{};
    uint16_t port = 0;
    int32_t n = dlnaUDPRecvFromPeer(sock, server->buffer, SSDP_PACKET_MAX, &from, &port);
    if (n < 0) {
        dlna_printf("[SSDP] Packet receive error\n");
        return;
    }
    ssdp_server_dispatch(server, n, &from, port);
}

}  // namespace

void ssdp_server_packet_parse(ssdp_server_if* record, const char* text, int32_t length,
                              const dlna_inet_addr* from, uint16_t port) {
    DLNA_REQUIRE(record != nullptr && text != nullptr && from != nullptr);
    // length includes the NUL: 5 stands for four characters and is the smallest value accepted.
    if (length - 1 < SSDP_MIN_PACKET) {
        dlna_printf("[SSDP] packet length is smaller than %d\n", SSDP_MIN_PACKET);
        return;
    }
    http_parser parser{};
    // Responses are parsed and checked as well, but only an M-SEARCH request leads to an action
    // below; everything else ends at the cleanup.
    if (std::strncmp(text, "HTTP", 4) == 0)
        http_parser_response_init(&parser, HTTP_METHOD_MSEARCH);
    else
        http_parser_request_init(&parser);
    http_message* message = &parser;
    if (sbuf_add(&message->raw, text, static_cast<uint32_t>(length - 1)) != 0) {
        dlna_printf("[SSDP] cannot alloc memory\n");
        http_message_clean(message);
        return;
    }
    int r = http_parse(&parser);
    bool ok = true;
    if (r == HTTP_PARSE_ERROR) {
        // A NOTIFY that the parser rejected only for its missing length is let through to the
        // validity check; any other parse error drops the datagram.
        if (!(message->is_request && message->method == HTTP_METHOD_NOTIFY && parser.notify_without_length)) {
            dlna_printf("[SSDP] method is incorrect %d\n", message->method);
            ok = false;
        }
    } else if (r != HTTP_PARSE_DONE) {
        dlna_printf("[SSDP] HTTP parse error %d\n", r);
        ok = false;
    }
    // Passing the interface lets a unicast search name one of its addresses as HOST; without it
    // only the group would be accepted.
    if (ok && !ssdp_valid_message(message, record->upnp_if)) {
        dlna_printf("[SSDP] invalid SSDP message\n");
        ok = false;
    }
    if (ok && message->is_request && message->method == HTTP_METHOD_MSEARCH) {
        const upnp_device* device = record->server->upnp;
        // Answers go back to the source port, so it is checked before the search is read: 1024 and
        // 1900 are refused, 1025 is accepted. Without an admits hook every sender is admitted.
        if (port < 1025 || port == SSDP_PORT)
            dlna_printf("[SSDP] Invalid source port %d from %s\n", port, dlna_inet_ntoa(*from));
        else if (device->admits && !device->admits(device->core, from))
            dlna_printf("[SSDP] M-SEARCH from %s, a client not admitted, is not answered\n",
                        dlna_inet_ntoa(*from));
        else
            ssdp_server_msearch_request_parse(record, message, from, port);
    }
    http_message_clean(message);
}

// With a null ssdp the server creates a transport and owns it; one that is passed in stays with
// the caller. owns_ssdp carries this to ssdp_server_free.
ssdp_server* ssdp_server_alloc(const upnp_device* upnp, dlna_ssdp* ssdp) {
    DLNA_REQUIRE(upnp != nullptr);
    auto* server = ssdp_new<ssdp_server>();
    if (!server) return nullptr;
    if (!ssdp) {
        ssdp = dlna_ssdp_alloc(upnp->progress);
        if (!ssdp) {
            xfree(MEM_SSDP_SERVER, server);
            return nullptr;
        }
        server->owns_ssdp = 1;
    }
    server->upnp = upnp;
    server->ssdp = ssdp;
    // 0 can be a real descriptor, so "closed" needs -1; start, stop and free all test for a
    // negative value.
    server->sock = -1;
    server->max_age = SSDP_MAX_AGE_DEFAULT;
    dlna_inet_aton(SSDP_GROUP, &server->group);
    return server;
}

void ssdp_server_free(ssdp_server* server) {
    DLNA_REQUIRE(server != nullptr);
    DLNA_REQUIRE(!server->read_entry.pending() && !server->timer.pending() && server->sock < 0);
    // Records of interfaces that were never stopped would outlive the server.
    if (upnp_if_manager* manager = server->upnp->if_manager) {
        for (upnp_if* ifp = manager->interfaces.head; ifp; ifp = ifp->next)
            if (ifp->ssdp && ifp->ssdp->server == server) ssdp_server_if_delete(ifp->ssdp);
    }
    if (server->owns_ssdp) dlna_ssdp_free(server->ssdp);
    xfree(MEM_SSDP_SERVER, server);
}

// Opens both ways in: registration for the group's datagrams, then a socket on the device port,
// which also sends the search answers. Nothing is announced here; that waits for the timer or for
// ssdp_server_if_start.
int ssdp_server_start(ssdp_server* server) {
    DLNA_REQUIRE(server != nullptr);
    DLNA_REQUIRE(!server->timer.pending() && !server->read_entry.pending() && server->sock < 0);
    if (ssdp_multicast_set_server(server->ssdp, server, SSDP_PORT, ssdp_server_packet_parse_proc) != 0)
        return DLNA_ERR_LISTEN;
    server->sock = ssdp_recv_sock(server->upnp->port);
    if (server->sock < 0) return DLNA_ERR_LISTEN;
    progress_lock lock(server->upnp->progress);
    server->read_entry.arm_read(server->upnp->progress, ssdp_server_read, server, server->sock);
    server->timer.arm_timer(server->upnp->progress, ssdp_server_timer, server,
                            dlna_timeval{SSDP_START_DELAY_SEC, 0});
    return 0;
}

// May be called on a server that is already stopped. Interface records stay in place and no byebye
// is sent from here; that is the work of ssdp_server_if_stop.
int ssdp_server_stop(ssdp_server* server) {
    DLNA_REQUIRE(server != nullptr);
    event_manager* loop = server->upnp->progress;
    server->timer.cancel(loop);
    server->notify_timer.cancel(loop);
    // A stopped server keeps no refresh timer, also when max-age changes.
    server->started = 0;
    server->notify_count = 0;
    ssdp_multicast_unset_server(server->ssdp, server);
    if (server->sock >= 0) {
        // The read entry is cancelled before the close, so that the loop does not wait on a
        // descriptor that is gone.
        server->read_entry.cancel(loop);
        dlnaUDPClosePeer(server->sock);
        server->sock = -1;
    }
    return 0;
}

int ssdp_server_max_age_set(ssdp_server* server, int32_t seconds) {
    DLNA_REQUIRE(server != nullptr);
    // A host calls this from its own thread, while the loop reads max_age.
    progress_lock lock(server->upnp->progress);
    // Messages built from now on carry the new value. Once the first timer has fired, the refresh
    // period is also counted anew from this call; before that the value is only stored.
    server->max_age = seconds;
    if (server->started) ssdp_server_max_age_timer_restart(server);
    return 0;
}

int ssdp_server_max_age_unset(ssdp_server* server) {
    return ssdp_server_max_age_set(server, SSDP_MAX_AGE_DEFAULT);
}
