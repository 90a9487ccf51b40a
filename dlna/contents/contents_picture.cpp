#include "dlna/contents/contents_picture.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/media/jpeg_scale.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"

namespace {

// A request that waits for a picture: called back on its own loop, where
// its connection lives.
struct picture_waiter {
    void (*ready)(void* arg);
    void* arg;
    event_manager* loop;
    contents_pictures* pictures;
    event_slot posted;
};

// What the thread needs, copied out of the objects.
struct picture_job {
    contents* variant;  // null once the variant went (the loop's side only)
    std::string source;
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: the whole file
    std::string target;
    uint32_t width = 0;  // exact size of a photo variant, or the box of a thumbnail
    uint32_t height = 0;
    bool box = false;
    uint64_t number = 0;  // keeps temporary names apart
    bool running = false;
    bool done = false;
    int result = MEDIA_ERR_GENERAL;
    uint32_t out_w = 0;
    uint32_t out_h = 0;
    std::vector<picture_waiter*> waiters;  // under the queue's mutex
};

uint8_t state_of(const contents* v) { return contents_picture_state(v); }

// The manager's picture queue, made by the first request that wants one:
// requests on other threads (the workers) find it made, or not at all.
contents_pictures* pictures_of(contents_manager* m) {
    return std::atomic_ref<contents_pictures*>(m->pictures).load(std::memory_order_acquire);
}
void pictures_set(contents_manager* m, contents_pictures* p) {
    std::atomic_ref<contents_pictures*>(m->pictures).store(p, std::memory_order_release);
}
void state_set(contents* v, uint8_t state) {
    std::atomic_ref<uint8_t>(v->picture_state).store(state, std::memory_order_relaxed);
}

// Fills the job without changing the variant.
bool fill_job(contents* item, contents* v, picture_job* job) {
    if (!v->fullpath) return false;
    job->target = v->fullpath;
    // A file of an earlier object with this identifier is not ours.
    if (state_of(v) == CONTENTS_PICTURE_NONE) dlnaFileDeletePeer(v->fullpath);
    job->variant = v;
    if (v->variant_no == CONTENTS_VARIANT_ART) {
        if (!v->art_source) return false;
        job->source = v->art_source;
        job->offset = v->art_offset;
        job->length = v->art_length;
        job->width = job->height = JPEG_TN_BOX;
        job->box = true;
    } else {
        if (!item->fullpath) return false;
        job->source = item->fullpath;
        job->width = v->width;
        job->height = v->height;
    }
    return true;
}

std::string part_of(const picture_job* job) { return job->target + ".part" + std::to_string(job->number); }

// On any thread: the picture under a temporary name.
void scale(picture_job* job) {
    std::string part = part_of(job);
    const char* src = job->source.c_str();
    if (job->box)
        job->result = jpeg_scale_range_box(src, job->offset, job->length, part.c_str(), job->width,
                                           job->height, &job->out_w, &job->out_h);
    else
        job->result = jpeg_scale_file(src, part.c_str(), job->width, job->height);
}

// Renamed into place, unless the variant went meanwhile: its name may be
// another object's by now. Called where job->variant cannot change.
void place(picture_job* job) {
    if (job->result != MEDIA_OK) return;
    std::string part = part_of(job);
    if (!job->variant || dlnaFileRenamePeer(part.c_str(), job->target.c_str()) != 0) {
        dlnaFileDeletePeer(part.c_str());
        job->result = MEDIA_ERR_OPEN;
    }
}

// Makes the job's picture outside the lock and puts it in place under it.
void run(picture_job* job, std::unique_lock<std::mutex>& guard) {
    job->running = true;
    guard.unlock();
    scale(job);
    guard.lock();
    place(job);
    job->running = false;
    job->done = true;
}

// Under the tree's lock held exclusive: the variant takes the result.
void apply(picture_job* job) {
    contents* v = job->variant;
    if (!v) return;
    dlna_file_stat st{};
    if (job->result == MEDIA_OK && dlnaFileSystemStatPeer(job->target.c_str(), &st) == 0) {
        v->size = st.size;
        if (job->box) v->width = job->out_w, v->height = job->out_h;
        state_set(v, CONTENTS_PICTURE_MADE);
    } else {
        v->size = dlna_uint64{0, 0};
        state_set(v, CONTENTS_PICTURE_FAILED);
    }
}

}  // namespace

