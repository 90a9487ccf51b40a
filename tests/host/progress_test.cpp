/*
 * Checks the text that the host logs about a folder scan, and when it logs it. The line functions
 * are pure text builders fed with counters made by scan, while host_progress remembers earlier
 * ticks and so is driven through one ordered sequence with made-up times. Its output is caught by
 * a log sink that appends to a vector.
 */
#include "host/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer/log_peer.h"

namespace {

// Splits read so that the classes add up to it: 200 gives 100 audio, 50 video and 50 image. The
// image count takes the rounding rest, so 1 gives 0, 0 and 1. read must not exceed seen, or the
// unsigned unchanged count wraps.
dms_scan_progress scan(uint32_t scans, bool running, uint32_t elapsed_ms, uint32_t seen, uint32_t read) {
    dms_scan_progress p{};
    p.scans = scans;
    p.running = running ? 1 : 0;
    p.elapsed_ms = elapsed_ms;
    p.seen = seen;
    p.read = read;
    p.audio = read / 2;
    p.video = read / 4;
    p.image = read - read / 2 - read / 4;
    p.unchanged = seen - read;
    std::strcpy(p.folder, "/srv/music/Album");
    return p;
}

}  // namespace

TEST(HostProgress, LinesSayHowFarAndWhatByClass) {
    dms_scan_progress p = scan(2, true, 4000, 300, 200);
    // 200 files indexed in 4000 ms make the 50.0 files/s.
    EXPECT_EQ(host_progress_line(p),
              "scanning: 300 files seen, 200 indexed (50.0 files/s), in /srv/music/Album");
    p.other = 3;
    p.skipped = 7;
    EXPECT_EQ(
        host_summary_line(p),
        "scan done in 4.0 s: 300 files: 100 audio, 50 video, 50 image, 3 other, 7 skipped, 100 unchanged");
    dms_status s{12, 2, 1};
    // A scan that is not running adds nothing to the status line; a running one appends its
    // progress line after a semicolon.
    EXPECT_EQ(host_status_line(s, scan(2, false, 10, 0, 0)),
              "status: 12 items, 2 clients connected, 1 streams active");
    EXPECT_EQ(host_status_line(s, p),
              "status: 12 items, 2 clients connected, 1 streams active; scanning: 300 files seen, 200 "
              "indexed (50.0 "
              "files/s), in /srv/music/Album");
}

// Every call is one tick of the host's loop (about a second apart).
TEST(HostProgress, ProgressOnlyForLongScansAndASummaryForScansThatDidSomething) {
    struct tick {
        dms_scan_progress p;
        uint64_t now_ms;
        const char* starts;  // the line logged, by its start; "" for none
    };
    // The rows depend on their order. The fourth comes one second after a progress line and stays
    // silent, the fifth comes five seconds after it and logs again.
    std::vector<tick> ticks = {
        {scan(1, false, 3, 0, 0), 1000, ""},                     // the empty first scan
        {scan(2, true, 1000, 50, 40), 2000, ""},                 // short so far
        {scan(2, true, 5000, 400, 300), 6000, "scanning: 400"},  // long: progress
        {scan(2, true, 6000, 480, 360), 7000, ""},               // not again so soon
        {scan(2, true, 10000, 800, 600), 11000, "scanning: 800"},
        {scan(2, false, 12000, 900, 700), 12000, "scan done in 12.0 s: 900 files"},
        {scan(2, false, 12000, 900, 700), 13000, ""},                          // said once
        {scan(3, false, 80, 900, 0), 14000, ""},                               // periodic, nothing new
        {scan(4, false, 90, 901, 1), 15000, "scan done in 0.1 s: 901 files"},  // a new file
    };
    std::vector<std::string> lines;
    dlna_log_set_sink([](int, const char*, const char* text,
                         void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(text); },
                      &lines);
    host_progress progress;
    for (size_t i = 0; i < ticks.size(); ++i) {
        // Emptied before each tick, so what is found afterwards belongs to that tick alone.
        lines.clear();
        progress.tick(ticks[i].p, ticks[i].now_ms);
        if (!*ticks[i].starts) {
            // The message is evaluated only when the check fails, so front() is not reached on an
            // empty vector.
            EXPECT_TRUE(lines.empty()) << "tick " << i << ": " << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u) << "tick " << i;
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(lines[0].rfind(ticks[i].starts, 0), 0u) << "tick " << i << ": " << lines[0];
        }
    }
    // The sink holds a pointer to the local vector and must be gone before the vector is.
    dlna_log_set_sink(nullptr, nullptr);
}
