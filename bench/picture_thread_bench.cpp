// What a thumbnail request costs the event loop: N photos of 1920x1080
// (argument, default 40, at most 200), each thumbnail asked for once, with
// the loop's lock held for the request as the HTTP server holds it.
//   in place     nothing was queued: every request scales its picture
//   overtaking   a Browse queued them all and the requests follow at once:
//                each waits for its own picture or makes it in place
//   after        the requests come once the picture thread is through
// Prints the mean and the longest lock hold per request, and how long the
// Browse itself held the lock.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dlna/contents/contents.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_picture.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/contents/contents_xml.h"
#include "dlna/device/upnp_interface.h"
#include "peer/progress_peer.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

// Writes a folder of identical JPEGs and measures three rounds over it, each with its own library
// and new config directory. A library starts the loop, publishes the folder and collects the
// photos' items; browse renders their XML and requests looks up each thumbnail by name, both under
// the loop's lock. The timers start before the lock is taken, so the figures include any wait for
// it.
double ms_since(clk::time_point t0) {
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

std::vector<unsigned char> photo(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    // A fixed pattern rather than random data, so that each run compresses the same picture.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 31) ^ (i >> 11));
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With out null and size 0 the library allocates the output itself, hence tjFree below. The
    // pitch of 0 means rows packed without padding, as rgb holds them.
    if (tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0) != 0)
        std::exit(1);
    std::vector<unsigned char> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(h);
    return jpeg;
}

struct library {
    event_manager* loop = dlnaProgressAllocPeer();
    // Its address takes the place of a server pointer; there is no upnp_server behind it, so
    // nothing run from here may use it as one.
    int stand_in = 0;
    upnp_if_manager* ifm = upnp_if_manager_alloc(loop, reinterpret_cast<upnp_server*>(&stand_in));
    std::string config;  // the manager keeps a pointer to it
    contents_manager* m = nullptr;
    // Borrowed from m, which the destructor frees; the pointers must not be used after that.
    std::vector<contents*> photos;

    library(const std::string& config_dir, const std::string& lib) : config(config_dir) {
        dlnaProgressStartPeer(loop);
        contents_settings s{};
        s.upload_dir = "/nonexistent-dlna-bench/Upload";
        // Held to the end of the constructor, so the loop, already started, cannot work on the
        // tree under this lock while it is being filled.
        progress_lock lock(loop);
        m = contents_manager_alloc_with(ifm, config.c_str(), 2869, nullptr, &s);
        if (!m) std::exit(1);
        contents_manager_publish(m, lib.c_str());
        contents_manager_append_dir_to_usr(m);
        contents_tree_update(m, m->user_files, 1);
        for (const auto& e : fs::directory_iterator(lib))
            if (contents* c = contents_lookup_by_fullpath(m, e.path().c_str())) photos.push_back(c);
        // Directory order is unspecified; sorting by slot gives browse and requests the same fixed
        // order.
        std::sort(photos.begin(), photos.end(), [](contents* a, contents* b) { return a->slot < b->slot; });
    }
    ~library() {
        {
            // The inner block releases the lock before the loop is stopped and freed. The manager
            // goes first, as it was built on ifm, which was built on the loop.
            progress_lock lock(loop);
            contents_manager_free(m);
        }
        dlnaProgressStopPeer(loop);
        upnp_if_manager_free(ifm);
        dlnaProgressFreePeer(loop);
    }

    double browse() {
        sbuf b;
        sbuf_init(&b);
        auto t0 = clk::now();
        {
            progress_lock lock(loop);
            // The text is thrown away; what counts is the time and the state the items are left in
            // for the requests that follow.
            for (contents* p : photos) contents_xml_body(m, &b, p, CONTENTS_XML_HEADER | CONTENTS_XML_ALL);
        }
        double ms = ms_since(t0);
        sbuf_free_buffer(&b);
        return ms;
    }
    bool all_made() {
        progress_lock lock(loop);
        // Variant 3 is the one requests asks for with "-3.jpeg". Any state but queued counts as
        // finished here, a failed picture too; requests is what insists on a made one.
        for (contents* p : photos)
            if (contents_variant_get(p, 3)->picture_state == CONTENTS_PICTURE_QUEUED) return false;
        return true;
    }
    void requests(const char* what) {
        double total = 0, longest = 0;
        for (contents* p : photos) {
            std::string name = "/" + std::string(contents_id_of(p).text()) + "-3.jpeg";
            auto t0 = clk::now();
            {
                progress_lock lock(loop);
                // The lookup is the step being measured: the picture has to be made by the time it
                // returns, whether scaled in this call or earlier. Otherwise the run ends, since a
                // mean over missing thumbnails would mean nothing.
                contents* v = contents_lookup_by_name(m, name.c_str());
                if (!v || v->picture_state != CONTENTS_PICTURE_MADE) {
                    std::fprintf(stderr, "no thumbnail for %s (%d)\n", name.c_str(),
                                 v ? v->picture_state : -1);
                    std::exit(1);
                }
            }
            double ms = ms_since(t0);
            total += ms;
            longest = std::max(longest, ms);
        }
        std::printf("%-12s %3zu requests: %7.2f ms mean, %7.2f ms longest lock hold\n", what, photos.size(),
                    total / static_cast<double>(photos.size()), longest);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 40;
    // Text that is not a number reads as 0 and so becomes 1 photo.
    n = std::clamp(n, 1, 200);
    // The process id keeps runs at the same time out of each other's folders.
    fs::path root = fs::temp_directory_path() / ("picture_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "lib");
    std::vector<unsigned char> jpeg = photo(1920, 1080);
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03d.jpg", i);
        std::ofstream(root / "lib" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    int round = 0;
    // Numbers the directories config0, config1 and config2, so no round finds what an earlier one
    // stored in its config.
    auto fresh = [&] {
        fs::path config = root / ("config" + std::to_string(round++));
        fs::create_directories(config);
        return config.string();
    };
    {
        // The braces destroy this library, and stop its loop, before the next round builds its
        // own.
        library l(fresh(), (root / "lib").string());
        l.requests("in place");
    }
    {
        library l(fresh(), (root / "lib").string());
        double ms = l.browse();
        // Follows the Browse without a pause, so that the requests meet pictures still queued.
        l.requests("overtaking");
        std::printf("             Browse of %zu photos held the lock %.2f ms\n", l.photos.size(), ms);
    }
    {
        library l(fresh(), (root / "lib").string());
        l.browse();
        // Bounds the wait at two minutes; after that the requests run even if pictures are still
        // queued. Each poll releases the lock before sleeping.
        auto deadline = clk::now() + std::chrono::seconds(120);
        while (!l.all_made() && clk::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        l.requests("after");
    }
    // The last library is already destroyed at this point, so its manager no longer uses the
    // folders.
    fs::remove_all(root);
    return 0;
}
