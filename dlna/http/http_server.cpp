#include "dlna/http/http_server.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dlna/base/dlna_ctype.h"
#include "dlna/base/dlna_path.h"
#include "dlna/http/http.h"
#include "dlna/http/http_session.h"
#include "dlna/http/http_session_internal.h"
#include "dlna/http/uri.h"
#include "dlna/xml/sxml.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/net_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr int HTTP_OK = 200;
constexpr char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr char ACCEPT_RANGES_LINE[] = "ACCEPT-RANGES: bytes\r\n";

struct mime_row {
    const char* extension;
    const char* type;  // type/subtype
};

// Sorted by extension for the case-insensitive binary search.
constexpr mime_row MIME_TABLE[] = {
    {"htm", "text/html"},       {"html", "text/html"},
    {"jpg", "image/jpeg"},      {"pdf", "application/pdf"},
    {"png", "image/png"},       {"shtml", "text/html"},
    {"tar", "application/tar"}, {"text", "text/plain"},
    {"txt", "text/plain"},      {"xml", "text/xml; charset=\"utf-8\""},
    {"xsl", "text/xml"},        {"zip", "application/zip"},
};

const char* mime_by_extension(const char* path) {
    const char* dot = strrchr(path, '.');
    if (dot) {
        const char* extension = dot + 1;
        auto row =
            std::lower_bound(std::begin(MIME_TABLE), std::end(MIME_TABLE), extension,
                             [](const mime_row& r, const char* e) { return strcasecmp(r.extension, e) < 0; });
        if (row != std::end(MIME_TABLE) && strcasecmp(row->extension, extension) == 0) return row->type;
    }
    return "application/octet-stream";
}

bool answered(const http_receiver* receiver) { return receiver && receiver->answered; }

void queue_reply(http_session* session, http_sender* sender, int code, const char* directives, bool close) {
    if (close) sender->flags |= HTTP_SENDER_CLOSE;
    if (http_build(&sender->header, directives, code, code) != 0) {
        http_sender_cancel(session, sender);
        http_session_error(session);
        return;
    }
    http_sender_add(session, sender);
}

// A short reply on a new sender: status line, SERVER, and for codes that
// end an exchange "CONNECTION: close", then the HTML body.
void http_server_session_reply(http_session* session, int code, bool close) {
    http_sender* sender = http_sender_get(session);
    if (!sender) {
        http_session_error(session);
        return;
    }
    queue_reply(session, sender, code, close ? "RSXB" : "RSB", close);
}

// The interim reply: status line, SERVER, empty line.
void http_server_reply_interim(http_session* session, int code) {
    http_sender* sender = http_sender_get(session);
    if (!sender) {
        http_session_error(session);
        return;
    }
    if (http_build(&sender->header, "RSc", code) != 0) {
        http_sender_cancel(session, sender);
        http_session_error(session);
        return;
    }
    http_sender_add(session, sender);
}

void http_server_reply_error(http_session* session, http_sender* sender, int code, bool close) {
    sbuf_reset(&sender->header);
    sender->flags &= ~(HTTP_SENDER_TEXT | HTTP_SENDER_FILE | HTTP_SENDER_CHUNKED | HTTP_SENDER_SHARED);
    queue_reply(session, sender, code, close ? "RSXB" : "RSB", close);
}

// A byte range that names no byte of the file: 416 with the size it missed
// ("CONTENT-RANGE: bytes */size"), so that the client can ask again.
void http_server_reply_unsatisfiable(http_session* session, http_sender* sender, const dlna_uint64* size,
                                     bool close) {
    sbuf_reset(&sender->header);
    sender->flags &= ~(HTTP_SENDER_TEXT | HTTP_SENDER_FILE | HTTP_SENDER_CHUNKED | HTTP_SENDER_SHARED);
    if (close) sender->flags |= HTTP_SENDER_CLOSE;
    std::string line = "CONTENT-RANGE: bytes */" + std::to_string(dlna_uint64_value(*size)) + "\r\n";
    if (http_build(&sender->header, close ? "RSXsB" : "RSsB", 416, line.c_str(), 416) != 0) {
        http_sender_cancel(session, sender);
        http_session_error(session);
        return;
    }
    http_sender_add(session, sender);
}

// The request path as a name: the query (and a fragment) cut off, escapes
// decoded, "." and ".." segments resolved and empty segments dropped, so
// that every later check sees the whole path that is used. An HTTP status.
int resolve_path(const char* raw, std::string* out) {
    if (!raw) return 400;
    std::string path(raw, strcspn(raw, "?#"));
    uint32_t length = static_cast<uint32_t>(path.size());
    uri_parse_escaped_chars(path.data(), &length);
    path.resize(length);
    // An escaped NUL would cut the path short of what was checked.
    if (path.find('\0') != std::string::npos) return 400;
    if (path.empty() || path[0] != '/') return 400;
    return dlna_path_resolve(path, out) ? HTTP_OK : 403;
}

// The path part of a URL of the description, without its leading slashes.
std::string_view url_name(std::string_view url) {
    if (url.size() > 7 && strncasecmp(url.data(), "http://", 7) == 0) {
        url.remove_prefix(7);
        url.remove_prefix(std::min(url.find('/'), url.size()));
    }
    url = url.substr(0, url.find_first_of("?#"));
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return url;
}

// True when the description names the resolved request path as the
// description of one of its services or as one of the device's icons; each
// URL is resolved the way a request path is, so that escapes and dot
// segments compare alike.
bool names_served_file(const sXML* element, const std::string& path) {
    bool icon = sXML_NameCmp(element->name, "icon") == 0;
    for (const sXML* child = element->children.head; child; child = child->next) {
        if (sXML_NameCmp(child->name, "SCPDURL") == 0 || (icon && sXML_NameCmp(child->name, "url") == 0)) {
            std::string url(1, '/');
            url.append(url_name(child->value));
            std::string named;
            if (resolve_path(url.c_str(), &named) == HTTP_OK && named == path) return true;
        }
        if (names_served_file(child, path)) return true;
    }
    return false;
}

// One request's resolution.
struct request {
    http_server* server;
    http_session* session;
    http_message* message;
    http_file_selection* selection;
    std::string path;  // the resolved request path
    file_info info{};
    std::string mime;
    http_shared_text* printed = nullptr;  // the description's text, for it
    // The selection's path was queried already (below the document root).
    bool status_known = false;
    dlna_file_stat status{};
    const http_content_hooks* hooks() const { return server->content; }
    uint32_t kind() const {
        return selection->content && hooks()->kind ? hooks()->kind(selection->content) : 0;
    }
};

