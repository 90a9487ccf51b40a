// HTTP connections. Every TCP connection of the HTTP stack, accepted or
// opened as a client, is an http_session owned by the single http_master.
// A connection's work runs on the worker thread of its loop (one of the
// master's loops, which share the first one's lock; docs/threads.md),
// which is where anything meant for it is posted: readiness calls the
// reader or the writer, a timer reports idle connections, a posted event
// performs deferred closing. The owner learns what happens through one
// event callback.
//
// Reading side: bytes are read into a buffer embedded in the connection,
// split into messages and parsed; bodies go to one of three receiver kinds
// (an XML document, a file, or a callback that may feed ring buffers).
// Writing side: queued senders, each a ready header block and at most one
// body source (text, file, live stream or callback), written one at a time.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_int64.h"
#include "dlna/base/dlna_vector.h"
#include "dlna/base/sbuf.h"
#include "dlna/http/http_parser.h"
#include "dlna/http/http_ring.h"
#include "dlna/xml/sxml.h"
#include "peer/dlist.h"
#include "peer/file_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

struct http_session;
struct http_receiver;
struct http_file_selection;

// Connection events, the contract with the connection's owner.
constexpr int HTTP_EVENT_HEADER = 0;      // header block of a message with a body parsed
constexpr int HTTP_EVENT_BODY = 1;        // a body piece for a callback receiver
constexpr int HTTP_EVENT_SEND = 2;        // a callback sender wants data
constexpr int HTTP_EVENT_COMPLETE = 3;    // the whole message is in
constexpr int HTTP_EVENT_SENT = 4;        // the data a callback sender supplied is written
constexpr int HTTP_EVENT_TIMEOUT = 5;     // no activity for `timeout` seconds
constexpr int HTTP_EVENT_CLOSED = 6;      // the peer closed, or the message asked to end
constexpr int HTTP_EVENT_ERROR = 7;       // a read, parse or storage failure
constexpr int HTTP_EVENT_FILE_WRITE = 8;  // a body piece is about to go to the receiver's file
// An owner that answers HTTP_EVENT_FILE_WRITE with a negative result refuses
// the body (too large): it is answered 413 and the connection ends.

// http_session::flags
constexpr uint32_t HTTP_SESSION_STREAM = 0x1;  // body goes to the ring buffers
constexpr uint32_t HTTP_SESSION_PAUSED = 0x2;
constexpr uint32_t HTTP_SESSION_CLIENT = 0x4;  // expects responses
constexpr uint32_t HTTP_SESSION_DTCP = 0x8;

// http_receiver::flags
constexpr uint32_t HTTP_RECEIVER_XML = 0x1;
constexpr uint32_t HTTP_RECEIVER_FILE = 0x2;
constexpr uint32_t HTTP_RECEIVER_CALLBACK = 0x4;
constexpr uint32_t HTTP_RECEIVER_BODY_DONE = 0x8;
constexpr uint32_t HTTP_RECEIVER_CHUNKED = 0x10;
constexpr uint32_t HTTP_RECEIVER_CLOSE = 0x20;        // close the connection after this message
constexpr uint32_t HTTP_RECEIVER_PEER_CLOSED = 0x40;  // delayed close
constexpr uint32_t HTTP_RECEIVER_UNTIL_CLOSE = 0x100;

// http_receiver::state
constexpr uint32_t HTTP_RECEIVER_HEADERS = 1;
constexpr uint32_t HTTP_RECEIVER_BODY = 2;
constexpr uint32_t HTTP_RECEIVER_DONE = 3;

// http_sender::flags
constexpr uint32_t HTTP_SENDER_TEXT = 0x1;
constexpr uint32_t HTTP_SENDER_FILE = 0x2;
constexpr uint32_t HTTP_SENDER_CALLBACK = 0x4;
constexpr uint32_t HTTP_SENDER_CHUNKED = 0x8;  // chunked transfer coding of a file body
constexpr uint32_t HTTP_SENDER_CLOSE = 0x10;   // close the connection after this sender
constexpr uint32_t HTTP_SENDER_LIVE = 0x80;
constexpr uint32_t HTTP_SENDER_SHARED = 0x100;  // shared text body (http_shared_text)
// The file body's path is resolved: it is opened only while no link is on
// the way (a link put there since is not followed).
constexpr uint32_t HTTP_SENDER_RESOLVED = 0x200;

