// Watches the published folders for changes, so that a file copied into
// one shows without a signal: inotify on each folder and every folder below
// it (new ones get watches as they appear). A change is due for a rescan
// once the folders have been quiet for HOST_WATCH_QUIET_MS, so a copy of
// many files makes one rescan; a change that never goes quiet (a file being
// recorded) is due HOST_WATCH_LONGEST_MS after it began. Folders inotify
// cannot cover (the watch limit, a network file system) are left to the
// periodic rescan, which needs_periodic() then asks for.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer/unique_fd.h"

constexpr uint64_t HOST_WATCH_QUIET_MS = 2000;
constexpr uint64_t HOST_WATCH_LONGEST_MS = 30000;
constexpr const char* HOST_WATCH_LIMIT_FILE = "/proc/sys/fs/inotify/max_user_watches";

// The name of the network file system a folder is on, or empty.
std::string host_network_fs(const std::string& folder);

// The deepest folder that holds every one of the folders (absolute paths),
// or empty when they share only "/" or there are none.
std::string host_common_folder(const std::vector<std::string>& folders);

class host_watch {
public:
    // Watches the folders (absolute paths) and every folder below them;
    // logs what falls back to the periodic rescan.
    void start(const std::vector<std::string>& folders);
    // The descriptor to poll for reading, or -1 when nothing is watched.
    int fd() const { return fd_.get(); }
    // Reads the pending events: notes changes, watches new folders.
    void read_events(uint64_t now_ms);
    // Milliseconds until a noted change is due (0: due now), or -1 for none.
    int64_t wait_ms(uint64_t now_ms) const;
    // Whether a change is due; taking it clears it (the rescan covers it),
    // and the folders it touched are returned.
    bool take_due(uint64_t now_ms, std::vector<std::string>* changed);
    bool needs_periodic() const { return periodic_; }
    size_t watches() const { return paths_.size(); }

private:
    void add_tree(const std::string& folder);
    bool add_one(const std::string& dir);
    void note(const std::string& dir, uint64_t now_ms);

    unique_fd fd_;
    std::unordered_map<int, std::string> paths_;  // watch descriptor: its folder
    bool periodic_ = false;
    bool limit_said_ = false;
    uint64_t first_ms_ = 0;  // the pending change began; 0: none
    uint64_t last_ms_ = 0;
    std::vector<std::string> changed_;
};
