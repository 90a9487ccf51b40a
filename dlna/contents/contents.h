// The content manager: the tree of containers, items and references that the
// ContentDirectory serves. It hands out numeric identifiers (lowest free slot
// first, freed ones reused), keeps the fixed top-level categories, and answers
// look-ups by identifier text, by media URL name and by file path.
//
// Everything here runs with the tree's lock held (manager->tree_lock):
// shared to read, exclusive to change; docs/threads.md has who takes it and
// in which order with the event loop's lock. The child lists and the identifier table carry indexes beside
// the documented slot arrays, so that a Browse page at any offset, the lowest free slot and the look-ups by
// path and title cost about the same in a container of a hundred thousand entries as in one of ten.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "dlna/base/dlna_int64.h"
#include "dlna/base/dlna_ss.h"
#include "dlna/base/dlna_vector.h"
#include "dlna/base/sbuf.h"
#include "dlna/http/http_server.h"
#include "dlna/media/info_media.h"
#include "peer/dlist.h"
#include "peer/progress_peer.h"

struct upnp_if_manager;
struct contents;
struct contents_manager;
struct contents_fragments;
struct contents_children;  // the child table of a container (contents.cpp)
struct contents_id_index;  // the free-slot and path indexes of ids (contents.cpp)
struct contents_scan_job;  // a background rescan (contents_scan.cpp)
struct contents_pictures;  // the picture thread (contents_picture.cpp)
struct contents_cache;     // the metadata cache (contents_cache.h)
struct contents_roots;     // where links are followed (contents_confine.h)
class contents_lock;       // the tree's shared/exclusive lock (contents_lock.h)
struct contents_texts;     // the texts objects share (contents_text.h)
struct contents_uploads;   // the upload folder's record (contents_upload.cpp)
struct contents_slabs;     // the blocks objects are carved from (contents.cpp)
struct contents_art_hint;  // a directory's "_album_art.jpg", asked once (contents_item.h)

// contents::kind. The HTTP server reads the media classes, the upload and
// the live bits through the content hooks (HTTP_CONTENT_*).
constexpr uint32_t CONTENTS_KIND_CONTAINER = 0x1;
constexpr uint32_t CONTENTS_KIND_REFERENCE = 0x2;
constexpr uint32_t CONTENTS_KIND_IMAGE = 0x4;
constexpr uint32_t CONTENTS_KIND_AUDIO = 0x8;
constexpr uint32_t CONTENTS_KIND_VIDEO = 0x10;
constexpr uint32_t CONTENTS_KIND_UPLOAD = 0x20;  // provisional upload awaiting its body
constexpr uint32_t CONTENTS_KIND_LIVE = 0x40;    // the live TV item, fed by the live stream
constexpr uint32_t CONTENTS_KIND_UNSEEN = 0x80;  // not yet seen by the rescan in progress
constexpr uint32_t CONTENTS_KIND_PLAYLIST = 0x100;
constexpr uint32_t CONTENTS_KIND_ALBUM = 0x200;  // music album container

// contents::write_flags of containers under the upload folder: the classes
// a client may create there.
constexpr uint32_t CONTENTS_CREATE_IMAGE = 0x2;
constexpr uint32_t CONTENTS_CREATE_VIDEO = 0x4;
constexpr uint32_t CONTENTS_CREATE_AUDIO = 0x8;
constexpr uint32_t CONTENTS_CREATE_CONTAINER = 0x10;

// Field numbers of contents_get_field_str / contents_get_field_time.
constexpr int32_t CONTENTS_FIELD_ARTIST = 2;
constexpr int32_t CONTENTS_FIELD_DATE = 3;

// Results of the seek operations.
constexpr int32_t CONTENTS_SEEK_OK = 0;
constexpr int32_t CONTENTS_SEEK_BEYOND = 1;       // start beyond the duration
constexpr int32_t CONTENTS_SEEK_UNSUPPORTED = 2;  // time seek not supported

