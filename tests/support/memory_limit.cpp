// Linked into every test program: each test process runs under a memory
// bound, so that a test that grows without end fails alone and soon, and
// never takes the machine (and the tests running beside it) with it.
//
// Plain builds bound the process's data (RLIMIT_DATA: heap and private
// writable mappings): an allocation past it fails. Unlike RLIMIT_AS it does
// not count the address space that the allocator's per-thread arenas only
// reserve, which a test with many threads needs without using it. The
// sanitizers map terabytes of shadow, which any such limit would count:
// there the resident memory is watched instead, and the process ends when
// it passes the bound (AddressSanitizer's own watcher; ThreadSanitizer has
// none, so a thread of this file's does the same).
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifndef DLNA_TEST_MEMORY_MB
#error "DLNA_TEST_MEMORY_MB: the memory bound of a test process, in MiB"
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DLNA_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define DLNA_TEST_TSAN 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define DLNA_TEST_ASAN 1
#endif
#ifdef __SANITIZE_THREAD__
#define DLNA_TEST_TSAN 1
#endif

#define DLNA_STRING(x) #x
#define DLNA_RSS_OPTION(mb) "hard_rss_limit_mb=" DLNA_STRING(mb)

namespace {

[[maybe_unused]] constexpr unsigned long long BOUND = static_cast<unsigned long long>(DLNA_TEST_MEMORY_MB)
                                                      << 20;

#if defined(DLNA_TEST_TSAN)

// Resident bytes, from the second field of statm.
unsigned long long resident() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, pages = 0;
    int got = std::fscanf(f, "%llu %llu", &size, &pages);
    std::fclose(f);
    return got == 2 ? pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) : 0;
}

void* watch(void*) {
    for (;;) {
        usleep(100 * 1000);
        if (resident() > BOUND) {
            std::fprintf(stderr, "test process passed its memory bound of %d MiB: stopped\n",
                         DLNA_TEST_MEMORY_MB);
            std::abort();
        }
    }
    return nullptr;
}

[[gnu::constructor]] void bound_memory() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watch, nullptr) == 0) pthread_detach(thread);
}

#elif !defined(DLNA_TEST_ASAN)

[[gnu::constructor]] void bound_memory() {
    rlimit limit{};
    if (getrlimit(RLIMIT_DATA, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < BOUND) return;
    limit.rlim_cur = BOUND;
    setrlimit(RLIMIT_DATA, &limit);
}

#endif

}  // namespace

#ifdef DLNA_TEST_ASAN
// Read by the runtime (a shared library: hence visible) before the options
// from the environment, which may still change them.
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() {
    return DLNA_RSS_OPTION(DLNA_TEST_MEMORY_MB);
}
#endif
