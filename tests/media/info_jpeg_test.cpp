#include "dlna/media/info_jpeg.h"

#include <gtest/gtest.h>

#include "peer/file_peer.h"
#include "tests/media/jpeg_fixture.h"

namespace {

// The handler called as the registry calls it: the file facts first, then
// jpeg_info_get.
class JpegInfoTest : public media_test {
protected:
    void probe(const std::string& path, probed_info& p) {
        p.info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
        p.info.ctype = CTYPE_JPEG;
        p.result = file_info_get(p.info.path, &p.info.size, &p.info.date);
        if (p.result == MEDIA_OK) p.result = jpeg_info_get(&p.info);
    }
};

// Header bytes of a picture: the start marker, the given segments, and a scan
// header with one byte of data after it.
bytes jpeg_segments(const std::vector<bytes>& segments) {
    bytes b{0xFF, 0xD8};
    for (const bytes& s : segments) append(b, s);
    append(b, bytes{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12});
    return b;
}

bytes segment(uint8_t marker, const bytes& body) {
    bytes s{0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8),
            static_cast<uint8_t>(body.size() + 2)};
    append(s, body);
    return s;
}

bytes frame_header(uint8_t marker, uint32_t width, uint32_t height, uint8_t components = 3) {
    bytes body{8,
               static_cast<uint8_t>(height >> 8),
               static_cast<uint8_t>(height),
               static_cast<uint8_t>(width >> 8),
               static_cast<uint8_t>(width),
               components};
    for (uint8_t c = 0; c < components; ++c) append(body, bytes{static_cast<uint8_t>(c + 1), 0x11, 0});
    return segment(marker, body);
}

// The ffmpeg-made 64 x 48 fixture with an EXIF block in either byte order:
// the taking date wins over the file's change date, and the size, profile
// and protocolInfo come from the frame header.
TEST_F(JpegInfoTest, fixture_with_exif) {
    const bytes photo = read_bytes(fixture_path("photo_64x48.jpg"));
    ASSERT_GT(photo.size(), 100u);
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "MM" : "II");
        const bytes exif = make_exif(big_endian, {{0x010F, "Camera"}, {0x0132, "2022:01:01 00:00:00"}},
                                     {{0x9003, "2021:06:15 10:20:30"}});
        probed_info p;
        probe(write("photo.JPG", with_app1(photo, exif)), p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_EQ(p.info.ctype, CTYPE_JPEG);
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_IMAGE);
        EXPECT_EQ(p.info.image_width, 64u);
        EXPECT_EQ(p.info.image_height, 48u);
        EXPECT_EQ(p.info.mime_code, MIME_IMAGE_JPEG);
        EXPECT_STREQ(p.info.profile_name, "JPEG_TN");
        EXPECT_STREQ(p.info.pinfo, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
        EXPECT_STREQ(media_get_upup_class(&p.info), "object.item.imageItem");
        EXPECT_STREQ(p.info.tag_date, "2021-06-15T10:20:30");
        EXPECT_EQ(p.info.date, 1623752430u);
    }
}

