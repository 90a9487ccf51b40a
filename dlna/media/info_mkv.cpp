/*
 * Reads a Matroska or WebM file's metadata into a media_info record by walking its tree of EBML
 * elements. mkv_info_get hands mkv_parse to media_file_parse; mkv_parse checks the document type,
 * then steps through the segment's children, where read_track and read_tags collect what they meet
 * in a local found. The reader seeks to an absolute offset before it reads, so walks can nest
 * without saving a file position. The record is written after the walk has shown a video or audio
 * track, so a file that mkv_parse turns down leaves it as it was.
 */
#include "dlna/media/info_mkv.h"

#include <cstring>
#include <iterator>
#include <string>

#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// Element IDs include their length marker bit, the form that vint returns with keep_marker set.
// The leading bits therefore tell the stored length: 0xAE takes one byte, 0x4282 two, 0x2AD7B1
// three and 0x1A45DFA3 four.
constexpr uint32_t ID_EBML = 0x1A45DFA3;
constexpr uint32_t ID_DOCTYPE = 0x4282;
constexpr uint32_t ID_SEGMENT = 0x18538067;
constexpr uint32_t ID_INFO = 0x1549A966;
constexpr uint32_t ID_TIMECODE_SCALE = 0x2AD7B1;
constexpr uint32_t ID_DURATION = 0x4489;
constexpr uint32_t ID_TITLE = 0x7BA9;
constexpr uint32_t ID_TRACKS = 0x1654AE6B;
constexpr uint32_t ID_TRACK_ENTRY = 0xAE;
constexpr uint32_t ID_TRACK_TYPE = 0x83;
constexpr uint32_t ID_CODEC_ID = 0x86;
constexpr uint32_t ID_VIDEO = 0xE0;
constexpr uint32_t ID_PIXEL_WIDTH = 0xB0;
constexpr uint32_t ID_PIXEL_HEIGHT = 0xBA;
constexpr uint32_t ID_AUDIO = 0xE1;
constexpr uint32_t ID_SAMPLING_FREQUENCY = 0xB5;
constexpr uint32_t ID_CHANNELS = 0x9F;
constexpr uint32_t ID_TAGS = 0x1254C367;
constexpr uint32_t ID_TAG = 0x7373;
constexpr uint32_t ID_SIMPLE_TAG = 0x67C8;
constexpr uint32_t ID_TAG_NAME = 0x45A3;
constexpr uint32_t ID_TAG_STRING = 0x4487;
constexpr uint32_t ID_CLUSTER = 0x1F43B675;

// Cannot clash with a real size: an eight-byte size field carries 56 value bits.
constexpr uint64_t UNKNOWN_SIZE = ~0ull;
// Texts and codec data longer than this are not read (a title, a codec name,
// an AVC configuration are far shorter).
constexpr uint64_t MAX_VALUE = 4096;
// Top-level elements looked at before giving up on the segment.
constexpr int MAX_ELEMENTS = 4096;

struct element {
    uint32_t id = 0;
    uint64_t start = 0;  // of the payload
    uint64_t size = 0;   // UNKNOWN_SIZE when the element runs to its parent's end
};

// One track entry, filled by read_track. Type 0 means that no track was found, and video_code and
// audio_code then give 0.
struct track {
    uint32_t type = 0;  // 1 video, 2 audio
    std::string codec;
    uint32_t width = 0, height = 0, channels = 0;
    double rate = 0;
};

// Reads by absolute offset and keeps no position of its own. The file must outlive the reader,
// which holds a reference to it.
struct reader {
    media_file& file;
    uint64_t file_size;

