#include "dlna/http/http_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// The last row (a SOAP POST) is never found by a search of the names.
constexpr std::array<std::string_view, 9> methods = {
    "GET", "HEAD", "M-POST", "M-SEARCH", "NOTIFY", "POST", "SUBSCRIBE", "UNSUBSCRIBE", "POST",
};
// Leaves out the ninth row, which follows UNSUBSCRIBE out of order and would break the binary
// search. The row numbers are the HTTP_METHOD_ ids, so a row put in at its sorted place shifts the
// ids after it.
constexpr size_t searched_methods = 8;

// In the order of the header ids (alphabetical).
constexpr std::array<std::string_view, HTTP_HDR_COUNT> header_names = {
    "01-NLS",
    "ACCEPT",
    "ACCEPT-CHARSET",
    "ACCEPT-ENCODING",
    "ACCEPT-LANGUAGE",
    "ACCEPT-RANGES",
    "AVAILABLESEEKRANGE.DLNA.ORG",
    "CACHE-CONTROL",
    "CALLBACK",
    "CONNECTION",
    "CONTENT-ENCODING",
    "CONTENT-LANGUAGE",
    "CONTENT-LENGTH",
    "CONTENT-LOCATION",
    "CONTENT-RANGE",
    "CONTENT-TYPE",
    "CONTENTFEATURES.DLNA.ORG",
    "DATE",
    "EXPECT",
    "EXT",
    "GETCONTENTFEATURES.DLNA.ORG",
    "HOST",
    "IF-RANGE",
    "LAST-MODIFIED",
    "LOCATION",
    "MAN",
    "MX",
    "NT",
    "NTS",
    "OPT",
    "PLAYSPEED.DLNA.ORG",
    "PRAGMA",
    "RANGE",
    "REALTIMEINFO.DLNA.ORG",
    "SCMSFLAG.DLNA.ORG",
    "SEQ",
    "SERVER",
    "SID",
    "SOAPACTION",
    "ST",
    "TE",
    "TIMEOUT",
    "TIMESEEKRANGE.DLNA.ORG",
    "TRANSFER-ENCODING",
    "TRANSFERMODE.DLNA.ORG",
    "USER-AGENT",
    "USN",
};

// The ids of the header names grouped by name length: a name is compared
// only with the few of its own length.
constexpr size_t longest_header_name =
    std::max_element(header_names.begin(), header_names.end(), [](std::string_view a, std::string_view b) {
        return a.size() < b.size();
    })->size();

// A name is compared eight bytes at a time: a byte of the name matches when,
// with the 0x20 bit set where the table has a letter, it is the table's
// lower-case byte. Both rows are padded with zero bytes.
constexpr size_t padded_header_name = (longest_header_name + 7) / 8 * 8;

struct names_by_length {
    std::array<uint8_t, HTTP_HDR_COUNT> ids;
    std::array<uint8_t, longest_header_name + 2> start;  // ids of length n: [start[n], start[n + 1])
    std::array<std::array<uint8_t, padded_header_name>, HTTP_HDR_COUNT> lower;        // by id
    std::array<std::array<uint8_t, padded_header_name>, HTTP_HDR_COUNT> letter_bits;  // by id
};

constexpr names_by_length make_names_by_length() {
    names_by_length x{};
    uint8_t k = 0;
    for (size_t len = 0; len <= longest_header_name; ++len) {
        x.start[len] = k;
        for (size_t id = 0; id < header_names.size(); ++id)
            if (header_names[id].size() == len) x.ids[k++] = static_cast<uint8_t>(id);
    }
    x.start[longest_header_name + 1] = k;
    for (size_t id = 0; id < header_names.size(); ++id) {
        for (size_t i = 0; i < header_names[id].size(); ++i) {
            uint8_t c = static_cast<uint8_t>(header_names[id][i]);
            x.lower[id][i] = static_cast<uint8_t>(dlna_tolower(c));
            x.letter_bits[id][i] = dlna_isalpha(c) ? 0x20 : 0;
        }
    }
    return x;
}
constexpr names_by_length header_names_by_length = make_names_by_length();

constexpr std::array<uint8_t, 256> make_lower_case() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(dlna_tolower(c));
    return t;
}
constexpr std::array<uint8_t, 256> lower_case = make_lower_case();

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_case[static_cast<uint8_t>(a[i])] != lower_case[static_cast<uint8_t>(b[i])]) return false;
    return true;
}

std::string_view view(const strpnt& s) { return s.len ? std::string_view(s.ptr, s.len) : std::string_view(); }

// Sets the status that goes with a refusal. Steps that return HTTP_PARSE_ERROR directly leave
// error_code at the 400 set by parser_init.
int fail(http_parser* p, int32_t code) {
    p->error_code = code;
    return HTTP_PARSE_ERROR;
}

// A record, its value and its name (one outside the table) share one
// allocation; a value that a join outgrows moves to storage of its own.
char* inline_text(http_header* h) { return reinterpret_cast<char*>(h + 1); }

void header_free(http_header* h) {
    if (h->value != inline_text(h)) xfree(MEM_HTTP_HEADER, h->value);
    xfree(MEM_HTTP_HEADER, h);
}

void headers_free(http_message* m) {
    while (http_header* h = m->headers.pop_front()) header_free(h);
    // The index points at the records just freed. Left as it was, it would make store_header join
    // a later header to a freed one.
    for (http_header*& h : m->by_id) h = nullptr;
}

