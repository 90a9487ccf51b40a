// Connection lifecycle and the reading side.
#include "dlna/http/http_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/http/http.h"
#include "dlna/http/http_server.h"
#include "dlna/http/http_session_internal.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/string_peer.h"
#include "peer/tcp_closer_peer.h"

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

void reader_callback(int32_t fd, void* arg);
void timer_callback(void* arg);
void delayed_close_callback(void* arg);
void resume_callback(void* arg);

void session_free(http_session* s) { xfree(MEM_HTTP_SESSION, s); }

std::atomic<uint32_t> g_loops{1};

// The loop for a new accepted connection: the one with the fewest. Only
// loop 0 until its worker runs: a master whose loop is driven by hand
// (tests) keeps every connection there.
uint32_t loop_choose(http_master* m) {
    if (!(m->progress->flags & EVENT_FLAG_STARTED)) return 0;
    uint32_t best = 0;
    for (uint32_t i = 1; i < m->loop_count; i++)
        if (m->loop_sessions[i] < m->loop_sessions[best]) best = i;
    if (best) dlnaProgressStartPeer(m->loops[best]);
    return best;
}

uint64_t now_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_client(const http_session* s) { return s->flags & HTTP_SESSION_CLIENT; }
bool in_stream_mode(const http_session* s) { return s->flags & HTTP_SESSION_STREAM; }

// again: from the reader's own callback, whose socket stayed open since
// its entry fired, so that the loop keeps the registration as it is.
void reader_register(http_session* s, bool again = false) {
    progress_lock lock(s->progress);
    if (s->socket < 0 || s->read_held) return;
    // A parked connection is watched for its client leaving while there is
    // room for what it sends meanwhile.
    if (s->parked && s->reader.buffer && s->reader.pending >= s->reader.capacity) return;
    if (again)
        s->reader.read_entry.arm_read_again(s->progress, reader_callback, s, s->socket);
    else
        s->reader.read_entry.arm_read(s->progress, reader_callback, s, s->socket);
}

