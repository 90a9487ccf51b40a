// Calendar dates of tags and headers as seconds since 1970 (UTC).
#pragma once

#include <cstdint>
#include <string_view>

// The time of a civil date and clock time, proleptic Gregorian, read as UTC;
// false for an impossible date or one outside the years 1970 to 2105.
bool media_civil_seconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                         uint32_t second, uint32_t* seconds);

// A tag's year or date: "YYYY", "YYYY-MM", "YYYY-MM-DD", optionally followed
// by "THH:MM" or "THH:MM:SS" (or a space for the T), as ID3v2.4, Vorbis
// comments, MP4 and ASF write them; missing parts are the first month, day
// and midnight. What follows the last part (a zone, fractions, words) is not
// read, but no digit may follow it directly. False for anything else.
bool media_tag_date_parse(std::string_view text, uint32_t* seconds);
