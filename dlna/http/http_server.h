// The HTTP server: answers the requests that are neither SOAP control nor
// GENA eventing. GET and HEAD of the device and service descriptions and of
// media files (byte ranges, DLNA time-seek ranges, transfer modes and content
// features), and POST uploads into provisional upload items. A request path
// names either a content object of the content manager (media URLs) or a
// file below the document root (descriptions).
//
// The content manager sits above this layer; it plugs in through
// http_content_hooks, which the ContentDirectory installs. Without hooks every
// path names a file below the document root.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_int64.h"
#include "dlna/base/sbuf.h"
#include "dlna/http/http_status.h"

struct contents;
struct event_manager;
struct sXML;
struct http_message;
struct http_session;
struct http_receiver;
struct http_shared_text;
struct http_at_once;
struct dlna_inet_addr;

// http_file_selection::flags
constexpr uint32_t HTTP_SEL_CHUNKED = 0x1;        // chunked transfer coding of the body
constexpr uint32_t HTTP_SEL_TRAILERS = 0x2;       // TE names "trailers"
constexpr uint32_t HTTP_SEL_RANGE = 0x4;          // byte range requested (206)
constexpr uint32_t HTTP_SEL_TIME_SEEK = 0x8;      // time-seek range requested
constexpr uint32_t HTTP_SEL_PLAY_SPEED = 0x10;    // play speed without byte range (refused)
constexpr uint32_t HTTP_SEL_REALTIME = 0x20;      // real-time information requested
constexpr uint32_t HTTP_SEL_FEATURES = 0x40;      // content features requested
constexpr uint32_t HTTP_SEL_MODE = 0x80;          // transfer mode requested
constexpr uint32_t HTTP_SEL_DESCRIPTION = 0x200;  // the target is the device description
constexpr uint32_t HTTP_SEL_XML = 0x400;          // the target is another XML file
constexpr uint32_t HTTP_SEL_LANGUAGE = 0x1000;    // ACCEPT-LANGUAGE present
constexpr uint32_t HTTP_SEL_LIVE = 0x2000;        // the target is the live stream
constexpr uint32_t HTTP_SEL_TLAG = 0x4000;        // the real-time lag is asked for
constexpr uint32_t HTTP_SEL_CAPTION = 0x8000;     // Samsung asks for the subtitle's URL
constexpr uint32_t HTTP_SEL_RESOLVED = 0x10000;   // path is resolved: opened only with no link on the way
constexpr uint32_t HTTP_SEL_STATUS = 0x20000;     // the target is the status page

// The facts of a content object that the server reads in the word of the
// kind hook; the other bits of the word are the content layer's own.
constexpr uint32_t HTTP_CONTENT_IMAGE = 0x4;
constexpr uint32_t HTTP_CONTENT_AUDIO = 0x8;
constexpr uint32_t HTTP_CONTENT_VIDEO = 0x10;
constexpr uint32_t HTTP_CONTENT_UPLOAD = 0x20;  // provisional upload awaiting its body
constexpr uint32_t HTTP_CONTENT_LIVE = 0x40;    // the live stream, not a file

constexpr const char* HTTP_LIVE_MIME = "video/vnd.dlna.mpeg-tts";

constexpr uint32_t HTTP_RANGE_LINE_MAX = 200;

// A time of a time-seek range: whole seconds and the fraction of a second
// in microseconds ("1.05" is 1 and 50000).
struct http_npt {
    int32_t sec;
    int32_t frac;
};

// The seek request handed to the time-seek hook: the requested times in, the
// byte range and the totals out. An end of 0 means to the end.
struct contents_seek_request {
    http_npt start;
    http_npt end;
    http_npt total;
    dlna_uint64 start_byte;
    dlna_uint64 end_byte;
    dlna_uint64 total_bytes;
};

// One request's target and the answer being prepared (zeroed per request).
struct http_file_selection {
    uint32_t flags;                        // HTTP_SEL_*
    int32_t keep_alive;                    // http_persistent_check of the request
    char range_line[HTTP_RANGE_LINE_MAX];  // CONTENT-RANGE line with its CR LF
    dlna_uint64 start_offset;              // first byte to send
    dlna_uint64 size;                      // size of the file
    sbuf path;                             // file path to open
    dlna_uint64 length;                    // bytes to send
    const char* time_seek_value;           // TIMESEEKRANGE.DLNA.ORG value, in the message
    http_npt npt_start;
    http_npt npt_end;
    uint32_t npt_duration;  // end - start in seconds, 0 when open-ended
    int32_t transfer_mode;  // HTTP_TRANSFER_MODE_* as requested, 0 when none
    contents* content;      // the object the path names, or null
};

// File facts.
struct file_info {
    dlna_uint64 size;
    uint32_t time;    // modification time, seconds since 1970
    uint32_t access;  // 0x1 readable, 0x4 directory
    char* mime;       // owned
};

