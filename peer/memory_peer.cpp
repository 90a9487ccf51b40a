/*
 * Passes allocations to the standard allocator through two layers. The x* functions reject sizes
 * that do not fit a signed 32-bit value, drop the kind, line and file, and call the dlna_memory_*
 * functions, where a shared countdown can force failures. Blocks from either layer come from the
 * same heap, so either free function releases them.
 */
#include "peer/memory_peer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Negative means no forced failures, 0 means every allocation fails, and a positive value is how
// many may still pass.
std::atomic<int32_t> fail_countdown{-1};

bool refused() {
    int32_t n = fail_countdown.load(std::memory_order_relaxed);
    if (n < 0) return false;
    // Zero is never decremented, so the failures persist. With n = 2, two calls pass while the
    // count goes 2, 1, 0, and the third and later ones are refused.
    if (n == 0) return true;
    fail_countdown.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

}  // namespace

void dlna_memory_fail_after(int32_t n) { fail_countdown.store(n, std::memory_order_relaxed); }

void* dlna_memory_alloc(int32_t size) {
    if (size < 0 || refused()) return nullptr;
    return std::malloc(static_cast<size_t>(size));
}

void* dlna_memory_zeroalloc(int32_t size) {
    if (size < 0 || refused()) return nullptr;
    return std::calloc(1, static_cast<size_t>(size));
}

void* dlna_memory_realloc(void* pointer, int32_t size) {
    // A refused or failed call leaves the old block valid and still owned by the caller, so keep
    // the old pointer until the result is known to be non-null.
    if (size < 0 || refused()) return nullptr;
    return std::realloc(pointer, static_cast<size_t>(size));
}

void dlna_memory_free(void* pointer) { std::free(pointer); }

void* dlna_memset(void* dest, int value, uint32_t length) { return std::memset(dest, value, length); }

void* dlna_memcpy(void* dest, const void* source, uint32_t length) {
    return std::memcpy(dest, source, length);
}

void* dlna_memmove(void* dest, const void* source, uint32_t length) {
    return std::memmove(dest, source, length);
}

int dlna_memcmp(const void* a, const void* b, uint32_t length) { return std::memcmp(a, b, length); }

namespace {

constexpr uint32_t max_size = 0x7FFFFFFFu;

}  // namespace

void* xmalloc(int, uint32_t size, int, const char*) {
    if (size > max_size) return nullptr;
    return dlna_memory_alloc(static_cast<int32_t>(size));
}

void* xcalloc(int, uint32_t size, int, const char*) {
    if (size > max_size) return nullptr;
    return dlna_memory_zeroalloc(static_cast<int32_t>(size));
}

void* xrealloc(int, void* pointer, uint32_t size, int, const char*) {
    if (size > max_size) return nullptr;
    return dlna_memory_realloc(pointer, static_cast<int32_t>(size));
}

char* xstrdup(int kind, const char* text, int line, const char* file) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    // Checked while n is still a size_t, before the cast to uint32_t could cut off high bits and
    // allocate too little for the copy.
    if (n > max_size) return nullptr;
    auto* copy = static_cast<char*>(xmalloc(kind, static_cast<uint32_t>(n), line, file));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

void xfree(int, void* pointer) { dlna_memory_free(pointer); }

void xmemory_show(void) {}
