#include "dlna/media/info_wave.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// Side file: at most this many lines, each at most this long, ended by ";".
constexpr int LPCM_CONFIG_LINES = 8;
constexpr size_t LPCM_CONFIG_LINE = 256;

constexpr uint32_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// What the items say, and so what the supported lists name: LPCM by rate
// (44100, else 48000) and channels (1, else 2), WAV without a profile.
constexpr media_pinfo_entry LPCM_ENTRIES[] = {
    {"audio/L16;rate=44100;channels=1", "LPCM"},
    {"audio/L16;rate=44100;channels=2", "LPCM"},
    {"audio/L16;rate=48000;channels=1", "LPCM"},
    {"audio/L16;rate=48000;channels=2", "LPCM"},
};
constexpr media_pinfo_entry WAV_ENTRIES[] = {{"audio/wav", nullptr}};

// Reads "<words>:<decimal>" that follows the words inside the line.
bool parse_config_value(std::string_view line, std::string_view words, uint32_t* out) {
    size_t at = line.find(words);
    char text[LPCM_CONFIG_LINE + 1];
    std::string_view rest = line.substr(at + words.size());
    memcpy(text, rest.data(), rest.size());
    text[rest.size()] = '\0';
    int value = 0;
    if (dlna_sscanf(text, ":%d", &value) != 1) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

int append_supported_pinfo_wave(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, WAV_ENTRIES, std::size(WAV_ENTRIES));
}

int append_supported_pinfo_lpcm(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, LPCM_ENTRIES, std::size(LPCM_ENTRIES));
}

int wave_chunk_header_parse(media_file& file, char id[4], uint32_t* size) {
    uint8_t header[8];
    if (!file.read(header, sizeof header)) return MEDIA_ERR_READ;
    memcpy(id, header, 4);
    *size = media_le32(header + 4);
    return 0;
}

int wave_parse_fmt(media_file& file, uint32_t size, media_info* info) {
    // The fields below fill 16 bytes; a shorter chunk would make us read the next one.
    if (size < 16) return MEDIA_ERR_CHUNK_SIZE;
    uint8_t fmt[16];
    if (!file.read(fmt, sizeof fmt)) return MEDIA_ERR_READ;
    info->format_tag = media_le16(fmt);
    info->channels = media_le16(fmt + 2);
    info->sample_rate = media_le32(fmt + 4);
    info->byte_rate = media_le32(fmt + 8);
    info->block_align = media_le16(fmt + 12);
    info->bits_per_sample = media_le16(fmt + 14);
    // WAVE_FORMAT_EXTENSIBLE (24-bit sound, more than two channels) names the
    // real format in the first two bytes of its sub-format GUID; the sample
    // size above is the container's, which is what the duration needs.
    if (info->format_tag == WAVE_FORMAT_EXTENSIBLE && size >= 40) {
        uint8_t ext[24];
        if (!file.read(ext, sizeof ext)) return MEDIA_ERR_READ;
        if (media_le16(ext) >= 22) info->format_tag = media_le16(ext + 8);
    }
    return MEDIA_OK;
}

int wave_parse(media_info* info, media_file& file) {
    char id[4];
    uint32_t remaining = 0;
    if (int r = wave_chunk_header_parse(file, id, &remaining); r != 0) return r;
    if (memcmp(id, "RIFF", 4) != 0) return MEDIA_ERR_NOT_RIFF;
    char form[4];
    if (!file.read(form, sizeof form)) return MEDIA_ERR_READ;
    if (memcmp(form, "WAVE", 4) != 0) return MEDIA_ERR_NOT_WAVE;
    remaining -= 4;
    int64_t offset = 12;
    while (remaining >= 8) {
        uint32_t size = 0;
        if (int r = wave_chunk_header_parse(file, id, &size); r != 0) return r;
        remaining -= 8;
        offset += 8;
        if (size > remaining) return MEDIA_ERR_CHUNK_SIZE;
        if (memcmp(id, "fmt ", 4) == 0) {
            if (int r = wave_parse_fmt(file, size, info); r != MEDIA_OK) return r;
        }
        remaining -= size;
        offset += size;
        // An odd-sized chunk is padded to an even length; a last chunk whose
        // pad byte the RIFF size leaves out is still whole.
        if ((size & 1) && remaining != 0) {
            --remaining;
            ++offset;
        }
        if (!file.seek(offset, DLNA_SEEK_SET)) return MEDIA_ERR_CHUNK_SEEK;
        if (remaining == 0) return MEDIA_OK;
    }
    return MEDIA_ERR_READ;
}

