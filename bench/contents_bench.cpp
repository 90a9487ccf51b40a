// Content tree at library scale: a folder of N small MP3 files (argument,
// default 100000) in 1000-file subfolders. Prints the first and a second
// rescan, a background rescan with the longest wait for the loop's lock
// meanwhile (what an SSDP answer or a Browse waits at worst), and the cost
// of a 250-child page at the first and the last offset.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/mp3_library.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/device/upnp_interface.h"
#include "peer/progress_peer.h"

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t0) {
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

struct tree {
    event_manager* loop = dlnaProgressAllocPeer();
    int stand_in = 0;
    upnp_if_manager* ifm = upnp_if_manager_alloc(loop, reinterpret_cast<upnp_server*>(&stand_in));
    contents_manager* m = nullptr;

    tree(const std::string& config, const std::string& lib) {
        contents_settings s{};
        s.upload_dir = "/nonexistent-dlna-bench/Upload";
        m = contents_manager_alloc_with(ifm, config.c_str(), 2869, nullptr, &s);
        if (!m) std::exit(1);
        contents_manager_publish(m, lib.c_str());
        contents_manager_append_dir_to_usr(m);
    }
    ~tree() {
        contents_manager_free(m);
        upnp_if_manager_free(ifm);
        dlnaProgressFreePeer(loop);
    }
};

// Microseconds for one 250-child page from offset, averaged over 1000.
double page_us(contents* c, uint32_t offset) {
    auto t0 = clk::now();
    uintptr_t sink = 0;
    for (int rep = 0; rep < 1000; ++rep)
        for (uint32_t i = offset; i < offset + 250; ++i)
            sink += reinterpret_cast<uintptr_t>(contents_child_at(c, i));
    if (sink == 1) std::printf(" ");
    return ms_since(t0);  // ms for 1000 pages = us per page
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    mp3_library library(n);
    if (!library.ok()) return 1;
    std::printf("%d files of %zu bytes, %d per folder\n", n, mp3_library::FILE_SIZE, 1000);
    {
        tree t(library.config(), library.lib());
        auto t0 = clk::now();
        int32_t added = contents_tree_update(t.m, t.m->user_files, 1);
        double first = ms_since(t0);
        t0 = clk::now();
        int32_t again = contents_tree_update(t.m, t.m->user_files, 1);
        double second = ms_since(t0);
        std::printf("first rescan   %8.0f ms (added: %d)\n", first, added);
        std::printf("second rescan  %8.0f ms (added: %d)\n", second, again);
        contents* music = t.m->music_all;
        uint32_t count = contents_child_count(music);
        std::printf("250-child page of All Music (%u): offset 0 %.1f us, offset %u %.1f us\n", count,
                    page_us(music, 0), count - 250, page_us(music, count - 250));
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::printf("peak resident  %8ld MiB\n", u.ru_maxrss / 1024);
    }
    {
        tree t(library.config(), library.lib());
        static std::atomic<int> done{0};
        auto t0 = clk::now();
        if (!contents_tree_update_async(
                t.m, t.m->user_files, 1, [](void*, int32_t) { done = 1; }, nullptr))
            return 1;
        double worst = 0;
        long takes = 0;
        while (!done.load()) {
            auto a = clk::now();
            dlnaProgressLockPeer(t.loop);
            double w = ms_since(a);
            dlnaProgressUnlockPeer(t.loop);
            worst = std::max(worst, w);
            ++takes;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::printf(
            "background rescan %5.0f ms; the lock was taken %ld times meanwhile, longest wait %.1f ms\n",
            ms_since(t0), takes, worst);
    }
    return 0;
}