// http_sender::state
constexpr uint32_t HTTP_SENDER_NEW = 1;
constexpr uint32_t HTTP_SENDER_HEADER = 2;
constexpr uint32_t HTTP_SENDER_BODY = 3;
constexpr uint32_t HTTP_SENDER_FINISHED = 4;

constexpr uint32_t HTTP_READER_CAPACITY = 131072;  // the read buffer grows up to this
constexpr uint32_t HTTP_READER_INITIAL = 4096;     // and starts with this at the first read
// One message's header block may not exceed this; beyond it the connection
// ends with an error, so a peer cannot make the reader allocate without bound.
constexpr uint32_t HTTP_HEADER_BLOCK_MAX = 1u << 20;
// The same for a body parsed into an XML document (control and event
// requests are a few KiB): the whole document is held in memory.
constexpr uint32_t HTTP_XML_BODY_MAX = 1u << 20;
// Bytes of XML bodies that all connections together hold while they are
// parsed: each may hold HTTP_XML_BODY_MAX, and a few hundred connections
// that stop just short of it would hold more than a television has. Past
// it a body is answered 503 and its connection ends.
constexpr uint64_t HTTP_XML_BODIES_MAX = 32u << 20;
// Responses queued on one connection beyond which it reads no more requests
// until the writer catches up, so a peer that never reads its responses
// cannot make them pile up without bound.
constexpr int32_t HTTP_SENDERS_MAX = 64;
constexpr uint32_t HTTP_WRITER_CAPACITY = 131072;
constexpr uint32_t HTTP_WRITER_HEADROOM = 20;  // room for a chunk-size line in front of the data
constexpr uint32_t HTTP_WRITER_TRAILER = 8;    // CR LF and the last chunk behind it
constexpr uint32_t HTTP_SESSION_TIMEOUT = 30;  // idle seconds at creation
// RETRY-AFTER seconds of the 503 for a live stream without a free channel.
constexpr uint32_t HTTP_LIVE_RETRY_AFTER = 10;

// Results of http_io_func.
constexpr int HTTP_IO_OK = 0;
constexpr int HTTP_IO_CLOSED = -1;
constexpr int HTTP_IO_AGAIN = -2;  // would block, or nothing was asked
constexpr int HTTP_IO_ERROR = -3;

typedef int32_t (*http_event_callback)(http_session* session, http_receiver* receiver, int event);
typedef int32_t (*http_header_callback)(http_session* session, http_receiver* receiver, http_message* message,
                                        int has_body);

struct http_master;
struct dlna_tcp_closer;

// A closed connection's socket that waits for its peer to stop sending.
struct http_linger {
    http_linger* next;
    http_linger* prev;
    http_master* master;
    event_manager* progress;  // the loop of the connection it was
    int32_t socket;
    uint32_t drained;  // bytes read and dropped
    event_slot read;
    event_slot timer;
};

// Loops that accepted connections are spread over, at most.
constexpr uint32_t HTTP_LOOPS_MAX = 8;

struct http_master {
    event_manager* progress;
    // --- Loops. Accepted connections go to the one of loops with the
    // fewest; loops[0] is progress, the others share its lock and start
    // with their first connection (docs/threads.md).
    event_manager* loops[HTTP_LOOPS_MAX];
    int32_t loop_sessions[HTTP_LOOPS_MAX];  // accepted connections open on each
    uint32_t loop_count;
    vector* sessions;  // a connection's id is its slot
    void* server;      // the owner
    // --- Connection bounds and closing. Accepted connections are counted
    // in total and per client address, below the descriptor limit; closed
    // sockets whose peer may still send wait in lingering until it stops.
    int32_t accepted;         // accepted connections now open
    int32_t accepted_max;     // bound of accepted connections
    int32_t per_address_max;  // bound of accepted connections from one address
    dlist<http_linger> lingering;
    // Ends server connections off the loop (their last bytes, the graceful
    // close); made at the first close. Lingering above is the fallback when
    // it is full.
    dlna_tcp_closer* closer;
    uint32_t closer_failed;
    uint64_t xml_bytes;  // of the XML bodies being read, at most HTTP_XML_BODIES_MAX
};

