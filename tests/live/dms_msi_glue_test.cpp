// The live stream ring with a counting stand-in for the platform connection:
// where new readers start, slices cut from large writes, slow readers moved
// forward, the slices and the platform connection living exactly while a
// channel is open, and the channel limit.
#include "dlna/live/dms_msi_glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// Counts successful opens and closes; a nonzero open_result makes the next opens fail with that
// value.
struct fake_platform {
    int opens = 0;
    int closes = 0;
    int open_result = 0;
};
// Global because the callbacks below capture nothing and have no other way to reach their
// counters.
fake_platform g_fake;

const dms_msi_platform fake_ops = {
    [](uint32_t* handle, int32_t a, int32_t b, const char* name) {
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 1);
        EXPECT_STREQ(name, "MSI_EXT");
        // Leaves before counting and before setting the handle, so opens counts successes alone.
        if (g_fake.open_result != 0) return g_fake.open_result;
        ++g_fake.opens;
        *handle = 7;
        return 0;
    },
    [](uint32_t handle) {
        // The ring has to hand back the very handle that the open callback stored.
        EXPECT_EQ(handle, 7u);
        ++g_fake.closes;
        return 0;
    },
};

// Installs the fake platform and a log sink before a test opens its first channel, and remembers
// the channels opened through open() so that TearDown can close those a test leaves behind. This
// matters because the ring outlives the fixture: a channel left open would keep its slices and
// platform connection into the next test.
class MsiRing : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = fake_platform{};
        dms_msi_platform_set(&fake_ops);
        // The sink receives this fixture as its argument, so it has to be removed before the
        // fixture is destroyed.
        dlna_log_set_sink(
            [](int, const char*, const char* text, void* arg) {
                auto* self = static_cast<MsiRing*>(arg);
                std::lock_guard lock(self->log_lock);
                self->log.emplace_back(text);
            },
            this);
    }
    void TearDown() override {
        // Channels go first, while the fake platform is still installed to take the last close.
        // The loop calls the stream function directly, because close() would erase from the vector
        // being walked.
        for (void* ch : open_channels) dms_msi_stream_close(ch);
        dlna_log_set_sink(nullptr, nullptr);
        dms_msi_platform_set(nullptr);
    }

    void* open() {
        void* ch = nullptr;
        EXPECT_EQ(dms_msi_stream_open(&ch), 0);
        if (ch) open_channels.push_back(ch);
        return ch;
    }
    // ch has to come from open() and still be listed; erasing at end() would be undefined.
    void close(void* ch) {
        EXPECT_EQ(dms_msi_stream_close(ch), 0);
        open_channels.erase(std::find(open_channels.begin(), open_channels.end(), ch));
    }
    // n full slices; each slice's bytes hold its index in this run.
    void write_slices(int n) {
        std::vector<uint8_t> slice(DMS_MSI_SLICE_SIZE);
        for (int i = 0; i < n; ++i) {
            // The index is cut to one byte, so slice 280 is filled with 24.
            std::memset(slice.data(), i & 0xff, slice.size());
            ASSERT_EQ(dms_msi_buf_write(slice.data(), (uint32_t)slice.size()), 0);
        }
    }
    // Tests take this number before writing and count from it, so they do not depend on where the
    // numbering stands.
    uint32_t next_seq() {
        dms_msi_stats st{};
        dms_msi_stats_get(&st);
        return st.next_seq;
    }
    // Fetches and releases; the sequence number of the slice read, or -1.
    int64_t read_one(void* ch, uint32_t* length = nullptr) {
        const uint8_t* data = nullptr;
        uint32_t len = 0;
        // A failed fetch holds nothing, so there is nothing to release.
        if (dms_msi_buf_fetch(ch, &data, &len) != 0) return -1;
        if (length) *length = len;
        // Taken while the slice is still held. The wider type keeps -1 apart from all 32-bit
        // sequence numbers.
        int64_t seq = static_cast<dms_msi_channel*>(ch)->seq;
        EXPECT_EQ(dms_msi_buf_rel(ch), 0);
        return seq;
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(log_lock);
        return std::find(log.begin(), log.end(), text) != log.end();
    }
    // Despite the name, prefix may stand anywhere in the message. Both texts have to occur in the
    // same message, and an empty second one matches.
    bool logged_prefix(const std::string& prefix, const std::string& contains = "") {
        std::lock_guard lock(log_lock);
        for (const auto& l : log)
            if (l.find(prefix) != std::string::npos && l.find(contains) != std::string::npos) return true;
        return false;
    }

    std::vector<void*> open_channels;
    std::mutex log_lock;
    std::vector<std::string> log;
};

