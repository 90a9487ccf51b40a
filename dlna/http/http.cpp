// Directive letters of http_build (the version written is always 1.1):
//   s text            the text
//   b ptr, len        len bytes
//   c                 CR LF
//   d int32           decimal
//   L dlna_uint64*    decimal
//   R code            status line with the code's reason phrase
//   Q method, ptr, len  request line for that target
//   q method, uri_record*  request line and HOST line of an http URL
//   S / U             SERVER / USER-AGENT line with the product text
//   D                 DATE line with the current time
//   t uint32_t*       that time as an RFC 1123 date, without name or line end
//   C / X             CONNECTION: Keep-Alive / close
//   K                 TRANSFER-ENCODING: chunked
//   N uint32 / G dlna_uint64*  CONTENT-LENGTH line
//   T text            CONTENT-TYPE line
//   l                 CONTENT-LANGUAGE: en
//   e text            EXPECT line
//   f                 getcontentFeatures.dlna.org: 1
//   B code            a small HTML error body with its length and type lines,
//                     the empty line and the body itself
#include "dlna/http/http.h"

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "dlna/base/dlna_result.h"
#include "dlna/http/http_code.h"
#include "dlna/http/uri.h"
#include "peer/log_peer.h"
#include "peer/string_peer.h"
#include "peer/time_peer.h"

