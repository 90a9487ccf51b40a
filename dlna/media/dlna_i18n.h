// Text conversion to UTF-8 for the tag readers, on the platform's converter.
#pragma once

#include <cstdint>

#include "peer/charset_peer.h"

// 1 when the text starts with the little-endian mark FF FE, else 0.
int dlnaIsLittleByBOM(const char* text);
// Bytes up to the first 16-bit zero unit.
uint32_t dlnaGetUtf16ByteLen(const char* text);
// Converts length bytes of text to UTF-8 into out (out_size bytes, NUL
// included); with a null out, the bytes needed. Negative on failure.
int dlnaConvertToUTF8(const char* text, uint32_t length, int charset, char* out, uint32_t out_size);
int dlnaUTF16LEToUTF8(const char* text, uint32_t length, char* out, uint32_t out_size);
// The same for 8-bit text whose character set the platform guesses.
int dlnaGuessConvertToUTF8(const char* text, uint32_t length, char* out, uint32_t out_size);
// New NUL-terminated UTF-8 copy (xfree with MEM_MEDIA_INFO) through the two
// calls above (charset 0: guessed 8-bit); null when the conversion fails or
// gives nothing.
char* dlna_i18n_utf8_dup(const char* text, uint32_t length, int charset);
// The same for 8-bit text in a named character set (null: the guess).
char* dlna_i18n_eight_bit_dup(const char* text, uint32_t length, const char* charset);
