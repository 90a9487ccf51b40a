// Memory operations of the porting layer. The dlna_memory_* operations are
// the only callers of the standard allocator; the rest of the system
// allocates through the x* operations, which carry a small kind number
// (1 to 91, it only classifies) and the calling line and file.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

// Null when the size is negative or the allocation fails.
DLNA_EXPORT void* dlna_memory_alloc(int32_t size);
// Allocates size bytes filled with zeros; null when it fails.
DLNA_EXPORT void* dlna_memory_zeroalloc(int32_t size);
DLNA_EXPORT void* dlna_memory_realloc(void* pointer, int32_t size);
DLNA_EXPORT void dlna_memory_free(void* pointer);

DLNA_EXPORT void* dlna_memset(void* dest, int value, uint32_t length);
DLNA_EXPORT void* dlna_memcpy(void* dest, const void* source, uint32_t length);
DLNA_EXPORT void* dlna_memmove(void* dest, const void* source, uint32_t length);
DLNA_EXPORT int dlna_memcmp(const void* a, const void* b, uint32_t length);

// Test seam for the out-of-memory paths: after n more allocations succeed,
// every allocation fails, until called again with a negative n (the default).
// Tests reach it through the static layers; the shipped library hides it.
DLNA_EXTERN_C void dlna_memory_fail_after(int32_t n);

// Sizes at or above 2^31 fail (null), as the allocator takes signed sizes.
DLNA_EXPORT void* xmalloc(int kind, uint32_t size, int line, const char* file);
// One size in bytes, zero filled.
DLNA_EXPORT void* xcalloc(int kind, uint32_t size, int line, const char* file);
DLNA_EXPORT void* xrealloc(int kind, void* pointer, uint32_t size, int line, const char* file);
// A copy of the text; a null text gives null.
DLNA_EXPORT char* xstrdup(int kind, const char* text, int line, const char* file);
DLNA_EXPORT void xfree(int kind, void* pointer);
// Hook for a report of memory in use by kind; the kinds are not recorded.
DLNA_EXPORT void xmemory_show(void);
