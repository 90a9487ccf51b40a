#include "host/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dlna/device/service.h"

namespace fs = std::filesystem;

const char* const HOST_DESCRIPTION_FILES[3] = {HOST_DEVICE_DESCRIPTION, "ContentDirectory.xml",
                                               "ConnectionManager.xml"};

void host_usage(FILE* out) {
    fputs(
        "usage: dmsd [OPTION]... FOLDER...   publish the folders as a UPnP MediaServer\n"
        "       dmsd --probe FILE...         show how the server presents each file\n"
        "\n"
        "  -n, --name NAME        friendly name of the device (written into its description)\n"
        "  -p, --port PORT        HTTP port (default 2869)\n"
        "  -s, --state-dir DIR    state directory (default $XDG_STATE_HOME/dmsd or\n"
        "                         ~/.local/state/dmsd); holds the device description\n"
        "  -d, --data-dir DIR     the shipped descriptions to copy on first start\n"
        "  -i, --interface NAME   serve only this network interface (repeatable;\n"
        "                         default all)\n"
        "  -a, --access FILE      admit clients by hardware address: lines \"allow MAC\",\n"
        "                         \"deny MAC\" and \"default allow|deny\" (# starts a comment)\n"
        "  -r, --rescan           look at the folders again every 10 seconds\n"
        "  -L, --live-command CMD offer a live TV item fed by the transport stream that\n"
        "                         the shell command CMD writes to its standard output;\n"
        "                         it runs while clients play the item\n"
        "      --live-file FILE   offer a live TV item that plays the transport stream\n"
        "                         FILE in a loop at its own bit rate\n"
        "  -v, --verbose          more log output on stderr (twice: every line)\n"
        "  -q, --quiet            errors only (the default)\n"
        "  -h, --help             this text\n"
        "\n"
        "SIGHUP rescans the folders; SIGINT or SIGTERM stops the server cleanly.\n",
        out);
}

namespace {

// The option's value: the text after "=" of a long option, or the next word.
bool take_value(int argc, char** argv, int* i, const char* inline_value, std::string* value) {
    if (inline_value) {
        *value = inline_value;
        return true;
    }
    if (*i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
}

bool parse_port(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

std::string host_options_parse(int argc, char** argv, host_options* options) {
    bool only_folders = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (only_folders || word.empty() || word[0] != '-' || word == "-") {
            options->folders.push_back(word);
            continue;
        }
        if (word == "--") {
            only_folders = true;
            continue;
        }
        const char* inline_value = nullptr;
        std::string name = word;
        if (word.rfind("--", 0) == 0) {
            size_t eq = word.find('=');
            if (eq != std::string::npos) {
                name = word.substr(0, eq);
                inline_value = argv[i] + eq + 1;
            }
        }
        auto is = [&](const char* short_name, const char* long_name) {
            return name == short_name || name == long_name;
        };
        std::string value;
        if (is("-h", "--help")) {
            options->help = true;
        } else if (is("-v", "--verbose")) {
            if (options->verbosity < 2) ++options->verbosity;
        } else if (is("-q", "--quiet")) {
            options->verbosity = 0;
        } else if (word == "--probe") {
            options->probe = true;
        } else if (is("-r", "--rescan")) {
            options->rescan = true;
        } else if (is("-n", "--name") || is("-p", "--port") || is("-s", "--state-dir") ||
                   is("-d", "--data-dir") || is("-i", "--interface") || is("-a", "--access") ||
                   is("-L", "--live-command") || name == "--live-file") {
            if (!take_value(argc, argv, &i, inline_value, &value)) return "option " + name + " needs a value";
            if (is("-n", "--name")) {
                if (value.empty()) return "the friendly name must not be empty";
                if (!upnp_text_fits_description(value.c_str()))
                    return "the friendly name must be UTF-8 text without control characters";
                options->friendly_name = value;
            } else if (is("-p", "--port")) {
                if (!parse_port(value, &options->port)) return "bad port: " + value;
            } else if (is("-s", "--state-dir")) {
                options->state_dir = value;
            } else if (is("-d", "--data-dir")) {
                options->data_dir = value;
            } else if (is("-a", "--access")) {
                options->access_file = value;
            } else if (is("-L", "--live-command") || name == "--live-file") {
                if (value.empty()) return "option " + name + " needs a value";
                (name == "--live-file" ? options->live_file : options->live_command) = value;
                if (!options->live_file.empty() && !options->live_command.empty())
                    return "give either --live-command or --live-file";
            } else {
                options->interfaces.push_back(value);
            }
        } else {
            return "unknown option: " + word;
        }
    }
    if (!options->help && options->folders.empty())
        return options->probe ? "no file to probe" : "no folder to publish";
    return "";
}

std::string host_default_state_dir() {
    const char* xdg = getenv("XDG_STATE_HOME");
    // Relative values are to be ignored.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/dmsd";
    const char* home = getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.local/state/dmsd";
    return "";
}

std::string host_find_data_dir(const char* argv0) {
    const char* env = getenv("DMSD_DATA_DIR");
    if (env && env[0]) return env;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) exe = fs::absolute(argv0, error);
    return host_find_data_dir_near(exe.parent_path().string());
}

std::string host_find_data_dir_near(const std::string& program_dir) {
    fs::path dir(program_dir);
    std::vector<fs::path> candidates = {dir / "../share/dmsd", dir / "../data"};
#ifdef DMSD_INSTALL_DATA_DIR
    candidates.emplace_back(DMSD_INSTALL_DATA_DIR);
#endif
#ifdef DMSD_SOURCE_DATA_DIR
    candidates.emplace_back(DMSD_SOURCE_DATA_DIR);
#endif
    std::error_code error;
    for (const fs::path& candidate : candidates) {
        if (fs::exists(candidate / HOST_DEVICE_DESCRIPTION, error))
            return fs::weakly_canonical(candidate).string();
    }
    return "";
}

host_state_layout host_state_paths(const std::string& state_dir) {
    fs::path state(state_dir);
    return {(state / "config").string(), (state / "upload").string(), (state / "repair.tmp").string()};
}

std::string host_state_prepare(const std::string& state_dir, const std::string& data_dir) {
    std::error_code error;
    host_state_layout layout = host_state_paths(state_dir);
    for (const std::string& dir : {state_dir, layout.config_dir, layout.upload_dir}) {
        fs::create_directories(dir, error);
        if (error) return "cannot create " + dir + ": " + error.message();
    }
    for (const char* name : HOST_DESCRIPTION_FILES) {
        fs::path target = fs::path(state_dir) / name;
        if (fs::exists(target, error)) continue;
        if (data_dir.empty()) return std::string("no shipped ") + name + " to copy (use --data-dir)";
        fs::path source = fs::path(data_dir) / name;
        // Copied under a temporary name and renamed, so that an interrupted
        // first start never leaves a truncated description behind.
        fs::path partial = target;
        partial += ".part";
        fs::copy_file(source, partial, fs::copy_options::overwrite_existing, error);
        if (!error) fs::rename(partial, target, error);
        if (error) {
            fs::remove(partial, error);
            return "cannot copy " + source.string() + " to " + state_dir;
        }
    }
    return "";
}
