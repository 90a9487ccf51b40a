/*
 * Builds the whole status page as one string, appending fixed markup and the given facts in the
 * order the browser shows them. Counts go through row, which writes them as decimal digits, while
 * the texts taken from the facts pass through http_html_escape first. No state is kept between
 * calls, and a failed escape leaves as std::bad_alloc, so a caller never receives half a page.
 */
#include "dlna/http/http_status.h"

#include <cstdio>
#include <new>
#include <string_view>

#include "dlna/base/sbuf.h"

namespace {

// The selectors p.version, td.n and ul.errors must match the class names written in row and
// http_status_page.
constexpr std::string_view STYLE =
    "body{font-family:sans-serif;margin:2em;color:#222;background:#fafafa}"
    "h1{font-size:1.5em;margin-bottom:0}p.version{color:#666;margin-top:.2em}"
    "table{border-collapse:collapse;margin:.5em 0 1.5em}"
    "td,th{border:1px solid #ccc;padding:.3em .8em;text-align:left}"
    "th{background:#eee}td.n{text-align:right}"
    "ul.errors li{color:#a00;font-family:monospace}";

// Label and id go in unescaped, so pass only literals free of markup characters.
void row(std::string& out, std::string_view label, uint32_t value, std::string_view id) {
    out += "<tr><th>";
    out += label;
    out += "</th><td class=\"n\" id=\"";
    out += id;
    out += "\">";
    out += std::to_string(value);
    out += "</td></tr>";
}

}  // namespace

std::string http_html_escape(std::string_view text) {
    sbuf b;
    sbuf_init(&b);
    int rc = sbuf_add_escape_n(&b, text.data(), static_cast<uint32_t>(text.size()));
    // The null test keeps a null pointer out of the string constructor.
    std::string out = rc == 0 && b.buf ? std::string(b.buf, b.len) : std::string();
    sbuf_free_buffer(&b);
    // Thrown only after the buffer is freed, so a failed escape does not leak it.
    if (rc != 0) throw std::bad_alloc();
    return out;
}

std::string http_status_page(const http_status_facts& f) {
    std::string name = http_html_escape(f.name);
    std::string out;
    out.reserve(2048);
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"";
    out += std::to_string(HTTP_STATUS_REFRESH_S);
    out += "\"><meta name=\"viewport\" content=\"width=device-width\"><title>";
    out += name;
    out += "</title><style>";
    out += STYLE;
    out += "</style></head><body><h1 id=\"name\">";
    out += name;
    out += "</h1><p class=\"version\" id=\"version\">Version ";
    out += http_html_escape(f.version);
    out += "</p>\n<h2>Folders</h2><ul id=\"folders\">";
    for (const std::string& folder : f.folders) out += "<li>" + http_html_escape(folder) + "</li>";
    if (f.folders.empty()) out += "<li>none</li>";
    out += "</ul>\n<h2>Items</h2><table>";
    row(out, "Photos", f.images, "images");
    row(out, "Music", f.audio, "audio");
    row(out, "Videos", f.video, "video");
    row(out, "Playlists", f.playlists, "playlists");
    // Hidden at zero, yet the total always adds it: 3 photos and 1 other give 4 items.
    if (f.other) row(out, "Other", f.other, "other");
    row(out, "All items", f.images + f.audio + f.video + f.playlists + f.other, "items");
    out += "</table>\n<h2>Scan</h2><p id=\"scan\">";
    if (f.scanning) {
        char elapsed[32];
        // Milliseconds to tenths of a second: 12340 gives "12.3". The largest uint32_t gives
        // "4294967.3", well within 32 bytes.
        std::snprintf(elapsed, sizeof elapsed, "%.1f", f.scan_elapsed_ms / 1000.0);
        out += "Scanning: " + std::to_string(f.scan_seen) + " files seen, " + std::to_string(f.scan_read) +
               " read, " + elapsed + " s";
        if (!f.scan_folder.empty()) out += ", in " + http_html_escape(f.scan_folder);
    } else {
        out += "No scan in progress";
    }
    out += "</p>\n<h2>Clients</h2><table>";
    row(out, "Clients connected", f.clients, "clients");
    row(out, "Streams active", f.streams, "streams");
    out += "</table>\n<h2>Last errors</h2>";
    if (f.errors.empty()) {
        // Both branches carry the id "errors", so the element exists with or without entries.
        out += "<p id=\"errors\">None</p>";
    } else {
        out += "<ul class=\"errors\" id=\"errors\">";
        for (const std::string& e : f.errors) out += "<li>" + http_html_escape(e) + "</li>";
        out += "</ul>";
    }
    out += "\n</body></html>\n";
    return out;
}
