// What televisions look for in a scanned library: sidecar subtitles as a res
// element and Samsung's caption element, album-art thumbnails of tracks and
// albums made in the background, and covers that do not decode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_picture.h"
#include "dlna/contents/contents_xml.h"
#include "dlna/media/jpeg_scale.h"
#include "dlna/xml/sxml.h"
#include "tests/contents/contents_fixture.h"
#include "tests/media/jpeg_fixture.h"

using namespace contents_fixture;
namespace fs = std::filesystem;

namespace {

constexpr const char* SRT = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

std::string file_text(const fs::path& p) {
    ::bytes b = read_bytes(p.string());
    return std::string(b.begin(), b.end());
}

class TvTest : public ContentsTest {
protected:
    void SetUp() override {
        ContentsTest::SetUp();
        make();
        add_interface(1, "192.0.2.10");
        fs::create_directories(tmp / "lib");
        fs::copy_file(fixture_path("avc_bl12.mp4"), tmp / "lib/film.mp4");
        tmp.write("lib/film.srt", SRT);
        fs::copy_file(fixture_path("avc_bl12.mp4"), tmp / "lib/clip.mp4");
        fs::create_directories(tmp / "lib/Embedded");
        fs::copy_file(fixture_path("apic.mp3"), tmp / "lib/Embedded/song.mp3");
        tmp.write("lib/Large/plain.mp3", mp3());
        ::bytes big = make_jpeg(640, 480);
        tmp.write("lib/Large/Cover.JPG", std::string(big.begin(), big.end()));
        tmp.write("lib/Broken/x.mp3", mp3());
        tmp.write("lib/Broken/folder.jpg", "\xFF\xD8\xFF\xE0 not really a picture");
        publish((tmp / "lib").string());
        progress_lock lock(loop);
        m->if_index = 1;
    }

    contents* item(const char* relative) {
        return contents_lookup_by_fullpath(m, (tmp / "lib" / relative).c_str());
    }

    // The object's DIDL-Lite element for a Filter, checked to be XML.
    std::string didl(contents* o, const char* filt) {
        uint32_t flags = CONTENTS_XML_HEADER;
        contents_xml_filter_check(filt, &flags);
        sbuf b;
        sbuf_init(&b);
        progress_lock lock(loop);
        EXPECT_EQ(contents_xml_didl_header(&b), 0);
        EXPECT_EQ(contents_xml_body(m, &b, o, flags), 1);
        EXPECT_EQ(contents_xml_didl_footer(&b), 0);
        std::string text = b.buf ? b.buf : "";
        sbuf_free_buffer(&b);
        sXML* doc = nullptr;
        EXPECT_EQ(sXML_ParseStr(text.c_str(), &doc), 0) << text;
        if (doc) sXML_Unlock(doc);
        return text;
    }

    // The variant a request path names, its picture made if it was not.
    contents* fetch(const std::string& name) {
        return requested([&] { return contents_lookup_by_name(m, name.c_str()); });
    }

