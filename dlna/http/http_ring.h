// Ring buffers between a stream-mode connection's reader and its consumer:
// a queue of fixed 128 KiB segments drawn from a small preallocated pool.
// The amount held decides whether the connection keeps reading its socket.
#pragma once

#include <cstdint>

constexpr uint32_t HTTP_RING_SEGMENT_SIZE = 131072;
constexpr int32_t HTTP_RING_LIMIT = 0xA0400;  // initial high-water mark
constexpr int32_t HTTP_RING_POOL_SIZE = HTTP_RING_LIMIT / (int32_t)HTTP_RING_SEGMENT_SIZE + 6;

struct http_ring_segment {
    http_ring_segment* next;
    http_ring_segment* prev;
    uint8_t bytes[HTTP_RING_SEGMENT_SIZE];
    uint32_t read_offset;
    uint32_t write_offset;
    uint32_t in_use;  // pool segments only
};

struct http_ring_buffer_master {
    http_ring_segment* head;  // oldest segment
    http_ring_segment* tail;
    uint32_t count;    // segments queued
    int32_t segments;  // segments queued; decides the end-of-data test
    int32_t buffered;  // bytes held in all segments
    int32_t limit;     // keep reading the socket while buffered is below it
    int32_t pool_size;
    http_ring_segment* pool[HTTP_RING_POOL_SIZE];
};

http_ring_buffer_master* http_ring_buffer_master_alloc();
void http_ring_buffer_master_free(http_ring_buffer_master* master);
// 0, or -1 when no segment can be had (the bytes written so far stay).
int http_ring_buffer_write(http_ring_buffer_master* master, const void* bytes, uint32_t length);
// Copies up to length bytes of the oldest data and returns the count. With
// at_end (no more bytes will come), *drained becomes 1 once the queue is empty.
int32_t http_ring_buffer_read(http_ring_buffer_master* master, void* out, uint32_t length, int at_end,
                              int* drained);

http_ring_segment* http_ring_get_buffer(http_ring_buffer_master* master);
void http_ring_free_buffer(http_ring_buffer_master* master, http_ring_segment* segment);
