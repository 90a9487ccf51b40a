// FLAC, Ogg Vorbis and Opus, and AAC in ADTS: the files ffmpeg writes, and
// the same files damaged or built by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlna/media/album_art.h"
#include "dlna/media/info_adts.h"
#include "dlna/media/info_flac.h"
#include "dlna/media/info_ogg.h"
#include "dlna/media/jpeg_scale.h"
#include "dlna/media/vorbis_comment.h"
#include "peer/memory_peer.h"
#include "tests/media/jpeg_fixture.h"

namespace {

// Calls one format handler directly on bytes placed in a real file. The caller picks the handler,
// so the suffix of the name plays no part here; the tests that use probe() instead cover the
// choice by suffix.
class AudioFormatTest : public media_test {
protected:
    // Runs a handler on bytes written under name.
    void run(int (*handler)(media_info*), const std::string& name, const bytes& content, probed_info& p) {
        // The handler is given a path and not a buffer, so the bytes must be on disk before it is
        // called.
        std::string path = write(name, content);
        p.info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
        // The length goes in as 32 bits with the other half set to 0, so content must stay below 4
        // GiB. Path, size and result are all that is filled in here; the rest of p.info is the
        // handler's work.
        p.info.size = dlna_uint64{0, static_cast<uint32_t>(content.size())};
        p.result = handler(&p.info);
    }
};

// FLAC block lengths are 24 bits, high byte first: 0x012345 becomes 01 23 45. Bits above the 24th
// are dropped without notice.
void append_be24(bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A Vorbis comment block.
bytes comments(const std::vector<std::string>& list) {
    bytes b;
    // Must equal the length of the vendor string below. Lengths in a comment block are
    // little-endian even inside FLAC, whose own fields are big-endian.
    append_le32(b, 6);
    append(b, std::string("vendor"));
    // The count sits at offset 10, after the four length bytes and the six of the vendor string.
    // The test for damaged comments patches it there.
    append_le32(b, static_cast<uint32_t>(list.size()));
    for (const std::string& c : list) {
        append_le32(b, static_cast<uint32_t>(c.size()));
        append(b, c);
    }
    // There is no framing byte at the end. Vorbis in Ogg needs one, FLAC does not, and these
    // blocks go only into FLAC files.
    return b;
}

// Puts the four-byte FLAC header before a body. The top bit of the first byte marks the last
// metadata block and the low seven bits hold the type, so a final comment block (type 4) starts
// with 0x84.
bytes flac_block(uint32_t type, const bytes& body, bool last) {
    bytes b{static_cast<uint8_t>(type | (last ? 0x80 : 0))};
    // Counts the body only, without the four header bytes.
    append_be24(b, static_cast<uint32_t>(body.size()));
    append(b, body);
    return b;
}

// STREAMINFO of the given rate, channels, sample size and length.
bytes streaminfo(uint32_t rate, uint32_t channels, uint32_t bits, uint64_t samples) {
    bytes b(10, 0);
    // Gives 0x1000, or 4096 samples, as both smallest and largest block. The six bytes after them
    // are the frame sizes, where 0 means unknown.
    b[0] = 0x10, b[2] = 0x10;  // block sizes
    // The rate takes 20 bits over three bytes. For 96000, which is 0x17700, they are 0x17, 0x70
    // and a high nibble of 0 in the third.
    b.push_back(static_cast<uint8_t>(rate >> 12));
    b.push_back(static_cast<uint8_t>(rate >> 4));
    // Channels and sample size are stored less one, and the sample size is split over two bytes.
    // With 6 channels and 24 bits this byte is 0 | 5 << 1 | 23 >> 4 = 0x0B.
    b.push_back(static_cast<uint8_t>((rate & 0xF) << 4 | (channels - 1) << 1 | (bits - 1) >> 4));
    // The low four bits of the sample size share this byte with the top four of the 36-bit sample
    // count. For 24 bits and 6912000000 samples it is 0x70 | 1 = 0x71.
    b.push_back(static_cast<uint8_t>(((bits - 1) & 0xF) << 4 | (samples >> 32 & 0xF)));
    append_be32(b, static_cast<uint32_t>(samples));
    // 18 bytes are written by now, so this adds the 16 of the checksum and brings the block to its
    // fixed 34.
    b.resize(34, 0xAB);  // MD5
    return b;
}

// The tags that the fixtures were written with.
void expect_fixture_tags(const media_info& info, const char* name, const char* title) {
    // The title is passed in because it differs from file to file; the other tags are the same in
    // all of them. A missing tag is a null pointer, which EXPECT_STREQ reports as a mismatch
    // without reading through it.
    EXPECT_STREQ(info.title, title) << name;
    EXPECT_STREQ(info.artist, "Band") << name;
    EXPECT_STREQ(info.album, "Small") << name;
    EXPECT_STREQ(info.album_artist, "Various") << name;
    EXPECT_STREQ(info.genre, "Jazz") << name;
    EXPECT_STREQ(info.tag_date, "2003-04-05") << name;
    EXPECT_EQ(info.track, 3u) << name;
}

TEST_F(AudioFormatTest, flac_from_ffmpeg) {
    probed_info p;
    run(flac_info_get, "tags.flac", read_bytes(fixture_path("tags.flac")), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO);
    EXPECT_STREQ(p.info.pinfo, "http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    // With no profile the protocol string has no DLNA.ORG_PN part, as the line above expects.
    EXPECT_EQ(p.info.profile_name, nullptr);
    EXPECT_EQ(p.info.sample_rate, 8000u);
    EXPECT_EQ(p.info.channels, 1u);
    EXPECT_EQ(p.info.bits_per_sample, 16u);
    // 2000 samples at 8000 Hz.
    EXPECT_DOUBLE_EQ(p.info.duration, 0.25);
    EXPECT_EQ(p.info.dur_millis, 250);
    expect_fixture_tags(p.info, "tags.flac", "Tiny FLAC");
}

// Builds a file with awkward but valid parts, then a table of damaged ones. Damage to the stream
// information or to the chain of blocks must fail the file, while damage inside the comments must
// not.
TEST_F(AudioFormatTest, flac_built_and_broken) {
    // 20 hours at 96 kHz are 6912000000 samples, more than 32 bits hold. A reader that dropped the
    // upper four bits of the count would come out with 2617032704 samples, about 7.6 hours.
    const bytes info = flac_block(0, streaminfo(96000, 6, 24, 96000ull * 3600 * 20), false);
    // Each entry tests a rule: names match in any case, the first of two artists wins, a track
    // number ends at the slash, the name with a space also means the album artist, an entry
    // without an equals sign is passed over, and an empty value leaves the field null.
    const bytes tags = flac_block(4,
                                  comments({"title=Low", "Artist=First", "ARTIST=Second", "TRACKNUMBER=07/12",
                                            "ALBUM ARTIST=Spaced", "noequals", "DATE="}),
                                  true);
    // An ID3v2 tag in front of the FLAC mark, which the handler has to step over. Its size field
    // of 20 leaves out the ten header bytes, hence the resize to 30.
    bytes id3{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    id3.resize(30, 0);
    bytes good = id3;
    append(good, std::string("fLaC"));
    append(good, info);
    append(good, tags);
    // Filler where the audio frames would be. The length must come from the stream information,
    // since nothing here can be decoded.
    append(good, bytes(100, 0x55));

    probed_info p;
    run(flac_info_get, "built.flac", good, p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.sample_rate, 96000u);
    EXPECT_EQ(p.info.channels, 6u);
    EXPECT_EQ(p.info.bits_per_sample, 24u);
    EXPECT_DOUBLE_EQ(p.info.duration, 72000.0);  // 36 bits of samples
    EXPECT_EQ(p.info.dur_hours, 20);
    EXPECT_STREQ(p.info.title, "Low");
    EXPECT_STREQ(p.info.artist, "First");
    EXPECT_STREQ(p.info.album_artist, "Spaced");
    EXPECT_EQ(p.info.tag_date, nullptr);
    EXPECT_EQ(p.info.track, 7u);

    bytes flac = {'f', 'L', 'a', 'C'};
    // Puts the mark in front of the given blocks. Callers set the last-block flag themselves, so a
    // chain without an end can be built too.
    auto with = [&](std::vector<bytes> parts) {
        bytes b = flac;
        for (const bytes& part : parts) append(b, part);
        return b;
    };
    bytes long_block = flac_block(4, comments({"TITLE=x"}), true);
    // Index 3 is the low byte of the block length. The body has 25 bytes, so the block now claims
    // 75.
    long_block[3] += 50;  // past the end of the file
    bytes cut_comments = flac_block(4, comments({"TITLE=x", "ARTIST=y"}), true);
    // Four bytes of block header and ten up to the count. Only the count is wrong, 9 where two
    // entries follow; the block length still fits the file, so the walk over the blocks succeeds
    // and just the tag parser runs out of data.
    cut_comments[4 + 10] = 9;  // claims nine comments
    struct row {
        const char* name;
        bytes file;
        int result;
    } rows[] = {
        {"no mark", bytes(64, 'x'), MEDIA_ERR_SIGNATURE},
        {"no stream information", with({flac_block(4, comments({}), true)}), MEDIA_ERR_READ},
        {"short stream information", with({flac_block(0, bytes(20, 0), true)}), MEDIA_ERR_READ},
        {"rate 0", with({flac_block(0, streaminfo(0, 2, 16, 100), true)}), MEDIA_ERR_READ},
        {"block past the end", with({flac_block(0, streaminfo(44100, 2, 16, 100), false), long_block}),
         MEDIA_ERR_READ},
        {"no last block", with({flac_block(0, streaminfo(44100, 2, 16, 100), false)}), MEDIA_ERR_READ},
        // Broken tags cost the tags, not the stream.
        {"comments cut short", with({flac_block(0, streaminfo(44100, 2, 16, 100), false), cut_comments}),
         MEDIA_OK},
    };
    for (const row& r : rows) {
        // A fresh record for each row, so that nothing set by an earlier file can pass for a
        // result of this one.
        probed_info q;
        run(flac_info_get, "broken.flac", r.file, q);
        EXPECT_EQ(q.result, r.result) << r.name;
        if (r.result != MEDIA_OK) {
            // A refused file must not leave a protocol string behind.
            EXPECT_EQ(q.info.pinfo, nullptr) << r.name;
        }
    }
    probed_info empty;
    // An empty file has its own result, distinct from that of a file with the wrong mark.
    run(flac_info_get, "empty.flac", bytes{}, empty);
    EXPECT_EQ(empty.result, MEDIA_ERR_EMPTY);
}

// One handler serves three codecs in the same container, and the protocol string is the same for
// all three. Only the rate, the title and the length tell the rows apart.
TEST_F(AudioFormatTest, ogg_from_ffmpeg) {
    struct row {
        const char* fixture;
        const char* title;
        uint32_t rate;
        double duration;
    } rows[] = {{"tags.ogg", "Tiny Vorbis", 48000, 0.5},
                {"tags.opus", "Tiny Opus", 48000, 0.5},
                {"tags_flac.oga", "Tiny Ogg FLAC", 8000, 0.3}};
    for (const row& r : rows) {
        probed_info p;
        run(ogg_info_get, r.fixture, read_bytes(fixture_path(r.fixture)), p);
        // ASSERT ends the whole test, so the rows after a file that fails here are not run.
        ASSERT_EQ(p.result, MEDIA_OK) << r.fixture;
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO);
        EXPECT_STREQ(p.info.pinfo, "http-get:*:audio/ogg:DLNA.ORG_OP=01;DLNA.ORG_CI=0") << r.fixture;
        EXPECT_EQ(p.info.sample_rate, r.rate) << r.fixture;
        EXPECT_EQ(p.info.channels, 1u) << r.fixture;
        EXPECT_NEAR(p.info.duration, r.duration, 0.001) << r.fixture;
        expect_fixture_tags(p.info, r.fixture, r.title);
    }
}

// The offset of the last "OggS" in a file.
size_t last_page(const bytes& b) {
    // The test comes before the decrement, so i gets down to 0 without wrapping below it. The
    // first place looked at is five bytes from the end, which loses nothing, as a page header
    // alone has 27 bytes. The input must hold at least four bytes.
    for (size_t i = b.size() - 4; i-- > 0;)
        if (b[i] == 'O' && b[i + 1] == 'g' && b[i + 2] == 'g' && b[i + 3] == 'S') return i;
    // Also the answer when no mark is found, so callers must pass a file known to contain pages.
    return 0;
}

// The length of an Ogg file comes from the position stored in a late page, so the damage here is
// aimed mostly at the end of the file. The undamaged file is read first to give the length to
// compare with.
TEST_F(AudioFormatTest, ogg_damaged) {
    const bytes opus = read_bytes(fixture_path("tags.opus"));
    probed_info whole;
    run(ogg_info_get, "whole.opus", opus, whole);
    ASSERT_EQ(whole.result, MEDIA_OK);

    // A last page whose checksum fails is not believed: the page before it
    // gives the length.
    bytes bad_crc = opus;
    // Bytes 22 to 25 of a page header hold its checksum. Flipping the first of them spoils the
    // page while its position field stays readable, so a reader that skipped the check would still
    // report the full length.
    bad_crc[last_page(opus) + 22] ^= 0xFF;
    probed_info p;
    run(ogg_info_get, "crc.opus", bad_crc, p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_GT(p.info.duration, 0.0);
    // Strictly less: an equal length would mean that the damaged page had been used.
    EXPECT_LT(p.info.duration, whole.info.duration);

    // Cut inside the last page: the same.
    bytes cut_tail(opus.begin(), opus.end() - 10);
    probed_info q;
    run(ogg_info_get, "cut.opus", cut_tail, q);
    ASSERT_EQ(q.result, MEDIA_OK);
    // Both kinds of damage rule out the same page, so both must fall back to the same earlier one.
    EXPECT_DOUBLE_EQ(q.info.duration, p.info.duration);

    bytes not_audio = opus;
    // The first page has 27 header bytes and one segment entry, so the codec's mark starts at 28.
    // The container remains recognisable; the codec does not.
    std::copy_n("OpusHexd", 8, not_audio.begin() + 28);
    // 28 + 19 is the whole first page with its Opus header. Then come the 27 fixed bytes of the
    // second page and 20 bytes more, so the file ends inside the comment header.
    bytes cut_comment(opus.begin(), opus.begin() + 28 + 19 + 27 + 20);
    bytes second_serial = opus;
    // Offset 14 is the low byte of the page's serial number, which ties a page to its stream. The
    // row expects the file to be read all the same and to have a length.
    second_serial[last_page(opus) + 14] ^= 1;  // ends in a page of another stream
    struct row {
        const char* name;
        bytes file;
        int result;
        bool duration;
    } rows[] = {
        {"not Ogg", bytes(100, 'O'), MEDIA_ERR_SIGNATURE, false},
        {"neither Vorbis nor Opus", not_audio, MEDIA_ERR_SIGNATURE, false},
        {"cut in the comment header", cut_comment, MEDIA_ERR_READ, false},
        {"only the first page", bytes(opus.begin(), opus.begin() + 28 + 19), MEDIA_ERR_READ, false},
        {"last page of another stream", second_serial, MEDIA_OK, true},
    };
    for (const row& r : rows) {
        probed_info s;
        run(ogg_info_get, "broken.opus", r.file, s);
        EXPECT_EQ(s.result, r.result) << r.name;
        if (r.result == MEDIA_OK) {
            // Only asks whether there is a length; its exact value is not compared in this table.
            EXPECT_EQ(s.info.duration > 0, r.duration) << r.name;
        }
    }
}

// Follows a cover through three steps: locate it in the file, read it out, and scale it from the
// same range. The range found by the first step is the input of both others.
TEST_F(AudioFormatTest, embedded_covers) {
    const bytes cover = read_bytes(fixture_path("tiny_cover.jpg"));
    ASSERT_FALSE(cover.empty());
    struct row {
        const char* fixture;
        int (*get)(const char*, album_art_ref*);
        bool encoded;
    } rows[] = {
        {"tags.flac", album_art_flac_get, false},
        {"tags.ogg", album_art_ogg_get, true},
        {"tags.opus", album_art_ogg_get, true},
    };
    for (const row& r : rows) {
        const std::string path = write(r.fixture, read_bytes(fixture_path(r.fixture)));
        album_art_ref ref{};
        ASSERT_EQ(r.get(path.c_str(), &ref), MEDIA_OK) << r.fixture;
        EXPECT_EQ(ref.mime_code, MIME_IMAGE_JPEG) << r.fixture;
        if (!r.encoded) {
            // FLAC stores the picture as plain bytes, so the range is as long as the picture. In
            // Ogg it is base64 text inside a comment, so the range has a different length and only
            // the decoded bytes can be compared.
            EXPECT_EQ(ref.length, cover.size()) << r.fixture;
        }
        // The range length is enough room in both cases, since base64 gets shorter when decoded.
        // The reader reports the real size, and the buffer is cut to it before the comparison.
        bytes buf(ref.length);
        uint64_t size = 0;
        ASSERT_EQ(album_art_read(path.c_str(), ref.offset, ref.length, buf.data(), &size), MEDIA_OK)
            << r.fixture;
        buf.resize(size);
        EXPECT_EQ(buf, cover) << r.fixture;
        // What the thumbnails are made from.
        const std::string thumb = dir_ + "/thumb.jpg";
        // The scaler takes the same offset and length as the reader, so it too must cope with the
        // encoded form.
        uint32_t w = 0, h = 0;
        EXPECT_EQ(jpeg_scale_range_box(path.c_str(), ref.offset, ref.length, thumb.c_str(), 160, 160, &w, &h),
                  MEDIA_OK)
            << r.fixture;
        // The 160 by 160 box is an upper limit and not a target: the small cover comes out 16
        // wide.
        EXPECT_EQ(w, 16u) << r.fixture;
    }
    // Another range of an Ogg file is not a cover.
    const std::string ogg = write("tags.ogg", read_bytes(fixture_path("tags.ogg")));
    album_art_ref ref{};
    ASSERT_EQ(album_art_ogg_get(ogg.c_str(), &ref), MEDIA_OK);
    bytes buf(ref.length);
    uint64_t size = 0;
    // The shifted range ends where the cover does but starts four bytes into it. Decoding from
    // there must be refused and not return partial data.
    EXPECT_EQ(album_art_read(ogg.c_str(), ref.offset + 4, ref.length - 4, buf.data(), &size), ALBUM_ART_NONE);
    // Files without a picture.
    const std::string plain = write("plain.ogg", read_bytes(fixture_path("stereo.aac")));
    // The content is ADTS under an Ogg name. Having no picture and being another format give the
    // same answer, so a caller need not know the format beforehand.
    EXPECT_EQ(album_art_ogg_get(plain.c_str(), &ref), ALBUM_ART_NONE);
    EXPECT_EQ(album_art_flac_get(plain.c_str(), &ref), ALBUM_ART_NONE);
}

// Through the registry: the suffixes choose the handler, the tag's date
// dates the track, and the cover is found in the file.
TEST_F(AudioFormatTest, registered_by_suffix) {
    struct row {
        const char* fixture;
        const char* name;
        uint32_t ctype;
        bool cover;
    } rows[] = {
        {"tags.flac", "a.FLAC", CTYPE_FLAC, true},  {"tags.ogg", "a.ogg", CTYPE_OGG, true},
        {"tags.opus", "a.opus", CTYPE_OGG, true},   {"tags_flac.oga", "a.oga", CTYPE_OGG, false},
        {"stereo.aac", "a.aac", CTYPE_ADTS, false},
    };
    for (const row& r : rows) {
        probed_info p;
        // Uses probe() and not run(), since the choice of handler is what is tested. The
        // upper-case suffix in the first row shows that case does not matter.
        probe(write(r.name, read_bytes(fixture_path(r.fixture))), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.fixture;
        EXPECT_EQ(p.info.ctype, r.ctype) << r.fixture;
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO) << r.fixture;
        EXPECT_STREQ(media_get_upup_class(&p.info), "object.item.audioItem") << r.fixture;
        EXPECT_EQ(p.info.art_length != 0, r.cover) << r.fixture;
        // The ADTS fixture is left out, as no date is expected from it.
        if (r.ctype != CTYPE_ADTS) {
            // Midnight UTC: 12147 days after 1 January 1970, times 86400.
            EXPECT_EQ(p.info.date, 1049500800u) << r.fixture;  // DATE=2003-04-05
        }
    }
}

// One ADTS frame of the given length: AAC-LC (profile 1), rate index, channels.
bytes adts_frame(uint32_t length, uint32_t rate_index = 4, uint32_t channels = 2, uint32_t object = 2) {
    // The seven-byte header without a checksum. The length covers header and data and is split
    // over three bytes. For 418 bytes at index 4 with two channels, bytes 2 to 5 are 0x50, 0x80,
    // 0x34 and 0x5F. It has 13 bits, so 8191 is the most that fits, and less than 7 would cut the
    // header.
    bytes f{0xFF,
            0xF1,
            static_cast<uint8_t>((object - 1) << 6 | rate_index << 2 | channels >> 2),
            static_cast<uint8_t>((channels & 3) << 6 | length >> 11),
            static_cast<uint8_t>(length >> 3),
            static_cast<uint8_t>((length & 7) << 5 | 0x1F),
            0xFC};
    // The filler contains no 0xFF, so no sync word can turn up inside a frame.
    f.resize(length, 0x21);
    return f;
}

// Joins equal frames end to end, so the number of frames, the duration and the bit rate can all be
// worked out by hand.
bytes adts_stream(size_t frames, uint32_t length, uint32_t rate_index = 4, uint32_t channels = 2,
                  uint32_t object = 2) {
    bytes b;
    for (size_t i = 0; i < frames; ++i) append(b, adts_frame(length, rate_index, channels, object));
    return b;
}

TEST_F(AudioFormatTest, adts_files) {
    probed_info p;
    run(adts_info_get, "stereo.aac", read_bytes(fixture_path("stereo.aac")), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO);
    EXPECT_EQ(p.info.sample_rate, 44100u);
    EXPECT_EQ(p.info.channels, 2u);
    // An AAC frame carries 1024 samples per channel, so 23 of them last about 0.534 s.
    EXPECT_NEAR(p.info.duration, 23 * 1024 / 44100.0, 1e-9);  // ffprobe counts 23 packets
    EXPECT_STREQ(p.info.pinfo,
                 "http-get:*:audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS_320;DLNA.ORG_OP=01;DLNA.ORG_CI=0");

    // A tag in front and one behind; frames of 418 bytes at 44.1 kHz are
    // 144 kbit/s.
    bytes tagged{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 30};
    // Ten header bytes and the 30 that the size field announces.
    tagged.resize(40, 0);
    // Read as a header together with the bytes after it, this gives a frame length of 8074. That
    // lands 129 bytes into a real frame, on filler, so a check for a second frame exposes it.
    append(tagged, bytes{0xFF, 0xF1, 0x00});  // a false start in the padding
    append(tagged, adts_stream(431, 418));
    // An ID3v1 tag is 128 bytes at the end of the file. It must count neither as a frame nor
    // towards the bit rate.
    bytes v1(128, 0);
    v1[0] = 'T', v1[1] = 'A', v1[2] = 'G';
    append(tagged, v1);
    probed_info t;
    run(adts_info_get, "tagged.aac", tagged, t);
    ASSERT_EQ(t.result, MEDIA_OK);
    EXPECT_NEAR(t.info.duration, 431 * 1024 / 44100.0, 1e-9);
    // 418 * 8 bits in every 1024 / 44100 s, about 144014 bit/s.
    EXPECT_NEAR(static_cast<double>(t.info.audio_bitrate), 418 * 8 * 44100 / 1024.0, 1);

    // Beyond the counted part the rest of the file is taken at the same rate.
    const size_t frames = ADTS_COUNT_BYTES / 8000 * 3 / 2;
    probed_info l;
    run(adts_info_get, "long.aac", adts_stream(frames, 8000, 3, 6), l);
    ASSERT_EQ(l.result, MEDIA_OK);
    // The tolerance is wider than elsewhere because part of this length is an estimate and not a
    // count.
    EXPECT_NEAR(l.info.duration, frames * 1024 / 48000.0, 0.05);
    EXPECT_EQ(l.info.channels, 6u);
    EXPECT_STREQ(l.info.profile_name, nullptr);  // 6 channels at 3 Mbit/s

    bytes cut = adts_stream(5, 300);
    // The fifth frame keeps 200 of its 300 bytes. An incomplete frame is not counted, so four
    // remain.
    cut.resize(cut.size() - 100);
    // A single good frame is refused just like no frame at all: a sync word is short enough to
    // occur by chance, so one match proves nothing. Index 13 is reserved and stands for no rate.
    struct row {
        const char* name;
        bytes file;
        int result;
        double duration;
    } rows[] = {
        {"no frames", bytes(5000, 0x42), MEDIA_ERR_SIGNATURE, 0},
        {"one frame only", adts_frame(300), MEDIA_ERR_SIGNATURE, 0},
        {"rate index 13", adts_stream(4, 300, 13), MEDIA_ERR_SIGNATURE, 0},
        {"last frame cut", cut, MEDIA_OK, 4 * 1024 / 44100.0},
    };
    for (const row& r : rows) {
        probed_info s;
        run(adts_info_get, "broken.aac", r.file, s);
        EXPECT_EQ(s.result, r.result) << r.name;
        if (r.result == MEDIA_OK) {
            EXPECT_NEAR(s.info.duration, r.duration, 1e-9) << r.name;
        }
    }
}

// An ID3v2.3 frame of text (Latin-1) or of other data.
bytes id3_frame(const std::string& id, const bytes& data) {
    bytes f;
    append(f, id);
    // A plain 32-bit size, as version 2.3 has it. The size of the whole tag is packed seven bits
    // to a byte instead. It counts the data and not the ten header bytes.
    append_be32(f, static_cast<uint32_t>(data.size()));
    append(f, bytes{0, 0});
    append(f, data);
    return f;
}

TEST_F(AudioFormatTest, adts_id3_tags_and_cover) {
    const bytes cover = read_bytes(fixture_path("tiny_cover.jpg"));
    // The first byte is the text encoding, 0 for Latin-1. The type string, its closing zero, the
    // picture type and an empty description follow before the picture itself.
    bytes apic{0};
    append(apic, std::string("image/jpeg"));
    append(apic, bytes{0, 3, 0});  // front cover, no description
    append(apic, cover);
    bytes frames = id3_frame("TIT2", bytes{0, 'L', 'i', 'v', 'e'});
    append(frames, id3_frame("TPE1", bytes{0, 'B', 'a', 'n', 'd'}));
    append(frames, id3_frame("APIC", apic));
    bytes file{'I', 'D', '3', 3, 0, 0};
    const uint32_t n = static_cast<uint32_t>(frames.size());
    // Seven bits to a byte, so the top bit stays clear and the size cannot look like a sync word.
    // A size of 300 would become 0, 0, 2, 44.
    append(file, bytes{static_cast<uint8_t>(n >> 21 & 0x7F), static_cast<uint8_t>(n >> 14 & 0x7F),
                       static_cast<uint8_t>(n >> 7 & 0x7F), static_cast<uint8_t>(n & 0x7F)});
    append(file, frames);
    append(file, adts_stream(50, 300));
    probed_info p;
    // Goes through the registry, so the tag, the cover and the stream behind them are tested as a
    // whole.
    probe(write("tagged.aac", file), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_STREQ(p.info.title, "Live");
    EXPECT_STREQ(p.info.artist, "Band");
    // The picture is stored as plain bytes, so the length leaves out the type string and the other
    // fields in front of it.
    EXPECT_EQ(p.info.art_length, cover.size());
    EXPECT_NEAR(p.info.duration, 50 * 1024 / 44100.0, 1e-9);
    // A tag that does not read costs the tags only.
    bytes broken = file;
    // The first frame begins right after the ten-byte tag header, so this overwrites TIT2. The
    // size fields stay as they were, and the audio is still found behind the tag.
    std::copy_n("ZZZZ", 4, broken.begin() + 10);  // a frame identifier no table knows
    probed_info q;
    probe(write("broken_tag.aac", broken), q);
    ASSERT_EQ(q.result, MEDIA_OK);
    EXPECT_NEAR(q.info.duration, 50 * 1024 / 44100.0, 1e-9);
}

TEST(AdtsProfile, rules) {
    // The rows sit on the limits. For up to two channels, 320000 bit/s is the last rate of the
    // first profile and 576000 the last of the second; one bit more moves on. Too many or no
    // channels, rates of 96000 or 7350, and an object type of 1 give no profile at all.
    struct row {
        uint32_t object, rate, channels;
        uint64_t bitrate;
        const char* profile;
    } rows[] = {
        {2, 44100, 2, 128000, "AAC_ADTS_320"}, {2, 48000, 1, 320000, "AAC_ADTS_320"},
        {2, 48000, 2, 320001, "AAC_ADTS"},     {2, 48000, 2, 576000, "AAC_ADTS"},
        {2, 48000, 2, 576001, nullptr},        {2, 48000, 6, 640000, "AAC_MULT5_ADTS"},
        {2, 48000, 8, 640000, nullptr},        {2, 96000, 2, 128000, nullptr},
        {2, 7350, 2, 64000, nullptr},          {1, 44100, 2, 128000, nullptr},
        {2, 44100, 0, 128000, nullptr},
    };
    for (const row& r : rows)
        EXPECT_STREQ(adts_profile(r.object, r.rate, r.channels, r.bitrate), r.profile)
            << r.object << " " << r.rate << " " << r.channels << " " << r.bitrate;
}

// The decoder returns the number of bytes written, or -1 for bad input.
TEST(VorbisComment, base64) {
    uint8_t out[16];
    const std::string ok = "aGVsbG8=";
    // Eight characters with one padding sign: two groups of three bytes, less one.
    EXPECT_EQ(media_base64_decode(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), out), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
    // In turn: a character outside the alphabet, a lone character whose six bits do not fill a
    // byte, and text after the padding.
    for (std::string bad : {"aGVs*G8=", "a", "aGVsbG8=x"})
        EXPECT_EQ(media_base64_decode(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), out), -1)
            << bad;
}

}  // namespace
