/*
 * Finds out how an MPEG-2 file is packed, reads its video sequence header and clocks, and turns
 * them into a record's profile, MIME type, protocolInfo, bit rate and duration. mpeg2_info_get
 * drives this: the kind from the probe decides how the analysis bytes are gathered, and the fields
 * that one step stores in media_info feed the next, so the steps cannot be reordered freely. The
 * duration comes from clock references at both ends of the file, or from size and bit rate where
 * those give 0. mpeg2_fix_PS_scr rewrites a program stream up to its first clock jump.
 */
#include "dlna/media/info_mpeg2.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr uint32_t TS_PACKET = 188;
constexpr uint32_t TTS_PACKET = 192;
constexpr uint32_t TTS_HEADER = 14;
constexpr uint32_t PACK_HEADER = 14;  // start code and the ten bytes behind it
// Packets per read of the PCR search: 72192 bytes at 188 per packet, 73728 at 192. Being a whole
// number of packets, it keeps each block aligned to a packet start.
constexpr uint32_t PCR_BLOCK_PACKETS = 384;
// Stands for 30 frames per second in frame_rate_of, and stays in the record when no sequence
// header is found.
constexpr uint32_t FRAME_RATE_CODE_DEFAULT = 5;
// Bits per second that the size-based estimate assumes without a bit rate.
constexpr uint64_t DEFAULT_BITS_PER_SECOND = 627034;
// A clock that moves on more than this between two packs is broken.
constexpr double SCR_JUMP = 5.0;
// The bit_rate_value of a sequence header whose stream has a variable rate.
constexpr uint64_t VARIABLE_BIT_RATE = 0x3FFFF;
constexpr uint8_t PROGRAM_END[4] = {0x00, 0x00, 0x01, 0xFF};

// Used on the four-byte time stamp ahead of a 192-byte packet.
bool all_zero(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

// Kind 0, the result of a failed probe, is neither one of these nor MPEG2_KIND_PS, so
// mpeg2_info_get refuses it.
bool is_transport(uint32_t kind) {
    return kind == MPEG2_KIND_TS || kind == MPEG2_KIND_TTS || kind == MPEG2_KIND_TTS_ZERO ||
           kind == MPEG2_KIND_HDR_TTS || kind == MPEG2_KIND_HDR_TTS_ZERO || kind == MPEG2_KIND_HDR_ZERO;
}

// The high half is widened before the shift, so sizes of 4 GiB and more survive: hi 1 and lo 0
// give 4294967296.
uint64_t size_of(const media_info* info) {
    return static_cast<uint64_t>(info->size.hi) << 32 | info->size.lo;
}

// Start of the first pack header (00 00 01 BA with its ten bytes) that
// begins in p[0, limit) and lies whole in p[0, n), or -1; with last, the
// last such header.
int64_t find_pack(const uint8_t* p, uint32_t n, uint32_t limit, bool last) {
    int64_t found = -1;
    // Two bounds with different jobs: n keeps the reads inside the bytes present, limit leaves a
    // header that starts in the overlap to the neighbouring block.
    for (uint32_t i = 0; i < limit && i + PACK_HEADER <= n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || p[i + 3] != 0xBA) continue;
        found = i;
        if (!last) break;
    }
    return found;
}

// A pack's clock in seconds; a malformed header is logged and counts as 0.
double pack_seconds(const uint8_t* pack, const char* path) {
    // Callers take a negative clock for "no pack found yet", so a malformed header must give 0
    // here: it ends their search instead of prolonging it.
    double scr = mpeg2_parse_pack_scr(pack);
    if (scr >= 0) return scr;
    char hex[2 * 10 + 1];
    for (int i = 0; i < 10; ++i) dlna_snprintf(hex + 2 * i, 3, "%02x", pack[4 + i]);
    dlna_printf("[MPEG2] malformed pack header:0x%s in %s\n", hex, path);
    return 0;
}

// The result rule of both clock durations.
double clock_duration(double first, double last) {
    // With first 10 and last 70 the result is 60. If the clock restarted in between, the last
    // value counts alone: first 100 and last 40 give 40. Callers pass 0 for a last clock they did
    // not find, which leaves first as the result.
    if (last - first > 0) return last - first;
    if (last > 0) return last;
    if (first >= 0) return first;
    return 0;
}

