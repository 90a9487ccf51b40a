// Growable array of pointers in which an emptied slot is reused by the next
// insertion (the HTTP layer numbers its connections by slot). The vector
// owns its slot array, never the elements.
#pragma once

#include <cstdint>

struct vector {
    int32_t count;     // one more than the highest slot in use; all null above
    int32_t capacity;  // slots allocated
    void** items;      // the slots; null is empty
};

// A new vector of that many null slots (0 means 8); null when memory is short.
vector* vector_init(int32_t capacity);
void vector_free(vector* v);
// A new vector sharing the element pointers; null when memory is short.
vector* vector_copy(const vector* v);
// 1 when a slot with that index exists, growing as needed; 0 when memory is
// short.
int vector_ensure(vector* v, int32_t index);
// The lowest null slot below count, else count.
int32_t vector_empty_slot(const vector* v);
// Stores the element in vector_empty_slot's slot; its index, or -1.
int32_t vector_set(vector* v, void* element);
// Stores the element at index (null empties the slot); the index, or -1.
int32_t vector_set_index(vector* v, int32_t index, void* element);
// The element, or null at or above count.
void* vector_lookup_index(const vector* v, int32_t index);
// Empties the slot; count drops past the null slots at the top. An index at
// or above capacity is ignored.
void vector_unset(vector* v, int32_t index);
// Non-null slots.
int32_t vector_count(const vector* v);
