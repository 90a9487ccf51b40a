// Connection lifecycle and the reading side.
#include "dlna/http/http_session.h"

#include <cstring>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/http/http_server.h"
#include "dlna/http/http_session_internal.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr uint32_t CHUNK_SIZE_LINE = 1;
constexpr uint32_t CHUNK_DATA = 2;
constexpr uint32_t CHUNK_CR = 3;
constexpr uint32_t CHUNK_LF = 4;
constexpr uint32_t CHUNK_TRAILER = 5;

// Results of one step of a receiver over the pending bytes.
constexpr int STEP_DONE = 0;   // bytes were consumed or the state moved on
constexpr int STEP_WAIT = 1;   // more bytes are needed
constexpr int STEP_STOP = -1;  // the processing of this read ends

constexpr uint32_t CALLBACK_PIECE_MAX = 0x7FFFFFFF;

constexpr std::string_view HEADER_END = "\r\n\r\n";

void reader_callback(int32_t fd, void* arg);
void timer_callback(void* arg);
void delayed_close_callback(void* arg);

void session_free(http_session* s) { xfree(MEM_HTTP_SESSION, s); }

bool is_client(const http_session* s) { return s->flags & HTTP_SESSION_CLIENT; }
bool in_stream_mode(const http_session* s) { return s->flags & HTTP_SESSION_STREAM; }

void reader_register(http_session* s) {
    progress_lock lock(s->progress);
    if (!s->reader.read_entry && s->socket >= 0)
        s->reader.read_entry = dlnaProgressReadAddPeer(s->progress, reader_callback, s, s->socket);
}

// Stream mode reads from the socket only while the ring buffers hold less
// than their limit and the peer has not closed.
void stream_read_restart(http_session* s) {
    if (!in_stream_mode(s) || (s->flags & HTTP_SESSION_PAUSED) || s->socket < 0 || s->reader.read_entry)
        return;
    http_receiver* r = s->receivers.head;
    if (r && (r->flags & HTTP_RECEIVER_PEER_CLOSED)) return;
    if (s->ring && s->ring->buffered >= s->ring->limit) return;
    reader_register(s);
    http_session_timer_restart(s);
}

void consume(http_reader* rd, uint32_t n) {
    rd->data += n;
    rd->pending -= n;
}

bool failure_code_with_receiver(int32_t code) { return code == 404 || code == 500 || code == 416; }

// Raises HTTP_EVENT_ERROR, with the receiver for the status codes that
// carry one, and ends the processing of this read.
int fail(http_session* s, http_receiver* r) {
    int32_t code = s->reader.parser.code;
    http_session_raise(s, failure_code_with_receiver(code) ? r : nullptr, HTTP_EVENT_ERROR);
    return STEP_STOP;
}

// Length of the header block in the pending bytes up to and including the
// empty line, or 0. An empty line split across an earlier handed-over piece
// and these bytes is found as well.
uint32_t header_block_end(const sbuf* raw, const char* d, uint32_t n) {
    for (uint32_t k = 3; k >= 1; k--) {
        if (raw->len < k || n < 4 - k) continue;
        if (std::memcmp(raw->buf + raw->len - k, HEADER_END.data(), k) == 0 &&
            std::memcmp(d, HEADER_END.data() + k, 4 - k) == 0)
            return 4 - k;
    }
    std::string_view v(d, n);
    size_t at = v.find(HEADER_END);
    return at == std::string_view::npos ? 0 : (uint32_t)(at + HEADER_END.size());
}

// Offset of the CR LF that ends the first line of the pending bytes, or -1.
int64_t line_end(const char* d, uint32_t n) {
    size_t at = std::string_view(d, n).find("\r\n");
    return at == std::string_view::npos ? -1 : (int64_t)at;
}

bool value_is(const http_header* h, const char* text) { return h && dlna_strcmp_nocase(h->value, text) == 0; }

