#include "peer/progress_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/log_peer.h"
#include "peer/unique_fd.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
constexpr auto DEADLINE = 10s;

// What ran on the loop, in order, for the test thread to wait on.
class journal {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> g(m_);
        items_.push_back(what);
        cv_.notify_all();
    }
    bool wait_size(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, DEADLINE, [&] { return items_.size() >= n; });
    }
    std::vector<std::string> items() {
        std::lock_guard<std::mutex> g(m_);
        return items_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

// The argument of a callback: where to write and what.
struct mark {
    journal* j;
    std::string name;
    event_manager* loop = nullptr;
    std::function<void()> then;  // runs on the worker after the entry is noted
};

// A test may end, and free its marks, as soon as the last entry is noted:
// what runs after the note is taken from the mark before it.
void note(void* arg) {
    auto* m = static_cast<mark*>(arg);
    const std::function<void()> then = m->then;
    m->j->add(m->name);
    if (then) then();
}

void note_fd(int32_t fd, void* arg) {
    auto* m = static_cast<mark*>(arg);
    const std::function<void()> then = m->then;
    m->j->add(m->name + ":" + std::to_string(fd));
    if (then) then();
}

// A read or write entry noted by its name alone.
void note_name(int32_t, void* arg) { note(arg); }

using test_support::udp_pair;

class Progress : public testing::Test {
protected:
    void SetUp() override {
        loop = dlnaProgressAllocPeer();
        ASSERT_NE(nullptr, loop);
        dlnaProgressStartPeer(loop);
    }
    void TearDown() override { dlnaProgressFreePeer(loop); }

    mark* make(const std::string& name) {
        marks.push_back({&j, name, loop, {}});
        return &marks.back();
    }
    event_entry* post(mark* m) {
        dlnaProgressLockPeer(loop);
        event_entry* e = dlnaProgressEventAddPeer(loop, note, m);
        dlnaProgressUnlockPeer(loop);
        return e;
    }
    event_entry* post(const std::string& name) { return post(make(name)); }
    // Waits until an event posted now has run: every pass before it is done.
    void barrier() {
        size_t n = j.items().size();
        post("barrier");
        ASSERT_TRUE(j.wait_size(n + 1));
    }
    std::vector<std::string> without_barriers() {
        std::vector<std::string> out;
        for (auto& s : j.items())
            if (s != "barrier") out.push_back(s);
        return out;
    }

    event_manager* loop = nullptr;
    journal j;
    std::deque<mark> marks;
};

TEST_F(Progress, PostedEventFromHostThreadWakesLoopSleepingWithoutTimers) {
    barrier();  // the worker now sleeps with nothing to wait for
    std::thread host([&] { post("host"); });
    host.join();
    // Without the wake datagram the worker would sleep for good.
    ASSERT_TRUE(j.wait_size(2));
    EXPECT_EQ("host", j.items()[1]);
}

TEST_F(Progress, EventsPostedFromSeveralThreadsEachRunOnceInTheirOrder) {
    constexpr int THREADS = 4, EACH = 500;
    std::vector<std::thread> hosts;
    std::vector<std::vector<mark>> marks_of(THREADS, std::vector<mark>(EACH));
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i)
            marks_of[t][i] = {&j, std::to_string(t) + ":" + std::to_string(i), loop, {}};
    for (int t = 0; t < THREADS; ++t)
        hosts.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) post(&marks_of[t][i]);
        });
    for (auto& h : hosts) h.join();
    ASSERT_TRUE(j.wait_size(THREADS * EACH));
    std::vector<int> next(THREADS, 0);
    for (const std::string& item : j.items()) {
        int t = std::stoi(item.substr(0, item.find(':')));
        EXPECT_EQ(std::to_string(t) + ":" + std::to_string(next[t]++), item);
    }
    EXPECT_EQ(std::vector<int>(THREADS, EACH), next);
}

