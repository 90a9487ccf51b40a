/*
 * Checks how cover pictures are found for media files: embedded in ID3v2 tags or MP4 boxes, or
 * lying beside the music under a known file name. Embedded covers are reported as an offset, a
 * length and a picture type, not as extracted bytes. The helpers build tags and boxes in memory,
 * the tests write them to files, and range() reads back the bytes a reference names for comparison
 * with the picture put in. Such a range also goes straight to the JPEG scaler to make a thumbnail.
 */
#include "dlna/media/album_art.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dlna/media/jpeg_scale.h"
#include "peer/memory_peer.h"
#include "tests/media/jpeg_fixture.h"

namespace {

class AlbumArtTest : public media_test {
protected:
    // The bytes a reference names.
    bytes range(const std::string& path, const album_art_ref& ref) {
        const bytes all = read_bytes(path);
        // A reference reaching past the end gives an empty result, which fails the comparison
        // instead of reading outside the vector.
        if (ref.offset + ref.length > all.size()) return {};
        return bytes(all.begin() + static_cast<long>(ref.offset),
                     all.begin() + static_cast<long>(ref.offset + ref.length));
    }
};

// These three have the right leading bytes but are not decodable images. That is enough for
// locating a picture and telling its type; the thumbnail test uses real JPEGs.
const bytes JPEG_PIC = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 6, 0xFF, 0xD9};
const bytes PNG_PIC = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const bytes GIF_PIC = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0};

// Spreads 28 bits over four bytes of seven bits each, leaving every top bit clear. 200 becomes
// 0x0148: 1 * 128 + 72.
uint32_t syncsafe(uint32_t v) {
    return (v & 0x7F) | (v << 1 & 0x7F00) | (v << 2 & 0x7F0000) | (v << 3 & 0x7F000000);
}

// One ID3v2 frame: identifier, data, and for v2.3/2.4 the second flag byte.
struct id3_frame {
    std::string id;
    bytes data;
    uint8_t flags = 0;
};

bytes id3_tag(uint8_t major, const std::vector<id3_frame>& frames, uint8_t tag_flags = 0,
              size_t padding = 16) {
    bytes body;
    for (const id3_frame& f : frames) {
        append(body, f.id);
        const uint32_t n = static_cast<uint32_t>(f.data.size());
        // Version 2.2 frames have a three-byte size and no flags, and their identifiers are three
        // letters long, which the caller has to observe.
        if (major == 2) {
            append(body, bytes{static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)});
        } else {
            // Version 2.4 stores frame sizes syncsafe, 2.3 as plain numbers. Below 128 the two
            // look the same; the 200-byte TIT2 frame in the tests tells them apart, since its
            // 0x0148 read as a plain number would be 328.
            append_be32(body, major == 4 ? syncsafe(n) : n);
            append(body, bytes{0, f.flags});
        }
        append(body, f.data);
    }
    // The zero padding belongs to the tag and is counted in its size.
    body.resize(body.size() + padding);
    bytes tag{'I', 'D', '3', major, 0, tag_flags};
    // The tag size is syncsafe in each version and leaves out the ten bytes of the tag header
    // itself.
    append_be32(tag, syncsafe(static_cast<uint32_t>(body.size())));
    append(tag, body);
    append(tag, bytes{0xFF, 0xFB, 0x90, 0x00});  // an MPEG audio frame header follows
    append(tag, bytes(64, 0));
    return tag;
}

// APIC data: encoding, MIME, type, description, picture.
bytes apic(uint8_t type, const bytes& pic, uint8_t encoding = 0, const bytes& desc = {'d', 0}) {
    bytes b{encoding};
    // The tag says JPEG even when the picture is a PNG, so a row expecting MIME_IMAGE_PNG shows
    // that the type is taken from the picture's bytes.
    append(b, std::string("image/jpeg"));
    b.push_back(0);
    b.push_back(type);
    append(b, desc);
    append(b, pic);
    return b;
}

// v2.2 PIC data: encoding, 3-letter format, type, description, picture.
bytes pic22(uint8_t type, const bytes& pic) {
    // As in apic(), the format is fixed to JPG whatever the picture is; the description is "x"
    // with its terminator.
    bytes b{0, 'J', 'P', 'G', type, 'x', 0};
    append(b, pic);
    return b;
}

