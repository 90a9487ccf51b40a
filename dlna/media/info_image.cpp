#include "dlna/media/info_image.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

const uint8_t png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Four bytes with no terminating zero, so it is compared by memcmp and must not be used as a C
// string.
const char png_ihdr[4] = {'I', 'H', 'D', 'R'};

namespace {

constexpr const char* PNG_PROFILE = "PNG_LRG";

// What each format's items say, and so what the supported list names.
constexpr media_pinfo_entry PNG_ENTRIES[] = {{"image/png", PNG_PROFILE}};
constexpr media_pinfo_entry GIF_ENTRIES[] = {{"image/gif", "GIF_LRG"}};
constexpr media_pinfo_entry BMP_ENTRIES[] = {{"image/bmp", "BMP"}};

// Reads run straight on from the start of the file: 8 bytes of signature, 8 of chunk length and
// type, then 8 of width and height.
int png_parse(media_info* info, media_file& file) {
    uint8_t sig[8];
    if (!file.read(sig, sizeof sig)) return MEDIA_ERR_READ;
    if (memcmp(sig, png_signature, sizeof sig) != 0) return MEDIA_ERR_SIGNATURE;
    uint8_t chunk[8];
    if (!file.read(chunk, sizeof chunk)) return MEDIA_ERR_READ;
    // Width and height take the first 8 bytes of the chunk body, so a shorter chunk cannot hold
    // them.
    if (media_be32(chunk) < 8) return MEDIA_ERR_CHUNK_SIZE;
    if (memcmp(chunk + 4, png_ihdr, sizeof png_ihdr) != 0) return MEDIA_ERR_NO_IHDR;
    uint8_t size[8];
    if (!file.read(size, sizeof size)) return MEDIA_ERR_READ;
    // PNG numbers are big-endian: bytes 00 00 02 80 give 640.
    info->image_width = media_be32(size);
    info->image_height = media_be32(size + 4);
    return MEDIA_OK;
}

int gif_parse(media_info* info, media_file& file) {
    // Six signature bytes and the seven-byte screen descriptor, whose first four bytes are width
    // and height, low byte first: 40 01 gives 320.
    uint8_t header[13];
    if (!file.read(header, sizeof header)) return MEDIA_ERR_READ;
    if (memcmp(header, "GIF87a", 6) != 0 && memcmp(header, "GIF89a", 6) != 0)
        return MEDIA_ERR_IMAGE_SIGNATURE;
    info->image_width = media_le16(header + 6);
    info->image_height = media_le16(header + 8);
    return MEDIA_OK;
}

int bmp_parse(media_info* info, media_file& file) {
    uint8_t header[14];
    if (!file.read(header, sizeof header)) return MEDIA_ERR_READ;
    if (header[0] != 'B' || header[1] != 'M') return MEDIA_ERR_IMAGE_SIGNATURE;
    uint8_t dib[4];
    if (!file.read(dib, sizeof dib)) return MEDIA_ERR_READ;
    // The size of the second header tells its layout: 12 means 16-bit width and height, the other
    // accepted sizes 32-bit ones. Both start right after this field, at file offset 18.
    uint32_t dib_size = media_le32(dib);
    // The 108- and 124-byte headers (versions 4 and 5, what most current
    // tools write) keep width and height where the 40-byte one has them.
    if (dib_size != 12 && dib_size != 40 && dib_size != 64 && dib_size != 108 && dib_size != 124)
        return MEDIA_ERR_BMP_HEADER;
    uint8_t size[8];
    if (dib_size == 12) {
        if (!file.read(size, 4)) return MEDIA_ERR_READ;
        info->image_width = media_le16(size);
        info->image_height = media_le16(size + 2);
    } else {
        if (!file.read(size, 8)) return MEDIA_ERR_READ;
        info->image_width = media_le32(size);
        info->image_height = media_le32(size + 4);
    }
    return MEDIA_OK;
}

}  // namespace

int append_supported_pinfo_png(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, PNG_ENTRIES, std::size(PNG_ENTRIES));
}

int append_supported_pinfo_gif(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, GIF_ENTRIES, std::size(GIF_ENTRIES));
}

int append_supported_pinfo_bmp(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, BMP_ENTRIES, std::size(BMP_ENTRIES));
}

// The exact sizes must be tested first, as 48x48 and 120x120 also pass the test for class 3. A
// 120x90 picture gives 3, and 161x100 gives 4 because both sides must fit.
uint32_t png_profile_get(uint32_t width, uint32_t height) {
    if (width == 48 && height == 48) return 1;
    if (width == 120 && height == 120) return 2;
    if (width < 161 && height < 161) return 3;
    if (width < 4097 && height < 4097) return 4;
    return 0;
}

int png_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int result = media_file_parse(info, MEDIA_ERR_EMPTY, png_parse);
    if (result == MEDIA_ERR_EMPTY || result == MEDIA_ERR_OPEN) return result;
    info->mime_code = MIME_IMAGE_PNG;
    info->profile_index = png_profile_get(info->image_width, info->image_height);
    info->profile_name = info->profile_index != 0 ? PNG_PROFILE : nullptr;
    // Beyond 4096 pixels a picture has no DLNA profile, and says none.
    media_pinfo_entry entry = PNG_ENTRIES[0];
    if (!info->profile_name) entry.profile = nullptr;
    int set = media_info_set_pinfo(info, entry);
    info->class_flags |= MEDIA_CLASS_IMAGE;
    if (set != MEDIA_OK && result == MEDIA_OK) return MEDIA_ERR_NOMEM;
    return result;
}

int gif_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int result = media_file_parse(info, MEDIA_ERR_READ, gif_parse);
    if (result != MEDIA_OK) return result;
    info->class_flags |= MEDIA_CLASS_IMAGE;
    return media_info_set_pinfo(info, GIF_ENTRIES[0]);
}

int bmp_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int result = media_file_parse(info, MEDIA_ERR_READ, bmp_parse);
    if (result != MEDIA_OK) return result;
    info->class_flags |= MEDIA_CLASS_IMAGE;
    return media_info_set_pinfo(info, BMP_ENTRIES[0]);
}
