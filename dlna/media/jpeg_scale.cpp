#include "dlna/media/jpeg_scale.h"

#include <turbojpeg.h>

#include <algorithm>
#include <optional>

#include "dlna/media/album_art.h"
#include "dlna/media/info_media.h"
#include "dlna/media/media_file.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// Source files above this are not read into memory.
constexpr uint64_t MAX_SOURCE_BYTES = 256ull * 1024 * 1024;
// Passed to tjCompress2, whose scale runs from 1 (smallest file) to 100 (best picture).
constexpr int QUALITY = 85;

// A buffer of the scaler's own allocation kind, freed when it goes.
struct scale_buffer {
    uint8_t* data = nullptr;
    // A size that does not fit 32 bits leaves data null instead of being cut down by the cast, so
    // testing data covers both an oversized request and a failed allocation.
    explicit scale_buffer(uint64_t size)
        : data(size <= UINT32_MAX ? static_cast<uint8_t*>(xmalloc(
                                        MEM_MEDIA_SCALE, static_cast<uint32_t>(size), __LINE__, __FILE__))
                                  : nullptr) {}
    ~scale_buffer() { xfree(MEM_MEDIA_SCALE, data); }
    // A copy would free the same block a second time.
    scale_buffer(const scale_buffer&) = delete;
    scale_buffer& operator=(const scale_buffer&) = delete;
};

// Owns a TurboJPEG handle so that the many early returns in scale release it. A null handle from a
// failed init is allowed and skipped on destruction.
struct tj_handle {
    tjhandle h;
    explicit tj_handle(tjhandle handle) : h(handle) {}
    ~tj_handle() {
        if (h) tjDestroy(h);
    }
    tj_handle(const tj_handle&) = delete;
    tj_handle& operator=(const tj_handle&) = delete;
};

// The part of the source file that holds the picture: the whole file when
// length is 0. Refused when empty, too big to read, or past the end.
int source_range(const char* src, uint64_t offset, uint64_t length, uint32_t* size) {
    dlna_file_stat st{};
    if (dlnaFileSystemQueryPeer(src, &st) != 0) return MEDIA_ERR_OPEN;
    const uint64_t file_bytes = dlna_uint64_value(st.size);
    // Must come before the subtractions below, which are unsigned and would wrap. With a 1000-byte
    // file and offset 200, length 0 yields 800 bytes and length 900 is refused.
    if (offset > file_bytes) return MEDIA_ERR_READ;
    const uint64_t bytes = length ? length : file_bytes - offset;
    if (bytes == 0 || bytes > MAX_SOURCE_BYTES || bytes > file_bytes - offset) return MEDIA_ERR_READ;
    *size = static_cast<uint32_t>(bytes);
    return MEDIA_OK;
}

// The smallest DCT scale, at most 1/1, whose output still covers
// width x height; 1/1 when none is smaller.
tjscalingfactor pick_factor(int src_w, int src_h, uint32_t width, uint32_t height) {
    // Stays in force when the target is larger than the source on either axis, because then no
    // candidate passes the cover test. For 4000x3000 to 1000x700, 1/4 wins with 1000x750, while
    // 1/8 gives 500x375 and is too small.
    tjscalingfactor best{1, 1};
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom) continue;
        const int w = TJSCALED(src_w, f);
        const int h = TJSCALED(src_h, f);
        if (static_cast<uint32_t>(w) < width || static_cast<uint32_t>(h) < height) continue;
        if (static_cast<int64_t>(w) * h < static_cast<int64_t>(TJSCALED(src_w, best)) * TJSCALED(src_h, best))
            best = f;
    }
    return best;
}

// The filter of one axis, from n source pixels to m: per output pixel the
// first source pixel and up to `taps` weights that sum to 1. Reducing, each
// output pixel averages the source pixels it covers (by the covered part of
// each), so nothing is skipped however large the step; enlarging, it
// interpolates between the two nearest pixel centres.
struct axis_filter {
    // Has to be declared before weights: members are initialised in declaration order, and the
    // size of weights is computed from taps.
    uint32_t taps;
    scale_buffer first;    // uint32_t per output pixel
    scale_buffer weights;  // float, taps per output pixel