uint8_t contents_picture_state(const contents* v) {
    DLNA_REQUIRE(v);
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(v->picture_state)).load(std::memory_order_relaxed);
}

struct contents_pictures {
    contents_lock* tree_lock;
    std::mutex mutex;
    std::condition_variable changed;  // a job finished, or the thread is to stop
    std::deque<picture_job*> queue;   // waiting, oldest first
    std::deque<picture_job*> jobs;    // every job not yet applied, in queue order
    uint64_t next_number = 0;
    bool stop = false;
    std::atomic<bool> stopping{false};  // stop, for the waits for the tree's and the loop's lock
    std::thread thread;
    // Waiters whose pictures are applied, then posted to their loops; all
    // under the mutex.
    std::vector<picture_waiter*> to_wake;
    std::vector<picture_waiter*> posted;

    static void on_ready(void* arg);
    void work();
    void post_ready();
    // Under the mutex: the waiter out of the job or list that holds it, or
    // false when none does.
    bool take(picture_waiter* w) {
        auto out = [w](std::vector<picture_waiter*>& list) { return std::erase(list, w) > 0; };
        for (picture_job* job : jobs)
            if (out(job->waiters)) return true;
        return out(to_wake) || out(posted);
    }
    // With the tree's lock held exclusive and the mutex: the finished jobs'
    // results go into their variants, their waiters to to_wake.
    void apply_finished() {
        for (auto it = jobs.begin(); it != jobs.end();) {
            picture_job* job = *it;
            if (!job->done) {
                ++it;
                continue;
            }
            apply(job);
            to_wake.insert(to_wake.end(), job->waiters.begin(), job->waiters.end());
            job->waiters.clear();
            it = jobs.erase(it);
            delete job;
        }
    }
    // Under mutex: the job of a variant, or null.
    picture_job* job_of(const contents* v) {
        for (picture_job* j : jobs)
            if (j->variant == v) return j;
        return nullptr;
    }
    void drop(picture_job* job) {
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (*it == job) {
                jobs.erase(it);
                break;
            }
        for (auto it = queue.begin(); it != queue.end(); ++it)
            if (*it == job) {
                queue.erase(it);
                break;
            }
        delete job;
    }
};

// On the waiter's loop. Its request reads the tree again: no lock of the
// pictures is held.
void contents_pictures::on_ready(void* arg) {
    auto* w = static_cast<picture_waiter*>(arg);
    w->posted.fired();
    {
        std::lock_guard<std::mutex> guard(w->pictures->mutex);
        std::erase(w->pictures->posted, w);
    }
    w->ready(w->arg);
    delete w;
}

// The waiters of applied pictures go to their loops, one loop at a time;
// a loop's lock is waited for without the mutex (a waiter that leaves takes
// it inside that lock), and given up when the pictures stop.
void contents_pictures::post_ready() {
    for (;;) {
        event_manager* at = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (to_wake.empty()) return;
            at = to_wake.front()->loop;
        }
        if (!dlnaProgressLockUnlessPeer(at, &stopping)) return;
        std::vector<picture_waiter*> now;  // could not be posted: told here
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (auto it = to_wake.begin(); it != to_wake.end();) {
                picture_waiter* w = *it;
                if (w->loop != at) {
                    ++it;
                    continue;
                }
                it = to_wake.erase(it);
                if (w->posted.arm_event(at, on_ready, w))
                    posted.push_back(w);
                else
                    now.push_back(w);
            }
        }
        for (picture_waiter* w : now) {
            w->ready(w->arg);
            delete w;
        }
        dlnaProgressUnlockPeer(at);
    }
}

void contents_pictures::work() {
    std::unique_lock<std::mutex> guard(mutex);
    while (true) {
        changed.wait(guard, [this] { return stop || !queue.empty(); });
        if (stop) return;
        picture_job* job = queue.front();
        queue.pop_front();
        run(job, guard);
        changed.notify_all();
        // The result goes into the tree here, not on the loop: a long reader
        // (a Search on a worker) would hold the loop up in the wait for the
        // tree's lock. Then the requests that wait for it are woken on their
        // loops. The tree's lock is waited for without this mutex, and given
        // up when the thread that frees the manager, which may hold it, says
        // so.
        guard.unlock();
        if (tree_lock->lock_unless(stopping)) {
            {
                std::lock_guard<std::mutex> applying(mutex);
                apply_finished();
            }
            tree_lock->unlock();
            post_ready();
        }
        guard.lock();
    }
}

