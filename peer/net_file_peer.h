// Sending a file's bytes on a TCP socket without copying them through the
// caller: the kernel moves them from the file to the socket.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"
#include "peer/file_peer.h"

// Sends up to count bytes of the file from *offset on the socket, without
// using or moving the stream's position; *offset advances by what was sent.
// The count sent, 0 at the end of the file, -2 when the socket takes nothing
// now, -1 on failure (a peer that has gone gives -1, never a SIGPIPE that
// ends the process: see dlnaNetIgnoreBrokenPipePeer).
DLNA_EXPORT int32_t dlnaTCPSendFilePeer(int32_t sock, dlna_file file, uint64_t* offset, uint32_t count);