int wave_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int result = media_file_parse(info, MEDIA_ERR_EMPTY, wave_parse);
    if (result != MEDIA_OK) return result;
    result = media_get_duration(info);
    if (result != MEDIA_OK) return result;
    if (media_info_set_pinfo(info, WAV_ENTRIES[0]) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    info->class_flags |= MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}

int lpcm_read_config_file(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    const char* dot = strrchr(info->path, '.');
    if (!dot) return 1;
    size_t stem = static_cast<size_t>(dot - info->path);
    char* side = static_cast<char*>(xmalloc(MEM_MEDIA_INFO, stem + sizeof ".info", __LINE__, __FILE__));
    if (!side) return 1;
    memcpy(side, info->path, stem);
    memcpy(side + stem, ".info", sizeof ".info");
    char text[LPCM_CONFIG_LINES * (LPCM_CONFIG_LINE + 1)];
    uint32_t n = 0;
    // Only a regular file is opened: opening a pipe would wait for a writer
    // and stall the folder scan.
    dlna_file_stat st{};
    if (dlnaFileSystemStatPeer(side, &st) != 0 || (st.mode & DLNA_FILE_TYPE_MASK) != DLNA_FILE_TYPE_REGULAR) {
        xfree(MEM_MEDIA_INFO, side);
        return 2;
    }
    {
        media_file file(side);
        xfree(MEM_MEDIA_INFO, side);
        if (!file.is_open()) return 2;
        n = file.read_some(text, sizeof text);
    }
    std::string_view rest(text, n);
    bool rate_tried = false, channels_tried = false, rate_ok = false, channels_ok = false;
    bool bits_tried = false;
    for (int line_no = 0; line_no < LPCM_CONFIG_LINES && !(rate_tried && channels_tried && bits_tried);
         ++line_no) {
        size_t end = rest.find(';');
        if (end == std::string_view::npos) break;  // a line that the end of the file cuts off
        size_t take = end < LPCM_CONFIG_LINE ? end : LPCM_CONFIG_LINE;
        std::string_view line = rest.substr(0, take);
        rest.remove_prefix(take == end ? end + 1 : take);
        // The first line of each kind counts; the sample size is optional
        // and read only while the lines go on.
        if (line.find("Sampling Rate") != std::string_view::npos) {
            if (!rate_tried) rate_ok = parse_config_value(line, "Sampling Rate", &info->sample_rate);
            rate_tried = true;
        } else if (line.find("Channel") != std::string_view::npos) {
            if (!channels_tried) channels_ok = parse_config_value(line, "Channel", &info->channels);
            channels_tried = true;
        } else if (line.find("Bits Per Sample") != std::string_view::npos) {
            if (!bits_tried) parse_config_value(line, "Bits Per Sample", &info->bits_per_sample);
            bits_tried = true;
        }
    }
    return rate_ok && channels_ok ? 0 : 3;
}

int lpcm_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    info->alloc_tag = MEM_MEDIA_INFO;
    if (lpcm_read_config_file(info) != 0) {
        info->sample_rate = 44100;
        info->channels = 1;
        info->bits_per_sample = 0;
    }
    const media_pinfo_entry& entry =
        LPCM_ENTRIES[(info->sample_rate == 44100 ? 0 : 2) + (info->channels == 1 ? 0 : 1)];
    if (media_info_set_pinfo(info, entry) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    int result = media_get_duration(info);
    if (result != MEDIA_OK) {
        xfree(MEM_MEDIA_INFO, info->pinfo);
        info->pinfo = nullptr;
        return result;
    }
    info->class_flags |= MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}
