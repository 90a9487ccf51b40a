#include "dlna/live/cvt_pb_ctrl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlna/live/dms_msi_glue.h"
#include "peer/log_peer.h"
#include "peer/unique_fd.h"

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

constexpr uint32_t TS_PACKET = 188;
// Pieces of whole packets that fill a slice as far as they can, so that a
// reader that joins at any slice starts at a packet boundary.
constexpr uint32_t PIECE = DMS_MSI_SLICE_SIZE / TS_PACKET * TS_PACKET;
constexpr uint64_t PCR_HZ = 27000000;
// PCR steps beyond this (or backwards) are a discontinuity, such as the
// file starting over.
constexpr uint64_t PCR_JUMP_MAX = 10 * PCR_HZ;
// Pace of a file with no clock references (the live item's nominal rate).
constexpr double DEFAULT_BITS_PER_SECOND = 4194304.0;
constexpr int TERM_WAIT_MS = 500;

enum class source_kind { none, command, file };

struct feeder {
    std::mutex lock;  // everything below
    source_kind kind = source_kind::none;
    std::string source;
    uint32_t handle = 0;  // of the open connection, 0 when closed
    uint32_t last_handle = 0;
    std::thread thread;
    unique_fd stop_read, stop_write;  // a byte on it stops the feeder
    unique_fd input;                  // the command's stdout or the file
    pid_t child = 0;                  // the command's process (and group)
};

feeder g_feed;

// Waits until the stop pipe is readable or the time passes: true to stop.
bool wait_stop(int stop_fd, int timeout_ms) {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// The first PCR of the PCR stream in a run of packets, or -1.
int64_t first_pcr(const uint8_t* data, uint32_t length, int32_t* pcr_pid) {
    for (uint32_t at = 0; at + TS_PACKET <= length; at += TS_PACKET) {
        const uint8_t* p = data + at;
        if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
        int32_t pid = ((p[1] & 0x1f) << 8) | p[2];
        if (*pcr_pid < 0) *pcr_pid = pid;
        if (pid != *pcr_pid) continue;
        uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                        (uint64_t(p[9]) << 1) | (p[10] >> 7);
        uint64_t ext = (uint64_t(p[10] & 1) << 8) | p[11];
        return static_cast<int64_t>(base * 300 + ext);
    }
    return -1;
}

constexpr ssize_t READ_STOP = -1;
constexpr ssize_t READ_IDLE = -2;

// Reads up to length bytes from a pipe: the count, 0 at its end, READ_STOP
// on stop or error, READ_IDLE when nothing came within idle_ms.
ssize_t read_some(int fd, int stop_fd, uint8_t* buffer, size_t length, int idle_ms) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = poll(p, 2, idle_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || p[1].revents) return READ_STOP;
        if (ready == 0) return READ_IDLE;
        ssize_t n = read(fd, buffer, length);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n < 0 ? READ_STOP : n;
    }
}

// Whole slices go as soon as they are full; a command that writes slowly
// has its whole packets sent once it pauses, so that they do not wait for
// the rest of their slice.
constexpr int FLUSH_IDLE_MS = 100;

void feed_command(int fd, int stop_fd) {
    std::vector<uint8_t> storage(PIECE * 4);
    uint8_t* buffer = storage.data();
    size_t held = 0;
    for (;;) {
        ssize_t n = read_some(fd, stop_fd, buffer + held, storage.size() - held, held ? FLUSH_IDLE_MS : -1);
        if (n == READ_STOP) return;
        if (n == 0) break;
        size_t at = 0;
        if (n == READ_IDLE) {
            at = held / TS_PACKET * TS_PACKET;
            if (at) dms_msi_buf_write(buffer, static_cast<uint32_t>(at));
        } else {
            held += static_cast<size_t>(n);
            for (; held - at >= PIECE; at += PIECE) dms_msi_buf_write(buffer + at, PIECE);
        }
        memmove(buffer, buffer + at, held - at);
        held -= at;
    }
    // The command has ended: nothing more comes until the connection closes.
    dlna_printf("[DMS]live source command ended\n");
    wait_stop(stop_fd, -1);
}

