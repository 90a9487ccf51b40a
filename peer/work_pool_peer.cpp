#include "peer/work_pool_peer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "peer/dlist.h"
#include "peer/log_peer.h"

struct work_pool {
    struct key_state {
        uint32_t admitted = 0;  // jobs of the key in ready or running
        dlist<work_job> waiting;
    };
    std::mutex mutex;
    std::condition_variable wake;
    dlist<work_job> ready;     // admitted, for the next free worker, oldest first
    dlist<work_job> running;   // on a worker
    dlist<work_job> finished;  // run; done not yet given
    std::unordered_map<uint64_t, key_state> keys;
    uint32_t per_key = WORK_POOL_PER_KEY;
    bool stop = false;
    // stop, for a worker that waits for a loop's lock: a thread that frees
    // the pool may hold it.
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;

    void work();
    // Under mutex: a job of the key left ready or running; the next of its
    // queue takes its place.
    void release(uint64_t key) {
        auto it = keys.find(key);
        if (it == keys.end()) return;
        key_state& k = it->second;
        if (k.admitted) --k.admitted;
        if (work_job* next = k.waiting.pop_front()) {
            ++k.admitted;
            next->state = WORK_JOB_READY;
            ready.append(next);
            wake.notify_one();
        }
        if (!k.admitted && k.waiting.empty()) keys.erase(it);
    }
};

namespace {

void deliver(void* arg) {
    auto* job = static_cast<work_job*>(arg);
    job->posted.fired();
    work_pool* pool = job->pool;
    {
        std::lock_guard<std::mutex> guard(pool->mutex);
        pool->finished.remove(job);
        job->state = WORK_JOB_NEW;
    }
    job->done(job);
}

}  // namespace

void work_pool::work() {
    std::unique_lock<std::mutex> guard(mutex);
    for (;;) {
        wake.wait(guard, [this] { return stop || !ready.empty(); });
        if (stop) return;
        work_job* job = ready.pop_front();
        job->state = WORK_JOB_RUNNING;
        running.append(job);
        guard.unlock();
        job->ran = true;
        job->run(job);
        guard.lock();
        running.remove(job);
        job->state = WORK_JOB_FINISHED;
        finished.append(job);
        release(job->key);
        event_manager* loop = job->loop;
        guard.unlock();
        // The job's end goes to its loop. The loop's lock is waited for
        // without the mutex (the loop takes the two the other way round),
        // and given up when the pool stops: its free gives the job its done.
        if (dlnaProgressLockUnlessPeer(loop, &stopping)) {
            if (!job->posted.arm_event(loop, deliver, job)) deliver(job);
            dlnaProgressUnlockPeer(loop);
        }
        guard.lock();
    }
}

uint32_t work_pool_default_threads() {
    uint32_t cores = std::thread::hardware_concurrency();
    return std::clamp<uint32_t>(cores, 1, WORK_POOL_THREADS_MAX);
}

work_pool* work_pool_alloc(uint32_t threads, uint32_t per_key) {
    threads = std::clamp<uint32_t>(threads, 1, WORK_POOL_THREADS_MAX);
    auto* pool = new (std::nothrow) work_pool;
    if (!pool) return nullptr;
    pool->per_key = per_key ? per_key : 1;
    try {
        for (uint32_t i = 0; i < threads; ++i) pool->threads.emplace_back([pool] { pool->work(); });
    } catch (const std::exception&) {
        // No thread, or no memory for one: the pool is not made.
        if (pool->threads.empty()) {
            delete pool;
            return nullptr;
        }
    }
    return pool;
}

bool work_pool_submit(work_pool* pool, work_job* job) {
    DLNA_REQUIRE(pool && job && job->run && job->done && job->loop);
    std::lock_guard<std::mutex> guard(pool->mutex);
    work_pool::key_state* k = nullptr;
    try {
        k = &pool->keys[job->key];
    } catch (const std::bad_alloc&) {
        return false;
    }
    job->pool = pool;
    job->ran = false;
    job->cancelled = false;
    if (k->admitted < pool->per_key) {
        ++k->admitted;
        job->state = WORK_JOB_READY;
        pool->ready.append(job);
        pool->wake.notify_one();
    } else {
        job->state = WORK_JOB_WAITING;
        k->waiting.append(job);
    }
    return true;
}

