#include "dlna/media/info_ts.h"

#include <gtest/gtest.h>

#include <string>

#include "dlna/media/info_mpeg2.h"
#include "tests/media/media_fixture.h"

namespace {

class TsTest : public media_test {};

// Made with ffmpeg (ffprobe's durations in the rows): H.264 Main 160x120 at
// 10 frames/s with stereo AAC, in 188-byte packets and again in 192-byte
// ones (whose map calls the AAC private data, so its frames tell what it
// is); MPEG-2 720x576 at 25 frames/s with mono AC-3 in 192-byte packets.
TEST_F(TsTest, ffmpeg_files) {
    struct row {
        const char* fixture;
        const char* pinfo;
        uint32_t width, height, rate, channels, video, audio;
        double duration;
    } rows[] = {
        {"avc_aac.ts",
         "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_SD_AAC_MULT5_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 160,
         120, 48000, 2, TS_VIDEO_H264, TS_AUDIO_AAC, 1.021},
        {"avc_aac.m2ts",
         "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_SD_AAC_MULT5;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
         160, 120, 48000, 2, TS_VIDEO_H264, TS_AUDIO_AAC, 1.021},
        {"mpeg2_ac3.m2ts",
         "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_SD_EU;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 720,
         576, 48000, 1, TS_VIDEO_MPEG2, TS_AUDIO_AC3, 0.405},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.fixture, read_fixture(r.fixture)), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.fixture;
        EXPECT_EQ(p.info.ctype, CTYPE_TS) << r.fixture;
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_VIDEO) << r.fixture;
        EXPECT_STREQ(p.info.pinfo, r.pinfo) << r.fixture;
        EXPECT_EQ(p.info.video_width, r.width) << r.fixture;
        EXPECT_EQ(p.info.video_height, r.height) << r.fixture;
        EXPECT_EQ(p.info.sample_rate, r.rate) << r.fixture;
        EXPECT_EQ(p.info.channels, r.channels) << r.fixture;
        EXPECT_EQ(p.info.video_code, r.video) << r.fixture;
        EXPECT_EQ(p.info.audio_code, r.audio) << r.fixture;
        EXPECT_NEAR(p.info.duration, r.duration, 0.02) << r.fixture;
    }
}

// Files that are no transport stream, or whose tables are missing or cut,
// are refused; one cut after its tables still names its streams.
TEST_F(TsTest, malformed_files) {
    const bytes ts = read_fixture("avc_aac.ts");
    ASSERT_GT(ts.size(), 188u * 40);
    struct row {
        const char* name;
        bytes content;
        int result;
    } rows[] = {
        {"empty.ts", {}, MEDIA_ERR_EMPTY},
        {"text.ts", bytes(2000, 'x'), MEDIA_ERR_SIGNATURE},
        {"one_packet.ts", bytes(ts.begin(), ts.begin() + 188), MEDIA_ERR_SIGNATURE},
        // The service table and the program table, but no map.
        {"no_map.ts", bytes(ts.begin(), ts.begin() + 2 * 188), MEDIA_ERR_STREAM_KIND},
        {"odd_end.ts", bytes(ts.begin(), ts.begin() + 40 * 188 + 77), MEDIA_OK},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.name, r.content), p);
        EXPECT_EQ(p.result, r.result) << r.name;
        EXPECT_EQ(p.info.class_flags != 0, r.result == MEDIA_OK) << r.name;
    }
    // Every table entry's lengths at their largest: the walk stays within the packet.
    bytes broken(ts.begin(), ts.begin() + 40 * 188);
    for (size_t at = 0; at < broken.size(); at += 188)
        for (size_t i = 4; i < 24; ++i) broken[at + i] = 0xFF;
    probed_info p;
    probe(write("broken.ts", broken), p);
    EXPECT_NE(p.result, MEDIA_OK);
}

TEST(H264Sps, sizes_profiles_and_cut_units) {
    // x264's Main level 1.2 160x120 set, with emulation prevention bytes.
    const bytes sps = {0x67, 0x4d, 0x40, 0x0c, 0xb9, 0x02, 0x21, 0x42, 0x3f, 0x2e, 0x02, 0x20, 0x00,
                       0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x02, 0x81, 0xe2, 0x85, 0x30, 0x8c};
    h264_sps s{};
    ASSERT_TRUE(h264_sps_parse(sps.data(), static_cast<uint32_t>(sps.size()), &s));
    EXPECT_EQ(s.profile_idc, 77u);
    EXPECT_EQ(s.constraints, 0x40u);
    EXPECT_EQ(s.level_idc, 12u);
    EXPECT_EQ(s.width, 160u);
    EXPECT_EQ(s.height, 120u);
    EXPECT_FALSE(h264_sps_parse(sps.data(), 6, &s));
    bytes pps = sps;
    pps[0] = 0x68;
    EXPECT_FALSE(h264_sps_parse(pps.data(), static_cast<uint32_t>(pps.size()), &s));
    // Zeros: an Exp-Golomb code that never ends.
    bytes zeros(40, 0);
    zeros[0] = 0x67;
    EXPECT_FALSE(h264_sps_parse(zeros.data(), static_cast<uint32_t>(zeros.size()), &s));
}

