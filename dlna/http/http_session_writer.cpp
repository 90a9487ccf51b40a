// The writing side of a connection: the sender queue and its bodies.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "dlna/http/http.h"
#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"
#include "dlna/http/http_session_internal.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_file_peer.h"
#include "peer/net_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr char LAST_CHUNK[] = "0\r\n\r\n";

const http_live_ops* live_ops;

// Null when the frame cannot be allocated.
char* writer_buffer(http_writer* w) {
    char* frame = http_writer_frame(w);
    return frame ? frame + HTTP_WRITER_HEADROOM : nullptr;
}

void writer_callback(int32_t fd, void* arg);
void writer_posted(void* arg);
void retry_callback(void* arg);

constexpr uint32_t BODY_FLAGS =
    HTTP_SENDER_TEXT | HTTP_SENDER_FILE | HTTP_SENDER_CALLBACK | HTTP_SENDER_SHARED;

bool has_body(const http_sender* s) { return s->flags & BODY_FLAGS; }

bool text_body(const http_sender* s) { return s->flags & (HTTP_SENDER_TEXT | HTTP_SENDER_SHARED); }

bool is_live(const http_sender* s) { return s->flags & HTTP_SENDER_LIVE; }

void live_release(http_sender* s) {
    if (s->live_held) {
        live_ops->rel(s->live);
        s->live_held = 0;
    }
}

// Results of fetching a piece.
constexpr int FETCH_OK = 0;
constexpr int FETCH_FAILED = -1;
constexpr int FETCH_LIVE_EMPTY = -2;

// Frames the count bytes at the start of the buffer as one chunk, in place:
// the size line goes into the headroom, CR LF (and the last chunk when the
// body ends with this piece) behind the data.
void frame_chunk(http_writer* w, uint32_t count, bool last) {
    char line[HTTP_WRITER_HEADROOM];
    int n = dlna_snprintf(line, sizeof line, "%x\r\n", count);
    char* data = writer_buffer(w);
    char* start = data - n;
    std::memcpy(start, line, (size_t)n);
    char* end = data + count;
    if (count) {
        std::memcpy(end, "\r\n", 2);
        end += 2;
    }
    if (last && count) {
        std::memcpy(end, LAST_CHUNK, sizeof LAST_CHUNK - 1);
        end += sizeof LAST_CHUNK - 1;
    }
    w->data = count ? start : LAST_CHUNK;
    w->length = count ? (uint32_t)(end - start) : (uint32_t)(sizeof LAST_CHUNK - 1);
}

int fetch_file_piece(http_session* session, http_sender* s) {
    http_writer* w = &session->writer;
    uint32_t want = s->remaining.hi ? HTTP_WRITER_CAPACITY : std::min(s->remaining.lo, HTTP_WRITER_CAPACITY);
    uint32_t got = 0;
    if (!writer_buffer(w)) {
        http_session_raise(session, nullptr, HTTP_EVENT_ERROR);
        return FETCH_FAILED;
    }
    if (want) {
        got = dlnaFileReadAtPeer(s->file, writer_buffer(w), want, s->file_at);
        s->file_at += got;
        if (got == 0) {
            http_session_raise(session, nullptr, HTTP_EVENT_ERROR);
            return FETCH_FAILED;
        }
        dlna_uint64 step;
        dlna_uint32_to_64(&step, got);
        dlna_uint64_sub(&s->remaining, &s->remaining, &step);
    }
    bool last = !s->remaining.hi && !s->remaining.lo;
    if (s->flags & HTTP_SENDER_CHUNKED) {
        frame_chunk(w, got, last);
    } else {
        w->data = writer_buffer(w);
        w->length = got;
    }
    return FETCH_OK;
}

