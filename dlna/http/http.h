// The builder of every HTTP and SSDP start line and header block the system
// sends: http_build appends to an sbuf by a compact directive string, one
// letter per header line or piece of one. Also the predicates and setters over
// a parsed message that decide connection reuse, 100-continue and XML bodies.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_int64.h"
#include "dlna/base/sbuf.h"
#include "dlna/http/http_parser.h"
#include "peer/net_peer.h"

// Product text of every SERVER and USER-AGENT header.
constexpr const char* HTTP_PRODUCT = "OBU/1.0 UPnP/1.0 DLNADOC/1.50";

// DLNA transfer modes.
constexpr int HTTP_TRANSFER_MODE_NONE = 0;
constexpr int HTTP_TRANSFER_MODE_INTERACTIVE = 1;
constexpr int HTTP_TRANSFER_MODE_STREAMING = 2;
constexpr int HTTP_TRANSFER_MODE_BACKGROUND = 3;

// A byte range to request; written once.
struct http_range {
    int32_t pending;  // 1 until the range has been written
    dlna_uint64 first;
    dlna_uint64 last;  // 0: open-ended
};

// Appends the text of each directive letter (see http.cpp) in order, taking
// their arguments in order. 0; DLNA_ERR_NOMEM, or DLNA_ERR_BAD_URL when a 'q'
// URI is not an HTTP URL. On failure the buffer's storage is released.
int http_build(sbuf* b, const char* directives, ...);

// 1 when the connection may stay open after this message.
int http_persistent_check(const http_message* m);
// 1 when the request asks for "100-continue".
int http_100_continue_check(const http_message* m);
// 0 when CONTENT-TYPE is text/xml (any case, parameters may follow), else -1.
int http_content_type_xml(const http_message* m);
// Appends the transferMode.dlna.org line of a mode (nothing for mode 0).
int http_transfer_mode_set(sbuf* b, int mode);
// Appends "LOCATION: http://address:port" and its CR LF; 0, or -1 when
// memory is short.
int http_location_add(sbuf* b, const dlna_inet_addr* address, uint16_t port);
// Appends one line from a printf format that takes the decimal texts of first,
// or of first and last when last is nonzero; clears pending. Nothing when the
// range is not pending.
int http_transfer_range_set(sbuf* b, const char* format, http_range* range);
