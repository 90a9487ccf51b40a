#include "dlna/media/info_avi.h"

#include <cstring>
#include <string>

#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// Chunks looked at in one list before the walk gives up on it.
constexpr int MAX_CHUNKS = 4096;
// INFO texts longer than this are not read.
constexpr uint32_t MAX_TEXT = 4096;

struct stream {
    char type[4] = {};  // "vids", "auds"
    uint32_t handler = 0, scale = 0, rate = 0, length = 0;
    bool formatted = false;
};

struct found : media_found_tags {
    uint32_t us_per_frame = 0, total_frames = 0, width = 0, height = 0;
    uint32_t video_codec = 0, format_tag = 0, channels = 0, sample_rate = 0, byte_rate = 0, bits = 0;
    uint32_t video_width = 0, video_height = 0;
    stream video, audio;
};

bool is(const uint8_t* id, const char* name) { return memcmp(id, name, 4) == 0; }

struct walker {
    media_file& file;
    uint64_t file_size;
    found& f;

    bool read_at(uint64_t at, void* buf, uint32_t n) {
        return file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET) && file.read(buf, n);
    }

    // The chunks of [start, end): f(id, payload start, payload size, list type or null).
    template <class F>
    void chunks(uint64_t start, uint64_t end, F&& each) {
        int count = 0;
        for (uint64_t at = start; at + 8 <= end && count < MAX_CHUNKS; ++count) {
            uint8_t h[12];
            if (!read_at(at, h, 8)) return;
            uint64_t size = media_le32(h + 4);
            uint64_t payload = at + 8;
            uint64_t stop = payload + size > end ? end : payload + size;
            const uint8_t* list = nullptr;
            if ((is(h, "LIST") || is(h, "RIFF")) && stop - payload >= 4 && read_at(payload, h + 8, 4))
                list = h + 8;
            each(h, payload, stop, list);
            // Chunks are padded to an even size.
            at = stop + ((stop - payload) & 1);
        }
    }

    void stream_list(uint64_t start, uint64_t end) {
        stream s;
        uint8_t format[20] = {};
        uint32_t format_size = 0;
        chunks(start, end, [&](const uint8_t* id, uint64_t at, uint64_t stop, const uint8_t*) {
            uint8_t h[36];
            if (is(id, "strh") && stop - at >= 36 && read_at(at, h, 36)) {
                memcpy(s.type, h, 4);
                s.handler = media_le32(h + 4);
                s.scale = media_le32(h + 20);
                s.rate = media_le32(h + 24);
                s.length = media_le32(h + 32);
            } else if (is(id, "strf")) {
                format_size = static_cast<uint32_t>(stop - at < sizeof format ? stop - at : sizeof format);
                s.formatted = format_size > 0 && read_at(at, format, format_size);
            }
        });
        if (is(reinterpret_cast<const uint8_t*>(s.type), "vids") && !f.video.type[0]) {
            f.video = s;
            // BITMAPINFOHEADER: size, width, height (negative for top-down),
            // planes, bits, and the codec's FOURCC.
            f.video_codec = s.handler;
            if (s.formatted && format_size >= 20) {
                f.video_width = media_le32(format + 4);
                int32_t height = static_cast<int32_t>(media_le32(format + 8));
                f.video_height =
                    height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
                f.video_codec = media_le32(format + 16);
            }
        } else if (is(reinterpret_cast<const uint8_t*>(s.type), "auds") && !f.audio.type[0]) {
            f.audio = s;
            // WAVEFORMATEX: format, channels, rate, bytes per second, block, bits.
            if (s.formatted && format_size >= 16) {
                f.format_tag = media_le16(format);
                f.channels = media_le16(format + 2);
                f.sample_rate = media_le32(format + 4);
                f.byte_rate = media_le32(format + 8);
                f.bits = media_le16(format + 14);
            }
        }
    }

    void info_list(uint64_t start, uint64_t end) {
        chunks(start, end, [&](const uint8_t* id, uint64_t at, uint64_t stop, const uint8_t*) {
            std::string* field = is(id, "INAM")   ? &f.title
                                 : is(id, "IART") ? &f.artist
                                 : is(id, "IGNR") ? &f.genre
                                 : is(id, "ICRD") ? &f.date
                                 : is(id, "ICMT") ? &f.comment
                                                  : nullptr;
            if (!field || !field->empty() || stop - at > MAX_TEXT) return;
            field->resize(static_cast<size_t>(stop - at));
            if (!field->empty() && !read_at(at, field->data(), static_cast<uint32_t>(field->size())))
                field->clear();
            field->resize(strnlen(field->c_str(), field->size()));
        });
    }

    void header_list(uint64_t start, uint64_t end) {
        chunks(start, end, [&](const uint8_t* id, uint64_t at, uint64_t stop, const uint8_t* list) {
            uint8_t h[40];
            if (is(id, "avih") && stop - at >= 40 && read_at(at, h, 40)) {
                f.us_per_frame = media_le32(h);
                f.total_frames = media_le32(h + 16);
                f.width = media_le32(h + 32);
                f.height = media_le32(h + 36);
            } else if (list && is(list, "strl")) {
                stream_list(at + 4, stop);
            } else if (list && is(list, "INFO")) {
                info_list(at + 4, stop);
            }
        });
    }
};

}  // namespace

