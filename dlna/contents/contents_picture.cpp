#include "dlna/contents/contents_picture.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "dlna/contents/contents_item.h"
#include "dlna/media/jpeg_scale.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"

namespace {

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
};

bool fill_job(contents_manager* m, contents* item, contents* v, picture_job* job) {
    if (!v->fullpath) {
        std::string path = std::string(m->config_path ? m->config_path : "") + "/.dms." + v->id + ".jpeg";
        v->fullpath = xstrdup(MEM_CONTENTS, path.c_str(), __LINE__, __FILE__);
        if (!v->fullpath) return false;
        // A file of an earlier object with this identifier is not ours.
        dlnaFileDeletePeer(v->fullpath);
    }
    job->variant = v;
    job->target = v->fullpath;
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

// Under the loop's lock: the variant takes the result.
void apply(picture_job* job) {
    contents* v = job->variant;
    if (!v) return;
    dlna_file_stat st{};
    if (job->result == MEDIA_OK && dlnaFileSystemStatPeer(job->target.c_str(), &st) == 0) {
        v->size = st.size;
        if (job->box) v->width = job->out_w, v->height = job->out_h;
        v->picture_state = CONTENTS_PICTURE_MADE;
    } else {
        v->size = dlna_uint64{0, 0};
        v->picture_state = CONTENTS_PICTURE_FAILED;
    }
}

}  // namespace

struct contents_pictures {
    event_manager* loop;
    std::mutex mutex;
    std::condition_variable changed;  // a job finished, or the thread is to stop
    std::deque<picture_job*> queue;   // waiting, oldest first
    std::deque<picture_job*> jobs;    // every job not yet applied, in queue order
    uint64_t next_number = 0;
    bool stop = false;
    std::thread thread;
    event_slot results;  // the loop's turn to apply finished jobs

    static void on_results(void* arg);
    void work();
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

void contents_pictures::on_results(void* arg) {
    auto* p = static_cast<contents_pictures*>(arg);
    std::lock_guard<std::mutex> guard(p->mutex);
    p->results.fired();
    for (auto it = p->jobs.begin(); it != p->jobs.end();) {
        picture_job* job = *it;
        if (!job->done) {
            ++it;
            continue;
        }
        apply(job);
        it = p->jobs.erase(it);
        delete job;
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
        // The loop's lock is taken without blocking: the thread that frees
        // the manager holds it while it waits for this one to end.
        while (!stop && !results.pending()) {
            if (dlnaProgressTryLockPeer(loop)) {
                results.arm_event(loop, on_results, this);
                dlnaProgressUnlockPeer(loop);
                break;
            }
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            guard.lock();
        }
    }
}

void contents_picture_want(contents_manager* m, contents* item, contents* v) {
    DLNA_REQUIRE(m && item && v);
    if (v->picture_state != CONTENTS_PICTURE_NONE || !m->loop) return;
    contents_pictures* p = m->pictures;
    if (!p) {
        p = new (std::nothrow) contents_pictures{};
        if (!p) return;
        p->loop = m->loop;
        try {
            p->thread = std::thread([p] { p->work(); });
        } catch (const std::system_error&) {
            delete p;
            return;
        }
        m->pictures = p;
    }
    auto* job = new (std::nothrow) picture_job{};
    if (!job) return;
    if (!fill_job(m, item, v, job)) {
        delete job;
        return;
    }
    try {
        std::lock_guard<std::mutex> guard(p->mutex);
        if (p->queue.size() >= CONTENTS_PICTURE_QUEUE_MAX) {
            delete job;
            return;
        }
        job->number = ++p->next_number;
        p->jobs.push_back(job);
        try {
            p->queue.push_back(job);
        } catch (const std::bad_alloc&) {
            p->jobs.pop_back();
            throw;
        }
        v->picture_state = CONTENTS_PICTURE_QUEUED;
        p->changed.notify_all();
    } catch (const std::bad_alloc&) {
        delete job;
    }
}

int32_t contents_picture_ready(contents_manager* m, contents* item, contents* v) {
    DLNA_REQUIRE(m && item && v);
    if (v->picture_state == CONTENTS_PICTURE_QUEUED && m->pictures) {
        contents_pictures* p = m->pictures;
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
    if (v->picture_state == CONTENTS_PICTURE_NONE || v->picture_state == CONTENTS_PICTURE_QUEUED) {
        picture_job job{};
        if (!fill_job(m, item, v, &job)) {
            v->picture_state = CONTENTS_PICTURE_FAILED;
            return 0;
        }
        scale(&job);
        place(&job);
        apply(&job);
    }
    return v->picture_state == CONTENTS_PICTURE_MADE ? 1 : 0;
}

void contents_picture_forget(contents_manager* m, contents* v) {
    DLNA_REQUIRE(m && v);
    contents_pictures* p = m->pictures;
    if (!p || v->picture_state != CONTENTS_PICTURE_QUEUED) return;
    std::lock_guard<std::mutex> guard(p->mutex);
    picture_job* job = p->job_of(v);
    if (!job) return;
    if (job->running || job->done)
        job->variant = nullptr;  // the thread finishes it; nobody takes the result
    else
        p->drop(job);
}

void contents_pictures_free(contents_manager* m) {
    DLNA_REQUIRE(m);
    contents_pictures* p = m->pictures;
    if (!p) return;
    {
        std::lock_guard<std::mutex> guard(p->mutex);
        p->stop = true;
        p->changed.notify_all();
    }
    p->thread.join();
    p->results.cancel(p->loop);
    for (picture_job* job : p->jobs) {
        // A picture finished but not yet applied is in place all the same;
        // the variants' files are deleted with them.
        delete job;
    }
    delete p;
    m->pictures = nullptr;
}
