/*
 * Tests 64-bit arithmetic on records of two 32-bit words, high word first. Most tests build
 * operands from native integers, run an operation and turn the result back for comparison with
 * native arithmetic or a written-out value. The values sit on the edges: carries between words,
 * wrap-around at both ends, and the largest number that fits a type or text buffer. Violated
 * preconditions come last, in death tests, since they end the process.
 */
#include "dlna/base/dlna_int64.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint64_t all_ones = ~uint64_t{0};

TEST(Int64, WordsAreHighFirst) {
    dlna_uint64 v = {1, 2};
    // 1 * 2^32 + 2; swapped words would give 0x200000001.
    EXPECT_EQ(dlna_uint64_value(v), 0x100000002ull);
    dlna_sint64 s;
    // Widening a negative number must fill the high word with ones, as the next two checks show.
    dlna_sint32_to_64(&s, -2);
    EXPECT_EQ(s.hi, 0xFFFFFFFFu);
    EXPECT_EQ(s.lo, 0xFFFFFFFEu);
    dlna_sint32_to_64(&s, 7);
    EXPECT_EQ(s.hi, 0u);
    dlna_uint32_to_64(&v, 0xFFFFFFFFu);
    EXPECT_EQ(v.hi, 0u);
    EXPECT_EQ(v.lo, 0xFFFFFFFFu);
}

TEST(Int64, AddAndSubCarryBetweenWords) {
    struct row {
        uint64_t a, b, sum, diff;
    };
    // The first row carries out of the low word, the second borrows through both words and wraps
    // to all ones, and the third borrows from the high word alone. The fourth sum wraps to 0.
    const row rows[] = {
        {0xFFFFFFFFull, 1, 0x100000000ull, 0xFFFFFFFEull},   {0, 1, 1, all_ones},
        {0x100000000ull, 1, 0x100000001ull, 0xFFFFFFFFull},  {all_ones, 1, 0, all_ones - 1},
        {0x123456789ull, 0x123456789ull, 0x2468ACF12ull, 0},
    };
    for (const row& r : rows) {
        dlna_uint64 a = dlna_uint64_make(r.a), b = dlna_uint64_make(r.b), out;
        dlna_uint64_add(&out, &a, &b);
        EXPECT_EQ(dlna_uint64_value(out), r.sum) << r.a << "+" << r.b;
        dlna_uint64_sub(&out, &a, &b);
        EXPECT_EQ(dlna_uint64_value(out), r.diff) << r.a << "-" << r.b;
        // Runs last in the loop because it overwrites a, which the subtraction above still needs.
        dlna_uint64_add(&a, &a, &b);  // result may be an operand
        EXPECT_EQ(dlna_uint64_value(a), r.sum);
    }
}

TEST(Int64, SignedArithmeticAndComparison) {
    dlna_sint64 a = dlna_sint64_make(-5), b = dlna_sint64_make(0x100000000ll), out;
    dlna_sint64_add(&out, &a, &b);
    // The low words add to 0xFFFFFFFB without a carry, and the high words 0xFFFFFFFF + 1 wrap to
    // 0.
    EXPECT_EQ(dlna_sint64_value(out), 0xFFFFFFFBll);
    dlna_sint64_sub(&out, &a, &b);
    EXPECT_EQ(dlna_sint64_value(out), -0x100000005ll);
    dlna_sint64_neg(&out, &a);
    EXPECT_EQ(dlna_sint64_value(out), 5);
    dlna_sint64 min = dlna_sint64_make(INT64_MIN);
    dlna_sint64_neg(&out, &min);  // wraps to itself
    EXPECT_EQ(dlna_sint64_value(out), INT64_MIN);

    EXPECT_EQ(dlna_sint64_sgn(&a), -1);
    EXPECT_EQ(dlna_sint64_sgn(&b), 1);
    dlna_sint64 zero = {0, 0};
    EXPECT_EQ(dlna_sint64_sgn(&zero), 0);
    EXPECT_EQ(dlna_sint64_cmp(&a, &b), -1);
    EXPECT_EQ(dlna_sint64_cmp(&b, &a), 1);
    EXPECT_EQ(dlna_sint64_cmp(&a, &a), 0);

    // Unsigned comparison reads the same bits as a large value.
    dlna_uint64 ua = {a.hi, a.lo}, ub = {b.hi, b.lo};
    // -5 has the high word 0xFFFFFFFF, so read as unsigned it exceeds 2^32, the reverse of the
    // signed result.
    EXPECT_EQ(dlna_uint64_cmp(&ua, &ub), 1);
    dlna_uint64 lo_big = {0, 0xFFFFFFFFu}, hi_small = {1, 0};
    // The high word decides first: 0xFFFFFFFF in the low word still loses to 1 in the high word.
    EXPECT_EQ(dlna_uint64_cmp(&lo_big, &hi_small), -1);
    EXPECT_EQ(dlna_uint64_cmp(&hi_small, &hi_small), 0);

    int32_t narrow;
    // The lowest value that still fits 32 bits, so narrowing must accept it.
    dlna_sint64 v = dlna_sint64_make(INT32_MIN);
    dlna_sint64_to_32(&narrow, &v);
    EXPECT_EQ(narrow, INT32_MIN);
    uint32_t unarrow;
    dlna_uint64 u = {0, 77};
    dlna_uint64_to_32(&unarrow, &u);
    EXPECT_EQ(unarrow, 77u);
}

