// The event loop and its worker thread (docs/threads.md: every thread and
// the order of the locks). A loop object runs every socket, timer and
// posted-event callback of its entries on one worker thread, with the
// loop's recursive lock held. Entries are one-shot: a callback runs once and
// its entry is gone; to go on, the callback registers a new entry.
//
// A loop may share the lock of another (event_loop_alloc_sharing): the HTTP
// server's extra loops each wait on their own epoll set with their own
// worker, and run their callbacks under the first loop's lock, letting go of
// it only around work that touches nothing else (progress_unlocked).
//
// Registration and cancellation happen under the loop's lock (callbacks
// already hold it). A registration from another thread wakes the sleeping
// worker through a loopback UDP datagram.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "peer/dlist.h"
#include "peer/dlna_export.h"
#include "peer/time_peer.h"

struct event_manager;

// Callback of a read or write entry; of a timer or a posted event.
typedef void (*event_fd_callback)(int32_t fd, void* arg);
typedef void (*event_callback)(void* arg);

constexpr uint8_t EVENT_READ = 0;
constexpr uint8_t EVENT_WRITE = 1;
constexpr uint8_t EVENT_TIMER = 2;
constexpr uint8_t EVENT_POSTED = 3;
constexpr uint8_t EVENT_FIRED = 4;
constexpr uint8_t EVENT_SPARE = 5;

constexpr int EVENT_TIMER_LISTS = 4;

// Bits of event_manager::flags.
constexpr uint32_t EVENT_FLAG_STARTED = 1;  // worker thread running
constexpr uint32_t EVENT_FLAG_WAKE = 2;     // wake sockets ready

// A time of the monotonic clock.
struct event_due {
    uint64_t sec;
    uint64_t usec;
};

// One registration; the handle that add operations return.
struct event_entry {
    event_entry* next;
    event_entry* prev;
    event_manager* manager;
    union {
        event_fd_callback on_fd;  // EVENT_READ, EVENT_WRITE
        event_callback on_event;  // EVENT_TIMER, EVENT_POSTED
    } callback;
    void* arg;
    uint8_t fired_type;  // the kind the entry had when it fired
    uint8_t type;
    uint8_t timer_list;  // which of the timer lists holds a timer
    union {
        int32_t fd;     // read and write entries
        event_due due;  // timers
    };
    // Read and write entries are also linked per descriptor, so that readiness
    // finds them without walking every pending entry.
    event_entry* fd_next;
    event_entry* fd_prev;
    uint64_t seq;  // registration order: ready entries fire in it
};

using event_list = dlist<event_entry>;

// The worker thread.
struct cp_thread {
    std::atomic<pid_t> id;  // kernel thread id, set by the thread as it starts
    void (*function)(void* arg);
    void* arg;
    std::atomic<uint32_t> running;  // 1 while the thread is to go on
    pthread_t handle;
    pthread_attr_t attr;
};

// What the loop knows about one descriptor: its pending entries, the interest
// given to epoll for them, and readiness found by the last wait.
struct event_watch {
    uint32_t reads;   // pending read entries on the descriptor
    uint32_t writes;  // pending write entries on the descriptor
    uint32_t armed;   // epoll events registered, 0 when not in the epoll set
    uint32_t gen;     // counts registrations; stale readiness carries an old one
    // Its entries fired and the registration was kept for a callback that
    // watches again; the descriptor may since have been closed and reused.
    uint32_t kept;
    event_entry* read_first;   // its pending read entries (fd_next links)
    event_entry* write_first;  // its pending write entries
};

