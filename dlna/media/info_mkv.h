// Matroska and WebM (.mkv, .webm): the EBML header names the document type;
// the segment's information gives the duration and the title, its tracks
// the codecs, the picture size, the audio rate and channels, its tags the
// title, artist, album, genre and date when the information has none. The
// clusters are stepped over, never read. DLNA names no profile for either
// (gupnp-dlna-info matches none for them either).
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

// Codes of the record's video_code and audio_code for Matroska.
constexpr uint32_t MKV_VIDEO_H264 = 1;
constexpr uint32_t MKV_VIDEO_OTHER = 2;  // HEVC, VP8, VP9, AV1, MPEG-4...
constexpr uint32_t MKV_AUDIO_AAC = 1;
constexpr uint32_t MKV_AUDIO_AC3 = 2;
constexpr uint32_t MKV_AUDIO_MP3 = 3;
constexpr uint32_t MKV_AUDIO_OTHER = 4;  // Vorbis, Opus, FLAC, DTS...

int mkv_info_get(media_info* info);
int append_supported_pinfo_mkv(media_class* cls, sbuf* buf);
int append_supported_pinfo_webm(media_class* cls, sbuf* buf);
