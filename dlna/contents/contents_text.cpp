#include "dlna/contents/contents_text.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "dlna/contents/contents_probe.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

// One text, its count and its hash, in one allocation; holders point at
// text.
struct text_node {
    uint32_t holders;
    uint32_t length;
    uint32_t hash;
    char text[1];
};

text_node* node_of(const char* text) {
    return reinterpret_cast<text_node*>(const_cast<char*>(text) - offsetof(text_node, text));
}

}  // namespace

// The nodes by their texts' bytes: open addressing over the node pointers
// (8 bytes a slot, at most three quarters full), removals moving back the
// nodes that follow so that no marks lengthen the probes.
struct contents_texts {
    std::vector<text_node*> slots;
    size_t used = 0;

    size_t mask() const { return slots.size() - 1; }
    // The slot of the text, or of the empty slot where it would go.
    size_t find(std::string_view text, uint32_t hash) const {
        size_t i = hash & mask();
        for (; slots[i]; i = (i + 1) & mask()) {
            const text_node* n = slots[i];
            if (n->hash == hash && n->length == text.size() &&
                std::memcmp(n->text, text.data(), text.size()) == 0)
                break;
        }
        return i;
    }
    void grow() {
        std::vector<text_node*> old(slots.empty() ? 64 : slots.size() * 2, nullptr);
        old.swap(slots);
        for (text_node* n : old) {
            if (!n) continue;
            size_t i = n->hash & mask();
            while (slots[i]) i = (i + 1) & mask();
            slots[i] = n;
        }
    }
    void erase_at(size_t i) {
        contents_probe_erase(
            slots, i, static_cast<text_node*>(nullptr), [](const text_node* n) { return !n; },
            [](const text_node* n) { return n->hash; });
        --used;
    }
};

contents_texts* contents_texts_alloc() { return new (std::nothrow) contents_texts; }

void contents_texts_free(contents_texts* pool) {
    if (!pool) return;
    for (text_node* n : pool->slots)
        if (n) xfree(MEM_CONTENTS, n);
    delete pool;
}

char* contents_text_hold(contents_texts* pool, const char* text) {
    DLNA_REQUIRE(pool);
    if (!text) return nullptr;
    std::string_view key(text);
    uint32_t hash = contents_probe_hash(key);
    if (!pool->slots.empty()) {
        size_t i = pool->find(key, hash);
        if (text_node* n = pool->slots[i]) {
            ++n->holders;
            return n->text;
        }
    }
    if (key.size() > UINT32_MAX - sizeof(text_node)) return nullptr;
    try {
        if ((pool->used + 1) * 4 > pool->slots.size() * 3) pool->grow();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    auto* n = static_cast<text_node*>(
        xmalloc(MEM_CONTENTS, static_cast<uint32_t>(sizeof(text_node) + key.size()), __LINE__, __FILE__));
    if (!n) return nullptr;
    n->holders = 1;
    n->length = static_cast<uint32_t>(key.size());
    n->hash = hash;
    std::memcpy(n->text, key.data(), key.size());
    n->text[key.size()] = '\0';
    pool->slots[pool->find(key, hash)] = n;
    ++pool->used;
    return n->text;
}

void contents_text_release(contents_texts* pool, const char* text) {
    DLNA_REQUIRE(pool);
    if (!text) return;
    text_node* n = node_of(text);
    DLNA_REQUIRE(n->holders > 0);
    if (--n->holders > 0) return;
    pool->erase_at(pool->find(std::string_view(n->text, n->length), n->hash));
    xfree(MEM_CONTENTS, n);
}

size_t contents_texts_count(const contents_texts* pool) {
    DLNA_REQUIRE(pool);
    return pool->used;
}
