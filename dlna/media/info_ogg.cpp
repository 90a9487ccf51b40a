#include "dlna/media/info_ogg.h"

#include <cstring>
#include <vector>

#include "dlna/media/info_flac.h"
#include "dlna/media/media_file.h"
#include "peer/log_peer.h"

namespace {

constexpr uint32_t PAGE_HEADER = 27;
constexpr uint8_t PAGE_CONTINUED = 0x01;
constexpr uint64_t NO_GRANULE = ~uint64_t{0};
constexpr uint32_t OPUS_RATE = 48000;
// The tail looked at for the last page: a page is at most 65307 bytes, so
// the first size normally holds it; the second is for files whose end is
// not a page (cut, or followed by other data).
constexpr uint32_t TAIL_SIZES[] = {65536 + 65307, 1u << 20};

uint64_t le64(const uint8_t* p) { return media_le32(p) | static_cast<uint64_t>(media_le32(p + 4)) << 32; }

// CRC-32 of the Ogg pages: polynomial 0x04C11DB7, not reflected, no final xor.
constexpr auto CRC_TABLE = [] {
    struct table {
        uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? r << 1 ^ 0x04C11DB7u : r << 1;
        t.v[i] = r;
    }
    return t;
}();

uint32_t page_crc(const uint8_t* page, size_t len) {
    uint32_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = i >= 22 && i < 26 ? 0 : page[i];  // the CRC field counts as zeros
        crc = crc << 8 ^ CRC_TABLE.v[(crc >> 24 ^ b) & 0xFF];
    }
    return crc;
}

// The granule position of the last whole page of the stream in buf, whose
// checksum holds; NO_GRANULE when there is none.
uint64_t last_granule(const uint8_t* buf, size_t n, uint32_t serial) {
    for (size_t i = n >= PAGE_HEADER ? n - PAGE_HEADER + 1 : 0; i-- > 0;) {
        const uint8_t* p = buf + i;
        if (memcmp(p, "OggS", 4) != 0 || p[4] != 0 || media_le32(p + 14) != serial) continue;
        const uint32_t segments = p[26];
        if (n - i < PAGE_HEADER + segments) continue;
        size_t len = PAGE_HEADER + segments;
        for (uint32_t s = 0; s < segments; ++s) len += p[PAGE_HEADER + s];
        if (n - i < len || page_crc(p, len) != media_le32(p + 22)) continue;
        uint64_t granule = le64(p + 6);
        if (granule != NO_GRANULE) return granule;
    }
    return NO_GRANULE;
}

uint64_t stream_end_granule(media_file& file, uint64_t size, uint32_t serial) {
    for (uint32_t tail : TAIL_SIZES) {
        const uint64_t n = size < tail ? size : tail;
        std::vector<uint8_t> buf(static_cast<size_t>(n));
        if (!file.seek(static_cast<int64_t>(size - n), DLNA_SEEK_SET) ||
            !file.read(buf.data(), static_cast<uint32_t>(n)))
            return NO_GRANULE;
        uint64_t granule = last_granule(buf.data(), buf.size(), serial);
        if (granule != NO_GRANULE || n == size) return granule;
    }
    return NO_GRANULE;
}

int ogg_parse(media_info* info, media_file& file) {
    const uint64_t size = dlna_uint64_value(info->size);
    media_file_bytes bytes(file, 0, size);
    ogg_packets src(bytes);
    if (!src.open()) return MEDIA_ERR_SIGNATURE;
    uint8_t id[19];
    if (!src.read(id, 8)) return MEDIA_ERR_SIGNATURE;
    bool opus = memcmp(id, "OpusHead", 8) == 0;
    uint32_t pre_skip = 0;
    if (memcmp(id,
               "\x7F"
               "FLAC",
               5) == 0) {
        // After the mapping's version (2 bytes) and the header count's first
        // byte: its second, "fLaC", and the STREAMINFO block.
        uint8_t f[1 + 4 + 4 + FLAC_STREAMINFO_LEN];
        if (!src.read(f, sizeof f)) return MEDIA_ERR_READ;
        if (memcmp(f + 1, "fLaC", 4) != 0 || (f[5] & 0x7F) != 0 || !flac_streaminfo_read(f + 9, info))
            return MEDIA_ERR_READ;
        info->duration = 0;  // the granule position tells
    } else if (opus) {
        if (!src.read(id + 8, 11)) return MEDIA_ERR_READ;
        info->channels = id[9];
        pre_skip = media_le16(id + 10);
        info->sample_rate = OPUS_RATE;
    } else if (memcmp(id, "\x01vorbis", 7) == 0) {
        uint8_t v[22];
        if (!src.read(v, sizeof v)) return MEDIA_ERR_READ;
        // id[7] is the first byte of the version, which is 0.
        info->channels = v[3];
        info->sample_rate = media_le32(v + 4);
        info->bitrate = media_le32(v + 12);  // nominal, bits per second
    } else {
        return MEDIA_ERR_SIGNATURE;
    }
    if (info->channels == 0 || info->sample_rate == 0) return MEDIA_ERR_READ;
    if (!src.next_packet() || !ogg_comment_header(src)) return MEDIA_ERR_READ;
    int r = vorbis_comments_read(src, info, nullptr);
    if (r == MEDIA_ERR_NOMEM) return r;
    if (r != MEDIA_OK) dlna_printf("[OGG] Comment header cut short in %s\n", info->path);

    // The last page's granule position counts the samples to the end of
    // the stream; Opus counts at 48 kHz and from before its pre-skip.
    const uint64_t granule = stream_end_granule(file, size, src.serial());
    if (granule != NO_GRANULE) {
        const uint64_t samples = opus ? (granule > pre_skip ? granule - pre_skip : 0) : granule;
        info->duration = static_cast<double>(samples) / info->sample_rate;
        if (info->duration > 0) {
            info->audio_bitrate = media_bit_rate(size, info->duration);
            media_duration_split(info);
        }
    }
    return MEDIA_OK;
}