TEST(Int64, MulDivMod) {
    dlna_uint64 a = dlna_uint64_make(0x123456789ull), out;
    dlna_uint64_mul(&out, &a, 1000);
    EXPECT_EQ(dlna_uint64_value(out), 0x123456789ull * 1000);
    // The result is also the operand here, so division must work in place.
    dlna_uint64_div(&out, &out, 7);
    EXPECT_EQ(dlna_uint64_value(out), 0x123456789ull * 1000 / 7);
    EXPECT_EQ(dlna_uint64_mod(&a, 10), 0x123456789ull % 10);
    dlna_uint64 max = dlna_uint64_make(all_ones);
    // The largest product that fits; it must not be taken for an overflow.
    dlna_uint64_mul(&out, &max, 1);
    EXPECT_EQ(dlna_uint64_value(out), all_ones);
}

TEST(Int64, ToText) {
    struct row {
        uint64_t v;
        uint32_t size;
        int result;
        const char* text;
    };
    // The size counts the closing NUL: 1234567890123 has 13 digits and needs 14 bytes, and the
    // largest value has 20 digits and needs 21.
    const row rows[] = {
        {0, 2, 0, "0"},
        {0, 1, -1, nullptr},
        {1234567890123ull, 14, 0, "1234567890123"},
        {1234567890123ull, 13, -1, nullptr},
        {all_ones, 21, 0, "18446744073709551615"},
        {all_ones, 20, -1, nullptr},
    };
    for (const row& r : rows) {
        char text[32];
        // The filler shows whether a refused conversion touched the buffer.
        std::memset(text, '#', sizeof text);
        dlna_uint64 v = dlna_uint64_make(r.v);
        EXPECT_EQ(dlna_uint64_to_str(text, r.size, &v), r.result) << r.v << " in " << r.size;
        if (r.text)
            EXPECT_STREQ(text, r.text);
        else
            EXPECT_EQ(text[0], '#');  // nothing written
    }
}

TEST(Int64, FromText) {
    struct row {
        const char* text;
        uint32_t length;
        int result;
        uint64_t v;  // when result is 0
    };
    // Empty text reads as 0. Signs, spaces, prefixes and trailing letters are refused.
    // 18446744073709551616 is one above the largest value, so the overflow must be caught at the
    // last digit.
    const row rows[] = {
        {"", 0, 0, 0},
        {"0", 1, 0, 0},
        {"42", 2, 0, 42},
        {"42x", 3, -1, 0},
        {"4294967296", 10, 0, 0x100000000ull},
        {"18446744073709551615", 20, 0, all_ones},
        {"18446744073709551616", 20, -1, 0},
        {"99999999999999999999", 20, -1, 0},
        {"+1", 2, -1, 0},
        {" 1", 2, -1, 0},
        {"0x10", 4, -1, 0},
        {"123456", 3, 0, 123},  // exactly length bytes
    };
    for (const row& r : rows) {
        // A recognisable start value, so that a failed parse which still writes its output is
        // noticed.
        dlna_uint64 v = {0xDEAD, 0xBEEF};
        EXPECT_EQ(dlna_str_to_uint64(&v, r.text, r.length), r.result) << r.text;
        if (r.result == 0)
            EXPECT_EQ(dlna_uint64_value(v), r.v) << r.text;
        else
            EXPECT_TRUE(v.hi == 0xDEAD && v.lo == 0xBEEF) << r.text;  // left unchanged
    }
}

// EXPECT_DEATH runs its statement in a child process, so one test can check several fatal calls;
// the text is a pattern searched for in the child's error output.
TEST(Int64DeathTest, OutOfRangeIsAPreconditionViolation) {
    // 2^32, the smallest value that no longer fits an unsigned 32-bit result.
    dlna_uint64 big = {1, 0}, out;
    uint32_t narrow;
    EXPECT_DEATH(dlna_uint64_to_32(&narrow, &big), "Stop at dlna/base/dlna_int64 api=dlna_uint64_to_32");
    dlna_uint64 max = dlna_uint64_make(all_ones);
    EXPECT_DEATH(dlna_uint64_mul(&out, &max, 2), "api=dlna_uint64_mul");
    EXPECT_DEATH(dlna_uint64_div(&out, &max, 0), "api=dlna_uint64_div");
    int32_t snarrow;
    // 2^31, one above the largest signed 32-bit value.
    dlna_sint64 s = dlna_sint64_make(int64_t{INT32_MAX} + 1);
    EXPECT_DEATH(dlna_sint64_to_32(&snarrow, &s), "api=dlna_sint64_to_32");
}

}  // namespace
