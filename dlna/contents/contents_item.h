// Content items: the four classes made from a media_info record, their
// metadata with its fallbacks, resource URLs per network interface, filing
// under the category containers, album art, JPEG variants and the time-seek
// computations.
#pragma once

#include <cstdint>
#include <string>

#include "dlna/contents/contents.h"
#include "peer/file_peer.h"

// contents_set_uri flag: always an http URL (an address is required).
constexpr uint32_t CONTENTS_URI_FORCE_HTTP = 1u << 26;

// The duration an audio item other than MP3 shows when its file tells none.
constexpr const char* CONTENTS_DEFAULT_AUDIO_DURATION = "00:01:00.000";

// Bytes per second that the video time seek assumes.
constexpr uint32_t CONTENTS_VIDEO_SEEK_RATE = 1235000;

// Makes the item of the record's class (image, audio, video, playlist, in
// that order), filed into container when one is given; null when the record
// has no class flag or on failure. A playlist is a container of this class,
// of the kind CONTENTS_KIND_CONTAINER | CONTENTS_KIND_PLAYLIST, whose
// references the rescan makes.
constexpr const char* CONTENTS_PLAYLIST_CLASS = "object.container.playlistContainer";
contents* contents_alloc(contents_manager* manager, contents* container, media_info* info);
// The same for a file whose status the caller has just taken (null: none):
// the item keeps its modification time without the file system being asked
// again, once per file of every scan.
contents* contents_alloc_stated(contents_manager* manager, contents* container, media_info* info,
                                const dlna_file_stat* status);
contents* contents_image_alloc(contents_manager* manager, contents* container, media_info* info);
contents* contents_audio_alloc(contents_manager* manager, contents* container, media_info* info);
contents* contents_video_alloc(contents_manager* manager, contents* container, media_info* info);
contents* contents_playlist_alloc(contents_manager* manager, contents* container, media_info* info);

// Refresh an item from the record; with a container, also file it. 1 or 0.
int32_t contents_image_update(contents_manager* manager, contents* item, contents* container,
                              media_info* info);
int32_t contents_audio_update(contents_manager* manager, contents* item, contents* container,
                              media_info* info);
int32_t contents_video_update(contents_manager* manager, contents* item, contents* container,
                              media_info* info);

// DLNA.ORG_FLAGS bits that items announce.
constexpr uint32_t DLNA_FLAG_STREAMING = 0x01000000;
constexpr uint32_t DLNA_FLAG_INTERACTIVE = 0x00800000;
constexpr uint32_t DLNA_FLAG_BACKGROUND = 0x00400000;
constexpr uint32_t DLNA_FLAG_DLNA_V15 = 0x00100000;
// The protocolInfo text an item of the kind (CONTENTS_KIND_*) carries: text,
// with DLNA.ORG_FLAGS added where it names DLNA.ORG_PN or DLNA.ORG_OP and no
// flags of its own.
std::string contents_pinfo_with_flags(const char* text, uint32_t kind);

// The object's URL for the interface, composed (nothing is stored in the
// object); valid until the thread's next call.
const char* contents_set_uri(contents_manager* manager, contents* object, int32_t if_index, uint32_t flags);
// The same URL written to out: what an answer writes.
void contents_uri_write(const contents_manager* manager, const contents* object, int32_t if_index,
                        uint32_t flags, std::string* out);
// The address that the URLs of an answer on the interface name, as its bytes
// in network order, when they are HTTP URLs of it whatever the object; 0
// when they are not (no such interface, a loopback one or one without an
// address, whose URLs are file URLs that follow a picture's state).
uint32_t contents_uri_address(const contents_manager* manager, int32_t if_index);
// Where URLs of one interface point: its primary address when it has one
// and is no loopback (else file:// URLs, unless http is forced).
struct contents_url_host {
    int32_t if_index;
    uint8_t http;   // http:// URLs
    uint8_t known;  // address holds the interface's primary address
    uint8_t address[4];
};
// The interfaces of one answer, found before it is written, so that the
// answer reads nothing of the interface list (the loop's) while it is
// written: the request's own, and each running one for an answer that
// names every interface.
constexpr uint32_t CONTENTS_URL_HOSTS_MAX = 16;
struct contents_url_hosts {
    contents_url_host own;
    uint32_t running;  // entries of every_running
    contents_url_host every_running[CONTENTS_URL_HOSTS_MAX];
};
// Fills hosts for answers of the interface (-1: every one): false when more
// interfaces run than it holds (the answer then reads the list itself).
bool contents_url_hosts_take(const contents_manager* manager, int32_t if_index, contents_url_hosts* hosts);
// contents_uri_write with the host found before.
void contents_uri_write_to(const contents_manager* manager, const contents* object,
                           const contents_url_host& host, uint32_t flags, std::string* out);
// contents_uri_address of the host found before.
uint32_t contents_url_host_address(const contents_url_host& host);
// A new copy (MEM_CONTENTS) of the content format of the protocolInfo, or null.
char* contents_get_mime_type(const contents* object);
// The same, kept by the object until its protocolInfo changes.
const char* contents_mime_text(contents* object);

int32_t contents_audio_seek(contents* item, contents_seek_request* request);
int32_t contents_video_seek(contents* item, contents_seek_request* request);

// JPEG variants: the chain of an item (1 fit 640x480, 2 fit 1024x768, 3 fit
// 160x160, each only where the photo does not fit its box), one variant
// (kind 0, 1, 2 for those boxes), the fit computation, and a variant's file
// prepared on request.
int32_t contents_image_jpeg_ref_alloc(contents* item, media_info* info);
contents* contents_image_ref_alloc(contents* item, media_info* info, uint8_t kind, uint32_t number);
// Fits width x height into the box; out receives width, height and scale.
void contents_jpeg_scale_calc(uint32_t width, uint32_t height, contents* out, uint32_t box_width,
                              uint32_t box_height);
int32_t contents_image_ref_create(contents_manager* manager, contents* item, contents* variant);

// The objects beside an audio or video item, made anew from the record: the
// album art of a track with a JPEG cover (made into a JPEG_TN on the first
// request, CONTENTS_VARIANT_ART), the sidecar subtitle of a video
// (CONTENTS_VARIANT_SUBTITLE). Images keep their variants. 1, or 0 when
// memory ran short.
int32_t contents_side_update(contents* item, const media_info* info);
// The item's variant of that number, or null.
contents* contents_variant_get(const contents* item, uint32_t number);
// The thumbnail that stands for the object: a photo's fit-160 variant (a
// JPEG photo within 160 x 160 itself), a track's album art; null for others.
contents* contents_art_of(const contents* object);

// Stores "_album_art.jpg" beside the audio file as the album's art when it
// exists.
void contents_audio_update_album_art(contents* album, const char* audio_path);
// Whether one directory holds "_album_art.jpg", asked of the file system
// once for all of its tracks while a rescan files them (the manager's
// art_hint): not once per track.
struct contents_art_hint {
    std::string path;    // the directory's "_album_art.jpg"
    int32_t found = -1;  // -1 not asked yet, else 0 or 1
};

// The live television item, referenced from "Live"; null on failure.
contents* contents_live_add(contents_manager* manager);