namespace {

constexpr const char* CRLF = "\r\n";
constexpr int32_t scratch_size = 256;  // longer texts are cut

constexpr std::array<const char*, 7> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 4> transfer_modes = {"", "Interactive", "Streaming", "Background"};

bool add(sbuf* b, const char* text) { return sbuf_add_str(b, text) == 0; }
bool add(sbuf* b, const char* bytes, uint32_t len) { return sbuf_add(b, bytes, len) == 0; }
bool add_line(sbuf* b, const char* name, const char* value) {
    return add(b, name) && add(b, value) && add(b, CRLF);
}

// The last date text of each date directive, kept per thread: an answer's
// DATE changes once a second and a file's LAST-MODIFIED repeats, while the
// calendar conversion (gmtime_r, under the C library's time-zone lock) costs
// more than the rest of the header.
struct date_text {
    uint32_t time = 0;
    uint32_t len = 0;  // 0 until a text is kept
    char text[32];
};
thread_local std::array<date_text, 2> recent_dates;
constexpr size_t now_date = 0;
constexpr size_t given_date = 1;

// "Sun, 06 Nov 1994 08:49:37 GMT", written by hand: most answers carry two,
// and a formatted print of each cost more than the rest of the header.
void format_date(uint32_t time, date_text* out) {
    dlna_date d{};
    dlna_time_utcdate(&time, &d);
    char* p = out->text;
    auto name = [&p](const char* letters, size_t n = 3) {
        std::memcpy(p, letters, n);
        p += n;
    };
    auto two = [&p](int32_t v) {
        *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    name(weekdays[static_cast<uint32_t>(d.weekday) % weekdays.size()]);
    *p++ = ',';
    *p++ = ' ';
    two(d.day);
    *p++ = ' ';
    name(months[static_cast<uint32_t>(d.month) % months.size()]);
    *p++ = ' ';
    int32_t year = d.year + 1900;  // four digits for every 32-bit time
    two(year / 100);
    two(year % 100);
    *p++ = ' ';
    two(d.hour);
    *p++ = ':';
    two(d.minute);
    *p++ = ':';
    two(d.second);
    name(" GMT", 4);
    out->time = time;
    out->len = static_cast<uint32_t>(p - out->text);
}

bool add_date(sbuf* b, uint32_t time, const char* prefix, const char* suffix, size_t which) {
    date_text& kept = recent_dates[which];
    if (!kept.len || kept.time != time) format_date(time, &kept);
    return add(b, prefix) && add(b, kept.text, kept.len) && add(b, suffix);
}

bool add_status_line(sbuf* b, int32_t code) {
    char text[16];
    auto digits = std::to_chars(text, text + sizeof text, code);
    return add(b, "HTTP/1.1 ") && add(b, text, static_cast<uint32_t>(digits.ptr - text)) &&
           add_line(b, " ", http_code_str(code));
}

bool add_request_line(sbuf* b, int32_t method, const char* target, uint32_t len) {
    return add(b, http_method_str(method)) && add(b, " ") && add(b, target, len) && add(b, " HTTP/1.1\r\n");
}

// The value is unsigned: "%d" would write lengths from 2 GiB up as negative.
bool add_length(sbuf* b, uint32_t length) {
    char text[scratch_size];
    dlna_snprintf(text, scratch_size, "%u", length);
    return add_line(b, "CONTENT-LENGTH: ", text);
}

bool add_html_body(sbuf* b, int32_t code) {
    char body[scratch_size];
    int32_t n = dlna_snprintf(body, scratch_size, "%s%d %s%s", "<HTML><BODY><H1>", code, http_code_str(code),
                              "</H1></BODY></HTML>");
    uint32_t len = n < scratch_size ? static_cast<uint32_t>(n) : scratch_size - 1;
    return add_length(b, len) && add_line(b, "CONTENT-TYPE: ", "text/html") && add(b, CRLF) &&
           add(b, body, len);
}

int build(sbuf* b, const char* d, va_list ap) {
    for (; *d; ++d) {
        bool ok;
        switch (*d) {
            case 's':
                ok = add(b, va_arg(ap, const char*));
                break;
            case 'b': {
                const char* bytes = va_arg(ap, const char*);
                ok = add(b, bytes, va_arg(ap, uint32_t));
                break;
            }
            case 'c':
                ok = add(b, CRLF);
                break;
            case 'd':
                ok = sbuf_add_num(b, va_arg(ap, int32_t)) == 0;
                break;
            case 'L':
                ok = sbuf_add_num64(b, va_arg(ap, const dlna_uint64*)) == 0;
                break;
            case 'R':
                ok = add_status_line(b, va_arg(ap, int32_t));
                break;
            case 'Q': {
                int32_t method = va_arg(ap, int32_t);
                const char* target = va_arg(ap, const char*);
                ok = add_request_line(b, method, target, va_arg(ap, uint32_t));
                break;
            }
            case 'q': {
                int32_t method = va_arg(ap, int32_t);
                uri_record url;
                if (url_fix(va_arg(ap, const uri_record*), &url) != 0) return DLNA_ERR_BAD_URL;
                ok = add_request_line(b, method, url.path_query.ptr, url.path_query.len) &&
                     add(b, "HOST: ") && add(b, url.host_port.text.ptr, url.host_port.text.len) &&
                     add(b, CRLF);
                break;
            }
            case 'S':
                ok = add_line(b, "SERVER: ", HTTP_PRODUCT);
                break;
            case 'U':
                ok = add_line(b, "USER-AGENT: ", HTTP_PRODUCT);
                break;
            case 'D':
                ok = add_date(b, dlna_time_currenttime(nullptr), "DATE: ", CRLF, now_date);
                break;
            case 't':
                ok = add_date(b, *va_arg(ap, const uint32_t*), "", "", given_date);
                break;
            case 'C':
                ok = add(b, "CONNECTION: Keep-Alive\r\n");
                break;
            case 'X':
                ok = add(b, "CONNECTION: close\r\n");
                break;
            case 'K':
                ok = add(b, "TRANSFER-ENCODING: chunked\r\n");
                break;
            case 'N':
                ok = add_length(b, va_arg(ap, uint32_t));
                break;
            case 'G':
                ok = add(b, "CONTENT-LENGTH: ") && sbuf_add_num64(b, va_arg(ap, const dlna_uint64*)) == 0 &&
                     add(b, CRLF);
                break;
            case 'T':
                ok = add_line(b, "CONTENT-TYPE: ", va_arg(ap, const char*));
                break;
            case 'l':
                ok = add(b, "CONTENT-LANGUAGE: en\r\n");
                break;
            case 'e':
                ok = add_line(b, "EXPECT: ", va_arg(ap, const char*));
                break;
            case 'f':
                ok = add(b, "getcontentFeatures.dlna.org: 1\r\n");
                break;
            case 'B':
                ok = add_html_body(b, va_arg(ap, int32_t));
                break;
            default:
                DLNA_REQUIRE(false);  // not a directive
        }
        if (!ok) return DLNA_ERR_NOMEM;
    }
    return DLNA_OK;
}

bool version_at_least_1_1(const http_message* m) { return m->major > 1 || (m->major == 1 && m->minor >= 1); }

}  // namespace

int http_build(sbuf* b, const char* directives, ...) {
    DLNA_REQUIRE(b && directives);
    va_list ap;
    va_start(ap, directives);
    int r = build(b, directives, ap);
    va_end(ap);
    if (r != DLNA_OK) sbuf_free_buffer(b);
    return r;
}

int http_persistent_check(const http_message* m) {
    DLNA_REQUIRE(m);
    if (!version_at_least_1_1(m)) return 0;
    http_header* connection = http_header_lookup(m, HTTP_HDR_CONNECTION);
    return connection && dlna_strcmp_nocase(connection->value, "close") == 0 ? 0 : 1;
}

int http_100_continue_check(const http_message* m) {
    DLNA_REQUIRE(m);
    http_header* expect = http_header_lookup(m, HTTP_HDR_EXPECT);
    return version_at_least_1_1(m) && expect && dlna_strstr(expect->value, "100-continue") ? 1 : 0;
}

int http_content_type_xml(const http_message* m) {
    DLNA_REQUIRE(m);
    http_header* type = http_header_lookup(m, HTTP_HDR_CONTENT_TYPE);
    if (!type) return -1;
    return http_match_string(type->value, dlna_strlen(type->value), "%itext%w/%wxml") == HTTP_PARSE_OK ? 0
                                                                                                       : -1;
}

int http_location_add(sbuf* b, const dlna_inet_addr* address, uint16_t port) {
    DLNA_REQUIRE(b && address);
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    bool ok = add(b, "LOCATION: http://") && add(b, dlna_inet_ntoa(*address)) && add(b, ":") &&
              sbuf_add(b, digits, static_cast<uint32_t>(end - digits)) == 0 && add(b, CRLF);
    return ok ? 0 : -1;
}

int http_transfer_mode_set(sbuf* b, int mode) {
    DLNA_REQUIRE(b && mode >= HTTP_TRANSFER_MODE_NONE && mode <= HTTP_TRANSFER_MODE_BACKGROUND);
    if (mode == HTTP_TRANSFER_MODE_NONE) return DLNA_OK;
    return http_build(b, "ssc", "transferMode.dlna.org: ", transfer_modes[static_cast<size_t>(mode)]);
}

int http_transfer_range_set(sbuf* b, const char* format, http_range* range) {
    DLNA_REQUIRE(b && format && range);
    if (!range->pending) return DLNA_OK;
    char first[21];
    char last[21];
    dlna_uint64_to_str(first, sizeof first, &range->first);
    dlna_uint64_to_str(last, sizeof last, &range->last);
    range->pending = 0;
    char line[scratch_size];
    if (range->last.hi == 0 && range->last.lo == 0)
        dlna_snprintf(line, scratch_size, format, first);
    else
        dlna_snprintf(line, scratch_size, format, first, last);
    return http_build(b, "sc", line);
}
