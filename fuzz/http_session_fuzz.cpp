// Any bytes arriving on a connection, read by the connection's reader on the
// event loop's worker thread. The first byte picks the set-up: bit 0 reads
// bodies as XML, bit 1 makes a client connection that awaits a response
// (bit 2: to HEAD, else GET), bit 3 puts that client into stream mode, where
// this thread drains the ring buffers. The rest arrives in pieces whose
// lengths the next bytes choose, then the peer closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "dlna/http/http_session.h"
#include "peer/progress_peer.h"

namespace {

struct run_state {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    bool xml = false;
};

int32_t on_event(http_session* s, http_receiver* r, int event) {
    auto* st = static_cast<run_state*>(http_session_arg(s));
    if (event == HTTP_EVENT_HEADER && st->xml && r) http_receiver_xml_prepare(r);
    if (event == HTTP_EVENT_BODY && r) {
        volatile char sink = 0;
        const char* p = http_receiver_ptr(r);
        for (uint32_t i = 0; i < http_receiver_length(r); i++) sink = sink ^ p[i];
    }
    if (event != HTTP_EVENT_CLOSED && event != HTTP_EVENT_ERROR) return 0;
    http_session_close(s);
    std::lock_guard<std::mutex> l(st->mutex);
    st->ended = true;
    st->cv.notify_all();
    return -1;
}

int32_t on_header(http_session* s, http_receiver* r, http_message* m, int has_body) {
    if (!has_body && !((s->flags & HTTP_SESSION_CLIENT) && m->code == 100)) r->state = HTTP_RECEIVER_DONE;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static event_manager* loop = [] {
        event_manager* l = _net_get_access_progress();
        _net_start_access_progress();
        return l;
    }();
    static http_master* master = [] {
        dlnaProgressLockPeer(loop);
        http_master* m = http_master_alloc(loop, nullptr);
        dlnaProgressUnlockPeer(loop);
        return m;
    }();

    uint8_t mode = data[0];
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    run_state st;
    st.xml = mode & 1;
    dlnaProgressLockPeer(loop);
    http_session* session = http_session_alloc(master, fds[0], on_event, &st, on_header);
    if (mode & 2) {
        session->flags |= HTTP_SESSION_CLIENT;
        session->client_method = (mode & 4) ? HTTP_METHOD_HEAD : HTTP_METHOD_GET;
        if (mode & 8) http_session_stream_mode_set(session);
        http_receiver* r = http_receiver_get(session);
        r->flags |= HTTP_RECEIVER_CLOSE;
        session->receivers.append(r);
    }
    http_receiver_start(session);
    dlnaProgressUnlockPeer(loop);

    // Pieces: a length byte, then that many bytes (or what is left). A
    // reader that takes no more bytes leaves the rest unsent.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t off = 1;
    while (off < size && std::chrono::steady_clock::now() < end) {
        size_t n = std::min<size_t>(data[off] + 1, size - off - 1);
        off++;
        for (size_t sent = 0; sent < n && std::chrono::steady_clock::now() < end;) {
            ssize_t w = send(fds[1], data + off + sent, n - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += (size_t)w;
            else if (w < 0 && errno != EAGAIN)
                break;
            else
                std::this_thread::yield();
        }
        off += n;
    }
    shutdown(fds[1], SHUT_WR);

    std::vector<char> buf(65536);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> l(st.mutex);
    while (!st.ended && std::chrono::steady_clock::now() < end) {
        l.unlock();
        if (mode & 8) {
            dlnaProgressLockPeer(loop);
            if (!st.ended) http_session_ring_buffer_read(session, buf.data(), (uint32_t)buf.size());
            dlnaProgressUnlockPeer(loop);
        }
        l.lock();
        st.cv.wait_for(l, std::chrono::milliseconds(1));
    }
    l.unlock();
    // Under the loop's lock no callback is running, so st may go after it.
    // A connection still open waits for more bytes than the input had.
    dlnaProgressLockPeer(loop);
    if (!st.ended) http_session_cancel(session);
    dlnaProgressUnlockPeer(loop);
    close(fds[1]);
    return 0;
}