TEST_F(MsiRing, NewReaderStartsAtOldestSliceOrTwentyBeforeTheLiveEdge) {
    // The rows 95 and 96 enclose the switch. Up to 95 slices the reader starts with the oldest;
    // from 96 on it starts twenty back, at 96 - 20 = 76 or 300 - 20 = 280.
    struct {
        int slices;
        int expected_index;  // index of the first slice read, among those written
        const char* log;
    } cases[] = {
        {1, 0, "new connection read from head"},    {50, 0, "new connection read from head"},
        {95, 0, "new connection read from head"},   {96, 76, "new connection read from end"},
        {300, 280, "new connection read from end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slices);
        void* writer_side = open();  // keeps the ring while the reader comes and goes
        uint32_t first = next_seq();
        write_slices(c.slices);
        void* reader = open();
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(dms_msi_buf_fetch(reader, &data, &length), 0);
        EXPECT_EQ(static_cast<dms_msi_channel*>(reader)->seq, first + c.expected_index);
        EXPECT_EQ(length, DMS_MSI_SLICE_SIZE);
        EXPECT_EQ(data[0], c.expected_index & 0xff);
        EXPECT_TRUE(logged_prefix(c.log));
        EXPECT_EQ(dms_msi_buf_rel(reader), 0);
        // From there on the reader follows slice by slice up to the live edge.
        int64_t expected = first + c.expected_index + 1;
        // Ends at the first failed fetch. With 300 slices it reads 281 to 299, so the check after
        // it shows that the reader came to the live edge without a gap.
        for (int64_t seq; (seq = read_one(reader)) >= 0; ++expected) EXPECT_EQ(seq, expected);
        EXPECT_EQ(expected, first + c.slices);
        // With both channels closed the ring is given up, and the next row starts with an empty
        // one.
        close(reader);
        close(writer_side);
        // Otherwise a message from an earlier row could satisfy the next row's check.
        log.clear();
    }
}

TEST_F(MsiRing, LargeWriteIsCutIntoConsecutiveSlices) {
    void* ch = open();
    std::vector<uint8_t> bytes(40000);
    // i * 7 alone repeats every 256 bytes and would make the full slices identical. The second
    // term shifts the pattern by 65 or 66 from one slice to the next, so swapped slices are
    // noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(i * 7 + i / 251);
    uint32_t first = next_seq();
    ASSERT_EQ(dms_msi_buf_write(bytes.data(), (uint32_t)bytes.size()), 0);
    EXPECT_EQ(next_seq(), first + 3);
    std::vector<uint8_t> got;
    // 40000 = 2 * 16384 + 7232: the remainder gets a short slice of its own and is not held back
    // for the next write.
    const uint32_t expected_lengths[] = {16384, 16384, 7232};
    for (int i = 0; i < 3; ++i) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(dms_msi_buf_fetch(ch, &data, &length), 0);
        EXPECT_EQ(length, expected_lengths[i]);
        EXPECT_EQ(static_cast<dms_msi_channel*>(ch)->seq, first + i);
        // Copied before the release, since the slice may be reused once it is given back.
        got.insert(got.end(), data, data + length);
        EXPECT_EQ(dms_msi_buf_rel(ch), 0);
    }
    EXPECT_EQ(got, bytes);
    // A reader at the live edge gets nothing until the next write.
    EXPECT_EQ(read_one(ch), -1);
    // An empty fetch does not end the channel; the reader carries on with the next sequence
    // number.
    write_slices(1);
    EXPECT_EQ(read_one(ch), first + 3);
}

TEST_F(MsiRing, StalledReadersAreMovedForwardAndTheSliceBeingSentIsRecycledAfterwards) {
    void* sending = open();  // fetched a slice and is still sending it
    void* idle = open();     // released its slice and stopped reading
    write_slices(2);
    const uint8_t* held = nullptr;
    uint32_t held_length = 0;
    ASSERT_EQ(dms_msi_buf_fetch(sending, &held, &held_length), 0);
    // Noted now because the channel's number changes when the reader is moved forward; the log
    // check at the end needs the old one.
    uint32_t held_seq = static_cast<dms_msi_channel*>(sending)->seq;
    ASSERT_GE(read_one(idle), 0);
    std::vector<uint8_t> before(held, held + held_length);

    // Enough writes to go round the whole ring, so the writer comes to the slice that is still
    // held.
    write_slices(DMS_MSI_SLICES + 10);
    EXPECT_TRUE(logged("[DMS]disconnect the node being used"));
    // The slice being sent was not overwritten under its reader.
    EXPECT_EQ(std::vector<uint8_t>(held, held + held_length), before);
    dms_msi_stats st{};
    dms_msi_stats_get(&st);
    // The held slice has been taken out of both lists, so one is missing from the sum until its
    // reader releases it.
    EXPECT_EQ(st.data_count + st.free_count, (int32_t)DMS_MSI_SLICES - 1);

    EXPECT_EQ(dms_msi_buf_rel(sending), 0);
    EXPECT_TRUE(logged("[DMS]recycle memory slice"));
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.data_count + st.free_count, (int32_t)DMS_MSI_SLICES);

    // Both readers resume the edge distance back, counting the newest slice: with a distance of 20
    // and newest slice 299 that would be slice 280.
    uint32_t edge = next_seq() - 1;
    for (void* ch : {sending, idle}) {
        int64_t seq = read_one(ch);
        EXPECT_EQ(seq, edge - (DMS_MSI_EDGE_DISTANCE - 1));
    }
    EXPECT_TRUE(logged_prefix("]Skip 1[", "(" + std::to_string(held_seq) + "->"));
}

