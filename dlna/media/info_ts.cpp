/*
 * Recognises an MPEG transport stream, reads its tables and the start of its streams, and derives
 * picture size, audio format, duration and a DLNA profile name. ts_parse feeds packets from the
 * file's start to packet(), which fills one scan in stages: the program table gives the map's PID,
 * the map picks one video and one audio stream, and gather collects their first bytes. read_video
 * and read_audio then turn those bytes into fields of media_info, and end_pts goes to the file's
 * tail for the last presentation time. ts_profile_get works from the fields that this leaves
 * behind, so ts_info_get has to run first.
 */
#include "dlna/media/info_ts.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dlna/media/info_mpeg2.h"
#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr uint32_t PACKET = 188;
// A 188-byte packet with 4 bytes in front of it; the loops step over them with unit - PACKET,
// which is 4 here and 0 for plain packets.
constexpr uint32_t STAMPED = 192;
// Packets read from the start for the tables and the streams' first bytes
// (about 3.7 MB; recordings repeat their tables every 0.1 s or so).
constexpr uint32_t HEAD_PACKETS = 20000;
// Bytes of each stream's start that the analysis keeps.
constexpr size_t VIDEO_BYTES = 64 * 1024;
constexpr size_t AUDIO_BYTES = 4 * 1024;
// Bytes from the end searched for the last presentation time.
constexpr uint64_t TAIL_BYTES = 2 * 1024 * 1024;
constexpr double PTS_WRAP = 8589934592.0 / 90000.0;  // 2^33 ticks of 90 kHz

// An audio stream whose kind its first frame tells.
constexpr uint32_t AUDIO_SNIFFED = 100;

// The stream chosen for one role. PIDs have 13 bits, so pid_of gives at most 0x1FFF and the
// initial 0x2000 matches no packet; code 0 means nothing has been chosen yet.
struct stream_pick {
    uint32_t pid = 0x2000;  // none
    uint32_t code = 0;
};

// What packet() has learned so far. The fields fill in order: pmt_pid, then the picks and mapped,
// then the elementary bytes. Stream packets that come before the map are passed over, since their
// PIDs mean nothing yet.
struct scan {
    uint32_t unit = PACKET;
    uint32_t pmt_pid = 0x2000;
    stream_pick video, audio;
    bool mapped = false;
    std::vector<uint8_t> video_es, audio_es;
    bool video_started = false, audio_started = false;
    double first_pts = -1;  // the earliest of the video's and the audio's first
};

// The packet's payload (after its adaptation field), or null.
const uint8_t* payload_of(const uint8_t* p, uint32_t* length) {
    // Bit 0 says that a payload is present, bit 1 that an adaptation field comes first. With both
    // set, p[4] is that field's length without its own byte: a length of 7 puts the payload at 4 +
    // 1 + 7 = 12 and leaves 176 bytes.
    uint32_t control = (p[3] >> 4) & 3;
    if (!(control & 1)) return nullptr;
    uint32_t at = 4;
    if (control == 3) at += 1 + p[4];
    if (at >= PACKET) return nullptr;
    *length = PACKET - at;
    return p + at;
}

uint32_t pid_of(const uint8_t* p) { return static_cast<uint32_t>(p[1] & 0x1F) << 8 | p[2]; }

// A section that starts in this packet's payload (pointer field first);
// tables longer than one packet are read as far as the packet holds them.
const uint8_t* section_of(const uint8_t* payload, uint32_t length, uint32_t* section_length) {
    // The pointer field counts the bytes of an earlier section still to pass. The tests come
    // before the subtraction below, so left cannot wrap; 8 is the length of the header that the
    // table readers step over.
    if (length < 1 || payload[0] + 1u >= length) return nullptr;
    const uint8_t* s = payload + 1 + payload[0];
    uint32_t left = length - 1 - payload[0];
    if (left < 8) return nullptr;
    // The 12-bit length counts what follows its own field, hence the 3 bytes added for the table
    // id and the length itself. The result is capped at what this packet holds, so callers can use
    // it as their bound.
    uint32_t declared = (static_cast<uint32_t>(s[1] & 0x0F) << 8 | s[2]) + 3;
    *section_length = std::min(declared, left);
    return s;
}

