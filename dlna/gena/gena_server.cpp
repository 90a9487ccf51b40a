/*
 * Keeps the event subscriptions of the device's services and sends their NOTIFY requests. A
 * SUBSCRIBE creates a subscription, and once its answer is written a timer starts the initial
 * event; a later change posts an event to the loop, and each service then sends at most about once
 * a second. Both paths go through gena_event_manager, which has the property set built and copied
 * into the subscription's own buffer, from which it is sent to one callback URL after another. The
 * property body and header buffers belong to the server and are reused for every event, so events
 * must be built one at a time.
 */
#include "dlna/gena/gena_server.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/base/dlna_result.h"
#include "dlna/device/service.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/gena/gena_subscribe.h"
#include "dlna/http/http.h"
#include "dlna/http/http_client.h"
#include "dlna/http/http_session.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"
#include "peer/time_peer.h"

namespace {

constexpr const char* HEADER_FORMAT =
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: %d\r\nNT: upnp:event\r\nNTS: "
    "upnp:propchange\r\n";
// The fixed header lines, 20 for the length digits and the NUL.
constexpr uint32_t HEADER_SIZE = 41 + 18 + 16 + 22 + 20 + 1;
constexpr const char* PROPERTYSET_OPEN =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<e:propertyset "
    "xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\r\n";
constexpr const char* PROPERTYSET_CLOSE = "</e:propertyset>\r\n";
constexpr const char* NT_EVENT = "upnp:event";
// After this number SEQ goes on with 1 and not 0, because 0 marks the initial event.
constexpr int32_t SEQ_MAX = 2147483647;
// A subscriber that accepts the NOTIFY connection but never answers holds
// it this long.
constexpr uint32_t NOTIFY_TIMEOUT = 30;
// Seconds, then microseconds: 10 milliseconds.
constexpr dlna_timeval REMOVAL_DELAY{0, 10000};
constexpr dlna_timeval MODERATION_INTERVAL{1, 0};
// Some control points (GUPnP among them) drop a NOTIFY that reaches them before
// they have read the SUBSCRIBE answer, so the initial event waits a moment.
constexpr dlna_timeval GENA_INITIAL_DELAY{0, 200000};

// service::moderating
constexpr int32_t MODERATION_OFF = 0;
// The interval timer runs; a further change only sets event_pending and waits for it.
constexpr int32_t MODERATION_ON = 1;
constexpr int32_t MODERATION_POSTED = 2;  // on, and the first event waits in the posted event

event_manager* loop_of(const gena_server* server) { return server->device.progress; }
// Read through the pointer at each call, so a master that is set or replaced after the server was
// made is the one used.
http_master* master_of(const gena_server* server) { return *server->device.master; }

const http_header* header(const http_message* m, int32_t id) { return http_header_lookup(m, id); }

// The hook for header lines shared by answers and NOTIFY requests. It adds nothing and succeeds.
int gena_server_common_header(sbuf*) { return DLNA_OK; }

// Refusals and the UNSUBSCRIBE answer: status line, SERVER,
// "CONNECTION: close", the hook, a small HTML body.
void gena_server_session_reply(http_session* session, int32_t code, bool close) {
    http_sender* sender = http_sender_get(session);
    if (!sender) {
        http_session_error(session);
        return;
    }
    sbuf* h = &sender->header;
    int rc = http_build(h, "RSX", code);
    if (rc == DLNA_OK) rc = gena_server_common_header(h);
    if (rc == DLNA_OK) rc = http_build(h, "B", code);
    if (rc != DLNA_OK) {
        // A sender that was obtained but not queued has to be given back before the session is
        // ended with an error.
        http_sender_cancel(session, sender);
        http_session_error(session);
        return;
    }
    if (close) sender->flags |= HTTP_SENDER_CLOSE;
    http_sender_add(session, sender);
}

void refuse(http_session* session, int32_t code) { gena_server_session_reply(session, code, true); }

// --- subscriptions ---------------------------------------------------------

// 122 random bits in the form of a version 4 UUID: a SID alone names a
// subscription, so no SID may tell anything of another. False when the
// system's random source fails.
bool gena_make_sid(char* sid) {
    uint8_t b[16];
    if (dlna_random_bytes(b, sizeof b) != 0) return false;
    // The version digit becomes 4 and the top two bits of byte 8 become 10: 0xA7 turns into 0x47
    // in byte 6, and 0xFF into 0xBF in byte 8. The text is 41 characters long, so the buffer needs
    // 42 bytes with its NUL.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    dlna_snprintf(sid, GENA_SID_SIZE,
                  "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return true;
}

gena_subscribe* gena_subscribe_alloc(gena_server* server, service* svc) {
    auto* s =
        static_cast<gena_subscribe*>(xcalloc(MEM_GENA_SUBSCRIBE, sizeof(gena_subscribe), __LINE__, __FILE__));
    if (!s) return nullptr;
    if (!gena_make_sid(s->sid)) {
        dlna_printf("[GENA] no random bytes for a SID\n");
        xfree(MEM_GENA_SUBSCRIBE, s);
        return nullptr;
    }
    // From here on the subscription is linked into its service and counted, so a caller that gives
    // up must use gena_subscribe_free; a bare xfree would leave a dangling list entry.
    s->server = server;
    s->service = svc;
    s->id = server->next_id++;
    // Zero is skipped when the counter wraps, so no subscription has the id 0.
    if (server->next_id == 0) server->next_id = 1;
    svc->subscriptions.append(s);
    svc->subscription_count++;
    return s;
}

void client_drop(gena_subscribe* s) {
    if (!s->client) return;
    http_client_free(s->client);
    s->client = nullptr;
}

void gena_subscribe_timer(void* arg) {
    auto* s = static_cast<gena_subscribe*>(arg);
    // The timer lives inside the subscription, and the expiry event frees it; fired() must
    // therefore come first, and s must not be used afterwards.
    s->expiry_timer.fired();
    gena_event_manager(s, GENA_EVENT_EXPIRY);
}

void gena_subscribe_removal(void* arg) {
    auto* s = static_cast<gena_subscribe*>(arg);
    s->removal_timer.fired();
    gena_subscribe_free(s);
}

// Used for new subscriptions and renewals alike: the full interval counts from now, replacing what
// was left of the old one. The granted time stays in s->timeout for the answer, so this has to run
// before gena_reply.
void gena_subscribe_timer_update(gena_subscribe* s, const http_message* m) {
    const http_header* t = header(m, HTTP_HDR_TIMEOUT);
    s->timeout = gena_timeout_get(t ? t->value : nullptr);
    dlna_timeval interval{static_cast<uint32_t>(s->timeout), 0};
    s->expiry_timer.restart_timer(loop_of(s->server), gena_subscribe_timer, s, interval);
}

// The SID header's value, or null when missing or too long.
const char* gena_get_sid(const http_message* m) {
    const http_header* h = header(m, HTTP_HDR_SID);
    if (!h || dlna_strlen(h->value) > GENA_SID_MAX) return nullptr;
    return h->value;
}

// An exact comparison, case included, and only within the service whose event path was requested.
gena_subscribe* gena_subscribe_lookup(service* svc, const char* sid) {
    for (gena_subscribe* s = svc->subscriptions.head; s; s = s->next)
        if (std::strcmp(s->sid, sid) == 0) return s;
    return nullptr;
}

void subscriptions_free(service* svc) {
    while (svc->subscriptions.head) gena_subscribe_free(svc->subscriptions.head);
    svc->subscription_count = 0;
}

// --- callback URLs ---------------------------------------------------------

bool same_address(const dlna_inet_addr& a, const dlna_inet_addr& b) {
    return a.type == b.type && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// The address of the connection's client: false when the socket cannot tell.
bool client_of(const http_session* session, dlna_inet_addr* address) {
    if (session->accepted) {
        *address = session->peer;
        return true;
    }
    uint16_t port = 0;
    // A connection not marked as accepted has no stored peer, so the socket is asked.
    return dlnaTCPGetRemoteAddrPortPeer(session->socket, address, &port) == 0;
}

// The port as the URL writes it (the parsed one wraps at 65536): 80 when
// none is written, -1 past 65535.
int32_t written_port(const host_port& hp) {
    std::string_view text(hp.text.ptr, hp.text.len);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return 80;
    int32_t port = 0;
    for (char c : text.substr(colon + 1)) {
        port = port * 10 + (c - '0');
        if (port > 65535) return -1;
    }
    return port;
}

// The address with every bit beyond the prefix length set.
dlna_inet_addr broadcast_of(const dlna_inet_addr& address, uint8_t prefix) {
    dlna_inet_addr b = address;
    for (int k = 0; k < 4; ++k) {
        int bits = std::clamp(static_cast<int>(prefix) - 8 * k, 0, 8);
        b.bytes[k] = static_cast<uint8_t>(b.bytes[k] | (0xFF >> bits));
    }
    return b;
}

// A NOTIFY may go only to the subscriber itself or to a host on the subnet
// of the interface the SUBSCRIBE came in on; otherwise any client could make
// the server send requests to third parties. Never to a port that cannot
// be one, a multicast or broadcast address, the subnet's network or
// broadcast address, or this host (unless the subscriber is on it).
bool callback_allowed(gena_server* server, http_session* session, const uri_record& url) {
    const dlna_inet_addr& host = url.host_port.address;
    if (host.type != DLNA_INET_IPV4) return false;
    int32_t port = written_port(url.host_port);
    // First bytes from 224 up cover multicast, the reserved range and 255.255.255.255.
    if (port <= 0 || host.bytes[0] >= 224 || host.bytes[0] == 0) return false;
    dlna_inet_addr peer{};
    uint16_t peer_port = 0;
    // Comes before the loopback and own-address tests, so that a control point on this same host
    // can still subscribe with its own address.
    if (dlnaTCPGetRemoteAddrPortPeer(session->socket, &peer, &peer_port) == 0 && same_address(peer, host))
        return true;
    upnp_if_manager* manager = server->device.if_manager ? *server->device.if_manager : nullptr;
    // if_index is negative when the interface is not known; then no subnet can vouch for the host
    // and the URL is refused.
    if (host.bytes[0] == 127 || !manager || session->if_index < 0 ||
        upnp_if_lookup_by_address(manager, &host))
        return false;
    upnp_if* i = upnp_if_lookup(manager, static_cast<uint32_t>(session->if_index));
    if (!i) return false;
    for (upnp_if_address* a = i->addresses.head; a; a = a->next) {
        dlna_inet_addr net = upnp_if_apply_mask(&a->address, a->prefix);
        if (!same_address(net, upnp_if_apply_mask(&host, a->prefix))) continue;
        // A /31 or /32 has no network or broadcast address.
        return a->prefix >= 31 ||
               (!same_address(host, net) && !same_address(host, broadcast_of(a->address, a->prefix)));
    }
    return false;
}

// Keeps the first GENA_CALLBACKS_MAX URLs that may be called back, in their
// order; the others are dropped.
void callbacks_filter(gena_server* server, http_session* session, url_list* list) {
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        uri_record fixed;
        // The limit applies to the position in the list, so URLs beyond it are dropped even when
        // earlier ones were refused. Of url_fix only the success counts; its result is not kept.
        bool ok = i < GENA_CALLBACKS_MAX && url_fix(&list->parsed_urls[i], &fixed) == 0 &&
                  callback_allowed(server, session, list->parsed_urls[i]);
        if (!ok) {
            // The shortened count no longer covers this entry, so its string has to be freed here.
            xfree(MEM_URI, list->urls[i]);
            continue;
        }
        // kept is never ahead of i, so moving entries forward overwrites only those already
        // handled.
        list->urls[kept] = list->urls[i];
        list->parsed_urls[kept] = list->parsed_urls[i];
        ++kept;
    }
    list->count = kept;
}

// --- answers ---------------------------------------------------------------

void initial_due(void* arg) {
    auto* s = static_cast<gena_subscribe*>(arg);
    s->initial_timer.fired();
    gena_event_manager(s, GENA_EVENT_SEND);
}

void reply_done(void* arg, uint32_t id) {
    // The subscription may have gone while its answer was being written.
    gena_subscribe* s = gena_subscribe_find(static_cast<gena_server*>(arg), id);
    if (!s) return;
    // No event sent yet means a new subscription, whose first event waits for the delay; after a
    // renewal the current values go out at once.
    if (s->events_sent == 0) {
        s->initial_timer.arm_timer(loop_of(s->server), initial_due, s, GENA_INITIAL_DELAY);
        return;
    }
    gena_event_manager(s, GENA_EVENT_SEND);
}

int gena_server_make_response_header(gena_subscribe* s, const http_message* m, http_sender* sender) {
    char timeout[32];
    dlna_snprintf(timeout, sizeof timeout, "TIMEOUT: Second-%d", s->timeout);
    sbuf* h = &sender->header;
    int rc = http_build(h, "RDSsscscN", 200, "SID: ", s->sid, timeout, 0);
    // The same check picks the connection header and the flag below, so what the client is told
    // matches what the session does.
    bool keep = http_persistent_check(m);
    if (rc == DLNA_OK) rc = http_build(h, keep ? "C" : "X");
    if (rc == DLNA_OK) rc = gena_server_common_header(h);
    if (rc == DLNA_OK) rc = http_build(h, "c");
    if (!keep) sender->flags |= HTTP_SENDER_CLOSE;
    return rc;
}

// The answer to a subscription or renewal; once written, the subscriber's
// next event goes out. Negative (after a 500) when it cannot be queued.
int gena_reply(http_session* session, const http_message* m, gena_subscribe* s) {
    http_sender* sender = http_sender_get(session);
    if (sender && gena_server_make_response_header(s, m, sender) == DLNA_OK) {
        // The callback gets the id and not the pointer, because the subscription can be freed
        // before the answer is written; reply_done looks it up again.
        sender->done_callback = reply_done;
        sender->done_arg = s->server;
        sender->done_value = s->id;
        http_sender_add(session, sender);
        return 0;
    }
    // The half-built answer must go before refuse asks the session for a sender of its own.
    if (sender) http_sender_cancel(session, sender);
    refuse(session, 500);
    return -1;
}

// --- requests --------------------------------------------------------------

// Subscriptions to the service that the client of an accepted connection
// holds.
int32_t subscriptions_of(const service* svc, const dlna_inet_addr& client) {
    int32_t n = 0;
    for (const gena_subscribe* s = svc->subscriptions.head; s; s = s->next)
        n += s->from_client && same_address(s->client_address, client);
    return n;
}

void gena_process_subscribe(gena_server* server, http_session* session, const http_message* m) {
    if (header(m, HTTP_HDR_SID)) return refuse(session, 400);
    service* svc = service_lookup_by_event(server->device.services, m->path);
    if (!svc) return refuse(session, 404);
    // The limit counts per service, not over the whole device, and both limits are tested before
    // anything is allocated.
    if (svc->subscription_count >= server->max_subscriptions) return refuse(session, 500);
    if (session->accepted && subscriptions_of(svc, session->peer) >= GENA_MAX_SUBSCRIPTIONS_PER_CLIENT) {
        dlna_printf("[GENA] %s holds %d subscriptions: refused\n", dlna_inet_ntoa(session->peer),
                    GENA_MAX_SUBSCRIPTIONS_PER_CLIENT);
        return refuse(session, 500);
    }
    gena_subscribe* s = gena_subscribe_alloc(server, svc);
    if (!s) return refuse(session, 500);
    s->from_client = session->accepted ? 1 : 0;
    // Remembered because renewals and cancellations are accepted only from this address.
    client_of(session, &s->client_address);
    const http_header* cb = header(m, HTTP_HDR_CALLBACK);
    int count = cb ? url_list_alloc(cb->value, dlna_strlen(cb->value), &s->callbacks) : 0;
    if (count > 0) callbacks_filter(server, session, &s->callbacks);
    // A negative count means the list could not be built and answers 500; a missing header, or no
    // URL left after filtering, answers 412.
    if (count < 0 || s->callbacks.count == 0) {
        gena_subscribe_free(s);
        return refuse(session, count < 0 ? 500 : 412);
    }
    gena_subscribe_timer_update(s, m);
    // A subscriber who never learned its SID could not renew or cancel, so the subscription is
    // dropped with the failed answer.
    if (gena_reply(session, m, s) < 0) gena_subscribe_free(s);
}

// The subscription that the request's SID names at its path, when the
// request comes from the address that subscribed: a SID seen on the network
// must not let another host renew or cancel it.
gena_subscribe* subscription_of(gena_server* server, http_session* session, const http_message* m) {
    service* svc = service_lookup_by_event(server->device.services, m->path);
    const char* sid = gena_get_sid(m);
    gena_subscribe* s = svc && sid ? gena_subscribe_lookup(svc, sid) : nullptr;
    // An unknown path, a missing or unknown SID and a foreign address all end in null, so the
    // client gets the same 412 for each.
    if (!s) return nullptr;
    dlna_inet_addr from{};
    if (client_of(session, &from) && same_address(from, s->client_address)) return s;
    dlna_printf("[GENA] %s from %s refused: another host subscribed\n",
                m->method == HTTP_METHOD_UNSUBSCRIBE ? "UNSUBSCRIBE" : "renewal", dlna_inet_ntoa(from));
    return nullptr;
}

void gena_process_renewal(gena_server* server, http_session* session, const http_message* m) {
    if (header(m, HTTP_HDR_CALLBACK)) return refuse(session, 400);
    gena_subscribe* s = subscription_of(server, session, m);
    if (!s) return refuse(session, 412);
    gena_subscribe_timer_update(s, m);
    // A failed answer leaves the subscription in place with its new expiry, unlike the failure of
    // a first subscription.
    gena_reply(session, m, s);
}

void gena_process_unsubscribe(gena_server* server, http_session* session, const http_message* m) {
    if (header(m, HTTP_HDR_NT) || header(m, HTTP_HDR_CALLBACK)) return refuse(session, 400);
    gena_subscribe* s = subscription_of(server, session, m);
    if (!s) return refuse(session, 412);
    // The initial event may still be on its way; closing its connection now
    // would cut it off.
    if (s->initial_sent)
        s->removal_timer.arm_timer(loop_of(server), gena_subscribe_removal, s, REMOVAL_DELAY);
    else
        gena_subscribe_free(s);
    gena_server_session_reply(session, 200, false);
}

// --- events ----------------------------------------------------------------

int32_t gena_server_callback(http_session* session, http_receiver*, int event);

int32_t gena_server_make_buffer(http_client* client, http_sender* sender, const char*) {
    auto* s = static_cast<gena_subscribe*>(client->arg);
    sbuf* h = &sender->header;
    // Puts the request line for the URL being tried before the kept event, so the same buffer
    // serves each URL in turn.
    int rc = http_build(h, "qb", HTTP_METHOD_NOTIFY, &client->url, s->event.buf, s->event.len);
    return rc == DLNA_OK ? DLNA_OK : DLNA_ERR_NOMEM;
}

void notify_written(void* arg, uint32_t) {
    auto* s = static_cast<gena_subscribe*>(arg);
    // Marks the event as handed over, so that an error on the connection afterwards does not send
    // it to the next URL as well.
    s->delivered = 1;
    sbuf_free_buffer(&s->event);
}

// Sends the kept NOTIFY to the callback URLs from callback_index on, until
// one connects or starts connecting.
void notify_try(gena_subscribe* s) {
    client_drop(s);
    // The index is kept in the subscription because a connect may fail only later;
    // gena_server_callback then goes on from there.
    for (; s->callback_index < s->callbacks.count; ++s->callback_index) {
        s->client = http_client_alloc(master_of(s->server), gena_server_callback, s);
        if (!s->client) break;
        s->client->make_buffer = gena_server_make_buffer;
        http_client_timeout_set(s->client, NOTIFY_TIMEOUT);
        if (http_client_connect(s->client, HTTP_METHOD_NOTIFY, s->callbacks.urls[s->callback_index]) == 0) {
            // The request sender is the connection's only one.
            http_sender* sender = s->client->session->senders.tail;
            sender->done_callback = notify_written;
            sender->done_arg = s;
            return;
        }
        client_drop(s);
    }
    // Reached when no URL is left or no client could be allocated: this event is given up, but the
    // subscription stays.
    sbuf_free_buffer(&s->event);
}

void gena_server_notify(gena_subscribe* s) {
    gena_server* server = s->server;
    // An earlier event still in the buffer is discarded; the new one carries the later values.
    sbuf_reset(&s->event);
    sbuf* e = &s->event;
    sbuf* body = server->properties.body;
    // Each subscriber gets a copy of its own, since SID and SEQ differ and the server's body is
    // overwritten by the next event.
    int rc = http_build(e, "ssscsdc", server->header, "SID: ", s->sid, "SEQ: ", s->seq);
    if (rc == DLNA_OK) rc = gena_server_common_header(e);
    if (rc == DLNA_OK) rc = http_build(e, "cb", body->buf ? body->buf : "", body->len);
    if (rc != DLNA_OK) {
        client_drop(s);
        sbuf_free_buffer(e);
        return;
    }
    s->callback_index = 0;
    s->delivered = 0;
    notify_try(s);
}

int32_t gena_server_callback(http_session* session, http_receiver*, int event) {
    auto* s = static_cast<gena_subscribe*>(http_session_arg(session));
    if (!s || event < HTTP_EVENT_TIMEOUT || event > HTTP_EVENT_ERROR) return 0;
    // A URL that refuses or never connects is found out only here when the
    // connect was in progress: the next one gets the NOTIFY.
    if (!s->delivered && s->event.len && s->callback_index + 1 < s->callbacks.count) {
        ++s->callback_index;
        notify_try(s);
        return -1;
    }
    client_drop(s);
    sbuf_free_buffer(&s->event);
    return -1;
}

int32_t gena_fsm_subscribe_reply(gena_subscribe* s) {
    gena_server* server = s->server;
    const char* udn = *server->device.udn;
    // No event goes out while the service's UDN differs from the device's current one. Nothing is
    // counted then, so a first event is still owed.
    if (!udn || !s->service->udn || std::strcmp(s->service->udn, udn) != 0) return -1;
    gena_properties* p = &server->properties;
    sbuf_reset(p->body);
    if (sbuf_add_str(p->body, PROPERTYSET_OPEN) != 0) return -1;
    // Both flags are true only for the first event. A later event clears initial_sent again, and
    // an UNSUBSCRIBE then frees the subscription without delay.
    s->initial_sent = p->initial = s->events_sent == 0;
    p->service_id = s->service->service_id;
    gena_service_callback callback = *server->device.callback;
    // The device adds its values to the open property set here, by way of
    // gena_server_property_set.
    if (callback) callback(GENA_EVENT_SUBSCRIPTION_REQUEST, p, *server->device.info);
    if (sbuf_add_str(p->body, PROPERTYSET_CLOSE) != 0) return -1;
    // Must follow the closing tag, because CONTENT-LENGTH needs the final length of the body.
    dlna_snprintf(server->header, static_cast<int32_t>(server->header_size), HEADER_FORMAT,
                  static_cast<int32_t>(p->body->len));
    // Counts the attempt, whether or not the NOTIFY reaches anyone.
    s->events_sent++;
    gena_server_notify(s);
    s->seq = s->seq == SEQ_MAX ? 1 : s->seq + 1;
    return -1;
}

int32_t gena_fsm_timer_expire(gena_subscribe* s) {
    gena_subscribe_free(s);
    return 1;
}

int32_t gena_fsm_socket_close(gena_subscribe*) { return -1; }
int32_t gena_fsm_ignore(gena_subscribe*) { return -1; }

void gena_event_notify_handler(service* svc) {
    for (gena_subscribe* s = svc->subscriptions.head; s;) {
        // Taken before the call, so that the walk goes on even if s leaves the list meanwhile.
        gena_subscribe* next = s->next;
        // A subscription still owed its initial event gets the current values then.
        if (s->events_sent > 0) gena_event_manager(s, GENA_EVENT_SEND);
        s = next;
    }
}

void gena_event_frequency_handler(void* arg);

void moderation_arm(service* svc) {
    svc->moderation_timer.arm_timer(svc->progress, gena_event_frequency_handler, svc, MODERATION_INTERVAL);
}

// Puts the service back to idle: a waiting change is forgotten, and the next one is sent without
// waiting for an interval.
void moderation_cancel(service* svc) {
    progress_lock lock(svc->progress);
    svc->moderation_timer.cancel(svc->progress);
    svc->moderating = MODERATION_OFF;
    svc->event_pending = 0;
}

void gena_event_frequency_handler(void* arg) {
    auto* svc = static_cast<service*>(arg);
    svc->moderation_timer.fired();
    svc->moderating = MODERATION_OFF;
    // An interval without a change ends the moderation. For example, a change at 0 s goes out at
    // once, changes at 0.3 s and 0.7 s are joined into one event at 1 s, and if nothing follows,
    // the timer at 2 s switches it off.
    if (!svc->event_pending) return;
    gena_event_notify_handler(svc);
    svc->moderating = MODERATION_ON;
    moderation_arm(svc);
    svc->event_pending = 0;
}

// The posted event of a change: the services whose first event waits.
void gena_posted_handler(void* arg) {
    auto* server = static_cast<gena_server*>(arg);
    server->notify_posted.fired();
    // One posted event may stand for several services, so all are looked through, and only those
    // still waiting for their first event send.
    for (service* svc = server->device.services->services.head; svc; svc = svc->next) {
        if (svc->moderating != MODERATION_POSTED) continue;
        svc->moderating = MODERATION_ON;
        gena_event_notify_handler(svc);
    }
}

}  // namespace

