// Test files for the media handlers: a private temporary directory per test,
// files written from bytes built in the test, and the full registry.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dlna/media/info_media.h"
#include "peer/memory_peer.h"
#include "tests/support/temp_dir.h"

using bytes = std::vector<uint8_t>;

inline void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void append(bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }
inline void append_le16(bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void append_le32(bytes& b, uint32_t v) {
    append_le16(b, v & 0xFFFF);
    append_le16(b, v >> 16);
}
inline void append_be32(bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// An MPEG-2 pack header whose clock is the given number of 1/90000 s.
inline bytes mpeg2_pack(uint64_t base) {
    return {0,
            0,
            1,
            0xBA,
            static_cast<uint8_t>(0x44 | ((base >> 30) & 7) << 3 | ((base >> 28) & 3)),
            static_cast<uint8_t>(base >> 20),
            static_cast<uint8_t>(((base >> 15) & 0x1F) << 3 | 0x04 | ((base >> 13) & 3)),
            static_cast<uint8_t>(base >> 5),
            static_cast<uint8_t>((base & 0x1F) << 3 | 0x04),
            0x01,
            0x01,
            0x89,
            0xC3,
            0xF8};
}

// The bytes of a committed fixture (tests/media/fixtures), empty when absent.
inline bytes read_fixture(const std::string& name) {
    std::ifstream in(std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/" + name, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A media_info record that frees its strings when it goes.
struct probed_info {
    media_info info{};
    int result = 0;
    ~probed_info() { media_info_free(&info); }
};

class media_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        mgr_ = media_manager_alloc();
        ASSERT_NE(mgr_, nullptr);
        ASSERT_EQ(media_manager_register_all(mgr_), 1);
    }
    void TearDown() override { media_manager_free(mgr_); }

    std::string write(const std::string& name, const bytes& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    }
    std::string write(const std::string& name, const std::string& content) {
        return write(name, bytes(content.begin(), content.end()));
    }
    // A file of the given size that holds head and then zeros (sparse).
    std::string write_sized(const std::string& name, const bytes& head, uint64_t size) {
        std::string path = write(name, head);
        std::filesystem::resize_file(path, size);
        return path;
    }

    void probe(const std::string& path, probed_info& p, uint32_t ctype = 0) {
        p.info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
        p.info.ctype = ctype;
        p.result = media_info_get(mgr_, &p.info);
    }

    test_support::temp_dir tmp_{"media_test"};
    std::string dir_ = tmp_.str();
    media_manager* mgr_ = nullptr;
};
