/*
 * Checks the time functions of peer/time_peer.h: conversion of 32-bit seconds to a broken-down
 * date, formatting, the clocks, sleeping and the log timestamp. Conversions use fixed seconds with
 * known dates. Clock tests compare two readings and allow one second for a tick between them. The
 * zone test changes TZ for the whole process and puts it back at its end.
 */
#include "peer/time_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

namespace {

struct date_case {
    uint32_t time;
    // Years count from 1900, months and days of the year from 0, weekdays from Sunday as 0:
    // 2000-02-29 is 100, 1, 29, 2, 59.
    dlna_date want;
};

TEST(TimePeer, UtcDate) {
    const date_case cases[] = {
        {0, {70, 0, 1, 4, 0, 0, 0, 0, 0}},
        {951782400, {100, 1, 29, 2, 59, 0, 0, 0, 0}},        // 2000-02-29, leap day
        {4294967295u, {206, 1, 7, 0, 37, 6, 28, 15, 0}},     // 2106-02-07 06:28:15, last 32-bit second
        {1700000000, {123, 10, 14, 2, 317, 22, 13, 20, 0}},  // 2023-11-14 22:13:20
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        dlna_date d;
        // The pattern makes a field that the call leaves unwritten show up in the memcmp.
        std::memset(&d, 0x55, sizeof d);
        ASSERT_EQ(dlna_time_utcdate(&c.time, &d), 0);
        EXPECT_EQ(std::memcmp(&d, &c.want, sizeof d), 0)
            << d.year << " " << d.month << " " << d.day << " " << d.weekday << " " << d.yearday << " "
            << d.hour << ":" << d.minute << ":" << d.second << " " << d.reserved;
    }
}

TEST(TimePeer, RegionDateFollowsTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
    uint32_t t = 0;
    dlna_date d{};
    ASSERT_EQ(dlna_time_regiondate(&t, &d), 0);
    EXPECT_EQ(d.hour, 2);
    EXPECT_EQ(d.reserved, 0);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TimePeer, FormatRebuildsTheDate) {
    uint32_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    dlna_date d{};
    ASSERT_EQ(dlna_time_utcdate(&t, &d), 0);
    char buf[64];
    const char* fmt = "%a, %d %b %Y %H:%M:%S GMT";
    EXPECT_EQ(dlna_time_format(buf, sizeof buf, fmt, &d), 29);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The text needs 29 characters and a terminator; a buffer too small gives 0, not a cut length.
    EXPECT_EQ(dlna_time_format(buf, 10, fmt, &d), 0);
    EXPECT_EQ(dlna_time_format(buf, 0, fmt, &d), 0);
}

TEST(TimePeer, ClocksAgree) {
    uint32_t stored = 0;
    uint32_t now = dlna_time_currenttime(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_EQ(dlna_time_currenttime(nullptr) - now <= 1u, true);
    dlna_timeval tv{};
    EXPECT_EQ(dlna_timeval_get(&tv), 0);
    EXPECT_LT(tv.usec, 1000000u);
    EXPECT_LE(tv.sec - now, 1u);
}

TEST(TimePeer, UsleepWaitsAtLeastTheInterval) {
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    dlna_time_usleep(20);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond part may be negative: from 1.990 s to 2.015 s it is 1000 - 975 = 25 ms.
    long long ms = (b.tv_sec - a.tv_sec) * 1000LL + (b.tv_nsec - a.tv_nsec) / 1000000LL;
    EXPECT_GE(ms, 20);
}

TEST(TimePeer, TimestampCountsFromTheFirstCall) {
    std::string first = dlna_timestamp();
    EXPECT_NE(i4_int_time, 0);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[[0-9]{4}:[0-9]{3}\] )"))) << first;
    uint32_t now = dlna_time_currenttime(nullptr);
    // Holds only if nothing in this process called dlna_timestamp more than a second earlier,
    // since the first call sets the base.
    EXPECT_LE(now - static_cast<uint32_t>(i4_int_time), 1u);
}

}  // namespace