    // An EBML variable-length number; the marker bit stays in an ID.
    bool vint(uint64_t at, bool keep_marker, uint64_t* value, uint32_t* length) {
        uint8_t first = 0;
        if (!file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET) || !file.read(&first, 1) || first == 0)
            return false;
        // The number of leading zero bits gives the length, and the test for a zero first byte
        // above makes this loop end. 0x42 is 0100 0010, so n becomes 2.
        uint32_t n = 1;
        while (!(first & (0x80 >> (n - 1)))) ++n;
        if (n > 8) return false;
        uint8_t rest[8];
        if (n > 1 && !file.read(rest, n - 1)) return false;
        // For the bytes 42 86, an ID keeps the marker and becomes 0x4286, while a size drops it
        // and becomes 0x0286, or 646.
        uint64_t v = keep_marker ? first : first & (0xFF >> n);
        // A size whose value bits are all ones means unknown: 0xFF alone, or 0x01 followed by
        // seven 0xFF bytes. The test has to cover the rest bytes too, because 0x7F with an
        // ordinary second byte is a plain two-byte size.
        bool all_ones = v == (0xFFu >> n);
        for (uint32_t i = 0; i + 1 < n; ++i) {
            v = v << 8 | rest[i];
            all_ones = all_ones && rest[i] == 0xFF;
        }
        *value = !keep_marker && all_ones ? UNKNOWN_SIZE : v;
        *length = n;
        return true;
    }
    // Reads an ID and the size behind it. IDs longer than four bytes are refused, which also lets
    // the value fit e->id. A payload that would start past the end of the file fails too, while
    // one that starts exactly there is accepted as empty.
    bool header(uint64_t at, element* e) {
        uint64_t id = 0, size = 0;
        uint32_t id_length = 0, size_length = 0;
        if (!vint(at, true, &id, &id_length) || id_length > 4) return false;
        if (!vint(at + id_length, false, &size, &size_length)) return false;
        e->id = static_cast<uint32_t>(id);
        e->start = at + id_length + size_length;
        e->size = size;
        return e->start <= file_size;
    }
    // The payload's end within the parent's end.
    uint64_t end_of(const element& e, uint64_t parent_end) const {
        // Expects e.start to be no greater than parent_end. Comparing the size with the room left,
        // instead of adding first, keeps a huge declared size from wrapping around; such an
        // element is cut at its parent's end, as in a truncated file.
        if (e.size == UNKNOWN_SIZE || e.size > parent_end - e.start) return parent_end;
        return e.start + e.size;
    }
    // Reads the whole payload as raw bytes, zero padding included; callers that compare or keep
    // text trim it themselves. A payload over MAX_VALUE leaves *out untouched, and an empty one
    // clears it and succeeds.
    bool bytes(const element& e, uint64_t end, std::string* out) {
        uint64_t n = end - e.start;
        if (n > MAX_VALUE) return false;
        out->resize(static_cast<size_t>(n));
        return n == 0 || (file.seek(static_cast<int64_t>(e.start), DLNA_SEEK_SET) &&
                          file.read(out->data(), static_cast<uint32_t>(n)));
    }
    // Big-endian unsigned value of zero to eight bytes: 02 80 gives 640. Unreadable and overlong
    // payloads give 0, which callers cannot tell from a stored 0.
    uint64_t uint(const element& e, uint64_t end) {
        std::string b;
        if (end - e.start > 8 || !bytes(e, end, &b)) return 0;
        uint64_t v = 0;
        for (unsigned char c : b) v = v << 8 | c;
        return v;
    }
    // EBML floats are big-endian and four or eight bytes long; other lengths give 0. The bits are
    // assembled as an integer and copied with memcpy, which avoids reading the buffer through a
    // pointer of another type.
    double real(const element& e, uint64_t end) {
        std::string b;
        if (!bytes(e, end, &b)) return 0;
        uint8_t* p = reinterpret_cast<uint8_t*>(b.data());
        if (b.size() == 4) {
            uint32_t bits = media_be32(p);
            float f;
            memcpy(&f, &bits, 4);
            return f;
        }
        if (b.size() == 8) {
            uint64_t bits = static_cast<uint64_t>(media_be32(p)) << 32 | media_be32(p + 4);
            double d;
            memcpy(&d, &bits, 8);
            return d;
        }
        return 0;
    }

    // Calls f for each child element of [start, end); false when the
    // children cannot be read.
    template <class F>
    bool children(uint64_t start, uint64_t end, F&& f) {
        // The count starts afresh in each call, so MAX_ELEMENTS bounds one level of the tree, not
        // the file as a whole.
        int count = 0;
        for (uint64_t at = start; at < end && count < MAX_ELEMENTS; ++count) {
            element e;
            if (!header(at, &e)) return false;
            uint64_t child_end = end_of(e, end);
            // A callback that returns false ends the walk early, and that still counts as success.
            if (!f(e, child_end)) return true;
            // Guards against a walk that makes no progress or goes backwards.
            if (child_end <= at) return false;
            at = child_end;
        }
        return true;
    }
};

// Collects the results of one parse. The defaults stand for missing elements: a scale of one
// million nanoseconds makes a time code one millisecond, and a duration of 0 means unknown.
struct found : media_found_tags {
    std::string doctype;
    uint64_t scale = 1000000;  // nanoseconds per time code
    double duration = 0;       // in time codes
    track video, audio;
};