int fetch_piece(http_session* session, http_sender* s) {
    http_writer* w = &session->writer;
    http_writer_clean(w);
    if (s->state == HTTP_SENDER_NEW)
        s->state = s->header.len ? HTTP_SENDER_HEADER : has_body(s) ? HTTP_SENDER_BODY : HTTP_SENDER_FINISHED;
    switch (s->state) {
        case HTTP_SENDER_HEADER:
            w->data = s->header.buf;
            w->length = s->header.len;
            return FETCH_OK;
        case HTTP_SENDER_BODY:
            if (s->flags & HTTP_SENDER_TEXT) {
                w->data = s->text.buf;
                w->length = s->text.len;
            } else if (s->flags & HTTP_SENDER_SHARED) {
                w->data = s->shared->text.buf + s->shared_offset;
                w->length = s->shared_length;
            } else if (is_live(s)) {
                const uint8_t* data = nullptr;
                uint32_t length = 0;
                if (live_ops->fetch(s->live, &data, &length) != 0) return FETCH_LIVE_EMPTY;
                s->live_held = 1;
                w->data = reinterpret_cast<const char*>(data);
                w->length = length;
            } else if (s->flags & HTTP_SENDER_FILE) {
                return fetch_file_piece(session, s);
            } else if (http_session_raise(session, nullptr, HTTP_EVENT_SEND) < 0) {
                return FETCH_FAILED;
            }
            return FETCH_OK;
        default:
            return FETCH_OK;
    }
}

// After a piece was written: moves the head sender on; false when writing
// stops (the connection was closed or ends).
bool completion_check(http_session* session, http_sender* s) {
    http_writer* w = &session->writer;
    if (s->state == HTTP_SENDER_HEADER) {
        s->state = has_body(s) ? HTTP_SENDER_BODY : HTTP_SENDER_FINISHED;
    } else if (s->state == HTTP_SENDER_BODY) {
        if (text_body(s)) {
            s->state = HTTP_SENDER_FINISHED;
        } else if (is_live(s)) {
            // A live body ends only with the connection.
        } else if (s->flags & HTTP_SENDER_FILE) {
            if (!s->remaining.hi && !s->remaining.lo) s->state = HTTP_SENDER_FINISHED;
        } else {
            http_writer_clean(w);
            if (http_session_raise(session, nullptr, HTTP_EVENT_SENT) < 0 && session->cancelled) return false;
            if (w->length == 0) s->state = HTTP_SENDER_FINISHED;
        }
    }
    if (s->state != HTTP_SENDER_FINISHED) return true;
    http_writer_clean(w);
    if (s->done_callback) s->done_callback(s->done_arg, s->done_value);
    if (session->cancelled) return false;
    if (session->flags & HTTP_SESSION_CLIENT) http_receiver_start(session);
    bool close = s->flags & HTTP_SENDER_CLOSE;
    http_sender_cancel(session, s);
    if (close || (session->peer_done && !session->senders.head)) {
        http_session_raise(session, nullptr, HTTP_EVENT_CLOSED);
        return false;
    }
    http_reader_release(session);
    return true;
}

void drop_kept(http_session* session) {
    if (session->kept_file) dlnaFileClosePeer(session->kept_file);
    session->kept_file = nullptr;
    xfree(MEM_HTTP_PATH, session->kept_path);
    session->kept_path = nullptr;
}

// The sender's file goes back to its connection, for the next range of it.
void keep_file(http_session* session, http_sender* s) {
    drop_kept(session);
    if (session->cancelled) {
        dlnaFileClosePeer(s->file);
        return;
    }
    session->kept_file = s->file;
    session->kept_path = s->file_path;
    session->kept_resolved = s->flags & HTTP_SENDER_RESOLVED;
    s->file_path = nullptr;
}

void drop_body(http_session* session, http_sender* s) {
    if (s->file && s->file_path)
        keep_file(session, s);
    else if (s->file)
        dlnaFileClosePeer(s->file);
    s->file = nullptr;
    if (s->live) live_ops->close(s->live);
    s->live = nullptr;
    if (s->shared) http_shared_text_release(s->shared);
    s->shared = nullptr;
    xfree(MEM_HTTP_PATH, s->file_path);
    s->file_path = nullptr;
    s->flags &= ~(BODY_FLAGS | HTTP_SENDER_LIVE | HTTP_SENDER_CHUNKED);
}

