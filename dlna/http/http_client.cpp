/*
 * Sends HTTP requests as a client, using one session that is kept between requests and replaced
 * once closed. http_client_connect keeps a parsed copy of the URL, has make_buffer write the
 * header into a queued sender, prepares a receiver for the answer and then starts the TCP connect.
 * The range, transfer mode, random access and stream settings live in the client and are read
 * while a request is built, so they must be set before connect. In stream mode the body is taken
 * with http_client_read, which pause and resume accompany.
 */
#include "dlna/http/http_client.h"

#include <cstring>

#include "dlna/base/dlna_result.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

namespace {

// Null when either the socket or the session cannot be had. Until the session exists nothing else
// owns the socket, so a failed allocation closes it here.
http_session* client_session_get(http_client* c) {
    if (c->session) return c->session;
    int32_t sock = dlnaTCPOpenPeer(DLNA_INET_IPV4);
    if (sock < 0) return nullptr;
    http_session* s =
        http_session_alloc(c->master, sock, c->event_callback, c->arg, http_client_reader_header_process);
    if (!s) {
        dlnaTCPClosePeer(sock);
        return nullptr;
    }
    s->flags |= HTTP_SESSION_CLIENT;
    c->session = s;
    return s;
}

// Parses a copy of the URL, so that the record's slices stay valid after the
// caller's text is gone; the copy replaces the kept one only when it parses.
int url_keep(http_client* c, const char* url) {
    // The length leaves out the NUL, but the copy includes it: http_client_make_buffer later
    // searches this text as a C string.
    uint32_t len = static_cast<uint32_t>(std::strlen(url));
    char* copy = static_cast<char*>(xmalloc(MEM_HTTP_CLIENT, len + 1, __LINE__, __FILE__));
    if (!copy) return DLNA_ERR_NOMEM;
    std::memcpy(copy, url, len + 1);
    uri_record parsed;
    int rc = url_str_fix(copy, len, &parsed);
    if (rc != 0) {
        xfree(MEM_HTTP_CLIENT, copy);
        return rc;
    }
    // The slices in c->url point into url_text, so the two are replaced together, and a URL that
    // fails to parse leaves the earlier pair intact.
    xfree(MEM_HTTP_CLIENT, c->url_text);
    c->url_text = copy;
    c->url = parsed;
    return DLNA_OK;
}

}  // namespace

http_client* http_client_alloc(http_master* master, http_event_callback event_callback, void* arg) {
    DLNA_REQUIRE(master);
    auto* c = static_cast<http_client*>(xcalloc(MEM_HTTP_CLIENT, sizeof(http_client), __LINE__, __FILE__));
    if (!c) return nullptr;
    c->master = master;
    c->progress = master->progress;
    c->event_callback = event_callback;
    c->make_buffer = http_client_make_buffer;
    c->arg = arg;
    progress_lock lock(c->progress);
    // Opening the session already here lets http_client_timeout_set take effect before the first
    // connect.
    if (!client_session_get(c)) {
        xfree(MEM_HTTP_CLIENT, c);
        return nullptr;
    }
    return c;
}

