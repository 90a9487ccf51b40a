/*
 * Collects inotify events into a list of changed folders and works out when a rescan of them is
 * due. start() sets the watches, read_events() maps each event's watch descriptor through paths_
 * to its folder and notes it, and wait_ms() and take_due() apply the two delays to what was noted.
 * Whatever inotify cannot cover sets periodic_, which stays set from then on. The caller supplies
 * the time, so every now_ms must come from the same clock. Nothing here locks, so calls on one
 * object must not overlap.
 */
#include "host/watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "peer/log_peer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "dmsd";

// IN_MODIFY keeps last_ms_ moving while a long copy is being written, so the quiet time does not
// run out halfway. IN_ONLYDIR makes the add fail if a file has taken the folder's place.
constexpr uint32_t EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes on another machine inotify never hears of.
struct network_fs {
    unsigned long type;
    const char* name;
};
constexpr network_fs NETWORK_FS[] = {
    {NFS_SUPER_MAGIC, "nfs"}, {0xFF534D42ul, "cifs"},     {SMB_SUPER_MAGIC, "smb"}, {0xFE534D42ul, "smb2"},
    {0x65735546ul, "fuse"},   {CODA_SUPER_MAGIC, "coda"}, {AFS_SUPER_MAGIC, "afs"}, {0x6B414653ul, "kafs"},
    {V9FS_MAGIC, "9p"},       {0x00C36400ul, "ceph"},     {0x47504653ul, "gpfs"},   {0x013111A8ul, "ibrix"},
};

// Without a readable value the message still names the file to look at.
std::string limit_text() {
    std::ifstream in(HOST_WATCH_LIMIT_FILE);
    std::string value;
    if (!(in >> value)) return HOST_WATCH_LIMIT_FILE;
    return std::string(HOST_WATCH_LIMIT_FILE) + " = " + value;
}

}  // namespace

// A folder that statfs() fails on counts as local, so start() still tries to watch it.
std::string host_network_fs(const std::string& folder) {
    struct statfs st {};
    if (statfs(folder.c_str(), &st) != 0) return "";
    for (const network_fs& n : NETWORK_FS)
        if (static_cast<unsigned long>(st.f_type) == n.type) return n.name;
    return "";
}

// Starts from the first folder and shortens it until each of the others lies in it. The "/" test
// matters for "/srv/mus" and "/srv/music": the text matches, but the next character is "i", so the
// result is cut to "/srv".
std::string host_common_folder(const std::vector<std::string>& folders) {
    if (folders.empty()) return "";
    std::string common = folders.front();
    for (const std::string& f : folders) {
        // Cut common back to a folder that holds f (at a "/" boundary).
        while (!common.empty() && !(f.compare(0, common.size(), common) == 0 &&
                                    (f.size() == common.size() || f[common.size()] == '/')))
            common.resize(common.rfind('/') == std::string::npos ? 0 : common.rfind('/'));
    }
    return common == "/" ? "" : common;
}

void host_watch::start(const std::vector<std::string>& folders) {
    // read_events() reads until nothing is left, which would block without IN_NONBLOCK.
    fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
        dlna_log_print(
            DLNA_LOG_PRIO_WARN, TAG,
            "cannot watch the folders for changes (%s; see /proc/sys/fs/inotify/max_user_instances): "
            "they are rescanned every 10 seconds instead",
            strerror(errno));
        periodic_ = true;
        return;
    }
    for (const std::string& folder : folders) {
        std::string network = host_network_fs(folder);
        if (!network.empty()) {
            dlna_log_print(
                DLNA_LOG_PRIO_INFO, TAG,
                "%s is on a network file system (%s), whose changes are not reported: it is rescanned "
                "every 10 seconds",
                folder.c_str(), network.c_str());
            periodic_ = true;
            continue;
        }
        add_tree(folder);
    }
    dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "watching %zu folders for changes", paths_.size());
}

