/*
 * Checks the file and directory calls of the peer layer against real files. Fixture tests work in
 * a private temporary directory: they prepare names there, mostly with stdio or std::filesystem,
 * call the layer, then look at both the result and what is left on disk. Failure cases matter as
 * much as successes, since a refused call must also leave existing files and link targets
 * untouched. Opening a resolved path is checked twice by the same routine, once in the test
 * process and once in a child process where a system call filter refuses openat2.
 */
#include "peer/file_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A private directory per test, removed afterwards.
class FilePeer : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
    // directory path and writes names relative to the root.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Uses stdio rather than the layer under test, so a fault in that layer cannot spoil the
    // preparation. A failed ASSERT leaves only this helper; the calling test goes on.
    void write(const char* name, const std::string& bytes) const {
        FILE* f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    std::string read(const char* name) const {
        dlna_file f = dlnaFileOpenPeer(path(name).c_str(), DLNA_FILE_READ);
        if (f == nullptr) return "<none>";
        std::string out;
        char buf[7];
        for (uint32_t n; (n = dlnaFileReadPeer(f, buf, sizeof buf)) > 0;) out.append(buf, n);
        dlnaFileClosePeer(f);
        return out;
    }

    test_support::temp_dir tmp_{"file_peer"};
    // Must stay below tmp_, because members are initialised in the order of their declaration and
    // this one takes its value from tmp_.
    fs::path dir_ = tmp_.path();
};

TEST_F(FilePeer, OpenModes) {
    write("old", "old text");
    // Create mode empties an existing file and makes a missing one.
    dlna_file f = dlnaFileOpenPeer(path("old").c_str(), DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dlnaFileWritePeer(f, "new", 3), 3u);
    EXPECT_EQ(dlnaFileClosePeer(f), 0);
    // The new text is shorter than the old on purpose: without the emptying, "new" written over
    // "old text" would read back as "new text".
    EXPECT_EQ(read("old"), "new");
    f = dlnaFileOpenPeer(path("made").c_str(), DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    ASSERT_NE(f, nullptr);
    dlnaFileClosePeer(f);
    EXPECT_EQ(read("made"), "");

    // Update mode writes into an existing file only.
    EXPECT_EQ(dlnaFileOpenPeer(path("missing").c_str(), DLNA_FILE_WRITE | DLNA_FILE_UPDATE), nullptr);
    EXPECT_FALSE(fs::exists(path("missing")));
    write("upd", "abcdef");
    f = dlnaFileOpenPeer(path("upd").c_str(), DLNA_FILE_WRITE | DLNA_FILE_UPDATE);
    ASSERT_NE(f, nullptr);
    // Writing "XY" at offset 2 turns "abcdef" into "abXYef". The surviving "ef" shows that update
    // mode does not cut the file off.
    EXPECT_EQ(dlnaFileSeekPeer(f, 2, DLNA_SEEK_SET), 0);
    EXPECT_EQ(dlnaFileWritePeer(f, "XY", 2), 2u);
    EXPECT_EQ(dlnaFileDataSyncPeer(f), 0);
    dlnaFileClosePeer(f);
    EXPECT_EQ(read("upd"), "abXYef");

    // Read mode never creates, and cannot write.
    EXPECT_EQ(dlnaFileOpenPeer(path("missing").c_str(), DLNA_FILE_READ), nullptr);
    EXPECT_FALSE(fs::exists(path("missing")));
    f = dlnaFileOpenPeer(path("upd").c_str(), DLNA_FILE_READ);
    ASSERT_NE(f, nullptr);
    // A refused write reports 0 bytes written; the count is unsigned and has no negative error
    // value.
    EXPECT_EQ(dlnaFileWritePeer(f, "zz", 2), 0u);
    dlnaFileClosePeer(f);
    EXPECT_EQ(read("upd"), "abXYef");
}

TEST_F(FilePeer, SeekOrigins) {
    write("s", "0123456789");
    dlna_file f = dlnaFileOpenPeer(path("s").c_str(), DLNA_FILE_READ);
    ASSERT_NE(f, nullptr);
    char c = 0;
    // The steps share one handle, so each starts where the one before stopped and their order
    // matters. After '3' the position is 4, and 2 further on is '6'; 2 before the end is '8',
    // which leaves position 9. The seek to -1 fails and must not move the position, so '9' comes
    // next.
    struct {
        int64_t offset;
        int origin;
        int result;
        char next;  // byte read after the seek
    } steps[] = {
        {3, DLNA_SEEK_SET, 0, '3'},
        {2, DLNA_SEEK_CUR, 0, '6'},
        {-2, DLNA_SEEK_END, 0, '8'},
        {-1, DLNA_SEEK_SET, -1, '9'},
        {0, 7, -1, 0},
        {-4, DLNA_SEEK_CUR, 0, '6'},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.offset);
        EXPECT_EQ(dlnaFileSeekPeer(f, s.offset, s.origin), s.result);
        // A next of 0 means no read. After the unknown origin the position is therefore still 10,
        // the end of the file, and the last step's -4 lands on '6'.
        if (s.next == 0) continue;
        ASSERT_EQ(dlnaFileReadPeer(f, &c, 1), 1u);
        EXPECT_EQ(c, s.next);
    }
    dlnaFileClosePeer(f);
}

