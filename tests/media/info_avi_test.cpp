/*
 * Tests the reading of AVI files, through the registry, on one real file and on files put together
 * from nested chunks. The builders work from the inside out: chunk() adds the size and the
 * padding, list() and riff() wrap finished chunks, and strh() and le32s() supply the headers.
 * Since every size is computed from its content, a built file is consistent until a test patches
 * it on purpose. The tests expect a stream header to be enough for success, even when the rest is
 * cut off or a list claims too much.
 */
#include "dlna/media/info_avi.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/media/media_fixture.h"

namespace {

class AviTest : public media_test {};

bytes chunk(const std::string& id, const bytes& payload) {
    bytes b;
    append(b, id);
    append_le32(b, static_cast<uint32_t>(payload.size()));
    append(b, payload);
    // Chunks start at even offsets. The pad byte is not counted in the size, so a reader has to
    // add it itself; without it the next chunk would be looked for one byte off.
    if (payload.size() & 1) b.push_back(0);
    return b;
}
bytes list(const std::string& type, std::initializer_list<bytes> parts) {
    bytes p;
    // The list type belongs to the payload, so the size written by chunk() includes its four
    // bytes.
    append(p, type);
    for (const bytes& part : parts) append(p, part);
    return chunk("LIST", p);
}
bytes riff(std::initializer_list<bytes> parts) {
    bytes p;
    append(p, std::string("AVI "));
    for (const bytes& part : parts) append(p, part);
    return chunk("RIFF", p);
}
bytes le32s(std::initializer_list<uint32_t> words) {
    bytes b;
    for (uint32_t w : words) append_le32(b, w);
    return b;
}
// A stream header: type, handler, flags, priority and language, initial
// frames, scale, rate, start, length, and the rest zero.
bytes strh(const std::string& type, uint32_t scale, uint32_t rate, uint32_t length) {
    bytes b;
    append(b, type);
    // With the type in front this makes 56 bytes. Rate divided by scale is the number of units per
    // second, and length counts those units.
    append(b, le32s({0, 0, 0, 0, scale, rate, 0, length, 0, 0, 0, 0, 0}));
    return chunk("strh", b);
}

// Made with ffmpeg: MPEG-4 Part 2 (FMP4) 160x120 at 10 frames/s with mono
// MP3, title and artist in the INFO list; ffprobe gives 1.100 s.
TEST_F(AviTest, ffmpeg_file) {
    probed_info p;
    probe(write("small.avi", read_fixture("small.avi")), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.ctype, CTYPE_AVI);
    EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_VIDEO);
    EXPECT_STREQ(p.info.pinfo, "http-get:*:video/x-msvideo:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_EQ(p.info.video_width, 160u);
    EXPECT_EQ(p.info.video_height, 120u);
    EXPECT_EQ(p.info.video_code, 0x34504D46u);  // "FMP4"
    EXPECT_EQ(p.info.format_tag, 0x55u);        // MP3
    EXPECT_EQ(p.info.sample_rate, 22050u);
    EXPECT_EQ(p.info.channels, 1u);
    // 11 frames at 10 frames/s.
    EXPECT_NEAR(p.info.duration, 1.1, 0.001);
    EXPECT_STREQ(p.info.title, "Small AVI");
    EXPECT_STREQ(p.info.artist, "Band");
}

// Built: an INFO list after the header list, an odd-sized chunk's pad
// byte, a top-down picture (negative height), a 25 frames/s length; audio
// alone when there is no video stream.
TEST_F(AviTest, built_files) {
    // The block announces 40 bytes but carries only the first 20, which reach as far as the
    // codec's code. The fourth word packs two 16-bit fields: one plane below, 24 bits per pixel
    // above.
    bytes bih = le32s({40, 320, static_cast<uint32_t>(-240), 0x00180001, 0x30355844});  // "DX50"
    // The three-letter title forces a pad byte, and the genre behind it is found only if that byte
    // is skipped. The genre has a closing zero and the title has none; both must read as clean
    // strings.
    const bytes video = riff({list("hdrl", {chunk("avih", bytes(56, 0)),
                                            list("strl", {strh("vids", 1, 25, 250), chunk("strf", bih)})}),
                              list("INFO", {chunk("INAM", bytes{'O', 'd', 'd'}),
                                            chunk("IGNR", bytes{'D', 'r', 'a', 'm', 'a', 0})}),
                              list("movi", {chunk("00dc", bytes(10, 0))})});
    probed_info v;
    probe(write("film.divx", video), v);
    ASSERT_EQ(v.result, MEDIA_OK);
    EXPECT_EQ(v.info.ctype, CTYPE_AVI);
    EXPECT_EQ(v.info.video_width, 320u);
    EXPECT_EQ(v.info.video_height, 240u);
    // 250 frames * 1 / 25.
    EXPECT_NEAR(v.info.duration, 10.0, 1e-9);
    EXPECT_STREQ(v.info.title, "Odd");
    EXPECT_STREQ(v.info.genre, "Drama");

    // Pairs of 16-bit fields share the first and last words: format 1 with 2 channels, and 4 bytes
    // per sample group with 16 bits per sample. 176400 is 44100 * 4 bytes a second.
    bytes wave = le32s({0x00020001, 44100, 176400, 0x00100004});
    probed_info a;
    probe(write("sound.avi",
                riff({list("hdrl", {list("strl", {strh("auds", 4, 176400, 441000), chunk("strf", wave)})})})),
          a);
    ASSERT_EQ(a.result, MEDIA_OK);
    EXPECT_EQ(a.info.class_flags, MEDIA_CLASS_AUDIO);
    EXPECT_EQ(a.info.channels, 2u);
    EXPECT_EQ(a.info.sample_rate, 44100u);
    // Here the length counts units of the byte rate over the scale: 441000 * 4 / 176400. The
    // formula is the same as for video.
    EXPECT_NEAR(a.info.duration, 10.0, 1e-9);
}

TEST_F(AviTest, malformed_files) {
    bytes cut = read_fixture("small.avi");
    cut.resize(300);
    bytes huge = riff({list("hdrl", {list("strl", {strh("vids", 1, 25, 250)})})});
    // Offset 16 follows RIFF, its size, the form type and the word LIST. The size becomes
    // 0x7FFFFFFF, far past the end of the file, and the stream header inside must still be found.
    huge[16] = 0xFF, huge[17] = 0xFF, huge[18] = 0xFF, huge[19] = 0x7F;  // the header list's size
    struct row {
        const char* name;
        bytes content;
        int result;
    } rows[] = {
        {"empty.avi", {}, MEDIA_ERR_EMPTY},
        {"wave.avi", chunk("RIFF", bytes{'W', 'A', 'V', 'E'}), MEDIA_ERR_NOT_RIFF},
        {"short.avi", bytes{'R', 'I', 'F', 'F'}, MEDIA_ERR_NOT_RIFF},
        {"no_header.avi", riff({list("movi", {})}), MEDIA_ERR_STREAM_KIND},
        {"no_stream.avi", riff({list("hdrl", {chunk("avih", bytes(56, 0))})}), MEDIA_ERR_STREAM_KIND},
        {"cut.avi", cut, MEDIA_OK},
        {"huge.avi", huge, MEDIA_OK},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.name, r.content), p);
        EXPECT_EQ(p.result, r.result) << r.name;
        // The class is set exactly when the file is accepted, so a refused file must not pass for
        // audio or video.
        EXPECT_EQ(p.info.class_flags != 0, r.result == MEDIA_OK) << r.name;
    }
}

}  // namespace
