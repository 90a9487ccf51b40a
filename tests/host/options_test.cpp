/*
 * Runs the option parser, the size parser and the state directory helpers, and compares what they
 * leave in structs and on disk with written-out expectations. Parsing goes through one helper that
 * turns a word list into an argument vector and hands back the error text, so an empty string
 * means success throughout. The state tests build a fresh temporary directory, prepare it from the
 * data directory of the source tree, then change files in it and prepare it again. Two tests
 * change environment variables, which the whole process shares, so they put them back or unset
 * them before they end.
 */
#include "host/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Takes the words by value because the argument vector needs writable char pointers into storage
// that lives through the call. The first entry is the program name, so argc is one more than the
// number of words and parsing starts at the second entry. No null pointer follows the last word;
// the parser has to stop at argc.
std::string parse(std::vector<std::string> words, host_options* options) {
    std::vector<char*> argv;
    static char program[] = "dmsd";
    argv.push_back(program);
    for (std::string& w : words) argv.push_back(w.data());
    return host_options_parse(static_cast<int>(argv.size()), argv.data(), options);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The order of the members matters: they are initialised as declared, and path is read from owner.
// The directory lasts as long as this object, so a test keeps it as a local until its last check.
struct temp_dir {
    test_support::temp_dir owner{"dmsd-host-test"};
    fs::path path = owner.path();
};

}  // namespace

// Mixes the spellings on purpose: a value as the next word, a value after an equals sign, short
// and long names, and a repeatable option that collects into a list. The bare "--" ends the
// options, which is why "-odd" arrives as a folder instead of an unknown option.
TEST(HostOptions, ParsesEveryOption) {
    host_options o;
    EXPECT_EQ(parse({"-n", "Living room", "--port=8200", "--state-dir", "/s", "-d", "/d", "-i", "eth0",
                     "--interface=enx0123456789ab", "-v", "-v", "-v", "--follow-outside-links", "/music",
                     "--", "-odd"},
                    &o),
              "");
    EXPECT_EQ(o.friendly_name, "Living room");
    EXPECT_EQ(o.port, 8200);
    EXPECT_EQ(o.state_dir, "/s");
    EXPECT_EQ(o.data_dir, "/d");
    EXPECT_EQ(o.interfaces, (std::vector<std::string>{"eth0", "enx0123456789ab"}));
    // Three -v were given, so this also pins the ceiling: the level stops at 2 and does not count
    // on.
    EXPECT_EQ(o.verbosity, 2);
    EXPECT_TRUE(o.follow_outside_links);
    EXPECT_EQ(o.folders, (std::vector<std::string>{"/music", "-odd"}));
    host_options plain;
    EXPECT_EQ(parse({"/music"}, &plain), "");
    EXPECT_FALSE(plain.follow_outside_links);
}