// Scans forward for the first pack clock and then backward from the end for the last, so a long
// file is normally read only at its two ends. A result of 0 makes mpeg2_info_get estimate from the
// size.
double scr_duration(media_file& file, uint64_t size, const char* path) {
    // Blocks overlap by a pack header, so one that a block boundary cuts is
    // still seen whole.
    uint8_t block[MPEG2_PROBE + PACK_HEADER];
    double first = -1;
    for (uint64_t at = 0; at < size && first < 0; at += MPEG2_PROBE) {
        if (!file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET)) return 0;
        uint32_t n = file.read_some(block, sizeof block);
        int64_t i = find_pack(block, n, MPEG2_PROBE, false);
        if (i >= 0) first = pack_seconds(block + i, path);
        // A short read means the end of the file, so no further block is tried.
        if (n < sizeof block) break;
    }
    if (first < 0) return 0;
    double last = -1;
    uint64_t end = size;
    while (end > 0 && last < 0) {
        // Walks back in steps of 4096 bytes, each read running up to 14 bytes past its step but
        // not past the file. With size 10000 the steps start at 5904, 1808 and 0; the first reads
        // 4096 bytes, the second 4110, and the third searches only positions below 1808.
        uint64_t start = end > MPEG2_PROBE ? end - MPEG2_PROBE : 0;
        if (!file.seek(static_cast<int64_t>(start), DLNA_SEEK_SET)) break;
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - start, sizeof block));
        uint32_t n = file.read_some(block, want);
        // The block's last pack, for the same reason as the last PCR.
        int64_t i = find_pack(block, n, static_cast<uint32_t>(end - start), true);
        if (i >= 0) last = pack_seconds(block + i, path);
        end = start;
    }
    return clock_duration(first, last < 0 ? 0 : last);
}

// The PCR of one 188-byte packet, or -1 when it carries none.
double packet_pcr(const uint8_t* p) {
    // A PCR sits in the adaptation field, which control values 2 and 3 announce. Its length in
    // p[4] must be at least 7, one flag byte and six PCR bytes, and bit 0x10 of the flags must be
    // set; only then does p + 6 point at a clock.
    if (p[0] != 0x47) return -1;
    uint32_t control = (p[3] >> 4) & 3;
    if (control != 2 && control != 3) return -1;
    if (p[4] < 7 || !(p[5] & 0x10)) return -1;
    return mpeg2_get_pcrtime(p + 6);
}

// The first (or the last) PCR in whole packets of block[0, n), or -1.
double block_pcr(const uint8_t* block, uint32_t n, uint32_t unit, bool last) {
    // The time stamp's size, 0 or 4 bytes, that is skipped to reach the sync byte. The block must
    // begin at a packet boundary, since the loop steps by whole units and does not search for
    // sync.
    uint32_t prefix = unit - TS_PACKET;
    double found = -1;
    for (uint32_t at = 0; at + unit <= n; at += unit) {
        double pcr = packet_pcr(block + at + prefix);
        if (pcr < 0) continue;
        found = pcr;
        if (!last) break;
    }
    return found;
}

}  // namespace

// Expects packets from offset 0 on. Streams with a 14-byte file header would be read out of step,
// and mpeg2_info_get does not send them here.
double mpeg2_pcr_duration(media_file& file, uint64_t size, uint32_t unit) {
    const uint32_t block_size = PCR_BLOCK_PACKETS * unit;
    // On the heap because of its size, over 70 KB. Past this point the loops leave by break, not
    // return, so that the one xfree below is reached.
    auto* block = static_cast<uint8_t*>(xmalloc(MEM_MEDIA_INFO, block_size, __LINE__, __FILE__));
    if (!block) return 0;
    double first = -1;
    for (uint64_t at = 0; at < size && first < 0; at += block_size) {
        if (!file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET)) break;
        uint32_t n = file.read_some(block, block_size);
        first = block_pcr(block, n, unit, false);
        if (n < block_size) break;
    }
    double last = -1;
    // Without a first PCR the forward scan has already failed, and a backward scan could not give
    // a result either.
    if (first >= 0) {
        // Drops a partial packet at the end so that the backward blocks stay aligned: 1000 bytes
        // in units of 188 give 940, five whole packets.
        uint64_t end = size - size % unit;
        while (end > 0 && last < 0) {
            uint64_t start = end > block_size ? end - block_size : 0;
            if (!file.seek(static_cast<int64_t>(start), DLNA_SEEK_SET)) break;
            uint32_t n = file.read_some(block, static_cast<uint32_t>(end - start));
            // The block's last PCR: its first one may lie a whole block
            // (0.1 s and more) before the end.
            last = block_pcr(block, n, unit, true);
            end = start;
        }
    }
    xfree(MEM_MEDIA_INFO, block);
    if (first < 0) return 0;
    return clock_duration(first, last < 0 ? 0 : last);
}