// The ffmpeg-made files: the reference names exactly the cover that was put in.
TEST_F(AlbumArtTest, ffmpeg_fixtures) {
    const bytes cover = read_bytes(fixture_path("tiny_cover.jpg"));
    ASSERT_FALSE(cover.empty());
    // The offsets belong to these exact fixture files and have to be adjusted if the files are
    // made anew.
    struct row {
        const char* file;
        uint32_t ctype;
        uint64_t offset;
    } rows[] = {{"apic.mp3", CTYPE_MP3, 70}, {"covr.m4a", CTYPE_MP4, 880}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        album_art_ref ref{};
        const std::string path = fixture_path(r.file);
        ASSERT_EQ(album_art_embedded_get(path.c_str(), r.ctype, &ref), MEDIA_OK);
        EXPECT_EQ(ref.offset, r.offset);
        EXPECT_EQ(ref.length, cover.size());
        EXPECT_EQ(ref.mime_code, MIME_IMAGE_JPEG);
        EXPECT_EQ(range(path, ref), cover);
    }
    album_art_ref ref{};
    // The content type given by the caller selects the search: the same file yields no cover when
    // it is passed as WAV.
    EXPECT_EQ(album_art_embedded_get(fixture_path("apic.mp3").c_str(), CTYPE_WAV, &ref), ALBUM_ART_NONE);
    // A file that cannot be opened is reported as an error, distinct from a file without a cover.
    EXPECT_EQ(album_art_id3_get((dir_ + "/missing.mp3").c_str(), &ref), MEDIA_ERR_OPEN);
}

