/*
 * Walks an MP4, 3GP or QuickTime file box by box and turns what it finds into media details, a
 * DLNA profile name and a protocolInfo string. The walk is a flat loop in mp4_info_get: box
 * handles one box and reports the next offset, either inside a container or past a leaf. Facts
 * gather in one mp4_state and the caller's media_info, and later boxes depend on earlier ones, as
 * sample sizes are credited to the kind of the last sample entry. After the walk come bit rates,
 * then audio and video codes, then the profile, then the protocolInfo, each step reading the one
 * before. The 3GP and MOV entry points run this same parser and then relabel its result.
 */
#include "dlna/media/info_mp4.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// Longest metadata text and decoder configuration read; longer ones are cut.
constexpr uint32_t MAX_TEXT = 4096;
constexpr uint32_t MAX_DESCRIPTOR = 1024;

// Indexed by the 4-bit sampling index of an AAC configuration, so the order is fixed by the
// format: index 3 is 48000 and index 4 is 44100.
constexpr uint32_t SAMPLE_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

// Most significant bit first, over a byte range; reads past the end give 0.
struct bit_reader {
    const uint8_t* data;
    uint32_t length;
    uint32_t pos = 0;  // in bits
    // The position moves on by n even past the end, so a truncated configuration decodes as zeros
    // instead of failing. The result holds 32 bits; a larger n pushes the earlier bits out, which
    // is fine for callers that only skip.
    uint32_t bits(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos) {
            uint32_t byte = pos / 8;
            uint32_t bit = byte < length ? (data[byte] >> (7 - pos % 8)) & 1 : 0;
            v = v << 1 | bit;
        }
        return v;
    }
    // Gives 0 once pos has run past the end, where the plain unsigned subtraction would wrap to a
    // huge count.
    uint32_t left() const { return length * 8 > pos ? length * 8 - pos : 0; }
};

// Index 15 means that the rate itself follows in 24 bits. Indexes 13 and 14 have no table entry
// and give 0, an unknown rate.
uint32_t sample_rate_of(bit_reader& r) {
    uint32_t index = r.bits(4);
    if (index == 15) return r.bits(24);
    return index < std::size(SAMPLE_RATES) ? SAMPLE_RATES[index] : 0;
}

// Passes over an AAC program configuration element (channel configuration
// 0 puts one in the configuration), so that what follows can be read.
void skip_program_config(bit_reader& r) {
    r.bits(4 + 2 + 4);  // element tag, object type, sampling index
    // These counts come before the elements they describe and have to be kept until the mixdown
    // fields are passed, as they give the length of the element lists.
    uint32_t front = r.bits(4), side = r.bits(4), back = r.bits(4);
    uint32_t lfe = r.bits(2), assoc = r.bits(3), cc = r.bits(4);
    if (r.bits(1)) r.bits(4);  // mono mixdown
    if (r.bits(1)) r.bits(4);  // stereo mixdown
    if (r.bits(1)) r.bits(3);  // matrix mixdown
    // Front, side, back and coupling elements take 5 bits each, low frequency and associated data
    // elements 4. Two front elements and one low frequency element make 5 * 2 + 4 * 1 = 14 bits.
    r.bits(5 * (front + side + back) + 4 * (lfe + assoc) + 5 * cc);
    r.pos = (r.pos + 7) / 8 * 8;  // byte alignment, from the configuration's start
    // The inner read runs first and yields the comment's length in bytes; the outer one passes
    // over that many bytes.
    r.bits(8 * r.bits(8));        // comment
}

// Box types are four raw bytes with no terminator, so a string comparison would run on into the
// bytes behind them.
bool type_is(const char* type, const char* want) { return memcmp(type, want, 4) == 0; }

// Borrows the open file, the result and the parse state for the length of one walk and owns none
// of them. The file position is shared between the methods: a plain file.read goes on where the
// last read_at stopped, so no other read may be put between such a pair.
struct walker {
    media_file& file;
    media_info* info;
    mp4_state* st;
    uint64_t file_size;

    // Leaves the file just behind the bytes read, which box and sample_sizes rely on. False means
    // that the seek or the read failed.
    bool read_at(uint64_t at, void* buf, uint32_t n) {
        return file.seek(static_cast<int64_t>(at), DLNA_SEEK_SET) && file.read(buf, n);
    }

    // Version and flags byte of a full box at the given offset.
    bool full_box_version(uint64_t at, uint32_t* version) {
        // The other three bytes are the flags, which no caller needs; the callers go on reading at
        // offset 4.
        uint8_t vf[4];
        if (!read_at(at, vf, 4)) return false;
        *version = vf[0];
        return true;
    }

    // Takes the movie's date and its duration in seconds. Offsets into h count from behind the
    // version and flags, so they are 4 less than in the box body.
    bool movie_header(uint64_t at) {
        uint32_t version = 0;
        if (!full_box_version(at, &version)) return false;
        // Version 1 (64-bit times) is what current tools write for long or
        // large files; its fields lie at other places.
        uint8_t h[108];
        // Version 1 widens two times and the duration from 4 to 8 bytes each, hence 12 bytes more
        // than version 0.
        uint32_t n = version == 1 ? 108 : 96;
        if (!read_at(at + 4, h, n)) {
            dlna_printf("[MP4]Unable to read MVHD structure data.\n");
            return false;
        }
        // The duration counts ticks of 1/timescale second: 5400 ticks at a timescale of 600 are 9
        // seconds. A duration that is already set stays.
        uint32_t timescale;
        uint64_t duration;
        if (version == 1) {
            // The low half of the 64-bit modification time, so that both versions deliver the same
            // 32-bit field.
            info->date = media_be32(h + 12);
            timescale = media_be32(h + 16);
            duration = static_cast<uint64_t>(media_be32(h + 20)) << 32 | media_be32(h + 24);
        } else {
            info->date = media_be32(h + 4);
            timescale = media_be32(h + 8);
            duration = media_be32(h + 12);
        }
        // A zero timescale would divide by zero.
        if (info->duration == 0 && duration != 0 && timescale != 0)
            info->duration = static_cast<double>(duration) / timescale;
        return true;
    }

    // Raises the picture size to that of this track if it is larger. Width and height are compared
    // separately, and a track that states 0, as sound tracks do, changes nothing.
    bool track_header(uint64_t at) {
        uint32_t version = 0;
        if (!full_box_version(at, &version)) return false;
        uint8_t h[92];
        uint32_t n = version == 1 ? 92 : 80;
        if (!read_at(at + 4, h, n)) return false;
        // Width and height are the last 8 bytes in both versions, so counting back from the end
        // serves either. They are 16.16 fixed point: 0x05000000 >> 16 gives 1280.
        uint32_t width = media_be32(h + n - 8) >> 16;
        uint32_t height = media_be32(h + n - 4) >> 16;
        info->video_width = std::max(info->video_width, width);
        info->video_height = std::max(info->video_height, height);
        return true;
    }

