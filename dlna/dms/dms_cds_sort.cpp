/*
 * Turns a sort text into a linked chain of criteria and orders content objects by it, with two
 * routes to the same order. One compares a pair of objects directly, property by property. The
 * other, for whole lists, first reads the sort keys of every object, sorts an array of indexes
 * over those keys and then rewrites the caller's pointer array. Both walk the chain from its head,
 * so a later criterion counts only where the earlier ones tie.
 */
#include "dlna/dms/dms_cds_sort.h"

#include <algorithm>
#include <vector>

#include "dlna/contents/contents.h"
#include "dlna/contents/contents_property.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

// A null chain is accepted, which lets the parser's failure paths call this before the first
// criterion is linked.
void dms_cds_sortcriteria_free(dms_cds_sortcriteria* chain) {
    while (chain) {
        dms_cds_sortcriteria* next = chain->next;
        xfree(MEM_DMS_SEARCH, chain->property);
        xfree(MEM_DMS_SEARCH, chain);
        chain = next;
    }
}

// Each criterion needs its sign: "+upnp:artist,-dc:date" gives upnp:artist with descending 0, then
// dc:date with descending 1. An empty text yields null just as a refused one does, so a caller
// that treats them differently must test the text itself. One trailing comma is accepted, but a
// doubled comma is refused.
dms_cds_sortcriteria* dms_cds_sortcriteria_parse(const char* text) {
    DLNA_REQUIRE(text);
    dms_cds_sortcriteria* head = nullptr;
    dms_cds_sortcriteria** tail = &head;
    const char* p = text;
    while (*p) {
        if (*p != '+' && *p != '-') break;
        int32_t descending = *p == '-';
        const char* start = ++p;
        while (*p && *p != ',') ++p;
        uint32_t len = static_cast<uint32_t>(p - start);
        if (*p == ',') ++p;
        auto* c = static_cast<dms_cds_sortcriteria*>(
            xcalloc(MEM_DMS_SEARCH, sizeof(dms_cds_sortcriteria), __LINE__, __FILE__));
        char* property = static_cast<char*>(xmalloc(MEM_DMS_SEARCH, len + 1, __LINE__, __FILE__));
        if (!c || !property) {
            xfree(MEM_DMS_SEARCH, c);
            xfree(MEM_DMS_SEARCH, property);
            dms_cds_sortcriteria_free(head);
            return nullptr;
        }
        dlna_memcpy(property, start, len);
        property[len] = '\0';
        c->property = property;
        c->descending = descending;
        const contents_property* key = contents_property_find(property);
        c->key = key && key->sortable ? key : nullptr;
        *tail = c;
        tail = &c->next;
        // The criterion is already linked here, so freeing from the head releases it too.
        if (!c->key) {
            dms_cds_sortcriteria_free(head);
            return nullptr;
        }
    }
    // Text is left over when a criterion does not begin with a sign; the criteria parsed so far
    // are then dropped as well.
    if (*p) {
        dms_cds_sortcriteria_free(head);
        return nullptr;
    }
    return head;
}

int32_t dms_cds_compare_content(contents* a, contents* b, const dms_cds_sortcriteria* chain) {
    for (const dms_cds_sortcriteria* c = chain; c; c = c->next) {
        int32_t r = contents_property_compare(c->key, a, b);
        if (c->descending) r = -r;
        if (r != 0) return r;
    }
    return 0;
}

namespace {

// The iterative quicksort of items[0, count) by compare (negative, zero or
// positive).
template <class T, class Compare>
void quicksort(T* items, int32_t count, Compare compare) {
    struct range {
        int32_t low, high;
    };
    range stack[DMS_CDS_SORT_STACK];
    int32_t depth = 0;
    int32_t low = 0, high = count - 1;
    for (;;) {
        while (high - low >= 1) {
            // The pivot is a copy because the swaps below may move the element it came from. The
            // pivot's own element, and later the elements already swapped, stop both scans inside
            // the range without a bounds test.
            T pivot = items[low + (high - low) / 2];
            int32_t i = low, j = high;
            for (;;) {
                while (compare(items[i], pivot) < 0) ++i;
                while (compare(items[j], pivot) > 0) --j;
                // Scans that meet at one index have found an element equal to the pivot; it is in
                // its final place, and the parts low..i-1 and j+1..high leave it out.
                if (i >= j) break;
                T t = items[i];
                items[i] = items[j];
                items[j] = t;
                ++i;
                --j;
            }
            // The longer part waits on the stack; the shorter is sorted now,
            // so the stack holds at most about log2(count) ranges.
            if (i - low > high - j) {
                if (i - 1 > low) {
                    DLNA_REQUIRE(depth < DMS_CDS_SORT_STACK);
                    stack[depth++] = {low, i - 1};
                }
                low = j + 1;
            } else {
                if (high > j + 1) {
                    DLNA_REQUIRE(depth < DMS_CDS_SORT_STACK);
                    stack[depth++] = {j + 1, high};
                }
                high = i - 1;
            }
        }
        if (depth == 0) return;
        --depth;
        low = stack[depth].low;
        high = stack[depth].high;
    }
}

}  // namespace

void dms_cds_qsort_contents(contents** objects, int32_t count, const dms_cds_sortcriteria* chain) {
    DLNA_REQUIRE(objects && chain && count >= 0);
    // Each object's keys are read (and its texts folded) once, not at each
    // of the sort's comparisons; the order is that of
    // dms_cds_compare_content.
    size_t criteria = 0;
    for (const dms_cds_sortcriteria* c = chain; c; c = c->next) ++criteria;
    size_t n = static_cast<size_t>(count);
    // One row of keys per object: criterion k of object i is at i * criteria + k, so with 2
    // criteria object 3 has entries 6 and 7.
    std::vector<contents_sort_key> keys(n * criteria);
    for (size_t i = 0; i < n; ++i) {
        size_t k = 0;
        for (const dms_cds_sortcriteria* c = chain; c; c = c->next, ++k)
            contents_property_sort_key(c->key, objects[i], &keys[i * criteria + k]);
    }
    // Sorting indexes means a swap moves one int32_t, while the keys stay in rows found by
    // original position.
    std::vector<int32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
    quicksort(order.data(), count, [&](int32_t x, int32_t y) {
        size_t k = 0;
        for (const dms_cds_sortcriteria* c = chain; c; c = c->next, ++k) {
            int32_t r = contents_sort_key_compare(keys[static_cast<size_t>(x) * criteria + k],
                                                  keys[static_cast<size_t>(y) * criteria + k]);
            if (c->descending) r = -r;
            if (r != 0) return r;
        }
        return 0;
    });
    // order[i] is the old position of the object that belongs at i. The pointers are gathered in a
    // second array because writing straight into objects would overwrite entries still to be read.
    std::vector<contents*> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = objects[order[i]];
    std::copy(sorted.begin(), sorted.end(), objects);
}