TEST_F(MsiRing, SlicesAndPlatformConnectionLiveWhileAChannelIsOpen) {
    dms_msi_stats st{};
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.enabled, 0);
    EXPECT_EQ(st.free_count + st.data_count, 0);
    EXPECT_EQ(dms_msi_buf_write("x", 1), -1);  // no ring: the piece is dropped

    void* a = open();
    void* b = open();
    // The second channel shares the connection that the first one opened.
    EXPECT_EQ(g_fake.opens, 1);
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.enabled, 1);
    EXPECT_EQ(st.pb_handle, 7u);
    EXPECT_EQ(st.free_count, (int32_t)DMS_MSI_SLICES);

    write_slices(3);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(dms_msi_buf_fetch(b, &data, &length), 0);
    close(a);
    EXPECT_EQ(g_fake.closes, 0);
    dms_msi_stats_get(&st);
    // The slice that b has fetched still counts as data, and closing a does not disturb it.
    EXPECT_EQ(st.data_count, 3);

    // The last close gives back the slice its reader still held.
    close(b);
    EXPECT_EQ(g_fake.closes, 1);
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.enabled, 0);
    EXPECT_EQ(st.pb_handle, 0u);
    EXPECT_EQ(st.free_count + st.data_count, 0);

    // The next client opens everything again.
    void* c = open();
    EXPECT_EQ(g_fake.opens, 2);
    // The ring is a fresh one: none of the three slices written earlier can be read.
    EXPECT_EQ(read_one(c), -1);
    EXPECT_TRUE(logged_prefix("no data to read"));
}

TEST_F(MsiRing, RingShortOfMemoryWorksWithTheSlicesItGot) {
    // Ten allocations succeed and the next fails. The open still counts as a success and the ring
    // is left with ten slices.
    dlna_memory_fail_after(10);
    void* ch = open();
    dlna_memory_fail_after(-1);
    dms_msi_stats st{};
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.free_count, 10);
    uint32_t first = next_seq();
    write_slices(25);
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.data_count, 10);
    // Writing goes on by reusing the oldest slices: of 25 written, those with index 15 to 24
    // remain.
    EXPECT_EQ(read_one(ch), first + 15);  // the oldest of the ten left
    close(ch);
}

TEST_F(MsiRing, FifthChannelAndFailedPlatformOpenAreRefused) {
    void* chans[4];
    for (auto& ch : chans) ch = open();
    void* fifth = nullptr;
    EXPECT_EQ(dms_msi_stream_open(&fifth), -1);
    EXPECT_EQ(fifth, nullptr);
    EXPECT_TRUE(logged("[DMS]No channel is available."));
    EXPECT_TRUE(logged("[DMS]live channels held: 4 of 4"));
    EXPECT_EQ(dms_msi_stream_open(nullptr), -1);

    int stranger = 0;
    EXPECT_EQ(dms_msi_stream_close(&stranger), -1);
    EXPECT_TRUE(logged("[DMS]invalid channel handle to close"));
    EXPECT_EQ(dms_msi_buf_fetch(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(dms_msi_buf_rel(nullptr), -1);
    EXPECT_EQ(dms_msi_buf_rel(chans[0]), -1);  // nothing fetched
    for (void* ch : chans) close(ch);

    // A platform that cannot be opened: the channel is given back each time.
    g_fake.open_result = -5;
    for (int i = 0; i < 5; ++i) {
        void* ch = nullptr;
        EXPECT_EQ(dms_msi_stream_open(&ch), -1);
    }
    EXPECT_TRUE(logged_prefix("msi init failed."));
    EXPECT_TRUE(logged_prefix("msi stream open faild"));
    dms_msi_stats st{};
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.free_count + st.data_count, 0);
    g_fake.open_result = 0;
    for (int i = 0; i < 4; ++i) open();
}

}  // namespace
