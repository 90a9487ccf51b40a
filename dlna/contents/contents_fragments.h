// The DIDL-Lite fragments of answers kept for the next answers: an object's
// text changes only when the tree does, and writing it anew for every page
// of a Browse was the largest part of the answer.
//
// A fragment is kept under the object, the output flags (the Filter and the
// kind of request) and the address its URLs carry, with the tree's
// generation (contents_lock::generation): every exclusive hold of the tree
// lock starts a new one, and what was kept under an older one is never
// given out again. Each object's text is the one it would be written as,
// byte for byte.
//
// Bounded by a byte count over everything kept (the texts and the
// bookkeeping per fragment); the least recently used go first, and a text
// is kept once it has been written twice. Requests may
// read and add from several threads with the tree's lock held shared: the
// store is split in parts of their own mutex (docs/threads.md).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dlna/base/sbuf.h"

struct contents;
struct contents_fragments;

// What a fragment's text depends on besides the tree.
struct contents_fragment_key {
    const contents* object;
    uint32_t flags;    // CONTENTS_XML_*
    uint32_t address;  // of the URLs' host, as its bytes in network order
};

// Bytes kept at most by default: a few thousand answers' items, small
// against the tree of a large library.
constexpr size_t CONTENTS_FRAGMENTS_BYTES = size_t{4} << 20;

// A store of at most bytes; null when memory is short.
contents_fragments* contents_fragments_alloc(size_t bytes);
void contents_fragments_free(contents_fragments* fragments);
// Appends the fragment kept under the key at this generation: 1; 0 when
// none is (a fragment of an older generation is dropped); -1 when out ran
// short of memory.
int32_t contents_fragments_find(contents_fragments* fragments, const contents_fragment_key& key,
                                uint64_t generation, sbuf* out);
// Offers length bytes of text for the key at this generation: a copy is
// kept the second time the same key is offered (what is written once, as
// by a walk through every page of a large library, is not copied). A
// fragment larger than a part's bound, or one that memory does not allow,
// is not kept.
void contents_fragments_keep(contents_fragments* fragments, const contents_fragment_key& key,
                             uint64_t generation, const char* text, size_t length);
// Bytes kept now, bookkeeping included.
size_t contents_fragments_bytes(contents_fragments* fragments);
