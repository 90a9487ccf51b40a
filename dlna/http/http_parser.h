// The one record in which an HTTP request or response is held, and the
// incremental parser that fills it from the bytes received so far. Chunked
// bodies are decoded in place, so a body is always one contiguous range of
// raw. Also the method and header-name tables of the HTTP stack.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_int64.h"
#include "dlna/base/dlna_ss.h"
#include "dlna/base/sbuf.h"
#include "dlna/http/http_token.h"
#include "dlna/http/uri.h"
#include "peer/dlist.h"

// Parse results beyond those of the tokenizer.
constexpr int HTTP_PARSE_DONE = 0;         // the header block, or the whole message, is complete
constexpr int HTTP_PARSE_UNTIL_CLOSE = 4;  // the body runs until the peer closes

// Method ids: rows of the method table.
constexpr int HTTP_METHOD_GET = 0;
constexpr int HTTP_METHOD_HEAD = 1;
constexpr int HTTP_METHOD_MPOST = 2;
constexpr int HTTP_METHOD_MSEARCH = 3;
constexpr int HTTP_METHOD_NOTIFY = 4;
constexpr int HTTP_METHOD_POST = 5;
constexpr int HTTP_METHOD_SUBSCRIBE = 6;
constexpr int HTTP_METHOD_UNSUBSCRIBE = 7;
constexpr int HTTP_METHOD_SOAP = 8;    // a POST with a SOAPACTION header
constexpr int HTTP_METHOD_SIMPLE = 9;  // a request line without version; no row

// Header ids: rows of the header-name table.
enum http_header_id_t : int32_t {
    HTTP_HDR_01_NLS,
    HTTP_HDR_ACCEPT,
    HTTP_HDR_ACCEPT_CHARSET,
    HTTP_HDR_ACCEPT_ENCODING,
    HTTP_HDR_ACCEPT_LANGUAGE,
    HTTP_HDR_ACCEPT_RANGES,
    HTTP_HDR_AVAILABLESEEKRANGE,
    HTTP_HDR_CACHE_CONTROL,
    HTTP_HDR_CALLBACK,
    HTTP_HDR_CONNECTION,
    HTTP_HDR_CONTENT_ENCODING,
    HTTP_HDR_CONTENT_LANGUAGE,
    HTTP_HDR_CONTENT_LENGTH,
    HTTP_HDR_CONTENT_LOCATION,
    HTTP_HDR_CONTENT_RANGE,
    HTTP_HDR_CONTENT_TYPE,
    HTTP_HDR_CONTENTFEATURES,
    HTTP_HDR_DATE,
    HTTP_HDR_EXPECT,
    HTTP_HDR_EXT,
    HTTP_HDR_GETCONTENTFEATURES,
    HTTP_HDR_HOST,
    HTTP_HDR_IF_RANGE,
    HTTP_HDR_LAST_MODIFIED,
    HTTP_HDR_LOCATION,
    HTTP_HDR_MAN,
    HTTP_HDR_MX,
    HTTP_HDR_NT,
    HTTP_HDR_NTS,
    HTTP_HDR_OPT,
    HTTP_HDR_PLAYSPEED,
    HTTP_HDR_PRAGMA,
    HTTP_HDR_RANGE,
    HTTP_HDR_REALTIMEINFO,
    HTTP_HDR_SCMSFLAG,
    HTTP_HDR_SEQ,
    HTTP_HDR_SERVER,
    HTTP_HDR_SID,
    HTTP_HDR_SOAPACTION,
    HTTP_HDR_ST,
    HTTP_HDR_TE,
    HTTP_HDR_TIMEOUT,
    HTTP_HDR_TIMESEEKRANGE,
    HTTP_HDR_TRANSFER_ENCODING,
    HTTP_HDR_TRANSFERMODE,
    HTTP_HDR_USER_AGENT,
    HTTP_HDR_USN,
    HTTP_HDR_COUNT
};

// Parser states.
constexpr int HTTP_STATE_REQUEST_LINE = 0;
constexpr int HTTP_STATE_STATUS_LINE = 1;
constexpr int HTTP_STATE_HEADERS = 2;
constexpr int HTTP_STATE_BODY = 3;
constexpr int HTTP_STATE_FINISHED = 4;

