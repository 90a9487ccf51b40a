// The playback-control stand-in behind the ring: a source command is started
// with the first channel and ended, with everything it started, with the
// last; a transport stream file is played in a loop at the pace of its clock
// references; without a source nothing opens.
#include "dlna/live/cvt_pb_ctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dlna/live/dms_msi_glue.h"
#include "peer/log_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// n transport stream packets on one PID; every tenth carries a PCR that
// advances by pcr_step (27 MHz units), the others a counter payload.
std::string ts_packets(int n, uint64_t pcr_step) {
    std::string out;
    uint64_t pcr = 0;
    for (int i = 0; i < n; ++i) {
        std::string p(188, '\xff');
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        if (i % 10 == 0) {
            p[3] = (char)(0x30 | (i & 0xf));
            p[4] = 7;
            p[5] = 0x10;
            uint64_t base = pcr / 300, ext = pcr % 300;
            p[6] = (char)(base >> 25);
            p[7] = (char)(base >> 17);
            p[8] = (char)(base >> 9);
            p[9] = (char)(base >> 1);
            p[10] = (char)(((base & 1) << 7) | 0x7e | (ext >> 8));
            p[11] = (char)(ext & 0xff);
            pcr += pcr_step;
        } else {
            p[3] = (char)(0x10 | (i & 0xf));
            for (int b = 4; b < 188; ++b) p[b] = (char)(i + b);
        }
        out += p;
    }
    return out;
}

uint32_t next_seq() {
    dms_msi_stats st{};
    dms_msi_stats_get(&st);
    return st.next_seq;
}

// Waits (up to 10 s) until the writer has reached the sequence number.
bool wait_for_seq(uint32_t seq) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if ((int32_t)(next_seq() - seq) >= 0) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// No process of the group is left but zombies waiting for their reaper
// (whatever the command started is reparented when the shell goes).
bool group_gone(pid_t pgid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z') return false;
    }
    return true;
}

class PbCtrl : public ::testing::Test {
protected:
    void SetUp() override {
        dlna_log_set_sink([](int, const char*, const char*, void*) {}, nullptr);
    }
    void TearDown() override {
        cvt_pb_ctrl_source_command(nullptr);
        dlna_log_set_sink(nullptr, nullptr);
    }
    test_support::temp_dir dir{"live-test"};
};

TEST_F(PbCtrl, WithoutSourceNothingOpens) {
    EXPECT_EQ(dms_msi_available(), 0);
    void* ch = nullptr;
    EXPECT_EQ(dms_msi_stream_open(&ch), -1);
    cvt_pb_ctrl_source_file((dir / "missing.ts").c_str());
    EXPECT_EQ(dms_msi_available(), 1);
    EXPECT_EQ(dms_msi_stream_open(&ch), -1);  // the file cannot be opened
    uint32_t handle = 0;
    EXPECT_EQ(ICvtPb_Ctrl_Close(handle), -1);
}

TEST_F(PbCtrl, CommandRunsWhileChannelsAreOpenAndItsOutputArrivesInWholePackets) {
    std::string packets = ts_packets(100, 27000);
    auto file = dir.write("in.ts", packets);
    // The loop keeps a child (cat) running besides the shell.
    std::string command = "while :; do cat '" + file.string() + "'; done";
    ASSERT_EQ(cvt_pb_ctrl_source_command(command.c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        void* a = nullptr;
        void* b = nullptr;
        uint32_t first = next_seq();
        ASSERT_EQ(dms_msi_stream_open(&a), 0);
        ASSERT_EQ(dms_msi_stream_open(&b), 0);
        pid_t pid = cvt_pb_ctrl_source_pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_seq(first + 8));
        // Each slice begins at a packet boundary and holds whole packets of the source.
        std::string got;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(dms_msi_buf_fetch(a, &data, &length), 0);
            EXPECT_EQ(length % 188, 0u);
            EXPECT_EQ(data[0], 0x47);
            got.append((const char*)data, length);
            EXPECT_EQ(dms_msi_buf_rel(a), 0);
        }
        std::string twice = packets + packets;
        EXPECT_NE(twice.find(got.substr(0, packets.size())), std::string::npos);

        EXPECT_EQ(dms_msi_stream_close(a), 0);
        EXPECT_EQ(cvt_pb_ctrl_source_pid(), pid);  // one channel is still open
        EXPECT_FALSE(group_gone(pid));
        EXPECT_EQ(dms_msi_stream_close(b), 0);
        EXPECT_EQ(cvt_pb_ctrl_source_pid(), 0);
        EXPECT_TRUE(group_gone(pid));
    }
}

TEST_F(PbCtrl, FileIsLoopedAtTheRateOfItsClockReferences) {
    // 870 packets (ten slices) at 2 Mbit/s: 1880 bytes between PCRs take 7.52 ms.
    auto file = dir.write("loop.ts", ts_packets(870, 203040));
    ASSERT_EQ(cvt_pb_ctrl_source_file(file.c_str()), 0);
    void* ch = nullptr;
    uint32_t first = next_seq();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(dms_msi_stream_open(&ch), 0);
    ASSERT_TRUE(wait_for_seq(first + 25));  // the file played more than twice
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 25 slices of 16356 bytes at 2 Mbit/s take 1.6 s; a file sent unpaced
    // would take milliseconds.
    EXPECT_GT(seconds, 1.0);
    EXPECT_EQ(dms_msi_stream_close(ch), 0);
    uint32_t after = next_seq();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(next_seq(), after);  // the feeder has stopped
}

}  // namespace