// Plays the file over and over. Each piece is due when the clock has run
// from the last clock reference to the piece's own; pieces without one are
// due by the rate measured between the last two references.
void feed_file(int fd, int stop_fd) {
    std::vector<uint8_t> storage(PIECE);
    uint8_t* buffer = storage.data();
    int32_t pcr_pid = -1;
    double bits_per_second = DEFAULT_BITS_PER_SECOND;
    steady::time_point due = steady::now();
    int64_t last_pcr = -1;
    steady::time_point last_pcr_time = due;
    uint64_t bytes_since_pcr = 0;
    bool read_this_pass = false;
    for (;;) {
        ssize_t n = read(fd, buffer, PIECE);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && read_this_pass) {
            // The file starts over, its clock with it.
            read_this_pass = false;
            last_pcr = -1;
            if (lseek(fd, 0, SEEK_SET) == 0) continue;
        }
        if (n <= 0) {
            // An empty or unreadable file gives nothing until the close.
            wait_stop(stop_fd, -1);
            return;
        }
        read_this_pass = true;
        auto length = static_cast<uint32_t>(n);
        int64_t pcr = first_pcr(buffer, length, &pcr_pid);
        bool stepped = pcr >= 0 && last_pcr >= 0 && pcr > last_pcr &&
                       static_cast<uint64_t>(pcr - last_pcr) <= PCR_JUMP_MAX;
        if (stepped) {
            double seconds = static_cast<double>(pcr - last_pcr) / PCR_HZ;
            due = last_pcr_time +
                  std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
            if (seconds > 0) bits_per_second = static_cast<double>(bytes_since_pcr) * 8 / seconds;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - steady::now()).count();
        if (wait > 0 && wait_stop(stop_fd, static_cast<int>(wait))) return;
        if (wait <= 0 && wait_stop(stop_fd, 0)) return;
        dms_msi_buf_write(buffer, length);
        if (pcr >= 0) {
            last_pcr = pcr;
            last_pcr_time = due;
            bytes_since_pcr = 0;
        }
        bytes_since_pcr += length;
        if (!stepped)
            due += std::chrono::duration_cast<steady::duration>(
                std::chrono::duration<double>(static_cast<double>(length) * 8 / bits_per_second));
    }
}

// Under g_feed.lock: starts the command with its stdout on a pipe, in a
// process group of its own so that closing ends everything it started.
bool start_command(const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    unique_fd read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    pid_t pid = 0;
    int result = posix_spawn(&pid, sh, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (result != 0) return false;
    g_feed.child = pid;
    g_feed.input = std::move(read_end);
    return true;
}

// Under g_feed.lock: ends the command's process group and reaps the command.
void stop_command() {
    if (!g_feed.child) return;
    pid_t pid = g_feed.child;
    g_feed.child = 0;
    kill(-pid, SIGTERM);
    for (int waited = 0; waited < TERM_WAIT_MS; waited += 10) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            // What the shell started may linger in the group for a moment.
            kill(-pid, SIGKILL);
            return;
        }
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int set_source(source_kind kind, const char* text) {
    std::lock_guard lock(g_feed.lock);
    if (!text || !*text) {
        g_feed.kind = source_kind::none;
        g_feed.source.clear();
        return 0;
    }
    try {
        g_feed.source = text;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    g_feed.kind = kind;
    return 0;
}

}  // namespace

int cvt_pb_ctrl_source_command(const char* command) { return set_source(source_kind::command, command); }
int cvt_pb_ctrl_source_file(const char* path) { return set_source(source_kind::file, path); }

int cvt_pb_ctrl_source_ready(void) {
    std::lock_guard lock(g_feed.lock);
    return g_feed.kind != source_kind::none;
}

int32_t cvt_pb_ctrl_source_pid(void) {
    std::lock_guard lock(g_feed.lock);
    return g_feed.child;
}

int ICvtPb_Ctrl_Open(uint32_t* handle, int32_t, int32_t, const char*) {
    if (!handle) return -1;
    std::lock_guard lock(g_feed.lock);
    if (g_feed.handle || g_feed.kind == source_kind::none) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    g_feed.stop_read.reset(fds[0]);
    g_feed.stop_write.reset(fds[1]);
    source_kind kind = g_feed.kind;
    if (kind == source_kind::command) {
        if (!start_command(g_feed.source)) {
            dlna_printf("[DMS]live source command cannot be started\n");
            return -1;
        }
    } else {
        g_feed.input.reset(open(g_feed.source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!g_feed.input) {
            dlna_printf("[DMS]live source file cannot be opened: %s\n", g_feed.source.c_str());
            return -1;
        }
    }
    int in = g_feed.input.get(), stop = g_feed.stop_read.get();
    try {
        g_feed.thread = std::thread(kind == source_kind::command ? feed_command : feed_file, in, stop);
    } catch (const std::system_error&) {
        stop_command();
        g_feed.input.reset();
        return -1;
    }
    g_feed.handle = ++g_feed.last_handle ? g_feed.last_handle : ++g_feed.last_handle;
    *handle = g_feed.handle;
    return 0;
}

int ICvtPb_Ctrl_Close(uint32_t handle) {
    std::lock_guard lock(g_feed.lock);
    if (!handle || handle != g_feed.handle) return -1;
    char byte = 1;
    ssize_t ignored = write(g_feed.stop_write.get(), &byte, 1);
    (void)ignored;
    g_feed.thread.join();
    g_feed.input.reset();
    stop_command();
    g_feed.stop_read.reset();
    g_feed.stop_write.reset();
    g_feed.handle = 0;
    return 0;
}