// The copy is NUL-terminated, so an empty slice gives an empty string; null means that the
// allocation failed.
char* copy_slice(const strpnt& s, int kind) {
    char* copy = static_cast<char*>(xmalloc(kind, s.len + 1, __LINE__, __FILE__));
    if (!copy) return nullptr;
    if (s.len) dlna_memcpy(copy, s.ptr, s.len);
    copy[s.len] = '\0';
    return copy;
}

// Keeps the request-URI and the body pointer on raw's storage after the
// caller has grown raw.
void follow_raw(http_parser* p) {
    // raw_base is null until a request target has been parsed, so for a response there is nothing
    // to rebase.
    if (p->raw_base && p->raw.buf != p->raw_base) {
        uri_record_rebase(&p->uri, p->raw_base, p->raw.buf);
        p->raw_base = p->raw.buf;
    }
    // The offset body_start stays right when the storage moves, so the pointer is simply worked
    // out again.
    if (p->entity) p->entity = p->raw.buf + p->body_start;
}

// Fills uri with slices into raw and notes raw's current address, from which follow_raw later sees
// that the storage has moved. The path is copied and so does not depend on raw.
int set_target(http_parser* p, const strpnt& target) {
    if (uri_parse_uri(target.ptr, target.len, &p->uri) != 0) return fail(p, 400);
    p->raw_base = p->raw.buf;
    p->path = copy_slice(p->uri.path_query, MEM_HTTP_PATH);
    return p->path ? HTTP_PARSE_OK : fail(p, 500);
}

// Start and header lines are scanned directly, by the token rules of
// http_token.cpp for input that may still grow (the parser's walker is never
// complete): a run of bytes that touches the end of what was received is not
// decided yet (HTTP_PARSE_MORE).
const uint8_t* bytes(const walker* w) { return reinterpret_cast<const uint8_t*>(w->src->buf); }

bool is_space(uint8_t c) { return c == ' ' || c == '\t'; }

uint32_t token_run(const uint8_t* b, uint32_t pos, uint32_t n) {
    while (pos < n && http_byte_classes[b[pos]] == HTTP_BYTE_TOKEN) ++pos;
    return pos;
}

uint32_t space_run(const uint8_t* b, uint32_t pos, uint32_t n) {
    while (pos < n && is_space(b[pos])) ++pos;
    return pos;
}

// A quoted string at pos, read by the tokenizer: HTTP_PARSE_OK with *end
// past it, or _MORE / _ERROR.
int quoted_at(const walker* w, uint32_t pos, uint32_t* end) {
    walker at = *w;
    at.pos = pos;
    strpnt token;
    int kind;
    int r = http_token_get(&at, &token, &kind);
    *end = at.pos;
    return r;
}

// Whether the token at pos (not white space, not a line end) is complete:
// HTTP_PARSE_OK, _MORE or _ERROR. Only looked at, not read. When the rest of
// the line is read next, only a quoted string needs a look: any other token
// that touches the end of the bytes leaves that line without its end.
int token_decided(const walker* w, uint32_t pos, bool line_read_next = false) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    if (pos == n) return HTTP_PARSE_MORE;
    if (line_read_next && b[pos] != '"') return HTTP_PARSE_OK;
    switch (http_byte_classes[b[pos]]) {
        case HTTP_BYTE_TOKEN:
            return token_run(b, pos, n) == n ? HTTP_PARSE_MORE : HTTP_PARSE_OK;
        case HTTP_BYTE_CR:
            return pos + 1 == n ? HTTP_PARSE_MORE : HTTP_PARSE_OK;
        case HTTP_BYTE_QUOTE: {
            uint32_t end;
            return quoted_at(w, pos, &end);
        }
        default:
            return HTTP_PARSE_OK;
    }
}

// The end of a line end (CR LF or a bare LF) at pos, 0 when there is none
// there; *more when a CR is the last byte.
uint32_t line_end_at(const uint8_t* b, uint32_t pos, uint32_t n, bool* more) {
    *more = false;
    if (pos == n) return 0;
    if (b[pos] == '\n') return pos + 1;
    if (b[pos] != '\r') return 0;
    if (pos + 1 == n) {
        *more = true;
        return 0;
    }
    return b[pos + 1] == '\n' ? pos + 2 : 0;
}

// An optional run of spaces and tabs at pos; then the token after it must be
// complete. *at is where the run ends.
int optional_space(const walker* w, uint32_t pos, uint32_t* at, bool line_read_next) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    if (pos < n && is_space(b[pos])) {
        pos = space_run(b, pos, n);
        if (pos == n) return HTTP_PARSE_MORE;
        *at = pos;
        return HTTP_PARSE_OK;
    }
    *at = pos;
    bool more;
    if (line_end_at(b, pos, n, &more)) return HTTP_PARSE_OK;
    return more ? HTTP_PARSE_MORE : token_decided(w, pos, line_read_next);
}

// Linear white space: spaces and tabs, also over a line end that a space or
// tab continues; the token after it must be complete. *at is its end.
int linear_space(const walker* w, uint32_t pos, uint32_t* at, bool line_read_next) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    for (;;) {
        if (pos == n) return HTTP_PARSE_MORE;
        if (is_space(b[pos])) {
            pos = space_run(b, pos, n);
            if (pos == n) return HTTP_PARSE_MORE;
            continue;
        }
        bool more;
        uint32_t eol = line_end_at(b, pos, n, &more);
        if (more) return HTTP_PARSE_MORE;
        *at = pos;
        if (!eol) return token_decided(w, pos, line_read_next);
        if (eol == n) return HTTP_PARSE_MORE;
        if (!is_space(b[eol])) return HTTP_PARSE_OK;
        pos = eol;
    }
}