// Leading decimal digits of a header value; false when there are none or
// they do not form a 64-bit number.
bool leading_number(const char* text, dlna_uint64* out) {
    uint32_t n = 0;
    while (dlna_isdigit((unsigned char)text[n])) n++;
    return n > 0 && dlna_str_to_uint64(out, text, n) == 0;
}

// "bytes=first-last" of AVAILABLESEEKRANGE.DLNA.ORG.
void parse_available_range(http_receiver* r, const char* v) {
    if (dlna_strncmp(v, "bytes=", 6) != 0) return;
    v += 6;
    dlna_uint64 first, last;
    if (!leading_number(v, &first)) return;
    while (dlna_isdigit((unsigned char)*v)) v++;
    if (*v != '-' || !leading_number(v + 1, &last)) return;
    r->range_present = 1;
    r->range_first = first;
    r->range_last = last;
}

// http_reader_has_body: 1 with a body, 0 without, -1 when CONTENT-LENGTH
// holds no number.
int reader_has_body(http_receiver* r, http_message* m) {
    int body;
    if (const http_header* te = http_header_lookup(m, HTTP_HDR_TRANSFER_ENCODING)) {
        if (value_is(te, "chunked")) r->flags |= HTTP_RECEIVER_CHUNKED;
        dlna_uint32_to_64(&r->content_length, 0);
        body = 1;
    } else if (const http_header* cl = http_header_lookup(m, HTTP_HDR_CONTENT_LENGTH)) {
        if (!leading_number(cl->value, &r->content_length)) return -1;
        body = r->content_length.hi || r->content_length.lo;
    } else if (!m->is_request && value_is(http_header_lookup(m, HTTP_HDR_CONNECTION), "close")) {
        r->flags |= HTTP_RECEIVER_UNTIL_CLOSE;
        body = 1;
    } else {
        body = http_header_lookup(m, HTTP_HDR_CONTENT_TYPE) != nullptr;
    }
    if (const http_header* ar = http_header_lookup(m, HTTP_HDR_AVAILABLESEEKRANGE))
        parse_available_range(r, ar->value);
    return body;
}

// After the header block: classify the body, ask the header callback,
// raise what the message calls for.
int header_block_done(http_session* s, http_receiver* r) {
    http_message* m = &s->reader.parser;
    int32_t code = m->code;
    int body = code == 100 ? 0 : reader_has_body(r, m);
    if (body < 0) return fail(s, r);
    bool head = is_client(s) && r->request_method == HTTP_METHOD_HEAD;
    if (head) body = 0;
    if (s->header_callback) {
        int32_t hb = s->header_callback(s, r, m, body);
        if (s->cancelled) return STEP_STOP;
        if (hb < 0) return fail(s, r);
    }
    if (is_client(s) && r->request_method == HTTP_METHOD_GET && failure_code_with_receiver(code)) {
        r->state = HTTP_RECEIVER_DONE;
        return fail(s, r);
    }
    if (!body) {
        if (code >= 400) return fail(s, r);
        if (code == 100) {
            http_parser_response_init(&s->reader.parser, r->request_method);
            r->state = HTTP_RECEIVER_HEADERS;
            r->header_bytes = 0;
            stream_read_restart(s);
        } else if (head) {
            if (http_session_raise(s, r, HTTP_EVENT_HEADER) < 0) return s->cancelled ? STEP_STOP : fail(s, r);
        }
        return STEP_DONE;
    }
    if (http_session_raise(s, r, HTTP_EVENT_HEADER) < 0) return s->cancelled ? STEP_STOP : fail(s, r);
    r->state = HTTP_RECEIVER_BODY;
    r->chunk_state = CHUNK_SIZE_LINE;
    stream_read_restart(s);
    return STEP_DONE;
}

