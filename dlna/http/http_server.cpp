#include "dlna/http/http_server.h"

#include "peer/file_peer.h"
#include "peer/log_peer.h"

int file_info_get(const char* path, dlna_uint64* size, uint32_t* time) {
    DLNA_REQUIRE(path && size && time);
    dlna_file_stat status;
    if (dlnaFileSystemStatPeer(path, &status) != 0) return HTTP_FILE_INFO_FAIL;
    *size = status.size;
    *time = status.time;
    return HTTP_FILE_INFO_OK;
}
