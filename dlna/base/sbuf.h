// Growable byte buffer in which every message, header block and printed
// document is built. The text stays NUL-terminated after every operation that
// adds, inserts, assigns or deletes; it may itself hold NUL bytes, len is its
// length. Storage starts at 512 bytes and doubles. Readers use buf and len.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_int64.h"

struct sbuf {
    char* buf;      // storage, null until the first append or after release
    uint32_t len;   // bytes of text, NUL not counted
    uint32_t size;  // bytes owned by buf
};

// A new empty buffer without storage; null when memory is short.
sbuf* sbuf_alloc();
void sbuf_free(sbuf* b);
// Zeroes the fields of a freshly embedded buffer; releases nothing.
void sbuf_init(sbuf* b);
// Releases the storage and zeroes the fields.
void sbuf_free_buffer(sbuf* b);
// Empties the text and keeps the storage for reuse.
void sbuf_reset(sbuf* b);
// Room for n bytes of text and the terminator; 0, or -1 (buffer unchanged).
int sbuf_ensure(sbuf* b, uint32_t n);

// The appending operations return 0, or -1 with the buffer unchanged.
int sbuf_add(sbuf* b, const void* bytes, uint32_t count);
int sbuf_add_str(sbuf* b, const char* text);
int sbuf_add_char(sbuf* b, char c);
// Decimal, printf "%d".
int sbuf_add_num(sbuf* b, int32_t value);
// Decimal of the unsigned value; -1 when it has twenty digits.
int sbuf_add_num64(sbuf* b, const dlna_uint64* value);
// The text with " & ' < > written as XML entities.
int sbuf_add_escape(sbuf* b, const char* text);
// The same for count bytes of text.
int sbuf_add_escape_n(sbuf* b, const char* text, uint32_t count);
// The same, with each byte of as_refs written as a decimal character
// reference ("&#13;" for a carriage return), so that a parser gives it back
// unchanged.
int sbuf_add_escape_refs(sbuf* b, const char* text, uint32_t count, const char* as_refs);
// Formatted text, as printf.
int sbuf_printf(sbuf* b, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Inserts count bytes before position; -2 when position > len, -1 when memory
// is short.
int sbuf_insert(sbuf* b, const void* bytes, uint32_t count, uint32_t position);
// Replaces the text; null bytes release the storage (0).
int sbuf_assign(sbuf* b, const void* bytes, uint32_t count);
int sbuf_assign_str(sbuf* b, const char* text);
// Removes count bytes at position; a range past the end cuts the text there.
void sbuf_delete(sbuf* b, uint32_t position, uint32_t count);
// Hands the storage to the caller (freed with xfree) and empties the buffer.
char* sbuf_detach(sbuf* b);
// Adopts storage from xmalloc holding length bytes of text: len and size both
// become length, so the text is terminated only by the next adding operation.
void sbuf_attach(sbuf* b, char* storage, uint32_t length);
