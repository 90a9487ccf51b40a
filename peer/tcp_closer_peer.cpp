#include "peer/tcp_closer_peer.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "peer/dlist.h"
#include "peer/log_peer.h"

namespace {

constexpr uint32_t THREADS_MAX = 4;
constexpr int EPOLL_BATCH = 64;
// A thread that ran out of work looks for more this long before it sleeps:
// waking a sleeping thread costs the handing thread more than the whole
// hand-over, and under load the next socket comes within microseconds.
constexpr uint64_t SPIN_NS = 50000;
// Sockets queued to an awake thread before the next one is woken to help.
constexpr uint32_t QUEUE_SPILL = 16;
// epoll data of the wake descriptor; a held socket's record is never null.
constexpr uint64_t WAKE_TAG = 0;

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t now_ms() { return now_ns() / 1000000u; }

// One socket and the bytes it still owes; the bytes follow the record.
struct held_socket {
    held_socket* next;
    held_socket* prev;
    int32_t fd;
    bool draining;      // everything written and the sending side ended
    uint32_t length;    // bytes to write
    uint32_t offset;    // of them written
    uint32_t write_ms;  // a write without progress for this long ends it
    uint32_t drained;   // bytes read and dropped
    uint64_t due_ms;    // writing: end unless progress; draining: end
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

struct closer_thread {
    dlna_tcp_closer* closer = nullptr;
    std::thread thread;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::mutex mutex;
    // Guarded by mutex.
    std::vector<held_socket*> inbox;
    bool sleeping = false;  // waits in epoll with the inbox seen empty: a hand-over wakes it
    bool stop = false;
    // Read without the lock to choose a thread: the inbox's length, and
    // sleeping.
    std::atomic<uint32_t> queued{0};
    std::atomic<bool> asleep{false};
    // The thread's own. Both lists are kept in due order.
    dlist<held_socket> writing;
    dlist<held_socket> draining;
};

}  // namespace

struct dlna_tcp_closer {
    dlna_tcp_closer_limits limits;
    uint32_t thread_count;  // wanted, then started
    closer_thread* threads;
    std::atomic<int32_t> count;
    std::atomic<uint32_t> turn;
    std::mutex start_mutex;
    bool started;
};

namespace {

void insert_due(dlist<held_socket>& list, held_socket* s) {
    held_socket* after = list.tail;
    while (after && after->due_ms > s->due_ms) after = after->prev;
    list.insert_after(after, s);
}

void finish(closer_thread* t, held_socket* s) {
    (s->draining ? t->draining : t->writing).remove(s);
    close(s->fd);
    t->closer->count.fetch_sub(1, std::memory_order_relaxed);
    std::free(s);
}

// Reads and drops what the peer sends; false once the socket is finished.
bool drain(closer_thread* t, held_socket* s) {
    char sink[4096];
    for (;;) {
        ssize_t n = recv(s->fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0 || (s->drained += static_cast<uint32_t>(n)) > t->closer->limits.linger_bytes) {
            finish(t, s);
            return false;
        }
    }
}

// Ends the sending side after the last byte, then drains; false once the
// socket is finished.
bool shut(closer_thread* t, held_socket* s, uint64_t now) {
    t->writing.remove(s);
    s->draining = true;
    s->due_ms = now + t->closer->limits.linger_ms;
    t->draining.append(s);
    if (shutdown(s->fd, SHUT_WR) != 0) {
        finish(t, s);
        return false;
    }
    return true;
}

// Results of write_some.
constexpr int WRITE_DONE = 0;
constexpr int WRITE_WAIT = 1;
constexpr int WRITE_FAILED = 2;

int write_some(closer_thread* t, held_socket* s, uint64_t now) {
    bool moved = false;
    while (s->offset < s->length) {
        ssize_t n = send(s->fd, s->data() + s->offset, s->length - s->offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return WRITE_FAILED;
        s->offset += static_cast<uint32_t>(n);
        moved = true;
    }
    if (s->offset == s->length) return WRITE_DONE;
    if (moved) {
        t->writing.remove(s);
        s->due_ms = now + s->write_ms;
        insert_due(t->writing, s);
    }
    return WRITE_WAIT;
}

void start(closer_thread* t, held_socket* s, uint64_t now) {
    s->due_ms = now + s->write_ms;
    insert_due(t->writing, s);
    int rc = write_some(t, s, now);
    if (rc == WRITE_FAILED) {
        finish(t, s);
        return;
    }
    if (rc == WRITE_DONE && !shut(t, s, now)) return;
    // Edge-triggered: one registration serves both stages, and what is
    // ready already is reported once now.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (s->draining ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.ptr = s;
    if (epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, s->fd, &ev) != 0) finish(t, s);
}

void service(closer_thread* t, held_socket* s, uint32_t events, uint64_t now) {
    if (!s->draining) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int rc = write_some(t, s, now);
        if (rc == WRITE_FAILED) {
            finish(t, s);
            return;
        }
        if (rc == WRITE_WAIT || !shut(t, s, now)) return;
        // Input that came while writing was reported then, not again.
        drain(t, s);
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) drain(t, s);
}

void expire(closer_thread* t, uint64_t now) {
    while (t->writing.head && t->writing.head->due_ms <= now) finish(t, t->writing.head);
    while (t->draining.head && t->draining.head->due_ms <= now) finish(t, t->draining.head);
}

int wait_ms(const closer_thread* t, uint64_t now) {
    uint64_t due = UINT64_MAX;
    if (t->writing.head) due = t->writing.head->due_ms;
    if (t->draining.head) due = std::min(due, t->draining.head->due_ms);
    if (due == UINT64_MAX) return -1;
    return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

void run(closer_thread* t) {
    std::vector<held_socket*> incoming;
    epoll_event evs[EPOLL_BATCH];
    uint64_t idle_since = now_ns();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            if (t->stop) break;
            incoming.swap(t->inbox);
            t->queued.store(0, std::memory_order_relaxed);
        }
        uint64_t now = now_ms();
        for (held_socket* s : incoming) start(t, s, now);
        bool worked = !incoming.empty();
        incoming.clear();
        int timeout = 0;
        bool sleep = false;
        if (!worked && now_ns() - idle_since >= SPIN_NS) {
            timeout = wait_ms(t, now);
            std::lock_guard<std::mutex> lock(t->mutex);
            sleep = timeout != 0 && !t->stop && t->inbox.empty();
            if (sleep) {
                t->sleeping = true;
                t->asleep.store(true, std::memory_order_relaxed);
            } else {
                timeout = 0;
            }
        }
        int n = epoll_wait(t->epoll_fd, evs, EPOLL_BATCH, timeout);
        if (sleep) {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->sleeping = false;
            t->asleep.store(false, std::memory_order_relaxed);
        }
        now = now_ms();
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 == WAKE_TAG) {
                uint64_t value;
                ssize_t ignored = read(t->wake_fd, &value, sizeof value);
                (void)ignored;
            } else {
                service(t, static_cast<held_socket*>(evs[i].data.ptr), evs[i].events, now);
                worked = true;
            }
        }
        expire(t, now);
        if (worked || sleep) idle_since = now_ns();
    }
    while (t->writing.head) finish(t, t->writing.head);
    while (t->draining.head) finish(t, t->draining.head);
    std::lock_guard<std::mutex> lock(t->mutex);
    for (held_socket* s : t->inbox) {
        close(s->fd);
        t->closer->count.fetch_sub(1, std::memory_order_relaxed);
        std::free(s);
    }
    t->inbox.clear();
}

