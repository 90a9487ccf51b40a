// The server mode of the host program: runs the device on the options until
// SIGINT or SIGTERM.
#pragma once

#include "host/options.h"

// The process's exit status.
int host_run(const host_options& options, const char* argv0);
