// Open addressing with linear probing over a table whose size is a power of
// two, as the tree's child and path indexes and its pool of texts use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

// A text's hash in 32 bits, the part the tables keep.
inline uint32_t contents_probe_hash(std::string_view text) {
    uint64_t h = std::hash<std::string_view>{}(text);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Empties entry i, moving back the entries after it that a probe from their
// home (the table's bits of hash_of) would no longer reach across the gap:
// no marks of removed entries lengthen the probes.
template <typename T, typename IsEmpty, typename HashOf>
void contents_probe_erase(std::vector<T>& table, size_t i, const T& empty, IsEmpty is_empty, HashOf hash_of) {
    size_t mask = table.size() - 1;
    for (size_t j = (i + 1) & mask; !is_empty(table[j]); j = (j + 1) & mask) {
        size_t home = hash_of(table[j]) & mask;
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        table[i] = table[j];
        i = j;
    }
    table[i] = empty;
}
