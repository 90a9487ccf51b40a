/*
 * Builds the server's settings from the command line and a configuration file, and prepares the
 * state directory they name. The command line is parsed first, since it decides which file is
 * read; both are parsed into separate option records and then merged, with bits in "given" marking
 * what the command line set. Valued settings from both sources go through one table and one
 * setter, so they obey the same checks. The later functions find the shipped data, copy it into
 * the state directory and adapt the service description to whether uploads are on. Problems come
 * back as text, empty for success.
 */
#include "host/options.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "dlna/device/service.h"
#include "peer/charset_peer.h"

namespace fs = std::filesystem;

// host_state_prepare walks the whole array, so the count in the header must match the entries: a
// count too large would leave null names at the end.
const char* const HOST_DESCRIPTION_FILES[HOST_DESCRIPTION_FILE_COUNT] = {
    HOST_DEVICE_DESCRIPTION, "ContentDirectory.xml", "ConnectionManager.xml", "icon-48.png",
    "icon-120.png",          "icon-48.jpg",          "icon-120.jpg"};

void host_usage(FILE* out) {
    fputs(
        "usage: dmsd [OPTION]... FOLDER...   publish the folders as a UPnP MediaServer\n"
        "       dmsd --probe FILE...         show how the server presents each file\n"
        "       dmsd --check-config [--config FILE]   check the configuration and exit\n"
        "\n"
        "  -c, --config FILE      read the settings from FILE (default /etc/dmsd.conf,\n"
        "                         else dmsd.conf in the state directory, when they exist);\n"
        "                         lines \"key = value\" with the long option names as keys\n"
        "                         (state_dir, tag_charset, ...) and \"folder = DIR\"; the\n"
        "                         command line overrides them\n"
        "      --check-config     check the configuration and the folders, then exit\n"
        "  -n, --name NAME        friendly name of the device (written into its description)\n"
        "  -p, --port PORT        HTTP port (default 2869)\n"
        "  -s, --state-dir DIR    state directory (default $XDG_STATE_HOME/dmsd or\n"
        "                         ~/.local/state/dmsd); holds the device description\n"
        "  -d, --data-dir DIR     the shipped descriptions to copy on first start\n"
        "  -i, --interface NAME   serve only this network interface (repeatable;\n"
        "                         default all)\n"
        "  -a, --access FILE      admit clients by hardware address: lines \"allow MAC\",\n"
        "                         \"deny MAC\" and \"default allow|deny\" (# starts a comment)\n"
        "  -r, --rescan           look at the folders again every 10 seconds (folders\n"
        "                         are watched for changes anyway where the system can)\n"
        "      --no-watch         do not watch the folders for changes\n"
        "      --follow-outside-links  follow symbolic links that lead out of the\n"
        "                         folders (their targets are then published too)\n"
        "  -L, --live-command CMD offer a live TV item fed by the transport stream that\n"
        "                         the shell command CMD writes to its standard output;\n"
        "                         it runs while clients play the item\n"
        "      --live-file FILE   offer a live TV item that plays the transport stream\n"
        "                         FILE in a loop at its own bit rate\n"
        "      --tag-charset SET  character set of ID3v1 and Latin-1 ID3v2 tag texts that\n"
        "                         are not UTF-8, for example CP1251 (default Windows-1252)\n"
        "      --upload DIR       let clients (phones) upload photos, music and videos\n"
        "                         into DIR (made when missing); off by default\n"
        "      --upload-max SIZE  bytes the upload folder may hold, with K, M, G or T\n"
        "                         (powers of 1024; default 4G)\n"
        "      --loops N          event loops that serve the HTTP connections, 1 to 8\n"
        "                         (default 1, or DMSD_LOOPS from the environment)\n"
        "  -v, --verbose          more log output on stderr (twice: every line)\n"
        "  -q, --quiet            errors and scan summaries only (the default)\n"
        "  -V, --version          the version\n"
        "  -h, --help             this text\n"
        "\n"
        "SIGHUP rescans the folders; SIGUSR1 logs a status line; SIGINT or SIGTERM stops\n"
        "the server cleanly.\n",
        out);
}