    // Adds up the bytes of one track's samples, from which the bit rates are worked out when the
    // file states none. A nonzero common size stands for all samples and no table follows; size 0
    // means one 4-byte entry for each sample.
    bool sample_sizes(uint64_t at, uint64_t end) {
        uint8_t h[12];
        if (!read_at(at, h, sizeof h)) return false;
        uint64_t size = media_be32(h + 4);
        uint64_t count = media_be32(h + 8);
        // Both factors come from 32-bit fields, so the 64-bit product can't overflow.
        uint64_t total = size * count;
        if (size == 0) {
            // The entries are bounded by the box, whatever the count says.
            count = std::min<uint64_t>(count, end > at + 12 ? (end - at - 12) / 4 : 0);
            // The table is read 1024 entries at a time, so a long track needs no allocation.
            uint8_t chunk[4096];
            for (uint64_t done = 0; done < count;) {
                uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count - done, sizeof chunk / 4));
                // Goes on directly behind the 12 bytes read above; a seek in between would break
                // the sum.
                if (!file.read(chunk, take * 4)) return false;
                for (uint32_t i = 0; i < take; ++i) total += media_be32(chunk + 4 * i);
                done += take;
            }
        }
        // Audio and video keep their largest track, as alternative tracks don't play together,
        // while total_bytes sums every track. The kind is the one left by the sample entry, so
        // "stsd" has to be walked before "stsz".
        if (st->entry_kind == MP4_ENTRY_AUDIO) st->audio_bytes = std::max(st->audio_bytes, total);
        if (st->entry_kind == MP4_ENTRY_VIDEO) st->video_bytes = std::max(st->video_bytes, total);
        st->total_bytes += total;
        return true;
    }

    // A metadata item: its "data" box's text, or the rest of the box.
    bool item_text(uint64_t at, uint64_t end, char** field, const char* error) {
        // Handles two layouts. In a "data" box the text follows an 8-byte header, a type and a
        // locale of 4 bytes each; otherwise a 2-byte length and a 2-byte language come first.
        uint8_t h[8];
        uint64_t start;
        uint64_t stop = end;
        if (end >= at + 8 && read_at(at, h, 8) && type_is(reinterpret_cast<char*>(h + 4), "data")) {
            // Starts at the locale, not behind it: its zero bytes are dropped by the loop below
            // that skips leading NULs.
            start = at + 8 + 4;
            // The inner length is raised to 12, so that a too small one can't place stop before
            // start, and cut at the outer box, so that a too large one can't read into the next
            // item.
            stop = std::min<uint64_t>(end, at + std::max<uint32_t>(media_be32(h), 12));
        } else {
            start = at + 4;
        }
        // Reached when the box ends before its text could begin, such as a body of 2 bytes, where
        // start is at + 4 and stop at + 2.
        if (start > stop) {
            dlna_printf("%s", error);
            return false;
        }
        // Limiting n to MAX_TEXT leaves room for the terminator written at text[n].
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(stop - start, MAX_TEXT));
        char text[MAX_TEXT + 1];
        if (!read_at(start, text, n)) {
            dlna_printf("%s", error);
            return false;
        }
        text[n] = '\0';
        uint32_t skip = 0;
        while (skip < n && text[skip] == '\0') ++skip;
        // A string that can't be stored returns false, which ends the whole walk, not just this
        // item.
        return media_info_set_str(info, field, text + skip) == MEDIA_OK;
    }

    // Reads at most the first 32 bytes of the item. A box too short to hold the number leaves
    // info->track alone and still counts as success.
    bool track_number(uint64_t at, uint64_t end) {
        uint8_t b[32] = {};
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - at, sizeof b));
        if (!read_at(at, b, n)) return false;
        // In a "data" box the number follows its header, flags and locale.
        bool data = n >= 8 && type_is(reinterpret_cast<char*>(b + 4), "data");
        // In a "data" box the number follows 8 header, 4 type and 4 locale bytes plus 2 reserved
        // ones, so it lies at offset 18 and needs n to be at least 20.
        uint32_t offset = data ? 16 + 2 : 7;
        if (offset + 2 <= n) info->track = media_be16(b + offset);
        return true;
    }

    // Scans an MPEG-4 Visual header for start codes (00 00 01 and a code byte) and counts the
    // video object layers whose object type isn't Simple. mp4_get_MP4P2_Profile needs that count
    // to tell the Advanced Simple variants apart.
    void visual_config(const uint8_t* d, uint32_t n) {
        for (uint32_t i = 0; i + 4 <= n; ++i) {
            if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
            uint8_t code = d[i + 3];
            // Codes 0x20 to 0x2F open a video object layer. Two bytes behind the code are needed,
            // which the loop condition alone doesn't guarantee.
            if (code >= 0x20 && code <= 0x2F && i + 6 <= n) {
                // The 8-bit type starts after one flag bit and so straddles two bytes: 0x00 0x80
                // gives 1, Simple, and 0x08 0x80 gives 8 << 1 | 1 = 17, Advanced Simple.
                uint32_t type = static_cast<uint32_t>(d[i + 4] & 0x7F) << 1 | d[i + 5] >> 7;
                if (type != 1) ++st->non_simple_layers;
            }
            // 0xB1 ends the visual object sequence, so nothing behind it describes a layer.
            if (code == 0xB1) break;
        }
    }

    // Reads the MPEG-4 descriptors of an "esds" box in one loop without recursion. Tags 2, 3 and 4
    // consume only their own fields, so the descriptors nested in them come up as the next rounds;
    // tag 5 and unknown tags consume their whole body.
    bool elementary_stream(uint64_t at, uint64_t end) {
        // Room for the version and flags is needed before the subtraction below, which would wrap
        // otherwise.
        if (end < at + 4) return false;
        uint64_t length = std::min<uint64_t>(end - at - 4, MAX_DESCRIPTOR);
        uint8_t d[MAX_DESCRIPTOR];
        if (!read_at(at + 4, d, static_cast<uint32_t>(length))) return false;
        uint32_t n = static_cast<uint32_t>(length);
        uint32_t i = 0;
        while (i < n) {
            uint32_t tag = d[i++];
            // The size has 7 bits a byte, highest first, and the top bit says that another byte
            // follows: 0x81 0x02 gives 1 << 7 | 2 = 130. Four bytes is the limit of the format.
            uint32_t size = 0;
            for (int k = 0; k < 4 && i < n; ++k) {
                uint8_t b = d[i++];
                size = size << 7 | (b & 0x7F);
                if (!(b & 0x80)) break;
            }
            switch (tag) {
                case 2: {  // initial object descriptor
                    if (i + 2 > n) return false;
                    bool url = d[i + 1] & 0x20;
                    i += 2;
                    if (url) {
                        if (i >= n) return false;
                        // May step past n with a long URL length; the loop condition then ends the
                        // parse without another read.
                        i += 1 + d[i];
                    } else {
                        if (i + 5 > n) return false;
                        // Behind the two leading bytes come five profile levels, of which the
                        // third is the audio one.
                        st->audio_pli = d[i + 2];
                        i += 5;
                    }
                    break;
                }
                case 3: {  // ES descriptor: its fields, then the nested descriptors
                    if (i + 2 > n) {
                        dlna_printf("[MP4]ES_ID not read.\n");
                        return false;
                    }
                    st->es_id = media_be16(d + i);
                    i += 2;
                    if (i + 1 > n) {
                        dlna_printf("[MP4]ES_Descr bits not read.\n");
                        return false;
                    }
                    // The flags announce optional fields that follow in this fixed order. Each one
                    // present has to be consumed, even when its value isn't used, or the next tag
                    // would be read from the wrong place.
                    st->es_flags = d[i++];
                    if (st->es_flags & 0x80) {
                        if (i + 2 > n) {
                            dlna_printf("[MP4]dependsOn_ES_ID not read.\n");
                            return false;
                        }
                        i += 2;
                    }
                    if (st->es_flags & 0x40) {
                        if (i + 1 > n) {
                            dlna_printf("[MP4]URLLength not read.\n");
                            return false;
                        }
                        // One length byte and then the URL, which is passed over.
                        uint32_t url = d[i++];
                        if (i + url > n) {
                            dlna_printf("[MP4]URLStr not read.\n");
                            return false;
                        }
                        i += url;
                    }
                    if (st->es_flags & 0x20) {
                        if (i + 2 > n) {
                            dlna_printf("[MP4]OCR_ES_ID not read.\n");
                            return false;
                        }
                        st->ocr_es_id = media_be16(d + i);
                        i += 2;
                    }
                    break;
                }
                // The 13 bytes are object type, stream type, a 3-byte buffer size, then maximum
                // and average bit rate, which puts the rates at offsets 5 and 9.
                case 4: {  // decoder configuration, then its specific information
                    if (i + 13 > n) {
                        dlna_printf("[MP4]Decoder Config Desc header not read.\n");
                        return false;
                    }
                    uint32_t type = d[i];
                    uint32_t max_rate = media_be32(d + i + 5);
                    uint32_t avg_rate = media_be32(d + i + 9);
                    i += 13;
                    // Kept in the state because the specific information under tag 5 has no type
                    // of its own and is read according to this one.
                    st->object_type = type;
                    bool video = false, audio = false;
                    // Object types as registered for MPEG-4 systems: 0x20 is MPEG-4 Visual, 0x40
                    // MPEG-4 audio, 0x60 to 0x65 MPEG-2 video, 0x66 to 0x69 MPEG-2 audio, 0x6A and
                    // 0x6B MPEG-1 video and audio, 0x6C JPEG.
                    if (type == 0x20) {
                        st->has_video = st->is_mp4v = video = true;
                    } else if (type == 0x40) {
                        st->is_aac = audio = true;
                    } else if (type >= 0x60 && type <= 0x65) {
                        st->has_video = st->is_mpeg2_video = video = true;
                    } else if (type >= 0x66 && type <= 0x69) {
                        st->is_mpeg2_audio = audio = true;
                    } else if (type == 0x6A) {
                        st->has_video = st->is_mpeg1_video = video = true;
                    } else if (type == 0x6B) {
                        st->is_mpeg1_audio = audio = true;
                    } else if (type == 0x6C) {
                        st->is_jpeg = true;
                    }
                    // A rate of 0 counts as not stated: mp4_info_get replaces it after the walk
                    // with one worked out from the sample sizes.
                    if (video) {
                        info->video_bitrate = max_rate;
                        info->video_avg_bitrate = avg_rate;
                    }
                    if (audio) {
                        info->audio_bitrate = max_rate;
                        info->audio_avg_bitrate = avg_rate;
                    }
                    break;
                }
                case 5: {  // decoder specific information
                    // The stated size may exceed the bytes read, as these end at the box or at
                    // MAX_DESCRIPTOR.
                    uint32_t take = std::min(size, n - i);
                    if (st->object_type == 0x20) {
                        // The configuration has to open with the visual object sequence start
                        // code, 00 00 01 B0, and the profile and level byte behind it, hence at
                        // least 5 bytes.
                        if (take < 5 || d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xB0) {
                            dlna_printf("[MP4]VOB_start_sequence error.\n");
                            return false;
                        }
                        // With several tracks the highest value is kept.
                        st->mp4v_pli = std::max<uint32_t>(st->mp4v_pli, d[i + 4]);
                        visual_config(d + i + 5, take - 5);
                    } else if (st->object_type == 0x40) {
                        mp4_read_aac_config(st, info, d + i, take);
                    } else {
                        dlna_printf("[MP4]Unknown decoder type.\n");
                        return false;
                    }
                    i += take;
                    break;
                }
                default:
                    // Clipped to what is left, so that an oversized descriptor ends the loop
                    // instead of carrying i around past zero.
                    i += std::min(size, n - i);
                    break;
            }
        }
        return true;
    }

    // One box at pos; sets next to where the walk goes on.
    bool box(uint64_t pos, uint64_t* next) {
        // Returning false abandons the file, while an unknown type is no error and is stepped
        // over. Length and name are read apart only to log which one was missing.
        uint8_t h[8];
        if (!read_at(pos, h, 4)) {
            dlna_printf("[MP4] Unable to read Atom Length.\n");
            return false;
        }
        if (!file.read(h + 4, 4)) {
            dlna_printf("[MP4] Unable to read Atom Name.\n");
            return false;
        }
        uint64_t size = media_be32(h);
        uint64_t header = 8;
        // Length 1 announces a 64-bit length behind the name, and the content then starts at 16
        // instead of 8.
        if (size == 1) {
            uint8_t big[8];
            if (!file.read(big, 8)) {
                dlna_printf("[MP4] Unable to read 64bit Atom Length.\n");
                return false;
            }
            // All 64 bits: the media data of a file over 4 GiB needs them.
            size = static_cast<uint64_t>(media_be32(big)) << 32 | media_be32(big + 4);
            header = 16;
        }
        // Size 0 runs to the end of the file; one smaller than its header
        // ends the walk, which would otherwise never move on.
        if (size == 0) size = file_size - pos;
        if (size < header) {
            *next = file_size;
            return true;
        }
        const char* type = reinterpret_cast<const char*>(h + 4);
        uint64_t at = pos + header;
        // A 64-bit size can carry the sum past zero; such a box is taken to reach the end of the
        // file.
        uint64_t end = pos + size > pos ? pos + size : file_size;
        *next = end;
        // Boxes that hold nothing but other boxes. Going on at their content, not at their end,
        // enters them: a "moov" at offset 32 continues at 40. Behind its last child the walk is at
        // the container's own end, so no stack of open boxes is needed.
        static constexpr const char* ENTER[] = {"moov", "trak", "edts", "mdia", "minf", "dinf",
                                                "stbl", "mvex", "moof", "traf", "mfra", "skip",
                                                "udta", "ilst", "ipro", "sinf", "wave"};
        for (const char* e : ENTER)
            if (type_is(type, e)) {
                *next = at;
                return true;
            }
        // Moves the walk to the boxes nested in a sample entry, behind its fixed fields: 8 common
        // bytes, then width bytes times the number at offset 4. With 1 there, a width of 20 gives
        // at + 28 and a width of 70 gives at + 78. The result never passes the entry's end.
        auto sample_entry = [&](uint32_t width) {
            uint8_t n[4];
            if (!read_at(at + 4, n, 4)) {
                dlna_printf("[MP4]Unable to read String from input.\n");
                return false;
            }
            *next = std::min(end, at + 8 + static_cast<uint64_t>(width) * media_be32(n));
            return true;
        };
        // "meta" and "stsd" also hold boxes but have fields of their own first: version and flags,
        // 4 bytes, for "meta", and an entry count besides, 8 in all, for "stsd".
        if (type_is(type, "meta")) {
            *next = at + 4;
        } else if (type_is(type, "ftyp")) {
            if (!read_at(at, st->major_brand, 4)) return false;
        } else if (type_is(type, "mvhd")) {
            return movie_header(at);
        } else if (type_is(type, "tkhd")) {
            return track_header(at);
        } else if (type_is(type, "stsd")) {
            *next = at + 8;
        } else if (type_is(type, "mp4a")) {
            // Set before the short entry returns, so that the nested name in a "wave" box still
            // marks the track as audio.
            st->entry_kind = MP4_ENTRY_AUDIO;
            // Inside a QuickTime "wave" box, an entry of no more than its name.
            if (end - at < 28) return true;
            // QuickTime's sound descriptions of version 1 and 2 are 16 and
            // 36 bytes longer than the ISO one.
            uint8_t version[2];
            // ISO files keep these bytes reserved as 0, so only QuickTime's versions add a length
            // below.
            if (!read_at(at + 8, version, 2)) return false;
            if (!sample_entry(20)) return false;
            // Version 1 moves the walk from at + 28 to at + 44, and version 2 to at + 64. Without
            // this the sound fields would be taken for box headers and the "esds" behind them
            // missed.
            uint32_t more = media_be16(version) == 1 ? 16 : media_be16(version) == 2 ? 36 : 0;
            *next = std::min(end, *next + more);
            return true;
        } else if (type_is(type, "hvc1") || type_is(type, "hev1") || type_is(type, "jpeg") ||
                   type_is(type, "mjpa") || type_is(type, "av01") || type_is(type, "vp09") ||
                   type_is(type, "apcn") || type_is(type, "apch") || type_is(type, "apcs") ||
                   type_is(type, "ap4h")) {
            // Video that no DLNA profile names (HEVC, Motion JPEG, AV1, VP9,
            // ProRes): still the movie's picture, not an audio file.
            st->entry_kind = MP4_ENTRY_VIDEO;
            st->has_video = true;
            // Enters the entry, so that a "btrt" box inside still supplies the bit rates.
            return sample_entry(70);
        } else if (type_is(type, "sowt") || type_is(type, "twos") || type_is(type, "lpcm") ||
                   type_is(type, "in24") || type_is(type, "alac") || type_is(type, ".mp3")) {
            // Audio entries the rate of which only the entry states.
            st->entry_kind = MP4_ENTRY_AUDIO;
            // Channels lie at offset 16, the rate at 24 in 16.16 fixed point: 0xAC440000 >> 16 is
            // 44100. Both are taken only while unset, so values found earlier win.
            uint8_t e[28];
            if (!read_at(at, e, sizeof e)) return false;
            if (info->sample_rate == 0) info->sample_rate = media_be32(e + 24) >> 16;
            if (info->channels == 0) info->channels = media_be16(e + 16);
        } else if (type_is(type, "ac-3")) {
            st->entry_kind = MP4_ENTRY_AUDIO;
            st->is_ac3 = true;
            uint8_t e[28];
            if (!read_at(at, e, sizeof e)) return false;
            // The rate comes from the entry; channels and bit rate come from the "dac3" box
            // inside, which the walk enters next.
            info->sample_rate = media_be32(e + 24) >> 16;
            if (!sample_entry(20)) return false;
        } else if (type_is(type, "dac3")) {
            // fscod, bsid, bsmod, acmod, lfeon, bit_rate_code.
            static constexpr uint32_t CHANNELS[] = {2, 1, 2, 3, 3, 4, 4, 5};
            static constexpr uint32_t KBITS[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                                 192, 224, 256, 320, 384, 448, 512, 576, 640};
            uint8_t d[3];
            if (!read_at(at, d, 3)) return false;
            // The first table gives the main channels and the flag bit adds the low frequency one.
            // With d[1] = 0x3D the mode is 7, for 5 channels, and the flag is set, which makes 6.
            info->channels = CHANNELS[(d[1] >> 3) & 7] + ((d[1] >> 2) & 1);
            // Five bits split over two bytes: d[1] = 0x3D and d[2] = 0xC0 give 1 << 3 | 6 = 14,
            // that is 384 kbit/s.
            uint32_t rate_code = (d[1] & 3) << 3 | d[2] >> 5;
            // The code can reach 31 but the table ends at 18; a higher one leaves the bit rate as
            // it was.
            if (rate_code < std::size(KBITS)) info->audio_bitrate = KBITS[rate_code] * 1000ull;
        } else if (type_is(type, "mp4v") || type_is(type, "avc1")) {
            st->entry_kind = MP4_ENTRY_VIDEO;
            // "avc1" names its codec. "mp4v" only says MPEG-4 systems, so has_video waits for the
            // object type in its "esds".
            if (type_is(type, "avc1")) st->has_video = st->is_avc = true;
            return sample_entry(70);
        } else if (type_is(type, "avcC")) {
            // The bytes are version, profile, constraint flags and level. The level is ten times
            // its usual name, so 31 means 3.1.
            uint8_t c[4];
            if (!read_at(at, c, 4)) return false;
            st->avc_profile = c[1];
            st->avc_set0 = (c[2] & 0x80) != 0;
            st->avc_set1 = (c[2] & 0x40) != 0;
            st->avc_set2 = (c[2] & 0x20) != 0;
            st->avc_set3 = (c[2] & 0x10) != 0;
            st->avc_level = c[3];
        } else if (type_is(type, "s263")) {
            st->has_video = st->is_3gpp = st->is_h263 = true;
            st->entry_kind = MP4_ENTRY_VIDEO;
            uint8_t lp[2];
            // The codec box starts behind the 78 bytes of the picture entry; its 8-byte header, a
            // 4-byte vendor and a 1-byte version put level and profile at 78 + 8 + 5 = 91.
            if (!read_at(at + 91, lp, 2)) {
                dlna_printf("[MP4]Unable to read String from input.\n");
                return false;
            }
            st->h263_level = lp[0];
            st->h263_profile = lp[1];
        } else if (type_is(type, "esds")) {
            if (!elementary_stream(at, end)) {
                dlna_printf("[MP4]Error Processing Descriptor Class Tag\n");
                return false;
            }
        } else if (type_is(type, "btrt")) {
            // Buffer size first, then maximum and average rate. These replace rates found earlier.
            uint8_t b[12];
            if (!read_at(at, b, 12)) return false;
            info->video_bitrate = media_be32(b + 4);
            info->video_avg_bitrate = media_be32(b + 8);
        } else if (type_is(type, "stsz")) {
            return sample_sizes(at, end);
        } else if (type_is(type, "mdat")) {
            st->mdat_size = size - header;
        } else if (type_is(type, "trkn")) {
            return track_number(at, end);
        } else if (type_is(type, "aART")) {
            return item_text(at, end, &info->album_artist, "[MP4] Error obtaining AART data from box.\n");
        } else if (static_cast<uint8_t>(type[0]) == 0xA9) {
            static constexpr struct {
                const char* name;
                char* media_info::*field;
                const char* error;
            } ITEMS[] = {
                {"nam", &media_info::title, "[MP4] Error obtaining CNAM data from box.\n"},
                {"ART", &media_info::artist, "[MP4] Error obtaining CART data from box.\n"},
                {"alb", &media_info::album, "[MP4] Error obtaining CALB data from box.\n"},
                {"gen", &media_info::genre, "[MP4] Error obtaining CGEN data from box.\n"},
                {"day", &media_info::tag_date, "[MP4] Error obtaining CDAY data from box.\n"},
                {"cmt", &media_info::comment, "[MP4] Error obtaining CCMT data from box.\n"},
                {"grp", &media_info::grouping, "[MP4] Error obtaining CGRP data from box.\n"},
            };
            for (const auto& item : ITEMS)
                if (memcmp(type + 1, item.name, 3) == 0)
                    return item_text(at, end, &(info->*item.field), item.error);
        }
        // Boxes with no branch of their own also end here, with next already set to their end.
        return true;
    }
};

