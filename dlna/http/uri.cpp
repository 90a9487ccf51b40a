/*
 * Splits URIs into slices of the caller's text, resolves relative references, and gathers the
 * bracketed URLs of a list into owned copies. uri_parse_uri is the base: url_fix, resolve_rel_url
 * and the list functions build on the record it fills. Since a record holds pointers into the text
 * it was parsed from, that text must outlive it, or the record must be moved to a copy with
 * uri_record_rebase. New texts and arrays come from the MEM_URI kind and go back through xfree
 * with the same kind. No state is kept between calls.
 */
#include "dlna/http/uri.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr std::array<bool, 256> make_uri_chars() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    // '%' and '#' are left out on purpose: '%' counts only as part of a full escape in uri_run,
    // and '#' has to end the run so that uri_parse_uri can find the fragment.
    for (char c : std::string_view("-_.!~*'();/?:@&=+$,{}")) t[static_cast<uint8_t>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> uri_chars = make_uri_chars();

uint8_t at(const char* t, uint32_t i) { return static_cast<uint8_t>(t[i]); }

// End of the run of URI characters (and %XX escapes) that starts at p.
uint32_t uri_run(const char* t, uint32_t p, uint32_t n) {
    while (p < n) {
        if (uri_chars[at(t, p)]) {
            // Both hex digits must lie inside the range. A cut or malformed escape such as "%4" or
            // "%zz" ends the run at its '%'.
            ++p;
        } else if (t[p] == '%' && p + 2 < n && dlna_isxdigit(at(t, p + 1)) && dlna_isxdigit(at(t, p + 2))) {
            p += 3;
        } else {
            break;
        }
    }
    return p;
}

bool is_scheme_char(uint8_t c) { return dlna_isalnum(c) || c == '+' || c == '-' || c == '.'; }

// The authority after "//" at p: a dotted IPv4 host with an optional port.
// Returns the offset after it, or 0 when it is invalid.
uint32_t parse_authority(const char* t, uint32_t p, uint32_t n, host_port* hp) {
    uint32_t host = p;
    uint32_t dots = 0;
    bool digits_only = true;
    // Letters and '-' are scanned too, so that a host name is seen whole and then refused through
    // digits_only, instead of being cut at its first letter.
    for (; p < n && (dlna_isalnum(at(t, p)) || t[p] == '.' || t[p] == '-'); ++p) {
        if (t[p] == '.')
            ++dots;
        else if (!dlna_isdigit(at(t, p)))
            digits_only = false;
    }
    uint32_t host_len = p - host;
    hp->port = 80;
    if (p < n && t[p] == ':') {
        uint32_t first = ++p;
        uint16_t port = 0;  // wraps above 65535
        for (; p < n && dlna_isdigit(at(t, p)); ++p) port = static_cast<uint16_t>(port * 10 + (t[p] - '0'));
        // A colon must be followed by at least one digit.
        if (p == first) return 0;
        hp->port = port;
    }
    // Any dotted IPv4 text fits; a longer run of digits and dots is no address.
    char host_text[64];
    if (!digits_only || dots != 3 || host_len >= sizeof host_text) return 0;
    dlna_memcpy(host_text, t + host, host_len);
    host_text[host_len] = '\0';
    if (dlna_inet_aton(host_text, &hp->address) != 1) return 0;
    // The slice runs from the host to the last port digit, so it is never empty on success;
    // callers test its length to learn whether an authority was present.
    hp->text = {t + host, p - host};
    return p;
}

char* alloc_text(uint32_t size) { return static_cast<char*>(xmalloc(MEM_URI, size, __LINE__, __FILE__)); }

char* copy_text(const char* text, uint32_t len) {
    char* copy = alloc_text(len + 1);
    if (!copy) return nullptr;
    dlna_memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

// Keeps the slice's offset and swaps the start of the text. A null slice, as in the host_port of a
// record without an authority, stays null.
void rebase(strpnt* s, const char* from, const char* to) {
    if (s->ptr) s->ptr = to + (reinterpret_cast<uintptr_t>(s->ptr) - reinterpret_cast<uintptr_t>(from));
}

// Calls keep(candidate, length) for every text between a '<' and the next '>'.
template <class F>
void for_each_bracketed(const char* text, uint32_t length, F keep) {
    // An opening bracket without a closing one ends the walk, and text outside brackets is
    // skipped. With "<a> x <b" only "a" is passed on.
    std::string_view all(text, length);
    for (size_t p = 0;;) {
        size_t lt = all.find('<', p);
        if (lt == std::string_view::npos) return;
        size_t gt = all.find('>', lt + 1);
        if (gt == std::string_view::npos) return;
        keep(text + lt + 1, static_cast<uint32_t>(gt - lt - 1));
        p = gt + 1;
    }
}

// rec is overwritten for each candidate, so callers use it as scratch space.
bool has_authority(const char* url, uint32_t len, uri_record* rec) {
    return uri_parse_uri(url, len, rec) == 0 && rec->host_port.text.len > 0;
}

// Zeroed arrays let url_list_free run after a partial failure. On false one array may still be
// allocated, and the caller must free the list.
bool list_arrays_alloc(url_list* list, int32_t count) {
    list->urls = static_cast<char**>(
        xcalloc(MEM_URI, static_cast<uint32_t>(count * sizeof(char*)), __LINE__, __FILE__));
    list->parsed_urls = static_cast<uri_record*>(
        xcalloc(MEM_URI, static_cast<uint32_t>(count * sizeof(uri_record)), __LINE__, __FILE__));
    return list->urls && list->parsed_urls;
}

}  // namespace

int uri_parse_uri(const char* text, uint32_t length, uri_record* record) {
    DLNA_REQUIRE(text && record);
    *record = uri_record{};
    uint32_t p = 0;
    record->kind = URI_RELATIVE;
    record->path_kind = URI_PATH_RELATIVE;
    record->scheme = {text, 0};
    if (length > 0 && dlna_isalpha(at(text, 0))) {
        uint32_t q = 1;
        while (q < length && is_scheme_char(at(text, q))) ++q;
        if (q < length && text[q] == ':') {
            record->kind = URI_ABSOLUTE;
            record->path_kind = URI_PATH_OPAQUE;
            record->scheme = {text, q};
            p = q + 1;
        }
    }
    if (p + 1 < length && text[p] == '/' && text[p + 1] == '/') {
        p = parse_authority(text, p + 2, length, &record->host_port);
        // The authority starts at offset 2 or later, so 0 is free to mean failure.
        if (!p) {
            *record = uri_record{};
            return URI_ERR_INVALID;
        }
    }
    uint32_t q = uri_run(text, p, length);
    record->path_query = {text + p, q - p};
    // Overrides the relative or opaque kind set above. An absolute URI with nothing after its
    // authority therefore stays opaque until url_fix gives it a path.
    if (q > p && text[p] == '/') record->path_kind = URI_PATH_ABSOLUTE;
    if (q < length && text[q] == '#') {
        uint32_t f = uri_run(text, q + 1, length);
        record->fragment = {text + q + 1, f - q - 1};
    } else {
        record->fragment = {text + q, 0};
    }
    return 0;
}

int url_fix(const uri_record* record, uri_record* out) {
    DLNA_REQUIRE(record && out);
    if (uri_token_string_casecmp(&record->scheme, "http") != 0 || record->host_port.text.len == 0)
        return URI_ERR_INVALID;
    *out = *record;
    if (out->path_query.len == 0) {
        // This slice points at a literal, outside the parsed text, so a record changed here no
        // longer meets the precondition of uri_record_rebase.
        out->path_query = {"/", 1};
        out->path_kind = URI_PATH_ABSOLUTE;
    }
    return 0;
}

int url_str_fix(const char* text, uint32_t length, uri_record* out) {
    DLNA_REQUIRE(text && out);
    uri_record parsed;
    if (uri_parse_uri(text, length, &parsed) != 0) return URI_ERR_INVALID;
    return url_fix(&parsed, out);
}

char* resolve_rel_url(const char* base, const char* relative) {
    if (!relative) return nullptr;
    uint32_t rel_len = dlna_strlen(relative);
    if (!base) {
        // Room for an added slash and the terminator; the copy below takes the terminator along
        // with the text.
        char* out = alloc_text(rel_len + 2);
        if (!out) return nullptr;
        uint32_t o = 0;
        if (relative[0] != '/') out[o++] = '/';
        dlna_memcpy(out + o, relative, rel_len + 1);
        return out;
    }
    uri_record rel;
    // Parsing also checks the authority of a reference that starts with "//", which is later
    // copied as written.
    if (uri_parse_uri(relative, rel_len, &rel) != 0) return nullptr;
    if (rel.kind == URI_ABSOLUTE) return copy_text(relative, rel_len);
    uint32_t base_len = dlna_strlen(base);
    uri_record b;
    if (uri_parse_uri(base, base_len, &b) != 0 || b.kind != URI_ABSOLUTE) return nullptr;
    if (rel_len == 0) return copy_text(base, base_len);

    char* out = alloc_text(base_len + rel_len + 2);
    if (!out) return nullptr;
    uint32_t o = 0;
    auto put = [&](const char* s, uint32_t n) {
        dlna_memcpy(out + o, s, n);
        o += n;
    };
    put(b.scheme.ptr, b.scheme.len);
    put(":", 1);
    if (relative[0] == '/' && relative[1] == '/') {
        put(relative, rel_len);
    } else {
        if (b.host_port.text.len) {
            put("//", 2);
            put(b.host_port.text.ptr, b.host_port.text.len);
        }
        if (relative[0] == '/') {
            put(relative, rel_len);
        } else {
            // Merge: the relative text replaces what follows the last slash of
            // the base's path.
            uint32_t path = o;
            std::string_view bp(b.path_query.ptr, b.path_query.len);
            // The query goes first, or a slash inside it would be taken for the end of the
            // directory.
            bp = bp.substr(0, bp.find('?'));
            if (bp.empty())
                put("/", 1);
            else
                put(bp.data(), static_cast<uint32_t>(bp.size()));
            std::string_view merged(out + path, o - path);
            size_t slash = merged.rfind('/');
            // Cuts the output back to just after the last slash. Base path "/dir/desc.xml" with
            // "../b" becomes "/dir/../b", which uri_parse_dots turns into "/b".
            o = slash == std::string_view::npos ? path : path + static_cast<uint32_t>(slash) + 1;
            put(relative, rel_len);
            if (uri_parse_dots(out + path, o - path) != 0) {
                xfree(MEM_URI, out);
                return nullptr;
            }
            return out;
        }
    }
    out[o] = '\0';
    return out;
}

// The result is built apart before out is written, so out may be the same buffer as either input.
// A lack of memory is also reported as URI_ERR_INVALID.
int resolve_url(const char* base, const char* relative, char* out) {
    DLNA_REQUIRE(out);
    char* resolved = resolve_rel_url(base, relative);
    if (!resolved) return URI_ERR_INVALID;
    dlna_strcpy(out, resolved);
    xfree(MEM_URI, resolved);
    return 0;
}

// Compacts in one pass: out never passes in, so unread bytes are not overwritten. "/a/./b/../c?x"
// becomes "/a/c?x". On an error the buffer may already be partly rewritten, so its content must be
// dropped.
int uri_parse_dots(char* path, uint32_t length) {
    DLNA_REQUIRE(path);
    uint32_t end = 0;
    while (end < length && path[end] != '?' && path[end] != '#') ++end;
    uint32_t in = 0;
    uint32_t out = 0;
    uint32_t slashes = 0;  // slashes in the output so far
    bool segment_start = true;
    while (in < end) {
        // Dots count only at the start of a segment and only when they fill it: "a..", ".x" and
        // "..x" are copied as ordinary names.
        if (segment_start && path[in] == '.') {
            if (in + 1 == end || path[in + 1] == '/') {
                in += in + 1 == end ? 1 : 2;
                continue;
            }
            if (path[in + 1] == '.' && (in + 2 == end || path[in + 2] == '/')) {
                // Two slashes are needed: the one that ends the output and the one before the
                // segment to remove. The second also guarantees that the backward search below
                // stops inside the buffer.
                if (slashes < 2) return URI_ERR_INVALID;
                // The output ends with a slash: go back to the segment before it.
                --out;
                while (path[out - 1] != '/') --out;
                --slashes;
                in += in + 2 == end ? 2 : 3;
                // segment_start stays true, so a following "." or ".." is recognised as well.
                continue;
            }
        }
        char c = path[in++];
        path[out++] = c;
        segment_start = c == '/';
        if (segment_start) ++slashes;
    }
    // The query or fragment moves down unchanged, dots included; the ranges can overlap, hence
    // memmove.
    dlna_memmove(path + out, path + end, length - end);
    out += length - end;
    path[out] = '\0';
    return 0;
}

// One pass with a read and a write position: each byte moves at most once,
// so a path of escapes costs no more than a plain one.
void uri_parse_escaped_chars(char* text, uint32_t* length) {
    DLNA_REQUIRE(text && length);
    uint32_t len = *length;
    // Valid for hex digits only, which the loop checks first. "%2F" gives 2 * 16 + 15 = 47, a
    // slash.
    auto hex = [](uint8_t c) { return dlna_isdigit(c) ? c - '0' : dlna_tolower(c) - 'a' + 10; };
    uint32_t out = 0;
    for (uint32_t in = 0; in < len; ++out) {
        // Decoded bytes are not looked at again: "%2541" becomes "%41", not "A". Malformed escapes
        // are copied as they stand. "%00" yields a NUL inside the text, so the length, not a
        // terminator, marks the end.
        if (text[in] == '%' && in + 2 < len && dlna_isxdigit(at(text, in + 1)) &&
            dlna_isxdigit(at(text, in + 2))) {
            text[out] = static_cast<char>(hex(at(text, in + 1)) * 16 + hex(at(text, in + 2)));
            in += 3;
        } else {
            text[out] = text[in++];
        }
    }
    // The bytes freed at the end read as NUL, as they did when each escape
    // moved the rest down.
    for (uint32_t i = out; i < len; ++i) text[i] = '\0';
    *length = out;
}

int url_list_alloc(const char* text, uint32_t length, url_list* list) {
    DLNA_REQUIRE(text && list);
    *list = url_list{};
    int32_t count = 0;
    uri_record rec;
    // The first pass only counts. The second applies the same test to the same text, so it cannot
    // store more entries than the arrays hold.
    for_each_bracketed(text, length, [&](const char* url, uint32_t len) {
        if (has_authority(url, len, &rec)) ++count;
    });
    if (count == 0) return 0;
    if (!list_arrays_alloc(list, count)) {
        url_list_free(list);
        return URI_ERR_NOMEM;
    }
    // The walk cannot be broken off from inside the callback, so this flag makes the remaining
    // calls do nothing.
    bool failed = false;
    for_each_bracketed(text, length, [&](const char* url, uint32_t len) {
        if (failed || !has_authority(url, len, &rec)) return;
        char* copy = copy_text(url, len);
        if (!copy) {
            failed = true;
            return;
        }
        list->urls[list->count] = copy;
        // Parsed anew from the copy so that the slices point into owned text. The same bytes have
        // just parsed well, so the result needs no check.
        uri_parse_uri(copy, len, &list->parsed_urls[list->count]);
        // Raised only once the entry is complete, so url_list_free after a failure releases
        // exactly the texts made so far.
        ++list->count;
    });
    if (failed) {
        url_list_free(list);
        return URI_ERR_NOMEM;
    }
    return list->count;
}

void url_list_free(url_list* list) {
    DLNA_REQUIRE(list);
    // urls can be null after a failed allocation or in an empty list.
    for (int32_t i = 0; list->urls && i < list->count; ++i) xfree(MEM_URI, list->urls[i]);
    xfree(MEM_URI, list->urls);
    xfree(MEM_URI, list->parsed_urls);
    *list = url_list{};
}

int url_list_copy(const url_list* source, url_list* copy) {
    // copy is cleared without being freed, so it must not own anything yet and must not be the
    // source itself.
    DLNA_REQUIRE(source && copy);
    *copy = url_list{};
    if (source->count == 0) return 0;
    if (!list_arrays_alloc(copy, source->count)) {
        url_list_free(copy);
        return URI_ERR_NOMEM;
    }
    for (int32_t i = 0; i < source->count; ++i) {
        char* text = copy_text(source->urls[i], dlna_strlen(source->urls[i]));
        if (!text) {
            url_list_free(copy);
            return URI_ERR_NOMEM;
        }
        copy->urls[i] = text;
        copy->parsed_urls[i] = source->parsed_urls[i];
        // The copied record still points into the source's text until its slices are moved here.
        uri_record_rebase(&copy->parsed_urls[i], source->urls[i], text);
        ++copy->count;
    }
    return 0;
}

// Tells only equal from different, with no ordering, and case matters. Empty slices are equal
// whatever their pointers, which are not read.
int uri_token_cmp(const strpnt* a, const strpnt* b) {
    DLNA_REQUIRE(a && b);
    if (a->len != b->len) return 1;
    return a->len == 0 ? 0 : dlna_memcmp(a->ptr, b->ptr, a->len) != 0;
}

int uri_token_string_casecmp(const strpnt* slice, const char* text) {
    DLNA_REQUIRE(slice && text);
    for (uint32_t i = 0; i < slice->len; ++i) {
        // The test for the terminator keeps a slice longer than text from reading past its end;
        // the return below catches a text longer than the slice.
        if (!text[i] || dlna_tolower(at(slice->ptr, i)) != dlna_tolower(at(text, i))) return 1;
    }
    return text[slice->len] != '\0';
}

// Non-null slices must point into the text at from, and the copy must keep the same offsets.
void uri_record_rebase(uri_record* record, const char* from, const char* to) {
    DLNA_REQUIRE(record && from && to);
    rebase(&record->scheme, from, to);
    rebase(&record->path_query, from, to);
    rebase(&record->fragment, from, to);
    rebase(&record->host_port.text, from, to);
}