namespace {

// The option's value: the text after "=" of a long option, or the next word.
bool take_value(int argc, char** argv, int* i, const char* inline_value, std::string* value) {
    // An inline value counts even when empty, so "--name=" delivers an empty text and the caller
    // decides whether that is allowed. The other form advances the caller's index, so that its
    // loop does not read the value again as an option.
    if (inline_value) {
        *value = inline_value;
        return true;
    }
    if (*i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
}

bool parse_port(const std::string& text, uint16_t* port) {
    // With at most five digits the sum stays below 100000 and cannot overflow before the range
    // test. "00080" gives 80, while "0" and "65536" are refused.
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

bool parse_loops(const std::string& text, uint32_t* loops) {
    if (text.size() != 1 || text[0] < '1' || text[0] > '8') return false;
    *loops = static_cast<uint32_t>(text[0] - '0');
    return true;
}

// The settings that take a value, by their configuration key; the long
// option is "--" and the key with "-" for "_".
struct value_setting {
    const char* key;
    const char* short_name;  // or null
    // The bit tells host_options_merge that the command line set this field. Both live settings
    // share one bit because they exclude each other and are merged as a pair.
    uint32_t given;
};
// A new row also needs its own branch in set_value, where a key without one ends up as the live
// command, and a line in host_options_merge, without which the command line's value is lost.
constexpr value_setting VALUE_SETTINGS[] = {
    {"name", "-n", HOST_GIVEN_NAME},
    {"port", "-p", HOST_GIVEN_PORT},
    {"state_dir", "-s", HOST_GIVEN_STATE_DIR},
    {"data_dir", "-d", HOST_GIVEN_DATA_DIR},
    {"interface", "-i", HOST_GIVEN_INTERFACES},
    {"access", "-a", HOST_GIVEN_ACCESS},
    {"live_command", "-L", HOST_GIVEN_LIVE},
    {"live_file", nullptr, HOST_GIVEN_LIVE},
    {"tag_charset", nullptr, HOST_GIVEN_TAG_CHARSET},
    {"upload", nullptr, HOST_GIVEN_UPLOAD},
    {"upload_max", nullptr, HOST_GIVEN_UPLOAD_MAX},
    {"loops", nullptr, HOST_GIVEN_LOOPS},
};

std::string long_name(const char* key) {
    std::string name = std::string("--") + key;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Sets one valued setting; shown is how the user wrote its name. Empty
// text, or what is wrong.
std::string set_value(const std::string& key, const std::string& shown, const std::string& value,
                      host_options* o) {
    // The name is handled ahead of the general test for empty values because it has a message of
    // its own. The port and loops parsers likewise refuse an empty text themselves.
    if (key == "name") {
        if (value.empty()) return "the friendly name must not be empty";
        if (!upnp_text_fits_description(value.c_str()))
            return "the friendly name must be UTF-8 text without control characters";
        o->friendly_name = value;
        return "";
    }
    if (key == "port") return parse_port(value, &o->port) ? "" : "bad port: " + value;
    if (key == "loops") return parse_loops(value, &o->loops) ? "" : "loops must be 1 to 8: " + value;
    if (value.empty()) return shown + " needs a value";
    if (key == "state_dir") {
        o->state_dir = value;
    } else if (key == "data_dir") {
        o->data_dir = value;
    } else if (key == "access") {
        o->access_file = value;
    } else if (key == "interface") {
        // The kernel's limit: a longer name can never match an interface.
        if (value.size() >= IFNAMSIZ)
            return "no interface can be named " + value + ": names have at most " +
                   std::to_string(IFNAMSIZ - 1) + " characters (see ip link)";
        // Interfaces add up over repeated uses, where the other settings keep the last value
        // given.
        o->interfaces.push_back(value);
    } else if (key == "upload") {
        o->upload_dir = value;
    } else if (key == "upload_max") {
        if (!host_size_parse(value, &o->upload_max))
            return "bad size for " + shown + ": " + value + " (bytes, or with K, M, G or T)";
    } else if (key == "tag_charset") {
        if (!dlnaEightBitCharsetKnownPeer(value.c_str()))
            return "unknown 8-bit character set: " + value + " (see iconv --list)";
        o->tag_charset = value;
    } else {
        (key == "live_file" ? o->live_file : o->live_command) = value;
        // This sees only the record being filled, so it catches both settings on the command line
        // or both in the file. One in each place is no conflict: the merge lets the command line
        // win.
        if (!o->live_file.empty() && !o->live_command.empty())
            return "give either --live-command or --live-file";
    }
    return "";
}

// The short options that take no value, which may be given together: "-vv"
// is "-v -v".
constexpr std::string_view BUNDLED_FLAGS = "hqrvV";

bool is_bundle(std::string_view word) {
    // "-vv" and "-rq" are bundles. "-v" is too short, and "-vn" is not one because n takes a
    // value.
    return word.size() > 2 && word[0] == '-' && word[1] != '-' &&
           word.find_first_not_of(BUNDLED_FLAGS, 1) == std::string_view::npos;
}

// Whether the word is an option whose value is the next word.
bool takes_next_word(std::string_view word) {
    // Whole words are compared, so "--config=FILE", which carries its value already, does not
    // claim the next word.
    if (word == "-c" || word == "--config") return true;
    for (const value_setting& row : VALUE_SETTINGS)
        if ((row.short_name && word == row.short_name) || word == long_name(row.key)) return true;
    return false;
}

}  // namespace

// Works in two passes: the first splits bundled flags into separate words and, if it found any,
// runs the function again on the result; the second reads the options. On an error the record
// keeps what was set before the bad word.
std::string host_options_parse_args(int argc, char** argv, host_options* options) {
    std::vector<std::string> words{argv[0]};
    bool bundled = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--") {
            // From "--" on the words are copied unsplit, so a folder named "-vv" survives.
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        // A word after an option that takes a value belongs to that option: in "-n -vv" the name
        // is "-vv" and nothing is split.
        if (is_bundle(word) && !takes_next_word(words.back())) {
            for (char letter : word.substr(1)) words.push_back({'-', letter});
            bundled = true;
        } else {
            words.emplace_back(word);
        }
    }
    if (bundled) {
        // These pointers lead into the strings of words, which must stay alive and unchanged until
        // the inner call returns. That call copies what it keeps into the options.
        std::vector<char*> split;
        for (std::string& w : words) split.push_back(w.data());
        return host_options_parse_args(static_cast<int>(split.size()), split.data(), options);
    }
    bool only_folders = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // An empty word and a lone "-" are taken as folders too, not as options.
        if (only_folders || word.empty() || word[0] != '-' || word == "-") {
            options->folders.push_back(word);
            options->given |= HOST_GIVEN_FOLDERS;
            continue;
        }
        if (word == "--") {
            only_folders = true;
            continue;
        }
        const char* inline_value = nullptr;
        std::string name = word;
        // Only long options are split at "=". "-p=80" keeps its whole text as the name and is
        // refused as unknown.
        if (word.rfind("--", 0) == 0) {
            size_t eq = word.find('=');
            if (eq != std::string::npos) {
                name = word.substr(0, eq);
                inline_value = argv[i] + eq + 1;
            }
        }
        auto is = [&](const char* short_name, const char* long_option) {
            return name == short_name || name == long_option;
        };
        const value_setting* setting = nullptr;
        for (const value_setting& row : VALUE_SETTINGS)
            if ((row.short_name && name == row.short_name) || name == long_name(row.key)) setting = &row;
        std::string value;
        if (is("-h", "--help")) {
            options->help = true;
        } else if (is("-V", "--version")) {
            options->version = true;
        } else if (is("-v", "--verbose")) {
            // The level stops at 2, and --quiet sets it back to 0, so the order counts: "-v -v -q
            // -v" ends at 1.
            if (options->verbosity < 2) ++options->verbosity;
            options->given |= HOST_GIVEN_VERBOSITY;
        } else if (is("-q", "--quiet")) {
            options->verbosity = 0;
            options->given |= HOST_GIVEN_VERBOSITY;
        } else if (word == "--probe") {
            options->probe = true;
        } else if (word == "--check-config") {
            options->check_config = true;
        } else if (word == "--no-watch") {
            options->watch = false;
            options->given |= HOST_GIVEN_WATCH;
        } else if (word == "--follow-outside-links") {
            options->follow_outside_links = true;
            options->given |= HOST_GIVEN_FOLLOW_LINKS;
        } else if (is("-r", "--rescan")) {
            options->rescan = true;
            options->given |= HOST_GIVEN_RESCAN;
        } else if (is("-c", "--config")) {
            // An empty file name is refused here because an empty config_file means that none was
            // named and the default places are searched.
            if (!take_value(argc, argv, &i, inline_value, &value) || value.empty())
                return "option " + name + " needs a value";
            options->config_file = value;
        } else if (setting) {
            std::string shown = "option " + name;
            if (!take_value(argc, argv, &i, inline_value, &value)) return shown + " needs a value";
            std::string problem = set_value(setting->key, shown, value, options);
            if (!problem.empty()) return problem;
            // The bit is set only after the value was accepted.
            options->given |= setting->given;
        } else {
            return "unknown option: " + word;
        }
    }
    return "";
}

namespace {

// Dropping a carriage return at the end lets files with CRLF line ends parse like any other.
std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
    return std::string(text.substr(b, e - b));
}

// yes/no and their usual spellings; -1 for anything else.
int parse_switch(const std::string& value) {
    // The comparison is exact, so "Yes" gives -1 and the caller reports it.
    for (const char* yes : {"yes", "true", "on", "1"})
        if (value == yes) return 1;
    for (const char* no : {"no", "false", "off", "0"})
        if (value == no) return 0;
    return -1;
}

bool is_path_key(const std::string& key) {
    // live_command is left out because its value is a shell command, not a path to be joined to a
    // directory.
    return key == "folder" || key == "state_dir" || key == "data_dir" || key == "access" ||
           key == "live_file" || key == "upload";
}

}  // namespace