TEST_F(Progress, CancelledEntriesNeverRun) {
    udp_pair p;
    p.send_byte();
    dlna_timeval now{0, 0};
    dlnaProgressLockPeer(loop);
    event_entry* posted = dlnaProgressEventAddPeer(loop, note, make("posted"));
    event_entry* timer = dlnaProgressTimerAddPeer(loop, note, make("timer"), &now);
    event_entry* read = dlnaProgressReadAddPeer(loop, note_fd, make("read"), p.rx.get());
    ASSERT_TRUE(posted && timer && read);
    dlnaProgressEntryCancelPeer(loop, posted);
    dlnaProgressEntryCancelPeer(loop, timer);
    dlnaProgressEntryCancelPeer(loop, read);
    dlnaProgressUnlockPeer(loop);
    // The socket stays readable: its readiness must call nothing.
    for (int i = 0; i < 3; ++i) barrier();
    EXPECT_EQ(std::vector<std::string>{}, without_barriers());
}

TEST_F(Progress, CancelEventRemovesPostedEventsOfOneArgument) {
    mark* gone = make("gone");
    dlnaProgressLockPeer(loop);
    dlnaProgressEventAddPeer(loop, note, gone);
    dlnaProgressEventAddPeer(loop, note, make("kept"));
    dlnaProgressEventAddPeer(loop, note, gone);
    event_cancel_event(loop, gone);
    dlnaProgressUnlockPeer(loop);
    barrier();
    EXPECT_EQ(std::vector<std::string>{"kept"}, without_barriers());
}

TEST_F(Progress, SameInstantRunsPostedThenTimersListByList) {
    // Registered under the lock and held until all are due, so that one pass
    // collects them all. Timers are dealt to lists 0,1,2,3,0,1,2,3; in list 0
    // the shorter t4 is sorted in front of t0.
    const dlna_timeval ms30{0, 30000}, ms20{0, 20000}, zero{0, 0};
    dlnaProgressLockPeer(loop);
    dlnaProgressTimerAddPeer(loop, note, make("t0"), &ms30);
    dlnaProgressTimerAddPeer(loop, note, make("t1"), &ms20);
    dlnaProgressTimerAddPeer(loop, note, make("t2"), &zero);
    dlnaProgressTimerAddPeer(loop, note, make("t3"), &ms20);
    dlnaProgressTimerAddPeer(loop, note, make("t4"), &zero);
    dlnaProgressTimerAddPeer(loop, note, make("t5"), &ms30);
    dlnaProgressTimerAddPeer(loop, note, make("t6"), &zero);
    dlnaProgressEventAddPeer(loop, note, make("p0"));
    dlnaProgressTimerAddPeer(loop, note, make("t7"), &zero);
    dlnaProgressEventAddPeer(loop, note, make("p1"));
    std::this_thread::sleep_for(60ms);  // lets every timer fall due, not a synchronisation
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(j.wait_size(10));
    EXPECT_EQ((std::vector<std::string>{"p0", "p1", "t4", "t0", "t1", "t5", "t2", "t6", "t7", "t3"}),
              j.items());
}

TEST_F(Progress, SameIntervalSameListKeepsRegistrationOrder) {
    const dlna_timeval ms10{0, 10000}, zero{0, 0};
    dlnaProgressLockPeer(loop);
    dlnaProgressTimerAddPeer(loop, note, make("a"), &ms10);  // list 0
    for (int i = 0; i < 3; ++i) dlnaProgressTimerAddPeer(loop, note, make("other"), &zero);
    dlnaProgressTimerAddPeer(loop, note, make("b"), &ms10);  // list 0 again, due later
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(j.wait_size(5));
    auto items = j.items();
    EXPECT_LT(std::find(items.begin(), items.end(), "a"), std::find(items.begin(), items.end(), "b"));
}