bool work_pool_cancel(work_pool* pool, work_job* job) {
    DLNA_REQUIRE(pool && job);
    std::lock_guard<std::mutex> guard(pool->mutex);
    switch (job->state) {
        case WORK_JOB_WAITING: {
            auto it = pool->keys.find(job->key);
            it->second.waiting.remove(job);
            if (!it->second.admitted && it->second.waiting.empty()) pool->keys.erase(it);
            job->state = WORK_JOB_NEW;
            return true;
        }
        case WORK_JOB_READY:
            pool->ready.remove(job);
            pool->release(job->key);
            job->state = WORK_JOB_NEW;
            return true;
        case WORK_JOB_RUNNING:
        case WORK_JOB_FINISHED:
            job->cancelled = true;
            return false;
        default:
            return true;
    }
}

uint32_t work_pool_waiting(work_pool* pool, uint64_t key) {
    DLNA_REQUIRE(pool);
    std::lock_guard<std::mutex> guard(pool->mutex);
    auto it = pool->keys.find(key);
    return it == pool->keys.end() ? 0 : static_cast<uint32_t>(it->second.waiting.count);
}

uint32_t work_pool_admitted(work_pool* pool, uint64_t key) {
    DLNA_REQUIRE(pool);
    std::lock_guard<std::mutex> guard(pool->mutex);
    auto it = pool->keys.find(key);
    return it == pool->keys.end() ? 0 : it->second.admitted;
}

uint32_t work_pool_running(work_pool* pool) {
    DLNA_REQUIRE(pool);
    std::lock_guard<std::mutex> guard(pool->mutex);
    return static_cast<uint32_t>(pool->running.count);
}

void work_pool_free(work_pool* pool) {
    if (!pool) return;
    std::vector<event_manager*> loops;
    {
        std::lock_guard<std::mutex> guard(pool->mutex);
        pool->stop = true;
        pool->stopping = true;
        pool->wake.notify_all();
        for (dlist<work_job>* list : {&pool->running, &pool->finished})
            for (work_job* j = list->head; j; j = j->next) loops.push_back(j->loop);
    }
    // A worker may wait for one of these loops' locks, which this thread
    // may hold.
    for (event_manager* loop : loops) dlnaProgressLockWakePeer(loop);
    for (std::thread& t : pool->threads) t.join();
    // What is left gets its done under its loop's lock; a job whose end was
    // posted is taken back from its loop first (there, under the loop's
    // lock, it cannot be running).
    for (;;) {
        event_manager* loop = nullptr;
        {
            std::lock_guard<std::mutex> guard(pool->mutex);
            work_job* j = pool->finished.head ? pool->finished.head : pool->ready.head;
            for (auto it = pool->keys.begin(); !j && it != pool->keys.end(); ++it)
                j = it->second.waiting.head;
            if (!j) break;
            loop = j->loop;
        }
        progress_lock lock(loop);
        work_job* job = nullptr;
        {
            std::lock_guard<std::mutex> guard(pool->mutex);
            if ((job = pool->finished.head) && job->loop == loop) {
                pool->finished.remove(job);
            } else if ((job = pool->ready.head) && job->loop == loop) {
                pool->ready.remove(job);
            } else {
                job = nullptr;
                for (auto& [key, k] : pool->keys)
                    if (k.waiting.head && k.waiting.head->loop == loop) {
                        job = k.waiting.pop_front();
                        break;
                    }
            }
            if (job) job->state = WORK_JOB_NEW;
        }
        if (!job) continue;
        job->posted.cancel(loop);
        job->done(job);
    }
    delete pool;
}
