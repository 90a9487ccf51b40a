#include "peer/tcp_closer_peer.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "peer/dlist.h"
#include "peer/log_peer.h"
#include "peer/progress_peer.h"

namespace {

// Threads beyond half the processors, or beyond this, were slower: they
// contend for the process's descriptor table and the listening socket.
constexpr uint32_t THREADS_MAX = 4;
constexpr int EPOLL_BATCH = 64;
// Sockets queued to an awake thread before the next one is woken to help.
constexpr uint32_t QUEUE_SPILL = 16;
// epoll data of the wake descriptor and of the listening socket; a held
// socket's record is neither.
constexpr uint64_t WAKE_TAG = 0;
constexpr uint64_t LISTEN_TAG = 1;
// Connections taken from the queue in one readiness report.
constexpr int ACCEPT_BURST = 16;
// Passed connections the loop has not taken yet beyond which a thread stops
// accepting for a while, leaving the rest in the kernel's queue.
constexpr uint32_t PASS_MAX = 1024;
constexpr uint32_t BUSY_PAUSE_MS = 10;
// After a failed accept (descriptors or memory short) the socket stays
// readable: accepting pauses instead of spinning.
constexpr uint32_t FAIL_PAUSE_MS = 100;
// Room for an answer written by the answer callback.
constexpr uint32_t ANSWER_ROOM = 16384;
// A new connection's request comes right behind the handshake, mostly: one
// that has not come this long after the accept goes to the loop, which
// bounds idle connections itself.
constexpr uint32_t FIRST_WAIT_MS = 200;
// epoll data of a connection waiting for its first bytes carries this bit.
constexpr uintptr_t WAITING_BIT = 1;
// A thread that ran out of work may look again for SPIN_US before it sleeps:
// waking a sleeping thread costs whoever wakes it (the client's packet, the
// loop's hand-over) more than the thread's whole answer. It does so only
// while that pays: the last spin found work, or (not having spun) the last
// sleep ended within SPIN_US, so a spin would have found it. A spin that
// finds nothing ends spinning, so a thread whose work comes seldom, or comes
// to another thread, sleeps at once. A spin longer than a wake-up costs
// more than it saves: at 50 us a client on one closing connection, whose
// next request comes some 30 us after the answer, had a fifth of the
// server's CPU spent in spins that found it.
constexpr uint64_t SPIN_US = 15;
// Threads join the accepting one at a time: thread k accepts while thread
// k - 1 is busy more than BUSY_ABOVE of a window, and stops once that falls
// below BUSY_BELOW (per mille). Every thread more that wakes for a client's
// packets costs the client: a client of one thread (ab) loses a tenth of its
// rate when four threads answer it instead of one.
constexpr uint64_t WINDOW_US = 5000;
constexpr uint64_t BUSY_ABOVE = 800;
constexpr uint64_t BUSY_BELOW = 300;

uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t now_ms() { return now_us() / 1000u; }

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

// An accepted connection waiting for its first bytes.
struct waiting_socket {
    waiting_socket* next;
    waiting_socket* prev;
    dlna_tcp_accepted connection;
    uint64_t due_ms;
};

struct closer_thread {
    dlna_tcp_closer* closer = nullptr;
    std::thread thread;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::mutex mutex;
    // Guarded by mutex. A list of the records themselves, so that queueing
    // a socket cannot fail.
    dlist<held_socket> inbox;
    bool sleeping = false;  // waits in epoll with the inbox seen empty: a hand-over wakes it
    bool stop = false;
    // Read without the lock to choose a thread: the inbox's length, and
    // sleeping.
    std::atomic<uint32_t> queued{0};
    std::atomic<bool> asleep{false};
    // The thread's own. Both lists are kept in due order.
    dlist<held_socket> writing;
    dlist<held_socket> draining;
    dlist<waiting_socket> waiting;  // in due order
    // Listening, guarded by mutex: the socket the owner wants accepted on
    // (-1 for none) and the count of its wishes, and how many of them the
    // thread took up, which set_listen announces.
    int32_t listen_wanted = -1;
    uint32_t listen_asked = 0;
    uint32_t listen_taken = 0;
    std::condition_variable set_listen;
    // The thread's own: the socket it accepts on, and whether accepting
    // pauses until listen_resume_ms.
    int32_t listen_fd = -1;
    bool listen_paused = false;
    uint64_t listen_resume_ms = 0;
    bool spin_pays = false;  // the last spin found work, or one would have
    uint32_t index = 0;      // in the closer's threads
    bool listen_in = false;  // the listening socket is in the epoll set
    // Busy time in the current window, and whether the thread counts as busy
    // (read by the next thread).
    uint64_t window_start_us = 0;
    uint64_t window_busy_us = 0;
    std::atomic<bool> busy{false};
    char first[DLNA_TCP_FIRST_READ];
    char answer[ANSWER_ROOM];
};

// A connection on its way to the loop; its bytes follow the record.
struct passed_connection {
    dlna_tcp_accepted connection;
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
    // Listening, set up and ended by the loop's side.
    bool listening;
    event_manager* loop;
    dlna_tcp_answer_callback answer;
    dlna_tcp_pass_callback pass;
    void* arg;
    int pass_fd;  // eventfd: passed connections wait
    event_slot pass_slot;
    std::mutex pass_mutex;
    std::vector<passed_connection*> passed;  // guarded by pass_mutex
    std::vector<passed_connection*> delivering;
    std::atomic<uint32_t> passed_count;
};

namespace {

// A socket counted against sockets_max: false when the closer is full.
bool reserve(dlna_tcp_closer* c) {
    if (c->count.fetch_add(1, std::memory_order_relaxed) < c->limits.sockets_max) return true;
    c->count.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void unreserve(dlna_tcp_closer* c) { c->count.fetch_sub(1, std::memory_order_relaxed); }

// A counted record for fd with a copy of its last bytes; null when the
// closer is full or memory short.
held_socket* held_make(dlna_tcp_closer* c, int32_t fd, const void* data, uint32_t length, uint32_t write_ms) {
    if (!reserve(c)) return nullptr;
    auto* s = static_cast<held_socket*>(std::malloc(sizeof(held_socket) + length));
    if (!s) {
        unreserve(c);
        return nullptr;
    }
    *s = held_socket{};
    s->fd = fd;
    s->length = length;
    s->write_ms = write_ms;
    if (length) std::memcpy(s + 1, data, length);
    return s;
}

void insert_due(dlist<held_socket>& list, held_socket* s) {
    held_socket* after = list.tail;
    while (after && after->due_ms > s->due_ms) after = after->prev;
    list.insert_after(after, s);
}

void finish(closer_thread* t, held_socket* s) {
    (s->draining ? t->draining : t->writing).remove(s);
    close(s->fd);
    unreserve(t->closer);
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

// registered: the socket is in the thread's epoll set already (it waited
// for its first bytes), and its registration is changed instead of added.
void start(closer_thread* t, held_socket* s, uint64_t now, bool registered = false) {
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
    if (epoll_ctl(t->epoll_fd, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s->fd, &ev) != 0) finish(t, s);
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

dlna_tcp_accepted unwait(closer_thread* t, waiting_socket* w, bool keep = false);
void pass_connection(dlna_tcp_closer* c, const dlna_tcp_accepted& a);

// Whether this thread accepts now: it listens, is not paused, and is the
// first thread or the one before it is busy.
bool listen_due(const closer_thread* t) {
    if (t->listen_fd < 0 || t->listen_paused) return false;
    return t->index == 0 || t->closer->threads[t->index - 1].busy.load(std::memory_order_relaxed);
}

void listen_sync(closer_thread* t) {
    bool due = listen_due(t);
    if (due == t->listen_in) return;
    if (!due) {
        epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, t->listen_fd, nullptr);
        t->listen_in = false;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = LISTEN_TAG;
    if (epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, t->listen_fd, &ev) == 0) {
        t->listen_in = true;
        return;
    }
    dlna_printf("[DLNA/tcp_closer] cannot watch the listening socket: %s\n", strerror(errno));
    t->listen_paused = true;
    t->listen_resume_ms = now_ms() + FAIL_PAUSE_MS;
}

void listen_pause(closer_thread* t, uint64_t now, uint32_t ms) {
    t->listen_paused = true;
    t->listen_resume_ms = now + ms;
    listen_sync(t);
}

// Takes up the owner's wish.
void listen_set(closer_thread* t, int32_t wanted, uint32_t asked) {
    if (t->listen_in) epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, t->listen_fd, nullptr);
    t->listen_in = false;
    t->listen_paused = false;
    t->listen_fd = wanted;
    if (wanted >= 0)
        listen_sync(t);
    else
        while (t->waiting.head) close(unwait(t, t->waiting.head).sock);
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->listen_taken = asked;
    }
    t->set_listen.notify_all();
}

void wake(closer_thread* t);

// Counts busy time; at the end of each window decides whether the thread
// is busy, and wakes the next one to join or leave the accepting.
void account(closer_thread* t, uint64_t busy_us, uint64_t now_us) {
    t->window_busy_us += busy_us;
    uint64_t span = now_us - t->window_start_us;
    if (span < WINDOW_US) return;
    uint64_t share = t->window_busy_us * 1000 / span;
    bool was = t->busy.load(std::memory_order_relaxed);
    bool is = was ? share >= BUSY_BELOW : share > BUSY_ABOVE;
    t->window_start_us = now_us;
    t->window_busy_us = 0;
    if (is == was) return;
    t->busy.store(is, std::memory_order_relaxed);
    if (t->index + 1 < t->closer->thread_count) wake(&t->closer->threads[t->index + 1]);
}

void expire(closer_thread* t, uint64_t now) {
    while (t->writing.head && t->writing.head->due_ms <= now) finish(t, t->writing.head);
    while (t->draining.head && t->draining.head->due_ms <= now) finish(t, t->draining.head);
    while (t->waiting.head && t->waiting.head->due_ms <= now) {
        dlna_tcp_accepted a = unwait(t, t->waiting.head);
        pass_connection(t->closer, a);
    }
    if (t->listen_paused && t->listen_resume_ms <= now) t->listen_paused = false;
    listen_sync(t);
}

dlna_inet_addr inet_of(const sockaddr_in& a) {
    dlna_inet_addr out{};
    out.type = DLNA_INET_IPV4;
    std::memcpy(out.bytes, &a.sin_addr.s_addr, 4);
    return out;
}

void pass_connection(dlna_tcp_closer* c, const dlna_tcp_accepted& a) {
    auto* p = static_cast<passed_connection*>(std::malloc(sizeof(passed_connection) + a.length));
    if (!p) {
        close(a.sock);
        return;
    }
    p->connection = a;
    if (a.length) std::memcpy(p + 1, a.bytes, a.length);
    p->connection.bytes = reinterpret_cast<const char*>(p + 1);
    bool first;
    {
        std::lock_guard<std::mutex> lock(c->pass_mutex);
        try {
            c->passed.push_back(p);
        } catch (const std::bad_alloc&) {
            close(a.sock);
            std::free(p);
            return;
        }
        first = c->passed.size() == 1;
        c->passed_count.store(static_cast<uint32_t>(c->passed.size()), std::memory_order_relaxed);
    }
    if (first) {
        uint64_t one = 1;
        ssize_t ignored = write(c->pass_fd, &one, sizeof one);
        (void)ignored;
    }
}

// Holds an answered connection on this thread: false when the closer is
// full or memory short.
bool hold_answered(closer_thread* t, int32_t fd, const char* data, uint32_t length, uint64_t now,
                   bool registered) {
    held_socket* s = held_make(t->closer, fd, data, length, t->closer->limits.answer_write_ms);
    if (!s) return false;
    start(t, s, now, registered);
    return true;
}

// A connection with its first bytes: answered here or passed to the loop.
// registered: as for start.
void offer(closer_thread* t, dlna_tcp_accepted* a, uint64_t now, bool registered) {
    dlna_tcp_closer* c = t->closer;
    uint32_t length = 0;
    if (a->length && c->answer &&
        c->answer(c->arg, a, t->answer, sizeof t->answer, &length) == DLNA_TCP_ANSWER &&
        length <= sizeof t->answer && hold_answered(t, a->sock, t->answer, length, now, registered))
        return;
    if (registered) epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, a->sock, nullptr);
    pass_connection(c, *a);
}

// Reads what the peer has sent: false when it closed or failed (the socket
// is closed then); a->length stays 0 when nothing is there yet.
bool first_read(closer_thread* t, dlna_tcp_accepted* a) {
    ssize_t n = recv(a->sock, t->first, sizeof t->first, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        // Gone before it asked anything: nothing is owed.
        close(a->sock);
        return false;
    }
    a->bytes = t->first;
    a->length = n > 0 ? static_cast<uint32_t>(n) : 0;
    return true;
}

void wait_first(closer_thread* t, const dlna_tcp_accepted& a, uint64_t now) {
    dlna_tcp_closer* c = t->closer;
    if (reserve(c)) {
        if (auto* w = static_cast<waiting_socket*>(std::malloc(sizeof(waiting_socket)))) {
            *w = waiting_socket{};
            w->connection = a;
            w->connection.bytes = nullptr;
            w->due_ms = now + FIRST_WAIT_MS;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = reinterpret_cast<uintptr_t>(w) | WAITING_BIT;
            if (epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, a.sock, &ev) == 0) {
                t->waiting.append(w);
                return;
            }
            std::free(w);
        }
        unreserve(c);
    }
    pass_connection(c, a);
}