void read_pat(scan& sc, const uint8_t* payload, uint32_t length) {
    uint32_t n = 0;
    const uint8_t* s = section_of(payload, length, &n);
    if (!s || s[0] != 0x00) return;
    // Program entries run from byte 8 to the CRC.
    for (uint32_t at = 8; at + 4 + 4 <= n; at += 4) {
        // An entry is a 16-bit program number and a 13-bit PID; the first real program wins. The
        // loop's extra 4 bytes keep it off the CRC: a section of 16 bytes has one entry, at 8, and
        // stops at 12 because 12 + 8 > 16.
        uint32_t program = media_be16(s + at);
        if (program == 0) continue;  // the network information table
        sc.pmt_pid = static_cast<uint32_t>(s[at + 2] & 0x1F) << 8 | s[at + 3];
        return;
    }
}

// Stream types of the map, with the private streams whose descriptors name
// AC-3 or E-AC-3.
void pick_stream(scan& sc, uint32_t type, uint32_t pid, const uint8_t* desc, uint32_t desc_length) {
    uint32_t video = 0, audio = 0;
    switch (type) {
        case 0x01:
        case 0x02:
            video = TS_VIDEO_MPEG2;
            break;
        case 0x1B:
            video = TS_VIDEO_H264;
            break;
        case 0x24:
            video = TS_VIDEO_HEVC;
            break;
        case 0x10:
            video = TS_VIDEO_MPEG4;
            break;
        case 0x03:
        case 0x04:
            audio = TS_AUDIO_MPEG1;
            break;
        case 0x0F:
            audio = TS_AUDIO_AAC;
            break;
        case 0x11:
            audio = TS_AUDIO_LATM;
            break;
        case 0x81:
            audio = TS_AUDIO_AC3;
            break;
        case 0x87:
            audio = TS_AUDIO_EAC3;
            break;
        case 0x06: {
            // Private data: AC-3 and E-AC-3 by their descriptors; without
            // one of subtitles or teletext, what its bytes show (Blu-ray
            // style maps name AAC so).
            bool other = false;
            // Descriptors are a tag, a length and that many bytes. The test makes sure that both
            // leading bytes are there before they are read.
            for (uint32_t at = 0; at + 2 <= desc_length; at += 2 + desc[at + 1]) {
                if (desc[at] == 0x6A) audio = TS_AUDIO_AC3;
                if (desc[at] == 0x7A) audio = TS_AUDIO_EAC3;
                if (desc[at] == 0x56 || desc[at] == 0x59 || desc[at] == 0x45) other = true;
            }
            if (!audio && !other) audio = AUDIO_SNIFFED;
            break;
        }
        default:
            break;
    }
    // The first video stream of a known type is kept. The first audio stream is kept too, unless
    // it was only a guess (AUDIO_SNIFFED): then a later stream whose kind the map states takes its
    // place.
    if (video && sc.video.code == 0) sc.video = {pid, video};
    if (audio && (sc.audio.code == 0 || (sc.audio.code == AUDIO_SNIFFED && audio != AUDIO_SNIFFED)))
        sc.audio = {pid, audio};
}

void read_pmt(scan& sc, const uint8_t* payload, uint32_t length) {
    uint32_t n = 0;
    const uint8_t* s = section_of(payload, length, &n);
    if (!s || s[0] != 0x02 || n < 12 + 4) return;
    uint32_t info_length = static_cast<uint32_t>(s[10] & 0x0F) << 8 | s[11];
    uint32_t at = 12 + info_length;
    // A stream entry is 5 bytes and its descriptors, and the last 4 bytes of the section are the
    // CRC. This condition also keeps n - 4 - (at + 5) below from going negative, so a descriptor
    // length that overruns the section is cut to what is there.
    while (at + 5 + 4 <= n) {
        uint32_t type = s[at];
        uint32_t pid = static_cast<uint32_t>(s[at + 1] & 0x1F) << 8 | s[at + 2];
        uint32_t es_length = static_cast<uint32_t>(s[at + 3] & 0x0F) << 8 | s[at + 4];
        uint32_t desc_length = std::min(es_length, n - 4 - (at + 5));
        pick_stream(sc, type, pid, s + at + 5, desc_length);
        at += 5 + es_length;
    }
    // Set even when no stream was recognised: the map is then not read again, done() is true at
    // once, and ts_parse reports MEDIA_ERR_STREAM_KIND.
    sc.mapped = true;
}

// A 33-bit time stamp of a PES header field, in seconds.
double pes_time(const uint8_t* t) {
    // The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the masks and
    // the last shift drop. The bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000 ticks,
    // which is 1 second.
    uint64_t v = static_cast<uint64_t>(t[0] & 0x0E) << 29 | static_cast<uint64_t>(t[1]) << 22 |
                 static_cast<uint64_t>(t[2] & 0xFE) << 14 | static_cast<uint64_t>(t[3]) << 7 | t[4] >> 1;
    return static_cast<double>(v) / 90000.0;
}