// contents::variant_no of the objects beside an item that are not image
// variants: an audio item's album art (a thumbnail made from its cover) and
// a video's sidecar subtitle (the user's own file, served as it is).
constexpr uint32_t CONTENTS_VARIANT_ART = 4;
constexpr uint32_t CONTENTS_VARIANT_SUBTITLE = 5;

// Fixed identifiers and paths.
constexpr const char* CONTENTS_ID_ROOT = "0";
constexpr const char* CONTENTS_ID_PICTURES = "Container:Pictures";
constexpr const char* CONTENTS_ID_ALL_PICTURES = "Container:AllPictures";
constexpr const char* CONTENTS_ID_PICTURES_ALBUM = "Container:PicturesAlbum";
constexpr const char* CONTENTS_ID_PICTURES_DATE = "Container:PicturesDate";
constexpr const char* CONTENTS_ID_MUSIC = "Container:Music";
constexpr const char* CONTENTS_ID_ALL_MUSIC = "Container:AllMusic";
constexpr const char* CONTENTS_ID_MUSIC_ARTIST = "Container:MusicArtist";
constexpr const char* CONTENTS_ID_MUSIC_GENRE = "Container:MusicGenre";
constexpr const char* CONTENTS_ID_MUSIC_ALBUM = "Container:MusicAlbum";
constexpr const char* CONTENTS_ID_MUSIC_PLAYLIST = "Container:MusicPlaylist";
constexpr const char* CONTENTS_ID_VIDEO = "Container:Video";
constexpr const char* CONTENTS_ID_VIDEO_LIVE = "Container:VideoLive";
constexpr const char* CONTENTS_ID_ALL_VIDEO = "Container:AllVideo";
constexpr const char* CONTENTS_ID_VIDEO_FOLDERS = "Container:VideoFolders";

// The live item's path: it names no file, the HTTP server streams the live
// ring for it.
constexpr const char* CONTENTS_LIVE_PATH = "/mnt/vendor/tmp/live/screen.ts";

// Defaults of the content manager's settings.
constexpr const char* CONTENTS_DEFAULT_UPLOAD_DIR = "/dlna/Upload";
constexpr const char* CONTENTS_DEFAULT_REPAIR_PATH = "/dlna/.tmp_trans.mpg";
constexpr uint32_t CONTENTS_DEFAULT_UPLOAD_TIMEOUT = 30;  // seconds

// One search comparison (a node of the ContentDirectory's search tree): a
// property, an operator (SEARCH_OP_*, contents_property.h) and a value, or
// for exists a value kind of SEARCH_TRUE or SEARCH_FALSE.
struct contents_criterion {
    strpnt property;
    int32_t op;
    int32_t value_kind;
    strpnt value;
};

// The seek request is the HTTP server's contents_seek_request.

// Every object: container, reference, item or image variant. The fields up
// to id_text are every object's; a reference is allocated with those only
// (CONTENTS_REFERENCE_SIZE) and takes the rest from its target as
// answers are written. The fields after it belong to the classes named
// beside them.
struct contents {
    contents* next;  // the named-container list, or the reference list of the target
    contents* prev;
    contents_manager* manager;
    uint32_t kind;       // CONTENTS_KIND_*
    uint32_t ctype;      // CTYPE_*: 1 container, 2 reference, the media code for items
    uint32_t alloc_tag;  // allocation kind of the object's strings
    // The identifier: a number, written as text on output (a variant's is
    // its item's, written "n-v"), or -1 for a fixed identifier in id_text
    // ("Container:Music") or none yet. contents_id_of writes it.
    int32_t id_number;
    contents* parent;     // null for the root and for unattached objects
    int32_t slot;         // position in the parent's children
    uint32_t variant_no;  // 1 to 3, CONTENTS_VARIANT_*; 0 for every other object
    char* restricted;     // "1", or "0" under the upload folder
    char* fullpath;       // file or directory, or null
    char* title;          // a reference's: the target's, or the one it was given (contents_title)
    char* upnp_class;
    int32_t (*match)(const contents_criterion* criterion, contents* object);
    uint32_t (*get_field_time)(const contents* object, int32_t field);
    const char* (*get_field_str)(const contents* object, int32_t field);
    contents* target;  // references: the object they stand for

