/*
 * Turns the host's plain calls into work on the ContentDirectory's tree: folders are published and
 * rescanned, and identifiers, properties, counts and scan progress are read back. Publishing
 * records the folders first and goes on to a rescan only when that succeeded. Where a function
 * takes both locks, it takes the progress lock first and the tree lock second; new code must keep
 * that order, or two threads can block each other. The listings walk the manager's ids vector, in
 * which an object's position is its identifier.
 */
#include "dlna/dms/dms_content_api.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dlna/base/dlna_result.h"
#include "dlna/base/dlna_vector.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/http/http_session.h"
#include "dlna/http/http_status.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"

namespace {

// Null when the server has no ContentDirectory, so callers test or require the result before they
// reach for its manager.
dms_cds* cds_of(dms* server) { return reinterpret_cast<dms_cds*>(server->services[DMS_SERVICE_CDS]); }

// The marker stands in a slot without being a contents object, so it is ruled out by address, like
// null, before kind is read.
bool is_item(const contents_manager* manager, const void* slot) {
    if (!slot || slot == manager->reservation_marker) return false;
    return !(static_cast<const contents*>(slot)->kind & (CONTENTS_KIND_CONTAINER | CONTENTS_KIND_REFERENCE));
}

}  // namespace

// Has no failure result: a code without a case of its own gives DMS_CONTENT_OTHER.
uint32_t dms_content_type(uint32_t ctype) {
    switch (ctype) {
        case CTYPE_JPEG:
            return DMS_CONTENT_JPEG;
        case CTYPE_MP3:
            return DMS_CONTENT_MP3;
        case CTYPE_3GP:
        case CTYPE_3GP_VIDEO:
        case CTYPE_3GP_AUDIO:
            return DMS_CONTENT_3GP;
        default:
            return DMS_CONTENT_OTHER;
    }
}

namespace {

// Appends the path of that length to the published list; false when memory ran out.
bool publish_one(contents_manager* manager, const char* path, size_t length) {
    // A path inside the comma-separated list has no terminator of its own, so it is copied to get
    // one. The copy is freed right after the call, whether or not the folder was appended.
    char* copy = static_cast<char*>(xmalloc(MEM_DMS, static_cast<uint32_t>(length + 1), __LINE__, __FILE__));
    if (!copy) return false;
    memcpy(copy, path, length);
    copy[length] = '\0';
    int32_t appended = contents_manager_publish(manager, copy);
    xfree(MEM_DMS, copy);
    return appended != 0;
}

}  // namespace

// Walks the list in place: "/a,/b," gives "/a" with length 2, then "/b", and the last comma leaves
// piece on the terminator, which ends the loop. In "/a,,/b" the second piece has length 0 and
// breaks the precondition. An error return halfway keeps the folders appended before it and starts
// no rescan.
int32_t dms_publishFolder(dms* server, const char* folders) {
    DLNA_REQUIRE(server && folders && cds_of(server));
    if (!folders[0]) return DLNA_ERR_NOT_FOUND;
    {
        // The block ends ahead of the rescan so that both locks are free by then; held any longer,
        // they would block the server for the whole read.
        progress_lock lock(dms_get_progress(server));
        contents_manager* manager = cds_of(server)->manager;
        contents_write hold(*manager->tree_lock);
        const char* piece = folders;
        while (*piece) {
            const char* end = strchr(piece, ',');
            size_t length = end ? static_cast<size_t>(end - piece) : strlen(piece);
            DLNA_REQUIRE(length > 0);
            if (!publish_one(manager, piece, length)) return DLNA_ERR_NOMEM;
            piece = end ? end + 1 : piece + length;
        }
        if (!contents_manager_append_dir_to_usr(manager)) return DLNA_ERR_NOT_FOUND;
    }
    return dms_contentUpdate(server);
}

