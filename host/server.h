// The server mode of the host program: runs the device on the options until
// SIGINT or SIGTERM. Its threads and the locks they take: docs/threads.md.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/options.h"

// The folders to publish, as absolute paths. A folder that does not exist,
// is no directory or cannot be read is named in an error and left out.
std::vector<std::string> host_folder_list(const std::vector<std::string>& folders);

// The friendly name without --name: "dmsd on HOST", so that two machines do
// not look the same on a television.
std::string host_default_friendly_name();

// The process's exit status.
int host_run(const host_options& options, const char* argv0);
// --check-config: everything the start checks before the network side
// runs; prints "SOURCE: ok: ..." or "SOURCE: what is wrong" on out. 0 or 1.
int host_check(const host_options& options, const char* argv0, FILE* out);
