/*
 * Turns bytes into a tree of linked elements through expat callbacks, searches and edits that
 * tree, and prints it back as text. A parse runs in the order sXML_ParseMessageInit,
 * sXML_ParseMessage for the pieces, sXML_ParseMessageDone; the callbacks on_start, on_text and
 * on_end meet in the sXML_ParseState, whose current element and stack of text lengths move
 * together. sXML_ParseBuffer and sXML_ParseStr wrap that sequence for whole inputs, and sXML_Copy
 * is a print followed by a parse. Searching, printing and freeing loop over the sibling, child and
 * parent links instead of recursing, so they depend on those links being consistent.
 */
#include "dlna/xml/sxml.h"

#include <expat.h>

#include <array>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "dlna/base/dlna_ctype.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

constexpr uint32_t first_list_capacity = 4;

// A record and the texts it keeps in one allocation, the texts behind it;
// null when memory runs out or the texts are too long.
template <class T>
T* record_new(std::initializer_list<const char*> texts, char** copies[]) {
    // The sum is kept in 64 bits so that long texts cannot wrap it before the limit is tested. For
    // the texts "ab" and "" the record is followed by 3 + 1 bytes, terminators included.
    uint64_t bytes = sizeof(T);
    for (const char* t : texts) bytes += std::strlen(t) + 1;
    if (bytes > INT32_MAX) return nullptr;
    // The allocation is zeroed, which gives a new record null links, no locks and no flags. One
    // xfree of the record releases its texts too, so they must not be freed or reallocated on
    // their own.
    auto* r = static_cast<T*>(xcalloc(MEM_XML, static_cast<uint32_t>(bytes), __LINE__, __FILE__));
    if (!r) return nullptr;
    char* at = reinterpret_cast<char*>(r + 1);
    size_t i = 0;
    for (const char* t : texts) {
        size_t n = std::strlen(t) + 1;
        std::memcpy(at, t, n);
        *copies[i++] = at;
        at += n;
    }
    return r;
}

// The next element of the subtree of root in document order (pre-order), or
// null. Walking by the links keeps deep documents off the call stack.
const sXML* preorder_next(const sXML* e, const sXML* root) {
    if (e->children.head) return e->children.head;
    // With no child to enter, the walk climbs until an ancestor has a next sibling. Testing
    // against root before looking at next keeps siblings of root itself out of the walk.
    for (; e != root; e = e->parent)
        if (e->next) return e->next;
    return nullptr;
}

const sXML* leftmost_leaf(const sXML* e) {
    while (e->children.head) e = e->children.head;
    return e;
}

// The next element of the subtree of root with children before their parent.
const sXML* postorder_next(const sXML* e, const sXML* root) {
    // Root comes last in this order, so it ends the walk even when it has siblings or a parent.
    // For a tree a(b(d,e),c) that starts at leftmost_leaf(a), the order is d, e, b, c, a.
    if (e == root) return nullptr;
    if (e->next) return leftmost_leaf(e->next);
    return e->parent;
}

template <class Match>
sXML* find_first(sXML* element, Match match) {
    for (const sXML* e = element; e; e = preorder_next(e, element))
        if (match(e)) return const_cast<sXML*>(e);
    return nullptr;
}

}  // namespace

// An element keeps its name with it; its value, which a parse grows and
// callers may replace, is an allocation of its own.
sXML* sXML_ElementNew(const char* name, const char* value) {
    DLNA_REQUIRE(name);
    char* own_name = nullptr;
    char** copies[] = {&own_name};
    auto* e = record_new<sXML>({name}, copies);
    if (!e) return nullptr;
    e->name = own_name;
    // A null value becomes an allocated "" of one byte. The parser counts on this: stack_push
    // records a storage size of 1 for the new element, and on_text later reallocates that block.
    e->value = xstrdup(MEM_XML, value ? value : "", __LINE__, __FILE__);
    if (!e->value) {
        xfree(MEM_XML, e);
        return nullptr;
    }
    return e;
}

sXML* sXML_ElementAdd(sXML* parent, const char* name, const char* value) {
    DLNA_REQUIRE(parent && name);
    sXML* e = sXML_ElementNew(name, value);
    if (!e) return nullptr;
    e->parent = parent;
    parent->children.append(e);
    return e;
}