TEST(HostOptions, UploadFolderAndItsBound) {
    host_options o;
    EXPECT_EQ(parse({"--upload", "/srv/phone", "--upload-max=10M", "/music"}, &o), "");
    EXPECT_EQ(o.upload_dir, "/srv/phone");
    // The suffix is a binary multiple: 10M is 10 * 1048576 = 10485760 bytes.
    EXPECT_EQ(o.upload_max, uint64_t{10} << 20);
    host_options off;
    EXPECT_EQ(parse({"/music"}, &off), "");
    EXPECT_EQ(off.upload_dir, "");
    // The default applies even with no upload folder named. It is 4294967296, one more than 32
    // bits can hold, so the constant is widened before the shift.
    EXPECT_EQ(off.upload_max, uint64_t{4} << 30);
    // A bound of zero is an error, not a way to say "no limit" or "no uploads". Only the presence
    // of a message is checked, not its wording.
    EXPECT_NE(parse({"--upload-max", "0", "/music"}, &o), "");

    // Units are powers of 1024, in either case, with an optional space before them and an optional
    // "B" or "iB" after them. The limits are tried from both sides: 2^64 - 1 is accepted and the
    // next number is not, and 16777216T is 2^24 * 2^40 = 2^64, which overflows only once the unit
    // is applied. Signs, fractions, a unit without digits, and a lower-case "b" are refused.
    const struct {
        const char* text;
        bool ok;
        uint64_t bytes;
    } sizes[] = {
        {"1", true, 1},
        {"4096", true, 4096},
        {"4K", true, 4096},
        {"4k", true, 4096},
        {"3 M", true, 3u << 20},
        {"4GiB", true, uint64_t{4} << 30},
        {"2TB", true, uint64_t{2} << 40},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"16777216T", false, 0},
        {"0", false, 0},
        {"", false, 0},
        {"G", false, 0},
        {"-1", false, 0},
        {"1.5G", false, 0},
        {"4P", false, 0},
        {"4Gb", false, 0},
    };
    for (const auto& c : sizes) {
        // Starts at zero so that the rows that fail can check that no partial value was left
        // behind, such as the 4 of "4P".
        uint64_t bytes = 0;
        EXPECT_EQ(host_size_parse(c.text, &bytes), c.ok) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

// Short flags without a value may share one dash, and a value option takes the next word whatever
// it looks like. After "-n" the word "-vv" is therefore a name, and the verbosity stays 0.
TEST(HostOptions, ShortFlagsGoTogetherAndVersionNeedsNoFolder) {
    struct {
        std::vector<std::string> words;
        int verbosity;
        bool rescan;
        std::string name;
        std::vector<std::string> folders;
    } cases[] = {
        {{"-vv", "/m"}, 2, false, "", {"/m"}},
        {{"-rv", "/m"}, 1, true, "", {"/m"}},
        {{"-n", "-vv", "/m"}, 0, false, "-vv", {"/m"}},  // a value, not options
        {{"/m", "--", "-vv"}, 0, false, "", {"/m", "-vv"}},
    };
    for (auto& c : cases) {
        host_options o;
        EXPECT_EQ(parse(c.words, &o), "");
        EXPECT_EQ(o.verbosity, c.verbosity);
        EXPECT_EQ(o.rescan, c.rescan);
        EXPECT_EQ(o.friendly_name, c.name);
        EXPECT_EQ(o.folders, c.folders);
    }
    host_options bad;
    // The message quotes the whole word, although only the second letter of the group is unknown.
    EXPECT_EQ(parse({"-vx", "/m"}, &bad), "unknown option: -vx");
    // Asking for the version is complete by itself; the error for a missing folder must not get in
    // its way.
    for (const char* word : {"-V", "--version"}) {
        host_options o;
        EXPECT_EQ(parse({word}, &o), "");
        EXPECT_TRUE(o.version);
    }
}

// Probing has no list of its own: the files to probe land in the same list as the folders. The
// flag holds for the whole command line, so it may follow the first file, and other options may
// stand on either side of it.
TEST(HostOptions, ProbeAnywhereAccessAndRescan) {
    struct {
        std::vector<std::string> words;
        bool probe;
        int verbosity;
        std::vector<std::string> files;
    } cases[] = {
        {{"--probe", "a.mp3", "b.jpg"}, true, 0, {"a.mp3", "b.jpg"}},
        {{"-v", "--probe", "a.mp3"}, true, 1, {"a.mp3"}},
        {{"a.mp3", "--probe", "-v"}, true, 1, {"a.mp3"}},
    };
    for (auto& c : cases) {
        host_options o;
        EXPECT_EQ(parse(c.words, &o), "");
        EXPECT_EQ(o.probe, c.probe);
        EXPECT_EQ(o.verbosity, c.verbosity);
        EXPECT_EQ(o.folders, c.files);
    }
    host_options none;
    // In probe mode an empty list gets its own wording, unlike the "no folder to publish" of a
    // normal start.
    EXPECT_EQ(parse({"-v", "--probe"}, &none), "no file to probe");

    host_options o;
    EXPECT_EQ(parse({"-a", "/etc/dmsd.access", "--rescan", "/m"}, &o), "");
    EXPECT_EQ(o.access_file, "/etc/dmsd.access");
    EXPECT_TRUE(o.rescan);
    // A second, bare command line shows that the values above came from the options and are not
    // defaults.
    host_options plain;
    EXPECT_EQ(parse({"/m"}, &plain), "");
    EXPECT_FALSE(plain.rescan);
    EXPECT_TRUE(plain.access_file.empty());
    EXPECT_TRUE(plain.live_command.empty() && plain.live_file.empty());
}

// The live source is either a command or a file, never both. A command is one word to the parser,
// so its spaces and dashes stay inside the value, and -L fills the same field as --live-command.
// An empty value after the equals sign counts as a missing one here, while an empty --name has a
// message of its own.
TEST(HostOptions, LiveSource) {
    struct {
        std::vector<std::string> words;
        const char* error;
        const char* command;
        const char* file;
    } cases[] = {
        {{"-L", "ffmpeg -i x -f mpegts -", "/m"}, "", "ffmpeg -i x -f mpegts -", ""},
        {{"--live-command=tuner --stdout", "/m"}, "", "tuner --stdout", ""},
        {{"--live-file", "/v/loop.ts", "/m"}, "", "", "/v/loop.ts"},
        {{"--live-file=", "/m"}, "option --live-file needs a value", "", ""},
        {{"/m", "--live-command"}, "option --live-command needs a value", "", ""},
        {{"-L", "cat", "--live-file", "/v/a.ts", "/m"}, "give either --live-command or --live-file", "", ""},
    };
    for (auto& c : cases) {
        host_options o;
        EXPECT_EQ(parse(c.words, &o), c.error);
        // Rows that expect an error end here, since the fields are only compared after a
        // successful parse.
        if (*c.error) continue;
        EXPECT_EQ(o.live_command, c.command);
        EXPECT_EQ(o.live_file, c.file);
    }
}

TEST(HostOptions, DefaultsAndErrors) {
    host_options o;
    EXPECT_EQ(parse({"/media"}, &o), "");
    EXPECT_EQ(o.port, 2869);
    EXPECT_EQ(o.verbosity, 0);
    EXPECT_TRUE(o.interfaces.empty());

    host_options help;
    // Like the version, help succeeds without a folder.
    EXPECT_EQ(parse({"--help"}, &help), "");
    EXPECT_TRUE(help.help);

    // Each row spoils one thing and keeps the rest valid, so the message can only come from that
    // fault. Ports are tried just outside 1 to 65535, and with trailing text after good digits.
    // The interface name has 16 characters, one above the limit that the message states.
    struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{}, "no folder to publish"},
        {{"-p", "0", "/m"}, "bad port: 0"},
        {{"-p", "65536", "/m"}, "bad port: 65536"},
        {{"-p", "12a", "/m"}, "bad port: 12a"},
        {{"/m", "--port"}, "option --port needs a value"},
        {{"--name=", "/m"}, "the friendly name must not be empty"},
        {{"--name=a\x01", "/m"}, "the friendly name must be UTF-8 text without control characters"},
        {{"--name=\xff", "/m"}, "the friendly name must be UTF-8 text without control characters"},
        {{"--frobnicate", "/m"}, "unknown option: --frobnicate"},
        {{"-i", "enp0s20f0u1u2c2x", "/m"},
         "no interface can be named enp0s20f0u1u2c2x: names have at most 15 characters (see ip link)"},
    };
    for (auto& c : cases) {
        host_options bad;
        EXPECT_EQ(parse(c.words, &bad), c.error);
    }
}