struct http_reader {
    char* data;         // first unconsumed byte
    uint32_t capacity;  // size of buffer
    uint32_t pending;   // unconsumed bytes from data
    http_parser parser;
    event_slot read_entry;
    // Allocated at the first read, doubled while reads fill it (up to
    // HTTP_READER_CAPACITY) and released between messages, so an idle
    // keep-alive connection holds no buffer; one byte more than capacity
    // for the NUL that terminates a full buffer.
    char* buffer;
};

struct http_writer {
    const char* data;  // bytes being written
    uint32_t length;
    uint32_t offset;  // bytes of data already written
    event_slot write_entry;
    event_slot retry_entry;  // live-stream retry timer
    // The last write would have blocked: the next waits for the socket to
    // take more.
    uint8_t full;
    // Headroom, file data and trailer room in one allocation, so that chunk
    // framing is written around the data in place. Allocated when a body
    // first needs it (http_writer_frame), released once the queue is empty.
    char* frame;
};
constexpr uint32_t HTTP_WRITER_FRAME_SIZE = HTTP_WRITER_HEADROOM + HTTP_WRITER_CAPACITY + HTTP_WRITER_TRAILER;

struct http_receiver {
    http_receiver* next;
    http_receiver* prev;
    http_session* session;
    uint32_t flags;        // HTTP_RECEIVER_* bits
    uint32_t state;        // HTTP_RECEIVER_HEADERS, _BODY, _DONE
    uint32_t chunk_state;  // 1 size line, 2 data, 3 CR, 4 LF, 5 trailer
    dlna_uint64 content_length;
    int32_t range_present;  // AVAILABLESEEKRANGE.DLNA.ORG of a response
    dlna_uint64 range_first;
    dlna_uint64 range_last;
    dlna_uint64 received;  // body bytes delivered so far
    uint32_t chunk_length;
    uint32_t chunk_received;
    uint32_t piece_length;  // piece last given to a callback receiver
    const char* piece;      // its first byte
    // XML kind: the incremental parse, then the finished document, which
    // the owner may take (clearing the field).
    sXML_ParseState xml;
    sXML* document;
    // File kind.
    dlna_file file;
    dlna_uint64 write_offset;
    int32_t request_method;  // client: method of the request, for response parsing
    uint32_t header_bytes;   // bytes of this message's header block so far

    // The request was answered at its header stage (the HTTP server's
    // checks refused it): later stages leave it alone.
    uint32_t answered;
    // File kind: a write or the close of the file failed. The rest of the
    // body is read and dropped, and the owner fails the upload at completion.
    uint32_t write_failed;
    uint32_t xml_counted;  // XML kind: this body's bytes in the master's xml_bytes
    // XML kind: where the body's scan for its escaped title is (HTTP_TITLE_*),
    // and how many bytes of the text it looks for it has matched.
    uint32_t title_stage;
    uint32_t title_matched;
};

constexpr uint32_t HTTP_TITLE_SEEKING = 0;
constexpr uint32_t HTTP_TITLE_INSIDE = 1;
constexpr uint32_t HTTP_TITLE_MASKING = 2;  // after a 0xFF or 0xFE
constexpr uint32_t HTTP_TITLE_DONE = 3;

struct http_sender {
    http_sender* next;
    http_sender* prev;
    sbuf header;            // start line and header lines, with the empty line that ends them
    uint32_t flags;         // HTTP_SENDER_* bits
    uint32_t state;         // HTTP_SENDER_NEW .. _FINISHED
    sbuf text;              // text body
    dlna_file file;         // file body
    dlna_uint64 remaining;  // file bytes still to send
    void* live;             // live stream channel
    int32_t live_held;      // a live buffer of the channel is being sent
    void (*done_callback)(void* arg, uint32_t value);
    void* done_arg;
    uint32_t done_value;

