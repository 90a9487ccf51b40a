/*
 * Follows the server's settings from text to checked configuration. Config text goes through
 * host_config_parse, command lines go through host_options_parse, which reads the config file as
 * well, and both fill a host_options that host_check then judges as a whole. Problems come back as
 * text, empty when there is none, and carry the file and line where they can. The files live in
 * temporary directories; the fixed path of the system's own file is the exception and is handled
 * with care.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The words are taken by value because the parser wants writable char pointers: argv points into
// these strings, which live until the call returns.
std::string parse_words(std::vector<std::string> words, host_options* options) {
    std::vector<char*> argv;
    static char program[] = "dmsd";
    argv.push_back(program);
    for (std::string& w : words) argv.push_back(w.data());
    return host_options_parse(static_cast<int>(argv.size()), argv.data(), options);
}

}  // namespace

// The text also tries the forms a line may take: blanks around key and value, a comment, an empty
// line, a CRLF ending, and a hyphen for the underscore in data-dir. folder and interface may be
// repeated and then build a list.
TEST(HostConfig, EveryOptionHasAKey) {
    const std::string text =
        "# dmsd settings\n"
        "\n"
        "folder = /srv/music\n"
        "folder=/srv/films with spaces\n"
        "  name  =  \"Living room \"  \n"
        "port = 8200\r\n"
        "state_dir = /var/lib/dmsd\n"
        "data-dir = /usr/share/dmsd\n"
        "interface = eth0\n"
        "interface = wlan0\n"
        "access = /etc/dmsd.access\n"
        "rescan = yes\n"
        "watch = no\n"
        "follow_outside_links = yes\n"
        "live_command = tuner --stdout | cat\n"
        "tag_charset = CP1251\n"
        "upload = /srv/phone\n"
        "upload_max = 512M\n"
        "loops = 4\n"
        "verbose = 2\n";
    host_options o;
    ASSERT_EQ(host_config_parse(text, "dmsd.conf", "/etc", &o), "");
    EXPECT_EQ(o.folders, (std::vector<std::string>{"/srv/music", "/srv/films with spaces"}));
    // The quotes keep the trailing blank, which would otherwise be trimmed with the rest of the
    // line.
    EXPECT_EQ(o.friendly_name, "Living room ");
    EXPECT_EQ(o.port, 8200);
    EXPECT_EQ(o.state_dir, "/var/lib/dmsd");
    EXPECT_EQ(o.data_dir, "/usr/share/dmsd");
    EXPECT_EQ(o.interfaces, (std::vector<std::string>{"eth0", "wlan0"}));
    EXPECT_EQ(o.access_file, "/etc/dmsd.access");
    EXPECT_TRUE(o.rescan);
    EXPECT_FALSE(o.watch);
    EXPECT_TRUE(o.follow_outside_links);
    // The value runs to the end of the line, so the pipe and the options need no quoting.
    EXPECT_EQ(o.live_command, "tuner --stdout | cat");
    EXPECT_EQ(o.tag_charset, "CP1251");
    EXPECT_EQ(o.upload_dir, "/srv/phone");
    // 512M counts in powers of two: 512 << 20 is 536870912 bytes.
    EXPECT_EQ(o.upload_max, uint64_t{512} << 20);
    EXPECT_EQ(o.loops, 4u);
    EXPECT_EQ(o.verbosity, 2);
    EXPECT_EQ(o.given, 0u);

    // Paths of the file are the file's own: relative ones start at its folder.
    host_options relative;
    ASSERT_EQ(
        host_config_parse("folder = media/../music\nlive_file = loop.ts\nrescan = off\nupload = phone\n", "c",
                          "/home/u", &relative),
        "");
    // The ".." is resolved in the text of the path, so "/home/u/media" need not exist.
    EXPECT_EQ(relative.folders, std::vector<std::string>{"/home/u/music"});
    EXPECT_EQ(relative.upload_dir, "/home/u/phone");
    EXPECT_EQ(relative.upload_max, HOST_UPLOAD_MAX_DEFAULT);
    EXPECT_EQ(relative.live_file, "/home/u/loop.ts");
    EXPECT_FALSE(relative.rescan);
}

TEST(HostConfig, ABadLineIsNamedWithFileAndNumber) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"folder = /m\njust words\n", "f.conf:2: expected \"key = value\", found \"just words\""},
        {" = /m\n", "f.conf:1: a key is missing before \"=\""},
        {"# fine\ncolour = blue\n", "f.conf:2: unknown key \"colour\""},
        {"config = /etc/other.conf\n", "f.conf:1: unknown key \"config\""},
        {"port = 0\n", "f.conf:1: bad port: 0"},
        {"port = 70000\n", "f.conf:1: bad port: 70000"},
        {"port = 80\nport = 81\n", "f.conf:2: port is set twice (first on line 1)"},
        {"folder =\n", "f.conf:1: folder needs a value"},
        {"state_dir = \n", "f.conf:1: state_dir needs a value"},
        {"name =\n", "f.conf:1: the friendly name must not be empty"},
        {"name = a\x01z\n", "f.conf:1: the friendly name must be UTF-8 text without control characters"},
        {"rescan = sometimes\n", "f.conf:1: rescan takes yes or no, not \"sometimes\""},
        {"verbose = 3\n", "f.conf:1: verbose takes 0, 1 or 2, not \"3\""},
        {"watch = maybe\n", "f.conf:1: watch takes yes or no, not \"maybe\""},
        {"follow_outside_links = 2\n", "f.conf:1: follow_outside_links takes yes or no, not \"2\""},
        {"tag_charset = KLINGON-8\n", "f.conf:1: unknown 8-bit character set: KLINGON-8 (see iconv --list)"},
        {"tag_charset = UTF-16\n", "f.conf:1: unknown 8-bit character set: UTF-16 (see iconv --list)"},
        {"live_command = cat\nlive_file = /a.ts\n", "f.conf:2: give either --live-command or --live-file"},
        {"upload_max = 4X\n", "f.conf:1: bad size for upload_max: 4X (bytes, or with K, M, G or T)"},
        {"upload =\n", "f.conf:1: upload needs a value"},
        {"loops = 0\n", "f.conf:1: loops must be 1 to 8: 0"},
        {"loops = 9\n", "f.conf:1: loops must be 1 to 8: 9"},
        {"loops = 12\n", "f.conf:1: loops must be 1 to 8: 12"},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so that a setting from one text cannot affect the next.
        host_options o;
        EXPECT_EQ(host_config_parse(c.text, "f.conf", "/", &o), c.error);
    }
}

// Quotes come off a value only in pairs: a lone one is the value's own text,
// as is a quote at one end only.
TEST(HostConfig, AQuoteIsTakenOffOnlyInPairs) {
    // Three quotes lose the outer pair and leave one. Two quotes leave nothing, and an empty name
    // is refused, which is what the null entry stands for.
    struct {
        const char* line;
        const char* name;  // or null when the line is refused
    } cases[] = {
        {"name = \"\n", "\""},           {"name = \"Den\n", "\"Den"}, {"name = Den\"\n", "Den\""},
        {"name = \" Den \"\n", " Den "}, {"name = \"\"\"\n", "\""},   {"name = \"\"\n", nullptr},
    };
    for (const auto& c : cases) {
        host_options o;
        std::string problem = host_config_parse(c.line, "f.conf", "/", &o);
        if (c.name) {
            EXPECT_EQ(problem, "") << c.line;
            EXPECT_EQ(o.friendly_name, c.name) << c.line;
        } else {
            EXPECT_EQ(problem, "f.conf:1: the friendly name must not be empty") << c.line;
        }
    }
    // A lone quote is no path to make absolute wrongly either.
    host_options path;
    EXPECT_EQ(host_config_parse("state_dir = \"\n", "f.conf", "/etc", &path), "");
    // The lone quote is an ordinary relative file name and gets the file's folder in front of it.
    EXPECT_EQ(path.state_dir, "/etc/\"");
}

// A value on the command line replaces the one in the file, and what it leaves out stays as the
// file has it. Lists are replaced too and not joined: with /tmp/a and /tmp/b given, /srv/music is
// gone.
TEST(HostConfig, TheCommandLineOverridesTheFile) {
    test_support::temp_dir dir;
    dir.write("dmsd.conf",
              "folder = /srv/music\nname = From file\nport = 8200\ninterface = eth0\n"
              "live_file = /srv/loop.ts\ntag_charset = CP1251\nverbose = 1\nloops = 3\n");
    std::string conf = (dir / "dmsd.conf").string();
    struct {
        std::vector<std::string> words;
        std::vector<std::string> folders;
        const char* name;
        uint16_t port;
        const char* live_command;
        const char* live_file;
        int verbosity;
        uint32_t loops;
    } cases[] = {
        {{"--config", conf}, {"/srv/music"}, "From file", 8200, "", "/srv/loop.ts", 1, 3},
        {{"-c", conf, "-p", "9000", "-n", "Den", "--loops", "2", "/tmp/a", "/tmp/b"},
         {"/tmp/a", "/tmp/b"},
         "Den",
         9000,
         "",
         "/srv/loop.ts",
         1,
         2},
        // One live source replaces the other; -q is a verbosity too.
        {{"--config=" + conf, "-L", "cat", "-q"}, {"/srv/music"}, "From file", 8200, "cat", "", 0, 3},
    };
    for (auto& c : cases) {
        host_options o;
        ASSERT_EQ(parse_words(c.words, &o), "");
        // The same path must come out of the three spellings: --config FILE, -c FILE and
        // --config=FILE.
        EXPECT_EQ(o.config_file, conf);
        EXPECT_EQ(o.folders, c.folders);
        EXPECT_EQ(o.friendly_name, c.name);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.interfaces, std::vector<std::string>{"eth0"});
        EXPECT_EQ(o.live_command, c.live_command);
        // For -L this must be empty: the file's live_file would otherwise stand beside the new
        // command, a pair that is refused within one file.
        EXPECT_EQ(o.live_file, c.live_file);
        EXPECT_EQ(o.tag_charset, "CP1251");
        EXPECT_EQ(o.verbosity, c.verbosity);
        EXPECT_EQ(o.loops, c.loops);
    }

    // Probing takes its files from the command line only.
    host_options probe;
    // The file does name a folder, but that must not be taken for something to probe.
    EXPECT_EQ(parse_words({"-c", conf, "--probe"}, &probe), "no file to probe");

    // A bad file stops the start with its line; a missing one is named.
    dir.write("bad.conf", "folder = /m\nport = many\n");
    host_options bad;
    EXPECT_EQ(parse_words({"-c", (dir / "bad.conf").string()}, &bad),
              (dir / "bad.conf").string() + ":2: bad port: many");
    // The flag sets trouble with the config file apart from a mistake in the words themselves,
    // which the message alone does not do.
    EXPECT_TRUE(bad.config_problem);
    host_options missing;
    EXPECT_EQ(parse_words({"-c", (dir / "none.conf").string(), "/m"}, &missing),
              "cannot read " + (dir / "none.conf").string() + ": No such file or directory");
    EXPECT_TRUE(missing.config_problem);
    // The flag switches it on over a file that leaves it off.
    dir.write("links.conf", "follow_outside_links = no\n");
    host_options links;
    // The flag comes after -c here, yet the result does not rest on the file being read first by
    // accident: the file says no and the command line must win.
    EXPECT_EQ(parse_words({"-c", (dir / "links.conf").string(), "--follow-outside-links", "/m"}, &links), "");
    EXPECT_TRUE(links.follow_outside_links);
    host_options check;
    // Accepted without a folder on the command line, since the file supplies one.
    EXPECT_EQ(parse_words({"--check-config", "-c", conf}, &check), "");
    EXPECT_TRUE(check.check_config);
}

TEST(HostConfig, DefaultFileIsTheSystemOneThenTheStateDirectorys) {
    test_support::temp_dir dir;
    fs::create_directories(dir / "state");
    std::string system = (dir / "etc-dmsd.conf").string();
    std::string state = (dir / "state").string();
    EXPECT_EQ(host_default_config_file(state, system.c_str()), "");
    dir.write("state/dmsd.conf", "port = 8300\n");
    // With no system file present, the one in the state directory is used.
    EXPECT_EQ(host_default_config_file(state, system.c_str()), state + "/dmsd.conf");
    dir.write("etc-dmsd.conf", "port = 8400\n");
    // Both files exist now, and the system's wins.
    EXPECT_EQ(host_default_config_file(state, system.c_str()), system);
    EXPECT_EQ(host_default_config_file("", (dir / "nothing").c_str()), "");

    // Found by the state directory of the command line, when /etc has none.
    if (!fs::exists(HOST_SYSTEM_CONFIG)) {
        // Run only where the real system file is absent, because it would be found first and its
        // port would replace 8300.
        host_options o;
        ASSERT_EQ(parse_words({"-s", state, "/m"}, &o), "");
        EXPECT_EQ(o.port, 8300);
        EXPECT_EQ(o.config_file, state + "/dmsd.conf");
    }
}

// Relative paths in these texts start at the temporary directory, where dmsd.conf is written. The
// overlap of upload and published folder is refused both ways round: music/phone lies inside
// music, and "." contains it.
TEST(HostConfig, CheckConfigSaysOkOrTheFirstProblem) {
    test_support::temp_dir dir;
    fs::create_directories(dir / "music");
    dir.write("in-the-way", "x");
    // The data directory comes from the source tree, so the check does not need an installed
    // server.
    const std::string data = std::string(DLNA_SOURCE_DIR) + "/data";
    struct {
        std::string text;
        // 0 when the configuration can be used and 1 when a problem was found.
        int status;
        std::string said;  // after "FILE: "
    } cases[] = {
        {"folder = music\nport = 8200\nstate_dir = state\n", 0,
         "ok: 1 folder, port 8200, state in " + (dir / "state").string()},
        {"folder = music\nfolder = music\nstate_dir = state\n", 0,
         "ok: 2 folders, port 2869, state in " + (dir / "state").string()},
        {"folder = nowhere\nstate_dir = state\n", 1,
         "no folder to publish: name a readable folder on the command line or as folder = in the "
         "configuration"},
        {"folder = music\nstate_dir = in-the-way\n", 1,
         "the state directory " + (dir / "in-the-way").string() +
             " is a file, not a directory; choose another with --state-dir (or state_dir = in the "
             "configuration)"},
        {"folder = music\nstate_dir = state\naccess = missing.access\n", 1,
         (dir / "missing.access").string() + ": cannot read the access profile: No such file or directory"},
        {"folder = music\nstate_dir = state\ninterface = no-such-if0\n", 1,
         "no network interface named no-such-if0"},
        {"folder = music\nstate_dir = state\nupload = phone/new\n", 0,
         "ok: 1 folder, port 2869, state in " + (dir / "state").string() + ", uploads into " +
             (dir / "phone/new").string()},
        {"folder = music\nstate_dir = state\nupload = in-the-way/phone\n", 1,
         "the upload folder " + (dir / "in-the-way/phone").string() +
             " cannot be made: " + (dir / "in-the-way").string() +
             " is a file; choose another with --upload (or upload = in the configuration)"},
        {"folder = music\nstate_dir = state\nupload = music/phone\n", 1,
         "the upload folder " + (dir / "music/phone").string() + " and the published folder " +
             (dir / "music").string() +
             " overlap; choose another with --upload (or upload = in the configuration)"},
        {"folder = music\nstate_dir = state\nupload = .\n", 1,
         "the upload folder " + dir.str() + " and the published folder " + (dir / "music").string() +
             " overlap; choose another with --upload (or upload = in the configuration)"},
    };
    for (const auto& c : cases) {
        dir.write("dmsd.conf", c.text);
        std::string conf = (dir / "dmsd.conf").string();
        host_options o;
        // Parsing must succeed even for the faulty cases: these faults lie in what the paths and
        // names refer to, and finding them is left to host_check.
        ASSERT_EQ(parse_words({"--check-config", "-c", conf, "-d", data}, &o), "") << c.text;
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        int status = host_check(o, "dmsd", out);
        // The stream has to be closed before text and size are read, as open_memstream brings them
        // up to date on a flush or close. The buffer then belongs to the caller, hence the free
        // below.
        fclose(out);
        std::string said(text, size);
        free(text);
        EXPECT_EQ(status, c.status) << said;
        // Compares the beginning only. That allows for the line end and for the rest of the
        // interface message, which depends on the machine.
        EXPECT_EQ(said.rfind(conf + ": " + c.said, 0), 0u) << said;
    }
    // Several of the cases above were judged ok with this very state directory, so a check that
    // created it would be caught here.
    EXPECT_FALSE(fs::exists(dir / "state")) << "a check makes nothing";

    // The system's file is the service's: its state directory is the unit's,
    // made by the service manager for the service's user, not the caller's.
    dir.write("dmsd.conf", "folder = music\n");
    host_options o;
    ASSERT_EQ(parse_words({"--check-config", "-c", (dir / "dmsd.conf").string(), "-d", data}, &o), "");
    // Swapped in after parsing, so the check believes it is looking at the system's file while the
    // settings come from the temporary one. No state directory was named, and the answer must
    // still be /var/lib/dmsd.
    o.config_file = HOST_SYSTEM_CONFIG;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(host_check(o, "dmsd", out), 0);
    fclose(out);
    // Compared in full this time, as nothing in the text depends on the machine.
    EXPECT_EQ(std::string(text, size),
              std::string(HOST_SYSTEM_CONFIG) +
                  ": ok: 1 folder, port 2869, state in /var/lib/dmsd (the service's)\n");
    free(text);
    // The service writes only in its state directory.
    for (auto [upload, status] : {std::pair{"/var/lib/dmsd/uploads", 0}, std::pair{"/srv/phone", 1}}) {
        // A folder below /var/lib/dmsd passes, while /srv/phone fails for the service even if the
        // caller could write there.
        o.upload_dir = upload;
        // text and size are used again; this is sound because the previous buffer was freed and
        // open_memstream sets both anew.
        out = open_memstream(&text, &size);
        EXPECT_EQ(host_check(o, "dmsd", out), status) << upload;
        fclose(out);
        // Ties message and status together in both directions: the sentence must be there for
        // status 1 and must be absent for status 0.
        EXPECT_EQ(
            std::string(text, size).find("the service can write only in /var/lib/dmsd") != std::string::npos,
            status == 1);
        free(text);
    }
}