namespace {

// Queues the variant's picture once; one a request asks for goes ahead of
// those a Browse named, and past the queue's bound (requests are bounded by
// the connections that wait).
void queue_picture(contents_manager* m, contents* item, contents* v, bool asked) {
    if (!m->loop) return;
    if (state_of(v) == CONTENTS_PICTURE_QUEUED && asked && pictures_of(m)) {
        contents_pictures* p = pictures_of(m);
        std::lock_guard<std::mutex> guard(p->mutex);
        picture_job* job = p->job_of(v);
        if (!job || job->running || job->done) return;
        auto at = std::find(p->queue.begin(), p->queue.end(), job);
        if (at != p->queue.end()) std::rotate(p->queue.begin(), at, at + 1);
        return;
    }
    if (state_of(v) != CONTENTS_PICTURE_NONE) return;
    // Requests may come from more than one thread, each with the tree's
    // lock held shared: the thread is started once.
    static std::mutex start;
    std::lock_guard<std::mutex> starting(start);
    contents_pictures* p = pictures_of(m);
    if (!p) {
        p = new (std::nothrow) contents_pictures{};
        if (!p) return;
        p->tree_lock = m->tree_lock;
        try {
            p->thread = std::thread([p] { p->work(); });
        } catch (const std::system_error&) {
            delete p;
            return;
        }
        pictures_set(m, p);
    }
    auto* job = new (std::nothrow) picture_job{};
    if (!job) return;
    if (!fill_job(item, v, job)) {
        delete job;
        return;
    }
    try {
        std::lock_guard<std::mutex> guard(p->mutex);
        // Another request queued it meanwhile.
        if (state_of(v) != CONTENTS_PICTURE_NONE ||
            (!asked && p->queue.size() >= CONTENTS_PICTURE_QUEUE_MAX)) {
            delete job;
            return;
        }
        job->number = ++p->next_number;
        p->jobs.push_back(job);
        try {
            if (asked)
                p->queue.push_front(job);
            else
                p->queue.push_back(job);
        } catch (const std::bad_alloc&) {
            p->jobs.pop_back();
            throw;
        }
        state_set(v, CONTENTS_PICTURE_QUEUED);
        p->changed.notify_all();
    } catch (const std::bad_alloc&) {
        delete job;
    }
}

}  // namespace

void contents_picture_want(contents_manager* m, contents* item, contents* v) {
    DLNA_REQUIRE(m && item && v);
    queue_picture(m, item, v, false);
}

void contents_picture_ask(contents_manager* m, contents* item, contents* v) {
    DLNA_REQUIRE(m && item && v);
    queue_picture(m, item, v, true);
}

int32_t contents_picture_wait(contents_manager* m, contents* v, event_manager* loop, void (*ready)(void* arg),
                              void* arg) {
    DLNA_REQUIRE(m && v && loop && ready);
    contents_pictures* p = pictures_of(m);
    if (!p || state_of(v) != CONTENTS_PICTURE_QUEUED) return 0;
    std::lock_guard<std::mutex> guard(p->mutex);
    picture_job* job = p->job_of(v);
    if (!job) return 0;
    auto* w = new (std::nothrow) picture_waiter{ready, arg, loop, p, {}};
    if (!w) return -1;
    try {
        job->waiters.push_back(w);
    } catch (const std::bad_alloc&) {
        delete w;
        return -1;
    }
    return 1;
}

void contents_picture_unwait(contents_manager* m, void* arg) {
    DLNA_REQUIRE(m);
    contents_pictures* p = pictures_of(m);
    if (!p) return;
    std::lock_guard<std::mutex> guard(p->mutex);
    std::vector<picture_waiter*> all = p->to_wake;
    all.insert(all.end(), p->posted.begin(), p->posted.end());
    for (picture_job* job : p->jobs) all.insert(all.end(), job->waiters.begin(), job->waiters.end());
    for (picture_waiter* w : all) {
        if (w->arg != arg || !p->take(w)) continue;
        // On its loop, with its lock: a posted wake-up is taken back.
        w->posted.cancel(w->loop);
        delete w;
        return;
    }
}