// Walks from start code to start code and stores what it recognises. A later sequence header
// overwrites an earlier one; if there is none, the fields keep their former values and the result
// is still MEDIA_OK.
int mpeg2_sequence_analyse(media_info* info, const uint8_t* buf, uint32_t n) {
    uint32_t at = 0;
    while (at < n) {
        uint32_t found = 0;
        if (mpeg2_find_start_code(buf + at, n - at, &found) != MEDIA_OK) break;
        const uint8_t* p = buf + at + found;
        // At least 34 bytes follow every start code found, more than any
        // header below reads.
        switch (p[3]) {
            case 0xB3: {
                // Width and height are 12 bits each and share the byte p[5]: 2D 01 E0 gives 0x2D0
                // = 720 by 0x1E0 = 480. The bit rate below is an 18-bit count of 400 bit/s units,
                // so 15000 means 6000000 bit/s.
                info->video_width = static_cast<uint32_t>(p[4]) << 4 | p[5] >> 4;
                info->video_height = static_cast<uint32_t>(p[5] & 0x0F) << 8 | p[6];
                info->aspect_ratio_code = p[7] >> 4;
                info->frame_rate_code = p[7] & 0x0F;
                uint64_t value =
                    static_cast<uint64_t>(p[8]) << 10 | static_cast<uint64_t>(p[9]) << 2 | p[10] >> 6;
                // All ones marks a variable rate, not a rate: unknown here.
                info->video_bitrate = value == VARIABLE_BIT_RATE ? 0 : value * 400;
                break;
            }
            case 0xB5:
                // The upper four bits name the kind of extension, and 2 is the sequence display
                // extension. The video format is the three bits below them: 0x25 gives 2, which
                // mpeg2_info_get takes as NTSC.
                if ((p[4] >> 4) == 2) {
                    info->video_format = (p[4] & 0x0E) >> 1;
                    info->extension_state |= 1;
                }
                break;
            default:
                break;
        }
        // Moves one byte past the start of the code just handled, so each round makes progress and
        // the same code is not found again.
        at += found + 1;
    }
    return MEDIA_OK;
}

