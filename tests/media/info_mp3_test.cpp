/*
 * Assembles MP3 files byte by byte, tags included, and checks the fields that probing them fills
 * in. A tag test builds its bytes with id3v2, text_frame or id3v1, and Mp3Test::mp3 puts a frame
 * header and zeros behind them before the file is probed. The tests of VBR tags and of the header
 * scan lay out the audio bytes themselves. Two further suites call id3_resync and id3_frame_lookup
 * directly, without a file. The log sink hands its lines to the scan test through the global
 * g_lines.
 */
#include "dlna/media/info_mp3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "tests/media/media_fixture.h"

namespace {

// 128 kbit/s MPEG-1 layer III, 44100 Hz.
const bytes FRAME_128K = {0xFF, 0xFB, 0x90, 0x00};

// Spreads the low 28 bits over four bytes of seven bits each and leaves the top bit of each byte
// clear. 200 is 1 * 128 + 72, so it becomes 00 00 01 48. Bits above the 28th are dropped.
uint32_t syncsafe(uint32_t v) {
    return (v & 0x7F) | (v & 0x3F80) << 1 | (v & 0x1FC000) << 2 | (v & 0xFE00000) << 3;
}

// One frame as a test describes it; id3v2 works out the size. The ID must have three characters
// for version 2 and four for the others, because it is copied as it stands.
struct id3_frame_data {
    std::string id;
    bytes data;
    uint8_t format = 0;  // second flag byte of the frame header
};

// ID3 unsynchronisation: a 00 after every FF that a 00 or a byte of E0 and
// above follows, and after a last FF.
bytes unsync(const bytes& in) {
    bytes out;
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        // FF FE becomes FF 00 FE, and FF 00 becomes FF 00 00. Without the second case the reader
        // would take a zero that belongs to the data for an inserted one.
        if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] == 0 || in[i + 1] >= 0xE0)) out.push_back(0);
    }
    return out;
}

// An ID3v2 tag of the given major version; sizes syncsafe for version 4. An
// extended header, when given, sets its flag and precedes the frames.
bytes id3v2(uint8_t major, const std::vector<id3_frame_data>& frames, uint32_t padding = 0,
            const bytes& extended = {}) {
    bytes body = extended;
    for (const auto& f : frames) {
        append(body, f.id);
        uint32_t size = static_cast<uint32_t>(f.data.size());
        // A version 2 frame header is six bytes, a 3-byte ID and a 3-byte size. It has no flag
        // bytes, so format is ignored for that version.
        if (major == 2) {
            body.push_back(static_cast<uint8_t>(size >> 16));
            body.push_back(static_cast<uint8_t>(size >> 8));
            body.push_back(static_cast<uint8_t>(size));
        } else {
            append_be32(body, major == 4 ? syncsafe(size) : size);
            body.push_back(0);
            body.push_back(f.format);
        }
        append(body, f.data);
    }
    // Zeros behind the last frame stand where the next frame's ID would be; they count towards the
    // tag's size.
    body.insert(body.end(), padding, 0);
    bytes tag = {'I', 'D', '3', major, 0, static_cast<uint8_t>(extended.empty() ? 0 : 0x40)};
    // The tag's size is syncsafe in each version, unlike the frame sizes, and leaves out the ten
    // bytes of the tag header itself.
    append_be32(tag, syncsafe(static_cast<uint32_t>(body.size())));
    append(tag, body);
    return tag;
}

// The data of a text frame: one byte for the encoding, then the text. The tests use 0 for Latin-1,
// 1 for UTF-16 with a byte order mark, 2 for big-endian UTF-16 without one and 3 for UTF-8.
bytes text_frame(uint8_t encoding, const bytes& text) {
    bytes d = {encoding};
    append(d, text);
    return d;
}
bytes latin(const std::string& s) { return bytes(s.begin(), s.end()); }

// Lays out the fixed 128 bytes: 3 for the mark, 30 each for title, artist and album, 4 for the
// year, 30 for the comment and 1 for the genre. A text must fit into its 30 bytes, since std::copy
// does not check the field's end.
bytes id3v1(const std::string& title, const std::string& artist, const std::string& album, uint8_t genre) {
    bytes tag = latin("TAG");
    for (const std::string* f : {&title, &artist, &album}) {
        bytes field(30, 0);
        std::copy(f->begin(), f->end(), field.begin());
        append(tag, field);
    }
    append(tag, latin("1999"));
    bytes comment(30, 0);
    comment[29] = 7;  // ID3v1.1 track
    append(tag, comment);
    tag.push_back(genre);
    return tag;
}

