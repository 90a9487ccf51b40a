/*
 * Checks the allocation wrappers for zeroing, kept contents, size limits and forced failure, and
 * the byte operations for their results. Blocks are released through xfree with the same first
 * argument they were allocated with. The forced-failure counter and the log sink are shared by the
 * whole process, so the tests that set them also reset them.
 */
#include "peer/memory_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer/log_peer.h"

namespace {

TEST(MemoryPeer, CallocZeroesOneByteSize) {
    auto* p = static_cast<unsigned char*>(xmalloc(1, 24, __LINE__, __FILE__));
    ASSERT_NE(p, nullptr);
    // Dirties a block and frees it, so that if the allocator hands the same memory out again, a
    // missing clear shows up as 0xAB.
    std::memset(p, 0xAB, 24);
    xfree(1, p);
    p = static_cast<unsigned char*>(xcalloc(1, 24, __LINE__, __FILE__));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0) << i;
    xfree(1, p);
}

TEST(MemoryPeer, ReallocKeepsContents) {
    auto* p = static_cast<char*>(xmalloc(2, 4, __LINE__, __FILE__));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(xrealloc(2, p, 4096, __LINE__, __FILE__));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    xfree(2, p);
}

TEST(MemoryPeer, SizesBeyondSigned32BitFail) {
    EXPECT_EQ(dlna_memory_alloc(-1), nullptr);
    EXPECT_EQ(dlna_memory_zeroalloc(-1), nullptr);
    // 0x80000000 is one more than the largest signed 32-bit value, so it is the first size to be
    // refused.
    EXPECT_EQ(xmalloc(3, 0x80000000u, __LINE__, __FILE__), nullptr);
    EXPECT_EQ(xcalloc(3, 0xFFFFFFFFu, __LINE__, __FILE__), nullptr);
    void* p = xmalloc(3, 8, __LINE__, __FILE__);
    EXPECT_EQ(xrealloc(3, p, 0x80000000u, __LINE__, __FILE__), nullptr);
    xfree(3, p);  // a failed resize leaves the old block to its owner
}

void capture(int, const char*, const char* text, void* arg) {
    static_cast<std::vector<std::string>*>(arg)->push_back(text);
}

TEST(MemoryPeer, StrdupCopiesAndNullGivesNullSilently) {
    std::vector<std::string> lines;
    dlna_log_set_sink(capture, &lines);
    EXPECT_EQ(xstrdup(4, nullptr, __LINE__, __FILE__), nullptr);
    // Must log nothing either, since the sink is expected to stay empty.
    xmemory_show();
    dlna_log_set_sink(nullptr, nullptr);
    EXPECT_TRUE(lines.empty());

    const char text[] = "friendly name";
    char* copy = xstrdup(4, text, __LINE__, __FILE__);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    xfree(4, copy);
}

TEST(MemoryPeer, ByteOperationsReturnDestination) {
    char buf[8] = "abcdefg";
    // Shifts "abcd" one place right over itself. Copying forwards byte by byte would smear the
    // first 'a' across the range.
    EXPECT_EQ(dlna_memmove(buf + 1, buf, 4), buf + 1);  // overlapping
    EXPECT_STREQ(buf, "aabcdfg");
    EXPECT_EQ(dlna_memcpy(buf, "xy", 2), buf);
    EXPECT_EQ(dlna_memset(buf + 6, 'z', 1), buf + 6);
    EXPECT_STREQ(buf, "xybcdfz");
    // The strings differ first at index 2, so comparing two bytes finds them equal and three does
    // not.
    EXPECT_EQ(dlna_memcmp("abc", "abd", 2), 0);
    EXPECT_LT(dlna_memcmp("abc", "abd", 3), 0);
}

TEST(MemoryPeer, FailAfterRefusesAllocationsUntilReset) {
    // Two allocations succeed, then xmalloc, xrealloc and xstrdup are all refused. The refused
    // resize leaves block a valid, which is why it can be resized again after the reset.
    dlna_memory_fail_after(2);
    void* a = xmalloc(5, 8, __LINE__, __FILE__);
    void* b = xcalloc(5, 8, __LINE__, __FILE__);
    EXPECT_EQ(xmalloc(5, 8, __LINE__, __FILE__), nullptr);
    EXPECT_EQ(xrealloc(5, a, 64, __LINE__, __FILE__), nullptr);
    EXPECT_EQ(xstrdup(5, "x", __LINE__, __FILE__), nullptr);
    // Lifts the limit; left in place, it would make allocations in later tests fail.
    dlna_memory_fail_after(-1);
    a = xrealloc(5, a, 64, __LINE__, __FILE__);
    EXPECT_NE(a, nullptr);
    xfree(5, a);
    xfree(5, b);
}

}  // namespace