// The thread for the next socket: the first awake one (from the current
// turn) whose queue is short, so that light load keeps one thread busy
// instead of waking several; else the next in turn, woken.
closer_thread* choose(dlna_tcp_closer* c) {
    uint32_t n = c->thread_count;
    uint32_t first = c->turn.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < n; ++k) {
        closer_thread* t = &c->threads[(first + k) % n];
        if (!t->asleep.load(std::memory_order_relaxed) &&
            t->queued.load(std::memory_order_relaxed) < QUEUE_SPILL)
            return t;
    }
    return &c->threads[c->turn.fetch_add(1, std::memory_order_relaxed) % n];
}

bool thread_open(closer_thread* t) {
    t->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    t->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->epoll_fd < 0 || t->wake_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_TAG;
    if (epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, t->wake_fd, &ev) != 0) return false;
    try {
        t->inbox.reserve(64);
        t->thread = std::thread(run, t);
    } catch (...) {
        return false;
    }
    return true;
}

void thread_close_fds(closer_thread* t) {
    if (t->epoll_fd >= 0) close(t->epoll_fd);
    if (t->wake_fd >= 0) close(t->wake_fd);
    t->epoll_fd = t->wake_fd = -1;
}

void wake(closer_thread* t) {
    uint64_t one = 1;
    ssize_t ignored = write(t->wake_fd, &one, sizeof one);
    (void)ignored;
}

