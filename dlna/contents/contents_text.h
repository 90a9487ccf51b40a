// Texts that many objects hold alike, kept once each: classes, "1" and "0",
// protocolInfo, artists, albums, genres, creators, durations, and the title
// that an item shares with its references in the category views. Each text
// counts its holders and goes with the last.
//
// A manager has one pool; it is changed with the tree's lock held exclusive
// and read under it held shared (docs/threads.md).
#pragma once

#include <cstddef>

struct contents_texts;

contents_texts* contents_texts_alloc();
// Frees the pool and every text still in it.
void contents_texts_free(contents_texts* pool);
// The pool's copy of text, with one more holder (null for null); null
// when memory ran short.
char* contents_text_hold(contents_texts* pool, const char* text);
// One holder fewer for a text of the pool (or null).
void contents_text_release(contents_texts* pool, const char* text);
// Distinct texts held, for tests and figures.
size_t contents_texts_count(const contents_texts* pool);