TEST_F(AlbumArtTest, id3_picture_choice) {
    const bytes utf16_desc = {0xFF, 0xFE, 'a', 0, 0, 0};  // BOM, "a", two-byte terminator
    // Read in pairs this is (a 0) (0 b) (0 0), so the picture starts at offset 6. Stopping at the
    // zeros of offsets 1 and 2 would start it three bytes too early.
    const bytes utf16_odd = {'a', 0, 0, 'b', 0, 0};       // the zero pair at offset 1 is not a terminator
    struct row {
        const char* what;
        bytes tag;
        bytes picture;  // empty: none found
        uint32_t mime;
    };
    // A front cover, type 3, wins wherever it stands; without one the first usable picture is
    // taken. Compressed or unsynchronised frames are passed over, so a later plain frame can still
    // be chosen, while the unsynchronised flag on the whole tag rules out all its frames. In the
    // row whose description never ends there is no padding, so the next zero byte lies in the
    // audio header behind the tag, and a search running on that far would wrongly find a
    // terminator.
    const std::vector<row> rows = {
        {"v2.3 front cover after another picture",
         id3_tag(3, {{"APIC", apic(0, PNG_PIC)}, {"TIT2", {0, 't'}}, {"APIC", apic(3, JPEG_PIC)}}), JPEG_PIC,
         MIME_IMAGE_JPEG},
        {"v2.3 no front cover: the first",
         id3_tag(3, {{"APIC", apic(4, PNG_PIC)}, {"APIC", apic(5, JPEG_PIC)}}), PNG_PIC, MIME_IMAGE_PNG},
        {"v2.2 PIC", id3_tag(2, {{"TT2", {0, 't'}}, {"PIC", pic22(3, JPEG_PIC)}}), JPEG_PIC, MIME_IMAGE_JPEG},
        {"v2.4 syncsafe sizes, UTF-16 description",
         id3_tag(4, {{"TIT2", bytes(200, 'x')}, {"APIC", apic(3, JPEG_PIC, 1, utf16_desc)}}), JPEG_PIC,
         MIME_IMAGE_JPEG},
        {"UTF-16 terminator on an even offset", id3_tag(3, {{"APIC", apic(3, JPEG_PIC, 1, utf16_odd)}}),
         JPEG_PIC, MIME_IMAGE_JPEG},
        {"v2.4 data length indicator",
         id3_tag(4, {{"APIC",
                      [] {
                          // With flag 0x01 four extra bytes stand before the frame's data. They
                          // have to be skipped, or the encoding, MIME text and picture would all
                          // be looked for four bytes too early.
                          bytes b{0, 0, 0, 40};
                          append(b, apic(3, JPEG_PIC));
                          return b;
                      }(),
                      0x01}}),
         JPEG_PIC, MIME_IMAGE_JPEG},
        {"v2.3 compressed front skipped",
         id3_tag(3, {{"APIC", apic(3, JPEG_PIC), 0x80}, {"APIC", apic(6, PNG_PIC)}}), PNG_PIC,
         MIME_IMAGE_PNG},
        {"v2.4 unsynchronised frame skipped", id3_tag(4, {{"APIC", apic(3, JPEG_PIC), 0x02}}), {}, 0},
        {"unsynchronised tag", id3_tag(3, {{"APIC", apic(3, JPEG_PIC)}}, 0x80), {}, 0},
        {"neither JPEG nor PNG", id3_tag(3, {{"APIC", apic(3, GIF_PIC)}}), {}, 0},
        {"description never ends",
         id3_tag(3, {{"APIC", bytes{0, 'i', 'm', 'g', 0, 3, 'd', 'e', 's', 'c'}}}, 0, 0),
         {},
         0},
        {"no picture", id3_tag(3, {{"TIT2", {0, 't'}}}), {}, 0},
        {"no tag", bytes{0xFF, 0xFB, 0x90, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = write("t.mp3", r.tag);
        album_art_ref ref{};
        const int result = album_art_id3_get(path.c_str(), &ref);
        if (r.picture.empty()) {
            EXPECT_EQ(result, ALBUM_ART_NONE);
            continue;
        }
        ASSERT_EQ(result, MEDIA_OK);
        EXPECT_EQ(ref.mime_code, r.mime);
        EXPECT_EQ(range(path, ref), r.picture);
    }

    // A frame size beyond the tag, and a tag size beyond the file, stop the
    // walk without reading past either.
    bytes lying = id3_tag(3, {{"APIC", apic(3, JPEG_PIC)}});
    // Byte 14 is the first size byte of the first frame: ten bytes of tag header, then the
    // four-letter identifier.
    lying[10 + 4] = 0x7F;  // frame size high byte
    bytes past_file = id3_tag(3, {{"APIC", apic(3, JPEG_PIC)}});
    // As the highest syncsafe byte, 0x7F claims a tag of over 266 million bytes. The file is then
    // cut to 40 bytes, which leaves 20 of the picture frame's 27 data bytes.
    past_file[6] = 0x7F;  // tag size
    past_file.resize(40);
    for (const bytes& b : {lying, past_file}) {
        album_art_ref ref{};
        EXPECT_EQ(album_art_id3_get(write("l.mp3", b).c_str(), &ref), ALBUM_ART_NONE);
    }
}

// An embedded cover becomes a thumbnail straight from its byte range.
TEST_F(AlbumArtTest, embedded_cover_to_thumbnail) {
    // 400 x 300 is scaled by 160 / 400 = 0.4 to 160 x 120, keeping its proportions. The 16 x 16
    // covers of the fixtures already fit the box and are not enlarged.
    const std::string mp3 = write("big.mp3", id3_tag(3, {{"APIC", apic(3, make_jpeg(400, 300))}}));
    const std::string thumb = dir_ + "/thumb.jpeg";
    struct row {
        std::string path;
        int w, h;
    } rows[] = {{mp3, 160, 120}, {fixture_path("apic.mp3"), 16, 16}, {fixture_path("covr.m4a"), 16, 16}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        album_art_ref ref{};
        ASSERT_EQ(
            album_art_embedded_get(r.path.c_str(), r.path.ends_with(".m4a") ? CTYPE_MP4 : CTYPE_MP3, &ref),
            MEDIA_OK);
        uint32_t w = 0, h = 0;
        ASSERT_EQ(jpeg_scale_range_box(r.path.c_str(), ref.offset, ref.length, thumb.c_str(), JPEG_TN_BOX,
                                       JPEG_TN_BOX, &w, &h),
                  MEDIA_OK);
        const decoded_jpeg d = decode_jpeg(read_bytes(thumb));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, r.w);
        EXPECT_EQ(d.height, r.h);
        // The size reported by the scaler has to agree with the picture actually written.
        EXPECT_EQ(w, static_cast<uint32_t>(r.w));
    }
    // A range past the end of the file, or one cut short of the picture's end.
    album_art_ref ref{};
    ASSERT_EQ(album_art_id3_get(mp3.c_str(), &ref), MEDIA_OK);
    // The first range runs past the end of the file, since fewer than 100 bytes follow the
    // picture; the second stops in the middle of the picture.
    for (auto [offset, length] :
         {std::pair{ref.offset, ref.length + 10000}, std::pair{ref.offset, ref.length / 2}}) {
        EXPECT_NE(
            jpeg_scale_range_box(mp3.c_str(), offset, length, thumb.c_str(), 160, 160, nullptr, nullptr),
            MEDIA_OK);
        // The loop above left a good thumbnail under this name, so a failed call has to leave no
        // file there, not even the earlier one.
        EXPECT_FALSE(std::filesystem::exists(thumb));
    }
}

bytes box(const std::string& type, const bytes& payload) {
    bytes b;
    // A box's size includes its own eight header bytes: a payload of 100 gives 108.
    append_be32(b, static_cast<uint32_t>(payload.size() + 8));
    append(b, type);
    append(b, payload);
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) append(b, p);
    return b;
}

