/*
 * Walks a comment block in one forward pass, copying wanted values into the record and noting
 * where a cover's text lies. The walk sees only a byte source, so the same loop serves a plain
 * file range and a source that joins scattered pieces. Each comment must be consumed to its last
 * byte, whether read or skipped, or the next length would be taken from the wrong place. The
 * picture helpers at the end work on memory alone and share no state with the walk.
 */
#include "dlna/media/vorbis_comment.h"

#include <algorithm>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/media/dlna_i18n.h"
#include "dlna/media/media_file.h"
#include "peer/memory_peer.h"

namespace {

// Longer values are no tag a player shows; they are passed over.
constexpr uint32_t MAX_VALUE = 4096;
// The longest name read; the names of interest are shorter.
constexpr uint32_t MAX_NAME = 24;

// Pairs a comment name with the record member it fills. Both album artist spellings share one
// member, so the first one stored wins.
constexpr struct {
    std::string_view name;
    char* media_info::*field;
} FIELDS[] = {
    {"TITLE", &media_info::title},
    {"ARTIST", &media_info::artist},
    {"ALBUM", &media_info::album},
    {"ALBUMARTIST", &media_info::album_artist},
    {"ALBUM ARTIST", &media_info::album_artist},
    {"GENRE", &media_info::genre},
    {"DATE", &media_info::tag_date},
    {"COMPOSER", &media_info::composer},
};

bool name_is(std::string_view have, std::string_view want) {
    if (have.size() != want.size()) return false;
    for (size_t i = 0; i < have.size(); ++i)
        if (dlna_tolower(static_cast<unsigned char>(have[i])) !=
            dlna_tolower(static_cast<unsigned char>(want[i])))
            return false;
    return true;
}

int8_t base64_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A field that already holds text is left alone, which keeps the first value and also anything set
// before the block was read. The new text is handed over to the record.
int store(media_info* info, char* media_info::*field, const uint8_t* value, uint32_t len) {
    if (info->*field || len == 0) return MEDIA_OK;
    char* text = dlna_i18n_utf8_dup(reinterpret_cast<const char*>(value), len, 0);
    if (!text) return MEDIA_OK;  // nothing convertible: the field stays empty
    info->*field = text;
    return MEDIA_OK;
}

}  // namespace

bool media_file_bytes::read(uint8_t* buf, uint32_t count) {
    // Written as a subtraction so that a huge count cannot wrap; it relies on pos_ never exceeding
    // end_.
    if (count > end_ - pos_) return false;
    // The file is moved only when a read needs it, so a run of skips costs no file access.
    if (!placed_ && !file_.seek(static_cast<int64_t>(pos_), DLNA_SEEK_SET)) return false;
    placed_ = true;
    if (!file_.read(buf, count)) {
        // After a short read the file's position is unknown. pos_ has not moved, so a later read
        // seeks back to the same byte.
        placed_ = false;
        return false;
    }
    pos_ += count;
    return true;
}

bool media_file_bytes::skip(uint64_t count) {
    if (count > end_ - pos_) return false;
    if (count != 0) placed_ = false;
    pos_ += count;
    return true;
}

bool media_file_bytes::seek(uint64_t offset) {
    if (offset > end_) return false;
    if (offset != pos_) placed_ = false;
    pos_ = offset;
    return true;
}

