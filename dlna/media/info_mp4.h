// MP4 and 3GP (ISO base media files): one pass over the boxes gives the
// movie duration and date, the largest track size, the per-track byte totals
// and the codec details (AVC, H.263, MPEG-4 Part 2, AAC), from which the
// handler derives a video code, an audio code and the DLNA profile.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

// What the walk gathers about one file.
struct mp4_state {
    int done;
    char major_brand[4];
    uint64_t audio_bytes;
    uint64_t video_bytes;
    uint64_t total_bytes;
    uint32_t entry_kind;  // of the last sample entry: 19 audio, 20 video
    int has_video;
    int is_aac;
    int is_mp4v;
    int is_mpeg2_video;
    int is_mpeg2_audio;
    int is_mpeg1_video;
    int is_mpeg1_audio;
    int is_jpeg;
    int is_ac3;
    int is_h263;
    int is_3gpp;
    int is_avc;
    uint32_t h263_profile;
    uint32_t h263_level;
    uint32_t avc_profile;
    uint32_t avc_level;
    int avc_set0, avc_set1, avc_set2, avc_set3;
    uint32_t non_simple_layers;
    uint32_t audio_pli;
    uint32_t aac_object_type;
    uint32_t mp4v_pli;
    uint64_t mdat_size;
    uint32_t object_type;  // of the current decoder configuration
    // ES descriptor fields.
    uint32_t es_id;
    uint32_t es_flags;
    uint32_t ocr_es_id;
};

constexpr uint32_t MP4_ENTRY_AUDIO = 19;
constexpr uint32_t MP4_ENTRY_VIDEO = 20;
// The audio code of AC-3 (up to 5.1).
constexpr uint32_t MP4_AUDIO_AC3 = 30;

int append_supported_pinfo_mp4(media_class* cls, sbuf* buf);
int append_supported_pinfo_3gp(media_class* cls, sbuf* buf);
int mp4_info_get(media_info* info);
int pg3_info_get(media_info* info);
// QuickTime movies (.mov): the MP4 parser's record under CTYPE_MOV, with
// the QuickTime MIME type and no profile unless the file is of the ISO family.
int mov_info_get(media_info* info);
// New protocolInfo of the record (xfree with MEM_MEDIA_INFO), or null.
char* mp4_pinfo_get(const media_info* info);
// Video code of the walk's codec details (0 for none).
uint32_t mp4_setDLNAVidProf(const mp4_state* state, const media_info* info);
uint32_t mp4_get_H263_Profile(const mp4_state* state);
uint32_t mp4_get_MP4P2_Profile(const mp4_state* state);
// Audio code of the walk's codec details (0 for none).
uint32_t mp4_audio_code(const mp4_state* state, const media_info* info);
// Profile name of the record's codes and file name, or null; may set mime_code.
const char* mp4_profile_get(media_info* info);
// Reads an AAC AudioSpecificConfig into the object type, sample rate and
// channel configuration.
void mp4_read_aac_config(mp4_state* state, media_info* info, const uint8_t* data, uint32_t length);
