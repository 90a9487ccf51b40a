/*
 * Passes a mixed list of usable and unusable folders to the folder filter and checks both what it
 * keeps and what it logs. The log is captured by a sink set just around the call, and folder
 * permissions are changed for the same stretch.
 */
#include "host/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "peer/log_peer.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

TEST(HostFolders, BadFoldersAreNamedAndTheOthersKept) {
    test_support::temp_dir dir;
    fs::create_directories(dir / "music");
    fs::create_directories(dir / "video");
    fs::create_directories(dir / "a,b");
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::none);
    // Root gets past the missing permissions; the locked folder then belongs to the kept ones and
    // no message is expected for it.
    bool root_reads_anyway = access((dir / "locked").c_str(), R_OK | X_OK) == 0;
    dir.write("file.txt", "x");

    std::string log;
    // The lambda captures nothing, so it can serve as a plain function pointer; the string travels
    // through the argument pointer.
    dlna_log_set_sink([](int, const char*, const char* text,
                         void* arg) { *static_cast<std::string*>(arg) += std::string(text) + "\n"; },
                      &log);
    std::vector<std::string> list =
        host_folder_list({(dir / "music").string(), (dir / "missing").string(), (dir / "file.txt").string(),
                          (dir / "a,b").string(), (dir / "locked").string(), (dir / "video/").string()});
    // Taken out again because the sink points at a local string.
    dlna_log_set_sink(nullptr, nullptr);
    fs::permissions(dir / "locked", fs::perms::owner_all);

    // Kept folders stay in the order given and spelled as given: the comma does not split a name,
    // and the trailing slash survives.
    std::vector<std::string> expected = {(dir / "music").string(), (dir / "a,b").string()};
    if (root_reads_anyway) expected.push_back((dir / "locked").string());
    expected.push_back((dir / "video/").string());
    EXPECT_EQ(list, expected);
    EXPECT_NE(log.find("not publishing " + (dir / "missing").string() + ": it does not exist"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("not publishing " + (dir / "file.txt").string() + ": it is not a directory"),
              std::string::npos);
    if (!root_reads_anyway) {
        EXPECT_NE(log.find("not publishing " + (dir / "locked").string() +
                           ": it cannot be read: Permission denied"),
                  std::string::npos);
    }

    // With no usable folder the result is an empty list.
    EXPECT_TRUE(host_folder_list({(dir / "missing").string()}).empty());
}
