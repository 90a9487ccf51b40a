// Symbolic links in a published library: those that stay inside the served
// folders are followed by the scan, the subtitle and cover look-ups and the
// HTTP file path; those that lead out only with follow_outside_links; a
// link back into the walk never.
#include "dlna/contents/contents_confine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "tests/contents/contents_fixture.h"
#include "tests/media/jpeg_fixture.h"

using namespace contents_fixture;
namespace fs = std::filesystem;

namespace {

// A library with links of every kind, and a folder outside it.
void make_library(test_support::temp_dir& tmp) {
    fs::path lib = tmp / "lib", out = tmp / "outside";
    tmp.write("lib/inside.mp3", mp3("Inside"));
    tmp.write("lib/album/song.mp3", mp3("Song"));
    tmp.write("outside/secret.mp3", mp3("Secret"));
    tmp.write("outside/far/far.mp3", mp3("Far"));
    tmp.write("outside/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    fs::copy_file(fixture_path("tiny_cover.jpg"), out / "cover.jpg");
    fs::copy_file(fixture_path("avc_bl12.mp4"), lib / "film.mp4");
    fs::create_symlink(lib / "inside.mp3", lib / "same.mp3");        // a file, inside
    fs::create_symlink(lib / "album", lib / "alias");                // a folder, inside
    fs::create_symlink(out / "secret.mp3", lib / "secret.mp3");      // a file, outside
    fs::create_symlink(out / "far", lib / "outdir");                 // a folder, outside
    fs::create_symlink(out / "passwd", lib / "film.srt");            // a subtitle, outside
    fs::create_symlink(out / "cover.jpg", lib / "album/cover.jpg");  // a cover, outside
    fs::create_symlink(lib, lib / "loop");                           // loops
    fs::create_symlink("..", lib / "album/up");
    fs::create_symlink(lib / "nowhere", lib / "dangling.mp3");
}

// What the tree shows, as paths below tmp: every object's file, "sub:" and
// "art:" for the files of subtitles and covers.
std::set<std::string> shown(contents_manager* m, const fs::path& tmp) {
    std::set<std::string> out;
    std::string base = tmp.string() + "/";
    auto rel = [&](const char* p) {
        return std::string(p).substr(std::string(p).rfind(base, 0) == 0 ? base.size() : 0);
    };
    std::function<void(contents*)> walk = [&](contents* c) {
        if (c->fullpath) out.insert(rel(c->fullpath));
        for (contents* v = c->kind & CONTENTS_KIND_REFERENCE ? nullptr : c->variants; v;
             v = v->next_variant) {
            if (v->variant_no == CONTENTS_VARIANT_SUBTITLE && v->fullpath)
                out.insert("sub:" + rel(v->fullpath));
            if (v->art_source && strcmp(v->art_source, c->fullpath) != 0)
                out.insert("art:" + rel(v->art_source));
        }
        if (c->kind & CONTENTS_KIND_CONTAINER)
            for (uint32_t i = 0; i < contents_child_count(c); ++i) walk(contents_child_at(c, i));
    };
    walk(m->user_files);
    return out;
}

// Publishes a folder and scans it, the scan stopped after ten seconds: a
// walk that loops fails the test instead of running on.
void publish_bounded(contents_manager* m, event_manager* loop, const std::string& path) {
    std::atomic<bool> cancel{false}, done{false};
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) cancel = true;
    });
    {
        progress_lock lock(loop);
        EXPECT_EQ(contents_manager_publish(m, path.c_str()), 1);
        EXPECT_EQ(contents_manager_append_dir_to_usr(m), 1);
        contents_tree_update_cancellable(m, m->user_files, 1, &cancel);
    }
    done = true;
    watchdog.join();
    EXPECT_FALSE(cancel) << "the scan did not end";
}

TEST_F(ContentsTest, links_are_followed_only_inside_the_served_folders) {
    make_library(tmp);
    struct probe {
        const char* path;
        bool confined, anywhere;  // shown by default, and with follow_outside_links
    };
    const probe probes[] = {
        {"lib/inside.mp3", true, true},        {"lib/same.mp3", true, true},
        {"lib/alias/song.mp3", true, true},    {"lib/secret.mp3", false, true},
        {"lib/outdir", false, true},           {"lib/outdir/far.mp3", false, true},
        {"sub:lib/film.srt", false, true},     {"art:lib/album/cover.jpg", false, true},
        {"lib/album/cover.jpg", false, true},  {"lib/loop", false, false},
        {"lib/loop/inside.mp3", false, false}, {"lib/album/up", false, false},
        {"lib/alias/up", false, false},        {"lib/dangling.mp3", false, false},
    };
    for (uint32_t anywhere : {0u, 1u}) {
        SCOPED_TRACE(anywhere);
        if (m) {
            progress_lock lock(loop);
            contents_manager_free(m);
            m = nullptr;
        }
        make(0, nullptr, anywhere);
        publish_bounded(m, loop, (tmp / "lib").string());
        progress_lock lock(loop);
        std::set<std::string> got = shown(m, tmp.path());
        for (const probe& p : probes)
            EXPECT_EQ(got.count(p.path) == 1, anywhere ? p.anywhere : p.confined) << p.path;
        // Whatever the setting, the walk ends: nothing is shown twice over.
        for (const std::string& path : got) EXPECT_EQ(path.find("/loop/"), std::string::npos) << path;
    }
}

// A published folder that holds the server's own folders ("User Files" is
// tmp/config here) is a root of its own, not a loop back into the walk.
TEST_F(ContentsTest, a_published_folder_around_the_state_is_published) {
    make();
    tmp.write("top.mp3", mp3("Top"));
    publish(tmp.str());
    progress_lock lock(loop);
    EXPECT_TRUE(contents_lookup_by_fullpath(m, (tmp / "top.mp3").c_str()));
}

// A link that turns outwards after the scan is not served: the HTTP look-up
// resolves the file again, and the tree drops it at the next rescan.
TEST_F(ContentsTest, a_link_turned_outwards_is_not_served_and_goes) {
    make();
    tmp.write("lib/a.mp3", mp3("A"));
    tmp.write("lib/b.mp3", mp3("B"));
    tmp.write("outside/x.mp3", mp3("X"));
    fs::create_symlink(tmp / "lib/a.mp3", tmp / "lib/link.mp3");
    publish((tmp / "lib").string());
    std::string link = (tmp / "lib/link.mp3").string();
    // What the HTTP look-up serves for the link's item; "" for nothing.
    auto served = [&] {
        progress_lock lock(loop);
        contents* item = contents_lookup_by_fullpath(m, link.c_str());
        EXPECT_TRUE(item);
        sbuf real;
        sbuf_init(&real);
        std::string out = item && contents_file_resolve(item, &real) ? real.buf : "";
        sbuf_free_buffer(&real);
        return out;
    };
    EXPECT_EQ(served(), fs::canonical(tmp / "lib/a.mp3").string());
    fs::remove(link);
    fs::create_symlink(tmp / "outside/x.mp3", link);
    EXPECT_EQ(served(), "");
    rescan();
    progress_lock lock(loop);
    EXPECT_EQ(contents_lookup_by_fullpath(m, link.c_str()), nullptr);
    EXPECT_TRUE(contents_lookup_by_fullpath(m, (tmp / "lib/b.mp3").c_str()));
}

}  // namespace