// Which EXIF date is used, and that broken EXIF blocks leave the file's own
// date without refusing the picture.
TEST_F(JpegInfoTest, exif_date_choice) {
    const bytes photo = make_jpeg(32, 24);
    struct row {
        const char* what;
        bytes app1;
        const char* tag_date;  // null: none, the file date stays
    };
    const std::vector<row> rows = {
        {"DateTime only", make_exif(false, {{0x0132, "2020:02:29 23:59:59"}}, {}), "2020-02-29T23:59:59"},
        {"blank original, DateTime used",
         make_exif(true, {{0x0132, "2019:12:31 08:00:00"}}, {{0x9003, "    :  :     :  :  "}}),
         "2019-12-31T08:00:00"},
        {"impossible dates",
         make_exif(false, {{0x0132, "2021:02:29 10:00:00"}}, {{0x9003, "2021:13:01 10:00:00"}}), nullptr},
        {"before 1970", make_exif(false, {{0x0132, "1969:12:31 23:59:59"}}, {}), nullptr},
        {"no dates", make_exif(false, {{0x010F, "Camera"}}, {}), nullptr},
        {"not EXIF", bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e'},
         nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        probed_info p;
        const std::string path = write("d.jpg", with_app1(photo, r.app1));
        uint32_t file_time = 0;
        dlna_uint64 size{};
        ASSERT_EQ(file_info_get(path.c_str(), &size, &file_time), MEDIA_OK);
        probe(path, p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_EQ(p.info.image_width, 32u);
        if (r.tag_date) {
            EXPECT_STREQ(p.info.tag_date, r.tag_date);
        } else {
            EXPECT_EQ(p.info.tag_date, nullptr);
            EXPECT_EQ(p.info.date, file_time);
        }
    }

    // A value or a directory past the end of the block is not read.
    bytes exif = make_exif(false, {{0x0132, "2020:01:01 00:00:00"}}, {});
    bytes far_value = exif;
    far_value[6 + 8 + 2 + 8] = 0xF0;  // value offset of the entry
    bytes far_dir = exif;
    far_dir[6 + 4] = 0xF0;  // offset of the first directory
    bytes cut = exif;
    cut.resize(cut.size() - 10);  // the date text runs past the block
    for (const bytes& b : {far_value, far_dir, cut}) {
        probed_info p;
        probe(write("e.jpg", with_app1(photo, b)), p);
        EXPECT_EQ(p.result, MEDIA_OK);
        EXPECT_EQ(p.info.tag_date, nullptr);
    }
}

// Width and height each within the box, as gupnp-dlna-info classifies them
// (tests/media/crosscheck.sh shows both side by side).
TEST(JpegProfile, by_size) {
    struct row {
        uint32_t w, h, profile;
    } rows[] = {
        {1, 1, JPEG_PROFILE_TN},       {160, 160, JPEG_PROFILE_TN},    {160, 161, JPEG_PROFILE_SM},
        {640, 480, JPEG_PROFILE_SM},   {480, 640, JPEG_PROFILE_MED},   {641, 480, JPEG_PROFILE_MED},
        {640, 481, JPEG_PROFILE_MED},  {1024, 768, JPEG_PROFILE_MED},  {768, 1024, JPEG_PROFILE_LRG},
        {1025, 100, JPEG_PROFILE_LRG}, {4096, 4096, JPEG_PROFILE_LRG}, {8000, 6000, JPEG_PROFILE_LRG},
    };
    for (const row& r : rows) EXPECT_EQ(jpeg_profile_get(r.w, r.h), r.profile) << r.w << "x" << r.h;
}

// Every frame header kind gives the size; tables, fill bytes and restart
// markers ahead of it are walked over by their lengths.
TEST_F(JpegInfoTest, every_frame_kind_and_the_walk) {
    const bytes app0 = segment(0xE0, bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    const bytes dht = segment(0xC4, bytes(20, 0));  // C4 is a table, not a frame
    for (uint8_t marker : {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}) {
        SCOPED_TRACE(marker);
        bytes fill{0xFF, 0xFF, 0xFF};  // fill bytes before a marker
        bytes rst{0xFF, 0xD3};         // standalone, no length
        bytes sof = frame_header(marker, 1024, 768);
        bytes fill_sof = fill;
        append(fill_sof, std::vector<uint8_t>(sof.begin() + 1, sof.end()));
        probed_info p;
        probe(write("k.jpg", jpeg_segments({app0, dht, rst, fill_sof})), p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_EQ(p.info.image_width, 1024u);
        EXPECT_EQ(p.info.image_height, 768u);
        EXPECT_STREQ(p.info.profile_name, "JPEG_MED");
    }
    // A grey picture, one component.
    probed_info gray;
    probe(write("g.jpg", jpeg_segments({frame_header(0xC0, 5000, 20, 1)})), gray);
    EXPECT_EQ(gray.result, MEDIA_OK);
    EXPECT_STREQ(gray.info.pinfo, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
}

// Truncated files and headers that lie are refused without a class, and
// nothing is read past the end of the file.
TEST_F(JpegInfoTest, broken_files_are_refused) {
    const bytes sof = frame_header(0xC0, 64, 48);
    const bytes good = jpeg_segments({sof});
    bytes sof_len_lie = sof;
    sof_len_lie[3] = 20;  // the length does not match three components
    bytes zero_width = frame_header(0xC0, 0, 48);
    bytes zero_height = frame_header(0xC2, 64, 0);
    bytes no_components = frame_header(0xC0, 64, 48, 0);
    bytes huge_segment{0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x', 'i', 'f', 0, 0};  // runs past the end
    bytes short_len{0xFF, 0xE0, 0x00, 0x01};
    bytes eoi{0xFF, 0xD9};
    bytes no_marker{0x12, 0x34, 0x56, 0x78};
    bytes header_only{0xFF, 0xD8};
    append(header_only, sof);
    const bytes photo = read_bytes(fixture_path("photo_64x48.jpg"));
    struct row {
        const char* what;
        bytes content;
        int result;
    };
    const std::vector<row> rows = {
        {"empty", {}, MEDIA_ERR_EMPTY},
        {"not a JPEG", bytes{'G', 'I', 'F', '8', '9', 'a'}, MEDIA_ERR_SIGNATURE},
        {"start marker only", bytes{0xFF, 0xD8}, MEDIA_ERR_READ},
        {"segment past the end", jpeg_segments({huge_segment}), MEDIA_ERR_READ},
        {"frame length lies", jpeg_segments({sof_len_lie}), MEDIA_ERR_CHUNK_SIZE},
        {"zero width", jpeg_segments({zero_width}), MEDIA_ERR_CHUNK_SIZE},
        {"zero height", jpeg_segments({zero_height}), MEDIA_ERR_CHUNK_SIZE},
        {"no components", jpeg_segments({no_components}), MEDIA_ERR_CHUNK_SIZE},
        {"length below 2", jpeg_segments({short_len, sof}), MEDIA_ERR_CHUNK_SIZE},
        {"end before the frame", jpeg_segments({eoi, sof}), MEDIA_ERR_CHUNK_SIZE},
        {"garbage between segments", jpeg_segments({no_marker, sof}), MEDIA_ERR_CHUNK_SIZE},
        {"scan without a frame", jpeg_segments({}), MEDIA_ERR_CHUNK_SIZE},
        {"ends after the frame", header_only, MEDIA_ERR_READ},
        {"scan header without data", bytes(good.begin(), good.end() - 1), MEDIA_ERR_READ},
        {"cut inside a table segment", bytes(photo.begin(), photo.begin() + 160), MEDIA_ERR_READ},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        probed_info p;
        probe(write("bad.jpg", r.content), p);
        EXPECT_EQ(p.result, r.result);
        EXPECT_EQ(p.info.class_flags, 0u);
        EXPECT_EQ(p.info.pinfo, nullptr);
    }
    probed_info ok;
    probe(write("ok.jpg", good), ok);
    EXPECT_EQ(ok.result, MEDIA_OK);
}

// Memory running out at any allocation of the handler refuses the picture
// with MEDIA_ERR_NOMEM and leaks nothing (the sanitizer build checks).
TEST_F(JpegInfoTest, memory_shortage) {
    const bytes exif = make_exif(false, {{0x0132, "2022:01:01 00:00:00"}}, {});
    const std::string path = write("m.jpg", with_app1(read_bytes(fixture_path("photo_64x48.jpg")), exif));
    for (int32_t n = 0;; ++n) {
        probed_info p;
        p.info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
        p.info.ctype = CTYPE_JPEG;
        dlna_memory_fail_after(n);
        p.result = file_info_get(p.info.path, &p.info.size, &p.info.date);
        if (p.result == MEDIA_OK) p.result = jpeg_info_get(&p.info);
        dlna_memory_fail_after(-1);
        if (p.result == MEDIA_OK) {
            EXPECT_STREQ(p.info.tag_date, "2022-01-01T00:00:00");
            break;
        }
        EXPECT_EQ(p.result, MEDIA_ERR_NOMEM) << n;
        ASSERT_LT(n, 50);
    }
}

// Through the registry a .jpg, .jpe or .jpeg file is an image item.
class JpegRegistryTest : public media_test {};

TEST_F(JpegRegistryTest, jpeg_suffixes_reach_the_handler) {
    const bytes photo = read_bytes(fixture_path("photo_64x48.jpg"));
    for (const char* name : {"a.jpg", "b.JPE", "c.Jpeg"}) {
        SCOPED_TRACE(name);
        probed_info p;
        media_test::probe(write(name, photo), p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_IMAGE);
        EXPECT_STREQ(media_get_pinfo(&p.info),
                     "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
        EXPECT_EQ(p.info.image_width, 64u);
    }
}

}  // namespace
