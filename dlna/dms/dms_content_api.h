// The host's content calls: publish folders, rescan, rename the device, and
// list the items with a few of their properties (for the television's own
// screens). Each takes the event loop's lock around its work.
#pragma once

#include <cstdint>

#include "dlna/dms/dms.h"
#include "peer/dlna_export.h"

// Values of dms_content_property::type.
constexpr uint32_t DMS_CONTENT_JPEG = 0;
constexpr uint32_t DMS_CONTENT_MP3 = 1;
constexpr uint32_t DMS_CONTENT_3GP = 2;
constexpr uint32_t DMS_CONTENT_OTHER = 3;

struct dms_content_property {
    uint32_t id;
    const char* title;  // the object's own text, see dms_getContentPropertyById
    uint32_t date;      // seconds since 1970, 0 when the object has none
    uint32_t type;      // DMS_CONTENT_*
    const char* path;   // the object's own text
};

extern "C" {
// Publishes the comma-separated folders (a trailing comma ends the list; an
// empty path before a comma is a precondition violation) under "User Files"
// and rescans. 0, DLNA_ERR_NOT_FOUND for an empty list or when the folder
// containers cannot be made, DLNA_ERR_NOMEM, or dms_contentUpdate's result.
DLNA_EXPORT int32_t dms_publishFolder(dms* server, const char* folders);
// The same for count paths given one by one, each whole (a path may hold a
// comma); none may be null or empty.
DLNA_EXPORT int32_t dms_publishFolders(dms* server, const char* const* folders, uint32_t count);
// The same with the rescan started in the background (dms_contentUpdateStart):
// returns at once, and the items become visible as the scan reads them.
DLNA_EXPORT int32_t dms_publishFoldersStart(dms* server, const char* const* folders, uint32_t count);
// Rescans every published folder and returns when it is done; the server
// goes on answering meanwhile. A call while another thread's rescan runs
// returns at once, and that rescan goes once more. 0, or DLNA_ERR_NOT_FOUND
// without a ContentDirectory.
DLNA_EXPORT int32_t dms_contentUpdate(dms* server);
// Starts the same rescan in the background and returns at once: the server
// goes on answering while the folders are read. When the rescan ends,
// SystemUpdateID counts up (with its event) if the tree changed. A call
// while one runs makes one more rescan after it; dms_contentUpdate ends a
// running one and rescans itself. 0, DLNA_ERR_NOT_FOUND without a
// ContentDirectory, or DLNA_ERR_NOMEM when no rescan could be started.
DLNA_EXPORT int32_t dms_contentUpdateStart(dms* server);
// The same for the folder that holds path (a directory or a file in it):
// the container of the nearest folder on the way up that the tree has, and
// what lies below it; every published folder when the tree has none. For a
// host that learns where the files changed.
DLNA_EXPORT int32_t dms_contentUpdatePathStart(dms* server, const char* path);
// Writes the new name into the description: the device core's result.
DLNA_EXPORT int32_t dms_changeFriendlyName(dms* server, const char* name);
// The numeric identifiers of every item (no containers, no references), in
// increasing order. The array is the caller's, released with free(); it is
// null when the count is 0. 0, DLNA_ERR_NOT_FOUND without a ContentDirectory,
// DLNA_ERR_NOMEM.
DLNA_EXPORT int32_t dms_getContentIds(dms* server, uint32_t** ids, uint32_t* count);
// Fills the property record of the object with that identifier (above 0).
// title and path point into the object itself: they stay valid only until
// the next rescan, deletion or server stop can free the object, that is
// until the host next releases the event loop's lock it must hold around
// this call and every use of the texts if the worker thread runs. Copy them
// when they are needed for longer. 0, or DLNA_ERR_NOT_FOUND without a
// ContentDirectory or such an object.
DLNA_EXPORT int32_t dms_getContentPropertyById(dms* server, uint32_t id, dms_content_property* property);
}

// How far the running rescan is, or what the last one did.
struct dms_scan_progress {
    uint32_t scans;       // rescans begun since the server was made
    uint32_t running;     // 1 while one runs
    uint32_t elapsed_ms;  // its time so far, or the last one's
    uint32_t seen;        // files listed
    uint32_t unchanged;   // of those, files the tree or the metadata cache holds as they are (not read)
    uint32_t read;        // files read with the media handlers
    uint32_t audio;       // read files by class
    uint32_t video;
    uint32_t image;
    uint32_t other;    // playlists and media without a category
    uint32_t skipped;  // read files that are no media the server knows
    char folder[512];  // the folder being read, cut to fit
};

// What the server is doing now.
struct dms_status {
    uint32_t items;    // items in the tree
    uint32_t clients;  // client addresses with a connection open
    uint32_t streams;  // media or live responses being sent
};

extern "C" {
// Without the loop's lock, from any thread. 0, or DLNA_ERR_NOT_FOUND
// without a ContentDirectory.
DLNA_EXPORT int32_t dms_getScanProgress(dms* server, dms_scan_progress* progress);
// Takes the loop's lock. 0, or DLNA_ERR_NOT_FOUND without a ContentDirectory.
DLNA_EXPORT int32_t dms_getStatus(dms* server, dms_status* status);
}

struct http_status_facts;
// The status page's facts (the HTTP server's status hook; arg is the dms).
// Runs on the loop.
void dms_status_facts(void* arg, http_status_facts* facts);

// The property type of a content type code (CTYPE_*).
uint32_t dms_content_type(uint32_t ctype);