// Body states.
constexpr int HTTP_ENTITY_FRAMING = 0;
constexpr int HTTP_ENTITY_LENGTH = 1;
constexpr int HTTP_ENTITY_CHUNK_SIZE = 2;
constexpr int HTTP_ENTITY_UNTIL_CLOSE = 3;
constexpr int HTTP_ENTITY_CHUNK_DATA = 4;
constexpr int HTTP_ENTITY_TRAILER = 5;

// One header line, in order of arrival.
struct http_header {
    http_header* prev;
    http_header* next;
    int32_t id;   // table id, or -1 for a name outside the table
    char* name;   // set only when id is -1; in the record's allocation
    char* value;  // NUL-terminated; in the record's allocation until a join outgrows it
    // Joining a repeated header appends to value without measuring it again,
    // and grows its storage by doubling.
    uint32_t value_len;
    uint32_t value_size;
};

struct http_message {
    uint8_t is_request;
    int32_t method;          // request: method id
    uri_record uri;          // request: the request-URI; slices into raw
    char* path;              // request: owned copy of the path and query
    int32_t request_method;  // response: method of the request it answers
    int32_t code;            // response: status code
    sbuf reason;             // response: reason phrase
    int32_t major;
    int32_t minor;
    sbuf raw;                    // every byte received for this message
    dlist<http_header> headers;  // with headers_tail and header_count
    const char* entity;          // first byte of the body, in raw (re-pointed by http_parse when raw grows)
    uint32_t entity_length;      // after chunk decoding
    // The first record of each known name, so that storing and looking up a
    // known header costs the same however many headers came before it.
    http_header* by_id[HTTP_HDR_COUNT];
};

// The message comes first, so a parser serves wherever a message is expected.
struct http_parser : http_message {
    ::walker walker;                // reads raw; pos is the parse position
    int32_t error_code;             // status that says why parsing failed; 400 initially
    int32_t notify_without_length;  // a NOTIFY refused only for lacking CONTENT-LENGTH
    int32_t state;
    int32_t entity_state;
    uint32_t content_length;
    uint32_t chunk_size;
    uint32_t body_start;   // offset in raw where the body begins
    const char* raw_base;  // raw's storage when uri was parsed, to follow it when raw grows
};

void http_message_init(http_message* m);
// Frees the header records, raw, reason and path, and zeroes the record.
void http_message_clean(http_message* m);
http_header* http_header_lookup(const http_message* m, int32_t id);
// Finds only headers whose name is outside the table.
http_header* http_header_lookup_str(const http_message* m, const char* name);

// The parser must be zeroed or previously initialised: its old message is
// cleaned first.
void http_parser_request_init(http_parser* p);
void http_parser_response_init(http_parser* p, int32_t request_method);
// Runs over raw; the caller appends received bytes to raw and calls again after
// HTTP_PARSE_MORE, and after HTTP_PARSE_DONE in state 3 to frame the body.
int http_parse(http_parser* p);

// A CONTENT-LENGTH value: decimal digits only; a repeated header (joined
// into one value by spaces or written as a comma list) must repeat the same
// number. 0 with the number, -1 for anything else.
int http_content_length_parse(const char* value, dlna_uint64* out);
// Request body framing from TRANSFER-ENCODING and CONTENT-LENGTH:
// HTTP_FRAMING_* below, or the status to refuse the request with (400 for
// "chunked" that is not the last coding, for a bad CONTENT-LENGTH, or for
// both headers at once; 501 for any other coding).
constexpr int HTTP_FRAMING_NONE = 0;
constexpr int HTTP_FRAMING_LENGTH = 1;
constexpr int HTTP_FRAMING_CHUNKED = 2;
int http_request_framing(const http_message* m, dlna_uint64* content_length);
// A chunk-size line's extensions: empty, or ";" (after optional white space)
// and what follows. 1 when they are well formed.
int http_chunk_extensions_ok(const char* text, uint32_t length);

// -1 for a name outside the table (case-sensitive).
int32_t http_method_id(const strpnt* name);
// "" for an id outside the table.
const char* http_method_str(int32_t id);
// -1 for a name outside the table (case-insensitive).
int32_t http_header_id(const strpnt* name);
const char* http_header_str(int32_t id);
