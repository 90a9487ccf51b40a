/*
 * Moves bytes from a producer to a consumer through a linked list of segments: writes fill the
 * tail and append another segment when it is full, reads drain the head and release it once it is
 * used up. When the whole pool is in use, further segments come from the heap, and both kinds go
 * back through the same free function. Nothing here takes a lock, so calls on one master must not
 * overlap.
 */
#include "dlna/http/http_ring.h"

#include <algorithm>
#include <cstring>

#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

// Leaves in_use and the old bytes alone; only data between the two offsets counts as content.
void reset_segment(http_ring_segment* s) {
    s->next = nullptr;
    s->prev = nullptr;
    s->read_offset = 0;
    s->write_offset = 0;
}

void append_segment(http_ring_buffer_master* m, http_ring_segment* s) {
    s->prev = m->tail;
    if (m->tail)
        m->tail->next = s;
    else
        m->head = s;
    m->tail = s;
    m->count++;
    m->segments++;
}

// The queue must not be empty. The caller owns the returned segment and has to release it.
http_ring_segment* pop_head(http_ring_buffer_master* m) {
    http_ring_segment* s = m->head;
    m->head = s->next;
    if (m->head)
        m->head->prev = nullptr;
    else
        m->tail = nullptr;
    m->count--;
    m->segments--;
    return s;
}

bool in_pool(const http_ring_buffer_master* m, const http_ring_segment* s) {
    return std::find(m->pool, m->pool + m->pool_size, s) != m->pool + m->pool_size;
}

}  // namespace

http_ring_buffer_master* http_ring_buffer_master_alloc() {
    auto* m = static_cast<http_ring_buffer_master*>(
        xcalloc(MEM_RING_MASTER, sizeof(http_ring_buffer_master), __LINE__, __FILE__));
    if (!m) return nullptr;
    m->limit = HTTP_RING_LIMIT;
    // Set before the loop because the free function, also called on a failed allocation, walks
    // this many slots.
    m->pool_size = HTTP_RING_POOL_SIZE;
    for (int32_t i = 0; i < m->pool_size; i++) {
        m->pool[i] = static_cast<http_ring_segment*>(
            xcalloc(MEM_RING_SEGMENT, sizeof(http_ring_segment), __LINE__, __FILE__));
        if (!m->pool[i]) {
            http_ring_buffer_master_free(m);
            return nullptr;
        }
    }
    return m;
}

// Queued segments go first: releasing one touches its in_use field, which must not happen after
// the pool memory is freed.
void http_ring_buffer_master_free(http_ring_buffer_master* master) {
    DLNA_REQUIRE(master);
    while (master->head) http_ring_free_buffer(master, pop_head(master));
    for (int32_t i = 0; i < master->pool_size; i++) xfree(MEM_RING_SEGMENT, master->pool[i]);
    xfree(MEM_RING_MASTER, master);
}

http_ring_segment* http_ring_get_buffer(http_ring_buffer_master* master) {
    DLNA_REQUIRE(master);
    for (int32_t i = 0; i < master->pool_size; i++) {
        http_ring_segment* s = master->pool[i];
        if (s && !s->in_use) {
            s->in_use = 1;
            reset_segment(s);
            return s;
        }
    }
    auto* s = static_cast<http_ring_segment*>(
        xmalloc(MEM_RING_SEGMENT, sizeof(http_ring_segment), __LINE__, __FILE__));
    if (!s) return nullptr;
    reset_segment(s);
    // A heap segment never counts as in use; its address, not this flag, tells it from a pool
    // segment.
    s->in_use = 0;
    return s;
}

void http_ring_free_buffer(http_ring_buffer_master* master, http_ring_segment* segment) {
    DLNA_REQUIRE(master && segment);
    if (in_pool(master, segment)) {
        DLNA_REQUIRE(segment->in_use);
        segment->in_use = 0;
        return;
    }
    xfree(MEM_RING_SEGMENT, segment);
}

int http_ring_buffer_write(http_ring_buffer_master* master, const void* bytes, uint32_t length) {
    DLNA_REQUIRE(master && (bytes || !length));
    const auto* src = static_cast<const uint8_t*>(bytes);
    uint32_t stored = 0;
    int result = 0;
    while (stored < length) {
        http_ring_segment* t = master->tail;
        if (!t || t->write_offset == HTTP_RING_SEGMENT_SIZE) {
            t = http_ring_get_buffer(master);
            if (!t) {
                result = -1;
                break;
            }
            append_segment(master, t);
        }
        // Writing 200000 bytes to an empty queue puts 131072 in the first segment and 68928 in a
        // second.
        uint32_t n = std::min(length - stored, HTTP_RING_SEGMENT_SIZE - t->write_offset);
        std::memcpy(t->bytes + t->write_offset, src + stored, n);
        t->write_offset += n;
        stored += n;
    }
    // Count what was stored, so a failed write leaves the amount held true.
    master->buffered += (int32_t)stored;
    return result;
}

int32_t http_ring_buffer_read(http_ring_buffer_master* master, void* out, uint32_t length, int at_end,
                              int* drained) {
    DLNA_REQUIRE(master && (out || !length));
    auto* dst = static_cast<uint8_t*>(out);
    uint32_t copied = 0;
    while (copied < length) {
        if (http_ring_segment* h = master->head) {
            uint32_t n = std::min(length - copied, h->write_offset - h->read_offset);
            std::memcpy(dst + copied, h->bytes + h->read_offset, n);
            h->read_offset += n;
            copied += n;
            master->buffered -= (int32_t)n;
            // Released even if not yet filled, so a queued segment always has unread bytes and
            // each pass makes progress.
            if (h->read_offset == h->write_offset) http_ring_free_buffer(master, pop_head(master));
        }
        // Tested after the copy, so a read of exactly the last 100 bytes reports the end in the
        // same call. A zero-length read never gets here, and *drained is never cleared, so the
        // caller must initialise it.
        if (master->segments == 0) {
            if (at_end && drained) *drained = 1;
            break;
        }
    }
    return (int32_t)copied;
}
