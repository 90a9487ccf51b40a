#include "peer/progress_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "peer/log_peer.h"
#include "peer/unique_fd.h"

namespace {

constexpr uint16_t WAKE_FIRST_PORT = 30000;
constexpr int WAKE_PORT_TRIES = 1000;
constexpr size_t WAKE_DATAGRAM_MAX = 512;
constexpr int EPOLL_BATCH = 64;
constexpr uint64_t WAKE_TAG = UINT64_MAX;  // epoll data of the wake socket
constexpr int64_t USEC_PER_SEC = 1000000;
constexpr int64_t PAST_DUE_USEC = 10;
constexpr int64_t MAX_WAIT_SEC = 1000000;

constexpr uint32_t READ_READY = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr uint32_t WRITE_READY = EPOLLOUT | EPOLLHUP | EPOLLERR;

// The loop that the current thread runs as its worker, if any.
thread_local event_manager* t_worker_loop = nullptr;

bool lock_take(event_manager* home, bool wait, const std::atomic<bool>* cancel);

event_due mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<uint64_t>(ts.tv_sec), static_cast<uint64_t>(ts.tv_nsec / 1000)};
}

bool due_before(const event_due& a, const event_due& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

event_entry* entry_take(event_manager* loop, uint8_t type, void* arg) {
    event_entry* e = loop->spare.pop_front();
    if (!e) e = new (std::nothrow) event_entry{};
    if (!e) return nullptr;
    e->manager = loop;
    e->arg = arg;
    e->type = type;
    e->fired_type = type;
    e->timer_list = 0;
    return e;
}

void entry_retire(event_manager* loop, event_entry* e) {
    e->type = EVENT_SPARE;
    loop->spare.append(e);
}

void entry_fire(event_manager* loop, event_list& from, event_entry* e) {
    from.remove(e);
    e->fired_type = e->type;
    e->type = EVENT_FIRED;
    loop->fired.append(e);
}

// Brings the epoll interest of fd in line with its pending entries.
bool watch_sync(event_manager* loop, int32_t fd) {
    event_watch& w = loop->watch[fd];
    uint32_t want = (w.reads ? EPOLLIN : 0u) | (w.writes ? EPOLLOUT : 0u);
    // A kept registration is renewed even when it looks right: it may belong
    // to a descriptor that was closed since, and then the MOD below fails.
    if (want == w.armed && !w.kept) return true;
    w.kept = 0;
    if (!want) {
        // A descriptor closed while watched has already left the epoll set.
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        w.armed = 0;
        return true;
    }
    epoll_event ev{};
    ev.events = want;
    int op = w.armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (op == EPOLL_CTL_ADD) ++w.gen;
    ev.data.u64 = static_cast<uint64_t>(fd) | (static_cast<uint64_t>(w.gen) << 32);
    int rc = epoll_ctl(loop->epoll_fd, op, fd, &ev);
    if (rc < 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
        // The descriptor was closed and its number reused behind our back.
        ++w.gen;
        ev.data.u64 = static_cast<uint64_t>(fd) | (static_cast<uint64_t>(w.gen) << 32);
        rc = epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        if (rc < 0) w.armed = 0;  // the old registration left with its descriptor
    } else if (rc < 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
        rc = epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    }
    if (rc < 0) return false;
    w.armed = want;
    return true;
}

uint32_t& watch_count(event_watch& w, uint8_t type) { return type == EVENT_READ ? w.reads : w.writes; }
event_entry*& watch_first(event_watch& w, uint8_t type) {
    return type == EVENT_READ ? w.read_first : w.write_first;
}

void watch_link(event_watch& w, event_entry* e) {
    event_entry*& first = watch_first(w, e->type);
    e->fd_prev = nullptr;
    e->fd_next = first;
    if (first) first->fd_prev = e;
    first = e;
}

void watch_unlink(event_watch& w, event_entry* e) {
    if (e->fd_prev)
        e->fd_prev->fd_next = e->fd_next;
    else
        watch_first(w, e->type) = e->fd_next;
    if (e->fd_next) e->fd_next->fd_prev = e->fd_prev;
    e->fd_next = e->fd_prev = nullptr;
}

void watch_drop(event_manager* loop, event_entry* e) {
    event_watch& w = loop->watch[e->fd];
    watch_unlink(w, e);
    --watch_count(w, e->type);
    watch_sync(loop, e->fd);
}

// trusted: the owner has kept fd open since one of its entries on it fired,
// so a registration kept for the descriptor is current.
event_entry* fd_add(event_manager* loop, uint8_t type, event_fd_callback callback, void* arg, int32_t fd,
                    bool trusted = false) {
    if (fd < 0) return nullptr;
    progress_lock lock(loop);
    if (static_cast<size_t>(fd) >= loop->watch.size()) {
        try {
            loop->watch.resize(static_cast<size_t>(fd) + 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    event_entry* e = entry_take(loop, type, arg);
    if (!e) return nullptr;
    e->callback.on_fd = callback;
    e->fd = fd;
    if (trusted) loop->watch[fd].kept = 0;
    ++watch_count(loop->watch[fd], type);
    // epoll refuses what it cannot watch (a closed descriptor, a regular
    // file): such a registration fails instead of never firing.
    if (!watch_sync(loop, fd)) {
        --watch_count(loop->watch[fd], type);
        entry_retire(loop, e);
        return nullptr;
    }
    try {
        // Room for every entry that can be ready at once, so that the pass
        // that collects them never allocates.
        size_t pending = static_cast<size_t>(loop->reads.count + loop->writes.count) + 1;
        if (loop->ready.capacity() < pending) loop->ready.reserve(2 * pending);
        if (loop->kept.capacity() < pending) loop->kept.reserve(2 * pending);
    } catch (const std::bad_alloc&) {
        --watch_count(loop->watch[fd], type);
        watch_sync(loop, fd);
        entry_retire(loop, e);
        return nullptr;
    }
    e->seq = loop->next_seq++;
    watch_link(loop->watch[fd], e);
    (type == EVENT_READ ? loop->reads : loop->writes).append(e);
    event_signal_wakeloop(loop);
    return e;
}

void run_fired(event_manager* loop) {
    while (event_entry* e = loop->fired.pop_front()) {
        // Not on any list while its callback runs: it can be neither reused
        // nor cancelled from inside the callback.
        e->type = EVENT_SPARE;
        if (e->fired_type == EVENT_READ || e->fired_type == EVENT_WRITE)
            e->callback.on_fd(e->fd, e->arg);
        else
            e->callback.on_event(e->arg);
        loop->spare.append(e);
    }
}

// Milliseconds for epoll_wait: 0 with fired entries, -1 with no timer.
int wait_timeout(event_manager* loop) {
    if (!loop->fired.empty()) return 0;
    const event_entry* first = nullptr;
    for (const event_list& l : loop->timers)
        if (l.head && (!first || due_before(l.head->due, first->due))) first = l.head;
    if (!first) return -1;
    event_due now = mono_now();
    int64_t usec = (static_cast<int64_t>(first->due.sec) - static_cast<int64_t>(now.sec)) * USEC_PER_SEC +
                   (static_cast<int64_t>(first->due.usec) - static_cast<int64_t>(now.usec));
    if (usec <= 0) usec = PAST_DUE_USEC;
    if (usec > MAX_WAIT_SEC * USEC_PER_SEC) usec = MAX_WAIT_SEC * USEC_PER_SEC;
    // Rounded up: waking early would only spin until the timer is due.
    return static_cast<int>((usec + 999) / 1000);
}

void collect_due(event_manager* loop) {
    while (event_entry* e = loop->posted.head) entry_fire(loop, loop->posted, e);
    event_due now = mono_now();
    for (event_list& l : loop->timers)
        while (l.head && !due_before(now, l.head->due)) entry_fire(loop, l, l.head);
}

// Moves the pending entries of one kind on the ready descriptors to fired,
// in the order of their registration, as a walk over the whole list would.
void collect_ready(event_manager* loop, const epoll_event* evs, int n, uint8_t type, uint32_t mask) {
    std::vector<event_entry*>& ready = loop->ready;
    ready.clear();
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == WAKE_TAG || !(evs[i].events & mask)) continue;
        auto fd = static_cast<int32_t>(evs[i].data.u64 & 0xffffffffu);
        auto gen = static_cast<uint32_t>(evs[i].data.u64 >> 32);
        // Readiness of an earlier registration of the descriptor (since
        // cancelled, closed or reused) must not fire the current entries.
        event_watch& w = loop->watch[fd];
        if (gen != w.gen) continue;
        for (event_entry* e = watch_first(w, type); e; e = e->fd_next) ready.push_back(e);
    }
    std::sort(ready.begin(), ready.end(),
              [](const event_entry* a, const event_entry* b) { return a->seq < b->seq; });
    event_list& list = type == EVENT_READ ? loop->reads : loop->writes;
    for (event_entry* e : ready) {
        // The epoll interest stays until the callbacks have run: most watch
        // the same descriptor again at once, which then costs one change
        // instead of a removal and a new registration.
        event_watch& w = loop->watch[e->fd];
        watch_unlink(w, e);
        --watch_count(w, e->type);
        if (!w.kept) {
            w.kept = 1;
            loop->kept.push_back(e->fd);
        }
        entry_fire(loop, list, e);
    }
    ready.clear();
}

// True when the datagram waiting on the wake socket is "stop".
bool wake_read_stop(event_manager* loop) {
    char buf[WAKE_DATAGRAM_MAX];
    ssize_t n = recv(loop->wake_recv, buf, sizeof buf, 0);
    // Cleared before the next pass takes the lock: a registration that saw
    // it set is collected by that pass.
    loop->wake_pending = false;
    return n >= 4 && std::memcmp(buf, "stop", 4) == 0;
}

// A stop request that a worker did not live to read (stopped before its
// first pass) must not end the next worker's first pass.
void wake_drain(event_manager* loop) {
    char buf[WAKE_DATAGRAM_MAX];
    while (recv(loop->wake_recv, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    loop->wake_pending = false;
}

// Before waiting: a kept registration that no callback renewed is brought
// in line with what is pending on its descriptor (removed, mostly).
void settle_kept(event_manager* loop) {
    for (int32_t fd : loop->kept)
        if (loop->watch[fd].kept) watch_sync(loop, fd);
    loop->kept.clear();
}

void progress_loop(event_manager* loop) {
    t_worker_loop = loop;
    event_manager* home = loop->lock_home;
    epoll_event evs[EPOLL_BATCH];
    // The lock is taken once a pass, unless the loop is being stopped: the
    // thread that stops it may hold the lock (a shared one) while it waits.
    // What the wait found runs in the same hold.
    if (!lock_take(home, true, &loop->stopping)) return;
    for (;;) {
        run_fired(loop);
        collect_due(loop);
        settle_kept(loop);
        int timeout = wait_timeout(loop);
        dlnaProgressUnlockPeer(loop);
        int n = epoll_wait(loop->epoll_fd, evs, EPOLL_BATCH, timeout);
        bool sockets = false;
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 == WAKE_TAG) {
                if (wake_read_stop(loop)) return;
            } else {
                sockets = true;
            }
        }
        if (!lock_take(home, true, &loop->stopping)) return;
        if (!sockets) continue;
        collect_ready(loop, evs, n, EVENT_READ, READ_READY);
        collect_ready(loop, evs, n, EVENT_WRITE, WRITE_READY);
    }
}

void progress_wake_init(event_manager* loop) {
    unique_fd recv_sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    unique_fd send_sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!recv_sock || !send_sock) {
        dlna_printf("connect socket ret %d\n", -1);
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = false;
    for (int i = 0; i < WAKE_PORT_TRIES && !bound; ++i) {
        addr.sin_port = htons(static_cast<uint16_t>(WAKE_FIRST_PORT + i));
        bound = bind(recv_sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!bound) {
        dlna_printf("connect socket ret %d\n", -1);
        return;
    }
    int ret = connect(send_sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (ret != 0) {
        dlna_printf("connect socket ret %d\n", ret);
        return;
    }
    // Accept wake datagrams only from our own sender: no other local process
    // can stop or spin the loop.
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_TAG;
    if (getsockname(send_sock.get(), reinterpret_cast<sockaddr*>(&from), &from_len) != 0 ||
        connect(recv_sock.get(), reinterpret_cast<sockaddr*>(&from), from_len) != 0 ||
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, recv_sock.get(), &ev) != 0) {
        dlna_printf("connect socket ret %d\n", -1);
        return;
    }
    loop->wake_recv = recv_sock.release();
    loop->wake_send = send_sock.release();
    loop->flags |= EVENT_FLAG_WAKE;
}

void progress_stop_request(event_manager* loop) {
    if (loop->flags & EVENT_FLAG_WAKE) send(loop->wake_send, "stop", 4, MSG_DONTROUTE);
}

void thread_main_loop(void* arg) {
    auto* loop = static_cast<event_manager*>(arg);
    loop->loop_op(loop);
}

void* cp_thread_main(void* arg) {
    auto* t = static_cast<cp_thread*>(arg);
    t->id = gettid();
    while (t->running) t->function(t->arg);
    return nullptr;
}

[[noreturn]] void cp_thread_fail(int ret) {
    dlna_printf("[DLNA/progress_peer] cp_thread_start failed, ret = %d\n", ret);
    std::abort();
}

void close_if_open(int32_t fd) {
    if (fd >= 0) close(fd);
}

}  // namespace

event_manager* dlnaProgressAllocPeer(void) {
    auto* loop = new (std::nothrow) event_manager{};
    if (!loop) return nullptr;
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->wake_recv = -1;
    loop->wake_send = -1;
    loop->init_op = progress_wake_init;
    loop->loop_op = progress_loop;
    loop->stop_op = progress_stop_request;
    loop->lock_home = loop;
    if (loop->epoll_fd < 0) {
        close_if_open(loop->epoll_fd);
        delete loop;
        return nullptr;
    }
    return loop;
}

event_manager* event_loop_alloc_sharing(event_manager* home) {
    DLNA_REQUIRE(home && home->lock_home == home);
    event_manager* loop = dlnaProgressAllocPeer();
    if (!loop) return nullptr;
    loop->lock_home = home;
    progress_lock lock(home);
    home->sharers.push_back(loop);
    return loop;
}

bool event_on_worker(const event_manager* loop) { return loop && t_worker_loop == loop; }

void dlnaProgressFreePeer(event_manager* loop) {
    DLNA_REQUIRE(loop);
    // Freeing under a running worker would pull the object from under it.
    dlnaProgressStopPeer(loop);
    if (loop->lock_home != loop) {
        progress_lock lock(loop->lock_home);
        std::vector<event_manager*>& sharers = loop->lock_home->sharers;
        sharers.erase(std::remove(sharers.begin(), sharers.end(), loop), sharers.end());
    }
    for (event_list* l : {&loop->posted, &loop->reads, &loop->writes, &loop->fired, &loop->spare})
        while (event_entry* e = l->pop_front()) delete e;
    for (event_list& l : loop->timers)
        while (event_entry* e = l.pop_front()) delete e;
    close_if_open(loop->wake_recv);
    close_if_open(loop->wake_send);
    close(loop->epoll_fd);
    delete loop;
}

void dlnaProgressStartPeer(event_manager* loop) {
    DLNA_REQUIRE(loop);
    progress_lock lock(loop);
    if (loop->flags & EVENT_FLAG_STARTED) return;
    if (!(loop->flags & EVENT_FLAG_WAKE))
        loop->init_op(loop);
    else
        wake_drain(loop);
    loop->stopping = false;
    loop->thread = cp_thread_start(thread_main_loop, loop);
    loop->flags |= EVENT_FLAG_STARTED;
    for (event_manager* sharer : loop->sharers)
        if (std::exchange(sharer->stopped_with_home, false)) dlnaProgressStartPeer(sharer);
}

namespace {

uint32_t lock_release_all(event_manager* home);
void lock_take_back(event_manager* home, uint32_t depth);

}  // namespace

void dlnaProgressStopPeer(event_manager* loop) {
    DLNA_REQUIRE(loop);
    // The worker cannot wait for its own end.
    DLNA_REQUIRE(t_worker_loop != loop);
    cp_thread* thread;
    {
        progress_lock lock(loop);
        if (!(loop->flags & EVENT_FLAG_STARTED)) return;
        // Those that share the lock go first: their callbacks may use what
        // the caller frees once this one has stopped.
        for (event_manager* sharer : loop->sharers)
            if (sharer->flags & EVENT_FLAG_STARTED) {
                dlnaProgressStopPeer(sharer);
                sharer->stopped_with_home = true;
            }
        thread = loop->thread;
        cp_thread_stop(thread);
        loop->stopping = true;
        loop->stop_op(loop);
        loop->flags &= ~EVENT_FLAG_STARTED;
    }
    // A worker that waits for the lock leaves without it; one that let go
    // of it for a while (progress_unlocked) needs it back to finish its
    // callback, so a caller that holds a shared lock lets go while it waits.
    dlnaProgressLockWakePeer(loop);
    uint32_t depth = lock_release_all(loop->lock_home);
    cp_thread_wait_exit(thread);
    lock_take_back(loop->lock_home, depth);
    progress_lock lock(loop);
    if (loop->thread == thread) loop->thread = nullptr;
}

namespace {

// Its address tells the threads apart for the loop's lock.
thread_local char t_lock_token;

// Tries for the free lock: a compare-and-swap, no mutex.
bool lock_grab(event_manager* home, const void* me) {
    const void* none = nullptr;
    if (!home->lock_owner.compare_exchange_strong(none, me)) return false;
    home->lock_depth = 1;
    return true;
}

// Rounds of a pause that a thread waits for the lock before it sleeps: a
// few microseconds, about what a callback of the other loops holds it and
// less than a sleep and a wake-up cost.
constexpr int LOCK_SPIN = 256;

// Takes the lock: at once when this thread holds it, else when it is let go
// (wait) or if it is free now (no wait); false when cancel is set first.
// Taken and let go without the mutex while nobody sleeps for it: a waiter
// counts itself in lock_waiters before it looks again, and the holder that
// lets go looks at lock_waiters after it has, so one of them sees the other.
bool lock_take(event_manager* home, bool wait, const std::atomic<bool>* cancel) {
    const void* me = &t_lock_token;
    if (home->lock_owner.load(std::memory_order_relaxed) == me) {
        ++home->lock_depth;
        return true;
    }
    auto cancelled = [cancel] { return cancel && cancel->load(); };
    if (cancelled()) return false;
    if (lock_grab(home, me)) return true;
    if (!wait) return false;
    for (int i = 0; i < LOCK_SPIN; ++i) {
        __builtin_ia32_pause();
        if (home->lock_owner.load(std::memory_order_relaxed) == nullptr && lock_grab(home, me)) return true;
    }
    std::unique_lock<std::mutex> guard(home->lock_mutex);
    ++home->lock_waiters;
    bool taken = false;
    home->lock_free.wait(guard, [&] { return cancelled() || (taken = lock_grab(home, me)); });
    --home->lock_waiters;
    // Woken to take a free lock and told to give up instead: the wake
    // goes on to another waiter.
    if (!taken && home->lock_waiters && home->lock_owner.load() == nullptr) home->lock_free.notify_one();
    return taken;
}

void lock_give_up(event_manager* home) {
    home->lock_owner.store(nullptr);
    if (home->lock_waiters.load() == 0) return;
    // One waiter is enough: a waiter told to give up passes the wake on.
    std::lock_guard<std::mutex> guard(home->lock_mutex);
    home->lock_free.notify_one();
}

bool lock_held_here(const event_manager* home) {
    return home->lock_owner.load(std::memory_order_relaxed) == &t_lock_token;
}

// Lets go of the lock however deeply this thread holds it: the depth to
// take back, 0 when it did not hold it.
uint32_t lock_release_all(event_manager* home) {
    if (!lock_held_here(home)) return 0;
    uint32_t depth = home->lock_depth;
    lock_give_up(home);
    return depth;
}

void lock_take_back(event_manager* home, uint32_t depth) {
    if (!depth) return;
    lock_take(home, true, nullptr);
    home->lock_depth = depth;
}

}  // namespace

void dlnaProgressLockPeer(event_manager* loop) {
    DLNA_REQUIRE(loop);
    lock_take(loop->lock_home, true, nullptr);
}

int dlnaProgressTryLockPeer(event_manager* loop) {
    DLNA_REQUIRE(loop);
    return lock_take(loop->lock_home, false, nullptr) ? 1 : 0;
}

int dlnaProgressLockUnlessPeer(event_manager* loop, const std::atomic<bool>* cancel) {
    DLNA_REQUIRE(loop && cancel);
    return lock_take(loop->lock_home, true, cancel) ? 1 : 0;
}

void dlnaProgressLockWakePeer(event_manager* loop) {
    DLNA_REQUIRE(loop);
    event_manager* home = loop->lock_home;
    std::lock_guard<std::mutex> guard(home->lock_mutex);
    home->lock_free.notify_all();
}

void dlnaProgressUnlockPeer(event_manager* loop) {
    DLNA_REQUIRE(loop);
    event_manager* home = loop->lock_home;
    DLNA_REQUIRE(lock_held_here(home) && home->lock_depth > 0);
    if (--home->lock_depth > 0) return;
    lock_give_up(home);
}

progress_unlocked::progress_unlocked(event_manager* loop) : loop_(loop->lock_home), released_(false) {
    // Only a worker of a loop that shares the lock lets go: such a loop is
    // stopped before anything its callbacks use goes away, and its stop
    // waits for the callback to end. The first loop's callbacks keep it.
    event_manager* worker = t_worker_loop;
    bool sharing = worker && worker != loop_ && worker->lock_home == loop_;
    if (sharing && lock_held_here(loop_) && loop_->lock_depth == 1) {
        lock_give_up(loop_);
        released_ = true;
    }
}

progress_unlocked::~progress_unlocked() {
    if (released_) lock_take(loop_, true, nullptr);
}

event_entry* dlnaProgressReadAddPeer(event_manager* loop, event_fd_callback callback, void* arg, int32_t fd) {
    DLNA_REQUIRE(loop && callback);
    return fd_add(loop, EVENT_READ, callback, arg, fd);
}

event_entry* dlnaProgressWriteAddPeer(event_manager* loop, event_fd_callback callback, void* arg,
                                      int32_t fd) {
    DLNA_REQUIRE(loop && callback);
    return fd_add(loop, EVENT_WRITE, callback, arg, fd);
}

event_entry* dlnaProgressTimerAddPeer(event_manager* loop, event_callback callback, void* arg,
                                      const dlna_timeval* interval) {
    DLNA_REQUIRE(loop && callback && interval);
    progress_lock lock(loop);
    event_entry* e = entry_take(loop, EVENT_TIMER, arg);
    if (!e) return nullptr;
    e->callback.on_event = callback;
    event_due due = mono_now();
    due.sec += interval->sec;
    due.usec += interval->usec;
    // An interval with microseconds of a second or more is carried in full.
    due.sec += due.usec / USEC_PER_SEC;
    due.usec %= USEC_PER_SEC;
    e->due = due;
    e->timer_list = static_cast<uint8_t>(loop->timer_turn);
    event_list& list = loop->timers[loop->timer_turn];
    event_entry* pos = list.tail;
    while (pos && due_before(due, pos->due)) pos = pos->prev;
    list.insert_after(pos, e);
    loop->timer_turn = (loop->timer_turn + 1) % EVENT_TIMER_LISTS;
    event_signal_wakeloop(loop);
    return e;
}

event_entry* dlnaProgressEventAddPeer(event_manager* loop, event_callback callback, void* arg) {
    DLNA_REQUIRE(loop && callback);
    progress_lock lock(loop);
    event_entry* e = entry_take(loop, EVENT_POSTED, arg);
    if (!e) return nullptr;
    e->callback.on_event = callback;
    loop->posted.append(e);
    event_signal_wakeloop(loop);
    return e;
}

void dlnaProgressEntryCancelPeer(event_manager* loop, event_entry* entry) {
    DLNA_REQUIRE(loop && entry && entry->manager == loop);
    progress_lock lock(loop);
    DLNA_REQUIRE(entry->type != EVENT_SPARE);
    switch (entry->type) {
        case EVENT_READ:
            loop->reads.remove(entry);
            watch_drop(loop, entry);
            break;
        case EVENT_WRITE:
            loop->writes.remove(entry);
            watch_drop(loop, entry);
            break;
        case EVENT_TIMER:
            loop->timers[entry->timer_list].remove(entry);
            break;
        case EVENT_POSTED:
            loop->posted.remove(entry);
            break;
        default:
            loop->fired.remove(entry);
            break;
    }
    entry_retire(loop, entry);
}

event_entry* event_read_again(event_manager* loop, event_fd_callback callback, void* arg, int32_t fd) {
    DLNA_REQUIRE(loop && callback);
    return fd_add(loop, EVENT_READ, callback, arg, fd, true);
}

void event_entry_hand_over(event_manager* loop, event_entry* entry, event_fd_callback callback, void* arg) {
    DLNA_REQUIRE(loop && entry && entry->manager == loop && callback);
    progress_lock lock(loop);
    uint8_t kind = entry->type == EVENT_FIRED ? entry->fired_type : entry->type;
    DLNA_REQUIRE(kind == EVENT_READ || kind == EVENT_WRITE);
    entry->callback.on_fd = callback;
    entry->arg = arg;
}

int event_close_fd(event_manager* loop, int32_t fd) {
    DLNA_REQUIRE(loop);
    progress_lock lock(loop);
    if (fd >= 0 && static_cast<size_t>(fd) < loop->watch.size()) {
        event_watch& w = loop->watch[fd];
        DLNA_REQUIRE(w.reads == 0 && w.writes == 0);
        // The kernel drops the registration with the last reference to the
        // socket; stale readiness of it finds no entry.
        w.armed = 0;
        w.kept = 0;
    }
    return close(fd);
}

void event_release_fd(event_manager* loop, int32_t fd) {
    DLNA_REQUIRE(loop && fd >= 0);
    progress_lock lock(loop);
    if (static_cast<size_t>(fd) >= loop->watch.size()) return;
    event_watch& w = loop->watch[fd];
    DLNA_REQUIRE(w.reads == 0 && w.writes == 0);
    if (w.armed) epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    w.armed = 0;
    w.kept = 0;
}

void event_cancel_event(event_manager* loop, void* arg) {
    DLNA_REQUIRE(loop);
    progress_lock lock(loop);
    for (event_entry* e = loop->posted.head; e;) {
        event_entry* next = e->next;
        if (e->arg == arg) {
            loop->posted.remove(e);
            entry_retire(loop, e);
        }
        e = next;
    }
    // A posted event already collected for the next pass would otherwise
    // still run with an argument its owner is about to free.
    for (event_entry* e = loop->fired.head; e;) {
        event_entry* next = e->next;
        if (e->fired_type == EVENT_POSTED && e->arg == arg) {
            loop->fired.remove(e);
            entry_retire(loop, e);
        }
        e = next;
    }
}

void event_signal_wakeloop(event_manager* loop) {
    DLNA_REQUIRE(loop);
    if (t_worker_loop == loop || !(loop->flags & EVENT_FLAG_WAKE)) return;
    if (loop->wake_pending.exchange(true)) return;
    ssize_t ret = send(loop->wake_send, "wake", 4, 0);
    if (ret < 1) {
        loop->wake_pending = false;
        dlna_printf("Send wakeup ret: %d\n", static_cast<int>(ret));
    }
}

cp_thread* cp_thread_start(void (*function)(void* arg), void* arg) {
    DLNA_REQUIRE(function);
    auto* t = new (std::nothrow) cp_thread{};
    if (!t) cp_thread_fail(ENOMEM);
    t->function = function;
    t->arg = arg;
    t->running = 1;
    int ret = pthread_attr_init(&t->attr);
    if (ret != 0) {
        dlna_printf("Error pthread_attr_init %d \n", ret);
        cp_thread_fail(ret);
    }
    ret = pthread_create(&t->handle, &t->attr, cp_thread_main, t);
    if (ret != 0) {
        dlna_printf("Error pthread_create %d \n", ret);
        cp_thread_fail(ret);
    }
    return t;
}

void cp_thread_stop(cp_thread* thread) {
    DLNA_REQUIRE(thread);
    thread->running = 0;
}

void cp_thread_wait_exit(cp_thread* thread) {
    DLNA_REQUIRE(thread);
    for (;;) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        if (pthread_timedjoin_np(thread->handle, nullptr, &deadline) != ETIMEDOUT) break;
        dlna_printf("[DLNA/progress_peer] stop thread %p failed\n", static_cast<void*>(thread));
    }
    pthread_attr_destroy(&thread->attr);
    delete thread;
}

event_manager* _net_get_access_progress(void) {
    static event_manager* const loop = dlnaProgressAllocPeer();
    return loop;
}

void _net_start_access_progress(void) {
    static std::once_flag started;
    std::call_once(started, [] { dlnaProgressStartPeer(_net_get_access_progress()); });
}