    std::string url(const contents* o, uint32_t variant, const char* suffix) {
        return "http://192.0.2.10:2869/" + std::string(id_of(o)) + "-" + std::to_string(variant) + "." +
               suffix;
    }
};

TEST_F(TvTest, subtitles_as_res_and_caption_element) {
    contents *film, *clip;
    {
        progress_lock lock(loop);
        film = item("film.mp4");
        clip = item("clip.mp4");
        ASSERT_TRUE(film && clip);
    }
    const std::string sub = url(film, CONTENTS_VARIANT_SUBTITLE, "srt");
    const std::string res = "<res protocolInfo=\"http-get:*:text/srt:*\">" + sub + "</res>";
    const std::string caption = "<sec:CaptionInfoEx xmlns:sec=\"http://www.sec.co.kr/\" sec:type=\"srt\">" +
                                sub + "</sec:CaptionInfoEx>";
    struct {
        const char* filter;
        bool res, caption;
    } cases[] = {
        {"*", true, true},
        {"res", true, false},
        {"sec:CaptionInfoEx", false, true},
        {"dc:date", false, false},
    };
    for (const auto& c : cases) {
        std::string text = didl(film, c.filter);
        EXPECT_EQ(text.find(res) != std::string::npos, c.res) << c.filter << text;
        EXPECT_EQ(text.find(caption) != std::string::npos, c.caption) << c.filter << text;
        std::string plain = didl(clip, c.filter);
        EXPECT_EQ(plain.find("text/srt"), std::string::npos) << plain;
        EXPECT_EQ(plain.find("CaptionInfo"), std::string::npos) << plain;
    }

    // Its URL names the user's file, served as it is.
    contents* s = fetch("/" + std::string(id_of(film)) + "-5.srt");
    ASSERT_TRUE(s && s != film);
    EXPECT_EQ(s->fullpath, (tmp / "lib/film.srt").string());
    EXPECT_STREQ(contents_mime_text(s), "text/srt");
    EXPECT_EQ(contents_is_transcoded(s), 0);  // byte ranges stay allowed
    {
        // Not an object of the directory: Browse does not find it.
        progress_lock lock(loop);
        EXPECT_EQ(contents_lookup_by_id(m, (std::string(id_of(film)) + "-5").c_str()), nullptr);
    }

    // The video goes; the subtitle file is the user's and stays.
    fs::remove(tmp / "lib/film.mp4");
    rescan();
    {
        progress_lock lock(loop);
        EXPECT_EQ(item("film.mp4"), nullptr);
    }
    EXPECT_EQ(file_text(tmp / "lib/film.srt"), SRT);
}

TEST_F(TvTest, album_art_thumbnails_of_tracks_and_albums) {
    struct {
        const char* track;
        bool decodes;
        int width, height;  // of the thumbnail; 0: no larger than the cover
    } cases[] = {
        {"Embedded/song.mp3", true, 0, 0},  // the APIC frame's picture
        {"Large/plain.mp3", true, 160, 120},
        {"Broken/x.mp3", false, 0, 0},
    };
    for (const auto& c : cases) {
        contents *track, *album = nullptr;
        {
            progress_lock lock(loop);
            track = item(c.track);
            ASSERT_TRUE(track) << c.track;
            album = child_titled(m->music_album, track->album);
            ASSERT_TRUE(album) << c.track;
        }
        const std::string art = url(track, CONTENTS_VARIANT_ART, "jpeg");
        const std::string element =
            "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" "
            "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">" +
            art + "</upnp:albumArtURI>";
        EXPECT_EQ(didl(track, "dc:title").find("albumArtURI"), std::string::npos) << c.track;
        // Named until it is known not to decode: the first Browse queues it.
        EXPECT_NE(didl(track, "*").find(element), std::string::npos) << c.track;
        if (c.decodes) {
            EXPECT_NE(didl(track, "upnp:albumArtURI").find(element), std::string::npos) << c.track;
            EXPECT_NE(didl(album, "").find(element), std::string::npos) << c.track;
        }

        contents* v = fetch("/" + std::string(id_of(track)) + "-4.jpeg");
        ASSERT_TRUE(v && v != track) << c.track;
        ASSERT_TRUE(v->fullpath);
        if (!c.decodes) {
            // No file to serve (404), and no element that points at none.
            EXPECT_FALSE(fs::exists(v->fullpath)) << c.track;
            EXPECT_EQ(didl(track, "*").find("albumArtURI"), std::string::npos) << c.track;
            EXPECT_EQ(didl(album, "").find("albumArtURI"), std::string::npos) << c.track;
            continue;
        }
        decoded_jpeg d = decode_jpeg(read_bytes(v->fullpath));
        ASSERT_TRUE(d.ok) << c.track;
        EXPECT_LE(d.width, static_cast<int>(JPEG_TN_BOX));
        EXPECT_LE(d.height, static_cast<int>(JPEG_TN_BOX));
        EXPECT_EQ(static_cast<uint32_t>(d.width), v->width);
        EXPECT_EQ(static_cast<uint32_t>(d.height), v->height);
        EXPECT_EQ(dlna_uint64_value(v->size), fs::file_size(v->fullpath));
        if (c.width) {
            EXPECT_EQ(d.width, c.width) << c.track;
            EXPECT_EQ(d.height, c.height) << c.track;
        }
    }
    // The thumbnails go with their tracks.
    std::string made;
    {
        progress_lock lock(loop);
        made = contents_variant_get(item("Large/plain.mp3"), CONTENTS_VARIANT_ART)->fullpath;
    }
    ASSERT_TRUE(fs::exists(made));
    fs::remove_all(tmp / "lib/Large");
    rescan();
    EXPECT_FALSE(fs::exists(made));
}

// A Browse that names a thumbnail has it made on the picture thread, without
// a request; nothing half-written is left beside it.
TEST_F(TvTest, thumbnails_are_made_in_the_background) {
    contents* track;
    contents* art;
    {
        progress_lock lock(loop);
        track = item("Large/plain.mp3");
        ASSERT_TRUE(track);
        art = contents_variant_get(track, CONTENTS_VARIANT_ART);
        ASSERT_TRUE(art);
        EXPECT_EQ(art->picture_state, CONTENTS_PICTURE_NONE);
    }
    didl(track, "*");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint8_t state = CONTENTS_PICTURE_QUEUED;
    // The picture thread applies its result under the tree's lock.
    while (state == CONTENTS_PICTURE_QUEUED && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        contents_read hold(*m->tree_lock);
        state = art->picture_state;
    }
    ASSERT_EQ(state, CONTENTS_PICTURE_MADE);
    std::string path;
    {
        contents_read hold(*m->tree_lock);
        path = art->fullpath;
        EXPECT_EQ(art->width, 160u);
    }
    EXPECT_TRUE(decode_jpeg(read_bytes(path)).ok);
    for (const auto& e : fs::directory_iterator(config()))
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

}  // namespace

namespace {

// A reader that holds the tree long (a Search on a worker) holds up a
// picture's result, never the loop: the loop runs its events while the
// picture waits to be applied, and it lands once the reader lets go.
// A photo of the library, new to it, and one of its variants.
class PhotoTest : public TvTest {
protected:
    void SetUp() override {
        TvTest::SetUp();
        ::bytes photo = make_jpeg(800, 600);
        tmp.write("lib/New/p.jpg", std::string(photo.begin(), photo.end()));
        rescan();
    }
    contents* variant(uint32_t number) {
        progress_lock lock(loop);
        p = item("New/p.jpg");
        contents* v = p ? contents_variant_get(p, number) : nullptr;
        EXPECT_TRUE(v && v->fullpath);
        return v;
    }
    static bool until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    }
    contents* p = nullptr;
};

TEST_F(PhotoTest, a_picture_waits_for_readers_off_the_loop) {
    contents* v = variant(3);
    ASSERT_TRUE(v);
    m->tree_lock->lock_shared();
    contents_picture_ask(m, p, v);
    // Made and in place: what is left is to apply it.
    EXPECT_TRUE(until([&] { return fs::exists(v->fullpath); }));
    struct probe {
        event_slot slot{};
        std::atomic<bool> ran{false};
    } loop_probe;
    // Posted from a thread that holds no tree lock.
    std::thread([&] {
        loop_probe.slot.arm_event(
            loop,
            [](void* arg) {
                auto* q = static_cast<probe*>(arg);
                q->slot.fired();
                q->ran = true;
            },
            &loop_probe);
    }).join();
    EXPECT_TRUE(until([&] { return loop_probe.ran.load(); })) << "the loop waited for the tree";
    EXPECT_EQ(contents_picture_state(v), CONTENTS_PICTURE_QUEUED);
    m->tree_lock->unlock_shared();
    EXPECT_TRUE(until([&] { return contents_picture_state(v) == CONTENTS_PICTURE_MADE; }));
}

// A request waits on the loop of its connection, which need not be the
// manager's: it is woken there.
TEST_F(PhotoTest, a_waiting_request_is_woken_on_its_own_loop) {
    contents* v = variant(1);
    ASSERT_TRUE(v);
    event_manager* other = dlnaProgressAllocPeer();
    ASSERT_TRUE(other);
    dlnaProgressStartPeer(other);
    std::atomic<pid_t> woken_on{0};
    {
        // Held shared, the tree keeps the picture from being applied before
        // the request waits.
        contents_read hold(*m->tree_lock);
        contents_picture_ask(m, p, v);
        auto ready = [](void* arg) { static_cast<std::atomic<pid_t>*>(arg)->store(gettid()); };
        ASSERT_EQ(contents_picture_wait(m, v, other, ready, &woken_on), 1);
    }
    until([&] { return woken_on != 0; });
    EXPECT_EQ(woken_on.load(), other->thread->id.load());
    EXPECT_EQ(contents_picture_state(v), CONTENTS_PICTURE_MADE);
    dlnaProgressStopPeer(other);
    dlnaProgressFreePeer(other);
}

// Requests that overtake the picture thread, items deleted while their
// pictures wait, and a manager freed with jobs still queued: every picture
// asked for is whole, and nothing is left of deleted ones.
TEST_F(TvTest, requests_and_deletions_overtake_the_picture_thread) {
    constexpr int PHOTOS = 12;
    ::bytes photo = make_jpeg(800, 600);
    for (int i = 0; i < PHOTOS; ++i) {
        tmp.write("lib/Many/p" + std::to_string(i) + ".jpg", std::string(photo.begin(), photo.end()));
        tmp.write("lib/Gone/p" + std::to_string(i) + ".jpg", std::string(photo.begin(), photo.end()));
    }
    rescan();
    std::vector<std::string> names;
    std::vector<std::string> gone;
    for (int i = 0; i < PHOTOS; ++i) {
        contents *p, *q;
        {
            progress_lock lock(loop);
            p = item(("Many/p" + std::to_string(i) + ".jpg").c_str());
            q = item(("Gone/p" + std::to_string(i) + ".jpg").c_str());
            ASSERT_TRUE(p && q);
        }
        didl(p, "*");
        didl(q, "*");
        names.push_back("/" + std::string(id_of(p)) + "-3.jpeg");
        progress_lock lock(loop);
        gone.push_back(contents_variant_get(q, 3)->fullpath);
    }
    fs::remove_all(tmp / "lib/Gone");
    rescan();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        std::string path;
        contents* v = fetch(*it);
        {
            progress_lock lock(loop);
            ASSERT_TRUE(v && v->fullpath) << *it;
            EXPECT_EQ(v->picture_state, CONTENTS_PICTURE_MADE) << *it;
            path = v->fullpath;
        }
        decoded_jpeg d = decode_jpeg(read_bytes(path));
        EXPECT_TRUE(d.ok && d.width == 160 && d.height == 120) << *it;
    }
    for (const std::string& g : gone) {
        // A picture of a deleted item that the thread was making as it went
        // is dropped when its result comes back; give it that long.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs::exists(g) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(fs::exists(g)) << g;
    }
    // More queued as the manager goes (TearDown).
    progress_lock lock(loop);
    for (int i = 0; i < PHOTOS; ++i)
        contents_picture_want(m, item(("Many/p" + std::to_string(i) + ".jpg").c_str()),
                              contents_variant_get(item(("Many/p" + std::to_string(i) + ".jpg").c_str()), 1));
}

}  // namespace