// Returns false only at the watch limit, which tells add_tree() to stop walking. Adding a folder
// that is already watched yields the same descriptor, so its path is replaced and no second entry
// appears.
bool host_watch::add_one(const std::string& dir) {
    int wd = inotify_add_watch(fd_.get(), dir.c_str(), EVENTS);
    if (wd >= 0) {
        paths_[wd] = dir;
        return true;
    }
    if (errno == ENOSPC) {
        periodic_ = true;
        if (!limit_said_) {
            limit_said_ = true;
            dlna_log_print(
                DLNA_LOG_PRIO_ERROR, TAG,
                "the inotify watch limit is reached (%s) after %zu folders: the folders are rescanned "
                "every 10 seconds instead; raise the limit to have changes seen at once",
                limit_text().c_str(), paths_.size());
        }
        return false;
    }
    // A folder that vanished or cannot be read: the rescan says what it finds.
    return true;
}

// Each folder is watched before its entries are listed. A subfolder made in between then shows up
// as an event, in the listing or in both; the other order could miss it.
void host_watch::add_tree(const std::string& folder) {
    if (!add_one(folder)) return;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        if (name.empty() || name[0] == '.') {
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        // Links are not followed. A failed type query skips just this entry, because increment()
        // sets error anew before the loop tests it.
        if (it->is_symlink(error) || !it->is_directory(error)) continue;
        if (!add_one(p.string())) return;
    }
}

// Zero in first_ms_ means nothing is pending, so now_ms must not be 0. A repeated folder is listed
// once but still restarts the quiet time.
void host_watch::note(const std::string& dir, uint64_t now_ms) {
    if (first_ms_ == 0) first_ms_ = now_ms;
    last_ms_ = now_ms;
    if (std::find(changed_.begin(), changed_.end(), dir) == changed_.end()) changed_.push_back(dir);
}

void host_watch::read_events(uint64_t now_ms) {
    if (!fd_) return;
    alignas(inotify_event) char buffer[16384];
    // Bounded: a copy that outruns us is read on the next round.
    for (int round = 0; round < 64; ++round) {
        ssize_t n = read(fd_.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            auto* e = reinterpret_cast<inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // Tested before the lookup because this event has no watch descriptor of its own and
            // would be dropped there.
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every watched folder may have changed.
                for (const auto& [wd, path] : paths_) note(path, now_ms);
                continue;
            }
            auto found = paths_.find(e->wd);
            if (found == paths_.end()) continue;
            std::string dir = found->second;
            // The kernel has already removed this watch; the entry goes too, so that watches()
            // stays right.
            if (e->mask & IN_IGNORED) {
                paths_.erase(found);
                continue;
            }
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Gone from where it was: the folder above it is what changed.
                size_t slash = dir.rfind('/');
                note(slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash), now_ms);
                continue;
            }
            const char* name = e->len ? e->name : "";
            if (!name[0] || name[0] == '.') continue;  // hidden names are not published
            note(dir, now_ms);
            // Folders below the new one may have been made before it had a watch and sent no
            // event, so the whole tree is walked.
            if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) add_tree(dir + "/" + name);
        }
    }
}

// Due at the earlier of the two limits. With changes from 1000 to 5000 that is min(7000, 31000),
// so at 6000 the answer is 1000; if they go on to 30500, it is due at 31000 and not at 32500.
int64_t host_watch::wait_ms(uint64_t now_ms) const {
    if (first_ms_ == 0) return -1;
    uint64_t due = std::min(last_ms_ + HOST_WATCH_QUIET_MS, first_ms_ + HOST_WATCH_LONGEST_MS);
    return due > now_ms ? static_cast<int64_t>(due - now_ms) : 0;
}

bool host_watch::take_due(uint64_t now_ms, std::vector<std::string>* changed) {
    // Covers both the -1 of no change and a wait that is still running.
    if (wait_ms(now_ms) != 0) return false;
    first_ms_ = last_ms_ = 0;
    if (changed) *changed = std::move(changed_);
    changed_.clear();
    return true;
}