// Writes the code units in the chosen byte order, with the mark as FF FE for little-endian and FE
// FF for big-endian. The flags are independent, so a text can go out without a mark.
bytes utf16(const std::u16string& s, bool little, bool bom) {
    bytes b;
    if (bom) {
        b.push_back(little ? 0xFF : 0xFE);
        b.push_back(little ? 0xFE : 0xFF);
    }
    for (char16_t c : s) {
        uint8_t hi = static_cast<uint8_t>(c >> 8), lo = static_cast<uint8_t>(c);
        b.push_back(little ? lo : hi);
        b.push_back(little ? hi : lo);
    }
    return b;
}

class Mp3Test : public media_test {
protected:
    // Puts the tag first, then the 128 kbit/s header and 400 zeros, then the tail. An ID3v1 tag
    // has to be passed as the tail, because it is looked for in the last 128 bytes of the file.
    // With an empty tag the file starts at the frame header.
    std::string mp3(const bytes& tag, const bytes& tail = {}) {
        bytes file = tag;
        append(file, FRAME_128K);
        file.insert(file.end(), 400, 0);
        append(file, tail);
        return write("song.mp3", file);
    }
};

TEST_F(Mp3Test, frame_header_gives_rates_and_duration) {
    probed_info p;
    // Duration is estimated as file size over rate at 125.125 bytes a second for each kbit/s. 128
    // * 125.125 is 16016, so 250 * 16016 bytes last 250 seconds, or 4:10.
    probe(write_sized("long.mp3", FRAME_128K, 250ull * 16016), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.audio_bitrate, 128000u);
    EXPECT_EQ(p.info.sample_rate, 44100u);
    EXPECT_EQ(p.info.mpeg_version, 1u);
    EXPECT_EQ(p.info.mpeg_layer, 3u);
    EXPECT_DOUBLE_EQ(p.info.duration, 250.0);
    EXPECT_EQ(p.info.dur_minutes, 4);
    EXPECT_EQ(p.info.dur_seconds, 10);
    EXPECT_STREQ(p.info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO);
}

// A first frame holding a Xing/Info tag `at` bytes behind its header.
bytes xing_frame(const bytes& header, size_t at, const std::string& id, uint32_t flags, uint32_t frames,
                 uint32_t audio_bytes) {
    bytes f = header;
    // The offset counts from behind the 4-byte header, so the gap stands for the side information,
    // whose length depends on MPEG version and channel mode.
    f.resize(4 + at, 0);
    append(f, id);
    append_be32(f, flags);
    // Both counts are written whatever the flags announce, so a row can carry a count that the
    // reader must not use.
    append_be32(f, frames);
    append_be32(f, audio_bytes);
    f.resize(417, 0);
    return f;
}

// A first frame holding a Fraunhofer VBRI tag.
bytes vbri_frame(const bytes& header, uint32_t frames, uint32_t audio_bytes) {
    bytes f = header;
    // VBRI sits 32 bytes behind the header, and its byte count comes before its frame count, the
    // reverse of the Xing order.
    f.resize(4 + 32, 0);
    append(f, "VBRI");
    append(f, bytes{0, 1, 0, 0, 0, 50});  // version, delay, quality
    append_be32(f, audio_bytes);
    append_be32(f, frames);
    f.resize(417, 0);
    return f;
}

