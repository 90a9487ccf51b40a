// Ogg Vorbis, Opus and FLAC: the identification header (channels, rate, the
// Opus pre-skip), the comment header, and the length from the granule
// position of the stream's last page, found in the file's tail. DLNA names
// no profile for either.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"
#include "dlna/media/vorbis_comment.h"

// The packets of the first logical stream of an Ogg file, read across its
// pages; pages of other streams are passed over.
class ogg_packets : public media_byte_source {
public:
    explicit ogg_packets(media_file_bytes& file) : file_(file) {}
    // Reads the first page; the first packet is then the current one.
    bool open();
    // Passes over the rest of the current packet to the start of the next.
    bool next_packet();
    bool read(uint8_t* buf, uint32_t count) override;
    bool skip(uint64_t count) override;
    uint64_t offset() const override { return file_.offset(); }
    uint32_t serial() const { return serial_; }

private:
    bool page(bool first);
    // Moves to the next segment of the packet, reading the next page if
    // need be; false at the packet's end.
    bool advance();

    media_file_bytes& file_;
    uint32_t serial_ = 0;
    uint8_t lacing_[255] = {};
    uint32_t segments_ = 0;
    uint32_t segment_ = 0;
    uint32_t left_ = 0;  // bytes of the current segment not yet read
    uint64_t page_end_ = 0;
    bool continued_ = false;  // the current page goes on with a packet of the one before
};

// The comment header of an Ogg Vorbis, Opus or FLAC file (the packet after
// the first): true with src standing at its comment block.
bool ogg_comment_header(ogg_packets& src);

// MEDIA_OK; MEDIA_ERR_EMPTY; MEDIA_ERR_OPEN; MEDIA_ERR_SIGNATURE when the
// first stream is neither Vorbis, Opus nor FLAC; MEDIA_ERR_READ when its headers
// are cut short or impossible; MEDIA_ERR_NOMEM.
int ogg_info_get(media_info* info);
// The supported entry: audio/ogg without a profile.
int append_supported_pinfo_ogg(media_class* cls, sbuf* buf);