// Reads the text line by line into options and stops at the first bad line, with the settings of
// earlier lines already stored. It leaves "given" alone, since the merge asks only for the command
// line's bits.
std::string host_config_parse(const std::string& text, const std::string& name, const std::string& dir,
                              host_options* options) {
    std::unordered_map<std::string, size_t> seen;  // single-valued keys: the line that set them
    size_t number = 0;
    // The bound is inclusive so that the text after the last newline is read as well. For "a=1\n",
    // four characters long, the second round starts at 4, finds an empty line, and moves on to 5,
    // which ends the loop.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(at, end - at));
        at = end + 1;
        ++number;
        auto wrong = [&](const std::string& what) {
            return name + ":" + std::to_string(number) + ": " + what;
        };
        // A "#" starts a comment only at the beginning of a line. In "name = TV # 2" it is part of
        // the value.
        if (line.empty() || line[0] == '#') continue;
        // The first "=" divides the line, so a value such as a live command may contain more of
        // them.
        size_t eq = line.find('=');
        if (eq == std::string::npos) return wrong("expected \"key = value\", found \"" + line + "\"");
        std::string key = trim(std::string_view(line).substr(0, eq));
        std::string value = trim(std::string_view(line).substr(eq + 1));
        // Hyphens are turned into underscores before any lookup, so "state-dir" and "state_dir"
        // are one key and count as set twice when both appear.
        std::replace(key.begin(), key.end(), '-', '_');
        // A value may be quoted, to keep spaces at its ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (key.empty()) return wrong("a key is missing before \"=\"");
        bool many = key == "folder" || key == "interface";
        bool known =
            many || key == "rescan" || key == "watch" || key == "follow_outside_links" || key == "verbose";
        for (const value_setting& row : VALUE_SETTINGS) known = known || key == row.key;
        if (!known) return wrong("unknown key \"" + key + "\"");
        if (!many) {
            // emplace leaves an existing entry untouched, so the message can name the line that
            // set the key first.
            auto [first, fresh] = seen.emplace(key, number);
            if (!fresh)
                return wrong(key + " is set twice (first on line " + std::to_string(first->second) + ")");
        }
        // Relative paths are meant from the configuration file's directory, not the working
        // directory: "../music" in /etc/dmsd.conf becomes /music. An empty value is passed over,
        // since joining it would yield the directory itself and slip past the later tests for an
        // empty value.
        if (is_path_key(key) && !value.empty() && value[0] != '/' && !dir.empty())
            value = (fs::path(dir) / value).lexically_normal().string();
        if (key == "folder") {
            if (value.empty()) return wrong("folder needs a value");
            options->folders.push_back(value);
        } else if (key == "rescan" || key == "watch" || key == "follow_outside_links") {
            int on = parse_switch(value);
            if (on < 0) return wrong(key + " takes yes or no, not \"" + value + "\"");
            (key == "rescan"  ? options->rescan
             : key == "watch" ? options->watch
                              : options->follow_outside_links) = on == 1;
        } else if (key == "verbose") {
            if (value.size() != 1 || value[0] < '0' || value[0] > '2')
                return wrong("verbose takes 0, 1 or 2, not \"" + value + "\"");
            options->verbosity = value[0] - '0';
        } else {
            std::string problem = set_value(key, key, value, options);
            if (!problem.empty()) return wrong(problem);
        }
    }
    return "";
}