    // When reducing, an output pixel spans n/m source pixels and can straddle one more than that
    // rounded up. From 5 to 3, taps is 3: output pixel 1 covers 1.67 to 3.33 and so touches source
    // pixels 1, 2 and 3, with weights 0.2, 0.6 and 0.2.
    axis_filter(uint32_t n, uint32_t m)
        : taps(n > m ? (n + m - 1) / m + 1 : 2),
          first(uint64_t{m} * sizeof(uint32_t)),
          weights(uint64_t{m} * taps * sizeof(float)) {
        if (!first.data || !weights.data) return;
        auto* f = reinterpret_cast<uint32_t*>(first.data);
        auto* w = reinterpret_cast<float*>(weights.data);
        for (uint32_t i = 0; i < m; ++i) {
            float* wi = w + uint64_t{i} * taps;
            for (uint32_t t = 0; t < taps; ++t) wi[t] = 0;
            if (n > m) {
                const double lo = double(i) * n / m, hi = double(i + 1) * n / m;
                const uint32_t j0 = static_cast<uint32_t>(lo);
                f[i] = j0;
                for (uint32_t t = 0; t < taps && j0 + t < n; ++t) {
                    const double a = std::max(lo, double(j0 + t)), b = std::min(hi, double(j0 + t + 1));
                    // Taps past the covered span keep the zero set above. Scaling by m / n turns
                    // covered lengths, which add up to n / m, into weights that add up to 1.
                    if (b > a) wi[t] = static_cast<float>((b - a) * m / n);
                }
            } else {
                // Maps the centre of the output pixel into source coordinates. From 2 to 4, pixel
                // 1 lands on 0.25 and gets weights 0.75 and 0.25; pixel 0 lands on -0.25 and is
                // clamped to the edge.
                double c = (i + 0.5) * n / m - 0.5;
                c = std::clamp(c, 0.0, double(n - 1));
                // Stops at n - 2 so that the second neighbour exists; the last source pixel is
                // then reached with frac 1. Equal sizes also take this branch and come out as a
                // plain copy.
                const uint32_t j0 = std::min(static_cast<uint32_t>(c), n > 1 ? n - 2 : 0);
                f[i] = j0;
                const float frac = n > 1 ? static_cast<float>(c - j0) : 0.0f;
                wi[0] = 1.0f - frac;
                if (n > 1) wi[1] = frac;
            }
        }
    }
    // Must be checked before start or weight is used, since both read the buffers without a test.
    bool ok() const { return first.data && weights.data; }
    uint32_t start(uint32_t i) const { return reinterpret_cast<const uint32_t*>(first.data)[i]; }
    const float* weight(uint32_t i) const {
        return reinterpret_cast<const float*>(weights.data) + uint64_t{i} * taps;
    }
};

// Adding 0.5 makes the truncating cast round to nearest: 127.6 becomes 128. The clamp comes first
// because converting an out-of-range float to an integer is undefined.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// Separable resample of an interleaved picture (channels bytes a pixel)
// from sw x sh to dw x dh: rows first into a float buffer, then columns.
int resample(const uint8_t* src, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dw, uint32_t dh,
             uint32_t channels) {
    axis_filter fx(sw, dw), fy(sh, dh);
    // Already at the new width but still at the old height. Going from 1000x750 to 640x480 in RGB
    // it takes 750 * 640 * 3 * 4 = 5,760,000 bytes.
    scale_buffer tmp_buf(uint64_t{sh} * dw * channels * sizeof(float));
    if (!fx.ok() || !fy.ok() || !tmp_buf.data) return MEDIA_ERR_NOMEM;
    auto* tmp = reinterpret_cast<float*>(tmp_buf.data);
    for (uint32_t y = 0; y < sh; ++y) {
        const uint8_t* row = src + uint64_t{y} * sw * channels;
        float* out = tmp + uint64_t{y} * dw * channels;
        for (uint32_t x = 0; x < dw; ++x) {
            const uint32_t j0 = fx.start(x);
            const float* w = fx.weight(x);
            for (uint32_t c = 0; c < channels; ++c) {
                float sum = 0;
                for (uint32_t t = 0; t < fx.taps && j0 + t < sw; ++t)
                    sum += w[t] * row[(j0 + t) * channels + c];
                out[x * channels + c] = sum;
            }
        }
    }
    for (uint32_t y = 0; y < dh; ++y) {
        const uint32_t j0 = fy.start(y);
        const float* w = fy.weight(y);
        uint8_t* out = dst + uint64_t{y} * dw * channels;
        // The column pass needs no channel loop: values of the same channel lie exactly one row
        // stride apart, so a row is handled as dw * channels independent numbers.
        for (uint32_t i = 0; i < dw * channels; ++i) {
            float sum = 0;
            for (uint32_t t = 0; t < fy.taps && j0 + t < sh; ++t)
                sum += w[t] * tmp[uint64_t{j0 + t} * dw * channels + i];
            out[i] = to_byte(sum);
        }
    }
    return MEDIA_OK;
}

