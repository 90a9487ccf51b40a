// M3U playlists: served as the file's bytes, so the file is not read.
#pragma once

#include "dlna/media/info_media.h"

int append_supported_pinfo_m3u(media_class* cls, sbuf* buf);
int m3u_info_get(media_info* info);