sXML* sXML_ElementAddEscaped(sXML* parent, const char* name, char* text) {
    DLNA_REQUIRE(parent && name && text);
    // The element is first made with an ordinary empty value, which is then exchanged for text.
    // Every path past the precondition check takes over text, so the caller must not touch it
    // afterwards, whatever is returned.
    sXML* e = sXML_ElementAdd(parent, name, nullptr);
    if (!e) {
        xfree(MEM_XML, text);
        return nullptr;
    }
    xfree(MEM_XML, e->value);
    e->value = text;
    e->flags |= SXML_VALUE_ESCAPED;
    return e;
}

sXML_Attribute* sXML_AttributeNew(const char* name, const char* value) {
    DLNA_REQUIRE(name);
    char* own_name = nullptr;
    char* own_value = nullptr;
    char** copies[] = {&own_name, &own_value};
    sXML_Attribute* a = record_new<sXML_Attribute>({name, value ? value : ""}, copies);
    if (a) {
        a->name = own_name;
        a->value = own_value;
    }
    return a;
}

sXML_Attribute* sXML_AttributeAdd(sXML* element, const char* name, const char* value) {
    DLNA_REQUIRE(element && name);
    sXML_Attribute* a = sXML_AttributeNew(name, value);
    if (a) element->attributes.append(a);
    return a;
}

sXML* sXML_ElementDelete(sXML* element) {
    DLNA_REQUIRE(element);
    if (element->parent) element->parent->children.remove(element);
    // Clearing the parent makes a second call do nothing, which sXML_Free relies on: it detaches
    // the element first and later passes it to sXML_ElementFree, which detaches again.
    element->parent = nullptr;
    return element;
}

void sXML_AttributeDelete(sXML* element, sXML_Attribute* attribute) {
    DLNA_REQUIRE(element && attribute);
    element->attributes.remove(attribute);
}

void sXML_AttributeFree(sXML_Attribute* attribute) {
    DLNA_REQUIRE(attribute);
    xfree(MEM_XML, attribute);
}

void sXML_ElementFree(sXML* element) {
    DLNA_REQUIRE(element);
    sXML_ElementDelete(element);
    xfree(MEM_XML, element->value);
    xfree(MEM_XML, element);
}

// The lock count of the element passed in is not looked at; it is freed whatever its count.
// Holders of a shared tree therefore release it through sXML_Unlock.
void sXML_Free(sXML* element) {
    DLNA_REQUIRE(element);
    sXML_ElementDelete(element);
    // Subtrees still to free, chained through their free sibling link.
    sXML* pending = element;
    // The sibling link now serves as the link of the pending chain, so it has to end here; a
    // leftover sibling would otherwise be freed as well.
    element->next = nullptr;
    while (pending) {
        sXML* e = pending;
        pending = e->next;
        while (sXML* child = e->children.pop_front()) {
            child->parent = nullptr;
            // The unlock of each child: one that another holder keeps
            // survives as a detached tree.
            if (child->locks >= 2) {
                // A child with a count of 2 stays alive with 1 and no parent, and its own subtree
                // is left untouched. Children with a count of 0 or 1 go onto the pending chain.
                --child->locks;
                continue;
            }
            child->next = pending;
            pending = child;
        }
        while (sXML_Attribute* a = e->attributes.pop_front()) sXML_AttributeFree(a);
        // By now the children have been moved away and the attributes freed, so freeing the
        // element alone leaves nothing behind.
        sXML_ElementFree(e);
    }
}

sXML* sXML_Lock(sXML* element) {
    DLNA_REQUIRE(element);
    ++element->locks;
    return element;
}

void sXML_Unlock(sXML* element) {
    DLNA_REQUIRE(element);
    // The test for 0 comes before the decrement because the count is unsigned and would wrap. A
    // tree fresh from sXML_ParseBuffer has count 0 and is freed by the first unlock, just like one
    // with count 1.
    if (element->locks == 0 || --element->locks == 0) sXML_Free(element);
}

int sXML_NameCmp(const char* name, const char* text) {
    if (!name) return -1;
    if (!text) return 1;
    return std::strcmp(name, text);
}

sXML* sXML_getElement(sXML* element, const char* name) {
    DLNA_REQUIRE(element && name);
    for (sXML* c = element->children.head; c; c = c->next)
        if (sXML_NameCmp(c->name, name) == 0) return c;
    return nullptr;
}

sXML* sXML_getFirstElement(sXML* element) {
    DLNA_REQUIRE(element);
    return element->children.head;
}

