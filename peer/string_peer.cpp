/*
 * Most functions here forward straight to the C library with lengths narrowed to 32 bits, and pass
 * their pointers on without a null check. The rest are written out: the two case-insensitive
 * comparisons share one loop over folded bytes, and the tokenizer finds its bounds with the two
 * span functions and keeps its position in the caller's pointer, so separate texts can be
 * tokenized side by side.
 */
#include "peer/string_peer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peer/log_peer.h"

uint32_t dlna_strlen(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }
int dlna_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int dlna_strncmp(const char* a, const char* b, uint32_t n) { return std::strncmp(a, b, n); }
char* dlna_strcpy(char* dest, const char* src) { return std::strcpy(dest, src); }
// As with strncpy, the result has no closing NUL when src holds n or more bytes; a shorter src is
// padded with NULs up to n.
char* dlna_strncpy(char* dest, const char* src, uint32_t n) { return std::strncpy(dest, src, n); }
char* dlna_strcat(char* dest, const char* src) { return std::strcat(dest, src); }
char* dlna_strstr(const char* haystack, const char* needle) {
    return const_cast<char*>(std::strstr(haystack, needle));
}
char* dlna_strchr(const char* s, int c) { return const_cast<char*>(std::strchr(s, c)); }
char* dlna_strrchr(const char* s, int c) { return const_cast<char*>(std::strrchr(s, c)); }
uint32_t dlna_strspn(const char* s, const char* accept) {
    return static_cast<uint32_t>(std::strspn(s, accept));
}
char* dlna_strdup(const char* s) { return ::strdup(s); }
int dlna_atoi(const char* s) { return std::atoi(s); }
unsigned long dlna_strtoul(const char* s, char** end, int base) { return std::strtoul(s, end, base); }
long long dlna_strtoll(const char* s, char** end, int base) { return std::strtoll(s, end, base); }

namespace {

// The signed result fixes the order on platforms whose plain char is unsigned: byte 0xC3 counts as
// -61 and sorts before the ASCII letters.
signed char fold(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return static_cast<signed char>(c);
}

int compare_nocase(const char* a, const char* b, bool bounded, uint32_t n) {
    // Tested ahead of the null checks, so with a limit of 0 a null string equals a non-null one.
    if (bounded && n == 0) return 0;
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    for (;; ++a, ++b) {
        signed char ca = fold(*a);
        signed char cb = fold(*b);
        if (ca > cb) return 1;
        if (ca < cb) return -1;
        // Counted down after the bytes proved equal: "abX" and "abY" with n = 2 return 0 here at
        // the second byte.
        if (bounded && --n == 0) return 0;
        if (ca == 0) return 0;
    }
}

}  // namespace

int dlna_strcmp_nocase(const char* a, const char* b) { return compare_nocase(a, b, false, 0); }
int dlna_strncmp_nocase(const char* a, const char* b, uint32_t n) { return compare_nocase(a, b, true, n); }

uint32_t dlna_strcspn(const char* s, const char* reject) {
    if (s == nullptr || reject == nullptr) return 0;
    bool stop[256] = {};
    // NUL is a stop byte too, which ends the scan at the end of s. Both loops index by unsigned
    // byte, as a negative char would fall before the table.
    stop[0] = true;
    for (const unsigned char* r = reinterpret_cast<const unsigned char*>(reject); *r; ++r) stop[*r] = true;
    uint32_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); !stop[*p]; ++p) ++n;
    return n;
}

char* dlna_strtok(char* text, const char* delimiters, char** next, uint32_t* length) {
    if (text == nullptr || delimiters == nullptr || next == nullptr) return nullptr;
    text += dlna_strspn(text, delimiters);
    if (*text == '\0') {
        *next = nullptr;
        return nullptr;
    }
    uint32_t n = dlna_strcspn(text, delimiters);
    *next = text + n;
    // With a length pointer *next stays on the delimiter, and the next call's leading skip passes
    // it. Without one, "a,b" becomes "a" and *next points at "b"; a last token leaves *next on the
    // text's own NUL.
    if (length != nullptr) {
        *length = n;
    } else if (text[n] != '\0') {
        text[n] = '\0';
        ++*next;
    }
    return text;
}

char* dlna_strreplace(const char* src, const char* from, const char* to, char* dest) {
    DLNA_REQUIRE(src != nullptr && from != nullptr && to != nullptr && dest != nullptr);
    size_t from_len = std::strlen(from);
    // An empty from would match without ever moving src on, so it is treated as not found.
    const char* hit = from_len == 0 ? nullptr : std::strstr(src, from);
    if (hit == nullptr) return std::strcpy(dest, src);
    // dest must already hold a terminated string, possibly empty, because output starts at its
    // NUL.
    char* out = dest + std::strlen(dest);
    size_t to_len = std::strlen(to);
    for (; hit != nullptr; hit = std::strstr(src, from)) {
        size_t before = static_cast<size_t>(hit - src);
        std::memcpy(out, src, before);
        std::memcpy(out + before, to, to_len);
        out += before + to_len;
        // Continuing behind the match keeps inserted text out of the search: "a-b" with "-"
        // replaced by "--" ends as "a--b".
        src = hit + from_len;
    }
    std::strcpy(out, src);
    return dest;
}

int dlna_snprintf(char* buffer, int32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A negative size would turn into a huge size_t; as 0 it makes vsnprintf write nothing and
    // just return the length.
    int n = std::vsnprintf(buffer, size > 0 ? static_cast<size_t>(size) : 0, format, args);
    va_end(args);
    return n;
}

int dlna_sscanf(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsscanf(text, format, args);
    va_end(args);
    return n;
}