TEST_F(Progress, TimerRunsNoEarlierThanItsInterval) {
    const dlna_timeval ms50{0, 50000};
    auto start = std::chrono::steady_clock::now();
    dlnaProgressLockPeer(loop);
    dlnaProgressTimerAddPeer(loop, note, make("t"), &ms50);
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(j.wait_size(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(Progress, ZeroIntervalTimerFromCallbackFiresNextPass) {
    // Registered on the worker itself: no wake datagram, the worker must see
    // it when it recomputes its wait.
    const dlna_timeval zero{0, 0};
    mark* first = make("first");
    mark* second = make("second");
    first->then = [&] { dlnaProgressTimerAddPeer(loop, note, second, &zero); };
    post(first);
    ASSERT_TRUE(j.wait_size(2));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), j.items());
}

TEST_F(Progress, ReadEntryFiresOnceUntilRegisteredAgain) {
    udp_pair p;
    p.send_byte();  // stays unread: the socket is readable throughout
    mark* m = make("read");
    dlnaProgressLockPeer(loop);
    ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, m, p.rx.get()));
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(j.wait_size(1));
    for (int i = 0; i < 3; ++i) barrier();
    EXPECT_EQ(1u, without_barriers().size());
    dlnaProgressLockPeer(loop);
    ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, m, p.rx.get()));
    dlnaProgressUnlockPeer(loop);
    barrier();
    ASSERT_TRUE(j.wait_size(6));
    std::string expect = "read:" + std::to_string(p.rx.get());
    EXPECT_EQ((std::vector<std::string>{expect, expect}), without_barriers());
}

// A callback may close its descriptor and reuse the number for another
// socket at once: the new socket is watched, not taken for the old one.
TEST_F(Progress, NumberReusedInsideItsCallbackWatchesTheNewSocket) {
    udp_pair first;
    udp_pair second;
    first.send_byte();
    second.send_byte();
    int32_t number = first.rx.get();
    mark* again = make("again");
    mark* m = make("first");
    m->then = [&] {
        // Closes the first socket; the number now names the second.
        ASSERT_EQ(number, dup2(second.rx.get(), number));
        ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, again, number));
    };
    dlnaProgressLockPeer(loop);
    ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, m, number));
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(j.wait_size(2));
    std::string n = std::to_string(number);
    EXPECT_EQ((std::vector<std::string>{"first:" + n, "again:" + n}), j.items());
}

TEST_F(Progress, ReadAndWriteEntriesOnOneDescriptorFireIndependently) {
    udp_pair p;
    dlnaProgressLockPeer(loop);
    ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, make("read"), p.tx.get()));
    ASSERT_NE(nullptr, dlnaProgressWriteAddPeer(loop, note_fd, make("write"), p.tx.get()));
    dlnaProgressUnlockPeer(loop);
    // Writable at once, readable only once a datagram arrives.
    ASSERT_TRUE(j.wait_size(1));
    for (int i = 0; i < 2; ++i) barrier();
    std::string fd = std::to_string(p.tx.get());
    EXPECT_EQ((std::vector<std::string>{"write:" + fd}), without_barriers());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(p.tx.get(), reinterpret_cast<sockaddr*>(&a), &len));
    ASSERT_EQ(1, sendto(p.rx.get(), "y", 1, 0, reinterpret_cast<sockaddr*>(&a), len));
    ASSERT_TRUE(j.wait_size(4));
    EXPECT_EQ((std::vector<std::string>{"write:" + fd, "read:" + fd}), without_barriers());
}

TEST_F(Progress, ReadyDescriptorsFireInRegistrationOrderReadsBeforeWrites) {
    // Registered on the worker, all ready in one wait: the read entries run
    // in the order they were registered (not by descriptor), two on one
    // descriptor both, then the write entry registered before all of them;
    // an idle socket's entry does not run.
    udp_pair p0, p1, p2, idle;
    mark* setup = make("setup");
    setup->then = [&] {
        dlnaProgressWriteAddPeer(loop, note_name, make("w0"), p0.tx.get());
        p0.send_byte();
        p1.send_byte();
        p2.send_byte();
        dlnaProgressReadAddPeer(loop, note_name, make("r2"), p2.rx.get());
        dlnaProgressReadAddPeer(loop, note_name, make("idle"), idle.rx.get());
        dlnaProgressReadAddPeer(loop, note_name, make("r0"), p0.rx.get());
        dlnaProgressReadAddPeer(loop, note_name, make("r1a"), p1.rx.get());
        dlnaProgressReadAddPeer(loop, note_name, make("r1b"), p1.rx.get());
    };
    post(setup);
    ASSERT_TRUE(j.wait_size(6));
    for (int i = 0; i < 2; ++i) barrier();
    EXPECT_EQ((std::vector<std::string>{"setup", "r2", "r0", "r1a", "r1b", "w0"}), without_barriers());
}