// Stream mode reads from the socket only while the ring buffers hold less
// than their limit and the peer has not closed.
void stream_read_restart(http_session* s) {
    if (!in_stream_mode(s) || (s->flags & HTTP_SESSION_PAUSED) || s->socket < 0 ||
        s->reader.read_entry.pending())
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

// A request that cannot be read is answered with the status that says why
// and "CONNECTION: close": the answers to the requests before it go first,
// since they are queued first, and nothing after it is parsed. A client
// connection (which reads responses) just fails.
int refuse(http_session* s, int32_t code) {
    if (is_client(s)) return fail(s, nullptr);
    s->resume_entry.cancel(s->progress);
    s->answered = 1;
    s->reader.pending = 0;
    while (s->receivers.head) http_receiver_cancel(s, s->receivers.head);
    dlna_printf("[HTTP:%u] request refused with %d\n", s->id, code);
    http_sender* answer = http_sender_get(s);
    if (!answer || http_build(&answer->header, "RSXB", code, code) != 0) {
        if (answer) http_sender_cancel(s, answer);
        http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
        return STEP_STOP;
    }
    answer->flags |= HTTP_SENDER_CLOSE;
    http_sender_add(s, answer);
    http_session_timer_restart(s);
    return STEP_STOP;
}

// The bytes that end a header block: an empty line, with CR LF or bare LF
// line ends (the parser accepts both). Returns the length of the block in
// the pending bytes, up to and including the empty line, or 0. An empty
// line split across an earlier handed-over piece and these bytes is found
// as well. Only bytes not searched before are searched (from `from`, less
// the two that may start an empty line).
uint32_t header_block_end(const sbuf* raw, const char* d, uint32_t n, uint32_t from) {
    if (from == 0 && raw->len > 0) {
        const char* t = raw->buf + raw->len;
        bool lf = t[-1] == '\n';
        bool lf_cr = raw->len >= 2 && t[-2] == '\n' && t[-1] == '\r';
        if ((lf || lf_cr) && n >= 1 && d[0] == '\n') return 1;
        if (lf && n >= 2 && d[0] == '\r' && d[1] == '\n') return 2;
    }
    uint32_t i = from > 2 ? from - 2 : 0;
    while (i < n) {
        const void* at = std::memchr(d + i, '\n', n - i);
        if (!at) return 0;
        i = (uint32_t)(static_cast<const char*>(at) - d);
        if (i + 1 < n && d[i + 1] == '\n') return i + 2;
        if (i + 2 < n && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
        i++;
    }
    return 0;
}

// Offset of the LF that ends the first line of the pending bytes, or -1.
int64_t line_end(const char* d, uint32_t n) {
    const void* at = std::memchr(d, '\n', n);
    return at ? static_cast<const char*>(at) - d : -1;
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

// http_reader_has_body: 1 with a body, 0 without, or the status to refuse
// a request with. A request's body is framed only by TRANSFER-ENCODING
// "chunked" or by CONTENT-LENGTH; without either it has none.
int reader_has_body(http_receiver* r, http_message* m) {
    int body;
    if (m->is_request) {
        int framing = http_request_framing(m, &r->content_length);
        if (framing >= 400) return framing;
        if (framing == HTTP_FRAMING_CHUNKED) r->flags |= HTTP_RECEIVER_CHUNKED;
        body = framing == HTTP_FRAMING_CHUNKED || r->content_length.hi || r->content_length.lo;
    } else if (const http_header* te = http_header_lookup(m, HTTP_HDR_TRANSFER_ENCODING)) {
        if (value_is(te, "chunked")) r->flags |= HTTP_RECEIVER_CHUNKED;
        dlna_uint32_to_64(&r->content_length, 0);
        body = 1;
    } else if (const http_header* cl = http_header_lookup(m, HTTP_HDR_CONTENT_LENGTH)) {
        if (http_content_length_parse(cl->value, &r->content_length) != 0) return 400;
        body = r->content_length.hi || r->content_length.lo;
    } else if (value_is(http_header_lookup(m, HTTP_HDR_CONNECTION), "close")) {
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
    if (body >= 400) return refuse(s, body);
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
            s->header_started = 0;
            stream_read_restart(s);
        } else if (head) {
            if (http_session_raise(s, r, HTTP_EVENT_HEADER) < 0) return s->cancelled ? STEP_STOP : fail(s, r);
        }
        return STEP_DONE;
    }
    if (http_session_raise(s, r, HTTP_EVENT_HEADER) < 0) return s->cancelled ? STEP_STOP : fail(s, r);
    r->state = HTTP_RECEIVER_BODY;
    r->chunk_state = CHUNK_SIZE_LINE;
    s->stage_ms = now_ms();
    s->window_start = r->received;
    http_session_timer_restart(s);
    stream_read_restart(s);
    return STEP_DONE;
}

int read_headers(http_session* s, http_receiver* r) {
    http_reader* rd = &s->reader;
    sbuf* raw = &rd->parser.raw;
    uint32_t end = header_block_end(raw, rd->data, rd->pending, s->header_scanned);
    // A block larger than the buffer at its largest is handed over whole
    // and continues in the next read.
    uint32_t take = end ? end : rd->pending == HTTP_READER_CAPACITY ? rd->pending : 0;
    if (!take) {
        s->header_scanned = rd->pending;
        return STEP_WAIT;
    }
    s->header_scanned = 0;
    if (take > HTTP_HEADER_BLOCK_MAX - r->header_bytes) return refuse(s, 400);
    if (sbuf_add(raw, rd->data, take) < 0) return fail(s, nullptr);
    r->header_bytes += take;
    consume(rd, take);
    int pr = http_parse(&rd->parser);
    if (pr == HTTP_PARSE_MORE) return STEP_DONE;
    if (pr != HTTP_PARSE_DONE) return is_client(s) ? fail(s, r) : refuse(s, rd->parser.error_code);
    return header_block_done(s, r);
}

// A DIDL-Lite title escaped inside a SOAP body may carry UTF-16 text that
// the XML parser would refuse: in the body's first escaped title, from a
// byte 0xFF or 0xFE on, it is masked. The body is scanned as it arrives, so
// that a title split across reads is found and the bytes of whatever
// follows the body are never touched.
constexpr std::string_view TITLE_OPEN = "dc:title&gt;";
constexpr std::string_view TITLE_CLOSE = "&lt;/dc:title&gt;";

// The bytes of marker matched after one more byte, given matched before it.
uint32_t marker_step(std::string_view marker, uint32_t matched, char c) {
    for (;;) {
        if (c == marker[matched]) return matched + 1;
        if (!matched) return 0;
        // The longest end of the bytes matched that begins the marker.
        std::string_view seen = marker.substr(0, matched);
        uint32_t k = matched - 1;
        while (k && seen.substr(matched - k) != marker.substr(0, k)) k--;
        matched = k;
    }
}

void clean_escaped_title(http_receiver* r, char* d, uint32_t n) {
    for (uint32_t i = 0; i < n && r->title_stage != HTTP_TITLE_DONE; i++) {
        auto b = static_cast<unsigned char>(d[i]);
        if (r->title_stage == HTTP_TITLE_SEEKING) {
            // Nothing matched yet: on to the next byte that can begin the
            // marker (most bodies hold no title at all).
            if (!r->title_matched) {
                const void* next = std::memchr(d + i, TITLE_OPEN[0], n - i);
                if (!next) break;
                i = static_cast<uint32_t>(static_cast<const char*>(next) - d);
            }
            r->title_matched = marker_step(TITLE_OPEN, r->title_matched, d[i]);
            if (r->title_matched == TITLE_OPEN.size()) {
                r->title_stage = HTTP_TITLE_INSIDE;
                r->title_matched = 0;
            }
            continue;
        }
        // Neither a masked byte nor 0xFF/0xFE can belong to the closing text.
        if (r->title_stage == HTTP_TITLE_INSIDE && (b == 0xFF || b == 0xFE)) {
            r->title_stage = HTTP_TITLE_MASKING;
            r->title_matched = 0;
            d[i] = '?';
            continue;
        }
        if (r->title_stage == HTTP_TITLE_MASKING && (b >= 127 || b < 32)) {
            r->title_matched = 0;
            d[i] = '*';
            continue;
        }
        r->title_matched = marker_step(TITLE_CLOSE, r->title_matched, d[i]);
        if (r->title_matched == TITLE_CLOSE.size()) r->title_stage = HTTP_TITLE_DONE;
    }
}

// Gives up to want bytes of the pending ones to the receiver's kind; *taken
// is what it consumed.
int deliver(http_session* s, http_receiver* r, const dlna_uint64& want, uint32_t* taken) {
    http_reader* rd = &s->reader;
    *taken = 0;
    if (r->flags & HTTP_RECEIVER_XML) {
        // What is still to come counts: a body announced too large is
        // refused at its first byte, not after a mebibyte of it.
        if (want.hi || r->received.hi || uint64_t{r->received.lo} + want.lo > HTTP_XML_BODY_MAX) {
            dlna_printf("[HTTP:%u] XML body larger than %u bytes\n", s->id, HTTP_XML_BODY_MAX);
            return refuse(s, 413);
        }
        uint32_t n = std::min(rd->pending, want.lo);
        clean_escaped_title(r, rd->data, n);
        if (http_master* m = s->master) {
            if (m->xml_bytes + n > HTTP_XML_BODIES_MAX) {
                dlna_printf("[HTTP:%u] XML bodies being read pass %llu bytes\n", s->id,
                            static_cast<unsigned long long>(HTTP_XML_BODIES_MAX));
                return refuse(s, 503);
            }
            m->xml_bytes += n;
            r->xml_counted += n;
        }
        // No element yet is no fault while the body is still arriving.
        int32_t rc = sXML_ParseMessage(&r->xml, rd->data, n, 0);
        if (rc != SXML_OK && rc != SXML_NO_ELEMENT) {
            dlna_printf("[HTTP:%u] XML parse errror in http_receiver_read_xml\n", s->id);
            dlna_printf("[%s]\n", rd->data);
            return refuse(s, 400);
        }
        *taken = n;
    } else if (r->flags & HTTP_RECEIVER_FILE) {
        uint32_t n = want.hi ? rd->pending : std::min(rd->pending, want.lo);
        // The owner refuses the body (too large): 413, and the connection ends.
        if (http_session_raise(s, r, HTTP_EVENT_FILE_WRITE) < 0)
            return s->cancelled ? STEP_STOP : refuse(s, 413);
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

// A chunk-size line: one or more hex digits, then nothing or extensions.
bool chunk_size_parse(const char* d, uint32_t n, uint32_t* size) {
    uint32_t i = 0, v = 0;
    for (; i < n && dlna_isxdigit((unsigned char)d[i]); i++) {
        // A size that does not fit would wrap and misframe the body.
        if (v > 0x0FFFFFFF) return false;
        v = v * 16 +
            (uint32_t)(dlna_isdigit((unsigned char)d[i]) ? d[i] - '0' : dlna_tolower(d[i]) - 'a' + 10);
    }
    if (i == 0 || !http_chunk_extensions_ok(d + i, n - i)) return false;
    *size = v;
    return true;
}

int read_chunked(http_session* s, http_receiver* r) {
    http_reader* rd = &s->reader;
    switch (r->chunk_state) {
        case CHUNK_SIZE_LINE:
        case CHUNK_TRAILER: {
            int64_t at = line_end(rd->data, rd->pending);
            if (at < 0) return rd->pending == HTTP_READER_CAPACITY ? refuse(s, 400) : STEP_WAIT;
            uint32_t n = (uint32_t)at;
            if (n > 0 && rd->data[n - 1] == '\r') n--;
            if (r->chunk_state == CHUNK_TRAILER) {
                // Trailer lines up to the empty line belong to this message.
                if (r->header_bytes + (uint32_t)at + 1 > HTTP_HEADER_BLOCK_MAX) return refuse(s, 400);
                r->header_bytes += (uint32_t)at + 1;
                if (n == 0) r->flags |= HTTP_RECEIVER_BODY_DONE;
            } else {
                uint32_t size = 0;
                if (!chunk_size_parse(rd->data, n, &size)) return refuse(s, 400);
                r->chunk_length = size;
                r->chunk_received = 0;
                r->chunk_state = size ? CHUNK_DATA : CHUNK_TRAILER;
            }
            consume(rd, (uint32_t)at + 1);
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
            // The line end after the data; a bare LF as well.
            if (*rd->data == '\n') {
                consume(rd, 1);
                r->chunk_state = CHUNK_SIZE_LINE;
                return STEP_DONE;
            }
            if (*rd->data != '\r') return refuse(s, 400);
            consume(rd, 1);
            r->chunk_state = CHUNK_LF;
            return STEP_DONE;
        case CHUNK_LF:
            if (*rd->data != '\n') {
                dlna_printf("[HTTP:%u] body lf error\n", s->id);
                return refuse(s, 400);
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
                return refuse(s, 400);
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
    // After a request that ends the connection nothing more is read: the
    // requests behind it are not run.
    bool last = !is_client(s) && !http_persistent_check(&s->reader.parser);
    int32_t rc = http_session_raise(s, r, HTTP_EVENT_COMPLETE);
    if (s->cancelled) return STEP_STOP;
    http_receiver_cancel(s, r);
    if (last) {
        s->answered = 1;
        s->reader.pending = 0;
        return STEP_STOP;
    }
    if (flags & HTTP_RECEIVER_CLOSE) {
        http_session_raise(s, nullptr, HTTP_EVENT_CLOSED);
        return STEP_STOP;
    }
    return rc < 0 ? STEP_STOP : STEP_DONE;
}

// Reading stops while HTTP_SENDERS_MAX responses wait, also between two
// requests of one read; it goes on when the writer has caught up.
bool reader_hold(http_session* s) {
    if (s->senders.count < HTTP_SENDERS_MAX) return false;
    s->reader.read_entry.cancel(s->progress);
    s->read_held = 1;
    return true;
}

// Hands the pending bytes to receivers, one message after the other.
void reader_process(http_session* s) {
    http_reader* rd = &s->reader;
    while (rd->pending > 0 && !s->answered && !s->parked) {
        http_receiver* r = s->receivers.head;
        if (!r) {
            if (!is_client(s) && reader_hold(s)) return;
            r = http_receiver_get(s);
            if (!r) {
                http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
                return;
            }
            // The timer armed for this read is due no later than the new
            // header block's deadline, and finds it when it fires.
            s->receivers.append(r);
        }
        if (r->state == HTTP_RECEIVER_HEADERS && !s->header_started) {
            s->header_started = 1;
            s->stage_ms = now_ms();
        }
        rd->data[rd->pending] = '\0';
        int rc = receiver_consume(s, r);
        if (rc < 0 || s->cancelled) return;
        if (receiver_completion(s, r) < 0 || s->cancelled) return;
        if (rc == STEP_WAIT || s->parked) return;
    }
}

// The read buffer is allocated at the first read and released between
// messages; a read that fills it doubles it, up to HTTP_READER_CAPACITY.
bool reader_buffer_ready(http_reader* rd) {
    if (rd->buffer) {
        if (rd->pending && rd->data != rd->buffer) std::memmove(rd->buffer, rd->data, rd->pending);
        rd->data = rd->buffer;
        return true;
    }
    rd->buffer = static_cast<char*>(xmalloc(MEM_HTTP_SESSION, HTTP_READER_INITIAL + 1, __LINE__, __FILE__));
    if (!rd->buffer) return false;
    rd->capacity = HTTP_READER_INITIAL;
    rd->data = rd->buffer;
    rd->pending = 0;
    return true;
}

void reader_buffer_grow(http_reader* rd) {
    if (rd->pending < rd->capacity || rd->capacity >= HTTP_READER_CAPACITY) return;
    uint32_t size = std::min(rd->capacity * 2, HTTP_READER_CAPACITY);
    auto* grown = static_cast<char*>(xrealloc(MEM_HTTP_SESSION, rd->buffer, size + 1, __LINE__, __FILE__));
    if (!grown) return;  // reading goes on in the smaller buffer
    rd->data = grown + (rd->data - rd->buffer);
    rd->buffer = grown;
    rd->capacity = size;
}

void reader_buffer_release(http_session* s) {
    http_reader* rd = &s->reader;
    if (!rd->buffer || rd->pending || s->receivers.head) return;
    xfree(MEM_HTTP_SESSION, rd->buffer);
    rd->buffer = nullptr;
    rd->data = nullptr;
    rd->capacity = 0;
}

// After the pending bytes were handed on.
void reader_after(http_session* s) {
    if (s->cancelled) return;
    stream_read_restart(s);
    if (!is_client(s)) reader_hold(s);
    reader_buffer_release(s);
}

// count bytes read into the buffer behind the pending ones. again: the
// reader's entry on the socket has just fired (see reader_register).
void reader_take(http_session* s, uint32_t count, bool again) {
    http_reader* rd = &s->reader;
    rd->pending += count;
    reader_buffer_grow(rd);
    if (again && !(s->flags & (HTTP_SESSION_STREAM | HTTP_SESSION_PAUSED))) reader_register(s, true);
    reader_process(s);
    // A socket never watched yet is watched once its first bytes are
    // handled, and not at all when their answer ends the connection: the
    // closer takes it then, and the loop never registers it.
    if (!again && !s->cancelled && !(s->flags & (HTTP_SESSION_STREAM | HTTP_SESSION_PAUSED)) &&
        !(s->senders.tail && (s->senders.tail->flags & HTTP_SENDER_CLOSE)))
        reader_register(s, false);
    reader_after(s);
}

// One read and what it brings.
void reader_read(http_session* s, bool again) {
    http_session_guard guard(s);
    // Input after the last request is read and dropped, so that the end of
    // it is seen and it never resets the connection; it is no activity.
    if (!s->answered) http_session_timer_restart(s);
    http_reader* rd = &s->reader;
    if (!reader_buffer_ready(rd)) {
        http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
        return;
    }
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
                reader_register(s, again);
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
    if (s->answered) {
        reader_register(s, again);
        return;
    }
    reader_take(s, count, again);
}

void reader_callback(int32_t, void* arg) {
    auto* s = static_cast<http_session*>(arg);
    s->reader.read_entry.fired();
    reader_read(s, true);
}

// Bytes held back while the response queue was full are parsed once it is
// shorter; the socket may have nothing more to say, so this is posted.
void resume_callback(void* arg) {
    auto* s = static_cast<http_session*>(arg);
    http_session_guard guard(s);
    s->resume_entry.fired();
    if (s->read_held || s->answered || s->parked) return;
    if (s->reader.pending) reader_process(s);
    reader_after(s);
}

void start_posted(void* arg) {
    auto* s = static_cast<http_session*>(arg);
    http_session_guard guard(s);
    s->resume_entry.fired();
    reader_take(s, 0, false);
}

void start_elsewhere(http_session* s, const char* bytes, uint32_t length) {
    http_session_timer_restart(s);
    if (!length) {
        reader_register(s);
        return;
    }
    http_reader* rd = &s->reader;
    if (!reader_buffer_ready(rd)) {
        http_session_guard guard(s);
        http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
        return;
    }
    std::memcpy(rd->buffer, bytes, length);
    rd->pending = length;
    if (!s->resume_entry.arm_event(s->progress, start_posted, s)) {
        http_session_guard guard(s);
        http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
    }
}

// The stage the connection is in, for its deadline.
enum class stage { idle, header, body, write };

// A writer that waits for a client that reads nothing: responses queued
// behind the one being written, one whose header is not out yet, or the
// live stream, whose few channels a reader that takes nothing must not hold.
// A file stream that the client paused (it stopped reading in the body of
// its one response) keeps its connection.
bool writer_waits(const http_session* s) {
    const http_sender* head = s->senders.head;
    return head && s->writer.write_entry.pending() &&
           (s->senders.count > 1 || head->state < HTTP_SENDER_BODY || (head->flags & HTTP_SENDER_LIVE));
}

// The earliest deadline of the stages under way; a header block, a body
// and a writer that waits for the socket each have their own, beside the
// idle time.
uint64_t next_due(const http_session* s, stage* which) {
    uint64_t limit = uint64_t{s->timeout} * 1000;
    uint64_t due = s->active_ms + limit;
    *which = stage::idle;
    const http_receiver* r = s->receivers.head;
    bool stage_timed = r && ((r->state == HTTP_RECEIVER_HEADERS && s->header_started) ||
                             (r->state == HTTP_RECEIVER_BODY && !in_stream_mode(s)));
    if (stage_timed && s->stage_ms + limit <= due) {
        due = s->stage_ms + limit;
        *which = r->state == HTTP_RECEIVER_HEADERS ? stage::header : stage::body;
    }
    if (writer_waits(s) && s->write_ms + limit < due) {
        due = s->write_ms + limit;
        *which = stage::write;
    }
    return due;
}

void timer_arm(http_session* s) {
    progress_lock lock(s->progress);
    s->timer_entry.cancel(s->progress);
    if (s->flags & HTTP_SESSION_PAUSED || s->cancelled) return;
    stage which;
    uint64_t due = next_due(s, &which);
    uint64_t now = now_ms();
    uint64_t wait = due > now ? due - now : 0;
    dlna_timeval interval{(uint32_t)(wait / 1000), (uint32_t)(wait % 1000) * 1000};
    s->timer_entry.arm_timer(s->progress, timer_callback, s, interval);
}

// A body window passed: it must have brought HTTP_BODY_MIN_RATE for its
// length, or the rest of the body when that is less. Then the next starts.
bool body_rate_kept(http_session* s, http_receiver* r, uint64_t now) {
    uint64_t seconds = (now - s->stage_ms) / 1000;
    uint64_t need = seconds * HTTP_BODY_MIN_RATE;
    if (!(r->flags & HTTP_RECEIVER_CHUNKED) && (r->content_length.hi || r->content_length.lo)) {
        dlna_uint64 rest;
        dlna_uint64_sub(&rest, &r->content_length, &s->window_start);
        uint64_t left = (uint64_t{rest.hi} << 32) | rest.lo;
        need = std::min(need, left);
    }
    uint64_t got = ((uint64_t{r->received.hi} << 32) | r->received.lo) -
                   ((uint64_t{s->window_start.hi} << 32) | s->window_start.lo);
    if (got < need) return false;
    s->stage_ms = now;
    s->window_start = r->received;
    return true;
}

void timer_callback(void* arg) {
    auto* s = static_cast<http_session*>(arg);
    http_session_guard guard(s);
    s->timer_entry.fired();
    uint64_t now = now_ms();
    stage which;
    uint64_t due = next_due(s, &which);
    if (due > now) {
        // Progress moved the deadline on since the timer was armed.
        timer_arm(s);
        return;
    }
    if (which == stage::body && body_rate_kept(s, s->receivers.head, now)) {
        timer_arm(s);
        return;
    }
    // A parked request's connection is quiet while its answer is made.
    if (which == stage::idle && s->parked) {
        s->active_ms = now;
        timer_arm(s);
        return;
    }
    if (which != stage::idle) {
        static const char* const names[] = {"idle", "header", "body", "write"};
        dlna_printf("[HTTP:%u] %s timeout\n", s->id, names[static_cast<int>(which)]);
        http_session_raise(s, nullptr, HTTP_EVENT_ERROR);
        return;
    }
    s->active_ms = now;
    http_session_raise(s, nullptr, HTTP_EVENT_TIMEOUT);
    // An owner that keeps the connection is asked again a timeout later.
    if (!s->cancelled) timer_arm(s);
}

void delayed_close_callback(void* arg) {
    auto* s = static_cast<http_session*>(arg);
    http_session_guard guard(s);
    s->delayed_close_entry.fired();
    if (http_receiver* r = s->receivers.head) {
        http_session_raise(s, r, HTTP_EVENT_COMPLETE);
        if (s->cancelled) return;
        http_receiver_cancel(s, r);
    }
    http_session_raise(s, nullptr, HTTP_EVENT_CLOSED);
}

void receiver_kind_clean(http_receiver* r) {
    if (r->xml_counted && r->session->master) r->session->master->xml_bytes -= r->xml_counted;
    r->xml_counted = 0;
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

// A closed connection's socket after its last answer byte: the sending
// side is shut down, so the peer reads the end of the answer, and what the
// peer still sends is read and dropped until it closes too, or for
// HTTP_LINGER_MS at most. Closing with unread input would reset the
// connection and could destroy answer bytes the peer has not read yet.
void linger_callback(int32_t fd, void* arg);
void linger_timeout(void* arg);

void linger_end(http_linger* l) {
    l->master->lingering.remove(l);
    l->read.cancel(l->progress);
    l->timer.cancel(l->progress);
    event_close_fd(l->progress, l->socket);
    xfree(MEM_HTTP_SESSION, l);
}

void linger_callback(int32_t, void* arg) {
    auto* l = static_cast<http_linger*>(arg);
    l->read.fired();
    char sink[4096];
    for (;;) {
        int32_t n = dlnaTCPReadPeer(l->socket, sink, sizeof sink);
        if (n == DLNA_NET_WOULDBLOCK) break;
        if (n <= 0 || (l->drained += (uint32_t)n) > HTTP_LINGER_BYTES) {
            linger_end(l);
            return;
        }
    }
    if (!l->read.arm_read(l->progress, linger_callback, l, l->socket)) linger_end(l);
}

void linger_timeout(void* arg) {
    auto* l = static_cast<http_linger*>(arg);
    l->timer.fired();
    linger_end(l);
}

// Closes a connection's socket: a server connection gracefully, unless
// HTTP_LINGER_MAX sockets already linger (a peer that never closes must not
// hold descriptors without bound). The connection's pending read, if any,
// becomes the lingering socket's, so that the loop's watch of the socket
// goes on unchanged.
void socket_close(http_session* s) {
    http_master* m = s->master;
    if (http_session_hand_over(s, nullptr, 0)) return;
    bool linger = !is_client(s) && m->lingering.count + dlnaTCPCloserCountPeer(m->closer) < HTTP_LINGER_MAX;
    auto* l =
        linger ? static_cast<http_linger*>(xcalloc(MEM_HTTP_SESSION, sizeof(http_linger), __LINE__, __FILE__))
               : nullptr;
    if (!l || dlnaTCPShutdownPeer(s->socket) != 0) {
        xfree(MEM_HTTP_SESSION, l);
        s->reader.read_entry.cancel(s->progress);
        event_close_fd(s->progress, s->socket);
        return;
    }
    l->master = m;
    l->progress = s->progress;
    l->socket = s->socket;
    m->lingering.append(l);
    dlna_timeval limit{HTTP_LINGER_MS / 1000, (HTTP_LINGER_MS % 1000) * 1000};
    bool reading = s->reader.read_entry.hand_over(l->progress, l->read, linger_callback, l) ||
                   l->read.arm_read(l->progress, linger_callback, l, l->socket);
    if (!reading || !l->timer.arm_timer(l->progress, linger_timeout, l, limit)) linger_end(l);
}

dlna_tcp_closer* closer_of(http_master* m) {
    if (!m->closer && !m->closer_failed) {
        dlna_tcp_closer_limits limits{0, HTTP_LINGER_MAX, HTTP_LINGER_MS, HTTP_LINGER_BYTES,
                                      HTTP_SESSION_TIMEOUT * 1000};
        m->closer = dlnaTCPCloserAllocPeer(&limits);
        m->closer_failed = m->closer ? 0 : 1;
    }
    return m->closer;
}

// Accepted connections that may be closed to make room: a server
// connection with nothing queued and no request under way past its header
// block. Their age is how long they waited: since the last activity when
// idle, since the first byte of the header block otherwise.
bool evictable(const http_session* s, uint64_t* since) {
    if (!s->accepted || s->cancelled || s->senders.head || s->busy || s->parked) return false;
    const http_receiver* r = s->receivers.head;
    if (r && r->state != HTTP_RECEIVER_HEADERS) return false;
    *since = r && s->header_started ? s->stage_ms : s->active_ms;
    return true;
}

// Closes the connection that waited longest, among all accepted ones or
// those of one address; false when there is none to close.
bool evict_oldest(http_master* m, const dlna_inet_addr* only) {
    http_session* oldest = nullptr;
    uint64_t oldest_since = UINT64_MAX;
    bool oldest_idle = false;
    for (int32_t i = 0; i < m->sessions->count; i++) {
        auto* s = static_cast<http_session*>(vector_lookup_index(m->sessions, i));
        uint64_t since;
        if (!s || !evictable(s, &since)) continue;
        if (only && std::memcmp(&s->peer, only, sizeof *only) != 0) continue;
        // Idle connections go before those still sending a header block.
        bool idle = !s->receivers.head;
        if (oldest && (oldest_idle && !idle)) continue;
        if (oldest && oldest_idle == idle && since >= oldest_since) continue;
        oldest = s;
        oldest_since = since;
        oldest_idle = idle;
    }
    if (!oldest) return false;
    dlna_printf("[HTTP:%u] closed to make room for a new connection\n", oldest->id);
    http_session_guard guard(oldest);
    http_session_raise(oldest, nullptr, HTTP_EVENT_CLOSED);
    if (!oldest->cancelled) http_session_cancel(oldest);
    return true;
}

int32_t count_from(http_master* m, const dlna_inet_addr* peer) {
    int32_t n = 0;
    for (int32_t i = 0; i < m->sessions->count; i++) {
        auto* s = static_cast<http_session*>(vector_lookup_index(m->sessions, i));
        if (s && s->accepted && !s->cancelled && std::memcmp(&s->peer, peer, sizeof *peer) == 0) n++;
    }
    return n;
}

}  // namespace

http_session_guard::http_session_guard(http_session* session) : session_(session) { session_->busy++; }

http_session_guard::~http_session_guard() {
    if (--session_->busy == 0 && session_->cancelled) session_free(session_);
}

int32_t http_session_raise(http_session* session, http_receiver* receiver, int event) {
    if (session->cancelled || !session->event_callback) return -1;
    int32_t rc = session->event_callback(session, receiver, event);
    // An owner that ended the connection stops the work, whatever it returned.
    return session->cancelled ? -1 : rc;
}

void http_reader_release(http_session* session) {
    if (!session->senders.head && session->writer.frame) {
        xfree(MEM_HTTP_SESSION, session->writer.frame);
        session->writer.frame = nullptr;
    }
    if (!session->read_held || session->senders.count >= HTTP_SENDERS_MAX) return;
    session->read_held = 0;
    if (session->flags & HTTP_SESSION_PAUSED) return;
    reader_register(session);
    if (session->reader.pending) {
        session->resume_entry.arm_event(session->progress, resume_callback, session);
    }
}

char* http_writer_frame(http_writer* writer) {
    if (!writer->frame)
        writer->frame =
            static_cast<char*>(xmalloc(MEM_HTTP_SESSION, HTTP_WRITER_FRAME_SIZE, __LINE__, __FILE__));
    return writer->frame;
}

bool http_session_hand_over(http_session* session, const char* data, uint32_t length) {
    if (is_client(session) || session->socket < 0) return false;
    http_master* m = session->master;
    dlna_tcp_closer* closer = closer_of(m);
    // Room is checked first, so that a socket the closer cannot take stays
    // watched by the loop.
    if (!closer || m->lingering.count + dlnaTCPCloserCountPeer(closer) >= HTTP_LINGER_MAX) return false;
    uint32_t seconds = session->timeout ? session->timeout : HTTP_SESSION_TIMEOUT;
    // Everything that may fail comes before the loop lets go of the socket:
    // a refused hand-over leaves the connection as it was, still watched.
    dlna_tcp_hand_over* ready = dlnaTCPCloserReadyPeer(closer, data, length, seconds * 1000);
    if (!ready) return false;
    session->reader.read_entry.cancel(session->progress);
    session->writer.write_entry.cancel(session->progress);
    event_release_fd(session->progress, session->socket);
    dlnaTCPCloserGivePeer(closer, ready, session->socket);
    session->socket = -1;
    return true;
}

void http_session_timer_restart(http_session* session) {
    session->active_ms = now_ms();
    timer_arm(session);
}

void http_session_write_wait(http_session* session) { session->write_ms = now_ms(); }

void http_loops_set(uint32_t count) { g_loops = std::min(count, HTTP_LOOPS_MAX); }

uint32_t http_loops_wanted(void) {
    uint32_t count = g_loops;
    if (count) return count;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors < 1 ? 1 : std::min(static_cast<uint32_t>(processors), HTTP_LOOPS_MAX);
}

http_master* http_master_alloc(event_manager* progress, void* server) {
    DLNA_REQUIRE(progress);
    auto* m = static_cast<http_master*>(xcalloc(MEM_HTTP_MASTER, sizeof(http_master), __LINE__, __FILE__));
    if (!m) return nullptr;
    m->progress = progress;
    m->loops[0] = progress;
    m->loop_count = 1;
    // A loop that cannot be made leaves the master with fewer.
    for (uint32_t wanted = http_loops_wanted(); m->loop_count < wanted; m->loop_count++)
        if (!(m->loops[m->loop_count] = event_loop_alloc_sharing(progress))) break;
    m->server = server;
    int32_t descriptors = dlnaDescriptorLimitPeer();
    int32_t room =
        descriptors > 2 * HTTP_DESCRIPTOR_RESERVE ? descriptors - HTTP_DESCRIPTOR_RESERVE : descriptors / 2;
    m->accepted_max = std::min(HTTP_ACCEPTED_MAX, room);
    m->per_address_max = std::min(HTTP_PER_ADDRESS_MAX, m->accepted_max);
    m->sessions = vector_init(8);
    if (!m->sessions) {
        for (uint32_t i = 1; i < m->loop_count; i++) dlnaProgressFreePeer(m->loops[i]);
        xfree(MEM_HTTP_MASTER, m);
        return nullptr;
    }
    return m;
}

void http_master_loops_stop(http_master* master) {
    DLNA_REQUIRE(master);
    for (uint32_t i = 1; i < master->loop_count; i++) dlnaProgressStopPeer(master->loops[i]);
}

void http_master_free(http_master* master) {
    DLNA_REQUIRE(master);
    http_master_loops_stop(master);
    for (int32_t i = 0; i < master->sessions->count; i++) {
        if (auto* s = static_cast<http_session*>(vector_lookup_index(master->sessions, i)))
            http_session_cancel(s);
    }
    while (master->lingering.head) linger_end(master->lingering.head);
    dlnaTCPCloserFreePeer(master->closer);
    // Their entries went with the connections.
    for (uint32_t i = 1; i < master->loop_count; i++) dlnaProgressFreePeer(master->loops[i]);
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
    http_parser_request_init(&s->reader.parser);
    http_writer_clean(&s->writer);
    s->event_callback = event_callback;
    s->header_callback = header_callback;
    s->arg = arg;
    s->timeout = HTTP_SESSION_TIMEOUT;
    return s;
}

void http_master_limits_set(http_master* master, int32_t accepted_max, int32_t per_address_max) {
    DLNA_REQUIRE(master && accepted_max > 0 && per_address_max > 0);
    master->accepted_max = accepted_max;
    master->per_address_max = per_address_max;
}

http_session* http_session_accept(http_master* master, int32_t socket, const dlna_inet_addr* peer,
                                  http_event_callback event_callback, void* arg,
                                  http_header_callback header_callback) {
    DLNA_REQUIRE(master && peer);
    if (count_from(master, peer) >= master->per_address_max && !evict_oldest(master, peer)) {
        dlna_printf("[HTTP] too many connections from %s\n", dlna_inet_ntoa(*peer));
        return nullptr;
    }
    if (master->accepted >= master->accepted_max && !evict_oldest(master, nullptr)) {
        dlna_printf("[HTTP] too many connections\n");
        return nullptr;
    }
    http_session* s = http_session_alloc(master, socket, event_callback, arg, header_callback);
    if (!s) return nullptr;
    s->accepted = 1;
    s->peer = *peer;
    master->accepted++;
    s->loop = loop_choose(master);
    s->progress = master->loops[s->loop];
    master->loop_sessions[s->loop]++;
    return s;
}

void http_session_cancel(http_session* session) {
    DLNA_REQUIRE(session);
    if (session->cancelled) return;
    // Held throughout: the pending read stays for the socket's close, and
    // its callback must not run before.
    progress_lock lock(session->progress);
    session->cancelled = 1;
    if (session->parked) {
        session->parked = 0;
        void (*left)(void*) = session->park_left;
        session->park_left = nullptr;
        if (left) left(session->park_arg);
    }
    session->delayed_close_entry.cancel(session->progress);
    session->timer_entry.cancel(session->progress);
    session->writer.write_entry.cancel(session->progress);
    session->writer.retry_entry.cancel(session->progress);
    session->resume_entry.cancel(session->progress);
    if (session->accepted) {
        session->master->accepted--;
        session->master->loop_sessions[session->loop]--;
    }
    while (session->senders.head) http_sender_cancel(session, session->senders.head);
    while (session->receivers.head) http_receiver_cancel(session, session->receivers.head);
    http_session_kept_drop(session);
    vector_unset(session->master->sessions, (int32_t)session->id);
    if (session->ring) {
        http_ring_buffer_master_free(session->ring);
        session->ring = nullptr;
    }
    if (session->socket >= 0) {
        socket_close(session);
        session->socket = -1;
    }
    session->reader.read_entry.cancel(session->progress);
    http_message_clean(&session->reader.parser);
    http_writer_clean(&session->writer);
    xfree(MEM_HTTP_SESSION, session->reader.buffer);
    session->reader.buffer = nullptr;
    session->reader.data = nullptr;
    session->reader.pending = 0;
    xfree(MEM_HTTP_SESSION, session->writer.frame);
    session->writer.frame = nullptr;
    session->event_callback = nullptr;
    session->arg = nullptr;
    if (session->busy == 0) session_free(session);
}

void http_session_close(http_session* session) { http_session_cancel(session); }

int http_session_local_address(http_session* session, dlna_inet_addr* address, uint16_t* port) {
    DLNA_REQUIRE(session && address && port);
    if (!session->local_known) {
        if (dlnaTCPGetLocalAddrPortPeer(session->socket, &session->local, &session->local_port) != 0)
            return -1;
        session->local_known = 1;
    }
    *address = session->local;
    *port = session->local_port;
    return 0;
}

int32_t http_session_end_event(http_session* session, int event) {
    DLNA_REQUIRE(session);
    if (event == HTTP_EVENT_CLOSED) {
        http_session_close(session);
        return -1;
    }
    if (event == HTTP_EVENT_ERROR) {
        http_session_error(session);
        return -1;
    }
    return 0;
}

void http_session_error(http_session* session) {
    DLNA_REQUIRE(session);
    dlna_printf("[HTTP:%u] Session error\n", session->id);
    http_session_cancel(session);
}

void http_session_park(http_session* session, void (*left)(void* arg), void* arg) {
    DLNA_REQUIRE(session && !session->parked && !session->cancelled);
    session->parked = 1;
    session->park_left = left;
    session->park_arg = arg;
}

void http_session_unpark(http_session* session) {
    DLNA_REQUIRE(session);
    progress_lock lock(session->progress);
    if (!session->parked || session->cancelled) return;
    session->parked = 0;
    session->park_left = nullptr;
    session->park_arg = nullptr;
    if (session->flags & HTTP_SESSION_PAUSED) return;
    http_session_timer_restart(session);
    reader_register(session);
    // Requests that came while it waited are in the buffer already.
    if (session->reader.pending) session->resume_entry.arm_event(session->progress, resume_callback, session);
}

void http_session_pause(http_session* session) {
    DLNA_REQUIRE(session);
    session->flags |= HTTP_SESSION_PAUSED;
    session->timer_entry.cancel(session->progress);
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
    session->delayed_close_entry.arm_event(session->progress, delayed_close_callback, session);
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

void http_receiver_start_with(http_session* session, const char* bytes, uint32_t length) {
    DLNA_REQUIRE(session && !session->reader.read_entry.pending() && (bytes || !length) &&
                 length <= HTTP_READER_INITIAL);
    // A connection of another loop starts there: its first request is read
    // and answered by that loop's worker.
    if (session->progress != session->master->progress && !event_on_worker(session->progress)) {
        start_elsewhere(session, bytes, length);
        return;
    }
    if (!length) {
        reader_read(session, false);
        return;
    }
    http_session_guard guard(session);
    http_session_timer_restart(session);
    http_reader* rd = &session->reader;
    if (!reader_buffer_ready(rd)) {
        http_session_raise(session, nullptr, HTTP_EVENT_ERROR);
        return;
    }
    std::memcpy(rd->buffer + rd->pending, bytes, length);
    reader_take(session, length, false);
}

dlna_tcp_closer* http_master_closer(http_master* master) {
    DLNA_REQUIRE(master);
    return closer_of(master);
}

void http_session_local_set(http_session* session, const dlna_inet_addr* address, uint16_t port) {
    DLNA_REQUIRE(session && address);
    session->local = *address;
    session->local_port = port;
    session->local_known = 1;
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
    // The header block's deadline counts from its first byte.
    session->header_started = 0;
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
    receiver->title_stage = HTTP_TITLE_SEEKING;
    receiver->title_matched = 0;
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

namespace {

int io_result(int write, int32_t n, uint32_t* count) {
    if (n > 0) {
        *count = (uint32_t)n;
        return HTTP_IO_OK;
    }
    if (n == 0) return write ? HTTP_IO_AGAIN : HTTP_IO_CLOSED;
    return n == DLNA_NET_WOULDBLOCK ? HTTP_IO_AGAIN : HTTP_IO_ERROR;
}

}  // namespace

int http_io_func(int32_t socket, int write, void* buffer, uint32_t length, uint32_t* count) {
    DLNA_REQUIRE(buffer && count);
    *count = 0;
    if (length == 0) return HTTP_IO_AGAIN;
    return io_result(
        write, write ? dlnaTCPWritePeer(socket, buffer, length) : dlnaTCPReadPeer(socket, buffer, length),
        count);
}

int http_io_write_more(int32_t socket, const void* buffer, uint32_t length, uint32_t* count) {
    DLNA_REQUIRE(buffer && count);
    *count = 0;
    if (length == 0) return HTTP_IO_AGAIN;
    return io_result(1, dlnaTCPWriteMorePeer(socket, buffer, length), count);
}