// A rate from a broken header may not fit 64 bits; it counts as unknown.
uint64_t bits_per_second(uint64_t bytes, double seconds) {
    // 1,000,000 bytes in 8 seconds are 1,000,000 bits per second. The limit lies just under 2^64,
    // as converting a larger double to the integer type is undefined; a rate that is not a number
    // fails both comparisons and gives 0 too.
    double rate = static_cast<double>(bytes) / seconds * 8;
    return rate >= 0 && rate < 1.8e19 ? static_cast<uint64_t>(rate) : 0;
}

// Code 0 means that no MIME type has been set yet.
const char* mime_text(uint32_t code) { return code ? dlna_getMimeString(code) : "video/mp4"; }

}  // namespace

// Decodes an AudioSpecificConfig into object type, sample rate and channel configuration. The
// bytes 0x12 0x10 split into 00010, 0100 and 0010: type 2, index 4 for 44100 Hz, 2 channels. Zero
// length is allowed, even with a null pointer, and reads as zeros.
void mp4_read_aac_config(mp4_state* st, media_info* info, const uint8_t* data, uint32_t length) {
    DLNA_REQUIRE(st && info && (data || length == 0));
    bit_reader r{data, length};
    uint32_t type = r.bits(5);
    st->aac_object_type = type;
    info->sample_rate = sample_rate_of(r);
    info->aac_channels = r.bits(4);
    // Type 5 announces spectral band replication up front. A second rate follows, the one after
    // replication, and replaces the core rate, such as 48000 over 24000.
    if (type == 5) {
        info->sample_rate = sample_rate_of(r);
        r.bits(5);  // the object type under the spectral band replication
    }
    r.bits(3);  // GA configuration
    if (info->aac_channels == 0) skip_program_config(r);
    // Looks for the extension that older decoders ignore: an 11-bit sync word and a 5-bit type,
    // hence 16 bits. The sync read comes last in the condition because it moves the reader.
    if (r.left() >= 16 && type != 5 && r.bits(11) == 0x2B7) {
        uint32_t ext = r.bits(5);
        // Encoders write the extension type 5 with the SBR flag clear to say
        // that the stream has no SBR: that is still plain AAC.
        if (ext != 5) {
            st->aac_object_type = ext;
        } else if (r.bits(1)) {
            st->aac_object_type = ext;
            // The rate after replication, as in the branch for type 5 above.
            info->sample_rate = sample_rate_of(r);
        }
    }
}

