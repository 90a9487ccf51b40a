// The media registry: decides what a file is. A format handler (media_class)
// per type code fills a media_info record from the file; the registry also
// gathers every handler's supported protocolInfo entries into one source list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dlna/base/dlna_int64.h"
#include "dlna/base/dlna_ss.h"
#include "dlna/base/sbuf.h"
#include "peer/dlist.h"
#include "peer/file_peer.h"
#include "peer/memory_kind.h"

// Results of the media parsers; MEDIA_OK and MEDIA_ERR_GENERAL, which the
// file facts query returns too, are named in peer/file_peer.h.
constexpr int MEDIA_ERR_NOT_ENOUGH_DATA = -9996;  // MPEG-2 scan
constexpr int MEDIA_ERR_OPEN = -9988;
constexpr int MEDIA_ERR_OPEN_CONTAINER = -9981;  // MP4, ASF, MPEG-2
constexpr int MEDIA_ERR_EMPTY = -9986;
constexpr int MEDIA_ERR_CHUNK_SEEK = -9985;  // seek to the next WAVE chunk
constexpr int MEDIA_ERR_READ = -9984;        // short read or failed seek
constexpr int MEDIA_ERR_BMP_HEADER = -9983;
constexpr int MEDIA_ERR_NOT_WAVE = -9982;
constexpr int MEDIA_ERR_IMAGE_SIGNATURE = -9980;  // GIF or BMP
constexpr int MEDIA_ERR_SIGNATURE = -9979;
constexpr int MEDIA_ERR_ID3_VERSION = -9977;
constexpr int MEDIA_ERR_STREAM_KIND = -9976;  // MPEG-2
constexpr int MEDIA_ERR_MP3 = -9975;          // MP3 tag or frame failure
constexpr int MEDIA_ERR_NOT_RIFF = -9973;
constexpr int MEDIA_ERR_CHUNK_SIZE = -9972;
constexpr int MEDIA_ERR_NO_IHDR = -9971;
constexpr int MEDIA_ERR_NOMEM = -9970;

// Every string of a media_info record (path included) is allocated and freed
// under MEM_MEDIA_INFO, which the handlers store in alloc_tag.

// Content type codes, shared with the content objects.
constexpr uint32_t CTYPE_CONTAINER = 1;
constexpr uint32_t CTYPE_REFERENCE = 2;
constexpr uint32_t CTYPE_IMAGE = 3;
constexpr uint32_t CTYPE_JPEG = 4;
constexpr uint32_t CTYPE_PNG = 5;
constexpr uint32_t CTYPE_BMP = 6;
constexpr uint32_t CTYPE_GIF = 7;
constexpr uint32_t CTYPE_AUDIO = 8;
constexpr uint32_t CTYPE_LPCM = 9;
constexpr uint32_t CTYPE_MP3 = 10;
constexpr uint32_t CTYPE_ASF = 11;
constexpr uint32_t CTYPE_WMA = 12;
constexpr uint32_t CTYPE_WAV = 13;
constexpr uint32_t CTYPE_VIDEO = 14;
constexpr uint32_t CTYPE_MPEG2 = 15;
constexpr uint32_t CTYPE_MP4 = 16;
constexpr uint32_t CTYPE_MP4_VIDEO = 17;
constexpr uint32_t CTYPE_MP4_AUDIO = 18;
constexpr uint32_t CTYPE_3GP = 19;
constexpr uint32_t CTYPE_3GP_VIDEO = 20;
constexpr uint32_t CTYPE_3GP_AUDIO = 21;
constexpr uint32_t CTYPE_WMV = 22;
constexpr uint32_t CTYPE_TS = 23;
constexpr uint32_t CTYPE_M3U = 25;
constexpr uint32_t CTYPE_PLS = 26;
constexpr uint32_t CTYPE_MOV = 27;
constexpr uint32_t CTYPE_FLAC = 28;
constexpr uint32_t CTYPE_OGG = 29;   // Vorbis, Opus or FLAC in Ogg
constexpr uint32_t CTYPE_ADTS = 30;  // AAC in ADTS
constexpr uint32_t CTYPE_MKV = 31;
constexpr uint32_t CTYPE_WEBM = 32;
constexpr uint32_t CTYPE_AVI = 33;

