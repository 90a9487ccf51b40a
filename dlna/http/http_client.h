// One HTTP request to a URL over a connection of its own; the response comes
// back through the connection events. GENA sends every NOTIFY with it and
// puts its own request builder in place of the default. In stream mode the
// body goes into ring buffers and the user pulls bytes with
// http_client_read, with pause and resume, an idle timeout, a byte range, a
// DLNA transfer mode and the limited-random-access header.
//
// Every operation takes the event loop's lock itself, so any thread may call
// them; events arrive on the loop's thread. The connection's owner is the
// user's event callback: on HTTP_EVENT_CLOSED, _ERROR and _TIMEOUT it ends
// the request with http_client_close or http_client_free.
#pragma once

#include <cstdint>

#include "dlna/http/http.h"
#include "dlna/http/http_session.h"
#include "dlna/http/uri.h"

// http_client::flags
constexpr uint32_t HTTP_CLIENT_STREAM = 0x1;

// Results beyond DLNA_OK, DLNA_ERR_NOMEM, DLNA_ERR_BAD_URL (no "//") and
// DLNA_ERR_NOT_FOUND (a range whose last byte lies before its first).
constexpr int HTTP_CLIENT_ERR_STATE = -1;        // not in stream mode, or no connection
constexpr int HTTP_CLIENT_ERR_URL = -2;          // not an absolute http URL with a numeric host
constexpr int HTTP_CLIENT_ERR_CONNECT = -65527;  // the TCP connect failed at once

struct http_client;
typedef int32_t (*http_client_make_buffer_func)(http_client* client, http_sender* sender, const char* url);

struct http_client {
    http_master* master;
    event_manager* progress;
    uint32_t flags;  // HTTP_CLIENT_*
    int32_t limited_random_access;
    http_session* session;  // or null
    int32_t method;
    uri_record url;  // slices into url_text
    char* url_text;  // owned copy of the URL being requested
    http_event_callback event_callback;
    http_client_make_buffer_func make_buffer;
    int32_t transfer_mode;  // HTTP_TRANSFER_MODE_*
    http_range range;
    void* arg;  // the user's value, the connection's http_session_arg
};

// Null when the socket or the connection cannot be made.
http_client* http_client_alloc(http_master* master, http_event_callback event_callback, void* arg);
// Sends the request: DLNA_OK (also while the connect is in progress) or a
// result code.
int http_client_connect(http_client* client, int32_t method, const char* url);
int http_client_close(http_client* client);
void http_client_free(http_client* client);
// Stream mode: bytes copied, 0 while fewer than length are buffered, -1 on
// failure; -1 outside stream mode or without a connection.
int32_t http_client_read(http_client* client, void* buffer, uint32_t length);
int http_client_pause(http_client* client);
int http_client_resume(http_client* client);
void http_client_stream_mode_set(http_client* client);
void http_client_timeout_set(http_client* client, uint32_t seconds);
void http_client_limited_random_access_set(http_client* client, int32_t flag);
void http_client_transfer_mode_set(http_client* client, int32_t mode);
int http_client_range_set(http_client* client, const http_range* range);
// Headers common to every client request: none.
int http_client_common_header(sbuf* header);
// The default request builder.
int32_t http_client_make_buffer(http_client* client, http_sender* sender, const char* url);
// Header callback of client connections.
int32_t http_client_reader_header_process(http_session* session, http_receiver* receiver,
                                          http_message* message, int has_body);