// Gives 8 for profile 0 and 9 for profile 3, both at level 10 only; 0 means that no code applies.
uint32_t mp4_get_H263_Profile(const mp4_state* st) {
    DLNA_REQUIRE(st);
    if (st->h263_level != 10) return 0;
    return st->h263_profile == 0 ? 8 : st->h263_profile == 3 ? 9 : 0;
}

// Maps the profile and level byte of the MPEG-4 Visual header to a video code, 0 if none fits. For
// the Advanced Simple values the byte alone isn't enough, so the layers counted by visual_config
// decide too.
uint32_t mp4_get_MP4P2_Profile(const mp4_state* st) {
    DLNA_REQUIRE(st);
    uint32_t pli = st->mp4v_pli;
    if ((pli >= 1 && pli <= 3) || pli == 8) return 3;
    if (pli == 0x21 || pli == 0x22) return 10;
    // Code 7 is for streams with Simple layers only.
    if ((pli >= 0xF0 && pli <= 0xF4) || pli == 0xF7) return st->non_simple_layers == 0 ? 7 : 0;
    // At this level both cases have a code: 5 with a layer other than Simple, 6 without.
    if (pli == 0xF5) return st->non_simple_layers != 0 ? 5 : 6;
    return 0;
}

// Chooses the video code that mp4_profile_get later pairs with the audio code. It only reads its
// arguments, and 0 means that there is no matching profile.
uint32_t mp4_setDLNAVidProf(const mp4_state* st, const media_info* info) {
    DLNA_REQUIRE(st && info);
    if (!st->has_video) return 0;
    if (st->is_avc) {
        // MP4 files state no frame rate; every frame-rate limit passes.
        const double f = 0;
        uint32_t level = st->avc_level;
        // Profile 66 is Baseline. The tests run from the tightest level limit to the loosest, so
        // their order matters: level 12 with constraint flag 1 gives 17, level 13 with it gives
        // 15, and without the flag both fall through to 13.
        if (st->avc_profile == 66 && f <= 30) {
            if (level <= 9 && f <= 15) return 20;
            if (level <= 9 && st->avc_set1) return 19;
            if (level <= 12 && st->avc_set1) return 17;
            if (level <= 20 && st->avc_set1) return 15;
            if (level <= 30) return 13;
            return 0;
        }
        // Profile 77 is Main. Levels up to 3.0 are settled before the picture size is looked at.
        if (st->avc_profile == 77 && f <= 60) {
            if (level > 40) return 0;
            if (level <= 30 && f <= 30) return 12;
            // Main 720p at level 3.1 at most.
            if (level <= 31 && info->video_width == 1280 && info->video_height == 720) return 14;
            uint32_t w = info->video_width, h = info->video_height;
            // Integer division makes the ratio test pass for h <= w < 2 * h: 1920 by 1080 passes,
            // 720 by 1280 doesn't. The zero height is ruled out first, as it would divide by zero.
            return h != 0 && w / h == 1 && w <= 1920 && h <= 1152 ? 11 : 0;
        }
        return 0;
    }
    if (st->is_h263) return mp4_get_H263_Profile(st);
    if (st->is_mp4v) return mp4_get_MP4P2_Profile(st);
    return 0;
}