int write_file(const char* dst, const uint8_t* data, unsigned long size) {
    dlna_file f = dlnaFileOpenPeer(dst, DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    if (!f) return MEDIA_ERR_OPEN;
    const bool written =
        size <= UINT32_MAX && dlnaFileWritePeer(f, data, static_cast<uint32_t>(size)) == size;
    // Closed even after a failed write, and its result counts, as a write error may surface only
    // on closing.
    const bool closed = dlnaFileClosePeer(f) == 0;
    return written && closed ? MEDIA_OK : MEDIA_ERR_GENERAL;
}

// box_w == 0 asks for exactly width x height; otherwise the picture is fitted
// into box_w x box_h.
int scale(const char* src, uint64_t offset, uint64_t length, const char* dst, uint32_t width, uint32_t height,
          uint32_t box_w, uint32_t box_h, uint32_t* out_w, uint32_t* out_h) {
    uint32_t jpeg_size = 0;
    int result = source_range(src, offset, length, &jpeg_size);
    if (result != MEDIA_OK) return result;
    std::optional<scale_buffer> source(std::in_place, jpeg_size);
    if (!source->data) return MEDIA_ERR_NOMEM;
    {
        // A cover may be held encoded (Ogg's base64 text): album_art_read gives the picture.
        uint64_t picture = 0;
        result = album_art_read(src, offset, jpeg_size, source->data, &picture);
        if (result != MEDIA_OK) return result == ALBUM_ART_NONE ? MEDIA_ERR_GENERAL : result;
        jpeg_size = static_cast<uint32_t>(picture);
    }

    tj_handle dec(tjInitDecompress());
    if (!dec.h) return MEDIA_ERR_NOMEM;
    int src_w = 0, src_h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(dec.h, source->data, jpeg_size, &src_w, &src_h, &subsamp, &colorspace) != 0 ||
        src_w <= 0 || src_h <= 0)
        return MEDIA_ERR_GENERAL;
    if (static_cast<uint64_t>(src_w) * static_cast<uint64_t>(src_h) > JPEG_SCALE_MAX_PIXELS)
        return MEDIA_ERR_GENERAL;
    if (box_w != 0)
        jpeg_fit_box(static_cast<uint32_t>(src_w), static_cast<uint32_t>(src_h), box_w, box_h, &width,
                     &height);
    if (width == 0 || height == 0 || width > 65535 || height > 65535) return MEDIA_ERR_GENERAL;

    const bool gray = colorspace == TJCS_GRAY;
    const int pixel_format = gray ? TJPF_GRAY : TJPF_RGB;
    const uint32_t channels = gray ? 1 : 3;
    const tjscalingfactor f = pick_factor(src_w, src_h, width, height);
    const uint32_t sw = static_cast<uint32_t>(TJSCALED(src_w, f));
    const uint32_t sh = static_cast<uint32_t>(TJSCALED(src_h, f));
    scale_buffer decoded(static_cast<uint64_t>(sw) * sh * channels);
    if (!decoded.data) return MEDIA_ERR_NOMEM;
    // Warnings (a truncated scan among them) count as errors: a picture that
    // does not decode cleanly gets no reduced copy.
    if (tjDecompress2(dec.h, source->data, jpeg_size, decoded.data, static_cast<int>(sw), 0,
                      static_cast<int>(sh), pixel_format, TJFLAG_STOPONWARNING) != 0) {
        dlna_printf("[JPEG]%s does not decode: %s\n", src, tjGetErrorStr2(dec.h));
        return MEDIA_ERR_GENERAL;
    }
    source.reset();  // the compressed picture is no longer needed

    const uint8_t* pixels = decoded.data;
    const bool exact = sw == width && sh == height;
    scale_buffer resampled(exact ? 0 : static_cast<uint64_t>(width) * height * channels);
    if (!exact) {
        if (!resampled.data) return MEDIA_ERR_NOMEM;
        result = resample(decoded.data, sw, sh, resampled.data, width, height, channels);
        if (result != MEDIA_OK) return result;
        pixels = resampled.data;
    }

    tj_handle enc(tjInitCompress());
    if (!enc.h) return MEDIA_ERR_NOMEM;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (tjCompress2(enc.h, pixels, static_cast<int>(width), 0, static_cast<int>(height), pixel_format, &out,
                    &out_size, gray ? TJSAMP_GRAY : TJSAMP_420, QUALITY, 0) != 0) {
        tjFree(out);
        return MEDIA_ERR_GENERAL;
    }
    result = write_file(dst, out, out_size);
    tjFree(out);
    if (result != MEDIA_OK) return result;
    if (out_w) *out_w = width;
    if (out_h) *out_h = height;
    return MEDIA_OK;
}