// What "%9d" of sscanf reads: white space, a sign and digits, nine bytes at
// most after the white space so that the number fits an int. A NUL ends the
// text.
bool scan_int(const char*& s, const char* end, int32_t* out) {
    while (s < end && dlna_isspace(static_cast<uint8_t>(*s))) ++s;
    const char* limit = end - s > 9 ? s + 9 : end;
    bool negative = s < limit && *s == '-';
    if (s < limit && (*s == '-' || *s == '+')) ++s;
    if (s == limit || !dlna_isdigit(static_cast<uint8_t>(*s))) return false;
    int32_t v = 0;
    for (; s < limit && dlna_isdigit(static_cast<uint8_t>(*s)); ++s) v = v * 10 + (*s - '0');
    *out = negative ? -v : v;
    return true;
}

// What "%9d . %9d" of sscanf reads from a version: the number of fields
// stored.
int scan_version(const char*& s, const char* end, int32_t* major, int32_t* minor) {
    if (!scan_int(s, end, major)) return 0;
    while (s < end && dlna_isspace(static_cast<uint8_t>(*s))) ++s;
    if (s == end || *s != '.') return 1;
    ++s;
    return scan_int(s, end, minor) ? 2 : 1;
}

// The end of a slice of raw at its first NUL, as a C string read from it
// would end.
const char* text_end(const strpnt& s) {
    const void* nul = s.len ? std::memchr(s.ptr, '\0', s.len) : nullptr;
    return nul ? static_cast<const char*>(nul) : s.ptr + s.len;
}

// "HTTP", "/" and the rest of the line up to its end, which is read too
// (*pos goes past it). Incomplete unless the line end has arrived.
int match_version(const walker* w, uint32_t* pos, strpnt* rest) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    uint32_t h = *pos;
    for (char c : std::string_view("http")) {
        if (h == n) return HTTP_PARSE_MORE;
        if (dlna_tolower(b[h++]) != c) return HTTP_PARSE_NOMATCH;
    }
    int r = optional_space(w, h, &h, false);
    if (r != HTTP_PARSE_OK) return r;
    if (b[h] != '/') return HTTP_PARSE_NOMATCH;
    r = optional_space(w, h + 1, &h, true);
    if (r != HTTP_PARSE_OK) return r;
    const void* lf = std::memchr(b + h, '\n', n - h);
    if (!lf) return HTTP_PARSE_MORE;
    uint32_t j = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - b);
    uint32_t line_end = j > h && b[j - 1] == '\r' ? j - 1 : j;
    rest->ptr = w->src->buf + h;
    rest->len = line_end - h;
    *pos = j + 1;
    return HTTP_PARSE_OK;
}

// Skips spaces, tabs and line ends before a start line.
int skip_blank_lines(walker* w) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    for (;;) {
        uint32_t pos = w->pos;
        if (pos == n) return HTTP_PARSE_MORE;
        bool more;
        uint32_t eol = line_end_at(b, pos, n, &more);
        if (more) return HTTP_PARSE_MORE;
        if (eol) {
            w->pos = eol;
        } else if (is_space(b[pos])) {
            uint32_t end = space_run(b, pos, n);
            if (end == n) return HTTP_PARSE_MORE;
            w->pos = end;
        } else {
            return HTTP_PARSE_OK;
        }
    }
}

// The method, its separating white space and the request-URI: a run of
// tokens (a quoted string is one) up to white space or a line end. On
// HTTP_PARSE_OK *pos is where the request-URI ends.
int match_method_target(const walker* w, uint32_t* pos, strpnt* method, strpnt* target) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    uint32_t s = *pos;
    uint32_t e;
    if (http_byte_classes[b[s]] != HTTP_BYTE_TOKEN) {
        if (b[s] != '"') return HTTP_PARSE_NOMATCH;
        int r = quoted_at(w, s, &e);
        return r == HTTP_PARSE_OK ? HTTP_PARSE_NOMATCH : r;
    }
    e = token_run(b, s, n);
    if (e == n) return HTTP_PARSE_MORE;
    method->ptr = w->src->buf + s;
    method->len = e - s;
    if (!is_space(b[e])) {
        if (b[e] == '\r' && e + 1 == n) return HTTP_PARSE_MORE;
        if (b[e] != '"') return HTTP_PARSE_NOMATCH;
        int r = quoted_at(w, e, &e);
        return r == HTTP_PARSE_OK ? HTTP_PARSE_NOMATCH : r;
    }
    uint32_t t = space_run(b, e, n);
    if (t == n) return HTTP_PARSE_MORE;
    for (e = t;;) {
        if (e == n) return HTTP_PARSE_MORE;
        uint8_t c = b[e];
        uint8_t k = http_byte_classes[c];
        if (k == HTTP_BYTE_TOKEN) {
            e = token_run(b, e, n);
        } else if (k == HTTP_BYTE_SPACE) {
            if (space_run(b, e, n) == n) return HTTP_PARSE_MORE;
            break;
        } else if (k == HTTP_BYTE_LF) {
            break;
        } else if (k == HTTP_BYTE_CR) {
            if (e + 1 == n) return HTTP_PARSE_MORE;
            if (b[e + 1] == '\n') break;
            ++e;
        } else if (k == HTTP_BYTE_QUOTE) {
            int r = quoted_at(w, e, &e);
            if (r != HTTP_PARSE_OK) return r;
        } else {
            ++e;
        }
    }
    if (e == t) return HTTP_PARSE_NOMATCH;
    target->ptr = w->src->buf + t;
    target->len = e - t;
    *pos = e;
    return HTTP_PARSE_OK;
}

