// FLAC: the stream information block (rate, channels, sample size, length in
// samples) and the Vorbis comment block; the cover, a PICTURE block, is
// found by album_art. DLNA names no profile for FLAC.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

// MEDIA_OK; MEDIA_ERR_EMPTY; MEDIA_ERR_OPEN; MEDIA_ERR_SIGNATURE when the
// file is no FLAC stream; MEDIA_ERR_READ when its metadata is cut short or
// its stream information is missing or impossible; MEDIA_ERR_NOMEM.
int flac_info_get(media_info* info);
constexpr uint32_t FLAC_STREAMINFO_LEN = 34;
// Rate, channels, sample size and duration (0 when the length is not known)
// from a STREAMINFO block body; false for a rate of 0.
bool flac_streaminfo_read(const uint8_t* body, media_info* info);

// The supported entry: audio/flac without a profile.
int append_supported_pinfo_flac(media_class* cls, sbuf* buf);