namespace {

int avi_parse(media_info* info, media_file& file) {
    const uint64_t size = dlna_uint64_value(info->size);
    uint8_t riff[12];
    if (!file.read(riff, sizeof riff) || !is(riff, "RIFF") || !is(riff + 8, "AVI ")) {
        dlna_printf("[AVI] not a RIFF AVI file: %s\n", info->path);
        return MEDIA_ERR_NOT_RIFF;
    }
    found f;
    walker w{file, size, f};
    bool header = false;
    // The header list and the INFO list lie in the first RIFF chunk; files
    // over 1 GiB go on in "AVIX" chunks, which hold only movie data.
    uint64_t riff_end = 8 + static_cast<uint64_t>(media_le32(riff + 4));
    w.chunks(12, riff_end < size ? riff_end : size,
             [&](const uint8_t*, uint64_t at, uint64_t stop, const uint8_t* list) {
                 if (list && is(list, "hdrl")) {
                     header = true;
                     w.header_list(at + 4, stop);
                 } else if (list && is(list, "INFO")) {
                     w.info_list(at + 4, stop);
                 }
             });
    if (!header || (!f.video.type[0] && !f.audio.type[0])) {
        dlna_printf("[AVI] no stream header in %s\n", info->path);
        return MEDIA_ERR_STREAM_KIND;
    }

    const bool video = f.video.type[0] != 0;
    info->class_flags |= video ? MEDIA_CLASS_VIDEO : MEDIA_CLASS_AUDIO;
    info->video_width = f.video_width ? f.video_width : f.width;
    info->video_height = f.video_height ? f.video_height : f.height;
    info->video_code = f.video_codec;  // the stream's FOURCC, as stored
    info->format_tag = f.format_tag;
    info->channels = f.channels;
    info->sample_rate = f.sample_rate;
    info->byte_rate = f.byte_rate;
    info->bits_per_sample = f.bits;
    info->audio_bitrate = static_cast<uint64_t>(f.byte_rate) * 8;
    double seconds = 0;
    if (video && f.video.rate && f.video.scale)
        seconds = static_cast<double>(f.video.length) * f.video.scale / f.video.rate;
    if (seconds <= 0 && f.us_per_frame) seconds = static_cast<double>(f.total_frames) * f.us_per_frame / 1e6;
    if (seconds <= 0 && f.audio.rate && f.audio.scale)
        seconds = static_cast<double>(f.audio.length) * f.audio.scale / f.audio.rate;
    if (seconds > 0) {
        info->duration = seconds;
        info->bitrate = media_bit_rate(size, seconds);
    }
    media_duration_split(info);
    return media_info_set_tags(info, f);
}

}  // namespace

int avi_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    return media_file_parse(info, MEDIA_ERR_EMPTY, avi_parse);
}
