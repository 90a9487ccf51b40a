#include "dlna/media/jpeg_scale.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/media/jpeg_fixture.h"

namespace {

class JpegScaleTest : public media_test {
protected:
    std::string out() const { return dir_ + "/out.jpeg"; }
};

TEST(JpegFit, into_a_box) {
    struct row {
        uint32_t w, h, bw, bh, ow, oh;
    } rows[] = {
        {4000, 3000, 160, 160, 160, 120},
        {3000, 4000, 160, 160, 120, 160},
        {4000, 3000, 640, 480, 640, 480},
        {64, 48, 160, 160, 64, 48},
        {160, 160, 160, 160, 160, 160},
        {1, 1000, 160, 160, 1, 160},
        {1000, 1, 160, 160, 160, 1},
        {5000, 2, 160, 160, 160, 1},
        {1920, 1080, 640, 480, 640, 360},
        {333, 999, 160, 160, 53, 160},
        // Portrait pictures in the landscape boxes: the height meets the box's.
        {3000, 4000, 640, 480, 360, 480},
        {768, 1024, 1024, 768, 576, 768},
        {480, 1000, 640, 480, 230, 480},
        {480, 640, 640, 480, 360, 480},
    };
    for (const row& r : rows) {
        uint32_t w = 0, h = 0;
        jpeg_fit_box(r.w, r.h, r.bw, r.bh, &w, &h);
        EXPECT_EQ(w, r.ow) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
        EXPECT_EQ(h, r.oh) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
    }
}

// The written file decodes to the asked size, in the source's colour space,
// and the picture is still the same picture (its gradients run the same way).
TEST_F(JpegScaleTest, output_decodes_to_the_size) {
    struct row {
        int w, h;
        bool gray;
        uint32_t box;  // 0: exact size below
        uint32_t ow, oh;
    } rows[] = {
        {2000, 1500, false, JPEG_TN_BOX, 160, 120},  // DCT 1/8 gives 250x188, then resampled
        {1500, 2000, false, JPEG_TN_BOX, 120, 160},
        {1280, 960, false, JPEG_TN_BOX, 160, 120},  // 1/8 is exactly the box
        {64, 48, false, JPEG_TN_BOX, 64, 48},       // already small: kept at its size
        {300, 7, true, JPEG_TN_BOX, 160, 4},
        {2000, 1500, false, 0, 640, 480},   // fit into 640 x 480
        {2000, 1500, false, 0, 500, 375},   // quarter size
        {2000, 1500, false, 0, 1000, 750},  // half size
        {100, 80, false, 0, 150, 120},      // larger than the source
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " -> " << r.ow << "x" << r.oh);
        const std::string src = write("src.jpg", make_jpeg(r.w, r.h, r.gray));
        uint32_t w = 0, h = 0;
        if (r.box) {
            ASSERT_EQ(jpeg_scale_box(src.c_str(), out().c_str(), r.box, r.box, &w, &h), MEDIA_OK);
            EXPECT_EQ(w, r.ow);
            EXPECT_EQ(h, r.oh);
        } else {
            ASSERT_EQ(jpeg_scale_file(src.c_str(), out().c_str(), r.ow, r.oh), MEDIA_OK);
        }
        const decoded_jpeg d = decode_jpeg(read_bytes(out()));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, static_cast<int>(r.ow));
        EXPECT_EQ(d.height, static_cast<int>(r.oh));
        EXPECT_EQ(d.colorspace == TJCS_GRAY, r.gray);
        auto px = [&](int x, int y, int c) { return d.rgb[(static_cast<size_t>(y) * d.width + x) * 3 + c]; };
        const int mid_y = d.height / 2, mid_x = d.width / 2;
        EXPECT_LT(px(0, mid_y, 0) + 100, px(d.width - 1, mid_y, 0));  // red rises to the right
        if (!r.gray && d.height > 8) {
            EXPECT_LT(px(mid_x, 0, 1) + 100, px(mid_x, d.height - 1, 1));  // green rises downwards
            EXPECT_NEAR(px(mid_x, mid_y, 2), 64, 12);
        }
    }
}

