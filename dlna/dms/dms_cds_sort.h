// SortCriteria of Browse and Search: a text such as "+upnp:artist,-dc:date"
// parsed into a chain of criteria, a comparison of two content objects by
// that chain, and an in-place iterative quicksort of object lists. The
// sortable properties are dc:title, dc:date and upnp:artist.
#pragma once

#include <cstdint>

struct contents;

// Pairs on the quicksort's explicit stack.
constexpr int32_t DMS_CDS_SORT_STACK = 1024;

typedef int32_t (*dms_cds_compare_func)(contents* a, contents* b);

struct dms_cds_sortcriteria {
    dms_cds_sortcriteria* next;
    char* property;      // owned, without its sign
    int32_t descending;  // 1 for "-", 0 for "+"
    dms_cds_compare_func compare;
};

// The chain, or null when the text does not parse or memory runs short.
dms_cds_sortcriteria* dms_cds_sortcriteria_parse(const char* text);
void dms_cds_sortcriteria_free(dms_cds_sortcriteria* chain);
// The operation for a property (exact name), or null.
dms_cds_compare_func dms_cds_sortcriteria_get_comparefunc(const char* property);
int32_t dms_cds_compare_content_title(contents* a, contents* b);
int32_t dms_cds_compare_content_date(contents* a, contents* b);
int32_t dms_cds_compare_content_artist(contents* a, contents* b);
// Negative, zero or positive.
int32_t dms_cds_compare_content(contents* a, contents* b, const dms_cds_sortcriteria* chain);
// Sorts the first count entries in place (not stable).
void dms_cds_qsort_contents(contents** objects, int32_t count, const dms_cds_sortcriteria* chain);
