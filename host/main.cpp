// dmsd: the Linux host program of the media server.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/probe.h"
#include "host/server.h"
#include "peer/log_peer.h"

namespace {

// Whether stderr is the journal's stream: systemd names it in JOURNAL_STREAM
// as "DEVICE:INODE" (a child that inherited the variable but not the stream
// is no journal writer).
bool stderr_is_journal() {
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st {};
    return stream && sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
           st.st_dev == device && st.st_ino == inode;
}

}  // namespace

int main(int argc, char** argv) {
    host_options options;
    std::string problem = host_options_parse(argc, argv, &options);
    if (options.help) {
        host_usage(stdout);
        return 0;
    }
    if (options.version) {
        printf("dmsd %s\n", DMSD_VERSION);
        return 0;
    }
    if (!problem.empty()) {
        fprintf(stderr, "dmsd: %s\n", problem.c_str());
        if (options.config_problem || options.check_config) return 1;
        host_usage(stderr);
        return 2;
    }
    dlna_log_set_level(options.verbosity);
    dlna_log_set_style(stderr_is_journal() ? DLNA_LOG_STYLE_JOURNAL : DLNA_LOG_STYLE_TIME);
    if (options.check_config) return host_check(options, argv[0], stdout);
    if (options.probe) {
        std::vector<char*> files;
        for (std::string& file : options.folders) files.push_back(file.data());
        return probe_files(static_cast<int>(files.size()), files.data(), stdout, options.tag_charset.c_str());
    }
    return host_run(options, argv[0]);
}
