/*
 * Fills the media record of an M3U or PLS playlist and turns the playlist's text into absolute
 * local paths with titles. The two info functions set a MIME type and the playlist flag without
 * reading the file. playlist_read loads the whole file, brings its text to UTF-8 and walks it line
 * by line, handing each candidate to entry_path, whose empty result drops the entry. An M3U title
 * is carried from its #EXTINF line to the next entry, while PLS entries and titles are gathered by
 * number and joined after the last line.
 */
#include "dlna/media/info_m3u.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/base/dlna_path.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"

namespace {

// What a playlist file's record says (--probe shows it). The file itself
// is served to no one (the content tree shows what it names), so the
// supported lists name neither.
constexpr media_pinfo_entry M3U_ENTRY = {"audio/m3u", nullptr};
constexpr media_pinfo_entry PLS_ENTRY = {"audio/pls", nullptr};

int playlist_info_get(media_info* info, const media_pinfo_entry& entry) {
    DLNA_REQUIRE(info);
    // Set before media_info_set_pinfo, which allocates its copy under this tag. The playlist flag
    // comes last, so a record whose text could not be stored is not marked as a playlist.
    info->alloc_tag = MEM_MEDIA_INFO;
    if (media_info_set_pinfo(info, entry) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_PLAYLIST;
    return MEDIA_OK;
}

// Tells real UTF-8 from Latin-1 by its lead and continuation bytes. A Latin-1 0xE9 followed by a
// space fails: 0xE9 announces three bytes, but 0x20 is no continuation byte. Empty text is valid.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80                          ? 1
                   : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2
                   : (c & 0xF0) == 0xE0              ? 3
                   : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4
                                                     : 0;
        // A sequence cut off by the end of the text is refused here, which also keeps the loop
        // below from reading past it.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go into the first byte and the low six into the second: 0xE9
            // becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && dlna_isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && dlna_isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The prefix must be given in lower case, since only the characters of s are lowered before the
// comparison.
bool starts_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (dlna_tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(dlna_tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The absolute path an entry names, or empty for one that names no local
// file. "." and ".." segments are resolved, as the tree keeps paths; one
// that climbs above the root names nothing.
std::string entry_path(std::string_view folder, std::string_view entry) {
    std::string name;
    if (starts_nocase(entry, "file://")) {
        entry.remove_prefix(7);
        if (entry.empty() || entry.front() != '/') {
            size_t slash = entry.find('/');  // file://localhost/...
            if (slash == std::string_view::npos) return {};
            entry.remove_prefix(slash);
        }
        for (size_t i = 0; i < entry.size(); ++i) {
            int hi = 0, lo = 0;
            // "%20" becomes 2 << 4 | 0, a space. A "%" without two hex digits after it is kept as
            // it stands. Entries that are not URLs skip this decoding, so a "%" in a plain file
            // name survives.
            if (entry[i] == '%' && i + 2 < entry.size() && (hi = hex(entry[i + 1])) >= 0 &&
                (lo = hex(entry[i + 2])) >= 0) {
                name += static_cast<char>(hi << 4 | lo);
                i += 2;
            } else {
                name += entry[i];
            }
        }
    } else {
        // Any other scheme names no file here.
        size_t colon = entry.find("://");
        if (colon != std::string_view::npos && entry.find('/') > colon) return {};
        name.assign(entry);
    }
    for (char& c : name)
        if (c == '\\') c = '/';
    // Checked after decoding, because "%00" in a URL can put a NUL into the name, and a C string
    // would end there.
    if (name.empty() || name.find('\0') != std::string::npos) return {};
    // With the folder "/music/lists", the entry "../a.mp3" becomes "/music/lists/../a.mp3" and
    // resolves to "/music/a.mp3".
    std::string whole = name[0] == '/' ? name : std::string(folder) + "/" + name;
    std::string out;
    return whole[0] == '/' && dlna_path_resolve(whole, &out) ? out : std::string();
}

}  // namespace

int m3u_info_get(media_info* info) { return playlist_info_get(info, M3U_ENTRY); }

int pls_info_get(media_info* info) { return playlist_info_get(info, PLS_ENTRY); }

bool playlist_read(const char* path, std::vector<playlist_entry>* entries) {
    DLNA_REQUIRE(path && entries);
    // Cleared before anything can fail, so a false result leaves the list empty rather than
    // holding old entries.
    entries->clear();
    dlna_file_stat st{};
    // The size limit also bounds the allocation below and keeps the length within the uint32_t
    // that the read takes.
    if (dlnaFileSystemStatPeer(path, &st) != 0 || dlna_uint64_value(st.size) > PLAYLIST_MAX_BYTES)
        return false;
    dlna_file file = dlnaFileOpenPeer(path, DLNA_FILE_READ);
    if (!file) return false;
    std::string text(static_cast<size_t>(dlna_uint64_value(st.size)), '\0');
    uint32_t got = text.empty() ? 0 : dlnaFileReadPeer(file, text.data(), static_cast<uint32_t>(text.size()));
    dlnaFileClosePeer(file);
    // Fewer bytes than the stat promised may arrive; the rest would be NULs and must not be
    // parsed.
    text.resize(got);
    // A byte order mark left in place would keep the first line from matching "[playlist]" or
    // "#EXTINF:".
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!valid_utf8(text)) text = latin1_to_utf8(text);
    std::string_view folder(path, static_cast<size_t>(strrchr(path, '/') ? strrchr(path, '/') - path : 0));
    bool pls = false;
    std::string title;  // of the next M3U entry
    std::vector<std::string> pls_titles;
    std::vector<size_t> pls_numbers;  // of each entry
    std::string_view rest(text);
    while (!rest.empty() && entries->size() < PLAYLIST_MAX_ENTRIES) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = trim(rest.substr(0, end));
        // One line end character is consumed at a time, so "\r\n" yields an additional empty line,
        // which is skipped below.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty()) continue;
        if (starts_nocase(line, "[playlist]")) {
            pls = true;
            continue;
        }
        if (pls) {
            // FileN=... and TitleN=..., in any order.
            size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view key = line.substr(0, eq), value = trim(line.substr(eq + 1));
            bool is_file = starts_nocase(key, "file"), is_title = starts_nocase(key, "title");
            if (!is_file && !is_title) continue;
            size_t n = 0;
            for (char c : key.substr(is_file ? 4 : 5)) {
                if (!dlna_isdigit(static_cast<unsigned char>(c))) {
                    n = 0;
                    break;
                }
                n = n * 10 + static_cast<size_t>(c - '0');
                // Stops as soon as the number is too large, so a long run of digits cannot
                // overflow n; the test after the loop then drops the line.
                if (n > PLAYLIST_MAX_ENTRIES) break;
            }
            if (n == 0 || n > PLAYLIST_MAX_ENTRIES) continue;
            if (is_title) {
                // Titles may come before their files or with gaps; the slots between stay empty.
                // The limit on n bounds this growth.
                if (pls_titles.size() < n) pls_titles.resize(n);
                pls_titles[n - 1] = value;
            } else if (std::string p = entry_path(folder, value); !p.empty()) {
                entries->push_back({std::move(p), {}});
                pls_numbers.push_back(n);
            }
            continue;
        }
        if (line.front() == '#') {
            // #EXTINF:<seconds>[ attributes],<title>
            if (starts_nocase(line, "#extinf:")) {
                size_t comma = line.find(',');
                // An #EXTINF line without a comma clears a title still waiting from an earlier
                // one.
                title = comma == std::string_view::npos ? std::string()
                                                        : std::string(trim(line.substr(comma + 1)));
            }
            continue;
        }
        if (std::string p = entry_path(folder, line); !p.empty()) entries->push_back({std::move(p), title});
        // Cleared even when the entry was dropped, or the title of a web stream would pass to the
        // next local file.
        title.clear();
    }
    if (pls) {
        // In the order of their numbers, each with the title of its number.
        std::vector<size_t> order(entries->size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Indices are sorted rather than entries, so the numbers stay where they are. A stable
        // sort keeps entries of equal number in file order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return pls_numbers[a] < pls_numbers[b]; });
        std::vector<playlist_entry> sorted;
        sorted.reserve(order.size());
        for (size_t i : order) {
            size_t n = pls_numbers[i];
            sorted.push_back(
                {std::move((*entries)[i].path), n <= pls_titles.size() ? pls_titles[n - 1] : ""});
        }
        *entries = std::move(sorted);
    }
    return true;
}
