#include "dlna/contents/contents_lock.h"

#include "peer/log_peer.h"

namespace {

// A thread's holds on the locks it has taken: a handful at most (one tree
// per server, and a thread rarely works on two at once).
struct held {
    const contents_lock* lock;
    uint32_t shared;     // nested shared holds
    uint32_t exclusive;  // nested exclusive holds
    bool reader;         // counted among the lock's readers
};

constexpr int HELD_MAX = 8;
thread_local held held_table[HELD_MAX] = {};

held* held_of(const contents_lock* lock, bool make) {
    held* free_one = nullptr;
    for (auto& h : held_table) {
        if (h.lock == lock) return &h;
        if (!h.lock && !free_one) free_one = &h;
    }
    if (!make) return nullptr;
    DLNA_REQUIRE(free_one);
    *free_one = {lock, 0, 0, false};
    return free_one;
}

void held_drop(held* h) {
    if (h->shared == 0 && h->exclusive == 0) h->lock = nullptr;
}

}  // namespace

void contents_lock::lock_shared() {
    held* h = held_of(this, true);
    if (h->shared || h->exclusive) {
        ++h->shared;
        return;
    }
    std::unique_lock<std::mutex> guard(mutex_);
    ++waiting_;
    changed_.wait(guard, [this] { return !writer_ && writers_waiting_ == 0; });
    --waiting_;
    ++readers_;
    h->shared = 1;
    h->reader = true;
}

void contents_lock::unlock_shared() {
    held* h = held_of(this, false);
    DLNA_REQUIRE(h && h->shared);
    if (--h->shared == 0 && h->reader && h->exclusive == 0) {
        h->reader = false;
        std::lock_guard<std::mutex> guard(mutex_);
        --readers_;
        if (waiting_) changed_.notify_all();
    }
    held_drop(h);
}

bool contents_lock::acquire(const std::atomic<bool>* cancel) {
    held* h = held_of(this, true);
    if (h->exclusive) {
        ++h->exclusive;
        return true;
    }
    // A reader that takes it exclusive waits for the other readers only.
    uint32_t mine = h->reader ? 1 : 0;
    std::unique_lock<std::mutex> guard(mutex_);
    ++writers_waiting_;
    ++waiting_;
    auto cancelled = [cancel] { return cancel && cancel->load(); };
    changed_.wait(guard, [&] { return (!writer_ && readers_ == mine) || cancelled(); });
    --waiting_;
    --writers_waiting_;
    if (cancelled()) {
        // A reader that waited behind this writer may go now.
        if (waiting_) changed_.notify_all();
        held_drop(h);
        return false;
    }
    writer_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    h->exclusive = 1;
    return true;
}

void contents_lock::lock() { acquire(nullptr); }

bool contents_lock::lock_unless(const std::atomic<bool>& cancel) { return acquire(&cancel); }

void contents_lock::unlock() {
    held* h = held_of(this, false);
    DLNA_REQUIRE(h && h->exclusive);
    if (--h->exclusive == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        // What was derived while it was held may not hold after it.
        generation_.fetch_add(1, std::memory_order_release);
        writer_ = false;
        if (waiting_) changed_.notify_all();
    }
    held_drop(h);
}

void contents_lock::wake() {
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
}
