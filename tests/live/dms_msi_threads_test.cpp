// One writer thread against four reader threads on the live ring (run under
// ThreadSanitizer in CI): every slice a reader gets is whole and stays
// unchanged while it is being sent, each reader's slices come in order, and
// slow readers are moved forward instead of holding the writer back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "dlna/live/dms_msi_glue.h"
#include "peer/log_peer.h"

namespace {

const dms_msi_platform quiet_platform = {
    [](uint32_t* handle, int32_t, int32_t, const char*) {
        *handle = 1;
        return 0;
    },
    [](uint32_t) { return 0; },
};

// A slice's bytes are its piece number followed by a byte pattern of it.
void fill(uint8_t* bytes, uint32_t piece) {
    std::memcpy(bytes, &piece, sizeof piece);
    for (uint32_t i = sizeof piece; i < DMS_MSI_SLICE_SIZE; ++i) bytes[i] = (uint8_t)(piece * 31 + i);
}
bool whole(const uint8_t* bytes, uint32_t length) {
    if (length != DMS_MSI_SLICE_SIZE) return false;
    uint32_t piece;
    std::memcpy(&piece, bytes, sizeof piece);
    for (uint32_t i = sizeof piece; i < length; ++i)
        if (bytes[i] != (uint8_t)(piece * 31 + i)) return false;
    return true;
}

TEST(MsiThreads, OneWriterFourReaders) {
    dms_msi_platform_set(&quiet_platform);
    dlna_log_set_sink([](int, const char*, const char*, void*) {}, nullptr);
    void* channels[DMS_MSI_CHANNELS];
    for (auto& ch : channels) ASSERT_EQ(dms_msi_stream_open(&ch), 0);

    constexpr uint32_t pieces = 3000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<uint8_t> bytes(DMS_MSI_SLICE_SIZE);
        for (uint32_t p = 0; p < pieces; ++p) {
            fill(bytes.data(), p);
            EXPECT_EQ(dms_msi_buf_write(bytes.data(), DMS_MSI_SLICE_SIZE), 0);
            if (p % 64 == 0) std::this_thread::yield();
        }
        done = true;
    });
    struct result {
        uint32_t got = 0, broken = 0, backwards = 0;
        uint32_t last = 0;
    };
    std::vector<result> results(DMS_MSI_CHANNELS);
    std::vector<std::thread> readers;
    for (uint32_t r = 0; r < DMS_MSI_CHANNELS; ++r) {
        readers.emplace_back([&, r] {
            result& res = results[r];
            bool first = true;
            // Reader r "sends" each slice for r * 50 microseconds.
            for (;;) {
                const uint8_t* data = nullptr;
                uint32_t length = 0;
                bool written = done;  // read before the fetch: nothing more comes after it
                if (dms_msi_buf_fetch(channels[r], &data, &length) != 0) {
                    if (written) break;
                    std::this_thread::yield();
                    continue;
                }
                uint32_t piece;
                std::memcpy(&piece, data, sizeof piece);
                if (!whole(data, length)) ++res.broken;
                if (!first && piece <= res.last) ++res.backwards;
                if (r) std::this_thread::sleep_for(std::chrono::microseconds(50 * r));
                if (!whole(data, length)) ++res.broken;
                first = false;
                res.last = piece;
                ++res.got;
                EXPECT_EQ(dms_msi_buf_rel(channels[r]), 0);
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    for (uint32_t r = 0; r < DMS_MSI_CHANNELS; ++r) {
        SCOPED_TRACE(r);
        EXPECT_GT(results[r].got, 0u);
        EXPECT_EQ(results[r].broken, 0u);
        EXPECT_EQ(results[r].backwards, 0u);
        EXPECT_EQ(results[r].last, pieces - 1);  // every reader reaches the live edge
    }
    dms_msi_stats st{};
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.free_count + st.data_count, (int32_t)DMS_MSI_SLICES);
    for (void* ch : channels) EXPECT_EQ(dms_msi_stream_close(ch), 0);
    dms_msi_stats_get(&st);
    EXPECT_EQ(st.free_count + st.data_count, 0);
    dlna_log_set_sink(nullptr, nullptr);
    dms_msi_platform_set(nullptr);
}

}  // namespace
