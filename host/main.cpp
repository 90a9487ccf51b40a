// dmsd: the Linux host program of the media server.
#include <cstdio>
#include <cstring>

#include "host/options.h"
#include "host/probe.h"
#include "host/server.h"
#include "peer/log_peer.h"

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--probe") == 0) {
        if (argc >= 3) return probe_files(argc - 2, argv + 2, stdout);
        host_usage(stderr);
        return 2;
    }
    host_options options;
    std::string problem = host_options_parse(argc, argv, &options);
    if (options.help) {
        host_usage(stdout);
        return 0;
    }
    if (!problem.empty()) {
        fprintf(stderr, "dmsd: %s\n", problem.c_str());
        host_usage(stderr);
        return 2;
    }
    dlna_log_set_level(options.verbosity);
    return host_run(options, argv[0]);
}
