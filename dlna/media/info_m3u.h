// M3U playlists: served as the file's bytes, so the file is not read.
#pragma once

#include "dlna/media/info_media.h"

int register_media_info_m3u(media_manager* mgr);
int m3u_info_get(media_info* info);