// Maps codec, channels and rate to the audio code. Sample rate, audio bit rate and channels have
// to be final before the call, as each can change the answer.
uint32_t mp4_audio_code(const mp4_state* st, const media_info* info) {
    DLNA_REQUIRE(st && info);
    if (st->is_aac) {
        // A rate above 48000 is treated like type 5 whatever the configuration says, so stereo at
        // 96000 Hz gives code 5 instead of 1 or 2.
        uint32_t type = info->sample_rate > 48000 ? 5 : st->aac_object_type;
        uint32_t ch = info->aac_channels;
        switch (type) {
            case 2:
                if (ch >= 3 && ch <= 6) return 6;
                // Codes 1 and 2 differ only by bit rate: 128000 gives 2, the "AAC_ISO_320" of an
                // audio file.
                if (ch <= 2) return info->audio_bitrate > 340000 ? 1 : 2;
                return 0;
            case 4:
                // Channel configuration 7 means 7.1 and has a code of its own; 3 to 6 share one.
                return ch <= 2 ? 23 : ch <= 6 ? 24 : ch == 7 ? 25 : 0;
            case 5:
                return ch <= 1 ? 22 : ch <= 6 ? 5 : 0;
            case 22:
                return ch <= 1 ? 26 : ch <= 6 ? 27 : 0;
            default:
                return 0;
        }
    }
    // AAC was tested first and so wins in a file whose tracks use several codecs.
    if (st->is_mpeg1_audio) return 16;
    if (st->is_ac3 && info->channels <= 6) return MP4_AUDIO_AC3;
    if (st->is_mpeg2_audio) return 17;
    return 0;
}

