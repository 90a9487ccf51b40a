/*
 * Checks the growing array of pointers, in which a null slot means empty and count is one past the
 * highest filled slot, holes included. The tests fill and empty slots through the vector
 * functions, then read count, capacity and items directly to see what each call left behind.
 * Elements stay with the caller, since only their addresses are stored. Allocation failures are
 * switched on with dlna_memory_fail_after and must be switched off again with -1 before the test
 * ends.
 */
#include "dlna/base/dlna_vector.h"

#include <gtest/gtest.h>

#include "peer/memory_peer.h"

namespace {

struct Vector : testing::Test {
    // Asking for 0 slots gives the default capacity of 8.
    vector* v = vector_init(0);
    int e[64] = {};
    ~Vector() override { vector_free(v); }
};

TEST_F(Vector, GrowsByDoublingWithNullSlots) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 8);
    EXPECT_EQ(v->count, 0);
    EXPECT_EQ(vector_set_index(v, 7, &e[7]), 7);
    EXPECT_EQ(v->capacity, 8);
    EXPECT_EQ(vector_set_index(v, 8, &e[8]), 8);
    EXPECT_EQ(v->capacity, 16);
    // Index 40 needs 41 slots, so 16 doubles twice, to 64.
    EXPECT_EQ(vector_set_index(v, 40, &e[40]), 40);
    EXPECT_EQ(v->capacity, 64);
    EXPECT_EQ(v->count, 41);
    // Slots skipped over and slots beyond count must both be null, or they would pass for
    // elements.
    for (int i = 9; i < 40; ++i) EXPECT_EQ(v->items[i], nullptr) << i;
    for (int i = 41; i < 64; ++i) EXPECT_EQ(v->items[i], nullptr) << i;
    // Slots 7, 8 and 40 are filled: three elements, though count is 41.
    EXPECT_EQ(vector_count(v), 3);
    EXPECT_EQ(vector_lookup_index(v, 40), &e[40]);
    EXPECT_EQ(vector_lookup_index(v, 41), nullptr);
    EXPECT_EQ(vector_lookup_index(v, 1000), nullptr);
    EXPECT_EQ(vector_ensure(v, 0x7FFFFFFF), 0);  // cannot be allocated
    EXPECT_EQ(v->capacity, 64);
}

TEST_F(Vector, SetReusesTheLowestHole) {
    EXPECT_EQ(vector_empty_slot(v), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vector_set(v, &e[i]), i);
    vector_unset(v, 1);
    EXPECT_EQ(v->count, 3);  // a hole in the middle keeps count
    EXPECT_EQ(vector_count(v), 2);
    EXPECT_EQ(vector_empty_slot(v), 1);
    EXPECT_EQ(vector_set(v, &e[10]), 1);
    EXPECT_EQ(vector_set(v, &e[11]), 3);
    // Twenty elements take the capacity from 8 through 16 to 32.
    for (int i = 4; i < 20; ++i) EXPECT_EQ(vector_set(v, &e[i]), i);
    EXPECT_EQ(v->capacity, 32);
}

TEST_F(Vector, UnsetAtTheTopDropsCountPastHoles) {
    for (int i = 0; i < 3; ++i) vector_set(v, &e[i]);
    vector_unset(v, 1);
    // With slot 1 already empty, emptying the top slot moves count from 3 past both, down to 1.
    vector_unset(v, 2);
    EXPECT_EQ(v->count, 1);
    vector_unset(v, 0);
    EXPECT_EQ(v->count, 0);
    EXPECT_EQ(vector_empty_slot(v), 0);
    vector_unset(v, 100);  // beyond capacity: ignored
    EXPECT_EQ(v->count, 0);

    vector_set_index(v, 5, &e[5]);
    vector_set_index(v, 2, &e[2]);
    // Slots 3 and 4 were never filled, so count falls from 6 to one past slot 2.
    vector_set_index(v, 5, nullptr);  // storing null empties the slot
    EXPECT_EQ(v->count, 3);
}

TEST_F(Vector, CopySharesElements) {
    vector_set_index(v, 3, &e[3]);
    vector_set_index(v, 9, &e[9]);
    vector* c = vector_copy(v);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 10);
    EXPECT_EQ(c->capacity, 16);
    EXPECT_EQ(vector_lookup_index(c, 3), &e[3]);
    EXPECT_EQ(vector_lookup_index(c, 9), &e[9]);
    vector_unset(c, 9);
    EXPECT_EQ(vector_lookup_index(v, 9), &e[9]);  // the slot arrays are separate
    vector_free(c);
}

TEST_F(Vector, FailedGrowthKeepsTheSlots) {
    for (int i = 0; i < 8; ++i) vector_set(v, &e[i]);
    void** items = v->items;
    dlna_memory_fail_after(0);
    EXPECT_EQ(vector_set(v, &e[8]), -1);
    // The argument is an index: 8 needs a ninth slot, which fails at capacity 8.
    EXPECT_EQ(vector_ensure(v, 8), 0);
    EXPECT_EQ(vector_copy(v), nullptr);
    EXPECT_EQ(vector_init(0), nullptr);
    vector_unset(v, 3);
    EXPECT_EQ(vector_set(v, &e[9]), 3);  // a hole needs no growth
    dlna_memory_fail_after(-1);
    EXPECT_EQ(v->items, items);
    EXPECT_EQ(v->capacity, 8);
    EXPECT_EQ(v->count, 8);
    vector* once = nullptr;
    dlna_memory_fail_after(1);  // the record but not its slots
    once = vector_init(0);
    dlna_memory_fail_after(-1);
    EXPECT_EQ(once, nullptr);
}

TEST_F(Vector, InitialCapacityIsKept) {
    // Hides the fixture's vector, which its destructor still frees, so this one is freed by hand.
    vector* v = vector_init(3);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 3);
    int x;
    // The fourth slot doubles 3 to 6; a small starting capacity is not raised to 8.
    EXPECT_EQ(vector_set_index(v, 3, &x), 3);
    EXPECT_EQ(v->capacity, 6);
    vector_free(v);
}

TEST(VectorDeathTest, NegativeIndexIsAPreconditionViolation) {
    vector* v = vector_init(0);
    // The stop happens in a child process, so the vector is still alive here and has to be freed.
    EXPECT_DEATH(vector_lookup_index(v, -1), "Stop at dlna/base/dlna_vector api=vector_lookup_index");
    vector_free(v);
}

}  // namespace