// The picture starts 16 bytes into the box: eight of header, four of kind and four of locale. A
// box with an empty picture is therefore 16 bytes long.
bytes data_box(uint32_t kind, const bytes& pic) {
    bytes p;
    append_be32(p, kind);
    append_be32(p, 0);  // locale
    append(p, pic);
    return box("data", p);
}

bytes m4a(const bytes& meta_payload, bool large_moov = false) {
    const bytes udta = box("udta", box("meta", meta_payload));
    bytes moov_payload = cat({box("mvhd", bytes(100, 0)), box("trak", bytes(30, 0)), udta});
    bytes moov;
    // A size field of 1 means that the real size follows the type as 64 bits, here a zero high
    // half and then the low half. The header grows to 16 bytes, hence the + 16.
    if (large_moov) {
        append_be32(moov, 1);
        append(moov, std::string("moov"));
        append_be32(moov, 0);
        append_be32(moov, static_cast<uint32_t>(moov_payload.size() + 16));
        append(moov, moov_payload);
    } else {
        moov = box("moov", moov_payload);
    }
    // The media data comes before moov, so the walk has to step over mdat by its size. moov is
    // last, which the truncation check in the next test relies on.
    return cat({box("ftyp", bytes{'M', '4', 'A', ' ', 0, 0, 2, 0}), box("mdat", bytes(50, 0x11)), moov});
}

