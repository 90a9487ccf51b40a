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
    std::string access_file;              // the access profile; empty admits every client
    bool rescan = false;                  // rescan the folders every 10 seconds
    std::string live_command;             // live item fed by this command's stdout (a transport stream)
    std::string live_file;                // live item fed by this transport stream file, looped
    int verbosity = 0;                    // dlna_log_level
    bool probe = false;                   // probe the files named in folders instead of serving
    bool help = false;
};

// Parses argv; --probe anywhere makes the other words the files to probe.
// Returns an empty text on success, else the message to show with the usage.
std::string host_options_parse(int argc, char** argv, host_options* options);
void host_usage(FILE* out);

// $XDG_STATE_HOME/dmsd, else $HOME/.local/state/dmsd; empty when neither is set.
std::string host_default_state_dir();
// The shipped descriptions: DMSD_DATA_DIR, else share/dmsd next to the
// program, else data/ next to it, else those of the install prefix and of the
// source tree that the build was configured with (so a program in any build
// directory finds them).
std::string host_find_data_dir(const char* argv0);
// The same search from the program's directory on, without the variable.
std::string host_find_data_dir_near(const std::string& program_dir);

// What the state directory holds besides the descriptions.
struct host_state_layout {
    std::string config_dir;   // the server's configuration directory: "User Files" stands for it
    std::string upload_dir;   // where clients' uploads are written
    std::string repair_file;  // scratch copy while an uploaded MPEG-2 file is repaired
};
host_state_layout host_state_paths(const std::string& state_dir);

// Creates the state directory (with parents) and its layout, and copies each shipped
// description that is not there yet; the device description is never
// overwritten, because the device name is written back into it. Empty text
// on success, else what failed.
std::string host_state_prepare(const std::string& state_dir, const std::string& data_dir);

// The names of the shipped description files.
extern const char* const HOST_DESCRIPTION_FILES[3];
constexpr const char* HOST_DEVICE_DESCRIPTION = "dms.xml";
