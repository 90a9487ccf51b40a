/* The yardstick of the end-to-end benchmark's big GET: a plain file server
 * that answers every GET with the whole file by sendfile(2), one thread per
 * connection, nothing else. It serves the files under ROOT on PORT of ADDR.
 *   sendfile_server ADDR PORT ROOT */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Set once in main before the first thread starts and only read after that, so the threads need no
   lock. */
static const char* root;

/* Handles one request and leaves fd open on every path; connection closes it. */
static void answer(int fd) {
    char request[4096];
    size_t have = 0;
    /* One byte is held back for the NUL that strstr and sscanf need. The loop ends at the blank
       line or after 4095 bytes, and a full buffer is parsed as it stands. */
    while (have < sizeof request - 1) {
        ssize_t n = read(fd, request + have, sizeof request - 1 - have);
        if (n <= 0) return;
        have += (size_t)n;
        request[have] = '\0';
        if (strstr(request, "\r\n\r\n")) break;
    }
    char path[2048];
    /* The upper half of path takes the requested name, at most 1023 characters and a NUL. The
       lower half later takes root plus that name, so the snprintf below never reads and writes the
       same bytes. Two dots in a row are refused anywhere, even inside a name such as a..b. */
    if (sscanf(request, "GET %1023s ", path + 1024) != 1 || strstr(path + 1024, "..")) {
        static const char bad[] =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(fd, bad, sizeof bad - 1);
        return;
    }
    snprintf(path, 1024, "%s%s", root, path + 1024);
    int file = open(path, O_RDONLY);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0) {
        static const char none[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(fd, none, sizeof none - 1);
        /* The file is open here when only fstat failed. */
        if (file >= 0) close(file);
        return;
    }
    char head[256];
    int len = snprintf(head, sizeof head,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %lld\r\n"
                       "Connection: close\r\n\r\n",
                       (long long)st.st_size);
    /* The body follows only a header that was written whole; after a short write the client would
       take file bytes for header text. */
    if (write(fd, head, (size_t)len) == len) {
        off_t offset = 0;
        /* sendfile advances offset itself, so the body is empty. A return of 0, as when the file
           has shrunk, or an error ends the loop. */
        while (offset < st.st_size && sendfile(fd, file, &offset, (size_t)(st.st_size - offset)) > 0) {
        }
    }
    close(file);
}

/* The descriptor travels by value inside the pointer, so each thread has its own copy and nothing
   needs freeing. */
static void* connection(void* arg) {
    int fd = (int)(intptr_t)arg;
    answer(fd);
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s ADDR PORT ROOT\n", argv[0]);
        return 2;
    }
    root = argv[3];
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    /* Lets the server bind again while connections of an earlier run are still in TIME_WAIT. */
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
        bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 128) != 0) {
        perror("sendfile_server");
        return 1;
    }
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        pthread_t thread;
        /* A started thread owns fd and closes it; if none starts, it is closed here. Threads are
           detached because nobody joins them. */
        if (pthread_create(&thread, NULL, connection, (void*)(intptr_t)fd) != 0)
            close(fd);
        else
            pthread_detach(thread);
    }
}
