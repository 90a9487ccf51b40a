// Format directives of http_match:
//   any other byte  that byte (case-insensitive while %i is in force)
//   ' '             optional linear white space, also over folded lines
//   '\t'            one required run of spaces and tabs
//   %i / %n         literals from here compare case-insensitively / exactly
//   %w              one optional space/tab run
//   %c              one line end
//   %0              the end of the input
//   %s, %q          one token / one quoted string (strpnt*)
//   %S              tokens up to white space or a line end, as one slice (strpnt*)
//   %U              %S parsed with uri_parse_uri (uri_record*)
//   %L              the rest of the line without its end (strpnt*)
//   %R              a header value, continued over folded lines, trailing
//                   white space trimmed (strpnt*)
//   %d, %x          one token read as a decimal / hexadecimal number (uint32_t*)
//   %P              stores the current position (uint32_t*)
//   %% and "% "     the literal character
#include "dlna/http/http_token.h"

#include <cstdarg>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/http/uri.h"
#include "peer/log_peer.h"

namespace {

// Bytes compare as signed characters: everything from 0x80 up is a control.
constexpr bool is_ctrl(uint8_t c) { return c < 0x20 || c >= 0x7F; }

const uint8_t* bytes(const walker* w) { return reinterpret_cast<const uint8_t*>(w->src->buf); }

int make_token(walker* w, uint32_t end, int k, strpnt* token, int* kind) {
    token->ptr = w->src->buf + w->pos;
    token->len = end - w->pos;
    *kind = k;
    w->pos = end;
    return HTTP_PARSE_OK;
}

// End of the run of bytes that in_run accepts from p, or 0 when the run
// touches the end of input that may still grow.
uint32_t run_end(const walker* w, uint32_t p, bool (*in_run)(uint8_t)) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    while (p < n && in_run(b[p])) ++p;
    return (p == n && !w->complete) ? 0 : p;
}

bool is_space(uint8_t c) { return http_byte_classes[c] == HTTP_BYTE_SPACE; }
bool is_token(uint8_t c) { return http_byte_classes[c] == HTTP_BYTE_TOKEN; }
bool is_value(uint8_t c) { return c != '\r' && c != '\n'; }

// A line end at pos (a CR or an LF): HTTP_PARSE_MORE when a CR is the last byte.
int line_end(walker* w, strpnt* token, int* kind) {
    const uint8_t* b = bytes(w);
    uint32_t p = w->pos;
    if (b[p] == '\n') return make_token(w, p + 1, HTTP_TOKEN_CRLF, token, kind);
    if (p + 1 == w->src->len) return HTTP_PARSE_MORE;
    if (b[p + 1] == '\n') return make_token(w, p + 2, HTTP_TOKEN_CRLF, token, kind);
    return make_token(w, p + 1, HTTP_TOKEN_CTRL, token, kind);
}

int quoted_string(walker* w, strpnt* token, int* kind) {
    const uint8_t* b = bytes(w);
    uint32_t n = w->src->len;
    for (uint32_t p = w->pos + 1; p < n; ++p) {
        uint8_t c = b[p];
        if (c == '"') return make_token(w, p + 1, HTTP_TOKEN_QUOTED, token, kind);
        if (c == '\\') {
            if (p + 1 == n) return HTTP_PARSE_MORE;
            if (b[++p] == 0) return HTTP_PARSE_ERROR;
        } else if (is_ctrl(c) && c != '\r' && c != '\n' && c != '\t') {
            return HTTP_PARSE_ERROR;
        }
    }
    return HTTP_PARSE_MORE;
}

int token_of_kind(walker* w, int want, strpnt* out) {
    strpnt t;
    int k;
    int r = http_token_get(w, &t, &k);
    if (r != HTTP_PARSE_OK) return r;
    if (k != want) return HTTP_PARSE_NOMATCH;
    if (out) *out = t;
    return HTTP_PARSE_OK;
}

int match_literal(walker* w, char c, bool nocase) {
    if (w->pos >= w->src->len) return HTTP_PARSE_MORE;
    char got = w->src->buf[w->pos++];
    if (nocase)
        return dlna_tolower(static_cast<uint8_t>(got)) == dlna_tolower(static_cast<uint8_t>(c))
                   ? HTTP_PARSE_OK
                   : HTTP_PARSE_NOMATCH;
    return got == c ? HTTP_PARSE_OK : HTTP_PARSE_NOMATCH;
}

// After a line end: 1 when a space or tab continues the line (a folded
// line), 0 when it does not, -1 when that cannot be told yet.
int folds(const walker* w) {
    if (w->pos < w->src->len) return is_space(bytes(w)[w->pos]) ? 1 : 0;
    return w->complete ? 0 : -1;
}

