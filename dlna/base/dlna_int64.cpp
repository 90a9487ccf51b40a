/*
 * Does arithmetic, comparison and decimal conversion on 64-bit values held as two 32-bit words. An
 * operation joins the words into one native integer, computes there and splits the outcome again,
 * so no carry is passed between words by hand. Signed sums and negation work on the unsigned bits,
 * while signed comparison and narrowing use the native signed value. Null pointers and broken
 * preconditions are caught by DLNA_REQUIRE; only the two text functions report failure, by
 * returning -1. Results are stored after the operands have been read, which is what lets them
 * share storage.
 */
#include "dlna/base/dlna_int64.h"

#include "peer/log_peer.h"

namespace {

// Two's complement arithmetic on the unsigned bits, so no signed overflow.
uint64_t bits(const dlna_sint64& v) { return (uint64_t{v.hi} << 32) | v.lo; }
// Splits high word first: 0x100000005 becomes hi 1, lo 5.
dlna_sint64 from_bits(uint64_t v) { return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)}; }

// Compares instead of subtracting, since a 64-bit difference could overflow or lose its sign when
// cut to int.
template <class T>
int three_way(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

void dlna_uint32_to_64(dlna_uint64* result, uint32_t value) {
    DLNA_REQUIRE(result);
    *result = {0, value};
}

void dlna_sint32_to_64(dlna_sint64* result, int32_t value) {
    DLNA_REQUIRE(result);
    *result = dlna_sint64_make(value);
}

void dlna_uint64_to_32(uint32_t* result, const dlna_uint64* value) {
    DLNA_REQUIRE(result && value);
    DLNA_REQUIRE(value->hi == 0);
    *result = value->lo;
}

void dlna_sint64_to_32(int32_t* result, const dlna_sint64* value) {
    DLNA_REQUIRE(result && value);
    // The range is tested on the joined value because the high word of a fitting negative is not
    // 0: -1 has both words 0xFFFFFFFF.
    int64_t v = dlna_sint64_value(*value);
    DLNA_REQUIRE(v >= INT32_MIN && v <= INT32_MAX);
    *result = static_cast<int32_t>(v);
}

void dlna_uint64_add(dlna_uint64* result, const dlna_uint64* a, const dlna_uint64* b) {
    DLNA_REQUIRE(result && a && b);
    *result = dlna_uint64_make(dlna_uint64_value(*a) + dlna_uint64_value(*b));
}

void dlna_sint64_add(dlna_sint64* result, const dlna_sint64* a, const dlna_sint64* b) {
    DLNA_REQUIRE(result && a && b);
    *result = from_bits(bits(*a) + bits(*b));
}

void dlna_uint64_sub(dlna_uint64* result, const dlna_uint64* a, const dlna_uint64* b) {
    DLNA_REQUIRE(result && a && b);
    *result = dlna_uint64_make(dlna_uint64_value(*a) - dlna_uint64_value(*b));
}

// Inverts the bits and adds one. The smallest value, -2^63, has no positive counterpart and comes
// back unchanged.
void dlna_sint64_neg(dlna_sint64* result, const dlna_sint64* a) {
    DLNA_REQUIRE(result && a);
    *result = from_bits(~bits(*a) + 1);
}

void dlna_sint64_sub(dlna_sint64* result, const dlna_sint64* a, const dlna_sint64* b) {
    DLNA_REQUIRE(result && a && b);
    // The negated operand needs its own storage: written into result, it would destroy a whenever
    // result and a are the same object.
    dlna_sint64 minus_b;
    dlna_sint64_neg(&minus_b, b);
    dlna_sint64_add(result, a, &minus_b);
}

void dlna_uint64_mul(dlna_uint64* result, const dlna_uint64* a, uint32_t m) {
    DLNA_REQUIRE(result && a);
    uint64_t product;
    // The multiplication happens inside the check, so product is set only if DLNA_REQUIRE
    // evaluates its argument in every build.
    DLNA_REQUIRE(!__builtin_mul_overflow(dlna_uint64_value(*a), uint64_t{m}, &product));
    *result = dlna_uint64_make(product);
}

void dlna_uint64_div(dlna_uint64* result, const dlna_uint64* a, uint32_t d) {
    DLNA_REQUIRE(result && a);
    DLNA_REQUIRE(d != 0);
    *result = dlna_uint64_make(dlna_uint64_value(*a) / d);
}

uint32_t dlna_uint64_mod(const dlna_uint64* a, uint32_t d) {
    DLNA_REQUIRE(a);
    DLNA_REQUIRE(d != 0);
    // The remainder is below d, so it fits 32 bits.
    return static_cast<uint32_t>(dlna_uint64_value(*a) % d);
}

int dlna_uint64_cmp(const dlna_uint64* a, const dlna_uint64* b) {
    DLNA_REQUIRE(a && b);
    return three_way(dlna_uint64_value(*a), dlna_uint64_value(*b));
}

int dlna_sint64_sgn(const dlna_sint64* a) {
    DLNA_REQUIRE(a);
    return three_way(dlna_sint64_value(*a), int64_t{0});
}

int dlna_sint64_cmp(const dlna_sint64* a, const dlna_sint64* b) {
    DLNA_REQUIRE(a && b);
    return three_way(dlna_sint64_value(*a), dlna_sint64_value(*b));
}

int dlna_uint64_to_str(char* text, uint32_t size, const dlna_uint64* a) {
    DLNA_REQUIRE(text && a);
    char digits[20];  // 2^64 - 1 has twenty
    uint32_t n = 0;
    uint64_t v = dlna_uint64_value(*a);
    // Digits come out lowest first: 123 is stored as 3, 2, 1 and reversed below. The test at the
    // end lets 0 produce one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    // The NUL counts too: 123 needs a size of 4, and the largest value needs 21.
    if (n + 1 > size) return -1;
    for (uint32_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return 0;
}

int dlna_str_to_uint64(dlna_uint64* result, const char* text, uint32_t length) {
    DLNA_REQUIRE(result && text);
    uint64_t v = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // A byte below '0' wraps to a huge unsigned number, so the single test against 9 rejects
        // bytes on both sides of the digits.
        unsigned digit = static_cast<unsigned char>(text[i]) - '0';
        if (digit > 9) return -1;
        // For 18446744073709551616 the last step has v = 1844674407370955161; times ten still
        // fits, but adding 6 overflows. Only the local v is changed by then, so result stays
        // untouched.
        if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t{digit}, &v))
            return -1;
    }
    *result = dlna_uint64_make(v);
    return 0;
}
