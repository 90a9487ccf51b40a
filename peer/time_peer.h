// Time records of the porting layer.
#pragma once

#include <cstdint>

// A point or span of time.
struct dlna_timeval {
    uint32_t sec;
    uint32_t usec;  // below 1000000 when normalised
};
