// Where a track's cover picture is: embedded in the file (ID3v2 APIC or PIC
// frames of MP3, the covr item of MP4), or a picture file in its folder.
// Embedded pictures are located, not copied: the result is a byte range of
// the media file that can be served or decoded from there.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

// MEDIA_ERR_* result when a file holds no usable picture.
constexpr int ALBUM_ART_NONE = MEDIA_ERR_GENERAL;

struct album_art_ref {
    uint64_t offset;     // of the first picture byte in the file
    uint64_t length;     // bytes
    uint32_t mime_code;  // MIME_IMAGE_JPEG or MIME_IMAGE_PNG, from the picture's own signature
};

// The front cover (picture type 3) of the ID3v2 tag at the start of the
// file, else its first picture. MEDIA_OK; MEDIA_ERR_OPEN; ALBUM_ART_NONE when
// there is no tag, no picture, or only pictures that are not stored as plain
// bytes (unsynchronised, compressed or encrypted) or are neither JPEG nor PNG.
int album_art_id3_get(const char* path, album_art_ref* ref);

// The first picture of moov/udta/meta/ilst/covr. Results as above.
int album_art_mp4_get(const char* path, album_art_ref* ref);

// The front cover (type 3) among the PICTURE blocks of a FLAC file, else
// its first picture. Results as above.
int album_art_flac_get(const char* path, album_art_ref* ref);

// The METADATA_BLOCK_PICTURE comment of an Ogg Vorbis or Opus file. The
// picture is base64 text there, spread over pages: the range given is that
// of the text in the file, which album_art_read decodes. Results as above.
int album_art_ogg_get(const char* path, album_art_ref* ref);

// The picture bytes of a cover found above, from its offset and length:
// read into buf (length bytes of room), decoded when the cover is Ogg's
// base64 text; size gets the picture's length. MEDIA_OK; MEDIA_ERR_OPEN;
// MEDIA_ERR_READ when the range cannot be read; ALBUM_ART_NONE when the
// Ogg text is no longer there or does not decode.
int album_art_read(const char* path, uint64_t offset, uint64_t length, uint8_t* buf, uint64_t* size);

// By content type code, with the reader its format row names (ID3 for MP3,
// covr for the MP4 and 3GP family); a type without one gives ALBUM_ART_NONE.
int album_art_embedded_get(const char* path, uint32_t ctype, album_art_ref* ref);

// The cover file of a folder: "_album_art.jpg", else cover.jpg, folder.jpg,
// front.jpg, the names compared without regard to case. A new path
// ("<folder>/<name as found>", xfree with MEM_MEDIA_INFO), or null when the
// folder holds none of them (or cannot be read).
char* album_art_folder_find(const char* folder);
// 1 when a file of this name (no folder) is a folder's cover, in any case.
int album_art_is_cover_name(const char* name);