TEST_F(Progress, CancellingFiredEntryBeforeItRunsPreventsCallback) {
    // All on the worker: the posted event and the socket's readiness are
    // collected in one pass, the event runs first and cancels the read.
    udp_pair p;
    mark* setup = make("setup");
    mark* canceller = make("canceller");
    mark* read = make("read");
    event_entry* read_entry = nullptr;
    setup->then = [&] {
        p.send_byte();
        read_entry = dlnaProgressReadAddPeer(loop, note_fd, read, p.rx.get());
        dlnaProgressEventAddPeer(loop, note, canceller);
    };
    canceller->then = [&] {
        EXPECT_EQ(EVENT_FIRED, read_entry->type);
        if (read_entry->type == EVENT_FIRED) dlnaProgressEntryCancelPeer(loop, read_entry);
    };
    post(setup);
    ASSERT_TRUE(j.wait_size(2));
    for (int i = 0; i < 3; ++i) barrier();
    EXPECT_EQ((std::vector<std::string>{"setup", "canceller"}), without_barriers());
}

TEST_F(Progress, FiredSocketEntriesRunBeforeEventsPostedAfterThem) {
    // On the worker: the posted event and the socket's readiness fire in one
    // pass; an event that the first posts meanwhile runs in the pass after.
    udp_pair p;
    mark* setup = make("setup");
    mark* first = make("first");
    mark* later = make("later");
    setup->then = [&] {
        p.send_byte();
        dlnaProgressReadAddPeer(loop, note_fd, make("read"), p.rx.get());
        dlnaProgressEventAddPeer(loop, note, first);
    };
    first->then = [&] { dlnaProgressEventAddPeer(loop, note, later); };
    post(setup);
    ASSERT_TRUE(j.wait_size(4));
    EXPECT_EQ((std::vector<std::string>{"setup", "first", "read:" + std::to_string(p.rx.get()), "later"}),
              j.items());
}

TEST_F(Progress, CancelEventAlsoStopsCollectedPostedEvents) {
    // Both events are collected in one pass; the first cancels the second
    // before it runs.
    mark* setup = make("setup");
    mark* canceller = make("canceller");
    mark* victim = make("victim");
    setup->then = [&] {
        dlnaProgressEventAddPeer(loop, note, canceller);
        dlnaProgressEventAddPeer(loop, note, victim);
    };
    canceller->then = [&] { event_cancel_event(loop, victim); };
    post(setup);
    ASSERT_TRUE(j.wait_size(2));
    for (int i = 0; i < 2; ++i) barrier();
    EXPECT_EQ((std::vector<std::string>{"setup", "canceller"}), without_barriers());
}

TEST_F(Progress, FinishedEntriesAreReused) {
    event_entry* first = post("one");
    ASSERT_TRUE(j.wait_size(1));
    EXPECT_EQ(first, post("two"));
    ASSERT_TRUE(j.wait_size(2));
}

TEST_F(Progress, RefusesDescriptorsItCannotWatch) {
    test_support::temp_dir dir{"progress_peer_test"};
    unique_fd regular(open(dir.write("regular", "").c_str(), O_RDONLY | O_CLOEXEC));
    dlnaProgressLockPeer(loop);
    EXPECT_EQ(nullptr, dlnaProgressReadAddPeer(loop, note_fd, make("neg"), -1));
    EXPECT_EQ(nullptr, dlnaProgressWriteAddPeer(loop, note_fd, make("neg"), -1));
    EXPECT_EQ(nullptr, dlnaProgressReadAddPeer(loop, note_fd, make("file"), regular.get()));
    dlnaProgressUnlockPeer(loop);
    barrier();
    EXPECT_EQ(std::vector<std::string>{}, without_barriers());
}