// A reduction far beyond the smallest DCT scale averages every source pixel
// it covers: black and white stripes, 8 pixels each, become an even grey
// (picking single pixels would give black and white columns).
TEST_F(JpegScaleTest, large_reductions_average) {
    const int w = 4000, h = 64;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = (x / 8) % 2 ? 255 : 0;
    const std::string src = write("stripes.jpg", encode_jpeg(pixels, w, h, true));
    ASSERT_EQ(jpeg_scale_box(src.c_str(), out().c_str(), JPEG_TN_BOX, JPEG_TN_BOX, nullptr, nullptr),
              MEDIA_OK);
    const decoded_jpeg d = decode_jpeg(read_bytes(out()));
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.width, 160);
    ASSERT_EQ(d.height, 3);
    int lo = 255, hi = 0;
    for (int x = 0; x < d.width; ++x) {
        lo = std::min<int>(lo, d.rgb[static_cast<size_t>(d.width + x) * 3]);
        hi = std::max<int>(hi, d.rgb[static_cast<size_t>(d.width + x) * 3]);
    }
    EXPECT_GT(lo, 70);
    EXPECT_LT(hi, 185);
}

// A source that does not decode cleanly gives no output file, also where an
// older one was.
TEST_F(JpegScaleTest, decode_errors_leave_no_file) {
    const bytes photo = read_bytes(fixture_path("photo_64x48.jpg"));
    bytes huge = make_jpeg(16, 16);
    // Claim 60000 x 60000 in the frame header: far more pixels than allowed.
    for (size_t i = 2; i + 9 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = huge[i + 7] = 0xEA;
            huge[i + 6] = huge[i + 8] = 0x60;
            break;
        }
    struct row {
        const char* what;
        bytes content;
        int result;
    };
    const std::vector<row> rows = {
        {"cut in the scan", bytes(photo.begin(), photo.end() - 400), MEDIA_ERR_GENERAL},
        {"cut before the scan", bytes(photo.begin(), photo.begin() + 300), MEDIA_ERR_GENERAL},
        {"not a JPEG", bytes(500, 0x42), MEDIA_ERR_GENERAL},
        {"size beyond the limit", huge, MEDIA_ERR_GENERAL},
        {"empty", bytes{}, MEDIA_ERR_READ},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write("out.jpeg", "an older variant");
        const std::string src = write("bad.jpg", r.content);
        EXPECT_EQ(jpeg_scale_box(src.c_str(), out().c_str(), JPEG_TN_BOX, JPEG_TN_BOX, nullptr, nullptr),
                  r.result);
        EXPECT_FALSE(std::filesystem::exists(out()));
    }
    write("out.jpeg", "an older variant");
    EXPECT_EQ(jpeg_scale_file((dir_ + "/missing.jpg").c_str(), out().c_str(), 10, 10), MEDIA_ERR_OPEN);
    EXPECT_FALSE(std::filesystem::exists(out()));
    // An output that cannot be made.
    const std::string src = write("ok.jpg", photo);
    EXPECT_EQ(jpeg_scale_file(src.c_str(), (dir_ + "/no/such/dir.jpeg").c_str(), 10, 10), MEDIA_ERR_OPEN);
    // The untouched fixture scales.
    EXPECT_EQ(jpeg_scale_file(src.c_str(), out().c_str(), 32, 24), MEDIA_OK);
    EXPECT_EQ(decode_jpeg(read_bytes(out())).width, 32);
}

// Memory running out at any of the scaler's allocations gives
// MEDIA_ERR_NOMEM, no output file and no leak.
TEST_F(JpegScaleTest, memory_shortage) {
    const std::string src = write("src.jpg", make_jpeg(700, 500));
    for (int32_t n = 0;; ++n) {
        dlna_memory_fail_after(n);
        const int result =
            jpeg_scale_box(src.c_str(), out().c_str(), JPEG_TN_BOX, JPEG_TN_BOX, nullptr, nullptr);
        dlna_memory_fail_after(-1);
        if (result == MEDIA_OK) break;
        EXPECT_EQ(result, MEDIA_ERR_NOMEM) << n;
        EXPECT_FALSE(std::filesystem::exists(out())) << n;
        ASSERT_LT(n, 50);
    }
    EXPECT_EQ(decode_jpeg(read_bytes(out())).width, 160);
}

}  // namespace