    // Not in a reference from here on: a reference has no identifier text,
    // seek, variants or children.
    char* id_text;  // a fixed identifier (shared text), or null
    int32_t (*seek)(contents* item, contents_seek_request* request);  // audio and video only
    contents* variants;  // image: the variant chain; audio: its art; video: its subtitle
    // containers
    vector* children;                // slot array; emptied slots are reused first
    contents_children* child_index;  // positions and look-ups over children
    char* dlna_managed;              // "00000003" / "00000004" under the upload folder, else null
    char* creator;
    char* album;
    uint32_t write_flags;  // CONTENTS_CREATE_* for containers under the upload folder
    int32_t refs_count;
    contents* refs_head;  // the references that point at this object
    contents* refs_tail;
    event_slot auto_delete_timer;
    media_pinfo pinfo;  // empty for containers
    char* album_art;    // music album containers: the art file, or null

    // items
    dlna_uint64 size;
    uint32_t date;  // seconds since 1970
    uint32_t width;
    uint32_t height;
    uint32_t bitrate;
    uint32_t sample_rate;
    uint8_t channels;
    uint32_t duration_sec;
    char* duration_text;  // "H:MM:SS.mmm", or null
    char* track_text;
    char* artist;
    char* album_artist;  // audio: the tag's album artist, or null
    char* genre;
    uint32_t needs_scr_fix;  // video: repair a completed MPEG-2 upload
    uint32_t file_time;      // modification time when the file was last read
    char* mime;              // cached content format of pinfo (contents_mime_text)

    // image variants, album art and subtitles
    uint8_t variant_kind;  // 0 fit 640x480, 1 fit 1024x768, 2 fit 160x160; a subtitle's SUBTITLE_*
    uint32_t scale;        // per mille
    contents* next_variant;
    uint8_t picture_state;  // CONTENTS_PICTURE_* of a variant or art picture
    char* art_source;       // album art: the file that holds the cover
    uint64_t art_offset;    // of the cover in art_source
    uint64_t art_length;    // bytes of the cover
};

// An object's identifier as text, made on the caller's stack.
struct contents_id_text {
    const char* fixed;  // the fixed identifier, or null
    char digits[24];    // "n" or "n-v"; empty for an object without identifier
    const char* text() const { return fixed ? fixed : digits; }
};
contents_id_text contents_id_of(const contents* object);

// Bytes of a reference: the fields every object has.
constexpr size_t CONTENTS_REFERENCE_SIZE = offsetof(contents, id_text);

// A published folder.
struct contents_folder {
    contents_folder* next;
    contents_folder* prev;
    char* path;
};

// Settings of a manager, fixed at creation. Null or 0 fields take the
// defaults.
struct contents_settings {
    const char* upload_dir;  // "/dlna/Upload"; an empty text: no upload folder
    // "/dlna/.tmp_trans.mpg": meant as the work file of the MPEG-2 upload
    // repair; the repair (mpeg2_fix_PS_scr) keeps its copy beside the
    // uploaded file instead, so nothing reads this now.
    const char* repair_path;
    uint32_t upload_timeout;  // 30 seconds until an unfinished upload is deleted
    const char* tag_charset;  // 8-bit tag texts' character set (iconv name); null: the guess
    // The metadata cache's database file; null keeps no cache, and every
    // file is read at every start.
    const char* cache_path;
    // Nonzero: symbolic links are followed wherever they lead, also out of
    // the published folders (contents_confine.h).
    uint32_t follow_outside_links;
    // Bytes the upload folder's items may hold together: an upload that
    // would pass it is refused or cut off. 0: no bound.
    uint64_t upload_max;
};

