// A library of n small MP3 files (one frame header each) in folders of 1000
// (or per_folder),
// under lib/ of a temporary directory that also holds an empty config/; the
// whole directory goes with the owner. Tagged files end in an ID3v1 tag of
// their own title, one of 500 artists, 2000 albums and 80 genres.
#pragma once

#define TEST_SUPPORT_NO_GTEST
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

struct mp3_library {
    static constexpr size_t FILE_SIZE = 404;
    static constexpr int PER_FOLDER = 1000;

    static constexpr size_t TAG_SIZE = 128;

    explicit mp3_library(int n, bool tagged = false, int per_folder = PER_FOLDER) : dir("dlna-bench") {
        std::filesystem::create_directories(config());
        std::string mp3(FILE_SIZE, '\0');
        mp3[0] = static_cast<char>(0xFF), mp3[1] = static_cast<char>(0xFB), mp3[2] = static_cast<char>(0x90);
        for (int i = 0; i < n; ++i) {
            std::string sub = lib() + "/" + std::to_string(i / per_folder);
            if (i % per_folder == 0) std::filesystem::create_directories(sub);
            std::ofstream out(sub + "/" + std::to_string(i) + ".mp3", std::ios::binary);
            out << mp3;
            if (tagged) out << tag(i);
        }
    }
    static std::string tag(int i) {
        std::string t(TAG_SIZE, '\0');
        auto put = [&t](size_t at, const std::string& text) { t.replace(at, text.size(), text); };
        put(0, "TAG");
        put(3, "Track " + std::to_string(i));
        put(33, "Artist " + std::to_string(i % 500));
        put(63, "Album " + std::to_string(i % 2000));
        put(93, "2001");
        t[126] = static_cast<char>(i % 20 + 1);  // track
        t[127] = static_cast<char>(i % 80);      // genre
        return t;
    }
    bool ok() const { return !dir.path().empty(); }
    std::string config() const { return dir.str() + "/config"; }
    std::string lib() const { return dir.str() + "/lib"; }

    test_support::temp_dir dir;
};
