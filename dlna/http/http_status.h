// The status page: a small HTML page at "/" that shows a person with a
// browser what the server is doing. The facts come from the layers above
// through http_status_facts (filled by the server's status hook); this
// layer only renders them, escaping every text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Seconds between the page's own reloads (a meta refresh: the page carries
// no script).
constexpr uint32_t HTTP_STATUS_REFRESH_S = 5;

struct http_status_facts {
    std::string name;     // the friendly name
    std::string version;  // the product's version
    std::vector<std::string> folders;
    uint32_t images = 0;  // items by class
    uint32_t audio = 0;
    uint32_t video = 0;
    uint32_t playlists = 0;
    uint32_t other = 0;
    bool scanning = false;  // a scan is in progress, with its figures
    uint32_t scan_seen = 0;
    uint32_t scan_read = 0;
    uint32_t scan_elapsed_ms = 0;
    std::string scan_folder;
    uint32_t clients = 0;             // client addresses with a connection open
    uint32_t streams = 0;             // media responses being sent
    std::vector<std::string> errors;  // the last warnings and errors, oldest first
};

// Fills the facts; arg is the server's status_arg. Runs on the loop.
typedef void (*http_status_hook)(void* arg, http_status_facts* facts);

// The page of these facts.
std::string http_status_page(const http_status_facts& facts);
// Text made safe for HTML element content and attribute values.
std::string http_html_escape(std::string_view text);
