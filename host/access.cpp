/*
 * Turns the text of an access profile into a table of hardware addresses with decisions, plus a
 * default decision. The loader reads the whole file and hands it to the parser, which checks line
 * by line and stops at the first error. Entries are collected locally and stored in the caller's
 * record only after the last line has passed, so a failed parse leaves that record as it was. The
 * profile points into the entries vector, so a later change to the vector must also renew the
 * pointer and the count.
 */
#include "host/access.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// The table's count is a signed 8-bit number.
constexpr size_t MAX_ENTRIES = std::numeric_limits<int8_t>::max();

// Gives 0 to 15, or -1 for a character that is no hex digit; 'B' is lowered to 'b' and gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "aa:bb:cc:dd:ee:ff" from six hex pairs joined by one separator kind.
bool normalise_mac(const std::string& text, char out[DMS_AUTH_MAC_SIZE]) {
    if (text.size() != 17) return false;
    char separator = text[2];
    if (separator != ':' && separator != '-') return false;
    for (size_t i = 0; i < 17; ++i) {
        // Indexes 2, 5, 8, 11 and 14 hold separators, the other twelve hold digits.
        // "00-11-22-AA-BB-CC" comes out as "00:11:22:aa:bb:cc".
        if (i % 3 == 2) {
            if (text[i] != separator) return false;
            out[i] = ':';
        } else {
            if (hex_value(text[i]) < 0) return false;
            out[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
        }
    }
    out[17] = '\0';
    return true;
}

bool parse_decision(const std::string& word, uint32_t* action) {
    if (word == "allow") {
        *action = 1;
    } else if (word == "deny") {
        *action = 0;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string host_access_parse(const std::string& text, const std::string& name, host_access* access) {
    std::vector<dms_auth_entry> entries;
    // Clients that are not listed are allowed unless a "default" line says otherwise, so an empty
    // file admits everyone.
    uint32_t default_action = 1;
    bool default_seen = false;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::string where = name + ":" + std::to_string(number) + ": ";
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string keyword, value, extra;
        // The third word is read only to detect surplus text; missing words stay empty.
        words >> keyword >> value >> extra;
        if (keyword.empty()) continue;
        if (value.empty()) return where + "\"" + keyword + "\" needs a value";
        if (!extra.empty()) return where + "unexpected \"" + extra + "\" after the value";
        if (keyword == "default") {
            if (default_seen) return where + "a second \"default\" line";
            if (!parse_decision(value, &default_action))
                return where + "the default is \"allow\" or \"deny\", not \"" + value + "\"";
            default_seen = true;
            continue;
        }
        // Zeroing leaves mac as an empty string, and that is the form in which "unknown" is
        // stored.
        dms_auth_entry entry{};
        if (!parse_decision(keyword, &entry.action))
            return where + "unknown keyword \"" + keyword + "\" (allow, deny or default)";
        if (value != "unknown" && !normalise_mac(value, entry.mac))
            return where + "\"" + value + "\" is not a hardware address like 00:11:22:aa:bb:cc";
        // Compared after normalising, so the same address in another case or with the other
        // separator counts as a duplicate, and so does a second "unknown".
        for (const dms_auth_entry& e : entries)
            if (strcmp(e.mac, entry.mac) == 0) return where + value + " is listed twice";
        // Tested before the push: 127 entries fit the signed count, the 128th is refused.
        if (entries.size() == MAX_ENTRIES)
            return where + "more than " + std::to_string(MAX_ENTRIES) + " addresses";
        entries.push_back(entry);
    }
    access->entries = std::move(entries);
    access->profile.count = static_cast<int8_t>(access->entries.size());
    // Taken after the move, so that it points at the storage access now owns.
    access->profile.entries = access->entries.empty() ? nullptr : access->entries.data();
    access->profile.default_action = default_action;
    return "";
}

std::string host_access_load(const std::string& path, host_access* access) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot read the access profile: " + strerror(errno);
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return path + ": cannot read the access profile";
    return host_access_parse(text.str(), path, access);
}