// The body source could not be opened when its turn came: the sender
// answers the error instead, its header not yet written. False when even
// that cannot be built (the connection ends).
// retry_after: seconds for a RETRY-AFTER line, 0 for none.
bool answer_instead(http_session* session, http_sender* s, int code, uint32_t retry_after = 0) {
    drop_body(session, s);
    sbuf_reset(&s->header);
    char retry[32] = "";
    if (retry_after) dlna_snprintf(retry, sizeof retry, "RETRY-AFTER: %u\r\n", retry_after);
    if (http_build(&s->header, (s->flags & HTTP_SENDER_CLOSE) ? "RSsXB" : "RSsB", code, retry, code) != 0) {
        http_session_raise(session, nullptr, HTTP_EVENT_ERROR);
        return false;
    }
    return true;
}

// A sender's turn has come: open the body that was left for now.
bool sender_begin(http_session* session, http_sender* s) {
    if (!(s->flags & HTTP_SENDER_FILE) || s->file || s->live) return true;
    if (is_live(s)) {
        dlna_printf("[DMS]open live stream\n");
        // Every channel is taken (or the source cannot start): a moment
        // later one may be free, as a reader that takes nothing is let go.
        if (!live_ops || live_ops->open(&s->live) != 0) {
            s->live = nullptr;
            return answer_instead(session, s, 503, HTTP_LIVE_RETRY_AFTER);
        }
        return true;
    }
    if (!s->file_path) return answer_instead(session, s, 500);
    uint32_t resolved = s->flags & HTTP_SENDER_RESOLVED;
    if (session->kept_path && strcmp(session->kept_path, s->file_path) == 0 &&
        session->kept_resolved == resolved) {
        s->file = session->kept_file;
        session->kept_file = nullptr;
    }
    // At most one file per connection besides the one being sent.
    drop_kept(session);
    if (!s->file) s->file = http_body_file_open(s->file_path, resolved);
    if (!s->file) return answer_instead(session, s, 403);
    s->file_at = dlna_uint64_value(s->file_offset);
    return true;
}

void schedule_retry(http_session* session) {
    session->writer.retry_entry.arm_timer(session->progress, retry_callback, session, dlna_timeval{1, 0});
}

// What one written piece leaves to do.
constexpr int WRITE_NEXT = 0;  // the next piece may follow at once
constexpr int WRITE_WAIT = 1;  // the socket takes no more for now
constexpr int WRITE_END = 2;   // nothing to write, or writing stopped

// Pieces written in one callback before the loop serves other work.
constexpr int WRITE_BURST = 8;

// Largest amount handed to the kernel in one call for a plain file body.
// While the client drains the socket as fast as the kernel fills it, one
// call goes on until this much is sent, with the loop held: at 1 GiB a
// single fast stream kept Browse waiting 50 to 90 ms (load benchmark, crowd
// row), at 256 KiB about 10 ms, with the same stream rate.
constexpr uint32_t SENDFILE_MAX = 1u << 18;

bool plain_file_body(const http_sender* s) {
    return s->state == HTTP_SENDER_BODY && (s->flags & HTTP_SENDER_FILE) &&
           !(s->flags & (HTTP_SENDER_CHUNKED | HTTP_SENDER_LIVE));
}

// Writes at least this long are made without the loops' lock (on a loop that
// shares it): shorter ones cost less than letting go of it and taking it back.
constexpr uint32_t UNLOCKED_WRITE_MIN = 16384;

// A plain file body goes from the file to the socket in the kernel, with no
// copy through the writer's buffer.
int send_file_piece(http_session* session, http_sender* s) {
    uint32_t want = s->remaining.hi ? SENDFILE_MAX : std::min(s->remaining.lo, SENDFILE_MAX);
    int32_t n = 0;
    if (want) {
        // The copy is the kernel's: the loops send side by side.
        uint64_t at = s->file_at;
        {
            std::optional<progress_unlocked> unlocked;
            if (want >= UNLOCKED_WRITE_MIN) unlocked.emplace(session->progress);
            n = dlnaTCPSendFilePeer(session->socket, s->file, &at, want);
        }
        s->file_at = at;
    }
    if (n == DLNA_NET_WOULDBLOCK) return WRITE_WAIT;
    if (n == DLNA_NET_FAIL) dlna_printf("[HTTP:%u] IO Error on write\n", session->id);
    if (n < 0 || (n == 0 && want)) {
        http_session_raise(session, nullptr, HTTP_EVENT_ERROR);
        return WRITE_END;
    }
    dlna_uint64 step;
    dlna_uint32_to_64(&step, (uint32_t)n);
    dlna_uint64_sub(&s->remaining, &s->remaining, &step);
    if (!completion_check(session, s)) return WRITE_END;
    return session->senders.head ? WRITE_NEXT : WRITE_END;
}