// The PES packet that starts in a payload: its elementary data in *data and
// its presentation time (-1 when it has none).
bool pes_start(const uint8_t* p, uint32_t n, const uint8_t** data, uint32_t* length, double* pts) {
    // Nine fixed bytes, the last being the length of the optional fields, then those fields, then
    // the data. A header that does not end within this packet is refused, because its data would
    // start in a later one.
    if (n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
    uint32_t header = 9u + p[8];
    if (header > n) return false;
    *pts = (p[7] & 0x80) && n >= 14 ? pes_time(p + 9) : -1;
    *data = p + header;
    *length = n - header;
    return true;
}

// Appends one packet's share of a stream, up to limit bytes. Collecting begins at a packet that
// starts a PES packet, so es never opens in the middle of one. The time of that first PES packet
// alone may lower *pts, which video and audio share: the earlier of the two remains.
void gather(std::vector<uint8_t>& es, bool& started, size_t limit, const uint8_t* payload, uint32_t n,
            bool unit_start, double* pts) {
    if (es.size() >= limit) return;
    const uint8_t* data = payload;
    uint32_t length = n;
    if (unit_start) {
        double t = -1;
        if (!pes_start(payload, n, &data, &length, &t)) return;
        if (!started && t >= 0 && (*pts < 0 || t < *pts)) *pts = t;
        started = true;
    } else if (!started) {
        return;
    }
    length = static_cast<uint32_t>(std::min<size_t>(length, limit - es.size()));
    es.insert(es.end(), data, data + length);
}

void packet(scan& sc, const uint8_t* p) {
    if (p[0] != 0x47) return;
    uint32_t length = 0;
    const uint8_t* payload = payload_of(p, &length);
    if (!payload) return;
    uint32_t pid = pid_of(p);
    bool unit_start = p[1] & 0x40;
    // Tables are taken from packets that start a unit, since section_of expects the pointer field
    // there. Each table is read until it has given its result once, so later repeats or changes of
    // it have no effect.
    if (pid == 0 && unit_start && sc.pmt_pid == 0x2000) {
        read_pat(sc, payload, length);
    } else if (pid == sc.pmt_pid && unit_start && !sc.mapped) {
        read_pmt(sc, payload, length);
    } else if (sc.mapped && pid == sc.video.pid) {
        gather(sc.video_es, sc.video_started, VIDEO_BYTES, payload, length, unit_start, &sc.first_pts);
    } else if (sc.mapped && pid == sc.audio.pid) {
        gather(sc.audio_es, sc.audio_started, AUDIO_BYTES, payload, length, unit_start, &sc.first_pts);
    }
}

// True when the map is known and each chosen stream has its full share of bytes. A sparse stream
// may never get there; the packet limit in ts_parse then ends the reading.
bool done(const scan& sc) {
    return sc.mapped && (sc.video.code == 0 || sc.video_es.size() >= VIDEO_BYTES) &&
           (sc.audio.code == 0 || sc.audio_es.size() >= AUDIO_BYTES);
}

// Reads bits of a NAL unit's payload with its emulation prevention bytes removed.
struct bit_reader {
    std::vector<uint8_t> rbsp;
    size_t bit = 0;
    bool cut = false;

    // Past the end it sets cut and gives 0 instead of failing, so a parser can read a run of
    // fields and test cut once, before it uses the values.
    uint32_t u(uint32_t count) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (bit >= rbsp.size() * 8) {
                cut = true;
                return 0;
            }
            v = v << 1 | ((rbsp[bit / 8] >> (7 - bit % 8)) & 1);
            ++bit;
        }
        return v;
    }
    // Exp-Golomb code: z zeros, a one, then z more bits, worth 2^z - 1 plus those bits. The bits
    // 00101 give 3 + 1 = 4. More than 31 zeros count as cut, which keeps the shift within 32 bits.
    uint32_t ue() {
        uint32_t zeros = 0;
        while (!cut && u(1) == 0)
            if (++zeros > 31) cut = true;
        if (cut) return 0;
        return zeros == 0 ? 0 : ((1u << zeros) - 1) + u(zeros);
    }
    // Signed values alternate around zero: the codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
    int32_t se() {
        uint32_t k = ue();
        return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
};