TEST_F(Progress, DatagramOtherThanStopOnlyEndsTheSleep) {
    barrier();
    for (const char* d : {"wake", "ping", "sto", "x"}) ASSERT_GT(send(loop->wake_send, d, strlen(d), 0), 0);
    auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    int queued = 1;
    while (queued > 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(0, ioctl(loop->wake_recv, FIONREAD, &queued));
        if (queued > 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(0, queued);
    barrier();  // still running
}

TEST_F(Progress, WakeSocketIgnoresOtherSenders) {
    barrier();  // the worker runs and will read the stop request
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(loop->wake_recv, reinterpret_cast<sockaddr*>(&a), &len));
    // Stopped, so that nothing reads what might arrive.
    dlnaProgressStopPeer(loop);
    unique_fd stranger(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sendto(stranger.get(), "stop", 4, 0, reinterpret_cast<sockaddr*>(&a), len);
    ASSERT_EQ(1, send(loop->wake_send, "w", 1, 0));
    int queued = -1;
    ASSERT_EQ(0, ioctl(loop->wake_recv, FIONREAD, &queued));
    EXPECT_EQ(1, queued);  // the size of the first datagram: only our own arrived
}

TEST_F(Progress, StopKeepsEntriesForTheNextStart) {
    dlnaProgressStopPeer(loop);
    EXPECT_EQ(0u, loop->flags & EVENT_FLAG_STARTED);
    EXPECT_EQ(nullptr, loop->thread);
    post("while stopped");
    dlnaProgressStartPeer(loop);
    ASSERT_TRUE(j.wait_size(1));
    EXPECT_EQ("while stopped", j.items()[0]);
}

TEST_F(Progress, StopArrivesAfterABurstOfRegistrations) {
    // More wake-ups than the wake socket's queue holds: the stop request
    // must not be among the datagrams the kernel drops.
    dlnaProgressLockPeer(loop);
    for (int i = 0; i < 3000; ++i) dlnaProgressEventAddPeer(loop, note, make("burst"));
    dlnaProgressUnlockPeer(loop);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        dlnaProgressStopPeer(loop);
        stopped = true;
    });
    auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(stopped) << "the stop request was lost";
    while (!stopped) {
        send(loop->wake_send, "stop", 4, 0);  // frees the stopper so the test can end
        std::this_thread::sleep_for(10ms);
    }
    stopper.join();
}

TEST_F(Progress, WatchesDescriptorAbove1023) {
    rlimit lim{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1100)
        GTEST_SKIP() << "hard descriptor limit below 1100";
    rlimit raised = lim;
    if (raised.rlim_cur < 1100) raised.rlim_cur = 1100;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    udp_pair p;
    unique_fd high(fcntl(p.rx.get(), F_DUPFD_CLOEXEC, 1024));
    ASSERT_GE(high.get(), 1024);
    p.rx.reset();
    dlnaProgressLockPeer(loop);
    ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, make("high"), high.get()));
    dlnaProgressUnlockPeer(loop);
    p.send_byte();
    ASSERT_TRUE(j.wait_size(1));
    EXPECT_EQ("high:" + std::to_string(high.get()), j.items()[0]);
    high.reset();
    setrlimit(RLIMIT_NOFILE, &lim);
}

// A worker function that blocks until released.
struct held_worker {
    std::atomic<bool> released{false};
    std::atomic<int> runs{0};
    std::vector<std::string> lines;  // log lines seen while waiting for the end

    static void run(void* arg) {
        auto* h = static_cast<held_worker*>(arg);
        ++h->runs;
        h->runs.notify_all();
        h->released.wait(false);
    }
    // The waiting thread logs here; its first report frees the worker.
    static void log(int, const char*, const char* text, void* arg) {
        auto* h = static_cast<held_worker*>(arg);
        h->lines.emplace_back(text);
        h->released = true;
        h->released.notify_all();
    }
};

