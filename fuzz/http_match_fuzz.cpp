// Any bytes against the match formats that the system uses, and through the
// token and value readers. The first byte picks the format and whether the
// input counts as complete.
#include <cstdint>
#include <cstring>
#include <memory>

#include "dlna/base/sbuf.h"
#include "dlna/http/http_token.h"
#include "dlna/http/uri.h"

namespace {

const char* text_begin;
const char* text_end;

void inside(const strpnt& s) {
    if (s.len && (s.ptr < text_begin || s.ptr + s.len > text_end)) __builtin_trap();
}

void match(const char* text, uint32_t len, unsigned which) {
    strpnt a{}, b{}, c{};
    uint32_t n = 0;
    uri_record u{};
    switch (which % 10) {
        case 0:
            (void)http_match_string(text, len, " : %R%c", &a);
            break;
        case 1:
            (void)http_match_string(text, len, "%s\t%S\t%ihttp%w/%w%L%c", &a, &b, &c);
            break;
        case 2:
            (void)http_match_string(text, len, "%s\t%S%w%c", &a, &b);
            break;
        case 3:
            (void)http_match_string(text, len, "%ihttp%w/%w%L%c", &a);
            break;
        case 4:
            (void)http_match_string(text, len, "%x%L%c", &n, &a);
            break;
        case 5:
            (void)http_match_string(text, len, "%c");
            break;
        case 6:
            (void)http_match_string(text, len, "%iSecond-%d%0", &n);
            break;
        case 7:
            (void)http_match_string(text, len, "%q%i ; ns = %s", &a, &b);
            break;
        case 8:
            (void)http_match_string(text, len, "%itext%w/%wxml");
            break;
        default:
            (void)http_match_string(text, len, "%s\t%U\t%P%L%0", &a, &u, &n, &b);
            if (n > len) __builtin_trap();
            break;
    }
    for (const strpnt* s : {&a, &b, &c, &u.scheme, &u.path_query, &u.fragment, &u.host_port.text}) inside(*s);
}

// Every token of the input; the walker must only move forward over it.
void walk(const char* text, uint32_t len, bool complete, bool values) {
    sbuf src{const_cast<char*>(text), len, len};
    walker w;
    walker_init(&w, &src);
    w.complete = complete;
    for (;;) {
        uint32_t before = w.pos;
        strpnt t;
        int kind;
        int r = values ? http_value_get(&w, &t, &kind) : http_token_get(&w, &t, &kind);
        if (r != HTTP_PARSE_OK) {
            if (w.pos != before) __builtin_trap();
            if (r == HTTP_PARSE_ERROR || w.pos >= len) break;
            // Not decidable yet: step over one byte as a connection would
            // after more input, and go on.
            ++w.pos;
            continue;
        }
        inside(t);
        if (t.len == 0 || w.pos != before + t.len || kind < 0 || kind > HTTP_TOKEN_QUOTED) __builtin_trap();
    }
    walker_init(&w, &src);
    (void)http_whitespace_skip(&w);
    if (w.pos > len) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned which = data[0];
    auto exact = std::make_unique<char[]>(size - 1);
    memcpy(exact.get(), data + 1, size - 1);
    uint32_t len = static_cast<uint32_t>(size - 1);
    text_begin = exact.get();
    text_end = text_begin + len;
    match(exact.get(), len, which);
    walk(exact.get(), len, which & 0x80, which & 0x40);
    return 0;
}
