// Jobs of a work pool that the test holds on their worker until it lets
// them go, and whose ends it can wait for: work held deliberately, not by
// timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "peer/work_pool_peer.h"

namespace test_support {

class work_gate {
public:
    struct job {
        work_job work{};
        work_gate* gate = nullptr;
        bool started = false;
        bool ended = false;
        bool ran = false;  // what done was told
    };

    // A job of key on loop, ready to submit.
    void prepare(job* j, event_manager* loop, uint64_t key) {
        j->gate = this;
        j->work.run = run;
        j->work.done = done;
        j->work.loop = loop;
        j->work.key = key;
    }
    void open() {
        std::lock_guard<std::mutex> g(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_started(const job& j) {
        return wait([&] { return j.started; });
    }
    bool wait_ended(const job& j) {
        return wait([&] { return j.ended; });
    }
    bool started(const job& j) {
        std::lock_guard<std::mutex> g(mutex_);
        return j.started;
    }
    bool ended(const job& j) {
        std::lock_guard<std::mutex> g(mutex_);
        return j.ended;
    }

private:
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, std::chrono::seconds(20), pred);
    }
    static job* of(work_job* w) { return reinterpret_cast<job*>(w); }
    static void run(work_job* w) {
        job* j = of(w);
        std::unique_lock<std::mutex> g(j->gate->mutex_);
        j->started = true;
        j->gate->changed_.notify_all();
        j->gate->changed_.wait(g, [j] { return j->gate->open_; });
    }
    static void done(work_job* w) {
        job* j = of(w);
        std::lock_guard<std::mutex> g(j->gate->mutex_);
        j->ended = true;
        j->ran = w->ran;
        j->gate->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace test_support