TEST_F(FilePeer, Seek64PastFourGibibytes) {
    // A sparse file of 4 GiB + 3 bytes whose last bytes are known.
    const uint64_t big = (uint64_t{1} << 32) + 3;
    {
        FILE* f = std::fopen(path("big").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Seeking past the end before writing leaves a hole, so the file takes hardly any disk
        // space. "END" starts at offset 4294967296, the first one that does not fit in 32 bits.
        ASSERT_EQ(fseeko(f, static_cast<off_t>(big - 3), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite("END", 1, 3, f), 3u);
        std::fclose(f);
    }
    dlna_file_stat st{};
    ASSERT_EQ(dlnaFileSystemStatPeer(path("big").c_str(), &st), 0);
    // The size comes in two 32-bit halves: 4 GiB + 3 is 1 in hi and 3 in lo.
    EXPECT_EQ(st.size.hi, 1u);
    EXPECT_EQ(st.size.lo, 3u);
    EXPECT_EQ(st.mode & DLNA_FILE_TYPE_MASK, DLNA_FILE_TYPE_REGULAR);

    dlna_file f = dlnaFileOpenPeer(path("big").c_str(), DLNA_FILE_READ);
    ASSERT_NE(f, nullptr);
    dlna_uint64 at{1, 1};
    // Unlike dlnaFileSeekPeer, which returns 0 on success, this call returns nonzero on success
    // and 0 on failure.
    EXPECT_NE(dlnaFileSeek64Peer(f, &at), 0);
    char buf[4] = {};
    // The position is 4 GiB + 1 and the file ends at 4 GiB + 3, so a request for 4 bytes yields 2.
    // The zeroed buffer then ends the string after "ND".
    EXPECT_EQ(dlnaFileReadPeer(f, buf, 4), 2u);
    EXPECT_STREQ(buf, "ND");
    // A high half of 0x80000000 makes the offset 2^63, one more than a signed 64-bit file offset
    // can hold, so the seek has to fail.
    dlna_uint64 beyond{0x80000000u, 0};
    EXPECT_EQ(dlnaFileSeek64Peer(f, &beyond), 0);
    dlnaFileClosePeer(f);
}

TEST_F(FilePeer, StatOfFourGibibytesExactly) {
    write("four", "");
    ASSERT_EQ(truncate(path("four").c_str(), off_t{1} << 32), 0);
    dlna_file_stat st{};
    ASSERT_EQ(dlnaFileSystemStatPeer(path("four").c_str(), &st), 0);
    // At exactly 4 GiB the low half is 0, so a caller that looks at lo alone would take this file
    // for an empty one.
    EXPECT_EQ(st.size.hi, 1u);
    EXPECT_EQ(st.size.lo, 0u);
}

TEST_F(FilePeer, StatReportsTypeAndAccessTime) {
    write("f", "12345");
    // The two times differ so that the check on st.time can tell which of them is reported. This
    // query gives the access time, while file_info_get gives the modification time.
    timespec times[2] = {{1000000000, 0}, {1200000000, 0}};  // access, modification
    ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    dlna_file_stat st{};
    ASSERT_EQ(dlnaFileSystemStatPeer(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.mode & DLNA_FILE_TYPE_MASK, DLNA_FILE_TYPE_REGULAR);
    EXPECT_EQ(st.size.hi, 0u);
    EXPECT_EQ(st.size.lo, 5u);
    EXPECT_EQ(st.time, 1000000000u);

    ASSERT_EQ(dlnaFileSystemStatPeer(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.mode & DLNA_FILE_TYPE_MASK, DLNA_FILE_TYPE_DIR);

    // A named pipe without a writer must not block the query.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(dlnaFileSystemStatPeer(path("pipe").c_str(), &st), 0);
    EXPECT_NE(st.mode & DLNA_FILE_TYPE_MASK, DLNA_FILE_TYPE_REGULAR);
    EXPECT_NE(st.mode & DLNA_FILE_TYPE_MASK, DLNA_FILE_TYPE_DIR);
}

TEST_F(FilePeer, StatFailsWhereThePathCannotBeOpened) {
    dlna_file_stat st{};
    EXPECT_EQ(dlnaFileSystemStatPeer(path("missing").c_str(), &st), -1);
    // A socket exists but no one, root included, can open it for reading.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sock = path("sock");
    // Strictly less, because the copy below includes the terminating zero and sun_path has a fixed
    // size. A very long temporary directory path stops the test here.
    ASSERT_LT(sock.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_TRUE(fs::exists(sock));
    // The name exists, yet the query fails: it depends on opening the path, not just on finding
    // it.
    EXPECT_EQ(dlnaFileSystemStatPeer(sock.c_str(), &st), -1);
    close(s);
    // Root may open a file whatever its permission bits say, so this case holds only for other
    // users.
    if (geteuid() != 0) {
        write("locked", "x");
        ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
        EXPECT_EQ(dlnaFileSystemStatPeer(path("locked").c_str(), &st), -1);
    }
}

TEST_F(FilePeer, DeleteFile) {
    write("gone", "x");
    // The result tells whether the name is gone afterwards, not whether this call removed it.
    EXPECT_EQ(dlnaFileDeletePeer(path("gone").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("gone")));
    EXPECT_EQ(dlnaFileDeletePeer(path("gone").c_str()), 0);  // never there is gone too
    ASSERT_TRUE(fs::create_directory(path("full")));
    write("full/child", "x");
    EXPECT_EQ(dlnaFileDeletePeer(path("full").c_str()), -1);  // still there
    EXPECT_TRUE(fs::exists(path("full/child")));
}

TEST_F(FilePeer, RenameReplacesTheTargetWhole) {
    write("new", "fresh");
    write("old", "stale text");
    EXPECT_EQ(dlnaFileRenamePeer(path("new").c_str(), path("old").c_str()), 0);
    // The replacement is shorter than the old content, so any left-over tail of "stale text" would
    // show up here.
    EXPECT_EQ(read("old"), "fresh");
    EXPECT_FALSE(fs::exists(path("new")));
    // Nothing to rename, or a directory in the way: the target stays.
    EXPECT_EQ(dlnaFileRenamePeer(path("missing").c_str(), path("old").c_str()), -1);
    ASSERT_TRUE(fs::create_directory(path("dir")));
    EXPECT_EQ(dlnaFileRenamePeer(path("old").c_str(), path("dir").c_str()), -1);
    EXPECT_EQ(read("old"), "fresh");
}

TEST_F(FilePeer, DirectoryListing) {
    for (const char* name : {"b.mp3", "a.mp3", "Z.mp3", ".hidden"}) write(name, "x");
    ASSERT_TRUE(fs::create_directory(path("sub")));
    dlna_dir d = dlnaFileSystemOpenDirPeer(dir_.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dlna_dirent e = dlnaFileSystemReadDirPeer(d)) names.emplace_back(dlnaFileSystemDirentNamePeer(e));
    // Reading on after the end keeps giving null instead of starting over.
    EXPECT_EQ(dlnaFileSystemReadDirPeer(d), nullptr);
    EXPECT_EQ(dlnaFileSystemCloseDirPeer(d), 0);
    // The system lists entries in no particular order. Sorting by byte value puts '.' before 'Z'
    // and 'Z' before 'a', as in the list below, which also shows that ".", ".." and hidden names
    // are passed on to the caller.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden", "Z.mp3", "a.mp3", "b.mp3", "sub"}));
    EXPECT_EQ(dlnaFileSystemDirentNamePeer(nullptr), nullptr);

    EXPECT_EQ(dlnaFileSystemOpenDirPeer(path("missing").c_str()), nullptr);
    // An ordinary file is refused just as a missing name is.
    EXPECT_EQ(dlnaFileSystemOpenDirPeer(path("a.mp3").c_str()), nullptr);
}

TEST_F(FilePeer, MakeAndRemoveDirectories) {
    EXPECT_EQ(dlnaFileSystemNewDirPeer(path("up").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("up")));
    EXPECT_NE(dlnaFileSystemNewDirPeer(path("up").c_str()), 0);           // exists already
    EXPECT_NE(dlnaFileSystemNewDirPeer(path("no/such/dir").c_str()), 0);  // no parent
    write("up/7.mp3", "x");
    EXPECT_EQ(dlnaFileSystemDeleteDirPeer(path("up").c_str()), -1);  // not empty
    EXPECT_TRUE(fs::exists(path("up/7.mp3")));
    fs::remove(path("up/7.mp3"));
    EXPECT_EQ(dlnaFileSystemDeleteDirPeer(path("up").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("up")));
    // Removing a directory that is not there is an error, whereas dlnaFileDeletePeer returns 0 for
    // a missing file.
    EXPECT_EQ(dlnaFileSystemDeleteDirPeer(path("up").c_str()), -1);
}

// Needs no directory, hence no fixture. Each statement runs in a child process that has to die,
// and its error output must contain the given text, which names the call that got the null handle.
TEST(FilePeerDeathTest, NullHandlesAreViolations) {
    EXPECT_DEATH(dlnaFileClosePeer(nullptr), "Stop at peer/file_peer api=dlnaFileClosePeer");
    EXPECT_DEATH(dlnaFileSystemReadDirPeer(nullptr), "Stop at peer/file_peer api=dlnaFileSystemReadDirPeer");
}

}  // namespace

// file_info_get reads the facts without opening the file and reports the
// modification time, which reading does not move.
TEST_F(FilePeer, FileInfoIsSizeAndModificationTime) {
    write("m", "12345");
    // Access time first, then modification time. They differ, so reporting the wrong one would
    // fail the check below.
    timespec times[2] = {{1700000000, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("m").c_str(), times, 0), 0);
    dlna_uint64 size{};
    uint32_t time = 0;
    EXPECT_EQ(file_info_get(path("m").c_str(), &size, &time), MEDIA_OK);
    EXPECT_EQ(dlna_uint64_value(size), 5u);
    EXPECT_EQ(time, 946684800u);
    EXPECT_EQ(file_info_get(path("missing").c_str(), &size, &time), MEDIA_ERR_GENERAL);
    // A named pipe is queried without waiting for a writer.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    dlna_file_stat status{};
    ASSERT_EQ(dlnaFileSystemQueryPeer(path("fifo").c_str(), &status), 0);
    EXPECT_EQ(status.mode & DLNA_FILE_TYPE_MASK, 0x1000u);
}

// An exclusive create makes a new file and nothing else: an existing file
// stays as it is, and a link in the way (even a dangling one) is not followed.
TEST_F(FilePeer, ExclusiveCreateNeverEmptiesOrFollows) {
    const uint32_t mode = DLNA_FILE_WRITE | DLNA_FILE_CREATE | DLNA_FILE_EXCLUSIVE;
    // The first open shows that this mode works on a free name, so the refusals below come from
    // what is already at the path.
    dlna_file f = dlnaFileOpenPeer(path("new").c_str(), mode);
    ASSERT_NE(f, nullptr);
    dlnaFileClosePeer(f);
    write("kept", "content");
    EXPECT_EQ(dlnaFileOpenPeer(path("kept").c_str(), mode), nullptr);
    EXPECT_EQ(read("kept"), "content");
    fs::create_symlink(path("target"), path("link"));
    EXPECT_EQ(dlnaFileOpenPeer(path("link").c_str(), mode), nullptr);
    // Had the create followed the dangling link, it would have made this file.
    EXPECT_FALSE(fs::exists(path("target")));
}

// Every open that writes refuses a symbolic link at the path, so nothing the
// server writes goes where a link leads; reading follows links.
TEST_F(FilePeer, WritingOpensNeverFollowALink) {
    write("target", "content");
    fs::create_symlink(path("target"), path("link"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    // Each mode is tried on a link to an existing file and on a dangling one. The checks after the
    // loop catch a refusal that came too late: a followed create would have emptied "target" or
    // made "nowhere".
    for (uint32_t mode : {DLNA_FILE_WRITE | DLNA_FILE_CREATE, DLNA_FILE_WRITE | DLNA_FILE_UPDATE,
                          DLNA_FILE_UPDATE, DLNA_FILE_WRITE | DLNA_FILE_CREATE | DLNA_FILE_EXCLUSIVE}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(dlnaFileOpenPeer(path("link").c_str(), mode), nullptr);
        EXPECT_EQ(dlnaFileOpenPeer(path("dangling").c_str(), mode), nullptr);
    }
    EXPECT_EQ(read("target"), "content");
    EXPECT_FALSE(fs::exists(path("nowhere")));
    EXPECT_EQ(read("link"), "content");
}

// What is wrong with the resolved opens in dir ("" for nothing): a resolved
// path opens only while it still leads, link-free, to the file; a link put
// at the file or on the way since it was resolved is refused.
std::string resolved_open_problems(const fs::path& dir) {
    // Problems are collected as text instead of GoogleTest checks because filtered_opens also runs
    // this in a child process, where it has to turn them into an exit status.
    std::string problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems += what + "; ";
    };
    auto opens = [](const fs::path& p) {
        dlna_file f = dlnaFileOpenResolvedPeer(p.c_str());
        if (!f) return std::string("<none>");
        char buf[16] = {};
        dlnaFileReadPeer(f, buf, sizeof buf - 1);
        dlnaFileClosePeer(f);
        return std::string(buf);
    };
    // The temporary directory may itself be reached through a link. Without this step such a link
    // would make the opens below fail for the wrong reason.
    fs::path root = fs::canonical(dir);
    fs::create_directories(root / "d");
    // The unnamed stream is destroyed at the end of the statement, which closes the file, so the
    // text is written out before anything opens it.
    std::ofstream(root / "d/f") << "inside";
    std::ofstream(root / "other") << "outside";
    fs::path real = root / "d/f";
    expect(opens(real) == "inside", "the resolved path does not open");
    char buffer[4096];
    expect(dlnaFileRealPathPeer(real.c_str(), buffer, sizeof buffer) == 0 && real == buffer,
           "a link-free path is not its own resolved form");
    fs::create_symlink(root / "d", root / "dl");
    fs::create_symlink(root / "d/f", root / "fl");
    expect(dlnaFileRealPathPeer((root / "dl/f").c_str(), buffer, sizeof buffer) == 0 && real == buffer,
           "a linked path does not resolve");
    // In turn: a link as the folder, a link as the file, a path without links that still holds
    // "..", and a missing name. The third is refused because a resolved path has no dots left in
    // it.
    for (const char* other : {"dl/f", "fl", "d/../d/f", "d/fx"})
        expect(opens(root / other) == "<none>", std::string("opens ") + other);
    // The folder swapped for a link to elsewhere after the path was resolved.
    fs::rename(root / "d", root / "d.old");
    // The old path now leads through the link d to e/f, which is a regular file holding "outside".
    // Checking the last name alone would find no link there and open it.
    fs::create_directories(root / "e");
    fs::copy_file(root / "other", root / "e/f");
    fs::create_symlink(root / "e", root / "d");
    expect(opens(real) == "<none>", "opens through a folder turned link");
    // And the file itself swapped for a link.
    fs::remove(root / "d");
    // The real folder is back, so the way is free of links again and only the last name becomes
    // one.
    fs::rename(root / "d.old", root / "d");
    fs::remove(real);
    fs::create_symlink(root / "other", real);
    expect(opens(real) == "<none>", "opens a file turned link");
    return problems;
}

// The same with openat2 refused as a system call filter refuses it; exits
// with 0 when all is well.
[[noreturn]] void filtered_opens(const fs::path& dir) {
    // Loads the system call number and compares it with openat2. On a match the next statement
    // answers ENOSYS; otherwise the jump skips 1 statement and the call is allowed.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // The kernel lets an unprivileged process install a filter only after it has given up gaining
    // privileges, so this order is required. A filter cannot be taken off again, which is why this
    // runs in a process that ends here.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(2);
    // Makes sure that openat2 is really refused; otherwise the run below could succeed through it
    // and prove nothing about the other way. The separate exit codes 2 and 3 tell a failed setup
    // from a failed check, which gives 1.
    if (syscall(__NR_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != ENOSYS) _exit(3);
    std::string problems = resolved_open_problems(dir);
    std::fprintf(stderr, "%s\n", problems.c_str());
    _exit(problems.empty() ? 0 : 1);
}

TEST_F(FilePeer, AResolvedPathOpensOnlyWithoutALinkOnTheWay) {
    // Each run gets its own directory, because the routine leaves files and links behind and
    // creating the same links again would throw.
    fs::create_directories(path("kernel"));
    EXPECT_EQ(resolved_open_problems(path("kernel")), "");
    // Where openat2 is refused (older kernels, system call filters) the
    // descriptor's path does the check.
    fs::create_directories(path("filtered"));
    // In this style the child starts the program anew and repeats the test up to the statement
    // below, so it does not inherit a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any error output, so the exit status alone decides. The problems
    // the child printed are shown when it fails.
    EXPECT_EXIT(filtered_opens(path("filtered")), testing::ExitedWithCode(0), "");
}

TEST_F(FilePeer, ListingTellsWhichEntriesMayBeLinks) {
    write("file", "x");
    fs::create_directories(path("dir"));
    fs::create_symlink(path("file"), path("link"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    dlna_dir d = dlnaFileSystemOpenDirPeer(dir_.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> links;
    while (dlna_dirent e = dlnaFileSystemReadDirPeer(d))
        if (dlnaFileSystemDirentMayBeLinkPeer(e)) links.emplace_back(dlnaFileSystemDirentNamePeer(e));
    dlnaFileSystemCloseDirPeer(d);
    std::sort(links.begin(), links.end());
    // The dangling link is listed too, so the answer does not depend on the target being there.
    // The file, the directory, "." and ".." must not be flagged.
    EXPECT_EQ(links, (std::vector<std::string>{"dangling", "link"}));
    EXPECT_EQ(dlnaFileSystemDirentMayBeLinkPeer(nullptr), 0);
}

TEST_F(FilePeer, RealPathResolvesLinksAndDots) {
    write("f", "x");
    fs::create_directory(path("d"));
    fs::create_symlink(path("f"), path("d/l"));
    char buffer[4096];
    std::string real = fs::canonical(path("f")).string();
    // The path goes into d, up, into d again and then through the link l, so both dots and a link
    // have to be resolved to arrive at f.
    ASSERT_EQ(dlnaFileRealPathPeer((path("d") + "/../d/l").c_str(), buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), real);
    EXPECT_EQ(dlnaFileRealPathPeer(path("missing").c_str(), buffer, sizeof buffer), -1);
    // The size equals the length of the path and leaves no room for the terminating zero: a path
    // of 20 characters needs 21 bytes. The call fails rather than cutting the path short.
    EXPECT_EQ(dlnaFileRealPathPeer(path("f").c_str(), buffer, static_cast<uint32_t>(real.size())), -1);
}

// The query of a name tells a symbolic link from what it leads to; the
// plain query follows it.
TEST_F(FilePeer, NameQueryDoesNotFollowLinks) {
    write("m", "12345");
    fs::create_symlink(path("m"), path("link"));
    fs::create_symlink(path("missing"), path("dangling"));
    // The first pair is what the name query should give, the second what the following query
    // should give. Where a result is -1 the type beside it is not looked at.
    struct {
        const char* name;
        int name_result;
        uint32_t name_type;
        int result;
        uint32_t type;
    } cases[] = {
        {"m", 0, DLNA_FILE_TYPE_REGULAR, 0, DLNA_FILE_TYPE_REGULAR},
        {"link", 0, DLNA_FILE_TYPE_LINK, 0, DLNA_FILE_TYPE_REGULAR},
        {"dangling", 0, DLNA_FILE_TYPE_LINK, -1, 0},
        {"missing", -1, 0, -1, 0},
    };
    for (auto& c : cases) {
        dlna_file_stat status{};
        ASSERT_EQ(dlnaFileSystemQueryNamePeer(path(c.name).c_str(), &status), c.name_result) << c.name;
        if (c.name_result == 0) {
            EXPECT_EQ(status.mode & DLNA_FILE_TYPE_MASK, c.name_type) << c.name;
        }
        ASSERT_EQ(dlnaFileSystemQueryPeer(path(c.name).c_str(), &status), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(status.mode & DLNA_FILE_TYPE_MASK, c.type) << c.name;
            // Through the link this is still the 5 bytes of "m"; a link's own size would be the
            // length of the path it holds.
            EXPECT_EQ(dlna_uint64_value(status.size), 5u) << c.name;
        }
    }
}