namespace {

// A rescan sees subtitles and covers that came, went or changed beside
// files that did not change themselves.
TEST_F(TvTest, a_rescan_follows_sidecars_and_covers) {
    tmp.write("lib/clip.SRT", SRT);
    fs::remove(tmp / "lib/film.srt");
    ::bytes good = make_jpeg(320, 320);
    tmp.write("lib/Broken/cover.jpg", std::string(good.begin(), good.end()));
    rescan();
    contents* track = nullptr;
    {
        progress_lock lock(loop);
        track = item("Broken/x.mp3");
        ASSERT_TRUE(track);
    }
    contents* v = fetch("/" + id_of(track) + "-4.jpeg");
    progress_lock lock(loop);
    contents* clip = item("clip.mp4");
    contents* film = item("film.mp4");
    ASSERT_TRUE(clip && film && track);
    contents* sub = contents_variant_get(clip, CONTENTS_VARIANT_SUBTITLE);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->fullpath, (tmp / "lib/clip.SRT").string());
    EXPECT_EQ(contents_variant_get(film, CONTENTS_VARIANT_SUBTITLE), nullptr);
    contents* art = contents_variant_get(track, CONTENTS_VARIANT_ART);
    ASSERT_TRUE(art && art->art_source);
    EXPECT_EQ(std::string(art->art_source), (tmp / "lib/Broken/cover.jpg").string());
    ASSERT_EQ(v, art);
    decoded_jpeg d = decode_jpeg(read_bytes(v->fullpath));
    EXPECT_TRUE(d.ok && d.width == 160 && d.height == 160);
}

}  // namespace