int parse_request_line(http_parser* p) {
    walker* w = &p->walker;
    // White space that touches the end of the bytes may go on.
    if (skip_blank_lines(w) == HTTP_PARSE_MORE) return HTTP_PARSE_MORE;
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    strpnt method, target, version;
    uint32_t pos = w->pos;
    int r = match_method_target(w, &pos, &method, &target);
    if (r != HTTP_PARSE_OK) return r;
    // A simple request (GET without a version, and no headers) ends its line
    // after the request-URI and optional white space.
    uint32_t after = space_run(b, pos, n);
    bool more;
    uint32_t eol = line_end_at(b, after, n, &more);
    int simple = eol ? HTTP_PARSE_OK : HTTP_PARSE_NOMATCH;
    if (!eol) {
        if (more || after == n) {
            simple = HTTP_PARSE_MORE;
        } else if (http_byte_classes[b[after]] == HTTP_BYTE_TOKEN || b[after] == '"') {
            int decided = token_decided(w, after);
            if (decided != HTTP_PARSE_OK) simple = decided;
        }
    }
    if (simple == HTTP_PARSE_OK) {
        w->pos = eol;
        int32_t id = http_method_id(&method);
        if (id < 0) return fail(p, 501);
        if (id != HTTP_METHOD_GET) return fail(p, 400);
        p->method = HTTP_METHOD_SIMPLE;
        r = set_target(p, target);
        if (r != HTTP_PARSE_OK) return r;
        p->state = HTTP_STATE_FINISHED;
        return HTTP_PARSE_DONE;
    }
    r = match_version(w, &after, &version);
    // Until the simple form is decided, the line may still turn out to be one.
    if (r != HTTP_PARSE_OK) return simple == HTTP_PARSE_MORE ? simple : r;
    w->pos = after;
    r = set_target(p, target);
    if (r != HTTP_PARSE_OK) return r;
    const char* text = version.ptr;
    if (scan_version(text, text_end(version), &p->major, &p->minor) != 2 || p->major < 0 || p->minor < 0)
        return HTTP_PARSE_ERROR;
    int32_t id = http_method_id(&method);
    if (id < 0) return fail(p, 501);
    p->method = id;
    p->state = HTTP_STATE_HEADERS;
    return HTTP_PARSE_OK;
}

// False for codes such as 306 or 418, which parse_status_line then maps to a general code.
bool code_is_kept(int32_t c) {
    return c == 100 || c == 101 || (c >= 200 && c <= 206) || (c >= 300 && c <= 305) || c == 307 ||
           (c >= 400 && c <= 417) || (c >= 500 && c <= 505) || c == 800;
}

int parse_status_line(http_parser* p) {
    walker* w = &p->walker;
    // The status line is undecided while its first token may go on.
    if (skip_blank_lines(w) == HTTP_PARSE_MORE || token_decided(w, w->pos) == HTTP_PARSE_MORE)
        return HTTP_PARSE_MORE;
    strpnt rest;
    uint32_t pos = w->pos;
    int r = match_version(w, &pos, &rest);
    if (r != HTTP_PARSE_OK) return r;
    w->pos = pos;
    const char* text = rest.ptr;
    const char* end = text_end(rest);
    int32_t code = 0;
    // Nine digits at most, as for the request line (a code of 4294967496 would
    // wrap into 200).
    if (scan_version(text, end, &p->major, &p->minor) != 2 || !scan_int(text, end, &code) || p->major < 0 ||
        p->minor < 0)
        return HTTP_PARSE_ERROR;
    if (code < 100 || code > 800) return HTTP_PARSE_ERROR;
    if (!code_is_kept(code)) code = code < 600 ? code / 100 * 100 : 500;
    std::string_view reason = view(rest).substr(static_cast<size_t>(text - rest.ptr));
    if (reason.empty() || (reason[0] != ' ' && reason[0] != '\t')) return HTTP_PARSE_ERROR;
    reason.remove_prefix(std::min(reason.find_first_not_of(" \t"), reason.size()));
    if (reason.empty()) return HTTP_PARSE_ERROR;
    if (sbuf_assign(&p->reason, reason.data(), static_cast<uint32_t>(reason.size())) != 0)
        return fail(p, 500);
    p->code = code;
    p->state = HTTP_STATE_HEADERS;
    return HTTP_PARSE_OK;
}

// A repeated header joins the first one after a single space.
bool join_header(http_header* old, const strpnt& value) {
    if (value.len == 0) return true;
    uint64_t need = uint64_t{old->value_len} + 1 + value.len + 1;
    if (need > UINT32_MAX) return false;
    if (need > old->value_size) {
        uint64_t size = std::max<uint64_t>(need, uint64_t{old->value_size} * 2);
        if (size > UINT32_MAX) size = need;
        bool shared = old->value == inline_text(old);
        char* grown = static_cast<char*>(
            shared ? xmalloc(MEM_HTTP_HEADER, static_cast<uint32_t>(size), __LINE__, __FILE__)
                   : xrealloc(MEM_HTTP_HEADER, old->value, static_cast<uint32_t>(size), __LINE__, __FILE__));
        if (!grown) return false;
        if (shared) dlna_memcpy(grown, old->value, old->value_len);
        old->value = grown;
        old->value_size = static_cast<uint32_t>(size);
    }
    old->value[old->value_len] = ' ';
    dlna_memcpy(old->value + old->value_len + 1, value.ptr, value.len);
    old->value_len += 1 + value.len;
    old->value[old->value_len] = '\0';
    return true;
}