// Largest body in memory that travels in its header's buffer.
constexpr uint32_t JOIN_MAX = 16384;

// A small body in memory is appended to its header before the first write:
// one write and one segment instead of two, which on a connection per
// request halves what the client is woken for. Left as it is when the copy
// cannot grow the header.
void join_small_body(http_session* session, http_sender* s) {
    if (s->state != HTTP_SENDER_NEW || !s->header.len || !text_body(s)) return;
    bool text = s->flags & HTTP_SENDER_TEXT;
    const char* data = text ? s->text.buf : s->shared->text.buf + s->shared_offset;
    uint32_t length = text ? s->text.len : s->shared_length;
    if (length > JOIN_MAX || (length && sbuf_add(&s->header, data, length) != 0)) return;
    drop_body(session, s);
}

// The connection's last answer, wholly in memory and not begun, goes to the
// closer, which writes it and ends the connection off the loop: true when it
// did (the connection is closed then).
bool close_hand_over(http_session* session, http_sender* s) {
    bool last = (s->flags & HTTP_SENDER_CLOSE) || (session->peer_done && !s->next);
    if (!last || s->next || s->state != HTTP_SENDER_NEW || !s->header.len || s->done_callback ||
        session->writer.offset != session->writer.length || (has_body(s) && !text_body(s)))
        return false;
    if (has_body(s)) {
        bool text = s->flags & HTTP_SENDER_TEXT;
        const char* data = text ? s->text.buf : s->shared->text.buf + s->shared_offset;
        uint32_t length = text ? s->text.len : s->shared_length;
        if (length > HTTP_CLOSE_HAND_OVER_MAX - std::min(s->header.len, HTTP_CLOSE_HAND_OVER_MAX) ||
            sbuf_add(&s->header, data, length) != 0)
            return false;
        drop_body(session, s);
    }
    if (!http_session_hand_over(session, s->header.buf, s->header.len)) return false;
    // Written as far as the connection is concerned.
    http_sender_cancel(session, s);
    http_session_raise(session, nullptr, HTTP_EVENT_CLOSED);
    return true;
}

int write_piece(http_session* session) {
    http_writer* w = &session->writer;
    http_sender* s = session->senders.head;
    if (!s || session->cancelled) return WRITE_END;
    if (s->state == HTTP_SENDER_NEW && !sender_begin(session, s)) return WRITE_END;
    join_small_body(session, s);
    if (close_hand_over(session, s)) return WRITE_END;
    if (s->state == HTTP_SENDER_NEW && !s->header.len && has_body(s)) s->state = HTTP_SENDER_BODY;
    if (w->offset == w->length && plain_file_body(s)) return send_file_piece(session, s);
    if (w->offset == w->length) {
        int rc = fetch_piece(session, s);
        if (rc == FETCH_LIVE_EMPTY) schedule_retry(session);
        if (rc != FETCH_OK) return WRITE_END;
    }
    uint32_t count = 0;
    // A header whose file follows goes out with the file's first bytes, not
    // in a segment of its own.
    bool file_follows = s->state == HTTP_SENDER_HEADER && (s->flags & HTTP_SENDER_FILE) &&
                        !(s->flags & (HTTP_SENDER_CHUNKED | HTTP_SENDER_LIVE)) &&
                        (s->remaining.hi || s->remaining.lo);
    int io;
    {
        std::optional<progress_unlocked> unlocked;
        if (w->length - w->offset >= UNLOCKED_WRITE_MIN) unlocked.emplace(session->progress);
        io = file_follows
                 ? http_io_write_more(session->socket, w->data + w->offset, w->length - w->offset, &count)
                 : http_io_func(session->socket, 1, const_cast<char*>(w->data) + w->offset,
                                w->length - w->offset, &count);
    }
    if (io == HTTP_IO_ERROR || io == HTTP_IO_CLOSED) {
        if (io == HTTP_IO_ERROR) dlna_printf("[HTTP:%u] IO Error on write\n", session->id);
        live_release(s);
        http_session_raise(session, nullptr, io == HTTP_IO_ERROR ? HTTP_EVENT_ERROR : HTTP_EVENT_CLOSED);
        return WRITE_END;
    }
    w->offset += count;
    if (w->offset < w->length) return WRITE_WAIT;
    live_release(s);
    if (!completion_check(session, s)) return WRITE_END;
    return session->senders.head ? WRITE_NEXT : WRITE_END;
}