// Copies both variables into strings first, because a pointer from getenv may not survive a later
// setenv. The checks are EXPECT and not ASSERT, so a failing one still runs on to the lines that
// restore the environment for later tests.
TEST(HostOptions, StateDirFollowsXdgThenHome) {
    std::string xdg = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("XDG_STATE_HOME", "/x/state", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(host_default_state_dir(), "/x/state/dmsd");
    // A relative XDG path is passed over, and the result is the same as with the variable unset:
    // the default below HOME.
    setenv("XDG_STATE_HOME", "relative", 1);
    EXPECT_EQ(host_default_state_dir(), "/home/u/.local/state/dmsd");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(host_default_state_dir(), "/home/u/.local/state/dmsd");
    // An empty saved value stands for an unset variable, so it is removed instead of being set to
    // an empty string.
    if (xdg.empty())
        unsetenv("XDG_STATE_HOME");
    else
        setenv("XDG_STATE_HOME", xdg.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
}

TEST(HostState, FirstStartCopiesShippedFilesAndKeepsAWrittenDescription) {
    temp_dir tmp;
    std::string data = std::string(DLNA_SOURCE_DIR) + "/data";
    // Neither "a" nor "b" exists yet, so preparing has to create the parent directories too.
    std::string state = (tmp.path / "a/b/dmsd").string();
    ASSERT_EQ(host_state_prepare(state, data), "");
    for (const char* name : HOST_DESCRIPTION_FILES)
        EXPECT_EQ(slurp(fs::path(state) / name), slurp(fs::path(data) / name));

    // Links put in the place of a file or of its partial copy are replaced,
    // never written through.
    fs::remove(fs::path(state) / HOST_DEVICE_DESCRIPTION);
    // The targets do not exist, so both links dangle. Opening either one for writing would create
    // its target, and that is what the checks after the next prepare look for.
    fs::create_symlink(tmp.path / "victim", fs::path(state) / HOST_DEVICE_DESCRIPTION);
    fs::create_symlink(tmp.path / "victim.part",
                       fs::path(state) / (std::string(HOST_DEVICE_DESCRIPTION) + ".part"));
    ASSERT_EQ(host_state_prepare(state, data), "");
    // Uses symlink_status, which does not follow links, so that a link found here would count as
    // existing as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "victim")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "victim.part")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::path(state) / HOST_DEVICE_DESCRIPTION)));

    // The device writes its name back; a later start keeps that file.
    { std::ofstream(fs::path(state) / HOST_DEVICE_DESCRIPTION) << "<root>written</root>"; }
    // One file is removed while another holds changed text: the next prepare must decide file by
    // file, restoring the first and leaving the second alone.
    fs::remove(fs::path(state) / "ConnectionManager.xml");
    ASSERT_EQ(host_state_prepare(state, data), "");
    EXPECT_EQ(slurp(fs::path(state) / HOST_DEVICE_DESCRIPTION), "<root>written</root>");
    EXPECT_TRUE(fs::exists(fs::path(state) / "ConnectionManager.xml"));
    // Files are built under a ".part" name; none may remain once preparing has succeeded.
    EXPECT_FALSE(fs::exists(fs::path(state) / "ConnectionManager.xml.part"));
}

// Covers an empty data path, a data directory that does not exist, and a state directory that
// cannot be created. Each try uses a fresh state path, so nothing from an earlier one can satisfy
// it.
TEST(HostState, MissingDataIsReported) {
    temp_dir tmp;
    EXPECT_NE(host_state_prepare((tmp.path / "s").string(), ""), "");
    EXPECT_NE(host_state_prepare((tmp.path / "t").string(), (tmp.path / "nowhere").string()), "");
    // A state directory that cannot be made (a file is in the way).
    { std::ofstream(tmp.path / "file") << "x"; }
    // The data directory is a good one here, which leaves the state path as the only cause of the
    // error.
    EXPECT_NE(host_state_prepare((tmp.path / "file/sub").string(), std::string(DLNA_SOURCE_DIR) + "/data"),
              "");
}

TEST(HostState, LayoutHoldsConfigRepairFileAndCache) {
    temp_dir tmp;
    std::string state = (tmp.path / "s").string();
    ASSERT_EQ(host_state_prepare(state, std::string(DLNA_SOURCE_DIR) + "/data"), "");
    host_state_layout layout = host_state_paths(state);
    EXPECT_EQ(layout.config_dir, state + "/config");
    // Only the place of the repair file is fixed by this test, not its name.
    EXPECT_EQ(fs::path(layout.repair_file).parent_path(), fs::path(state));
    EXPECT_EQ(layout.cache_file, state + "/cache/metadata.db");
    EXPECT_TRUE(fs::is_directory(layout.config_dir));
    // Uploads are off until a folder is named for them.
    EXPECT_FALSE(fs::exists(state + "/upload"));
    // Preparing makes the directory of the cache; the database file inside it is not expected
    // here.
    EXPECT_TRUE(fs::is_directory(state + "/cache"));
}

TEST(HostState, TheServiceDescriptionOffersUploadsOnlyWhenTheyAreOn) {
    temp_dir tmp;
    std::string state = (tmp.path / "s").string();
    std::string data = std::string(DLNA_SOURCE_DIR) + "/data";
    ASSERT_EQ(host_state_prepare(state, data), "");
    // Reads the file again at each call, so that each check sees what is on disk at that moment.
    auto served = [&] {
        std::ifstream in(fs::path(state) / "ContentDirectory.xml");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string shipped = served();
    // The order off, on, off matters. Turning uploads on has to bring back actions that the
    // previous pass removed from the file in place, and the last pass shows that they can be
    // removed again.
    for (bool uploads : {false, true, false}) {
        ASSERT_EQ(host_service_description_install(state, data, uploads), "");
        std::string text = served();
        for (const char* action : {"<name>CreateObject</name>", "<name>DestroyObject</name>"})
            EXPECT_EQ(text.find(action) != std::string::npos, uploads) << action;
        // The rest stays as shipped.
        EXPECT_EQ(text.find("<name>Browse</name>") != std::string::npos, true);
        // The shipped text offers both upload actions, so the served text equals it exactly when
        // uploads are on.
        EXPECT_EQ(text == shipped, uploads);
        // Removing an action must take its enclosing element along and leave no empty shell.
        EXPECT_EQ(text.find("<action>\n</action>"), std::string::npos);
    }
    // Without the shipped file, the one in place must offer what is wanted.
    EXPECT_EQ(host_service_description_install(state, "", false), "");
    // The loop ended with uploads off, so the file in place suits a request for false but not one
    // for true, and there is no shipped file to restore the actions from.
    EXPECT_NE(host_service_description_install(state, "", true), "");
}

// A test program lives in a build directory, which need not be a child of
// the source tree: the data is found through the directories baked in.
TEST(HostState, DataDirFromAnyBuildDirectory) {
    // A program far from the source tree and from any installed data.
    std::string found = host_find_data_dir_near("/nowhere/deep/build-elsewhere");
    ASSERT_FALSE(found.empty());
    // Both sides must be canonical for the comparison, as the source directory may be spelled with
    // links or dot segments.
    EXPECT_EQ(fs::path(found), fs::weakly_canonical(fs::path(DLNA_SOURCE_DIR) / "data"));
    // Installed data next to the program comes first.
    temp_dir tmp;
    // Recreates an installed tree: the program directory "bin" with "share/dmsd" beside it. The
    // device description file inside marks the latter as data.
    fs::create_directories(tmp.path / "bin");
    fs::create_directories(tmp.path / "share/dmsd");
    { std::ofstream(tmp.path / "share/dmsd" / HOST_DEVICE_DESCRIPTION) << "<root/>"; }
    EXPECT_EQ(host_find_data_dir_near((tmp.path / "bin").string()),
              fs::weakly_canonical(tmp.path / "share/dmsd").string());
}

// The variable's value is returned as it stands; this test does not create the directory. It is
// unset afterwards so that later tests in the same process search normally.
TEST(HostState, DataDirFromEnvironment) {
    setenv("DMSD_DATA_DIR", "/opt/dmsd-data", 1);
    EXPECT_EQ(host_find_data_dir("dmsd"), "/opt/dmsd-data");
    unsetenv("DMSD_DATA_DIR");
}