// DLNA_OK means only that the request is under way, since the connect may still be pending. After
// HTTP_CLIENT_ERR_CONNECT the client still belongs to the caller and can connect again.
int http_client_connect(http_client* client, int32_t method, const char* url) {
    DLNA_REQUIRE(client && url);
    progress_lock lock(client->progress);
    client->method = method;
    http_session* s = client_session_get(client);
    if (!s) return DLNA_ERR_NOMEM;
    s->client_method = static_cast<uint32_t>(method);
    // A kept session may hold an older arg, so it is refreshed for each request.
    s->arg = client->arg;
    int rc = url_keep(client, url);
    if (rc == URI_ERR_INVALID) dlna_printf("[HTTP] URI is wrong: %s\n", url);
    if (rc != 0) return rc;
    http_sender* sender = http_sender_get(s);
    if (!sender) {
        dlna_printf("[HTTP] could not get sender. maybe out of memory.\n");
        return DLNA_ERR_NOMEM;
    }
    // Writing starts once the socket is connected.
    s->senders.append(sender);
    // The mode is stored in the client, so it also applies to later requests until it is set
    // again.
    if ((client->flags & HTTP_CLIENT_STREAM) && client->transfer_mode == HTTP_TRANSFER_MODE_NONE)
        client->transfer_mode = HTTP_TRANSFER_MODE_STREAMING;
    // Runs after url_keep because the builder reads client->url. A receiver is requested only once
    // the header is built; a null one with rc 0 therefore means memory is short.
    rc = client->make_buffer(client, sender, client->url_text);
    http_receiver* receiver = rc == 0 ? http_receiver_get(s) : nullptr;
    if (!receiver) {
        http_sender_cancel(s, sender);
        return rc != 0 ? rc : DLNA_ERR_NOMEM;
    }
    receiver->request_method = method;
    receiver->flags |= HTTP_RECEIVER_CLOSE;
    // At this point the sender is queued but the receiver is not, and both must be cancelled
    // before giving up.
    if ((client->flags & HTTP_CLIENT_STREAM) && !http_session_stream_mode_set(s)) {
        http_receiver_cancel(s, receiver);
        http_sender_cancel(s, sender);
        return DLNA_ERR_NOMEM;
    }
    http_receiver_callback_prepare(receiver);
    s->receivers.append(receiver);
    int c = dlnaTCPConnectPeer(s->socket, &client->url.host_port.address,
                               static_cast<uint16_t>(client->url.host_port.port));
    if (c == 0) {
        http_sender_start(s);
        return DLNA_OK;
    }
    if (c == DLNA_NET_WOULDBLOCK) {
        http_session_async_connect(s);
        return DLNA_OK;
    }
    dlna_printf("[HTTP] client connect error\n");
    // The socket is spent; the next connect makes a new connection.
    http_session_close(s);
    client->session = nullptr;
    return HTTP_CLIENT_ERR_CONNECT;
}

// Settings and the kept URL survive, so a later connect works with a new session. A second close
// does nothing.
int http_client_close(http_client* client) {
    DLNA_REQUIRE(client);
    progress_lock lock(client->progress);
    if (client->session) http_session_close(client->session);
    client->session = nullptr;
    return DLNA_OK;
}

void http_client_free(http_client* client) {
    DLNA_REQUIRE(client);
    http_client_close(client);
    xfree(MEM_HTTP_CLIENT, client->url_text);
    xfree(MEM_HTTP_CLIENT, client);
}

// HTTP_CLIENT_ERR_STATE unless stream mode is set and a session exists; otherwise the ring
// buffer's result is passed on unchanged.
int32_t http_client_read(http_client* client, void* buffer, uint32_t length) {
    DLNA_REQUIRE(client && buffer);
    progress_lock lock(client->progress);
    if (!(client->flags & HTTP_CLIENT_STREAM) || !client->session) return HTTP_CLIENT_ERR_STATE;
    return http_session_ring_buffer_read(client->session, buffer, length);
}

int http_client_pause(http_client* client) {
    DLNA_REQUIRE(client);
    progress_lock lock(client->progress);
    if (!(client->flags & HTTP_CLIENT_STREAM) || !client->session) return HTTP_CLIENT_ERR_STATE;
    http_session_pause(client->session);
    return DLNA_OK;
}

int http_client_resume(http_client* client) {
    DLNA_REQUIRE(client);
    progress_lock lock(client->progress);
    if (!(client->flags & HTTP_CLIENT_STREAM) || !client->session) return HTTP_CLIENT_ERR_STATE;
    http_session_resume(client->session);
    return DLNA_OK;
}

// Call it before http_client_connect, which is where the session itself is switched to stream
// mode.
void http_client_stream_mode_set(http_client* client) {
    DLNA_REQUIRE(client);
    progress_lock lock(client->progress);
    client->flags |= HTTP_CLIENT_STREAM;
}