bool store_header(http_parser* p, const strpnt& name, const strpnt& value) {
    int32_t id = http_header_id(&name);
    if (id == HTTP_HDR_SOAPACTION && p->is_request) p->method = HTTP_METHOD_SOAP;
    if (id >= 0 && p->by_id[id]) return join_header(p->by_id[id], value);
    uint64_t size = sizeof(http_header) + uint64_t{value.len} + 1 + (id < 0 ? uint64_t{name.len} + 1 : 0);
    if (size > UINT32_MAX) return false;
    auto* h =
        static_cast<http_header*>(xmalloc(MEM_HTTP_HEADER, static_cast<uint32_t>(size), __LINE__, __FILE__));
    if (!h) return false;
    *h = http_header{};
    h->id = id;
    h->value = inline_text(h);
    if (value.len) dlna_memcpy(h->value, value.ptr, value.len);
    h->value[value.len] = '\0';
    h->value_len = value.len;
    h->value_size = value.len + 1;
    if (id < 0) {
        h->name = h->value + value.len + 1;
        if (name.len) dlna_memcpy(h->name, name.ptr, name.len);
        h->name[name.len] = '\0';
    }
    p->headers.append(h);
    if (id >= 0) p->by_id[id] = h;
    return true;
}

// A header value from pos: the line and the lines that continue it (they
// start with a space or tab), trailing white space cut off. *pos goes past
// the end of its last line, which must be followed by a byte to tell whether
// the value goes on.
int header_value(const walker* w, uint32_t* pos, strpnt* value) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    uint32_t start = *pos;
    uint32_t from = start;
    for (;;) {
        const void* lf = std::memchr(b + from, '\n', n - from);
        if (!lf) return HTTP_PARSE_MORE;
        uint32_t j = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - b);
        if (j + 1 == n) return HTTP_PARSE_MORE;
        if (!is_space(b[j + 1])) {
            uint32_t end = j > from && b[j - 1] == '\r' ? j - 1 : j;
            while (end > start && (is_space(b[end - 1]) || b[end - 1] == '\r' || b[end - 1] == '\n')) --end;
            value->ptr = w->src->buf + start;
            value->len = end - start;
            *pos = j + 1;
            return HTTP_PARSE_OK;
        }
        from = j + 1;
    }
}

// Past what is not a header line: one value token (a line end, a run of
// white space or a run of other bytes) after the name.
int skip_value_token(walker* w, uint32_t pos) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    bool more;
    uint32_t end = line_end_at(b, pos, n, &more);
    if (more) return HTTP_PARSE_MORE;
    if (!end && b[pos] == '\r') end = pos + 1;
    if (!end) {
        // A run that starts with a space is of white space only; any other
        // runs to the line end.
        bool space = is_space(b[pos]);
        end = pos;
        while (end < n && b[end] != '\r' && b[end] != '\n' && (!space || is_space(b[end]))) ++end;
        if (end == n) return HTTP_PARSE_MORE;
    }
    w->pos = end;
    return HTTP_PARSE_OK;
}

// One header line: HTTP_PARSE_OK, or HTTP_PARSE_DONE at the empty line that
// ends the block. Incomplete lines are left unread.
int parse_header_line(http_parser* p) {
    walker* w = &p->walker;
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    uint32_t line = w->pos;
    if (line == n) return HTTP_PARSE_MORE;
    uint32_t name_end;
    switch (http_byte_classes[b[line]]) {
        case HTTP_BYTE_TOKEN:
            name_end = token_run(b, line, n);
            if (name_end == n) return HTTP_PARSE_MORE;
            break;
        case HTTP_BYTE_SPACE:
            if (space_run(b, line, n) == n) return HTTP_PARSE_MORE;
            return HTTP_PARSE_ERROR;
        case HTTP_BYTE_CR:
        case HTTP_BYTE_LF: {
            bool more;
            uint32_t eol = line_end_at(b, line, n, &more);
            if (more) return HTTP_PARSE_MORE;
            if (!eol) return HTTP_PARSE_ERROR;
            w->pos = eol;
            return HTTP_PARSE_DONE;
        }
        case HTTP_BYTE_QUOTE: {
            uint32_t end;
            int r = quoted_at(w, line, &end);
            return r == HTTP_PARSE_OK ? HTTP_PARSE_ERROR : r;
        }
        default:
            return HTTP_PARSE_ERROR;
    }
    strpnt name{w->src->buf + line, name_end - line};
    uint32_t colon;
    int r = linear_space(w, name_end, &colon, false);
    if (r != HTTP_PARSE_OK) return r;
    // Not a header line: step over one value and read on from there.
    if (b[colon] != ':') return skip_value_token(w, name_end);
    uint32_t pos;
    r = linear_space(w, colon + 1, &pos, true);
    if (r != HTTP_PARSE_OK) return r;
    strpnt value;
    r = header_value(w, &pos, &value);
    if (r != HTTP_PARSE_OK) return r;
    w->pos = pos;
    return store_header(p, name, value) ? HTTP_PARSE_OK : fail(p, 500);
}