// ' ': spaces and tabs, also over a line end followed by a space run.
int match_lws(walker* w) {
    for (;;) {
        uint32_t before = w->pos;
        strpnt t;
        int k;
        int r = http_token_get(w, &t, &k);
        if (r == HTTP_PARSE_MORE) return w->complete ? HTTP_PARSE_OK : HTTP_PARSE_MORE;
        if (r != HTTP_PARSE_OK) return r;
        if (k == HTTP_TOKEN_SPACE) continue;
        if (k == HTTP_TOKEN_CRLF) {
            int fold = folds(w);
            if (fold == 1) continue;
            if (fold < 0) return HTTP_PARSE_MORE;
        }
        w->pos = before;
        return HTTP_PARSE_OK;
    }
}

// %w: one space/tab run if present.
int match_optional_space(walker* w) {
    uint32_t before = w->pos;
    strpnt t;
    int k;
    int r = http_token_get(w, &t, &k);
    if (r == HTTP_PARSE_MORE && w->complete) return HTTP_PARSE_OK;
    if (r != HTTP_PARSE_OK) return r;
    if (k != HTTP_TOKEN_SPACE) w->pos = before;
    return HTTP_PARSE_OK;
}

using token_reader = int (*)(walker*, strpnt*, int*);

// Reads tokens into one slice until a token that ends it (put back) or the end
// of the bytes (the slice then counts only when the input is complete).
// ends(w, kind) for each token: 1 it ends the slice, 0 it belongs to it, -1
// that cannot be told yet.
template <class Ends>
int read_slice(walker* w, token_reader get, Ends ends, strpnt* out) {
    uint32_t start = w->pos;
    for (;;) {
        strpnt t;
        int k;
        int r = get(w, &t, &k);
        if (r == HTTP_PARSE_MORE) {
            if (!w->complete) return r;
            break;
        }
        if (r != HTTP_PARSE_OK) return r;
        int e = ends(w, k);
        if (e < 0) return HTTP_PARSE_MORE;
        if (e > 0) {
            http_token_unget(w, &t);
            break;
        }
    }
    out->ptr = w->src->buf + start;
    out->len = w->pos - start;
    return HTTP_PARSE_OK;
}

// %S: tokens of any kind up to white space or a line end.
int match_word(walker* w, strpnt* out) {
    int r = read_slice(
        w, http_token_get,
        [](walker*, int k) { return k == HTTP_TOKEN_SPACE || k == HTTP_TOKEN_CRLF ? 1 : 0; }, out);
    return r == HTTP_PARSE_OK && out->len == 0 ? HTTP_PARSE_NOMATCH : r;
}

// %L: the rest of the line; the line end stays unread.
int match_line(walker* w, strpnt* out) {
    return read_slice(
        w, http_value_get, [](walker*, int k) { return k == HTTP_TOKEN_CRLF ? 1 : 0; }, out);
}

// %R: a header value over folded lines; the final line end stays unread and
// trailing white space is cut off.
int match_value(walker* w, strpnt* out) {
    int r = read_slice(
        w, http_value_get,
        [](walker* at, int k) {
            if (k != HTTP_TOKEN_CRLF) return 0;
            int fold = folds(at);
            return fold < 0 ? -1 : 1 - fold;
        },
        out);
    if (r != HTTP_PARSE_OK) return r;
    while (out->len && (is_space(static_cast<uint8_t>(out->ptr[out->len - 1])) ||
                        out->ptr[out->len - 1] == '\r' || out->ptr[out->len - 1] == '\n'))
        --out->len;
    return r;
}

int digit_value(uint8_t c) {
    if (dlna_isdigit(c)) return c - '0';
    if (dlna_isxdigit(c)) return dlna_tolower(c) - 'a' + 10;
    return 99;
}

// %d and %x: the whole token is a number below 2^32 - 1.
int match_number(walker* w, uint32_t base, uint32_t* out) {
    strpnt t;
    int r = token_of_kind(w, HTTP_TOKEN_TOKEN, &t);
    if (r != HTTP_PARSE_OK) return r;
    uint64_t v = 0;
    for (uint32_t i = 0; i < t.len; ++i) {
        uint32_t d = digit_value(static_cast<uint8_t>(t.ptr[i]));
        if (d >= base) return HTTP_PARSE_NOMATCH;
        v = v * base + d;
        if (v >= UINT32_MAX) return HTTP_PARSE_NOMATCH;
    }
    *out = static_cast<uint32_t>(v);
    return HTTP_PARSE_OK;
}

