/*
 * Converts UTF-16, named 8-bit or unlabelled text to UTF-8 in a buffer of the caller's. The public
 * functions check the arguments, pick a helper and turn a failed allocation into
 * DLNA_CHARSET_FAIL. The helpers decode with iconv or pass on text that is already UTF-8, and
 * deliver() does the final copy and cut. Input that iconv refuses does not end a conversion: a
 * callback supplies the replacement and decoding goes on. Each conversion opens its own iconv
 * descriptor, so calls share no state.
 */
#include "peer/charset_peer.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";

// Owns one iconv descriptor, hence no copies: two destructors would close the same one. Check ok()
// before run(), as an unknown character set leaves no usable descriptor.
class converter {
public:
    explicit converter(const char* from) : cd_(iconv_open("UTF-8", from)) {}
    ~converter() {
        if (ok()) iconv_close(cd_);
    }
    converter(const converter&) = delete;
    converter& operator=(const converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts in, handing each sequence the decoder refuses to on_bad (which
    // appends its replacement and returns how many input bytes it stands for).
    template <class OnBad>
    void run(std::string_view in, std::string& out, OnBad on_bad) {
        char* ip = const_cast<char*>(in.data());
        size_t ileft = in.size();
        char chunk[512];
        while (ileft > 0) {
            char* op = chunk;
            size_t oleft = sizeof chunk;
            size_t rc = iconv(cd_, &ip, &ileft, &op, &oleft);
            // Saved at once, since the append may allocate and change errno.
            int err = errno;
            out.append(chunk, static_cast<size_t>(op - chunk));
            // Success means the input is used up and the loop ends. E2BIG only means chunk is
            // full, and the next round goes on from ip.
            if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
            // EILSEQ, or EINVAL for a sequence cut off at the end.
            size_t skip = std::min(on_bad(static_cast<unsigned char>(*ip), out), ileft);
            // The clamp to ileft keeps the count from wrapping when on_bad claims more than is
            // left. on_bad must return at least 1, or the same byte would come up forever.
            ip += skip;
            ileft -= skip;
            // Puts the decoder back in its initial state, so the refused sequence does not affect
            // what follows.
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
    }

private:
    iconv_t cd_;
};

// Returns the length without the terminator. With no buffer it is the full length, so the caller
// needs one byte more. In a buffer of 3, "a" and C3 A9 would be cut at A9, a continuation byte; n
// steps back to 1 and only "a" is copied.
int32_t deliver(std::string_view text, char* dest, int32_t dest_size) {
    if (text.size() >= static_cast<size_t>(INT32_MAX)) return DLNA_CHARSET_FAIL;
    if (dest == nullptr || dest_size <= 0) return static_cast<int32_t>(text.size());
    size_t n = std::min(text.size(), static_cast<size_t>(dest_size) - 1);
    // Cut before a character that does not fit whole.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
    return static_cast<int32_t>(n);
}

// Strict check that decides whether text is taken as UTF-8 at all. C0, C1 and F5 upwards are
// refused as first bytes, since they could only begin overlong forms or values that are too large.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 0xE9.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF.
        static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least holds the smallest value that needs len bytes, so E0 81 81, a three-byte form of
        // 0x41, fails here.
        if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

// Only for bytes from 0x80 up, as an ASCII byte would come out overlong. 0x81 becomes C2 81.
void append_latin1(unsigned char byte, std::string& out) {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

// Reads up to the first zero unit or the end of the input. A byte order mark overrides big_endian
// and is dropped.
int32_t utf16_to_utf8(const unsigned char* src, size_t len, bool big_endian, char* dest, int32_t dest_size) {
    len &= ~static_cast<size_t>(1);  // a trailing odd byte is no unit
    // Steps by whole units, so the adjoining zeros in 41 00 00 42 are not taken for the end.
    for (size_t i = 0; i < len; i += 2) {
        if (src[i] == 0 && src[i + 1] == 0) {
            len = i;
            break;
        }
    }
    if (len >= 2 && ((src[0] == 0xFE && src[1] == 0xFF) || (src[0] == 0xFF && src[1] == 0xFE))) {
        big_endian = src[0] == 0xFE;
        src += 2;
        len -= 2;
    }
    converter cv(big_endian ? "UTF-16BE" : "UTF-16LE");
    if (!cv.ok()) return DLNA_CHARSET_FAIL;
    std::string out;
    // One unit is given up for each U+FFFD, so the text after a lone surrogate survives:
    // big-endian D8 00 00 41 gives U+FFFD and "A".
    cv.run(std::string_view(reinterpret_cast<const char*>(src), len), out, [](unsigned char, std::string& o) {
        o.append(REPLACEMENT);
        return size_t{2};
    });
    return deliver(out, dest, dest_size);
}

// UTF-8 is tried first because accented text in an 8-bit set seldom passes the strict check. E9 74
// fails, as E9 announces three bytes, and is read as Windows-1252.
int32_t guess_to_utf8(const unsigned char* src, size_t len, char* dest, int32_t dest_size) {
    std::string_view text(reinterpret_cast<const char*>(src),
                          strnlen(reinterpret_cast<const char*>(src), len));
    if (valid_utf8(text)) {
        if (text.starts_with(UTF8_MARK)) text.remove_prefix(UTF8_MARK.size());
        return deliver(text, dest, dest_size);
    }
    converter cv("WINDOWS-1252");
    if (!cv.ok()) return DLNA_CHARSET_FAIL;
    std::string out;
    // Bytes that Windows-1252 leaves undefined become the control character of the same number, so
    // no byte is lost.
    cv.run(text, out, [](unsigned char byte, std::string& o) {
        append_latin1(byte, o);
        return size_t{1};
    });
    return deliver(out, dest, dest_size);
}

// Valid UTF-8 wins over the named character set, and guess_to_utf8() then also drops its mark. An
// unknown name therefore fails only for text that is not valid UTF-8.
int32_t eight_bit_to_utf8(const unsigned char* src, size_t len, const char* charset, char* dest,
                          int32_t dest_size) {
    std::string_view text(reinterpret_cast<const char*>(src),
                          strnlen(reinterpret_cast<const char*>(src), len));
    if (valid_utf8(text)) return guess_to_utf8(src, len, dest, dest_size);
    converter cv(charset);
    if (!cv.ok()) return DLNA_CHARSET_FAIL;
    std::string out;
    cv.run(text, out, [](unsigned char, std::string& o) {
        o.append(REPLACEMENT);
        return size_t{1};
    });
    return deliver(out, dest, dest_size);
}

bool bad_args(const void* src, int32_t src_len) { return src_len < 0 || (src == nullptr && src_len > 0); }

// Gives an empty text a real address, so strnlen() and string_view do not get a null pointer.
constexpr unsigned char NOTHING[2] = {0, 0};

// The text to read: an empty text may come as a null pointer.
const unsigned char* bytes(const void* src) {
    return src != nullptr ? static_cast<const unsigned char*>(src) : NOTHING;
}

}  // namespace

int32_t dlnaConvertToUTF8Peer(const void* src, int32_t src_len, int32_t charset, char* dest,
                              int32_t dest_size) {
    if (bad_args(src, src_len)) return DLNA_CHARSET_FAIL;
    // Only the order to assume when the text has no mark; the _BOM values choose the same as the
    // plain ones.
    bool big_endian;
    switch (charset) {
        case DLNA_CHARSET_UTF16BE:
        case DLNA_CHARSET_UTF16BE_BOM:
            big_endian = true;
            break;
        case DLNA_CHARSET_UTF16LE:
        case DLNA_CHARSET_UTF16LE_BOM:
            big_endian = false;
            break;
        default:
            return DLNA_CHARSET_FAIL;
    }
    try {
        return utf16_to_utf8(bytes(src), static_cast<size_t>(src_len), big_endian, dest, dest_size);
    } catch (const std::bad_alloc&) {
        return DLNA_CHARSET_FAIL;
    }
}

// The third argument is ignored: the bytes alone decide.
int32_t dlnaGuessConvertToUTF8Peer(const void* src, int32_t src_len, int32_t, char* dest, int32_t dest_size) {
    if (bad_args(src, src_len)) return DLNA_CHARSET_FAIL;
    try {
        return guess_to_utf8(bytes(src), static_cast<size_t>(src_len), dest, dest_size);
    } catch (const std::bad_alloc&) {
        return DLNA_CHARSET_FAIL;
    }
}

int32_t dlnaEightBitToUTF8Peer(const void* src, int32_t src_len, const char* charset, char* dest,
                               int32_t dest_size) {
    if (bad_args(src, src_len)) return DLNA_CHARSET_FAIL;
    try {
        if (!charset || !charset[0])
            return guess_to_utf8(bytes(src), static_cast<size_t>(src_len), dest, dest_size);
        return eight_bit_to_utf8(bytes(src), static_cast<size_t>(src_len), charset, dest, dest_size);
    } catch (const std::bad_alloc&) {
        return DLNA_CHARSET_FAIL;
    }
}

int32_t dlnaEightBitCharsetKnownPeer(const char* charset) {
    if (!charset || !charset[0]) return 0;
    converter cv(charset);
    if (!cv.ok()) return 0;
    // An 8-bit character set keeps ASCII as it is, one byte to one byte;
    // UTF-16 or UTF-32 do not.
    std::string out;
    try {
        // The callback appends nothing, so refused bytes leave out shorter than "Az" and the
        // comparison fails. UTF-16 would read the two bytes as a single character.
        cv.run("Az", out, [](unsigned char, std::string&) { return size_t{1}; });
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return out == "Az" ? 1 : 0;
}