// The threads, started at the first hand-over: false when none could be.
bool ensure_started(dlna_tcp_closer* c) {
    std::lock_guard<std::mutex> lock(c->start_mutex);
    if (c->started) return c->thread_count > 0;
    c->started = true;
    uint32_t n = 0;
    while (n < c->thread_count) {
        closer_thread* t = &c->threads[n];
        t->closer = c;
        if (!thread_open(t)) {
            thread_close_fds(t);
            dlna_printf("[DLNA/tcp_closer] thread %u cannot start\n", n);
            break;
        }
        ++n;
    }
    c->thread_count = n;
    return n > 0;
}

}  // namespace

dlna_tcp_closer* dlnaTCPCloserAllocPeer(const dlna_tcp_closer_limits* limits) {
    if (!limits || limits->sockets_max <= 0) return nullptr;
    auto* c = new (std::nothrow) dlna_tcp_closer{};
    if (!c) return nullptr;
    c->limits = *limits;
    uint32_t threads = limits->threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    c->thread_count = std::min(threads, THREADS_MAX);
    c->threads = new (std::nothrow) closer_thread[c->thread_count];
    if (!c->threads) {
        delete c;
        return nullptr;
    }
    return c;
}

void dlnaTCPCloserFreePeer(dlna_tcp_closer* closer) {
    if (!closer) return;
    {
        std::lock_guard<std::mutex> lock(closer->start_mutex);
        for (uint32_t i = 0; closer->started && i < closer->thread_count; ++i) {
            closer_thread* t = &closer->threads[i];
            {
                std::lock_guard<std::mutex> guard(t->mutex);
                t->stop = true;
            }
            wake(t);
            t->thread.join();
            thread_close_fds(t);
        }
    }
    delete[] closer->threads;
    delete closer;
}

int dlnaTCPCloserHandOverPeer(dlna_tcp_closer* closer, int32_t sock, const void* data, uint32_t length,
                              uint32_t write_ms) {
    if (!closer || sock < 0 || (length && !data)) return -1;
    if (!ensure_started(closer)) return -1;
    if (closer->count.fetch_add(1, std::memory_order_relaxed) >= closer->limits.sockets_max) {
        closer->count.fetch_sub(1, std::memory_order_relaxed);
        return -1;
    }
    auto* s = static_cast<held_socket*>(std::malloc(sizeof(held_socket) + length));
    if (!s) {
        closer->count.fetch_sub(1, std::memory_order_relaxed);
        return -1;
    }
    *s = held_socket{};
    s->fd = sock;
    s->length = length;
    s->write_ms = write_ms;
    if (length) std::memcpy(s + 1, data, length);
    closer_thread* t = choose(closer);
    bool wake_it;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        try {
            t->inbox.push_back(s);
            t->queued.store(static_cast<uint32_t>(t->inbox.size()), std::memory_order_relaxed);
        } catch (const std::bad_alloc&) {
            closer->count.fetch_sub(1, std::memory_order_relaxed);
            std::free(s);
            return -1;
        }
        wake_it = t->sleeping;
        t->sleeping = false;
    }
    if (wake_it) wake(t);
    return 0;
}

int32_t dlnaTCPCloserCountPeer(const dlna_tcp_closer* closer) {
    return closer ? closer->count.load(std::memory_order_relaxed) : 0;
}
