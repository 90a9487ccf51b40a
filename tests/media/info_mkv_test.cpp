/*
 * Builds small Matroska files in memory, element by element, and checks what a probe of them
 * reports. The builders nest: el wraps a payload that other builders, joined by cat, have already
 * produced, so a child is complete before its parent's size is written. A test passes the bytes
 * through write and probe from the shared fixture, then compares the result code and the info
 * fields. Two stored files serve as input too, and one of them is also probed cut short.
 */
#include "dlna/media/info_mkv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/media/media_fixture.h"

namespace {

class MkvTest : public media_test {};

// An EBML element: its ID's bytes as written, an 8-byte size, the payload.
bytes el(uint32_t id, const bytes& payload) {
    bytes b;
    // Leading zero bytes of the ID are dropped and zeros after its first non-zero byte are kept:
    // 0xAE goes out as one byte, 0x2AD7B1 as 2A D7 B1.
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift || !b.empty()) b.push_back(static_cast<uint8_t>(id >> shift));
    // The lead byte 01 announces a size field of eight bytes, which leaves seven for the value.
    // The fixed width also puts the size's top byte at a known offset, which malformed_files
    // relies on.
    b.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(payload.size() >> shift));
    append(b, payload);
    return b;
}
bytes el(uint32_t id, const std::string& text) { return el(id, bytes(text.begin(), text.end())); }
bytes uint1(uint32_t id, uint8_t v) { return el(id, bytes{v}); }
bytes real8(uint32_t id, double v) {
    uint64_t bits;
    // Copying the bit pattern and shifting it out from the top gives a big-endian IEEE 754 value
    // on a host of either byte order: 2500.0 becomes 40 A3 88 and five zero bytes.
    memcpy(&bits, &v, 8);
    bytes b;
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(bits >> shift));
    return el(id, b);
}
bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) append(b, p);
    return b;
}

bytes header(const std::string& doctype) { return el(0x1A45DFA3, el(0x4282, doctype)); }
bytes audio_track(const std::string& codec, double rate, uint8_t channels) {
    return el(0xAE, cat({uint1(0x83, 2), el(0x86, codec),
                         el(0xE1, cat({real8(0xB5, rate), uint1(0x9F, channels)}))}));
}

// Made with ffmpeg (ffprobe's values): H.264 Main 160x120 with stereo AAC,
// title and artist, 1.021 s; VP9 128x96 with mono Opus in WebM, 1.008 s.
TEST_F(MkvTest, ffmpeg_files) {
    struct row {
        const char* fixture;
        uint32_t ctype;
        const char* pinfo;
        uint32_t width, height, channels;
        const char* title;
        double duration;
    } rows[] = {
        {"avc_aac.mkv", CTYPE_MKV, "http-get:*:video/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0", 160, 120, 2,
         "Small MKV", 1.021},
        {"small.webm", CTYPE_WEBM, "http-get:*:video/webm:DLNA.ORG_OP=01;DLNA.ORG_CI=0", 128, 96, 1,
         "Small WebM", 1.008},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.fixture, read_fixture(r.fixture)), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.fixture;
        EXPECT_EQ(p.info.ctype, r.ctype) << r.fixture;
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_VIDEO) << r.fixture;
        EXPECT_STREQ(p.info.pinfo, r.pinfo) << r.fixture;
        EXPECT_EQ(p.info.video_width, r.width) << r.fixture;
        EXPECT_EQ(p.info.video_height, r.height) << r.fixture;
        EXPECT_EQ(p.info.sample_rate, 48000u) << r.fixture;
        EXPECT_EQ(p.info.channels, r.channels) << r.fixture;
        EXPECT_STREQ(p.info.title, r.title) << r.fixture;
        // The table's durations are rounded to a millisecond, hence the tolerance of two.
        EXPECT_NEAR(p.info.duration, r.duration, 0.002) << r.fixture;
    }
}

