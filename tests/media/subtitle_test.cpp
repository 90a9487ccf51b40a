// Sidecar subtitles and covers, as media_info_get finds them beside a file.
#include "dlna/media/subtitle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dlna/media/album_art.h"
#include "peer/memory_peer.h"
#include "tests/media/jpeg_fixture.h"

namespace fs = std::filesystem;

namespace {

class SubtitleTest : public media_test {};

TEST_F(SubtitleTest, sidecar_of_the_same_base_name) {
    // The rows share one directory and nothing is removed between them, so a new row needs a base
    // name of its own; a second row for "a" would still see a.srt. For "f.g.mp4" just the last
    // extension comes off: f.g.sub is found, although srt ranks before sub and f.srt lies beside
    // it. "b.SRT" shows that the suffix matches in either case and that the name comes back as it
    // is on disk.
    struct {
        const char* video;
        std::vector<std::string> beside;  // names made next to it ("/" at the end: a folder)
        const char* found;                // name found, "" for none
        uint32_t kind;
    } cases[] = {
        {"a.mp4", {"a.srt"}, "a.srt", SUBTITLE_SRT},
        {"b.mp4", {"b.SRT"}, "b.SRT", SUBTITLE_SRT},
        {"c.mkv", {"c.ass", "c.smi"}, "c.smi", SUBTITLE_SMI},  // srt, smi, ass, ssa, sub in that order
        {"d.avi", {"d.ssa"}, "d.ssa", SUBTITLE_SSA},
        {"e.mpg", {"e.sub", "e.ass"}, "e.ass", SUBTITLE_ASS},
        {"f.g.mp4", {"f.g.sub", "f.srt"}, "f.g.sub", SUBTITLE_SUB},
        {"h.mp4", {"h.srt/"}, "", SUBTITLE_NONE},
        {"i.mp4", {"i2.srt", "i.srt.bak", "i.mp4.srt"}, "", SUBTITLE_NONE},
        {".j", {".srt"}, "", SUBTITLE_NONE},
        {"k", {"k.srt"}, "", SUBTITLE_NONE},
    };
    for (const auto& c : cases) {
        std::string video = write(c.video, "x");
        for (const std::string& n : c.beside) {
            if (n.back() == '/')
                fs::create_directories(dir_ + "/" + n);
            else
                write(n, "1\n");
        }
        // A preset that no row expects: rows without a subtitle must get SUBTITLE_NONE written,
        // not keep the old value.
        uint32_t kind = 99;
        char* found = subtitle_find(video.c_str(), &kind);
        EXPECT_EQ(found ? std::string(found) : "", c.found[0] ? dir_ + "/" + c.found : "") << c.video;
        EXPECT_EQ(kind, c.kind) << c.video;
        // The caller owns the path and frees it under the same memory tag.
        xfree(MEM_MEDIA_INFO, found);
    }
    struct {
        uint32_t kind;
        const char* suffix;
        const char* mime;
    } types[] = {{SUBTITLE_SRT, "srt", "text/srt"},
                 {SUBTITLE_SMI, "smi", "smi/caption"},
                 {SUBTITLE_ASS, "ass", "text/x-ass"},
                 {SUBTITLE_SSA, "ssa", "text/x-ssa"},
                 {SUBTITLE_SUB, "sub", "text/x-microdvd"}};
    for (const auto& t : types) {
        EXPECT_STREQ(subtitle_suffix(t.kind), t.suffix);
        EXPECT_STREQ(subtitle_mime(t.kind), t.mime);
    }
    EXPECT_EQ(subtitle_mime(SUBTITLE_NONE), nullptr);
}

// The record of a probed file carries its subtitle or its cover.
TEST_F(SubtitleTest, probe_records_subtitle_and_cover) {
    fs::create_directories(dir_ + "/v");
    fs::copy_file(fixture_path("avc_bl12.mp4"), dir_ + "/v/film.mp4");
    write("v/film.srt", "1\n");
    fs::create_directories(dir_ + "/embedded");
    fs::copy_file(fixture_path("apic.mp3"), dir_ + "/embedded/song.mp3");
    write("embedded/cover.jpg", "a cover that loses to the embedded one");
    fs::create_directories(dir_ + "/folder");
    // This neighbour has an embedded picture and is not probed itself; plain.mp3 must not pick
    // that picture up.
    fs::copy_file(fixture_path("apic.mp3"), dir_ + "/folder/other.mp3");
    bytes frames;  // MPEG-1 layer III frames without a tag
    // A frame is 4 header bytes and 413 zeros, 417 in all: the length of an unpadded layer III
    // frame at 128 kbit/s and 44.1 kHz (144 * 128000 / 44100, rounded down). With another length
    // the next header would not lie where the previous one says.
    for (int i = 0; i < 8; ++i) {
        append(frames, bytes{0xFF, 0xFB, 0x90, 0x00});
        frames.resize(frames.size() + 413);
    }
    write("folder/plain.mp3", frames);
    write("folder/FRONT.jpg", "front");
    // The contents differ in length, 5 bytes in FRONT.jpg and 7 here, so art_length tells which
    // file was taken.
    write("folder/Folder.JPG", "folder!");

    probed_info film;
    probe(dir_ + "/v/film.mp4", film);
    ASSERT_EQ(film.result, MEDIA_OK);
    EXPECT_EQ(std::string(film.info.subtitle_path ? film.info.subtitle_path : ""), dir_ + "/v/film.srt");
    EXPECT_EQ(film.info.subtitle_kind, SUBTITLE_SRT);
    EXPECT_EQ(film.info.art_path, nullptr);

    probed_info song;
    probe(dir_ + "/embedded/song.mp3", song);
    ASSERT_EQ(song.result, MEDIA_OK);
    // The expected offset and length are read from the same song, so the test holds no fixed
    // position for the picture in the fixture. An art_path equal to the song's own path means an
    // embedded picture.
    album_art_ref ref{};
    ASSERT_EQ(album_art_id3_get((dir_ + "/embedded/song.mp3").c_str(), &ref), MEDIA_OK);
    EXPECT_EQ(std::string(song.info.art_path ? song.info.art_path : ""), dir_ + "/embedded/song.mp3");
    EXPECT_EQ(song.info.art_offset, ref.offset);
    EXPECT_EQ(song.info.art_length, ref.length);
    EXPECT_EQ(song.info.subtitle_path, nullptr);

    probed_info tagless;
    probe(dir_ + "/folder/plain.mp3", tagless);
    ASSERT_EQ(tagless.result, MEDIA_OK);
    EXPECT_EQ(std::string(tagless.info.art_path ? tagless.info.art_path : ""), dir_ + "/folder/Folder.JPG");
    // A separate cover is used whole: from offset 0, with the 7 bytes of "folder!" as its length.
    EXPECT_EQ(tagless.info.art_offset, 0u);
    EXPECT_EQ(tagless.info.art_length, 7u);
}

}  // namespace
