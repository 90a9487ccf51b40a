// ASCII character classes that do not depend on any locale. Every value
// outside ASCII, and EOF, is in no class.
#pragma once

#include <string_view>

constexpr int dlna_isspace(int c) {
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}
constexpr int dlna_isalpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr int dlna_isdigit(int c) { return c >= '0' && c <= '9'; }
constexpr int dlna_isalnum(int c) { return dlna_isalpha(c) || dlna_isdigit(c); }
constexpr int dlna_isxdigit(int c) {
    return dlna_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 'A' to 'Z' to lower case; every other value comes back unchanged.
constexpr int dlna_tolower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
// Equal texts when ASCII letters are compared without regard to case.
constexpr bool dlna_equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (dlna_tolower(static_cast<unsigned char>(a[i])) != dlna_tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
