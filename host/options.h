// Command line and state directory of the host program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the command line gave, so that it overrides the configuration file.
enum host_given : uint32_t {
    HOST_GIVEN_FOLDERS = 1u << 0,
    HOST_GIVEN_NAME = 1u << 1,
    HOST_GIVEN_PORT = 1u << 2,
    HOST_GIVEN_STATE_DIR = 1u << 3,
    HOST_GIVEN_DATA_DIR = 1u << 4,
    HOST_GIVEN_INTERFACES = 1u << 5,
    HOST_GIVEN_ACCESS = 1u << 6,
    HOST_GIVEN_RESCAN = 1u << 7,
    HOST_GIVEN_LIVE = 1u << 8,  // the command and the file are one choice
    HOST_GIVEN_TAG_CHARSET = 1u << 9,
    HOST_GIVEN_VERBOSITY = 1u << 10,
    HOST_GIVEN_WATCH = 1u << 11,
    HOST_GIVEN_FOLLOW_LINKS = 1u << 12,
    HOST_GIVEN_UPLOAD = 1u << 13,
    HOST_GIVEN_UPLOAD_MAX = 1u << 14,
    HOST_GIVEN_LOOPS = 1u << 15,
};

// The default bound on the upload folder's total.
constexpr uint64_t HOST_UPLOAD_MAX_DEFAULT = uint64_t{4} << 30;

struct host_options {
    std::vector<std::string> folders;     // folders to publish
    std::string friendly_name;            // empty: keep the description's
    uint16_t port = 2869;                 // HTTP port
    std::string state_dir;                // where the description lives and is written back
    std::string data_dir;                 // the shipped descriptions
    std::vector<std::string> interfaces;  // names to serve; empty serves all
    std::string access_file;              // the access profile; empty admits every client
    bool rescan = false;                  // rescan the folders every 10 seconds
    bool watch = true;                    // rescan on the changes inotify reports
    bool follow_outside_links = false;    // follow links that lead out of the folders
    std::string live_command;             // live item fed by this command's stdout (a transport stream)
    std::string live_file;                // live item fed by this transport stream file, looped
    std::string tag_charset;              // 8-bit tag texts' character set; empty: the guess
    std::string upload_dir;               // clients may upload into this folder; empty: they may not
    uint64_t upload_max = HOST_UPLOAD_MAX_DEFAULT;  // bytes the upload folder may hold
    uint32_t loops = 0;  // event loops serving HTTP, 1 to 8; 0: host_loops_default()
    int verbosity = 0;   // dlna_log_level
    bool probe = false;  // probe the files named in folders instead of serving
    bool help = false;
    bool version = false;
    bool check_config = false;    // validate the configuration and exit
    std::string config_file;      // --config, or the default file that was read; empty: none
    uint32_t given = 0;           // host_given bits of the command line
    bool config_problem = false;  // the parse failed in the configuration file
};

// The system-wide configuration file, read when it exists and no --config
// names another; else <state directory>/dmsd.conf when it exists.
constexpr const char* HOST_SYSTEM_CONFIG = "/etc/dmsd.conf";
constexpr const char* HOST_STATE_CONFIG = "dmsd.conf";
// The service's state directory (dmsd.service gives it with --state-dir).
constexpr const char* HOST_SERVICE_STATE_DIR = "/var/lib/dmsd";

// Parses argv, then the configuration file (--config FILE, else the default
// one that exists), whose values the command line overrides; --probe
// anywhere makes the other words the files to probe (and takes no folders
// from the file). Returns an empty text on success, else the message to
// show; a message about the file reads "FILE:LINE: what is wrong" and sets
// config_problem.
std::string host_options_parse(int argc, char** argv, host_options* options);
// The command line alone.
std::string host_options_parse_args(int argc, char** argv, host_options* options);
// Reads a configuration text into options (given stays 0). Relative paths
// are taken from dir (the file's directory). Empty text, or "NAME:LINE:
// what is wrong" for the first bad line.
std::string host_config_parse(const std::string& text, const std::string& name, const std::string& dir,
                              host_options* options);
// The same for a file; a file that cannot be read is "cannot read FILE: why".
std::string host_config_read(const std::string& path, host_options* options);
// The configuration file to read without --config (see HOST_SYSTEM_CONFIG),
// or empty; system_file stands in for /etc/dmsd.conf.
std::string host_default_config_file(const std::string& state_dir,
                                     const char* system_file = HOST_SYSTEM_CONFIG);
// Event loops of a count given nowhere: DMSD_LOOPS from the environment
// (1 to 8), else 1.
uint32_t host_loops_default(void);
// file's values, with those the command line gave (cli.given) in their place.
host_options host_options_merge(const host_options& file, const host_options& cli);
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
    std::string repair_file;  // scratch copy while an uploaded MPEG-2 file is repaired
    std::string cache_file;   // the metadata cache (in cache/, which may be deleted at any time)
};
host_state_layout host_state_paths(const std::string& state_dir);

// A size setting: decimal bytes, or with a suffix K, M, G or T (also KiB,
// MiB, ...; powers of 1024). False for anything else, 0 and sizes beyond
// 2^64 - 1.
bool host_size_parse(const std::string& text, uint64_t* bytes);

// Creates the state directory (with parents) and its layout, and copies each shipped
// description that is not there yet; the device description is never
// overwritten, because the device name is written back into it. Empty text
// on success, else what failed.
std::string host_state_prepare(const std::string& state_dir, const std::string& data_dir);

// The ContentDirectory's service description as the server offers it: the
// shipped text, without CreateObject and DestroyObject when clients may not
// upload (uploads = false).
std::string host_service_description(const std::string& shipped, bool uploads);
// Puts that description into the state directory (from data_dir's shipped
// file, else from the one already there) unless it is there as it should
// be. Empty text on success, else what failed.
std::string host_service_description_install(const std::string& state_dir, const std::string& data_dir,
                                             bool uploads);

// The names of the shipped files served from the state directory: the
// descriptions and the device's icons, which the device description names.
constexpr int HOST_DESCRIPTION_FILE_COUNT = 7;
extern const char* const HOST_DESCRIPTION_FILES[HOST_DESCRIPTION_FILE_COUNT];
constexpr const char* HOST_DEVICE_DESCRIPTION = "dms.xml";