    // Body sources that the writer opens or references itself, so that a
    // queued response holds no descriptor and no copy of its body:
    // a slice of a shared text ...
    struct http_shared_text* shared;
    uint32_t shared_offset;
    uint32_t shared_length;
    // ... or a file (or the live stream, flags FILE | LIVE) opened when the
    // sender's turn comes: the path and the first byte to send.
    char* file_path;
    dlna_uint64 file_offset;
    uint64_t file_at;  // the next byte of the open file to send
};

// A text printed once and shared by every response that sends it (the
// device description). Counted references, taken and dropped on the event
// loop's thread under its lock.
struct http_shared_text {
    uint32_t refs;
    sbuf text;
};

struct http_session {
    uint32_t id;  // slot in master->sessions
    http_master* master;
    event_manager* progress;  // the loop of the connection, one of master->loops
    uint32_t loop;            // its index in master->loops
    int32_t socket;           // -1 once closed
    int32_t if_index;         // interface of an accepted connection, -1 for loopback or unknown
    uint32_t flags;           // HTTP_SESSION_* bits
    http_reader reader;
    http_writer writer;
    dlist<http_sender> senders;
    dlist<http_receiver> receivers;  // the head is the message being read
    http_ring_buffer_master* ring;   // stream mode only
    http_event_callback event_callback;
    uint32_t client_method;  // method of the request a client connection sent
    http_header_callback header_callback;
    void* arg;  // the owner's value
    uint32_t timeout;
    event_slot delayed_close_entry;
    event_slot timer_entry;
    // A connection cancelled from inside one of its own callbacks is freed
    // when the outermost callback returns, so no caller touches freed memory.
    uint32_t busy;
    uint32_t cancelled;
    // The peer ended its sending side while responses were queued: they are
    // still written, and HTTP_EVENT_CLOSED follows the last of them.
    uint32_t peer_done;
    // Reading stopped while HTTP_SENDERS_MAX responses were queued.
    uint32_t read_held;
    // The request in hand waits for its answer to be made off the loop
    // (http_session_park): the connection is read only to see its client
    // leave, and nothing more of it is parsed until it is unparked.
    uint32_t parked;
    void (*park_left)(void* arg);
    void* park_arg;

    // --- Stage deadlines, connection bounds and closing.
    // Times of the monotonic clock in milliseconds. Every stage has a
    // deadline of `timeout` seconds that progress does not push on without
    // bound: a header block must be complete that long after its first
    // byte, a body must bring HTTP_BODY_MIN_RATE per window of that length,
    // and a writer must make progress within it.
    uint64_t active_ms;        // last read or write
    uint64_t stage_ms;         // header block: its first byte; body: start of the rate window
    uint64_t write_ms;         // the writer began to wait for the socket
    dlna_uint64 window_start;  // body bytes received when the rate window began
    uint32_t header_scanned;   // pending bytes already searched for the end of the header block
    uint32_t header_started;   // the head receiver's header block has its first byte
    // A request could not be read: its error answer is queued and nothing
    // more is read from the connection.
    uint32_t answered;
    event_slot resume_entry;  // posted: parse the bytes held while the queue was full
    uint32_t accepted;        // counted in master->accepted
    dlna_inet_addr peer;      // client address of an accepted connection
    // The local end, asked of the socket once (http_session_local_address).
    dlna_inet_addr local;
    uint16_t local_port;
    uint8_t local_known;
    // The file of the last file body sent, kept open with its path: a
    // client that asks one file in many ranges (a player seeking, a
    // download in pieces) has it opened once per connection.
    dlna_file kept_file;
    char* kept_path;
    uint32_t kept_resolved;  // opened as HTTP_SENDER_RESOLVED
};

