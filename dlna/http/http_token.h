// Tokenizer and format matcher over the bytes of an HTTP message gathered so
// far. Every routine tells a mismatch from a lack of bytes: a token that
// touches the end of the bytes is incomplete unless the input is final.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "dlna/base/dlna_ss.h"
#include "dlna/base/sbuf.h"

// Results shared with the parser (which adds HTTP_PARSE_DONE and
// HTTP_PARSE_UNTIL_CLOSE).
constexpr int HTTP_PARSE_ERROR = 1;    // a byte that the grammar forbids
constexpr int HTTP_PARSE_OK = 2;       // matched; the walker is past the match
constexpr int HTTP_PARSE_MORE = 3;     // the bytes end before the match is decided
constexpr int HTTP_PARSE_NOMATCH = 5;  // well-formed input that does not match

// Token kinds.
constexpr int HTTP_TOKEN_TOKEN = 0;      // run of token characters
constexpr int HTTP_TOKEN_SPACE = 1;      // run of spaces and tabs
constexpr int HTTP_TOKEN_CRLF = 2;       // CR LF or a bare LF
constexpr int HTTP_TOKEN_CTRL = 3;       // one control byte, or a CR without LF
constexpr int HTTP_TOKEN_SEPARATOR = 4;  // one separator character
constexpr int HTTP_TOKEN_QUOTED = 5;     // quoted string, both quotes included

// Byte classes of the tokenizer, also read by the parser's own line scanners.
enum http_byte_class : uint8_t {
    HTTP_BYTE_TOKEN,
    HTTP_BYTE_SPACE,
    HTTP_BYTE_CR,
    HTTP_BYTE_LF,
    HTTP_BYTE_QUOTE,
    HTTP_BYTE_SEPARATOR,
    HTTP_BYTE_CTRL
};

constexpr std::array<uint8_t, 256> http_make_byte_classes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c >= 0x7F) ? HTTP_BYTE_CTRL : HTTP_BYTE_TOKEN;
    for (char c : std::string_view("()<>@,;:\\/[]?={}")) t[static_cast<uint8_t>(c)] = HTTP_BYTE_SEPARATOR;
    t[' '] = HTTP_BYTE_SPACE;
    t['\t'] = HTTP_BYTE_SPACE;
    t['\r'] = HTTP_BYTE_CR;
    t['\n'] = HTTP_BYTE_LF;
    t['"'] = HTTP_BYTE_QUOTE;
    return t;
}
inline constexpr std::array<uint8_t, 256> http_byte_classes = http_make_byte_classes();

// A read cursor over an sbuf; the walker never changes the bytes.
struct walker {
    const sbuf* src;
    uint32_t pos;      // offset of the next unread byte
    int32_t complete;  // 1: nothing more will be appended to src
};

struct uri_record;

void walker_init(walker* w, const sbuf* src);
const char* walker_pointer(const walker* w);

// One token at pos; advances past it. HTTP_PARSE_OK, _MORE or _ERROR.
int http_token_get(walker* w, strpnt* token, int* kind);
// Puts back the most recent token.
void http_token_unget(walker* w, const strpnt* token);
// Like http_token_get for header values: any run of bytes other than CR and LF
// is one HTTP_TOKEN_TOKEN.
int http_value_get(walker* w, strpnt* token, int* kind);
// Skips spaces, tabs and line ends; returns the last status.
int http_whitespace_skip(walker* w);

// Matches the format at pos (directives: see http_token.cpp). On HTTP_PARSE_OK
// the walker stays after the match; otherwise it is put back.
int http_match(walker* w, const char* format, ...);
// The same against length bytes of text taken as complete input. Reads
// nothing outside the range and leaves the text untouched.
int http_match_string(const char* text, uint32_t length, const char* format, ...);
