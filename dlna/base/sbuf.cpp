#include "dlna/base/sbuf.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

constexpr uint32_t first_size = 512;
// Storage sizes stay below 2^31 bytes.
constexpr uint64_t size_limit = uint64_t{1} << 31;

// Adopted storage may be full to its last byte; the next growth makes room
// for the terminator.
void terminate(sbuf* b) {
    if (b->len < b->size) b->buf[b->len] = '\0';
}

// Room for extra bytes behind the text.
int grow(sbuf* b, uint64_t extra) {
    uint64_t n = b->len + extra;
    if (n >= size_limit) return -1;
    return sbuf_ensure(b, static_cast<uint32_t>(n));
}

// The length of a text, or false when no buffer can hold it.
bool text_length(const char* text, uint32_t* n) {
    size_t len = std::strlen(text);
    *n = static_cast<uint32_t>(len);
    return len < size_limit;
}

// What each byte becomes in XML text: itself, an entity, or (for the bytes
// a caller names) a decimal character reference "&#n;". Every output is at
// most 8 bytes and is stored padded to 8, so the copy loop moves 8 bytes
// and advances by the length, without a branch per byte: escaping runs over
// every DIDL-Lite document twice on its way out.
struct escape_table {
    char text[256][8];
    uint8_t length[256];
};

constexpr void set_text(escape_table& t, unsigned char c, const char* text) {
    uint8_t n = 0;
    for (; text[n]; ++n) t.text[c][n] = text[n];
    t.length[c] = n;
}

constexpr escape_table make_entities() {
    escape_table t{};
    for (int c = 0; c < 256; ++c) {
        t.text[c][0] = static_cast<char>(c);
        t.length[c] = 1;
    }
    set_text(t, '"', "&quot;");
    set_text(t, '&', "&amp;");
    set_text(t, '\'', "&apos;");
    set_text(t, '<', "&lt;");
    set_text(t, '>', "&gt;");
    return t;
}

constexpr escape_table ENTITIES = make_entities();

void set_ref(escape_table& t, unsigned char c) {
    char text[8] = {'&', '#'};
    int n = 2;
    if (c >= 100) text[n++] = static_cast<char>('0' + c / 100);
    if (c >= 10) text[n++] = static_cast<char>('0' + c / 10 % 10);
    text[n++] = static_cast<char>('0' + c % 10);
    text[n++] = ';';
    text[n] = '\0';
    set_text(t, c, text);
}

// Input bytes escaped per step; the room for a step's worst case is made
// first, so an append never runs past the storage.
constexpr uint32_t ESCAPE_STEP = 4096;
constexpr uint32_t ESCAPE_MAX = 8;

// On failure the buffer is left as it was: no truncated text behind.
int escape(sbuf* b, const unsigned char* p, uint32_t count, const escape_table& t) {
    uint32_t start = b->len;
    const unsigned char* end = p + count;
    while (p < end) {
        uint32_t step = static_cast<uint32_t>(std::min<ptrdiff_t>(end - p, ESCAPE_STEP));
        if (grow(b, uint64_t{step} * ESCAPE_MAX) != 0) {
            b->len = start;
            terminate(b);
            return -1;
        }
        char* out = b->buf + b->len;
        const unsigned char* stop = p + step;
        auto put = [&](unsigned char c) {
            std::memcpy(out, t.text[c], ESCAPE_MAX);
            out += t.length[c];
        };
        for (; stop - p >= 4; p += 4) {
            put(p[0]);
            put(p[1]);
            put(p[2]);
            put(p[3]);
        }
        for (; p < stop; ++p) put(*p);
        b->len = static_cast<uint32_t>(out - b->buf);
    }
    terminate(b);
    return 0;
}

}  // namespace

sbuf* sbuf_alloc() { return static_cast<sbuf*>(xcalloc(MEM_SBUF, sizeof(sbuf), __LINE__, __FILE__)); }

void sbuf_free(sbuf* b) {
    DLNA_REQUIRE(b);
    sbuf_free_buffer(b);
    xfree(MEM_SBUF, b);
}

void sbuf_init(sbuf* b) {
    DLNA_REQUIRE(b);
    *b = {nullptr, 0, 0};
}

void sbuf_free_buffer(sbuf* b) {
    DLNA_REQUIRE(b);
    xfree(MEM_SBUF, b->buf);
    *b = {nullptr, 0, 0};
}

void sbuf_reset(sbuf* b) {
    DLNA_REQUIRE(b);
    b->len = 0;
    if (b->buf) terminate(b);
}

