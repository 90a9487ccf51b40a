// Any bytes as SearchCriteria and as SortCriteria: the parse either fails
// or gives a tree whose slices lie inside the text and whose every
// comparison evaluates, also against an item and a reference to it through
// the property table (letter case folding, escapes, numbers, dates).
#include <cstdint>
#include <memory>

#include "dlna/contents/contents_property.h"
#include "dlna/dms/dms_cds_sort.h"
#include "dlna/dms/dms_search.h"

namespace {

// Bounds of the current input, reset on each run before parsing. They are globals because the
// search_eval callback receives only a node and an object. text_end is the terminating NUL's
// address, so a slice may end there but not include it.
const char* text_begin;
const char* text_end;

// An empty slice passes whatever its pointer, even null.
void check_inside(const strpnt& s) {
    if (s.len && (s.ptr < text_begin || s.ptr + s.len > text_end)) __builtin_trap();
}

// Returning the low bit of the value length varies the outcomes: length 3 gives 1, length 4 gives
// 0.
int32_t check_node(const search_exp* node, contents*) {
    if (node->is_group) __builtin_trap();
    check_inside(node->property);
    check_inside(node->value);
    return node->value.len & 1;
}

int32_t match_item(const search_exp* node, contents* object) {
    contents_criterion c{node->property, node->op, node->value_kind, node->value};
    int32_t r = contents_property_match(&c, object);
    if (r != 0 && r != 1) __builtin_trap();
    return r;
}

// The top list has depth 0, so 64 nested groups pass and a 65th traps.
void walk(const search_exp* list, int depth) {
    if (depth > 64) __builtin_trap();
    for (const search_exp* n = list; n; n = n->next) {
        if (n->is_group) {
            // A group must hold exactly two members; a missing or third one traps.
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
    // Zero bytes become spaces, so the C string ends exactly at text_end and no input is cut
    // short.
    for (size_t i = 0; i < size; ++i) text[i] = data[i] ? static_cast<char>(data[i]) : ' ';
    text[size] = '\0';
    text_begin = text.get();
    text_end = text.get() + size;
    if (search_exp* tree = search_parse(text.get())) {
        walk(tree, 0);
        search_eval(tree, nullptr, check_node);
        contents parent{}, item{}, reference{};
        parent.id_number = 7;
        item.kind = CONTENTS_KIND_AUDIO;
        item.parent = &parent;
        item.id_number = 12;
        item.title = const_cast<char*>("Caf\xc3\xa9 \"Noir\" \\ \xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91");
        // The final 0xff is never valid in UTF-8, so matching also meets malformed text.
        item.artist = const_cast<char*>("\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0 \xff");
        item.upnp_class = const_cast<char*>("object.item.audioItem.musicTrack");
        item.track_text = const_cast<char*>("12");
        item.date = 1588291200;
        item.duration_sec = 250;
        reference.kind = CONTENTS_KIND_REFERENCE;
        reference.parent = &parent;
        reference.id_number = 13;
        reference.target = &item;
        search_eval(tree, &item, match_item);
        search_eval(tree, &reference, match_item);
        search_free(tree);
    }
    // Runs even when the search parse failed.
    dms_cds_sortcriteria_free(dms_cds_sortcriteria_parse(text.get()));
    return 0;
}
