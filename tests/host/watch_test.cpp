/*
 * Makes real changes in a temporary tree and checks which folders host_watch reports as changed
 * and when a rescan is due. Events come from the kernel through a file descriptor, but the time is
 * passed in as a number, so the waiting periods are tested without sleeping. Each change is
 * therefore followed by read_when_ready before the due time is asked for. Further tests cover the
 * common folder of several changes, the network file system check and the fallback when the watch
 * limit is reached.
 */
#include "host/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peer/log_peer.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Waits (bounded) for the watch to have events, then reads them at now_ms.
void read_when_ready(host_watch& watch, uint64_t now_ms) {
    // An ASSERT leaves just this helper, so on a timeout the calling test goes on with its own
    // checks.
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
    // Nothing is pending. poll takes -1 as a wait without end, so the value can be passed on as it
    // is.
    EXPECT_EQ(watch.wait_ms(1000), -1);

    // A copy of many files: each one pushes the rescan on; one rescan then.
    dir.write("music/album/a.mp3", "a");
    read_when_ready(watch, 1000);
    EXPECT_EQ(watch.wait_ms(1000), static_cast<int64_t>(HOST_WATCH_QUIET_MS));
    dir.write("music/album/b.mp3", "b");
    read_when_ready(watch, 2500);
    std::vector<std::string> changed;
    // The second change at 2500 restarts the quiet period. 4000 is 1500 ms later and too early,
    // 4500 is 2000 ms later and due; counted from the first change at 1000, both would have been
    // late enough.
    EXPECT_FALSE(watch.take_due(4000, &changed));
    EXPECT_TRUE(watch.take_due(4500, &changed));
    // The folder is reported, not the files, and two changes in it give one entry.
    EXPECT_EQ(changed, std::vector<std::string>{(dir / "music/album").string()});
    // Taking the due change also clears it, so there is nothing left to wait for.
    EXPECT_EQ(watch.wait_ms(5000), -1);

    // A new folder is watched, with what it brought along.
    fs::create_directories(dir / "music/new/inner");
    read_when_ready(watch, 10000);
    // The two earlier folders plus new and inner. A watch on a folder does not cover what is below
    // it, so inner needs one of its own even if it was made before new was watched.
    EXPECT_EQ(watch.watches(), 4u);
    // Takes what creating the folders left pending, so that the next result holds just the change
    // in inner. The vector is passed on uncleared and its old entries must be gone afterwards.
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
    // A file directly in the published folder reports that folder itself.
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

TEST(HostWatch, TheRescanCoversTheFolderThatHoldsEveryChange) {
    // The order of the changes makes no difference, as the second and third rows show. Paths that
    // share just the root give an empty string, and so do the root alone and an empty list.
    struct {
        std::vector<std::string> changed;
        const char* common;
    } cases[] = {
        {{"/srv/music/a"}, "/srv/music/a"},
        {{"/srv/music/a", "/srv/music/a/b"}, "/srv/music/a"},
        {{"/srv/music/a/b", "/srv/music/a"}, "/srv/music/a"},
        {{"/srv/music/album", "/srv/music/alb"}, "/srv/music"},  // a "/" boundary, not a prefix
        {{"/srv/music/a", "/srv/films"}, "/srv"},
        {{"/srv/music", "/home/u"}, ""},
        {{"/"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(host_common_folder(c.changed), c.common) << c.common;
}

TEST(HostWatch, LocalFoldersAreNoNetworkFileSystem) {
    test_support::temp_dir dir;
    EXPECT_EQ(host_network_fs(dir.str()), "");
    // A missing folder gives the same empty string as a local one.
    EXPECT_EQ(host_network_fs((dir / "missing").string()), "");
}

namespace {

bool write_file(const char* path, const std::string& text) {
    // Without O_CREAT this opens existing files only. The text goes out in one write because the
    // kernel takes a user namespace's id map in a single call.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

// The watch limit of a user namespace of the test's own (the machine's
// limit stays as it is): three watches for a tree of six folders.
TEST(HostWatch, TheWatchLimitFallsBackToThePeriodicRescanWithOneLine) {
    test_support::temp_dir dir;
    for (const char* d : {"m/a/x", "m/b", "m/c", "m/d"}) fs::create_directories(dir / d);
    std::string music = (dir / "m").string();
    // Read before the namespace changes, since inside a new one without a map the process no
    // longer sees its real ids.
    uid_t uid = getuid();
    gid_t gid = getgid();
    // The namespace is made in a child so that the test process keeps its own. The child has a
    // single thread, which unshare needs for a user namespace, and leaves through _exit so that
    // the parent's exit handlers and buffers are not run a second time.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWUSER) != 0) _exit(77);
        // The order matters: an unprivileged process may write gid_map only after setgroups is
        // denied, and the limit can be set only once the process is mapped to root inside the
        // namespace.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            !write_file("/proc/sys/user/max_inotify_watches", "3"))
            _exit(77);
        std::vector<std::string> lines;
        dlna_log_set_sink([](int, const char*, const char* text,
                             void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(text); },
                          &lines);
        host_watch watch;
        watch.start({music});
        dlna_log_set_sink(nullptr, nullptr);
        // Counted rather than just found, because several folders are left without a watch and
        // together they must log one line.
        size_t limit_lines = 0;
        for (const std::string& l : lines)
            if (l.rfind("the inotify watch limit is reached (/proc/sys/fs/inotify/max_user_watches", 0) ==
                    0 &&
                l.find("after 3 folders: the folders are rescanned every 10 seconds instead") !=
                    std::string::npos)
                ++limit_lines;
        // The exit code is what the parent gets to see, so each failed check has its own number.
        if (watch.watches() != 3) _exit(1);
        if (!watch.needs_periodic()) _exit(2);
        if (limit_lines != 1) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that died from a signal has no exit code to look at.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace of our own to lower the watch limit in";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: watches, 2: no periodic rescan, 3: not one limit line";
}
