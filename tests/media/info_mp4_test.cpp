#include "dlna/media/info_mp4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/media/media_fixture.h"

namespace {

// The size field counts its own eight header bytes, so an empty payload gives 8. The type must be
// four bytes long, as nothing here pads it. Larger 64-bit sizes are written by hand where a test
// needs them.
bytes box(const std::string& type, const bytes& payload) {
    bytes b;
    // Room taken first: growing from empty makes GCC 12 at -O3 warn about its
    // own copy (-Wstringop-overflow).
    b.reserve(8 + payload.size());
    append_be32(b, static_cast<uint32_t>(8 + payload.size()));
    append(b, type);
    append(b, payload);
    return b;
}

bytes latin_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes concat(const std::vector<bytes>& parts) {
    bytes out;
    for (const bytes& p : parts) append(out, p);
    return out;
}

// Movie header, version 0 or 1, with the modification time, timescale and
// duration.
bytes mvhd(uint32_t version, uint32_t modified, uint32_t timescale, uint64_t duration) {
    bytes p = {static_cast<uint8_t>(version), 0, 0, 0};
    if (version == 1) {
        // Version 1 has 64-bit times: these three words are the creation time and the upper half
        // of the modification time. The fields after the duration stay zero, filling the payload
        // to 112 bytes here and 100 in version 0.
        append_be32(p, 0);
        append_be32(p, 0);
        append_be32(p, 0);
        append_be32(p, modified);
        append_be32(p, timescale);
        append_be32(p, static_cast<uint32_t>(duration >> 32));
        append_be32(p, static_cast<uint32_t>(duration));
        p.resize(4 + 108, 0);
    } else {
        append_be32(p, 0);
        append_be32(p, modified);
        append_be32(p, timescale);
        append_be32(p, static_cast<uint32_t>(duration));
        p.resize(4 + 96, 0);
    }
    return box("mvhd", p);
}

bytes tkhd(uint32_t version, uint32_t width, uint32_t height) {
    bytes p = {static_cast<uint8_t>(version), 0, 0, 7};
    // The zeros cover the times, track id, duration and matrix, so that the width lands at offset
    // 76, or 88 in version 1 with its longer times. Both sizes are 16.16 fixed point: 640 is
    // stored as 0x02800000.
    p.resize(4 + (version == 1 ? 84 : 72), 0);
    append_be32(p, width << 16);
    append_be32(p, height << 16);
    return box("tkhd", p);
}

// An esds with a decoder configuration and its specific information.
bytes esds(uint8_t object_type, uint32_t max_rate, uint32_t avg_rate, const bytes& specific) {
    // 0x15 is stream type 5, audio, above a clear upstream bit and a set reserved bit; the three
    // zeros are the buffer size. Lengths take one byte each, so the specific information must stay
    // short enough for a value below 128.
    bytes dec = {object_type, 0x15, 0, 0, 0};
    append_be32(dec, max_rate);
    append_be32(dec, avg_rate);
    dec.push_back(5);
    dec.push_back(static_cast<uint8_t>(specific.size()));
    append(dec, specific);
    bytes es = {0, 1, 0};  // ES_ID, flags
    es.push_back(4);
    es.push_back(static_cast<uint8_t>(13));
    append(es, dec);
    bytes p = {0, 0, 0, 0, 3, static_cast<uint8_t>(es.size())};
    append(p, es);
    return box("esds", p);
}

bytes mp4a(const bytes& esds_box) {
    bytes p = {0, 0, 0, 0, 0, 0, 0, 1};
    // Channel count and sample rate of the sample entry stay zero, so whatever the probe reports
    // for them has to come from the esds.
    p.resize(28, 0);
    append(p, esds_box);
    return box("mp4a", p);
}

bytes avc1(uint8_t profile, uint8_t constraints, uint8_t level) {
    bytes p = {0, 0, 0, 0, 0, 0, 0, 1};
    p.resize(78, 0);
    // 0xFF is a NAL length size of four under set reserved bits, and 0xE0 announces zero parameter
    // sets. Profile and level can thus only be read from the bytes before them.
    append(p, box("avcC", bytes{1, profile, constraints, level, 0xFF, 0xE0}));
    return box("avc1", p);
}

bytes stsz(uint32_t sample_size, const std::vector<uint32_t>& sizes) {
    bytes p = {0, 0, 0, 0};
    append_be32(p, sample_size);
    append_be32(p, static_cast<uint32_t>(sizes.size()));
    // With a common sample size there is no table, and only the number of entries in sizes counts:
    // stsz(10, {0, 0}) is two samples of 10 bytes each.
    if (sample_size == 0)
        for (uint32_t s : sizes) append_be32(p, s);
    return box("stsz", p);
}

// Wraps the sample entry as trak, mdia, minf, stbl, stsd. There is no mdhd or hdlr, so the probe
// must tell audio from video by the entry type. An empty entry leaves a track that adds nothing
// but its header.
bytes track(const bytes& header, const bytes& entry, const bytes& sizes) {
    bytes stsd = {0, 0, 0, 0, 0, 0, 0, 1};
    append(stsd, entry);
    return box("trak",
               concat({header, box("mdia", box("minf", box("stbl", concat({box("stsd", stsd), sizes}))))}));
}

// AudioSpecificConfig: object type, sampling index, channel configuration.
bytes aac_config(uint32_t type, uint32_t rate_index, uint32_t channels) {
    // Five bits of type, four of rate index, four of channels, three zero bits. (2, 4, 2), which
    // is AAC-LC at 44100 Hz in stereo, gives 0x1000 + 0x200 + 0x10 = 0x1210.
    uint32_t v = type << 11 | rate_index << 7 | channels << 3;
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

bytes item(const std::string& name, const bytes& text) {
    // Data type 1, UTF-8 text, then a zero locale; the value begins behind these eight bytes.
    bytes data = {0, 0, 0, 1, 0, 0, 0, 0};
    append(data, text);
    return box(name, box("data", data));
}

class Mp4Test : public media_test {
protected:
    bytes fixture(const char* name) {
        // A missing file gives an empty vector and no error, so the caller has to check for that.
        std::ifstream in(std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/" + name, std::ios::binary);
        return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// Made with ffmpeg: 3 s of AAC-LC stereo at 128 kbit/s with title and
// track, 2 s of H.264 baseline level 1.2 352x288 with AAC, and 2 s of
// H.263 176x144 with AAC in 3GP. ffprobe gives 3.0, 2.0 and 2.0 s.
TEST_F(Mp4Test, ffmpeg_files) {
    struct row {
        const char* fixture;
        uint32_t ctype, class_flags;
        const char* pinfo;
        uint32_t width, height;
    } rows[] = {
        {"a128.m4a", CTYPE_MP4_AUDIO, MEDIA_CLASS_AUDIO,
         "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 0, 0},
        {"avc_bl12.mp4", CTYPE_MP4_VIDEO, MEDIA_CLASS_VIDEO,
         "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 352, 288},
        {"h263.3gp", CTYPE_3GP_VIDEO, MEDIA_CLASS_VIDEO,
         "http-get:*:video/3gpp:DLNA.ORG_PN=MPEG4_H263_MP4_P0_L10_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 176,
         144},
    };
    for (const row& r : rows) {
        bytes file = fixture(r.fixture);
        ASSERT_FALSE(file.empty()) << r.fixture;
        probed_info p;
        probe(write(r.fixture, file), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.fixture;
        EXPECT_EQ(p.info.ctype, r.ctype) << r.fixture;
        EXPECT_EQ(p.info.class_flags, r.class_flags) << r.fixture;
        EXPECT_STREQ(p.info.pinfo, r.pinfo) << r.fixture;
        EXPECT_EQ(p.info.video_width, r.width) << r.fixture;
        EXPECT_EQ(p.info.video_height, r.height) << r.fixture;
        // Only the audio fixture lasts 3 s. The second letter is compared too, as "avc_bl12.mp4"
        // also starts with 'a'.
        EXPECT_NEAR(p.info.duration, r.fixture[0] == 'a' && r.fixture[1] == '1' ? 3.0 : 2.0, 0.05)
            << r.fixture;
    }
    probed_info song;
    probe(write("song.m4a", fixture("a128.m4a")), song);
    EXPECT_STREQ(song.info.title, "AAC Song");
    EXPECT_STREQ(song.info.artist, "Band");
    EXPECT_EQ(song.info.track, 5u);
    EXPECT_EQ(song.info.sample_rate, 44100u);
    EXPECT_EQ(song.info.aac_channels, 2u);
}

// A QuickTime movie (ffmpeg's mov muxer: "qt  " brand, AAC in a version 1
// sound description inside a "wave" box) is offered as video/quicktime
// without a profile; an ISO file under a .mov name keeps the MP4 result.
TEST_F(Mp4Test, quicktime_movies) {
    probed_info mov;
    probe(write("small.mov", fixture("small.mov")), mov);
    ASSERT_EQ(mov.result, MEDIA_OK);
    EXPECT_EQ(mov.info.ctype, CTYPE_MOV);
    EXPECT_EQ(mov.info.class_flags, MEDIA_CLASS_VIDEO);
    EXPECT_STREQ(mov.info.pinfo, "http-get:*:video/quicktime:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_EQ(mov.info.video_width, 96u);
    EXPECT_EQ(mov.info.video_height, 64u);
    EXPECT_EQ(mov.info.sample_rate, 22050u);
    EXPECT_NEAR(mov.info.duration, 1.0, 0.05);

    probed_info iso;
    probe(write("iso.mov", fixture("avc_bl12.mp4")), iso);
    ASSERT_EQ(iso.result, MEDIA_OK);
    EXPECT_EQ(iso.info.ctype, CTYPE_MOV);
    EXPECT_STREQ(iso.info.pinfo,
                 "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_CI=0");

    probed_info cut;
    bytes head = fixture("small.mov");
    head.resize(8);
    probe(write("cut.mov", head), cut);
    EXPECT_NE(cut.result, MEDIA_OK);
}

// Video that no profile names (HEVC here) still makes a video item; PCM's
// sample entry gives the rate and channels.
TEST_F(Mp4Test, unprofiled_video_and_pcm_entries) {
    bytes video = {0, 0, 0, 0, 0, 0, 0, 1};
    video.resize(78, 0);
    bytes pcm = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0, 0, 0, 0};
    append_be32(pcm, 44100u << 16);
    bytes file =
        box("moov", concat({mvhd(0, 0, 1, 10), track(tkhd(0, 320, 240), box("hvc1", video), stsz(100, {0})),
                            track(tkhd(0, 0, 0), box("sowt", pcm), stsz(0, {}))}));
    probed_info p;
    probe(write("hevc.mp4", file), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.ctype, CTYPE_MP4_VIDEO);
    EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_VIDEO);
    EXPECT_STREQ(p.info.pinfo, "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_EQ(p.info.sample_rate, 44100u);
    EXPECT_EQ(p.info.channels, 2u);
}

TEST_F(Mp4Test, movie_and_track_headers) {
    const bytes audio =
        track(tkhd(0, 0, 0), mp4a(esds(0x40, 128000, 128000, aac_config(2, 4, 2))), stsz(0, {100, 200, 300}));
    // 2082844800 is the number of seconds from 1904, where MP4 times begin, to 1970, so the date
    // comes out as 100. The v1 duration of 5000000000 does not fit into 32 bits and needs both
    // halves. The rates truncate: 600 bytes over 60 s give 80 bit/s, over 5000000 s they give 0.
    // They follow the stsz sizes, not the 64-byte mdat.
    struct row {
        const char* name;
        bytes moov;
        double duration;
        uint32_t width;
    } rows[] = {
        {"v0", box("moov", concat({mvhd(0, 2082844800u + 100, 600, 36000), audio})), 60, 0},
        {"v1", box("moov", concat({mvhd(1, 2082844800u + 100, 1000, 5000000000ull), audio})), 5000000, 0},
        {"v1 track",
         box("moov", concat({mvhd(0, 2082844800u + 100, 600, 600), track(tkhd(1, 640, 360), {}, {}), audio})),
         1, 640},
    };
    for (const row& r : rows) {
        bytes file =
            concat({box("ftyp", bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), r.moov, box("mdat", bytes(64, 0))});
        probed_info p;
        probe(write("movie.m4a", file), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_DOUBLE_EQ(p.info.duration, r.duration) << r.name;
        EXPECT_EQ(p.info.date, 100u) << r.name;
        EXPECT_EQ(p.info.video_width, r.width) << r.name;
        // 600 sample bytes over the duration.
        EXPECT_EQ(p.info.bitrate, static_cast<uint64_t>(600 / r.duration * 8)) << r.name;
        EXPECT_STREQ(p.info.profile_name, "AAC_ISO_320") << r.name;
    }
}

TEST_F(Mp4Test, odd_box_sizes_end_the_walk) {
    // The complete moov comes first, so its 4 s are known before the walk meets the odd box. A
    // size of 0, of 4 or past the end may then end the walk with success, whereas three stray
    // bytes, too few for a box header, fail the whole probe.
    const bytes moov = box(
        "moov",
        concat({mvhd(0, 0, 1000, 4000),
                track(tkhd(0, 0, 0), mp4a(esds(0x40, 128000, 1, aac_config(2, 4, 2))), stsz(10, {0, 0}))}));
    bytes zero = moov;
    append(zero, bytes{0, 0, 0, 0, 'm', 'd', 'a', 't'});  // runs to the end
    zero.resize(zero.size() + 100, 0);
    bytes tiny = moov;
    append(tiny, bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'});
    tiny.resize(tiny.size() + 50, 0xAA);
    bytes large = moov;
    append(large, bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0});  // 4 GiB, past the end
    bytes cut = moov;
    append(cut, bytes{0, 0, 0});
    bytes no_duration = box("moov", track(tkhd(0, 0, 0), {}, {}));
    struct row {
        const char* name;
        bytes file;
        int result;
    } rows[] = {
        {"size 0", zero, MEDIA_OK},
        {"size below the header", tiny, MEDIA_OK},
        {"64-bit size", large, MEDIA_OK},
        {"box header cut", cut, MEDIA_ERR_GENERAL},
        {"no duration", no_duration, MEDIA_ERR_GENERAL},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write("odd.mp4", r.file), p);
        EXPECT_EQ(p.result, r.result) << r.name;
        if (r.result == MEDIA_OK) {
            EXPECT_DOUBLE_EQ(p.info.duration, 4.0) << r.name;
        }
    }
    probed_info empty;
    probe(write("empty.mp4", bytes{}), empty);
    EXPECT_EQ(empty.result, MEDIA_ERR_EMPTY);
}

TEST_F(Mp4Test, metadata_items) {
    bytes ilst = concat({item("\xA9nam", bytes{0, 0, 'T', 'i', 't', 'l', 'e'}),
                         item("\xA9"
                              "ART",
                              latin_bytes("Artist")),
                         item("\xA9"
                              "alb",
                              latin_bytes("Album")),
                         item("\xA9gen", latin_bytes("Jazz")),
                         item("\xA9"
                              "day",
                              latin_bytes("2001")),
                         item("\xA9"
                              "cmt",
                              latin_bytes("Note")),
                         item("\xA9grp", latin_bytes("Group")), item("trkn", bytes{0, 0, 0, 9, 0, 12, 0, 0}),
                         item("aART", latin_bytes("Various"))});
    bytes meta = {0, 0, 0, 0};
    append(meta, box("hdlr", bytes(25, 0)));
    append(meta, box("ilst", ilst));
    bytes file = box("moov", concat({mvhd(0, 0, 1, 10), box("udta", box("meta", meta))}));
    probed_info p;
    probe(write("tags.m4a", file), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_STREQ(p.info.title, "Title");  // leading zero bytes dropped
    EXPECT_STREQ(p.info.artist, "Artist");
    EXPECT_STREQ(p.info.album, "Album");
    EXPECT_STREQ(p.info.genre, "Jazz");
    EXPECT_STREQ(p.info.tag_date, "2001");
    EXPECT_STREQ(p.info.comment, "Note");
    EXPECT_STREQ(p.info.grouping, "Group");
    EXPECT_STREQ(p.info.album_artist, "Various");
    EXPECT_EQ(p.info.track, 9u);
}

TEST_F(Mp4Test, avc_profiles) {
    struct row {
        uint8_t profile, constraints, level;
        uint32_t width, height, bitrate_kbps;
        const char* name;
    } rows[] = {
        {66, 0x40, 12, 352, 288, 200, "AVC_MP4_BL_CIF15_AAC_520"},
        {66, 0x40, 12, 352, 288, 900, "AVC_MP4_BL_CIF15_AAC"},
        {66, 0x40, 20, 352, 288, 200, "AVC_MP4_BL_CIF30_AAC_MULT5"},
        {66, 0x00, 9, 176, 144, 100, nullptr},  // video code 20: no profile with AAC
        {77, 0x00, 30, 720, 576, 900, "AVC_MP4_MP_SD_AAC_MULT5"},
        {77, 0x00, 41, 1280, 720, 900, nullptr},
        // As gupnp-dlna-info names them: constrained baseline at level 3 in
        // an SD size, Main 720p at level 3.1; not in other sizes.
        {66, 0x40, 30, 640, 360, 900, "AVC_MP4_BL_L3L_SD_AAC"},
        {66, 0x40, 30, 720, 576, 900, "AVC_MP4_BL_L3L_SD_AAC"},
        {66, 0x40, 30, 600, 400, 900, nullptr},
        {77, 0x00, 31, 1280, 720, 900, "AVC_MP4_MP_HD_720p_AAC"},
        {77, 0x00, 31, 1280, 540, 900, nullptr},
        // With 5.1 AC-3 (sample entry "ac-3", its "dac3" box) instead of AAC.
        {77, 0x00, 30, 720, 576, 900, "AVC_MP4_MP_SD_AC3"},
        {100, 0x00, 30, 720, 576, 900, nullptr},
    };
    const bytes aac_entry = mp4a(esds(0x40, 128000, 1, aac_config(2, 4, 2)));
    bytes ac3 = {0, 0, 0, 0, 0, 0, 0, 1};
    ac3.resize(24, 0);
    append_be32(ac3, 48000u << 16);
    // fscod 48 kHz, bsid 8, acmod 3/2, lfe on, 448 kbit/s.
    append(ac3, box("dac3", bytes{0x10, 0x3D, 0xE0}));
    const bytes ac3_entry = box("ac-3", ac3);
    for (const row& r : rows) {
        // Sample sizes that make the overall bit rate over 10 s.
        uint32_t bytes_total = r.bitrate_kbps * 1000 / 8 * 10;
        bytes file =
            box("moov", concat({mvhd(0, 0, 1, 10),
                                track(tkhd(0, r.width, r.height), avc1(r.profile, r.constraints, r.level),
                                      stsz(bytes_total / 2, {0, 0})),
                                track(tkhd(0, 0, 0), r.name && strstr(r.name, "AC3") ? ac3_entry : aac_entry,
                                      stsz(0, {}))}));
        probed_info p;
        probe(write("clip.mp4", file), p);
        if (r.name && strstr(r.name, "AC3")) {
            EXPECT_EQ(p.info.channels, 6u);
            EXPECT_EQ(p.info.sample_rate, 48000u);
        }
        ASSERT_EQ(p.result, MEDIA_OK) << int(r.level);
        EXPECT_STREQ(p.info.profile_name, r.name) << int(r.profile) << " " << int(r.level);
        EXPECT_EQ(p.info.ctype, CTYPE_MP4_VIDEO);
        std::string want = std::string("http-get:*:video/mp4:") +
                           (r.name ? std::string("DLNA.ORG_PN=") + r.name + ";" : "") +
                           "DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        EXPECT_EQ(std::string(p.info.pinfo), want);
    }
}

TEST(Mp4Codes, audio_code_table) {
    // The code depends on object type and channel count, and for stereo AAC-LC also on the bit
    // rate: 128000 gives 2 and 400000 gives 1. Eight channels and object type 29 have no code and
    // give 0.
    struct row {
        uint32_t object_type, channels, sample_rate;
        uint64_t bitrate;
        uint32_t code;
    } rows[] = {
        {2, 2, 44100, 128000, 2}, {2, 2, 44100, 400000, 1}, {2, 6, 48000, 0, 6},   {2, 8, 48000, 0, 0},
        {2, 2, 96000, 0, 5},  // above 48 kHz counts as HE-AAC
        {4, 2, 44100, 0, 23},     {4, 5, 44100, 0, 24},     {4, 7, 44100, 0, 25},  {5, 1, 44100, 0, 22},
        {5, 2, 44100, 0, 5},      {22, 1, 44100, 0, 26},    {22, 6, 44100, 0, 27}, {29, 2, 44100, 0, 0},
    };
    for (const row& r : rows) {
        mp4_state st{};
        st.is_aac = 1;
        st.aac_object_type = r.object_type;
        media_info info{};
        info.aac_channels = r.channels;
        info.sample_rate = r.sample_rate;
        info.audio_bitrate = r.bitrate;
        EXPECT_EQ(mp4_audio_code(&st, &info), r.code) << r.object_type << " " << r.channels;
    }
    mp4_state mp3{};
    mp3.is_mpeg1_audio = 1;
    media_info info{};
    EXPECT_EQ(mp4_audio_code(&mp3, &info), 16u);
}

// Bits most significant first, as "<count>:<value>" fields.
bytes bit_fields(const std::vector<std::pair<uint32_t, uint32_t>>& fields) {
    bytes out;
    // The position runs on across fields, so a field may straddle two bytes, and a new zero byte
    // starts at each multiple of eight. Fields 5:2, 4:4, 4:2, 3:0 yield 12 10, the same as
    // aac_config(2, 4, 2). Unused low bits of the last byte stay zero.
    uint32_t pos = 0;
    for (auto [count, value] : fields)
        for (uint32_t i = count; i-- > 0; ++pos) {
            if (pos % 8 == 0) out.push_back(0);
            out.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - pos % 8));
        }
    return out;
}

TEST(Mp4Codes, aac_config_and_extension) {
    // Channel configuration 0: a program configuration element (one
    // channel pair, a 2-byte comment) sits between the header and the sync
    // extension.
    const bytes with_pce =
        bit_fields({{5, 2},      {4, 4},       {4, 0}, {3, 0},                             // header, GA
                    {4, 0},      {2, 1},       {4, 4}, {4, 1}, {4, 0}, {4, 0},             // PCE counts
                    {2, 0},      {3, 0},       {4, 0}, {1, 0}, {1, 0}, {1, 0}, {5, 0x10},  // front pair
                    {1, 0},                                                                // alignment
                    {8, 2},      {16, 0x4142},                                             // comment
                    {11, 0x2B7}, {5, 5},       {1, 1}, {4, 3}});                           // SBR, 48 kHz
    // The extension is 11 bits of 0x2B7, five bits of type, the SBR flag and a rate index. 56 E5
    // 00 has the flag clear and changes nothing; 56 E5 98 sets it with index 3, so 24000 Hz
    // becomes 48000. The explicit form starts with type 5 and takes its second index, 4, for
    // 44100. Index 15 means a 24-bit rate follows, here 0xAC44. In with_pce, 55 bits precede the
    // alignment, so a single bit fills the byte; channels stays at the configuration value 0.
    struct row {
        const char* name;
        bytes config;
        uint32_t object_type, sample_rate, channels;
    } rows[] = {
        {"lc", aac_config(2, 4, 2), 2, 44100, 2},
        // ffmpeg's form: sync extension with type 5 and the SBR flag clear.
        {"lc, no sbr", {0x12, 0x10, 0x56, 0xE5, 0x00}, 2, 44100, 2},
        {"lc, sbr signalled", {0x13, 0x10, 0x56, 0xE5, 0x98}, 5, 48000, 2},
        {"explicit he", {0x2B, 0x92, 0x08, 0x00}, 5, 44100, 2},
        {"explicit rate", {0x17, 0x80, 0x56, 0x22, 0x10}, 2, 44100, 2},
        {"program configuration", with_pce, 5, 48000, 0},
    };
    for (const row& r : rows) {
        mp4_state st{};
        media_info info{};
        mp4_read_aac_config(&st, &info, r.config.data(), static_cast<uint32_t>(r.config.size()));
        EXPECT_EQ(st.aac_object_type, r.object_type) << r.name;
        EXPECT_EQ(info.sample_rate, r.sample_rate) << r.name;
        EXPECT_EQ(info.aac_channels, r.channels) << r.name;
    }
}

TEST(Mp4Codes, video_code_families) {
    mp4_state h263{};
    h263.has_video = h263.is_h263 = 1;
    h263.h263_level = 10;
    media_info info{};
    EXPECT_EQ(mp4_setDLNAVidProf(&h263, &info), 8u);
    // The state carries over between the calls, so the last one tests level 20 together with
    // profile 3.
    h263.h263_profile = 3;
    EXPECT_EQ(mp4_setDLNAVidProf(&h263, &info), 9u);
    h263.h263_level = 20;
    EXPECT_EQ(mp4_setDLNAVidProf(&h263, &info), 0u);

    // The same profile and level byte can lead to different codes: 0xF3 loses its profile once a
    // non-simple layer is present, while 0xF5 changes from 6 to 5.
    struct row {
        uint32_t pli, non_simple, code;
    } rows[] = {{1, 0, 3},    {8, 0, 3},    {0x21, 0, 10}, {0xF3, 0, 7},
                {0xF3, 1, 0}, {0xF5, 0, 6}, {0xF5, 2, 5},  {0x10, 0, 0}};
    for (const row& r : rows) {
        mp4_state st{};
        st.has_video = st.is_mp4v = 1;
        st.mp4v_pli = r.pli;
        st.non_simple_layers = r.non_simple;
        EXPECT_EQ(mp4_setDLNAVidProf(&st, &info), r.code) << r.pli;
    }
}

TEST(Mp4Codes, profile_names) {
    // The rows at 520000 and 519999 pin the limit: the 520 name needs a rate strictly below it. A
    // pair without a profile yields null, not an empty string.
    struct row {
        uint32_t mime, video, audio;
        uint64_t bitrate;
        const char* name;
    } rows[] = {
        {MIME_AUDIO_MP4, 0, 22, 0, "HEAAC_L2_ISO"},
        {MIME_AUDIO_3GPP, 0, 27, 0, "BSAC_MULT5_ISO"},
        {MIME_AUDIO_MP4, 0, 16, 0, nullptr},
        {MIME_VIDEO_MP4, 3, 22, 0, "MPEG4_P2_MP4_SP_HEAAC"},
        {MIME_VIDEO_MP4, 5, 5, 0, "MPEG4_P2_MP4_ASP_HEAAC_MULT5"},
        {MIME_VIDEO_MP4, 6, 1, 0, "MPEG4_P2_MP4_ASP_L5_SO_AAC"},
        {MIME_VIDEO_MP4, 7, 22, 0, "MPEG4_P2_MP4_ASP_L4_SO_HEAAC"},
        {MIME_VIDEO_MP4, 8, 23, 0, "MPEG4_H263_MP4_P0_L10_AAC_LTP"},
        {MIME_VIDEO_MP4, 12, 16, 0, "AVC_MP4_MP_SD_MPEG1_L3"},
        {MIME_VIDEO_MP4, 15, 27, 0, "AVC_MP4_BL_CIF30_AAC_BSAC_MULT5"},
        {MIME_VIDEO_MP4, 17, 2, 520000, "AVC_MP4_BL_CIF15_AAC"},
        {MIME_VIDEO_MP4, 17, 2, 519999, "AVC_MP4_BL_CIF15_AAC_520"},
        {MIME_VIDEO_MP4, 17, 22, 0, "AVC_MP4_BL_CIF15_HEAAC"},
        {MIME_VIDEO_MP4, 13, 1, 0, nullptr},
    };
    for (const row& r : rows) {
        media_info info{};
        info.mime_code = r.mime;
        info.video_code = r.video;
        info.audio_code = r.audio;
        info.bitrate = r.bitrate;
        EXPECT_STREQ(mp4_profile_get(&info), r.name) << r.video << " " << r.audio;
    }
    // All codes are zero here, so the profile can only come from the file name. The call also
    // writes mime_code into the structure it is given.
    media_info named{};
    char name[] = "O-MP4P2_M4SAL-8.mp4";
    named.name = name;
    EXPECT_STREQ(mp4_profile_get(&named), "MPEG4_P2_MP4_SP_AAC_LTP");
    EXPECT_EQ(named.mime_code, MIME_VIDEO_MP4);
}

}  // namespace