namespace {

// The stream kind outranks the file name. Among the markers the table's order decides, not their
// place in the name: a name with both SK and HN gives MPEG2_REGION_NA. The match is case-sensitive
// and may lie anywhere in the name.
uint32_t region_of(const media_info* info) {
    switch (info->stream_kind) {
        case MPEG2_KIND_HDR_TTS:
        case MPEG2_KIND_HDR_TTS_ZERO:
            return MPEG2_REGION_JP;
        case MPEG2_KIND_HDR_ZERO:
            return MPEG2_REGION_HDR;
        default:
            break;
    }
    const char* name = info->name ? info->name : "";
    static constexpr struct {
        const char* marker;
        uint32_t region;
    } markers[] = {{"JP", MPEG2_REGION_JP}, {"HN", MPEG2_REGION_NA}, {"HE", MPEG2_REGION_EU},
                   {"HK", MPEG2_REGION_KO}, {"SN", MPEG2_REGION_NA}, {"SE", MPEG2_REGION_EU},
                   {"SK", MPEG2_REGION_KO}};
    for (const auto& m : markers)
        if (strstr(name, m.marker)) return m.region;
    return 0;
}

// Codes 1, 4 and 7 are the NTSC-related rates, about 23.976, 29.97 and 59.94. Codes outside 1 to 8
// give -1.
double frame_rate_of(uint32_t code) {
    switch (code) {
        case 1:
            return 24000.0 / 1001;
        case 2:
            return 24;
        case 3:
            return 25;
        case 4:
            return 30000.0 / 1001;
        case 5:
            return 30;
        case 6:
            return 50;
        case 7:
            return 60000.0 / 1001;
        case 8:
            return 60;
        default:
            return -1;
    }
}

// For transport streams, packs packet form, region and resolution into one code and looks that up.
// A 192-byte stream with time stamps set, region NA and HD gives 0x1300 | 0x4 | 0x2 = 0x1306,
// index 23, MPEG_TS_HD_NA_T. A combination without a row, such as EU with HD (0x130E), ends as 18,
// which has no profile name. Needs stream_kind, region, resolution and tv_system set beforehand.
uint32_t profile_index_of(const media_info* info) {
    if (info->stream_kind == MPEG2_KIND_PS)
        return info->tv_system == MPEG2_TV_NTSC ? 60 : info->tv_system == MPEG2_TV_PAL ? 61 : 18;
    uint32_t code = info->stream_kind == MPEG2_KIND_TS ? 0x1100
                    : info->stream_kind == MPEG2_KIND_TTS_ZERO || info->stream_kind == MPEG2_KIND_HDR_TTS_ZERO
                        ? 0x1200
                        : 0x1300;
    switch (info->region) {
        case MPEG2_REGION_KO:
            code |= 0x8;
            break;
        case MPEG2_REGION_NA:
            code |= 0x4;
            break;
        case MPEG2_REGION_EU:
            code |= 0xC;
            break;
        case MPEG2_REGION_JP:
            code |= 0x10;
            break;
        case MPEG2_REGION_HDR:
            code |= 0x30;
            break;
        default:
            break;
    }
    code |= info->resolution == MPEG2_RES_HD ? 0x2 : 0x1;
    static constexpr struct {
        uint32_t code, index;
    } table[] = {{0x1105, 21}, {0x1106, 24}, {0x1109, 45}, {0x110A, 48}, {0x110D, 33},
                 {0x1205, 19}, {0x1206, 22}, {0x1209, 43}, {0x120A, 46}, {0x120D, 31},
                 {0x1305, 20}, {0x1306, 23}, {0x1309, 44}, {0x130A, 47}, {0x130D, 32}};
    for (const auto& row : table)
        if (row.code == code) return row.index;
    // Japanese streams and those with a zero first header byte map to one index whatever their
    // resolution. This holds for the 0x1300 form; a Japanese stream with zero time stamps has
    // 0x1200 and falls through to 18.
    if (code >= 0x1310 && code <= 0x1312) return 55;
    if (code >= 0x1330 && code <= 0x1332) return 56;
    return 18;
}

// Null for 18 and 56; the protocolInfo is then written without DLNA.ORG_PN.
const char* profile_name_of(uint32_t index) {
    static constexpr struct {
        uint32_t index;
        const char* name;
    } names[] = {{19, "MPEG_TS_SD_NA"}, {20, "MPEG_TS_SD_NA_T"}, {21, "MPEG_TS_SD_NA_ISO"},
                 {22, "MPEG_TS_HD_NA"}, {23, "MPEG_TS_HD_NA_T"}, {24, "MPEG_TS_HD_NA_ISO"},
                 {31, "MPEG_TS_SD_EU"}, {32, "MPEG_TS_SD_EU_T"}, {33, "MPEG_TS_SD_EU_ISO"},
                 {43, "MPEG_TS_SD_KO"}, {44, "MPEG_TS_SD_KO_T"}, {45, "MPEG_TS_SD_KO_ISO"},
                 {46, "MPEG_TS_HD_KO"}, {47, "MPEG_TS_HD_KO_T"}, {48, "MPEG_TS_HD_KO_ISO"},
                 {55, "MPEG_TS_JP_T"},  {60, "MPEG_PS_NTSC"},    {61, "MPEG_PS_PAL"}};
    for (const auto& n : names)
        if (n.index == index) return n.name;
    return nullptr;
}

// The profiles with 192-byte packets get the time-stamped type, the _ISO and program stream ones
// plain MPEG. Index 56 has a MIME code although it has no name; for 0 the caller falls back to
// video/mpeg.
uint32_t mime_code_of(uint32_t index) {
    switch (index) {
        case 19:
        case 20:
        case 22:
        case 23:
        case 31:
        case 32:
        case 43:
        case 44:
        case 46:
        case 47:
        case 55:
        case 56:
            return MIME_VIDEO_TTS;
        case 21:
        case 24:
        case 33:
        case 45:
        case 48:
        case 60:
        case 61:
            return MIME_VIDEO_MPEG;
        default:
            return 0;
    }
}

}  // namespace

