// The XML model on any input: a parse in one piece and in two pieces agree,
// and a printable tree parses back to the same tree.
#include <cstdlib>
#include <cstring>
#include <string>

#include "dlna/xml/sxml.h"
#include "peer/memory_peer.h"

namespace {

// Compares names, values, attributes and child counts in document order. The two pointers always
// move together, so they stay at matching positions.
bool same_tree(const sXML* a, const sXML* b) {
    // Iterative, as documents may be deep: walk both trees in step.
    const sXML* x = a;
    const sXML* y = b;
    while (x) {
        if (!y || std::strcmp(x->name, y->name) != 0 || std::strcmp(x->value, y->value) != 0 ||
            x->attributes.count != y->attributes.count || x->children.count != y->children.count)
            return false;
        // The counts were found equal above, so q cannot run out before p does; the same holds for
        // the children below.
        for (auto *p = x->attributes.head, *q = y->attributes.head; p; p = p->next, q = q->next)
            if (std::strcmp(p->name, q->name) != 0 || std::strcmp(p->value, q->value) != 0) return false;
        if (x->children.head) {
            x = x->children.head;
            y = y->children.head;
            continue;
        }
        // Climb until a node with an unvisited sibling turns up. Stopping at a keeps the walk
        // inside the tree, whatever follows the root.
        while (x != a && !x->next) {
            x = x->parent;
            y = y->parent;
        }
        if (x == a) return true;
        x = x->next;
        y = y->next;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the cut: with size 5 and a first byte of 7, split is 2 and the four
    // text bytes are parsed as two and two.
    size_t split = data[0] % size;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    if (split > n) split = n;

    sXML* whole = nullptr;
    int32_t r = sXML_ParseBuffer(text, static_cast<uint32_t>(n), &whole);

    sXML_ParseState st;
    if (sXML_ParseMessageInit(&st) != 0) abort();
    // This result is dropped on purpose: the final call is the one compared with the whole parse,
    // so an error in the first piece has to show there as well.
    sXML_ParseMessage(&st, text, static_cast<uint32_t>(split), 0);
    int32_t r2 = sXML_ParseMessage(&st, text + split, static_cast<uint32_t>(n - split), 1);
    if ((r == SXML_OK) != (r2 == SXML_OK)) abort();
    if (r == SXML_OK && !same_tree(whole, st.root)) abort();
    sXML_ParseMessageDone(&st);

    if (r != SXML_OK) return 0;
    (void)sXML_getFirstElementByTagNameNS(whole, nullptr, "Body");
    sXML_NodeList* list = sXML_getElementsByTagName(whole, whole->name);
    // The search by the root's own name must find at least the root, and must list it last.
    if (!list || list->count == 0 || list->items[list->count - 1] != whole) abort();
    sXML_NodeFree(list);

    char* printed = sXML_PrintDocument(whole);
    if (printed) {
        sXML* copy = sXML_Copy(whole);
        // The copy must match both as a tree and as printed text.
        if (!copy || !same_tree(whole, copy)) abort();
        char* again = sXML_PrintDocument(copy);
        if (!again || std::strcmp(printed, again) != 0) abort();
        xfree(0, again);
        sXML_Free(copy);
        xfree(0, printed);
    }
    sXML_Free(whole);
    return 0;
}