void writer_run(http_session* session) {
    http_session_guard guard(session);
    session->writer.write_entry.fired();
    session->writer.full = 0;
    http_session_timer_restart(session);
    for (int i = 0; i < WRITE_BURST; i++) {
        int rc = write_piece(session);
        if (rc == WRITE_END) return;
        if (rc == WRITE_WAIT) {
            session->writer.full = 1;
            break;
        }
    }
    http_writer_register(session);
}

void writer_callback(int32_t, void* arg) { writer_run(static_cast<http_session*>(arg)); }

void writer_posted(void* arg) { writer_run(static_cast<http_session*>(arg)); }

void retry_callback(void* arg) {
    auto* session = static_cast<http_session*>(arg);
    http_session_guard guard(session);
    session->writer.retry_entry.fired();
    http_writer_register(session);
}

void async_connect_callback(http_session* session) {
    http_session_guard guard(session);
    session->reader.read_entry.cancel(session->progress);
    session->writer.write_entry.cancel(session->progress);
    if (dlnaTCPIsConnectedPeer(session->socket) == 1) {
        http_sender_start(session);
        return;
    }
    dlna_printf("[HTTP] client connect socket error\n");
    http_session_raise(session, nullptr, HTTP_EVENT_ERROR);
}

void connect_read_callback(int32_t, void* arg) {
    auto* session = static_cast<http_session*>(arg);
    session->reader.read_entry.fired();
    async_connect_callback(session);
}

void connect_write_callback(int32_t, void* arg) {
    auto* session = static_cast<http_session*>(arg);
    session->writer.write_entry.fired();
    async_connect_callback(session);
}

}  // namespace

void http_live_ops_set(const http_live_ops* ops) { live_ops = ops; }

void http_writer_register(http_session* session) {
    progress_lock lock(session->progress);
    if (!session->writer.write_entry.pending() && session->socket >= 0 && !session->cancelled) {
        http_session_write_wait(session);
        // Until a write would block, the socket takes more at once: the
        // writer runs from the loop's next turn, with no readiness to watch.
        if (session->writer.full)
            session->writer.write_entry.arm_write(session->progress, writer_callback, session,
                                                  session->socket);
        else
            session->writer.write_entry.arm_event(session->progress, writer_posted, session);
    }
}

void http_writer_clean(http_writer* writer) {
    writer->data = nullptr;
    writer->length = 0;
    writer->offset = 0;
}

uint32_t http_writer_add(http_session* session, const void* data, uint32_t length) {
    DLNA_REQUIRE(session && (data || !length));
    http_writer* w = &session->writer;
    char* buffer = writer_buffer(w);
    if (!buffer) return 0;
    if (w->data != buffer) {
        http_writer_clean(w);
        w->data = buffer;
    }
    uint32_t n = std::min(length, HTTP_WRITER_CAPACITY - w->length);
    std::memcpy(buffer + w->length, data, n);
    w->length += n;
    return n;
}

http_sender* http_sender_get(http_session* session) {
    DLNA_REQUIRE(session);
    auto* s = static_cast<http_sender*>(xcalloc(MEM_HTTP_SENDER, sizeof(http_sender), __LINE__, __FILE__));
    if (!s) return nullptr;
    s->state = HTTP_SENDER_NEW;
    return s;
}

void http_sender_add(http_session* session, http_sender* sender) {
    DLNA_REQUIRE(session && sender);
    session->senders.append(sender);
    http_writer_register(session);
}

void http_sender_start(http_session* session) {
    DLNA_REQUIRE(session);
    http_writer_register(session);
    http_session_timer_restart(session);
}

