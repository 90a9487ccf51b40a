// Any bytes as a URI, a CALLBACK value, a path to clean, a text with escapes,
// and (split at the first line end) a base and a relative reference.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dlna/http/uri.h"
#include "peer/memory_peer.h"

namespace {

void check_inside(const strpnt& s, const char* text, size_t size) {
    if (s.len && (s.ptr < text || s.ptr + s.len > text + size)) __builtin_trap();
}

void check_record(const uri_record& u, const char* text, size_t size) {
    for (const strpnt* s : {&u.scheme, &u.path_query, &u.fragment, &u.host_port.text})
        check_inside(*s, text, size);
}

void check_list(const url_list& list) {
    for (int32_t i = 0; i < list.count; ++i)
        check_record(list.parsed_urls[i], list.urls[i], strlen(list.urls[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly sized copies, so that any read past the range is caught.
    auto exact = std::make_unique<char[]>(size + 1);
    memcpy(exact.get(), data, size);
    const char* text = exact.get();
    uint32_t len = static_cast<uint32_t>(size);

    uri_record u, fixed;
    if (uri_parse_uri(text, len, &u) == 0) {
        check_record(u, text, size);
        if (url_fix(&u, &fixed) == 0 && fixed.path_query.len == 0) __builtin_trap();
    }
    (void)url_str_fix(text, len, &fixed);

    url_list list, copy;
    if (url_list_alloc(text, len, &list) >= 0) {
        check_list(list);
        if (url_list_copy(&list, &copy) == 0) {
            url_list_free(&list);
            check_list(copy);
            url_list_free(&copy);
        }
        url_list_free(&list);
    }

    // The path cleaner writes its terminator behind the result.
    auto path = std::make_unique<char[]>(size + 1);
    memcpy(path.get(), data, size);
    if (uri_parse_dots(path.get(), len) == 0 && strlen(path.get()) > size) __builtin_trap();

    auto escaped = std::make_unique<char[]>(size);
    memcpy(escaped.get(), data, size);
    uint32_t escaped_len = len;
    uri_parse_escaped_chars(escaped.get(), &escaped_len);
    if (escaped_len > len) __builtin_trap();

    std::string all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\n');
    std::string base = all.substr(0, cut).c_str();
    std::string rel = cut == std::string::npos ? "" : std::string(all.substr(cut + 1).c_str());
    for (const char* b : {base.c_str(), static_cast<const char*>(nullptr)}) {
        char* resolved = resolve_rel_url(b, rel.c_str());
        if (resolved && strlen(resolved) > base.size() + rel.size() + 1) __builtin_trap();
        xfree(0, resolved);
    }
    return 0;
}
