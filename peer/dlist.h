// The one intrusive doubly linked list behind every head/tail/count trio of
// the system. An element carries its own links (T* next; T* prev;) and is on
// at most one list at a time; the list owns nothing.
#pragma once

#include <cstdint>

template <class T>
struct dlist {
    T* head = nullptr;
    T* tail = nullptr;
    int32_t count = 0;

    bool empty() const { return head == nullptr; }

    void append(T* e) {
        e->next = nullptr;
        e->prev = tail;
        if (tail)
            tail->next = e;
        else
            head = e;
        tail = e;
        ++count;
    }

    void prepend(T* e) {
        e->prev = nullptr;
        e->next = head;
        if (head)
            head->prev = e;
        else
            tail = e;
        head = e;
        ++count;
    }

    // Inserts e behind pos; a null pos puts e at the head.
    void insert_after(T* pos, T* e) {
        if (!pos) {
            prepend(e);
            return;
        }
        e->prev = pos;
        e->next = pos->next;
        if (pos->next)
            pos->next->prev = e;
        else
            tail = e;
        pos->next = e;
        ++count;
    }

    // Inserts e in front of pos; a null pos puts e at the tail.
    void insert_before(T* pos, T* e) {
        if (!pos) {
            append(e);
            return;
        }
        insert_after(pos->prev, e);
    }

    // e must be on this list.
    void remove(T* e) {
        if (e->prev)
            e->prev->next = e->next;
        else
            head = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            tail = e->prev;
        e->next = nullptr;
        e->prev = nullptr;
        --count;
    }

    T* pop_front() {
        T* e = head;
        if (e) remove(e);
        return e;
    }
};