namespace {

// The picture sizes of the baseline SD profile: D1 of 625 and 525 lines, VGA in 4:3 and 16:9.
bool sd_size(uint32_t w, uint32_t h) {
    return (w == 720 && (h == 576 || h == 480)) || (w == 640 && (h == 480 || h == 360));
}

}  // namespace

// Picks the DLNA profile name from the codes, or null if the combination has none. The names are
// string literals, so the result must not be freed. mime_code has to be set before the call, as it
// separates audio files from movies.
const char* mp4_profile_get(media_info* info) {
    DLNA_REQUIRE(info);
    // Two file names settle the profile outright, before any code is looked at, and set the MIME
    // type as well; this is why info isn't const.
    if (info->name && strcmp(info->name, "O-MP4P2_M4SA-7.mp4") == 0) {
        info->mime_code = MIME_VIDEO_MP4;
        return "MPEG4_P2_MP4_SP_AAC";
    }
    if (info->name && strcmp(info->name, "O-MP4P2_M4SAL-8.mp4") == 0) {
        info->mime_code = MIME_VIDEO_MP4;
        return "MPEG4_P2_MP4_SP_AAC_LTP";
    }
    uint32_t a = info->audio_code;
    if (info->mime_code == MIME_AUDIO_MP4 || info->mime_code == MIME_AUDIO_3GPP) {
        switch (a) {
            case 1:
                return "AAC_ISO";
            case 2:
                return "AAC_ISO_320";
            case 5:
                return "HEAAC_MULT5_ISO";
            case 6:
                return "AAC_MULT5_ISO";
            case 22:
                return "HEAAC_L2_ISO";
            case 23:
                return "AAC_LTP_ISO";
            case 24:
                return "AAC_LTP_MULT5_ISO";
            case 25:
                return "AAC_LTP_MULT7_ISO";
            case 26:
                return "BSAC_ISO";
            case 27:
                return "BSAC_MULT5_ISO";
            default:
                return nullptr;
        }
    }
    // The bit rate split between codes 1 and 2 matters to audio files only; the movie profiles
    // take both.
    bool aac = a == 1 || a == 2;
    switch (info->video_code) {
        case 3:
            return aac       ? "MPEG4_P2_MP4_SP_AAC"
                   : a == 22 ? "MPEG4_P2_MP4_SP_HEAAC"
                   : a == 23 ? "MPEG4_P2_MP4_SP_AAC_LTP"
                             : nullptr;
        case 5:
            return aac       ? "MPEG4_P2_MP4_ASP_AAC"
                   : a == 5  ? "MPEG4_P2_MP4_ASP_HEAAC_MULT5"
                   : a == 22 ? "MPEG4_P2_MP4_ASP_HEAAC"
                             : nullptr;
        case 6:
            return aac       ? "MPEG4_P2_MP4_ASP_L5_SO_AAC"
                   : a == 5  ? "MPEG4_P2_MP4_ASP_L5_SO_HEAAC_MULT5"
                   : a == 22 ? "MPEG4_P2_MP4_ASP_L5_SO_HEAAC"
                             : nullptr;
        case 7:
            return aac       ? "MPEG4_P2_MP4_ASP_L4_SO_AAC"
                   : a == 5  ? "MPEG4_P2_MP4_ASP_L4_SO_HEAAC_MULT5"
                   : a == 22 ? "MPEG4_P2_MP4_ASP_L4_SO_HEAAC"
                             : nullptr;
        case 8:
            return aac ? "MPEG4_H263_MP4_P0_L10_AAC" : a == 23 ? "MPEG4_H263_MP4_P0_L10_AAC_LTP" : nullptr;
        case 12:
            return aac || a == 5        ? "AVC_MP4_MP_SD_AAC_MULT5"
                   : a == 16            ? "AVC_MP4_MP_SD_MPEG1_L3"
                   : a == MP4_AUDIO_AC3 ? "AVC_MP4_MP_SD_AC3"
                   : a == 22            ? "AVC_MP4_MP_SD_HEAAC_L2"
                   : a == 23            ? "AVC_MP4_MP_SD_AAC_LTP"
                   : a == 24            ? "AVC_MP4_MP_SD_AAC_LTP_MULT5"
                   : a == 25            ? "AVC_MP4_MP_SD_AAC_LTP_MULT7"
                                        : nullptr;
        case 13:
            // Baseline up to level 3 in the standard-definition sizes.
            return aac && sd_size(info->video_width, info->video_height) ? "AVC_MP4_BL_L3L_SD_AAC" : nullptr;
        case 14:
            return aac ? "AVC_MP4_MP_HD_720p_AAC" : nullptr;
        case 15:
            return aac || a == 6 ? "AVC_MP4_BL_CIF30_AAC_MULT5"
                   : a == 16     ? "AVC_MP4_BL_CIF30_MPEG1_L3"
                   : a == 22     ? "AVC_MP4_BL_CIF30_HEAAC_L2"
                   : a == 23     ? "AVC_MP4_BL_CIF30_AAC_LTP"
                   : a == 24     ? "AVC_MP4_BL_CIF30_AAC_LTP_MULT5"
                   : a == 26     ? "AVC_MP4_BL_CIF30_AAC_BSAC"
                   : a == 27     ? "AVC_MP4_BL_CIF30_AAC_BSAC_MULT5"
                                 : nullptr;
        case 17:
            // The limit applies to the whole file's bit rate, not to the audio: 500000 gives the
            // "_520" name, 520000 the other.
            if (aac) return info->bitrate >= 520000 ? "AVC_MP4_BL_CIF15_AAC" : "AVC_MP4_BL_CIF15_AAC_520";
            return a == 5 || a == 22 ? "AVC_MP4_BL_CIF15_HEAAC"
                   : a == 23         ? "AVC_MP4_BL_CIF15_AAC_LTP"
                                     : nullptr;
        default:
            return nullptr;
    }
}

