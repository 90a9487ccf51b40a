// Read access to a media file for the format handlers: one open stream,
// closed when the owner goes, and the byte-order readers of their headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dlna/base/dlna_int64.h"
#include "dlna/media/info_media.h"
#include "peer/file_peer.h"
#include "peer/unique_file.h"

class media_file {
public:
    explicit media_file(const char* path) : f_(dlnaFileOpenPeer(path, DLNA_FILE_READ)) {}

    bool is_open() const { return static_cast<bool>(f_); }
    // True when exactly count bytes were read.
    bool read(void* buf, uint32_t count) { return dlnaFileReadPeer(f_.get(), buf, count) == count; }
    uint32_t read_some(void* buf, uint32_t count) { return dlnaFileReadPeer(f_.get(), buf, count); }
    bool seek(int64_t offset, int origin) { return dlnaFileSeekPeer(f_.get(), offset, origin) == 0; }

private:
    unique_file f_;
};

inline uint32_t media_be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
inline uint32_t media_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t media_le16(const uint8_t* p) { return static_cast<uint32_t>(p[1] << 8 | p[0]); }
inline uint32_t media_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

inline bool media_size_zero(const dlna_uint64& size) { return size.hi == 0 && size.lo == 0; }

// The end of an ID3v2 tag at the start of the file (footer included), or 0
// when there is none or it would run past size: some taggers put one in
// front of streams that have tags of their own.
inline uint64_t media_id3v2_end(media_file& file, uint64_t size) {
    uint8_t h[10];
    if (!file.seek(0, DLNA_SEEK_SET) || !file.read(h, sizeof h) || h[0] != 'I' || h[1] != 'D' || h[2] != '3')
        return 0;
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return 0;
    uint64_t end = 10 + (static_cast<uint64_t>(h[6]) << 21 | static_cast<uint64_t>(h[7]) << 14 |
                         static_cast<uint64_t>(h[8]) << 7 | h[9]);
    if (h[5] & 0x10) end += 10;
    return end < size ? end : 0;
}

// The common start of a header parse: the record's allocation kind, the
// empty-file result, MEDIA_ERR_OPEN when the file does not open, else what
// parse returns; the file is closed again before this returns.
inline int media_file_parse(media_info* info, int empty_result, int (*parse)(media_info*, media_file&)) {
    info->alloc_tag = MEM_MEDIA_INFO;
    if (media_size_zero(info->size)) return empty_result;
    media_file file(info->path);
    if (!file.is_open()) return MEDIA_ERR_OPEN;
    return parse(info, file);
}