std::string host_config_read(const std::string& path, host_options* options) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    // An empty file is no error: copying nothing sets the fail bit on text, not on in, and the
    // parser then gets an empty string.
    if (!in || in.bad()) return "cannot read " + path + ": " + strerror(errno);
    std::error_code error;
    fs::path dir = fs::absolute(path, error).parent_path();
    return host_config_parse(text.str(), path, dir.string(), options);
}

std::string host_default_config_file(const std::string& state_dir, const char* system_file) {
    std::error_code error;
    // The system file wins over the one in the state directory; they are never combined. A null
    // system_file skips the first place, and an empty state_dir the second.
    if (system_file && fs::is_regular_file(system_file, error)) return system_file;
    if (state_dir.empty()) return "";
    fs::path in_state = fs::path(state_dir) / HOST_STATE_CONFIG;
    return fs::is_regular_file(in_state, error) ? in_state.string() : "";
}

uint32_t host_loops_default(void) {
    const char* env = getenv("DMSD_LOOPS");
    uint32_t loops = 1;
    // A variable that is absent or is not a single digit from 1 to 8 counts as 1, without a
    // message.
    return env && parse_loops(env, &loops) ? loops : 1;
}

host_options host_options_merge(const host_options& file, const host_options& cli) {
    // The file's record is the base, and each field whose bit is set is replaced whole. Lists are
    // not joined: folder /a in the file and /b on the command line publish only /b.
    host_options o = file;
    uint32_t g = cli.given;
    if (g & HOST_GIVEN_FOLDERS) o.folders = cli.folders;
    if (g & HOST_GIVEN_NAME) o.friendly_name = cli.friendly_name;
    if (g & HOST_GIVEN_PORT) o.port = cli.port;
    if (g & HOST_GIVEN_STATE_DIR) o.state_dir = cli.state_dir;
    if (g & HOST_GIVEN_DATA_DIR) o.data_dir = cli.data_dir;
    if (g & HOST_GIVEN_INTERFACES) o.interfaces = cli.interfaces;
    if (g & HOST_GIVEN_ACCESS) o.access_file = cli.access_file;
    if (g & HOST_GIVEN_RESCAN) o.rescan = cli.rescan;
    if (g & HOST_GIVEN_WATCH) o.watch = cli.watch;
    if (g & HOST_GIVEN_FOLLOW_LINKS) o.follow_outside_links = cli.follow_outside_links;
    // Both fields are copied, the empty one included. A --live-file thus clears a live_command
    // from the file, and the merged record never holds both.
    if (g & HOST_GIVEN_LIVE) {
        o.live_command = cli.live_command;
        o.live_file = cli.live_file;
    }
    if (g & HOST_GIVEN_TAG_CHARSET) o.tag_charset = cli.tag_charset;
    if (g & HOST_GIVEN_UPLOAD) o.upload_dir = cli.upload_dir;
    if (g & HOST_GIVEN_UPLOAD_MAX) o.upload_max = cli.upload_max;
    if (g & HOST_GIVEN_LOOPS) o.loops = cli.loops;
    // The command line's level replaces the file's and is not added to it.
    if (g & HOST_GIVEN_VERBOSITY) o.verbosity = cli.verbosity;
    // The configuration has no keys for these, so they come from the command line whether or not a
    // bit is set.
    o.probe = cli.probe;
    o.help = cli.help;
    o.version = cli.version;
    o.check_config = cli.check_config;
    o.config_file = cli.config_file;
    o.given = cli.given;
    return o;
}

