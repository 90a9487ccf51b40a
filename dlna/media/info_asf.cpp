#include "dlna/media/info_asf.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "dlna/media/dlna_i18n.h"
#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// A GUID as it lies in the file: the first three fields little-endian, the
// last eight bytes in order.
struct asf_guid {
    uint8_t b[16];
    // Reads 16 bytes from other, so a null from cursor::bytes has to be ruled out before
    // comparing.
    bool operator==(const uint8_t* other) const { return memcmp(b, other, 16) == 0; }
};

// The first three fields are turned round and the last is not: 0x75B22630 becomes 30 26 B2 75,
// while d4 is shifted from its top byte down and keeps its written order.
constexpr asf_guid make_guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
    asf_guid g{};
    for (int i = 0; i < 4; ++i) g.b[i] = static_cast<uint8_t>(d1 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.b[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.b[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
    for (int i = 0; i < 8; ++i) g.b[8 + i] = static_cast<uint8_t>(d4 >> (56 - 8 * i));
    return g;
}

constexpr asf_guid HEADER = make_guid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6C);
constexpr asf_guid FILE_PROPERTIES = make_guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365);
constexpr asf_guid STREAM_PROPERTIES = make_guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365);
constexpr asf_guid HEADER_EXTENSION = make_guid(0x5FBF03B5, 0xA92E, 0x11CF, 0x8EE300C00C205365);
constexpr asf_guid CONTENT_DESCRIPTION = make_guid(0x75B22633, 0x668E, 0x11CF, 0xA6D900AA0062CE6C);
constexpr asf_guid EXTENDED_CONTENT_DESCRIPTION = make_guid(0xD2D0A440, 0xE307, 0x11D2, 0x97F000A0C95EA850);
constexpr asf_guid EXTENDED_STREAM_PROPERTIES = make_guid(0x14E6A5CB, 0xC672, 0x4332, 0x8399A96952065B5A);
constexpr asf_guid STREAM_BITRATE_PROPERTIES = make_guid(0x7BF875CE, 0x468D, 0x11D1, 0x8D82006097C9A2B2);
constexpr asf_guid AUDIO_MEDIA = make_guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442B);
constexpr asf_guid VIDEO_MEDIA = make_guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442B);
constexpr asf_guid JFIF_MEDIA = make_guid(0xB61BE100, 0x5B4E, 0x11CF, 0xA8FD00805F5C442B);
constexpr asf_guid DEGRADABLE_JPEG_MEDIA = make_guid(0x35907DE0, 0xE415, 0x11CF, 0xA91700805F5C442B);

constexpr uint32_t OBJECT_HEADER = 24;  // GUID and 64-bit size
constexpr uint32_t HEADER_SKIP = 6;     // object count and two reserved bytes
constexpr uint32_t HEADER_EXTENSION_SKIP = 22;
// The properties objects are read whole; none is anywhere near this size.
constexpr uint64_t MAX_PROPERTIES = 1u << 20;

// Bounded little-endian reads from one object's payload; a read past the end
// clears ok and gives 0.
struct cursor {
    const uint8_t* p;
    size_t left;
    // Once false it stays false, so a reader can make a run of reads and test it once at the end.
    bool ok = true;

    // n may be at most 8, the width of the result. The low byte comes first: 10 27 gives 0x2710,
    // which is 10000.
    uint64_t num(size_t n) {
        if (!take(n)) return 0;
        // take has already moved p on, so the bytes just taken lie behind it.
        const uint8_t* start = p - n;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(start[i]) << (8 * i);
        return v;
    }
    const uint8_t* bytes(size_t n) { return take(n) ? p - n : nullptr; }
    void skip(size_t n) { take(n); }
    // A part of the payload with its own limit: a read past it clears ok in the part, not in this
    // cursor. When n itself does not fit, both are marked as failed.
    cursor sub(size_t n) {
        const uint8_t* start = bytes(n);
        return start ? cursor{start, n} : cursor{p, 0, false};
    }

private:
    bool take(size_t n) {
        // Compares with what is left before moving p, so an oversized length from the file cannot
        // carry the pointer out of the payload.
        if (!ok || n > left) {
            ok = false;
            return false;
        }
        p += n;
        left -= n;
        return true;
    }
};

