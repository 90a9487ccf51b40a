#include "dlna/media/info_asf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/media/media_fixture.h"

namespace {

// An ASF GUID mixes byte orders: the first three fields are little-endian, so 0x75B22630 is stored
// as 30 26 B2 75.
bytes guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
    bytes g;
    append_le32(g, d1);
    append_le16(g, d2);
    append_le16(g, d3);
    // The last eight bytes keep their written order, so the highest byte goes first: i = 0 shifts
    // by 56 and i = 7 by 0.
    for (int i = 0; i < 8; ++i) g.push_back(static_cast<uint8_t>(d4 >> (56 - 8 * i)));
    return g;
}

const bytes HEADER = guid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6C);
const bytes FILE_PROPS = guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365);
const bytes STREAM_PROPS = guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365);
const bytes HEADER_EXT = guid(0x5FBF03B5, 0xA92E, 0x11CF, 0x8EE300C00C205365);
const bytes CONTENT_DESC = guid(0x75B22633, 0x668E, 0x11CF, 0xA6D900AA0062CE6C);
const bytes EXT_STREAM_PROPS = guid(0x14E6A5CB, 0xC672, 0x4332, 0x8399A96952065B5A);
const bytes BITRATE_PROPS = guid(0x7BF875CE, 0x468D, 0x11D1, 0x8D82006097C9A2B2);
const bytes AUDIO = guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442B);
const bytes VIDEO = guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442B);
const bytes EXT_CONTENT_DESC = guid(0xD2D0A440, 0xE307, 0x11D2, 0x97F000A0C95EA850);
const bytes DATA = guid(0x75B22636, 0x668E, 0x11CF, 0xA6D900AA0062CE6C);

void append_le64(bytes& b, uint64_t v) {
    // The low half goes first, which keeps all eight bytes little-endian.
    append_le32(b, static_cast<uint32_t>(v));
    append_le32(b, static_cast<uint32_t>(v >> 32));
}

// An object; size_override replaces the size field when non-zero (or when
// forced, for a zero size).
bytes object(const bytes& id, const bytes& payload, uint64_t size_override = 0, bool force = false) {
    bytes o = id;
    // The size counts the 16-byte id and the 8-byte size field itself, so an empty payload gives
    // 24. An override changes only this number, and the payload is still written whole.
    append_le64(o, size_override != 0 || force ? size_override : 24 + payload.size());
    append(o, payload);
    return o;
}

bytes header(const std::vector<bytes>& children) {
    bytes p;
    // The child count comes first, then two reserved bytes. With the 24 bytes in front, the first
    // child starts at offset 30.
    append_le32(p, static_cast<uint32_t>(children.size()));
    p.push_back(1);
    p.push_back(2);
    for (const bytes& c : children) append(p, c);
    return object(HEADER, p);
}

bytes file_props(uint64_t play, uint64_t preroll_ms, uint32_t max_bitrate) {
    // The file id and the file size are left at zero.
    bytes p(16 + 8, 0);
    append_le64(p, 0x01D0000000000000ull);  // creation date
    append_le64(p, 10);                     // packets
    // Play time is in units of 100 ns and includes the preroll, which is given in milliseconds.
    // Tests therefore have to add the preroll to the duration they expect.
    append_le64(p, play);
    append_le64(p, play);  // send duration
    append_le64(p, preroll_ms);
    append_le32(p, 2);
    append_le32(p, 3200);
    append_le32(p, 3200);
    append_le32(p, max_bitrate);
    return object(FILE_PROPS, p);
}

// type_len_extra makes the stated length of the type data larger than the data, while the object's
// own size stays right. This tests the inner length check by itself.
bytes stream_props(const bytes& type, uint32_t number, const bytes& type_data, int type_len_extra = 0) {
    bytes p = type;
    // Zeros fill the error correction type and the time offset, so the length field lands at
    // offset 40 of the payload.
    p.resize(16 + 16 + 8, 0);
    append_le32(p, static_cast<uint32_t>(static_cast<int>(type_data.size()) + type_len_extra));
    append_le32(p, 0);
    append_le16(p, number);
    append_le32(p, 0);
    append(p, type_data);
    return object(STREAM_PROPS, p);
}

