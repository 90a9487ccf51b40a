// String, formatting and scanning operations of the porting layer. Lengths,
// counts and limits are 32-bit.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

DLNA_EXPORT uint32_t dlna_strlen(const char* s);
DLNA_EXPORT int dlna_strcmp(const char* a, const char* b);
DLNA_EXPORT int dlna_strncmp(const char* a, const char* b, uint32_t n);
DLNA_EXPORT char* dlna_strcpy(char* dest, const char* src);
DLNA_EXPORT char* dlna_strncpy(char* dest, const char* src, uint32_t n);
DLNA_EXPORT char* dlna_strcat(char* dest, const char* src);
DLNA_EXPORT char* dlna_strstr(const char* haystack, const char* needle);
DLNA_EXPORT char* dlna_strchr(const char* s, int c);
DLNA_EXPORT char* dlna_strrchr(const char* s, int c);
DLNA_EXPORT uint32_t dlna_strspn(const char* s, const char* accept);
DLNA_EXPORT char* dlna_strdup(const char* s);
DLNA_EXPORT int dlna_atoi(const char* s);
DLNA_EXPORT unsigned long dlna_strtoul(const char* s, char** end, int base);
DLNA_EXPORT long long dlna_strtoll(const char* s, char** end, int base);

// Compare with the letters A to Z folded to lower case; other bytes compare as
// signed 8-bit values. -1, 0 or 1. A null string sorts before any other.
DLNA_EXPORT int dlna_strcmp_nocase(const char* a, const char* b);
// The same over at most n bytes; n = 0 compares equal.
DLNA_EXPORT int dlna_strncmp_nocase(const char* a, const char* b, uint32_t n);
// Length of the leading run of s holding no byte of reject; 0 for null input.
DLNA_EXPORT uint32_t dlna_strcspn(const char* s, const char* reject);
// Re-entrant tokenizer: returns the next token of text (null when none is
// left, and then *next is null too) and sets *next behind it. Without a length
// pointer the delimiter ending the token is overwritten with NUL and skipped;
// with one the token's length is stored and the text is left unchanged.
DLNA_EXPORT char* dlna_strtok(char* text, const char* delimiters, char** next, uint32_t* length);
// Appends src with every occurrence of from replaced by to to the text in dest
// (copies src when from does not occur). The caller sizes dest. Returns dest.
DLNA_EXPORT char* dlna_strreplace(const char* src, const char* from, const char* to, char* dest);

// vsnprintf: the length the complete text would have.
DLNA_EXPORT int dlna_snprintf(char* buffer, int32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// vsscanf: the number of fields assigned.
DLNA_EXPORT int dlna_sscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