// Serves both the header block and the trailer of a chunked body. Headers stored before a
// HTTP_PARSE_MORE are kept, and the next call starts at the first unread line.
int parse_header_block(http_parser* p) {
    int r;
    while ((r = parse_header_line(p)) == HTTP_PARSE_OK) {
    }
    return r;
}

// Each finished block returns HTTP_PARSE_DONE, which ends the loop in http_parse even if a body is
// to follow. The caller can thus act on the headers before it calls again.
int parse_headers(http_parser* p) {
    int r = parse_header_block(p);
    if (r != HTTP_PARSE_DONE) return r;
    if (p->is_request && p->method == HTTP_METHOD_POST) {
        // An upload: the connection consumes the body itself.
        p->state = HTTP_STATE_FINISHED;
    } else if (!p->is_request && p->code == 100) {
        // The interim response is skipped; the real status line follows.
        headers_free(p);
        // The interim headers had to go first, or those of the final response would be joined to
        // them.
        p->state = HTTP_STATE_STATUS_LINE;
    } else {
        p->state = HTTP_STATE_BODY;
    }
    return HTTP_PARSE_DONE;
}

// POST and the simple form never get here, as they are finished earlier. M-POST, NOTIFY and SOAP
// requests go on to the framing headers.
bool request_has_no_body(int32_t method) {
    return method == HTTP_METHOD_GET || method == HTTP_METHOD_HEAD || method == HTTP_METHOD_MSEARCH ||
           method == HTTP_METHOD_SUBSCRIBE || method == HTTP_METHOD_UNSUBSCRIBE;
}

// The request's method counts as well as the code: a reply to HEAD may carry a CONTENT-LENGTH with
// no body behind it, and waiting for those bytes would never end.
bool response_has_no_body(int32_t code, int32_t request_method) {
    return code == 204 || code == 304 || code < 200 || request_method == HTTP_METHOD_HEAD ||
           request_method == HTTP_METHOD_MSEARCH || request_method == HTTP_METHOD_NOTIFY ||
           request_method == HTTP_METHOD_SUBSCRIBE || request_method == HTTP_METHOD_UNSUBSCRIBE;
}

int finish(http_parser* p) {
    p->state = HTTP_STATE_FINISHED;
    return HTTP_PARSE_DONE;
}

// Runs once, right after the header block, and picks the body state that parse_body follows from
// then on. Without a body the message is finished with an entity_length of 0.
int frame_body(http_parser* p) {
    p->body_start = p->walker.pos;
    p->entity = p->raw.buf + p->body_start;
    p->entity_length = 0;
    if (p->is_request ? request_has_no_body(p->method) : response_has_no_body(p->code, p->request_method))
        return finish(p);
    if (p->is_request) {
        dlna_uint64 length{};
        int framing = http_request_framing(p, &length);
        if (framing == HTTP_FRAMING_CHUNKED) {
            p->entity_state = HTTP_ENTITY_CHUNK_SIZE;
            return HTTP_PARSE_OK;
        }
        if (framing == HTTP_FRAMING_NONE) {
            if (p->method == HTTP_METHOD_NOTIFY) p->notify_without_length = 1;
            return fail(p, 411);
        }
        // Anything else returned here is itself the status to refuse with, 400 or 501.
        if (framing != HTTP_FRAMING_LENGTH) return fail(p, framing);
        // A body held in raw: below 2^32 - 1.
        if (length.hi || length.lo == UINT32_MAX) return fail(p, 400);
        p->content_length = length.lo;
        p->entity_state = HTTP_ENTITY_LENGTH;
        return HTTP_PARSE_OK;
    }
    // In a response chunked coding is checked first, so a CONTENT-LENGTH beside it is not used.
    // With neither, the body runs until the connection closes.
    http_header* te = http_header_lookup(p, HTTP_HDR_TRANSFER_ENCODING);
    if (te && dlna_strcmp_nocase(te->value, "chunked") == 0) {
        p->entity_state = HTTP_ENTITY_CHUNK_SIZE;
        return HTTP_PARSE_OK;
    }
    http_header* cl = http_header_lookup(p, HTTP_HDR_CONTENT_LENGTH);
    if (!cl) {
        p->entity_state = HTTP_ENTITY_UNTIL_CLOSE;
        return HTTP_PARSE_OK;
    }
    dlna_uint64 length{};
    if (http_content_length_parse(cl->value, &length) != 0 || length.hi || length.lo == UINT32_MAX)
        return HTTP_PARSE_ERROR;
    p->content_length = length.lo;
    p->entity_state = HTTP_ENTITY_LENGTH;
    return HTTP_PARSE_OK;
}

// Waits until the whole body is in raw; nothing is consumed before that.
int body_fixed_length(http_parser* p) {
    uint32_t available = p->raw.len - p->body_start;
    if (available < p->content_length) return HTTP_PARSE_MORE;
    p->entity_length = p->content_length;
    p->walker.pos = p->body_start + p->content_length;
    // Bytes beyond the body are present, and the first of them is overwritten so that the body
    // ends in a NUL.
    if (available > p->content_length) p->raw.buf[p->walker.pos] = '\0';
    return finish(p);
}