void http_sender_cancel(http_session* session, http_sender* sender) {
    DLNA_REQUIRE(session && sender);
    if (sender->prev || session->senders.head == sender) {
        // The writer may point into the head sender's header or text.
        if (session->senders.head == sender) http_writer_clean(&session->writer);
        session->senders.remove(sender);
    }
    sbuf_free_buffer(&sender->header);
    sbuf_free_buffer(&sender->text);
    live_release(sender);
    drop_body(session, sender);
    xfree(MEM_HTTP_SENDER, sender);
}

http_shared_text* http_shared_text_make(sbuf* text) {
    DLNA_REQUIRE(text);
    auto* t = static_cast<http_shared_text*>(
        xcalloc(MEM_HTTP_SENDER, sizeof(http_shared_text), __LINE__, __FILE__));
    if (!t) return nullptr;
    t->refs = 1;
    t->text = *text;
    sbuf_init(text);
    return t;
}

http_shared_text* http_shared_text_hold(http_shared_text* text) {
    DLNA_REQUIRE(text && text->refs > 0);
    ++text->refs;
    return text;
}

void http_shared_text_release(http_shared_text* text) {
    if (!text) return;
    DLNA_REQUIRE(text->refs > 0);
    if (--text->refs) return;
    sbuf_free_buffer(&text->text);
    xfree(MEM_HTTP_SENDER, text);
}

void http_sender_text_open(http_message* message, http_sender* sender, http_shared_text* text,
                           uint32_t offset, uint32_t length) {
    DLNA_REQUIRE(message && sender && text && offset <= text->text.len && length <= text->text.len - offset);
    if (message->method == HTTP_METHOD_HEAD) return;
    sender->shared = http_shared_text_hold(text);
    sender->shared_offset = offset;
    sender->shared_length = length;
    sender->flags |= HTTP_SENDER_SHARED;
}

int http_sender_file_open(http_session* session, http_message* message, http_sender* sender,
                          http_file_selection* selection) {
    DLNA_REQUIRE(session && message && sender && selection);
    if (message->method == HTTP_METHOD_HEAD) return 0;
    if (selection->flags & HTTP_SEL_LIVE) {
        sender->flags |= HTTP_SENDER_FILE | HTTP_SENDER_LIVE;
        return 0;
    }
    sender->file_path =
        xstrdup(MEM_HTTP_PATH, selection->path.buf ? selection->path.buf : "", __LINE__, __FILE__);
    if (!sender->file_path) return -1;
    sender->remaining = selection->length;
    sender->file_offset = selection->start_offset;
    sender->flags |= HTTP_SENDER_FILE;
    if (selection->flags & HTTP_SEL_RESOLVED) sender->flags |= HTTP_SENDER_RESOLVED;
    return 0;
}

dlna_file http_body_file_open(const char* path, uint32_t resolved) {
    DLNA_REQUIRE(path);
    return resolved ? dlnaFileOpenResolvedPeer(path) : dlnaFileOpenPeer(path, DLNA_FILE_READ);
}

int http_session_kept_query(http_session* session, const char* path, uint32_t resolved,
                            dlna_file_stat* status) {
    DLNA_REQUIRE(session && path && status);
    if (!session->kept_file || strcmp(session->kept_path, path) != 0 || session->kept_resolved != resolved)
        return -1;
    return dlnaFileQueryOpenPeer(session->kept_file, status);
}

void http_session_kept_drop(http_session* session) {
    DLNA_REQUIRE(session);
    drop_kept(session);
}

void http_sender_location_header(http_session* session, sbuf* header) {
    DLNA_REQUIRE(session && header);
    dlna_inet_addr addr;
    uint16_t port = 0;
    if (http_session_local_address(session, &addr, &port) != 0) {
        dlna_printf("[HTTP:%u] dlnaTCPGetLocalAddrPortPeer failed\n", session->id);
        return;
    }
    http_location_add(header, &addr, port);
}

void http_session_async_connect(http_session* session) {
    DLNA_REQUIRE(session);
    progress_lock lock(session->progress);
    session->reader.read_entry.arm_read(session->progress, connect_read_callback, session, session->socket);
    session->writer.write_entry.arm_write(session->progress, connect_write_callback, session,
                                          session->socket);
}
