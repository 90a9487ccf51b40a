// A content manager over a temporary directory: a running event loop, an
// interface manager fed like the scanner feeds it, and small media files
// built in code (MP3 with an optional ID3v1 tag, PNG headers).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dlna/contents/contents.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_picture.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/device/upnp_interface.h"
#include "peer/memory_peer.h"
#include "peer/netif_iphelper.h"
#include "peer/progress_peer.h"
#include "tests/support/temp_dir.h"

// An object's identifier as the answers write it.
inline std::string id_of(const contents* object) { return contents_id_of(object).text(); }

namespace contents_fixture {

// A media record filled in by a test, which frees its strings when it goes.
struct record {
    media_info info{};
    record(const std::string& path, uint32_t class_flags, uint32_t ctype) {
        info.alloc_tag = MEM_MEDIA_INFO;
        set(&info.path, path);
        info.class_flags = class_flags;
        info.ctype = ctype;
    }
    ~record() { media_info_free(&info); }
    record(const record&) = delete;
    record& operator=(const record&) = delete;
    record& set(char** field, const std::string& text) {
        EXPECT_EQ(media_info_set_str(&info, field, text.c_str()), MEDIA_OK);
        return *this;
    }
};

using bytes = std::vector<uint8_t>;

inline std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }

inline void put_be32(bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// 128 kbit/s MPEG-1 layer III at 44100 Hz, then zeros; with a title, an
// ID3v1 tag (artist, album, genre number) at the end.
inline std::string mp3(const std::string& title = "", const std::string& artist = "",
                       const std::string& album = "", uint8_t genre = 255, size_t padding = 400) {
    bytes b = {0xFF, 0xFB, 0x90, 0x00};
    b.insert(b.end(), padding, 0);
    if (!title.empty() || !artist.empty() || !album.empty()) {
        b.insert(b.end(), {'T', 'A', 'G'});
        for (const std::string* f : {&title, &artist, &album}) {
            bytes field(30, 0);
            std::copy(f->begin(), f->end(), field.begin());
            b.insert(b.end(), field.begin(), field.end());
        }
        b.insert(b.end(), {'1', '9', '9', '9'});
        bytes comment(30, 0);
        comment[29] = 7;  // track 7
        b.insert(b.end(), comment.begin(), comment.end());
        b.push_back(genre);
    }
    return std::string(b.begin(), b.end());
}

inline std::string png(uint32_t width, uint32_t height) {
    bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_be32(b, 13);
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    put_be32(b, width);
    put_be32(b, height);
    b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
    return std::string(b.begin(), b.end());
}

inline void put_le(bytes& b, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A mono 16-bit PCM WAVE file of the given rate, one second of silence.
inline std::string wav(uint32_t rate = 8000) {
    bytes b = {'R', 'I', 'F', 'F'};
    put_le(b, 36 + rate * 2, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(b, 16, 4);
    put_le(b, 1, 2);  // PCM
    put_le(b, 1, 2);  // channels
    put_le(b, rate, 4);
    put_le(b, rate * 2, 4);
    put_le(b, 2, 2);
    put_le(b, 16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put_le(b, rate * 2, 4);
    b.insert(b.end(), rate * 2, 0);
    return std::string(b.begin(), b.end());
}

class ContentsTest : public ::testing::Test {
protected:
    event_manager* loop = nullptr;
    upnp_if_manager* ifm = nullptr;
    contents_manager* m = nullptr;
    test_support::temp_dir tmp{"contents-test"};
    int server_stand_in = 0;

    void SetUp() override {
        loop = dlnaProgressAllocPeer();
        ASSERT_TRUE(loop);
        dlnaProgressStartPeer(loop);
        ifm = upnp_if_manager_alloc(loop, reinterpret_cast<upnp_server*>(&server_stand_in));
        ASSERT_TRUE(ifm);
        auto none = [](upnp_if_manager*, upnp_if*) { return 0; };
        auto none_a = [](upnp_if_manager*, upnp_if_address*) { return 0; };
        ifm->if_add = ifm->if_delete = ifm->if_up = ifm->if_down = none;
        ifm->address_up = ifm->address_down = none_a;
    }
    void TearDown() override {
        if (m) {
            progress_lock lock(loop);
            contents_manager_free(m);
        }
        dlnaProgressStopPeer(loop);
        upnp_if_manager_free(ifm);
        dlnaProgressFreePeer(loop);
    }

    // The object a request names, looked up under the loop's lock as the
    // HTTP server does, and then waited for as a GET of its file waits: a
    // picture made, or known not to be. Called without the loop's lock.
    contents* requested(const std::function<contents*()>& lookup) {
        std::atomic<bool> ready{false};
        contents* v = nullptr;
        {
            progress_lock lock(loop);
            v = lookup();
            auto done = [](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); };
            if (!v || contents_picture_wait(m, v, loop, done, &ready) != 1) return v;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(ready) << "the picture did not come";
        return v;
    }

    std::string config() const { return (tmp / "config").string(); }
    std::string upload() const { return (tmp / "Upload").string(); }

    // The manager over tmp/config, with tmp/Upload as its upload folder and
    // the given upload timeout, tag character set and link setting.
    void make(uint32_t upload_timeout = 0, const char* tag_charset = nullptr,
              uint32_t follow_outside_links = 0) {
        std::filesystem::create_directories(config());
        contents_settings s{};
        s.follow_outside_links = follow_outside_links;
        std::string up = upload();
        s.upload_dir = up.c_str();
        s.upload_timeout = upload_timeout;
        s.tag_charset = tag_charset;
        config_path_ = config();
        m = contents_manager_alloc_with(ifm, config_path_.c_str(), 2869, nullptr, &s);
        ASSERT_TRUE(m);
    }

    // Publishes a folder and rescans User Files, as the host's call does.
    int32_t publish(const std::string& path) {
        progress_lock lock(loop);
        EXPECT_EQ(contents_manager_publish(m, path.c_str()), 1);
        EXPECT_EQ(contents_manager_append_dir_to_usr(m), 1);
        return contents_tree_update(m, m->user_files, 1);
    }
    int32_t rescan() {
        progress_lock lock(loop);
        return contents_tree_update(m, m->user_files, 1);
    }

    // Adds an interface reported up, with one address; UPnP marked running.
    void add_interface(uint32_t index, const char* address, bool loopback = false) {
        netif_if r{index,
                   const_cast<char*>("eth"),
                   const_cast<char*>("test"),
                   NETIF_FLAG_UP | (loopback ? NETIF_FLAG_LOOPBACK : 0u),
                   {0, 1, 2, 3, 4, 5}};
        report(UPNP_NETIF_IF_ADD, &r);
        netif_address a{index, {}, 24};
        ASSERT_EQ(dlna_inet_aton(address, &a.address), 1);
        report(UPNP_NETIF_ADDRESS_ADD, &a);
        progress_lock lock(loop);
        upnp_if* i = upnp_if_lookup(ifm, index);
        ASSERT_TRUE(i);
        i->flags |= UPNP_IF_UPNP_RUNNING | UPNP_IF_UPNP_UP;
    }

    contents* child_titled(contents* container, const char* title) {
        return contents_child_lookup_title(container, title);
    }
    std::vector<std::string> child_titles(contents* container) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < contents_child_count(container); ++i)
            out.push_back(contents_child_at(container, i)->title);
        return out;
    }

private:
    std::string config_path_;  // the manager keeps a pointer to it
    void report(int kind, const void* record) {
        ASSERT_EQ(upnp_netif_callback(kind, ifm, record), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            {
                progress_lock lock(loop);
                if (ifm->pending.empty()) return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

}  // namespace contents_fixture