// What the rescans do, for a host's progress lines: written by the rescan
// that runs (its reading threads too), read from any thread without the
// loop's lock. The counts are those of the running rescan, or of the last.
struct contents_scan_counters {
    std::atomic<uint32_t> scans{0};  // rescans begun
    std::atomic<bool> running{false};
    // Background rescans asked for whose thread has not ended: one counts as
    // running from the request on, before its thread begins to count.
    std::atomic<uint32_t> jobs{0};
    std::atomic<uint64_t> started_ms{0};  // steady clock, milliseconds
    std::atomic<uint64_t> ended_ms{0};
    std::atomic<uint32_t> seen{0};       // files listed
    std::atomic<uint32_t> unchanged{0};  // files the tree or the metadata cache holds as they are
    std::atomic<uint32_t> read{0};       // files given to the media handlers
    std::atomic<uint32_t> audio{0};      // read files by class
    std::atomic<uint32_t> video{0};
    std::atomic<uint32_t> image{0};
    std::atomic<uint32_t> other{0};    // playlists and what has no category
    std::atomic<uint32_t> skipped{0};  // read files that no handler took
    std::mutex folder_lock;
    std::string folder;  // the folder being listed or read
};

// A copy of the counters, and the time the rescan took or takes so far.
struct contents_scan_snapshot {
    uint32_t scans, seen, unchanged, read, audio, video, image, other, skipped;
    bool running;
    uint64_t elapsed_ms;
    std::string folder;
};
void contents_scan_counters_get(const contents_manager* manager, contents_scan_snapshot* out);

struct contents_manager {
    upnp_if_manager* owner;   // network interfaces for URLs; its progress is the event loop
    const char* config_path;  // not owned; "User Files" stands for it
    dlist<contents_folder> published;
    contents* root;
    contents* user_files;
    contents* upload_files;
    vector* ids;  // slot n: the object with identifier n, or reservation_marker
    contents_id_index* id_index;
    dlist<contents> named;  // the category containers, in creation order
    // The interface the URLs of contents_xml_body name, -1 for every one;
    // requests name their own (contents_answer). Never changed by them.
    int32_t if_index;
    uint16_t port;
    void* cds;
    media_manager* media;
    contents* photo_all;
    contents* photo_album;
    contents* photo_date;  // a container per year, in it one per month
    contents* music_all;
    contents* music_artist;
    contents* music_genre;
    contents* music_album;
    contents* music_playlist;
    contents* video_live;
    contents* video_all;
    contents* video_folders;   // a container per folder of videos
    void* reservation_marker;  // the manager itself
    char* upload_dir;          // owned copies of the settings; upload_dir null: no upload folder
    char* repair_path;
    uint32_t upload_timeout;
    uint64_t upload_max;
    contents_uploads* uploads;    // the upload folder's record (contents_upload.h); null without one
    event_manager* loop;          // owner->progress, or null without an interface manager
    uint64_t epoch;               // counts freed containers, so a rescan knows when to re-find its own
    uint64_t changes;             // counts changes of child lists (added, removed, retitled or re-read)
    contents_scan_job* scan_job;  // the background rescan, or null
    contents_pictures* pictures;  // the picture thread, started by the first picture queued; or null
    contents_scan_counters* counters;
    contents_cache* cache;  // owned; null without a cache
    uint32_t follow_outside_links;
    contents_roots* roots;  // owned; null until first resolved
    // Guards the tree: shared for answering, exclusive for changing
    // (docs/threads.md). Owned.
    contents_lock* tree_lock;
    // The shared texts of the objects (title, upnp_class, restricted,
    // dlna_managed, creator, album, artist, genre, track_text,
    // duration_text, art_source, pinfo.copy): held, never owned alone.
    contents_texts* texts;
    // The answers' DIDL-Lite fragments kept for the next answers; owned,
    // null when it could not be made (every answer is written anew).
    contents_fragments* fragments;
    // The blocks every object of the manager is carved from: freed with the
    // manager, all at once; changed with the tree's lock held exclusive, as
    // the objects are. Owned.
    contents_slabs* slabs;
    // Set by a rescan while it files one directory's entries, with the
    // tree's lock held exclusive; null otherwise. Not owned.
    contents_art_hint* art_hint;
};

// The manager with default settings, or null.
contents_manager* contents_manager_alloc(upnp_if_manager* owner, const char* config_path, uint16_t port,
                                         void* cds);
