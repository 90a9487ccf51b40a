// JPEG test pictures: encoded in the test with TurboJPEG, EXIF blocks built
// byte by byte and spliced in after the start marker, and read-back of what
// a scaler wrote.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/media/media_fixture.h"

inline bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string fixture_path(const std::string& name) {
    return std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/" + name;
}

// A JPEG of interleaved pixels (1 byte a pixel for grey, else RGB).
inline bytes encode_jpeg(const std::vector<uint8_t>& pixels, int width, int height, bool gray) {
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(h, pixels.data(), width, 0, height, gray ? TJPF_GRAY : TJPF_RGB, &out, &size,
                         gray ? TJSAMP_GRAY : TJSAMP_420, 90, 0);
    tjDestroy(h);
    bytes jpeg = rc == 0 ? bytes(out, out + size) : bytes{};
    tjFree(out);
    return jpeg;
}

// A width x height picture whose red rises from left to right and green from
// top to bottom (grey: the brightness rises from left to right).
inline bytes make_jpeg(int width, int height, bool gray = false) {
    const int channels = gray ? 1 : 3;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * channels];
            p[0] = static_cast<uint8_t>(width > 1 ? x * 255 / (width - 1) : 128);
            if (!gray) {
                p[1] = static_cast<uint8_t>(height > 1 ? y * 255 / (height - 1) : 128);
                p[2] = 64;
            }
        }
    return encode_jpeg(pixels, width, height, gray);
}

// What a JPEG decodes to.
struct decoded_jpeg {
    bool ok = false;
    int width = 0, height = 0, colorspace = -1;
    std::vector<uint8_t> rgb;
};

inline decoded_jpeg decode_jpeg(const bytes& jpeg) {
    decoded_jpeg d;
    tjhandle h = tjInitDecompress();
    int subsamp = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &d.colorspace) == 0) {
        d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
        d.ok = tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                             TJFLAG_STOPONWARNING) == 0;
    }
    tjDestroy(h);
    return d;
}

// A TIFF directory entry for the EXIF builder.
struct exif_entry {
    uint16_t tag;
    std::string ascii;     // an ASCII value (NUL added), or
    uint32_t sub_ifd = 0;  // with tag 0x8769: entries of the EXIF directory follow
};

// "Exif\0\0" and a TIFF block with IFD0 = first and, when given, the EXIF
// directory = exif (pointed at by a 0x8769 entry in IFD0).
inline bytes make_exif(bool big_endian, const std::vector<exif_entry>& ifd0,
                       const std::vector<exif_entry>& exif) {
    bytes t;
    auto put16 = [&](uint32_t v) {
        if (big_endian) {
            t.push_back(static_cast<uint8_t>(v >> 8));
            t.push_back(static_cast<uint8_t>(v));
        } else {
            append_le16(t, v);
        }
    };
    auto put32 = [&](uint32_t v) {
        if (big_endian)
            append_be32(t, v);
        else
            append_le32(t, v);
    };
    append(t, std::string(big_endian ? "MM" : "II"));
    put16(42);
    put32(8);
    // Layout: IFD0, then the EXIF directory, then the ASCII values.
    const bool has_exif = !exif.empty();
    const uint32_t ifd0_entries = static_cast<uint32_t>(ifd0.size() + (has_exif ? 1 : 0));
    const uint32_t ifd0_size = 2 + 12 * ifd0_entries + 4;
    const uint32_t exif_at = 8 + ifd0_size;
    const uint32_t exif_size = has_exif ? 2 + 12 * static_cast<uint32_t>(exif.size()) + 4 : 0;
    uint32_t value_at = exif_at + exif_size;
    bytes values;
    auto dir = [&](const std::vector<exif_entry>& entries, bool with_pointer) {
        put16(static_cast<uint32_t>(entries.size() + (with_pointer ? 1 : 0)));
        for (const exif_entry& e : entries) {
            put16(e.tag);
            put16(2);  // ASCII
            put32(static_cast<uint32_t>(e.ascii.size() + 1));
            put32(value_at + static_cast<uint32_t>(values.size()));
            append(values, e.ascii);
            values.push_back(0);
        }
        if (with_pointer) {
            put16(0x8769);
            put16(4);  // LONG
            put32(1);
            put32(exif_at);
        }
        put32(0);
    };
    dir(ifd0, has_exif);
    if (has_exif) dir(exif, false);
    append(t, values);
    bytes seg{'E', 'x', 'i', 'f', 0, 0};
    append(seg, t);
    return seg;
}

// The picture with an APP1 segment holding body right after its start marker.
inline bytes with_app1(const bytes& jpeg, const bytes& body) {
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.push_back(0xFF);
    out.push_back(0xE1);
    const uint32_t len = static_cast<uint32_t>(body.size() + 2);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    append(out, body);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}
