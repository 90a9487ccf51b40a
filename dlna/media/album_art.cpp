/*
 * Finds cover pictures, either embedded in a media file or lying beside it in a folder, and reads
 * the embedded ones out. The ID3, MP4, FLAC and Ogg walks all run through with_file and fill an
 * album_art_ref with a byte range and an image type, without loading the whole picture. The type
 * comes from the picture's leading bytes, not from the MIME text or format the tag declares. The
 * range then goes to album_art_read, which copies it out; for Ogg it covers base64 text, which is
 * decoded there, so the resulting size can be smaller than the range. No state is kept between
 * calls.
 */
#include "dlna/media/album_art.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "dlna/media/info_image.h"
#include "dlna/media/info_ogg.h"
#include "dlna/media/media_file.h"
#include "dlna/media/media_format.h"
#include "dlna/media/vorbis_comment.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// The FLAC walk compares against this value too, since PICTURE blocks use the same type numbers as
// ID3.
constexpr uint32_t ID3_PICTURE_FRONT = 3;
// A picture frame's fields before the picture: encoding, MIME or format,
// type and a description. Descriptions longer than this leave the picture
// unused.
constexpr uint32_t PICTURE_HEAD_MAX = 4096;

// A failed query gives 0, which the ID3 and MP4 walks see as an empty range, so they report no
// picture.
uint64_t file_size(const char* path) {
    dlna_file_stat st{};
    if (dlnaFileSystemQueryPeer(path, &st) != 0) return 0;
    return dlna_uint64_value(st.size);
}

// The picture's own signature decides its type; anything else is unused.
uint32_t sniff(media_file& file, uint64_t offset, uint64_t length) {
    // Eight bytes are read whichever type follows, so a shorter range is refused even if it starts
    // like a JPEG. The read moves the file position, so the walks seek again before they go on.
    uint8_t head[8];
    if (length < sizeof head || !file.seek(static_cast<int64_t>(offset), DLNA_SEEK_SET) ||
        !file.read(head, sizeof head))
        return 0;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return MIME_IMAGE_JPEG;
    if (memcmp(head, png_signature, sizeof png_signature) == 0) return MIME_IMAGE_PNG;
    return 0;
}

// Each byte carries seven bits, the highest byte first: 00 00 02 01 gives 2 * 128 + 1 = 257.
uint32_t syncsafe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] & 0x7F) << 21 | static_cast<uint32_t>(p[1] & 0x7F) << 14 |
           static_cast<uint32_t>(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}

// Bytes taken by a NUL-terminated text in the given ID3 encoding (the
// terminator included), or 0 when it does not end within len.
uint32_t id3_text_len(const uint8_t* p, uint32_t len, uint8_t encoding) {
    // Two-byte text ends with two zero bytes at an even offset. Stepping by two keeps a zero half
    // of one character from pairing with its neighbour: 41 00 00 00 is passed at 0, matches at 2
    // and takes 4 bytes.
    if (encoding == 1 || encoding == 2) {
        for (uint32_t i = 0; i + 1 < len; i += 2)
            if (p[i] == 0 && p[i + 1] == 0) return i + 2;
        return 0;
    }
    const void* nul = memchr(p, 0, len);
    return nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - p) + 1 : 0;
}

// The fields of a picture frame ahead of the picture: their length, and the
// picture type; false when they do not end within the frame.
bool id3_picture_head(const uint8_t* b, uint32_t len, uint32_t major, uint32_t* head, uint32_t* type) {
    if (len < 1) return false;
    const uint8_t encoding = b[0];
    uint32_t at = 1;
    if (major == 2) {
        at += 3;  // image format, "JPG" or "PNG"
    } else {
        // The MIME text is single-byte whatever the frame's encoding says; that encoding applies
        // to the description alone. With encoding 0, "image/png" and an empty description the head
        // is 1 + 10 + 1 + 1 = 13 bytes.
        uint32_t mime = id3_text_len(b + at, len - at, 0);
        if (mime == 0) return false;
        at += mime;
    }
    // The fixed three bytes of the v2.2 format are added without a length check, so this test is
    // what keeps the type byte inside the buffer.
    if (at >= len) return false;
    *type = b[at++];
    uint32_t desc = id3_text_len(b + at, len - at, encoding);
    if (desc == 0) return false;
    *head = at + desc;
    return true;
}