int read_headers(http_session* s, http_receiver* r) {
    http_reader* rd = &s->reader;
    sbuf* raw = &rd->parser.raw;
    uint32_t end = header_block_end(raw, rd->data, rd->pending);
    uint32_t take = end ? end : rd->pending == rd->capacity ? rd->pending : 0;
    if (!take) return STEP_WAIT;
    if (take > HTTP_HEADER_BLOCK_MAX - r->header_bytes) return fail(s, nullptr);
    if (sbuf_add(raw, rd->data, take) < 0) return fail(s, nullptr);
    r->header_bytes += take;
    consume(rd, take);
    int pr = http_parse(&rd->parser);
    if (pr == HTTP_PARSE_MORE) return STEP_DONE;
    if (pr != HTTP_PARSE_DONE) return fail(s, r);
    return header_block_done(s, r);
}

// A DIDL-Lite title escaped inside a SOAP body may carry UTF-16 text that
// the XML parser would refuse: from a byte 0xFF or 0xFE on, it is masked.
void clean_escaped_title(char* d, uint32_t n) {
    std::string_view v(d, n);
    constexpr std::string_view open = "dc:title&gt;";
    size_t start = v.find(open);
    if (start == std::string_view::npos) return;
    start += open.size();
    size_t end = v.find("&lt;/dc:title&gt;", start);
    if (end == std::string_view::npos) return;
    bool seen = false;
    for (size_t i = start; i < end; i++) {
        auto b = (unsigned char)d[i];
        if (!seen && (b == 0xFF || b == 0xFE)) {
            seen = true;
            d[i] = '?';
        } else if (seen && (b >= 127 || b < 32)) {
            d[i] = '*';
        }
    }
}

// Gives up to want bytes of the pending ones to the receiver's kind; *taken
// is what it consumed.
int deliver(http_session* s, http_receiver* r, const dlna_uint64& want, uint32_t* taken) {
    http_reader* rd = &s->reader;
    *taken = 0;
    if (r->flags & HTTP_RECEIVER_XML) {
        if (want.hi) return fail(s, r);
        uint32_t n = std::min(rd->pending, want.lo);
        if (r->received.hi || uint64_t{r->received.lo} + n > HTTP_XML_BODY_MAX) {
            dlna_printf("[HTTP:%u] XML body larger than %u bytes\n", s->id, HTTP_XML_BODY_MAX);
            return fail(s, r);
        }
        clean_escaped_title(rd->data, rd->pending);
        // No element yet is no fault while the body is still arriving.
        int32_t rc = sXML_ParseMessage(&r->xml, rd->data, n, 0);
        if (rc != SXML_OK && rc != SXML_NO_ELEMENT) {
            dlna_printf("[HTTP:%u] XML parse errror in http_receiver_read_xml\n", s->id);
            dlna_printf("[%s]\n", rd->data);
            return fail(s, r);
        }
        *taken = n;
    } else if (r->flags & HTTP_RECEIVER_FILE) {
        uint32_t n = want.hi ? rd->pending : std::min(rd->pending, want.lo);
        if (http_session_raise(s, r, HTTP_EVENT_FILE_WRITE) < 0) return STEP_STOP;
        if (n && r->file && dlnaFileWritePeer(r->file, rd->data, n) != n) {
            r->write_failed = 1;
            dlnaFileClosePeer(r->file);
            r->file = nullptr;
        }
        dlna_uint64 step;
        dlna_uint32_to_64(&step, n);
        dlna_uint64_add(&r->write_offset, &r->write_offset, &step);
        *taken = n;
    } else {
        uint32_t cap = want.hi ? CALLBACK_PIECE_MAX : std::min(want.lo, CALLBACK_PIECE_MAX);
        bool by_length = (r->flags & HTTP_RECEIVER_CHUNKED) || r->content_length.hi || r->content_length.lo;
        uint32_t n = by_length ? std::min(rd->pending, cap) : rd->pending;
        if (in_stream_mode(s) && s->ring) {
            if (http_ring_buffer_write(s->ring, rd->data, n) < 0) return fail(s, r);
        } else {
            r->piece = rd->data;
            r->piece_length = n;
            if (http_session_raise(s, r, HTTP_EVENT_BODY) < 0) return STEP_STOP;
        }
        *taken = n;
    }
    dlna_uint64 step;
    dlna_uint32_to_64(&step, *taken);
    dlna_uint64_add(&r->received, &r->received, &step);
    consume(rd, *taken);
    return *taken ? STEP_DONE : STEP_WAIT;
}

