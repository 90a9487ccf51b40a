/*
 * Exercises the checks made before serving: the port, the network interfaces, the state directory
 * and the lock on it. Each returns its finding as text, with an empty string for no problem, so
 * the tests compare whole messages, including the option they tell the user to change. The
 * interface check works on lists passed in and the others on real sockets and temporary
 * directories, so what the machine itself has matters little.
 */
#include "host/checks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "peer/unique_fd.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

TEST(HostChecks, APortInUseIsNamedWithTheOptionToChange) {
    int fd = -1;
    uint16_t port = 0;
    test_support::bound_socket(&fd, &port);
    unique_fd owner(fd);
    // Listening makes the port count as in use, as it would with another server running.
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(host_port_problem(port),
              "port " + std::to_string(port) + " is in use; choose another with --port");
    // Closing the socket frees the port, so the same call now finds nothing wrong.
    owner.reset();
    EXPECT_EQ(host_port_problem(port), "");
}

// One usable interface among those named is enough: {"wlan0", "eth0"} passes on eth0 alone.
// Loopback neither counts as usable nor appears in the lists shown to the user.
TEST(HostChecks, InterfacesTheServerCanUse) {
    const std::vector<host_interface> here = {
        {"lo", true, true, true}, {"eth0", true, true, false}, {"wlan0", false, false, false}};
    const std::vector<host_interface> cable_out = {{"lo", true, true, true}, {"eth0", true, false, false}};
    struct {
        std::vector<std::string> wanted;
        std::vector<host_interface> present;
        const char* problem;
        // True when the named interfaces do not exist at all. An interface that exists but is not
        // ready, like wlan0 here, gives a problem text with missing still false.
        bool missing;
    } cases[] = {
        {{}, here, "", false},
        {{"eth0"}, here, "", false},
        {{"wlan0", "eth0"}, here, "", false},
        {{"wlan0"},
         here,
         "no usable network interface yet (none of those named is up with an IPv4 address; the interfaces "
         "here "
         "are: eth0, wlan0); the server answers once one is, or change --interface",
         false},
        {{},
         cable_out,
         "no usable network interface yet (none is up with an IPv4 address; the interfaces here are: eth0); "
         "the "
         "server answers once one is, or change --interface",
         false},
        {{"eth9"},
         here,
         "no network interface named eth9; the interfaces here are: eth0, wlan0; the server waits for it, or "
         "change "
         "--interface",
         true},
        {{"eth9", "eth8"},
         {{"lo", true, true, true}},
         "no network interface named eth9 (nor the others); the interfaces here are: none but loopback; the "
         "server waits for it, or change --interface",
         true},
    };
    for (const auto& c : cases) {
        host_interface_verdict v = host_interface_check(c.wanted, c.present);
        EXPECT_EQ(v.problem, c.problem);
        EXPECT_EQ(v.missing, c.missing) << c.problem;
    }
    // The machine's own list names its loopback as such.
    for (const host_interface& i : host_interfaces())
        if (i.name == "lo") {
            EXPECT_TRUE(i.loopback);
        }
}

TEST(HostChecks, StateDirectoryThatCannotBeWritten) {
    test_support::temp_dir dir;
    dir.write("file", "x");
    fs::create_directories(dir / "ro");
    // Readable and searchable but not writable, for the two "ro" cases.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // Permission bits do not stop root, so the expectation is taken from what this process can
    // really do.
    bool root_writes_anyway = access((dir / "ro").c_str(), W_OK) == 0;
    const std::string fix = "; choose another with --state-dir (or state_dir = in the configuration)";
    struct {
        fs::path path;
        bool may_create;
        std::string problem;
    } cases[] = {
        {dir.path(), false, ""},
        {dir / "new/deeper", true, ""},
        {dir / "new", false, "the state directory " + (dir / "new").string() + " does not exist" + fix},
        {dir / "file", true,
         "the state directory " + (dir / "file").string() + " is a file, not a directory" + fix},
        {dir / "file/sub", true,
         "the state directory " + (dir / "file/sub").string() +
             " cannot be made: " + (dir / "file").string() + " is a file" + fix},
        {dir / "ro", true,
         root_writes_anyway
             ? ""
             : "the state directory " + (dir / "ro").string() + " is not writable (Permission denied)" + fix},
        {dir / "ro/sub", true,
         root_writes_anyway ? ""
                            : "the state directory " + (dir / "ro/sub").string() + " cannot be made: " +
                                  (dir / "ro").string() + " is not writable (Permission denied)" + fix},
    };
    for (const auto& c : cases) EXPECT_EQ(host_state_dir_problem(c.path.string(), c.may_create), c.problem);
    fs::permissions(dir / "ro", fs::perms::owner_all);
}

TEST(HostChecks, OneServerPerStateDirectory) {
    test_support::temp_dir dir;
    unique_fd first;
    ASSERT_EQ(host_state_lock(dir.path().string(), &first), "");
    ASSERT_TRUE(first);
    // A lock is held by its open file: a second open, even in this process, is refused.
    unique_fd second;
    // The holder is this very process, so its own pid is expected in the message.
    EXPECT_EQ(host_state_lock(dir.path().string(), &second),
              "state directory " + dir.path().string() + " is in use by process " + std::to_string(getpid()));
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_EQ(host_state_lock(dir.path().string(), &second), "") << "the lock goes with its holder";
    // A lock file left by a server that was killed takes no part.
    unique_fd third;
    // Released first; otherwise the third attempt would be refused because of a live lock and not
    // judged on the file's contents.
    second.reset();
    dir.write(HOST_STATE_LOCK, "999999999\n");
    EXPECT_EQ(host_state_lock(dir.path().string(), &third), "");
}
