// The kept DIDL-Lite fragments: kept when offered twice, found only under
// their whole key and generation, bounded in bytes with the least recently
// used dropped first, and shared by requests on several threads.
#include "dlna/contents/contents_fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Distinct object addresses without objects: the store only compares them.
const contents* object(uintptr_t n) { return reinterpret_cast<const contents*>(n * 64); }

struct store {
    contents_fragments* f;
    explicit store(size_t bytes) : f(contents_fragments_alloc(bytes)) {}
    ~store() { contents_fragments_free(f); }
    // The kept text, or "-" when none is kept.
    std::string find(const contents_fragment_key& k, uint64_t generation) {
        sbuf b;
        sbuf_init(&b);
        int32_t r = contents_fragments_find(f, k, generation, &b);
        std::string out = r == 1 ? std::string(b.buf, b.len) : r == 0 ? "-" : "nomem";
        sbuf_free_buffer(&b);
        return out;
    }
    // Offered twice: kept.
    void keep(const contents_fragment_key& k, uint64_t generation, const std::string& text) {
        offer(k, generation, text);
        offer(k, generation, text);
    }
    void offer(const contents_fragment_key& k, uint64_t generation, const std::string& text) {
        contents_fragments_keep(f, k, generation, text.data(), text.size());
    }
};

}  // namespace

TEST(ContentsFragments, FoundOnlyUnderTheWholeKeyAndGeneration) {
    store s(1 << 20);
    ASSERT_TRUE(s.f);
    contents_fragment_key k{object(1), 0x7FFFFE4, 0x0200000A};
    s.offer(k, 5, "<item>a</item>");
    EXPECT_EQ(s.find(k, 5), "-");  // written once: not copied
    s.offer(k, 5, "<item>a</item>");
    EXPECT_EQ(s.find(k, 5), "<item>a</item>");
    struct {
        contents_fragment_key key;
        uint64_t generation;
    } misses[] = {
        {{object(2), k.flags, k.address}, 5},  // another object
        {{k.object, 0x4, k.address}, 5},       // another Filter
        {{k.object, k.flags, 0x0300000A}, 5},  // URLs of another address
        {k, 6},                                // the tree has changed
    };
    for (const auto& m : misses) EXPECT_EQ(s.find(m.key, m.generation), "-");
    // A newer generation drops what an older one kept, for good.
    EXPECT_EQ(s.find(k, 5), "-");
    s.keep(k, 6, "<item>b</item>");
    EXPECT_EQ(s.find(k, 6), "<item>b</item>");
    // Appended behind what the answer holds.
    sbuf b;
    sbuf_init(&b);
    sbuf_add_str(&b, "head");
    EXPECT_EQ(contents_fragments_find(s.f, k, 6, &b), 1);
    EXPECT_EQ(std::string(b.buf, b.len), "head<item>b</item>");
    sbuf_free_buffer(&b);
}

TEST(ContentsFragments, BoundedInBytesLeastRecentlyUsedFirst) {
    const size_t bound = 64 * 1024;
    store s(bound);
    ASSERT_TRUE(s.f);
    const std::string text(400, 'x');
    // Far more than fits; the first one is looked at after every keep.
    contents_fragment_key first{object(1), 1, 1};
    s.keep(first, 1, "first");
    for (uintptr_t n = 2; n < 2000; ++n) {
        s.keep({object(n), 1, 1}, 1, text + std::to_string(n));
        ASSERT_EQ(s.find(first, 1), "first") << n;
        ASSERT_LE(contents_fragments_bytes(s.f), bound);
    }
    EXPECT_GT(contents_fragments_bytes(s.f), bound / 2);
    EXPECT_EQ(s.find({object(2), 1, 1}, 1), "-");  // the oldest went
    EXPECT_EQ(s.find({object(1999), 1, 1}, 1), text + "1999");
    // A text larger than a part of the store is not kept.
    s.keep({object(5000), 1, 1}, 1, std::string(bound, 'y'));
    EXPECT_EQ(s.find({object(5000), 1, 1}, 1), "-");
}

TEST(ContentsFragments, SharedBySeveralThreads) {
    store s(256 * 1024);
    ASSERT_TRUE(s.f);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 3000; ++i) {
                contents_fragment_key k{object(static_cast<uintptr_t>(i % 300 + 1)), 1, 1};
                // Generations as rescans between requests would move them.
                uint64_t generation = static_cast<uint64_t>(i / 1000);
                std::string want = "<item>" + std::to_string(i % 300) + "@" + std::to_string(generation);
                std::string got = s.find(k, generation);
                if (got == "-")
                    s.offer(k, generation, want);
                else
                    EXPECT_EQ(got, want) << t;
            }
        });
    for (std::thread& t : threads) t.join();
}
