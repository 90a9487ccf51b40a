/*
 * Tries out or inspects what the server depends on and returns each obstacle as one line of text,
 * an empty text meaning none was found. The port is tested by really binding it, the interfaces by
 * listing them and judging the list separately, and the directories by their permissions without
 * making anything. The state lock is the exception: it creates a file and, on success, hands a
 * descriptor to the caller, whose lifetime is that of the lock.
 */
#include "host/checks.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "peer/net_peer.h"

namespace fs = std::filesystem;

std::string host_port_problem(uint16_t port) {
    std::string number = std::to_string(port);
    // The listening socket of the device core, bound the same way; it is
    // closed again at once and never listens.
    int32_t sock = dlnaTCPServerOpenPeer(DLNA_INET_IPV4);
    // A socket that cannot be opened says nothing about this port, so it is not reported as a port
    // problem.
    if (sock < 0) return "";
    dlna_inet_addr any{DLNA_INET_IPV4, {0, 0, 0, 0}};
    int result = dlnaTCPBindPeer(sock, &any, port);
    // errno is saved before the close, which may overwrite it.
    int error = errno;
    dlnaTCPClosePeer(sock);
    if (result == 0) return "";
    if (error == EADDRINUSE) return "port " + number + " is in use; choose another with --port";
    if (error == EACCES)
        return "port " + number + " needs privileges this user lacks; choose one from 1024 on with --port";
    return "port " + number + " cannot be opened (" + strerror(error) + "); choose another with --port";
}

std::vector<host_interface> host_interfaces() {
    std::vector<host_interface> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const host_interface& i) { return i.name == a->ifa_name; });
        // getifaddrs gives an entry per address, so one interface can turn up several times.
        // Entries are merged by name: eth0 with an IPv4 and an IPv6 entry becomes one record with
        // ipv4 set.
        if (it == found.end()) it = found.insert(found.end(), host_interface{a->ifa_name});
        it->up = it->up || (a->ifa_flags & IFF_UP);
        it->loopback = it->loopback || (a->ifa_flags & IFF_LOOPBACK);
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) it->ipv4 = true;
    }
    freeifaddrs(list);
    return found;
}

host_interface_verdict host_interface_check(const std::vector<std::string>& wanted,
                                            const std::vector<host_interface>& present) {
    std::string names;
    bool usable = false;
    std::vector<std::string> missing;
    for (const host_interface& i : present) {
        // Loopback counts neither as usable nor in the list of names shown, even when it was asked
        // for by name.
        if (i.loopback) continue;
        if (!names.empty()) names += ", ";
        names += i.name;
        bool is_wanted = wanted.empty() || std::find(wanted.begin(), wanted.end(), i.name) != wanted.end();
        if (is_wanted && i.up && i.ipv4) usable = true;
    }
    for (const std::string& w : wanted) {
        bool here =
            std::any_of(present.begin(), present.end(), [&](const host_interface& i) { return i.name == w; });
        if (!here) missing.push_back(w);
    }
    host_interface_verdict v;
    if (usable) return v;
    if (names.empty()) names = "none but loopback";
    // Only when every wanted name is absent is this the "missing" case. With eth0 and eth1 wanted
    // and eth1 present but down, the verdict is the general one below.
    if (!wanted.empty() && missing.size() == wanted.size()) {
        v.missing = true;
        v.problem = "no network interface named " + missing.front() +
                    (missing.size() > 1 ? " (nor the others)" : "") + "; the interfaces here are: " + names +
                    "; the server waits for it, or change --interface";
        return v;
    }
    v.problem = "no usable network interface yet (none " +
                std::string(wanted.empty() ? "" : "of those named ") +
                "is up with an IPv4 address; the interfaces here are: " + names +
                "); the server answers once one is, or change --interface";
    return v;
}

namespace {

// Empty when the directory can be written, or made (may_create); else what
// is wrong with it (named) and what to do (fix).
std::string dir_problem(const std::string& path, const std::string& named, const std::string& fix,
                        bool may_create) {
    std::error_code error;
    // The path is made absolute so that the search for an existing parent below can climb to the
    // root, where a path is its own parent, and stop.
    fs::path dir = fs::absolute(path, error);
    if (fs::exists(dir, error)) {
        if (!fs::is_directory(dir, error)) return named + " is a file, not a directory" + fix;
        // Making files in a directory takes search permission as well as write permission, so both
        // are asked for.
        if (access(dir.c_str(), W_OK | X_OK) != 0)
            return named + " is not writable (" + strerror(errno) + ")" + fix;
        return "";
    }
    if (!may_create) return named + " does not exist" + fix;
    // For /srv/a/b with only /srv present, this climbs past /srv/a and judges /srv, where the
    // first new directory would be made.
    fs::path parent = dir.parent_path();
    while (!fs::exists(parent, error) && parent != parent.parent_path()) parent = parent.parent_path();
    if (!fs::is_directory(parent, error))
        return named + " cannot be made: " + parent.string() + " is a file" + fix;
    if (access(parent.c_str(), W_OK | X_OK) != 0)
        return named + " cannot be made: " + parent.string() + " is not writable (" + strerror(errno) + ")" +
               fix;
    return "";
}

}  // namespace

std::string host_state_dir_problem(const std::string& state_dir, bool may_create) {
    return dir_problem(state_dir, "the state directory " + state_dir,
                       "; choose another with --state-dir (or state_dir = in the configuration)", may_create);
}

std::string host_upload_dir_problem(const std::string& upload_dir) {
    return dir_problem(upload_dir, "the upload folder " + upload_dir,
                       "; choose another with --upload (or upload = in the configuration)", true);
}

std::string host_state_lock(const std::string& state_dir, unique_fd* held) {
    std::string path = (fs::path(state_dir) / HOST_STATE_LOCK).string();
    // The file is opened without truncation, because a start that loses the race still has to read
    // the holder's id from it. O_CLOEXEC keeps programs started later from inheriting the
    // descriptor and with it the lock, and O_NOFOLLOW refuses a symbolic link in the file's place.
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return "cannot open " + path + ": " + strerror(errno);
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return "cannot lock " + path + ": " + strerror(errno);
        // The buffer starts zeroed and one byte is held back from the read, so strtol always finds
        // a terminator.
        char text[24] = {};
        ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
        long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
        // The holder writes its id just after it locks: a start at that moment reads nothing yet.
        return "state directory " + state_dir + " is in use by " +
               (pid > 0 ? "process " + std::to_string(pid) : std::string("another process"));
    }
    // The id is written only once the lock is held, so a losing start cannot overwrite the
    // holder's.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd.get(), 0) != 0 ||
        pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return "cannot write " + path + ": " + strerror(errno);
    *held = std::move(fd);
    return "";
}
