/*
 * Writes small media files into a temporary directory, runs the probe on them and searches its
 * text report for exact lines. The fixture owns the directory, builds the argument array and
 * captures the report through an anonymous temporary file. Besides the text, the tests check the
 * returned status: 0 when the files were recognised, 1 when the one given was not.
 */
#include "host/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

class ProbeTest : public ::testing::Test {
protected:
    // Stops a test before it starts if there is no directory; file names would otherwise be joined
    // to an empty string and point to the root.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // Binary mode and a counted string keep zero bytes intact. The stream is a temporary, so the
    // file is closed before its path is returned.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Runs the probe and returns its report.
    std::string run(std::vector<std::string> paths, int* status) {
        // Holds files only, with no program name in front: the first entry is already probed.
        std::vector<char*> argv;
        for (std::string& p : paths) argv.push_back(p.data());
        FILE* out = tmpfile();
        *status = probe_files(static_cast<int>(argv.size()), argv.data(), out);
        std::string text;
        // The stream was just written to, so it has to be repositioned before it can be read.
        rewind(out);
        for (int c; (c = fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
        fclose(out);
        return text;
    }

    // Declared before dir_, which is initialised from it.
    test_support::temp_dir tmp_{"ProbeTest"};
    std::string dir_ = tmp_.str();
};

TEST_F(ProbeTest, reports_what_the_registry_finds) {
    // The length is given because the text holds zero bytes. The size fields are little-endian:
    // 0x0140 is 320 and 0x00c8 is 200, the image size expected below.
    std::string gif = write("pic.gif", std::string("GIF89a\x40\x01\xc8\x00\0\0\0", 13));
    // The tag is the 128-byte block at the end of an MP3 file: 3 bytes of "TAG", 7 of title with
    // two control characters, and 118 of padding.
    std::string mp3 = write("song.mp3", std::string("\xff\xfb\x90\x00", 4) + std::string(100, '\0') + "TAG" +
                                            "Title\x01\x1f" + std::string(118, '\0'));
    int status = -1;
    std::string report = run({gif, mp3}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(report.find(gif + "\n  result: ok\n  ctype: 7\n  class: object.item.imageItem (flags 0x4)\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(
                  "  protocolInfo: http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0\n"),
              std::string::npos);
    EXPECT_NE(report.find("  image: 320x200\n"), std::string::npos);
    EXPECT_NE(report.find("  mime: audio/mpeg\n  profile: MP3\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  sample rate: 44100\n"), std::string::npos);
    EXPECT_NE(report.find("  bit rate: 128000\n"), std::string::npos);
    // Control characters of a tag never reach the terminal.
    EXPECT_NE(report.find("  title: Title??\n"), std::string::npos) << report;
}

TEST_F(ProbeTest, unrecognised_and_unreadable_files_are_named_in_words_and_fail_the_status) {
    std::string text = write("notes.txt", "hello");
    std::string locked = write("locked.mp3", std::string("\xff\xfb\x90\x00", 4) + std::string(200, '\0'));
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // Root can read a file without permissions, so the locked row is dropped by a null word in
    // that case.
    bool root_reads_anyway = access(locked.c_str(), R_OK) == 0;
    struct {
        std::string path;
        const char* word;
    } cases[] = {
        {text, "not a media item"},
        {dir_, "not a media item"},
        {dir_ + "/missing.mp3", "cannot open"},
        {locked, root_reads_anyway ? nullptr : "cannot open"},
    };
    for (const auto& c : cases) {
        if (!c.word) continue;
        int status = -1;
        std::string report = run({c.path}, &status);
        EXPECT_EQ(status, 1) << c.path;
        EXPECT_NE(report.find(c.path + "\n  result: " + c.word + "\n"), std::string::npos) << report;
        // The report must explain the failure in words and not show a raw result code.
        EXPECT_EQ(report.find("-99"), std::string::npos) << report;
    }
}

}  // namespace
