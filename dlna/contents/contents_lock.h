// The content tree's own lock: shared for answering (Browse, Search, the
// HTTP server's look-ups), exclusive for changing (rescan steps, uploads,
// picture results, the update counters). See docs/threads.md for who takes
// it and in which order with the event loop's lock.
//
// A thread may take it again while it holds it (shared in shared, shared
// or exclusive in exclusive, exclusive in shared when it is the only
// reader). Writers go first: once one waits, no new reader enters, so a
// long row of Browse requests cannot starve a rescan. Waiting never polls:
// a waiter sleeps until the lock is let go, or, in lock_unless, until
// wake() tells it to look at its cancel flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class contents_lock {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();
    // lock(), unless cancel is or becomes set: then false, without the lock.
    bool lock_unless(const std::atomic<bool>& cancel);
    // Makes every waiter of lock_unless look at its cancel flag again.
    void wake();
    // Counts the exclusive holds, up at their start and at their end: what
    // was derived from the tree at one generation holds while it is
    // current. Constant while the caller holds the lock shared.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    bool acquire(const std::atomic<bool>* cancel);

    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t readers_ = 0;  // threads holding it shared
    uint32_t writers_waiting_ = 0;
    uint32_t waiting_ = 0;  // threads asleep in changed_
    bool writer_ = false;
    std::atomic<uint64_t> generation_{0};
};

// Holds the lock shared, or exclusive, for a scope.
class contents_read {
public:
    explicit contents_read(contents_lock& lock) : lock_(lock) { lock_.lock_shared(); }
    ~contents_read() { lock_.unlock_shared(); }
    contents_read(const contents_read&) = delete;
    contents_read& operator=(const contents_read&) = delete;

private:
    contents_lock& lock_;
};

class contents_write {
public:
    explicit contents_write(contents_lock& lock) : lock_(lock) { lock_.lock(); }
    ~contents_write() { lock_.unlock(); }
    contents_write(const contents_write&) = delete;
    contents_write& operator=(const contents_write&) = delete;

private:
    contents_lock& lock_;
};
