// The live ring's writer, which runs on the platform's thread: its rate
// while four readers stall on slices they never release, while four readers
// keep up from threads of their own, and with no reader at all; and the
// cost of opening and closing the stand-in's source command.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dlna/live/cvt_pb_ctrl.h"
#include "dlna/live/dms_msi_glue.h"
#include "peer/log_peer.h"

namespace {

const dms_msi_platform idle_platform = {
    [](uint32_t* handle, int32_t, int32_t, const char*) {
        *handle = 1;
        return 0;
    },
    [](uint32_t) { return 0; },
};

struct quiet_ring {
    std::vector<void*> channels;
    explicit quiet_ring(uint32_t n, bool real_platform = false) {
        dlna_log_set_sink([](int, const char*, const char*, void*) {}, nullptr);
        if (!real_platform) dms_msi_platform_set(&idle_platform);
        for (uint32_t i = 0; i < n; ++i) {
            void* ch = nullptr;
            if (dms_msi_stream_open(&ch) == 0) channels.push_back(ch);
        }
    }
    ~quiet_ring() {
        for (void* ch : channels) dms_msi_stream_close(ch);
        dms_msi_platform_set(nullptr);
        dlna_log_set_sink(nullptr, nullptr);
    }
};

void write_pieces(benchmark::State& state) {
    std::vector<uint8_t> piece(DMS_MSI_SLICE_SIZE, 0x47);
    for (auto _ : state) benchmark::DoNotOptimize(dms_msi_buf_write(piece.data(), (uint32_t)piece.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece.size()));
}

// Each reader fetched a slice and never gives it back: the writer has to
// take those slices out of the ring and go on.
void BM_WriteFourStalledReaders(benchmark::State& state) {
    quiet_ring ring(DMS_MSI_CHANNELS);
    std::vector<uint8_t> piece(DMS_MSI_SLICE_SIZE, 0x47);
    for (int i = 0; i < 8; ++i) dms_msi_buf_write(piece.data(), (uint32_t)piece.size());
    for (void* ch : ring.channels) {
        const uint8_t* data;
        uint32_t length;
        dms_msi_buf_fetch(ch, &data, &length);
    }
    write_pieces(state);
}
BENCHMARK(BM_WriteFourStalledReaders)->UseRealTime();

void BM_WriteNoReader(benchmark::State& state) {
    quiet_ring ring(1);
    write_pieces(state);
}
BENCHMARK(BM_WriteNoReader)->UseRealTime();

// Four threads fetch and release as fast as they can, contending for the ring.
void BM_WriteFourBusyReaders(benchmark::State& state) {
    quiet_ring ring(DMS_MSI_CHANNELS);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> fetched{0};
    std::vector<std::thread> readers;
    for (void* ch : ring.channels)
        readers.emplace_back([&, ch] {
            while (!stop.load(std::memory_order_relaxed)) {
                const uint8_t* data;
                uint32_t length;
                if (dms_msi_buf_fetch(ch, &data, &length) == 0) {
                    benchmark::DoNotOptimize(data[length - 1]);
                    dms_msi_buf_rel(ch);
                    fetched.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    write_pieces(state);
    stop = true;
    for (auto& t : readers) t.join();
    state.counters["slices_read"] = benchmark::Counter(double(fetched.load()));
}
BENCHMARK(BM_WriteFourBusyReaders)->UseRealTime();

// First client to last: the stand-in starts a command and ends it again.
void BM_OpenCloseSourceCommand(benchmark::State& state) {
    cvt_pb_ctrl_source_command("exec cat /dev/zero");
    dlna_log_set_sink([](int, const char*, const char*, void*) {}, nullptr);
    for (auto _ : state) {
        void* ch = nullptr;
        if (dms_msi_stream_open(&ch) != 0) {
            state.SkipWithError("the source command does not start");
            break;
        }
        dms_msi_stream_close(ch);
    }
    dlna_log_set_sink(nullptr, nullptr);
    cvt_pb_ctrl_source_command(nullptr);
}
BENCHMARK(BM_OpenCloseSourceCommand)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
