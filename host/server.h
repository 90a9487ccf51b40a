// The server mode of the host program: runs the device on the options until
// SIGINT or SIGTERM.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/options.h"

// The folders to publish as one comma-separated list of absolute paths. A
// folder that does not exist, is no directory, cannot be read or has a comma
// in its path (which would split it) is named in an error and left out.
std::string host_folder_list(const std::vector<std::string>& folders);

// The process's exit status.
int host_run(const host_options& options, const char* argv0);
// --check-config: everything the start checks before the network side
// runs; prints "SOURCE: ok: ..." or "SOURCE: what is wrong" on out. 0 or 1.
int host_check(const host_options& options, const char* argv0, FILE* out);
