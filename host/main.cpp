// dmsd: the Linux host program of the media server.
#include <cstdio>
#include <cstring>

#include "host/probe.h"

namespace {

void usage(FILE* out) {
    fputs(
        "usage: dmsd --probe FILE...   show how the server presents each file\n"
        "       dmsd --help            this text\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "--probe") == 0) return probe_files(argc - 2, argv + 2, stdout);
    usage(stderr);
    return 2;
}