void read_track(reader& r, uint64_t start, uint64_t end, found& f) {
    // The entry is gathered in a local first, because its type may be stored after the codec and
    // the picture or audio settings.
    track t;
    r.children(start, end, [&](const element& e, uint64_t e_end) {
        switch (e.id) {
            case ID_TRACK_TYPE:
                t.type = static_cast<uint32_t>(r.uint(e, e_end));
                break;
            case ID_CODEC_ID:
                r.bytes(e, e_end, &t.codec);
                // EBML strings may be padded with zero bytes; without the cut a padded codec name
                // would fail the comparisons in video_code and audio_code.
                t.codec.resize(strnlen(t.codec.c_str(), t.codec.size()));
                break;
            case ID_VIDEO:
                r.children(e.start, e_end, [&](const element& v, uint64_t v_end) {
                    if (v.id == ID_PIXEL_WIDTH) t.width = static_cast<uint32_t>(r.uint(v, v_end));
                    if (v.id == ID_PIXEL_HEIGHT) t.height = static_cast<uint32_t>(r.uint(v, v_end));
                    return true;
                });
                break;
            case ID_AUDIO:
                r.children(e.start, e_end, [&](const element& a, uint64_t a_end) {
                    if (a.id == ID_SAMPLING_FREQUENCY) t.rate = r.real(a, a_end);
                    if (a.id == ID_CHANNELS) t.channels = static_cast<uint32_t>(r.uint(a, a_end));
                    return true;
                });
                break;
            default:
                break;
        }
        return true;
    });
    // The first video and the first audio track win. Later ones, such as a second language, and
    // other track types are dropped.
    if (t.type == 1 && f.video.type == 0) f.video = t;
    if (t.type == 2 && f.audio.type == 0) f.audio = t;
}

// Tags: the first value of each name the record keeps.
void read_tags(reader& r, uint64_t start, uint64_t end, found& f) {
    r.children(start, end, [&](const element& tag, uint64_t tag_end) {
        if (tag.id != ID_TAG) return true;
        r.children(tag.start, tag_end, [&](const element& simple, uint64_t simple_end) {
            if (simple.id != ID_SIMPLE_TAG) return true;
            std::string name, value;
            // Name and value are both read before the lookup, so their order inside the simple tag
            // does not matter.
            r.children(simple.start, simple_end, [&](const element& e, uint64_t e_end) {
                if (e.id == ID_TAG_NAME) r.bytes(e, e_end, &name);
                if (e.id == ID_TAG_STRING) r.bytes(e, e_end, &value);
                return true;
            });
            value.resize(strnlen(value.c_str(), value.size()));
            std::string* field = name == "TITLE"                              ? &f.title
                                 : name == "ARTIST"                           ? &f.artist
                                 : name == "ALBUM"                            ? &f.album
                                 : name == "GENRE"                            ? &f.genre
                                 : name == "DATE_RELEASED" || name == "DATE"  ? &f.date
                                 : name == "COMMENT" || name == "DESCRIPTION" ? &f.comment
                                                                              : nullptr;
            // Names match exactly, in capitals. A field that already has text is kept, so a title
            // from the segment information or an earlier tag is not replaced.
            if (field && field->empty()) *field = value;
            return true;
        });
        return true;
    });
}

uint32_t video_code(const track& t) {
    if (t.type != 1) return 0;
    return t.codec == "V_MPEG4/ISO/AVC" ? MKV_VIDEO_H264 : MKV_VIDEO_OTHER;
}

uint32_t audio_code(const track& t) {
    if (t.type != 2) return 0;
    // Matched as a prefix, since AAC codec names may carry a profile suffix, as in
    // "A_AAC/MPEG4/LC".
    if (t.codec.rfind("A_AAC", 0) == 0) return MKV_AUDIO_AAC;
    if (t.codec == "A_AC3") return MKV_AUDIO_AC3;
    if (t.codec == "A_MPEG/L3") return MKV_AUDIO_MP3;
    return MKV_AUDIO_OTHER;
}

}  // namespace