void note_stream(cursor c, media_info* info) {
    const uint8_t* type = c.bytes(16);
    // Passes the second GUID, the 64-bit time offset and two lengths, to reach the flags word.
    c.skip(16 + 8 + 4 + 4);
    // The low seven bits are the stream number: 0x8002 gives 2.
    uint32_t number = static_cast<uint32_t>(c.num(2)) & 0x7F;
    // Has to come before the comparisons, because type is null when the payload is too short.
    if (!c.ok) return;
    // With several audio streams the last one noted stays, and the second pass then reads the
    // format of that one.
    if (AUDIO_MEDIA == type) info->audio_stream = number;
    if (VIDEO_MEDIA == type) info->video_stream = number;
}

bool read_file_props(cursor c, media_info* info) {
    c.skip(16 + 8);
    info->asf_creation_date = c.num(8);
    c.skip(8);
    uint64_t play = c.num(8);
    c.skip(8);
    uint64_t preroll = c.num(8);  // milliseconds
    c.skip(4 + 4 + 4);
    info->bitrate = c.num(4);
    if (!c.ok) return false;
    // Kept as stored, in units of 100 ns and with the preroll still in it; duration below is the
    // corrected value.
    info->asf_play_duration = play;
    // The play duration counts the preroll, which nobody hears: without
    // taking it off, a 4 s song shows 7 s.
    double seconds = static_cast<double>(play) / 10000000.0 - static_cast<double>(preroll) / 1000.0;
    // A play duration of 70000000 and a preroll of 3000 give 7.0 - 3.0 = 4 s. A preroll longer
    // than the play duration gives 0, not a negative time.
    info->duration = seconds > 0 ? seconds : 0;
    return true;
}

bool read_stream_props(cursor c, media_info* info) {
    const uint8_t* type = c.bytes(16);
    c.skip(16 + 8);
    uint32_t type_len = static_cast<uint32_t>(c.num(4));
    c.skip(4);
    uint32_t number = static_cast<uint32_t>(c.num(2)) & 0x7F;
    c.skip(4);
    // The format fields are read through t, so they cannot run on into data behind type_len.
    cursor t = c.sub(type_len);
    if (!c.ok) return false;
    if (AUDIO_MEDIA == type) {
        // Covers a stream that the first pass did not meet, such as one inside the header
        // extension, which that pass steps over.
        if (info->audio_stream == 0) info->audio_stream = number;
        // A further audio stream is no error; it is passed over so that its format does not
        // replace the chosen one's.
        if (number != info->audio_stream) return true;
        info->format_tag = static_cast<uint32_t>(t.num(2));
        info->channels = static_cast<uint32_t>(t.num(2));
        info->sample_rate = static_cast<uint32_t>(t.num(4));
        info->byte_rate = static_cast<uint32_t>(t.num(4));
        // Bytes to bits, widened first so that a large rate does not overflow 32 bits: 16000 gives
        // 128000.
        info->audio_avg_bitrate = static_cast<uint64_t>(info->byte_rate) * 8;
        info->block_align = static_cast<uint32_t>(t.num(2));
        info->bits_per_sample = static_cast<uint32_t>(t.num(2));
        return t.ok;
    }
    if (VIDEO_MEDIA == type) {
        if (info->video_stream == 0) info->video_stream = number;
        if (number != info->video_stream) return true;
        info->video_width = static_cast<uint32_t>(t.num(4));
        info->video_height = static_cast<uint32_t>(t.num(4));
        return t.ok;
    }
    if (JFIF_MEDIA == type || DEGRADABLE_JPEG_MEDIA == type) {
        info->image_width = static_cast<uint32_t>(t.num(4));
        info->image_height = static_cast<uint32_t>(t.num(4));
        return t.ok;
    }
    return true;
}

