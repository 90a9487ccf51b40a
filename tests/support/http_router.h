// The router stand-in: tests that run the HTTP server without the server
// core route their connections' events through the same rules the core
// uses for the HTTP server's requests (http_server_route). The connection's
// owner value is the http_server.
#pragma once

#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"

namespace test_support {

inline int32_t http_router(http_session* session, http_receiver* receiver, int event) {
    return http_server_route(static_cast<http_server*>(http_session_arg(session)), session, receiver, event);
}

// Serves an accepted socket with the HTTP server; call under the loop's lock.
inline http_session* http_serve(http_master* master, http_server* server, int socket) {
    http_session* session =
        http_session_alloc(master, socket, http_router, server, http_server_reader_header_process);
    if (session) http_receiver_start(session);
    return session;
}

}  // namespace test_support
