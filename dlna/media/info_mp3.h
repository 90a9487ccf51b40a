// MP3: tag texts from ID3v1 (end of file) and ID3v2.2/2.3/2.4 (start), bit and
// sample rate from the first MPEG audio frame header behind the tag.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

class media_file;

// Frame codes that the system stores or delivers.
constexpr uint32_t ID3_FRAME_OTHER = 0;  // walked over, nothing stored
constexpr uint32_t ID3_FRAME_PICTURE = 1;
constexpr uint32_t ID3_FRAME_COMMENT = 3;
constexpr uint32_t ID3_FRAME_ALBUM = 25;
constexpr uint32_t ID3_FRAME_COMPOSER = 27;
constexpr uint32_t ID3_FRAME_CONTENT_TYPE = 28;  // genre
constexpr uint32_t ID3_FRAME_YEAR_V1 = 32;
constexpr uint32_t ID3_FRAME_TITLE = 41;
constexpr uint32_t ID3_FRAME_LEAD_ARTIST = 54;
constexpr uint32_t ID3_FRAME_BAND = 55;  // TPE2, the album artist
constexpr uint32_t ID3_FRAME_TRACK = 61;
constexpr uint32_t ID3_FRAME_YEAR = 83;
constexpr uint32_t ID3_FRAME_RECORDING_TIME = 84;  // TDRC of ID3v2.4

// Field layout of a frame: the encoding byte, then the text.
constexpr uint8_t ID3_FIELD_ENCODING = 0;
constexpr uint8_t ID3_FIELD_TEXT = 1;
constexpr uint8_t ID3_FIELD_END = 0xFF;

struct id3_frame {
    const char* id;  // 3 letters (ID3v2.2) or 4
    uint32_t code;
    uint8_t fields[3];  // layout, ended by ID3_FIELD_END
};

struct id3_info;
// Stores one frame's value; 0 to go on.
typedef int (*id3_callback)(id3_info* state, const id3_frame* frame, media_info* info);

// Parse state of one file.
struct id3_info {
    media_file* file;
    id3_callback callback;
    uint32_t major;  // ID3v2 version, 0 without a tag
    uint32_t revision;
    uint32_t flags;
    uint32_t tag_end;           // syncsafe size + 10; 0 without a tag
    uint32_t data_size;         // of the current frame
    uint64_t position;          // of the current frame's header, in the tag as read
    const uint8_t* frame_data;  // the current frame's data, unsynchronisation undone
    int has_v1;
    const char* v1_text;  // the fixed-width ID3v1 field being delivered, else null
    const char* charset;  // of ID3v1 and Latin-1 frame texts; null: the guess
    uint64_t file_size;
};

int append_supported_pinfo_mp3(media_class* cls, sbuf* buf);
int mp3_info_get(media_info* info);
int id3_info_get(id3_info* state, const char* path, media_info* info, id3_callback callback);
// The ID3 tags of the record's file (ID3v1 at its end, then ID3v2 at its
// start) into the record as the MP3 handler stores them, for the other
// streams that taggers give such tags; tag_end (may be null) gets the end
// of the ID3v2 tag, 0 without one. id3_info_get's result.
int id3_tags_get(media_info* info, uint32_t* tag_end);
// A Xing/Info or VBRI tag in the first frame also sets duration and, with a
// byte count, the average audio_bitrate.
int mp3_frame_get(media_info* info, const char* path, uint32_t offset);
// New UTF-8 texts of the current frame (xfree with MEM_MEDIA_INFO), or null.
char* id3_frame_text_get(id3_info* state, const id3_frame* frame);
char* id3_frame_genre_get(id3_info* state, const id3_frame* frame);
const id3_frame* id3_frame_lookup(const char* id, uint32_t length);
// Name of an ID3v1 genre code; "Unknown" outside the list.
const char* id3_genre_name(uint32_t code);
// Undoes ID3 unsynchronisation (every 00 that follows an FF is dropped) in
// place; returns the new length.
uint32_t id3_resync(uint8_t* data, uint32_t length);
// The genre a TCON text names: "(17)" and "17" become "Rock", "(RX)" "Remix",
// "(CR)" "Cover"; a refinement after the references ("(17)Rock music") wins.
// A new text (xfree with MEM_MEDIA_INFO), or null when memory is short.
char* id3_genre_translate(const char* text);