std::string host_options_parse(int argc, char** argv, host_options* options) {
    host_options cli;
    std::string problem = host_options_parse_args(argc, argv, &cli);
    // Help and version return before any file is read, so a broken configuration cannot get in
    // their way.
    if (!problem.empty() || cli.help || cli.version) {
        *options = cli;
        return problem;
    }
    host_options file;
    std::string path = cli.config_file;
    if (path.empty())
        path = host_default_config_file(cli.state_dir.empty() ? host_default_state_dir() : cli.state_dir);
    if (!path.empty()) {
        problem = host_config_read(path, &file);
        if (!problem.empty()) {
            *options = cli;
            // The flag makes main exit with 1 and leave out the usage text, which would not help
            // with a mistake in the file.
            options->config_problem = true;
            return problem;
        }
    }
    *options = host_options_merge(file, cli);
    options->config_file = path;
    // The files to probe are the command line's.
    if (options->probe) options->folders = cli.folders;
    // This is tested only after the merge, because the folders may come from the file alone.
    if (options->folders.empty()) return options->probe ? "no file to probe" : "no folder to publish";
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
    // The variable is returned as it stands, without a look at what the directory holds, unlike
    // the candidates searched further on.
    if (env && env[0]) return env;
    std::error_code error;
    // The link leads to the program's real place even when it was started through PATH or a
    // symbolic link. argv[0] is the fallback where /proc cannot be read.
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) exe = fs::absolute(argv0, error);
    return host_find_data_dir_near(exe.parent_path().string());
}

