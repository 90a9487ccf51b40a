// 64-bit integers held as two 32-bit words, high word first. Every file size,
// offset, byte range and content length of the system is such a value.
// Operands go by pointer; a result pointer may be the same as an operand.
#pragma once

#include <cstdint>

struct dlna_uint64 {
    uint32_t hi;
    uint32_t lo;
};

// The same two words read as two's complement.
struct dlna_sint64 {
    uint32_t hi;
    uint32_t lo;
};

// Native views of the two words, for code inside a module.
constexpr uint64_t dlna_uint64_value(const dlna_uint64& v) { return (uint64_t{v.hi} << 32) | v.lo; }
constexpr dlna_uint64 dlna_uint64_make(uint64_t v) {
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}
constexpr int64_t dlna_sint64_value(const dlna_sint64& v) {
    return static_cast<int64_t>((uint64_t{v.hi} << 32) | v.lo);
}
constexpr dlna_sint64 dlna_sint64_make(int64_t v) {
    return {static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32), static_cast<uint32_t>(v)};
}

void dlna_uint32_to_64(dlna_uint64* result, uint32_t value);
void dlna_sint32_to_64(dlna_sint64* result, int32_t value);
// The lower word; a value that does not fit is a precondition violation.
void dlna_uint64_to_32(uint32_t* result, const dlna_uint64* value);
void dlna_sint64_to_32(int32_t* result, const dlna_sint64* value);

// Modulo 2^64.
void dlna_uint64_add(dlna_uint64* result, const dlna_uint64* a, const dlna_uint64* b);
void dlna_sint64_add(dlna_sint64* result, const dlna_sint64* a, const dlna_sint64* b);
void dlna_uint64_sub(dlna_uint64* result, const dlna_uint64* a, const dlna_uint64* b);
void dlna_sint64_neg(dlna_sint64* result, const dlna_sint64* a);
void dlna_sint64_sub(dlna_sint64* result, const dlna_sint64* a, const dlna_sint64* b);
// A product above 2^64 - 1 and a divisor of 0 are precondition violations.
void dlna_uint64_mul(dlna_uint64* result, const dlna_uint64* a, uint32_t m);
void dlna_uint64_div(dlna_uint64* result, const dlna_uint64* a, uint32_t d);
uint32_t dlna_uint64_mod(const dlna_uint64* a, uint32_t d);

// -1, 0 or 1.
int dlna_uint64_cmp(const dlna_uint64* a, const dlna_uint64* b);
int dlna_sint64_sgn(const dlna_sint64* a);
int dlna_sint64_cmp(const dlna_sint64* a, const dlna_sint64* b);

// Decimal text with its NUL into size bytes; -1 (nothing written) when it does
// not fit.
int dlna_uint64_to_str(char* text, uint32_t size, const dlna_uint64* a);
// Parses exactly length bytes of decimal digits (no sign, space or prefix);
// -1 with the result unchanged on any other byte or on overflow. Zero bytes
// parse to 0.
int dlna_str_to_uint64(dlna_uint64* result, const char* text, uint32_t length);