uint32_t mpeg2_stream_type_check(media_file& file) {
    uint8_t b[MPEG2_PROBE];
    uint32_t n = file.read_some(b, sizeof b);
    // Steps back by the count actually read, so a short read restores the position too.
    // mpeg2_info_get relies on this when it reads a program stream from its start.
    file.seek(-static_cast<int64_t>(n), DLNA_SEEK_CUR);
    if (n < sizeof b) {
        dlna_printf("[MPEG2] Error reading file to determine stream type\n");
        return 0;
    }
    if (b[0] == 0x47) return MPEG2_KIND_TS;
    // Two sync bytes 192 apart are required, at 4 and 196, or 14 further on behind a file header.
    // The time stamp tested for zero is the second packet's, at 192 or 206. What matches no
    // transport form counts as a program stream, without a look for a pack header.
    if (b[4] == 0x47 && b[196] == 0x47) return all_zero(b + 192) ? MPEG2_KIND_TTS_ZERO : MPEG2_KIND_TTS;
    if (b[18] == 0x47 && b[210] == 0x47) {
        if (b[0] == 0) return MPEG2_KIND_HDR_ZERO;
        return all_zero(b + 206) ? MPEG2_KIND_HDR_TTS_ZERO : MPEG2_KIND_HDR_TTS;
    }
    return MPEG2_KIND_PS;
}

int mpeg2_load_buffer_from_ts(media_info* info, media_file& file, uint8_t* buffer, uint32_t size,
                              uint32_t* got) {
    DLNA_REQUIRE(info && buffer && got);
    uint32_t kind = info->stream_kind;
    *got = 0;
    uint64_t start = 0;
    if (kind == MPEG2_KIND_HDR_TTS || kind == MPEG2_KIND_HDR_TTS_ZERO || kind == MPEG2_KIND_HDR_ZERO)
        start = TTS_HEADER;
    if (!file.seek(static_cast<int64_t>(start), DLNA_SEEK_SET)) return MEDIA_OK;
    const uint32_t unit = kind == MPEG2_KIND_TS ? TS_PACKET : TTS_PACKET;
    uint8_t packet[TTS_PACKET];
    while (*got < size && file.read(packet, unit)) {
        const uint8_t* p = packet + (unit - TS_PACKET);
        // The 13-bit packet identifier. Values 0 to 2 carry tables and 0x1FFF marks null packets,
        // so none of these hold video.
        uint32_t pid = static_cast<uint32_t>(p[1] & 0x1F) << 8 | p[2];
        if (pid < 3 || pid == 0x1FFF) continue;
        uint32_t control = (p[3] >> 4) & 3;
        uint32_t at = 4;
        // Skips the adaptation field, its length byte included: a length of 7 moves the start from
        // 4 to 12. The check that follows drops packets whose length leaves fewer than two bytes,
        // which also keeps the subtraction for n from wrapping.
        if (control == 2 || control == 3) at += 1 + p[4];
        if (at >= TS_PACKET - 1) continue;
        bool take = control == 0 || control == 2;
        // A payload counts only where a PES packet starts.
        if ((control == 1 || control == 3) && at + 3 <= TS_PACKET && p[at] == 0 && p[at + 1] == 0 &&
            p[at + 2] == 1)
            take = true;
        if (!take) continue;
        // Capped by the room left, so the last piece may be cut but the buffer is never overrun.
        uint32_t n = std::min(TS_PACKET - at, size - *got);
        memcpy(buffer + *got, p + at, n);
        *got += n;
    }
    return MEDIA_OK;
}

int mpeg2_find_start_code(const uint8_t* buffer, uint32_t length, uint32_t* offset) {
    DLNA_REQUIRE(buffer && offset);
    // Besides promising callers 34 readable bytes from the code on, this keeps the unsigned length
    // - 34 in the loop from wrapping. On failure *offset is left untouched.
    if (length < 34) return MEDIA_ERR_NOT_ENOUGH_DATA;
    for (uint32_t i = 0; i <= length - 34; ++i) {
        if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) {
            *offset = i;
            return MEDIA_OK;
        }
    }
    return MEDIA_ERR_NOT_ENOUGH_DATA;
}

