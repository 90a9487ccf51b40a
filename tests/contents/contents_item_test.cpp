// Items made from records filled in the test: metadata fallbacks, duration
// texts, URLs per interface, JPEG variants, the live item and the time-seek
// computations.
#include "dlna/contents/contents_item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/contents/contents_fixture.h"
#include "tests/media/jpeg_fixture.h"

using namespace contents_fixture;

namespace {

// A seek request in whole seconds, its other fields zero. An end of 0 asks for everything up to
// the last byte, as the cases of time_seek expect.
contents_seek_request seek(int32_t start, int32_t end) {
    contents_seek_request r{};
    r.start.sec = start;
    r.end.sec = end;
    return r;
}

// Joins the two 32-bit halves. The cast comes before the shift, as a 32-bit value cannot be
// shifted by 32: {2, 0} gives 2 * 4294967296 = 8589934592.
uint64_t u64(const dlna_uint64& v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }

}  // namespace

// With one of artist and composer missing, the other stands in for it; with both, the composer
// becomes the creator and the artist stays the artist; with neither, both texts read "Unknown".
// The items come from records alone: the test writes no file below /media/f.
TEST_F(ContentsTest, audio_fallbacks_and_duration_text) {
    make();
    progress_lock lock(loop);
    contents* folder = contents_container_add(m, m->user_files, "f", "/media/f");
    struct {
        const char* artist;
        const char* composer;
        const char* want_artist;
        const char* want_creator;
    } cases[] = {
        {"A", nullptr, "A", "A"},
        {nullptr, "C", "C", "C"},
        {"A", "C", "A", "C"},
        {nullptr, nullptr, "Unknown", "Unknown"},
    };
    int n = 0;
    for (const auto& c : cases) {
        record r("/media/f/s" + std::to_string(n++) + ".mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
        if (c.artist) r.set(&r.info.artist, c.artist);
        if (c.composer) r.set(&r.info.composer, c.composer);
        // 3725.5 seconds is 1 * 3600 + 2 * 60 + 5.5, so the text is 1:02:05.500 with three
        // decimals, while duration_sec drops the half second.
        r.info.duration = 3725.5;
        r.info.track = 4;
        r.set(&r.info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
        contents* item = contents_alloc(m, folder, &r.info);
        ASSERT_TRUE(item);
        EXPECT_STREQ(item->artist, c.want_artist);
        EXPECT_STREQ(item->creator, c.want_creator);
        EXPECT_EQ(item->duration_sec, 3725u);
        EXPECT_STREQ(item->duration_text, "1:02:05.500");
        EXPECT_STREQ(item->track_text, "4");
        EXPECT_STREQ(item->album, "Unknown");
        // The MIME type is the third colon-separated field of the record's protocolInfo.
        EXPECT_STREQ(contents_mime_text(item), "audio/mpeg");
        // The look-up by field number has to give the text after the fallbacks, not the record's
        // own artist, which is null in two of the cases.
        EXPECT_STREQ(contents_get_field_str(item, CONTENTS_FIELD_ARTIST), c.want_artist);
    }
}

// The interface a request came in on decides between a file and an HTTP URL. The HTTP one is made
// of that interface's address, the port 2869 that make() passes to the manager, the item's
// identifier and the extension.
TEST_F(ContentsTest, urls_follow_the_interface) {
    make();
    // Takes the loop's lock itself and polls until the pending reports are worked off, so both
    // interfaces are added before the test takes the lock.
    add_interface(1, "192.0.2.10");
    add_interface(2, "127.0.0.1", true);
    progress_lock lock(loop);
    contents* folder = contents_container_add(m, m->user_files, "f", "/media/f");
    record r("/media/f/s.mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
    contents* item = contents_alloc(m, folder, &r.info);
    ASSERT_TRUE(item);
    std::string id = id_of(item);
    EXPECT_STREQ(contents_set_uri(m, item, m->if_index, 0), "file:///media/f/s.mp3");  // no request interface
    EXPECT_EQ(contents_set_uri(m, item, 1, 0), "http://192.0.2.10:2869/" + id + ".mp3");
    // One interface's URL is not kept for the next: the tree names none.
    EXPECT_STREQ(contents_set_uri(m, item, m->if_index, 0), "file:///media/f/s.mp3");
    // Interface 2 is a loopback one: it gets the file URL unless the caller forces HTTP, as the
    // next line does.
    EXPECT_STREQ(contents_set_uri(m, item, 2, 0), "file:///media/f/s.mp3");
    EXPECT_EQ(contents_set_uri(m, item, 2, CONTENTS_URI_FORCE_HTTP), "http://127.0.0.1:2869/" + id + ".mp3");
    // No interface has index 9; an unknown index falls back to the file URL instead of failing.
    EXPECT_STREQ(contents_set_uri(m, item, 9, 0), "file:///media/f/s.mp3");
}

// A photo's reduced copies: one per box the photo does not fit into, never
// larger than the photo, each with the DLNA profile of its own size; a
// photo within 160 x 160 is its own thumbnail.
TEST_F(ContentsTest, jpeg_variants) {
    make();
    progress_lock lock(loop);
    contents* folder = contents_container_add(m, m->user_files, "f", "/media/f");
    // One expected reduced copy. The number belongs to the box, not to the place in the list: 1 is
    // 640 x 480, 2 is 1024 x 768 and 3 is 160 x 160, so a photo that needs no copy 2 goes from 1
    // straight to 3.
    struct copy {
        uint32_t no, width, height;
        const char* profile;
    };
    // Sides keep their ratio and are rounded to the nearest pixel: 3000 x 20 in the 640 box is 20
    // * 640 / 3000 = 4.27, so 4 high, and in the 1024 box 6.83, so 7. An upright 480 x 640 is
    // bound by the height of 480 and becomes 360 x 480. A photo exactly as large as a box fits it
    // and gets no copy for it.
    struct {
        uint32_t width, height;
        std::vector<copy> copies;
    } cases[] = {
        {4000, 3000, {{1, 640, 480, "JPEG_SM"}, {2, 1024, 768, "JPEG_MED"}, {3, 160, 120, "JPEG_TN"}}},
        {1024, 768, {{1, 640, 480, "JPEG_SM"}, {3, 160, 120, "JPEG_TN"}}},
        {800, 600, {{1, 640, 480, "JPEG_SM"}, {3, 160, 120, "JPEG_TN"}}},
        {480, 640, {{1, 360, 480, "JPEG_SM"}, {3, 120, 160, "JPEG_TN"}}},
        {400, 400, {{3, 160, 160, "JPEG_TN"}}},
        {640, 480, {{3, 160, 120, "JPEG_TN"}}},
        {3000, 20, {{1, 640, 4, "JPEG_SM"}, {2, 1024, 7, "JPEG_MED"}, {3, 160, 1, "JPEG_TN"}}},
        {160, 160, {}},
        {64, 48, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        record r("/media/f/p" + std::to_string(n++) + ".jpg", MEDIA_CLASS_IMAGE, CTYPE_JPEG);
        r.info.image_width = c.width;
        r.info.image_height = c.height;
        contents* item = contents_alloc(m, folder, &r.info);
        ASSERT_TRUE(item);
        EXPECT_STREQ(item->upnp_class, "object.item.imageItem");
        // The chain is walked in step with the expected copies, so their order counts too.
        contents* v = item->variants;
        for (const copy& w : c.copies) {
            ASSERT_TRUE(v);
            EXPECT_EQ(v->variant_no, w.no);
            EXPECT_EQ(v->width, w.width);
            EXPECT_EQ(v->height, w.height);
            EXPECT_EQ(std::string(contents_pinfo_text(v)),
                      std::string("http-get:*:image/jpeg:DLNA.ORG_PN=") + w.profile +
                          ";DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00D00000000000000000000000000000");
            // A copy is addressed by its photo's identifier with "-" and its number behind; the
            // look-ups further down are built on this form.
            EXPECT_EQ(std::string(id_of(v)), std::string(id_of(item)) + "-" + std::to_string(w.no));
            EXPECT_TRUE(contents_is_transcoded(v));
            v = v->next_variant;
        }
        // The chain must end here, or the photo has a copy too many.
        EXPECT_FALSE(v);
        // Both sides have to fit: 3000 x 20 is low enough but too wide, so its cover is copy 3 and
        // not the photo itself.
        bool small = c.width <= 160 && c.height <= 160;
        EXPECT_EQ(contents_art_of(item), small ? item : contents_variant_get(item, 3));
    }
    // Large enough to have copy 2, which is asked for below.
    record r("/media/f/big.jpg", MEDIA_CLASS_IMAGE, CTYPE_JPEG);
    r.info.image_width = 4000;
    r.info.image_height = 3000;
    contents* item = contents_alloc(m, folder, &r.info);
    ASSERT_TRUE(item);
    // Asking for a variant prepares its file name under the configuration
    // directory (no picture is written).
    std::string id = std::string(id_of(item)) + "-2";
    contents* second = contents_lookup_by_id(m, id.c_str());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->variant_no, 2u);
    EXPECT_EQ(std::string(second->fullpath), config() + "/.dms." + id + ".jpeg");
    // The name in a URL path, a slash and the identifier with its extension, leads to the same
    // object as the identifier.
    EXPECT_EQ(contents_lookup_by_name(m, ("/" + id + ".jpeg").c_str()), second);
}

// A variant's picture is made when it is first asked for, in the size its
// DIDL-Lite announces; one that cannot be made is left without a file.
TEST_F(ContentsTest, jpeg_variant_pictures_are_made_when_asked_for) {
    make();
    std::string photo = tmp.write("photos/big.jpg", as_string(make_jpeg(800, 600))).string();
    // The start marker of a JPEG with no picture behind it. The space also ends the escape \xd8,
    // which would take in any hex digit that followed.
    std::string broken = tmp.write("photos/broken.jpg", "\xff\xd8 not really").string();
    record good(photo, MEDIA_CLASS_IMAGE, CTYPE_JPEG), bad(broken, MEDIA_CLASS_IMAGE, CTYPE_JPEG);
    // Copies are planned from the sizes in the record, not from the file, so the broken photo gets
    // its copy 3 as well and fails only when the picture is made.
    good.info.image_width = bad.info.image_width = 800;
    good.info.image_height = bad.info.image_height = 600;
    contents *item = nullptr, *lie = nullptr;
    {
        // Held for this block only: requested() takes the lock itself, and waits for the picture
        // without it.
        progress_lock lock(loop);
        contents* folder = contents_container_add(m, m->user_files, "photos", (tmp / "photos").c_str());
        item = contents_alloc(m, folder, &good.info);
        lie = contents_alloc(m, folder, &bad.info);
    }
    ASSERT_TRUE(item && lie);
    contents* thumb = requested([&] { return contents_lookup_by_id(m, (id_of(item) + "-3").c_str()); });
    contents* none = requested([&] { return contents_lookup_by_id(m, (id_of(lie) + "-3").c_str()); });
    progress_lock lock(loop);
    ASSERT_TRUE(thumb && thumb->fullpath);
    // The decoded picture must have the announced size, 160 x 120 for a photo of 800 x 600.
    decoded_jpeg d = decode_jpeg(read_bytes(thumb->fullpath));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, static_cast<int>(thumb->width));
    EXPECT_EQ(d.height, static_cast<int>(thumb->height));
    EXPECT_EQ(u64(thumb->size), std::filesystem::file_size(thumb->fullpath));
    ASSERT_TRUE(none && none->fullpath);
    // The failed copy still has its file name, but no file was left under it and its size stays 0.
    EXPECT_FALSE(std::filesystem::exists(none->fullpath));
    EXPECT_EQ(u64(none->size), 0u);
}

TEST_F(ContentsTest, live_item) {
    make();
    progress_lock lock(loop);
    contents* live = contents_live_add(m);
    ASSERT_TRUE(live);
    EXPECT_STREQ(live->title, "screen");
    EXPECT_STREQ(live->creator, "TV Channel");
    EXPECT_STREQ(live->artist, "TV Channel");
    EXPECT_STREQ(live->album, "Unknown");
    EXPECT_STREQ(live->genre, "Other");
    // The item itself hangs in no container. The live folder's one child is another object that
    // leads to it through target.
    EXPECT_EQ(live->parent, nullptr);
    EXPECT_EQ(live->duration_text, nullptr);
    EXPECT_EQ(contents_http_hooks().kind(live), HTTP_CONTENT_VIDEO | HTTP_CONTENT_LIVE);
    EXPECT_EQ(contents_child_count(m->video_live), 1u);
    EXPECT_EQ(contents_child_at(m->video_live, 0)->target, live);
    std::string url = std::string(contents_set_uri(m, live, 0, 0));
    EXPECT_EQ(url, "file:///mnt/vendor/tmp/live/screen.ts");
    EXPECT_EQ(contents_lookup_by_name(m, (std::string("/") + id_of(live) + ".ts").c_str()), live);
    // A second start of the service finds the item it made before.
    EXPECT_EQ(contents_live_add(m), live);
    // Nor does the second call add another child to the folder.
    EXPECT_EQ(contents_child_count(m->video_live), 1u);
}

TEST_F(ContentsTest, time_seek) {
    make();
    progress_lock lock(loop);
    contents* folder = contents_container_add(m, m->user_files, "f", "/media/f");
    record a("/media/f/a.wav", MEDIA_CLASS_AUDIO, CTYPE_WAV);
    a.set(&a.info.pinfo, "http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10");
    a.info.duration = 100;
    a.info.size = dlna_uint64{0, 100000};
    contents* audio = contents_alloc(m, folder, &a.info);
    ASSERT_TRUE(audio);
    // 100000 bytes over 100 seconds make 1000 bytes a second, and times are moved to even seconds:
    // 3 to 7 becomes 2 to 8, bytes 2000 to 8000. An end at or past the duration gives the last
    // byte, 99999. A start of 101 lies past the duration and is refused.
    struct {
        int32_t start, end;
        int32_t result;
        uint64_t first, last;
    } audio_cases[] = {
        {3, 7, 0, 2000, 8000},     // odd start down, odd end up
        {0, 0, 0, 0, 99999},       // to the end: the last byte
        {4, 100, 0, 4000, 99999},  // end at the duration
        {10, 500, 0, 10000, 99999}, {101, 0, 1, 0, 0},
    };
    for (const auto& c : audio_cases) {
        contents_seek_request r = seek(c.start, c.end);
        ASSERT_EQ(audio->seek(audio, &r), c.result) << c.start;
        // A refused request has no byte range to compare.
        if (c.result) continue;
        EXPECT_EQ(u64(r.start_byte), c.first) << c.start;
        EXPECT_EQ(u64(r.end_byte), c.last) << c.start;
        EXPECT_EQ(r.total.sec, 100);
        EXPECT_EQ(u64(r.total_bytes), 100000u);
    }
    // No duration: nothing to map times with.
    record z("/media/f/z.wav", MEDIA_CLASS_AUDIO, CTYPE_WAV);
    z.set(&z.info.pinfo, "http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10");
    z.info.size = dlna_uint64{0, 1000};
    contents* zero = contents_alloc(m, folder, &z.info);
    ASSERT_TRUE(zero);
    // The answer is written into the request, so each later call starts from a fresh one.
    contents_seek_request r = seek(0, 0);
    EXPECT_EQ(zero->seek(zero, &r), CONTENTS_SEEK_UNSUPPORTED);
    // Byte seek only, or no OP at all: time seek is not offered.
    for (const char* pinfo :
         {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", "http-get:*:audio/mpeg:*"}) {
        record o("/media/f/o.mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
        o.set(&o.info.pinfo, pinfo);
        o.info.duration = 100;
        contents* item = contents_alloc(m, folder, &o.info);
        ASSERT_TRUE(item);
        r = seek(1, 2);
        EXPECT_EQ(item->seek(item, &r), CONTENTS_SEEK_UNSUPPORTED) << pinfo;
        // Both rounds use the same path; the first item goes before the second is made.
        contents_free(item);
    }

    record v("/media/f/v.mpg", MEDIA_CLASS_VIDEO, CTYPE_MPEG2);
    v.set(&v.info.pinfo, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=11");
    v.info.duration = 7200;
    v.info.size = dlna_uint64{2, 0};  // 8 GiB
    contents* video = contents_alloc(m, folder, &v.info);
    ASSERT_TRUE(video);
    // The video is mapped at a fixed 1235000 bytes a second, not at its average of about 1193046.
    // The products need 64 bits: 3600 * 1235000 = 4446000000 is above the 32-bit limit. An end of
    // 7200 would be byte 8892000000, past the 8589934592 of the file, and is held to the last one.
    struct {
        int32_t start, end;
        uint64_t first, last;
    } video_cases[] = {
        {10, 20, 10ull * 1235000, 20ull * 1235000},
        {3600, 0, 3600ull * 1235000, (8ull << 30) - 1},     // to the end: the last byte
        {7000, 7200, 7000ull * 1235000, (8ull << 30) - 1},  // beyond the file: its last byte
    };
    for (const auto& c : video_cases) {
        r = seek(c.start, c.end);
        ASSERT_EQ(video->seek(video, &r), CONTENTS_SEEK_OK);
        EXPECT_EQ(u64(r.start_byte), c.first) << c.start;
        EXPECT_EQ(u64(r.end_byte), c.last) << c.start;
    }
    // One second past the duration. A start is measured against the duration, not against the
    // file's size.
    r = seek(7201, 0);
    EXPECT_EQ(video->seek(video, &r), CONTENTS_SEEK_BEYOND);
}

// The DLNA.ORG_FLAGS field of a protocolInfo text, or "" when absent.
static std::string flags_field(const std::string& pinfo) {
    size_t at = pinfo.find("DLNA.ORG_FLAGS=");
    if (at == std::string::npos) return "";
    // The length of "DLNA.ORG_FLAGS=". The value runs to the next semicolon, or to the end of the
    // text when the field is the last.
    at += 15;
    return pinfo.substr(
        at, pinfo.find(';', at) == std::string::npos ? std::string::npos : pinfo.find(';', at) - at);
}

TEST(ContentsPinfoFlags, FlagValuesReadBack) {
    const uint32_t v15 = DLNA_FLAG_DLNA_V15 | DLNA_FLAG_BACKGROUND;
    // Flags are added when the fourth field names a profile or an operation, and the kind picks
    // the transfer mode: streaming for audio and video (01500000), interactive for images
    // (00D00000). A fourth field of "*" stays as it is, and flags already there are neither
    // replaced nor doubled.
    struct {
        uint32_t kind;
        const char* pinfo;
        const char* want_flags;  // "" when the text stays as it is
        uint32_t want_bits;
    } cases[] = {
        {CONTENTS_KIND_AUDIO, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "01500000", v15 | DLNA_FLAG_STREAMING},
        {CONTENTS_KIND_VIDEO, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=11", "01500000",
         v15 | DLNA_FLAG_STREAMING},
        {CONTENTS_KIND_VIDEO, "http-get:*:video/x-matroska:DLNA.ORG_OP=01", "01500000",
         v15 | DLNA_FLAG_STREAMING},
        {CONTENTS_KIND_IMAGE, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM", "00D00000",
         v15 | DLNA_FLAG_INTERACTIVE},
        {CONTENTS_KIND_AUDIO, "http-get:*:audio/mpeg:*", "", 0},
        {CONTENTS_KIND_IMAGE, "http-get:*:image/gif:*", "", 0},
        // A DLNA.ORG_PN text elsewhere than in the fourth field names no profile.
        {CONTENTS_KIND_AUDIO, "http-get:DLNA.ORG_PN=X:audio/mpeg:*", "", 0},
        {CONTENTS_KIND_AUDIO,
         "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_FLAGS=8D100000000000000000000000000000", "8D100000",
         0x8D100000},
    };
    for (const auto& c : cases) {
        std::string got = contents_pinfo_with_flags(c.pinfo, c.kind);
        std::string flags = flags_field(got);
        if (!*c.want_flags) {
            EXPECT_EQ(got, c.pinfo);
            continue;
        }
        // Eight hex digits of flags and 24 reserved zeros.
        ASSERT_EQ(flags.size(), 32u) << got;
        EXPECT_EQ(flags.substr(0, 8), c.want_flags) << got;
        EXPECT_EQ(flags.substr(8), std::string(24, '0')) << got;
        EXPECT_EQ(static_cast<uint32_t>(std::stoul(flags.substr(0, 8), nullptr, 16)), c.want_bits) << got;
        // The given text must be the beginning of the result, so flags can only have been added
        // behind it.
        EXPECT_EQ(got.rfind(c.pinfo, 0), 0u) << "the rest of the text is kept: " << got;
        // First and last occurrence are the same: the field is there once.
        EXPECT_EQ(got.find("DLNA.ORG_FLAGS="), got.rfind("DLNA.ORG_FLAGS=")) << got;
    }
}

// The flags must be in the text an item carries, and the HTTP hook must give the same text, so
// that a file's response agrees with its description.
TEST_F(ContentsTest, items_carry_their_flags) {
    make();
    progress_lock lock(loop);
    contents* folder = contents_container_add(m, m->user_files, "f", "/media/f");
    http_content_hooks hooks = contents_http_hooks();
    struct {
        uint32_t class_flags;
        uint32_t ctype;
        const char* path;
        const char* pinfo;  // null: the class's own
        const char* want;
    } cases[] = {
        {MEDIA_CLASS_AUDIO, CTYPE_MP3, "/media/f/a.mp3", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3",
         "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
        {MEDIA_CLASS_VIDEO, CTYPE_MPEG2, "/media/f/v.mpg", "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL",
         "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
        {MEDIA_CLASS_IMAGE, CTYPE_PNG, "/media/f/i.png", nullptr,
         "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
         "00D00000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        record r(c.path, c.class_flags, c.ctype);
        // Without one, as for the PNG, contents_alloc supplies the profile, OP and CI fields as
        // well as the flags.
        if (c.pinfo) r.set(&r.info.pinfo, c.pinfo);
        contents* item = contents_alloc(m, folder, &r.info);
        ASSERT_TRUE(item) << c.path;
        EXPECT_STREQ(contents_pinfo_text(item), c.want);
        EXPECT_STREQ(hooks.protocol_info(item), c.want);
    }
}

// An album shows what its tracks share: the album artist a tag names, else
// the one artist of its tracks, else "Various Artists"; their genre when
// they share it, else none.
TEST_F(ContentsTest, albums_carry_what_their_tracks_share) {
    make();
    progress_lock lock(loop);
    contents* folder = contents_container_add(m, m->user_files, "f", "/media/f");
    // Only the middle track of "Tagged" names an album artist: it must win over the three
    // differing artists and outlast the track added after it.
    struct track {
        const char* album;
        const char* artist;
        const char* album_artist;  // "" for none
        const char* genre;
    } tracks[] = {
        {"Solo", "Ann", "", "Rock"},  {"Solo", "Ann", "", "Rock"},    {"Mix", "Ann", "", "Rock"},
        {"Mix", "Bob", "", "Pop"},    {"Tagged", "Ann", "", "Jazz"},  {"Tagged", "Bob", "The Band", "Jazz"},
        {"Tagged", "Cy", "", "Jazz"}, {"Single", "Dee", "", "Blues"},
    };
    std::vector<contents*> items;
    int n = 0;
    for (const track& t : tracks) {
        record r("/media/f/t" + std::to_string(n++) + ".mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
        r.set(&r.info.album, t.album).set(&r.info.artist, t.artist).set(&r.info.genre, t.genre);
        // Left null for "", so that the track has no album artist rather than an empty one.
        if (t.album_artist[0]) r.set(&r.info.album_artist, t.album_artist);
        r.set(&r.info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
        items.push_back(contents_alloc(m, folder, &r.info));
        ASSERT_TRUE(items.back());
    }
    struct {
        const char* album;
        const char* artist;
        const char* genre;  // null: none
    } want[] = {{"Solo", "Ann", "Rock"},
                {"Mix", "Various Artists", nullptr},
                {"Tagged", "The Band", "Jazz"},
                {"Single", "Dee", "Blues"}};
    for (const auto& w : want) {
        // The test makes no album itself: each comes from adding the tracks to an ordinary folder.
        contents* album = contents_child_lookup_title(m->music_album, w.album);
        ASSERT_TRUE(album) << w.album;
        EXPECT_STREQ(album->artist, w.artist) << w.album;
        EXPECT_STREQ(album->creator, w.artist) << w.album;
        // EXPECT_STREQ takes null as a value: it equals only another null, so "Mix", with Rock and
        // Pop, must have no genre at all, not an empty text.
        EXPECT_STREQ(album->genre, w.genre) << w.album;
    }
}