namespace {

int mkv_parse(media_info* info, media_file& file) {
    reader r{file, dlna_uint64_value(info->size)};
    found f;

    element head;
    if (!r.header(0, &head) || head.id != ID_EBML) {
        dlna_printf("[MKV] no EBML header in %s\n", info->path);
        return MEDIA_ERR_SIGNATURE;
    }
    uint64_t head_end = r.end_of(head, r.file_size);
    r.children(head.start, head_end, [&](const element& e, uint64_t e_end) {
        if (e.id == ID_DOCTYPE) r.bytes(e, e_end, &f.doctype);
        return true;
    });
    f.doctype.resize(strnlen(f.doctype.c_str(), f.doctype.size()));
    if (f.doctype != "matroska" && f.doctype != "webm") {
        dlna_printf("[MKV] document type \"%s\" in %s\n", f.doctype.c_str(), info->path);
        return MEDIA_ERR_SIGNATURE;
    }
    element segment;
    // The segment must follow the EBML header directly, so its offset is the header's end.
    if (!r.header(head_end, &segment) || segment.id != ID_SEGMENT) {
        dlna_printf("[MKV] no segment in %s\n", info->path);
        return MEDIA_ERR_OPEN_CONTAINER;
    }
    bool tracks = false;
    // A segment of unknown size is walked to the end of the file. Information, tracks and tags can
    // come in whatever order, and also behind clusters whose size is known.
    r.children(segment.start, r.end_of(segment, r.file_size), [&](const element& e, uint64_t e_end) {
        switch (e.id) {
            case ID_INFO:
                r.children(e.start, e_end, [&](const element& i, uint64_t i_end) {
                    if (i.id == ID_TIMECODE_SCALE) f.scale = r.uint(i, i_end);
                    if (i.id == ID_DURATION) f.duration = r.real(i, i_end);
                    // Written without a test for existing text, so a title here also replaces one
                    // from tags that were stored earlier in the segment.
                    if (i.id == ID_TITLE) r.bytes(i, i_end, &f.title);
                    return true;
                });
                break;
            case ID_TRACKS:
                tracks = true;
                r.children(e.start, e_end, [&](const element& t, uint64_t t_end) {
                    if (t.id == ID_TRACK_ENTRY) read_track(r, t.start, t_end, f);
                    return true;
                });
                break;
            case ID_TAGS:
                read_tags(r, e.start, e_end, f);
                break;
            case ID_CLUSTER:
                // A cluster of unknown size is a live recording's: nothing
                // after it can be found without reading every block.
                return e.size != UNKNOWN_SIZE;
            default:
                break;
        }
        return true;
    });
    if (!tracks || (f.video.type == 0 && f.audio.type == 0)) {
        dlna_printf("[MKV] no video or audio track in %s\n", info->path);
        return MEDIA_ERR_STREAM_KIND;
    }

    const bool webm = f.doctype == "webm";
    const bool video = f.video.type != 0;
    // One video track makes the file a video, whatever audio it has; the audio class is for files
    // without one.
    info->class_flags |= video ? MEDIA_CLASS_VIDEO : MEDIA_CLASS_AUDIO;
    info->mime_code = webm ? (video ? MIME_VIDEO_WEBM : MIME_AUDIO_WEBM)
                           : (video ? MIME_VIDEO_MATROSKA : MIME_AUDIO_MATROSKA);
    // The document type decides, not the file's suffix: WebM content in a .mkv file is recorded as
    // WebM.
    info->ctype = webm ? CTYPE_WEBM : CTYPE_MKV;
    info->video_code = video_code(f.video);
    info->audio_code = audio_code(f.audio);
    info->video_width = f.video.width;
    info->video_height = f.video.height;
    // The bounds also turn away NaN and keep the cast within range, as converting a double that
    // does not fit is undefined.
    if (f.audio.rate > 0 && f.audio.rate < 1e6) info->sample_rate = static_cast<uint32_t>(f.audio.rate);
    info->channels = f.audio.channels;
    // 90000 time codes at a scale of 1000000 ns give 90 seconds; a file of 45,000,000 bytes then
    // averages 4,000,000 bits per second.
    double seconds = f.duration * static_cast<double>(f.scale) / 1e9;
    // A missing, zero, negative, NaN or absurdly long duration fails this test, and duration and
    // bitrate stay as they were.
    if (seconds > 0 && seconds < 1e9) {
        info->duration = seconds;
        info->bitrate = media_bit_rate(dlna_uint64_value(info->size), seconds);
    }
    media_duration_split(info);
    // The slice of found that holds the tags is stored last, and a failure there becomes the
    // result of the parse.
    return media_info_set_tags(info, f);
}

}  // namespace

int mkv_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    return media_file_parse(info, MEDIA_ERR_EMPTY, mkv_parse);
}

int append_supported_pinfo_mkv(media_class*, sbuf* buf) {
    static constexpr media_pinfo_entry entries[] = {{"video/x-matroska", nullptr},
                                                    {"audio/x-matroska", nullptr}};
    return media_append_pinfo_entries(buf, entries, std::size(entries));
}

int append_supported_pinfo_webm(media_class*, sbuf* buf) {
    static constexpr media_pinfo_entry entries[] = {{"video/webm", nullptr}, {"audio/webm", nullptr}};
    return media_append_pinfo_entries(buf, entries, std::size(entries));
}
