/*
 * Turns a written date, with or without a clock time, into seconds since 1970. The parser works
 * left to right with one position that moves only past pieces that matched, so a missing or
 * malformed tail leaves the defaults standing. The numbers it collects are range-checked together
 * at the end, before any day arithmetic.
 */
#include "dlna/media/media_date.h"

namespace {

// Days from 1970-01-01 to the given civil date.
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
    // Years run from March here, so a leap day falls at the end of its year. For 2000-03-01, era
    // is 5 and doe is 0, giving 5 * 146097 - 719468 = 11017 days.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

uint32_t days_in_month(uint32_t y, uint32_t m) {
    static constexpr uint8_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// n digits at pos, moving pos past them.
bool digits(std::string_view t, size_t& pos, int n, uint32_t* out) {
    if (t.size() < pos + n) return false;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        char c = t[pos + i];
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    pos += n;
    *out = v;
    return true;
}

// A separator and two digits, when the text goes on that way.
bool part(std::string_view t, size_t& pos, char sep, uint32_t* out) {
    if (pos >= t.size() || t[pos] != sep) return false;
    size_t at = pos + 1;
    if (!digits(t, at, 2, out)) return false;
    pos = at;
    return true;
}

}  // namespace

bool media_civil_seconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                         uint32_t second, uint32_t* seconds) {
    // The month must be tested before the day, because days_in_month indexes its table with it.
    if (year < 1970 || year > 2105 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
        return false;
    int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (t > UINT32_MAX) return false;
    *seconds = static_cast<uint32_t>(t);
    return true;
}

bool media_tag_date_parse(std::string_view text, uint32_t* seconds) {
    size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    uint32_t y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0;
    if (!digits(text, pos, 4, &y)) return false;
    // "2004-05-xx" keeps month 5 and day 1, with pos left at the second dash.
    if (part(text, pos, '-', &mo) && part(text, pos, '-', &d)) {
        size_t at = pos;
        uint32_t hh = 0, mm = 0;
        if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
            size_t clock = at + 1;
            // An hour counts only together with minutes; "T12" alone leaves midnight.
            if (digits(text, clock, 2, &hh) && part(text, clock, ':', &mm)) {
                h = hh, mi = mm;
                pos = clock;
                part(text, pos, ':', &s);
            }
        }
    }
    // Refuses "20040512" instead of taking it as the year 2004.
    if (pos < text.size() && is_digit(text[pos])) return false;
    return media_civil_seconds(y, mo, d, h, mi, s, seconds);
}