int vorbis_comments_read(media_byte_source& src, media_info* info, vorbis_picture_text* picture) {
    if (picture) picture->length = picture->copied = 0;
    uint8_t n[4];
    if (!src.read(n, 4) || !src.skip(media_le32(n)) || !src.read(n, 4)) return MEDIA_ERR_READ;
    const uint32_t count = media_le32(n);
    // count comes from the file and is not checked by itself; a value too large ends in
    // MEDIA_ERR_READ once the source runs out.
    for (uint32_t i = 0; i < count; ++i) {
        if (!src.read(n, 4)) return MEDIA_ERR_READ;
        const uint32_t len = media_le32(n);
        // The name, up to its "=" or MAX_NAME bytes, whichever comes first.
        char name[MAX_NAME + 1];
        uint32_t name_len = 0;
        bool has_eq = false;
        // Reads byte by byte because the name's length is not stored. A longer name stops without
        // its "=", matches nothing, and the rest is skipped.
        while (name_len < len && name_len < sizeof name) {
            uint8_t c;
            if (!src.read(&c, 1)) return MEDIA_ERR_READ;
            if (c == '=') {
                has_eq = true;
                break;
            }
            name[name_len++] = static_cast<char>(c);
        }
        const uint32_t used = name_len + (has_eq ? 1 : 0);
        // Cannot go below zero, as the loop never reads more than len bytes.
        const uint32_t value_len = len - used;
        std::string_view key(name, name_len);
        char* media_info::*field = nullptr;
        bool is_track = false, is_picture = false;
        if (has_eq) {
            for (const auto& f : FIELDS)
                if (name_is(key, f.name)) field = f.field;
            is_track = name_is(key, "TRACKNUMBER");
            is_picture = name_is(key, "METADATA_BLOCK_PICTURE");
        }
        // Only the first nonempty picture is noted; later ones fall through to the skip at the
        // end.
        if (is_picture && picture && picture->length == 0 && value_len > 0) {
            picture->start = src.offset();
            picture->length = value_len;
            picture->copied = picture->into ? std::min(value_len, picture->room) : 0;
            if (!src.read(picture->into, picture->copied) || !src.skip(value_len - picture->copied))
                return MEDIA_ERR_READ;
            // Taken from the source, since start + length would be wrong where other bytes lie
            // between.
            picture->end = src.offset();
            continue;
        }
        // Without a record, text and track values are skipped like unknown names.
        if (!info) field = nullptr, is_track = false;
        if ((field || is_track) && value_len <= MAX_VALUE) {
            uint8_t value[MAX_VALUE];
            if (!src.read(value, value_len)) return MEDIA_ERR_READ;
            if (is_track) {
                uint32_t track = 0;
                // Stops at the first character that is not a digit, so "3/12" gives 3; six digits
                // at most keep the sum far from overflow.
                for (uint32_t k = 0; k < value_len && k < 6 && value[k] >= '0' && value[k] <= '9'; ++k)
                    track = track * 10 + (value[k] - '0');
                if (track != 0 && info->track == 0) info->track = track;
                continue;
            }
            if (store(info, field, value, value_len) != MEDIA_OK) return MEDIA_ERR_NOMEM;
            continue;
        }
        if (!src.skip(value_len)) return MEDIA_ERR_READ;
    }
    return MEDIA_OK;
}

bool flac_picture_fields(const uint8_t* head, size_t head_len, uint64_t body_len, uint32_t* type,
                         size_t* data_at, uint32_t* data_len) {
    // type, MIME length and MIME, description length and description, width,
    // height, depth, colours, data length, data.
    size_t at = 0;
    auto u32 = [&](uint32_t* out) {
        // at never passes head_len, so the subtraction cannot wrap.
        if (head_len - at < 4) return false;
        *out = media_be32(head + at);
        at += 4;
        return true;
    };
    uint32_t t = 0, mime = 0, desc = 0, skip = 0, data = 0;
    if (!u32(&t) || !u32(&mime) || head_len - at < mime) return false;
    at += mime;
    if (!u32(&desc) || head_len - at < desc) return false;
    at += desc;
    for (int i = 0; i < 4; ++i)
        if (!u32(&skip)) return false;
    // The data itself may lie beyond the head; it only has to fit in the body. With a 10-byte MIME
    // text and no description, it starts at 42. The outputs are written only after this last
    // check.
    if (!u32(&data) || data == 0 || body_len < at || body_len - at < data) return false;
    *type = t;
    *data_at = at;
    *data_len = data;
    return true;
}

int64_t media_base64_decode(const uint8_t* text, size_t len, uint8_t* out) {
    while (len > 0 && text[len - 1] == '=') --len;
    // One leftover character carries 6 bits, too few for a byte.
    if (len % 4 == 1) return -1;
    int64_t written = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        int8_t v = base64_value(text[i]);
        if (v < 0) return -1;
        // At most 6 bits wait between rounds, so the mask drops only bits already written.
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "TWFu", the first two values 19 and 22 make 1238 with 12 bits; shifted right by
            // 4 that is 77, "M", and 4 bits wait for the next character.
            out[written++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    return written;
}
