/*
 * Keeps a growable array of pointers in which null marks a free slot. The count field is one past
 * the last used slot, not the number of elements, and the slots from there to capacity are null.
 * Storing goes through vector_ensure, which grows the array, and clearing goes through
 * vector_unset, which pulls count back. The vector does not own its elements: freeing it releases
 * only the array and the struct, and a copy shares the same pointers.
 */
#include "dlna/base/dlna_vector.h"

#include <cstring>

#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

constexpr int32_t default_capacity = 8;
constexpr uint64_t max_bytes = 0x7FFFFFFFu;

// Bytes of an array of n slots; 0 when it cannot be allocated.
uint32_t slot_bytes(uint64_t n) {
    // Computed in 64 bits so that a large n cannot wrap past the limit. With 8-byte pointers the
    // limit is 268435455 slots.
    uint64_t bytes = n * sizeof(void*);
    return bytes > max_bytes ? 0 : static_cast<uint32_t>(bytes);
}

}  // namespace

vector* vector_init(int32_t capacity) {
    DLNA_REQUIRE(capacity >= 0);
    if (capacity == 0) capacity = default_capacity;
    uint32_t bytes = slot_bytes(static_cast<uint64_t>(capacity));
    if (bytes == 0) return nullptr;
    auto* v = static_cast<vector*>(xmalloc(MEM_VECTOR, sizeof(vector), __LINE__, __FILE__));
    if (!v) return nullptr;
    // Zeroed memory makes every slot start out free.
    v->items = static_cast<void**>(xcalloc(MEM_VECTOR, bytes, __LINE__, __FILE__));
    if (!v->items) {
        xfree(MEM_VECTOR, v);
        return nullptr;
    }
    v->count = 0;
    v->capacity = capacity;
    return v;
}

void vector_free(vector* v) {
    DLNA_REQUIRE(v);
    xfree(MEM_VECTOR, v->items);
    xfree(MEM_VECTOR, v);
}

vector* vector_copy(const vector* v) {
    DLNA_REQUIRE(v);
    vector* copy = vector_init(v->capacity);
    if (!copy) return nullptr;
    // The whole capacity is copied, not just count slots, so the free tail is null in the copy
    // too. A vector without an array has nothing to copy and gets a default-sized one from
    // vector_init.
    if (v->capacity) std::memcpy(copy->items, v->items, slot_bytes(static_cast<uint64_t>(v->capacity)));
    copy->count = v->count;
    return copy;
}

int vector_ensure(vector* v, int32_t index) {
    DLNA_REQUIRE(v && index >= 0);
    // Serves a vector that has no array yet. Without this step the doubling below would start at 0
    // and never end.
    if (v->capacity == 0 && !v->items) {
        v->items = static_cast<void**>(xcalloc(MEM_VECTOR, slot_bytes(default_capacity), __LINE__, __FILE__));
        if (!v->items) return 0;
        v->capacity = default_capacity;
    }
    if (index < v->capacity) return 1;
    // Doubles until index fits: from 8, index 20 leads to 16 and then 32. The 64-bit type keeps
    // the doubling from overflowing before slot_bytes refuses the size.
    uint64_t capacity = static_cast<uint64_t>(v->capacity);
    while (capacity <= static_cast<uint64_t>(index)) capacity *= 2;
    uint32_t bytes = slot_bytes(capacity);
    if (bytes == 0) return 0;
    // The result goes to p first, so a failed growth leaves the items and capacity fields as they
    // were.
    void* p = xrealloc(MEM_VECTOR, v->items, bytes, __LINE__, __FILE__);
    if (!p) return 0;
    v->items = static_cast<void**>(p);
    // Clears only the added slots, 24 of them when growing from 8 to 32, since stale bytes there
    // would look like elements.
    std::memset(v->items + v->capacity, 0, (capacity - static_cast<uint64_t>(v->capacity)) * sizeof(void*));
    v->capacity = static_cast<int32_t>(capacity);
    return 1;
}

// Returns the lowest hole, or count when there is none. That index can equal capacity, so it must
// pass through vector_ensure before use.
int32_t vector_empty_slot(const vector* v) {
    DLNA_REQUIRE(v);
    for (int32_t i = 0; i < v->count; ++i)
        if (!v->items[i]) return i;
    return v->count;
}

int32_t vector_set(vector* v, void* element) { return vector_set_index(v, vector_empty_slot(v), element); }

int32_t vector_set_index(vector* v, int32_t index, void* element) {
    DLNA_REQUIRE(v && index >= 0);
    if (!vector_ensure(v, index)) return -1;
    // Storing null is a removal and goes through vector_unset, so that count never ends on an
    // empty slot.
    if (!element) {
        vector_unset(v, index);
        return index;
    }
    v->items[index] = element;
    if (index >= v->count) v->count = index + 1;
    return index;
}

void* vector_lookup_index(const vector* v, int32_t index) {
    DLNA_REQUIRE(v && index >= 0);
    return index < v->count ? v->items[index] : nullptr;
}

void vector_unset(vector* v, int32_t index) {
    DLNA_REQUIRE(v && index >= 0);
    if (index >= v->capacity) return;
    v->items[index] = nullptr;
    // Clearing a slot before the last used one just leaves a hole; count moves only when the last
    // one goes.
    if (index + 1 != v->count) return;
    // Also skips holes that now lie at the end: with A, null, C, clearing index 2 sets count to 2
    // and the loop lowers it to 1.
    v->count = index;
    while (v->count > 0 && !v->items[v->count - 1]) --v->count;
}

// Counts the used slots by scanning: A, null, C has a count field of 3 but gives 2.
int32_t vector_count(const vector* v) {
    DLNA_REQUIRE(v);
    int32_t n = 0;
    for (int32_t i = 0; i < v->count; ++i)
        if (v->items[i]) ++n;
    return n;
}