// Runs again on each call and takes in whatever has arrived by then. The state stays
// HTTP_STATE_BODY, so the end of the message is for the caller to decide when the connection
// closes.
int body_until_close(http_parser* p) {
    p->entity_length = p->raw.len - p->body_start;
    p->walker.pos = p->raw.len;
    return HTTP_PARSE_UNTIL_CLOSE;
}

// The chunk-size line is deleted from raw, so the chunk's data moves to where
// the line started.
int chunk_size_line(http_parser* p) {
    walker* w = &p->walker;
    uint32_t line = w->pos;
    uint32_t size;
    strpnt extensions;
    int r = http_match(w, "%x%L%c", &size, &extensions);
    if (r != HTTP_PARSE_OK) return r;
    if (!http_chunk_extensions_ok(extensions.ptr, extensions.len)) {
        w->pos = line;
        return fail(p, 400);
    }
    // With the body at offset 100, "5", a line end and "hello" become just "hello" at 100, and the
    // position stays at 100 for chunk_data.
    sbuf_delete(&p->raw, line, w->pos - line);
    w->pos = line;
    if (size == 0) {
        // The size lines and the line ends after the data are already gone from raw, so the
        // distance from body_start is the decoded length.
        p->entity_length = line - p->body_start;
        p->entity_state = HTTP_ENTITY_TRAILER;
    } else {
        p->chunk_size = size;
        p->entity_state = HTTP_ENTITY_CHUNK_DATA;
    }
    return HTTP_PARSE_OK;
}

int chunk_data(http_parser* p) {
    walker* w = &p->walker;
    // Comparing against the bytes left avoids adding first; once it passes, position plus
    // chunk_size lies within raw and cannot wrap.
    if (p->raw.len - w->pos < p->chunk_size) return HTTP_PARSE_MORE;
    uint32_t data_end = w->pos + p->chunk_size;
    w->pos = data_end;
    int r = http_match(w, "%c");
    if (r != HTTP_PARSE_OK) {
        // The position was moved past the data by hand, so it goes back to the chunk's start for
        // the next call.
        w->pos = data_end - p->chunk_size;
        return r;
    }
    // Removes the line end after the data, so that the next chunk's data will adjoin this one.
    sbuf_delete(&p->raw, data_end, w->pos - data_end);
    w->pos = data_end;
    p->entity_length += p->chunk_size;
    p->entity_state = HTTP_ENTITY_CHUNK_SIZE;
    return HTTP_PARSE_OK;
}

int parse_body(http_parser* p) {
    switch (p->entity_state) {
        case HTTP_ENTITY_FRAMING:
            return frame_body(p);
        case HTTP_ENTITY_LENGTH:
            return body_fixed_length(p);
        case HTTP_ENTITY_CHUNK_SIZE:
            return chunk_size_line(p);
        case HTTP_ENTITY_UNTIL_CLOSE:
            return body_until_close(p);
        case HTTP_ENTITY_CHUNK_DATA:
            return chunk_data(p);
        case HTTP_ENTITY_TRAILER: {
            // Trailer lines are stored among the message's headers, and a known name seen before
            // is joined to its first value.
            int r = parse_header_block(p);
            return r == HTTP_PARSE_DONE ? finish(p) : r;
        }
        default:
            return HTTP_PARSE_ERROR;
    }
}

void parser_init(http_parser* p) {
    // The old buffers must be freed before the assignment below wipes the pointers to them. That
    // assignment also clears the walker, so walker_init comes last.
    http_message_clean(p);
    *p = http_parser{};
    p->error_code = 400;
    walker_init(&p->walker, &p->raw);
}

}  // namespace

void http_message_init(http_message* m) {
    DLNA_REQUIRE(m);
    *m = http_message{};
}

void http_message_clean(http_message* m) {
    DLNA_REQUIRE(m);
    headers_free(m);
    sbuf_free_buffer(&m->raw);
    sbuf_free_buffer(&m->reason);
    xfree(MEM_HTTP_PATH, m->path);
    *m = http_message{};
}

http_header* http_header_lookup(const http_message* m, int32_t id) {
    DLNA_REQUIRE(m);
    // The range test lets callers pass the -1 of an unknown name.
    return id >= 0 && id < HTTP_HDR_COUNT ? m->by_id[id] : nullptr;
}

int http_content_length_parse(const char* value, dlna_uint64* out) {
    DLNA_REQUIRE(value && out);
    bool have = false;
    uint64_t first = 0;
    const char* p = value;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (!*p) break;
        uint64_t v = 0;
        const char* digits = p;
        for (; dlna_isdigit(static_cast<uint8_t>(*p)); ++p) {
            // Keeps v * 10 + 9 within 64 bits whatever the next digit is. The largest number
            // accepted is therefore 18446744073709551609.
            if (v > (UINT64_MAX - 9) / 10) return -1;
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        }
        // Each number needs at least one digit and must end at a separator or the end of the text,
        // so "-5" and "5x" are refused.
        if (p == digits || (*p && *p != ' ' && *p != '\t' && *p != ',')) return -1;
        // "42 42" and "42, 42" give 42, while "42, 43" is refused.
        if (have && v != first) return -1;
        have = true;
        first = v;
    }
    if (!have) return -1;
    // The number is split into 32-bit halves: 5000000000 gives hi 1 and lo 705032704.
    out->hi = static_cast<uint32_t>(first >> 32);
    out->lo = static_cast<uint32_t>(first);
    return 0;
}