// Steps from frame to frame and returns at once on a front cover; otherwise the first usable
// picture of another type is the answer. The file must be at its start, as with_file leaves it.
int id3_walk(media_file& file, uint64_t size, album_art_ref* ref) {
    uint8_t h[10];
    if (!file.read(h, sizeof h) || memcmp(h, "ID3", 3) != 0) return ALBUM_ART_NONE;
    const uint32_t major = h[3];
    const uint8_t flags = h[5];
    // The four size bytes are syncsafe, so a set top bit means this is not a valid tag header.
    if (major < 2 || major > 4 || (h[6] | h[7] | h[8] | h[9]) & 0x80) return ALBUM_ART_NONE;
    // Unsynchronisation rewrites the picture bytes; v2.2 compression too.
    if (flags & 0x80 || (major == 2 && flags & 0x40)) return ALBUM_ART_NONE;
    // The stored size leaves out the 10-byte header. A tag that claims more than the file holds is
    // cut to the file's end.
    uint64_t end = 10 + uint64_t{syncsafe32(h + 6)};
    if (end > size) end = size;
    uint64_t pos = 10;
    // The v2.3 size field does not count its own four bytes, while the v2.4 one does and is
    // syncsafe. A stored 6 moves pos to 20 in v2.3 and to 16 in v2.4.
    if (major > 2 && flags & 0x40) {
        uint8_t ext[4];
        if (!file.read(ext, sizeof ext)) return ALBUM_ART_NONE;
        pos += major == 3 ? 4 + uint64_t{media_be32(ext)} : syncsafe32(ext);
    }
    // v2.2 has a three-byte name and a three-byte size; later versions have four of each and two
    // flag bytes.
    const uint32_t header_len = major == 2 ? 6 : 10;
    bool have_first = false;
    album_art_ref first{};
    while (pos + header_len <= end) {
        uint8_t fh[10];
        if (!file.seek(static_cast<int64_t>(pos), DLNA_SEEK_SET) || !file.read(fh, header_len)) break;
        if (fh[0] == 0) break;  // padding
        // The same size bytes mean different lengths by version: 00 00 02 00 is 512 in v2.3 but
        // 256 in v2.4.
        uint64_t data_len;
        if (major == 2)
            data_len = uint64_t{fh[3]} << 16 | uint64_t{fh[4]} << 8 | fh[5];
        else
            data_len = major == 4 ? syncsafe32(fh + 4) : media_be32(fh + 4);
        uint64_t data = pos + header_len;
        // With a bad length the next frame cannot be located, so the walk ends here; a picture
        // already kept in first is still returned.
        if (data_len == 0 || data + data_len > end) break;
        // Advanced before the tests below, so that each continue goes on to the next frame. From
        // here on pos is also the end of the current frame.
        pos = data + data_len;
        const bool picture = major == 2 ? memcmp(fh, "PIC", 3) == 0 : memcmp(fh, "APIC", 4) == 0;
        if (!picture) continue;
        if (major == 3) {
            if (fh[9] & 0xC0) continue;  // compressed or encrypted
            if (fh[9] & 0x20) ++data;    // group identifier
        } else if (major == 4) {
            if (fh[9] & 0x0E) continue;   // compressed, encrypted or unsynchronised
            if (fh[9] & 0x40) ++data;     // group identifier
            if (fh[9] & 0x01) data += 4;  // data length indicator
        }
        // The extra fields may use up the whole frame; without this test the unsigned pos - data
        // below would wrap round.
        if (data >= pos) continue;
        uint8_t head_buf[PICTURE_HEAD_MAX];
        const uint32_t want =
            pos - data < sizeof head_buf ? static_cast<uint32_t>(pos - data) : PICTURE_HEAD_MAX;
        if (!file.seek(static_cast<int64_t>(data), DLNA_SEEK_SET) || !file.read(head_buf, want)) break;
        uint32_t head = 0, type = 0;
        if (!id3_picture_head(head_buf, want, major, &head, &type)) continue;
        // The head lies within the bytes read, so the length cannot go below zero. A length of
        // zero is turned down by sniff.
        album_art_ref found{data + head, pos - data - head, 0};
        found.mime_code = sniff(file, found.offset, found.length);
        if (found.mime_code == 0) continue;
        if (type == ID3_PICTURE_FRONT) {
            *ref = found;
            return MEDIA_OK;
        }
        if (!have_first) {
            first = found;
            have_first = true;
        }
    }
    if (!have_first) return ALBUM_ART_NONE;
    *ref = first;
    return MEDIA_OK;
}