// An audio-only file with its title in the tags and a cluster of unknown
// size (a live recording's) after them; the document type, not the
// suffix, decides WebM or Matroska.
TEST_F(MkvTest, audio_tags_and_document_type) {
    const bytes tags =
        el(0x1254C367, el(0x7373, cat({el(0x67C8, cat({el(0x45A3, "TITLE"), el(0x4487, "Tagged")})),
                                       el(0x67C8, cat({el(0x45A3, "ARTIST"), el(0x4487, "Band")})),
                                       el(0x67C8, cat({el(0x45A3, "GENRE"), el(0x4487, "Jazz")}))})));
    // After the ID and the lead byte 01, seven bytes of FF set every value bit of the size, which
    // EBML reserves for an unknown size. The final A3 begins a child that ends with the segment,
    // so the reader meets the end inside an element.
    bytes unknown_cluster = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA3};
    const bytes body =
        cat({el(0x1549A966, cat({el(0x2AD7B1, bytes{0x0F, 0x42, 0x40}), real8(0x4489, 2500.0)})),
             el(0x1654AE6B, audio_track("A_VORBIS", 44100, 2)), tags, unknown_cluster});
    probed_info p;
    // The suffix says WebM and the header says Matroska; the checks below expect the header to
    // win.
    probe(write("song.webm", cat({header("matroska"), el(0x18538067, body)})), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.ctype, CTYPE_MKV);
    EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO);
    EXPECT_STREQ(p.info.pinfo, "http-get:*:audio/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_NEAR(p.info.duration, 2.5, 1e-9);  // 2500 time codes of a millisecond
    EXPECT_EQ(p.info.sample_rate, 44100u);
    EXPECT_STREQ(p.info.title, "Tagged");
    EXPECT_STREQ(p.info.artist, "Band");
    EXPECT_STREQ(p.info.genre, "Jazz");
    EXPECT_EQ(p.info.audio_code, MKV_AUDIO_OTHER);
}

TEST_F(MkvTest, malformed_files) {
    const bytes tracks = el(0x1654AE6B, audio_track("A_AAC", 48000, 2));
    bytes huge_child = el(0x18538067, tracks);
    // The ID takes bytes 0 to 3 and the lead byte is at 4, so byte 5 is the top of the seven value
    // bytes and adds 0x7F << 48 to the size.
    huge_child[5] = 0x7F;  // the segment claims more bytes than the file has
    bytes cut = read_fixture("avc_aac.mkv");
    cut.resize(cut.size() / 3);
    // The refusals differ in how far the file gets: doctype.mkv has a well-formed segment with a
    // track and fails on its document type alone, while no_tracks.mkv passes header and segment
    // and fails for want of a stream. Zero bytes where the segment belongs count as no segment.
    struct row {
        const char* name;
        bytes content;
        int result;
    } rows[] = {
        {"empty.mkv", {}, MEDIA_ERR_EMPTY},
        {"text.mkv", bytes(200, 'x'), MEDIA_ERR_SIGNATURE},
        {"doctype.mkv", cat({header("avi"), el(0x18538067, tracks)}), MEDIA_ERR_SIGNATURE},
        {"no_segment.mkv", header("matroska"), MEDIA_ERR_OPEN_CONTAINER},
        {"no_tracks.mkv", cat({header("webm"), el(0x18538067, el(0x1549A966, real8(0x4489, 10)))}),
         MEDIA_ERR_STREAM_KIND},
        {"zero_id.mkv", cat({header("matroska"), bytes(64, 0)}), MEDIA_ERR_OPEN_CONTAINER},
        // Sizes past the end are cut to the parent's end.
        {"huge.mkv", cat({header("matroska"), huge_child}), MEDIA_OK},
        {"cut.mkv", cut, MEDIA_OK},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.name, r.content), p);
        EXPECT_EQ(p.result, r.result) << r.name;
        // A refused file must leave the class flags at zero, and an accepted one must set them.
        EXPECT_EQ(p.info.class_flags != 0, r.result == MEDIA_OK) << r.name;
    }
}

}  // namespace
