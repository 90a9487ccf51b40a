#include "dlna/media/info_mpeg2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dlna/media/media_file.h"
#include "tests/media/media_fixture.h"

namespace {

// The default rate bytes hold an 18-bit count of 400 bit/s units: 0x04 << 10 is 4096, 0x93 << 2 is
// 588 and the top two bits of 0xE0 are 3, so 4687 units make 1874800 bit/s. Tests below repeat
// this sum and must change with it.
bytes sequence_header(uint32_t width, uint32_t height, uint32_t frame_rate_code,
                      const bytes& rate = {0x04, 0x93, 0xE0}) {
    // Width and height take 12 bits each and share a byte: 1920 (0x780) by 1080 (0x438) becomes 78
    // 04 38. The frame rate code has just the low nibble, so it must stay below 16.
    bytes s = {0,
               0,
               1,
               0xB3,
               static_cast<uint8_t>(width >> 4),
               static_cast<uint8_t>((width & 0xF) << 4 | height >> 8),
               static_cast<uint8_t>(height),
               static_cast<uint8_t>(0x20 | frame_rate_code)};
    append(s, rate);
    s.resize(s.size() + 8, 0);
    return s;
}

// Sequence display extension naming the video format (1 PAL, 2 NTSC).
bytes display_extension(uint32_t format) {
    return {0, 0, 1, 0xB5, static_cast<uint8_t>(0x20 | format << 1), 0, 0, 0, 0};
}

// A program stream: a pack every 2048 bytes, clocks in seconds.
bytes program_stream(const std::vector<double>& clocks, const bytes& video) {
    bytes ps;
    for (size_t i = 0; i < clocks.size(); ++i) {
        append(ps, mpeg2_pack(static_cast<uint64_t>(clocks[i] * 90000)));
        if (i == 0) append(ps, video);
        // Padding to an absolute size puts pack i at offset i * 2048 whatever the first pack
        // holds. A first pack and video longer than 2048 bytes together would be cut here.
        ps.resize((i + 1) * 2048, 0xFF);
    }
    return ps;
}

// One 188-byte transport packet: a PCR (seconds) in its adaptation field
// when pcr >= 0, then a payload that may start a PES packet.
bytes ts_packet(uint32_t pid, double pcr, const bytes& payload) {
    bytes p = {0x47, static_cast<uint8_t>(0x40 | pid >> 8), static_cast<uint8_t>(pid)};
    if (pcr >= 0) {
        // 0x30 announces an adaptation field before the payload. Its 7 bytes are the flags, where
        // 0x10 means a PCR is present, and the 6-byte PCR.
        p.push_back(0x30);
        p.push_back(7);
        p.push_back(0x10);
        auto base = static_cast<uint64_t>(pcr * 90000);
        // The 33-bit base fills four bytes and the top bit of a fifth: 12.5 s is 1125000 ticks,
        // stored as 00 08 95 44 and a last bit of 0.
        p.push_back(static_cast<uint8_t>(base >> 25));
        p.push_back(static_cast<uint8_t>(base >> 17));
        p.push_back(static_cast<uint8_t>(base >> 9));
        p.push_back(static_cast<uint8_t>(base >> 1));
        p.push_back(static_cast<uint8_t>((base & 1) << 7 | 0x7E));
        p.push_back(0);
    } else {
        p.push_back(0x10);
    }
    append(p, payload);
    // Payload beyond 184 bytes, or 176 beside a PCR, would be cut off here.
    p.resize(188, 0xFF);
    return p;
}

// Every layout but ts188 puts a 4-byte stamp before each packet, zero for tts_zero and counting up
// from 1000 for the rest. The two header14 layouts also start with 14 bytes and differ in the
// first of them, 0x30 or 0.
enum class layout { ts188, tts_zero, tts_stamped, header14, header14_zero_first };

// A transport stream of the layout: a PAT-like packet, the video PES with
// the sequence header, padding packets, PCRs at 0 s and at `seconds`.
bytes transport_stream(layout l, const bytes& video, double seconds, size_t packets = 60) {
    // A video PES header without time stamps: the last byte says that no optional fields follow,
    // so the sequence header starts right after these nine bytes.
    bytes pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
    append(pes, video);
    std::vector<bytes> list = {ts_packet(0, -1, {}), ts_packet(0x100, 0, pes)};
    for (size_t i = 0; i < packets; ++i) list.push_back(ts_packet(0x1FFF, -1, {}));
    list.push_back(ts_packet(0x100, seconds, {}));
    bytes out;
    if (l == layout::header14 || l == layout::header14_zero_first) {
        out.assign(14, 0);
        out[0] = l == layout::header14 ? 0x30 : 0;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (l != layout::ts188) {
            uint32_t stamp = l == layout::tts_zero ? 0 : 1000 + static_cast<uint32_t>(i);
            append_be32(out, stamp);
        }
        append(out, list[i]);
    }
    return out;
}

class Mpeg2Test : public media_test {
protected:
    bytes fixture(const char* name) {
        std::ifstream in(std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/" + name, std::ios::binary);
        return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// Made with ffmpeg: a 1 s PAL program stream (352x288, 25 Hz) and a 0.5 s
// 1920x1080 29.97 Hz stream in 192-byte packets with time stamps. ffprobe
// gives 0.810 s and 0.506 s; the clock references span 1.010 s and 0.467 s.
TEST_F(Mpeg2Test, ffmpeg_files) {
    // The last two rows store the same bytes under different names. Without HN in the name the
    // profile is gone and the MIME type becomes video/mpeg, while kind and picture size stay.
    struct row {
        const char* fixture;
        const char* name;  // the region comes from the file name
        uint32_t kind, width, height;
        const char* pinfo;
        double duration;
    } rows[] = {
        {"small_pal.mpg", "small_pal.mpg", MPEG2_KIND_PS, 352, 288,
         "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 1.010},
        {"small_HN.tts", "small_HN.tts", MPEG2_KIND_TTS, 1920, 1080,
         "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_HD_NA_T;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
         0.467},
        {"small_HN.tts", "small.tts", MPEG2_KIND_TTS, 1920, 1080,
         "http-get:*:video/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0", 0.467},
    };
    for (const row& r : rows) {
        bytes file = fixture(r.fixture);
        ASSERT_FALSE(file.empty()) << r.fixture;
        probed_info p;
        probe(write(r.name, file), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_EQ(p.info.stream_kind, r.kind) << r.name;
        EXPECT_EQ(p.info.video_width, r.width) << r.name;
        EXPECT_EQ(p.info.video_height, r.height) << r.name;
        EXPECT_STREQ(p.info.pinfo, r.pinfo) << r.name;
        EXPECT_NEAR(p.info.duration, r.duration, 0.001) << r.name;
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_VIDEO) << r.name;
    }
}

TEST_F(Mpeg2Test, transport_profiles_by_layout_region_and_size) {
    const bytes hd = sequence_header(1920, 1080, 4);
    const bytes sd = sequence_header(720, 480, 4);
    // The name gives the region (SE leads to EU, HK and SK to KO), the picture size gives SD or
    // HD, and the layout gives the suffix: _ISO for bare packets, none for zero stamps, _T for
    // real ones. JP.mpg gets no profile, while header14 gets the JP one from a name without a
    // region.
    struct row {
        layout l;
        const char* name;
        bytes video;
        uint32_t kind;
        const char* profile;  // null: none, MIME video/mpeg
        const char* mime;
    } rows[] = {
        {layout::ts188, "HN.mpg", hd, MPEG2_KIND_TS, "MPEG_TS_HD_NA_ISO", "video/mpeg"},
        {layout::tts_zero, "HN.tts", hd, MPEG2_KIND_TTS_ZERO, "MPEG_TS_HD_NA", "video/vnd.dlna.mpeg-tts"},
        {layout::tts_stamped, "HN.tts", hd, MPEG2_KIND_TTS, "MPEG_TS_HD_NA_T", "video/vnd.dlna.mpeg-tts"},
        {layout::ts188, "SE.mpg", sd, MPEG2_KIND_TS, "MPEG_TS_SD_EU_ISO", "video/mpeg"},
        {layout::tts_zero, "HK.tts", hd, MPEG2_KIND_TTS_ZERO, "MPEG_TS_HD_KO", "video/vnd.dlna.mpeg-tts"},
        {layout::tts_stamped, "SK.tts", sd, MPEG2_KIND_TTS, "MPEG_TS_SD_KO_T", "video/vnd.dlna.mpeg-tts"},
        {layout::ts188, "JP.mpg", sd, MPEG2_KIND_TS, nullptr, "video/mpeg"},
        {layout::header14, "x.tts", sd, MPEG2_KIND_HDR_TTS, "MPEG_TS_JP_T", "video/vnd.dlna.mpeg-tts"},
        {layout::header14_zero_first, "x.tts", hd, MPEG2_KIND_HDR_ZERO, nullptr, "video/vnd.dlna.mpeg-tts"},
        {layout::ts188, "plain.mpg", hd, MPEG2_KIND_TS, nullptr, "video/mpeg"},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.name, transport_stream(r.l, r.video, 12.5)), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_EQ(p.info.stream_kind, r.kind) << r.name;
        EXPECT_STREQ(p.info.profile_name, r.profile) << r.name << " " << r.kind;
        std::string want = std::string("http-get:*:") + r.mime + ":" +
                           (r.profile ? std::string("DLNA.ORG_PN=") + r.profile + ";" : "") +
                           "DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        EXPECT_EQ(std::string(p.info.pinfo), want) << r.name;
        // PCRs give the duration of 188- and 192-byte streams; the
        // header-14 kinds fall back to the size and the bit rate.
        bool pcr = r.kind == MPEG2_KIND_TS || r.kind == MPEG2_KIND_TTS || r.kind == MPEG2_KIND_TTS_ZERO;
        // The division yields whole seconds before 0.953 applies. A 14-byte header and 63 packets
        // of 192 bytes make 12110 bytes, or 96880 bits, less than a second at 1874800 bit/s, so
        // the header-14 rows expect 0.
        double by_size = static_cast<double>(p.info.size.lo * 8ull / p.info.video_bitrate) * 0.953;
        EXPECT_NEAR(p.info.duration, pcr ? 12.5 : by_size, 1e-3) << r.name;
        EXPECT_EQ(p.info.video_bitrate, (4096u + 588 + 3) * 400) << r.name;
    }
}

TEST_F(Mpeg2Test, program_streams) {
    // Without a display extension the frame rate picks the TV system: 25 gives PAL, 30000/1001
    // gives NTSC and 24 gives neither, hence no profile. In the last row format 2 selects NTSC
    // while the reported rate stays 25.
    struct row {
        const char* name;
        bytes video;
        const char* profile;
        uint32_t tv_system;
        double frame_rate;
    } rows[] = {
        {"pal.mpg", sequence_header(720, 576, 3), "MPEG_PS_PAL", MPEG2_TV_PAL, 25},
        {"ntsc.mpg", sequence_header(720, 480, 4), "MPEG_PS_NTSC", MPEG2_TV_NTSC, 30000.0 / 1001},
        {"film.mpg", sequence_header(720, 480, 2), nullptr, 0, 24},
        // The display extension's video format comes before the frame rate.
        {"ext.mpg",
         [] {
             bytes v = sequence_header(720, 480, 3);
             append(v, display_extension(2));
             return v;
         }(),
         "MPEG_PS_NTSC", MPEG2_TV_NTSC, 25},
    };
    for (const row& r : rows) {
        probed_info p;
        // The duration is the last clock minus the first, 40.25 - 10 = 30.25 s; the start at 10
        // would expose a result taken from the last clock alone.
        probe(write(r.name, program_stream({10.0, 11.0, 12.0, 13.0, 40.25}, r.video)), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_EQ(p.info.stream_kind, MPEG2_KIND_PS);
        EXPECT_STREQ(p.info.profile_name, r.profile) << r.name;
        EXPECT_EQ(p.info.tv_system, r.tv_system) << r.name;
        EXPECT_DOUBLE_EQ(p.info.frame_rate, r.frame_rate) << r.name;
        EXPECT_NEAR(p.info.duration, 30.25, 1e-6) << r.name;
        EXPECT_EQ(p.info.resolution, MPEG2_RES_SD);
    }
}

// A sequence header whose rate field is all ones says "variable": the rate
// is the file's average, never the marker (13,107,150 bytes/s).
TEST_F(Mpeg2Test, variable_rate_is_the_average) {
    probed_info p;
    std::string path = write("vbr.mpg", program_stream({10.0, 11.0, 12.0, 30.0},
                                                       sequence_header(720, 576, 3, {0xFF, 0xFF, 0xE0})));
    probe(path, p);
    ASSERT_EQ(p.result, MEDIA_OK);
    ASSERT_NEAR(p.info.duration, 20.0, 1e-6);
    EXPECT_EQ(p.info.video_bitrate, static_cast<uint64_t>(static_cast<double>(p.info.size.lo) * 8 / 20.0));
}

TEST_F(Mpeg2Test, size_based_duration_and_refusals) {
    // Clocks at 0 at both ends give no duration: the size at the sequence
    // header's bit rate, counted in 64 bits for files of 512 MiB and more.
    bytes head = mpeg2_pack(0);
    append(head, sequence_header(720, 576, 3));
    head.resize(4096, 0xFF);
    const uint64_t big = 600ull << 20;
    // The append below adds the final 4096 bytes and brings the file to 600 MiB. Its inner scope
    // closes the stream, so the closing pack is on disk before the probe.
    std::string path = write_sized("big.mpg", head, big - 4096);
    {
        std::ofstream tail(path, std::ios::binary | std::ios::app);
        bytes end = mpeg2_pack(0);
        end.resize(4096, 0xFF);
        tail.write(reinterpret_cast<const char*>(end.data()), static_cast<std::streamsize>(end.size()));
    }
    probed_info p;
    probe(path, p);
    ASSERT_EQ(p.result, MEDIA_OK);
    const uint64_t rate = (4096u + 588 + 3) * 400;
    // 600 MiB is 5033164800 bits, past the 32-bit limit of 4294967296. Divided by 1874800 that is
    // 2684 whole seconds, times 0.953 is 2557.852; a wrapped product would give 393 before the
    // factor.
    EXPECT_DOUBLE_EQ(p.info.duration, static_cast<double>(big * 8 / rate) * 0.953);
    EXPECT_STREQ(p.info.profile_name, "MPEG_PS_PAL");

    // Neither sequence header nor pack: 627034 bit/s.
    probed_info bare;
    probe(write_sized("bare.mpg", bytes(4096, 0x11), 1u << 20), bare);
    ASSERT_EQ(bare.result, MEDIA_OK);
    // 8388608 bits at 627034 bit/s give 13 whole seconds, here without the 0.953 factor.
    EXPECT_EQ(bare.info.duration, static_cast<double>((1u << 20) * 8 / 627034));
    EXPECT_EQ(bare.info.frame_rate_code, 5u);
    EXPECT_EQ(bare.info.video_width, 0u);
    EXPECT_STREQ(bare.info.pinfo, "http-get:*:video/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0");

    struct row {
        const char* name;
        bytes file;
        int result;
    } rows[] = {
        {"empty.mpg", {}, MEDIA_ERR_EMPTY},
        {"short.mpg", bytes(4095, 0x11), MEDIA_ERR_STREAM_KIND},
    };
    for (const row& r : rows) {
        probed_info q;
        probe(write(r.name, r.file), q);
        EXPECT_EQ(q.result, r.result) << r.name;
        EXPECT_EQ(q.info.pinfo, nullptr) << r.name;
    }
}

TEST(Mpeg2Scan, start_codes_and_clocks) {
    bytes buf(40, 0xFF);
    uint32_t at = 0;
    EXPECT_EQ(mpeg2_find_start_code(buf.data(), 33, &at), MEDIA_ERR_NOT_ENOUGH_DATA);
    buf[6] = 0;
    buf[7] = 0;
    buf[8] = 1;
    // With 40 bytes the last position reported is 40 - 34 = 6, just where the code sits; with 39
    // it is 5 and the same code is missed. A reported code thus has at least 34 bytes from its
    // first zero on.
    ASSERT_EQ(mpeg2_find_start_code(buf.data(), 40, &at), MEDIA_OK);
    EXPECT_EQ(at, 6u);
    // A start code later than length - 34 is not reported.
    EXPECT_EQ(mpeg2_find_start_code(buf.data(), 39, &at), MEDIA_ERR_NOT_ENOUGH_DATA);
    ASSERT_EQ(mpeg2_find_start_code(buf.data(), 40, &at), MEDIA_OK);

    EXPECT_NEAR(mpeg2_parse_pack_scr(mpeg2_pack(90000 * 7).data()), 7.0, 1e-9);
    // The top bit of the 33-bit base.
    EXPECT_NEAR(mpeg2_parse_pack_scr(mpeg2_pack(1ull << 32).data()), 47721.858844444, 1e-6);
    bytes mpeg1 = mpeg2_pack(0);
    // An MPEG-1 pack starts its clock with the bits 0010 where MPEG-2 has 01, and -1 tells the
    // caller that no clock was read.
    mpeg1[4] = 0x21;
    EXPECT_EQ(mpeg2_parse_pack_scr(mpeg1.data()), -1);
    const uint8_t pcr[6] = {0x80, 0, 0, 0, 0x7E, 0x00};
    EXPECT_NEAR(mpeg2_get_pcrtime(pcr), 47721.858844444, 1e-6);
}

class Mpeg2RepairTest : public media_test {};

TEST_F(Mpeg2RepairTest, upload_is_cut_at_the_first_jump) {
    const bytes video = sequence_header(720, 576, 3);
    // The result is 1 when a jump was found and 0 for a steady stream, which must stay unchanged.
    // In both jump rows the fourth clock breaks the order, so three packs, 6144 bytes, remain
    // before the 4-byte code.
    struct row {
        const char* name;
        std::vector<double> clocks;
        int found;
        uint64_t cut;  // bytes kept before the end code
    } rows[] = {
        {"jump ahead", {1, 2, 3, 9, 10}, 1, 3 * 2048},
        {"back before the first", {5, 6, 7, 1, 2}, 1, 3 * 2048},
        {"steady", {1, 2, 3, 4, 5}, 0, 0},
    };
    for (const row& r : rows) {
        bytes ps = program_stream(r.clocks, video);
        std::string path = write("upload.mpg", ps);
        EXPECT_EQ(mpeg2_fix_PS_scr(path.c_str()), r.found) << r.name;
        std::ifstream in(path, std::ios::binary);
        bytes after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (r.found) {
            bytes want(ps.begin(), ps.begin() + static_cast<std::ptrdiff_t>(r.cut));
            append(want, bytes{0, 0, 1, 0xFF});
            EXPECT_EQ(after, want) << r.name;
        } else {
            EXPECT_EQ(after, ps) << r.name;
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp_trans")) << r.name;
    }
    EXPECT_EQ(mpeg2_fix_PS_scr((dir_ + "/missing.mpg").c_str()), MEDIA_ERR_OPEN_CONTAINER);
}

TEST_F(Mpeg2RepairTest, copy_file_copies_every_byte) {
    bytes data(5000);
    // Seven is odd, so the pattern runs through all 256 byte values, zero and line ends included;
    // a copy that stops at them or translates them would differ.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::string from = write("from.bin", data);
    std::string to = dir_ + "/to.bin";
    ASSERT_EQ(copy_file(to.c_str(), from.c_str()), MEDIA_OK);
    std::ifstream in(to, std::ios::binary);
    EXPECT_EQ(bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), data);
    EXPECT_EQ(copy_file(to.c_str(), (dir_ + "/none").c_str()), MEDIA_ERR_OPEN_CONTAINER);
}

}  // namespace