int32_t contents_picture_ready(contents_manager* m, contents* item, contents* v) {
    DLNA_REQUIRE(m && item && v);
    if (state_of(v) == CONTENTS_PICTURE_QUEUED && pictures_of(m)) {
        contents_pictures* p = pictures_of(m);
        std::unique_lock<std::mutex> guard(p->mutex);
        if (picture_job* job = p->job_of(v)) {
            if (!job->running && !job->done) {
                // Not started: it runs here, and the thread skips it.
                for (auto it = p->queue.begin(); it != p->queue.end(); ++it)
                    if (*it == job) {
                        p->queue.erase(it);
                        break;
                    }
                run(job, guard);
            }
            p->changed.wait(guard, [job] { return job->done; });
            apply(job);
            p->drop(job);
        }
    }
    uint8_t state = state_of(v);
    if (state == CONTENTS_PICTURE_NONE || state == CONTENTS_PICTURE_QUEUED) {
        picture_job job{};
        if (!fill_job(item, v, &job)) {
            state_set(v, CONTENTS_PICTURE_FAILED);
            return 0;
        }
        scale(&job);
        place(&job);
        apply(&job);
    }
    return state_of(v) == CONTENTS_PICTURE_MADE ? 1 : 0;
}

void contents_picture_forget(contents_manager* m, contents* v) {
    DLNA_REQUIRE(m && v);
    contents_pictures* p = pictures_of(m);
    if (!p || state_of(v) != CONTENTS_PICTURE_QUEUED) return;
    std::lock_guard<std::mutex> guard(p->mutex);
    picture_job* job = p->job_of(v);
    if (!job) return;
    // A job that runs, or that requests wait for, is finished with nobody to
    // take the result; its waiters are told with the others.
    if (job->running || job->done || !job->waiters.empty())
        job->variant = nullptr;
    else
        p->drop(job);
}

void contents_pictures_free(contents_manager* m) {
    DLNA_REQUIRE(m);
    contents_pictures* p = pictures_of(m);
    if (!p) return;
    {
        std::lock_guard<std::mutex> guard(p->mutex);
        p->stop = true;
        p->stopping = true;
        p->changed.notify_all();
    }
    // The thread may wait for the loops of the waiters, or for the tree.
    {
        std::lock_guard<std::mutex> guard(p->mutex);
        for (picture_waiter* w : p->to_wake) dlnaProgressLockWakePeer(w->loop);
    }
    p->tree_lock->wake();
    p->thread.join();
    // Requests that still wait are answered without the picture, each on
    // its loop: under that loop's lock, one posted to it cannot be running.
    for (;;) {
        event_manager* at = nullptr;
        {
            std::lock_guard<std::mutex> guard(p->mutex);
            picture_waiter* w = !p->to_wake.empty()  ? p->to_wake.front()
                                : !p->posted.empty() ? p->posted.front()
                                                     : nullptr;
            for (auto it = p->jobs.begin(); !w && it != p->jobs.end(); ++it)
                if (!(*it)->waiters.empty()) w = (*it)->waiters.front();
            if (!w) break;
            at = w->loop;
        }
        progress_lock lock(at);
        std::vector<picture_waiter*> here;
        {
            std::lock_guard<std::mutex> guard(p->mutex);
            std::vector<picture_waiter*> all = p->to_wake;
            all.insert(all.end(), p->posted.begin(), p->posted.end());
            for (picture_job* job : p->jobs) all.insert(all.end(), job->waiters.begin(), job->waiters.end());
            for (picture_waiter* w : all)
                if (w->loop == at && p->take(w)) here.push_back(w);
        }
        for (picture_waiter* w : here) {
            w->posted.cancel(at);
            w->ready(w->arg);
            delete w;
        }
    }
    // A picture finished but not yet applied is in place all the same; the
    // variants' files are deleted with them.
    for (picture_job* job : p->jobs) delete job;
    delete p;
    pictures_set(m, nullptr);
}