sXML* sXML_getFirstElementByTagName(sXML* element, const char* name) {
    DLNA_REQUIRE(element && name);
    return find_first(element, [name](const sXML* e) { return sXML_NameCmp(e->name, name) == 0; });
}

// The whole name is tried first, then the part behind the first colon. "Browse" matches both
// Browse and u:Browse, while a name ending in its colon never matches by its empty local part. A
// null local_name finds nothing.
sXML* sXML_getFirstElementByTagNameNS(sXML* element, const char*, const char* local_name) {
    DLNA_REQUIRE(element);
    return find_first(element, [local_name](const sXML* e) {
        if (!e->name || !local_name) return false;
        if (std::strcmp(e->name, local_name) == 0) return true;
        const char* colon = std::strchr(e->name, ':');
        return colon && colon[1] && std::strcmp(colon + 1, local_name) == 0;
    });
}

const char* sXML_getFirstElementValue(sXML* element, const char* name) {
    sXML* e = sXML_getFirstElementByTagName(element, name);
    return e ? e->value : nullptr;
}

sXML_Attribute* sXML_getAttribute(sXML* element, const char* name) {
    DLNA_REQUIRE(element && name);
    for (sXML_Attribute* a = element->attributes.head; a; a = a->next)
        if (sXML_NameCmp(a->name, name) == 0) return a;
    return nullptr;
}

const char* sXML_getLocalName(const sXML* element) {
    DLNA_REQUIRE(element);
    const char* colon = std::strchr(element->name, ':');
    return colon ? colon + 1 : element->name;
}

const char* sXML_getNamespaceURI(const sXML* element) {
    DLNA_REQUIRE(element);
    // Five characters are compared, so both xmlns and xmlns:s qualify and the first in document
    // order wins. The element's own prefix is not taken into account, and declarations on its
    // ancestors are not searched.
    for (const sXML_Attribute* a = element->attributes.head; a; a = a->next)
        if (std::strncmp(a->name, "xmlns", 5) == 0) return a->value;
    return nullptr;
}

// The list stores plain pointers and takes no locks, so it can be used only while the elements it
// names exist. No match gives an empty list, not null.
sXML_NodeList* sXML_getElementsByTagName(sXML* element, const char* name) {
    DLNA_REQUIRE(element && name);
    auto* list = static_cast<sXML_NodeList*>(xcalloc(MEM_XML, sizeof(sXML_NodeList), __LINE__, __FILE__));
    if (!list) return nullptr;
    list->items =
        static_cast<sXML**>(xcalloc(MEM_XML, first_list_capacity * sizeof(sXML*), __LINE__, __FILE__));
    if (!list->items) {
        sXML_NodeFree(list);
        return nullptr;
    }
    list->capacity = first_list_capacity;
    for (const sXML* e = leftmost_leaf(element); e; e = postorder_next(e, element)) {
        if (sXML_NameCmp(e->name, name) != 0) continue;
        // The array doubles when full, from 4 to 8 to 16 slots, with the byte count computed in 64
        // bits against overflow. If it cannot grow, the whole list is given up rather than
        // returned incomplete.
        if (list->count == list->capacity) {
            uint64_t bytes = uint64_t{list->capacity} * 2 * sizeof(sXML*);
            void* p = bytes > INT32_MAX
                          ? nullptr
                          : xrealloc(MEM_XML, list->items, static_cast<uint32_t>(bytes), __LINE__, __FILE__);
            if (!p) {
                sXML_NodeFree(list);
                return nullptr;
            }
            list->items = static_cast<sXML**>(p);
            // The added half is cleared so that slots past count are null, as they are in the
            // zeroed first array.
            std::memset(list->items + list->capacity, 0, list->capacity * sizeof(sXML*));
            list->capacity *= 2;
        }
        list->items[list->count++] = const_cast<sXML*>(e);
    }
    return list;
}

void sXML_NodeFree(sXML_NodeList* list) {
    DLNA_REQUIRE(list);
    xfree(MEM_XML, list->items);
    xfree(MEM_XML, list);
}

