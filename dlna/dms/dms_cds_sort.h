// SortCriteria of Browse and Search: a text such as "+upnp:artist,-dc:date"
// parsed into a chain of criteria, a comparison of two content objects by
// that chain, and an in-place iterative quicksort of object lists. The
// sortable properties are the sortable rows of the property table
// (contents_property.h), which SortCapabilities lists.
#pragma once

#include <cstdint>

struct contents;
struct contents_property;

// Pairs on the quicksort's explicit stack.
constexpr int32_t DMS_CDS_SORT_STACK = 1024;

struct dms_cds_sortcriteria {
    dms_cds_sortcriteria* next;
    char* property;                // owned, without its sign
    int32_t descending;            // 1 for "-", 0 for "+"
    const contents_property* key;  // the sortable property of that name
};

// The chain, or null when the text does not parse or memory runs short.
dms_cds_sortcriteria* dms_cds_sortcriteria_parse(const char* text);
void dms_cds_sortcriteria_free(dms_cds_sortcriteria* chain);
// Negative, zero or positive.
int32_t dms_cds_compare_content(contents* a, contents* b, const dms_cds_sortcriteria* chain);
// Sorts the first count entries in place (not stable).
void dms_cds_qsort_contents(contents** objects, int32_t count, const dms_cds_sortcriteria* chain);
