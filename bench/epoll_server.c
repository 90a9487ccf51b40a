/* The limit the end-to-end benchmark holds the Range GET rows against: a
 * minimal file server with one epoll loop per thread (THREADS, default the
 * processors, each with its own listening socket on the port), keep-alive,
 * and "Range: bytes=A-B" answered by sendfile(2) from the offset. It knows
 * nothing else: GET only, one request at a time per connection, the file's
 * descriptor kept while the connection asks the same path.
 *   epoll_server ADDR PORT ROOT [THREADS] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Accepts connections, parses GET requests and sends file ranges from epoll loops that share just
   the root and the address, both set before the threads start. A loop owns its listener and the
   connections accepted on it, so no locks are needed. An event leads to serve, which reads up to
   the blank line, lets prepare set the header and byte range, and calls send_some. When the socket
   is full the connection waits for EPOLLOUT, and the next event resumes from the counters kept in
   its conn. */
enum { REQUEST_MAX = 4096, PATH_MAX_ = 1024, EVENTS = 64 };

static const char* root;
static struct sockaddr_in address;

struct conn {
    int fd;
    /* Bytes held in request, at most REQUEST_MAX - 1, so that a NUL always fits behind them for
       the string searches. */
    size_t have;
    char request[REQUEST_MAX];
    /* The answer in progress: header bytes, then the file's. */
    char header[512];
    /* A header_len other than 0 means an answer is still going out; serve sets it back to 0 once
       the answer is complete. */
    size_t header_len, header_sent;
    /* -1 when no file is open. It stays open between requests and is reused while path matches. */
    int file;
    char path[PATH_MAX_];
    /* The file bytes still to send, end excluded; equal values mean there is no body left. */
    off_t at, end;
    int close_after;
};

static void conn_free(struct conn* c) {
    if (c->file >= 0) close(c->file);
    close(c->fd);
    free(c);
}

/* The empty range keeps send_some from sending file bytes, even if a file from an earlier request
   is still open. */