// One MP4 box within [start, end): its type, payload start and end.
struct mp4_box {
    // These are absolute file offsets; end is one past the last byte, which is where the next
    // sibling starts.
    uint64_t start;
    uint64_t payload;
    uint64_t end;
    char type[4];
};

// Reads one box header and checks that the box fits its parent. A stored size counts the header
// itself, and the value 1 means that a 64-bit size follows the type.
bool mp4_read_box(media_file& file, uint64_t at, uint64_t end, mp4_box* box) {
    uint8_t h[16];
    if (at + 8 > end || !file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET) || !file.read(h, 8)) return false;
    uint64_t size = media_be32(h);
    uint64_t payload = at + 8;
    if (size == 1) {
        if (at + 16 > end || !file.read(h + 8, 8)) return false;
        size = uint64_t{media_be32(h + 8)} << 32 | media_be32(h + 12);
        payload = at + 16;
    } else if (size == 0) {
        size = end - at;  // runs to the end of its parent
    }
    // A size below the header length would let a caller's loop stand still or step back. Comparing
    // with end - at, rather than adding to at, keeps a huge 64-bit size from overflowing.
    if (size < payload - at || size > end - at) return false;
    box->start = at;
    box->payload = payload;
    box->end = at + size;
    memcpy(box->type, h + 4, 4);
    return true;
}

// The first child of type within [start, end).
bool mp4_find(media_file& file, uint64_t start, uint64_t end, const char* type, mp4_box* out) {
    // Each accepted box is at least 8 bytes long, so the loop ends. An unreadable box ends the
    // search, since its siblings cannot be found without its size.
    for (uint64_t at = start; at < end;) {
        mp4_box box;
        if (!mp4_read_box(file, at, end, &box)) return false;
        if (memcmp(box.type, type, 4) == 0) {
            *out = box;
            return true;
        }
        at = box.end;
    }
    return false;
}

int mp4_walk(media_file& file, uint64_t size, album_art_ref* ref) {
    mp4_box moov, udta, meta, ilst, covr;
    if (!mp4_find(file, 0, size, "moov", &moov) || !mp4_find(file, moov.payload, moov.end, "udta", &udta) ||
        !mp4_find(file, udta.payload, udta.end, "meta", &meta))
        return ALBUM_ART_NONE;
    // meta is a full box (version and flags first) in MP4 files, a plain one
    // in some QuickTime writers: a handler box right at the start tells.
    uint64_t children = meta.payload;
    uint8_t probe[8];
    if (!file.seek(static_cast<int64_t>(meta.payload), DLNA_SEEK_SET) || !file.read(probe, sizeof probe))
        return ALBUM_ART_NONE;
    // In a plain box the first child starts at once, its size in bytes 0 to 3 and its type in 4 to
    // 7. In a full box the version and flags push that type to byte 8, so the children start 4
    // bytes later.
    if (memcmp(probe + 4, "hdlr", 4) != 0) children += 4;
    if (!mp4_find(file, children, meta.end, "ilst", &ilst) ||
        !mp4_find(file, ilst.payload, ilst.end, "covr", &covr))
        return ALBUM_ART_NONE;
    // One covr box may hold several data boxes. They carry no front cover mark, so the first with
    // a known signature is taken.
    for (uint64_t at = covr.payload; at < covr.end;) {
        mp4_box data;
        if (!mp4_read_box(file, at, covr.end, &data)) break;
        at = data.end;
        // data: a type indicator and a locale (4 bytes each), then the picture.
        if (memcmp(data.type, "data", 4) != 0 || data.end - data.payload <= 8) continue;
        album_art_ref found{data.payload + 8, data.end - data.payload - 8, 0};
        found.mime_code = sniff(file, found.offset, found.length);
        if (found.mime_code == 0) continue;
        *ref = found;
        return MEDIA_OK;
    }
    return ALBUM_ART_NONE;
}