// The loop object. Waiting is done with epoll instead of select, so that
// descriptors above 1023 work: the select descriptor sets and the highest
// descriptor are replaced by the epoll descriptor and a per-descriptor table.
struct event_manager {
    std::atomic<uint32_t> flags;  // EVENT_FLAG_*
    event_list posted;
    event_list reads;
    event_list writes;
    event_list fired;                      // entries whose callbacks are due, in firing order
    event_list spare;                      // finished entries kept for reuse
    int32_t timer_turn;                    // which timer list receives the next timer
    event_list timers[EVENT_TIMER_LISTS];  // each sorted by due time
    int32_t epoll_fd;
    std::vector<event_watch> watch;   // indexed by descriptor
    std::vector<event_entry*> ready;  // entries found ready in one pass, before they fire
    std::vector<int32_t> kept;        // descriptors whose registration was kept, to settle
    uint64_t next_seq;                // of the next read or write registration
    int32_t wake_recv;
    int32_t wake_send;
    // A "wake" is queued and not yet read: further ones are not sent, so the
    // queue never fills and a "stop" behind a burst of wakes is not dropped.
    std::atomic<bool> wake_pending;
    void (*init_op)(event_manager* loop);  // sets up the wake sockets
    void (*loop_op)(event_manager* loop);  // runs passes until "stop" arrives
    void (*stop_op)(event_manager* loop);  // asks the worker to leave loop_op
    cp_thread* thread;
    // Set while the worker is asked to stop: a worker that waits for the
    // lock (shared with a thread that stops it) leaves without it.
    std::atomic<bool> stopping{false};
    // The loop whose lock this one takes: itself, or the loop it shares it
    // with. The fields below are used on that loop only.
    event_manager* lock_home = nullptr;
    // The loops that share this one's lock: they stop with it, and those
    // it stopped start again with it. Under the lock.
    std::vector<event_manager*> sharers;
    bool stopped_with_home = false;
    // The loop's lock, recursive. Made of a mutex and a condition rather
    // than a recursive pthread mutex so that a thread may wait for it and
    // still be told to give up (dlnaProgressLockUnlessPeer).
    std::mutex lock_mutex;
    std::condition_variable lock_free;
    std::atomic<const void*> lock_owner{nullptr};  // the holding thread's token, or null
    uint32_t lock_depth = 0;                       // the owner's nested holds
    // Threads waiting on lock_free: changed under lock_mutex, read by the
    // holder that lets go without it.
    std::atomic<uint32_t> lock_waiters{0};
};

DLNA_EXPORT event_manager* dlnaProgressAllocPeer(void);
DLNA_EXPORT void dlnaProgressFreePeer(event_manager* loop);
DLNA_EXPORT void dlnaProgressStartPeer(event_manager* loop);
DLNA_EXPORT void dlnaProgressStopPeer(event_manager* loop);
DLNA_EXPORT void dlnaProgressLockPeer(event_manager* loop);
DLNA_EXPORT void dlnaProgressUnlockPeer(event_manager* loop);
// Takes the lock when no other thread holds it: 1, else 0 at once.
DLNA_EXPORT int dlnaProgressTryLockPeer(event_manager* loop);
// Waits for the lock unless *cancel is or becomes set: 1 with the lock, 0
// without it. For threads that the holder of the lock may be waiting for
// (to end them): the holder sets the flag, then calls
// dlnaProgressLockWakePeer so that the waiter sees it.
int dlnaProgressLockUnlessPeer(event_manager* loop, const std::atomic<bool>* cancel);
void dlnaProgressLockWakePeer(event_manager* loop);

// One-shot registrations; each returns the entry or null (a negative or
// unwatchable descriptor, or no memory).
DLNA_EXPORT event_entry* dlnaProgressReadAddPeer(event_manager* loop, event_fd_callback callback, void* arg,
                                                 int32_t fd);
DLNA_EXPORT event_entry* dlnaProgressWriteAddPeer(event_manager* loop, event_fd_callback callback, void* arg,
                                                  int32_t fd);
DLNA_EXPORT event_entry* dlnaProgressTimerAddPeer(event_manager* loop, event_callback callback, void* arg,
                                                  const dlna_timeval* interval);
DLNA_EXPORT event_entry* dlnaProgressEventAddPeer(event_manager* loop, event_callback callback, void* arg);

// Removes a pending entry (also one that fired but has not run); its callback
// never runs. The entry must be pending.
DLNA_EXPORT void dlnaProgressEntryCancelPeer(event_manager* loop, event_entry* entry);

// A read entry like dlnaProgressReadAddPeer's, for an owner that has kept
// fd open since an entry of its own on it fired. The epoll registration
// that the loop kept for the descriptor is then known to be its own, and
// is not renewed (a registration kept for a descriptor of unknown fate is).
event_entry* event_read_again(event_manager* loop, event_fd_callback callback, void* arg, int32_t fd);
// The pending read or write entry (also one that fired and has not run yet)
// calls callback with arg instead; its registration stays as it is.
void event_entry_hand_over(event_manager* loop, event_entry* entry, event_fd_callback callback, void* arg);
// Closes a descriptor that has no entry pending: its epoll registration
// ends with it, so none is removed by hand. The close's result.
int event_close_fd(event_manager* loop, int32_t fd);
// Takes a descriptor that has no entry pending out of the loop, open: its
// epoll registration ends now, so that another owner may watch and close it.
void event_release_fd(event_manager* loop, int32_t fd);

// A loop that takes home's lock (home must outlive it, and not share
// another's); null when memory or descriptors are short. It runs only while
// home runs: stopping home stops it first, and starting home again starts it
// again if it was running.
event_manager* event_loop_alloc_sharing(event_manager* home);
// True on the loop's worker thread.
bool event_on_worker(const event_manager* loop);