int match_v(walker* w, const char* f, va_list ap) {
    uint32_t start = w->pos;
    bool nocase = false;
    int r = HTTP_PARSE_OK;
    for (; *f && r == HTTP_PARSE_OK; ++f) {
        if (*f == ' ') {
            r = match_lws(w);
            continue;
        }
        if (*f == '\t') {
            r = token_of_kind(w, HTTP_TOKEN_SPACE, nullptr);
            continue;
        }
        if (*f != '%') {
            r = match_literal(w, *f, nocase);
            continue;
        }
        switch (*++f) {
            case 'i':
                nocase = true;
                break;
            case 'n':
                nocase = false;
                break;
            case 'w':
                r = match_optional_space(w);
                break;
            case 'c':
                r = token_of_kind(w, HTTP_TOKEN_CRLF, nullptr);
                break;
            case '0':
                r = w->pos == w->src->len ? HTTP_PARSE_OK : HTTP_PARSE_NOMATCH;
                break;
            case 's':
                r = token_of_kind(w, HTTP_TOKEN_TOKEN, va_arg(ap, strpnt*));
                break;
            case 'q':
                r = token_of_kind(w, HTTP_TOKEN_QUOTED, va_arg(ap, strpnt*));
                break;
            case 'S':
                r = match_word(w, va_arg(ap, strpnt*));
                break;
            case 'U': {
                uri_record* uri = va_arg(ap, uri_record*);
                strpnt s;
                r = match_word(w, &s);
                if (r == HTTP_PARSE_OK && uri_parse_uri(s.ptr, s.len, uri) != 0) r = HTTP_PARSE_NOMATCH;
                break;
            }
            case 'L':
                r = match_line(w, va_arg(ap, strpnt*));
                break;
            case 'R':
                r = match_value(w, va_arg(ap, strpnt*));
                break;
            case 'd':
                r = match_number(w, 10, va_arg(ap, uint32_t*));
                break;
            case 'x':
                r = match_number(w, 16, va_arg(ap, uint32_t*));
                break;
            case 'P':
                *va_arg(ap, uint32_t*) = w->pos;
                break;
            case ' ':
            case '%':
                r = match_literal(w, *f, nocase);
                break;
            default:
                DLNA_REQUIRE(false);  // not a directive
        }
    }
    if (r != HTTP_PARSE_OK) w->pos = start;
    return r;
}

}  // namespace

void walker_init(walker* w, const sbuf* src) {
    DLNA_REQUIRE(w && src);
    w->src = src;
    w->pos = 0;
    w->complete = 0;
}

const char* walker_pointer(const walker* w) {
    DLNA_REQUIRE(w && w->src);
    return w->src->buf + w->pos;
}

int http_token_get(walker* w, strpnt* token, int* kind) {
    DLNA_REQUIRE(w && w->src && token && kind);
    if (w->pos >= w->src->len) return HTTP_PARSE_MORE;
    uint32_t end;
    switch (http_byte_classes[bytes(w)[w->pos]]) {
        case HTTP_BYTE_TOKEN:
            end = run_end(w, w->pos, is_token);
            return end ? make_token(w, end, HTTP_TOKEN_TOKEN, token, kind) : HTTP_PARSE_MORE;
        case HTTP_BYTE_SPACE:
            end = run_end(w, w->pos, is_space);
            return end ? make_token(w, end, HTTP_TOKEN_SPACE, token, kind) : HTTP_PARSE_MORE;
        case HTTP_BYTE_CR:
        case HTTP_BYTE_LF:
            return line_end(w, token, kind);
        case HTTP_BYTE_QUOTE:
            return quoted_string(w, token, kind);
        case HTTP_BYTE_SEPARATOR:
            return make_token(w, w->pos + 1, HTTP_TOKEN_SEPARATOR, token, kind);
        default:
            return make_token(w, w->pos + 1, HTTP_TOKEN_CTRL, token, kind);
    }
}

void http_token_unget(walker* w, const strpnt* token) {
    DLNA_REQUIRE(w && token && token->len <= w->pos);
    w->pos -= token->len;
}

int http_value_get(walker* w, strpnt* token, int* kind) {
    DLNA_REQUIRE(w && w->src && token && kind);
    if (w->pos >= w->src->len) return HTTP_PARSE_MORE;
    uint8_t c = bytes(w)[w->pos];
    if (c == '\r' || c == '\n') return line_end(w, token, kind);
    bool space = is_space(c);
    uint32_t end = run_end(w, w->pos, space ? is_space : is_value);
    if (!end) return HTTP_PARSE_MORE;
    return make_token(w, end, space ? HTTP_TOKEN_SPACE : HTTP_TOKEN_TOKEN, token, kind);
}

int http_whitespace_skip(walker* w) {
    for (;;) {
        strpnt t;
        int k;
        int r = http_token_get(w, &t, &k);
        if (r != HTTP_PARSE_OK) return r;
        if (k != HTTP_TOKEN_SPACE && k != HTTP_TOKEN_CRLF) {
            http_token_unget(w, &t);
            return r;
        }
    }
}

int http_match(walker* w, const char* format, ...) {
    DLNA_REQUIRE(w && w->src && format);
    va_list ap;
    va_start(ap, format);
    int r = match_v(w, format, ap);
    va_end(ap);
    return r;
}

int http_match_string(const char* text, uint32_t length, const char* format, ...) {
    DLNA_REQUIRE(text && format);
    sbuf src{};
    src.buf = const_cast<char*>(text);
    src.len = length;
    src.size = length;
    walker w;
    walker_init(&w, &src);
    w.complete = 1;
    va_list ap;
    va_start(ap, format);
    int r = match_v(&w, format, ap);
    va_end(ap);
    return r;
}