TEST(CpThread, WaitExitReportsAThreadThatDoesNotEndEverySecond) {
    held_worker h;
    cp_thread* t = cp_thread_start(held_worker::run, &h);
    ASSERT_NE(nullptr, t);
    char record[32];
    std::snprintf(record, sizeof record, "%p", static_cast<void*>(t));
    std::string expected = std::string("[DLNA/progress_peer] stop thread ") + record + " failed";
    h.runs.wait(0);  // running inside the function, where the stop cannot reach it
    cp_thread_stop(t);
    dlna_log_set_sink(held_worker::log, &h);
    cp_thread_wait_exit(t);  // returns once the worker, freed by the first report, has ended
    dlna_log_set_sink(nullptr, nullptr);
    ASSERT_FALSE(h.lines.empty());
    for (const std::string& line : h.lines) EXPECT_EQ(expected, line);
    EXPECT_EQ(1, h.runs.load());  // stopped: not called again after it returned
}

size_t thread_count() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

TEST(ProgressProcess, SecondStartOfProcessLoopStartsNoSecondThread) {
    event_manager* loop = _net_get_access_progress();
    ASSERT_NE(nullptr, loop);
    EXPECT_EQ(loop, _net_get_access_progress());
    bool already = loop->flags & EVENT_FLAG_STARTED;  // by an earlier repetition
    size_t before = thread_count();
    _net_start_access_progress();
    cp_thread* worker = loop->thread;
    _net_start_access_progress();
    EXPECT_EQ(worker, loop->thread);
    EXPECT_EQ(before + (already ? 0 : 1), thread_count());
    EXPECT_TRUE(loop->flags & EVENT_FLAG_STARTED);
}

}  // namespace

// The slot of a callback that re-arms from inside itself, as connections do.
struct slot_owner {
    event_slot slot{};
    journal* j;
    event_manager* loop;
    int runs = 0;
};

void slot_fired(void* arg) {
    auto* o = static_cast<slot_owner*>(arg);
    o->slot.fired();
    o->j->add("fired" + std::to_string(++o->runs));
    if (o->runs < 2) o->slot.arm_timer(o->loop, slot_fired, o, dlna_timeval{0, 1000});
}

TEST_F(Progress, EventSlotArmsOnceCancelsAndRearmsFromItsCallback) {
    slot_owner o{{}, &j, loop};
    const dlna_timeval later{30, 0};
    ASSERT_TRUE(o.slot.arm_timer(loop, slot_fired, &o, later));
    event_entry* first = o.slot.entry;
    // A pending entry is kept: arming again registers nothing more.
    ASSERT_TRUE(o.slot.arm_timer(loop, slot_fired, &o, dlna_timeval{0, 0}));
    EXPECT_EQ(first, o.slot.entry);
    o.slot.cancel(loop);
    EXPECT_FALSE(o.slot.pending());
    o.slot.cancel(loop);  // nothing pending: a no-op
    // Restarting replaces a pending timer; the callback re-arms itself once.
    ASSERT_TRUE(o.slot.arm_timer(loop, slot_fired, &o, later));
    ASSERT_TRUE(o.slot.restart_timer(loop, slot_fired, &o, dlna_timeval{0, 1000}));
    ASSERT_TRUE(j.wait_size(2));
    barrier();
    EXPECT_EQ((std::vector<std::string>{"fired1", "fired2"}), without_barriers());
    EXPECT_FALSE(o.slot.pending());
}

// A read slot whose callback re-arms with event_read_again while its
// socket stays open, as the connection reader does.
struct read_owner {
    event_slot slot{};
    journal* j;
    event_manager* loop;
    int32_t fd;
    int runs = 0;
    int limit = 3;
};

void read_again_fired(int32_t fd, void* arg) {
    auto* o = static_cast<read_owner*>(arg);
    o->slot.fired();
    o->j->add("again" + std::to_string(++o->runs) + ":" + std::to_string(fd));
    if (o->runs < o->limit) o->slot.arm_read_again(o->loop, read_again_fired, o, o->fd);
}

