// A small pool of worker threads for the work that must not run on an event
// loop (a Search over a large library, a sort to build). A job runs on a
// worker and its end is posted back to the loop it names, where its done
// operation runs with that loop's lock held. Jobs carry a key (the client's
// address): at most per_key jobs of one key are queued to run or running,
// and the others wait in their key's own queue, so that one client's flood
// delays only that client. The threads and their locks: docs/threads.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "peer/progress_peer.h"

struct work_pool;

// A job's place in the pool (work_job::state).
constexpr uint8_t WORK_JOB_NEW = 0;
constexpr uint8_t WORK_JOB_WAITING = 1;  // in its key's queue, behind per_key others
constexpr uint8_t WORK_JOB_READY = 2;    // queued for the next free worker
constexpr uint8_t WORK_JOB_RUNNING = 3;
constexpr uint8_t WORK_JOB_FINISHED = 4;  // run; its done is posted to the loop or about to be

// Workers of a pool: a few, never more than the processors.
constexpr uint32_t WORK_POOL_THREADS_MAX = 4;
// Jobs of one key queued to run or running at once.
constexpr uint32_t WORK_POOL_PER_KEY = 2;

// The owner's record of one job, zeroed and filled before it is submitted;
// it stays the owner's, and must live until done has run (or until
// work_pool_cancel said it left the pool).
struct work_job {
    work_job* next;  // the pool's queues
    work_job* prev;
    void (*run)(work_job* job);   // on a worker, no lock held
    void (*done)(work_job* job);  // on loop, with its lock held
    event_manager* loop;
    uint64_t key;
    // Set by work_pool_cancel on a job that runs or has run: its owner no
    // longer wants the result (run may look at it to stop early).
    std::atomic<bool> cancelled;
    // Whether run was called: a pool that stops hands back the jobs that
    // never ran, with done, and this false.
    bool ran;
    uint8_t state;  // WORK_JOB_*, under the pool's mutex
    work_pool* pool;
    event_slot posted;
};

// A pool of threads workers (at least 1, at most WORK_POOL_THREADS_MAX),
// started now; null when no thread can be made.
work_pool* work_pool_alloc(uint32_t threads, uint32_t per_key);
// The number of workers for this machine: its processors, at most
// WORK_POOL_THREADS_MAX.
uint32_t work_pool_default_threads();
// Queues the job. False when memory is short (nothing was queued).
bool work_pool_submit(work_pool* pool, work_job* job);
// Called with the job's loop's lock held. True when the job had not started:
// it has left the pool, and neither run nor done will come. False when it
// runs or has run: it is marked cancelled, and its done still comes.
bool work_pool_cancel(work_pool* pool, work_job* job);
// The jobs of a key that wait in its queue, and those queued to run or running.
uint32_t work_pool_waiting(work_pool* pool, uint64_t key);
uint32_t work_pool_admitted(work_pool* pool, uint64_t key);
// The jobs on a worker now.
uint32_t work_pool_running(work_pool* pool);
// Stops the workers (a running job is finished first) and frees the pool.
// Every job still in it gets its done, on the caller's thread with its
// loop's lock taken: those that never ran with ran false, the others with
// their result. May be called with a loop's lock held.
void work_pool_free(work_pool* pool);
