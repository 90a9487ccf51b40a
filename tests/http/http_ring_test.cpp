/*
 * Exercises the segmented byte queue behind an http_ring_buffer_master: patterned data is written,
 * read back in pieces of other sizes and compared. A ring_ptr owns the master in each test and
 * frees it together with whatever is still queued. Besides the bytes, the tests watch the segment
 * count and the in_use marks of the pool, so a segment that is not handed back shows up as a wrong
 * number.
 */
#include "dlna/http/http_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct ring_deleter {
    void operator()(http_ring_buffer_master* m) const { http_ring_buffer_master_free(m); }
};
using ring_ptr = std::unique_ptr<http_ring_buffer_master, ring_deleter>;

std::vector<uint8_t> pattern(size_t n, uint32_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)((i * 131 + seed) >> 3);
    return v;
}

int pool_in_use(const http_ring_buffer_master* m) {
    int n = 0;
    for (int32_t i = 0; i < m->pool_size; i++) n += m->pool[i]->in_use ? 1 : 0;
    return n;
}

TEST(HttpRing, WriteFillsSegmentsAndReadReturnsThemToThePool) {
    ring_ptr m(http_ring_buffer_master_alloc());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->limit, 656384);
    EXPECT_EQ(m->pool_size, 11);

    auto in = pattern(300000);
    ASSERT_EQ(http_ring_buffer_write(m.get(), in.data(), (uint32_t)in.size()), 0);
    EXPECT_EQ(m->buffered, 300000);
    EXPECT_EQ(m->segments, 3);
    // 300000 bytes fill two segments of 131072 and leave 300000 - 262144 = 37856 in the third.
    EXPECT_EQ(m->head->write_offset, 131072u);
    EXPECT_EQ(m->head->next->write_offset, 131072u);
    EXPECT_EQ(m->tail->write_offset, 37856u);
    EXPECT_EQ(pool_in_use(m.get()), 3);

    std::vector<uint8_t> out(300000);
    int drained = 0;
    EXPECT_EQ(http_ring_buffer_read(m.get(), out.data(), 200000, 0, &drained), 200000);
    EXPECT_EQ(m->buffered, 100000);
    // Reading 200000 bytes uses up the first segment (131072) and 68928 bytes of the second. The
    // first returns to the pool, while the second stays queued for its unread rest.
    EXPECT_EQ(m->segments, 2);
    EXPECT_EQ(pool_in_use(m.get()), 2);
    EXPECT_EQ(drained, 0);

    // Asking for more than is held without at_end stops at what there is.
    EXPECT_EQ(http_ring_buffer_read(m.get(), out.data() + 200000, 150000, 0, &drained), 100000);
    EXPECT_EQ(drained, 0);
    EXPECT_EQ(out, in);
    EXPECT_EQ(m->buffered, 0);
    EXPECT_EQ(pool_in_use(m.get()), 0);
}

TEST(HttpRing, SegmentsBeyondThePoolAreAllocatedAndFreed) {
    ring_ptr m(http_ring_buffer_master_alloc());
    ASSERT_TRUE(m);
    auto in = pattern(14 * 131072 + 5, 7);
    // Written in odd pieces so that segment boundaries fall inside writes.
    size_t off = 0;
    while (off < in.size()) {
        uint32_t n = (uint32_t)std::min<size_t>(99991, in.size() - off);
        ASSERT_EQ(http_ring_buffer_write(m.get(), in.data() + off, n), 0);
        off += n;
    }
    // 14 full segments and 5 more bytes need 15 segments. The pool supplies 11, so the other 4
    // come from outside it.
    EXPECT_EQ(m->segments, 15);
    EXPECT_EQ(pool_in_use(m.get()), 11);

    std::vector<uint8_t> out(in.size());
    int drained = 0;
    size_t got = 0;
    while (got < out.size()) {
        int32_t n = http_ring_buffer_read(m.get(), out.data() + got, 77777, 1, &drained);
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    EXPECT_EQ(out, in);
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(m->segments, 0);
    EXPECT_EQ(pool_in_use(m.get()), 0);
}

TEST(HttpRing, ReadAtEndReturnsTheRestAndReportsDrained) {
    ring_ptr m(http_ring_buffer_master_alloc());
    ASSERT_TRUE(m);
    ASSERT_EQ(http_ring_buffer_write(m.get(), "0123456789", 10), 0);
    char out[100];
    int drained = 0;
    EXPECT_EQ(http_ring_buffer_read(m.get(), out, sizeof out, 1, &drained), 10);
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    // Cleared so that the second read has to set it again: an empty ring read with at_end yields 0
    // bytes and still reports drained.
    drained = 0;
    EXPECT_EQ(http_ring_buffer_read(m.get(), out, sizeof out, 1, &drained), 0);
    EXPECT_EQ(drained, 1);
}

TEST(HttpRing, FreeReleasesQueuedSegments) {
    ring_ptr m(http_ring_buffer_master_alloc());
    ASSERT_TRUE(m);
    auto in = pattern(13 * 131072);
    ASSERT_EQ(http_ring_buffer_write(m.get(), in.data(), (uint32_t)in.size()), 0);
    // 13 segments against a pool of 11 leave two queued that freeing the pool alone would not
    // reach.
    EXPECT_EQ(m->segments, 13);
    // The sanitizer build reports a leak if freeing forgets the extra segments.
}

}  // namespace