// The list's values are not kept; it is walked to bring the reader to the field after it. Once
// next is 0 the remaining entries repeat the last value and have no bits in the stream, so reading
// on for them would eat into the following fields.
void skip_scaling_list(bit_reader& r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !r.cut; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The start of the first NAL unit of a type in an Annex B byte stream.
const uint8_t* find_nal(const uint8_t* p, size_t n, uint32_t type, uint32_t* length) {
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        if ((p[i + 3] & 0x1F) != type) continue;
        size_t end = i + 3;
        // The unit ends at the next 00 00 01 or 00 00 00, neither of which can occur inside a NAL
        // unit. Without such an end it runs to the end of the buffer, possibly cut short; the bit
        // reader notices that.
        while (end + 2 < n && !(p[end] == 0 && p[end + 1] == 0 && (p[end + 2] == 1 || p[end + 2] == 0)))
            ++end;
        if (end + 2 >= n) end = n;
        *length = static_cast<uint32_t>(end - (i + 3));
        return p + i + 3;
    }
    return nullptr;
}

// ADTS: object type, rate and channel configuration of the first frame.
bool read_adts(media_info* info, const std::vector<uint8_t>& es) {
    static constexpr uint32_t RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
    for (size_t i = 0; i + 7 <= es.size(); ++i) {
        const uint8_t* h = es.data() + i;
        // Twelve sync bits and a layer of 0; the mask leaves out the MPEG version and the CRC
        // flag. The bytes FF F1 50 80 (hex) give rate index 4 (44100 Hz), 2 channels and object
        // type 1 + 1 = 2, the type avc_base asks for.
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) continue;
        uint32_t rate = (h[2] >> 2) & 0x0F;
        if (rate >= std::size(RATES)) continue;
        info->sample_rate = RATES[rate];
        info->aac_channels = static_cast<uint32_t>(h[2] & 1) << 2 | h[3] >> 6;
        info->channels = info->aac_channels == 7 ? 8 : info->aac_channels;
        info->format_tag = (h[2] >> 6) + 1u;  // the MPEG-4 audio object type
        return true;
    }
    return false;
}

// AC-3 and E-AC-3 sync frames: rate, channels (lfe included), AC-3's bit rate.
bool read_ac3(media_info* info, const std::vector<uint8_t>& es) {
    static constexpr uint32_t RATES[] = {48000, 44100, 32000};
    static constexpr uint32_t CHANNELS[] = {2, 1, 2, 3, 3, 4, 4, 5};
    static constexpr uint32_t KBITS[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                         192, 224, 256, 320, 384, 448, 512, 576, 640};
    for (size_t i = 0; i + 8 <= es.size(); ++i) {
        const uint8_t* h = es.data() + i;
        if (h[0] != 0x0B || h[1] != 0x77) continue;
        uint32_t bsid = h[5] >> 3;
        // Up to 10 the frame has the AC-3 layout, from 11 to 16 that of E-AC-3, where rate,
        // channel mode and lfe flag share byte 4. The E-AC-3 branch leaves audio_bitrate as it
        // was.
        if (bsid <= 10) {
            uint32_t fscod = h[4] >> 6, frmsizecod = h[4] & 0x3F;
            if (fscod == 3 || frmsizecod / 2 >= std::size(KBITS)) continue;
            uint32_t acmod = h[6] >> 5;
            // lfeon follows the mixing levels that acmod calls for.
            uint32_t bits = 3;
            if ((acmod & 1) && acmod != 1) bits += 2;
            if (acmod & 4) bits += 2;
            if (acmod == 2) bits += 2;
            // Bits counts the channel mode and the mixing levels ahead of the flag. For mode 7
            // that is 3 + 2 + 2 = 7, so the flag is bit 8 of the word, and with lfe the count is 5
            // + 1 = 6 channels.
            uint32_t word = static_cast<uint32_t>(h[6]) << 8 | h[7];
            bool lfe = (word >> (15 - bits)) & 1;
            info->sample_rate = RATES[fscod];
            info->channels = CHANNELS[acmod] + lfe;
            info->audio_bitrate = KBITS[frmsizecod / 2] * 1000ull;
            return true;
        }
        if (bsid > 16) continue;
        uint32_t fscod = h[4] >> 6;
        if (fscod == 3) continue;
        uint32_t acmod = (h[4] >> 1) & 7;
        info->sample_rate = RATES[fscod];
        info->channels = CHANNELS[acmod] + (h[4] & 1);
        return true;
    }
    return false;
}

