#include "dlna/contents/contents_fragments.h"

#include <array>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "peer/log_peer.h"

namespace {

// Parts by the key's hash: requests on several threads seldom wait for one
// another's look-ups.
constexpr size_t PARTS = 16;
// Bookkeeping counted per fragment: its list node and its index entry.
constexpr size_t FRAGMENT_OVERHEAD = 96;

bool same(const contents_fragment_key& a, const contents_fragment_key& b) {
    return a.object == b.object && a.flags == b.flags && a.address == b.address;
}

struct key_hash {
    size_t operator()(const contents_fragment_key& k) const {
        uint64_t h = reinterpret_cast<uintptr_t>(k.object) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t{k.flags} << 32 | k.address) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<size_t>(h ^ h >> 29);
    }
};

struct key_equal {
    bool operator()(const contents_fragment_key& a, const contents_fragment_key& b) const {
        return same(a, b);
    }
};

struct fragment {
    contents_fragment_key key;
    std::string text;
};

struct part {
    std::mutex lock;
    uint64_t generation = 0;  // of every fragment kept here
    size_t bytes = 0;
    std::list<fragment> recent;  // the most recently used first
    std::unordered_map<contents_fragment_key, std::list<fragment>::iterator, key_hash, key_equal> index;

    void clear() {
        index.clear();
        recent.clear();
        bytes = 0;
    }
    void drop_last() {
        const fragment& f = recent.back();
        bytes -= f.text.size() + FRAGMENT_OVERHEAD;
        index.erase(f.key);
        recent.pop_back();
    }
};

}  // namespace

struct contents_fragments {
    size_t part_bytes;
    std::array<part, PARTS> parts;

    part& part_of(const contents_fragment_key& key) { return parts[key_hash{}(key) % PARTS]; }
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
    part& p = fragments->part_of(key);
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.generation != generation) {
        // The tree has changed since: nothing here is of use any more.
        p.clear();
        return 0;
    }
    auto at = p.index.find(key);
    if (at == p.index.end()) return 0;
    p.recent.splice(p.recent.begin(), p.recent, at->second);
    const std::string& text = at->second->text;
    return sbuf_add(out, text.data(), static_cast<uint32_t>(text.size())) == 0 ? 1 : -1;
}

void contents_fragments_keep(contents_fragments* fragments, const contents_fragment_key& key,
                             uint64_t generation, const char* text, size_t length) {
    DLNA_REQUIRE(fragments && (text || length == 0));
    size_t cost = length + FRAGMENT_OVERHEAD;
    part& p = fragments->part_of(key);
    if (cost > fragments->part_bytes) return;
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.generation != generation) {
        p.clear();
        p.generation = generation;
    }
    try {
        auto at = p.index.find(key);
        if (at != p.index.end()) {
            // Another request wrote the same text meanwhile.
            p.recent.splice(p.recent.begin(), p.recent, at->second);
            return;
        }
        p.recent.push_front({key, std::string(text, length)});
        try {
            p.index.emplace(key, p.recent.begin());
        } catch (const std::bad_alloc&) {
            p.recent.pop_front();
            return;
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    p.bytes += cost;
    while (p.bytes > fragments->part_bytes) p.drop_last();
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
