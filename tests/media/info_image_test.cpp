/*
 * Tests how the picture size, the profile and the protocol string are taken from the headers of
 * PNG, GIF and BMP files. Three builders write just the header bytes, with no picture data behind
 * them, so success also shows that the handlers need nothing more. The tests pass each file
 * through the registry by its suffix, first with good headers and then with headers that are cut
 * short or wrong in a single field.
 */
#include "dlna/media/info_image.h"

#include <gtest/gtest.h>

#include "tests/media/media_fixture.h"

namespace {

// The chunk length and type are parameters so that the refusal test can spoil one and leave the
// other right.
bytes png(uint32_t width, uint32_t height, uint32_t chunk_len = 13, const char* type = "IHDR") {
    bytes b(png_signature, png_signature + 8);
    append_be32(b, chunk_len);
    // Copies exactly four characters, so type must have at least that many.
    append(b, std::string(type, 4));
    append_be32(b, width);
    append_be32(b, height);
    // Depth 8, colour type 6 and three zero fields complete the 13 bytes. The last four are the
    // checksum, left at zero, and the files are expected to be accepted with it.
    append(b, bytes{8, 6, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

bytes gif(const char* signature, uint32_t width, uint32_t height) {
    bytes b;
    append(b, std::string(signature));
    append_le16(b, width);
    append_le16(b, height);
    // Flags, background and aspect ratio complete the 13-byte header.
    append(b, bytes{0, 0, 0});
    return b;
}

bytes bmp(uint32_t dib_size, uint32_t width, uint32_t height) {
    // Sized first and then filled in: growing a two-byte vector makes GCC 12
    // at -O3 warn about its own memmove (-Warray-bounds).
    bytes b(14, 0);
    b[0] = 'B';
    b[1] = 'M';
    append_le32(b, dib_size);
    // The 12-byte header is the old form with 16-bit sizes; the others have 32-bit ones. A reader
    // that took the wrong width would merge both sizes into one number.
    if (dib_size == 12) {
        append_le16(b, width);
        append_le16(b, height);
    } else {
        append_le32(b, width);
        append_le32(b, height);
    }
    // Fills up to the announced header size. The lower bound of 12 keeps a smaller value from
    // cutting off the sizes already written.
    b.resize(14 + std::max<uint32_t>(dib_size, 12), 0);
    return b;
}

class ImageTest : public media_test {};

TEST_F(ImageTest, png_size_classes) {
    // Indexes 1 to 4 share one profile name and differ only in the index. The row of 160 by 10 is
    // in class 3 though one side is tiny, and 4096 is the last size with a profile: one more pixel
    // on either side gives index 0 and a string without DLNA.ORG_PN.
    struct row {
        uint32_t w, h, index;
        const char* pinfo;
    } rows[] = {
        {48, 48, 1, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {120, 120, 2, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {160, 10, 3, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {640, 480, 4, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {4096, 4096, 4, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {4097, 480, 0, "http-get:*:image/png:DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write("pic.png", png(r.w, r.h)), p);
        ASSERT_EQ(p.result, MEDIA_OK);
        EXPECT_EQ(p.info.image_width, r.w);
        EXPECT_EQ(p.info.image_height, r.h);
        EXPECT_EQ(p.info.profile_index, r.index);
        EXPECT_STREQ(p.info.pinfo, r.pinfo);
        EXPECT_STREQ(media_get_pinfo(&p.info), r.pinfo);
        EXPECT_EQ(p.info.mime_code, MIME_IMAGE_PNG);
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_IMAGE);
        EXPECT_STREQ(media_get_upup_class(&p.info), "object.item.imageItem");
    }
    EXPECT_EQ(png_profile_get(161, 161), 4u);
    // One pixel more than 48 on one side gives class 3 and not 2, so the class of 120 by 120 is
    // not a range that takes in everything between.
    EXPECT_EQ(png_profile_get(48, 49), 3u);
}

TEST_F(ImageTest, gif_and_bmp_sizes) {
    probed_info g;
    probe(write("pic.gif", gif("GIF89a", 320, 200)), g);
    ASSERT_EQ(g.result, MEDIA_OK);
    EXPECT_EQ(g.info.image_width, 320u);
    EXPECT_EQ(g.info.image_height, 200u);
    EXPECT_STREQ(media_get_pinfo(&g.info),
                 "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0");

    // Covers each accepted header size. The height of 0u - 100 is how a top-down bitmap stores
    // -100, and it comes back as the same unsigned 32 bits, 4294967196, with the sign not removed.
    struct row {
        uint32_t dib, w, h;
    } rows[] = {{12, 640, 480}, {40, 800, 0u - 100}, {64, 1, 2}, {108, 1024, 768}, {124, 3000, 2000}};
    for (const row& r : rows) {
        probed_info b;
        probe(write("pic.bmp", bmp(r.dib, r.w, r.h)), b);
        ASSERT_EQ(b.result, MEDIA_OK) << r.dib;
        EXPECT_EQ(b.info.image_width, r.w);
        EXPECT_EQ(b.info.image_height, r.h);
        EXPECT_STREQ(media_get_pinfo(&b.info),
                     "http-get:*:image/bmp:DLNA.ORG_PN=BMP;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    }
}

TEST_F(ImageTest, refusals) {
    bytes bad_sig = png(10, 10);
    bad_sig[1] = 'X';
    bytes short_png = png(10, 10);
    // Eight bytes of signature, eight of chunk header and the width: the file ends just before the
    // height.
    short_png.resize(20);
    bytes bad_gif = gif("GIF90a", 1, 1);
    bytes short_gif = gif("GIF87a", 1, 1);
    // One byte short of the full header. Both sizes are there, but the file is still refused.
    short_gif.resize(12);
    bytes bad_bmp = bmp(40, 1, 1);
    bad_bmp[0] = 'X';
    bytes short_bmp = bmp(40, 1, 1);
    // The 14-byte file header, the header size and half of the width.
    short_bmp.resize(20);
    // Each row has one fault, so its code names the check that caught it. An empty PNG has a
    // result of its own, while an empty GIF or BMP counts as a failed read.
    struct row {
        const char* name;
        bytes file;
        int result;
    } rows[] = {
        {"empty.png", {}, MEDIA_ERR_EMPTY},
        {"sig.png", bad_sig, MEDIA_ERR_SIGNATURE},
        {"len.png", png(1, 1, 7), MEDIA_ERR_CHUNK_SIZE},
        {"type.png", png(1, 1, 13, "IDAT"), MEDIA_ERR_NO_IHDR},
        {"short.png", short_png, MEDIA_ERR_READ},
        {"empty.gif", {}, MEDIA_ERR_READ},
        {"sig.gif", bad_gif, MEDIA_ERR_IMAGE_SIGNATURE},
        {"short.gif", short_gif, MEDIA_ERR_READ},
        {"empty.bmp", {}, MEDIA_ERR_READ},
        {"sig.bmp", bad_bmp, MEDIA_ERR_IMAGE_SIGNATURE},
        {"dib128.bmp", bmp(128, 1, 1), MEDIA_ERR_BMP_HEADER},
        {"dib20.bmp", bmp(20, 1, 1), MEDIA_ERR_BMP_HEADER},
        {"short.bmp", short_bmp, MEDIA_ERR_READ},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.name, r.file), p);
        EXPECT_EQ(p.result, r.result) << r.name;
    }
}

}  // namespace