bool read_extd_stream_props(cursor c, media_info* info) {
    c.skip(16);
    uint32_t data_bitrate = static_cast<uint32_t>(c.num(4));
    c.skip(28);
    uint32_t number = static_cast<uint32_t>(c.num(2));
    // Nothing in these 14 bytes is used, but skipping them proves that the 64-byte fixed part is
    // there in full.
    c.skip(14);
    if (!c.ok) return false;
    // A stream field of 0 means that no such stream was found, so number 0 must not match it. The
    // rate is held apart until asf_get_profile lets it replace the other figures, whatever order
    // the objects came in.
    if (number != 0 && number == info->audio_stream) info->audio_extd_props.data_bitrate = data_bitrate;
    if (number != 0 && number == info->video_stream) info->video_extd_props.data_bitrate = data_bitrate;
    return true;
}

bool read_bitrate_props(cursor c, media_info* info) {
    uint32_t count = static_cast<uint32_t>(c.num(2));
    // A record takes six bytes. The test of c.ok ends the loop early when count promises more than
    // the object holds.
    for (uint32_t i = 0; i < count && c.ok; ++i) {
        uint32_t number = static_cast<uint32_t>(c.num(2)) & 0x7F;
        uint32_t rate = static_cast<uint32_t>(c.num(4));
        if (!c.ok) break;
        if (number == info->audio_stream) info->audio_avg_bitrate = rate;
        if (number == info->video_stream) info->video_bitrate = rate;
    }
    return c.ok;
}

// UTF-16LE text of the given byte length (up to its first zero unit) as a
// new UTF-8 text; null when empty or not convertible.
char* quick_string(const uint8_t* text, uint32_t length) {
    // Testing n + 1 keeps both bytes of a unit inside the text, and an odd last byte is dropped.
    // 41 00 42 00 00 00 gives n = 4, the terminator left out.
    uint32_t n = 0;
    while (n + 1 < length && (text[n] != 0 || text[n + 1] != 0)) n += 2;
    if (n == 0) return nullptr;
    return dlna_i18n_utf8_dup(reinterpret_cast<const char*>(text), n, DLNA_CHARSET_UTF16LE);
}

bool read_content_description(cursor c, media_info* info) {
    uint32_t lengths[5];
    // The five lengths stand together before the first text, so they are read before any of the
    // texts.
    for (uint32_t& l : lengths) l = static_cast<uint32_t>(c.num(2));
    char** fields[5] = {&info->title, &info->author, &info->copyright, &info->description, &info->rating};
    for (int i = 0; i < 5; ++i) {
        const uint8_t* text = c.bytes(lengths[i]);
        if (!c.ok) return false;
        if (lengths[i] == 0) continue;
        char* s = quick_string(text, lengths[i]);
        // Text that does not convert leaves its field as it was. The cursor is already past it, so
        // the next texts are still found.
        if (!s) continue;
        // A repeated object replaces the earlier text. alloc_tag has to be the tag that
        // dlna_i18n_utf8_dup allocates with, which asf_info_get sees to.
        xfree(info->alloc_tag, *fields[i]);
        *fields[i] = s;
    }
    return true;
}

// The value types of extended content descriptors.
constexpr uint32_t ECD_UNICODE = 0;
constexpr uint32_t ECD_DWORD = 3;
constexpr uint32_t ECD_QWORD = 4;
constexpr uint32_t ECD_WORD = 5;

// A descriptor's number: the integer types, or a text's leading digits ("7/12").
uint64_t descriptor_number(uint32_t type, cursor v) {
    if (type == ECD_DWORD || type == ECD_WORD || type == ECD_QWORD) {
        uint64_t n = v.num(type == ECD_WORD ? 2 : type == ECD_DWORD ? 4 : 8);
        return v.ok ? n : 0;
    }
    if (type != ECD_UNICODE) return 0;
    uint64_t n = 0;
    for (int digits = 0; digits < 6 && v.left >= 2; ++digits) {
        uint64_t unit = v.num(2);
        if (unit < '0' || unit > '9') break;
        n = n * 10 + (unit - '0');
    }
    return n;
}