// Deletes dst after any failure, even one that came before dst was opened, so an earlier file at
// that path is lost too.
int scale_or_remove(const char* src, uint64_t offset, uint64_t length, const char* dst, uint32_t width,
                    uint32_t height, uint32_t box_w, uint32_t box_h, uint32_t* out_w, uint32_t* out_h) {
    DLNA_REQUIRE(src && dst);
    const int result = scale(src, offset, length, dst, width, height, box_w, box_h, out_w, out_h);
    if (result != MEDIA_OK) dlnaFileDeletePeer(dst);
    return result;
}

}  // namespace

void jpeg_fit_box(uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h, uint32_t* out_w,
                  uint32_t* out_h) {
    DLNA_REQUIRE(out_w && out_h && box_w && box_h);
    uint64_t w = width, h = height;
    if (w > box_w || h > box_h) {
        // Compares w / box_w with h / box_h by cross-multiplying, which avoids fractions. For
        // 4000x3000 in 640x640 the width limits, and the height becomes (3000 * 640 + 2000) / 4000
        // = 480. A very flat picture can round to 0, which is raised to 1 below.
        if (w * box_h >= h * box_w) {  // the width is the tighter limit
            h = (h * box_w + w / 2) / w;
            w = box_w;
        } else {
            w = (w * box_h + h / 2) / h;
            h = box_h;
        }
    }
    *out_w = w ? static_cast<uint32_t>(w) : 1;
    *out_h = h ? static_cast<uint32_t>(h) : 1;
}

// The zero box selects exact-size mode, so the proportions change if the requested ones differ
// from the source's.
int jpeg_scale_file(const char* src, const char* dst, uint32_t width, uint32_t height) {
    return scale_or_remove(src, 0, 0, dst, width, height, 0, 0, nullptr, nullptr);
}

int jpeg_scale_box(const char* src, const char* dst, uint32_t box_w, uint32_t box_h, uint32_t* out_w,
                   uint32_t* out_h) {
    // A zero box_w would be taken as the exact-size mode, with no size given.
    DLNA_REQUIRE(box_w && box_h);
    return scale_or_remove(src, 0, 0, dst, 0, 0, box_w, box_h, out_w, out_h);
}

int jpeg_scale_range_box(const char* src, uint64_t offset, uint64_t length, const char* dst, uint32_t box_w,
                         uint32_t box_h, uint32_t* out_w, uint32_t* out_h) {
    // Length 0 would mean everything from offset to the end of the file, so a range has to state
    // its length.
    DLNA_REQUIRE(box_w && box_h && length);
    return scale_or_remove(src, offset, length, dst, 0, 0, box_w, box_h, out_w, out_h);
}
