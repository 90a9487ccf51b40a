// Uncompressed sound: WAVE files (RIFF chunks, "fmt " header) and raw LPCM
// whose rate and channel count (and sample size, 16 bits unless a line
// "Bits Per Sample:<n>;" says otherwise) come from a side file next to it.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

class media_file;

int append_supported_pinfo_wave(media_class* cls, sbuf* buf);
int append_supported_pinfo_lpcm(media_class* cls, sbuf* buf);

int wave_info_get(media_info* info);
int wave_parse(media_info* info, media_file& file);
// Reads a chunk's identifier (4 bytes) and little-endian size; 0 or MEDIA_ERR_READ.
int wave_chunk_header_parse(media_file& file, char id[4], uint32_t* size);
int wave_parse_fmt(media_file& file, uint32_t size, media_info* info);

int lpcm_info_get(media_info* info);
// 0 when rate and channels were read from the side file; 1 without a side
// file name (or memory); 2 when it cannot be opened; 3 when not both parsed.
int lpcm_read_config_file(media_info* info);