int read_chunked(http_session* s, http_receiver* r) {
    http_reader* rd = &s->reader;
    switch (r->chunk_state) {
        case CHUNK_SIZE_LINE:
        case CHUNK_TRAILER: {
            int64_t at = line_end(rd->data, rd->pending);
            if (at < 0) return rd->pending == rd->capacity ? fail(s, r) : STEP_WAIT;
            if (r->chunk_state == CHUNK_TRAILER) {
                r->flags |= HTTP_RECEIVER_BODY_DONE;
            } else {
                uint32_t size = 0;
                for (const char* p = rd->data; dlna_isxdigit((unsigned char)*p); p++) {
                    // A size that does not fit would wrap and misframe the body.
                    if (size > 0x0FFFFFFF) return fail(s, r);
                    size =
                        size * 16 +
                        (uint32_t)(dlna_isdigit((unsigned char)*p) ? *p - '0' : dlna_tolower(*p) - 'a' + 10);
                }
                r->chunk_length = size;
                r->chunk_received = 0;
                r->chunk_state = size ? CHUNK_DATA : CHUNK_TRAILER;
            }
            consume(rd, (uint32_t)at + 2);
            return STEP_DONE;
        }
        case CHUNK_DATA: {
            dlna_uint64 want;
            dlna_uint32_to_64(&want, r->chunk_length - r->chunk_received);
            uint32_t taken = 0;
            int rc = deliver(s, r, want, &taken);
            if (rc < 0) return rc;
            r->chunk_received += taken;
            if (r->chunk_received == r->chunk_length) r->chunk_state = CHUNK_CR;
            return STEP_DONE;
        }
        case CHUNK_CR:
            if (*rd->data != '\r') return fail(s, r);
            consume(rd, 1);
            r->chunk_state = CHUNK_LF;
            return STEP_DONE;
        case CHUNK_LF:
            if (*rd->data != '\n') {
                dlna_printf("[HTTP:%u] body lf error\n", s->id);
                return fail(s, r);
            }
            consume(rd, 1);
            r->chunk_state = CHUNK_SIZE_LINE;
            return STEP_DONE;
    }
    return fail(s, r);
}

int read_body(http_session* s, http_receiver* r) {
    if (r->flags & HTTP_RECEIVER_CHUNKED) return read_chunked(s, r);
    dlna_uint64 want;
    dlna_uint64_sub(&want, &r->content_length, &r->received);
    uint32_t taken = 0;
    int rc = deliver(s, r, want, &taken);
    if (rc < 0) return rc;
    bool by_length = r->content_length.hi || r->content_length.lo;
    if (by_length && dlna_uint64_cmp(&r->received, &r->content_length) == 0)
        r->flags |= HTTP_RECEIVER_BODY_DONE;
    return rc;
}

int receiver_consume(http_session* s, http_receiver* r) {
    switch (r->state) {
        case HTTP_RECEIVER_HEADERS:
            return read_headers(s, r);
        case HTTP_RECEIVER_BODY:
            return read_body(s, r);
        default:
            return STEP_WAIT;
    }
}

