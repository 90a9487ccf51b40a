#include "dlna/contents/contents_upload.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dlna/contents/contents_scan.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"

// One upload: its file's name in the folder, its client, whether its body
// arrived whole, and the client's title.
struct contents_upload_line {
    std::string name;
    dlna_inet_addr creator;
    bool complete;
    std::string title;
};

struct contents_uploads {
    std::vector<contents_upload_line> lines;
};

namespace {

constexpr std::string_view COMPLETE = "complete";
constexpr std::string_view PENDING = "pending";

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string in_folder(const contents_manager* m, std::string_view name) {
    return std::string(m->upload_dir) + "/" + std::string(name);
}

std::string record_path(const contents_manager* m) { return in_folder(m, CONTENTS_UPLOAD_RECORD); }

// Only names the server itself gives ("7.jpg"): a record changed by hand
// must not make the server delete anything else.
bool server_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && contents_id_from_path(std::string(name).c_str()) >= 0;
}

// A title on one line of the record: "%", tab and line ends as %XX.
std::string escaped(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            out += '%';
            out += HEX[static_cast<unsigned char>(c) >> 4];
            out += HEX[c & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int hi = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool parse_address(std::string_view text, dlna_inet_addr* out) {
    *out = {};
    out->type = DLNA_INET_IPV4;
    int part = 0;
    uint32_t value = 0;
    size_t digits = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || value > 255 || part > 3) return false;
            out->bytes[part++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
            ++digits;
        } else {
            return false;
        }
    }
    return part == 4;
}

std::string address_text(const dlna_inet_addr& a) {
    return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." + std::to_string(a.bytes[2]) +
           "." + std::to_string(a.bytes[3]);
}

// "NAME\tADDRESS\tcomplete|pending\tTITLE"; false for anything else.
bool parse_line(std::string_view line, contents_upload_line* out) {
    std::string_view fields[4];
    for (int i = 0; i < 3; ++i) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[3] = line;
    if (!server_name(fields[0]) || !parse_address(fields[1], &out->creator)) return false;
    if (fields[2] != COMPLETE && fields[2] != PENDING) return false;
    out->name = fields[0];
    out->complete = fields[2] == COMPLETE;
    out->title = unescaped(fields[3]);
    return true;
}

bool read_text(const std::string& path, std::string* text) {
    dlna_file f = dlnaFileOpenPeer(path.c_str(), DLNA_FILE_READ);
    if (!f) return false;
    char buffer[4096];
    while (uint32_t n = dlnaFileReadPeer(f, buffer, sizeof buffer)) text->append(buffer, n);
    dlnaFileClosePeer(f);
    return true;
}

bool file_exists(const std::string& path) {
    dlna_file_stat st{};
    return dlnaFileSystemStatPeer(path.c_str(), &st) == 0;
}