// Rows are the subscription's state, columns the event: send, expiry, closed. The number beside a
// handler is the next state when the handler returns a negative value; state 1 means ended, and
// there every event is ignored.
const gena_fsm_entry GENA_FSM[2][3] = {
    {{gena_fsm_subscribe_reply, 0}, {gena_fsm_timer_expire, 1}, {gena_fsm_socket_close, 0}},
    {{gena_fsm_ignore, 1}, {gena_fsm_ignore, 1}, {gena_fsm_ignore, 1}},
};

void gena_event_manager(gena_subscribe* subscription, int32_t event) {
    DLNA_REQUIRE(subscription && event >= GENA_EVENT_SEND && event <= GENA_EVENT_CLOSED);
    DLNA_REQUIRE(subscription->state >= 0 && subscription->state <= 1);
    const gena_fsm_entry& e = GENA_FSM[subscription->state][event];
    int32_t result = e.handler(subscription);
    // A freed subscription says so by leaving its state unchanged.
    int32_t next = result >= 0 ? result : e.next_state;
    // After an expiry the handler returns 1 and the memory is gone, so s must not be written.
    // After a send it returns -1, and the table's 0 is stored.
    if (next != 1) subscription->state = next;
}

// Searches all services, as the id alone does not tell which one holds the subscription. Null
// means that it has ended.
gena_subscribe* gena_subscribe_find(gena_server* server, uint32_t id) {
    DLNA_REQUIRE(server);
    for (service* svc = server->device.services->services.head; svc; svc = svc->next)
        for (gena_subscribe* s = svc->subscriptions.head; s; s = s->next)
            if (s->id == id) return s;
    return nullptr;
}