// MPEG audio frame header: layer, version, rate, channels, bit rate.
bool read_mpeg_audio(media_info* info, const std::vector<uint8_t>& es) {
    static constexpr uint32_t RATES[3] = {44100, 48000, 32000};
    static constexpr uint32_t KBITS[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    for (size_t i = 0; i + 4 <= es.size(); ++i) {
        const uint8_t* h = es.data() + i;
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) continue;
        uint32_t version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
        uint32_t rate = (h[2] >> 2) & 3, kbits = h[2] >> 4;
        // Reserved version, layer and rate values are passed over, as are bit rate index 0 (free
        // format) and 15, so the table lookups below stay in range. The bytes FF FB 90 00 (hex)
        // give version 1, layer 3, 44100 Hz, two channels and 128000 bits per second.
        if (version == 1 || layer == 0 || rate == 3 || kbits == 0 || kbits == 15) continue;
        uint32_t divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
        info->mpeg_version = version == 3 ? 1 : version == 2 ? 2 : 3;
        info->mpeg_layer = 4 - layer;
        info->sample_rate = RATES[rate] / divisor;
        info->channels = (h[3] >> 6) == 3 ? 1 : 2;
        info->audio_bitrate = KBITS[version == 3 ? 0 : 1][info->mpeg_layer - 1][kbits] * 1000ull;
        return true;
    }
    return false;
}

void read_audio(media_info* info, const scan& sc) {
    info->audio_code = sc.audio.code;
    // The map did not say what this stream is, so the readers try its bytes in turn. The one that
    // succeeds has also filled in the rate and channels; when neither does, the code becomes 0 and
    // no profile matches.
    if (sc.audio.code == AUDIO_SNIFFED) {
        info->audio_code = read_adts(info, sc.audio_es)  ? TS_AUDIO_AAC
                           : read_ac3(info, sc.audio_es) ? TS_AUDIO_AC3
                                                         : 0;
        return;
    }
    switch (sc.audio.code) {
        case TS_AUDIO_AAC:
            read_adts(info, sc.audio_es);
            break;
        case TS_AUDIO_AC3:
        case TS_AUDIO_EAC3:
            read_ac3(info, sc.audio_es);
            break;
        case TS_AUDIO_MPEG1:
            // The map's type covers all MPEG audio layers, and the frame header tells them apart.
            // The profiles depend on it: avc_base accepts TS_AUDIO_MP3 alone of the two codes,
            // mpeg2_base TS_AUDIO_MPEG1.
            if (read_mpeg_audio(info, sc.audio_es) && info->mpeg_layer == 3) info->audio_code = TS_AUDIO_MP3;
            break;
        default:
            break;
    }
}

void read_video(media_info* info, const scan& sc) {
    info->video_code = sc.video.code;
    const std::vector<uint8_t>& es = sc.video_es;
    if (sc.video.code == TS_VIDEO_MPEG2) {
        mpeg2_sequence_analyse(info, es.data(), static_cast<uint32_t>(es.size()));
    } else if (sc.video.code == TS_VIDEO_H264) {
        uint32_t length = 0;
        const uint8_t* nal = find_nal(es.data(), es.size(), 7, &length);
        h264_sps sps{};
        if (nal && h264_sps_parse(nal, length, &sps)) {
            info->video_width = sps.width;
            info->video_height = sps.height;
            // Packed for avc_base, which takes it apart again: constraint flags from bit 16,
            // profile from bit 8, level in the low byte. Profile 100 at level 40 without flags is
            // 0x006428.
            info->profile_index = sps.constraints << 16 | sps.profile_idc << 8 | sps.level_idc;
        }
    }
}

// When the streams end, by the presentation times in the file's last bytes:
// the last video frame's time and its length (the smallest step between
// the frames' times), or the last audio packet's time; -1 when none is there.
double end_pts(media_file& file, uint64_t size, const scan& sc) {
    uint64_t start = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
    // The file starts on a packet boundary, so a multiple of the packet size is one too. Reading
    // from anywhere else would miss the sync byte at every step.
    start -= start % sc.unit;
    if (!file.seek(static_cast<int64_t>(start), DLNA_SEEK_SET)) return -1;
    std::vector<double> video;
    double audio = -1;
    uint8_t p[STAMPED];
    while (file.read(p, sc.unit)) {
        const uint8_t* t = p + (sc.unit - PACKET);
        uint32_t length = 0;
        const uint8_t* payload = t[0] == 0x47 ? payload_of(t, &length) : nullptr;
        if (!payload || !(t[1] & 0x40)) continue;
        uint32_t pid = pid_of(t);
        if (pid != sc.video.pid && pid != sc.audio.pid) continue;
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        double pts = -1;
        if (!pes_start(payload, length, &data, &n, &pts) || pts < 0) continue;
        if (pid == sc.video.pid)
            video.push_back(pts);
        else
            audio = std::max(audio, pts);
    }
    double end = audio;
    if (!video.empty()) {
        // Frames are stored in decoding order, so their times can go back and forth. Stored as
        // 10.00, 10.12, 10.04, 10.08 they sort into steps of 0.04 and the video ends at 10.16.
        // With a single frame the step stays 0.
        std::sort(video.begin(), video.end());
        double step = 0;
        for (size_t i = 1; i < video.size(); ++i) {
            double d = video[i] - video[i - 1];
            if (d > 0 && (step == 0 || d < step)) step = d;
        }
        end = std::max(end, video.back() + step);
    }
    return end;
}