// The Windows Media attributes that the other formats' tags also hold; a
// text replaces what an earlier object gave.
bool read_extended_content_description(cursor c, media_info* info) {
    static constexpr struct {
        std::string_view name;
        char* media_info::*field;
    } TEXTS[] = {
        {"WM/AlbumTitle", &media_info::album},  {"WM/AlbumArtist", &media_info::album_artist},
        {"WM/Genre", &media_info::genre},       {"WM/Year", &media_info::tag_date},
        {"WM/Composer", &media_info::composer},
    };
    uint32_t count = static_cast<uint32_t>(c.num(2));
    // WM/Track counts from 0; WM/TrackNumber, from 1, wins when both are there.
    uint64_t track = 0, track_from_zero = 0;
    bool have_from_zero = false;
    for (uint32_t i = 0; i < count && c.ok; ++i) {
        uint32_t name_len = static_cast<uint32_t>(c.num(2));
        const uint8_t* name_bytes = c.bytes(name_len);
        uint32_t type = static_cast<uint32_t>(c.num(2));
        uint32_t value_len = static_cast<uint32_t>(c.num(2));
        cursor value = c.sub(value_len);
        if (!c.ok) return false;
        // The names are ASCII in UTF-16LE: compared unit by unit.
        char name[32];
        uint32_t n = 0;
        bool ascii = true;
        for (uint32_t k = 0; k + 1 < name_len && n < sizeof name; k += 2) {
            if (name_bytes[k] == 0 && name_bytes[k + 1] == 0) break;
            if (name_bytes[k + 1] != 0 || name_bytes[k] >= 0x80) ascii = false;
            name[n++] = static_cast<char>(name_bytes[k]);
        }
        if (!ascii || n == sizeof name) continue;
        std::string_view key(name, n);
        if (key == "WM/TrackNumber") {
            track = descriptor_number(type, value);
            continue;
        }
        if (key == "WM/Track") {
            track_from_zero = descriptor_number(type, value);
            have_from_zero = true;
            continue;
        }
        if (type != ECD_UNICODE) continue;
        for (const auto& t : TEXTS) {
            if (key != t.name) continue;
            if (char* text = value_len ? quick_string(value.p, value_len) : nullptr) {
                xfree(info->alloc_tag, info->*t.field);
                info->*t.field = text;
            }
        }
    }
    if (track == 0 && have_from_zero) track = track_from_zero + 1;
    if (track != 0 && track <= UINT32_MAX) info->track = static_cast<uint32_t>(track);
    return c.ok;
}