// Ends a connection's wait for its first bytes: its record goes, the
// connection is returned, and leaves the epoll set unless kept.
dlna_tcp_accepted unwait(closer_thread* t, waiting_socket* w, bool keep) {
    t->waiting.remove(w);
    if (!keep) epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, w->connection.sock, nullptr);
    dlna_tcp_accepted a = w->connection;
    std::free(w);
    unreserve(t->closer);
    return a;
}

void first_bytes(closer_thread* t, waiting_socket* w, uint64_t now) {
    dlna_tcp_accepted a = unwait(t, w, true);
    if (first_read(t, &a)) offer(t, &a, now, true);
}

// A new connection: read at once, or once its first bytes come.
void take(closer_thread* t, int32_t fd, const sockaddr_in& from, uint64_t now) {
    dlna_tcp_accepted a{};
    a.sock = fd;
    a.peer = inet_of(from);
    a.peer_port = ntohs(from.sin_port);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        a.local = inet_of(local);
        a.local_port = ntohs(local.sin_port);
    }
    if (!first_read(t, &a)) return;
    if (a.length)
        offer(t, &a, now, false);
    else
        wait_first(t, a, now);
}

void accept_some(closer_thread* t, uint64_t now) {
    dlna_tcp_closer* c = t->closer;
    for (int i = 0; i < ACCEPT_BURST; ++i) {
        if (c->passed_count.load(std::memory_order_relaxed) >= PASS_MAX) {
            listen_pause(t, now, BUSY_PAUSE_MS);
            return;
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd =
            accept4(t->listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            dlna_printf("[DLNA/tcp_closer] accept failed: %s\n", strerror(errno));
            listen_pause(t, now, FAIL_PAUSE_MS);
            return;
        }
        take(t, fd, from, now);
    }
}

int wait_ms(const closer_thread* t, uint64_t now) {
    uint64_t due = UINT64_MAX;
    if (t->writing.head) due = t->writing.head->due_ms;
    if (t->draining.head) due = std::min(due, t->draining.head->due_ms);
    if (t->listen_paused) due = std::min(due, t->listen_resume_ms);
    if (t->waiting.head) due = std::min(due, t->waiting.head->due_ms);
    if (due == UINT64_MAX) return -1;
    return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

void run(closer_thread* t) {
    dlist<held_socket> incoming;
    epoll_event evs[EPOLL_BATCH];
    uint64_t awake_since = now_us();
    t->window_start_us = awake_since;
    for (;;) {
        int32_t wanted;
        uint32_t asked;
        bool change;
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            if (t->stop) break;
            incoming = t->inbox;
            t->inbox = {};
            t->queued.store(0, std::memory_order_relaxed);
            wanted = t->listen_wanted;
            asked = t->listen_asked;
            change = asked != t->listen_taken;
        }
        if (change) listen_set(t, wanted, asked);
        listen_sync(t);
        uint64_t now = now_ms();
        bool worked = !incoming.empty();
        while (held_socket* s = incoming.pop_front()) start(t, s, now);
        int timeout = 0;
        bool sleep = false;
        if (!worked) {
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
        int n = 0;
        uint64_t idle_from = now_us();
        account(t, idle_from - awake_since, idle_from);
        bool spun = sleep && t->spin_pays;
        if (spun) {
            uint64_t until = idle_from + SPIN_US;
            do n = epoll_wait(t->epoll_fd, evs, EPOLL_BATCH, 0);
            while (n == 0 && t->queued.load(std::memory_order_relaxed) == 0 && now_us() < until);
            t->spin_pays = n > 0 || t->queued.load(std::memory_order_relaxed) != 0;
        }
        if (n == 0) {
            n = epoll_wait(t->epoll_fd, evs, EPOLL_BATCH, timeout);
            if (sleep && !spun) t->spin_pays = now_us() - idle_from < SPIN_US;
        }
        if (sleep) {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->sleeping = false;
            t->asleep.store(false, std::memory_order_relaxed);
        }
        awake_since = now_us();
        now = awake_since / 1000u;
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 == WAKE_TAG) {
                uint64_t value;
                ssize_t ignored = read(t->wake_fd, &value, sizeof value);
                (void)ignored;
            } else if (evs[i].data.u64 == LISTEN_TAG) {
                if (t->listen_in) accept_some(t, now);
            } else if (evs[i].data.u64 & WAITING_BIT) {
                first_bytes(t, reinterpret_cast<waiting_socket*>(evs[i].data.u64 & ~uint64_t{WAITING_BIT}),
                            now);
            } else {
                service(t, static_cast<held_socket*>(evs[i].data.ptr), evs[i].events, now);
            }
        }
        expire(t, now);
    }
    while (t->writing.head) finish(t, t->writing.head);
    while (t->draining.head) finish(t, t->draining.head);
    while (t->waiting.head) close(unwait(t, t->waiting.head).sock);
    std::lock_guard<std::mutex> lock(t->mutex);
    while (held_socket* s = t->inbox.pop_front()) {
        close(s->fd);
        unreserve(t->closer);
        std::free(s);
    }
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
        t->index = n;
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
    dlnaTCPCloserUnlistenPeer(closer);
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

dlna_tcp_hand_over* dlnaTCPCloserReadyPeer(dlna_tcp_closer* closer, const void* data, uint32_t length,
                                           uint32_t write_ms) {
    if (!closer || (length && !data) || !ensure_started(closer)) return nullptr;
    return reinterpret_cast<dlna_tcp_hand_over*>(held_make(closer, -1, data, length, write_ms));
}

void dlnaTCPCloserGivePeer(dlna_tcp_closer* closer, dlna_tcp_hand_over* ready, int32_t sock) {
    auto* s = reinterpret_cast<held_socket*>(ready);
    s->fd = sock;
    closer_thread* t = choose(closer);
    bool wake_it;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->inbox.append(s);
        t->queued.store(static_cast<uint32_t>(t->inbox.count), std::memory_order_relaxed);
        wake_it = t->sleeping;
        t->sleeping = false;
    }
    if (wake_it) wake(t);
}