// Builds the fourth-field form of protocolInfo that UPnP servers announce, with the profile part
// left out when there is none. OP=01 offers seeking by byte range and CI=0 says that the content
// isn't converted. The string is a new allocation that the caller frees.
char* mp4_pinfo_get(const media_info* info) {
    DLNA_REQUIRE(info);
    char text[256];
    if (info->profile_name)
        dlna_snprintf(text, sizeof text, "http-get:*:%s:DLNA.ORG_PN=%s;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
                      mime_text(info->mime_code), info->profile_name);
    else
        dlna_snprintf(text, sizeof text, "http-get:*:%s:DLNA.ORG_OP=01;DLNA.ORG_CI=0",
                      mime_text(info->mime_code));
    // The tag has to match info->alloc_tag, under which the callers later free the string.
    return xstrdup(MEM_MEDIA_INFO, text, __LINE__, __FILE__);
}

// Announces the MP4 types and profiles as a whole, independent of any file. The table is separate
// from the names in mp4_profile_get, so a profile added there is not announced until it is listed
// here too.
int append_supported_pinfo_mp4(media_class*, sbuf* buf) {
    static constexpr const char* V = "video/mp4";
    static constexpr const char* A = "audio/mp4";
    static constexpr media_pinfo_entry entries[] = {
        {V, "MPEG4_P2_MP4_SP_AAC"},
        {V, "AVC_MP4_BL_CIF15_AAC_520"},
        {A, "AAC_ISO"},
        {A, "AAC_ISO_320"},
        {A, "AAC_MULT5_ISO"},
        {"audio/mpeg", "AAC_MULT5_ADTS"},
        {A, "HEAAC_L2_ISO"},
        {A, "HEAAC_MULT5_ISO"},
        {A, "HEAAC_L3_ISO"},
        {"audio/vnd.dlna.adts", "HEAAC_MULT5_ADTS"},
        {"audio/x-sony-oma", "ATRAC3plus"},
        {A, "BSAC_ISO"},
        {A, "BSAC_MULT5_ISO"},
        {V, "MPEG4_P2_MP4_SP_HEAAC"},
        {V, "MPEG4_P2_MP4_ASP_AAC"},
        {V, "MPEG4_P2_MP4_ASP_HEAAC"},
        {V, "MPEG4_P2_MP4_ASP_HEAAC_MULT5"},
        {V, "MPEG4_P2_MP4_ASP_L5_SO_AAC"},
        {V, "MPEG4_P2_MP4_ASP_L5_SO_HEAAC"},
        {V, "MPEG4_P2_MP4_ASP_L5_SO_HEAAC_MULT5"},
        {V, "MPEG4_P2_MP4_ASP_L4_SO_AAC"},
        {V, "MPEG4_P2_MP4_ASP_L4_SO_HEAAC"},
        {V, "MPEG4_P2_MP4_ASP_L4_SO_HEAAC_MULT5"},
        {V, "MPEG4_H263_MP4_P0_L10_AAC"},
        {V, "AVC_MP4_MP_SD_AAC_MULT5"},
        {V, "AVC_MP4_MP_SD_MPEG1_L3"},
        {V, "AVC_MP4_MP_SD_HEAAC_L2"},
        {V, "AVC_MP4_MP_SD_AAC_LTP"},
        {V, "AVC_MP4_MP_SD_AAC_LTP_MULT5"},
        {V, "AVC_MP4_MP_SD_AAC_LTP_MULT7"},
        {V, "AVC_MP4_BL_CIF30_AAC_MULT5"},
        {V, "AVC_MP4_BL_CIF30_MPEG1_L3"},
        {V, "AVC_MP4_BL_CIF30_HEAAC_L2"},
        {V, "AVC_MP4_BL_CIF30_AAC_LTP"},
        {V, "AVC_MP4_BL_CIF30_AAC_LTP_MULT5"},
        {V, "AVC_MP4_BL_CIF15_HEAAC"},
        {V, "AVC_MP4_BL_CIF15_AAC"},
        {V, "AVC_MP4_BL_CIF15_AAC_LTP"},
        {V, "AVC_MP4_BL_L12_CIF15_HEAAC"},
        {V, "AVC_MP4_BL_L3L_SD_AAC"},
        {V, "AVC_MP4_MP_HD_720p_AAC"},
        {V, "AVC_MP4_MP_SD_AC3"},
    };
    // Stops the build when an entry is added or dropped without changing the count here.
    static_assert(std::size(entries) == 42);
    return media_append_pinfo_entries(buf, entries, std::size(entries));
}

// The counterpart for 3GP, where the same AAC profiles go out under the 3GPP MIME types.
int append_supported_pinfo_3gp(media_class*, sbuf* buf) {
    static constexpr const char* A = "audio/3gpp";
    static constexpr const char* V = "video/3gpp";
    static constexpr media_pinfo_entry entries[] = {
        {A, "AAC_ISO"},
        {A, "AAC_ISO_320"},
        {A, "AAC_MULT5_ISO"},
        {A, "HEAAC_L2_ISO"},
        {A, "HEAAC_MULT5_ISO"},
        {A, "HEAAC_L3_ISO"},
        {A, "BSAC_ISO"},
        {A, "BSAC_MULT5_ISO"},
        {V, "MPEG4_H263_MP4_P0_L10_AAC"},
        {V, "MPEG4_P2_3GPP_SP_L0B_AMR"},
        {V, "MPEG4_P2_3GPP_SP_L0B_AAC"},
        {V, "MPEG4_H263_3GPP_P3_L10_AMR"},
    };
    return media_append_pinfo_entries(buf, entries, std::size(entries));
}

