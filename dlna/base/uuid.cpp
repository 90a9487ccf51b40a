/*
 * Makes version 1 UUID records from the clock and random numbers, prints them, reads printed text
 * back, and computes the MD5 digest that supplies a node. uuid_generate fills the raw part of a
 * record first (time words, clock_seq, node), and uuid_format_v1 then derives the printed fields
 * from it; uuid_generate_by_string goes the opposite way. The MD5 functions share a context owned
 * by the caller and must run in the order Init, Updates, Final.
 */
#include "dlna/base/uuid.h"

#include <cstring>

#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"
#include "peer/time_peer.h"

namespace {

// 1582-10-15 to 1970-01-01 in 100-nanosecond units, as two words. The words
// are offset separately and the seconds are not scaled: the stamp only has to
// change, no reader decodes it.
constexpr uint32_t EPOCH_HI = 0x01B21DD2;
constexpr uint32_t EPOCH_LO = 0x13814000;

// Hashing spreads the two 32-bit seeds over the digest, of which the first six bytes become the
// node. The 0x80 bit is set after hashing, so it holds whatever the digest was.
void uuid_node_id_generate(uint8_t node[6]) {
    uint32_t seed[2] = {dlna_time_currenttime(nullptr), static_cast<uint32_t>(dlna_random())};
    dlna_MD5_CTX ctx;
    dlna_MD5Init(&ctx);
    dlna_MD5Update(&ctx, seed, sizeof seed);
    uint8_t digest[16];
    dlna_MD5Final(digest, &ctx);
    digest[0] |= 0x80;
    std::memcpy(node, digest, 6);
}

void uuid_timeval_set(uuid* u) {
    dlna_timeval now{};
    dlna_timeval_get(&now);
    u->time_hi = now.sec + EPOCH_HI;
    // With usec below 1000000 the product is at most 9999990, so adding EPOCH_LO cannot overflow
    // 32 bits and no carry into time_hi is needed.
    u->time_lo = now.usec * 10 + EPOCH_LO;
}

// Needs time_hi, time_lo and clock_seq set beforehand. A time_hi of 0x67123456 gives time_mid
// 0x3456 and time_hi_and_version 0x1712: the top four bits of the stamp give way to the version. A
// clock_seq ending in 0xFFCD gives the bytes 0xBF and 0xCD, since the top two bits hold the
// variant.
void uuid_format_v1(uuid* u) {
    u->time_low = u->time_lo;
    u->time_mid = static_cast<uint16_t>(u->time_hi & 0xFFFF);
    u->time_hi_and_version = static_cast<uint16_t>(((u->time_hi >> 16) & 0x0FFF) + 0x1000);
    u->clock_seq_low = static_cast<uint8_t>(u->clock_seq & 0xFF);
    u->clock_seq_hi_and_reserved = static_cast<uint8_t>(((u->clock_seq >> 8) & 0x3F) | 0x80);
}

// The words are copied in host byte order. That is enough here because the result is only compared
// for equality with another stamp made the same way.
void stamp_bytes(const uuid* u, uint8_t out[8]) {
    std::memcpy(out, &u->time_hi, 4);
    std::memcpy(out + 4, &u->time_lo, 4);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uuid* uuid_alloc(void) {
    auto* u = static_cast<uuid*>(xcalloc(MEM_UUID, sizeof(uuid), __LINE__, __FILE__));
    if (u != nullptr) uuid_generate(nullptr, u);
    return u;
}

// The previous record must be a different one, because u is cleared before the previous node and
// stamp are read.
void uuid_generate(const uuid* previous, uuid* u) {
    DLNA_REQUIRE(u != nullptr && u != previous);
    std::memset(u, 0, sizeof *u);
    uuid_timeval_set(u);
    // Two UUIDs made within one clock tick share their time fields; in the text it is this fresh
    // random value that tells them apart.
    u->clock_seq = static_cast<uint32_t>(dlna_random());
    if (previous == nullptr) {
        uuid_node_id_generate(u->node);
    } else {
        std::memcpy(u->node, previous->node, sizeof u->node);
        stamp_bytes(previous, u->last_time);
        uint8_t now[8];
        stamp_bytes(u, now);
        if (std::memcmp(now, u->last_time, sizeof now) == 0) u->sequence = previous->sequence + 1;
    }
    uuid_format_v1(u);
}

int uuid_unpack(const uuid* u, char* text) {
    DLNA_REQUIRE(u != nullptr && text != nullptr);
    return dlna_snprintf(text, UUID_TEXT_LEN + 1,
                         "%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", u->time_low,
                         u->time_mid, u->time_hi_and_version, u->clock_seq_hi_and_reserved, u->clock_seq_low,
                         u->node[0], u->node[1], u->node[2], u->node[3], u->node[4], u->node[5]);
}

void uuid_free(uuid* u) { xfree(MEM_UUID, u); }

// The text is decoded into a local array and u is written only after the last check, which is what
// keeps u unchanged on failure.
int uuid_generate_by_string(const char* text, uuid* u) {
    DLNA_REQUIRE(text != nullptr && u != nullptr);
    // The 16 bytes in text order: time_low, time_mid, time_hi_and_version,
    // clock_seq_hi_and_reserved, clock_seq_low, node.
    uint8_t b[16];
    int n = 0;
    for (int i = 0; i < UUID_TEXT_LEN; i += 2) {
        // The hyphen is stepped over inside the loop, so pairs after it start at odd or even
        // positions alike: after index 8 the next pairs are 9-10 and 11-12, then the hyphen at 13.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return -1;
            ++i;
        }
        int hi = hex_value(text[i]);
        // The second digit is read only when the first was valid, so a text that ends early is not
        // read past its NUL.
        int lo = hi < 0 ? -1 : hex_value(text[i + 1]);
        if (lo < 0) return -1;
        b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (text[UUID_TEXT_LEN] != '\0') return -1;
    std::memset(u, 0, sizeof *u);
    u->time_low = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | b[2] << 8 | b[3];
    u->time_mid = static_cast<uint16_t>(b[4] << 8 | b[5]);
    u->time_hi_and_version = static_cast<uint16_t>(b[6] << 8 | b[7]);
    u->clock_seq_hi_and_reserved = b[8];
    u->clock_seq_low = b[9];
    std::memcpy(u->node, b + 10, 6);
    u->time_lo = u->time_low;
    // The raw words are rebuilt from the printed ones. The version digit is masked off, so the top
    // four bits of time_hi come back as zero; last_time and sequence stay zero too.
    u->time_hi = static_cast<uint32_t>(u->time_hi_and_version & 0x0FFF) << 16 | u->time_mid;
    u->clock_seq = static_cast<uint32_t>(u->clock_seq_hi_and_reserved & 0x3F) << 8 | u->clock_seq_low;
    return 0;
}

// MD5 as RFC 1321 gives it.
namespace {

constexpr uint32_t MD5_SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// One row per round; within a round the four amounts repeat with i % 4.
constexpr int MD5_SHIFTS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31: with 0 the right shift would be by 32 bits, which is undefined.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5_transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    // Words are assembled low byte first by shifts, so the digest does not depend on the byte
    // order of the host.
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round visits the sixteen words in another order: here i = 16 takes word 1,
                // i = 17 word 6.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        uint32_t next = b + rotl(a + f + MD5_SINES[i] + x[k], MD5_SHIFTS[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void dlna_MD5Init(dlna_MD5_CTX* context) {
    DLNA_REQUIRE(context != nullptr);
    *context = dlna_MD5_CTX{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, {0, 0}, {}};
}

void dlna_MD5Update(dlna_MD5_CTX* context, const void* bytes, uint32_t length) {
    DLNA_REQUIRE(context != nullptr && (bytes != nullptr || length == 0));
    const auto* in = static_cast<const uint8_t*>(bytes);
    // Bytes waiting in the buffer, taken from the old bit count; it must be read before count is
    // advanced.
    uint32_t used = (context->count[0] >> 3) & 0x3F;
    uint64_t bits = (uint64_t{context->count[1]} << 32 | context->count[0]) + (uint64_t{length} << 3);
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);
    uint32_t i = 0;
    // The buffer is filled up and hashed first, then whole blocks straight from the input. With 60
    // bytes waiting and 10 new ones, 4 complete the block and 6 start the next.
    if (used + length >= 64) {
        i = 64 - used;
        std::memcpy(context->buffer + used, in, i);
        md5_transform(context->state, context->buffer);
        for (; i + 64 <= length; i += 64) md5_transform(context->state, in + i);
        used = 0;
    }
    if (length > i) std::memcpy(context->buffer + used, in + i, length - i);
}

void dlna_MD5Final(uint8_t digest[16], dlna_MD5_CTX* context) {
    DLNA_REQUIRE(digest != nullptr && context != nullptr);
    uint8_t bits[8];
    // The length is saved before padding, because the padding Update advances count as well.
    for (int i = 0; i < 8; ++i) bits[i] = static_cast<uint8_t>(context->count[i / 4] >> (8 * (i % 4)));
    static constexpr uint8_t PADDING[64] = {0x80};
    uint32_t used = (context->count[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes: 3 used bytes get 53 more,
    // 56 used bytes get 64. At least one byte is added, so the 0x80 mark is present.
    dlna_MD5Update(context, PADDING, used < 56 ? 56 - used : 120 - used);
    dlna_MD5Update(context, bits, 8);
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(context->state[i / 4] >> (8 * (i % 4)));
    // The context is wiped, so it needs dlna_MD5Init before another use.
    std::memset(context, 0, sizeof *context);
}
