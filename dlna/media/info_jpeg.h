// JPEG pictures: width and height from the frame header, the date the
// picture was taken from its EXIF block, and the DLNA JPEG profile by size.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

// JPEG_TN up to 160 x 160, JPEG_SM up to 640 x 480, JPEG_MED up to
// 1024 x 768 (width and height each within the box), else JPEG_LRG.
constexpr uint32_t JPEG_PROFILE_TN = 3;
constexpr uint32_t JPEG_PROFILE_SM = 4;
constexpr uint32_t JPEG_PROFILE_MED = 5;
constexpr uint32_t JPEG_PROFILE_LRG = 6;

int append_supported_pinfo_jpeg(media_class* cls, sbuf* buf);

// Fills image_width, image_height, mime_code, profile_index, profile_name,
// pinfo and the image class flag; with an EXIF date also date (seconds since
// 1970, the camera's clock taken as it stands) and tag_date
// ("YYYY-MM-DDTHH:MM:SS"). MEDIA_OK; MEDIA_ERR_EMPTY, MEDIA_ERR_OPEN;
// MEDIA_ERR_SIGNATURE (no JPEG start marker), MEDIA_ERR_READ (a segment runs
// past the end of the file, or the file ends before the first scan),
// MEDIA_ERR_CHUNK_SIZE (a segment length or a frame header that cannot be
// right, a zero width or height). A refused file gets no class flag.
int jpeg_info_get(media_info* info);

// The profile index for a picture of that size (JPEG_PROFILE_*).
uint32_t jpeg_profile_get(uint32_t width, uint32_t height);
// The supported-list entry (MIME and DLNA profile) of a picture of that size.
const media_pinfo_entry& jpeg_pinfo_entry(uint32_t width, uint32_t height);
