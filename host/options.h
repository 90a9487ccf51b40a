// Command line and state directory of the host program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct host_options {
    std::vector<std::string> folders;     // folders to publish
    std::string friendly_name;            // empty: keep the description's
    uint16_t port = 2869;                 // HTTP port
    std::string state_dir;                // where the description lives and is written back
    std::string data_dir;                 // the shipped descriptions
    std::vector<std::string> interfaces;  // names to serve; empty serves all
    int verbosity = 0;                    // dlna_log_level
    bool help = false;
};

// Parses argv (without the program name's handling of --probe). Returns
// an empty text on success, else the message to show with the usage.
std::string host_options_parse(int argc, char** argv, host_options* options);
void host_usage(FILE* out);

// $XDG_STATE_HOME/dmsd, else $HOME/.local/state/dmsd; empty when neither is set.
std::string host_default_state_dir();
// The shipped descriptions: DMSD_DATA_DIR, else share/dmsd next to the
// installed program, else data/ of the source tree the program was built in.
std::string host_find_data_dir(const char* argv0);

// Creates the state directory (with parents) and copies each shipped
// description that is not there yet; the device description is never
// overwritten, because the device name is written back into it. Empty text
// on success, else what failed.
std::string host_state_prepare(const std::string& state_dir, const std::string& data_dir);

// The names of the shipped description files.
extern const char* const HOST_DESCRIPTION_FILES[3];
constexpr const char* HOST_DEVICE_DESCRIPTION = "dms.xml";