void gena_subscribe_free(gena_subscribe* subscription) {
    DLNA_REQUIRE(subscription);
    gena_subscribe* s = subscription;
    event_manager* loop = loop_of(s->server);
    // The client holds s as its argument, and so do the three timers below; all must be stopped
    // before the memory is released, or a late callback would use it.
    client_drop(s);
    s->service->subscriptions.remove(s);
    s->service->subscription_count--;
    url_list_free(&s->callbacks);
    sbuf_free_buffer(&s->event);
    s->expiry_timer.cancel(loop);
    s->removal_timer.cancel(loop);
    s->initial_timer.cancel(loop);
    xfree(MEM_GENA_SUBSCRIBE, s);
}

int32_t gena_timeout_get(const char* value) {
    constexpr const char* prefix = "Second-";
    constexpr uint32_t prefix_len = 7;
    if (!value || strncasecmp(value, prefix, prefix_len) != 0) return GENA_TIMEOUT_MAX;
    const char* digits = value + prefix_len;
    if (!dlna_isdigit(static_cast<unsigned char>(*digits))) return GENA_TIMEOUT_MAX;
    int64_t seconds = 0;
    // Digits stop being added once the value is past the maximum, so even a very long number
    // cannot overflow. "Second-300" gives 300 if the maximum allows it; "Second-infinite" and
    // "Second-300x" give the maximum.
    for (; dlna_isdigit(static_cast<unsigned char>(*digits)); ++digits)
        if (seconds <= GENA_TIMEOUT_MAX) seconds = seconds * 10 + (*digits - '0');
    if (*digits) return GENA_TIMEOUT_MAX;
    return seconds > GENA_TIMEOUT_MAX ? GENA_TIMEOUT_MAX : static_cast<int32_t>(seconds);
}

