#include "dlna/base/sbuf.h"

#include <cstdarg>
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

// The entity that stands for c in XML text, or null when c stands for itself.
const char* entity(char c) {
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return nullptr;
    }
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
    // Room for the whole escaped text up front, so that no later append can
    // fail and leave a truncated text behind.
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char* e = entity(text[i]);
        n += e ? std::strlen(e) : 1;
    }
    if (grow(b, n) != 0) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        const char* e = entity(text[i]);
        if (e) {
            size_t k = std::strlen(e);
            std::memcpy(b->buf + b->len, e, k);
            b->len += static_cast<uint32_t>(k);
        } else {
            b->buf[b->len++] = text[i];
        }
    }
    terminate(b);
    return 0;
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
