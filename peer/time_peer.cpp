/*
 * Reads the system clock, converts seconds to calendar records and those to text, sleeps, and
 * supplies random numbers. Both date calls use a reentrant C library conversion and hand its
 * result to one shared helper. Log timestamps build on the wall-clock read and count from a start
 * second fixed once for the process.
 */
#include "peer/time_peer.h"

#include <sys/random.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "peer/log_peer.h"

int32_t i4_int_time = 0;

namespace {

// A null tm, which gmtime_r and localtime_r return on failure, gives -1 and leaves date unwritten.
// Fields keep the C library's bases: March 2024 is year 124, month 2.
int date_from(const std::tm* tm, dlna_date* date) {
    if (tm == nullptr) return -1;
    *date = dlna_date{tm->tm_year, tm->tm_mon, tm->tm_mday, tm->tm_wday, tm->tm_yday, tm->tm_hour, tm->tm_min,
                      tm->tm_sec,  0};
    return 0;
}

}  // namespace

uint32_t dlna_time_currenttime(uint32_t* out) {
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (out != nullptr) *out = now;
    return now;
}

int dlna_timeval_get(dlna_timeval* out) {
    DLNA_REQUIRE(out != nullptr);
    timeval tv{};
    int rc = gettimeofday(&tv, nullptr);
    out->sec = static_cast<uint32_t>(tv.tv_sec);
    out->usec = static_cast<uint32_t>(tv.tv_usec);
    return rc;
}

int dlna_time_utcdate(const uint32_t* time, dlna_date* date) {
    DLNA_REQUIRE(time != nullptr && date != nullptr);
    std::time_t t = *time;
    std::tm tm{};
    return date_from(gmtime_r(&t, &tm), date);
}

int dlna_time_regiondate(const uint32_t* time, dlna_date* date) {
    DLNA_REQUIRE(time != nullptr && date != nullptr);
    std::time_t t = *time;
    std::tm tm{};
    return date_from(localtime_r(&t, &tm), date);
}

// 0 can also mean that the format produced no text. Fields of tm without a counterpart in
// dlna_date, such as tm_isdst, stay zero.
int32_t dlna_time_format(char* buffer, int32_t size, const char* format, const dlna_date* date) {
    DLNA_REQUIRE(format != nullptr && date != nullptr);
    if (size <= 0 || buffer == nullptr) return 0;
    std::tm tm{};
    tm.tm_year = date->year;
    tm.tm_mon = date->month;
    tm.tm_mday = date->day;
    tm.tm_wday = date->weekday;
    tm.tm_yday = date->yearday;
    tm.tm_hour = date->hour;
    tm.tm_min = date->minute;
    tm.tm_sec = date->second;
    return static_cast<int32_t>(std::strftime(buffer, static_cast<size_t>(size), format, &tm));
}

void dlna_time_usleep(uint32_t milliseconds) {
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 2500 ms
    // becomes 2 s and 500000000 ns.
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal leaves the unslept time in left, so the next round sleeps only the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

const char* dlna_timestamp(void) {
    // One buffer per thread: log lines from the host's threads and the loop's
    // thread do not overwrite each other's text.
    thread_local char text[64];
    static std::once_flag first;
    dlna_timeval now{};
    dlna_timeval_get(&now);
    // Threads racing here wait until the start second is stored, so the read below sees it.
    std::call_once(first, [&] { i4_int_time = static_cast<int32_t>(now.sec); });
    // A thread that read the clock just before the first call counts from 0.
    int64_t since = static_cast<int64_t>(now.sec) - i4_int_time;
    // Started at second 1000, a call at 1012.345 gives "[0012:345] ".
    std::snprintf(text, sizeof text, "[%04d:%03d] ", static_cast<int>(since > 0 ? since : 0),
                  static_cast<int>(now.usec / 1000));
    return text;
}

int dlna_random(void) { return std::rand(); }

// getrandom may return fewer bytes than asked, so the loop advances until length is 0. On -1 the
// front of out may already be filled.
int dlna_random_bytes(void* out, uint32_t length) {
    auto* at = static_cast<unsigned char*>(out);
    while (length) {
        ssize_t n = getrandom(at, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        at += n;
        length -= static_cast<uint32_t>(n);
    }
    return 0;
}

void dlna_set_random_seed(uint32_t) {}