// The timeout is kept by the session, not the client: it is lost when the session closes, and
// without a session the call does nothing.
void http_client_timeout_set(http_client* client, uint32_t seconds) {
    DLNA_REQUIRE(client);
    progress_lock lock(client->progress);
    if (client->session) http_session_timeout_set(client->session, seconds);
}

void http_client_limited_random_access_set(http_client* client, int32_t flag) {
    DLNA_REQUIRE(client);
    progress_lock lock(client->progress);
    client->limited_random_access = flag;
}

void http_client_transfer_mode_set(http_client* client, int32_t mode) {
    DLNA_REQUIRE(client && mode >= HTTP_TRANSFER_MODE_NONE && mode <= HTTP_TRANSFER_MODE_BACKGROUND);
    progress_lock lock(client->progress);
    client->transfer_mode = mode;
}

// A last of 0 means open-ended, so 500 to 0 is accepted, while 500 to 499 is refused and also
// drops the range stored earlier. The range is sent only if the caller has set pending.
int http_client_range_set(http_client* client, const http_range* range) {
    DLNA_REQUIRE(client && range);
    progress_lock lock(client->progress);
    bool last_set = range->last.hi || range->last.lo;
    if (last_set && dlna_uint64_value(range->last) < dlna_uint64_value(range->first)) {
        client->range = http_range{};
        return DLNA_ERR_NOT_FOUND;
    }
    client->range = *range;
    return DLNA_OK;
}

// Adds no lines. It is called just before the empty line that ends the header, so lines appended
// here would still belong to the header.
int http_client_common_header(sbuf*) { return DLNA_OK; }

int32_t http_client_make_buffer(http_client* client, http_sender* sender, const char* url) {
    DLNA_REQUIRE(client && sender && url);
    const char* slashes = std::strstr(url, "//");
    if (!slashes) return DLNA_ERR_BAD_URL;
    const char* host = slashes + 2;
    const char* host_end = std::strchr(host, '/');
    uint32_t host_len = static_cast<uint32_t>(host_end ? host_end - host : std::strlen(host));
    const strpnt& target = client->url.path_query;
    sbuf* h = &sender->header;
    // The host is a slice without its own NUL, hence 'b' with a length rather than 's'.
    int rc = http_build(h, "QsbcDCU", client->method, target.ptr, target.len, "HOST: ", host, host_len);
    if (rc == DLNA_OK) rc = http_transfer_mode_set(h, client->transfer_mode);
    if (rc == DLNA_OK && client->range.pending) {
        // This must be the same test as in http_transfer_range_set, which passes one or two texts
        // to the format accordingly. 100 and 199 give "bytes=100-199"; 100 and 0 give
        // "bytes=100-". The call clears pending, so the next request carries no range unless it is
        // set again.
        bool last_set = client->range.last.hi || client->range.last.lo;
        rc = http_transfer_range_set(h, last_set ? "RANGE: bytes=%s-%s" : "RANGE: bytes=%s-", &client->range);
    }
    if (rc == DLNA_OK && client->limited_random_access)
        rc = http_build(h, "s", "getAvailableSeekRange.dlna.org: 1\r\n");
    if (rc == DLNA_OK) rc = http_client_common_header(h);
    if (rc == DLNA_OK) rc = http_build(h, "c");
    return rc == DLNA_OK ? DLNA_OK : DLNA_ERR_NOMEM;
}

// With a body, has_body is returned and the state stays untouched. Without one the answer is
// complete, except after code 100: the receiver then goes back to reading headers, because the
// final answer, say a 200, still follows.
int32_t http_client_reader_header_process(http_session* session, http_receiver* receiver,
                                          http_message* message, int has_body) {
    DLNA_REQUIRE(session && receiver && message);
    if (has_body) return has_body;
    receiver->state = message->code == 100 ? HTTP_RECEIVER_HEADERS : HTTP_RECEIVER_DONE;
    return 0;
}
