/*
 * Compares, searches and copies byte slices that carry a length instead of a NUL. Operations on an
 * existing slice first check that it is readable, and most then turn it into a string_view, so its
 * length alone bounds the access. The exact and the case-folding comparison share one template and
 * differ only in the fold function. Only strpnt_dup allocates, and only strpnt_assign changes a
 * slice.
 */
#include "dlna/base/dlna_ss.h"

#include <cstring>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

// A slice whose bytes may be read: callers check it, so that a violation
// names the operation.
bool readable(const strpnt* s) { return s && (s->ptr || s->len == 0); }

// An empty slice becomes a default view, so its pointer, which may be null, is not passed on.
std::string_view view(const strpnt* s) {
    return s->len ? std::string_view(s->ptr, s->len) : std::string_view();
}

// The fold for exact comparison: leaves the byte as it is.
int same(int c) { return c; }

// Compares the slice with the string byte by byte through fold. The string is
// never read past its NUL: a string that ends inside the slice differs there.
template <int (*fold)(int)>
int compare(const strpnt* s, const char* text) {
    std::string_view v = view(s);
    for (size_t i = 0; i < v.size(); ++i) {
        int a = fold(static_cast<unsigned char>(v[i]));
        int b = fold(static_cast<unsigned char>(text[i]));
        if (a != b) return a - b;
        // Reached when both bytes are NUL: the string has ended while the slice still holds a NUL
        // of its own, so the slice counts as greater.
        if (text[i] == '\0') return 1;
    }
    // All bytes of the slice matched. Slice "ab" against "abc" gives -1; the reverse case, "abc"
    // against "ab", already returned 'c' - 0 = 99 in the loop.
    return text[v.size()] != '\0' ? -1 : 0;
}

}  // namespace

// The slice borrows text, which must stay alive and unmoved as long as the slice is used.
uint32_t strpnt_assign(strpnt* s, const char* text) {
    DLNA_REQUIRE(s && text);
    s->ptr = text;
    s->len = static_cast<uint32_t>(std::strlen(text));
    return s->len;
}

char* strpnt_dup(const strpnt* s) {
    DLNA_REQUIRE(readable(s));
    std::string_view v = view(s);
    auto* copy = static_cast<char*>(xmalloc(MEM_STRPNT, s->len + 1, __LINE__, __FILE__));
    if (!copy) return nullptr;
    // The view of an empty slice has a null data pointer, which memcpy must not be given.
    if (!v.empty()) std::memcpy(copy, v.data(), v.size());
    copy[v.size()] = '\0';
    return copy;
}

int strpnt_cmp(const strpnt* s, const char* text) {
    DLNA_REQUIRE(readable(s) && text);
    return compare<same>(s, text);
}

int strpnt_ncasecmp(const strpnt* s, const char* text) {
    DLNA_REQUIRE(readable(s) && text);
    return compare<dlna_tolower>(s, text);
}

int strpnt_contain(const strpnt* s, const char* text) {
    DLNA_REQUIRE(readable(s) && text);
    return view(s).find(text) != std::string_view::npos;
}

// An empty slice is found in any text, so the answer is then 1.
int strpnt_contain2(const char* text, const strpnt* s) {
    DLNA_REQUIRE(readable(s) && text);
    return std::string_view(text).find(view(s)) != std::string_view::npos;
}

// The slice is the prefix, not the text: slice "http" and text "HTTP-GET" give 1, the other way
// round gives 0. An empty slice gives 1.
int strpnt_derived(const strpnt* s, const char* text) {
    DLNA_REQUIRE(readable(s) && text);
    std::string_view v = view(s);
    for (size_t i = 0; i < v.size(); ++i) {
        if (text[i] == '\0') return 0;
        if (dlna_tolower(static_cast<unsigned char>(v[i])) !=
            dlna_tolower(static_cast<unsigned char>(text[i])))
            return 0;
    }
    return 1;
}

// An empty needle is found at offset 0.
int32_t strpnt_search(const strpnt* haystack, const strpnt* needle) {
    DLNA_REQUIRE(readable(haystack) && readable(needle));
    size_t at = view(haystack).find(view(needle));
    return at == std::string_view::npos ? -1 : static_cast<int32_t>(at);
}
