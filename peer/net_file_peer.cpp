#include "peer/net_file_peer.h"

#include <pthread.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "peer/log_peer.h"
#include "peer/net_peer.h"

int32_t dlnaTCPSendFilePeer(int32_t sock, dlna_file file, uint32_t count) {
    DLNA_REQUIRE(file != nullptr);
    off_t at = ftello(file);
    if (at < 0) return DLNA_NET_FAIL;
    // sendfile has no MSG_NOSIGNAL: a SIGPIPE it raises is kept blocked and
    // taken back before the thread's mask is restored.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = sendfile(sock, fileno(file), &at, count);
    int err = errno;
    if (n < 0 && err == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) return err == EAGAIN || err == EWOULDBLOCK ? DLNA_NET_WOULDBLOCK : DLNA_NET_FAIL;
    if (n > 0 && fseeko(file, at, SEEK_SET) != 0) return DLNA_NET_FAIL;
    return static_cast<int32_t>(n);
}
