// What the reading and the writing side of a connection share.
#pragma once

#include "dlna/http/http_session.h"

// Marks a connection as inside one of its callbacks; a cancel made meanwhile
// frees the connection when the outermost guard ends.
class http_session_guard {
public:
    explicit http_session_guard(http_session* session);
    ~http_session_guard();
    http_session_guard(const http_session_guard&) = delete;
    http_session_guard& operator=(const http_session_guard&) = delete;

private:
    http_session* session_;
};

// The owner's callback; -1 once the connection is cancelled, also by the callback.
int32_t http_session_raise(http_session* session, http_receiver* receiver, int event);
void http_session_timer_restart(http_session* session);
// Reading held back by a full response queue goes on once the queue is shorter.
void http_reader_release(http_session* session);
// The writer begins to wait for the socket: its deadline counts from now.
void http_session_write_wait(http_session* session);
// Registers for writing unless registered.
void http_writer_register(http_session* session);
// Empties the writer.
void http_writer_clean(http_writer* writer);
// The writer's frame, allocated at the first call; null when memory is short.
char* http_writer_frame(http_writer* writer);
// Hands a server connection's socket with its last length bytes of data to
// the closer, which writes them and closes gracefully: true when taken (the
// connection's socket is then -1), false when the loop keeps it (a client
// connection, or the closer full).
bool http_session_hand_over(http_session* session, const char* data, uint32_t length);