// The content manager's part, installed by the ContentDirectory. Every
// operation that takes arg gets content_arg of the server.
struct http_content_hooks {
    // Holds the content objects still for the calls that follow, up to
    // release: for reading (change 0) while a request is answered, for
    // changing (change 1) around an upload's steps. path is the request's.
    // hold returns what release is given back. Both may be null.
    int (*hold)(void* arg, const char* path, int change);
    void (*release)(void* arg, int held);
    // The object whose media URL name is the request path, or null.
    contents* (*lookup)(void* arg, const char* path);
    // 0 with the request filled, 1 start beyond the duration (416), 2 or 3
    // time seek not supported or no such object (406).
    int32_t (*time_seek)(void* arg, const char* path, contents_seek_request* request);
    // Facts of an object found by lookup: HTTP_CONTENT_*.
    uint32_t (*kind)(const contents* object);
    const char* (*file_path)(const contents* object);  // or null
    // The object's file as it may be served: its resolved path appended to
    // out, 1; 0 when it is not to be served (not there, or reached by a
    // link that leads out of where the server serves from). May be null:
    // file_path is served as it is.
    int (*file_resolve)(const contents* object, sbuf* out);
    const char* (*protocol_info)(const contents* object);  // or null
    int (*is_transcoded)(const contents* object);          // an image variant
    const char* (*mime_type)(const contents* object);      // null when unavailable
    // The request path of the object's subtitle ("/12-5.srt") appended to
    // out: 1, or 0 when it has none. May be null.
    int (*caption_path)(const contents* object, sbuf* out);
    // Stops (seconds -1) the automatic deletion of an upload item.
    void (*auto_delete_reset)(contents* object, int32_t seconds);
    // The body of an upload is in: repairs the file where the format needs
    // it, ends the provisional state and refreshes the object. 0 when the
    // object was updated.
    int (*upload_complete)(void* arg, contents* object);
    // The upload failed: the object goes.
    void (*upload_failed)(void* arg, contents* object);
    // The object's file is still being made (a reduced picture): 1, and
    // ready(ready_arg) is called once, on loop (the connection's) with its
    // lock held, when it is there or cannot be; 0 when the file is as it
    // will be, -1 when memory is short. May be null.
    int (*wait)(void* arg, contents* object, event_manager* loop, void (*ready)(void* ready_arg),
                void* ready_arg);
    // A wait given up before ready (its client left).
    void (*unwait)(void* arg, void* ready_arg);
    // Whether the upload folder still has room once the upload has stored
    // `stored` bytes: nonzero, or 0 to cut the upload off. May be null.
    int (*upload_room)(void* arg, contents* object, uint64_t stored);
};

// Longest path that the document-root confinement resolves.
constexpr uint32_t HTTP_PATH_TEXT_MAX = 4096;
// Bytes of one upload's body, announced or received: a larger one is
// answered 413, its partial file and item go, and the connection ends, so
// that a chunked upload cannot fill the disk.
constexpr uint64_t HTTP_UPLOAD_MAX = 0xFFFFFFFFu;

// The HTTP server's state inside the UPnP server core.
struct http_server {
    const char* doc_root;  // the description directory
    // The real path of doc_root, resolved at the first request that needs it
    // (empty until then) rather than once per request. Should the directory
    // move, files are only ever confined to where it was.
    char doc_root_real[HTTP_PATH_TEXT_MAX];
    const char* desc_file;  // the device description's file name
    sXML* description;      // the document served for desc_file
    const http_content_hooks* content;
    void* content_arg;
    // The description as it goes out (declaration and printed document),
    // printed at the first request after a change and shared by every
    // response until the next; null until then.
    http_shared_text* printed;
    // What http_server_answer_at_once answers from, published by the loop
    // whenever it prints the description (owned).
    http_at_once* at_once;
    uint64_t upload_max;  // HTTP_UPLOAD_MAX from the start (tests use small ones)
    // The facts of the status page at "/"; without a hook "/" is a path
    // like any other.
    http_status_hook status;
    void* status_arg;
};

// Ready for requests on the given description; 0.
int http_server_init(http_server* server, const char* doc_root, const char* desc_file, sXML* description);
void http_server_deinit(http_server* server);
// The description document changed (friendly name, device name): it is
// printed anew for the next request. Responses already queued keep the text
// they were given.
void http_server_description_changed(http_server* server);

// The answer to a request that a new connection brought whole in its first
// bytes, made on any thread, without the loop: the device description to a
// GET or HEAD that asks to close the connection and carries nothing that
// changes the answer. 1 with the answer in out (*length bytes, at most
// room); 0 for any other request, or before the loop has served the
// description since its last change: the loop answers those.
int http_server_answer_at_once(http_server* server, const char* bytes, uint32_t length,
                               const dlna_inet_addr* local, uint16_t local_port, char* out, uint32_t room,
                               uint32_t* out_length);
// Answers a GET, HEAD or simple request; for POST the header stage of an
// upload.
void http_server_process(http_server* server, http_session* session, http_message* message,
                         http_receiver* receiver);
// Every event of an upload request.
int32_t http_server_process_post(http_server* server, http_session* session, http_message* message,
                                 http_receiver* receiver, int event);
// Header callback of server connections: refuses requests without a HOST
// (HTTP/1.1) or with a HOST that does not name this machine, answers
// "100-continue".
int32_t http_server_reader_header_process(http_session* session, http_receiver* receiver,
                                          http_message* message, int has_body);
// The routing rules of the HTTP server's requests (everything but control
// and eventing): the connection event callback's part that the server core
// hands on. 0, or -1 once the connection is ended.
int32_t http_server_route(http_server* server, http_session* session, http_receiver* receiver, int event);
// 1 when a HOST value names this machine: an IP literal of one of its
// interfaces or its host name (plain or with ".local"), with or without a
// port. A web page that reaches the device through a name that merely
// resolves to it (DNS rebinding) is refused this way.
int http_server_host_allowed(const char* host);

// Parsing steps, exposed for their tests. Each returns an HTTP status.
// A RANGE value that is not a valid byte range is ignored (200 without
// HTTP_SEL_RANGE: the whole body is sent).
int http_server_range_parse(http_server* server, http_file_selection* selection, const char* value);
int http_server_time_seek_parse(http_file_selection* selection, const char* value);