// Duration is frames times samples per frame over the sample rate, with 1152 samples for MPEG-1
// layers II and III, 576 for layer III of MPEG-2 and 2.5, and 384 for layer I. With a byte count
// the rate becomes the average, bytes * 8 / duration.
TEST_F(Mp3Test, vbr_tag_gives_duration_and_average_rate) {
    const bytes mpeg1_stereo = {0xFF, 0xFB, 0x50, 0x00};  // 64 kbit/s, 44100 Hz
    const bytes mpeg1_mono = {0xFF, 0xFB, 0x50, 0xC0};
    const bytes mpeg2_mono = {0xFF, 0xF3, 0x70, 0xC0};     // 56 kbit/s, 22050 Hz
    const bytes mpeg25_stereo = {0xFF, 0xE3, 0x84, 0x00};  // 64 kbit/s, 12000 Hz
    const bytes mpeg1_layer2 = {0xFF, 0xFD, 0x50, 0x00};   // 80 kbit/s, 44100 Hz
    const bytes mpeg1_layer1 = {0xFF, 0xFF, 0x50, 0x00};   // 160 kbit/s, 44100 Hz
    // The file ends inside the tag, before its frame count.
    bytes cut = xing_frame(mpeg1_stereo, 32, "Xing", 0x03, 116, 13003);
    // Header, gap, ID and flags make 44 bytes, and the frame count would start right there.
    cut.resize(4 + 32 + 8);
    // The average is rounded to the nearest whole number: in the mono Info row, 12348 * 8 bits
    // over 116 * 1152 / 44100 seconds is 32599.78, and 32600 is expected. With frames but no byte
    // count the duration comes from the tag while the rate stays the header's. A tag without a
    // usable frame count, or at the offset of the other channel mode, leaves both to the header.
    struct row {
        const char* name;
        bytes frame;
        double duration;  // 0: estimated from the file size and the header's rate
        uint64_t bitrate;
    } rows[] = {
        {"xing", xing_frame(mpeg1_stereo, 32, "Xing", 0x0F, 116, 13003), 116 * 1152 / 44100.0, 34329},
        {"info mono", xing_frame(mpeg1_mono, 17, "Info", 0x03, 116, 12348), 116 * 1152 / 44100.0, 32600},
        {"mpeg-2 mono", xing_frame(mpeg2_mono, 9, "Xing", 0x03, 117, 3816), 117 * 576 / 22050.0, 9988},
        {"mpeg-2.5 stereo", xing_frame(mpeg25_stereo, 17, "Xing", 0x03, 100, 9600), 4.8, 16000},
        {"layer II", xing_frame(mpeg1_layer2, 32, "Xing", 0x03, 441, 100000), 11.52, 69444},
        {"layer I", xing_frame(mpeg1_layer1, 32, "Xing", 0x03, 1000, 100000), 384000 / 44100.0, 91875},
        {"frames only", xing_frame(mpeg1_stereo, 32, "Xing", 0x01, 116, 0), 116 * 1152 / 44100.0, 64000},
        {"vbri", vbri_frame(mpeg1_stereo, 116, 13003), 116 * 1152 / 44100.0, 34329},
        {"no frames flag", xing_frame(mpeg1_stereo, 32, "Xing", 0x02, 116, 13003), 0, 64000},
        {"zero frames", xing_frame(mpeg1_stereo, 32, "Xing", 0x03, 0, 13003), 0, 64000},
        {"stereo offset in mono", xing_frame(mpeg1_mono, 32, "Xing", 0x03, 116, 13003), 0, 64000},
        {"cut off", cut, 0, 64000},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write("vbr.mp3", r.frame), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        // The rows with duration 0 have a 64 kbit/s header, which gives 8008 bytes a second: a
        // 417-byte file lasts about 0.052 seconds.
        double expected = r.duration != 0 ? r.duration : r.frame.size() / (125.125 * 64);
        EXPECT_NEAR(p.info.duration, expected, 1e-9) << r.name;
        EXPECT_EQ(p.info.audio_bitrate, r.bitrate) << r.name;
        // The whole duration can stand in for the seconds part because no row reaches a minute.
        EXPECT_EQ(p.info.dur_seconds, static_cast<int>(expected)) << r.name;
    }
}

