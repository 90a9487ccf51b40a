/*
 * Passes the stream's descriptor to sendfile with a private copy of the offset, so the stream's
 * own position stays put and the caller's offset advances only after a successful send.
 */
#include "peer/net_file_peer.h"

#include <sys/sendfile.h>

#include <cerrno>

#include "peer/log_peer.h"
#include "peer/net_peer.h"

int32_t dlnaTCPSendFilePeer(int32_t sock, dlna_file file, uint64_t* offset, uint32_t count) {
    DLNA_REQUIRE(file != nullptr && offset != nullptr);
    // sendfile has no MSG_NOSIGNAL.
    dlnaNetIgnoreBrokenPipePeer();
    // off_t is signed, so offsets from 2^63 up are refused.
    if (*offset > static_cast<uint64_t>(INT64_MAX)) return DLNA_NET_FAIL;
    off_t at = static_cast<off_t>(*offset);
    ssize_t n = sendfile(sock, fileno(file), &at, count);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? DLNA_NET_WOULDBLOCK : DLNA_NET_FAIL;
    *offset = static_cast<uint64_t>(at);
    return static_cast<int32_t>(n);
}
