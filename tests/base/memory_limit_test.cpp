// Every test process runs under a memory bound (tests/support/memory_limit.cpp):
// a test that grows without end dies there, alone and soon.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

// Takes memory in pieces, each one used, up to twice the bound; a process
// that gets that far is not bounded and says so by exiting with 0. Refused
// memory (the plain builds) exits with 1; the sanitizers' watcher ends the
// process itself, and the pause between pieces lets it see the growth in
// time.
[[noreturn]] void grow() {
    constexpr size_t PIECE = size_t{16} << 20;
    std::vector<char*> held;
    try {
        for (size_t total = 0; total < (size_t{DLNA_TEST_MEMORY_MB} << 21); total += PIECE) {
            char* piece = new char[PIECE];
            std::memset(piece, 1, PIECE);
            held.push_back(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    } catch (const std::bad_alloc&) {
        _exit(1);
    }
    _exit(0);
}

TEST(TestMemoryLimit, ARunawayTestDiesAtTheBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        grow(), [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

}  // namespace