int receiver_completion(http_session* s, http_receiver* r) {
    if (r->state == HTTP_RECEIVER_BODY && (r->flags & HTTP_RECEIVER_BODY_DONE)) {
        if (r->flags & HTTP_RECEIVER_FILE) {
            // Buffered data that cannot be flushed is lost data as well.
            if (r->file && dlnaFileClosePeer(r->file) != 0) r->write_failed = 1;
            r->file = nullptr;
        } else if (r->flags & HTTP_RECEIVER_XML) {
            if (sXML_ParseMessage(&r->xml, "", 0, 1) != SXML_OK) {
                dlna_printf("[HTTP] XML parse errror in http_receiver_xml_done\n");
                return fail(s, r);
            }
            r->document = r->xml.root;
            r->xml.root = nullptr;
            sXML_ParseMessageDone(&r->xml);
            std::memset(&r->xml, 0, sizeof r->xml);
        }
        r->state = HTTP_RECEIVER_DONE;
    }
    if (r->state != HTTP_RECEIVER_DONE) return STEP_DONE;
    if (in_stream_mode(s)) {
        r->flags |= HTTP_RECEIVER_PEER_CLOSED;
        return STEP_DONE;
    }
    uint32_t flags = r->flags;
    int32_t rc = http_session_raise(s, r, HTTP_EVENT_COMPLETE);
    if (s->cancelled) return STEP_STOP;
    http_receiver_cancel(s, r);
    if (flags & HTTP_RECEIVER_CLOSE) {
        http_session_raise(s, nullptr, HTTP_EVENT_CLOSED);
        return STEP_STOP;
    }
    return rc < 0 ? STEP_STOP : STEP_DONE;
}

// Hands the pending bytes to receivers, one message after the other.
void reader_process(http_session* s) {
    http_reader* rd = &s->reader;
    while (rd->pending > 0) {
        http_receiver* r = s->receivers.head;
        if (!r) {
            r = http_receiver_get(s);
            if (!r) {
                http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
                return;
            }
            s->receivers.append(r);
        }
        rd->data[rd->pending] = '\0';
        int rc = receiver_consume(s, r);
        if (rc < 0 || s->cancelled) return;
        if (receiver_completion(s, r) < 0 || s->cancelled) return;
        if (rc == STEP_WAIT) return;
    }
}

void reader_callback(int32_t, void* arg) {
    auto* s = static_cast<http_session*>(arg);
    http_session_guard guard(s);
    s->reader.read_entry = nullptr;
    http_session_timer_restart(s);
    http_reader* rd = &s->reader;
    if (rd->pending && rd->data != rd->buffer) std::memmove(rd->buffer, rd->data, rd->pending);
    rd->data = rd->buffer;
    uint32_t count = 0;
    switch (http_io_func(s->socket, 0, rd->buffer + rd->pending, rd->capacity - rd->pending, &count)) {
        case HTTP_IO_ERROR:
            dlna_printf("[HTTP:%u] IO Error on read\n", s->id);
            http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
            return;
        case HTTP_IO_AGAIN:
            if (in_stream_mode(s))
                stream_read_restart(s);
            else
                reader_register(s);
            return;
        case HTTP_IO_CLOSED:
            if (in_stream_mode(s) && s->receivers.head) {
                s->receivers.head->flags |= HTTP_RECEIVER_PEER_CLOSED;
            } else if (s->senders.head) {
                s->peer_done = 1;
            } else {
                http_session_raise(s, nullptr, HTTP_EVENT_CLOSED);
            }
            return;
    }
    rd->pending += count;
    if (!(s->flags & (HTTP_SESSION_STREAM | HTTP_SESSION_PAUSED))) reader_register(s);
    reader_process(s);
    if (s->cancelled) return;
    stream_read_restart(s);
    if (s->senders.count >= HTTP_SENDERS_MAX && s->reader.read_entry) {
        http_entry_cancel(s->progress, &s->reader.read_entry);
        s->read_held = 1;
    }
}

void timer_callback(void* arg) {
    auto* s = static_cast<http_session*>(arg);
    http_session_guard guard(s);
    s->timer_entry = nullptr;
    http_session_raise(s, nullptr, HTTP_EVENT_TIMEOUT);
}

void delayed_close_callback(void* arg) {
    auto* s = static_cast<http_session*>(arg);
    http_session_guard guard(s);
    s->delayed_close_entry = nullptr;
    if (http_receiver* r = s->receivers.head) {
        http_session_raise(s, r, HTTP_EVENT_COMPLETE);
        if (s->cancelled) return;
        http_receiver_cancel(s, r);
    }
    http_session_raise(s, nullptr, HTTP_EVENT_CLOSED);
}

