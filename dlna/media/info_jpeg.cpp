#include "dlna/media/info_jpeg.h"

#include <cstring>
#include <iterator>

#include "dlna/media/media_date.h"
#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr uint8_t MARKER_SOI = 0xD8;
constexpr uint8_t MARKER_EOI = 0xD9;
constexpr uint8_t MARKER_SOS = 0xDA;
constexpr uint8_t MARKER_APP1 = 0xE1;
constexpr uint8_t MARKER_TEM = 0x01;

// Frame headers are C0..CF except DHT (C4), JPG (C8) and DAC (CC).
bool is_sof(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
// Markers without a length field.
bool is_standalone(uint8_t m) { return m == MARKER_TEM || (m >= 0xD0 && m <= 0xD7); }

// The TIFF block of an EXIF segment, read in its own byte order and never
// past its end.
struct tiff_view {
    const uint8_t* data;
    uint32_t size;
    bool big_endian;

    bool has(uint32_t offset, uint32_t count) const { return offset <= size && count <= size - offset; }
    uint32_t u16(uint32_t offset) const {
        return big_endian ? media_be16(data + offset) : media_le16(data + offset);
    }
    uint32_t u32(uint32_t offset) const {
        return big_endian ? media_be32(data + offset) : media_le32(data + offset);
    }
};

constexpr uint32_t TIFF_ASCII = 2;
constexpr uint32_t TIFF_LONG = 4;
constexpr uint32_t TAG_DATE_TIME = 0x0132;
constexpr uint32_t TAG_EXIF_IFD = 0x8769;
constexpr uint32_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr uint32_t EXIF_DATE_LEN = 19;  // "YYYY:MM:DD HH:MM:SS"

// The value offset of an entry of the directory at ifd, or 0 when absent.
// ASCII values up to 4 bytes sit in the entry itself; dates never do.
uint32_t ifd_find(const tiff_view& t, uint32_t ifd, uint32_t tag, uint32_t type, uint32_t* count) {
    if (!t.has(ifd, 2)) return 0;
    uint32_t entries = t.u16(ifd);
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t e = ifd + 2 + i * 12;
        if (!t.has(e, 12)) return 0;
        if (t.u16(e) != tag || t.u16(e + 2) != type) continue;
        *count = t.u32(e + 4);
        return e + 8;
    }
    return 0;
}