namespace {

// The published records and containers of count whole paths.
int32_t publish_each(dms* server, const char* const* folders, uint32_t count) {
    // A null array is accepted only together with a count of 0, which ends as DLNA_ERR_NOT_FOUND.
    DLNA_REQUIRE(server && (folders || count == 0) && cds_of(server));
    if (count == 0) return DLNA_ERR_NOT_FOUND;
    // All paths are checked before the first one is published, so a null or empty entry is found
    // while the list is still unchanged.
    for (uint32_t i = 0; i < count; ++i) DLNA_REQUIRE(folders[i] && folders[i][0]);
    progress_lock lock(dms_get_progress(server));
    contents_manager* manager = cds_of(server)->manager;
    contents_write hold(*manager->tree_lock);
    for (uint32_t i = 0; i < count; ++i)
        if (!contents_manager_publish(manager, folders[i])) return DLNA_ERR_NOMEM;
    if (!contents_manager_append_dir_to_usr(manager)) return DLNA_ERR_NOT_FOUND;
    return DLNA_OK;
}

}  // namespace

// publish_each has released both locks when it returns, as dms_contentUpdate needs for its long
// read. Its error is passed on without a rescan.
int32_t dms_publishFolders(dms* server, const char* const* folders, uint32_t count) {
    int32_t result = publish_each(server, folders, count);
    return result == DLNA_OK ? dms_contentUpdate(server) : result;
}

// The locks are free for a moment between the two calls, so publishing and starting the rescan are
// not one atomic step.
int32_t dms_publishFoldersStart(dms* server, const char* const* folders, uint32_t count) {
    int32_t result = publish_each(server, folders, count);
    return result == DLNA_OK ? dms_contentUpdateStart(server) : result;
}

int32_t dms_contentUpdate(dms* server) {
    DLNA_REQUIRE(server);
    // Declared outside the block because only the lookup is locked, while the pointer is used
    // after it. No lock protects the service during the rescan, so the server must not be freed
    // before this returns.
    dms_cds* cds = nullptr;
    {
        progress_lock lock(dms_get_progress(server));
        cds = cds_of(server);
    }
    if (!cds) return DLNA_ERR_NOT_FOUND;
    // Without the loop's lock held across it, the rescan takes it step by
    // step, and the server goes on answering while a large library is read.
    dms_cds_contents_update(cds);
    return DLNA_OK;
}

int32_t dms_contentUpdateStart(dms* server) {
    DLNA_REQUIRE(server);
    // Held across the call, unlike in dms_contentUpdate, because the call only starts the rescan
    // and does not wait for it.
    progress_lock lock(dms_get_progress(server));
    dms_cds* cds = cds_of(server);
    if (!cds) return DLNA_ERR_NOT_FOUND;
    return dms_cds_contents_update_start(cds);
}

// Climbs from path towards the root until a folder of the tree matches. "/mnt/usb/a/b.jpg" is
// looked up as it stands, then as "/mnt/usb/a", "/mnt/usb" and "/mnt". An item found under the
// full path is passed over, since it is no container, and the search goes on with its directory.
int32_t dms_contentUpdatePathStart(dms* server, const char* path) {
    DLNA_REQUIRE(server && path);
    progress_lock lock(dms_get_progress(server));
    dms_cds* cds = cds_of(server);
    if (!cds) return DLNA_ERR_NOT_FOUND;
    contents_manager* manager = cds->manager;
    std::string dir = path;
    // Stays null when no step matches, which asks for a rescan of every published folder.
    contents* container = nullptr;
    // Held until the function returns, so that the container found cannot be freed by another
    // thread before the rescan call has received it.
    contents_read hold(*manager->tree_lock);
    while (!dir.empty()) {
        contents* c = contents_lookup_by_fullpath(manager, dir.c_str());
        // A folder's container under "User Files"; the upload folder and the
        // category containers are no folders of the tree.
        if (c && (c->kind & CONTENTS_KIND_CONTAINER) && !(c->kind & CONTENTS_KIND_UPLOAD) &&
            c != manager->user_files && c != manager->upload_files) {
            container = c;
            break;
        }
        size_t slash = dir.rfind('/');
        // A slash at position 0 leaves only the root, and a name without a slash has no parent;
        // resizing to npos would throw.
        if (slash == std::string::npos || slash == 0) break;
        dir.resize(slash);
    }
    return dms_cds_contents_update_start_at(cds, container);
}

int32_t dms_changeFriendlyName(dms* server, const char* name) {
    DLNA_REQUIRE(server && name && server->server);
    progress_lock lock(dms_get_progress(server));
    return upnp_server_change_friendly_name(server->server, name);
}

