// Read access to a media file for the format handlers: one open stream,
// closed when the owner goes, and the byte-order readers of their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dlna/base/dlna_int64.h"
#include "dlna/media/info_media.h"
#include "peer/file_peer.h"
#include "peer/unique_file.h"

// While one lives on a thread, the file of its path is opened once: several
// handlers and the cover look-up read one file in turn, and each open is
// work for the file system. The first reader opens the stream, which stays
// open until the scope ends; each later reader that is not nested in
// another gets it back at its start. Scopes nest; the innermost serves.
class media_file_scope {
public:
    explicit media_file_scope(const char* path) : path_(path), outer_(current_) { current_ = this; }
    ~media_file_scope() { current_ = outer_; }
    media_file_scope(const media_file_scope&) = delete;
    media_file_scope& operator=(const media_file_scope&) = delete;

    // The scope that lends a stream of path now, or null.
    static media_file_scope* lender(const char* path) {
        media_file_scope* s = current_;
        if (!s || s->busy_ || !path || strcmp(path, s->path_) != 0) return nullptr;
        if (!s->file_) s->file_.reset(dlnaFileOpenPeer(path, DLNA_FILE_READ));
        return s->file_ ? s : nullptr;
    }
    dlna_file lend() {
        busy_ = true;
        return dlnaFileSeekPeer(file_.get(), 0, DLNA_SEEK_SET) == 0 ? file_.get() : nullptr;
    }
    void give_back() { busy_ = false; }

private:
    const char* path_;
    media_file_scope* outer_;
    unique_file file_;
    bool busy_ = false;
    static inline thread_local media_file_scope* current_ = nullptr;
};

class media_file {
public:
    explicit media_file(const char* path) : lender_(media_file_scope::lender(path)) {
        if (lender_)
            f_ = lender_->lend();
        else
            f_ = (own_ = unique_file(dlnaFileOpenPeer(path, DLNA_FILE_READ))).get();
    }
    ~media_file() {
        if (lender_) lender_->give_back();
    }
    media_file(const media_file&) = delete;
    media_file& operator=(const media_file&) = delete;

    bool is_open() const { return f_ != nullptr; }
    // True when exactly count bytes were read.
    bool read(void* buf, uint32_t count) { return dlnaFileReadPeer(f_, buf, count) == count; }
    uint32_t read_some(void* buf, uint32_t count) { return dlnaFileReadPeer(f_, buf, count); }
    bool seek(int64_t offset, int origin) { return dlnaFileSeekPeer(f_, offset, origin) == 0; }

private:
    media_file_scope* lender_;
    unique_file own_;
    dlna_file f_ = nullptr;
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

// Sets a tag field from text a container read, leaving it as it is when the
// text is empty; MEDIA_OK or MEDIA_ERR_NOMEM.
inline int media_info_set_found(media_info* info, char** field, const std::string& text) {
    return text.empty() ? MEDIA_OK : media_info_set_str(info, field, text.c_str());
}

// The tag texts a container's own metadata may hold, as a parser collects
// them; those it found are set on the record together.
struct media_found_tags {
    std::string title, artist, album, genre, date, comment;
};

inline int media_info_set_tags(media_info* info, const media_found_tags& t) {
    if (media_info_set_found(info, &info->title, t.title) != MEDIA_OK ||
        media_info_set_found(info, &info->artist, t.artist) != MEDIA_OK ||
        media_info_set_found(info, &info->album, t.album) != MEDIA_OK ||
        media_info_set_found(info, &info->genre, t.genre) != MEDIA_OK ||
        media_info_set_found(info, &info->tag_date, t.date) != MEDIA_OK ||
        media_info_set_found(info, &info->comment, t.comment) != MEDIA_OK)
        return MEDIA_ERR_NOMEM;
    return MEDIA_OK;
}