bytes wave_format(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bitrate) {
    bytes w;
    append_le16(w, tag);
    append_le16(w, channels);
    append_le32(w, rate);
    // The format stores average bytes per second, so 128000 bit/s is written as 16000. Rates that
    // are not a multiple of 8 would lose their remainder.
    append_le32(w, bitrate / 8);
    append_le16(w, 2048);
    append_le16(w, 16);
    // No extra codec bytes follow, which makes the structure 18 bytes long.
    append_le16(w, 0);
    return w;
}

bytes video_format(uint32_t width, uint32_t height) {
    bytes v;
    append_le32(v, width);
    append_le32(v, height);
    v.push_back(2);
    // The size of the bitmap header is given as 0 and none follows, so width and height can only
    // come from the two leading fields.
    append_le16(v, 0);
    return v;
}

bytes ext_stream_props(uint32_t number, uint32_t data_bitrate) {
    // The fields sit at fixed offsets: the bit rate at 16, the stream number at 48, and 64 bytes
    // in all. Each resize fills the gap with zeros, so the order of these steps matters.
    bytes p(16, 0);
    append_le32(p, data_bitrate);
    p.resize(48, 0);
    append_le16(p, number);
    p.resize(64, 0);
    return object(EXT_STREAM_PROPS, p);
}

bytes header_ext(const std::vector<bytes>& children) {
    bytes p(16 + 2, 0);
    bytes inner;
    for (const bytes& c : children) append(inner, c);
    // Unlike the main header, the extension states the byte length of its children and not their
    // number.
    append_le32(p, static_cast<uint32_t>(inner.size()));
    append(p, inner);
    return object(HEADER_EXT, p);
}

bytes utf16le(const std::string& ascii) {
    bytes b;
    // Each ASCII character is widened to two bytes. With the terminator, "Title" takes 12 bytes.
    for (char c : ascii) append_le16(b, static_cast<uint8_t>(c));
    append_le16(b, 0);
    return b;
}

bytes content_description(const std::string& title, const std::string& author) {
    bytes p;
    bytes t = utf16le(title), a = utf16le(author);
    // Five lengths in bytes come before any text. The last three are zero, so only title and
    // author follow, in that order.
    append_le16(p, static_cast<uint32_t>(t.size()));
    append_le16(p, static_cast<uint32_t>(a.size()));
    append_le16(p, 0);
    append_le16(p, 0);
    append_le16(p, 0);
    append(p, t);
    append(p, a);
    return object(CONTENT_DESC, p);
}

// One extended content descriptor: a text (type 0) or a DWORD (type 3).
struct descriptor {
    std::string name;
    uint32_t type;
    std::string text;
    uint32_t number;
};

bytes ext_content_description(const std::vector<descriptor>& ds) {
    bytes p;
    append_le16(p, static_cast<uint32_t>(ds.size()));
    for (const descriptor& d : ds) {
        bytes name = utf16le(d.name);
        append_le16(p, static_cast<uint32_t>(name.size()));
        append(p, name);
        append_le16(p, d.type);
        bytes value;
        if (d.type == 0)
            value = utf16le(d.text);
        else
            append_le32(value, d.number);
        append_le16(p, static_cast<uint32_t>(value.size()));
        append(p, value);
    }
    return object(EXT_CONTENT_DESC, p);
}

// The payload is filler and not real packets, as these tests look only at what the header yields.
bytes data_object() { return object(DATA, bytes(200, 0x82)); }

class AsfTest : public media_test {};