double mpeg2_parse_pack_scr(const uint8_t* pack) {
    DLNA_REQUIRE(pack);
    const uint8_t* p = pack + 4;
    // The top bits 01 mark the MPEG-2 form, and the three 0x04 tests check marker bits that split
    // up the clock. A header failing any of them gives -1, which no valid clock can be.
    if ((p[0] & 0xC0) != 0x40 || !(p[0] & 0x04) || !(p[2] & 0x04) || !(p[4] & 0x04)) return -1;
    // Joins the 33-bit base, stored as 3, 15 and 15 bits between the markers, in 90 kHz ticks; the
    // 9-bit extension adds 27 MHz ticks. The bytes 44 00 0C 00 04 01 give a base of 32768, about
    // 0.364 s.
    uint64_t base = static_cast<uint64_t>((p[0] >> 3) & 0x07) << 30 |
                    static_cast<uint64_t>(p[0] & 0x03) << 28 | static_cast<uint64_t>(p[1]) << 20 |
                    static_cast<uint64_t>(p[2] >> 3) << 15 | static_cast<uint64_t>(p[2] & 0x03) << 13 |
                    static_cast<uint64_t>(p[3]) << 5 | (p[4] >> 3);
    uint32_t ext = static_cast<uint32_t>(p[4] & 0x03) << 7 | p[5] >> 1;
    return static_cast<double>(base) / 90000.0 + ext / 27000000.0;
}

double mpeg2_get_pcrtime(const uint8_t* pcr) {
    DLNA_REQUIRE(pcr);
    // Here the 33 base bits are contiguous, followed by six reserved bits that are skipped and a
    // 9-bit extension. 00 00 AF C8 00 00 gives 90000 ticks, 1 second. The base wraps after about
    // 26.5 hours, so a last clock can be lower than the first.
    uint64_t base = static_cast<uint64_t>(pcr[0]) << 25 | static_cast<uint64_t>(pcr[1]) << 17 |
                    static_cast<uint64_t>(pcr[2]) << 9 | static_cast<uint64_t>(pcr[3]) << 1 | pcr[4] >> 7;
    uint32_t ext = static_cast<uint32_t>(pcr[4] & 0x01) << 8 | pcr[5];
    return static_cast<double>(base) / 90000.0 + ext / 27000000.0;
}

// Lists the same names as profile_name_of, with the types mime_code_of assigns to them; a profile
// added in one place has to be added in all three.
int append_supported_pinfo_mpeg2(media_class*, sbuf* buf) {
    static constexpr const char* MPEG = "video/mpeg";
    static constexpr const char* TTS = "video/vnd.dlna.mpeg-tts";
    static constexpr media_pinfo_entry entries[] = {
        {MPEG, "MPEG_PS_NTSC"},   {MPEG, "MPEG_PS_PAL"},       {TTS, "MPEG_TS_SD_NA"},
        {TTS, "MPEG_TS_SD_NA_T"}, {MPEG, "MPEG_TS_SD_NA_ISO"}, {TTS, "MPEG_TS_HD_NA"},
        {TTS, "MPEG_TS_HD_NA_T"}, {MPEG, "MPEG_TS_HD_NA_ISO"}, {TTS, "MPEG_TS_SD_KO"},
        {TTS, "MPEG_TS_SD_KO_T"}, {MPEG, "MPEG_TS_SD_KO_ISO"}, {TTS, "MPEG_TS_HD_KO"},
        {TTS, "MPEG_TS_HD_KO_T"}, {MPEG, "MPEG_TS_HD_KO_ISO"}, {TTS, "MPEG_TS_SD_EU"},
        {TTS, "MPEG_TS_SD_EU_T"}, {MPEG, "MPEG_TS_SD_EU_ISO"}, {TTS, "MPEG_TS_JP_T"},
    };
    return media_append_pinfo_entries(buf, entries, std::size(entries));
}

