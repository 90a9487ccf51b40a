// MPEG-2 program streams and transport streams (188-byte packets, and
// 192-byte packets with a time stamp, with or without a 14-byte file
// header): the video sequence header gives size, frame rate and bit rate,
// the clock references the duration; from these and the file name's region
// marker the handler picks an MPEG_PS or MPEG_TS profile. Also the repair of
// uploaded program streams whose clock jumps.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

class media_file;

// Stream kinds.
constexpr uint32_t MPEG2_KIND_PS = 2;
constexpr uint32_t MPEG2_KIND_TS = 14;            // 188-byte packets
constexpr uint32_t MPEG2_KIND_TTS = 15;           // 192-byte packets, time stamps set
constexpr uint32_t MPEG2_KIND_TTS_ZERO = 16;      // 192-byte packets, zero time stamps
constexpr uint32_t MPEG2_KIND_HDR_TTS = 18;       // 14-byte header, time stamps set
constexpr uint32_t MPEG2_KIND_HDR_TTS_ZERO = 19;  // 14-byte header, zero time stamps
constexpr uint32_t MPEG2_KIND_HDR_ZERO = 20;      // 14-byte header whose first byte is 0

// Derived codes.
constexpr uint32_t MPEG2_RES_HD = 8;
constexpr uint32_t MPEG2_RES_SD = 9;
constexpr uint32_t MPEG2_TV_NTSC = 10;
constexpr uint32_t MPEG2_TV_PAL = 11;
constexpr uint32_t MPEG2_REGION_KO = 4;
constexpr uint32_t MPEG2_REGION_NA = 5;
constexpr uint32_t MPEG2_REGION_EU = 6;
constexpr uint32_t MPEG2_REGION_JP = 7;
constexpr uint32_t MPEG2_REGION_HDR = 20;

// Bytes that the kind test and the analysis look at.
constexpr uint32_t MPEG2_PROBE = 4096;

int append_supported_pinfo_mpeg2(media_class* cls, sbuf* buf);
int mpeg2_info_get(media_info* info);
// Kind of the stream from its first 4096 bytes, 0 when fewer can be read; the
// file position is kept.
uint32_t mpeg2_stream_type_check(media_file& file);
// Gathers up to size bytes of PES data from the transport stream's packets
// into buffer (*got of them); MEDIA_OK.
int mpeg2_load_buffer_from_ts(media_info* info, media_file& file, uint8_t* buffer, uint32_t size,
                              uint32_t* got);
// Reads the video sequence header and its display extension among the start
// codes of the buffer: size, aspect, frame rate code, bit rate, video
// format; MEDIA_OK.
int mpeg2_sequence_analyse(media_info* info, const uint8_t* buf, uint32_t n);
// Seconds between the first and the last program clock reference of the
// packets (188 bytes, or 192 with a time stamp ahead: unit), 0 when none.
double mpeg2_pcr_duration(media_file& file, uint64_t size, uint32_t unit);
// Offset of the next 00 00 01 at or before length - 34; MEDIA_OK, or
// MEDIA_ERR_NOT_ENOUGH_DATA when there is none.
int mpeg2_find_start_code(const uint8_t* buffer, uint32_t length, uint32_t* offset);
// Seconds of the system clock reference of a pack header (14 bytes from its
// start code); -1 when it is not in the MPEG-2 form.
double mpeg2_parse_pack_scr(const uint8_t* pack);
// Seconds of the program clock reference (the 6 bytes behind the flags).
double mpeg2_get_pcrtime(const uint8_t* pcr);
// Finds the first pack whose clock goes back before the first one or jumps
// more than 5 s ahead; 1 with its offset in *offset, else 0.
int mpeg2_parse_PS_pack(media_file& file, uint64_t* offset);
// Cuts an uploaded program stream at its first clock discontinuity and ends
// it with a program end code. The result of mpeg2_parse_PS_pack, or
// MEDIA_ERR_OPEN_CONTAINER when the file cannot be opened or rewritten.
int mpeg2_fix_PS_scr(const char* path);
// Copies the file from to the new file to in 1024-byte blocks; MEDIA_OK or
// MEDIA_ERR_OPEN_CONTAINER.
int copy_file(const char* to, const char* from);