contents_manager* contents_manager_alloc_with(upnp_if_manager* owner, const char* config_path, uint16_t port,
                                              void* cds, const contents_settings* settings);
void contents_manager_free(contents_manager* manager);
// Appends a published folder record (a trailing "/" is dropped); 1, or 0
// when memory is short.
int32_t contents_manager_publish(contents_manager* manager, const char* path);

// A zeroed object from the manager's blocks (of a reference's size when
// reference is nonzero), with its manager set and no slot; null when memory
// is short. contents_free gives it back.
contents* contents_object_alloc(contents_manager* manager, int32_t reference);

contents* contents_container_alloc(contents_manager* manager, const char* id, const char* title,
                                   const char* upnp_class, const char* path);
contents* contents_container_init(contents_manager* manager, contents* parent, const char* id,
                                  const char* title);
// The parent's container of this title (not an item or reference of it);
// else, with a path, its child of this path; else a new container.
contents* contents_container_add(contents_manager* manager, contents* parent, const char* title,
                                 const char* path);
contents* contents_reference_add(contents_manager* manager, contents* container, contents* target);
// The same with a title of the reference's own (a playlist's title for its
// entry), shown instead of the target's; null or empty: the target's.
contents* contents_reference_add_titled(contents_manager* manager, contents* container, contents* target,
                                        const char* title);
contents* contents_item_add(contents_manager* manager, contents* container, contents* item);
int32_t contents_child_add(contents* container, contents* object);
void contents_child_delete(contents* object);
contents* contents_child_lookup_title(const contents* container, const char* title);
contents* contents_child_lookup_fullpath(const contents* container, const char* path);
int32_t contents_child_is_added(const contents* container, const contents* object);
// Number of children, and the child at a position among them (slot order,
// empty slots skipped); both cost O(log n).
uint32_t contents_child_count(const contents* container);
contents* contents_child_at(const contents* container, uint32_t position);
// The version of a container's children: it changes with every child added
// or removed and every title set, and is never the same for two containers
// or two states of one, so a result derived from the children (a sorted
// order) stays valid while the version does. 0 for objects without children.
uint64_t contents_child_version(const contents* container);
// Renews the version, for a change of what the children are ordered by.
void contents_child_touch(contents* container);
// Renames an object, keeping its parent's title index in step.
int32_t contents_set_title(contents* object, const char* title);

int32_t contents_id_get(contents_manager* manager);
int32_t contents_id_set(contents_manager* manager, int32_t n, void* object);
void contents_id_unset(contents_manager* manager, int32_t n);
contents* contents_id_lookup(contents_manager* manager, int32_t n, int32_t variant);
int32_t contents_id_isdigit(const char* text);

contents* contents_lookup_by_id(contents_manager* manager, const char* id);
// Takes a request path (identifier, optional "-" variant, "." suffix, an
// optional query); the text is not changed.
contents* contents_lookup_by_name(contents_manager* manager, const char* name);
contents* contents_lookup_by_fullpath(contents_manager* manager, const char* path);

int32_t contents_is_top(const contents* object);
int32_t contents_is_transcoded(const contents* object);
const char* contents_get_field_str(const contents* object, int32_t field);
uint32_t contents_get_field_time(const contents* object, int32_t field);

// The title an object shows: its own, or for a reference that holds none
// its target's.
const char* contents_title(const contents* object);

int32_t contents_match(const contents_criterion* criterion, contents* object);
int32_t contents_reference_match(const contents_criterion* criterion, contents* reference);

// Frees an object and, for containers, everything below it; files stay,
// except the pictures made for its variants.
void contents_free(contents* object);
// Frees an item's chain of variants (and the pictures made for them).
void contents_variants_free(contents* item);

// The URL suffix of a content type code.
const char* contents_suffix_get(uint32_t ctype);

// The full protocolInfo text, or null.
const char* contents_pinfo_text(const contents* object);

// The HTTP server's content hooks with the object operations filled in;
// the ContentDirectory adds lookup and time_seek.
http_content_hooks contents_http_hooks();