int mpeg2_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    info->alloc_tag = MEM_MEDIA_INFO;
    // Set before the analysis, which replaces it when a sequence header turns up.
    info->frame_rate_code = FRAME_RATE_CODE_DEFAULT;
    if (media_size_zero(info->size)) return MEDIA_ERR_EMPTY;
    media_file file(info->path);
    if (!file.is_open()) return MEDIA_ERR_OPEN_CONTAINER;
    const uint64_t size = size_of(info);

    uint32_t kind = mpeg2_stream_type_check(file);
    info->stream_kind = kind;
    uint8_t buf[MPEG2_PROBE];
    uint32_t n = 0;
    if (kind == MPEG2_KIND_PS) {
        n = file.read_some(buf, sizeof buf);
        if (n < sizeof buf) {
            dlna_printf("[MPEG2] can't read enough data, %d\n", static_cast<int>(n));
            return MEDIA_ERR_READ;
        }
    } else if (is_transport(kind)) {
        mpeg2_load_buffer_from_ts(info, file, buf, sizeof buf, &n);
    } else {
        dlna_printf("[MPEG2] Unknown mpeg2 stream type:%d\n", static_cast<int>(kind));
        return MEDIA_ERR_STREAM_KIND;
    }
    int result = mpeg2_sequence_analyse(info, buf, n);
    if (result != MEDIA_OK) {
        dlna_printf("[MPEG2] Error processing stream on:%s\n", info->name ? info->name : info->path);
        return result;
    }

    // 720 columns are still SD, and so is a width of 0.
    info->resolution = info->video_width < 721 ? MPEG2_RES_SD : MPEG2_RES_HD;
    // An explicit video format wins; otherwise 25 frames per second mean PAL and 29.97 NTSC. Other
    // rates, the default included, leave tv_system as it was, and a program stream with neither
    // value gets no profile name.
    if (info->video_format == 1)
        info->tv_system = MPEG2_TV_PAL;
    else if (info->video_format == 2)
        info->tv_system = MPEG2_TV_NTSC;
    else if (info->frame_rate_code == 3)
        info->tv_system = MPEG2_TV_PAL;
    else if (info->frame_rate_code == 4)
        info->tv_system = MPEG2_TV_NTSC;
    // The order matters from here on: the profile index depends on the region, and name and MIME
    // code on the index.
    info->region = region_of(info);
    info->frame_rate = frame_rate_of(info->frame_rate_code);
    info->profile_index = profile_index_of(info);
    info->profile_name = profile_name_of(info->profile_index);
    info->mime_code = mime_code_of(info->profile_index);
    const char* mime = info->mime_code ? dlna_getMimeString(info->mime_code) : "video/mpeg";
    char text[128];
    if (info->profile_name)
        dlna_snprintf(text, sizeof text, "http-get:*:%s:DLNA.ORG_PN=%s;DLNA.ORG_OP=01;DLNA.ORG_CI=0", mime,
                      info->profile_name);
    else
        dlna_snprintf(text, sizeof text, "http-get:*:%s:DLNA.ORG_OP=01;DLNA.ORG_CI=0", mime);
    if (media_info_set_str(info, &info->pinfo, text) != MEDIA_OK) return MEDIA_ERR_NOMEM;

    // Streams with a 14-byte file header match neither branch, so their duration is left to the
    // size estimate below.
    if (kind == MPEG2_KIND_PS)
        info->duration = scr_duration(file, size, info->path);
    else if (kind == MPEG2_KIND_TS || kind == MPEG2_KIND_TTS || kind == MPEG2_KIND_TTS_ZERO)
        info->duration = mpeg2_pcr_duration(file, size, kind == MPEG2_KIND_TS ? TS_PACKET : TTS_PACKET);
    // The quotient is cut to whole seconds. 100000000 bytes at 6000000 bit/s give 133, times 0.953
    // about 126.7 s; without a bit rate the same size gives 1275 s.
    if (info->duration == 0) {
        // The bit count is taken in 64 bits: 512 MiB and more would wrap 32.
        if (info->video_bitrate != 0)
            info->duration = static_cast<double>(size * 8 / info->video_bitrate) * 0.953;
        else
            info->duration = static_cast<double>(size * 8 / DEFAULT_BITS_PER_SECOND);
    } else if (info->video_bitrate == 0) {
        // A variable rate: the file's average.
        info->video_bitrate = media_bit_rate(size, info->duration);
    }
    media_duration_split(info);
    info->class_flags |= MEDIA_CLASS_VIDEO;
    return result;
}

int mpeg2_parse_PS_pack(media_file& file, uint64_t* offset) {
    DLNA_REQUIRE(offset);
    if (!file.seek(0, DLNA_SEEK_SET)) return 0;
    uint8_t block[MPEG2_PROBE + PACK_HEADER];
    double first = -1;
    double previous = 0;
    // Has no end condition of its own: it leaves at a discontinuity, on a failed seek, or after a
    // read shorter than the block.
    for (uint64_t at = 0;; at += MPEG2_PROBE) {
        if (!file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET)) return 0;
        uint32_t n = file.read_some(block, sizeof block);
        // Every position is looked at once: the overlap only completes the
        // pack headers that start in this block.
        uint32_t limit = std::min<uint32_t>(n, MPEG2_PROBE);
        for (uint32_t i = 0; i < limit && i + PACK_HEADER <= n; ++i) {
            if (block[i] != 0 || block[i + 1] != 0 || block[i + 2] != 1 || block[i + 3] != 0xBA) continue;
            double scr = mpeg2_parse_pack_scr(block + i);
            // A malformed clock counts as 0, so behind a nonzero clock it is itself a
            // discontinuity whenever the first clock was above 0.
            if (scr < 0) scr = 0;
            if (first < 0) first = scr;
            // Compares backward steps with the first clock but forward jumps with the previous
            // one. After 10 and 10.5, a clock of 16 is reported since it exceeds 15.5; after 10
            // and 14, a clock of 12 passes. A previous clock of 0 disables the test, which lets
            // the first pack through.
            if (previous != 0 && (scr < first || scr > previous + SCR_JUMP)) {
                dlna_printf("[MPEG2] detect discontinuous!!!\n");
                *offset = at + i;
                return 1;
            }
            previous = scr;
        }
        if (n < sizeof block) return 0;
    }
}

