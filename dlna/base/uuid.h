// Time-based (version 1) UUIDs in the RFC 4122 layout, and MD5 (RFC 1321).
// The node is not a hardware address but six bytes of an MD5 digest over the
// time and a random number; the device's unique name puts the interface's
// hardware address in its place.
#pragma once

#include <cstdint>

struct uuid {
    uint32_t time_hi;      // high word of the time stamp
    uint32_t time_lo;      // low word of the time stamp
    uint8_t last_time[8];  // time stamp of the previous record given to uuid_generate
    uint32_t sequence;     // counts UUIDs made with the same last_time
    uint32_t clock_seq;    // random, fresh for every UUID
    uint8_t node[6];       // bit 0x80 of node[0] marks it as no hardware address
    uint32_t time_low;     // the formatted fields, as printed
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_low;
    uint8_t clock_seq_hi_and_reserved;
};

// Length of the text form without its NUL.
constexpr int UUID_TEXT_LEN = 36;

// A new record (free with uuid_free), or null when memory runs out.
uuid* uuid_alloc(void);
// Fills u as uuid_alloc does. With a previous record its node is kept, and a
// time stamp equal to the previous one counts the previous sequence on.
void uuid_generate(const uuid* previous, uuid* u);
// The 36-character lower-case text form into at least 37 bytes; returns 36.
int uuid_unpack(const uuid* u, char* text);
void uuid_free(uuid* u);
// Reads a text form (either case) back: 0, or -1 with u unchanged when the
// text is no UUID.
int uuid_generate_by_string(const char* text, uuid* u);

struct dlna_MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // bits hashed, low word first
    uint8_t buffer[64];
};

void dlna_MD5Init(dlna_MD5_CTX* context);
void dlna_MD5Update(dlna_MD5_CTX* context, const void* bytes, uint32_t length);
void dlna_MD5Final(uint8_t digest[16], dlna_MD5_CTX* context);
