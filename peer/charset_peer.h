// Character-set conversion to UTF-8 for the media parsers' tag texts.
//
// Both converters read at most src_len bytes of src and stop early at a NUL
// character (a zero byte of 8-bit text, a zero 16-bit unit of UTF-16). With
// dest null or dest_size 0 they only measure: the result is the number of
// UTF-8 bytes the whole text needs, NUL not counted, so a buffer of result + 1
// bytes holds it. Otherwise they write at most dest_size - 1 bytes and a NUL
// into dest, cutting a text that does not fit before the first character
// that does not, and return the bytes written (NUL not counted). The result
// is -1 for an unknown character set or bad arguments. The output is always
// valid UTF-8.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

// Character sets of dlnaConvertToUTF8Peer. A byte-order mark at the start of
// the text decides the byte order and is dropped for all four.
constexpr int32_t DLNA_CHARSET_UTF16BE = 33;
constexpr int32_t DLNA_CHARSET_UTF16LE = 34;
constexpr int32_t DLNA_CHARSET_UTF16BE_BOM = 35;  // big-endian text whose mark the caller skipped
constexpr int32_t DLNA_CHARSET_UTF16LE_BOM = 36;  // little-endian text whose mark the caller skipped

constexpr int32_t DLNA_CHARSET_FAIL = -1;

// UTF-16 text to UTF-8; a unit that is no character (a lone surrogate)
// becomes U+FFFD.
DLNA_EXPORT int32_t dlnaConvertToUTF8Peer(const void* src, int32_t src_len, int32_t charset, char* dest,
                                          int32_t dest_size);
// 8-bit text of unknown character set to UTF-8: text that is valid UTF-8 is
// kept as it is (less a leading UTF-8 mark), anything else is read as
// Windows-1252, whose five unassigned bytes are read as ISO-8859-1. The
// charset argument is unused (callers pass 0).
DLNA_EXPORT int32_t dlnaGuessConvertToUTF8Peer(const void* src, int32_t src_len, int32_t charset, char* dest,
                                               int32_t dest_size);
// 8-bit text of a named character set (an iconv name such as "CP1251") to
// UTF-8: text that is valid UTF-8 is kept as it is (less a leading UTF-8
// mark), anything else is read in that character set, a byte it does not
// define becoming U+FFFD. A null or empty name is the guess above. -1 also
// for a name the converter does not know.
DLNA_EXPORT int32_t dlnaEightBitToUTF8Peer(const void* src, int32_t src_len, const char* charset, char* dest,
                                           int32_t dest_size);
// 1 when the converter knows the name as an 8-bit character set, else 0.
DLNA_EXPORT int32_t dlnaEightBitCharsetKnownPeer(const char* charset);
