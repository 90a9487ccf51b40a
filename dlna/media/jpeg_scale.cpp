#include "dlna/media/jpeg_scale.h"

#include <turbojpeg.h>

#include <optional>

#include "dlna/media/info_media.h"
#include "dlna/media/media_file.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// Source files above this are not read into memory.
constexpr uint64_t MAX_SOURCE_BYTES = 256ull * 1024 * 1024;
constexpr int QUALITY = 85;

// A buffer of the scaler's own allocation kind, freed when it goes.
struct scale_buffer {
    uint8_t* data = nullptr;
    explicit scale_buffer(uint64_t size)
        : data(size <= UINT32_MAX ? static_cast<uint8_t*>(xmalloc(
                                        MEM_MEDIA_SCALE, static_cast<uint32_t>(size), __LINE__, __FILE__))
                                  : nullptr) {}
    ~scale_buffer() { xfree(MEM_MEDIA_SCALE, data); }
    scale_buffer(const scale_buffer&) = delete;
    scale_buffer& operator=(const scale_buffer&) = delete;
};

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
    if (offset > file_bytes) return MEDIA_ERR_READ;
    const uint64_t bytes = length ? length : file_bytes - offset;
    if (bytes == 0 || bytes > MAX_SOURCE_BYTES || bytes > file_bytes - offset) return MEDIA_ERR_READ;
    *size = static_cast<uint32_t>(bytes);
    return MEDIA_OK;
}

// The smallest DCT scale, at most 1/1, whose output still covers
// width x height; 1/1 when none is smaller.
tjscalingfactor pick_factor(int src_w, int src_h, uint32_t width, uint32_t height) {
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

// Separable linear resample of an interleaved picture (channels bytes a
// pixel) from sw x sh to dw x dh. Sample positions are pixel centres, in
// 16.16 fixed point.
void resample(const uint8_t* src, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dw, uint32_t dh,
              uint32_t channels, uint8_t* row_buf) {
    auto coord = [](uint32_t i, uint32_t from, uint32_t to) -> int64_t {
        int64_t c = ((2 * static_cast<int64_t>(i) + 1) * from * 65536) / (2 * to) - 32768;
        if (c < 0) c = 0;
        const int64_t last = static_cast<int64_t>(from - 1) * 65536;
        return c > last ? last : c;
    };
    for (uint32_t y = 0; y < dh; ++y) {
        const int64_t cy = coord(y, sh, dh);
        const uint32_t y0 = static_cast<uint32_t>(cy >> 16);
        const uint32_t y1 = y0 + 1 < sh ? y0 + 1 : y0;
        const uint32_t fy = static_cast<uint32_t>(cy & 0xFFFF);
        const uint8_t* r0 = src + static_cast<size_t>(y0) * sw * channels;
        const uint8_t* r1 = src + static_cast<size_t>(y1) * sw * channels;
        for (uint32_t i = 0; i < sw * channels; ++i)
            row_buf[i] = static_cast<uint8_t>((r0[i] * (65536 - fy) + r1[i] * fy + 32768) >> 16);
        uint8_t* out = dst + static_cast<size_t>(y) * dw * channels;
        for (uint32_t x = 0; x < dw; ++x) {
            const int64_t cx = coord(x, sw, dw);
            const uint32_t x0 = static_cast<uint32_t>(cx >> 16);
            const uint32_t x1 = x0 + 1 < sw ? x0 + 1 : x0;
            const uint32_t fx = static_cast<uint32_t>(cx & 0xFFFF);
            for (uint32_t c = 0; c < channels; ++c)
                out[x * channels + c] = static_cast<uint8_t>(
                    (row_buf[x0 * channels + c] * (65536 - fx) + row_buf[x1 * channels + c] * fx + 32768) >>
                    16);
        }
    }
}

int write_file(const char* dst, const uint8_t* data, unsigned long size) {
    dlna_file f = dlnaFileOpenPeer(dst, DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    if (!f) return MEDIA_ERR_OPEN;
    const bool written =
        size <= UINT32_MAX && dlnaFileWritePeer(f, data, static_cast<uint32_t>(size)) == size;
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
        media_file file(src);
        if (!file.is_open()) return MEDIA_ERR_OPEN;
        if (!file.seek(static_cast<int64_t>(offset), DLNA_SEEK_SET) || !file.read(source->data, jpeg_size))
            return MEDIA_ERR_READ;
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
    scale_buffer resampled(sw == width && sh == height ? 0
                                                       : static_cast<uint64_t>(width) * height * channels);
    scale_buffer row(sw == width && sh == height ? 0 : static_cast<uint64_t>(sw) * channels);
    if (sw != width || sh != height) {
        if (!resampled.data || !row.data) return MEDIA_ERR_NOMEM;
        resample(decoded.data, sw, sh, resampled.data, width, height, channels, row.data);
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

int jpeg_scale_file(const char* src, const char* dst, uint32_t width, uint32_t height) {
    return scale_or_remove(src, 0, 0, dst, width, height, 0, 0, nullptr, nullptr);
}

int jpeg_scale_box(const char* src, const char* dst, uint32_t box_w, uint32_t box_h, uint32_t* out_w,
                   uint32_t* out_h) {
    DLNA_REQUIRE(box_w && box_h);
    return scale_or_remove(src, 0, 0, dst, 0, 0, box_w, box_h, out_w, out_h);
}

int jpeg_scale_range_box(const char* src, uint64_t offset, uint64_t length, const char* dst, uint32_t box_w,
                         uint32_t box_h, uint32_t* out_w, uint32_t* out_h) {
    DLNA_REQUIRE(box_w && box_h && length);
    return scale_or_remove(src, offset, length, dst, 0, 0, box_w, box_h, out_w, out_h);
}