gena_server* gena_server_alloc(const gena_device* device) {
    DLNA_REQUIRE(device && device->progress && device->master && device->description && device->udn &&
                 device->services && device->callback && device->info);
    auto* server = static_cast<gena_server*>(xcalloc(MEM_GENA, sizeof(gena_server), __LINE__, __FILE__));
    if (!server) return nullptr;
    // Copies the structure but not what its pointers lead to; those objects must outlive the
    // server.
    server->device = *device;
    server->header_size = HEADER_SIZE;
    server->header = static_cast<char*>(xcalloc(MEM_GENA, HEADER_SIZE, __LINE__, __FILE__));
    server->properties.body = sbuf_alloc();
    server->max_subscriptions = GENA_MAX_SUBSCRIPTIONS;
    server->next_id = 1;
    if (!server->header || !server->properties.body) {
        // Either buffer may be null at this point, and gena_server_free is used for a partly built
        // server too.
        gena_server_free(server);
        return nullptr;
    }
    return server;
}

void gena_server_free(gena_server* server) {
    DLNA_REQUIRE(server);
    // Comes first, because ending the subscriptions still needs the server's loop and service
    // table.
    gena_server_stop(server);
    xfree(MEM_GENA, server->header);
    if (server->properties.body) sbuf_free(server->properties.body);
    xfree(MEM_GENA, server);
}

