#include "host/watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Waits (bounded) for the watch to have events, then reads them at now_ms.
void read_when_ready(host_watch& watch, uint64_t now_ms) {
    pollfd p{watch.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    watch.read_events(now_ms);
}

}  // namespace

TEST(HostWatch, ChangesAreDueAfterAQuietPeriodAndNewFoldersAreWatched) {
    test_support::temp_dir dir;
    fs::create_directories(dir / "music/album");
    fs::create_directories(dir / "music/.hidden");
    std::string music = (dir / "music").string();
    host_watch watch;
    watch.start({music});
    ASSERT_GE(watch.fd(), 0);
    EXPECT_EQ(watch.watches(), 2u);  // music and album; hidden folders are not published
    EXPECT_FALSE(watch.needs_periodic());
    EXPECT_EQ(watch.wait_ms(1000), -1);

    // A copy of many files: each one pushes the rescan on; one rescan then.
    dir.write("music/album/a.mp3", "a");
    read_when_ready(watch, 1000);
    EXPECT_EQ(watch.wait_ms(1000), static_cast<int64_t>(HOST_WATCH_QUIET_MS));
    dir.write("music/album/b.mp3", "b");
    read_when_ready(watch, 2500);
    std::vector<std::string> changed;
    EXPECT_FALSE(watch.take_due(4000, &changed));
    EXPECT_TRUE(watch.take_due(4500, &changed));
    EXPECT_EQ(changed, std::vector<std::string>{(dir / "music/album").string()});
    EXPECT_EQ(watch.wait_ms(5000), -1);

    // A new folder is watched, with what it brought along.
    fs::create_directories(dir / "music/new/inner");
    read_when_ready(watch, 10000);
    EXPECT_EQ(watch.watches(), 4u);
    ASSERT_TRUE(watch.take_due(10000 + HOST_WATCH_QUIET_MS, &changed));
    dir.write("music/new/inner/c.mp3", "c");
    read_when_ready(watch, 20000);
    ASSERT_TRUE(watch.take_due(20000 + HOST_WATCH_QUIET_MS, &changed));
    EXPECT_EQ(changed, std::vector<std::string>{(dir / "music/new/inner").string()});

    // Names that are not published change nothing.
    dir.write("music/.partial", "x");
    dir.write("music/d.mp3", "d");
    read_when_ready(watch, 30000);
    ASSERT_TRUE(watch.take_due(30000 + HOST_WATCH_QUIET_MS, &changed));
    EXPECT_EQ(changed, std::vector<std::string>{music});

    // A change that never goes quiet is due after the longest wait.
    for (uint64_t t = 40000; t <= 40000 + HOST_WATCH_LONGEST_MS; t += 1000) {
        dir.write("music/growing.ts", std::to_string(t));
        read_when_ready(watch, t);
        if (watch.take_due(t, &changed)) {
            EXPECT_EQ(t, 40000 + HOST_WATCH_LONGEST_MS);
            return;
        }
    }
    ADD_FAILURE() << "a change that never went quiet was never due";
}

TEST(HostWatch, LocalFoldersAreNoNetworkFileSystem) {
    test_support::temp_dir dir;
    EXPECT_EQ(host_network_fs(dir.str()), "");
    EXPECT_EQ(host_network_fs((dir / "missing").string()), "");
}