// The open elements of a parse, innermost last, with the length of the text
// gathered so far and the storage it has, so that text arriving in many
// pieces is appended in amortised linear time. Elements whose record could
// not be made are only counted, so that their content is skipped.
struct sXML_ParseStack {
    struct level {
        // Characters gathered so far, without the terminator; size counts the allocated bytes
        // including it, so len + 1 never exceeds size.
        uint32_t len;
        uint32_t size;
    };
    // While lost is 0, the entry at depth - 1 belongs to the state's current element. on_start and
    // on_end have to move both together, or text would be written using another element's storage
    // size.
    level* levels;
    uint32_t depth;
    uint32_t capacity;
    uint32_t lost;  // open elements not in the tree
};

namespace {

constexpr uint32_t first_stack_capacity = 16;
// Leading white space that the end of an element trims.
constexpr const char* leading_space = " \n\r\t\v";

bool stack_push(sXML_ParseStack* s) {
    if (s->depth == s->capacity) {
        uint64_t bytes = uint64_t{s->capacity} * 2 * sizeof(sXML_ParseStack::level);
        void* p = bytes > INT32_MAX
                      ? nullptr
                      : xrealloc(MEM_XML, s->levels, static_cast<uint32_t>(bytes), __LINE__, __FILE__);
        if (!p) return false;
        s->levels = static_cast<sXML_ParseStack::level*>(p);
        s->capacity *= 2;
    }
    // No text yet, and the one byte that the "" from sXML_ElementNew occupies.
    s->levels[s->depth++] = {0, 1};
    return true;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* st = static_cast<sXML_ParseState*>(data);
    sXML_ParseStack* s = st->stack;
    // Inside an element that could not be stored, only the nesting is counted. If b fails in
    // <a><b><c/></b><d/></a>, lost goes 1, 2, 1, 0 over b and c, and d is then added to a as
    // usual.
    if (s->lost) {
        ++s->lost;
        return;
    }
    sXML* e = nullptr;
    if (stack_push(s)) {
        e = st->root ? sXML_ElementAdd(st->current, name, nullptr) : sXML_ElementNew(name, nullptr);
        // The level just pushed is taken back, because on_end will not pop one for a lost element.
        if (!e) --s->depth;
    }
    if (!e) {
        st->result = SXML_NOMEM;
        ++s->lost;
        return;
    }
    if (!st->root) {
        st->root = e;
        // Only the initial SXML_NO_ELEMENT is replaced, so a failure already recorded stays in the
        // result.
        if (st->result == SXML_NO_ELEMENT) st->result = SXML_OK;
    }
    st->current = e;
    // expat passes names and values alternately and ends them with a null name. An attribute that
    // cannot be stored is skipped while the element stays, and the result tells the caller that
    // the tree is incomplete.
    for (int i = 0; atts[i]; i += 2)
        if (!sXML_AttributeAdd(e, atts[i], atts[i + 1])) st->result = SXML_NOMEM;
}

void XMLCALL on_text(void* data, const XML_Char* bytes, int length) {
    auto* st = static_cast<sXML_ParseState*>(data);
    sXML_ParseStack* s = st->stack;
    // There is no current element before the root starts or after it ends. Returning here also
    // protects the stack access below, which needs a depth of at least 1.
    if (!st->current || s->lost || (st->flags & SXML_IN_CDATA) || length <= 0) return;
    sXML_ParseStack::level& l = s->levels[s->depth - 1];
    uint64_t need = uint64_t{l.len} + static_cast<uint32_t>(length) + 1;
    if (need > l.size) {
        // Storage grows to the larger of the need and twice the old size. Pieces of 5, 3 and 4
        // characters take it from 1 to 6, then 12, then 24 bytes. Text before and after a child is
        // gathered into the same value.
        uint64_t size = need > uint64_t{l.size} * 2 ? need : uint64_t{l.size} * 2;
        void* p = size > INT32_MAX ? nullptr
                                   : xrealloc(MEM_XML, st->current->value, static_cast<uint32_t>(size),
                                              __LINE__, __FILE__);
        if (!p) {
            st->result = SXML_NOMEM;
            return;
        }
        st->current->value = static_cast<char*>(p);
        l.size = static_cast<uint32_t>(size);
    }
    std::memcpy(st->current->value + l.len, bytes, static_cast<size_t>(length));
    l.len += static_cast<uint32_t>(length);
    st->current->value[l.len] = '\0';
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* st = static_cast<sXML_ParseState*>(data);
    sXML_ParseStack* s = st->stack;
    if (s->lost) {
        --s->lost;
        return;
    }
    char* v = st->current->value;
    // Popping the level yields the exact text length, so trailing white space can be cut without
    // scanning the value from its start.
    uint32_t len = s->levels[--s->depth].len;
    while (len > 0 && dlna_isspace(static_cast<unsigned char>(v[len - 1]))) --len;
    v[len] = '\0';
    // The terminator was set first, so an all-blank text is already "" here and nothing is moved.
    // For "  ab \n" the length drops from 6 to 4, lead is 2, and 3 bytes are moved: "ab" and the
    // terminator.
    size_t lead = std::strspn(v, leading_space);
    if (lead) std::memmove(v, v + lead, len - lead + 1);
    // Ending the root makes current null, since the root has no parent.
    st->current = st->current->parent;
}

// Text on both sides of a section is joined: x<![CDATA[y]]>z leaves the value xz.
void XMLCALL on_cdata_start(void* data) { static_cast<sXML_ParseState*>(data)->flags |= SXML_IN_CDATA; }

void XMLCALL on_cdata_end(void* data) { static_cast<sXML_ParseState*>(data)->flags &= ~SXML_IN_CDATA; }

// No document of this system declares a type, and a declaration's entities
// can make a small input cost much time and memory to expand: the parse
// ends at its first bytes, before anything of it is read.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* st = static_cast<sXML_ParseState*>(data);
    st->result = SXML_NOT_WELL_FORMED;
    // XML_FALSE makes the stop final, not a pause that can be resumed. XML_Parse then reports an
    // error, which ends the loop in sXML_ParseMessage.
    XML_StopParser(st->parser, XML_FALSE);
}

