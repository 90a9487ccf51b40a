#include "dlna/media/info_adts.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "dlna/media/info_mp3.h"
#include "dlna/media/media_file.h"
#include "peer/log_peer.h"

namespace {

constexpr uint32_t RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t HEADER = 7;
constexpr uint32_t SAMPLES_PER_BLOCK = 1024;
// Where the first frame is looked for, behind a tag.
constexpr uint32_t SYNC_WINDOW = 64 * 1024;
constexpr uint32_t CHUNK = 64 * 1024;

struct adts_header {
    uint32_t object_type;
    uint32_t rate;
    uint32_t channel_config;
    uint32_t length;  // of the frame, header included
    uint32_t blocks;  // raw data blocks, 1024 samples each
};

bool parse_header(const uint8_t* b, adts_header* h) {
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return false;  // sync word and layer 0
    const uint32_t rate_index = (b[2] >> 2) & 0x0F;
    if (rate_index >= std::size(RATES)) return false;
    h->object_type = (b[2] >> 6) + 1u;
    h->rate = RATES[rate_index];
    h->channel_config = (b[2] & 1u) << 2 | b[3] >> 6;
    h->length = (b[3] & 3u) << 11 | static_cast<uint32_t>(b[4]) << 3 | b[5] >> 5;
    h->blocks = (b[6] & 3u) + 1;
    return h->length >= HEADER;
}

// The same stream goes on: what a header must keep from the first.
bool same_stream(const adts_header& a, const adts_header& b) {
    return a.object_type == b.object_type && a.rate == b.rate && a.channel_config == b.channel_config;
}

// Sequential reads of the file in chunks, from a given offset.
struct chunk_reader {
    media_file& file;
    uint64_t size;
    std::vector<uint8_t> buf;
    uint64_t start = 0;  // file offset of buf[0]
    size_t len = 0;

    // At least n bytes from offset at are in buf; false past the end.
    bool have(uint64_t at, uint32_t n) {
        if (at >= start && at + n <= start + len) return true;
        if (at + n > size) return false;
        const uint64_t want = std::min<uint64_t>(CHUNK, size - at);
        buf.resize(static_cast<size_t>(want));
        if (!file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET) ||
            !file.read(buf.data(), static_cast<uint32_t>(want)))
            return false;
        start = at;
        len = static_cast<size_t>(want);
        return n <= len;
    }
    const uint8_t* at(uint64_t offset) const { return buf.data() + (offset - start); }
};

int adts_parse(media_info* info, media_file& file) {
    const uint64_t size = dlna_uint64_value(info->size);
    chunk_reader in{file, size, {}};
    const uint64_t tag_end = media_id3v2_end(file, size);
    // The first header that a second one of the same stream follows.
    adts_header first{};
    uint64_t pos = tag_end;
    for (;; ++pos) {
        if (pos >= tag_end + SYNC_WINDOW || !in.have(pos, HEADER)) return MEDIA_ERR_SIGNATURE;
        adts_header next{};
        if (!parse_header(in.at(pos), &first)) continue;
        if (in.have(pos + first.length, HEADER) && parse_header(in.at(pos + first.length), &next) &&
            same_stream(first, next))
            break;
    }
    const uint64_t data_start = pos;
    uint64_t blocks = 0;
    while (pos - data_start < ADTS_COUNT_BYTES && in.have(pos, HEADER)) {
        adts_header h{};
        if (!parse_header(in.at(pos), &h) || !same_stream(first, h) || h.length > size - pos) break;
        blocks += h.blocks;
        pos += h.length;
    }
    const uint64_t counted = pos - data_start;
    info->sample_rate = first.rate;
    info->aac_channels = first.channel_config;
    info->channels = first.channel_config == 7 ? 8 : first.channel_config;
    const double seconds = static_cast<double>(blocks) * SAMPLES_PER_BLOCK / first.rate;
    if (seconds > 0) {
        info->audio_bitrate = media_bit_rate(counted, seconds);
        // A walk stopped by the bound, not by the stream's end or damage:
        // the rest of the file (less a trailing ID3v1 tag) goes on at the
        // same rate.
        uint64_t end = size;
        uint8_t tag[3];
        if (size >= 128 && file.seek(-128, DLNA_SEEK_END) && file.read(tag, 3) && memcmp(tag, "TAG", 3) == 0)
            end -= 128;
        const bool bounded = counted >= ADTS_COUNT_BYTES && end > pos && info->audio_bitrate != 0;
        info->duration = bounded ? static_cast<double>(end - data_start) * 8 / info->audio_bitrate : seconds;
        media_duration_split(info);
    }
    info->profile_name = adts_profile(first.object_type, first.rate, info->channels, info->audio_bitrate);
    return MEDIA_OK;
}

// The DLNA type for ADTS with a profile; players know plain AAC by audio/aac.
constexpr media_pinfo_entry ENTRIES[] = {
    {"audio/vnd.dlna.adts", "AAC_ADTS_320"},
    {"audio/vnd.dlna.adts", "AAC_ADTS"},
    {"audio/vnd.dlna.adts", "AAC_MULT5_ADTS"},
    {"audio/aac", nullptr},
};

}  // namespace

int append_supported_pinfo_adts(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, ENTRIES, std::size(ENTRIES));
}

const char* adts_profile(uint32_t object_type, uint32_t sample_rate, uint32_t channels, uint64_t bitrate) {
    if (object_type != 2 || sample_rate < 8000 || sample_rate > 48000 || sample_rate == 7350) return nullptr;
    if (channels >= 1 && channels <= 2) {
        if (bitrate <= 320000) return "AAC_ADTS_320";
        return bitrate <= 576000 ? "AAC_ADTS" : nullptr;
    }
    if (channels >= 3 && channels <= 6 && bitrate <= 1440000) return "AAC_MULT5_ADTS";
    return nullptr;
}

int adts_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int r = media_file_parse(info, MEDIA_ERR_EMPTY, adts_parse);
    if (r != MEDIA_OK) return r;
    // Taggers give ADTS streams the tags of MP3 files; tags that do not read
    // cost the tags, not the stream.
    if (id3_tags_get(info, nullptr) != 0) dlna_printf("[ADTS] ID3 tag unreadable in %s\n", info->path);
    const media_pinfo_entry* entry = &ENTRIES[std::size(ENTRIES) - 1];
    for (const media_pinfo_entry& e : ENTRIES)
        if (e.profile && info->profile_name && strcmp(e.profile, info->profile_name) == 0) entry = &e;
    info->profile_name = entry->profile;  // the entry's own static text
    if (media_info_set_pinfo(info, *entry) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}