static void answer_status(struct conn* c, const char* status) {
    c->header_len = (size_t)snprintf(c->header, sizeof c->header,
                                     "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    c->header_sent = 0;
    c->at = c->end = 0;
    c->close_after = 1;
}

/* Parses the request in c->request (complete) and sets up the answer. */
static void prepare(struct conn* c) {
    char target[PATH_MAX_ / 2];
    /* The 500 characters and their NUL fit the 512 bytes of target. Two dots in a row are refused
       anywhere, so "/a..b" gets a 400 as well as "/../b". */
    if (sscanf(c->request, "GET %500s ", target) != 1 || strstr(target, "..")) {
        answer_status(c, "400 Bad Request");
        return;
    }
    char path[PATH_MAX_];
    snprintf(path, sizeof path, "%s%s", root, target);
    /* After a failed open, file is -1, so the same path is tried again on the next request instead
       of being taken as cached. */
    if (c->file < 0 || strcmp(path, c->path) != 0) {
        if (c->file >= 0) close(c->file);
        c->file = open(path, O_RDONLY | O_CLOEXEC);
        snprintf(c->path, sizeof c->path, "%s", path);
    }
    struct stat st;
    /* fstat runs for each request, also on a reused descriptor, so the length follows a file that
       has grown or shrunk. */
    if (c->file < 0 || fstat(c->file, &st) != 0 || !S_ISREG(st.st_mode)) {
        answer_status(c, "404 Not Found");
        return;
    }
    c->close_after = strcasestr(c->request, "\r\nConnection: close") != NULL;
    /* Without a range these cover the whole file. For an empty file b is -1, which gives end 0 and
       a 200 with no body. */
    long long a = 0, b = (long long)st.st_size - 1;
    const char* range = strcasestr(c->request, "\r\nRange: bytes=");
    /* 15 is the length of the text searched for, so the scan starts at the first number. One
       number is enough: for a 1000-byte file "bytes=100-" sets a to 100 and leaves b at 999,
       giving a length of 900. */
    int partial = range && sscanf(range + 15, "%lld-%lld", &a, &b) >= 1;
    /* A last byte beyond the file is cut back: "bytes=0-4999" of 1000 bytes becomes 0-999. The
       check for an empty range has to come after this, so that a start at or past the end gets the
       416. */
    if (b > (long long)st.st_size - 1) b = (long long)st.st_size - 1;
    if (partial && (a < 0 || a > b)) {
        answer_status(c, "416 Range Not Satisfiable");
        return;
    }
    c->at = (off_t)a;
    c->end = (off_t)b + 1;
    if (partial)
        c->header_len = (size_t)snprintf(c->header, sizeof c->header,
                                         "HTTP/1.1 206 Partial Content\r\nContent-Length: %lld\r\n"
                                         "Content-Range: bytes %lld-%lld/%lld\r\n%s\r\n",
                                         b - a + 1, a, b, (long long)st.st_size,
                                         c->close_after ? "Connection: close\r\n" : "");
    else
        c->header_len = (size_t)snprintf(c->header, sizeof c->header,
                                         "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n%s\r\n",
                                         (long long)st.st_size, c->close_after ? "Connection: close\r\n" : "");
    c->header_sent = 0;
}

/* Writes what the socket takes: 1 when the answer is out, 0 when it waits,
 * -1 when the connection ends. */
static int send_some(struct conn* c) {
    while (c->header_sent < c->header_len) {
        /* MSG_MORE holds the header back to share a packet with the first file bytes, which
           TCP_NODELAY would otherwise send apart. It is left out when no body follows, so that the
           header leaves at once. */
        ssize_t n = send(c->fd, c->header + c->header_sent, c->header_len - c->header_sent,
                         MSG_NOSIGNAL | (c->at < c->end ? MSG_MORE : 0));
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        c->header_sent += (size_t)n;
    }
    while (c->at < c->end) {
        /* sendfile advances at by what it sent, so a later call goes on from there; the
           descriptor's own file position is not used. */
        ssize_t n = sendfile(c->fd, c->file, &c->at, (size_t)(c->end - c->at));
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        /* The file ended before the promised Content-Length, so closing is the one way left to
           show the client that the answer is cut short. */
        if (n == 0) return -1;
    }
    return 1;
}

/* Reads and answers: 0 to go on, -1 when the connection ends. */
static int serve(struct conn* c, int ep) {
    /* Finish the pending answer before reading. Execution then falls into the loop below, because
       further requests may already lie in the buffer and no EPOLLIN event would announce them. */
    if (c->header_len) {
        int r = send_some(c);
        if (r <= 0) return r;
        if (c->close_after) return -1;
        c->header_len = 0;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    }
    for (;;) {
        char* end = c->have ? strstr(c->request, "\r\n\r\n") : NULL;
        if (!end) {
            /* A full buffer without a blank line can never become a complete request. */
            if (c->have >= REQUEST_MAX - 1) return -1;
            ssize_t n = recv(c->fd, c->request + c->have, REQUEST_MAX - 1 - c->have, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
            if (n < 0) return 0;
            c->have += (size_t)n;
            c->request[c->have] = '\0';
            continue;
        }
        size_t used = (size_t)(end + 4 - c->request);
        /* prepare reads the request text, so it must run before the memmove overwrites it. The + 1
           there moves the NUL along with the bytes of any following request. */
        prepare(c);
        memmove(c->request, c->request + used, c->have - used + 1);
        c->have -= used;
        int r = send_some(c);
        if (r < 0) return -1;
        if (r == 0) {
            /* Wait for writability alone: with EPOLLIN still set, unread input would wake the
               level-triggered loop again and again while the answer is stuck. */
            struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
            epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
            return 0;
        }
        if (c->close_after) return -1;
        c->header_len = 0;
    }
}

static void* loop(void* arg) {
    (void)arg;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* SO_REUSEPORT lets each thread bind its own listener to the same port, and the kernel spreads
       new connections among them. */
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 1024) != 0) {
        perror("epoll_server: listen");
        exit(1);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    /* A null pointer marks the listener; the other events carry their conn. */
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    struct epoll_event events[EVENTS];
    for (;;) {
        int n = epoll_wait(ep, events, EVENTS, -1);
        for (int i = 0; i < n; ++i) {
            struct conn* c = events[i].data.ptr;
            if (!c) {
                int fd;
                /* Take connections until accept4 fails, which on this non-blocking listener is
                   also how an empty queue shows. */
                while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    c = calloc(1, sizeof *c);
                    if (!c) {
                        close(fd);
                        continue;
                    }
                    c->fd = fd;
                    c->file = -1;
                    struct epoll_event add = {.events = EPOLLIN, .data.ptr = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &add);
                }
                continue;
            }
            /* Freeing here is sound because a descriptor is registered once and so has at most one
               event in the batch. */
            if (serve(c, ep) < 0) conn_free(c);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s ADDR PORT ROOT [THREADS]\n", argv[0]);
        return 2;
    }
    /* send has MSG_NOSIGNAL but sendfile has no such flag; without this a client that hangs up
       could end the process. */
    signal(SIGPIPE, SIG_IGN);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
    root = argv[3];
    long threads = argc > 4 ? atol(argv[4]) : sysconf(_SC_NPROCESSORS_ONLN);
    if (threads < 1) threads = 1;
    /* Starts at 1 because the main thread runs a loop itself. */
    for (long i = 1; i < threads; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, loop, NULL) != 0) return 1;
    }
    loop(NULL);
    return 0;
}
