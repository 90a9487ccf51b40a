// Tag texts straight from media files: whatever the bytes, the converters stay
// inside dest, terminate it, and produce valid UTF-8 that fits the measure.
#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peer/charset_peer.h"

namespace {

bool valid_utf8(const char* text, size_t len) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
    std::vector<char> out(len * 4 + 4);
    char* in = const_cast<char*>(text);
    char* op = out.data();
    size_t ileft = len;
    size_t oleft = out.size();
    bool ok = iconv(cd, &in, &ileft, &op, &oleft) != static_cast<size_t>(-1);
    iconv_close(cd);
    return ok;
}

// A named 8-bit set of the tag-charset setting, by its slot after the others.
const char* const EIGHT_BIT[] = {"CP1251", "KOI8-R", "ISO-8859-7"};
constexpr int32_t FIRST_EIGHT_BIT = 1000;

void check(int32_t charset, const uint8_t* data, size_t size, int32_t dest_size) {
    auto convert = [&](char* dest, int32_t n) {
        auto len = static_cast<int32_t>(size);
        if (charset >= FIRST_EIGHT_BIT)
            return dlnaEightBitToUTF8Peer(data, len, EIGHT_BIT[charset - FIRST_EIGHT_BIT], dest, n);
        return charset == 0 ? dlnaGuessConvertToUTF8Peer(data, len, 0, dest, n)
                            : dlnaConvertToUTF8Peer(data, len, charset, dest, n);
    };
    int32_t need = convert(nullptr, 0);
    if (need < 0) std::abort();
    std::vector<char> dest(static_cast<size_t>(dest_size));
    int32_t got = convert(dest.data(), dest_size);
    if (got < 0 || got > need || got >= dest_size || dest[static_cast<size_t>(got)] != '\0') std::abort();
    if (std::strlen(dest.data()) != static_cast<size_t>(got)) std::abort();
    if (dest_size > need && got != need) std::abort();
    if (!valid_utf8(dest.data(), static_cast<size_t>(got))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    // First byte: the character set and a small destination size.
    const int32_t charsets[] = {0,
                                DLNA_CHARSET_UTF16BE,
                                DLNA_CHARSET_UTF16LE,
                                DLNA_CHARSET_UTF16BE_BOM,
                                DLNA_CHARSET_UTF16LE_BOM,
                                FIRST_EIGHT_BIT,
                                FIRST_EIGHT_BIT + 1,
                                FIRST_EIGHT_BIT + 2};
    int32_t charset = charsets[data[0] % 8];
    int32_t small = 1 + (data[0] >> 3);
    check(charset, data + 1, size - 1, small);
    check(charset, data + 1, size - 1, static_cast<int32_t>(size) * 3 + 8);
    return 0;
}