// Parsers kept by each thread for its next parses: making one was a good
// part of reading a small control request. A parser is reset before it is
// kept, so nothing of one document reaches the next.
struct parser_pool {
    std::array<XML_Parser, 2> kept{};
    size_t count = 0;
    parser_pool() = default;
    // A copy would hold the same parsers, and both destructors would free them.
    parser_pool(const parser_pool&) = delete;
    parser_pool& operator=(const parser_pool&) = delete;
    ~parser_pool() {
        while (count) XML_ParserFree(kept[--count]);
    }
};

// Being per thread, the pool needs no lock, and its parsers are freed when the thread ends.
thread_local parser_pool parsers;

XML_Parser parser_take() { return parsers.count ? parsers.kept[--parsers.count] : XML_ParserCreate(nullptr); }

void parser_give(XML_Parser parser) {
    // A parser is kept only if there is room and expat agrees to reset it; a third one returned to
    // a full pool is freed.
    if (parsers.count < parsers.kept.size() && XML_ParserReset(parser, nullptr))
        parsers.kept[parsers.count++] = parser;
    else
        XML_ParserFree(parser);
}

}  // namespace

// expat is given the address of state, so the state must stay where it is until
// sXML_ParseMessageDone; a copy or a move would leave the callbacks writing to the old place.
int sXML_ParseMessageInit(sXML_ParseState* state) {
    DLNA_REQUIRE(state);
    *state = {nullptr, nullptr, nullptr, SXML_NO_ELEMENT, 0, nullptr};
    auto* s = static_cast<sXML_ParseStack*>(xcalloc(MEM_XML, sizeof(sXML_ParseStack), __LINE__, __FILE__));
    if (!s) return -1;
    s->levels = static_cast<sXML_ParseStack::level*>(
        xmalloc(MEM_XML, first_stack_capacity * sizeof(sXML_ParseStack::level), __LINE__, __FILE__));
    s->capacity = first_stack_capacity;
    state->stack = s;
    // A null parser stands for either failure, the missing level array or the missing parser. The
    // stack is already in the state at this point, so sXML_ParseMessageDone can release whatever
    // was obtained.
    state->parser = s->levels ? parser_take() : nullptr;
    if (!state->parser) {
        sXML_ParseMessageDone(state);
        return -1;
    }
    // Resetting a pooled parser clears its user data and handlers, so they are set for each parse,
    // not just when a parser is created.
    XML_SetUserData(state->parser, state);
    XML_SetElementHandler(state->parser, on_start, on_end);
    XML_SetCharacterDataHandler(state->parser, on_text);
    XML_SetCdataSectionHandler(state->parser, on_cdata_start, on_cdata_end);
    XML_SetStartDoctypeDeclHandler(state->parser, on_doctype);
    return 0;
}