// Holds the loop's lock for a scope.
class progress_lock {
public:
    explicit progress_lock(event_manager* loop) : loop_(loop) { dlnaProgressLockPeer(loop_); }
    ~progress_lock() { dlnaProgressUnlockPeer(loop_); }
    progress_lock(const progress_lock&) = delete;
    progress_lock& operator=(const progress_lock&) = delete;

private:
    event_manager* loop_;
};

// Lets go of the loop's lock for a scope, on the worker of a loop that
// shares it when that holds it exactly once (a callback the worker runs,
// with no caller up the stack that counts on the lock), and takes it back
// at the end. Elsewhere the lock stays held, and the scope runs under it.
// What runs inside touches only what its request owns, and what has a lock
// of its own. The owner stops such loops before it frees what their
// callbacks use.
class progress_unlocked {
public:
    explicit progress_unlocked(event_manager* loop);
    ~progress_unlocked();
    progress_unlocked(const progress_unlocked&) = delete;
    progress_unlocked& operator=(const progress_unlocked&) = delete;

private:
    event_manager* loop_;
    bool released_;
};

// Owns at most one pending one-shot entry of a module: a socket's read or
// write wait, a timer, a posted event. Arming while an entry is pending does
// nothing; cancelling forgets the entry. Both take the loop's lock. The
// entry's callback calls fired() first, since the loop has dropped the entry
// by then. A record that holds one may be zeroed by its allocation.
struct event_slot {
    event_entry* entry;  // null when nothing is pending

    bool pending() const { return entry != nullptr; }
    void fired() { entry = nullptr; }

    // Each returns whether an entry is pending afterwards: false only when
    // the registration was refused.
    bool arm_read(event_manager* loop, event_fd_callback callback, void* arg, int32_t fd) {
        progress_lock lock(loop);
        if (!entry) entry = dlnaProgressReadAddPeer(loop, callback, arg, fd);
        return entry != nullptr;
    }
    // The same, by an owner that has kept fd open since an entry of its own
    // on it fired (from that entry's callback, mostly): see event_read_again.
    bool arm_read_again(event_manager* loop, event_fd_callback callback, void* arg, int32_t fd) {
        progress_lock lock(loop);
        if (!entry) entry = event_read_again(loop, callback, arg, fd);
        return entry != nullptr;
    }
    bool arm_write(event_manager* loop, event_fd_callback callback, void* arg, int32_t fd) {
        progress_lock lock(loop);
        if (!entry) entry = dlnaProgressWriteAddPeer(loop, callback, arg, fd);
        return entry != nullptr;
    }
    bool arm_timer(event_manager* loop, event_callback callback, void* arg, const dlna_timeval& interval) {
        progress_lock lock(loop);
        if (!entry) entry = dlnaProgressTimerAddPeer(loop, callback, arg, &interval);
        return entry != nullptr;
    }
    bool arm_event(event_manager* loop, event_callback callback, void* arg) {
        progress_lock lock(loop);
        if (!entry) entry = dlnaProgressEventAddPeer(loop, callback, arg);
        return entry != nullptr;
    }
    // A timer that starts counting now, whether or not one was pending.
    bool restart_timer(event_manager* loop, event_callback callback, void* arg,
                       const dlna_timeval& interval) {
        progress_lock lock(loop);
        cancel(loop);
        return arm_timer(loop, callback, arg, interval);
    }
    void cancel(event_manager* loop) {
        progress_lock lock(loop);
        if (!entry) return;
        dlnaProgressEntryCancelPeer(loop, entry);
        entry = nullptr;
    }
    // Gives the pending read or write entry to another slot, which must be
    // empty, with a new callback and argument; false when none is pending.
    bool hand_over(event_manager* loop, event_slot& to, event_fd_callback callback, void* arg) {
        progress_lock lock(loop);
        if (!entry) return false;
        event_entry_hand_over(loop, entry, callback, arg);
        to.entry = entry;
        entry = nullptr;
        return true;
    }
};

// Removes every posted event with this argument that has not run yet.
void event_cancel_event(event_manager* loop, void* arg);
// Ends the worker's sleep; does nothing on the worker thread itself.
void event_signal_wakeloop(event_manager* loop);

cp_thread* cp_thread_start(void (*function)(void* arg), void* arg);
void cp_thread_stop(cp_thread* thread);
void cp_thread_wait_exit(cp_thread* thread);

// Nothing network-specific, despite the prefix: the process's one event loop.
// Created on the first call; started by the first call of
// _net_start_access_progress, later calls do nothing.
event_manager* _net_get_access_progress(void);
void _net_start_access_progress(void);
