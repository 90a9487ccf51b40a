// A private directory under the system's temporary directory, removed with
// everything in it when the owner goes. Outside a test (benchmarks), define
// TEST_SUPPORT_NO_GTEST first: a failure is then printed, and path() empty.
#pragma once

#ifndef TEST_SUPPORT_NO_GTEST
#include <gtest/gtest.h>
#endif
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

class temp_dir {
public:
    explicit temp_dir(std::string_view prefix = "dlna-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        if (mkdtemp(pattern.data())) path_ = pattern;
#ifndef TEST_SUPPORT_NO_GTEST
        EXPECT_FALSE(path_.empty()) << "cannot make a directory from " << pattern;
#else
        if (path_.empty()) std::fprintf(stderr, "cannot make a directory from %s\n", pattern.c_str());
#endif
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes a file below the directory (parents made as needed); returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        std::filesystem::path p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
        return p;
    }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