// Counts in a first pass and fills an array of exactly that size in a second. Both need the same
// read hold: an item added between them would be written past the end. Slots holding null, a
// container, an item, the marker and an item give the identifiers 2 and 4. The outputs are written
// only on success.
int32_t dms_getContentIds(dms* server, uint32_t** ids, uint32_t* count) {
    DLNA_REQUIRE(server && ids && count);
    progress_lock lock(dms_get_progress(server));
    dms_cds* cds = cds_of(server);
    if (!cds) return DLNA_ERR_NOT_FOUND;
    const contents_manager* manager = cds->manager;
    contents_read hold(*manager->tree_lock);
    const vector* slots = manager->ids;
    uint32_t kept = 0;
    for (int32_t i = 0; i < slots->count; ++i) kept += is_item(manager, slots->items[i]) ? 1 : 0;
    uint32_t* list = nullptr;
    if (kept) {
        list = static_cast<uint32_t*>(xmalloc(MEM_DMS, kept * sizeof(uint32_t), __LINE__, __FILE__));
        if (!list) return DLNA_ERR_NOMEM;
        uint32_t n = 0;
        for (int32_t i = 0; i < slots->count; ++i)
            if (is_item(manager, slots->items[i])) list[n++] = static_cast<uint32_t>(i);
    }
    *ids = list;
    *count = kept;
    return DLNA_OK;
}

// Accepts containers and references as well, not only the items that dms_getContentIds lists.
int32_t dms_getContentPropertyById(dms* server, uint32_t id, dms_content_property* property) {
    DLNA_REQUIRE(server && property && id > 0);
    progress_lock lock(dms_get_progress(server));
    dms_cds* cds = cds_of(server);
    // The vector is indexed with int32_t, so a larger identifier would turn negative in the cast
    // below.
    if (!cds || id > INT32_MAX) return DLNA_ERR_NOT_FOUND;
    const contents_manager* manager = cds->manager;
    contents_read hold(*manager->tree_lock);
    void* slot = vector_lookup_index(manager->ids, static_cast<int32_t>(id));
    if (!slot || slot == manager->reservation_marker) return DLNA_ERR_NOT_FOUND;
    auto* object = static_cast<contents*>(slot);
    property->id = id;
    property->title = contents_title(object);
    property->date = contents_get_field_time(object, CONTENTS_FIELD_DATE);
    property->type = dms_content_type(object->ctype);
    property->path = object->fullpath;
    return DLNA_OK;
}

int32_t dms_getScanProgress(dms* server, dms_scan_progress* progress) {
    DLNA_REQUIRE(server && progress);
    dms_cds* cds = cds_of(server);
    if (!cds) return DLNA_ERR_NOT_FOUND;
    // Everything reported comes from this one snapshot, so no lock is taken here.
    contents_scan_snapshot s;
    contents_scan_counters_get(cds->manager, &s);
    *progress = {};
    progress->scans = s.scans;
    progress->running = s.running ? 1 : 0;
    // A time too long for 32 bits, about 49.7 days, stays at UINT32_MAX instead of wrapping round
    // to a small value.
    progress->elapsed_ms = static_cast<uint32_t>(std::min<uint64_t>(s.elapsed_ms, UINT32_MAX));
    progress->seen = s.seen;
    progress->unchanged = s.unchanged;
    progress->read = s.read;
    progress->audio = s.audio;
    progress->video = s.video;
    progress->image = s.image;
    progress->other = s.other;
    progress->skipped = s.skipped;
    // One byte is kept for the terminator, so at most 511 bytes of text fit. If a three-byte UTF-8
    // character starts at byte 510, byte 511 is a continuation byte, n steps back to 510 and the
    // character is left out whole.
    size_t n = std::min(s.folder.size(), sizeof progress->folder - 1);
    // Cut before a character that does not fit whole.
    if (n < s.folder.size())
        while (n > 0 && (static_cast<unsigned char>(s.folder[n]) & 0xC0) == 0x80) --n;
    memcpy(progress->folder, s.folder.data(), n);
    progress->folder[n] = '\0';
    return DLNA_OK;
}