int32_t sXML_ParseMessage(sXML_ParseState* state, const char* bytes, uint32_t length, int final) {
    DLNA_REQUIRE(state && state->parser && (bytes || length == 0));
    // expat takes int lengths: larger pieces go in parts.
    do {
        // A length of 3000000000 goes in as 2147483647 and then 852516353 bytes, and only the
        // second part may carry the final mark. The loop body also runs for length 0, so an empty
        // last piece can still close the document.
        int n = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        bool last = static_cast<uint32_t>(n) == length;
        if (XML_Parse(state->parser, bytes, n, last && final) == XML_STATUS_ERROR) {
            state->result = SXML_NOT_WELL_FORMED;
            break;
        }
        bytes += n;
        length -= static_cast<uint32_t>(n);
    } while (length > 0);
    // The result is that of the parse so far, not of this piece alone: SXML_NO_ELEMENT is normal
    // until the first start tag arrives, and SXML_NOMEM persists through later pieces that parse
    // well.
    return state->result;
}

void sXML_ParseMessageDone(sXML_ParseState* state) {
    DLNA_REQUIRE(state);
    if (state->parser) parser_give(state->parser);
    if (state->stack) {
        xfree(MEM_XML, state->stack->levels);
        xfree(MEM_XML, state->stack);
    }
    // A root nobody has locked has count 0 and is freed here. The fields are cleared afterwards,
    // so calling this again has no effect.
    if (state->root) sXML_Unlock(state->root);
    state->root = state->current = nullptr;
    state->stack = nullptr;
    state->parser = nullptr;
}

int32_t sXML_ParseBuffer(const char* bytes, uint32_t length, sXML** document) {
    DLNA_REQUIRE(document);
    *document = nullptr;
    sXML_ParseState state;
    if (sXML_ParseMessageInit(&state) != 0) return SXML_NOMEM;
    // The error code has to be read before sXML_ParseMessageDone, which resets or frees the
    // parser. A stopped document type declaration has a different code and so remains
    // SXML_NOT_WELL_FORMED.
    int32_t result = sXML_ParseMessage(&state, bytes, length, 1);
    // expat calls an input without any element malformed.
    if (result == SXML_NOT_WELL_FORMED && !state.root &&
        XML_GetErrorCode(state.parser) == XML_ERROR_NO_ELEMENTS)
        result = SXML_NO_ELEMENT;
    if (result == SXML_OK || result == SXML_NOMEM) {
        *document = state.root;
        // Taking the root out of the state hands it to the caller. After a malformed input it
        // stays in the state, and the partial tree is freed with it below.
        state.root = nullptr;
    }
    sXML_ParseMessageDone(&state);
    return result;
}

int32_t sXML_ParseStr(const char* text, sXML** document) {
    DLNA_REQUIRE(text && document);
    *document = nullptr;
    size_t n = std::strlen(text);
    int32_t result = n > UINT32_MAX ? SXML_NOMEM : sXML_ParseBuffer(text, static_cast<uint32_t>(n), document);
    // A partial document returned with SXML_NOMEM is not locked, but one sXML_Unlock releases it
    // just as it does a complete one.
    if (result == SXML_OK) sXML_Lock(*document);
    return result;
}

