// Unicode simple case folding of UTF-8 text, for comparisons that ignore
// letter case the way a user types a search: "ÉTÉ" and "été", "ΣΟΦΊΑ" and
// "σοφία", "МОСКВА" and "москва" are the same text. Each code point folds to
// one code point (no "ß" to "ss"), so a folded text is compared or searched
// code point by code point. Bytes that are not UTF-8 stay as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The simple case folding of one code point (itself when it has none).
uint32_t dlna_casefold(uint32_t code_point);
// Appends the folded text to out.
void dlna_casefold_append(std::string_view text, std::string& out);
// Negative, zero or positive as a orders before, equal to or after b once
// both are folded (by code point; a byte that is not UTF-8 orders after
// every code point).
int dlna_casefold_compare(std::string_view a, std::string_view b);