void receiver_kind_clean(http_receiver* r) {
    if (r->file) {
        dlnaFileClosePeer(r->file);
        r->file = nullptr;
    }
    if (r->xml.parser) {
        sXML_ParseMessageDone(&r->xml);
        std::memset(&r->xml, 0, sizeof r->xml);
    }
    if (r->document) {
        sXML_Unlock(r->document);
        r->document = nullptr;
    }
    r->flags &= ~(HTTP_RECEIVER_XML | HTTP_RECEIVER_FILE | HTTP_RECEIVER_CALLBACK);
}

}  // namespace

http_session_guard::http_session_guard(http_session* session) : session_(session) { session_->busy++; }

http_session_guard::~http_session_guard() {
    if (--session_->busy == 0 && session_->cancelled) session_free(session_);
}

void http_entry_cancel(event_manager* progress, event_entry** entry) {
    if (!*entry) return;
    progress_lock lock(progress);
    dlnaProgressEntryCancelPeer(progress, *entry);
    *entry = nullptr;
}

int32_t http_session_raise(http_session* session, http_receiver* receiver, int event) {
    if (session->cancelled || !session->event_callback) return -1;
    int32_t rc = session->event_callback(session, receiver, event);
    // An owner that ended the connection stops the work, whatever it returned.
    return session->cancelled ? -1 : rc;
}

void http_reader_release(http_session* session) {
    if (!session->read_held || session->senders.count >= HTTP_SENDERS_MAX) return;
    session->read_held = 0;
    if (!(session->flags & HTTP_SESSION_PAUSED)) reader_register(session);
}

void http_session_timer_restart(http_session* session) {
    progress_lock lock(session->progress);
    http_entry_cancel(session->progress, &session->timer_entry);
    if (session->flags & HTTP_SESSION_PAUSED || session->cancelled) return;
    dlna_timeval interval{session->timeout, 0};
    session->timer_entry = dlnaProgressTimerAddPeer(session->progress, timer_callback, session, &interval);
}

http_master* http_master_alloc(event_manager* progress, void* server) {
    DLNA_REQUIRE(progress);
    auto* m = static_cast<http_master*>(xcalloc(MEM_HTTP_MASTER, sizeof(http_master), __LINE__, __FILE__));
    if (!m) return nullptr;
    m->progress = progress;
    m->server = server;
    m->sessions = vector_init(8);
    if (!m->sessions) {
        xfree(MEM_HTTP_MASTER, m);
        return nullptr;
    }
    return m;
}

void http_master_free(http_master* master) {
    DLNA_REQUIRE(master);
    for (int32_t i = 0; i < master->sessions->count; i++) {
        if (auto* s = static_cast<http_session*>(vector_lookup_index(master->sessions, i)))
            http_session_cancel(s);
    }
    vector_free(master->sessions);
    xfree(MEM_HTTP_MASTER, master);
}

http_session* http_session_alloc(http_master* master, int32_t socket, http_event_callback event_callback,
                                 void* arg, http_header_callback header_callback) {
    DLNA_REQUIRE(master);
    auto* s = static_cast<http_session*>(xcalloc(MEM_HTTP_SESSION, sizeof(http_session), __LINE__, __FILE__));
    if (!s) return nullptr;
    int32_t id = vector_set(master->sessions, s);
    if (id < 0) {
        session_free(s);
        return nullptr;
    }
    s->id = (uint32_t)id;
    s->master = master;
    s->progress = master->progress;
    s->socket = socket;
    s->if_index = -1;
    s->reader.data = s->reader.buffer;
    s->reader.capacity = HTTP_READER_CAPACITY;
    http_parser_request_init(&s->reader.parser);
    http_writer_clean(&s->writer);
    s->event_callback = event_callback;
    s->header_callback = header_callback;
    s->arg = arg;
    s->timeout = HTTP_SESSION_TIMEOUT;
    return s;
}