// Writes the record anew, without the lines of uploads that are gone (no
// file and no item); false when it could not be written.
bool save(contents_manager* m) {
    contents_uploads* u = m->uploads;
    std::vector<contents_upload_line> kept;
    std::string text;
    for (contents_upload_line& line : u->lines) {
        std::string path = in_folder(m, line.name);
        if (!file_exists(path) && !contents_lookup_by_fullpath(m, path.c_str())) continue;
        text += line.name + "\t" + address_text(line.creator) + "\t" +
                std::string(line.complete ? COMPLETE : PENDING) + "\t" + escaped(line.title) + "\n";
        kept.push_back(std::move(line));
    }
    u->lines = std::move(kept);
    std::string target = record_path(m);
    std::string partial = target + ".part";
    dlna_file f = dlnaFileOpenPeer(partial.c_str(), DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    if (!f) return false;
    bool ok = dlnaFileWritePeer(f, text.data(), static_cast<uint32_t>(text.size())) == text.size();
    ok = dlnaFileDataSyncPeer(f) == 0 && ok;
    ok = dlnaFileClosePeer(f) == 0 && ok;
    ok = ok && dlnaFileRenamePeer(partial.c_str(), target.c_str()) == 0;
    if (!ok) {
        dlnaFileDeletePeer(partial.c_str());
        dlna_printf("[CONTENTS] the upload record %s cannot be written\n", target.c_str());
    }
    return ok;
}

bool save_or_log(contents_manager* m) {
    try {
        return save(m);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

contents_upload_line* line_of(const contents_manager* m, const contents* item) {
    if (!m->uploads || !item->fullpath || !m->upload_files || item->parent != m->upload_files) return nullptr;
    std::string_view name = base_name(item->fullpath);
    for (contents_upload_line& line : m->uploads->lines)
        if (line.name == name) return &line;
    return nullptr;
}

template <class F>
void for_each_item(const contents_manager* m, F f) {
    const vector* slots = m->upload_files ? m->upload_files->children : nullptr;
    for (int32_t i = 0; slots && i < slots->count; ++i) {
        auto* child = static_cast<contents*>(slots->items[i]);
        if (child && !(child->kind & CONTENTS_KIND_CONTAINER)) f(child);
    }
}

}  // namespace

bool contents_uploads_open(contents_manager* m) {
    DLNA_REQUIRE(m && m->upload_dir && !m->uploads);
    m->uploads = new (std::nothrow) contents_uploads;
    if (!m->uploads) return false;
    try {
        std::string text;
        if (!read_text(record_path(m), &text)) return true;
        bool dropped = false;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            contents_upload_line line;
            bool parsed = parse_line(std::string_view(text).substr(at, end - at), &line);
            at = end + 1;
            if (parsed && line.complete) {
                m->uploads->lines.push_back(std::move(line));
                continue;
            }
            // Half a body is no photo: the file goes with its line.
            if (parsed) dlnaFileDeletePeer(in_folder(m, line.name).c_str());
            dropped = true;
        }
        if (dropped) save(m);
        return true;
    } catch (const std::bad_alloc&) {
        contents_uploads_free(m);
        return false;
    }
}

void contents_uploads_free(contents_manager* m) {
    DLNA_REQUIRE(m);
    delete m->uploads;
    m->uploads = nullptr;
}

int32_t contents_upload_begin(contents* item, const dlna_inet_addr& creator, const char* title) {
    DLNA_REQUIRE(item && item->manager && item->fullpath && title);
    contents_manager* m = item->manager;
    if (!m->uploads) return 0;
    try {
        std::string name = base_name(item->fullpath);
        contents_upload_line* line = line_of(m, item);
        if (!line) {
            m->uploads->lines.push_back({name, creator, false, title});
        } else {
            *line = {name, creator, false, title};
        }
        return save(m) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void contents_upload_complete(contents* item) {
    DLNA_REQUIRE(item && item->manager);
    contents_manager* m = item->manager;
    contents_upload_line* line = line_of(m, item);
    if (!line) return;
    line->complete = true;
    if (!line->title.empty()) contents_set_title(item, line->title.c_str());
    save_or_log(m);
}

bool contents_upload_creator(const contents* item, dlna_inet_addr* creator) {
    DLNA_REQUIRE(item && item->manager && creator);
    const contents_upload_line* line = line_of(item->manager, item);
    if (!line) return false;
    *creator = line->creator;
    return true;
}

int32_t contents_upload_delete(contents* item) {
    DLNA_REQUIRE(item && item->manager);
    contents_manager* m = item->manager;
    if (!contents_delete(item)) return 0;
    // The item is gone, and with its file so is its line.
    if (m->uploads) save_or_log(m);
    return 1;
}

void contents_upload_titles(contents_manager* m) {
    DLNA_REQUIRE(m);
    for_each_item(m, [m](contents* item) {
        const contents_upload_line* line = line_of(m, item);
        if (line && !line->title.empty() && (!item->title || line->title != item->title))
            contents_set_title(item, line->title.c_str());
    });
}

uint64_t contents_upload_usage(const contents_manager* m) {
    DLNA_REQUIRE(m);
    uint64_t total = 0;
    for_each_item(m, [&total](const contents* item) { total += dlna_uint64_value(item->size); });
    return total;
}

uint32_t contents_upload_pending(const contents_manager* m) {
    DLNA_REQUIRE(m);
    uint32_t pending = 0;
    for_each_item(
        m, [&pending](const contents* item) { pending += (item->kind & CONTENTS_KIND_UPLOAD) ? 1 : 0; });
    return pending;
}

bool contents_upload_fits(const contents_manager* m, uint64_t bytes) {
    DLNA_REQUIRE(m);
    if (m->upload_max == 0) return true;
    uint64_t used = contents_upload_usage(m);
    return used <= m->upload_max && bytes <= m->upload_max - used;
}

int32_t contents_upload_room(contents* item, uint64_t stored) {
    DLNA_REQUIRE(item && item->manager);
    uint64_t before = dlna_uint64_value(item->size);
    item->size = dlna_uint64_make(stored);
    if (item->parent != item->manager->upload_files || stored <= before) return 1;
    // The folder as it is with this upload's bytes so far.
    return contents_upload_fits(item->manager, 0) ? 1 : 0;
}
