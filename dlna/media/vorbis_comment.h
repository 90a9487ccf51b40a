// Vorbis comments, the tags of FLAC and of Ogg Vorbis and Opus: a vendor
// text and a list of "NAME=value" texts, each with a little-endian 32-bit
// length. Read through a byte source, since in Ogg a comment packet runs
// across pages; a cover (METADATA_BLOCK_PICTURE) is noted, not read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dlna/media/info_media.h"

class media_file;

// Bytes read in order from some part of a media file.
class media_byte_source {
public:
    virtual ~media_byte_source() = default;
    // True when exactly count bytes were read.
    virtual bool read(uint8_t* buf, uint32_t count) = 0;
    virtual bool skip(uint64_t count) = 0;
    // The file offset of the next byte.
    virtual uint64_t offset() const = 0;
};

// A part of an open file, [offset, end), as a byte source.
class media_file_bytes : public media_byte_source {
public:
    media_file_bytes(media_file& file, uint64_t offset, uint64_t end)
        : file_(file), pos_(offset), end_(end) {}
    bool read(uint8_t* buf, uint32_t count) override;
    bool skip(uint64_t count) override;
    uint64_t offset() const override { return pos_; }
    uint64_t end() const { return end_; }
    // Moves to a file offset within the part.
    bool seek(uint64_t offset);

private:
    media_file& file_;
    uint64_t pos_;
    uint64_t end_;
    bool placed_ = false;  // the file stands at pos_
};

// Where the first METADATA_BLOCK_PICTURE value lies: its base64 text is
// length bytes of the source from the file offset start, ending before the
// file offset end (pages of a container may lie between). When into is set,
// the first room bytes of the text are read there (copied says how many).
struct vorbis_picture_text {
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t length = 0;  // 0 when there is none
    uint8_t* into = nullptr;
    uint32_t room = 0;
    uint32_t copied = 0;
};

// Reads a comment block from src into the record: TITLE, ARTIST, ALBUM,
// ALBUMARTIST (or "ALBUM ARTIST"), GENRE, DATE, TRACKNUMBER and COMPOSER, the
// names compared without regard to case, the first value of each kept.
// Either info or picture may be null. MEDIA_OK; MEDIA_ERR_READ when the block ends before
// its comments do; MEDIA_ERR_NOMEM.
int vorbis_comments_read(media_byte_source& src, media_info* info, vorbis_picture_text* picture);

// The picture of a FLAC PICTURE block body (also what a METADATA_BLOCK_PICTURE
// value decodes to), from the first head_len bytes of its body_len: its
// type, and where its data starts within the body and how long it is; false
// when the fields do not fit in the head or the data not in the body.
bool flac_picture_fields(const uint8_t* head, size_t head_len, uint64_t body_len, uint32_t* type,
                         size_t* data_at, uint32_t* data_len);

// Decodes base64 text (RFC 4648, padding optional, no other characters) into
// out, which holds at least len * 3 / 4 bytes; the bytes written, or -1 for
// text that is not base64.
int64_t media_base64_decode(const uint8_t* text, size_t len, uint8_t* out);