void http_session_cancel(http_session* session) {
    DLNA_REQUIRE(session);
    if (session->cancelled) return;
    session->cancelled = 1;
    {
        progress_lock lock(session->progress);
        http_entry_cancel(session->progress, &session->delayed_close_entry);
        http_entry_cancel(session->progress, &session->timer_entry);
        http_entry_cancel(session->progress, &session->reader.read_entry);
        http_entry_cancel(session->progress, &session->writer.write_entry);
        http_entry_cancel(session->progress, &session->writer.retry_entry);
    }
    while (session->senders.head) http_sender_cancel(session, session->senders.head);
    while (session->receivers.head) http_receiver_cancel(session, session->receivers.head);
    vector_unset(session->master->sessions, (int32_t)session->id);
    if (session->ring) {
        http_ring_buffer_master_free(session->ring);
        session->ring = nullptr;
    }
    if (session->socket >= 0) {
        dlnaTCPClosePeer(session->socket);
        session->socket = -1;
    }
    http_message_clean(&session->reader.parser);
    http_writer_clean(&session->writer);
    session->event_callback = nullptr;
    session->arg = nullptr;
    if (session->busy == 0) session_free(session);
}

void http_session_close(http_session* session) { http_session_cancel(session); }

void http_session_error(http_session* session) {
    DLNA_REQUIRE(session);
    dlna_printf("[HTTP:%u] Session error\n", session->id);
    http_session_cancel(session);
}

void http_session_pause(http_session* session) {
    DLNA_REQUIRE(session);
    session->flags |= HTTP_SESSION_PAUSED;
    http_entry_cancel(session->progress, &session->timer_entry);
}

void http_session_resume(http_session* session) {
    DLNA_REQUIRE(session);
    session->flags &= ~HTTP_SESSION_PAUSED;
    http_session_timer_restart(session);
    if (in_stream_mode(session))
        stream_read_restart(session);
    else
        reader_register(session);
}

void http_session_timeout_set(http_session* session, uint32_t seconds) {
    DLNA_REQUIRE(session);
    session->timeout = seconds;
    http_session_timer_restart(session);
}

int http_session_stream_mode_set(http_session* session) {
    DLNA_REQUIRE(session);
    if (!session->ring) session->ring = http_ring_buffer_master_alloc();
    if (!session->ring) return 0;
    session->flags |= HTTP_SESSION_STREAM;
    return 1;
}

void http_session_stream_mode_unset(http_session* session) {
    DLNA_REQUIRE(session);
    session->flags &= ~HTTP_SESSION_STREAM;
}

void http_session_dtcp_mode_set(http_session* session) {
    DLNA_REQUIRE(session);
    session->flags |= HTTP_SESSION_DTCP;
}

void http_session_dtcp_mode_unset(http_session* session) {
    DLNA_REQUIRE(session);
    session->flags &= ~HTTP_SESSION_DTCP;
}

void* http_session_arg(http_session* session) {
    DLNA_REQUIRE(session);
    return session->arg;
}

void http_session_delayed_close_register(http_session* session) {
    DLNA_REQUIRE(session);
    progress_lock lock(session->progress);
    if (!session->delayed_close_entry)
        session->delayed_close_entry =
            dlnaProgressEventAddPeer(session->progress, delayed_close_callback, session);
}

int32_t http_session_ring_buffer_read(http_session* session, void* buffer, uint32_t length) {
    DLNA_REQUIRE(session && buffer);
    http_receiver* r = session->receivers.head;
    http_ring_buffer_master* ring = session->ring;
    if (!ring || !in_stream_mode(session) || !r) return -1;
    if (length > (uint32_t)ring->limit) {
        ring->limit *= 2;
        stream_read_restart(session);
        return 0;
    }
    int closed = (r->flags & HTTP_RECEIVER_PEER_CLOSED) != 0;
    if (!closed && (uint32_t)ring->buffered < length) return 0;
    int drained = 0;
    int32_t n = http_ring_buffer_read(ring, buffer, length, closed, &drained);
    stream_read_restart(session);
    if (closed && drained) http_session_delayed_close_register(session);
    return n;
}

