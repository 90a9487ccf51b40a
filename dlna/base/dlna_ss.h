// String slices: a pointer and a length over bytes that are not
// NUL-terminated (header values and tokens of HTTP messages, match subjects).
// A slice owns nothing. Its bytes are read only when len is nonzero, so an
// empty slice may have a null ptr.
#pragma once

#include <cstdint>

struct strpnt {
    const char* ptr;  // first byte
    uint32_t len;     // byte count
};

// Points the slice at the whole string; returns its length.
uint32_t strpnt_assign(strpnt* s, const char* text);
// A NUL-terminated copy (freed with xfree); null when memory is short.
char* strpnt_dup(const strpnt* s);
// 0 when the slice and the string are exactly equal; otherwise the first
// byte difference, or -1 when the string is longer than the slice.
int strpnt_cmp(const strpnt* s, const char* text);
// The same with ASCII case folded.
int strpnt_ncasecmp(const strpnt* s, const char* text);
// 1 when text occurs inside the slice (an empty text always does), else 0.
int strpnt_contain(const strpnt* s, const char* text);
// 1 when the slice's bytes occur inside text, else 0.
int strpnt_contain2(const char* text, const strpnt* s);
// 1 when text begins with the slice's bytes, ASCII case folded, else 0.
int strpnt_derived(const strpnt* s, const char* text);
// Offset of the first occurrence of needle in haystack, else -1.
int32_t strpnt_search(const strpnt* haystack, const strpnt* needle);
