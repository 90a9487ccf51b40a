#include "dlna/contents/contents_text.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

// One text and its count, in one allocation; holders point at text.
struct text_node {
    uint32_t holders;
    uint32_t length;
    char text[1];
};

text_node* node_of(const char* text) {
    return reinterpret_cast<text_node*>(const_cast<char*>(text) - offsetof(text_node, text));
}

}  // namespace

struct contents_texts {
    // Views of the nodes' texts: the set finds a text by its bytes.
    std::unordered_set<std::string_view> texts;
};

contents_texts* contents_texts_alloc() { return new (std::nothrow) contents_texts; }

void contents_texts_free(contents_texts* pool) {
    if (!pool) return;
    for (std::string_view v : pool->texts) xfree(MEM_CONTENTS, node_of(v.data()));
    delete pool;
}

char* contents_text_hold(contents_texts* pool, const char* text) {
    DLNA_REQUIRE(pool);
    if (!text) return nullptr;
    std::string_view key(text);
    try {
        auto it = pool->texts.find(key);
        if (it != pool->texts.end()) {
            text_node* n = node_of(it->data());
            ++n->holders;
            return n->text;
        }
        if (key.size() > UINT32_MAX - sizeof(text_node)) return nullptr;
        auto* n = static_cast<text_node*>(
            xmalloc(MEM_CONTENTS, static_cast<uint32_t>(sizeof(text_node) + key.size()), __LINE__, __FILE__));
        if (!n) return nullptr;
        n->holders = 1;
        n->length = static_cast<uint32_t>(key.size());
        std::memcpy(n->text, key.data(), key.size());
        n->text[key.size()] = '\0';
        try {
            pool->texts.insert(std::string_view(n->text, key.size()));
        } catch (const std::bad_alloc&) {
            xfree(MEM_CONTENTS, n);
            return nullptr;
        }
        return n->text;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void contents_text_release(contents_texts* pool, const char* text) {
    DLNA_REQUIRE(pool);
    if (!text) return;
    text_node* n = node_of(text);
    DLNA_REQUIRE(n->holders > 0);
    if (--n->holders > 0) return;
    pool->texts.erase(std::string_view(n->text, n->length));
    xfree(MEM_CONTENTS, n);
}

size_t contents_texts_count(const contents_texts* pool) {
    DLNA_REQUIRE(pool);
    return pool->texts.size();
}
