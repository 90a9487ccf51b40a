// Event loop costs: a host thread's posted event until its callback has run
// (wake datagram included), timer registration among many pending timers, and
// one socket's readiness until its callback with many idle sockets watched.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <vector>

#include "peer/progress_peer.h"
#include "peer/unique_fd.h"

namespace {

// The loop is allocated by the member initializer before the constructor body starts it, and the
// destructor frees it. Locals declared before a running_loop outlive the loop.
struct running_loop {
    event_manager* loop = dlnaProgressAllocPeer();
    running_loop() { dlnaProgressStartPeer(loop); }
    ~running_loop() { dlnaProgressFreePeer(loop); }
};

// The release increment pairs with the acquire load in wait_count.
void count_up(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_release); }
void count_up_fd(int32_t, void* arg) { count_up(arg); }
void nothing(void*) {}
void nothing_fd(int32_t, void*) {}

// Spins instead of sleeping, so no wake-up of the waiting thread is added to the measured time.
// The count is never reset, so want is a running total.
void wait_count(const std::atomic<int>& n, int want) {
    while (n.load(std::memory_order_acquire) < want) {
    }
}

void BM_PostedEventFromHostThread(benchmark::State& state) {
    running_loop r;
    std::atomic<int> ran{0};
    int want = 0;
    for (auto _ : state) {
        dlnaProgressLockPeer(r.loop);
        dlnaProgressEventAddPeer(r.loop, count_up, &ran);
        dlnaProgressUnlockPeer(r.loop);
        // Waiting in each round keeps at most one event outstanding and ensures the last callback
        // is done with ran before ran is destroyed.
        wait_count(ran, ++want);
    }
}
// Wall time is used because part of the cost falls on the loop's own thread.
BENCHMARK(BM_PostedEventFromHostThread)->UseRealTime();

void BM_TimerAddCancel(benchmark::State& state) {
    event_manager* loop = dlnaProgressAllocPeer();  // not started: only the lists are measured
    // The fixed seed gives the same sequence of delays on each run.
    std::mt19937 rng(1);
    std::uniform_int_distribution<uint32_t> secs(100, 10000);
    for (int64_t i = 0; i < state.range(0); ++i) {
        dlna_timeval t{secs(rng), 0};
        dlnaProgressTimerAddPeer(loop, nothing, nullptr, &t);
    }
    for (auto _ : state) {
        // Each round cancels the timer it added, so the number pending stays at state.range(0).
        dlna_timeval t{secs(rng), 0};
        event_entry* e = dlnaProgressTimerAddPeer(loop, nothing, nullptr, &t);
        dlnaProgressEntryCancelPeer(loop, e);
    }
    state.SetLabel(std::to_string(state.range(0)) + " pending");
    dlnaProgressFreePeer(loop);
}
BENCHMARK(BM_TimerAddCancel)->Arg(16)->Arg(1024)->Arg(16384);

void BM_OneReadyAmongIdleSockets(benchmark::State& state) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft descriptor limit to the hard one, since the largest case opens more than
    // 8000 sockets.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    const auto idle = static_cast<size_t>(state.range(0));
    std::vector<unique_fd> socks;
    // Opens idle + 1 sockets: index 0 is the hot one and 1 to idle are the idle ones, so 16 idle
    // sockets mean 17 in all.
    for (size_t i = 0; i <= idle; ++i) socks.emplace_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socks.back()) {
        state.SkipWithError("not enough descriptors");
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int hot = socks[0].get();
    // The port in a is still 0, so the kernel picks one; getsockname reads it back for tx to
    // connect to.
    bind(hot, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(hot, reinterpret_cast<sockaddr*>(&a), &len);
    unique_fd tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    connect(tx.get(), reinterpret_cast<sockaddr*>(&a), len);

    // Declared after socks, so the loop is freed before the watched descriptors close.
    running_loop r;
    dlnaProgressLockPeer(r.loop);
    for (size_t i = 1; i <= idle; ++i) dlnaProgressReadAddPeer(r.loop, nothing_fd, nullptr, socks[i].get());
    dlnaProgressUnlockPeer(r.loop);
    std::atomic<int> ran{0};
    int want = 0;
    char buf[8];
    for (auto _ : state) {
        dlnaProgressLockPeer(r.loop);
        dlnaProgressReadAddPeer(r.loop, count_up_fd, &ran, hot);
        dlnaProgressUnlockPeer(r.loop);
        send(tx.get(), "x", 1, 0);
        wait_count(ran, ++want);
        // count_up_fd does not read the datagram, so it is drained here. Left queued, it would
        // make the socket readable before the next round's send.
        recv(hot, buf, sizeof buf, 0);
    }
    state.SetLabel(std::to_string(idle) + " idle, highest fd " + std::to_string(socks.back().get()));
}
BENCHMARK(BM_OneReadyAmongIdleSockets)->Arg(16)->Arg(1024)->Arg(8000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