// Ogg Opus files are audio/ogg too (RFC 7845); audio/opus names the RTP payload.
constexpr media_pinfo_entry OGG_ENTRY = {"audio/ogg", nullptr};

}  // namespace

int append_supported_pinfo_ogg(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, &OGG_ENTRY, 1);
}

bool ogg_packets::page(bool first) {
    for (;;) {
        if (!first && !file_.seek(page_end_)) return false;
        uint8_t h[PAGE_HEADER];
        if (!file_.read(h, sizeof h) || memcmp(h, "OggS", 4) != 0 || h[4] != 0) return false;
        segments_ = h[26];
        if (!file_.read(lacing_, segments_)) return false;
        uint64_t payload = 0;
        for (uint32_t s = 0; s < segments_; ++s) payload += lacing_[s];
        page_end_ = file_.offset() + payload;
        if (page_end_ > file_.end()) return false;
        if (first) serial_ = media_le32(h + 14);
        first = false;
        if (media_le32(h + 14) != serial_) continue;
        continued_ = h[5] & PAGE_CONTINUED;
        segment_ = 0;
        left_ = segments_ ? lacing_[0] : 0;
        return true;
    }
}

bool ogg_packets::open() {
    if (!file_.seek(0) || !page(true) || segments_ == 0) return false;
    return !continued_;
}

bool ogg_packets::advance() {
    // The current segment is read to its end: a segment shorter than 255
    // bytes ends the packet.
    if (segment_ < segments_ && lacing_[segment_] < 255) return false;
    ++segment_;
    while (segment_ >= segments_) {
        if (!page(false)) return false;
        if (!continued_) return false;  // the packet was never finished
    }
    left_ = lacing_[segment_];
    return true;
}

bool ogg_packets::read(uint8_t* buf, uint32_t count) {
    while (count > 0) {
        if (left_ == 0 && !advance()) return false;
        uint32_t n = count < left_ ? count : left_;
        if (!file_.read(buf, n)) return false;
        buf += n;
        count -= n;
        left_ -= n;
    }
    return true;
}

bool ogg_packets::skip(uint64_t count) {
    while (count > 0) {
        if (left_ == 0 && !advance()) return false;
        uint32_t n = count < left_ ? static_cast<uint32_t>(count) : left_;
        if (!file_.skip(n)) return false;
        count -= n;
        left_ -= n;
    }
    return true;
}

bool ogg_packets::next_packet() {
    // To the end of the current packet, then into the segment after it.
    for (;;) {
        if (left_ > 0 && !file_.skip(left_)) return false;
        left_ = 0;
        if (!advance()) break;
    }
    ++segment_;
    while (segment_ >= segments_) {
        if (!page(false)) return false;
        // A page that goes on with a packet holds no start of one before
        // its first packet ends; the headers never do that.
        if (continued_) return false;
    }
    left_ = lacing_[segment_];
    return true;
}

bool ogg_comment_header(ogg_packets& src) {
    uint8_t magic[8];
    if (!src.read(magic, 4)) return false;
    // FLAC: a VORBIS_COMMENT metadata block follows the STREAMINFO packet.
    if ((magic[0] & 0x7F) == 4) return true;
    if (!src.read(magic + 4, 3)) return false;
    if (memcmp(magic, "\x03vorbis", 7) == 0) return true;
    return src.read(magic + 7, 1) && memcmp(magic, "OpusTags", 8) == 0;
}

int ogg_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int r = media_file_parse(info, MEDIA_ERR_EMPTY, ogg_parse);
    if (r != MEDIA_OK) return r;
    // Ogg Opus files are audio/ogg too (RFC 7845); audio/opus names the RTP payload.
    if (media_info_set_str(info, &info->pinfo, "http-get:*:audio/ogg:DLNA.ORG_OP=01;DLNA.ORG_CI=0") !=
        MEDIA_OK)
        return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}