// Class flags.
constexpr uint32_t MEDIA_CLASS_IMAGE = 0x4;
constexpr uint32_t MEDIA_CLASS_AUDIO = 0x8;
constexpr uint32_t MEDIA_CLASS_VIDEO = 0x10;
constexpr uint32_t MEDIA_CLASS_NO_CATEGORY = 0x20;  // kept out of the category containers
constexpr uint32_t MEDIA_CLASS_LIVE = 0x40;
constexpr uint32_t MEDIA_CLASS_PLAYLIST = 0x100;

// MIME codes (dlna_getMimeString).
constexpr uint32_t MIME_VIDEO_MP4 = 1;
constexpr uint32_t MIME_VIDEO_H264 = 2;
constexpr uint32_t MIME_VIDEO_H263 = 3;
constexpr uint32_t MIME_VIDEO_MPEG = 4;
constexpr uint32_t MIME_VIDEO_WMV = 5;
constexpr uint32_t MIME_VIDEO_TTS = 6;
constexpr uint32_t MIME_AUDIO_WMA = 7;
constexpr uint32_t MIME_AUDIO_MP4 = 8;
constexpr uint32_t MIME_AUDIO_3GPP = 9;
constexpr uint32_t MIME_VIDEO_3GPP = 10;
constexpr uint32_t MIME_AUDIO_L16 = 11;
constexpr uint32_t MIME_AUDIO_MPEG = 12;
constexpr uint32_t MIME_IMAGE_JPEG = 13;
constexpr uint32_t MIME_IMAGE_PNG = 14;
constexpr uint32_t MIME_IMAGE_BMP = 15;
constexpr uint32_t MIME_IMAGE_GIF = 16;
constexpr uint32_t MIME_AUDIO_M3U = 17;
constexpr uint32_t MIME_AUDIO_PLS = 18;
constexpr uint32_t MIME_AUDIO_WAV = 19;
constexpr uint32_t MIME_VIDEO_QUICKTIME = 20;
constexpr uint32_t MIME_VIDEO_MP2T = 21;
constexpr uint32_t MIME_AUDIO_FLAC = 22;
constexpr uint32_t MIME_AUDIO_OGG = 23;
constexpr uint32_t MIME_AUDIO_ADTS = 24;
constexpr uint32_t MIME_VIDEO_MATROSKA = 25;
constexpr uint32_t MIME_AUDIO_MATROSKA = 26;
constexpr uint32_t MIME_VIDEO_WEBM = 27;
constexpr uint32_t MIME_AUDIO_WEBM = 28;
constexpr uint32_t MIME_VIDEO_AVI = 29;

// Counts changes to what the handlers put into a record: raise it with any
// change to a handler's output, so that records kept from an older version
// (the metadata cache) are read from the files again.
constexpr uint32_t MEDIA_HANDLER_VERSION = 11;

// True for the type codes whose record date comes from the file's own header
// (the MP4 and 3GP family's movie header), not from the file's time stamp.
bool media_date_from_header(uint32_t ctype);

// Extended stream properties of one ASF stream.
struct asf_extd_stream_props {
    uint32_t data_bitrate;  // bits per second
};

// What a handler finds in one file. Callers zero it, set path (and ctype when
// they know better than the suffix), call media_info_get and media_info_free.
struct media_info {
    uint32_t class_flags;
    uint32_t ctype;
    uint32_t alloc_tag;  // allocation kind of the owned strings
    dlna_uint64 size;
    uint32_t date;  // seconds since 1970
    uint32_t mime_code;
    uint64_t bitrate;  // overall, bits per second
    uint32_t profile_index;
    char* pinfo;               // complete protocolInfo
    const char* profile_name;  // DLNA.ORG_PN value, static
    char* name;                // last path component
    char* path;
    char* folder;                // name of the containing directory
    const char* tag_charset;     // of 8-bit tag texts, or null for the guess; the manager's
    uint64_t asf_creation_date;  // FILETIME

