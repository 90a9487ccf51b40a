// ASF (WMA and WMV): the header objects give the audio and video streams,
// their formats and bit rates, the play duration and the content
// description; from these the handler picks one of the WMA/WMV profiles.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

int append_supported_pinfo_asf(media_class* cls, sbuf* buf);
int asf_info_get(media_info* info);
// Profile number: 5 WMABASE, 6 WMAFULL, 7 WMAPRO, 9 WMVMED_BASE,
// 10 WMVMED_FULL, 11 WMVMED_PRO, 12 WMVHIGH_FULL, 13 WMVHIGH_PRO,
// 15 WMVSPLL_BASE, 16 WMVSPML_BASE, 17 WMVSPML_MP3; 0 for none. Folds the
// extended-stream bit rates into audio_avg_bitrate and video_bitrate.
uint32_t asf_get_profile(media_info* info);
// Name of a profile number, or null.
const char* asf_profile_name(uint32_t profile);
