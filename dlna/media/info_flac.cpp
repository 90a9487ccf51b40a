#include "dlna/media/info_flac.h"

#include <cstring>

#include "dlna/media/media_file.h"
#include "dlna/media/vorbis_comment.h"
#include "peer/log_peer.h"

namespace {

constexpr uint32_t BLOCK_STREAMINFO = 0;
constexpr uint32_t BLOCK_VORBIS_COMMENT = 4;

int flac_parse(media_info* info, media_file& file) {
    const uint64_t size = dlna_uint64_value(info->size);
    const uint64_t start = media_id3v2_end(file, size);
    media_file_bytes src(file, start, size);
    uint8_t mark[4];
    if (!src.read(mark, 4) || memcmp(mark, "fLaC", 4) != 0) return MEDIA_ERR_SIGNATURE;
    bool have_info = false;
    for (bool last = false; !last;) {
        uint8_t h[4];
        if (!src.read(h, 4)) return MEDIA_ERR_READ;
        last = h[0] & 0x80;
        const uint32_t type = h[0] & 0x7F;
        const uint32_t len = static_cast<uint32_t>(h[1]) << 16 | static_cast<uint32_t>(h[2]) << 8 | h[3];
        const uint64_t body = src.offset();
        if (len > src.end() - body) return MEDIA_ERR_READ;
        if (type == BLOCK_STREAMINFO) {
            uint8_t b[FLAC_STREAMINFO_LEN];
            if (len < FLAC_STREAMINFO_LEN || !src.read(b, sizeof b) || !flac_streaminfo_read(b, info))
                return MEDIA_ERR_READ;
            have_info = true;
        } else if (type == BLOCK_VORBIS_COMMENT) {
            media_file_bytes block(file, body, body + len);
            int r = vorbis_comments_read(block, info, nullptr);
            if (r == MEDIA_ERR_NOMEM) return r;
            // A broken comment block costs its tags, not the stream.
            if (r != MEDIA_OK) dlna_printf("[FLAC] Comment block cut short in %s\n", info->path);
        }
        if (!src.seek(body + len)) return MEDIA_ERR_READ;
    }
    if (!have_info) return MEDIA_ERR_READ;
    const uint64_t audio = size - src.offset();
    if (info->duration > 0) info->audio_bitrate = media_bit_rate(audio, info->duration);
    media_duration_split(info);
    return MEDIA_OK;
}

constexpr media_pinfo_entry FLAC_ENTRY = {"audio/flac", nullptr};

}  // namespace

bool flac_streaminfo_read(const uint8_t* b, media_info* info) {
    info->sample_rate = static_cast<uint32_t>(b[10]) << 12 | static_cast<uint32_t>(b[11]) << 4 | b[12] >> 4;
    info->channels = ((b[12] >> 1) & 7) + 1u;
    info->bits_per_sample = ((b[12] & 1u) << 4 | b[13] >> 4) + 1u;
    const uint64_t samples = static_cast<uint64_t>(b[13] & 0x0F) << 32 | media_be32(b + 14);
    if (info->sample_rate == 0) return false;
    info->duration = static_cast<double>(samples) / info->sample_rate;
    return true;
}

int append_supported_pinfo_flac(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, &FLAC_ENTRY, 1);
}

int flac_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int r = media_file_parse(info, MEDIA_ERR_EMPTY, flac_parse);
    if (r != MEDIA_OK) return r;
    if (media_info_set_str(info, &info->pinfo, "http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_CI=0") !=
        MEDIA_OK)
        return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}