namespace {

// Appends text escaped for XML; the bytes of numeric are written as
// character references, so that parsing gives them back unchanged (a parser
// turns a raw carriage return into a line feed, and raw line ends and tabs in
// an attribute into spaces).
bool add_text(sbuf* out, const char* text, const char* numeric) {
    size_t n = std::strlen(text);
    return n <= UINT32_MAX && sbuf_add_escape_refs(out, text, static_cast<uint32_t>(n), numeric) == 0;
}

bool add_tag_end(sbuf* out, const char* name) {
    return sbuf_add_str(out, "</") == 0 && sbuf_add_str(out, name) == 0 && sbuf_add_str(out, ">\n") == 0;
}

// Writes the start of e: its start tag, and for an element without children
// its text and end (or the short form).
// The one element whose value a print leaves out, and where it belongs.
struct print_hole {
    const sXML* element;
    // Counted from the start of the buffer, including what it held before the print.
    uint32_t at;
};

bool add_element(sbuf* out, const sXML* e, print_hole* hole) {
    if (sbuf_add_char(out, '<') != 0 || sbuf_add_str(out, e->name) != 0) return false;
    for (const sXML_Attribute* a = e->attributes.head; a; a = a->next) {
        if (sbuf_add_char(out, ' ') != 0 || sbuf_add_str(out, a->name) != 0 ||
            sbuf_add_str(out, "=\"") != 0 || !add_text(out, a->value, "\t\n\r") ||
            sbuf_add_char(out, '"') != 0)
            return false;
    }
    bool text = is_valid_value(e->value);
    // An element with children gets only its start tag here; print_tree writes the end tag when it
    // climbs back. Text beside children has no place in this layout, so it fails the print instead
    // of being lost.
    if (e->children.head) return !text && sbuf_add_str(out, ">\n") == 0;
    // A value of white space alone counts as empty and is printed in the short form.
    if (!text) return sbuf_add_str(out, "/>\n") == 0;
    if (sbuf_add_char(out, '>') != 0) return false;
    bool written = true;
    if (hole && hole->element == e)
        hole->at = out->len;
    else
        written =
            e->flags & SXML_VALUE_ESCAPED ? sbuf_add_str(out, e->value) == 0 : add_text(out, e->value, "\r");
    return written && add_tag_end(out, e->name);
}

bool print_tree(const sXML* root, sbuf* out, print_hole* hole = nullptr) {
    const sXML* e = root;
    for (;;) {
        // For a tree a(b,c) with no texts this gives <a>, <b/>, <c/> and </a>, each followed by a
        // line feed. The inner loop starts at an element that is already closed and writes end
        // tags only for the parents it climbs to.
        if (!add_element(out, e, hole)) return false;
        if (e->children.head) {
            e = e->children.head;
            continue;
        }
        // Close every element that ends here, up to the next sibling.
        for (;;) {
            // Checked before the sibling link, so a subtree inside a larger document is printed
            // without its siblings.
            if (e == root) return true;
            if (e->next) {
                e = e->next;
                break;
            }
            e = e->parent;
            if (!add_tag_end(out, e->name)) return false;
        }
    }
}

}  // namespace

int sXML_PrintDocumentStr(const sXML* element, sbuf* out) {
    DLNA_REQUIRE(element && out);
    uint32_t start = out->len;
    if (print_tree(element, out)) return 0;
    // Everything behind the old length is cut off, so a failed print leaves earlier content as it
    // was.
    sbuf_delete(out, start, UINT32_MAX);
    return -1;
}

int sXML_PrintDocumentAround(const sXML* element, const sXML* hole, sbuf* out, uint32_t* at) {
    // An element with children or a blank value never reaches the point in add_element where the
    // position is recorded, hence the precondition. With a holding b and b as the hole, an empty
    // buffer receives "<a>\n<b></b>\n</a>\n" and *at is 4 + 3 = 7.
    DLNA_REQUIRE(element && hole && !hole->children.head && is_valid_value(hole->value) && out && at);
    uint32_t start = out->len;
    print_hole h{hole, UINT32_MAX};
    // A hole outside the subtree lets the print succeed but leaves the position at UINT32_MAX, so
    // this counts as a failure too and the text is removed.
    if (print_tree(element, out, &h) && h.at != UINT32_MAX) {
        *at = h.at;
        return 0;
    }
    sbuf_delete(out, start, UINT32_MAX);
    return -1;
}

char* sXML_PrintDocument(const sXML* element) {
    sbuf out;
    sbuf_init(&out);
    if (sXML_PrintDocumentStr(element, &out) != 0) {
        sbuf_free_buffer(&out);
        return nullptr;
    }
    return sbuf_detach(&out);
}

// The copy has what survives a print and a parse: values lose white space at their ends, and a
// value flagged SXML_VALUE_ESCAPED comes back unescaped and without the flag. An element with both
// children and text makes the copy fail.
sXML* sXML_Copy(const sXML* element) {
    sbuf out;
    sbuf_init(&out);
    sXML* copy = nullptr;
    if (sXML_PrintDocumentStr(element, &out) == 0 && sXML_ParseBuffer(out.buf, out.len, &copy) != SXML_OK &&
        copy) {
        // A copy cut short by lack of memory is discarded, so the caller gets a complete tree or
        // null.
        sXML_Free(copy);
        copy = nullptr;
    }
    sbuf_free_buffer(&out);
    return copy;
}

int is_valid_value(const char* text) {
    if (!text) return 0;
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from reaching dlna_isspace as negative
    // numbers where char is signed.
    for (; *text; ++text)
        if (!dlna_isspace(static_cast<unsigned char>(*text))) return 1;
    return 0;
}