// Made with ffmpeg: 4 s of WMA v2 at 128 kbit/s (title and artist set), and
// 2 s of WMV v1 176x144 with WMA v1 mono. ffprobe: 4.039 s and 2.092 s.
TEST_F(AsfTest, ffmpeg_files) {
    struct row {
        const char* fixture;
        uint32_t ctype, mime_code, class_flags;
        const char* pinfo;
        double duration;
        uint32_t width, height;
        const char* title;
    } rows[] = {
        {"s128.wma", CTYPE_WMA, MIME_AUDIO_WMA, MEDIA_CLASS_AUDIO,
         "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 4.039, 0, 0,
         "Four Seconds"},
        {"v176.wmv", CTYPE_WMV, MIME_VIDEO_WMV, MEDIA_CLASS_VIDEO,
         "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVSPLL_BASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0", 2.046, 176, 144,
         nullptr},
    };
    for (const row& r : rows) {
        std::ifstream in(std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/" + r.fixture,
                         std::ios::binary);
        // The extra parentheses around the first iterator keep this from being read as a function
        // declaration.
        bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A fixture that cannot be opened also reads as empty, so the test stops here with its
        // name instead of failing later in the probe.
        ASSERT_FALSE(file.empty()) << r.fixture;
        // A new record for each row keeps one file's values from showing up in the next.
        probed_info p;
        probe(write(r.fixture, file), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.fixture;
        EXPECT_EQ(p.info.ctype, r.ctype) << r.fixture;
        EXPECT_EQ(p.info.mime_code, r.mime_code) << r.fixture;
        EXPECT_EQ(p.info.class_flags, r.class_flags) << r.fixture;
        EXPECT_STREQ(p.info.pinfo, r.pinfo) << r.fixture;
        EXPECT_NEAR(p.info.duration, r.duration, 0.001) << r.fixture;
        EXPECT_EQ(p.info.video_width, r.width) << r.fixture;
        EXPECT_EQ(p.info.video_height, r.height) << r.fixture;
        EXPECT_STREQ(p.info.title, r.title) << r.fixture;
    }
}

TEST_F(AsfTest, header_objects_fill_the_record) {
    // Two audio streams: the last one counts. The bit-rate object and the
    // extended properties (inside the header extension) refine the rates.
    bytes bitrates;
    append_le16(bitrates, 2);
    append_le16(bitrates, 2);
    append_le32(bitrates, 130000);
    append_le16(bitrates, 3);
    append_le32(bitrates, 900000);
    bytes file = header({
        file_props(1800ull * 10000000 + 31000000, 3100, 1200000),
        stream_props(AUDIO, 1, wave_format(0x160, 1, 22050, 32000)),
        stream_props(AUDIO, 2, wave_format(0x161, 2, 44100, 128000)),
        stream_props(VIDEO, 3, video_format(640, 480)),
        object(BITRATE_PROPS, bitrates),
        header_ext({ext_stream_props(3, 2000000)}),
        content_description("Title", "Author"),
    });
    append(file, data_object());
    probed_info p;
    probe(write("movie.wmv", file), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.audio_stream, 2u);
    EXPECT_EQ(p.info.video_stream, 3u);
    EXPECT_EQ(p.info.format_tag, 0x161u);
    EXPECT_EQ(p.info.channels, 2u);
    EXPECT_EQ(p.info.sample_rate, 44100u);
    EXPECT_EQ(p.info.audio_avg_bitrate, 130000u);
    EXPECT_EQ(p.info.video_bitrate, 2000000u);
    EXPECT_EQ(p.info.bitrate, 1200000u);
    EXPECT_EQ(p.info.video_width, 640u);
    EXPECT_EQ(p.info.video_height, 480u);
    // 1800 s of play after 3.1 s of preroll.
    EXPECT_DOUBLE_EQ(p.info.duration, 1800.0);
    EXPECT_EQ(p.info.dur_minutes, 30);
    EXPECT_STREQ(p.info.title, "Title");
    EXPECT_STREQ(p.info.author, "Author");
    EXPECT_STREQ(p.info.artist, "Author");
    EXPECT_STREQ(p.info.profile_name, "WMVMED_FULL");
    EXPECT_EQ(p.info.ctype, CTYPE_WMV);
}

TEST_F(AsfTest, extended_content_description_gives_the_tags) {
    const bytes props = file_props(71000000, 3100, 128000);
    const bytes audio = stream_props(AUDIO, 1, wave_format(0x161, 2, 44100, 128000));
    struct row {
        const char* name;
        std::vector<descriptor> ds;
        const char* album;
        uint32_t track;
    } rows[] = {
        {"texts and a DWORD track",
         {{"WM/AlbumTitle", 0, "Kind of Blue", 0},
          {"WM/AlbumArtist", 0, "Miles Davis", 0},
          {"WM/Genre", 0, "Jazz", 0},
          {"WM/Year", 0, "1959", 0},
          {"WM/Composer", 0, "Bill Evans", 0},
          {"WM/Picture", 1, "", 7},
          {"WM/TrackNumber", 3, "", 4}},
         "Kind of Blue",
         4},
        {"track as text, and WM/Track from 0 ignored beside it",
         {{"WM/Track", 3, "", 8}, {"WM/TrackNumber", 0, "05/09", 0}, {"WM/AlbumTitle", 0, "A", 0}},
         "A",
         5},
        {"only WM/Track, which counts from 0", {{"WM/Track", 3, "", 2}}, nullptr, 3},
        {"a text attribute of another type is not read", {{"WM/AlbumTitle", 3, "", 1}}, nullptr, 0},
    };
    for (const row& r : rows) {
        bytes file =
            header({props, audio, content_description("Title", "Author"), ext_content_description(r.ds)});
        append(file, data_object());
        probed_info p;
        probe(write("song.wma", file), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_STREQ(p.info.album, r.album) << r.name;
        EXPECT_EQ(p.info.track, r.track) << r.name;
        EXPECT_STREQ(p.info.artist, "Author") << r.name;
    }
    bytes file = header({props, audio, ext_content_description(rows[0].ds)});
    append(file, data_object());
    probed_info p;
    probe(write("blue.wma", file), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_STREQ(p.info.album_artist, "Miles Davis");
    EXPECT_STREQ(p.info.genre, "Jazz");
    EXPECT_STREQ(p.info.composer, "Bill Evans");
    EXPECT_STREQ(p.info.tag_date, "1959");
    EXPECT_EQ(p.info.artist, nullptr);
    EXPECT_GT(p.info.date, 1500000000u);  // before 1970 the tag cannot date it: the file's time stays
    // A descriptor running past its object refuses the file, as the other
    // properties objects do.
    bytes cut = ext_content_description(rows[0].ds);
    cut.resize(cut.size() - 3);
    cut[16] = static_cast<uint8_t>(cut.size());
    cut[17] = static_cast<uint8_t>(cut.size() >> 8);
    bytes broken = header({props, audio, cut});
    append(broken, data_object());
    probed_info q;
    probe(write("cut.wma", broken), q);
    EXPECT_EQ(q.result, MEDIA_ERR_GENERAL);
}

TEST_F(AsfTest, walk_ends_and_refusals) {
    // 71000000 units are 7.1 s, and taking off 3.1 s of preroll leaves the 4.0 s expected below.
    const bytes props = file_props(71000000, 3100, 128000);
    const bytes audio = stream_props(AUDIO, 1, wave_format(0x161, 2, 44100, 128000));
    bytes tiny = header({props, audio});
    // A size of 8 is less than the 24 bytes each object needs. The walk ends there, and what the
    // header already gave still counts as success.
    append(tiny, object(DATA, {}, 8));  // smaller than its own header
    append(tiny, bytes(100, 0));
    bytes zero = header({props, audio});
    // The force flag is needed because a plain 0 means "work out the size". A walk that advanced
    // by a zero size would never move on.
    append(zero, object(DATA, {}, 0, true));
    // The type data claims 58 bytes where 18 exist. This damages the header's content, so the
    // probe fails instead of ending early.
    bytes cut_props = header({props, stream_props(AUDIO, 1, wave_format(0x161, 2, 44100, 128000), 40)});
    bytes past_end = header({props, audio});
    // The object holds 34 bytes but claims 5000. Unlike a size that is too small, one reaching
    // past the end of the file is an error.
    append(past_end, object(CONTENT_DESC, bytes(10, 0), 5000));
    // The ten bytes are just the five lengths. The first promises a 10-byte title, but nothing is
    // left for it.
    bytes short_desc = header({props, audio, object(CONTENT_DESC, bytes{10, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
    bytes not_asf = object(DATA, bytes(100, 0));
    bytes cut_header = header({props, audio});
    // The cut takes away the whole 96-byte stream object and the last 4 bytes of the file
    // properties, while the header still states its full size.
    cut_header.resize(cut_header.size() - 100);
    struct row {
        const char* name;
        bytes file;
        int result;
        double duration;
    } rows[] = {
        {"small object", tiny, MEDIA_OK, 4.0},
        {"zero-size object", zero, MEDIA_OK, 4.0},
        {"stream data past its object", cut_props, MEDIA_ERR_GENERAL, 0},
        {"object past the file", past_end, MEDIA_ERR_GENERAL, 0},
        {"short content description", short_desc, MEDIA_ERR_GENERAL, 0},
        {"no header object", not_asf, MEDIA_ERR_GENERAL, 0},
        {"file cut inside the header", cut_header, MEDIA_ERR_GENERAL, 0},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write("song.wma", r.file), p);
        EXPECT_EQ(p.result, r.result) << r.name;
        if (r.result == MEDIA_OK) {
            EXPECT_DOUBLE_EQ(p.info.duration, r.duration) << r.name;
            EXPECT_STREQ(p.info.profile_name, "WMABASE") << r.name;
        } else {
            // A failed probe must not leave a protocolInfo behind, even if some objects were read
            // before the error.
            EXPECT_EQ(p.info.pinfo, nullptr) << r.name;
        }
    }
    probed_info empty;
    // An empty file has its own result code, apart from the general error for damaged ones.
    probe(write("empty.wma", bytes{}), empty);
    EXPECT_EQ(empty.result, MEDIA_ERR_EMPTY);
}

// Without a video stream, tags 0x160 and 0x161 give 5 up to 192000 bit/s and 6 above it, as 193000
// shows. A 96000 Hz sample rate also gives 6, however low the bit rate. Tag 0x162 gives 7.
TEST(AsfProfile, decision_table) {
    struct row {
        // A video_stream of 0 selects the audio-only rules. Otherwise width, rate and audio tag
        // decide together: at width 176, tag 0x160 gives 15 but 0x161 gives nothing.
        uint32_t video_stream, format_tag, sample_rate, width;
        // A video rate of 0 is worked out from the file's: 2128000 less 128000 of audio leaves
        // 2000000, and so profile 10.
        uint64_t audio_rate, video_rate, file_rate;
        uint32_t audio_ext, video_ext;
        // 0 means that no profile fits, as for 1920 wide video at 30000000 bit/s, while 20971520
        // still gives 13.
        uint32_t profile;
    } rows[] = {
        // Audio only.
        {0, 0x161, 44100, 0, 128000, 0, 0, 0, 0, 5},
        {0, 0x161, 44100, 0, 192000, 0, 0, 0, 0, 5},
        {0, 0x161, 44100, 0, 193000, 0, 0, 0, 0, 6},
        {0, 0x161, 44100, 0, 256000, 0, 0, 0, 0, 6},
        {0, 0x160, 96000, 0, 64000, 0, 0, 0, 0, 6},
        {0, 0x161, 44100, 0, 128000, 0, 0, 256000, 0, 6},  // extended rate wins
        {0, 0x162, 48000, 0, 128000, 0, 0, 0, 0, 7},
        {0, 0x55, 44100, 0, 128000, 0, 0, 0, 0, 0},
        // Video.
        {2, 0x160, 22050, 176, 32000, 64000, 0, 0, 0, 15},
        {2, 0x161, 22050, 176, 32000, 64000, 0, 0, 0, 0},
        {2, 0x160, 22050, 320, 32000, 300000, 0, 0, 0, 16},
        {2, 0x55, 22050, 320, 32000, 300000, 0, 0, 0, 17},
        {2, 0x160, 44100, 640, 128000, 2000000, 0, 0, 0, 9},
        {2, 0x161, 44100, 640, 128000, 2000000, 0, 0, 0, 10},
        {2, 0x162, 44100, 720, 128000, 10485760, 0, 0, 0, 11},
        {2, 0x161, 44100, 1280, 128000, 6000000, 0, 0, 0, 12},
        {2, 0x162, 44100, 1920, 128000, 20971520, 0, 0, 0, 13},
        {2, 0x161, 44100, 1920, 128000, 30000000, 0, 0, 0, 0},
        {2, 0x161, 44100, 640, 128000, 0, 2128000, 0, 0, 10},     // rate from the file's
        {2, 0x161, 44100, 1280, 128000, 100, 0, 0, 6000000, 12},  // extended rate wins
    };
    for (const row& r : rows) {
        // The record starts zeroed for each row, as the call can also write the video rate it
        // works out back into it.
        media_info info{};
        info.video_stream = r.video_stream;
        info.format_tag = r.format_tag;
        info.sample_rate = r.sample_rate;
        info.video_width = r.width;
        info.audio_avg_bitrate = r.audio_rate;
        info.video_bitrate = r.video_rate;
        info.bitrate = r.file_rate;
        info.audio_extd_props.data_bitrate = r.audio_ext;
        info.video_extd_props.data_bitrate = r.video_ext;
        EXPECT_EQ(asf_get_profile(&info), r.profile) << r.width << " " << r.video_rate << " " << r.format_tag;
    }
    // A file rate below the audio rate leaves the video rate at 0, not wrapped.
    media_info info{};
    info.video_stream = 2;
    info.bitrate = 64000;
    info.audio_avg_bitrate = 128000;
    // The returned profile is ignored here, since the check is on the rate stored in the record.
    asf_get_profile(&info);
    EXPECT_EQ(info.video_bitrate, 0u);
    EXPECT_STREQ(asf_profile_name(13), "WMVHIGH_PRO");
    // The numbering has a gap: 8 has no name, and no row above expects it.
    EXPECT_EQ(asf_profile_name(8), nullptr);
}

}  // namespace