void http_receiver_start(http_session* session) {
    DLNA_REQUIRE(session);
    reader_register(session);
    http_session_timer_restart(session);
}

http_receiver* http_receiver_get(http_session* session) {
    DLNA_REQUIRE(session);
    auto* r =
        static_cast<http_receiver*>(xcalloc(MEM_HTTP_RECEIVER, sizeof(http_receiver), __LINE__, __FILE__));
    if (!r) return nullptr;
    r->session = session;
    r->state = HTTP_RECEIVER_HEADERS;
    r->chunk_state = CHUNK_SIZE_LINE;
    r->flags = HTTP_RECEIVER_CALLBACK;
    if (is_client(session)) {
        r->request_method = (int32_t)session->client_method;
        http_parser_response_init(&session->reader.parser, r->request_method);
    } else {
        http_parser_request_init(&session->reader.parser);
    }
    return r;
}

void http_receiver_cancel(http_session* session, http_receiver* receiver) {
    DLNA_REQUIRE(session && receiver);
    if (receiver->prev || session->receivers.head == receiver) session->receivers.remove(receiver);
    receiver_kind_clean(receiver);
    xfree(MEM_HTTP_RECEIVER, receiver);
}

int http_receiver_xml_prepare(http_receiver* receiver) {
    DLNA_REQUIRE(receiver);
    receiver_kind_clean(receiver);
    if (sXML_ParseMessageInit(&receiver->xml) != 0) return -1;
    receiver->flags |= HTTP_RECEIVER_XML;
    return 0;
}

int http_receiver_file_prepare(http_receiver* receiver, http_file_selection* selection) {
    DLNA_REQUIRE(receiver && selection);
    const char* path = selection->path.buf ? selection->path.buf : "";
    receiver_kind_clean(receiver);
    receiver->file = dlnaFileOpenPeer(path, DLNA_FILE_WRITE | DLNA_FILE_UPDATE);
    if (!receiver->file) {
        dlna_printf("[HTTP] Can't open file: %s\n", path);
        return -1;
    }
    dlna_uint32_to_64(&receiver->write_offset, 0);
    receiver->flags |= HTTP_RECEIVER_FILE;
    return 0;
}

int http_receiver_callback_prepare(http_receiver* receiver) {
    DLNA_REQUIRE(receiver);
    receiver_kind_clean(receiver);
    receiver->flags |= HTTP_RECEIVER_CALLBACK;
    return 0;
}

int http_receiver_is_chunked(http_receiver* receiver) {
    DLNA_REQUIRE(receiver);
    return (receiver->flags & HTTP_RECEIVER_CHUNKED) != 0;
}

const char* http_receiver_ptr(http_receiver* receiver) {
    DLNA_REQUIRE(receiver);
    return receiver->piece;
}

uint32_t http_receiver_length(http_receiver* receiver) {
    DLNA_REQUIRE(receiver);
    return receiver->piece_length;
}

int http_io_func(int32_t socket, int write, void* buffer, uint32_t length, uint32_t* count) {
    DLNA_REQUIRE(buffer && count);
    *count = 0;
    if (length == 0) return HTTP_IO_AGAIN;
    int32_t n = write ? dlnaTCPWritePeer(socket, buffer, length) : dlnaTCPReadPeer(socket, buffer, length);
    if (n > 0) {
        *count = (uint32_t)n;
        return HTTP_IO_OK;
    }
    if (n == 0) return write ? HTTP_IO_AGAIN : HTTP_IO_CLOSED;
    return n == DLNA_NET_WOULDBLOCK ? HTTP_IO_AGAIN : HTTP_IO_ERROR;
}