// Re-armed from its own callback without renewing the registration, a read
// entry still fires while its socket is readable (the byte stays unread),
// beside a write entry on the same socket that comes and goes.
TEST_F(Progress, ReadArmedAgainFromItsCallbackKeepsFiring) {
    udp_pair p;
    p.send_byte();
    read_owner o{{}, &j, loop, p.rx.get()};
    mark* w = make("write");
    dlnaProgressLockPeer(loop);
    ASSERT_NE(nullptr, dlnaProgressWriteAddPeer(loop, note_name, w, p.rx.get()));
    ASSERT_TRUE(o.slot.arm_read_again(loop, read_again_fired, &o, p.rx.get()));
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(j.wait_size(4));
    barrier();
    std::string fd = std::to_string(p.rx.get());
    std::vector<std::string> got = without_barriers();
    EXPECT_EQ(std::count(got.begin(), got.end(), "write"), 1);
    got.erase(std::remove(got.begin(), got.end(), "write"), got.end());
    EXPECT_EQ((std::vector<std::string>{"again1:" + fd, "again2:" + fd, "again3:" + fd}), got);
    EXPECT_FALSE(o.slot.pending());
}

// A handed-over entry calls its new owner, whether it is still waiting or
// has fired and not run yet (collected in the same pass as the event that
// hands it over); the old callback never runs.
TEST_F(Progress, HandedOverReadCallsTheNewOwner) {
    udp_pair waiting;
    event_slot from{}, to{};
    mark* old_owner = make("old");
    mark* new_owner = make("new");
    dlnaProgressLockPeer(loop);
    ASSERT_TRUE(from.arm_read(loop, note_fd, old_owner, waiting.rx.get()));
    event_entry* entry = from.entry;
    ASSERT_TRUE(from.hand_over(loop, to, note_fd, new_owner));
    EXPECT_FALSE(from.hand_over(loop, to, note_fd, new_owner));  // nothing pending any more
    dlnaProgressUnlockPeer(loop);
    EXPECT_FALSE(from.pending());
    EXPECT_EQ(entry, to.entry);
    waiting.send_byte();
    ASSERT_TRUE(j.wait_size(1));

    udp_pair fired;
    mark* setup = make("setup");
    mark* hand = make("hand");
    mark* late = make("late");
    event_entry* collected = nullptr;
    setup->then = [&] {
        fired.send_byte();
        collected = dlnaProgressReadAddPeer(loop, note_fd, old_owner, fired.rx.get());
        dlnaProgressEventAddPeer(loop, note, hand);
    };
    hand->then = [&] {
        EXPECT_EQ(EVENT_FIRED, collected->type);
        event_entry_hand_over(loop, collected, note_fd, late);
    };
    post(setup);
    ASSERT_TRUE(j.wait_size(4));
    barrier();
    EXPECT_EQ((std::vector<std::string>{"new:" + std::to_string(waiting.rx.get()), "setup", "hand",
                                        "late:" + std::to_string(fired.rx.get())}),
              without_barriers());
}

// A socket closed through the loop from its callback, its number reused at
// once for another socket: the new one is watched, also from the same pass.
TEST_F(Progress, ClosedThroughTheLoopItsNumberWatchesTheNextSocket) {
    udp_pair first;
    udp_pair second;
    first.send_byte();
    second.send_byte();
    int32_t number = first.rx.release();
    mark* next = make("next");
    mark* m = make("first");
    m->then = [&] {
        ASSERT_EQ(0, event_close_fd(loop, number));
        ASSERT_EQ(number, dup2(second.rx.get(), number));
        ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, next, number));
    };
    dlnaProgressLockPeer(loop);
    ASSERT_NE(nullptr, dlnaProgressReadAddPeer(loop, note_fd, m, number));
    dlnaProgressUnlockPeer(loop);
    ASSERT_TRUE(j.wait_size(2));
    std::string n = std::to_string(number);
    EXPECT_EQ((std::vector<std::string>{"first:" + n, "next:" + n}), j.items());
    close(number);
}