int gena_server_start(gena_server* server) {
    DLNA_REQUIRE(server);
    // Read at the start and not when the server is made, so the description may be set in between.
    sXML* description = *server->device.description;
    if (!description) return DLNA_ERR_NO_DESCRIPTION;
    return service_table_parse(description, server->device.services, server->device.progress);
}

int gena_server_stop(gena_server* server) {
    DLNA_REQUIRE(server);
    // Held over the whole teardown so that no timer handler runs in the middle of it.
    // moderation_cancel takes the lock again inside, so it must allow nesting.
    progress_lock lock(loop_of(server));
    server->notify_posted.cancel(loop_of(server));
    for (service* svc = server->device.services->services.head; svc; svc = svc->next) {
        subscriptions_free(svc);
        moderation_cancel(svc);
    }
    return DLNA_OK;
}

void gena_server_process(gena_server* server, http_session* session, http_message* message) {
    DLNA_REQUIRE(server && session && message);
    switch (message->method) {
        case HTTP_METHOD_SUBSCRIBE: {
            const http_header* nt = header(message, HTTP_HDR_NT);
            // A SUBSCRIBE without NT is taken as a renewal, which needs a SID; one with NT starts
            // a new subscription and must not carry a SID.
            if (!nt)
                gena_process_renewal(server, session, message);
            else if (strcasecmp(nt->value, NT_EVENT) == 0)
                gena_process_subscribe(server, session, message);
            else
                refuse(session, 412);
            break;
        }
        case HTTP_METHOD_UNSUBSCRIBE:
            gena_process_unsubscribe(server, session, message);
            break;
        default:
            refuse(session, 501);
    }
}

