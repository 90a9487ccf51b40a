/*
 * Gives playlists a fixed protocolInfo and the playlist class, without looking at the path.
 */
#include "dlna/media/info_m3u.h"

#include "peer/log_peer.h"

int register_media_info_m3u(media_manager* mgr) {
    return media_manager_register_handler(mgr, CTYPE_M3U, media_append_no_pinfo, m3u_info_get);
}

int m3u_info_get(media_info* info) {
    DLNA_REQUIRE(info);
    // Set first, since media_info_set_str frees and copies under this tag.
    info->alloc_tag = MEM_MEDIA_INFO;
    if (media_info_set_str(info, &info->pinfo, "http-get:*:audio/m3u:DLNA.ORG_OP=01") != MEDIA_OK)
        return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_PLAYLIST;
    return MEDIA_OK;
}
