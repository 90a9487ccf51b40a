// Shared driver of the request and response parser targets: the bytes are
// parsed as one message twice, whole and in pieces, as a connection would
// feed them. Both parses must end in the same message, and nothing of it may
// point outside the received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dlna/http/http.h"
#include "dlna/http/http_parser.h"

namespace http_fuzz {

struct summary {
    int result;
    int32_t error_code, state, method, major, minor, code, notify_without_length;
    std::string path, reason, headers, body;
    int persistent, expects_continue, xml;
    bool operator==(const summary&) const = default;
};

inline void check_inside(const http_parser& p, const char* ptr, size_t len) {
    if (len && (ptr < p.raw.buf || ptr + len > p.raw.buf + p.raw.len)) __builtin_trap();
}

inline summary parse(const uint8_t* data, size_t size, bool request, int32_t request_method, size_t piece) {
    http_parser p{};
    if (request)
        http_parser_request_init(&p);
    else
        http_parser_response_init(&p, request_method);
    size_t fed = 0;
    int r;
    for (;;) {
        r = http_parse(&p);
        while (r == HTTP_PARSE_DONE && p.state != HTTP_STATE_FINISHED) r = http_parse(&p);
        if ((r != HTTP_PARSE_MORE && r != HTTP_PARSE_UNTIL_CLOSE) || fed == size) break;
        size_t n = size - fed < piece ? size - fed : piece;
        if (sbuf_add(&p.raw, data + fed, static_cast<uint32_t>(n)) != 0) __builtin_trap();
        fed += n;
    }
    summary s{r,
              p.error_code,
              p.state,
              p.method,
              p.major,
              p.minor,
              p.code,
              p.notify_without_length,
              p.path ? p.path : "",
              std::string(p.reason.buf ? p.reason.buf : "", p.reason.len),
              "",
              "",
              http_persistent_check(&p),
              http_100_continue_check(&p),
              http_content_type_xml(&p)};
    for (const strpnt* slice : {&p.uri.scheme, &p.uri.path_query, &p.uri.fragment, &p.uri.host_port.text})
        check_inside(p, slice->ptr, slice->len);
    for (http_header* h = p.headers.head; h; h = h->next) {
        s.headers += std::to_string(h->id) + (h->name ? h->name : "") + ":" + h->value + "\n";
        if (h->id >= 0 && http_header_lookup(&p, h->id) == nullptr) __builtin_trap();
    }
    if (p.entity) {
        check_inside(p, p.entity, p.entity_length);
        s.body.assign(p.entity, p.entity_length);
    }
    http_message_clean(&p);
    return s;
}

// The first byte picks the piece size, the rest is the message.
inline void run(const uint8_t* data, size_t size, bool request, int32_t request_method) {
    if (size == 0) return;
    size_t piece = 1 + data[0] % 16;
    ++data;
    --size;
    summary whole = parse(data, size, request, request_method, size ? size : 1);
    summary pieces = parse(data, size, request, request_method, piece);
    if (!(whole == pieces)) __builtin_trap();
}

}  // namespace http_fuzz