int dlnaTCPCloserHandOverPeer(dlna_tcp_closer* closer, int32_t sock, const void* data, uint32_t length,
                              uint32_t write_ms) {
    if (sock < 0) return -1;
    dlna_tcp_hand_over* ready = dlnaTCPCloserReadyPeer(closer, data, length, write_ms);
    if (!ready) return -1;
    dlnaTCPCloserGivePeer(closer, ready, sock);
    return 0;
}

namespace {

// The loop's side: passed connections go to their owner.
void pass_ready(int32_t, void* arg) {
    auto* c = static_cast<dlna_tcp_closer*>(arg);
    c->pass_slot.fired();
    uint64_t value;
    ssize_t ignored = read(c->pass_fd, &value, sizeof value);
    (void)ignored;
    {
        std::lock_guard<std::mutex> lock(c->pass_mutex);
        c->delivering.swap(c->passed);
        c->passed_count.store(0, std::memory_order_relaxed);
    }
    for (passed_connection* p : c->delivering) {
        // The owner may stop listening from its callback: the rest close.
        if (c->listening)
            c->pass(c->arg, &p->connection);
        else
            close(p->connection.sock);
        std::free(p);
    }
    c->delivering.clear();
    if (c->listening) c->pass_slot.arm_read_again(c->loop, pass_ready, c, c->pass_fd);
}

}  // namespace

