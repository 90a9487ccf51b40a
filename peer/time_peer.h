// Time records and the time, date and random operations of the porting layer.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

// A point or span of time.
struct dlna_timeval {
    uint32_t sec;
    uint32_t usec;  // below 1000000 when normalised
};

// A broken-down calendar date.
struct dlna_date {
    int32_t year;     // years since 1900
    int32_t month;    // 0 to 11
    int32_t day;      // day of the month, 1 to 31
    int32_t weekday;  // 0 (Sunday) to 6
    int32_t yearday;  // 0 to 365
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t reserved;  // always 0
};

// Seconds value of the first dlna_timestamp call, 0 before it. Internal: the
// tests read it, the shipped library does not export it.
extern int32_t i4_int_time;

// Seconds since 1970 (also stored at out when it is not null).
DLNA_EXPORT uint32_t dlna_time_currenttime(uint32_t* out);
// Wall-clock time; the result of gettimeofday.
DLNA_EXPORT int dlna_timeval_get(dlna_timeval* out);
// Breaks *time (seconds since 1970) down in UTC / in local time; 0, or -1
// when the system cannot.
DLNA_EXPORT int dlna_time_utcdate(const uint32_t* time, dlna_date* date);
DLNA_EXPORT int dlna_time_regiondate(const uint32_t* time, dlna_date* date);
// strftime of the date; bytes written, 0 when the buffer is too small.
DLNA_EXPORT int32_t dlna_time_format(char* buffer, int32_t size, const char* format, const dlna_date* date);
DLNA_EXPORT void dlna_time_usleep(uint32_t milliseconds);
// "[ssss:mmm] ": seconds since the first call and milliseconds of the current
// second. The text stays valid until the calling thread's next call.
DLNA_EXPORT const char* dlna_timestamp(void);

DLNA_EXPORT int dlna_random(void);
// length bytes from the system's random source, for what must not be
// guessed: 0, or -1 when the source cannot give them.
DLNA_EXPORT int dlna_random_bytes(void* out, uint32_t length);
// The generator is never seeded: its sequence is the standard default one.
DLNA_EXPORT void dlna_set_random_seed(uint32_t seed);