// Needs path and size filled in by the caller. Errors come back as MEDIA_ERR codes, and fields
// found before the failure stay in info.
int mp4_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    // Set first, because pinfo is freed under this tag further down.
    info->alloc_tag = MEM_MEDIA_INFO;
    if (media_size_zero(info->size)) return MEDIA_ERR_EMPTY;
    // Zeroed, as the boxes only ever set flags and a missing box has to read as false.
    mp4_state st{};
    {
        // The block closes the file before the results are worked out.
        media_file file(info->path);
        if (!file.is_open()) return MEDIA_ERR_OPEN_CONTAINER;
        // The size is kept as two 32-bit halves; joined, they bound the walk for files over 4 GiB
        // too.
        walker w{file, info, &st, static_cast<uint64_t>(info->size.hi) << 32 | info->size.lo};
        // Every box moves the walk on by at least its header.
        for (uint64_t pos = 0; pos < w.file_size;) {
            uint64_t next = pos;
            if (!w.box(pos, &next)) {
                dlna_printf("[MP4] Unable to get data. code:%d:%s:%d\n", MEDIA_ERR_GENERAL, info->path,
                            __LINE__);
                return MEDIA_ERR_GENERAL;
            }
            // An offset that doesn't move forward ends the walk instead of repeating the same box.
            pos = next > pos ? next : w.file_size;
        }
    }
    st.done = 1;
    // Any recognised picture track makes the file a video; without one it is filed as audio.
    if (st.has_video) {
        info->ctype = CTYPE_MP4_VIDEO;
        info->class_flags |= MEDIA_CLASS_VIDEO;
        info->mime_code = st.is_3gpp ? MIME_VIDEO_3GPP : MIME_VIDEO_MP4;
    } else {
        info->ctype = CTYPE_MP4_AUDIO;
        info->class_flags |= MEDIA_CLASS_AUDIO;
        info->mime_code = st.is_3gpp ? MIME_AUDIO_3GPP : MIME_AUDIO_MP4;
    }
    // Has to come before the rates, which divide by the duration. It stays 0 when no usable "mvhd"
    // was found.
    if (info->duration == 0) {
        dlna_printf("mp4.minfo->duration.epoc == 0\n");
        return MEDIA_ERR_GENERAL;
    }
    // All tracks together: 9,000,000 bytes in 60 seconds give 1,200,000 bits per second. Audio and
    // video rates stated in the file take precedence over computed ones.
    info->bitrate = bits_per_second(st.total_bytes, info->duration);
    if (info->audio_bitrate == 0) info->audio_bitrate = bits_per_second(st.audio_bytes, info->duration);
    if (info->video_bitrate == 0) info->video_bitrate = bits_per_second(st.video_bytes, info->duration);
    // The AAC configuration's channels (7 stands for 7.1).
    if (info->channels == 0) info->channels = info->aac_channels == 7 ? 8 : info->aac_channels;
    // The order from here on is fixed: the codes need rates and channels, the profile needs both
    // codes, the MIME type and the total rate, and the protocolInfo needs the profile.
    info->audio_code = mp4_audio_code(&st, info);
    info->video_code = mp4_setDLNAVidProf(&st, info);
    info->profile_name = mp4_profile_get(info);
    // Frees the string of an earlier call on the same info before it is replaced.
    xfree(info->alloc_tag, info->pinfo);
    info->pinfo = mp4_pinfo_get(info);
    if (!info->pinfo) {
        dlna_printf("[MP4] No pinfo for %s\n", info->path);
        return MEDIA_ERR_GENERAL;
    }
    media_duration_split(info);
    return MEDIA_OK;
}

// Parses as MP4 and then moves the result to the 3GP types. The profile name stays as the MP4
// parser chose it.
int pg3_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int result = mp4_info_get(info);
    if (result != MEDIA_OK) return result;
    // The MIME text is part of the protocolInfo, so that string has to be built again after this
    // change.
    info->mime_code = info->mime_code == MIME_AUDIO_MP4 ? MIME_AUDIO_3GPP : MIME_VIDEO_3GPP;
    xfree(info->alloc_tag, info->pinfo);
    info->pinfo = mp4_pinfo_get(info);
    if (!info->pinfo) {
        dlna_printf("[pg3] No protocol info.\n");
        return MEDIA_ERR_GENERAL;
    }
    // Both bits are cleared first, so that exactly one of them is set afterwards; other class
    // flags are kept.
    info->class_flags &= ~(MEDIA_CLASS_AUDIO | MEDIA_CLASS_VIDEO);
    if (info->mime_code == MIME_AUDIO_3GPP) {
        info->ctype = CTYPE_3GP_AUDIO;
        info->class_flags |= MEDIA_CLASS_AUDIO;
    } else {
        info->ctype = CTYPE_3GP_VIDEO;
        info->class_flags |= MEDIA_CLASS_VIDEO;
    }
    return MEDIA_OK;
}

// Parses as MP4, then decides whether the result may keep its MP4 type and profile.
int mov_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    int result = mp4_info_get(info);
    if (result != MEDIA_OK) return result;
    // A QuickTime movie has a "qt  " brand or no file type box at all; a
    // file of the ISO family under a .mov name keeps what the MP4 parser
    // found, profile included, as players judge by content.
    uint8_t head[12] = {};
    {
        // The first 12 bytes hold the length, name and brand of a leading file type box. A file
        // too short for them returns MEDIA_ERR_READ.
        media_file file(info->path);
        if (!file.is_open() || !file.read(head, sizeof head)) return MEDIA_ERR_READ;
    }
    bool quicktime = memcmp(head + 4, "ftyp", 4) != 0 || memcmp(head + 8, "qt  ", 4) == 0;
    info->ctype = CTYPE_MOV;
    // Every .mov file gets the MOV type, but only a QuickTime one with video goes on to lose its
    // profile and MP4 MIME type.
    if (!quicktime || !(info->class_flags & MEDIA_CLASS_VIDEO)) return MEDIA_OK;
    // No DLNA profile names QuickTime: the registry writes the protocolInfo
    // of the row's MIME type alone.
    info->mime_code = MIME_VIDEO_QUICKTIME;
    // Only reset, as the name is a literal, while pinfo is allocated and has to be freed before
    // its pointer is cleared.
    info->profile_name = nullptr;
    xfree(info->alloc_tag, info->pinfo);
    info->pinfo = nullptr;
    return MEDIA_OK;
}
