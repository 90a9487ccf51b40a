// Any bytes as SearchCriteria and as SortCriteria: the parse either fails
// or gives a tree whose slices lie inside the text and whose every
// comparison evaluates.
#include <cstdint>
#include <memory>

#include "dlna/dms/dms_cds_sort.h"
#include "dlna/dms/dms_search.h"

namespace {

// Bounds of the current input, set before each parse. They are globals because the evaluation
// callback has no parameter that could carry them.
const char* text_begin;
const char* text_end;

void check_inside(const strpnt& s) {
    // An empty slice passes with whatever pointer it has; a non-empty one may end exactly at
    // text_end.
    if (s.len && (s.ptr < text_begin || s.ptr + s.len > text_end)) __builtin_trap();
}

int32_t check_node(const search_exp* node, contents*) {
    if (node->is_group) __builtin_trap();
    check_inside(node->property);
    check_inside(node->value);
    // The parity of the value's length serves as the comparison result, so the input decides which
    // comparisons hold.
    return node->value.len & 1;
}

void walk(const search_exp* list, int depth) {
    if (depth > 64) __builtin_trap();
    for (const search_exp* n = list; n; n = n->next) {
        if (n->is_group) {
            // A group must have exactly two operands, chained through next.
            if (!n->child || !n->child->next || n->child->next->next) __builtin_trap();
            walk(n->child, depth + 1);
        } else {
            check_inside(n->property);
            check_inside(n->value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    // Zero bytes become spaces, so the C string is exactly size characters long and text_end is
    // its terminator.
    for (size_t i = 0; i < size; ++i) text[i] = data[i] ? static_cast<char>(data[i]) : ' ';
    text[size] = '\0';
    text_begin = text.get();
    text_end = text.get() + size;
    if (search_exp* tree = search_parse(text.get())) {
        walk(tree, 0);
        search_eval(tree, nullptr, check_node);
        search_free(tree);
    }
    dms_cds_sortcriteria_free(dms_cds_sortcriteria_parse(text.get()));
    return 0;
}