int sbuf_ensure(sbuf* b, uint32_t n) {
    DLNA_REQUIRE(b);
    uint64_t need = uint64_t{n} + 1;
    if (need <= b->size) return 0;
    uint64_t size = b->size ? b->size : first_size;
    while (size < need) size *= 2;
    if (size >= size_limit) return -1;
    void* p = b->buf ? xrealloc(MEM_SBUF, b->buf, static_cast<uint32_t>(size), __LINE__, __FILE__)
                     : xmalloc(MEM_SBUF, static_cast<uint32_t>(size), __LINE__, __FILE__);
    if (!p) return -1;
    b->buf = static_cast<char*>(p);
    b->size = static_cast<uint32_t>(size);
    return 0;
}

int sbuf_add(sbuf* b, const void* bytes, uint32_t count) {
    DLNA_REQUIRE(b && (bytes || count == 0));
    if (grow(b, count) != 0) return -1;
    if (count) std::memcpy(b->buf + b->len, bytes, count);
    b->len += count;
    terminate(b);
    return 0;
}

int sbuf_add_str(sbuf* b, const char* text) {
    DLNA_REQUIRE(b && text);
    uint32_t n;
    return text_length(text, &n) ? sbuf_add(b, text, n) : -1;
}

int sbuf_add_char(sbuf* b, char c) { return sbuf_add(b, &c, 1); }

int sbuf_add_num(sbuf* b, int32_t value) {
    DLNA_REQUIRE(b);
    char scratch[20];
    int n = std::snprintf(scratch, sizeof scratch, "%d", value);
    return sbuf_add(b, scratch, static_cast<uint32_t>(n));
}

int sbuf_add_num64(sbuf* b, const dlna_uint64* value) {
    DLNA_REQUIRE(b && value);
    char scratch[20];
    if (dlna_uint64_to_str(scratch, sizeof scratch, value) != 0) return -1;
    return sbuf_add_str(b, scratch);
}

int sbuf_add_escape(sbuf* b, const char* text) {
    DLNA_REQUIRE(b && text);
    uint32_t n;
    return text_length(text, &n) ? sbuf_add_escape_n(b, text, n) : -1;
}

int sbuf_add_escape_n(sbuf* b, const char* text, uint32_t count) {
    DLNA_REQUIRE(b && (text || count == 0));
    return escape(b, reinterpret_cast<const unsigned char*>(text), count, ENTITIES);
}

int sbuf_add_escape_refs(sbuf* b, const char* text, uint32_t count, const char* as_refs) {
    DLNA_REQUIRE(b && (text || count == 0) && as_refs);
    if (!as_refs[0]) return sbuf_add_escape_n(b, text, count);
    escape_table t = ENTITIES;
    for (const char* r = as_refs; *r; ++r) set_ref(t, static_cast<unsigned char>(*r));
    return escape(b, reinterpret_cast<const unsigned char*>(text), count, t);
}

int sbuf_printf(sbuf* b, const char* format, ...) {
    DLNA_REQUIRE(b && format);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    int result = -1;
    if (n >= 0 && grow(b, static_cast<uint32_t>(n)) == 0) {
        std::vsnprintf(b->buf + b->len, static_cast<size_t>(n) + 1, format, again);
        b->len += static_cast<uint32_t>(n);
        result = 0;
    }
    va_end(again);
    return result;
}

int sbuf_insert(sbuf* b, const void* bytes, uint32_t count, uint32_t position) {
    DLNA_REQUIRE(b && (bytes || count == 0));
    if (position > b->len) return -2;
    if (grow(b, count) != 0) return -1;
    std::memmove(b->buf + position + count, b->buf + position, b->len - position);
    if (count) std::memcpy(b->buf + position, bytes, count);
    b->len += count;
    terminate(b);
    return 0;
}

int sbuf_assign(sbuf* b, const void* bytes, uint32_t count) {
    DLNA_REQUIRE(b);
    if (!bytes) {
        sbuf_free_buffer(b);
        return 0;
    }
    int r = sbuf_ensure(b, count);
    if (r != 0) return r;
    // The new text may be a part of the old one.
    std::memmove(b->buf, bytes, count);
    b->len = count;
    terminate(b);
    return 0;
}

int sbuf_assign_str(sbuf* b, const char* text) {
    DLNA_REQUIRE(b && text);
    uint32_t n;
    return text_length(text, &n) ? sbuf_assign(b, text, n) : -1;
}

void sbuf_delete(sbuf* b, uint32_t position, uint32_t count) {
    DLNA_REQUIRE(b);
    if (b->len == 0 || position > b->len) return;
    if (uint64_t{position} + count <= b->len) {
        std::memmove(b->buf + position, b->buf + position + count, b->len - position - count);
        b->len -= count;
    } else {
        b->len = position;
    }
    terminate(b);
}

char* sbuf_detach(sbuf* b) {
    DLNA_REQUIRE(b);
    char* storage = b->buf;
    *b = {nullptr, 0, 0};
    return storage;
}

void sbuf_attach(sbuf* b, char* storage, uint32_t length) {
    DLNA_REQUIRE(b);
    xfree(MEM_SBUF, b->buf);
    *b = {storage, length, length};
}