int dlnaTCPCloserListenPeer(dlna_tcp_closer* closer, int32_t sock, event_manager* loop,
                            dlna_tcp_answer_callback answer, dlna_tcp_pass_callback pass, void* arg) {
    if (!closer || sock < 0 || !loop || !pass || closer->listening || !ensure_started(closer)) return -1;
    closer->pass_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (closer->pass_fd < 0) return -1;
    closer->loop = loop;
    closer->answer = answer;
    closer->pass = pass;
    closer->arg = arg;
    try {
        closer->passed.reserve(64);
        closer->delivering.reserve(64);
    } catch (const std::bad_alloc&) {
    }
    if (!closer->pass_slot.arm_read(loop, pass_ready, closer, closer->pass_fd)) {
        close(closer->pass_fd);
        closer->pass_fd = -1;
        return -1;
    }
    closer->listening = true;
    for (uint32_t i = 0; i < closer->thread_count; ++i) {
        closer_thread* t = &closer->threads[i];
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->listen_wanted = sock;
            ++t->listen_asked;
        }
        wake(t);
    }
    return 0;
}

void dlnaTCPCloserUnlistenPeer(dlna_tcp_closer* closer) {
    if (!closer || !closer->listening) return;
    for (uint32_t i = 0; i < closer->thread_count; ++i) {
        closer_thread* t = &closer->threads[i];
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->listen_wanted = -1;
            ++t->listen_asked;
        }
        wake(t);
        std::unique_lock<std::mutex> lock(t->mutex);
        t->set_listen.wait(lock, [t] { return t->listen_taken == t->listen_asked; });
    }
    closer->listening = false;
    closer->pass_slot.cancel(closer->loop);
    {
        std::lock_guard<std::mutex> lock(closer->pass_mutex);
        for (passed_connection* p : closer->passed) {
            close(p->connection.sock);
            std::free(p);
        }
        closer->passed.clear();
        closer->passed_count.store(0, std::memory_order_relaxed);
    }
    close(closer->pass_fd);
    closer->pass_fd = -1;
}

int32_t dlnaTCPCloserCountPeer(const dlna_tcp_closer* closer) {
    return closer ? closer->count.load(std::memory_order_relaxed) : 0;
}