int http_request_framing(const http_message* m, dlna_uint64* content_length) {
    DLNA_REQUIRE(m && content_length);
    const http_header* te = http_header_lookup(m, HTTP_HDR_TRANSFER_ENCODING);
    const http_header* cl = http_header_lookup(m, HTTP_HDR_CONTENT_LENGTH);
    if (te) {
        // Only "chunked" alone is decoded. A coding after it leaves the body
        // without an end; any other coding cannot be read.
        std::string_view v(te->value);
        bool chunked_last = false, chunked_before = false, other = false;
        while (!v.empty()) {
            size_t comma = v.find(',');
            std::string_view item = v.substr(0, comma);
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
            size_t b = item.find_first_not_of(" \t");
            if (b == std::string_view::npos) continue;
            item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
            // Another coding follows an earlier "chunked", as in "chunked, gzip" or "chunked,
            // chunked"; both give 400.
            if (chunked_last) chunked_before = true;
            chunked_last = equal_nocase(item, "chunked");
            if (!chunked_last) other = true;
        }
        if (chunked_before) return 400;
        // "gzip" alone gives 501, and a value with no coding in it gives 400. "gzip, chunked"
        // passes this test and gets 501 from the next.
        if (!chunked_last) return other ? 501 : 400;
        if (other) return 501;
        // Both framings at once is how a request is smuggled past a front end.
        if (cl) return 400;
        *content_length = dlna_uint64{};
        return HTTP_FRAMING_CHUNKED;
    }
    if (!cl) return HTTP_FRAMING_NONE;
    if (http_content_length_parse(cl->value, content_length) != 0) return 400;
    return HTTP_FRAMING_LENGTH;
}

int http_chunk_extensions_ok(const char* text, uint32_t length) {
    uint32_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
    // " ;a=1" passes and "a=1" does not. The text after the semicolon is not checked.
    return i == length || text[i] == ';';
}

http_header* http_header_lookup_str(const http_message* m, const char* name) {
    DLNA_REQUIRE(m && name);
    for (http_header* h = m->headers.head; h; h = h->next) {
        // Records of known names have no name string and are passed over. Of several with the same
        // unknown name, the first to arrive is returned.
        if (h->name && dlna_strcmp_nocase(h->name, name) == 0) return h;
    }
    return nullptr;
}

void http_parser_request_init(http_parser* p) {
    DLNA_REQUIRE(p);
    parser_init(p);
    p->is_request = 1;
    p->state = HTTP_STATE_REQUEST_LINE;
}

void http_parser_response_init(http_parser* p, int32_t request_method) {
    DLNA_REQUIRE(p);
    parser_init(p);
    p->is_request = 0;
    // Kept for response_has_no_body, since a response does not itself say which method it answers.
    p->request_method = request_method;
    p->state = HTTP_STATE_STATUS_LINE;
}

int http_parse(http_parser* p) {
    // The walker holds the address of this parser's own raw, so a parser must be initialised where
    // it will be used and not copied elsewhere afterwards.
    DLNA_REQUIRE(p && p->walker.src == &p->raw);
    follow_raw(p);
    int r;
    // Several steps can run in one call: a chunked body that is already in raw is decoded to its
    // end here.
    do {
        switch (p->state) {
            case HTTP_STATE_REQUEST_LINE:
                r = parse_request_line(p);
                break;
            case HTTP_STATE_STATUS_LINE:
                r = parse_status_line(p);
                break;
            case HTTP_STATE_HEADERS:
                r = parse_headers(p);
                break;
            case HTTP_STATE_BODY:
                r = parse_body(p);
                break;
            // Reached when called again after the message is finished; an init function must run
            // before the parser takes another.
            default:
                return HTTP_PARSE_ERROR;
        }
    } while (r == HTTP_PARSE_OK);
    return r;
}

int32_t http_method_id(const strpnt* name) {
    DLNA_REQUIRE(name);
    std::string_view n = view(*name);
    for (size_t i = 0; i < searched_methods; ++i)
        if (methods[i] == n) return static_cast<int32_t>(i);
    return -1;
}

const char* http_method_str(int32_t id) {
    // The SOAP id 8 gives "POST", the method's name on the wire. data() is NUL-terminated because
    // each row views a whole literal.
    return id >= 0 && static_cast<size_t>(id) < methods.size() ? methods[static_cast<size_t>(id)].data() : "";
}

int32_t http_header_id(const strpnt* name) {
    DLNA_REQUIRE(name);
    uint32_t n = name->len;
    if (n > longest_header_name) return -1;
    if (header_names_by_length.start[n] == header_names_by_length.start[n + 1]) return -1;
    std::array<uint8_t, padded_header_name> text{};
    if (n) dlna_memcpy(text.data(), name->ptr, n);
    for (uint32_t i = header_names_by_length.start[n]; i < header_names_by_length.start[n + 1]; ++i) {
        uint8_t id = header_names_by_length.ids[i];
        const uint8_t* lower = header_names_by_length.lower[id].data();
        const uint8_t* bits = header_names_by_length.letter_bits[id].data();
        bool same = true;
        for (size_t k = 0; same && k < n; k += 8) {
            uint64_t t, l, m;
            std::memcpy(&t, text.data() + k, 8);
            std::memcpy(&l, lower + k, 8);
            std::memcpy(&m, bits + k, 8);
            same = (t | m) == l;
        }
        if (same) return id;
    }
    return -1;
}

const char* http_header_str(int32_t id) {
    return id >= 0 && id < HTTP_HDR_COUNT ? header_names[static_cast<size_t>(id)].data() : "";
}
