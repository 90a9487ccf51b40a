#include "dlna/http/http_server.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/http/http.h"
#include "dlna/http/http_session.h"
#include "dlna/http/uri.h"
#include "dlna/xml/sxml.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr int HTTP_OK = 200;

struct mime_row {
    const char* extension;
    const char* type;
    const char* subtype;
};

// Sorted by extension for the case-insensitive binary search.
constexpr mime_row MIME_TABLE[] = {
    {"htm", "text", "html"},       {"html", "text", "html"},
    {"jpg", "image", "jpeg"},      {"pdf", "application", "pdf"},
    {"png", "image", "png"},       {"shtml", "text", "html"},
    {"tar", "application", "tar"}, {"text", "text", "plain"},
    {"txt", "text", "plain"},      {"xml", "text", "xml; charset=\"utf-8\""},
    {"xsl", "text", "xml"},        {"zip", "application", "zip"},
};

std::string mime_by_extension(const char* path) {
    const char* dot = strrchr(path, '.');
    if (dot) {
        const char* extension = dot + 1;
        auto row =
            std::lower_bound(std::begin(MIME_TABLE), std::end(MIME_TABLE), extension,
                             [](const mime_row& r, const char* e) { return strcasecmp(r.extension, e) < 0; });
        if (row != std::end(MIME_TABLE) && strcasecmp(row->extension, extension) == 0)
            return std::string(row->type) + "/" + row->subtype;
    }
    return "application/octet-stream";
}

// The HOST rule of HTTP/1.1; such a request was answered by the header stage.
bool lacks_host(const http_message* m) {
    return m->major == 1 && m->minor >= 1 && !http_header_lookup(m, HTTP_HDR_HOST);
}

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
// end an exchange "CONNECTION: close" and the HTML body.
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
    sender->flags &= ~(HTTP_SENDER_TEXT | HTTP_SENDER_FILE | HTTP_SENDER_CHUNKED);
    queue_reply(session, sender, code, "RSB", close);
}

// One request's resolution.
struct request {
    http_server* server;
    http_message* message;
    http_file_selection* selection;
    std::string path;  // the decoded request path
    file_info info{};
    std::string mime;
    const http_content_hooks* hooks() const { return server->content; }
    uint32_t kind() const {
        return selection->content && hooks()->kind ? hooks()->kind(selection->content) : 0;
    }
};

void set64(dlna_uint64* field, uint64_t value) { *field = dlna_uint64_make(value); }

// A run of decimal digits as a 64-bit value: at most 20 digits, at most
// 2^64 - 1. False when it does not fit.
bool decimal64(std::string_view digits, uint64_t* value) {
    if (digits.size() > 20) return false;
    uint64_t v = 0;
    for (char c : digits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return dlna_isdigit(c); });
}

std::string lower(const char* value) {
    std::string text = value ? value : "";
    for (char& c : text) c = static_cast<char>(dlna_tolower(static_cast<unsigned char>(c)));
    return text;
}

// One npt time: h:m:s.f, h:m:s, s.f or s.
int npt_parse(std::string_view text, http_npt* time) {
    if (text.empty() || text.find_first_not_of("0123456789.:") != std::string_view::npos) return 400;
    size_t colons = std::count(text.begin(), text.end(), ':');
    size_t dots = std::count(text.begin(), text.end(), '.');
    // Every field is a run of digits; nine keep the arithmetic in range.
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':' || text[i] == '.') {
            if (i == start || i - start > 9) return 400;
            start = i + 1;
        }
    }
    std::string t(text);
    int h = 0, m = 0, s = 0, f = 0;
    bool ok = false;
    if (colons == 2 && dots == 1)
        ok = dlna_sscanf(t.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f) == 4;
    else if (colons == 2 && dots == 0)
        ok = dlna_sscanf(t.c_str(), "%d:%d:%d", &h, &m, &s) == 3;
    else if (colons == 0 && dots == 1)
        ok = dlna_sscanf(t.c_str(), "%d.%d", &s, &f) == 2;
    else if (colons == 0 && dots == 0)
        ok = dlna_sscanf(t.c_str(), "%d", &s) == 1;
    if (!ok) return 400;
    int64_t seconds = int64_t{h} * 3600 + int64_t{m} * 60 + s;
    int64_t fraction = int64_t{f} * 1000;
    if (seconds > INT32_MAX || fraction > INT32_MAX) return 400;
    time->sec = static_cast<int32_t>(seconds);
    time->frac = static_cast<int32_t>(fraction);
    return HTTP_OK;
}