constexpr uint32_t FLAC_BLOCK_PICTURE = 6;

// The front cover among the PICTURE blocks, else the first picture.
int flac_walk(media_file& file, uint64_t size, album_art_ref* ref) {
    // An ID3v2 tag may stand ahead of the FLAC mark, so reading starts where media_id3v2_end says.
    media_file_bytes src(file, media_id3v2_end(file, size), size);
    uint8_t mark[4];
    if (!src.read(mark, 4) || memcmp(mark, "fLaC", 4) != 0) return ALBUM_ART_NONE;
    bool have_first = false;
    album_art_ref first{};
    for (bool last = false; !last;) {
        uint8_t h[4];
        if (!src.read(h, 4)) break;
        // The top bit marks the last metadata block and the low seven bits give the type: 0x86 is
        // a picture block that is also the last.
        last = h[0] & 0x80;
        const uint32_t len = static_cast<uint32_t>(h[1]) << 16 | static_cast<uint32_t>(h[2]) << 8 | h[3];
        const uint64_t body = src.offset();
        if (len > src.end() - body) break;
        if ((h[0] & 0x7F) == FLAC_BLOCK_PICTURE) {
            uint8_t head[PICTURE_HEAD_MAX];
            // Only the fields ahead of the picture are needed here, so at most PICTURE_HEAD_MAX
            // bytes are read; the full block length is passed along with them.
            const uint32_t want = std::min<uint32_t>(len, sizeof head);
            uint32_t type = 0, data_len = 0;
            size_t data_at = 0;
            if (src.read(head, want) && flac_picture_fields(head, want, len, &type, &data_at, &data_len)) {
                album_art_ref found{body + data_at, data_len, 0};
                found.mime_code = sniff(file, found.offset, found.length);
                if (found.mime_code != 0 && type == ID3_PICTURE_FRONT) {
                    *ref = found;
                    return MEDIA_OK;
                }
                if (found.mime_code != 0 && !have_first) {
                    first = found;
                    have_first = true;
                }
            }
        }
        // An absolute position is used because the head read and sniff have moved the file by
        // varying amounts.
        if (!src.seek(body + len)) break;
    }
    if (!have_first) return ALBUM_ART_NONE;
    *ref = first;
    return MEDIA_OK;
}

