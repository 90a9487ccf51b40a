// Throughput of a connection's writer: one connection sends a 1 GiB file
// over loopback to a reading client, next to a plain sendfile copy of the
// same file over loopback in the same run. The ratio shows how close the
// writer comes to what the machine can do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/tcp_pair.h"
#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"
#include "peer/progress_peer.h"
#define TEST_SUPPORT_NO_GTEST
#include "tests/support/temp_dir.h"

namespace {

// A multiple of the 1 MiB block that main writes, so 1024 full writes give exactly this size.
constexpr uint64_t FILE_SIZE = 1ull << 30;
constexpr int RUNS = 3;

// Reads until the peer closes or total bytes arrived.
uint64_t drain(int fd, uint64_t total) {
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < total) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // End of stream and an error both just stop the loop; the caller has to judge by the
        // returned count.
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    return got;
}

// Megabytes are decimal here: 1 GiB in half a second gives about 2147 MB/s.
double mb_per_s(uint64_t bytes, std::chrono::steady_clock::duration d) {
    return (double)bytes / 1e6 / std::chrono::duration<double>(d).count();
}

double sendfile_copy(const std::string& path) {
    int s, c;
    tcp_pair(&s, &c, false);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto t0 = std::chrono::steady_clock::now();
    // The reader needs its own thread, because sendfile blocks once the socket buffers are full.
    std::thread reader([&] { drain(c, FILE_SIZE); });
    off_t off = 0;
    // sendfile may send less than asked and moves off forward itself, so each turn asks for what
    // remains.
    while ((uint64_t)off < FILE_SIZE)
        if (sendfile(s, fd, &off, FILE_SIZE - (uint64_t)off) <= 0) break;
    // Joining before the clock is read makes the time cover bytes still in the socket buffers when
    // the last sendfile returned.
    reader.join();
    auto t = std::chrono::steady_clock::now() - t0;
    close(fd);
    close(s);
    close(c);
    return mb_per_s(FILE_SIZE, t);
}

int32_t on_event(http_session* s, http_receiver*, int event) {
    if (event == HTTP_EVENT_CLOSED || event == HTTP_EVENT_ERROR) {
        http_session_close(s);
        return -1;
    }
    return 0;
}

// The roles differ from sendfile_copy: the event loop's thread writes, and the calling thread is
// the reader. The clock starts before the session is set up, so the set-up and the file open are
// part of the time.
double session_copy(event_manager* loop, http_master* master, const std::string& path, bool chunked) {
    int s, c;
    tcp_pair(&s, &c, true);
    http_file_selection sel{};
    sbuf_add_str(&sel.path, path.c_str());
    sel.length = dlna_uint64_make(FILE_SIZE);
    http_message m{};
    m.method = HTTP_METHOD_GET;
    auto t0 = std::chrono::steady_clock::now();
    // The lock is held until the sender is queued, so the loop does not run a session that is only
    // half prepared.
    dlnaProgressLockPeer(loop);
    http_session* session = http_session_alloc(master, s, on_event, nullptr, nullptr);
    http_sender* snd = http_sender_get(session);
    // The header gives no length, so in the plain case only the close requested by
    // HTTP_SENDER_CLOSE marks the end of the body.
    sbuf_add_str(&snd->header, "HTTP/1.1 200 OK\r\n\r\n");
    snd->flags |= HTTP_SENDER_CLOSE | (chunked ? HTTP_SENDER_CHUNKED : 0);
    if (http_sender_file_open(session, &m, snd, &sel) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    http_sender_add(session, snd);
    dlnaProgressUnlockPeer(loop);
    // The limit is out of reach on purpose: the 19 header bytes and any chunk framing come on top
    // of the file, so reading goes on until the connection closes.
    uint64_t got = drain(c, ~0ull);
    auto t = std::chrono::steady_clock::now() - t0;
    close(c);
    sbuf_free_buffer(&sel.path);
    // Only a shortfall is an error, since got also counts the header and framing.
    if (got < FILE_SIZE) {
        std::fprintf(stderr, "short transfer: %llu bytes\n", (unsigned long long)got);
        std::exit(1);
    }
    return mb_per_s(got, t);
}

}  // namespace

int main() {
    test_support::temp_dir dir("http_send_bench");
    if (dir.path().empty()) return 1;
    std::string path = (dir / "media.bin").string();
    {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        std::vector<char> block(1 << 20);
        // 131 is odd, so the pattern passes through all 256 byte values before it repeats.
        for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 131);
        for (uint64_t done = 0; done < FILE_SIZE; done += block.size())
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) return 1;
        close(fd);
    }
    event_manager* loop = _net_get_access_progress();
    _net_start_access_progress();
    dlnaProgressLockPeer(loop);
    http_master* master = http_master_alloc(loop, nullptr);
    dlnaProgressUnlockPeer(loop);

    std::printf("1 GiB file over loopback, best of %d runs\n", RUNS);
    double best_sf = 0, best_plain = 0, best_chunked = 0;
    // The three variants take turns within each run, so a slow spell of the machine does not fall
    // on one of them alone. The best of each is kept.
    for (int i = 0; i < RUNS; i++) {
        best_sf = std::max(best_sf, sendfile_copy(path));
        best_plain = std::max(best_plain, session_copy(loop, master, path, false));
        best_chunked = std::max(best_chunked, session_copy(loop, master, path, true));
    }
    std::printf("sendfile copy           %8.0f MB/s\n", best_sf);
    std::printf("http_session file body  %8.0f MB/s  (%.0f%% of sendfile)\n", best_plain,
                100 * best_plain / best_sf);
    std::printf("http_session chunked    %8.0f MB/s  (%.0f%% of sendfile)\n", best_chunked,
                100 * best_chunked / best_sf);

    // The loop is still running, so the master is freed under its lock.
    dlnaProgressLockPeer(loop);
    http_master_free(master);
    dlnaProgressUnlockPeer(loop);
    return 0;
}