int gena_server_event_notify(gena_server* server, const char* name) {
    DLNA_REQUIRE(server && name);
    progress_lock lock(loop_of(server));
    service* svc = service_lookup_by_id(server->device.services, name);
    if (!svc) return GENA_ERR_NO_SERVICE;
    if (svc->moderating != MODERATION_OFF) {
        // Several changes within the interval leave just this one mark, and the timer sends the
        // values current at that time.
        svc->event_pending = 1;
        return DLNA_OK;
    }
    // The events are posted and not sent here, so the caller does not wait for them. If posting
    // fails, the service is still idle and the next change tries again.
    if (!server->notify_posted.arm_event(loop_of(server), gena_posted_handler, server)) return DLNA_ERR_NOMEM;
    svc->moderating = MODERATION_POSTED;
    moderation_arm(svc);
    svc->event_pending = 0;
    return DLNA_OK;
}

// Called from the device's callback while the property set is open. Name and value are written as
// given, so markup characters in a value must arrive already escaped.
int gena_server_property_set(gena_properties* properties, const char* name, const char* value) {
    DLNA_REQUIRE(properties && properties->body && name && value);
    return http_build(properties->body, "sssssss", "<e:property>\r\n<", name, ">", value, "</", name,
                      ">\r\n</e:property>\r\n") == DLNA_OK
               ? 0
               : -1;
}