int32_t dms_getStatus(dms* server, dms_status* status) {
    DLNA_REQUIRE(server && status);
    progress_lock lock(dms_get_progress(server));
    dms_cds* cds = cds_of(server);
    if (!cds) return DLNA_ERR_NOT_FOUND;
    *status = {};
    const contents_manager* manager = cds->manager;
    {
        contents_read hold(*manager->tree_lock);
        for (int32_t i = 0; i < manager->ids->count; ++i)
            if (is_item(manager, manager->ids->items[i])) ++status->items;
    }
    // Without an HTTP server the item count still stands and the call succeeds, with clients and
    // streams at 0.
    http_master* master = server->server ? server->server->http_master : nullptr;
    if (!master || !master->sessions) return DLNA_OK;
    std::vector<uint64_t> clients;
    for (int32_t i = 0; i < master->sessions->count; ++i) {
        auto* session = static_cast<const http_session*>(master->sessions->items[i]);
        if (!session || !session->accepted || session->socket < 0) continue;
        const dlna_inet_addr& a = session->peer;
        uint64_t key = static_cast<uint64_t>(a.type) << 32 |
                       (static_cast<uint32_t>(a.bytes[0]) << 24 | static_cast<uint32_t>(a.bytes[1]) << 16 |
                        static_cast<uint32_t>(a.bytes[2]) << 8 | a.bytes[3]);
        if (std::find(clients.begin(), clients.end(), key) == clients.end()) clients.push_back(key);
        // The first unfinished file or live sender ends the walk, so a session adds at most one
        // stream.
        for (const http_sender* sender = session->senders.head; sender; sender = sender->next) {
            if ((sender->flags & (HTTP_SENDER_FILE | HTTP_SENDER_LIVE)) &&
                sender->state != HTTP_SENDER_FINISHED) {
                ++status->streams;
                break;
            }
        }
    }
    status->clients = static_cast<uint32_t>(clients.size());
    return DLNA_OK;
}

void dms_status_facts(void* arg, http_status_facts* facts) {
    DLNA_REQUIRE(arg && facts);
    auto* server = static_cast<dms*>(arg);
    dms_cds* cds = cds_of(server);
    // Without a ContentDirectory or a device server the facts stay as they came in.
    if (!cds || !server->server) return;
    // dms_getStatus takes this lock again further down on the same thread, so it must remain one
    // that its holder can take twice.
    progress_lock lock(dms_get_progress(server));
    char name[256] = "";
    upnp_server_get_friendly_name(server->server, name, sizeof name);
    facts->name = name;
    facts->version = DLNADMS_VERSION;
    const contents_manager* manager = cds->manager;
    {
        contents_read hold(*manager->tree_lock);
        for (const contents_folder* f = manager->published.head; f; f = f->next)
            facts->folders.push_back(f->path);
        for (int32_t i = 0; i < manager->ids->count; ++i) {
            void* slot = manager->ids->items[i];
            // A playlist file is a container of what it names.
            bool playlist = slot && slot != manager->reservation_marker &&
                            (static_cast<const contents*>(slot)->kind & CONTENTS_KIND_PLAYLIST);
            // Playlists need their own test because is_item refuses containers.
            if (!playlist && !is_item(manager, slot)) continue;
            uint32_t kind = static_cast<const contents*>(slot)->kind;
            // Refers to exactly one counter, so no slot is counted twice. The first match wins,
            // and a playlist goes before the media kinds.
            uint32_t& count = playlist                       ? facts->playlists
                              : (kind & CONTENTS_KIND_IMAGE) ? facts->images
                              : (kind & CONTENTS_KIND_AUDIO) ? facts->audio
                              : (kind & CONTENTS_KIND_VIDEO) ? facts->video
                                                             : facts->other;
            ++count;
        }
    }
    dms_status status{};
    if (dms_getStatus(server, &status) == DLNA_OK) {
        facts->clients = status.clients;
        facts->streams = status.streams;
    }
    dms_scan_progress progress;
    // The snapshot also describes the last scan after it has ended, so its figures are passed on
    // only while one runs.
    if (dms_getScanProgress(server, &progress) == DLNA_OK && progress.running) {
        facts->scanning = true;
        facts->scan_seen = progress.seen;
        facts->scan_read = progress.read;
        facts->scan_elapsed_ms = progress.elapsed_ms;
        facts->scan_folder = progress.folder;
    }
    facts->errors = dlna_log_recent_problems();
}
