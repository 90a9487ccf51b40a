// The DIDL-Lite properties of the content tree, one row each: the name a
// client writes in a Filter, a SortCriteria or a SearchCriteria, the output
// flags its Filter token switches on, how an object's value is read, and
// whether it sorts and can be searched. The Filter, the sort, the search
// comparisons and both capability texts read this one table, so a property
// is added, or made sortable or searchable, in one place.
//
// Values are read through the getters only, never from the object's fields
// by the callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dlna/contents/contents.h"

// The comparison operators of a search criterion (contents_criterion::op)
// and the two values of exists (contents_criterion::value_kind).
constexpr int32_t SEARCH_OP_NE = 0;
constexpr int32_t SEARCH_OP_LT = 1;
constexpr int32_t SEARCH_OP_LE = 2;
constexpr int32_t SEARCH_OP_EQ = 3;
constexpr int32_t SEARCH_OP_GT = 4;
constexpr int32_t SEARCH_OP_GE = 5;
constexpr int32_t SEARCH_OP_CONTAINS = 6;
constexpr int32_t SEARCH_OP_DOES_NOT_CONTAIN = 7;
constexpr int32_t SEARCH_OP_DERIVED_FROM = 8;
constexpr int32_t SEARCH_OP_EXISTS = 9;
constexpr int32_t SEARCH_TRUE = 10;
constexpr int32_t SEARCH_FALSE = 11;

// One object's value of a property.
struct contents_value {
    bool present;           // false: the object has no such value
    bool numeric;           // compared and sorted by number, else by text
    std::string_view text;  // what a search compares
    uint64_t number;
    char scratch[24];  // room for a text made while reading (a number, a date)
};

typedef void (*contents_value_get)(const contents* object, contents_value* value);

struct contents_property {
    const char* name;
    uint32_t filter;         // CONTENTS_XML_* flags of the Filter token, 0 for none
    contents_value_get get;  // null for what is only written (nothing to compare)
    bool sortable;
    bool searchable;
    bool own;  // a reference answers with its own value, else with its target's
};

// The property of that exact name, or null.
const contents_property* contents_property_find(std::string_view name);
// The value of the property for the object: a reference gives its target's
// value of every property but its own (identifiers, restricted, and the
// title, which a playlist's entry may give it).
void contents_property_value(const contents_property* property, const contents* object,
                             contents_value* value);
// The comma lists of the searchable and of the sortable names, in table order.
const char* contents_property_search_caps();
const char* contents_property_sort_caps();
// An object's sort key for one property, read once: a sort of many objects
// compares keys instead of reading and folding the texts at each step.
struct contents_sort_key {
    bool present;
    bool numeric;
    uint64_t number;
    std::string folded;    // the text with letter case folded (dlna_casefold_append)
    std::string_view raw;  // the object's own text, valid while the object is unchanged;
                           // empty for a text made while reading, whose folded form says all
};
void contents_property_sort_key(const contents_property* property, const contents* object,
                                contents_sort_key* key);
// Orders by the keys (of one property): numbers by value, texts ignoring
// letter case, then byte by byte, so that no two different texts are equal;
// an object without the value first. Negative, zero or positive.
int32_t contents_sort_key_compare(const contents_sort_key& a, const contents_sort_key& b);
// The same order for two objects.
int32_t contents_property_compare(const contents_property* property, const contents* a, const contents* b);
// 1 when the object satisfies the comparison, else 0. Texts compare
// ignoring letter case; a value may hold \" and \\ for a quote and a
// backslash; the ordering operators compare numbers by value and texts
// ignoring letter case. An absent value satisfies only exists false.
int32_t contents_property_match(const contents_criterion* criterion, const contents* object);