// Each rejected candidate has a valid sync and fails on one field alone. The leading zero byte
// puts the headers at odd offsets, so the scan has to advance byte by byte; the accepted header is
// at offset 13.
TEST_F(Mp3Test, header_scan_skips_invalid_candidates) {
    // Bit-rate index 15, a reserved layer and sample index 3 are passed over.
    bytes head = {0x00, 0xFF, 0xFB, 0xF0, 0x00, 0xFF, 0xF9, 0x90, 0x00,
                  0xFF, 0xFB, 0x9C, 0x00, 0xFF, 0xF3, 0x50, 0x00};
    head.insert(head.end(), 16, 0);
    probed_info p;
    probe(write("scan.mp3", head), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    // FF F3 50: MPEG-2 layer III, index 5 (40 kbit/s), 22050 Hz.
    EXPECT_EQ(p.info.audio_bitrate, 40000u);
    EXPECT_EQ(p.info.sample_rate, 22050u);
    EXPECT_EQ(p.info.mpeg_version, 2u);
}

// The tags are merged field by field: the ID3v2 tag has a title and an artist, so album and genre
// remain those of the ID3v1 tag.
TEST_F(Mp3Test, id3v2_replaces_id3v1) {
    bytes tag = id3v2(3, {{"TIT2", text_frame(0, latin("Song"))}, {"TPE1", text_frame(0, latin("Band"))}});
    probed_info p;
    probe(mp3(tag, id3v1("Old", "Old band", "Old album", 17)), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_STREQ(p.info.title, "Song");
    EXPECT_STREQ(p.info.artist, "Band");
    EXPECT_STREQ(p.info.album, "Old album");
    EXPECT_STREQ(p.info.genre, "Rock");
    EXPECT_EQ(p.info.audio_bitrate, 128000u);
}

// The track's date is its tag's year or recording time; the album artist
// comes from TPE2.
TEST_F(Mp3Test, tag_dates_and_album_artist) {
    // A bare year counts as 1 January, 00:00 UTC: "1999" gives 915148800. A text that is no date
    // is still kept in tag_date, but date then falls back to the file's time. Without a year frame
    // tag_date is null.
    struct row {
        const char* name;
        bytes tag;
        bytes tail;
        const char* tag_date;
        uint32_t date;  // 0: the file's time
    } rows[] = {
        {"ID3v1 year", {}, id3v1("a", "b", "c", 1), "1999", 915148800},
        {"TYER over ID3v1", id3v2(3, {{"TYER", text_frame(0, latin("2004"))}}), id3v1("a", "b", "c", 1),
         "2004", 1072915200},
        {"TDRC with a time",
         id3v2(4, {{"TDRC", text_frame(3, latin("2011-03-04T05:06:07"))}}),
         {},
         "2011-03-04T05:06:07",
         1299215167},
        {"v2.2 TYE", id3v2(2, {{"TYE", text_frame(0, latin("1987"))}}), {}, "1987", 536457600},
        {"a year that is no date", id3v2(3, {{"TYER", text_frame(0, latin("19xx"))}}), {}, "19xx", 0},
        {"no year", id3v2(3, {{"TIT2", text_frame(0, latin("x"))}}), {}, nullptr, 0},
    };
    for (const row& r : rows) {
        probed_info p;
        std::string path = mp3(r.tag, r.tail);
        probe(path, p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_STREQ(p.info.tag_date, r.tag_date) << r.name;
        // The file's time is known only once the file is written, so it is read back from the same
        // path.
        dlna_file_stat st{};
        ASSERT_EQ(dlnaFileSystemStatPeer(path.c_str(), &st), 0);
        EXPECT_EQ(p.info.date, r.date ? r.date : st.time) << r.name;
    }
    probed_info p;
    probe(mp3(id3v2(3, {{"TPE1", text_frame(0, latin("Band"))}, {"TPE2", text_frame(0, latin("Various"))}})),
          p);
    EXPECT_STREQ(p.info.artist, "Band");
    EXPECT_STREQ(p.info.album_artist, "Various");
}

// 147 is the last code with a name here, and 148 and 200 are past it. The empty artist field must
// come out as null, not as an empty string.
TEST_F(Mp3Test, id3v1_genres) {
    struct row {
        uint8_t code;
        const char* name;
    } rows[] = {{17, "Rock"}, {200, "Unknown"}, {0, "Blues"}, {147, "Synthpop"}, {148, "Unknown"}};
    for (const row& r : rows) {
        probed_info p;
        probe(mp3({}, id3v1("T", "", "", r.code)), p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_STREQ(p.info.genre, r.name) << int(r.code);
        EXPECT_STREQ(p.info.title, "T");
        EXPECT_EQ(p.info.artist, nullptr);
    }
}

TEST_F(Mp3Test, frame_sizes_by_version) {
    // Version 4 sizes are syncsafe: 00 00 01 48 is 200 bytes (328 in version 3).
    bytes big(200, 'x');
    for (uint8_t major : {2, 3, 4}) {
        std::string pic = major == 2 ? "PIC" : "APIC";
        std::string title = major == 2 ? "TT2" : "TIT2";
        std::string genre = major == 2 ? "TCO" : "TCON";
        // The title and genre behind the picture are found only if the picture's size is read by
        // the rule of its version. Read as a plain number, the version 4 size would be 328, which
        // runs past the end of this tag.
        bytes tag = id3v2(
            major,
            {{pic, big}, {title, text_frame(0, latin("After"))}, {genre, text_frame(0, latin("(17)"))}}, 32);
        if (major == 4) {
            // Past the 10-byte tag header and the 4-byte ID, these are the two low bytes of the
            // size.
            EXPECT_EQ(tag[10 + 4 + 2], 0x01);
            EXPECT_EQ(tag[10 + 4 + 3], 0x48);
        }
        probed_info p;
        probe(mp3(tag), p);
        ASSERT_EQ(p.result, MEDIA_OK) << int(major);
        EXPECT_STREQ(p.info.title, "After") << int(major);
        EXPECT_STREQ(p.info.genre, "Rock") << int(major);
    }
}

TEST_F(Mp3Test, texts_arrive_as_utf8) {
    const std::u16string cyrillic = u"Привет";
    const std::u16string japanese = u"日本語のタイトル";
    // Encodings 2 and 3 belong to version 4 of the format, but the rows put them in a version 3
    // tag and expect them to be read. In the last row the length 9 keeps the zero inside the
    // string; the title ends there and the second text is dropped.
    struct row {
        bytes frame;
        const char* title;
    } rows[] = {
        {text_frame(1, utf16(cyrillic, true, true)), "Привет"},
        {text_frame(1, utf16(cyrillic, false, true)), "Привет"},
        {text_frame(1, utf16(japanese, true, true)), "日本語のタイトル"},
        {text_frame(2, utf16(japanese, false, false)), "日本語のタイトル"},
        {text_frame(1, utf16(japanese, false, false)), "日本語のタイトル"},  // no mark: big-endian
        {text_frame(0, bytes{'C', 'a', 'f', 0xE9}), "Café"},
        {text_frame(3, latin("Café")), "Café"},
        {text_frame(0, latin(std::string("Two\0Texts", 9))), "Two"},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(mp3(id3v2(3, {{"TIT2", r.frame}})), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.title;
        EXPECT_STREQ(p.info.title, r.title);
    }
}

TEST_F(Mp3Test, a_tag_charset_reads_id3v1_and_latin1_frames) {
    const bytes privet = {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2};  // "Привет" in CP1251
    const std::string kino = "\xCA\xE8\xED\xEE";                // "Кино"
    // The same bytes give different texts: CF is П in CP1251 and Ï in Latin-1. The setting applies
    // to Latin-1 frames that are not valid UTF-8 and to the ID3v1 tag. Bytes declared as UTF-8
    // that are not valid UTF-8 are read as Latin-1 whatever the setting.
    struct row {
        const char* charset;
        bytes frame;
        const char* title;
        const char* album;  // from the ID3v1 tag
    } rows[] = {
        {"CP1251", text_frame(0, privet), "Привет", "Кино"},
        {nullptr, text_frame(0, privet), "Ïðèâåò", "Êèíî"},
        {"CP1251", text_frame(0, latin("Café")), "Café", "Кино"},  // valid UTF-8 stays
        {"CP1251", text_frame(3, privet), "Ïðèâåò", "Кино"},       // declared UTF-8: not the setting's
        {"CP1251", text_frame(1, utf16(u"Привет", true, true)), "Привет", "Кино"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.charset ? r.charset : "default");
        // The charset is a setting of the manager and must be in place before the probe. Each row
        // sets it anew, and null restores the default, so no row depends on the one before.
        ASSERT_EQ(media_manager_set_tag_charset(mgr_, r.charset), 1);
        probed_info p;
        probe(mp3(id3v2(3, {{"TIT2", r.frame}}), id3v1("x", "", kino, 1)), p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_STREQ(p.info.title, r.title);
        EXPECT_STREQ(p.info.album, r.album);
    }
}

TEST_F(Mp3Test, unusable_texts_stay_empty) {
    const bytes rows[] = {
        text_frame(1, bytes{0xFF}),   // shorter than its mark
        text_frame(1, bytes{}),       // below two bytes
        text_frame(7, latin("enc")),  // unknown encoding
        text_frame(0, bytes{}),
    };
    for (const bytes& frame : rows) {
        probed_info p;
        probe(mp3(id3v2(3, {{"TIT2", frame}, {"TPE1", text_frame(0, latin("Band"))}})), p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_EQ(p.info.title, nullptr);
        // The artist stands behind the bad title frame, so this shows that the walk goes on past
        // it.
        EXPECT_STREQ(p.info.artist, "Band");
    }
}

TEST_F(Mp3Test, frames_follow_the_extended_header) {
    // Version 3: the size leaves itself out; version 4: syncsafe, counting itself.
    const bytes v3_plain = {0, 0, 0, 6, 0, 0, 0, 0, 0, 0};
    // The size says 10 and the header takes 14 bytes, because version 3 does not count the four
    // size bytes. The version 4 headers below say 6 and 12 and are exactly that long.
    const bytes v3_crc = {0, 0, 0, 10, 0x80, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    const bytes v4_plain = {0, 0, 0, 6, 1, 0};
    const bytes v4_crc = {0, 0, 0, 12, 1, 0x20, 5, 1, 2, 3, 4, 5};
    // 00 00 01 00 is one unit of 128. Read as a plain 256 it would lead past this tag of 159
    // bytes, and the title would not be found.
    bytes v4_syncsafe = {0, 0, 1, 0};  // 128 bytes, not 256
    v4_syncsafe.resize(128, 0x55);
    // Claims 4096 bytes in a tag of 35. The frames are given up, but the audio is still found,
    // because its start follows from the tag's own size.
    const bytes past_tag = {0, 0, 0x10, 0};
    struct row {
        const char* name;
        uint8_t major;
        bytes extended;
        const char* title;
    } rows[] = {
        {"v3", 3, v3_plain, "Song"},
        {"v3 crc", 3, v3_crc, "Song"},
        {"v4", 4, v4_plain, "Song"},
        {"v4 crc", 4, v4_crc, "Song"},
        {"v4 syncsafe", 4, v4_syncsafe, "Song"},
        {"past the tag", 3, past_tag, nullptr},
    };
    for (const row& r : rows) {
        bytes tag = id3v2(r.major, {{"TIT2", text_frame(0, latin("Song"))}}, 16, r.extended);
        probed_info p;
        probe(mp3(tag), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_STREQ(p.info.title, r.title) << r.name;
        EXPECT_EQ(p.info.audio_bitrate, 128000u) << r.name;
    }
}

// A frame whose ID is not in the table is stepped over by its size, so the title behind two of
// them is still reached.
TEST_F(Mp3Test, unknown_frames_are_skipped) {
    bytes tag = id3v2(
        3, {{"XPRV", latin("private data")}, {"CHAP", bytes(40, 1)}, {"TIT2", text_frame(0, latin("Kept"))}});
    probed_info p;
    probe(mp3(tag), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_STREQ(p.info.title, "Kept");
}

TEST_F(Mp3Test, frame_running_past_the_tag_ends_the_walk) {
    bytes tag = id3v2(3, {{"TPE1", text_frame(0, latin("Band"))}, {"TIT2", text_frame(0, latin("Lost"))}});
    // The TIT2 frame claims more bytes than the tag holds.
    size_t tit2_size = 10 + 10 + 5 + 4;
    // Index 29 is the start of the TIT2 size: 10 bytes of tag header, 15 of the TPE1 frame and 4
    // of the ID. Three further on is its low byte, which goes from 5 to 127.
    tag[tit2_size + 3] = 0x7F;
    probed_info p;
    probe(mp3(tag), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    // Frames read before the bad one keep their values, and the rate below shows that the audio is
    // still found behind the tag.
    EXPECT_STREQ(p.info.artist, "Band");
    EXPECT_EQ(p.info.title, nullptr);
    EXPECT_EQ(p.info.audio_bitrate, 128000u);
}

TEST_F(Mp3Test, refusals) {
    probed_info empty;
    probe(write("empty.mp3", bytes{}), empty);
    EXPECT_EQ(empty.result, MEDIA_ERR_EMPTY);

    probed_info no_frame;
    probe(write("noframe.mp3", bytes(600, 0x11)), no_frame);
    EXPECT_EQ(no_frame.result, MEDIA_ERR_MP3);

    bytes v5 = id3v2(3, {{"TIT2", text_frame(0, latin("x"))}});
    // Byte 3 is the major version. An unknown one refuses the whole file, although a valid audio
    // frame follows the tag.
    v5[3] = 5;
    probed_info version;
    probe(mp3(v5), version);
    EXPECT_EQ(version.result, MEDIA_ERR_MP3);

    // A tag whose size runs past the end of the file: the frame header read comes up short.
    bytes cut = id3v2(3, {{"TIT2", text_frame(0, latin("x"))}});
    // Byte 8 is the third of the four size bytes and counts in units of 128, so the tag claims 127
    // * 128 + 12 = 16268 bytes.
    cut[8] = 0x7F;
    probed_info truncated;
    probe(write("cut.mp3", cut), truncated);
    EXPECT_EQ(truncated.result, MEDIA_ERR_MP3);

    // Only a tag, no audio behind it.
    probed_info tag_only;
    probe(write("tagonly.mp3", id3v2(3, {{"TIT2", text_frame(0, latin("x"))}})), tag_only);
    EXPECT_EQ(tag_only.result, MEDIA_ERR_MP3);
}

TEST_F(Mp3Test, genre_references_are_translated) {
    // A text behind the reference wins over the code, and of two references the first counts. A
    // doubled opening bracket stands for a literal one. An unclosed or unknown reference stays as
    // text, while a bracketed number without a name becomes "Unknown". Version 4 also takes a bare
    // number, but "1234" is too large for a code and stays text.
    struct row {
        uint8_t major;
        const char* text;
        const char* genre;
    } rows[] = {
        {3, "(17)", "Rock"},
        {3, "(17)Rock", "Rock"},
        {3, "(17)Heavy Rock", "Heavy Rock"},
        {3, "(9)(17)", "Metal"},
        {3, "(RX)", "Remix"},
        {3, "(CR)", "Cover"},
        {3, "(255)", "Unknown"},
        {3, "((Parenthesised)", "(Parenthesised)"},
        {3, "(17", "(17"},
        {3, "(abc)", "(abc)"},
        {4, "17", "Rock"},
        {4, "0", "Blues"},
        {4, "Synthwave", "Synthwave"},
        {4, "1234", "1234"},
        {2, "(8)", "Jazz"},
    };
    for (const row& r : rows) {
        std::string id = r.major == 2 ? "TCO" : "TCON";
        probed_info p;
        probe(mp3(id3v2(r.major, {{id, text_frame(0, latin(r.text))}})), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.text;
        EXPECT_STREQ(p.info.genre, r.genre) << r.text;
    }
}

TEST_F(Mp3Test, id3v1_fields_are_trimmed_and_track_read) {
    bytes tag = latin("TAG");
    // Appends to tag directly, so the calls must follow the tag's field order: title, artist,
    // album, year.
    auto field = [&](const std::string& text, size_t width, uint8_t pad) {
        bytes f(width, pad);
        std::copy(text.begin(), text.end(), f.begin());
        append(tag, f);
    };
    field("Title", 30, ' ');
    field("Artist  ", 30, 0);  // spaces, then zero padding
    field("", 30, ' ');        // only spaces
    field("1999", 4, ' ');
    bytes comment(30, ' ');
    // The zero in the last byte but one marks the byte after it as a track number; otherwise both
    // would belong to the comment text.
    comment[28] = 0;
    comment[29] = 12;  // ID3v1.1 track
    append(tag, comment);
    tag.push_back(17);
    probed_info p;
    probe(mp3({}, tag), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_STREQ(p.info.title, "Title");
    EXPECT_STREQ(p.info.artist, "Artist");
    EXPECT_EQ(p.info.album, nullptr);
    EXPECT_STREQ(p.info.genre, "Rock");
    EXPECT_EQ(p.info.track, 12u);

    // An ID3v2 track number replaces the ID3v1 one.
    probed_info v2;
    probe(mp3(id3v2(3, {{"TRCK", text_frame(0, latin("3/12"))}}), tag), v2);
    ASSERT_EQ(v2.result, MEDIA_OK);
    // The number before the slash is the track; the total behind it is left out.
    EXPECT_EQ(v2.info.track, 3u);
}

TEST_F(Mp3Test, empty_id3v2_values_keep_the_id3v1_ones) {
    // Four forms of an empty value: a lone terminator, a byte order mark with a terminator, no
    // text at all, and a genre that is just a terminator. None of them may overwrite the ID3v1
    // field.
    bytes tag = id3v2(3, {{"TIT2", text_frame(0, bytes{0})},
                          {"TPE1", text_frame(1, bytes{0xFF, 0xFE, 0, 0})},
                          {"TALB", text_frame(0, bytes{})},
                          {"TCON", text_frame(0, bytes{0})}});
    probed_info p;
    probe(mp3(tag, id3v1("Old title", "Old band", "Old album", 17)), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_STREQ(p.info.title, "Old title");
    EXPECT_STREQ(p.info.artist, "Old band");
    EXPECT_STREQ(p.info.album, "Old album");
    EXPECT_STREQ(p.info.genre, "Rock");
}

// A UTF-16 text (its mark is FF FE) behind a frame whose size ends in FF:
// both the frame header and the text need the 00 that unsynchronisation
// inserted taken out again.
TEST_F(Mp3Test, unsynchronisation_is_undone) {
    const bytes title = text_frame(1, utf16(u"Ünsync", true, true));
    // The parentheses make this 255 bytes of FF, not two. The frame's size is therefore 00 00 00
    // FF, and the flag byte 00 behind it forces an inserted zero into the frame header itself.
    const bytes long_frame(0xFF, 0xFF);

    bytes v3 = id3v2(3, {{"PRIV", long_frame}, {"TIT2", title}, {"TPE1", text_frame(0, latin("Band"))}});
    // In version 3 the whole body is treated, frame headers included, and the frame sizes count
    // the bytes as they were before. The ten bytes of the tag header stay as they are, apart from
    // the flag and the size.
    bytes v3_body = unsync(bytes(v3.begin() + 10, v3.end()));
    bytes v3_tag(v3.begin(), v3.begin() + 10);
    v3_tag[5] |= 0x80;
    uint32_t size = syncsafe(static_cast<uint32_t>(v3_body.size()));
    // The inserted zeros make the body longer, so the size that id3v2 wrote no longer fits and is
    // replaced; the audio is looked for behind the size given here.
    for (int i = 0; i < 4; ++i) v3_tag[6 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    append(v3_tag, v3_body);

    // Version 4: the frame's own flag, with a data length indicator in front.
    bytes v4_data = {0, 0, 0, static_cast<uint8_t>(title.size())};
    // The indicator holds the length before the zeros were inserted, 15 bytes, and is not treated
    // itself. The frame's own size counts the stored bytes, indicator included. Format 0x03 sets
    // both flags, 0x02 for unsynchronisation and 0x01 for the indicator.
    append(v4_data, unsync(title));
    bytes v4 = id3v2(4, {{"TIT2", v4_data, 0x03}, {"TPE1", text_frame(0, latin("Band"))}});

    // Compressed and encrypted frames are skipped by their size.
    bytes packed = id3v2(3, {{"TIT2", text_frame(0, latin("zlib")), 0x80},
                             {"TALB", text_frame(0, latin("secret")), 0x40},
                             {"TPE1", text_frame(0, latin("Band"))}});
    // Version 4 has the compression and encryption flags at 0x08 and 0x04, where version 3 has
    // them at 0x80 and 0x40. The data is really plain text, so a reader that ignored a flag would
    // show "zlib" or "secret" instead of the ID3v1 values.
    bytes packed4 = id3v2(4, {{"TIT2", text_frame(0, latin("zlib")), 0x08},
                              {"TALB", text_frame(0, latin("secret")), 0x04},
                              {"TPE1", text_frame(0, latin("Band"))}});
    struct row {
        const char* name;
        bytes tag;
        const char* title;
        const char* album;
    } rows[] = {
        {"v2.3 tag", v3_tag, "Ünsync", "Old album"},
        {"v2.4 frame", v4, "Ünsync", "Old album"},
        {"v2.3 compressed, encrypted", packed, "Old", "Old album"},
        {"v2.4 compressed, encrypted", packed4, "Old", "Old album"},
    };
    // Without the undo the v2.3 walk would find no TPE1 behind the first frame.
    ASSERT_NE(v3_body.size(), v3.size() - 10);
    for (const row& r : rows) {
        probed_info p;
        probe(mp3(r.tag, id3v1("Old", "", "Old album", 1)), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.name;
        EXPECT_STREQ(p.info.title, r.title) << r.name;
        EXPECT_STREQ(p.info.album, r.album) << r.name;
        EXPECT_STREQ(p.info.artist, "Band") << r.name;
        EXPECT_EQ(p.info.audio_bitrate, 128000u) << r.name;
    }
}

// One zero goes for each FF directly before it, so FF 00 00 keeps its second zero. A zero behind
// another byte stays, and so does an FF at the end.
TEST(Id3Resync, drops_the_zero_after_ff) {
    struct row {
        bytes in, out;
    } rows[] = {
        {{0xFF, 0x00, 0xE0}, {0xFF, 0xE0}},
        {{0xFF, 0x00, 0x00}, {0xFF, 0x00}},
        {{0xFF, 0x00}, {0xFF}},
        {{0xFF, 0xFF, 0x00, 0x01}, {0xFF, 0xFF, 0x01}},
        {{0x00, 0xFF}, {0x00, 0xFF}},
        {{}, {}},
    };
    for (row& r : rows) {
        // The buffer is changed in place and the new length returned; bytes behind that length are
        // left over and must not be read. This is why the rows are not const.
        uint32_t n = id3_resync(r.in.data(), static_cast<uint32_t>(r.in.size()));
        EXPECT_EQ(bytes(r.in.begin(), r.in.begin() + n), r.out);
    }
}

// Points to the running test's list. It must be set before keep_line is installed as the sink,
// because keep_line does not check it for null.
std::vector<std::string>* g_lines = nullptr;
void keep_line(int, const char*, const char* text, void*) { g_lines->push_back(text); }

TEST_F(Mp3Test, header_scan_logs_one_line_per_file) {
    // Sync-like bytes with bit-rate index 15 fill the front of the file.
    bytes junk;
    // 300 candidates of four bytes put the valid header at offset 1200. Their layer and sample
    // index are valid, so the bit rate is the one reason for rejection in the summary.
    for (int i = 0; i < 300; ++i) append(junk, bytes{0xFF, 0xFB, 0xF0, 0x00});
    append(junk, FRAME_128K);
    junk.insert(junk.end(), 64, 0);
    std::string path = write("junk.mp3", junk);
    std::vector<std::string> lines;
    g_lines = &lines;
    dlna_log_set_sink(keep_line, nullptr);
    probed_info p;
    probe(path, p);
    // The sink is removed before the pointer is cleared, and both before the first ASSERT, which
    // can leave the test early and would otherwise leave the sink with a list that no longer
    // exists.
    dlna_log_set_sink(nullptr, nullptr);
    g_lines = nullptr;
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.audio_bitrate, 128000u);
    // The rejections are counted and reported together; a line for each candidate would give 300
    // here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "MP3: 300 frame header candidates rejected (layer 0, bitrate 300, sample rate 0) in " + path);
}

// The second argument is the length of the ID, 3 for version 2 and 4 for the later versions, and
// it selects which IDs can match. "TIT" is not taken as a prefix of "TIT2", nor is "TIT2" found
// when three characters are asked for. An ID without an entry gives null.
TEST(Id3Table, lookup) {
    EXPECT_EQ(id3_frame_lookup("TIT2", 4)->code, ID3_FRAME_TITLE);
    EXPECT_EQ(id3_frame_lookup("TT2", 3)->code, ID3_FRAME_TITLE);
    EXPECT_EQ(id3_frame_lookup("TAL", 3)->code, ID3_FRAME_ALBUM);
    EXPECT_EQ(id3_frame_lookup("TCOM", 4)->code, ID3_FRAME_COMPOSER);
    EXPECT_EQ(id3_frame_lookup("TRCK", 4)->code, ID3_FRAME_TRACK);
    EXPECT_EQ(id3_frame_lookup("TIT", 3), nullptr);
    EXPECT_EQ(id3_frame_lookup("TIT2", 3), nullptr);
    EXPECT_EQ(id3_frame_lookup("CHAP", 4), nullptr);
}

}  // namespace