bool name_is(const char* name, const char* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (strcmp(name, list[i]) == 0) return true;
    return false;
}

// The profiles a transport stream may get: MPEG-2 video with the
// MPEG_TS_* names of NA and EU, H.264 with the AVC_TS_* ones; each for
// 192-byte packets (no suffix) and 188-byte ones ("_ISO").
struct ts_names {
    // Filled in the constructor and left alone afterwards. Adding names later could move the
    // strings and leave pointers from find() dangling.
    std::vector<std::string> names;
    ts_names() {
        for (const char* base : {"MPEG_TS_SD_NA", "MPEG_TS_HD_NA", "MPEG_TS_SD_EU"})
            for (const char* packets : {"", "_ISO"}) names.push_back(std::string(base) + packets);
        for (const char* video :
             {"AVC_TS_BL_CIF30", "AVC_TS_MP_SD", "AVC_TS_MP_HD", "AVC_TS_HP_SD", "AVC_TS_HP_HD"})
            for (const char* audio : {"_AAC_MULT5", "_MPEG1_L3", "_AC3"})
                for (const char* packets : {"", "_ISO"})
                    names.push_back(std::string(video) + audio + packets);
    }
    // Returns the list's own copy, not the argument: ts_profile_get passes a temporary string that
    // is gone when the call's statement ends.
    const char* find(const std::string& name) const {
        for (const std::string& n : names)
            if (n == name) return n.c_str();
        return nullptr;
    }
};

const ts_names& profile_names() {
    // Never destroyed: records keep pointers to the names.
    static const ts_names* names = new ts_names;
    return *names;
}

// The profile name without its packet suffix, or an empty string when nothing fits. Size, audio
// kind and sample rate must all match: 720x576 with TS_AUDIO_MPEG1 at 48000 Hz gives
// MPEG_TS_SD_EU, the same picture with AAC gives nothing.
std::string mpeg2_base(const media_info* info) {
    uint32_t w = info->video_width, h = info->video_height;
    static constexpr const char* SD_NA[] = {"720x480", "704x480", "640x480", "544x480", "480x480", "352x480"};
    static constexpr const char* SD_EU[] = {"720x576", "544x576", "480x576", "352x576", "352x288"};
    char size[24];
    dlna_snprintf(size, sizeof size, "%ux%u", w, h);
    // The HD sizes at the North American rates: 24, 30 and their 1000/1001.
    bool na_rate = info->frame_rate_code == 1 || info->frame_rate_code == 2 || info->frame_rate_code == 4 ||
                   info->frame_rate_code == 5;
    bool hd = (w == 1920 && h == 1080) || (w == 1440 && h == 1080) || (w == 1280 && h == 1080) ||
              (w == 1280 && h == 720);
    bool ac3 = info->audio_code == TS_AUDIO_AC3 && info->channels <= 6;
    if (ac3 && info->sample_rate == 48000 && name_is(size, SD_NA, std::size(SD_NA))) return "MPEG_TS_SD_NA";
    if (ac3 && info->sample_rate == 48000 && hd && na_rate) return "MPEG_TS_HD_NA";
    bool eu_audio = (ac3 || info->audio_code == TS_AUDIO_MPEG1) &&
                    (info->sample_rate == 32000 || info->sample_rate == 44100 || info->sample_rate == 48000);
    if (eu_audio && name_is(size, SD_EU, std::size(SD_EU))) return "MPEG_TS_SD_EU";
    return "";
}