TEST_F(AlbumArtTest, mp4_covr) {
    const bytes hdlr = box("hdlr", bytes(25, 0));
    // The title item stands first, so the search has to pass over a data box that holds text and
    // not a cover.
    const bytes ilst =
        box("ilst", cat({box("\xA9nam", data_box(1, {'T'})), box("covr", data_box(14, PNG_PIC))}));
    // Here four bytes of version and flags precede meta's children. A row below leaves them out,
    // and both layouts have to work.
    const bytes full_meta = cat({bytes{0, 0, 0, 0}, hdlr, ilst});
    struct row {
        const char* what;
        bytes file;
        bytes picture;
    };
    // Within covr the first data box holding a JPEG or PNG is taken: the GIF is passed over for
    // the JPEG behind it. An empty data box counts as no cover.
    const std::vector<row> rows = {
        {"full meta box", m4a(full_meta), PNG_PIC},
        {"plain meta box", m4a(cat({hdlr, ilst})), PNG_PIC},
        {"64-bit moov size", m4a(full_meta, true), PNG_PIC},
        {"first usable data box",
         m4a(cat({bytes{0, 0, 0, 0}, hdlr,
                  box("ilst", box("covr", cat({data_box(27, GIF_PIC), data_box(13, JPEG_PIC)})))})),
         JPEG_PIC},
        {"no covr", m4a(cat({bytes{0, 0, 0, 0}, hdlr, box("ilst", box("\xA9nam", data_box(1, {'T'})))})), {}},
        {"no udta", cat({box("ftyp", bytes(8, 0)), box("moov", box("mvhd", bytes(100, 0)))}), {}},
        {"empty data box",
         m4a(cat({bytes{0, 0, 0, 0}, hdlr, box("ilst", box("covr", data_box(13, {})))})),
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = write("a.m4a", r.file);
        album_art_ref ref{};
        const int result = album_art_mp4_get(path.c_str(), &ref);
        if (r.picture.empty()) {
            EXPECT_EQ(result, ALBUM_ART_NONE);
            continue;
        }
        ASSERT_EQ(result, MEDIA_OK);
        EXPECT_EQ(range(path, ref), r.picture);
    }

    // Box sizes that run past their parent or the file, or are too small
    // for their own header, stop the walk.
    bytes good = m4a(full_meta);
    // find() gives the position of the type, and the box's size field lies four bytes before it.
    const size_t covr_at = std::string(good.begin(), good.end()).find("covr") - 4;
    for (uint8_t size_byte : {0xF0, 0x04}) {
        bytes bad = good;
        // This is the lowest size byte; the true size is 40. 0xF0 makes 240, which runs past the
        // parent box, and 0x04 is less than the eight header bytes.
        bad[covr_at + 3] = size_byte;
        album_art_ref ref{};
        EXPECT_EQ(album_art_mp4_get(write("b.m4a", bad).c_str(), &ref), ALBUM_ART_NONE) << int(size_byte);
    }
    // The cover is the last thing in the file, so this removes the end of the picture while the
    // box sizes still promise all of it.
    bytes cut(good.begin(), good.end() - 6);
    album_art_ref ref{};
    EXPECT_EQ(album_art_mp4_get(write("c.m4a", cut).c_str(), &ref), ALBUM_ART_NONE);
}

TEST_F(AlbumArtTest, folder_cover_by_name) {
    struct row {
        const char* what;
        std::vector<std::string> files;
        const char* found;  // null: none
    };
    // The order of preference lies in the names, not in the order of the files. Upper and lower
    // case are treated alike, but the whole name has to match, so "cover.jpeg" and "xcover.jpg" do
    // not count. The returned path keeps the spelling found on disk.
    const std::vector<row> rows = {
        {"album art name first",
         {"folder.jpg", "cover.jpg", "_ALBUM_ART.JPG", "front.jpg"},
         "_ALBUM_ART.JPG"},
        {"cover before folder", {"Folder.jpg", "Cover.Jpg", "x.jpg"}, "Cover.Jpg"},
        {"front alone", {"song.mp3", "FRONT.JPG"}, "FRONT.JPG"},
        {"other names only", {"cover.jpeg", "cover.png", "back.jpg", "xcover.jpg"}, nullptr},
        {"empty folder", {}, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string folder = dir_ + "/album";
        // Clears the previous row's files, which could otherwise be found again.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        for (const std::string& f : r.files) write("album/" + f, "x");
        // A folder given with a trailing slash has to produce the same path, without a double
        // slash.
        for (const std::string& given : {folder, folder + "/"}) {
            char* path = album_art_folder_find(given.c_str());
            if (r.found) {
                ASSERT_NE(path, nullptr);
                EXPECT_EQ(std::string(path), folder + "/" + r.found);
            } else {
                EXPECT_EQ(path, nullptr);
            }
            // The caller owns the returned path and frees it under the same memory tag; rows
            // without a cover pass null here.
            xfree(MEM_MEDIA_INFO, path);
        }
    }
    EXPECT_EQ(album_art_folder_find((dir_ + "/missing").c_str()), nullptr);
    // A directory with a cover's name is no cover.
    std::filesystem::create_directories(dir_ + "/dirs/cover.jpg");
    write("dirs/front.jpg", "x");
    char* path = album_art_folder_find((dir_ + "/dirs").c_str());
    ASSERT_NE(path, nullptr);
    // The search goes on past the directory to the regular file instead of giving up.
    EXPECT_EQ(std::string(path), dir_ + "/dirs/front.jpg");
    xfree(MEM_MEDIA_INFO, path);
}

}  // namespace