// File facts of the selection's path.
int http_server_file_info(request* r) {
    http_file_selection* sel = r->selection;
    const char* path = sel->path.buf ? sel->path.buf : "";
    if (strcmp(path, HTTP_LIVE_PATH) == 0) {
        r->info.access = 0x1;
        sel->flags |= HTTP_SEL_LIVE;
        r->mime = HTTP_LIVE_MIME;
    } else {
        dlna_file_stat status;
        if (dlnaFileSystemStatPeer(path, &status) != 0) return 404;
        uint32_t type = status.mode & DLNA_FILE_TYPE_MASK;
        if (type == DLNA_FILE_TYPE_DIR)
            r->info.access |= 0x4;
        else if (type != DLNA_FILE_TYPE_REGULAR)
            return 404;
        if (dlna_file f = dlnaFileOpenPeer(path, DLNA_FILE_READ)) {
            r->info.access |= 0x1;
            dlnaFileClosePeer(f);
        }
        if (file_info_get(path, &r->info.size, &r->info.time) != HTTP_FILE_INFO_OK) return 404;
        if (sel->content) {
            const char* mime = r->hooks()->mime_type ? r->hooks()->mime_type(sel->content) : nullptr;
            if (!mime) return 500;
            r->mime = mime;
        } else {
            r->mime = mime_by_extension(path);
        }
    }
    std::string description = std::string("/") + (r->server->desc_file ? r->server->desc_file : "");
    if (r->path == description)
        sel->flags |= HTTP_SEL_DESCRIPTION;
    else if (r->path.find(".xml") != std::string::npos)
        sel->flags |= HTTP_SEL_XML;
    return HTTP_OK;
}

int http_server_file_get(request* r) {
    int status = http_server_file_info(r);
    if (status != HTTP_OK) return status;
    // A directory is no body to send.
    if (!(r->info.access & 0x1) || (r->info.access & 0x4)) return 403;
    r->selection->size = r->info.size;
    r->selection->length = r->info.size;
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
    if ((kind & CONTENTS_KIND_IMAGE) && mode == HTTP_TRANSFER_MODE_STREAMING) return 406;
    if ((kind & (CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO)) && mode == HTTP_TRANSFER_MODE_INTERACTIVE)
        return 406;
    r->selection->transfer_mode = mode;
    r->selection->flags |= HTTP_SEL_MODE;
    return HTTP_OK;
}