    uint64_t audio_avg_bitrate;
    uint64_t audio_bitrate;
    uint32_t format_tag;
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint32_t block_align;
    uint32_t bits_per_sample;
    uint32_t aac_channels;  // AAC channel configuration
    uint32_t mpeg_version;  // of the first MP3 frame header: 1, 2, or 3 for MPEG-2.5
    uint32_t mpeg_layer;    // 1 to 3
    uint32_t mpeg_protection;

    uint32_t video_width;
    uint32_t video_height;
    uint64_t video_avg_bitrate;
    uint64_t video_bitrate;
    uint32_t video_format;  // of the MPEG-2 sequence display extension
    double frame_rate;
    uint32_t frame_rate_code;
    uint32_t aspect_ratio_code;
    uint32_t extension_state;

    uint32_t needs_scr_fix;

    uint32_t image_width;
    uint32_t image_height;

    asf_extd_stream_props audio_extd_props;
    uint32_t audio_stream;
    asf_extd_stream_props video_extd_props;
    uint32_t video_stream;

    char* tag_date;  // the tag's year or date as written (an audio record's date comes from it)
    char* album;
    char* title;
    char* author;
    char* composer;
    char* copyright;
    char* description;
    char* rating;
    char* genre;
    char* grouping;
    char* comment;
    char* artist;
    char* album_artist;
    uint32_t track;

    double duration;  // seconds
    uint8_t dur_hours;
    uint8_t dur_minutes;
    uint8_t dur_seconds;
    uint16_t dur_millis;
    uint64_t asf_play_duration;  // 100-nanosecond units

    uint32_t tv_system;
    uint32_t resolution;
    uint32_t stream_kind;
    uint32_t region;
    uint32_t video_code;
    uint32_t audio_code;

    // Found beside the stream by media_info_get, kept here so that a record
    // stored for a later scan carries them too.
    char* subtitle_path;     // videos: the sidecar subtitle file, or null
    uint32_t subtitle_kind;  // SUBTITLE_* (dlna/media/subtitle.h)
    char* art_path;          // audio: the file that holds the JPEG cover, or null
    uint64_t art_offset;     // of the cover's first byte in art_path
    uint64_t art_length;     // bytes of the cover; 0 when there is none
};

// One format handler.
struct media_class {
    media_class* next;
    media_class* prev;
    uint32_t ctype;
    // Appends the handler's fixed protocolInfo entries; MEDIA_OK.
    int (*append_supported_pinfo)(media_class* cls, sbuf* buf);
    // Parses the file named by info->path; MEDIA_OK or a failure code.
    int (*info_get)(media_info* info);
};

struct media_manager {
    dlist<media_class> classes;  // registration order
    char* source_pinfo;          // comma-separated, null until prepared
    char* tag_charset;           // 8-bit tag texts' character set, or null for the guess
};

// A protocolInfo split into its four fields, all pointing into copy.
struct media_pinfo {
    strpnt protocol;
    strpnt network;
    strpnt content_format;
    strpnt additional_info;
    char* copy;
};

media_manager* media_manager_alloc();
int media_manager_register_all(media_manager* mgr);
// The character set of 8-bit tag texts (ID3v1, ID3v2 declared Latin-1), an
// iconv name; null or empty restores the guess. 1, or 0 when memory is short.
int media_manager_set_tag_charset(media_manager* mgr, const char* charset);
media_class* media_class_alloc(uint32_t ctype, int (*append_supported_pinfo)(media_class*, sbuf*),
                               int (*info_get)(media_info*));
void media_class_free(media_class* cls);
void media_manager_register_class(media_manager* mgr, media_class* cls);
// Makes a class for a handler and registers it; 1, or 0 when memory is short.
int media_manager_register_handler(media_manager* mgr, uint32_t ctype,
                                   int (*append_supported_pinfo)(media_class*, sbuf*),
                                   int (*info_get)(media_info*));
