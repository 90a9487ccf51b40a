// Connections ended off the event loop. A server that answers one request
// per connection spends most of its time in the kernel writing the answer,
// shutting the sending side and closing, and on one thread that work is
// what bounds it. A closer takes such a socket with its last bytes: one of
// its threads writes them, ends the sending side so that the peer reads the
// end of the answer, reads and drops what the peer still sends until it
// closes too (closing with unread input would reset the connection and
// could destroy answer bytes the peer has not read yet), then closes.
//
// Each socket is bounded: a write that makes no progress for its write time
// and a drain longer than the linger time or the linger bytes end it, and
// the closer holds at most sockets_max at once.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

struct dlna_tcp_closer;

struct dlna_tcp_closer_limits {
    uint32_t threads;       // 0: from the processors there are
    int32_t sockets_max;    // held at once, over all threads
    uint32_t linger_ms;     // drain after the sending side ended
    uint32_t linger_bytes;  // dropped at most while draining
};

// Null when memory is short. Threads start with the first hand-over.
DLNA_EXPORT dlna_tcp_closer* dlnaTCPCloserAllocPeer(const dlna_tcp_closer_limits* limits);
// Stops the threads and closes every socket still held at once.
DLNA_EXPORT void dlnaTCPCloserFreePeer(dlna_tcp_closer* closer);
// Takes sock (connected, non-blocking, in no event loop) with length bytes
// of data (copied) still to write. write_ms bounds the time a write may make
// no progress. 0 when taken; -1 when the closer is full or memory or a
// thread is short, and sock stays the caller's, untouched.
DLNA_EXPORT int dlnaTCPCloserHandOverPeer(dlna_tcp_closer* closer, int32_t sock, const void* data,
                                          uint32_t length, uint32_t write_ms);
// Sockets held now.
DLNA_EXPORT int32_t dlnaTCPCloserCountPeer(const dlna_tcp_closer* closer);
