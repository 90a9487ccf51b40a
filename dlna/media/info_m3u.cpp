#include "dlna/media/info_m3u.h"

#include <iterator>

#include "peer/log_peer.h"

namespace {

// What playlist items say, and so what the supported list names.
constexpr media_pinfo_entry M3U_ENTRIES[] = {{"audio/m3u", nullptr}};

}  // namespace

int append_supported_pinfo_m3u(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, M3U_ENTRIES, std::size(M3U_ENTRIES));
}

int m3u_info_get(media_info* info) {
    DLNA_REQUIRE(info);
    info->alloc_tag = MEM_MEDIA_INFO;
    if (media_info_set_pinfo(info, M3U_ENTRIES[0]) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_PLAYLIST;
    return MEDIA_OK;
}