// The content objects held still for a scope, through the hooks.
class content_hold {
public:
    content_hold(const http_server* server, const char* path, int change)
        : hooks_(server->content), arg_(server->content_arg) {
        if (hooks_ && hooks_->hold) held_ = hooks_->hold(arg_, path ? path : "", change);
    }
    ~content_hold() {
        if (hooks_ && hooks_->hold && hooks_->release) hooks_->release(arg_, held_);
    }
    content_hold(const content_hold&) = delete;
    content_hold& operator=(const content_hold&) = delete;

private:
    const http_content_hooks* hooks_;
    void* arg_;
    int held_ = 0;
};

void set64(dlna_uint64* field, uint64_t value) { *field = dlna_uint64_make(value); }

std::string u64_text(uint64_t v) { return std::to_string(v); }

// A run of decimal digits; values beyond 2^64 - 1 saturate (as positions
// they lie beyond any file). False when the text is empty or not digits.
bool decimal64(std::string_view digits, uint64_t* value) {
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (!dlna_isdigit(c)) return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *value = v;
    return true;
}

std::string lower(const char* value) {
    std::string text = value ? value : "";
    for (char& c : text) c = static_cast<char>(dlna_tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One range of the set: "first-last", "first-" or the suffix "-count".
struct byte_range {
    bool suffix;
    bool open;  // no last position
    uint64_t first;
    uint64_t last;
};

bool byte_range_parse(std::string_view text, byte_range* range) {
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view first = text.substr(0, dash);
    std::string_view last = text.substr(dash + 1);
    *range = byte_range{first.empty(), last.empty(), 0, 0};
    if (range->suffix) return decimal64(last, &range->last);
    if (!decimal64(first, &range->first)) return false;
    if (range->open) return true;
    return decimal64(last, &range->last) && range->last >= range->first;
}

// The bytes of a file of the given size that a range names: false when it
// names none (unsatisfiable).
bool byte_range_apply(const byte_range& range, uint64_t size, uint64_t* first, uint64_t* last) {
    if (size == 0) return false;
    if (range.suffix) {
        if (range.last == 0) return false;
        *first = size - std::min(range.last, size);
        *last = size - 1;
        return true;
    }
    if (range.first >= size) return false;
    *first = range.first;
    *last = range.open || range.last >= size ? size - 1 : range.last;
    return true;
}

// One npt time: h:m:s.f, h:m:s, s.f or s; the fraction is read as a
// fraction of a second, to the microsecond.
int npt_parse(std::string_view text, http_npt* time) {
    if (text.empty() || text.find_first_not_of("0123456789.:") != std::string_view::npos) return 400;
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (dot != std::string_view::npos &&
        (fraction.empty() || fraction.find_first_of(".:") != std::string_view::npos))
        return 400;
    // Every field is a run of digits; nine keep the arithmetic in range.
    int64_t values[3] = {0, 0, 0};
    size_t count = 0;
    for (size_t start = 0;;) {
        size_t colon = whole.find(':', start);
        std::string_view field = whole.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (count == 3 || field.empty() || field.size() > 9) return 400;
        values[count++] = std::stoll(std::string(field));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count == 2) return 400;
    int64_t seconds = count == 3 ? values[0] * 3600 + values[1] * 60 + values[2] : values[0];
    if (fraction.size() > 9) return 400;
    int32_t micro = 0;
    for (size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    if (seconds > INT32_MAX) return 400;
    time->sec = static_cast<int32_t>(seconds);
    time->frac = micro;
    return HTTP_OK;
}

// An npt time as hours, minutes within the hour, seconds and the fraction's
// digits ("01:02:05.0", "00:00:01.05").
std::string npt_text(const http_npt& t) {
    char text[64];
    int32_t frac = std::clamp(t.frac, 0, 999999);
    char digits[8] = "0";
    if (frac) {
        dlna_snprintf(digits, sizeof digits, "%06d", frac);
        for (size_t n = strlen(digits); n > 1 && digits[n - 1] == '0'; --n) digits[n - 1] = '\0';
    }
    dlna_snprintf(text, sizeof text, "%02d:%02d:%02d.%s", t.sec / 3600, t.sec / 60 % 60, t.sec % 60, digits);
    return text;
}

}  // namespace

// The description's answer for other threads: its request path, its file
// and its text, replaced as a whole.
struct http_at_once_doc {
    std::string path;
    std::string file;
    std::string mime;
    std::string text;
};

struct http_at_once {
    std::mutex mutex;
    std::shared_ptr<const http_at_once_doc> doc;  // null until printed after a change
};

namespace {

void at_once_publish(http_server* server, std::shared_ptr<const http_at_once_doc> doc) {
    if (!server->at_once) return;
    std::lock_guard<std::mutex> lock(server->at_once->mutex);
    server->at_once->doc = std::move(doc);
}

// The device description as it is served, printed once per change.
http_shared_text* printed_description(http_server* server) {
    if (!server->printed && server->description) {
        sbuf text;
        sbuf_init(&text);
        if (sbuf_add_str(&text, XML_DECLARATION) >= 0 &&
            sXML_PrintDocumentStr(server->description, &text) == 0)
            server->printed = http_shared_text_make(&text);
        sbuf_free_buffer(&text);
        if (server->printed && server->desc_file && server->doc_root_real[0]) {
            try {
                std::string root = server->doc_root_real;
                auto doc = std::make_shared<http_at_once_doc>();
                doc->path = std::string("/") + server->desc_file;
                doc->file = (root == "/" ? std::string() : root) + doc->path;
                doc->mime = mime_by_extension(doc->file.c_str());
                doc->text.assign(server->printed->text.buf, server->printed->text.len);
                at_once_publish(server, std::move(doc));
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return server->printed;
}

// Whether a resolved request path is "/" and then name.
bool path_names(const std::string& path, const char* name) {
    return path.compare(0, 1, "/") == 0 && path.compare(1, std::string::npos, name) == 0;
}

// File facts of the selection's path, from one status query.
int http_server_file_info(request* r) {
    http_file_selection* sel = r->selection;
    const char* path = sel->path.buf ? sel->path.buf : "";
    if (r->kind() & HTTP_CONTENT_LIVE) {
        r->info.access = 0x1;
        sel->flags |= HTTP_SEL_LIVE;
        r->mime = HTTP_LIVE_MIME;
        return HTTP_OK;
    }
    uint32_t resolved = (sel->flags & HTTP_SEL_RESOLVED) ? HTTP_SENDER_RESOLVED : 0;
    if (!r->status_known && http_session_kept_query(r->session, path, resolved, &r->status) != 0 &&
        dlnaFileSystemQueryPeer(path, &r->status) != 0)
        return 404;
    const dlna_file_stat& status = r->status;
    uint32_t type = status.mode & DLNA_FILE_TYPE_MASK;
    if (type == DLNA_FILE_TYPE_DIR)
        r->info.access |= 0x4;
    else if (type != DLNA_FILE_TYPE_REGULAR)
        return 404;
    // Whether it reads shows when the body opens, at the response's turn.
    r->info.access |= 0x1;
    r->info.size = status.size;
    r->info.time = status.mtime;
    if (sel->content) {
        const char* mime = r->hooks()->mime_type ? r->hooks()->mime_type(sel->content) : nullptr;
        if (!mime) return 500;
        r->mime = mime;
    } else {
        r->mime = mime_by_extension(path);
    }
    if (!sel->content && path_names(r->path, r->server->desc_file ? r->server->desc_file : ""))
        sel->flags |= HTTP_SEL_DESCRIPTION;
    else if (r->path.find(".xml") != std::string::npos)
        sel->flags |= HTTP_SEL_XML;
    return HTTP_OK;
}

int http_server_file_get(request* r) {
    int status = http_server_file_info(r);
    if (status != HTTP_OK) return status;
    // A directory is no body to send.
    if (r->info.access & 0x4) return 403;
    http_file_selection* sel = r->selection;
    if (sel->flags & HTTP_SEL_DESCRIPTION) {
        // The text in memory is what goes out, whatever the file holds.
        r->printed = printed_description(r->server);
        if (!r->printed) return 500;
        set64(&r->info.size, r->printed->text.len);
    } else if (r->message->method == HTTP_METHOD_HEAD && !(sel->flags & HTTP_SEL_LIVE)) {
        // A HEAD opens no body, so the open that a GET makes at its turn is
        // made here: both answer 403 for a file that cannot be read.
        dlna_file file = http_body_file_open(sel->path.buf, sel->flags & HTTP_SEL_RESOLVED);
        if (!file) return 403;
        dlnaFileClosePeer(file);
    }
    sel->size = r->info.size;
    sel->length = r->info.size;
    return HTTP_OK;
}

// The status page, made anew for each request.
int http_server_status_get(request* r) {
    http_status_facts facts;
    sbuf text;
    sbuf_init(&text);
    try {
        r->server->status(r->server->status_arg, &facts);
        std::string page = http_status_page(facts);
        if (sbuf_add(&text, page.data(), page.size()) != 0) {
            sbuf_free_buffer(&text);
            return 500;
        }
    } catch (const std::bad_alloc&) {
        sbuf_free_buffer(&text);
        return 500;
    }
    r->printed = http_shared_text_make(&text);
    if (!r->printed) {
        sbuf_free_buffer(&text);
        return 500;
    }
    http_file_selection* sel = r->selection;
    sel->flags |= HTTP_SEL_STATUS;
    r->mime = "text/html; charset=utf-8";
    r->info.time = static_cast<uint32_t>(time(nullptr));
    set64(&r->info.size, r->printed->text.len);
    sel->size = r->info.size;
    sel->length = r->info.size;
    return HTTP_OK;
}

int http_server_file_post(request* r) {
    if (!r->selection->content) return 404;
    if (http_server_file_info(r) == HTTP_OK) return 403;
    if (r->hooks()->auto_delete_reset) r->hooks()->auto_delete_reset(r->selection->content, -1);
    return HTTP_OK;
}

int transfer_mode_check(request* r, const char* value) {
    int32_t mode;
    if (strcmp(value, "Streaming") == 0)
        mode = HTTP_TRANSFER_MODE_STREAMING;
    else if (strcmp(value, "Interactive") == 0)
        mode = HTTP_TRANSFER_MODE_INTERACTIVE;
    else if (strcmp(value, "Background") == 0)
        mode = HTTP_TRANSFER_MODE_BACKGROUND;
    else
        return 406;
    uint32_t kind = r->kind();
    if ((kind & HTTP_CONTENT_IMAGE) && mode == HTTP_TRANSFER_MODE_STREAMING) return 406;
    if ((kind & (HTTP_CONTENT_AUDIO | HTTP_CONTENT_VIDEO)) && mode == HTTP_TRANSFER_MODE_INTERACTIVE)
        return 406;
    r->selection->transfer_mode = mode;
    r->selection->flags |= HTTP_SEL_MODE;
    return HTTP_OK;
}

bool http11(const http_message* m) { return m->major >= 1 && m->minor >= 1; }

int http_server_header_process(request* r) {
    http_file_selection* sel = r->selection;
    // A RANGE header cancels play speed and time seek, also one that is
    // ignored as no valid byte range.
    bool range_seen = false;
    for (http_header* h = r->message->headers.head; h; h = h->next) {
        int status = HTTP_OK;
        switch (h->id) {
            case HTTP_HDR_ACCEPT_LANGUAGE:
                sel->flags |= HTTP_SEL_LANGUAGE;
                break;
            case HTTP_HDR_GETCONTENTFEATURES:
                if (strcmp(h->value, "1") != 0) return 400;
                sel->flags |= HTTP_SEL_FEATURES;
                break;
            case HTTP_HDR_PLAYSPEED:
                if (!range_seen) sel->flags |= HTTP_SEL_PLAY_SPEED;
                break;
            case HTTP_HDR_RANGE:
                range_seen = true;
                sel->flags &= ~(HTTP_SEL_TIME_SEEK | HTTP_SEL_PLAY_SPEED);
                status = http_server_range_parse(r->server, sel, h->value);
                break;
            case HTTP_HDR_REALTIMEINFO:
                sel->flags |= HTTP_SEL_REALTIME;
                break;
            case -1:
                // Not one of the parser's own headers: televisions ask with it
                // for the real-time lag before they offer seeking.
                if (h->name && strcasecmp(h->name, "getRealTimeInfo.dlna.org") == 0)
                    sel->flags |= HTTP_SEL_TLAG;
                // Samsung televisions ask for a video's subtitle this way.
                else if (h->name && strcasecmp(h->name, "getCaptionInfo.sec") == 0 && h->value &&
                         strcmp(h->value, "1") == 0)
                    sel->flags |= HTTP_SEL_CAPTION;
                break;
            case HTTP_HDR_TE:
                // Chunked transfer coding exists from HTTP/1.1 on only, and
                // is used only where no length can be given: a body of known
                // length goes out with it, which every renderer can follow.
                if (http11(r->message) && (sel->flags & HTTP_SEL_LIVE)) sel->flags |= HTTP_SEL_CHUNKED;
                if (strlen(h->value) > 4 && strstr(h->value, "trailers")) sel->flags |= HTTP_SEL_TRAILERS;
                break;
            case HTTP_HDR_TIMESEEKRANGE:
                if (!range_seen) {
                    sel->time_seek_value = h->value;
                    status = http_server_time_seek_parse(sel, h->value);
                }
                break;
            case HTTP_HDR_TRANSFERMODE:
                status = transfer_mode_check(r, h->value);
                break;
            default:
                break;
        }
        if (status != HTTP_OK) return status;
    }
    if (sel->flags & HTTP_SEL_PLAY_SPEED) return 406;
    if (sel->transfer_mode == HTTP_TRANSFER_MODE_INTERACTIVE) {
        if (sel->flags & HTTP_SEL_REALTIME) return 400;
        if (sel->flags & HTTP_SEL_TIME_SEEK) return 406;
    }
    return HTTP_OK;
}

// The time-seek answer line; an HTTP status.
int time_seek_answer(request* r, std::string* line) {
    http_file_selection* sel = r->selection;
    contents_seek_request seek{};
    seek.start = sel->npt_start;
    seek.end = sel->npt_end;
    int32_t result = r->hooks() && r->hooks()->time_seek
                         ? r->hooks()->time_seek(r->server->content_arg, r->path.c_str(), &seek)
                         : 2;
    if (result == 1) return 416;
    if (result != 0) return 406;
    uint64_t first = dlna_uint64_value(seek.start_byte);
    uint64_t last = dlna_uint64_value(seek.end_byte);
    if (last < first) return 416;
    *line = "TimeSeekRange.dlna.org: npt=" + npt_text(seek.start) + "-" + npt_text(seek.end) + "/" +
            npt_text(seek.total) + " bytes=" + u64_text(first) + "-" + u64_text(last) + "/" +
            u64_text(dlna_uint64_value(seek.total_bytes)) + "\r\n";
    set64(&sel->start_offset, first);
    set64(&sel->length, last - first + 1);
    return HTTP_OK;
}

// "CaptionInfo.sec: <URL>" of a video with a subtitle, the URL on the
// address the request came to; empty when there is none.
std::string caption_line(request* r) {
    http_file_selection* sel = r->selection;
    const http_content_hooks* hooks = r->hooks();
    if (!(sel->flags & HTTP_SEL_CAPTION) || !sel->content || !hooks->caption_path ||
        !(r->kind() & HTTP_CONTENT_VIDEO))
        return {};
    dlna_inet_addr address;
    uint16_t port = 0;
    if (dlnaTCPGetLocalAddrPortPeer(r->session->socket, &address, &port) != 0) return {};
    sbuf path;
    sbuf_init(&path);
    std::string line;
    if (hooks->caption_path(sel->content, &path) && path.buf)
        line = std::string("CaptionInfo.sec: http://") + dlna_inet_ntoa(address) + ":" +
               std::to_string(port) + path.buf + "\r\n";
    sbuf_free_buffer(&path);
    return line;
}

// A byte range of the target would be answered: every file and the
// description, but neither the live stream (read only where it stands) nor
// a reduced picture (made anew, refused with 406).
bool accepts_ranges(request* r) {
    const http_file_selection* sel = r->selection;
    if (sel->flags & HTTP_SEL_LIVE) return false;
    const http_content_hooks* hooks = r->hooks();
    return !(sel->content && hooks && hooks->is_transcoded && hooks->is_transcoded(sel->content));
}

// The whole response header, down to the empty line: what the writer sends
// before the body, unchanged.
int http_server_make_response_header(request* r, http_sender* sender) {
    http_file_selection* sel = r->selection;
    sbuf* h = &sender->header;
    std::string seek_line;
    if (sel->flags & HTTP_SEL_TIME_SEEK) {
        int status = time_seek_answer(r, &seek_line);
        if (status != HTTP_OK) return status;
    }
    bool live = sel->flags & HTTP_SEL_LIVE;
    bool ok = http_build(h, "R", (sel->flags & HTTP_SEL_RANGE) ? 206 : 200) == 0 &&
              (seek_line.empty() || http_build(h, "s", seek_line.c_str()) == 0);
    if (ok && (sel->flags & HTTP_SEL_FEATURES)) {
        const char* pinfo =
            sel->content && r->hooks()->protocol_info ? r->hooks()->protocol_info(sel->content) : nullptr;
        const char* dlna = pinfo ? strstr(pinfo, "DLNA") : nullptr;
        ok = http_build(h, "ssc", "contentFeatures.dlna.org: ", dlna ? dlna : "") == 0;
    }
    if (ok && (sel->flags & HTTP_SEL_TLAG) && sel->content &&
        (r->kind() & (HTTP_CONTENT_AUDIO | HTTP_CONTENT_VIDEO)))
        ok = http_build(h, "s", "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n") == 0;
    if (ok) {
        std::string caption = caption_line(r);
        if (!caption.empty()) ok = http_build(h, "s", caption.c_str()) == 0;
    }
    if (ok && (sel->flags & HTTP_SEL_RANGE)) ok = http_build(h, "s", sel->range_line) == 0;
    // Every body of known length says so, whatever the connection does
    // next; only the live stream, which has no length, is chunked (when the
    // client asked with TE) or ended with the connection.
    if (ok && (sel->flags & HTTP_SEL_CHUNKED))
        ok = http_build(h, "K") == 0;
    else if (ok && !live)
        ok = http_build(h, "G", &sel->length) == 0;
    if (ok && accepts_ranges(r)) ok = http_build(h, "s", ACCEPT_RANGES_LINE) == 0;
    if (ok) ok = http_build(h, "Tstc", r->mime.c_str(), "LAST-MODIFIED: ", &r->info.time) == 0;
    if (ok && sel->content) {
        int32_t mode = sel->transfer_mode;
        if (!(sel->flags & HTTP_SEL_MODE)) {
            uint32_t kind = r->kind();
            mode = (kind & HTTP_CONTENT_IMAGE)                          ? HTTP_TRANSFER_MODE_INTERACTIVE
                   : (kind & (HTTP_CONTENT_AUDIO | HTTP_CONTENT_VIDEO)) ? HTTP_TRANSFER_MODE_STREAMING
                                                                        : HTTP_TRANSFER_MODE_NONE;
        }
        ok = http_transfer_mode_set(h, mode) == 0;
    }
    if (ok) ok = http_build(h, "DS") == 0;
    if (ok && (sel->flags & HTTP_SEL_LANGUAGE)) ok = http_build(h, "l") == 0;
    if (ok && (!sel->keep_alive || live)) ok = http_build(h, "X") == 0;
    if (ok && (sel->flags & HTTP_SEL_DESCRIPTION)) http_sender_location_header(r->session, h);
    // The page changes with every look: no cache may answer for it.
    if (ok && (sel->flags & HTTP_SEL_STATUS)) ok = http_build(h, "s", "CACHE-CONTROL: no-store\r\n") == 0;
    if (ok) ok = h->buf && http_build(h, "c") == 0;
    return ok ? HTTP_OK : 500;
}

// A file below the document root is served only when the description names
// it (itself, its service descriptions and its icons), and only when it resolves to a
// file inside the root: a symbolic link that leads out is refused.
int doc_root_target(request* r) {
    http_server* server = r->server;
    bool served = (server->desc_file && path_names(r->path, server->desc_file)) ||
                  (server->description && names_served_file(server->description, r->path));
    if (!served || !server->doc_root) return 404;
    char* root = server->doc_root_real;
    if (!root[0] && dlnaFileRealPathPeer(server->doc_root, root, sizeof server->doc_root_real) != 0)
        return 404;
    size_t n = strlen(root);
    // The request path has no "." or ".." segment: below the resolved root,
    // with no symbolic link on the way, it is its own resolved form, which
    // one status query per name shows. The last one serves the file checks.
    std::string path = (n == 1 ? std::string() : std::string(root, n)) + r->path;
    bool linked = false;
    std::string name;
    for (size_t at = n == 1 ? 0 : n; at < path.size() && !linked;) {
        size_t end = std::min(path.find('/', at + 1), path.size());
        if (end < path.size()) name.assign(path, 0, end);
        if (dlnaFileSystemQueryNamePeer(end < path.size() ? name.c_str() : path.c_str(), &r->status) != 0)
            return 404;
        linked = (r->status.mode & DLNA_FILE_TYPE_MASK) == DLNA_FILE_TYPE_LINK;
        at = end;
    }
    if (linked) {
        // A link may lead anywhere: the whole path is resolved and must
        // stay inside the root.
        char target[HTTP_PATH_TEXT_MAX];
        if (dlnaFileRealPathPeer(path.c_str(), target, sizeof target) != 0) return 404;
        bool inside = strncmp(target, root, n) == 0 && (target[n] == '/' || (n == 1 && root[0] == '/'));
        if (!inside) return 403;
        path = target;
    } else {
        r->status_known = true;
    }
    sbuf_assign_str(&r->selection->path, path.c_str());
    return HTTP_OK;
}

// http_server_parse's result for a request whose file is still being made:
// the connection waits parked (http_server_process) and the request is
// answered anew once the file is there.
constexpr int HTTP_WAIT = 1;

// A request parked until its object's file is made.
struct file_wait {
    http_server* server;
    http_session* session;
    const http_content_hooks* hooks;  // those it waits through
    void* arg;
};

void file_ready(void* arg) {
    auto* w = static_cast<file_wait*>(arg);
    http_server* server = w->server;
    http_session* session = w->session;
    xfree(MEM_HTTP_SESSION, w);
    http_session_guard guard(session);
    // The requests behind it are read after this answer, which the parser
    // still holds.
    http_session_unpark(session);
    if (!session->cancelled) http_server_process(server, session, &session->reader.parser, nullptr);
}

void file_wait_left(void* arg) {
    auto* w = static_cast<file_wait*>(arg);
    w->hooks->unwait(w->arg, w);
    xfree(MEM_HTTP_SESSION, w);
}

// HTTP_WAIT when the object's file is being made and the request waits for
// it (registered now), else HTTP_OK or 500.
int file_wait_start(request* r, contents* object) {
    const http_content_hooks* hooks = r->hooks();
    if (!hooks->wait || !hooks->unwait) return HTTP_OK;
    auto* w = static_cast<file_wait*>(xcalloc(MEM_HTTP_SESSION, sizeof(file_wait), __LINE__, __FILE__));
    if (!w) return 500;
    *w = {r->server, r->session, hooks, r->server->content_arg};
    int waits = hooks->wait(w->arg, object, r->session->progress, file_ready, w);
    if (waits == 1) {
        http_session_park(r->session, file_wait_left, w);
        return HTTP_WAIT;
    }
    xfree(MEM_HTTP_SESSION, w);
    return waits == 0 ? HTTP_OK : 500;
}

// Not a parser (the request is parsed already): it picks what is served.
// Maps the request to its target and checks it; for methods other than POST
// the response header is built into the sender. An HTTP status.
int http_server_parse(request* r, http_sender* sender) {
    http_message* m = r->message;
    http_file_selection* sel = r->selection;
    int status = resolve_path(m->path, &r->path);
    if (status != HTTP_OK) return status;
    bool post = m->method == HTTP_METHOD_POST;
    if (!post && r->path == "/" && r->server->status) {
        status = http_server_status_get(r);
        if (status == HTTP_OK) status = http_server_header_process(r);
        if (status == HTTP_OK) status = http_server_make_response_header(r, sender);
        return status;
    }
    const http_content_hooks* hooks = r->hooks();
    contents* object =
        hooks && hooks->lookup ? hooks->lookup(r->server->content_arg, r->path.c_str()) : nullptr;
    const char* file = object && hooks->file_path ? hooks->file_path(object) : nullptr;
    if (file) {
        dlna_printf("[DMS]%s %d %s\n", __func__, __LINE__, file);
        sel->content = object;
        uint32_t kind = r->kind();
        if (post && !(kind & HTTP_CONTENT_UPLOAD)) return 400;
        if (!post && (status = file_wait_start(r, object)) != HTTP_OK) return status;
        // What is read for a client is the file where the link-free path
        // that the content tree admits leads, opened only so.
        if (!post && hooks->file_resolve && !(kind & HTTP_CONTENT_LIVE)) {
            sbuf_reset(&sel->path);
            if (!hooks->file_resolve(object, &sel->path)) return 404;
            sel->flags |= HTTP_SEL_RESOLVED;
        } else {
            sbuf_assign_str(&sel->path, file);
        }
        if (!sel->path.buf) return 500;
        while (sel->path.len > 1 && sel->path.buf[sel->path.len - 1] == '/')
            sel->path.buf[--sel->path.len] = '\0';
    } else {
        dlna_printf("[DMS]%s %d %s\n", __func__, __LINE__, r->path.c_str());
        if (post) return 404;
        status = doc_root_target(r);
        if (status != HTTP_OK) return status;
    }
    status = post ? http_server_file_post(r) : http_server_file_get(r);
    if (status == HTTP_OK) status = http_server_header_process(r);
    if (status == HTTP_OK && !post) status = http_server_make_response_header(r, sender);
    return status;
}

// The upload's header stage; an HTTP status.
int upload_header_stage(request* r, http_receiver* receiver) {
    http_message* m = r->message;
    bool length_ok = false;
    if (const http_header* cl = http_header_lookup(m, HTTP_HDR_CONTENT_LENGTH)) {
        const char* v = cl->value;
        size_t digits = strspn(v, "0123456789");
        uint64_t value;
        length_ok = digits > 0 && digits <= 20 && decimal64(std::string_view(v, digits), &value);
        if (length_ok && value > r->server->upload_max) return 413;
    } else if (const http_header* te = http_header_lookup(m, HTTP_HDR_TRANSFER_ENCODING)) {
        length_ok = strcasecmp(te->value, "chunked") == 0;
    }
    if (!length_ok) return 500;
    // Checked before the file is made, so that a refused request leaves the
    // item free for the next attempt.
    const http_header* expect = http_header_lookup(m, HTTP_HDR_EXPECT);
    if (!expect || strcasecmp(expect->value, "100-continue") != 0) return 400;
    // Made here and only here: a file that appeared since the target check
    // is not ours to overwrite.
    dlna_file created =
        dlnaFileOpenPeer(r->selection->path.buf, DLNA_FILE_WRITE | DLNA_FILE_CREATE | DLNA_FILE_EXCLUSIVE);
    if (!created) return 403;
    dlnaFileClosePeer(created);
    if (http_receiver_file_prepare(receiver, r->selection) != 0) {
        dlnaFileDeletePeer(r->selection->path.buf);
        return 500;
    }
    return 100;
}

contents* object_of(http_server* server, const char* raw_path) {
    const http_content_hooks* hooks = server->content;
    std::string path;
    if (!hooks || !hooks->lookup || resolve_path(raw_path, &path) != HTTP_OK) return nullptr;
    return hooks->lookup(server->content_arg, path.c_str());
}

// The upload did not store its body: the partial file and the object go.
void upload_failed(http_server* server, contents* object) {
    const http_content_hooks* hooks = server->content;
    const char* file = hooks->file_path ? hooks->file_path(object) : nullptr;
    if (file) dlnaFileDeletePeer(file);
    if (hooks->upload_failed) hooks->upload_failed(server->content_arg, object);
}

// The upload's receiver was set up: the body is going into its file.
bool upload_started(const http_receiver* receiver) {
    return receiver && !receiver->answered && (receiver->flags & HTTP_RECEIVER_FILE);
}

uint64_t stored_bytes(const http_receiver* receiver) { return dlna_uint64_value(receiver->write_offset); }

// More of the body is stored than an upload may have.
bool upload_too_large(const http_server* server, const http_receiver* receiver) {
    if (stored_bytes(receiver) <= server->upload_max) return false;
    dlna_printf("[HTTP] upload larger than %llu bytes refused\n",
                static_cast<unsigned long long>(server->upload_max));
    return true;
}

// What the upload has stored leaves the upload folder no room: it is cut off.
bool upload_folder_full(http_server* server, contents* object, const http_receiver* receiver) {
    const http_content_hooks* hooks = server->content;
    if (!object || !hooks->upload_room ||
        hooks->upload_room(server->content_arg, object, stored_bytes(receiver)))
        return false;
    dlna_printf("[HTTP] upload cut off: the upload folder is full\n");
    return true;
}

// The HOST rule; local is the address the connection arrived on (or null),
// which answers the common case without listing the interfaces.
int host_names_this_machine(const char* host, const char* local) {
    std::string_view value = trim_ows(host);
    std::string_view name;
    std::string_view port;
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos) return 0;
        name = value.substr(1, close - 1);
        port = value.substr(close + 1);
    } else {
        size_t colon = value.find(':');
        name = value.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (!port.empty() &&
        (port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return 0;
    if (name.empty()) return 0;
    std::string literal(name);
    if (local && literal == local) return 1;
    if (dlnaNetIsLocalAddressPeer(literal.c_str())) return 1;
    char own[256];
    if (dlnaNetHostNamePeer(own, sizeof own) != 0 || !own[0]) return 0;
    std::string_view own_name(own);
    if (name.back() == '.') name.remove_suffix(1);
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    if (same(name, own_name)) return 1;
    return name.size() == own_name.size() + 6 && same(name.substr(0, own_name.size()), own_name) &&
           same(name.substr(own_name.size()), ".local");
}

}  // namespace

int http_server_init(http_server* server, const char* doc_root, const char* desc_file, sXML* description) {
    DLNA_REQUIRE(server);
    if (!server->at_once) server->at_once = new (std::nothrow) http_at_once;
    http_server_description_changed(server);
    server->doc_root = doc_root;
    server->doc_root_real[0] = '\0';
    server->desc_file = desc_file;
    server->description = description;
    server->upload_max = HTTP_UPLOAD_MAX;
    return 0;
}

void http_server_deinit(http_server* server) {
    DLNA_REQUIRE(server);
    http_server_description_changed(server);
    server->description = nullptr;
    delete server->at_once;
    server->at_once = nullptr;
}

void http_server_description_changed(http_server* server) {
    DLNA_REQUIRE(server);
    http_shared_text_release(server->printed);
    server->printed = nullptr;
    at_once_publish(server, nullptr);
}

namespace {

// Headers of a request for the description that leave its answer as it is.
bool at_once_header(const http_header* h, bool* language) {
    switch (h->id) {
        case HTTP_HDR_ACCEPT_LANGUAGE:
            *language = true;
            return true;
        case HTTP_HDR_HOST:
        case HTTP_HDR_CONNECTION:
        case HTTP_HDR_USER_AGENT:
        case HTTP_HDR_ACCEPT:
        case HTTP_HDR_ACCEPT_CHARSET:
        case HTTP_HDR_ACCEPT_ENCODING:
        case HTTP_HDR_CACHE_CONTROL:
        case HTTP_HDR_PRAGMA:
        case -1:
            return true;
        default:
            return false;
    }
}

// The description's header as the loop's answer builds it.
bool description_header(sbuf* h, uint32_t length, const std::string& mime, uint32_t modified, bool language,
                        bool close, const dlna_inet_addr* local, uint16_t port) {
    dlna_uint64 size = dlna_uint64_make(length);
    return http_build(h, "R", 200) == 0 && http_build(h, "G", &size) == 0 &&
           http_build(h, "s", ACCEPT_RANGES_LINE) == 0 &&
           http_build(h, "Tstc", mime.c_str(), "LAST-MODIFIED: ", &modified) == 0 &&
           http_build(h, "DS") == 0 && (!language || http_build(h, "l") == 0) &&
           (!close || http_build(h, "X") == 0) && http_location_add(h, local, port) == 0 &&
           http_build(h, "c") == 0;
}

}  // namespace

int http_server_answer_at_once(http_server* server, const char* bytes, uint32_t length,
                               const dlna_inet_addr* local, uint16_t local_port, char* out, uint32_t room,
                               uint32_t* out_length) {
    DLNA_REQUIRE(server && (bytes || !length) && local && out && out_length);
    std::shared_ptr<const http_at_once_doc> doc;
    if (server->at_once) {
        std::lock_guard<std::mutex> lock(server->at_once->mutex);
        doc = server->at_once->doc;
    }
    if (!doc || !local->bytes[0]) return 0;
    http_parser p{};
    http_parser_request_init(&p);
    struct cleaner {
        http_parser* p;
        ~cleaner() { http_message_clean(p); }
    } clean{&p};
    // Only a request that is all there, and nothing behind it.
    std::string_view text(bytes, length);
    if (text.find("\r\n\r\n") != length - 4 || sbuf_add(&p.raw, bytes, length) != 0 ||
        http_parse(&p) != HTTP_PARSE_DONE)
        return 0;
    bool head = p.method == HTTP_METHOD_HEAD;
    dlna_uint64 body{};
    if ((p.method != HTTP_METHOD_GET && !head) || p.major != 1 || !p.path || doc->path != p.path ||
        http_persistent_check(&p) || http_request_framing(&p, &body) != HTTP_FRAMING_NONE)
        return 0;
    bool language = false;
    for (const http_header* h = p.headers.head; h; h = h->next)
        if (!at_once_header(h, &language)) return 0;
    // The loop refuses a missing or foreign HOST, and knows host names.
    const http_header* host = http_header_lookup(&p, HTTP_HDR_HOST);
    if (host ? !host_names_this_machine(host->value, dlna_inet_ntoa(*local)) : http11(&p)) return 0;
    dlna_file_stat status{};
    if (dlnaFileSystemQueryNamePeer(doc->file.c_str(), &status) != 0 ||
        (status.mode & DLNA_FILE_TYPE_MASK) != DLNA_FILE_TYPE_REGULAR)
        return 0;
    sbuf h;
    sbuf_init(&h);
    bool ok = description_header(&h, static_cast<uint32_t>(doc->text.size()), doc->mime, status.mtime,
                                 language, true, local, local_port);
    size_t total = h.len + (head ? 0 : doc->text.size());
    if (ok && total <= room) {
        std::memcpy(out, h.buf, h.len);
        if (!head) std::memcpy(out + h.len, doc->text.data(), doc->text.size());
        *out_length = static_cast<uint32_t>(total);
    }
    sbuf_free_buffer(&h);
    return ok && total <= room ? 1 : 0;
}

int http_server_range_parse(http_server* server, http_file_selection* selection, const char* value) {
    DLNA_REQUIRE(server && selection);
    std::string_view text = value ? value : "";
    // The unit and "=" with nothing between them; any other unit is no
    // byte range.
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq != 5 || strncasecmp(text.data(), "bytes", 5) != 0) return HTTP_OK;
    std::vector<byte_range> ranges;
    std::string_view set = text.substr(eq + 1);
    while (true) {
        size_t comma = set.find(',');
        std::string_view one = trim_ows(set.substr(0, comma));
        if (!one.empty()) {
            byte_range range;
            if (!byte_range_parse(one, &range)) return HTTP_OK;  // an invalid range set is ignored
            ranges.push_back(range);
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (ranges.empty()) return HTTP_OK;
    const http_content_hooks* hooks = server->content;
    if (selection->content && hooks && hooks->is_transcoded && hooks->is_transcoded(selection->content))
        return 406;
    if (selection->flags & HTTP_SEL_LIVE) {
        // The live stream is only ever read from where it stands. An open
        // range from its start is answered as a plain 200: a 206 would have
        // to name a last byte and a length the stream does not have, and
        // players read "bytes 0-/*" as an empty file.
        if (ranges[0].suffix || ranges[0].first != 0) {
            dlna_printf("[DMR]Range value is not supported.\n");
            return 416;
        }
        set64(&selection->start_offset, 0);
        return HTTP_OK;
    }
    selection->flags |= HTTP_SEL_RANGE;
    // One part is sent: the first range that names bytes of the file.
    uint64_t size = dlna_uint64_value(selection->size);
    for (const byte_range& range : ranges) {
        uint64_t first = 0, last = 0;
        if (!byte_range_apply(range, size, &first, &last)) continue;
        dlna_snprintf(selection->range_line, HTTP_RANGE_LINE_MAX, "CONTENT-RANGE: bytes %s-%s/%s\r\n",
                      u64_text(first).c_str(), u64_text(last).c_str(), u64_text(size).c_str());
        set64(&selection->start_offset, first);
        set64(&selection->length, last - first + 1);
        return HTTP_OK;
    }
    return 416;
}

int http_server_time_seek_parse(http_file_selection* selection, const char* value) {
    DLNA_REQUIRE(selection);
    selection->flags |= HTTP_SEL_TIME_SEEK;
    std::string text = lower(value);
    size_t npt = text.find("npt=");
    if (npt == std::string::npos) return 416;
    std::string_view times = std::string_view(text).substr(npt + 4);
    size_t dash = times.find('-');
    if (dash == std::string_view::npos) return 400;
    int status = npt_parse(times.substr(0, dash), &selection->npt_start);
    if (status != HTTP_OK) return status;
    std::string_view end = times.substr(dash + 1);
    selection->npt_end = http_npt{};
    selection->npt_duration = 0;
    if (end.empty()) return HTTP_OK;
    status = npt_parse(end, &selection->npt_end);
    if (status != HTTP_OK) return status;
    if (selection->npt_end.sec < selection->npt_start.sec) return 400;
    selection->npt_duration = static_cast<uint32_t>(selection->npt_end.sec - selection->npt_start.sec);
    return HTTP_OK;
}

int http_server_host_allowed(const char* host) {
    DLNA_REQUIRE(host);
    return host_names_this_machine(host, nullptr);
}

int32_t http_server_reader_header_process(http_session* session, http_receiver* receiver,
                                          http_message* message, int has_body) {
    DLNA_REQUIRE(session && receiver && message);
    const http_header* host = http_header_lookup(message, HTTP_HDR_HOST);
    bool refused = message->major == 1 && message->minor >= 1;
    if (host) {
        dlna_inet_addr address;
        uint16_t port = 0;
        bool known = http_session_local_address(session, &address, &port) == 0;
        refused = !host_names_this_machine(host->value, known ? dlna_inet_ntoa(address) : nullptr);
    }
    if (refused) {
        http_server_session_reply(session, 400, true);
        receiver->answered = 1;
    } else if (http11(message) && message->method != HTTP_METHOD_POST && http_100_continue_check(message)) {
        // Uploads answer 100 themselves, once their target is checked.
        http_server_reply_interim(session, 100);
    }
    if (!has_body) receiver->state = HTTP_RECEIVER_DONE;
    return has_body;
}

int32_t http_server_route(http_server* server, http_session* session, http_receiver* receiver, int event) {
    DLNA_REQUIRE(server && session);
    http_message* message = &session->reader.parser;
    if (message->method == HTTP_METHOD_POST)
        return http_server_process_post(server, session, message, receiver, event);
    switch (event) {
        case HTTP_EVENT_COMPLETE:
            http_server_process(server, session, message, receiver);
            return 0;
        default:
            return http_session_end_event(session, event);
    }
}

void http_server_process(http_server* server, http_session* session, http_message* message,
                         http_receiver* receiver) {
    DLNA_REQUIRE(server && session && message);
    if (answered(receiver)) return;
    http_sender* sender = http_sender_get(session);
    if (!sender) {
        http_session_error(session);
        return;
    }
    content_hold hold(server, message->path, 0);
    http_file_selection selection{};
    sbuf_init(&selection.path);
    selection.keep_alive = http_persistent_check(message);
    request r{server, session, message, &selection, {}, {}, {}};
    int method = message->method;
    int status = method == HTTP_METHOD_GET || method == HTTP_METHOD_HEAD || method == HTTP_METHOD_SIMPLE
                     ? http_server_parse(&r, sender)
                     : 501;
    if (status == HTTP_WAIT) {
        http_sender_cancel(session, sender);
        sbuf_free_buffer(&selection.path);
        return;
    }
    if (status == HTTP_OK) {
        if (selection.flags & HTTP_SEL_CHUNKED) sender->flags |= HTTP_SENDER_CHUNKED;
        // Without a length the end of the body is the end of the connection.
        if (!selection.keep_alive || (selection.flags & HTTP_SEL_LIVE)) sender->flags |= HTTP_SENDER_CLOSE;
        if (selection.flags & (HTTP_SEL_DESCRIPTION | HTTP_SEL_STATUS)) {
            http_sender_text_open(message, sender, r.printed, dlna_uint64_value(selection.start_offset),
                                  dlna_uint64_value(selection.length));
        } else if (http_sender_file_open(session, message, sender, &selection) != 0) {
            status = 500;
        }
    }
    if (status != HTTP_OK) {
        if (status == 416 && (selection.flags & HTTP_SEL_RANGE) && !(selection.flags & HTTP_SEL_LIVE))
            http_server_reply_unsatisfiable(session, sender, &selection.size, !selection.keep_alive);
        else
            http_server_reply_error(session, sender, status, !selection.keep_alive);
    } else {
        // A simple request is answered with the body alone.
        if (method == HTTP_METHOD_SIMPLE) sbuf_reset(&sender->header);
        http_sender_add(session, sender);
    }
    // The page's text is the sender's now (or nobody's).
    if (selection.flags & HTTP_SEL_STATUS) http_shared_text_release(r.printed);
    sbuf_free_buffer(&selection.path);
}

int32_t http_server_process_post(http_server* server, http_session* session, http_message* message,
                                 http_receiver* receiver, int event) {
    DLNA_REQUIRE(server && session && message);
    // Every step of an upload may change its object.
    content_hold hold(server, message->path, 1);
    switch (event) {
        case HTTP_EVENT_HEADER: {
            if (answered(receiver)) return 0;
            http_file_selection selection{};
            sbuf_init(&selection.path);
            selection.keep_alive = http_persistent_check(message);
            request r{server, session, message, &selection, {}, {}, {}};
            int status = http_server_parse(&r, nullptr);
            if (status == HTTP_OK) status = upload_header_stage(&r, receiver);
            sbuf_free_buffer(&selection.path);
            if (status == 100) {
                http_server_reply_interim(session, 100);
            } else {
                // The body that would follow has nowhere to go.
                http_server_session_reply(session, status, true);
                if (receiver) receiver->answered = 1;
            }
            return 0;
        }
        case HTTP_EVENT_FILE_WRITE: {
            contents* object = upload_started(receiver) ? object_of(server, message->path) : nullptr;
            if (upload_started(receiver) &&
                (upload_too_large(server, receiver) || upload_folder_full(server, object, receiver))) {
                if (object) upload_failed(server, object);
                return -1;  // the connection answers 413 and ends
            }
            if (object && server->content->auto_delete_reset) server->content->auto_delete_reset(object, -1);
            return 0;
        }
        case HTTP_EVENT_COMPLETE: {
            if (answered(receiver)) return 0;
            if (!upload_started(receiver)) {
                // A POST without a body never reached the upload stages: it
                // gets what they would answer, and nothing is stored.
                contents* object = object_of(server, message->path);
                http_server_session_reply(session, object ? 400 : 404, true);
                return 0;
            }
            contents* object = object_of(server, message->path);
            if (upload_too_large(server, receiver) || upload_folder_full(server, object, receiver)) {
                // The last piece took it past the bound.
                if (object) upload_failed(server, object);
                http_server_session_reply(session, 413, true);
                return 0;
            }
            if (receiver->write_failed) {
                // Lost data is a failed upload, never a stored one.
                if (object) upload_failed(server, object);
                http_server_session_reply(session, 500, true);
                return 0;
            }
            int updated = object && server->content->upload_complete
                              ? server->content->upload_complete(server->content_arg, object)
                              : 0;
            http_server_session_reply(session, updated == 0 ? 200 : 500, true);
            return 0;
        }
        case HTTP_EVENT_ERROR: {
            http_receiver* r = receiver ? receiver : session->receivers.head;
            contents* object = upload_started(r) ? object_of(server, message->path) : nullptr;
            http_session_error(session);
            if (object) upload_failed(server, object);
            return -1;
        }
        case HTTP_EVENT_CLOSED: {
            // The client went before the whole body was in (a killed
            // process closes its connection): the upload is cut off.
            http_receiver* r = receiver ? receiver : session->receivers.head;
            contents* object = upload_started(r) ? object_of(server, message->path) : nullptr;
            int32_t rc = http_session_end_event(session, event);
            if (object) upload_failed(server, object);
            return rc;
        }
        default:
            return http_session_end_event(session, event);
    }
}
