/*
 * Checks the doubly linked list by editing it at both ends and in the middle, then walking it
 * along next and along prev. Both walks must give the same values, so a link repaired in only one
 * direction is caught. The nodes live on the test's stack and the list only links them.
 */
#include "peer/dlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct node {
    node* next = nullptr;
    node* prev = nullptr;
    int value = 0;
};

std::vector<int> forward(const dlist<node>& l) {
    std::vector<int> out;
    for (node* n = l.head; n; n = n->next) out.push_back(n->value);
    return out;
}

std::vector<int> backward(const dlist<node>& l) {
    std::vector<int> out;
    for (node* n = l.tail; n; n = n->prev) out.insert(out.begin(), n->value);
    return out;
}

TEST(Dlist, SurgeryKeepsLinksAndCountConsistent) {
    node n[6];
    for (int i = 0; i < 6; ++i) n[i].value = i;
    dlist<node> l;
    l.append(&n[1]);
    l.append(&n[3]);
    l.prepend(&n[0]);
    l.insert_after(&n[1], &n[2]);
    // A null position stands for the end of the list, so node 4 lands behind node 3.
    l.insert_before(nullptr, &n[4]);
    l.insert_before(&n[0], &n[5]);
    EXPECT_EQ(forward(l), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(backward(l), forward(l));
    EXPECT_EQ(l.count, 6);

    l.remove(&n[5]);
    l.remove(&n[4]);
    l.remove(&n[2]);
    EXPECT_EQ(forward(l), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(backward(l), forward(l));
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(n[2].next, nullptr);

    EXPECT_EQ(l.pop_front(), &n[0]);
    EXPECT_EQ(l.pop_front(), &n[1]);
    EXPECT_EQ(l.pop_front(), &n[3]);
    EXPECT_EQ(l.pop_front(), nullptr);
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.count, 0);
}

}  // namespace