// The signature of a picture held in bytes.
uint32_t sniff_bytes(const uint8_t* p, size_t len) {
    if (len >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return MIME_IMAGE_JPEG;
    if (len >= sizeof png_signature && memcmp(p, png_signature, sizeof png_signature) == 0)
        return MIME_IMAGE_PNG;
    return 0;
}

// The METADATA_BLOCK_PICTURE text of an Ogg Vorbis or Opus comment header,
// its first picture->room bytes read into picture->into.
bool ogg_picture_text(media_file& file, uint64_t size, vorbis_picture_text* picture) {
    // The steps build on each other in this order, and the first failure ends them. The length
    // test turns a readable comment header without a picture into false.
    media_file_bytes bytes(file, 0, size);
    ogg_packets src(bytes);
    return src.open() && src.next_packet() && ogg_comment_header(src) &&
           vorbis_comments_read(src, nullptr, picture) == MEDIA_OK && picture->length > 0;
}

// The picture's place and type from the start of its base64 text: the
// text's file range stands for the cover (album_art_read decodes it).
int ogg_walk(media_file& file, uint64_t size, album_art_ref* ref) {
    uint8_t text[PICTURE_HEAD_MAX];
    vorbis_picture_text picture;
    picture.into = text;
    picture.room = sizeof text;
    if (!ogg_picture_text(file, size, &picture)) return ALBUM_ART_NONE;
    uint8_t head[PICTURE_HEAD_MAX];
    // Four base64 characters make three bytes, so a text cut off by the buffer is rounded down to
    // whole groups: 4095 copied characters become 4092, which decode to 3069 bytes.
    const int64_t n = media_base64_decode(text, picture.copied & ~3u, head);
    uint32_t type = 0, data_len = 0;
    size_t data_at = 0;
    // Only the start has been decoded, so the size of the whole block is worked out from the full
    // text: 40000 characters stand for 30000 bytes.
    if (n <= 0 || !flac_picture_fields(head, static_cast<size_t>(n), uint64_t{picture.length} * 3 / 4, &type,
                                       &data_at, &data_len))
        return ALBUM_ART_NONE;
    const uint32_t mime = sniff_bytes(head + data_at, static_cast<size_t>(n) - data_at);
    if (mime == 0) return ALBUM_ART_NONE;
    *ref = album_art_ref{picture.start, picture.end - picture.start, mime};
    return MEDIA_OK;
}

// Gives each walk a freshly opened file and its size. A file that does not open is MEDIA_ERR_OPEN,
// which callers can tell apart from ALBUM_ART_NONE.
int with_file(const char* path, album_art_ref* ref, int (*walk)(media_file&, uint64_t, album_art_ref*)) {
    DLNA_REQUIRE(path && ref);
    const uint64_t size = file_size(path);
    media_file file(path);
    if (!file.is_open()) return MEDIA_ERR_OPEN;
    return walk(file, size, ref);
}

// Only a is folded, and only its ASCII letters, so b must already be lower case: "Cover.JPG"
// matches "cover.jpg", but not with the arguments swapped.
bool equals_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char ca = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        if (ca != *b) return false;
    }
    return *a == *b;
}

}  // namespace

int album_art_id3_get(const char* path, album_art_ref* ref) { return with_file(path, ref, id3_walk); }

int album_art_mp4_get(const char* path, album_art_ref* ref) { return with_file(path, ref, mp4_walk); }

int album_art_flac_get(const char* path, album_art_ref* ref) { return with_file(path, ref, flac_walk); }

int album_art_ogg_get(const char* path, album_art_ref* ref) { return with_file(path, ref, ogg_walk); }

// Takes the offset and length of an album_art_ref; buf must have room for length bytes. Use buf
// and size only after MEDIA_OK, as both may have been written before an Ogg text fails to decode.
int album_art_read(const char* path, uint64_t offset, uint64_t length, uint8_t* buf, uint64_t* size) {
    DLNA_REQUIRE(path && buf && size && length <= UINT32_MAX);
    media_file file(path);
    if (!file.is_open()) return MEDIA_ERR_OPEN;
    if (!file.seek(static_cast<int64_t>(offset), DLNA_SEEK_SET) ||
        !file.read(buf, static_cast<uint32_t>(length)))
        return MEDIA_ERR_READ;
    *size = length;
    uint8_t mark[4];
    // A known signature means the picture was stored as it is. Without one, only a file that
    // starts with an Ogg page is decoded; other bytes are returned unchanged.
    if (sniff_bytes(buf, length) != 0 || !file.seek(0, DLNA_SEEK_SET) || !file.read(mark, 4) ||
        memcmp(mark, "OggS", 4) != 0)
        return MEDIA_OK;
    // Base64 text in Ogg pages: read again through the packets, into the
    // same room (the text is no longer than its file range), and decoded
    // where it lies (the picture is shorter than its text).
    vorbis_picture_text picture;
    picture.into = buf;
    picture.room = static_cast<uint32_t>(length);
    // The text found now must start where the reference points and must have been copied whole; a
    // file changed since the walk can fail either test.
    if (!ogg_picture_text(file, file_size(path), &picture) || picture.start != offset ||
        picture.copied != picture.length)
        return ALBUM_ART_NONE;
    const int64_t n = media_base64_decode(buf, picture.length, buf);
    uint32_t type = 0, data_len = 0;
    size_t data_at = 0;
    // The whole block is in buf this time, so the bytes at hand and the block length are the same
    // number, unlike in ogg_walk.
    if (n <= 0 || !flac_picture_fields(buf, static_cast<size_t>(n), static_cast<uint64_t>(n), &type, &data_at,
                                       &data_len))
        return ALBUM_ART_NONE;
    // The picture slides down over the fields ahead of it; source and target can overlap, which
    // memcpy does not allow.
    memmove(buf, buf + data_at, data_len);
    *size = data_len;
    return MEDIA_OK;
}