// The profile rules by the record's codes: packet size, video size and
// rate, codec profile and level, audio kind, rate and channels.
TEST(TsProfile, names_and_mime) {
    struct row {
        uint32_t kind, video, width, height, rate_code, avc, audio, format, rate, channels;
        const char* name;
        uint32_t mime;
    } rows[] = {
        {MPEG2_KIND_TS, TS_VIDEO_MPEG2, 720, 480, 4, 0, TS_AUDIO_AC3, 0, 48000, 6, "MPEG_TS_SD_NA_ISO",
         MIME_VIDEO_MPEG},
        {MPEG2_KIND_TTS, TS_VIDEO_MPEG2, 1920, 1080, 4, 0, TS_AUDIO_AC3, 0, 48000, 2, "MPEG_TS_HD_NA",
         MIME_VIDEO_TTS},
        // HD at 25 frames/s, and SD with MPEG audio in North America: none.
        {MPEG2_KIND_TS, TS_VIDEO_MPEG2, 1920, 1080, 3, 0, TS_AUDIO_AC3, 0, 48000, 2, nullptr,
         MIME_VIDEO_MP2T},
        {MPEG2_KIND_TS, TS_VIDEO_MPEG2, 720, 480, 4, 0, TS_AUDIO_MPEG1, 0, 48000, 2, nullptr,
         MIME_VIDEO_MP2T},
        {MPEG2_KIND_TS, TS_VIDEO_MPEG2, 720, 576, 3, 0, TS_AUDIO_MPEG1, 0, 44100, 2, "MPEG_TS_SD_EU_ISO",
         MIME_VIDEO_MPEG},
        {MPEG2_KIND_TS, TS_VIDEO_H264, 1920, 1080, 0, 100 << 8 | 40, TS_AUDIO_AC3, 0, 48000, 6,
         "AVC_TS_HP_HD_AC3_ISO", MIME_VIDEO_MPEG},
        {MPEG2_KIND_TTS, TS_VIDEO_H264, 1280, 720, 0, 77 << 8 | 31, TS_AUDIO_MP3, 0, 48000, 2,
         "AVC_TS_MP_HD_MPEG1_L3", MIME_VIDEO_TTS},
        {MPEG2_KIND_TS, TS_VIDEO_H264, 352, 288, 0, 0x40 << 16 | 66 << 8 | 12, TS_AUDIO_AAC, 2, 44100, 2,
         "AVC_TS_BL_CIF30_AAC_MULT5_ISO", MIME_VIDEO_MPEG},
        // Level 5.1, a baseline stream Main cannot decode, HE-AAC, 8 channels: none.
        {MPEG2_KIND_TS, TS_VIDEO_H264, 1920, 1080, 0, 100 << 8 | 51, TS_AUDIO_AC3, 0, 48000, 6, nullptr,
         MIME_VIDEO_MP2T},
        {MPEG2_KIND_TS, TS_VIDEO_H264, 640, 480, 0, 66 << 8 | 30, TS_AUDIO_AC3, 0, 48000, 2, nullptr,
         MIME_VIDEO_MP2T},
        {MPEG2_KIND_TS, TS_VIDEO_H264, 640, 480, 0, 77 << 8 | 30, TS_AUDIO_AAC, 5, 48000, 2, nullptr,
         MIME_VIDEO_MP2T},
        {MPEG2_KIND_TS, TS_VIDEO_H264, 640, 480, 0, 77 << 8 | 30, TS_AUDIO_AAC, 2, 48000, 8, nullptr,
         MIME_VIDEO_MP2T},
        {MPEG2_KIND_TS, TS_VIDEO_HEVC, 1920, 1080, 0, 0, TS_AUDIO_AAC, 2, 48000, 2, nullptr, MIME_VIDEO_MP2T},
    };
    for (const row& r : rows) {
        media_info info{};
        info.stream_kind = r.kind;
        info.video_code = r.video;
        info.video_width = r.width;
        info.video_height = r.height;
        info.frame_rate_code = r.rate_code;
        info.profile_index = r.avc;
        info.audio_code = r.audio;
        info.format_tag = r.format;
        info.sample_rate = r.rate;
        info.channels = r.channels;
        const char* name = ts_profile_get(&info);
        EXPECT_STREQ(name, r.name) << r.width << "x" << r.height << " " << r.avc;
        EXPECT_EQ(info.mime_code, r.mime) << (r.name ? r.name : "none");
    }
}

}  // namespace
