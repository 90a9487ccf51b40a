#include "dlna/contents/contents_fragments.h"

#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "peer/dlist.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

// Parts by the key's hash: requests on several threads seldom wait for one
// another's look-ups.
constexpr size_t PARTS = 16;

bool same(const contents_fragment_key& a, const contents_fragment_key& b) {
    return a.object == b.object && a.flags == b.flags && a.address == b.address;
}

uint64_t hash_of(const contents_fragment_key& k) {
    uint64_t h = reinterpret_cast<uintptr_t>(k.object) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t{k.flags} << 32 | k.address) * 0xC2B2AE3D27D4EB4Full;
    return h ^ h >> 29;
}

// A kept text in one allocation with its key and its place among the
// recently used: a miss that keeps its text costs one allocation, and the
// one it pushes out one release.
struct fragment {
    fragment* next;
    fragment* prev;
    contents_fragment_key key;
    uint64_t hash;
    uint32_t length;
    char text[1];
};

// What a fragment is counted as: its allocation and its index slots.
size_t cost_of(size_t length) { return offsetof(fragment, text) + length + 2 * sizeof(fragment*); }

// Fragments of a few hundred bytes at the least fill a part's bytes long
// before its index: the index has room for twice as many as fit.
constexpr size_t SMALLEST_COUNTED = 256;

struct part {
    std::mutex lock;
    uint64_t generation = 0;  // of every fragment kept here
    size_t bytes = 0;
    dlist<fragment> recent;  // the most recently used first
    // Open addressing, linear probing; made with the first fragment kept.
    fragment** slots = nullptr;
    size_t mask = 0;
    // The hashes of texts offered once, by the same positions: a text is
    // kept the second time it is offered, so that a walk through a large
    // library, each page once, pays for no copies that nothing reads.
    uint64_t* offered = nullptr;

    ~part() {
        clear();
        xfree(MEM_CONTENTS, slots);
        xfree(MEM_CONTENTS, offered);
    }
    size_t find_slot(const contents_fragment_key& key, uint64_t hash) const {
        size_t i = hash & mask;
        while (slots[i] && !(slots[i]->hash == hash && same(slots[i]->key, key))) i = (i + 1) & mask;
        return i;
    }
    // Takes the fragment out of the index, moving back the ones behind it
    // that it pushed along.
    void unindex(fragment* f) {
        size_t i = find_slot(f->key, f->hash);
        slots[i] = nullptr;
        for (size_t j = (i + 1) & mask; slots[j]; j = (j + 1) & mask) {
            size_t home = slots[j]->hash & mask;
            // Whether home lies cyclically in (i, j]: then it stays.
            bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (stays) continue;
            slots[i] = slots[j];
            slots[j] = nullptr;
            i = j;
        }
    }
    void drop(fragment* f) {
        unindex(f);
        recent.remove(f);
        bytes -= cost_of(f->length);
        xfree(MEM_CONTENTS, f);
    }
    void clear() {
        while (fragment* f = recent.pop_front()) xfree(MEM_CONTENTS, f);
        if (slots) std::memset(slots, 0, (mask + 1) * sizeof(fragment*));
        bytes = 0;
    }
};

}  // namespace

struct contents_fragments {
    size_t part_bytes;
    std::array<part, PARTS> parts;
};

contents_fragments* contents_fragments_alloc(size_t bytes) {
    auto* f = new (std::nothrow) contents_fragments;
    if (f) f->part_bytes = bytes / PARTS;
    return f;
}

void contents_fragments_free(contents_fragments* fragments) { delete fragments; }

int32_t contents_fragments_find(contents_fragments* fragments, const contents_fragment_key& key,
                                uint64_t generation, sbuf* out) {
    DLNA_REQUIRE(fragments && out);
    uint64_t hash = hash_of(key);
    part& p = fragments->parts[hash % PARTS];
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.slots) return 0;
    if (p.generation != generation) {
        // The tree has changed since: nothing here is of use any more.
        p.clear();
        p.generation = generation;
        return 0;
    }
    fragment* f = p.slots[p.find_slot(key, hash)];
    if (!f) return 0;
    if (f != p.recent.head) {
        p.recent.remove(f);
        p.recent.prepend(f);
    }
    return sbuf_add(out, f->text, f->length) == 0 ? 1 : -1;
}

void contents_fragments_keep(contents_fragments* fragments, const contents_fragment_key& key,
                             uint64_t generation, const char* text, size_t length) {
    DLNA_REQUIRE(fragments && (text || length == 0));
    if (cost_of(length) > fragments->part_bytes) return;
    uint64_t hash = hash_of(key);
    part& p = fragments->parts[hash % PARTS];
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.slots) {
        size_t n = 16;
        while (n < 2 * (fragments->part_bytes / SMALLEST_COUNTED)) n *= 2;
        auto bytes = [n](size_t each) { return static_cast<uint32_t>(n * each); };
        p.slots =
            static_cast<fragment**>(xcalloc(MEM_CONTENTS, bytes(sizeof(fragment*)), __LINE__, __FILE__));
        p.offered =
            static_cast<uint64_t*>(xcalloc(MEM_CONTENTS, bytes(sizeof(uint64_t)), __LINE__, __FILE__));
        if (!p.slots || !p.offered) {
            xfree(MEM_CONTENTS, p.slots);
            xfree(MEM_CONTENTS, p.offered);
            p.slots = nullptr;
            p.offered = nullptr;
            return;
        }
        p.mask = n - 1;
    }
    if (p.generation != generation) {
        p.clear();
        p.generation = generation;
    }
    if (uint64_t& once = p.offered[hash & p.mask]; once != hash) {
        once = hash;
        return;
    }
    size_t at = p.find_slot(key, hash);
    // Another request wrote the same text meanwhile.
    if (p.slots[at]) return;
    auto* f = static_cast<fragment*>(
        xmalloc(MEM_CONTENTS, static_cast<uint32_t>(offsetof(fragment, text) + length), __LINE__, __FILE__));
    if (!f) return;
    f->key = key;
    f->hash = hash;
    f->length = static_cast<uint32_t>(length);
    std::memcpy(f->text, text, length);
    p.slots[at] = f;
    p.recent.prepend(f);
    p.bytes += cost_of(length);
    // The index stays at most half full: small fragments past its room go
    // as larger ones past the bytes do.
    while (p.bytes > fragments->part_bytes || static_cast<size_t>(p.recent.count) > (p.mask + 1) / 2)
        p.drop(p.recent.tail);
}

size_t contents_fragments_bytes(contents_fragments* fragments) {
    DLNA_REQUIRE(fragments);
    size_t n = 0;
    for (part& p : fragments->parts) {
        std::lock_guard<std::mutex> guard(p.lock);
        n += p.bytes;
    }
    return n;
}