// A write that falls short or a failed close makes the whole copy fail. The partial target is left
// in place for the caller to delete.
int copy_file(const char* to, const char* from) {
    DLNA_REQUIRE(to && from);
    media_file in(from);
    if (!in.is_open()) return MEDIA_ERR_OPEN_CONTAINER;
    dlna_file out = dlnaFileOpenPeer(to, DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    if (!out) return MEDIA_ERR_OPEN_CONTAINER;
    uint8_t block[1024];
    bool ok = true;
    while (uint32_t n = in.read_some(block, sizeof block)) {
        if (dlnaFileWritePeer(out, block, n) != n) {
            ok = false;
            break;
        }
    }
    if (dlnaFileClosePeer(out) != 0) ok = false;
    return ok ? MEDIA_OK : MEDIA_ERR_OPEN_CONTAINER;
}

// Works in the order scan, copy, delete, rewrite, so a whole version of the upload exists at each
// point where it can fail.
int mpeg2_fix_PS_scr(const char* path) {
    DLNA_REQUIRE(path);
    uint64_t cut = 0;
    int found;
    {
        // The inner scope ends this reader before the path is deleted and written anew.
        media_file file(path);
        if (!file.is_open()) {
            dlna_printf("[MPEG2] failed transcord\n");
            return MEDIA_ERR_OPEN_CONTAINER;
        }
        found = mpeg2_parse_PS_pack(file, &cut);
    }
    // No discontinuity: the upload stays as it is and 0 is returned.
    if (!found) return found;
    // The copy lies next to the upload, under a name of its own: a fixed
    // shared path would let two repairs (or anyone who can write there)
    // overwrite each other's data.
    std::string copy = std::string(path) + ".tmp_trans";
    if (copy_file(copy.c_str(), path) != MEDIA_OK) {
        dlna_printf("[MPEG2] failed copy file %s\n", path);
        // The upload has not been touched yet, so the partial copy can go.
        dlnaFileDeletePeer(copy.c_str());
        return MEDIA_ERR_OPEN_CONTAINER;
    }
    dlnaFileDeletePeer(path);
    media_file in(copy.c_str());
    dlna_file out = dlnaFileOpenPeer(path, DLNA_FILE_WRITE | DLNA_FILE_CREATE);
    if (!in.is_open() || !out) {
        // The copy is kept: it is now the only whole version of the upload.
        if (out) dlnaFileClosePeer(out);
        dlna_printf("[MPEG2] failed transcord\n");
        return MEDIA_ERR_OPEN_CONTAINER;
    }
    uint8_t block[1024];
    bool ok = true;
    // Writes just the bytes ahead of the offending pack; a cut at 2500 takes blocks of 1024, 1024
    // and 452. The cut is above 0, as a discontinuity needs an earlier pack.
    for (uint64_t left = cut; left > 0 && ok;) {
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof block));
        ok = in.read(block, want) && dlnaFileWritePeer(out, block, want) == want;
        left -= want;
    }
    ok = ok && dlnaFileWritePeer(out, PROGRAM_END, sizeof PROGRAM_END) == sizeof PROGRAM_END;
    if (dlnaFileClosePeer(out) != 0) ok = false;
    // The copy is kept on this path as well, because the rewritten file may be incomplete.
    if (!ok) {
        dlna_printf("[MPEG2] failed transcord\n");
        return MEDIA_ERR_OPEN_CONTAINER;
    }
    // Reached only once the new file has been written and closed without error.
    dlnaFileDeletePeer(copy.c_str());
    return found;
}
