#include "peer/work_pool_peer.h"

#include <gtest/gtest.h>

#include "peer/progress_peer.h"
#include "tests/peer/work_gate.h"

namespace {

using test_support::work_gate;

class WorkPool : public ::testing::Test {
protected:
    void SetUp() override {
        loop = dlnaProgressAllocPeer();
        ASSERT_TRUE(loop);
        dlnaProgressStartPeer(loop);
    }
    void TearDown() override {
        gate.open();
        work_pool_free(pool);
        dlnaProgressStopPeer(loop);
        dlnaProgressFreePeer(loop);
    }
    void submit(work_gate::job* j, uint64_t key) {
        gate.prepare(j, loop, key);
        ASSERT_TRUE(work_pool_submit(pool, &j->work));
    }

    // One worker, one job a share per address: running holds the worker,
    // queued (another address) waits for it, waiting for its address's turn.
    void one_worker(work_gate::job* running, work_gate::job* queued, work_gate::job* waiting) {
        pool = work_pool_alloc(1, 1);
        ASSERT_TRUE(pool);
        submit(running, ONE);
        submit(queued, OTHER);
        submit(waiting, ONE);
        ASSERT_TRUE(gate.wait_started(*running));
    }

    static constexpr uint64_t ONE = 0x0a5f0001, OTHER = 0x0a5f0002;
    event_manager* loop = nullptr;
    work_pool* pool = nullptr;
    work_gate gate;
};

// Three workers, two jobs of one address held on them: its third waits in
// its own queue, and another address's job runs on the free worker.
TEST_F(WorkPool, AnAddressBeyondItsShareWaitsWhileAnotherRuns) {
    pool = work_pool_alloc(3, 2);
    ASSERT_TRUE(pool);
    work_gate::job a[3], b;
    for (auto& j : a) submit(&j, ONE);
    ASSERT_TRUE(gate.wait_started(a[0]));
    ASSERT_TRUE(gate.wait_started(a[1]));
    EXPECT_EQ(work_pool_admitted(pool, ONE), 2u);
    EXPECT_EQ(work_pool_waiting(pool, ONE), 1u);
    submit(&b, OTHER);
    ASSERT_TRUE(gate.wait_started(b));
    EXPECT_FALSE(gate.started(a[2]));
    EXPECT_EQ(work_pool_running(pool), 3u);
    gate.open();
    for (auto& j : a) ASSERT_TRUE(gate.wait_ended(j));
    ASSERT_TRUE(gate.wait_ended(b));
    EXPECT_TRUE(a[2].ran);
    EXPECT_EQ(work_pool_admitted(pool, ONE), 0u);
    EXPECT_EQ(work_pool_waiting(pool, ONE), 0u);
}

// A job that has not started leaves at once when cancelled; one that runs
// is marked and still ends with its done.
TEST_F(WorkPool, CancelTakesBackWhatWaitsAndMarksWhatRuns) {
    work_gate::job running, queued, waiting;
    ASSERT_NO_FATAL_FAILURE(one_worker(&running, &queued, &waiting));
    {
        progress_lock lock(loop);
        EXPECT_FALSE(work_pool_cancel(pool, &running.work));
        EXPECT_TRUE(work_pool_cancel(pool, &queued.work));
        EXPECT_TRUE(work_pool_cancel(pool, &waiting.work));
    }
    EXPECT_EQ(work_pool_waiting(pool, ONE), 0u);
    EXPECT_EQ(work_pool_admitted(pool, OTHER), 0u);
    gate.open();
    ASSERT_TRUE(gate.wait_ended(running));
    EXPECT_TRUE(running.work.cancelled);
    EXPECT_FALSE(gate.ended(queued));
    EXPECT_FALSE(gate.ended(waiting));
}

// A pool that stops finishes what runs and hands back, with done, what has
// not run: every job ends, also while the caller holds the loop's lock.
TEST_F(WorkPool, FreeEndsEveryJob) {
    work_gate::job running, queued, waiting;
    ASSERT_NO_FATAL_FAILURE(one_worker(&running, &queued, &waiting));
    gate.open();
    {
        progress_lock lock(loop);
        work_pool_free(pool);
        pool = nullptr;
    }
    for (auto* j : {&running, &queued, &waiting}) EXPECT_TRUE(gate.ended(*j));
    EXPECT_TRUE(running.ran);
}

}  // namespace