std::string avc_base(const media_info* info) {
    uint32_t profile = info->profile_index >> 8 & 0xFF, level = info->profile_index & 0xFF;
    bool constrained = (info->profile_index >> 16) & 0x40;  // constraint_set1: decodable as Main
    uint32_t w = info->video_width, h = info->video_height;
    std::string audio;
    if (info->audio_code == TS_AUDIO_AAC && info->format_tag == 2 && info->channels <= 6)
        audio = "_AAC_MULT5";
    else if (info->audio_code == TS_AUDIO_MP3)
        audio = "_MPEG1_L3";
    else if (info->audio_code == TS_AUDIO_AC3 && info->channels <= 6)
        audio = "_AC3";
    if (audio.empty() || w == 0 || h == 0) return "";
    bool cif = w <= 352 && h <= 288;
    bool sd = w <= 720 && h <= 576;
    bool hd = w <= 1920 && h <= 1080;
    // Limits run from the narrowest to the widest, so the first match is the tightest name. A
    // constrained profile 66 stream of 320x240 gets BL_CIF30 at level 20, but at level 30 it falls
    // through to MP_SD.
    if (profile == 66 && constrained && cif && level <= 20) return "AVC_TS_BL_CIF30" + audio;
    bool main = profile == 77 || (profile == 66 && constrained);
    if (main && sd && level <= 30) return "AVC_TS_MP_SD" + audio;
    if (main && hd && level <= 40) return "AVC_TS_MP_HD" + audio;
    if (profile == 100 && sd && level <= 30) return "AVC_TS_HP_SD" + audio;
    if (profile == 100 && hd && level <= 40) return "AVC_TS_HP_HD" + audio;
    return "";
}

}  // namespace

// Walks the sequence parameter set field by field, because each field's place depends on those
// before it; values that are not needed must still be read. The first three fields of *sps are
// written before the checks, so its contents count only when the result is true.
bool h264_sps_parse(const uint8_t* nal, uint32_t length, h264_sps* sps) {
    DLNA_REQUIRE(sps);
    if (!nal || length < 4 || (nal[0] & 0x1F) != 7) return false;
    bit_reader r;
    r.rbsp.reserve(length);
    for (uint32_t i = 1; i < length; ++i) {
        // An encoder puts a 03 after two zero bytes so that the data cannot look like a start
        // code. Here 00 00 03 01 becomes 00 00 01; left in, the 03 would shift all later fields by
        // 8 bits.
        if (i + 2 < length && nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
            r.rbsp.push_back(0);
            r.rbsp.push_back(0);
            i += 2;
            continue;
        }
        r.rbsp.push_back(nal[i]);
    }
    sps->profile_idc = r.u(8);
    sps->constraints = r.u(8);
    sps->level_idc = r.u(8);
    r.ue();  // seq_parameter_set_id
    // Profiles outside the list below carry no chroma field and are 4:2:0, which is value 1.
    uint32_t chroma = 1;
    static constexpr uint32_t HIGH[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(HIGH), std::end(HIGH), sps->profile_idc) != std::end(HIGH)) {
        chroma = r.ue();
        if (chroma == 3) r.u(1);
        r.ue();
        r.ue();
        r.u(1);
        // Eight scaling lists, or twelve for 4:4:4, each behind its own presence flag: the first
        // six have 16 entries, the others 64.
        if (r.u(1))
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.cut; ++i)
                if (r.u(1)) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
    r.ue();  // log2_max_frame_num_minus4
    uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.u(1);
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !r.cut; ++i) r.se();
    }
    r.ue();  // max_num_ref_frames
    r.u(1);
    uint32_t mbs_w = r.ue() + 1, map_h = r.ue() + 1;
    uint32_t frame_mbs_only = r.u(1);
    if (!frame_mbs_only) r.u(1);
    r.u(1);
    uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    if (r.u(1)) crop_l = r.ue(), crop_r = r.ue(), crop_t = r.ue(), crop_b = r.ue();
    // Tested before any arithmetic on the sizes, since a cut set has given zeros for its missing
    // fields. The limit of 1024 macroblocks allows 16384 pixels of width.
    if (r.cut || mbs_w > 1024 || map_h > 1024) return false;
    uint32_t unit_x = chroma == 0 || chroma == 3 ? 1 : 2;
    // Cropping is counted in chroma samples, and in field pairs when frame_mbs_only is 0. A
    // 1080-line frame has 68 rows, 1088 lines, and crops 4 units of 2; coded as fields it has 34
    // rows, doubled to 1088, and crops 2 units of 4.
    uint32_t unit_y = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
    uint64_t w = mbs_w * 16ull, h = map_h * 16ull * (2 - frame_mbs_only);
    uint64_t cut_w = (static_cast<uint64_t>(crop_l) + crop_r) * unit_x;
    uint64_t cut_h = (static_cast<uint64_t>(crop_t) + crop_b) * unit_y;
    if (cut_w >= w || cut_h >= h) return false;
    sps->width = static_cast<uint32_t>(w - cut_w);
    sps->height = static_cast<uint32_t>(h - cut_h);
    return true;
}

