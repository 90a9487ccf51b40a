// How soon a restart over an unchanged library is browsable with the
// metadata cache: a library of N small tagged MP3 files (argument, default
// 100000; 1000 per folder) is scanned by a ContentDirectory without a cache,
// for comparison, then by one with an empty cache (every file read and
// stored), then by new ones over the filled cache (second argument: how
// many, default 3). Each start
// runs in a process of its own, so its peak RSS is its own; the time runs
// from making the ContentDirectory (which opens and checks the cache) until
// the rescan has built the whole tree. The device core is never started: no
// interface is scanned and no socket is opened.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/mp3_library.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_cache.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/progress_peer.h"

namespace {

using clk = std::chrono::steady_clock;

// CPU time of the whole process (every thread) so far, in ms: the figure
// to compare while other work shares the machine.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long rss_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + strlen(field));
    return 0;
}

uint64_t file_bytes(const std::string& path) {
    std::error_code e;
    uint64_t n = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto s = std::filesystem::file_size(path + suffix, e);
        if (!e) n += s;
    }
    return n;
}

// One server start, in this process: make the ContentDirectory, scan.
void start(const char* label, const mp3_library& library, const char* cache_path) {
    event_manager* loop = dlnaProgressAllocPeer();
    dlnaProgressStartPeer(loop);
    dms server{};
    contents_settings settings{};
    settings.cache_path = cache_path;
    double c0 = cpu_ms();
    auto t0 = clk::now();
    dms_cds* cds = nullptr;
    {
        progress_lock lock(loop);
        server.server = upnp_server_alloc(loop, 2869, library.config().c_str(), library.config().c_str(),
                                          "dms.xml", 0, nullptr, nullptr, nullptr);
        if (!server.server) std::exit(1);
        server.content_settings = &settings;
        cds = dms_cds_alloc(&server);
        server.content_settings = nullptr;
        if (!cds) std::exit(1);
        contents_manager_publish(cds->manager, library.lib().c_str());
        contents_manager_append_dir_to_usr(cds->manager);
    }
    auto t1 = clk::now();
    {
        progress_lock lock(loop);
        contents_tree_update(cds->manager, cds->manager->user_files, 1);
    }
    auto t2 = clk::now();
    double c2 = cpu_ms();
    uint32_t objects = 0;
    contents_cache_counts counts{};
    {
        progress_lock lock(loop);
        for (int32_t i = 0; i < cds->manager->ids->count; ++i)
            if (vector_lookup_index(cds->manager->ids, i)) ++objects;
        if (cds->manager->cache) counts = contents_cache_counts_get(cds->manager->cache);
    }
    long rss = rss_kib("VmRSS:"), peak = rss_kib("VmHWM:");
    auto t3 = clk::now();
    {
        progress_lock lock(loop);
        dms_cds_free(cds);
        upnp_server_free(server.server);
    }
    auto t4 = clk::now();
    dlnaProgressStopPeer(loop);
    dlnaProgressFreePeer(loop);
    auto ms = [](clk::time_point a, clk::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    std::printf(
        "%-24s browsable after %6.0f ms (open %4.0f ms, scan %6.0f ms, CPU %6.0f ms); %u objects; RSS %4ld "
        "MiB, peak %4ld MiB; cache hits %llu, misses %llu, stored %llu; close %5.0f ms\n",
        label, ms(t0, t2), ms(t0, t1), ms(t1, t2), c2 - c0, objects, rss / 1024, peak / 1024,
        static_cast<unsigned long long>(counts.hits), static_cast<unsigned long long>(counts.misses),
        static_cast<unsigned long long>(counts.stored), ms(t3, t4));
    std::fflush(stdout);
}

void in_child(const char* label, const mp3_library& library, const char* cache_path) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) std::exit(1);
    if (pid == 0) {
        start(label, library, cache_path);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("%s: the start failed\n", label);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    int restarts = argc > 2 ? std::atoi(argv[2]) : 3;
    mp3_library library(n, true);
    if (!library.ok()) return 1;
    std::string cache_dir = library.dir.str() + "/cache";
    std::filesystem::create_directories(cache_dir);
    std::string cache = cache_dir + "/metadata.db";
    std::printf("%d tagged files of %zu bytes, 1000 per folder, %ld cores\n", n,
                mp3_library::FILE_SIZE + mp3_library::TAG_SIZE, sysconf(_SC_NPROCESSORS_ONLN));
    in_child("no cache", library, nullptr);
    in_child("first start, empty cache", library, cache.c_str());
    std::printf("cache file %.1f MiB\n", static_cast<double>(file_bytes(cache)) / (1024 * 1024));
    for (int i = 0; i < restarts; ++i) in_child("restart over the cache", library, cache.c_str());
    std::printf("cache file %.1f MiB\n", static_cast<double>(file_bytes(cache)) / (1024 * 1024));
    return 0;
}