std::string host_find_data_dir_near(const std::string& program_dir) {
    fs::path dir(program_dir);
    // The first candidate that holds the device description wins. A program in /usr/bin looks in
    // /usr/share/dmsd first, then in /usr/data, and after these in the directories compiled in.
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
    return {(state / "config").string(), (state / "repair.tmp").string(),
            (state / "cache" / "metadata.db").string()};
}

// Takes digits, at most one space, and a unit letter in either case that "B" or "iB" may follow,
// all as powers of 1024. "4G" finds G at index 2, so the shift is 30 and the result 4294967296.
// *bytes is written only on success.
bool host_size_parse(const std::string& text, uint64_t* bytes) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // The largest 64-bit number has 20 digits. Twenty digits can still be too many, which strtoull
    // reports as ERANGE.
    if (digits == 0 || digits > 20) return false;
    std::string unit = text.substr(digits);
    if (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
    constexpr std::string_view UNITS = "KMGT";
    int shift = 0;
    if (!unit.empty()) {
        size_t at = UNITS.find(static_cast<char>(toupper(static_cast<unsigned char>(unit[0]))));
        std::string rest = unit.substr(1);
        if (at == std::string_view::npos || !(rest.empty() || rest == "B" || rest == "iB")) return false;
        shift = 10 * static_cast<int>(at + 1);
    }
    errno = 0;
    unsigned long long value = strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    // The limit is shifted down rather than the value up, because the shift would silently lose
    // the high bits. With T, shift 40, the largest value is 16777215. Zero is refused with or
    // without a unit.
    if (errno == ERANGE || value == 0 || (shift && value > (UINT64_MAX >> shift))) return false;
    *bytes = static_cast<uint64_t>(value) << shift;
    return true;
}

