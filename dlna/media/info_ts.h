// MPEG transport streams (.ts, .m2ts, .mts): 188-byte packets, or 192-byte
// ones with a 4-byte arrival time stamp ahead of each. The program table and
// the first program's map name the streams; the first bytes of the video
// stream give its size (MPEG-2 sequence header, H.264 sequence parameter
// set) and those of the audio stream its rate and channels (AAC in ADTS,
// AC-3, E-AC-3, MPEG audio); the first and last program clock reference,
// else the video's first and last presentation time, the duration. From
// these the profile function names an MPEG_TS or AVC_TS profile where DLNA
// defines one.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

// Codes of the record's video_code and audio_code for a transport stream.
constexpr uint32_t TS_VIDEO_MPEG2 = 1;
constexpr uint32_t TS_VIDEO_H264 = 2;
constexpr uint32_t TS_VIDEO_HEVC = 3;
constexpr uint32_t TS_VIDEO_MPEG4 = 4;
constexpr uint32_t TS_AUDIO_AAC = 1;  // ADTS
constexpr uint32_t TS_AUDIO_AC3 = 2;
constexpr uint32_t TS_AUDIO_EAC3 = 3;
constexpr uint32_t TS_AUDIO_MPEG1 = 4;  // layers 1 and 2 (MPEG-1 and -2)
constexpr uint32_t TS_AUDIO_MP3 = 5;    // layer 3
constexpr uint32_t TS_AUDIO_LATM = 6;

// What an H.264 sequence parameter set says.
struct h264_sps {
    uint32_t profile_idc;
    uint32_t constraints;  // constraint_set0..5 flags, set0 in bit 7
    uint32_t level_idc;
    uint32_t width, height;  // after cropping
};

int ts_info_get(media_info* info);
int append_supported_pinfo_ts(media_class* cls, sbuf* buf);
// The DLNA profile of a parsed record, or null; sets mime_code to the MIME
// type the profile requires (video/mp2t without one).
const char* ts_profile_get(media_info* info);
// Parses the sequence parameter set of one NAL unit (its header byte first,
// emulation prevention bytes still in); false when it is not one or is cut.
bool h264_sps_parse(const uint8_t* nal, uint32_t length, h264_sps* sps);
