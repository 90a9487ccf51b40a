// Still images: PNG, GIF and BMP headers give width and height; PNG also a
// DLNA profile by size class.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

extern const uint8_t png_signature[8];
extern const char png_ihdr[4];

int append_supported_pinfo_png(media_class* cls, sbuf* buf);
int append_supported_pinfo_gif(media_class* cls, sbuf* buf);
int append_supported_pinfo_bmp(media_class* cls, sbuf* buf);

int png_info_get(media_info* info);
// Size class: 1 for 48x48, 2 for 120x120, 3 up to 160, 4 up to 4096, else 0.
uint32_t png_profile_get(uint32_t width, uint32_t height);
int gif_info_get(media_info* info);
int bmp_info_get(media_info* info);