bool read_digits(const uint8_t* p, int n, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// An EXIF date "YYYY:MM:DD HH:MM:SS" into seconds since 1970; false for a
// blank or impossible date, or one outside 1970..2105.
bool exif_date_parse(const uint8_t* p, uint32_t* seconds) {
    uint32_t y, mo, d, h, mi, s;
    if (p[4] != ':' || p[7] != ':' || p[10] != ' ' || p[13] != ':' || p[16] != ':') return false;
    if (!read_digits(p, 4, &y) || !read_digits(p + 5, 2, &mo) || !read_digits(p + 8, 2, &d) ||
        !read_digits(p + 11, 2, &h) || !read_digits(p + 14, 2, &mi) || !read_digits(p + 17, 2, &s))
        return false;
    return media_civil_seconds(y, mo, d, h, mi, s, seconds);
}

// The date of a tag in the directory, when it holds a valid one.
bool ifd_date(const tiff_view& t, uint32_t ifd, uint32_t tag, uint32_t* seconds, const uint8_t** text) {
    uint32_t count = 0;
    uint32_t at = ifd_find(t, ifd, tag, TIFF_ASCII, &count);
    if (at == 0 || count < EXIF_DATE_LEN) return false;
    uint32_t offset = t.u32(at);
    if (!t.has(offset, EXIF_DATE_LEN)) return false;
    if (!exif_date_parse(t.data + offset, seconds)) return false;
    *text = t.data + offset;
    return true;
}

// The APP1 segment body: "Exif\0\0" and a TIFF block. DateTimeOriginal of
// the EXIF directory, else DateTime of the first directory.
int exif_date_get(media_info* info, const uint8_t* seg, uint32_t len, bool* found_date) {
    if (len < 14 || memcmp(seg, "Exif\0\0", 6) != 0) return MEDIA_OK;
    tiff_view t{seg + 6, len - 6, false};
    if (memcmp(t.data, "MM", 2) == 0)
        t.big_endian = true;
    else if (memcmp(t.data, "II", 2) != 0)
        return MEDIA_OK;
    if (t.u16(2) != 42) return MEDIA_OK;
    uint32_t ifd0 = t.u32(4);
    uint32_t seconds = 0;
    const uint8_t* text = nullptr;
    uint32_t count = 0;
    uint32_t sub = ifd_find(t, ifd0, TAG_EXIF_IFD, TIFF_LONG, &count);
    bool found = sub != 0 && count == 1 && ifd_date(t, t.u32(sub), TAG_DATE_TIME_ORIGINAL, &seconds, &text);
    if (!found) found = ifd_date(t, ifd0, TAG_DATE_TIME, &seconds, &text);
    if (!found) return MEDIA_OK;
    char iso[EXIF_DATE_LEN + 1];
    memcpy(iso, text, EXIF_DATE_LEN);
    iso[4] = iso[7] = '-';
    iso[10] = 'T';
    iso[EXIF_DATE_LEN] = '\0';
    if (media_info_set_str(info, &info->tag_date, iso) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    info->date = seconds;
    *found_date = true;
    return MEDIA_OK;
}

// Walks the segments from the start marker to the first scan, each by its
// length and never past the end of the file.
int jpeg_parse(media_info* info, media_file& file) {
    const uint64_t size = dlna_uint64_value(info->size);
    uint8_t soi[2];
    if (!file.read(soi, sizeof soi)) return MEDIA_ERR_READ;
    if (soi[0] != 0xFF || soi[1] != MARKER_SOI) return MEDIA_ERR_SIGNATURE;
    uint64_t pos = 2;
    bool have_frame = false;
    bool have_date = false;
    for (;;) {
        uint8_t b;
        if (!file.read(&b, 1)) return MEDIA_ERR_READ;
        if (b != 0xFF) return MEDIA_ERR_CHUNK_SIZE;
        ++pos;
        do {  // fill bytes before the marker code
            if (!file.read(&b, 1)) return MEDIA_ERR_READ;
            ++pos;
        } while (b == 0xFF);
        const uint8_t marker = b;
        if (is_standalone(marker)) continue;
        if (marker == 0x00 || marker == MARKER_SOI || marker == MARKER_EOI) return MEDIA_ERR_CHUNK_SIZE;
        uint8_t lenb[2];
        if (!file.read(lenb, sizeof lenb)) return MEDIA_ERR_READ;
        const uint32_t len = media_be16(lenb);
        if (len < 2) return MEDIA_ERR_CHUNK_SIZE;
        if (pos + len > size) return MEDIA_ERR_READ;
        if (marker == MARKER_SOS) {
            if (!have_frame) return MEDIA_ERR_CHUNK_SIZE;
            // The entropy-coded data must follow the scan header.
            if (pos + len >= size) return MEDIA_ERR_READ;
            return MEDIA_OK;
        }
        if (is_sof(marker) && !have_frame) {
            uint8_t sof[6];
            if (len < 2 + sizeof sof || !file.read(sof, sizeof sof)) return MEDIA_ERR_CHUNK_SIZE;
            const uint32_t components = sof[5];
            if (components == 0 || len != 8 + 3 * components) return MEDIA_ERR_CHUNK_SIZE;
            info->image_height = media_be16(sof + 1);
            info->image_width = media_be16(sof + 3);
            if (info->image_width == 0 || info->image_height == 0) return MEDIA_ERR_CHUNK_SIZE;
            have_frame = true;
        } else if (marker == MARKER_APP1 && !have_date) {
            const uint32_t body = len - 2;
            uint8_t* seg = static_cast<uint8_t*>(xmalloc(MEM_MEDIA_INFO, body + 1, __LINE__, __FILE__));
            if (!seg) return MEDIA_ERR_NOMEM;
            int result = file.read(seg, body) ? exif_date_get(info, seg, body, &have_date) : MEDIA_ERR_READ;
            xfree(MEM_MEDIA_INFO, seg);
            if (result != MEDIA_OK) return result;
        }
        pos += len;
        if (!file.seek(static_cast<int64_t>(pos), DLNA_SEEK_SET)) return MEDIA_ERR_READ;
    }
}

}  // namespace

uint32_t jpeg_profile_get(uint32_t width, uint32_t height) {
    // Width and height against the box as they stand, so a portrait 480 x 640
    // is JPEG_MED, as DLNA profile readers (gupnp-dlna) classify it.
    if (width <= 160 && height <= 160) return JPEG_PROFILE_TN;
    if (width <= 640 && height <= 480) return JPEG_PROFILE_SM;
    if (width <= 1024 && height <= 768) return JPEG_PROFILE_MED;
    return JPEG_PROFILE_LRG;
}

namespace {

// One per size class, from JPEG_PROFILE_TN on: what the items say, and so
// what the supported list names.
constexpr media_pinfo_entry JPEG_ENTRIES[] = {{"image/jpeg", "JPEG_TN"},
                                              {"image/jpeg", "JPEG_SM"},
                                              {"image/jpeg", "JPEG_MED"},
                                              {"image/jpeg", "JPEG_LRG"}};

}  // namespace

const media_pinfo_entry& jpeg_pinfo_entry(uint32_t width, uint32_t height) {
    return JPEG_ENTRIES[jpeg_profile_get(width, height) - JPEG_PROFILE_TN];
}

int append_supported_pinfo_jpeg(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, JPEG_ENTRIES, std::size(JPEG_ENTRIES));
}

int jpeg_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    const int result = media_file_parse(info, MEDIA_ERR_EMPTY, jpeg_parse);
    if (result != MEDIA_OK) {
        dlna_printf("[JPEG]%s refused (%d).\n", info->path, result);
        return result;
    }
    info->mime_code = MIME_IMAGE_JPEG;
    info->profile_index = jpeg_profile_get(info->image_width, info->image_height);
    const media_pinfo_entry& entry = jpeg_pinfo_entry(info->image_width, info->image_height);
    info->profile_name = entry.profile;
    if (media_info_set_pinfo(info, entry) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_IMAGE;
    return MEDIA_OK;
}