// One pass over the objects. The first only notes the stream numbers, so
// that the second knows which streams the properties it reads belong to.
int asf_walk(media_file& file, uint64_t file_size, bool second, media_info* info) {
    uint64_t pos = 0;
    uint8_t* payload = nullptr;
    int result = MEDIA_OK;
    while (pos < file_size) {
        uint8_t head[OBJECT_HEADER];
        if (!file.seek(static_cast<int64_t>(pos), DLNA_SEEK_SET) || !file.read(head, sizeof head)) {
            result = MEDIA_ERR_GENERAL;
            break;
        }
        uint64_t size = media_le32(head + 16) | static_cast<uint64_t>(media_le32(head + 20)) << 32;
        // Every ASF file starts with its header object.
        if (pos == 0 && !(HEADER == head)) {
            result = MEDIA_ERR_GENERAL;
            break;
        }
        // An object smaller than its own header would never move the walk on.
        if (size < OBJECT_HEADER) break;
        if (HEADER == head) {
            pos += OBJECT_HEADER + HEADER_SKIP;
            continue;
        }
        if (second && HEADER_EXTENSION == head) {
            pos += OBJECT_HEADER + HEADER_EXTENSION_SKIP;
            continue;
        }
        bool (*reader)(cursor, media_info*) = nullptr;
        if (!second) {
            if (STREAM_PROPERTIES == head)
                reader = [](cursor c, media_info* i) {
                    note_stream(c, i);
                    return true;
                };
        } else if (FILE_PROPERTIES == head) {
            reader = read_file_props;
        } else if (STREAM_PROPERTIES == head) {
            reader = read_stream_props;
        } else if (EXTENDED_STREAM_PROPERTIES == head) {
            reader = read_extd_stream_props;
        } else if (STREAM_BITRATE_PROPERTIES == head) {
            reader = read_bitrate_props;
        } else if (CONTENT_DESCRIPTION == head) {
            reader = read_content_description;
        } else if (EXTENDED_CONTENT_DESCRIPTION == head) {
            reader = read_extended_content_description;
        }
        if (reader) {
            // A properties object that cannot be read whole refuses the file:
            // what it would have told is unknown, not zero.
            uint64_t length = size - OBJECT_HEADER;
            if (length > MAX_PROPERTIES || length > file_size - pos - OBJECT_HEADER) {
                result = MEDIA_ERR_GENERAL;
                break;
            }
            xfree(MEM_MEDIA_INFO, payload);
            payload = static_cast<uint8_t*>(xmalloc(MEM_MEDIA_INFO, length + 1, __LINE__, __FILE__));
            if (!payload) {
                result = MEDIA_ERR_NOMEM;
                break;
            }
            if (!file.read(payload, static_cast<uint32_t>(length)) ||
                !reader(cursor{payload, static_cast<size_t>(length)}, info)) {
                result = MEDIA_ERR_GENERAL;
                break;
            }
        }
        if (size > file_size - pos) break;
        pos += size;
    }
    xfree(MEM_MEDIA_INFO, payload);
    return result;
}

int asf_parse(media_info* info, media_file& file) {
    uint64_t file_size = static_cast<uint64_t>(info->size.hi) << 32 | info->size.lo;
    // The order is fixed: the second pass relies on the stream numbers that the first leaves in
    // info.
    for (bool second : {false, true}) {
        int r = asf_walk(file, file_size, second, info);
        if (r != MEDIA_OK) return r;
    }
    return MEDIA_OK;
}

}  // namespace

uint32_t asf_get_profile(media_info* info) {
    DLNA_REQUIRE(info);
    // Changes info as well as reading it. The extended figures have to be in place before the
    // subtraction below uses the audio rate.
    if (info->audio_extd_props.data_bitrate != 0)
        info->audio_avg_bitrate = info->audio_extd_props.data_bitrate;
    if (info->video_extd_props.data_bitrate != 0) info->video_bitrate = info->video_extd_props.data_bitrate;
    uint32_t t = info->format_tag;
    // With a file maximum of 1000000 and audio at 128000, a missing video rate becomes 872000.
    if (info->video_stream != 0) {
        // What the audio leaves of the file's maximum; never below zero.
        if (info->video_bitrate == 0 && info->bitrate > info->audio_avg_bitrate)
            info->video_bitrate = info->bitrate - info->audio_avg_bitrate;
        uint32_t w = info->video_width;
        uint64_t b = info->video_bitrate;
        // The first class that fits both width and rate decides, even if the format tag then gives
        // 0: 320 wide at 300000 with tag 0x161 gives 0, and the larger classes are not tried. 1280
        // wide at 6000000 with tag 0x162 gives 13.
        if (w < 177 && b < 98305) return t == 0x160 ? 15 : 0;
        if (b < 393217 && w < 353) return t == 0x160 ? 16 : t == 0x55 ? 17 : 0;
        if (b < 10485761 && w < 721) return t == 0x160 ? 9 : t == 0x161 ? 10 : t == 0x162 ? 11 : 0;
        if (b < 20971521 && w < 1921) return t == 0x160 || t == 0x161 ? 12 : t == 0x162 ? 13 : 0;
        return 0;
    }
    // 192000 at 44100 Hz gives 5; 193000, or a sample rate of 96000 Hz, gives 6.
    if (t == 0x160 || t == 0x161)
        return info->audio_avg_bitrate >= 193000 || info->sample_rate > 48000 ? 6 : 5;
    return t == 0x162 ? 7 : 0;
}

