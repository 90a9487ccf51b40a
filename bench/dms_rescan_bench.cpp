// How long the event loop keeps a request waiting while the ContentDirectory
// rescans a library of N small MP3 files (argument, default 20000; 1000 per
// folder): once with the blocking rescan under the loop's lock (what the
// 10-second cycle and SIGHUP did), once in the background. A probe posts an
// event to the loop's worker every millisecond and times it until its
// callback runs, as any SSDP answer or Browse must wait for the loop. Each
// mode is run on a fresh tree (every file new) and again on the scanned
// tree (nothing new). The device core is never started: no interface is
// scanned and no socket is opened.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cds_start.h"
#include "bench/mp3_library.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/progress_peer.h"

namespace {

using clk = std::chrono::steady_clock;

double ms_between(clk::time_point a, clk::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct cds_under_test {
    event_manager* loop;
    dms server{};
    dms_cds* cds = nullptr;

    cds_under_test(event_manager* l, const std::string& config, const std::string& lib) : loop(l) {
        progress_lock lock(loop);
        cds = bench_cds_start(loop, &server, config);
        contents_manager_publish(cds->manager, lib.c_str());
        contents_manager_append_dir_to_usr(cds->manager);
    }
    ~cds_under_test() {
        progress_lock lock(loop);
        dms_cds_free(cds);
        upnp_server_free(server.server);
    }
    bool updating() {
        progress_lock lock(loop);
        return dms_cds_contents_updating(cds) || cds->rescan_next.pending();
    }
};

struct probe {
    std::atomic<bool> ran{false};
    static void fired(void* arg) { static_cast<probe*>(arg)->ran = true; }
};

// Probes the loop until busy() turns false; prints the waits.
template <class Busy>
void measure(const char* label, event_manager* loop, clk::time_point t0, Busy busy) {
    std::vector<double> waits;
    while (busy()) {
        probe p;
        auto a = clk::now();
        dlnaProgressLockPeer(loop);
        dlnaProgressEventAddPeer(loop, probe::fired, &p);
        dlnaProgressUnlockPeer(loop);
        while (!p.ran.load()) std::this_thread::yield();
        waits.push_back(ms_between(a, clk::now()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double total = ms_between(t0, clk::now());
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) {
        return waits.empty() ? 0.0 : waits[static_cast<size_t>(q * (waits.size() - 1))];
    };
    std::printf("%-30s %7.0f ms; %5zu probes, wait median %7.2f ms, p99 %7.2f ms, longest %7.1f ms\n", label,
                total, waits.size(), at(0.5), at(0.99), waits.empty() ? 0.0 : waits.back());
}

void blocking(cds_under_test& s, const char* label) {
    std::atomic<bool> busy{true};
    auto t0 = clk::now();
    std::thread rescan([&] {
        progress_lock lock(s.loop);  // as the host and the loop's timer call it
        dms_cds_contents_update(s.cds);
        busy = false;
    });
    measure(label, s.loop, t0, [&] { return busy.load(); });
    rescan.join();
    std::printf("    (SystemUpdateID %u)\n", s.cds->system_update_id);
}

void background(cds_under_test& s, const char* label) {
    auto t0 = clk::now();
    {
        progress_lock lock(s.loop);
        if (dms_cds_contents_update_start(s.cds) != 0) std::exit(1);
    }
    measure(label, s.loop, t0, [&] { return s.updating(); });
    std::printf("    (SystemUpdateID %u)\n", s.cds->system_update_id);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    mp3_library library(n);
    if (!library.ok()) return 1;
    std::printf("%d files of %zu bytes, 1000 per folder; a probe every ms\n", n, mp3_library::FILE_SIZE);
    event_manager* loop = dlnaProgressAllocPeer();
    dlnaProgressStartPeer(loop);
    {
        cds_under_test s(loop, library.config(), library.lib());
        blocking(s, "blocking rescan, all new");
        blocking(s, "blocking rescan, nothing new");
    }
    {
        cds_under_test s(loop, library.config(), library.lib());
        background(s, "background rescan, all new");
        background(s, "background rescan, nothing new");
    }
    dlnaProgressStopPeer(loop);
    dlnaProgressFreePeer(loop);
    return 0;
}