int album_art_embedded_get(const char* path, uint32_t ctype, album_art_ref* ref) {
    // An unknown type and a format without an embedded_art function both end as ALBUM_ART_NONE.
    const media_format* f = media_format_of(ctype);
    return f && f->embedded_art ? f->embedded_art(path, ref) : ALBUM_ART_NONE;
}

namespace {

// A folder's cover files, in order of preference, lower case.
constexpr const char* COVER_NAMES[] = {"_album_art.jpg", "cover.jpg", "folder.jpg", "front.jpg"};

}  // namespace

// Expects a bare file name; with a folder in front nothing matches.
int album_art_is_cover_name(const char* name) {
    DLNA_REQUIRE(name);
    for (const char* cover : COVER_NAMES)
        if (equals_nocase(name, cover)) return 1;
    return 0;
}

// Returns a path the caller must free with xfree under MEM_MEDIA_INFO, or null when the folder
// cannot be opened or has no cover.
char* album_art_folder_find(const char* folder) {
    DLNA_REQUIRE(folder);
    dlna_dir dir = dlnaFileSystemOpenDirPeer(folder);
    if (!dir) return nullptr;
    size_t best = std::size(COVER_NAMES);
    char* found = nullptr;
    while (dlna_dirent entry = dlnaFileSystemReadDirPeer(dir)) {
        const char* name = dlnaFileSystemDirentNamePeer(entry);
        // Only names preferred to the current find are tried, so directory order does not matter.
        // If folder.jpg, cover.jpg and front.jpg come in that order, best goes from 4 to 2 to 1,
        // and front.jpg is no longer compared.
        for (size_t i = 0; name && i < best; ++i) {
            if (!equals_nocase(name, COVER_NAMES[i])) continue;
            const size_t folder_len = strlen(folder);
            const bool slash = folder_len > 0 && folder[folder_len - 1] == '/';
            // "/music" and "cover.jpg" give 6 + 1 + 9 = 16, and "/music/" gives 7 + 0 + 9 = 16;
            // the allocation adds one for the terminator.
            const size_t len = folder_len + (slash ? 0 : 1) + strlen(name);
            char* path = static_cast<char*>(
                xmalloc(MEM_MEDIA_INFO, static_cast<uint32_t>(len + 1), __LINE__, __FILE__));
            // This leaves the name loop only; the scan goes on with the next entry and keeps an
            // earlier find.
            if (!path) break;
            memcpy(path, folder, folder_len);
            if (!slash) path[folder_len] = '/';
            strcpy(path + len - strlen(name), name);
            dlna_file_stat st{};
            // A directory or other special file with a cover's name is passed over, and best stays
            // as it was, so a less preferred regular file can still win.
            if (dlnaFileSystemQueryPeer(path, &st) != 0 ||
                (st.mode & DLNA_FILE_TYPE_MASK) != DLNA_FILE_TYPE_REGULAR) {
                xfree(MEM_MEDIA_INFO, path);
                break;
            }
            // The earlier find is given up only now that its replacement has passed the file
            // check.
            xfree(MEM_MEDIA_INFO, found);
            found = path;
            best = i;
            break;
        }
        // Nothing ranks above the first name, so the rest of the folder need not be read.
        if (best == 0) break;
    }
    dlnaFileSystemCloseDirPeer(dir);
    return found;
}
