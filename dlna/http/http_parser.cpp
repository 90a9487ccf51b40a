/*
 * Parses an HTTP request or response step by step from the bytes collected in raw. An init
 * function cleans the record and sets the first state; http_parse then runs the step for the
 * current state, from start line through headers to body, until one returns something other than
 * HTTP_PARSE_OK. The state and the walker's position stay in the parser between calls, so parsing
 * goes on where it stopped once raw has grown. Header values and the path become owned copies,
 * while the body and the request-URI slices stay in raw and are re-pointed when its storage moves.
 */
#include "dlna/http/http_parser.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// Sorted for a case-sensitive binary search; the last row (a SOAP POST) is
// never found by the search.
constexpr std::array<std::string_view, 9> methods = {
    "GET", "HEAD", "M-POST", "M-SEARCH", "NOTIFY", "POST", "SUBSCRIBE", "UNSUBSCRIBE", "POST",
};
// Leaves out the ninth row, which follows UNSUBSCRIBE out of order and would break the binary
// search. The row numbers are the HTTP_METHOD_ ids, so a row put in at its sorted place shifts the
// ids after it.
constexpr size_t searched_methods = 8;

// Sorted for a case-insensitive binary search.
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

// Compares lowercased bytes, and a name that is a prefix of another comes first: ACCEPT before
// ACCEPT-CHARSET. header_names must be sorted by this same order, or http_header_id misses rows.
bool less_nocase(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = dlna_tolower(static_cast<uint8_t>(a[i]));
        int cb = dlna_tolower(static_cast<uint8_t>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !less_nocase(a, b) && !less_nocase(b, a);
}

std::string_view view(const strpnt& s) { return s.len ? std::string_view(s.ptr, s.len) : std::string_view(); }

// Sets the status that goes with a refusal. Steps that return HTTP_PARSE_ERROR directly leave
// error_code at the 400 set by parser_init.
int fail(http_parser* p, int32_t code) {
    p->error_code = code;
    return HTTP_PARSE_ERROR;
}

void header_free(http_header* h) {
    xfree(MEM_HTTP_HEADER, h->name);
    xfree(MEM_HTTP_HEADER, h->value);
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

// dlna_sscanf reads a NUL-terminated text, but a slice of a start line runs on
// into the following lines: scan a terminated copy.
class scan_copy {
public:
    // Up to 63 bytes fit local_ with their NUL; a slice of 64 or more is copied to the heap. If
    // that allocation fails, text() is null, so callers test it before scanning.
    explicit scan_copy(const strpnt& s)
        : text_(s.len < sizeof local_ ? local_ : copy_slice(s, MEM_HTTP_PATH)) {
        if (text_ == local_) {
            if (s.len) dlna_memcpy(local_, s.ptr, s.len);
            local_[s.len] = '\0';
        }
    }
    ~scan_copy() {
        if (text_ != local_) xfree(MEM_HTTP_PATH, text_);
    }
    scan_copy(const scan_copy&) = delete;
    scan_copy& operator=(const scan_copy&) = delete;
    const char* text() const { return text_; }

private:
    char local_[64];
    // Either local_ or an owned heap block. Copying is deleted because a copy would point into the
    // other object or free the same block twice.
    char* text_;
};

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

int parse_request_line(http_parser* p) {
    walker* w = &p->walker;
    // White space that touches the end of the bytes may go on.
    if (http_whitespace_skip(w) == HTTP_PARSE_MORE) return HTTP_PARSE_MORE;
    strpnt method, target, version;
    // The form without a version is tried first: "GET /a" and a line end match here, while "GET /a
    // HTTP/1.1" is left to the second match.
    int simple = http_match(w, "%s\t%S%w%c", &method, &target);
    if (simple == HTTP_PARSE_OK) {
        // A simple request: GET without a version, and no headers.
        int32_t id = http_method_id(&method);
        if (id < 0) return fail(p, 501);
        if (id != HTTP_METHOD_GET) return fail(p, 400);
        p->method = HTTP_METHOD_SIMPLE;
        int r = set_target(p, target);
        if (r != HTTP_PARSE_OK) return r;
        p->state = HTTP_STATE_FINISHED;
        return HTTP_PARSE_DONE;
    }
    int r = http_match(w, "%s\t%S\t%ihttp%w/%w%L%c", &method, &target, &version);
    // Until the simple form is decided, the line may still turn out to be one.
    if (r != HTTP_PARSE_OK) return simple == HTTP_PARSE_MORE ? simple : r;
    r = set_target(p, target);
    if (r != HTTP_PARSE_OK) return r;
    scan_copy text(version);
    if (!text.text()) return fail(p, 500);
    // Start-line numbers are read nine digits at most: a longer one would not
    // fit an int and could wrap into an acceptable value.
    if (dlna_sscanf(text.text(), "%9d . %9d", &p->major, &p->minor) != 2 || p->major < 0 || p->minor < 0)
        return HTTP_PARSE_ERROR;
    // Looked up after the target and version, so a malformed line is refused for its form before
    // an unknown method gives 501.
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

// For "HTTP/1.1 200 OK" the match leaves "1.1 200 OK" in rest. The scan reads 1, 1 and 200 and
// sets after_code to 7, the offset at which the reason's leading blank starts. A line without a
// reason phrase is refused.
int parse_status_line(http_parser* p) {
    walker* w = &p->walker;
    if (http_whitespace_skip(w) == HTTP_PARSE_MORE) return HTTP_PARSE_MORE;
    strpnt rest;
    int r = http_match(w, "%ihttp%w/%w%L%c", &rest);
    if (r != HTTP_PARSE_OK) return r;
    scan_copy text(rest);
    if (!text.text()) return fail(p, 500);
    int32_t code = 0;
    int after_code = 0;
    // Nine digits at most, as for the request line (a code of 4294967496 would
    // wrap into 200).
    if (dlna_sscanf(text.text(), "%9d . %9d %9d%n", &p->major, &p->minor, &code, &after_code) != 3 ||
        p->major < 0 || p->minor < 0)
        return HTTP_PARSE_ERROR;
    if (code < 100 || code > 800) return HTTP_PARSE_ERROR;
    // Other codes fall back to the first of their class, and 600 to 799 become 500: 299 gives 200,
    // 418 gives 400. 103 gives 100, so parse_headers skips it as an interim response.
    if (!code_is_kept(code)) code = code < 600 ? code / 100 * 100 : 500;
    std::string_view reason = view(rest).substr(static_cast<size_t>(after_code));
    // A blank must follow the code, so "200OK" is refused.
    if (reason.empty() || (reason[0] != ' ' && reason[0] != '\t')) return HTTP_PARSE_ERROR;
    // When only blanks are left the search returns npos; min cuts that to the full size, which
    // empties reason for the test below.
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
    // Counts the joining space and the NUL, in 64 bits so that the sum cannot wrap. Joining "bc"
    // to "a" needs 1 + 1 + 2 + 1 = 5 bytes and leaves "a bc" with value_len 4.
    uint64_t need = uint64_t{old->value_len} + 1 + value.len + 1;
    if (need > UINT32_MAX) return false;
    if (need > old->value_size) {
        uint64_t size = std::max<uint64_t>(need, uint64_t{old->value_size} * 2);
        // Doubling may pass the 32-bit limit while the exact need still fits.
        if (size > UINT32_MAX) size = need;
        char* grown = static_cast<char*>(
            xrealloc(MEM_HTTP_HEADER, old->value, static_cast<uint32_t>(size), __LINE__, __FILE__));
        if (!grown) return false;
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
    // Must happen before parse_headers looks at the method: a SOAP call then has its body read
    // into raw, while a plain POST ends after its headers.
    if (id == HTTP_HDR_SOAPACTION && p->is_request) p->method = HTTP_METHOD_SOAP;
    // Only names in the table are joined. A repeated unknown name gets a record for each line.
    if (id >= 0 && p->by_id[id]) return join_header(p->by_id[id], value);
    auto* h = static_cast<http_header*>(xcalloc(MEM_HTTP_HEADER, sizeof(http_header), __LINE__, __FILE__));
    if (!h) return false;
    h->id = id;
    h->value = copy_slice(value, MEM_HTTP_HEADER);
    h->value_len = value.len;
    h->value_size = value.len + 1;
    if (id < 0) h->name = copy_slice(name, MEM_HTTP_HEADER);
    if (!h->value || (id < 0 && !h->name)) {
        header_free(h);
        return false;
    }
    // Only a complete record enters the list, so a failed allocation above leaves no half-filled
    // header behind.
    p->headers.append(h);
    if (id >= 0) p->by_id[id] = h;
    return true;
}

// One header line: HTTP_PARSE_OK, or HTTP_PARSE_DONE at the empty line that
// ends the block. Incomplete lines are left unread.
int parse_header_line(http_parser* p) {
    walker* w = &p->walker;
    uint32_t line = w->pos;
    strpnt name, value;
    int kind;
    int r = http_token_get(w, &name, &kind);
    if (r != HTTP_PARSE_OK) return r;
    if (kind == HTTP_TOKEN_CRLF) return HTTP_PARSE_DONE;
    if (kind != HTTP_TOKEN_TOKEN) return HTTP_PARSE_ERROR;
    r = http_match(w, " : %R%c", &value);
    if (r == HTTP_PARSE_NOMATCH) {
        // Not a header line: step over one value and read on from there.
        r = http_value_get(w, &value, &kind);
        if (r == HTTP_PARSE_MORE) w->pos = line;
        return r;
    }
    // The name has already been read, so the position goes back to the start of the line; the next
    // call reads name and value again together.
    if (r == HTTP_PARSE_MORE) w->pos = line;
    if (r != HTTP_PARSE_OK) return r;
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
    auto end = methods.begin() + searched_methods;
    auto it = std::lower_bound(methods.begin(), end, n);
    // lower_bound gives the first row not less than the name, so equality still has to be tested.
    // "POST" gives 5, never the SOAP id 8.
    return it != end && *it == n ? static_cast<int32_t>(it - methods.begin()) : -1;
}

const char* http_method_str(int32_t id) {
    // The SOAP id 8 gives "POST", the method's name on the wire. data() is NUL-terminated because
    // each row views a whole literal.
    return id >= 0 && static_cast<size_t>(id) < methods.size() ? methods[static_cast<size_t>(id)].data() : "";
}

int32_t http_header_id(const strpnt* name) {
    DLNA_REQUIRE(name);
    std::string_view n = view(*name);
    auto it = std::lower_bound(header_names.begin(), header_names.end(), n, less_nocase);
    // The row found is not less than n; if n is not less than it either, the two are equal without
    // regard to case.
    if (it == header_names.end() || less_nocase(n, *it)) return -1;
    // The row is the id, so header_names and http_header_id_t must list the names in the same
    // order: "content-length" is row 12, HTTP_HDR_CONTENT_LENGTH.
    return static_cast<int32_t>(it - header_names.begin());
}

const char* http_header_str(int32_t id) {
    return id >= 0 && id < HTTP_HDR_COUNT ? header_names[static_cast<size_t>(id)].data() : "";
}