const char* asf_profile_name(uint32_t profile) {
    switch (profile) {
        case 5:
            return "WMABASE";
        case 6:
            return "WMAFULL";
        case 7:
            return "WMAPRO";
        case 9:
            return "WMVMED_BASE";
        case 10:
            return "WMVMED_FULL";
        case 11:
            return "WMVMED_PRO";
        case 12:
            return "WMVHIGH_FULL";
        case 13:
            return "WMVHIGH_PRO";
        case 15:
            return "WMVSPLL_BASE";
        case 16:
            return "WMVSPML_BASE";
        case 17:
            return "WMVSPML_MP3";
        default:
            // Profile 0 ends up here, and asf_info_get then leaves DLNA.ORG_PN out of the
            // protocolInfo.
            return nullptr;
    }
}

int append_supported_pinfo_asf(media_class*, sbuf* buf) {
    // asf_profile_name spells its names separately, so a new profile needs an entry in both
    // places.
    static constexpr media_pinfo_entry entries[] = {
        {"audio/x-ms-wma", "WMABASE"},      {"audio/x-ms-wma", "WMAFULL"},
        {"audio/x-ms-wma", "WMAPRO"},       {"video/x-ms-wmv", "WMVMED_BASE"},
        {"video/x-ms-wmv", "WMVMED_FULL"},  {"video/x-ms-wmv", "WMVMED_PRO"},
        {"video/x-ms-wmv", "WMVHIGH_FULL"}, {"video/x-ms-wmv", "WMVHIGH_PRO"},
        {"video/x-ms-wmv", "WMVHM_BASE"},   {"video/x-ms-wmv", "WMVSPLL_BASE"},
        {"video/x-ms-wmv", "WMVSPML_BASE"}, {"video/x-ms-wmv", "WMVSPML_MP3"},
    };
    return media_append_pinfo_entries(buf, entries, std::size(entries));
}

int asf_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    info->alloc_tag = MEM_MEDIA_INFO;
    if (media_size_zero(info->size)) return MEDIA_ERR_EMPTY;
    {
        media_file file(info->path);
        if (!file.is_open()) return MEDIA_ERR_OPEN_CONTAINER;
        if (int r = asf_parse(info, file); r != MEDIA_OK) return r;
    }
    info->profile_index = asf_get_profile(info);
    info->profile_name = asf_profile_name(info->profile_index);
    bool video = info->video_stream != 0;
    info->mime_code = video ? MIME_VIDEO_WMV : MIME_AUDIO_WMA;
    char text[128];
    if (info->profile_name)
        dlna_snprintf(text, sizeof text, "http-get:*:%s:DLNA.ORG_PN=%s;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
                      dlna_getMimeString(info->mime_code), info->profile_name);
    else
        dlna_snprintf(text, sizeof text, "http-get:*:%s:DLNA.ORG_OP=01;DLNA.ORG_CI=0",
                      dlna_getMimeString(info->mime_code));
    if (media_info_set_str(info, &info->pinfo, text) != MEDIA_OK) return MEDIA_ERR_GENERAL;
    if (info->duration != 0) media_duration_split(info);
    // The author of the content description is the artist, as the other
    // formats' tags name it.
    if (info->author && !info->artist && media_info_set_str(info, &info->artist, info->author) != MEDIA_OK)
        return MEDIA_ERR_NOMEM;
    info->ctype = video ? CTYPE_WMV : CTYPE_WMA;
    info->class_flags |= video ? MEDIA_CLASS_VIDEO : MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}
