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
//
// The threads may also accept on the listening socket: each new connection
// is read at once and offered to an answer callback on the thread, which
// may answer it whole (a one-request connection for a document in memory:
// the thread then writes and closes it, and the event loop never sees it);
// every other connection is passed to the event loop with what was read.
// The threads and their locks: docs/threads.md.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"
#include "peer/net_peer.h"

struct dlna_tcp_closer;
struct event_manager;

// A connection a closer thread accepted, with the bytes its peer had sent.
struct dlna_tcp_accepted {
    int32_t sock;
    dlna_inet_addr peer;
    uint16_t peer_port;
    dlna_inet_addr local;  // zero when the socket could not tell
    uint16_t local_port;
    const char* bytes;
    uint32_t length;
};

// The first read of a new connection takes at most this much.
constexpr uint32_t DLNA_TCP_FIRST_READ = 4096;
// Results of the answer callback.
constexpr int DLNA_TCP_PASS = 0;    // the event loop takes the connection
constexpr int DLNA_TCP_ANSWER = 1;  // answer holds the whole answer: written, then closed
// Runs on a closer thread, so it may touch only what is safe from any
// thread. It may write up to room bytes to answer.
typedef int (*dlna_tcp_answer_callback)(void* arg, const dlna_tcp_accepted* connection, char* answer,
                                        uint32_t room, uint32_t* length);
// Runs on the event loop's worker for each passed connection, which is its
// own from then on.
typedef void (*dlna_tcp_pass_callback)(void* arg, const dlna_tcp_accepted* connection);

struct dlna_tcp_closer_limits {
    uint32_t threads;       // 0: from the processors there are
    int32_t sockets_max;    // held at once, over all threads
    uint32_t linger_ms;     // drain after the sending side ended
    uint32_t linger_bytes;  // dropped at most while draining
    // A write without progress of an answer made by the answer callback
    // ends it after this long.
    uint32_t answer_write_ms;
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
// The same in two steps, for a caller whose socket is still watched by its
// loop: the first, which may fail, makes room and copies the bytes without
// touching any socket; the caller then takes its socket out of the loop and
// gives it with the second, which cannot fail.
struct dlna_tcp_hand_over;
// Null when the closer is full or memory or a thread is short.
DLNA_EXPORT dlna_tcp_hand_over* dlnaTCPCloserReadyPeer(dlna_tcp_closer* closer, const void* data,
                                                       uint32_t length, uint32_t write_ms);
DLNA_EXPORT void dlnaTCPCloserGivePeer(dlna_tcp_closer* closer, dlna_tcp_hand_over* ready, int32_t sock);
// The threads accept on sock (listening, non-blocking) too, answering
// through answer (may be null) and passing the rest to loop through pass.
// Called on the loop's worker or with its lock held. 0, or -1 when the
// threads cannot (the caller then accepts itself).
DLNA_EXPORT int dlnaTCPCloserListenPeer(dlna_tcp_closer* closer, int32_t sock, event_manager* loop,
                                        dlna_tcp_answer_callback answer, dlna_tcp_pass_callback pass,
                                        void* arg);
// Accepting stops, before the listening socket is closed: when it returns no
// thread touches the socket. Connections accepted and not yet passed are
// closed. Called as the listening was.
DLNA_EXPORT void dlnaTCPCloserUnlistenPeer(dlna_tcp_closer* closer);
// Sockets held now.
DLNA_EXPORT int32_t dlnaTCPCloserCountPeer(const dlna_tcp_closer* closer);