std::string host_state_prepare(const std::string& state_dir, const std::string& data_dir) {
    std::error_code error;
    host_state_layout layout = host_state_paths(state_dir);
    std::string cache_dir = fs::path(layout.cache_file).parent_path().string();
    // The directories come first because the copies below are written into the state directory.
    // Existing ones are no error, so this can run at each start.
    for (const std::string& dir : {state_dir, layout.config_dir, cache_dir}) {
        fs::create_directories(dir, error);
        if (error) return "cannot create " + dir + ": " + error.message();
    }
    for (const char* name : HOST_DESCRIPTION_FILES) {
        fs::path target = fs::path(state_dir) / name;
        // A description already in place is kept, with the user's changes, and the data directory
        // is needed only when a file is missing.
        if (fs::exists(target, error)) continue;
        if (data_dir.empty()) return std::string("no shipped ") + name + " to copy (use --data-dir)";
        fs::path source = fs::path(data_dir) / name;
        // Copied under a temporary name and renamed, so that an interrupted
        // first start never leaves a truncated description behind.
        fs::path partial = target;
        partial += ".part";
        // A leftover, or a link put in its place, goes first: the copy makes
        // a new file and writes through nothing.
        fs::remove(partial, error);
        // Each step runs only if the one before left error clear. Removing a file that does not
        // exist is no error, so the usual first start passes straight through.
        if (!error) fs::copy_file(source, partial, fs::copy_options::none, error);
        if (!error) fs::rename(partial, target, error);
        if (error) {
            fs::remove(partial, error);
            return "cannot copy " + source.string() + " to " + state_dir;
        }
    }
    return "";
}

namespace {

constexpr const char* CDS_DESCRIPTION = "ContentDirectory.xml";
constexpr const char* UPLOAD_ACTIONS[] = {"CreateObject", "DestroyObject"};

bool read_file(const fs::path& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

// Writes text under a temporary name and renames it into place.
bool write_file(const fs::path& target, const std::string& text) {
    fs::path partial = target;
    partial += ".part";
    std::error_code error;
    // Clears what an earlier failed write may have left under this name.
    fs::remove(partial, error);
    {
        // The inner block closes the stream before the rename, and the flush makes a full disk
        // show up as a failure while the old target is still untouched.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    fs::rename(partial, target, error);
    if (error) fs::remove(partial, error);
    return !error;
}

}  // namespace

std::string host_service_description(const std::string& shipped, bool uploads) {
    // Without uploads, each upload action is cut out as a whole element: its name is found first,
    // then the nearest opening tag before it and the nearest closing tag after it. An action that
    // is not there is skipped, so running this on a text already cut changes nothing.
    if (uploads) return shipped;
    std::string text = shipped;
    for (const char* action : UPLOAD_ACTIONS) {
        size_t name = text.find(std::string("<name>") + action + "</name>");
        if (name == std::string::npos) continue;
        size_t begin = text.rfind("<action>", name);
        size_t end = text.find("</action>", name);
        if (begin == std::string::npos || end == std::string::npos) continue;
        // The end moves past the closing tag and one newline, so the cut leaves no line break of
        // its own behind.
        end += std::string_view("</action>").size();
        if (end < text.size() && text[end] == '\n') ++end;
        text.erase(begin, end - begin);
    }
    return text;
}

std::string host_service_description_install(const std::string& state_dir, const std::string& data_dir,
                                             bool uploads) {
    fs::path target = fs::path(state_dir) / CDS_DESCRIPTION;
    std::string shipped, present;
    bool have_present = read_file(target, &present);
    // The shipped file is the preferred source because the one in place may have had its upload
    // actions cut, and those cannot be restored from it.
    if (data_dir.empty() || !read_file(fs::path(data_dir) / CDS_DESCRIPTION, &shipped)) {
        // Without the shipped file the one in place is all there is.
        if (!have_present) return std::string("no shipped ") + CDS_DESCRIPTION + " to copy (use --data-dir)";
        // The installed text can still have actions removed. Turning uploads on works only if it
        // still offers CreateObject, which the next test checks.
        shipped = present;
    }
    if (uploads && shipped.find("<name>CreateObject</name>") == std::string::npos)
        return std::string("the shipped ") + CDS_DESCRIPTION + " offers no uploads (use --data-dir)";
    std::string wanted = host_service_description(shipped, uploads);
    // The file is written only when its text differs, so a start with unchanged settings leaves it
    // alone. Unlike the other descriptions, one that differs from the wanted text is replaced.
    if (have_present && present == wanted) return "";
    return write_file(target, wanted) ? "" : "cannot write " + target.string();
}