int http_server_header_process(request* r) {
    http_file_selection* sel = r->selection;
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
                if (!(sel->flags & HTTP_SEL_RANGE)) sel->flags |= HTTP_SEL_PLAY_SPEED;
                break;
            case HTTP_HDR_RANGE:
                sel->flags &= ~(HTTP_SEL_TIME_SEEK | HTTP_SEL_PLAY_SPEED);
                status = http_server_range_parse(r->server, sel, h->value);
                break;
            case HTTP_HDR_REALTIMEINFO:
                sel->flags |= HTTP_SEL_REALTIME;
                break;
            case HTTP_HDR_TE:
                sel->flags |= HTTP_SEL_CHUNKED;
                if (strlen(h->value) > 4 && strstr(h->value, "trailers")) sel->flags |= HTTP_SEL_TRAILERS;
                break;
            case HTTP_HDR_TIMESEEKRANGE:
                if (!(sel->flags & HTTP_SEL_RANGE)) {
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

std::string npt_text(const http_npt& t) {
    char text[64];
    dlna_snprintf(text, sizeof text, "%02d:%02d:%02d.%d", t.sec / 3600, t.sec / 60 % 60, t.sec % 60,
                  t.frac / 1000);
    return text;
}

std::string u64_text(uint64_t v) { return std::to_string(v); }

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

int http_server_make_response_header(request* r, http_sender* sender) {
    http_file_selection* sel = r->selection;
    sbuf* h = &sender->header;
    std::string seek_line;
    if (sel->flags & HTTP_SEL_TIME_SEEK) {
        int status = time_seek_answer(r, &seek_line);
        if (status != HTTP_OK) return status;
    }
    bool ok = http_build(h, "R", (sel->flags & HTTP_SEL_RANGE) ? 206 : 200) == 0 &&
              (seek_line.empty() || http_build(h, "s", seek_line.c_str()) == 0);
    if (ok && (sel->flags & HTTP_SEL_FEATURES)) {
        const char* pinfo =
            sel->content && r->hooks()->protocol_info ? r->hooks()->protocol_info(sel->content) : nullptr;
        const char* dlna = pinfo ? strstr(pinfo, "DLNA") : nullptr;
        ok = http_build(h, "ssc", "contentFeatures.dlna.org: ", dlna ? dlna : "") == 0;
    }
    if (ok && (sel->flags & HTTP_SEL_RANGE)) ok = http_build(h, "s", sel->range_line) == 0;
    // The description goes out from memory with its own CONTENT-LENGTH and is
    // never chunked.
    if (ok && !(sel->flags & HTTP_SEL_DESCRIPTION))
        ok =
            (sel->flags & HTTP_SEL_CHUNKED) ? http_build(h, "K") == 0 : http_build(h, "G", &sel->length) == 0;
    if (ok) ok = http_build(h, "Tstc", r->mime.c_str(), "LAST-MODIFIED: ", &r->info.time) == 0;
    if (ok && sel->content) {
        int32_t mode = sel->transfer_mode;
        if (!(sel->flags & HTTP_SEL_MODE)) {
            uint32_t kind = r->kind();
            mode = (kind & CONTENTS_KIND_IMAGE)                           ? HTTP_TRANSFER_MODE_INTERACTIVE
                   : (kind & (CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO)) ? HTTP_TRANSFER_MODE_STREAMING
                                                                          : HTTP_TRANSFER_MODE_NONE;
        }
        ok = http_transfer_mode_set(h, mode) == 0;
    }
    if (ok) ok = http_build(h, "DS") == 0;
    if (ok && (sel->flags & HTTP_SEL_LANGUAGE)) ok = http_build(h, "l") == 0;
    if (ok && !sel->keep_alive) ok = http_build(h, "X") == 0;
    return ok ? HTTP_OK : 500;
}

// Maps the request to its target and checks it; for methods other than POST
// the response header is built into the sender. An HTTP status.
int http_server_parse(request* r, http_sender* sender) {
    http_message* m = r->message;
    http_file_selection* sel = r->selection;
    if (!m->path) return 400;
    uint32_t length = static_cast<uint32_t>(strlen(m->path));
    uri_parse_escaped_chars(m->path, &length);
    // An escaped NUL would cut the path short of what was checked.
    if (memchr(m->path, '\0', length)) return 400;
    if (uri_parse_dots(m->path, length) != 0) return 403;
    r->path = m->path;
    if (r->path.empty() || r->path[0] != '/') return 400;
    bool post = m->method == HTTP_METHOD_POST;
    const http_content_hooks* hooks = r->hooks();
    contents* object =
        hooks && hooks->lookup ? hooks->lookup(r->server->content_arg, r->path.c_str()) : nullptr;
    const char* file = object && hooks->file_path ? hooks->file_path(object) : nullptr;
    if (file) {
        dlna_printf("[DMS]%s %d %s\n", __func__, __LINE__, file);
        sel->content = object;
        sbuf_assign_str(&sel->path, file);
        uint32_t kind = r->kind();
        if (post && !(kind & CONTENTS_KIND_UPLOAD)) return 400;
        if (!post && m->major >= 1 && m->minor >= 1 && (kind & CONTENTS_KIND_IMAGE))
            sel->flags |= HTTP_SEL_CHUNKED;
    } else {
        dlna_printf("[DMS]%s %d %s\n", __func__, __LINE__, r->path.c_str());
        sbuf_assign_str(&sel->path, r->server->doc_root ? r->server->doc_root : "");
        sbuf_add_str(&sel->path, r->path.c_str());
    }
    if (!sel->path.buf) return 500;
    while (sel->path.len > 1 && sel->path.buf[sel->path.len - 1] == '/')
        sel->path.buf[--sel->path.len] = '\0';
    int status = post ? http_server_file_post(r) : http_server_file_get(r);
    if (status == HTTP_OK) status = http_server_header_process(r);
    // A range of the description is cut from its file, whose bytes the
    // CONTENT-RANGE counts.
    if (sel->flags & HTTP_SEL_RANGE) sel->flags &= ~HTTP_SEL_DESCRIPTION;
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
        length_ok =
            digits > 0 && decimal64(std::string_view(v, digits), &value) && value < (uint64_t{1} << 32);
    } else if (const http_header* te = http_header_lookup(m, HTTP_HDR_TRANSFER_ENCODING)) {
        length_ok = strcasecmp(te->value, "chunked") == 0;
    }
    if (!length_ok) return 500;
    // Checked before the file is made, so that a refused request leaves the
    // item free for the next attempt.
    const http_header* expect = http_header_lookup(m, HTTP_HDR_EXPECT);
    if (!expect || strcasecmp(expect->value, "100-continue") != 0) return 400;
    // The target check found no file; the receiver writes into an existing one.
    dlna_file created = dlnaFileOpenPeer(r->selection->path.buf, DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    if (!created) return 500;
    dlnaFileClosePeer(created);
    if (http_receiver_file_prepare(receiver, r->selection) != 0) return 500;
    return 100;
}

contents* object_of(http_server* server, const char* path) {
    const http_content_hooks* hooks = server->content;
    return hooks && hooks->lookup && path ? hooks->lookup(server->content_arg, path) : nullptr;
}

}  // namespace

int file_info_get(const char* path, dlna_uint64* size, uint32_t* time) {
    DLNA_REQUIRE(path && size && time);
    dlna_file_stat status;
    if (dlnaFileSystemStatPeer(path, &status) != 0) return HTTP_FILE_INFO_FAIL;
    *size = status.size;
    *time = status.time;
    return HTTP_FILE_INFO_OK;
}

int http_server_init(http_server* server, const char* doc_root, const char* desc_file, sXML* description) {
    DLNA_REQUIRE(server);
    server->doc_root = doc_root;
    server->desc_file = desc_file;
    server->description = description;
    return 0;
}

void http_server_deinit(http_server* server) {
    DLNA_REQUIRE(server);
    server->description = nullptr;
}

int http_server_range_parse(http_server* server, http_file_selection* selection, const char* value) {
    DLNA_REQUIRE(server && selection);
    selection->flags |= HTTP_SEL_RANGE;
    std::string text = lower(value);
    size_t eq = text.find('=');
    if (text.find("bytes") == std::string::npos || eq == std::string::npos || eq + 1 >= text.size())
        return 400;
    const http_content_hooks* hooks = server->content;
    if (selection->content && hooks && hooks->is_transcoded && hooks->is_transcoded(selection->content))
        return 406;
    std::string_view first_range = std::string_view(text).substr(eq + 1);
    first_range = first_range.substr(0, first_range.find(','));
    if (first_range.size() > 41) return 416;
    size_t dash = first_range.find('-');
    if (dash == std::string_view::npos) return 400;
    std::string_view first_text = first_range.substr(0, dash);
    std::string_view last_text = first_range.substr(dash + 1);
    if (first_text.empty() || !all_digits(first_text) || !all_digits(last_text)) return 400;
    uint64_t first = 0, last = 0;
    if (!decimal64(first_text, &first) || !decimal64(last_text, &last)) return 416;
    // A given last byte, even 0, names the end; only an absent one is open.
    bool open = last_text.empty();
    if (!open && last < first) return 400;
    bool live = selection->flags & HTTP_SEL_LIVE;
    uint64_t size = dlna_uint64_value(selection->size);
    if (live && first != 0) {
        dlna_printf("[DMR]Range value is not supported.\n");
        return 416;
    }
    if (live) {
        dlna_snprintf(selection->range_line, HTTP_RANGE_LINE_MAX, "CONTENT-RANGE: bytes 0-/*\r\n");
    } else {
        if (first >= size) return 416;
        if (open || last >= size) last = size - 1;
        dlna_snprintf(selection->range_line, HTTP_RANGE_LINE_MAX, "CONTENT-RANGE: bytes %s-%s/%s\r\n",
                      u64_text(first).c_str(), u64_text(last).c_str(), u64_text(size).c_str());
        set64(&selection->length, last - first + 1);
    }
    set64(&selection->start_offset, first);
    return HTTP_OK;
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

int32_t http_server_reader_header_process(http_session* session, http_receiver* receiver,
                                          http_message* message, int has_body) {
    DLNA_REQUIRE(session && receiver && message);
    if (lacks_host(message)) {
        http_server_session_reply(session, 400, true);
    } else if (message->major == 1 && message->minor >= 1 && message->method != HTTP_METHOD_POST &&
               http_100_continue_check(message)) {
        // Uploads answer 100 themselves, once their target is checked.
        http_server_reply_interim(session, 100);
    }
    if (!has_body) receiver->state = HTTP_RECEIVER_DONE;
    return has_body;
}

void http_server_process(http_server* server, http_session* session, http_message* message,
                         http_receiver* receiver) {
    DLNA_REQUIRE(server && session && message);
    (void)receiver;
    if (lacks_host(message)) return;
    http_sender* sender = http_sender_get(session);
    if (!sender) {
        http_session_error(session);
        return;
    }
    http_file_selection selection{};
    sbuf_init(&selection.path);
    selection.keep_alive = http_persistent_check(message);
    request r{server, message, &selection, {}, {}, {}};
    int method = message->method;
    int status = method == HTTP_METHOD_GET || method == HTTP_METHOD_HEAD || method == HTTP_METHOD_SIMPLE
                     ? http_server_parse(&r, sender)
                     : 501;
    if (status == HTTP_OK) {
        if ((selection.flags & HTTP_SEL_CHUNKED) && !(selection.flags & HTTP_SEL_DESCRIPTION))
            sender->flags |= HTTP_SENDER_CHUNKED;
        if (!selection.keep_alive) sender->flags |= HTTP_SENDER_CLOSE;
        int opened = (selection.flags & HTTP_SEL_DESCRIPTION) && server->description
                         ? http_sender_xml_open(session, message, sender, server->description)
                         : http_sender_file_open(session, message, sender, &selection);
        if (opened != 0) status = 500;
    }
    if (status != HTTP_OK) {
        http_server_reply_error(session, sender, status, !selection.keep_alive);
    } else if (method == HTTP_METHOD_SIMPLE) {
        // A simple request is answered with the body alone.
        sbuf_reset(&sender->header);
        http_sender_add(session, sender);
    } else if (http_build(&sender->header, "c") != 0) {
        http_sender_cancel(session, sender);
        http_session_error(session);
    } else {
        http_sender_add(session, sender);
    }
    sbuf_free_buffer(&selection.path);
}

int32_t http_server_process_post(http_server* server, http_session* session, http_message* message,
                                 http_receiver* receiver, int event) {
    DLNA_REQUIRE(server && session && message);
    switch (event) {
        case HTTP_EVENT_HEADER: {
            if (lacks_host(message)) return 0;
            http_file_selection selection{};
            sbuf_init(&selection.path);
            selection.keep_alive = http_persistent_check(message);
            request r{server, message, &selection, {}, {}, {}};
            int status = http_server_parse(&r, nullptr);
            if (status == HTTP_OK) status = upload_header_stage(&r, receiver);
            sbuf_free_buffer(&selection.path);
            if (status == 100) {
                http_server_reply_interim(session, 100);
            } else {
                // The body that would follow has nowhere to go.
                http_server_session_reply(session, status, true);
            }
            return 0;
        }
        case HTTP_EVENT_FILE_WRITE: {
            contents* object = object_of(server, message->path);
            if (object && server->content->auto_delete_reset) server->content->auto_delete_reset(object, -1);
            return 0;
        }
        case HTTP_EVENT_COMPLETE: {
            if (lacks_host(message)) return 0;  // answered 400 already
            contents* object = object_of(server, message->path);
            int updated = object && server->content->upload_complete
                              ? server->content->upload_complete(server->content_arg, object)
                              : 0;
            http_server_session_reply(session, updated == 0 ? 200 : 500, true);
            return 0;
        }
        case HTTP_EVENT_ERROR: {
            std::string path = message->path ? message->path : "";
            http_session_error(session);
            contents* object = object_of(server, path.c_str());
            if (object && server->content->upload_failed)
                server->content->upload_failed(server->content_arg, object);
            return -1;
        }
        case HTTP_EVENT_CLOSED:
            http_session_close(session);
            return -1;
        default:
            return 0;
    }
}
