// URIs as views into the text that carries them: parsing fills a record of
// slices into that text without copying. Only numeric IPv4 hosts are taken in
// an authority, as UPnP peers give their address in dotted numbers.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_ss.h"
#include "peer/net_peer.h"

constexpr int URI_ABSOLUTE = 0;  // a scheme is present
constexpr int URI_RELATIVE = 1;

constexpr int URI_PATH_ABSOLUTE = 0;  // the path begins with a slash
constexpr int URI_PATH_RELATIVE = 1;  // a relative reference whose path does not
constexpr int URI_PATH_OPAQUE = 2;    // an absolute URI whose rest does not

constexpr int URI_ERR_NOMEM = -1;
constexpr int URI_ERR_INVALID = -2;

struct host_port {
    strpnt text;             // host and optional port as written
    dlna_inet_addr address;  // the host as an IPv4 address
    uint32_t port;           // 80 when none is written
};

struct uri_record {
    int32_t kind;   // URI_ABSOLUTE or URI_RELATIVE
    strpnt scheme;  // without the colon; empty when absent
    int32_t path_kind;
    strpnt path_query;      // path and query, up to '#' or a byte outside the URI characters
    strpnt fragment;        // after '#'; empty when absent
    ::host_port host_port;  // all zero without an authority
};

// The parsed value of a CALLBACK header.
struct url_list {
    int32_t count;
    char** urls;              // count owned texts, one URL each, without brackets
    uri_record* parsed_urls;  // count records whose slices point into urls
};

// 0; URI_ERR_INVALID when an authority is not an IPv4 host with optional
// port. Bytes after the URI that are not URI characters are ignored.
int uri_parse_uri(const char* text, uint32_t length, uri_record* record);
// Copies the record; the scheme must be http and an authority present (else
// URI_ERR_INVALID); an empty path becomes "/".
int url_fix(const uri_record* record, uri_record* out);
int url_str_fix(const char* text, uint32_t length, uri_record* out);

// relative resolved against base, in a new text freed with xfree; null when
// it cannot be resolved or memory is short. A null base gives relative with a
// leading slash.
char* resolve_rel_url(const char* base, const char* relative);
// The same into the caller's buffer, which must be large enough; 0 or
// URI_ERR_INVALID.
int resolve_url(const char* base, const char* relative, char* out);

// Removes "." and ".." segments of the path (up to '?' or '#') in place and
// terminates the result: the buffer holds length + 1 bytes. 0, or
// URI_ERR_INVALID when ".." would climb above the root.
int uri_parse_dots(char* path, uint32_t length);
// Decodes every %XX escape in place, shrinking *length by 2 for each.
void uri_parse_escaped_chars(char* text, uint32_t* length);

// Number of URLs kept from a CALLBACK value, or URI_ERR_NOMEM (list empty).
int url_list_alloc(const char* text, uint32_t length, url_list* list);
void url_list_free(url_list* list);
// Deep copy; URI_ERR_NOMEM (copy empty) when memory is short.
int url_list_copy(const url_list* source, url_list* copy);

// 0 when both slices hold the same bytes.
int uri_token_cmp(const strpnt* a, const strpnt* b);
// 0 when the slice equals the text ignoring case.
int uri_token_string_casecmp(const strpnt* slice, const char* text);

// Moves the slices of a record parsed from the text at from onto a copy of
// that text at to.
void uri_record_rebase(uri_record* record, const char* from, const char* to);