int media_manager_prepare_source_pinfo(media_manager* mgr);
// One entry of a handler's supported list.
struct media_pinfo_entry {
    const char* mime;
    const char* profile;  // null for a format that has no DLNA profile
};
// Appends "http-get:*:<mime>:DLNA.ORG_PN=<profile>;DLNA.ORG_OP=01;DLNA.ORG_CI=0"
// per entry (without DLNA.ORG_PN when the entry has no profile), each after
// a "," when the buffer holds text; MEDIA_OK or MEDIA_ERR_NOMEM.
int media_append_pinfo_entries(sbuf* buf, const media_pinfo_entry* entries, size_t count);
// Sets the record's protocolInfo to the text of one entry of its handler's
// list, so that an item and the ConnectionManager's list never disagree.
// MEDIA_OK or MEDIA_ERR_NOMEM.
int media_info_set_pinfo(media_info* info, const media_pinfo_entry& entry);
// The supported-list operation of handlers that offer no entries.
int media_append_no_pinfo(media_class* cls, sbuf* buf);
void media_manager_free(media_manager* mgr);

// Runs the handler of the file's type, then media_info_companions_find.
int media_info_get(media_manager* mgr, media_info* info);
// Looks afresh for what belongs with the file of a parsed record (class
// flags and ctype set): the sidecar subtitle of a video, the cover of an
// audio file (an embedded JPEG, else the folder's cover file). MEDIA_OK, or
// MEDIA_ERR_NOMEM.
int media_info_companions_find(media_info* info);
// The part of it that files beside the stream decide: the subtitle of a
// video and the folder cover of an audio file, looked for afresh; a cover
// embedded in the file itself (art_path is the file's path) stays as the
// record has it. For a record kept from an earlier read of the unchanged
// file. MEDIA_OK, or MEDIA_ERR_NOMEM.
int media_info_sidecars_find(media_info* info);
void media_info_free(media_info* info);
// True when the record's date comes from the file's content (the MP4
// family's header, an audio tag's year or date), not from its time stamp:
// a record kept from an earlier read keeps such a date.
bool media_date_from_content(const media_info* info);

uint32_t media_ctype_get_by_suffix(const char* path);
uint32_t media_ctype_get_by_org_pn(const media_pinfo* pinfo);
uint32_t media_ctype_get_by_pinfo(const media_pinfo* pinfo);

const char* media_get_pinfo(const media_info* info);
const char* media_get_title(const media_info* info);
const char* media_get_upup_class(const media_info* info);
// Duration of raw PCM from size, sample_rate, channels and bits_per_sample
// (16 when 0), in whole seconds; MEDIA_OK, or
// MEDIA_ERR_GENERAL when the rate or the channel count is 0.
int media_get_duration(media_info* info);
// Fills the hours/minutes/seconds/milliseconds split from duration.
void media_duration_split(media_info* info);
// The average bits per second of `bytes` over `seconds`; 0 when the
// duration is not positive or the rate does not fit 64 bits (a damaged
// header's tiny duration), since converting such a value is undefined.
uint64_t media_bit_rate(uint64_t bytes, double seconds);

const char* dlna_getMimeString(uint32_t code);
int dlna_check_mime_type(const char* text);

int media_pinfo_set(media_pinfo* pinfo, uint32_t alloc_tag, const char* text);
// The same over a text the caller keeps (copy points at it, and
// media_pinfo_unset must not be used): 1, or 0 when it is no protocolInfo.
int media_pinfo_point(media_pinfo* pinfo, char* copy);
void media_pinfo_unset(media_pinfo* pinfo, uint32_t alloc_tag);

// Sets a record's owned string field to a copy of text (null clears it);
// MEDIA_OK or MEDIA_ERR_NOMEM.
int media_info_set_str(media_info* info, char** field, const char* text);