// Minimum body rate, in bytes per second, that a request keeps.
constexpr uint32_t HTTP_BODY_MIN_RATE = 1024;
// Bounds of accepted connections: in total HTTP_ACCEPTED_MAX at most, and
// never more than the descriptor limit less HTTP_DESCRIPTOR_RESERVE (files,
// listening and SSDP sockets); per client address HTTP_PER_ADDRESS_MAX.
constexpr int32_t HTTP_ACCEPTED_MAX = 4096;
constexpr int32_t HTTP_DESCRIPTOR_RESERVE = 128;
constexpr int32_t HTTP_PER_ADDRESS_MAX = 256;
// A closed connection whose peer may still send is drained this long at
// most (and this many bytes), so that its unread input never resets the
// connection before the peer has read the answer.
constexpr uint32_t HTTP_LINGER_MS = 2000;
constexpr uint32_t HTTP_LINGER_BYTES = 1u << 20;
constexpr int32_t HTTP_LINGER_MAX = 512;
// The last answer of a connection that ends goes to the closer with its
// body when both together are no larger than this; a larger one is written
// by the loop.
constexpr uint32_t HTTP_CLOSE_HAND_OVER_MAX = 256u << 10;

// The live stream source, installed by the live stream layer (which sits
// above this one): open a channel, close it, fetch its next buffer, release
// the buffer after it was sent. Open and fetch return 0 or -1.
struct http_live_ops {
    int (*open)(void** channel);
    int (*close)(void* channel);
    int (*fetch)(void* channel, const uint8_t** data, uint32_t* length);
    int (*rel)(void* channel);
};
void http_live_ops_set(const http_live_ops* ops);

// The loops of masters made afterwards: 1 to HTTP_LOOPS_MAX, or 0 for the
// processors there are (at most HTTP_LOOPS_MAX); 1 by default, since they
// share one lock and more of them cost more than they bring on most loads.
void http_loops_set(uint32_t count);
uint32_t http_loops_wanted(void);

http_master* http_master_alloc(event_manager* progress, void* server);
// Stops the master's extra loops (their connections wait until the next
// connection starts them again); called with progress's lock held or not.
void http_master_loops_stop(http_master* master);
// Cancels every connection first.
void http_master_free(http_master* master);

// A zeroed connection in master->sessions, idle timeout 30; null when memory is short.
http_session* http_session_alloc(http_master* master, int32_t socket, http_event_callback event_callback,
                                 void* arg, http_header_callback header_callback);
// An accepted connection, counted against the bounds: when the total or the
// client's share is reached, the connection that waited longest without a
// request under way (idle, or still in its header block) is closed to make
// room; when there is none, null (the caller closes the socket).
http_session* http_session_accept(http_master* master, int32_t socket, const dlna_inet_addr* peer,
                                  http_event_callback event_callback, void* arg,
                                  http_header_callback header_callback);
// Sets the bounds of accepted connections (tests use small ones).
void http_master_limits_set(http_master* master, int32_t accepted_max, int32_t per_address_max);
void http_session_cancel(http_session* session);
void http_session_close(http_session* session);
// Logs "[HTTP:%u] Session error\n" and cancels the connection.
void http_session_error(http_session* session);
// What an owner does with the end events: HTTP_EVENT_CLOSED closes the
// connection and HTTP_EVENT_ERROR ends it (-1); any other event is left (0).
int32_t http_session_end_event(http_session* session, int event);
// The request just completed is answered later, from elsewhere: the
// connection holds no loop time meanwhile, its further requests wait unread
// in order, and it is not timed out or closed to make room. When the
// connection ends first, left(arg) is called once, with the loop's lock
// held, as it is cancelled. One request at a time.
void http_session_park(http_session* session, void (*left)(void* arg), void* arg);
// The answer is queued: the requests behind it are read and answered in turn.
void http_session_unpark(http_session* session);
void http_session_pause(http_session* session);
void http_session_resume(http_session* session);
void http_session_timeout_set(http_session* session, uint32_t seconds);
// 1, or 0 when the ring buffers cannot be made.
int http_session_stream_mode_set(http_session* session);
void http_session_stream_mode_unset(http_session* session);
void http_session_dtcp_mode_set(http_session* session);
void http_session_dtcp_mode_unset(http_session* session);
void* http_session_arg(http_session* session);
void http_session_delayed_close_register(http_session* session);
// Stream mode: bytes copied, 0 while fewer than length are buffered (and the
// peer has not closed), -1 without ring buffers or receiver.
int32_t http_session_ring_buffer_read(http_session* session, void* buffer, uint32_t length);

