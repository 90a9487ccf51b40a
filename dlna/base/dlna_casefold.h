// Unicode simple case folding of UTF-8 text, for comparisons that ignore
// letter case the way a user types a search: "ÉTÉ" and "été", "ΣΟΦΊΑ" and
// "σοφία", "МОСКВА" and "москва" are the same text. Each code point folds to
// one code point (no "ß" to "ss"), so a folded text is compared or searched
// code point by code point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The simple case folding of one code point (itself when it has none).
uint32_t dlna_casefold(uint32_t code_point);
// Appends the folded text to out. Each byte that is not UTF-8 is written
// as the UTF-8 form of DLNA_CASEFOLD_NOT_UTF8 plus the byte (four bytes
// beyond every character's), so that two folded texts compared byte by byte
// are ordered by code point, such bytes after every character.
constexpr uint32_t DLNA_CASEFOLD_NOT_UTF8 = 0x110000;
void dlna_casefold_append(std::string_view text, std::string& out);
