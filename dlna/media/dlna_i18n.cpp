/*
 * Turns tag text into UTF-8 on top of the platform converter. The dlna* conversions write into a
 * buffer the caller gives, or report the size needed when it is null; the two *_dup calls use that
 * to measure, allocate and convert in turn, and hand the new string to the caller. Lengths are
 * unsigned here but signed in the converter, so they are clamped on the way down.
 */
#include "dlna/media/dlna_i18n.h"

#include <climits>

#include "dlna/media/info_media.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// A plain cast of 3000000000 would come out negative; this gives 2147483647 instead.
int32_t clamp_len(uint32_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }

}  // namespace

int dlnaIsLittleByBOM(const char* text) {
    DLNA_REQUIRE(text);
    // Without the casts, 0xFF reads as -1 where char is signed and would not match.
    return static_cast<uint8_t>(text[0]) == 0xFF && static_cast<uint8_t>(text[1]) == 0xFE ? 1 : 0;
}

uint32_t dlnaGetUtf16ByteLen(const char* text) {
    DLNA_REQUIRE(text);
    // Steps by whole units, so the zero high byte of Latin text does not end it: 41 00 42 00 00 00
    // gives 4.
    uint32_t n = 0;
    while (text[n] != 0 || text[n + 1] != 0) n += 2;
    return n;
}

int dlnaConvertToUTF8(const char* text, uint32_t length, int charset, char* out, uint32_t out_size) {
    DLNA_REQUIRE(text);
    return dlnaConvertToUTF8Peer(text, clamp_len(length), charset, out, out ? clamp_len(out_size) : 0);
}

int dlnaUTF16LEToUTF8(const char* text, uint32_t length, char* out, uint32_t out_size) {
    return dlnaConvertToUTF8(text, length, DLNA_CHARSET_UTF16LE, out, out_size);
}

int dlnaGuessConvertToUTF8(const char* text, uint32_t length, char* out, uint32_t out_size) {
    DLNA_REQUIRE(text);
    return dlnaGuessConvertToUTF8Peer(text, clamp_len(length), 0, out, out ? clamp_len(out_size) : 0);
}

namespace {

// A new copy of what convert(out, size) writes, measured first by convert(null, 0).
template <class Convert>
char* converted_dup(Convert convert) {
    int needed = convert(nullptr, 0);
    if (needed <= 0) return nullptr;
    // The spare byte leaves room for a NUL even if the measured size does not count it.
    auto size = static_cast<uint32_t>(needed) + 1;
    char* out = static_cast<char*>(xmalloc(MEM_MEDIA_INFO, size, __LINE__, __FILE__));
    if (!out) return nullptr;
    if (convert(out, size) < 1) {
        xfree(MEM_MEDIA_INFO, out);
        return nullptr;
    }
    return out;
}

}  // namespace

char* dlna_i18n_utf8_dup(const char* text, uint32_t length, int charset) {
    DLNA_REQUIRE(text);
    return converted_dup([&](char* out, uint32_t size) {
        return charset == 0 ? dlnaGuessConvertToUTF8(text, length, out, size)
                            : dlnaConvertToUTF8(text, length, charset, out, size);
    });
}

char* dlna_i18n_eight_bit_dup(const char* text, uint32_t length, const char* charset) {
    DLNA_REQUIRE(text);
    return converted_dup([&](char* out, uint32_t size) {
        return dlnaEightBitToUTF8Peer(text, clamp_len(length), charset, out, out ? clamp_len(size) : 0);
    });
}