namespace {

int ts_parse(media_info* info, media_file& file) {
    const uint64_t size = dlna_uint64_value(info->size);

    // Room for two sync bytes at either spacing: at 0 and 188, or at 4 and 196. Asking for two
    // keeps a file that merely begins with 0x47 from passing as a transport stream.
    uint8_t first[STAMPED + PACKET + 4];
    uint32_t got = file.read_some(first, sizeof first);
    scan sc;
    if (got >= PACKET + 1 && first[0] == 0x47 && first[PACKET] == 0x47) {
        sc.unit = PACKET;
    } else if (got >= STAMPED + 5 && first[4] == 0x47 && first[STAMPED + 4] == 0x47) {
        sc.unit = STAMPED;
    } else {
        dlna_printf("[TS] no transport stream packets in %s\n", info->path);
        return MEDIA_ERR_SIGNATURE;
    }
    info->stream_kind = sc.unit == PACKET ? MPEG2_KIND_TS : MPEG2_KIND_TTS;
    if (!file.seek(0, DLNA_SEEK_SET)) return MEDIA_ERR_READ;
    uint8_t p[STAMPED];
    // Ends at the packet limit, when done() has enough, or at the end of the file, where a partial
    // packet is dropped. A short file is no error here; what was gathered is judged below.
    for (uint32_t i = 0; i < HEAD_PACKETS && !done(sc) && file.read(p, sc.unit); ++i)
        packet(sc, p + (sc.unit - PACKET));
    if (!sc.mapped || (sc.video.code == 0 && sc.audio.code == 0)) {
        dlna_printf("[TS] no program map with a known stream in %s\n", info->path);
        return MEDIA_ERR_STREAM_KIND;
    }
    read_video(info, sc);
    read_audio(info, sc);

    // The streams' presentation times span their frames but the last; the
    // clock references stop earlier still, before the frames they carry.
    if (sc.first_pts >= 0) {
        double last = end_pts(file, size, sc);
        // The 33-bit clock starts over after about 95443.7 seconds. With a first time of 95440 and
        // a last of 10 the end becomes 95453.7 and the duration 13.7. A last time of -1 means none
        // was found and must not be shifted.
        if (last >= 0 && last < sc.first_pts) last += PTS_WRAP;
        if (last > sc.first_pts) info->duration = last - sc.first_pts;
    }
    // Without usable presentation times the clock references have to do, although they give a
    // slightly shorter span.
    if (info->duration <= 0) info->duration = mpeg2_pcr_duration(file, size, sc.unit);
    if (info->duration > 0) info->bitrate = media_bit_rate(size, info->duration);
    media_duration_split(info);
    info->class_flags |= sc.video.code ? MEDIA_CLASS_VIDEO : MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}

}  // namespace

int ts_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    return media_file_parse(info, MEDIA_ERR_EMPTY, ts_parse);
}

// Picks the profile from what ts_info_get stored and sets mime_code to go with it: the plain
// transport stream type when no profile fits, otherwise one type for 188-byte packets and another
// for 192-byte ones. The name returned belongs to the shared list and must not be freed.
const char* ts_profile_get(media_info* info) {
    DLNA_REQUIRE(info);
    info->mime_code = MIME_VIDEO_MP2T;
    std::string base;
    if (info->video_code == TS_VIDEO_MPEG2)
        base = mpeg2_base(info);
    else if (info->video_code == TS_VIDEO_H264)
        base = avc_base(info);
    if (base.empty()) return nullptr;
    const bool iso = info->stream_kind == MPEG2_KIND_TS;
    const char* name = profile_names().find(base + (iso ? "_ISO" : ""));
    if (name) info->mime_code = iso ? MIME_VIDEO_MPEG : MIME_VIDEO_TTS;
    return name;
}

int append_supported_pinfo_ts(media_class*, sbuf* buf) {
    media_pinfo_entry plain{dlna_getMimeString(MIME_VIDEO_MP2T), nullptr};
    if (media_append_pinfo_entries(buf, &plain, 1) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    for (const std::string& name : profile_names().names) {
        // The suffix decides the MIME type by the same rule as in ts_profile_get, so a file's own
        // type and name agree with an entry announced here. The first entry, without a profile,
        // stands for the streams that get no name.
        bool iso = name.size() > 4 && name.compare(name.size() - 4, 4, "_ISO") == 0;
        media_pinfo_entry entry{dlna_getMimeString(iso ? MIME_VIDEO_MPEG : MIME_VIDEO_TTS), name.c_str()};
        if (media_append_pinfo_entries(buf, &entry, 1) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    }
    return MEDIA_OK;
}
