// AAC in ADTS (.aac): the first frame header gives the object type, rate
// and channels; the frames are counted for the length (the first
// ADTS_COUNT_BYTES of them, the rest of the file taken at their rate).
// Profiles AAC_ADTS_320, AAC_ADTS and AAC_MULT5_ADTS for AAC-LC. Tags and
// a cover come from ID3 tags, as for MP3.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

// How much of the stream is walked frame by frame.
constexpr uint64_t ADTS_COUNT_BYTES = 8u << 20;

// MEDIA_OK; MEDIA_ERR_EMPTY; MEDIA_ERR_OPEN; MEDIA_ERR_SIGNATURE when no two
// frames in a row are found near the start; MEDIA_ERR_NOMEM.
int adts_info_get(media_info* info);
// The supported entries: the three profiles, and audio/aac without one.
int append_supported_pinfo_adts(media_class* cls, sbuf* buf);

// The DLNA profile of AAC-LC (object type 2) at the given rate, channels
// and bit rate (bits per second), or null.
const char* adts_profile(uint32_t object_type, uint32_t sample_rate, uint32_t channels, uint64_t bitrate);