// Registers for reading (if not registered) and arms the idle timer.
void http_receiver_start(http_session* session);
// The same for a new connection, with the first bytes read from it already
// (length at most HTTP_READER_INITIAL). With none it reads at once what the
// peer has sent: a request follows the handshake closely, and is answered
// without waiting for the loop to report the socket readable.
void http_receiver_start_with(http_session* session, const char* bytes, uint32_t length);
// The master's closer (made at the first call), or null when it cannot be.
dlna_tcp_closer* http_master_closer(http_master* master);
// The connection's local end, known from elsewhere: not asked of the socket.
void http_session_local_set(http_session* session, const dlna_inet_addr* address, uint16_t port);
// A new receiver for the next message, not yet on the connection's list.
http_receiver* http_receiver_get(http_session* session);
void http_receiver_cancel(http_session* session, http_receiver* receiver);
// Opens the selection's path for writing; -1 (and "[HTTP] Can't open file: %s\n") when it cannot.
int http_receiver_xml_prepare(http_receiver* receiver);
int http_receiver_file_prepare(http_receiver* receiver, http_file_selection* selection);
int http_receiver_callback_prepare(http_receiver* receiver);
int http_receiver_is_chunked(http_receiver* receiver);
const char* http_receiver_ptr(http_receiver* receiver);
uint32_t http_receiver_length(http_receiver* receiver);

// One read or write: HTTP_IO_OK with *count, or HTTP_IO_CLOSED, _AGAIN, _ERROR.
int http_io_func(int32_t socket, int write, void* buffer, uint32_t length, uint32_t* count);
// A write that more data follows at once; results as http_io_func.
int http_io_write_more(int32_t socket, const void* buffer, uint32_t length, uint32_t* count);

// Writing side.
http_sender* http_sender_get(http_session* session);
void http_sender_add(http_session* session, http_sender* sender);
void http_sender_start(http_session* session);
void http_sender_cancel(http_session* session, http_sender* sender);
// Shared texts: made from a buffer whose storage it takes (one reference),
// null when memory is short; held once more; released, freed with the last.
http_shared_text* http_shared_text_make(sbuf* text);
http_shared_text* http_shared_text_hold(http_shared_text* text);
void http_shared_text_release(http_shared_text* text);
// The body becomes length bytes of the shared text from offset (one more
// reference, dropped with the sender). The header is the caller's: nothing
// is added to it. For HEAD there is no body.
void http_sender_text_open(http_message* message, http_sender* sender, http_shared_text* text,
                           uint32_t offset, uint32_t length);
// The body becomes the selection's file from its start offset, length bytes
// (or the live stream). Nothing is opened now: the file opens when the
// sender's turn comes, and when it cannot, the sender's answer becomes 403
// (500 for the live stream or a failed seek) in place of its own. For HEAD
// there is no body. 0, or -1 when memory is short.
int http_sender_file_open(http_session* session, http_message* message, http_sender* sender,
                          http_file_selection* selection);
// Opens a file body for reading; a resolved path (resolved nonzero) only
// while no symbolic link is on its way. Null when it cannot be opened.
dlna_file http_body_file_open(const char* path, uint32_t resolved);
// The connection's local address and port: 0, or -1 when the socket cannot
// tell. Asked of the socket at the first call only.
int http_session_local_address(http_session* session, dlna_inet_addr* address, uint16_t* port);
// Appends "LOCATION: http://address:port" of the connection's local end to
// a header being built.
void http_sender_location_header(http_session* session, sbuf* header);
// The status of the file the connection keeps open when it is the one at
// path (no path lookup): 0, or -1 when another or none is kept.
int http_session_kept_query(http_session* session, const char* path, uint32_t resolved,
                            dlna_file_stat* status);
// Closes the kept file.
void http_session_kept_drop(http_session* session);
void http_session_async_connect(http_session* session);
// For a callback sender on HTTP_EVENT_SEND or _SENT: copies up to length
// bytes into the writer and returns how many it took.
uint32_t http_writer_add(http_session* session, const void* data, uint32_t length);
