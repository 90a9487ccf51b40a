/*
 * Fills a media_info record from an MP3 file: its ID3 tags first, then its first valid MPEG audio
 * frame header. mp3_info_get calls id3_tags_get, which runs id3_info_get with mp3_store_frame as
 * callback; the ID3v1 fields and the ID3v2 frames both reach the record through that callback. The
 * id3_info state carries the current text or frame data to it, and a non-null v1_text marks an
 * ID3v1 field. ID3v1 is read first, so that usable ID3v2 values replace it. The end of the ID3v2
 * tag is then where mp3_frame_get starts looking for audio, and a VBR tag there gives a better
 * duration than the file size does.
 */
#include "dlna/media/info_mp3.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "dlna/media/dlna_i18n.h"
#include "dlna/media/media_file.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// The order in which id3_frame_text_parse steps through a frame: one encoding byte, then the text.
constexpr uint8_t TEXT_LAYOUT[3] = {ID3_FIELD_ENCODING, ID3_FIELD_TEXT, ID3_FIELD_END};
// Starts with the end mark, so id3_frame_text_parse finds no text field and returns null for such
// a frame.
constexpr uint8_t NO_TEXT[3] = {ID3_FIELD_END, ID3_FIELD_END, ID3_FIELD_END};

// Builds a table entry at compile time; the text argument picks one of the two layouts above.
constexpr id3_frame frame(const char* id, uint32_t code, bool text) {
    id3_frame f{id, code, {}};
    for (int i = 0; i < 3; ++i) f.fields[i] = text ? TEXT_LAYOUT[i] : NO_TEXT[i];
    return f;
}

// Text frames carry an encoding byte and the text; the rest hold nothing
// that the system reads. TXXX and TXX start with a description instead.
constexpr id3_frame FRAMES[] = {
    frame("AENC", ID3_FRAME_OTHER, false),      frame("APIC", ID3_FRAME_PICTURE, false),
    frame("ASPI", ID3_FRAME_OTHER, false),      frame("COMM", ID3_FRAME_COMMENT, false),
    frame("COMR", ID3_FRAME_OTHER, false),      frame("ENCR", ID3_FRAME_OTHER, false),
    frame("EQU2", ID3_FRAME_OTHER, false),      frame("EQUA", ID3_FRAME_OTHER, false),
    frame("ETCO", ID3_FRAME_OTHER, false),      frame("GEOB", ID3_FRAME_OTHER, false),
    frame("GRID", ID3_FRAME_OTHER, false),      frame("IPLS", ID3_FRAME_OTHER, false),
    frame("LINK", ID3_FRAME_OTHER, false),      frame("MCDI", ID3_FRAME_OTHER, false),
    frame("MLLT", ID3_FRAME_OTHER, false),      frame("OWNE", ID3_FRAME_OTHER, false),
    frame("PCNT", ID3_FRAME_OTHER, false),      frame("POPM", ID3_FRAME_OTHER, false),
    frame("POSS", ID3_FRAME_OTHER, false),      frame("PRIV", ID3_FRAME_OTHER, false),
    frame("RBUF", ID3_FRAME_OTHER, false),      frame("RVA2", ID3_FRAME_OTHER, false),
    frame("RVAD", ID3_FRAME_OTHER, false),      frame("RVRB", ID3_FRAME_OTHER, false),
    frame("SEEK", ID3_FRAME_OTHER, false),      frame("SIGN", ID3_FRAME_OTHER, false),
    frame("SYLT", ID3_FRAME_OTHER, false),      frame("SYTC", ID3_FRAME_OTHER, false),
    frame("TALB", ID3_FRAME_ALBUM, true),       frame("TBPM", ID3_FRAME_OTHER, true),
    frame("TCOM", ID3_FRAME_COMPOSER, true),    frame("TCON", ID3_FRAME_CONTENT_TYPE, true),
    frame("TCOP", ID3_FRAME_OTHER, true),       frame("TDAT", ID3_FRAME_OTHER, true),
    frame("TDEN", ID3_FRAME_OTHER, true),       frame("TDLY", ID3_FRAME_OTHER, true),
    frame("TDOR", ID3_FRAME_OTHER, true),       frame("TDRC", ID3_FRAME_RECORDING_TIME, true),
    frame("TDRL", ID3_FRAME_OTHER, true),       frame("TDTG", ID3_FRAME_OTHER, true),
    frame("TENC", ID3_FRAME_OTHER, true),       frame("TEXT", ID3_FRAME_OTHER, true),
    frame("TFLT", ID3_FRAME_OTHER, true),       frame("TIME", ID3_FRAME_OTHER, true),
    frame("TIPL", ID3_FRAME_OTHER, true),       frame("TIT1", ID3_FRAME_OTHER, true),
    frame("TIT2", ID3_FRAME_TITLE, true),       frame("TIT3", ID3_FRAME_OTHER, true),
    frame("TKEY", ID3_FRAME_OTHER, true),       frame("TLAN", ID3_FRAME_OTHER, true),
    frame("TLEN", ID3_FRAME_OTHER, true),       frame("TMCL", ID3_FRAME_OTHER, true),
    frame("TMED", ID3_FRAME_OTHER, true),       frame("TMOO", ID3_FRAME_OTHER, true),
    frame("TOAL", ID3_FRAME_OTHER, true),       frame("TOFN", ID3_FRAME_OTHER, true),
    frame("TOLY", ID3_FRAME_OTHER, true),       frame("TOPE", ID3_FRAME_OTHER, true),
    frame("TORY", ID3_FRAME_OTHER, true),       frame("TOWN", ID3_FRAME_OTHER, true),
    frame("TPE1", ID3_FRAME_LEAD_ARTIST, true), frame("TPE2", ID3_FRAME_BAND, true),
    frame("TPE3", ID3_FRAME_OTHER, true),       frame("TPE4", ID3_FRAME_OTHER, true),
    frame("TPOS", ID3_FRAME_OTHER, true),       frame("TPRO", ID3_FRAME_OTHER, true),
    frame("TPUB", ID3_FRAME_OTHER, true),       frame("TRCK", ID3_FRAME_TRACK, true),
    frame("TRDA", ID3_FRAME_OTHER, true),       frame("TRSN", ID3_FRAME_OTHER, true),
    frame("TRSO", ID3_FRAME_OTHER, true),       frame("TSIZ", ID3_FRAME_OTHER, true),
    frame("TSOA", ID3_FRAME_OTHER, true),       frame("TSOP", ID3_FRAME_OTHER, true),
    frame("TSOT", ID3_FRAME_OTHER, true),       frame("TSRC", ID3_FRAME_OTHER, true),
    frame("TSSE", ID3_FRAME_OTHER, true),       frame("TSST", ID3_FRAME_OTHER, true),
    frame("TXXX", ID3_FRAME_OTHER, false),      frame("TYER", ID3_FRAME_YEAR, true),
    frame("UFID", ID3_FRAME_OTHER, false),      frame("USER", ID3_FRAME_OTHER, false),
    frame("USLT", ID3_FRAME_OTHER, false),      frame("WCOM", ID3_FRAME_OTHER, false),
    frame("WCOP", ID3_FRAME_OTHER, false),      frame("WOAF", ID3_FRAME_OTHER, false),
    frame("WOAR", ID3_FRAME_OTHER, false),      frame("WOAS", ID3_FRAME_OTHER, false),
    frame("WORS", ID3_FRAME_OTHER, false),      frame("WPAY", ID3_FRAME_OTHER, false),
    frame("WPUB", ID3_FRAME_OTHER, false),      frame("WXXX", ID3_FRAME_OTHER, false),
    frame("BUF", ID3_FRAME_OTHER, false),       frame("CNT", ID3_FRAME_OTHER, false),
    frame("COM", ID3_FRAME_COMMENT, false),     frame("CRA", ID3_FRAME_OTHER, false),
    frame("CRM", ID3_FRAME_OTHER, false),       frame("EQU", ID3_FRAME_OTHER, false),
    frame("ETC", ID3_FRAME_OTHER, false),       frame("GEO", ID3_FRAME_OTHER, false),
    frame("IPL", ID3_FRAME_OTHER, false),       frame("LNK", ID3_FRAME_OTHER, false),
    frame("MCI", ID3_FRAME_OTHER, false),       frame("MLL", ID3_FRAME_OTHER, false),
    frame("PIC", ID3_FRAME_PICTURE, false),     frame("POP", ID3_FRAME_OTHER, false),
    frame("REV", ID3_FRAME_OTHER, false),       frame("RVA", ID3_FRAME_OTHER, false),
    frame("SLT", ID3_FRAME_OTHER, false),       frame("STC", ID3_FRAME_OTHER, false),
    frame("TAL", ID3_FRAME_ALBUM, true),        frame("TBP", ID3_FRAME_OTHER, true),
    frame("TCM", ID3_FRAME_COMPOSER, true),     frame("TCO", ID3_FRAME_CONTENT_TYPE, true),
    frame("TCR", ID3_FRAME_OTHER, true),        frame("TDA", ID3_FRAME_OTHER, true),
    frame("TDY", ID3_FRAME_OTHER, true),        frame("TEN", ID3_FRAME_OTHER, true),
    frame("TFT", ID3_FRAME_OTHER, true),        frame("TIM", ID3_FRAME_OTHER, true),
    frame("TKE", ID3_FRAME_OTHER, true),        frame("TLA", ID3_FRAME_OTHER, true),
    frame("TLE", ID3_FRAME_OTHER, true),        frame("TMT", ID3_FRAME_OTHER, true),
    frame("TOA", ID3_FRAME_OTHER, true),        frame("TOF", ID3_FRAME_OTHER, true),
    frame("TOL", ID3_FRAME_OTHER, true),        frame("TOR", ID3_FRAME_OTHER, true),
    frame("TOT", ID3_FRAME_OTHER, true),        frame("TP1", ID3_FRAME_LEAD_ARTIST, true),
    frame("TP2", ID3_FRAME_BAND, true),         frame("TP3", ID3_FRAME_OTHER, true),
    frame("TP4", ID3_FRAME_OTHER, true),        frame("TPA", ID3_FRAME_OTHER, true),
    frame("TPB", ID3_FRAME_OTHER, true),        frame("TRC", ID3_FRAME_OTHER, true),
    frame("TRD", ID3_FRAME_OTHER, true),        frame("TRK", ID3_FRAME_TRACK, true),
    frame("TSI", ID3_FRAME_OTHER, true),        frame("TSS", ID3_FRAME_OTHER, true),
    frame("TT1", ID3_FRAME_OTHER, true),        frame("TT2", ID3_FRAME_TITLE, true),
    frame("TT3", ID3_FRAME_OTHER, true),        frame("TXT", ID3_FRAME_OTHER, true),
    frame("TXX", ID3_FRAME_OTHER, false),       frame("TYE", ID3_FRAME_YEAR, true),
    frame("UFI", ID3_FRAME_OTHER, false),       frame("ULT", ID3_FRAME_OTHER, false),
    frame("WAF", ID3_FRAME_OTHER, false),       frame("WAR", ID3_FRAME_OTHER, false),
    frame("WAS", ID3_FRAME_OTHER, false),       frame("WCM", ID3_FRAME_OTHER, false),
    frame("WCP", ID3_FRAME_OTHER, false),       frame("WPB", ID3_FRAME_OTHER, false),
    frame("WXX", ID3_FRAME_OTHER, false),
};
// The table holds the four-letter IDs of versions 2.3 and 2.4 and the three-letter IDs of 2.2. The
// count has to change together with the rows.
static_assert(std::size(FRAMES) == 155);

// ID3v1 fields, delivered as pseudo-frames in this order.
struct v1_field {
    id3_frame frame;
    // Bytes the field takes in the file.
    uint32_t width;
};
// The fields are read one after another, so order and widths must follow the file layout: 3 bytes
// for "TAG" and 30 + 30 + 30 + 4 + 30 + 1 make the 128 bytes of the tag.
constexpr v1_field V1_FIELDS[] = {
    {frame("TIT2", ID3_FRAME_TITLE, true), 30},   {frame("TPE1", ID3_FRAME_LEAD_ARTIST, true), 30},
    {frame("TALB", ID3_FRAME_ALBUM, true), 30},   {frame("TYER", ID3_FRAME_YEAR_V1, true), 4},
    {frame("COMM", ID3_FRAME_COMMENT, true), 30}, {frame("TCON", ID3_FRAME_CONTENT_TYPE, true), 1},
};
// Reported as an extra frame after the comment when the comment field holds an ID3v1.1 track
// number.
constexpr id3_frame V1_TRACK = frame("TRCK", ID3_FRAME_TRACK, true);

// The index is the genre code stored in the tags, so entries must keep their places and new ones
// can go only at the end. The spellings are what ends up in the record.
constexpr const char* GENRES[] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychadelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk-Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebob",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A capella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club-House",
    "Hardcore",
    "Terror",
    "Indie",
    "BritPop",
    "Negerpunk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta Rap",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary Christian",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "Jpop",
    "Synthpop",
};
static_assert(std::size(GENRES) == 148);

// Bit rates in kbit/s by row and index 1 to 14.
constexpr uint16_t BITRATES[6][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2/2.5 layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2/2.5 layer II
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2/2.5 layer III
};
// The row is the version less one, and the column is the two-bit index from the header. Index 3 is
// reserved and has no column; decode_frame_header turns it down before the lookup.
constexpr uint32_t SAMPLE_RATES[3][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
    {11025, 12000, 8000},   // MPEG-2.5
};

// Bytes scanned for the first frame header.
constexpr uint32_t FRAME_SCAN = 4096;

// Seven bits from each of four bytes, so that a size cannot look like an MPEG sync. 00 00 02 01
// gives 2 * 128 + 1 = 257. The top bits are masked off, not checked, and the largest result is
// 2^28 - 1.
uint32_t syncsafe(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] & 0x7F) << 21 | static_cast<uint32_t>(p[1] & 0x7F) << 14 |
           static_cast<uint32_t>(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}

bool all_ascii(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the test. An empty text counts as ASCII.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Text of 8-bit encodings: ASCII as it is, anything else in the given
// character set (null: the guess).
char* eight_bit_text(const char* text, const char* charset) {
    // The text must be zero-terminated, and it ends at the first zero byte; of several values
    // separated by zeros, the first is kept.
    std::string_view t(text);
    if (all_ascii(t)) return xstrdup(MEM_MEDIA_INFO, text, __LINE__, __FILE__);
    return dlna_i18n_eight_bit_dup(text, static_cast<uint32_t>(t.size()), charset);
}

// The ID3v2 frame's text (id3_frame_text_parse).
char* id3_frame_text_parse(id3_info* state, const id3_frame* frame) {
    // A text frame needs its encoding byte and at least one byte of text.
    if (state->data_size < 2 || !state->frame_data) return nullptr;
    // Three zero bytes: a 16-bit zero unit follows the text at either parity.
    auto* data = static_cast<uint8_t*>(xmalloc(MEM_MEDIA_INFO, state->data_size + 3, __LINE__, __FILE__));
    if (!data) return nullptr;
    char* result = nullptr;
    // The frame is copied because its text need not be terminated: in the tag body the next
    // frame's header may follow at once. The zeros appended below stop the string functions at the
    // frame's end.
    memcpy(data, state->frame_data, state->data_size);
    memset(data + state->data_size, 0, 3);
    uint32_t at = 0;
    int encoding = -1;
    bool has_text = false;
    // For a text frame this reads the encoding into data[0]'s place and leaves at on 1. A frame
    // without a text layout leaves has_text false, and the result stays null.
    for (uint8_t field : frame->fields) {
        if (field == ID3_FIELD_ENCODING) encoding = data[at++];
        if (field == ID3_FIELD_TEXT) {
            has_text = true;
            break;
        }
        if (field == ID3_FIELD_END) break;
    }
    // The UTF-16 limit below is rounded down to whole units: with 8 bytes of data and at 1, 7
    // bytes remain and at most 6 are converted.
    const char* text = reinterpret_cast<const char*>(data + at);
    // The zero bytes behind the data are no part of a UTF-16 text.
    uint32_t utf16_len = std::min(dlnaGetUtf16ByteLen(text), (state->data_size - at) & ~1u);
    // Latin-1 is what many taggers declare for texts in the local 8-bit
    // character set; a text declared UTF-8 is never read in it.
    if (has_text && (encoding == 0 || encoding == 3)) {
        result = eight_bit_text(text, encoding == 0 ? state->charset : nullptr);
    } else if (has_text && encoding == 1) {
        uint32_t len = utf16_len;
        auto b0 = static_cast<uint8_t>(text[0]);
        auto b1 = static_cast<uint8_t>(text[1]);
        // The mark is tested within the measured length, so an empty text does not take its bytes
        // from the terminator. The mark itself is skipped and its two bytes come off the length.
        bool bom = len >= 2 && ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF));
        // Without a mark the text is read as big-endian.
        if (bom)
            result = dlna_i18n_utf8_dup(
                text + 2, len - 2,
                dlnaIsLittleByBOM(text) ? DLNA_CHARSET_UTF16LE_BOM : DLNA_CHARSET_UTF16BE_BOM);
        else
            result = dlna_i18n_utf8_dup(text, len, DLNA_CHARSET_UTF16BE);
    } else if (has_text && encoding == 2) {
        // Encoding 2 is defined as big-endian without a mark. Encoding bytes above 3 match no
        // branch and leave the result null.
        result = dlna_i18n_utf8_dup(text, utf16_len, DLNA_CHARSET_UTF16BE);
    }
    xfree(MEM_MEDIA_INFO, data);
    return result;
}

// Leading decimal number of a track text ("7", "07/12"); 0 when none.
uint32_t track_number(const char* text) {
    uint32_t n = 0;
    // Six digits at most keep n below one million, so it cannot overflow. "07/12" stops at the
    // slash and gives 7; a text without a leading digit gives 0.
    for (int i = 0; i < 6 && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint32_t>(text[i] - '0');
    return n;
}

// The callback that moves one frame into the record. Codes without a field here, comments and
// pictures among them, are passed over. It returns 0 on each path, so a bad frame does not fail
// the file. Where two frames share a field, as TYER and TDRC share tag_date, the later usable one
// wins.
int mp3_store_frame(id3_info* state, const id3_frame* frame, media_info* info) {
    char** field = nullptr;
    switch (frame->code) {
        case ID3_FRAME_ALBUM:
            field = &info->album;
            break;
        case ID3_FRAME_COMPOSER:
            field = &info->composer;
            break;
        case ID3_FRAME_CONTENT_TYPE:
            field = &info->genre;
            break;
        case ID3_FRAME_TITLE:
            field = &info->title;
            break;
        case ID3_FRAME_LEAD_ARTIST:
            field = &info->artist;
            break;
        case ID3_FRAME_BAND:
            field = &info->album_artist;
            break;
        case ID3_FRAME_YEAR_V1:
        case ID3_FRAME_YEAR:
        case ID3_FRAME_RECORDING_TIME:
            field = &info->tag_date;
            break;
        case ID3_FRAME_TRACK: {
            // ID3v1.1 holds the number as one byte; ID3v2 as text.
            uint32_t track = 0;
            if (state->v1_text) {
                // The cast keeps track numbers from 128 up positive where char is signed.
                track = static_cast<uint8_t>(state->v1_text[0]);
            } else if (char* text = id3_frame_text_get(state, frame)) {
                track = track_number(text);
                xfree(MEM_MEDIA_INFO, text);
            }
            // A zero means that no number was read, and a number from an earlier tag stays.
            if (track != 0) info->track = track;
            return 0;
        }
        default:
            return 0;
    }
    // Both functions return a string that this function owns; it is either freed below or handed
    // to the record.
    char* text = frame->code == ID3_FRAME_CONTENT_TYPE ? id3_frame_genre_get(state, frame)
                                                       : id3_frame_text_get(state, frame);
    // A frame without a usable text (or with an empty one) keeps what an
    // earlier tag gave.
    if (!text) return 0;
    if (text[0] == '\0') {
        xfree(MEM_MEDIA_INFO, text);
        return 0;
    }
    // The old string is freed under the record's alloc_tag while the new one was allocated under
    // MEM_MEDIA_INFO. The two must be equal, so alloc_tag has to be set before tags are read.
    xfree(info->alloc_tag, *field);
    *field = text;
    return 0;
}

// Looks for "TAG" 128 bytes before the end of the file and passes its fields to the callback. A
// file too short for the seek, or without the mark, simply has no such tag; that is not an error.
void id3_read_v1(id3_info* state, media_info* info) {
    media_file& file = *state->file;
    char tag[3];
    if (!file.seek(-128, DLNA_SEEK_END) || !file.read(tag, sizeof tag) || memcmp(tag, "TAG", 3) != 0) return;
    for (const v1_field& f : V1_FIELDS) {
        // The widest field plus a terminating zero. Clearing it for each field ends a full 30-byte
        // text and keeps bytes of the previous field out.
        char text[31] = {};
        if (!file.read(text, f.width)) break;
        // ID3v1.1: the comment's last byte is the track number.
        bool v1_1_track = f.frame.code == ID3_FRAME_COMMENT && text[28] == 0 && text[29] != 0;
        // The number is saved here before the text is trimmed, as a one-character string that
        // v1_text can point to.
        char track[2] = {v1_1_track ? text[29] : '\0', 0};
        // The fixed-width fields are padded with spaces or zero bytes; neither
        // is part of the text. The genre byte is a code, not text.
        if (f.width > 1) {
            // In an ID3v1.1 comment the zero at index 28 stops strnlen, so the track byte at index
            // 29 is not taken for text. "Hits" followed by 26 spaces is first measured as 30 and
            // then cut to 4.
            size_t len = strnlen(text, f.width);
            while (len > 0 && text[len - 1] == ' ') --len;
            text[len] = '\0';
        }
        // Setting v1_text switches id3_frame_text_get and id3_frame_genre_get to the ID3v1 path
        // for this callback.
        state->v1_text = text;
        state->callback(state, &f.frame, info);
        if (v1_1_track) {
            state->v1_text = track;
            state->callback(state, &V1_TRACK, info);
        }
    }
    // The pointer refers to buffers of the loop above, and while it is set, ID3v2 frames would be
    // read as ID3v1 fields. It must be null before id3_read_v2 runs.
    state->v1_text = nullptr;
    state->has_v1 = 1;
}

// Header flags of the tag and of its frames.
constexpr uint32_t TAG_UNSYNC = 0x80;
// The same bit as TAG_V22_COMPRESSED: it means an extended header from version 2.3 on and
// compression in 2.2, so test it together with the major version.
constexpr uint32_t TAG_EXTENDED = 0x40;
constexpr uint32_t TAG_V22_COMPRESSED = 0x40;
// Frame flags from the second flag byte of a frame header. Versions 2.3 and 2.4 place them
// differently; 0x40 is encryption in the one and grouping in the other.
constexpr uint8_t V23_COMPRESSED = 0x80;
constexpr uint8_t V23_ENCRYPTED = 0x40;
constexpr uint8_t V23_GROUPED = 0x20;
constexpr uint8_t V24_GROUPED = 0x40;
constexpr uint8_t V24_COMPRESSED = 0x08;
constexpr uint8_t V24_ENCRYPTED = 0x04;
constexpr uint8_t V24_UNSYNC = 0x02;
// Four bytes with the data length stand before the frame's data.
constexpr uint8_t V24_LENGTH = 0x01;

// The tag body (behind the 10-byte header) that the frame walk reads.
struct tag_body {
    // Owned, and freed by the destructor on each return from id3_read_v2. Do not copy the struct:
    // two copies would free the same block.
    uint8_t* data = nullptr;
    ~tag_body() { xfree(MEM_MEDIA_INFO, data); }
};

// Points the state at one frame's data, past the bytes that its format flags
// add; false when the frame cannot be read as it is (compressed, encrypted).
bool frame_data_prepare(id3_info* state, uint8_t format, uint8_t* data, uint32_t size) {
    // Version 2.2 frames have no flags and pass through both branches unchanged.
    if (state->major == 3) {
        if (format & (V23_COMPRESSED | V23_ENCRYPTED)) return false;
        if (format & V23_GROUPED) {
            if (size < 1) return false;
            // The group byte stands before the data and would otherwise be read as the encoding
            // byte.
            ++data;
            --size;
        }
    } else if (state->major == 4) {
        if (format & (V24_COMPRESSED | V24_ENCRYPTED)) return false;
        // Grouping adds one byte and the data length four, so a frame with both flags has its text
        // 5 bytes further on.
        uint32_t extra = (format & V24_GROUPED ? 1 : 0) + (format & V24_LENGTH ? 4 : 0);
        if (size < extra) return false;
        data += extra;
        size -= extra;
        // In version 4 each frame says whether it is unsynchronised; the tag
        // flag says that all of them are.
        if ((format & V24_UNSYNC) || (state->flags & TAG_UNSYNC)) size = id3_resync(data, size);
    }
    state->frame_data = data;
    state->data_size = size;
    return true;
}

// Reads the tag at the start of the file and calls back for each frame that the table knows and
// that can be read. No tag, or one without readable frames, gives 0; an unsupported version, a tag
// longer than the file, a failed read or lack of memory gives an error code.
int id3_read_v2(id3_info* state, media_info* info) {
    media_file& file = *state->file;
    uint8_t header[10];
    if (!file.seek(0, DLNA_SEEK_SET) || !file.read(header, sizeof header)) return 0;
    // A version or revision byte of 255 does not occur in a valid header, so "ID3" followed by one
    // is taken as chance data.
    if (memcmp(header, "ID3", 3) != 0 || header[3] == 255 || header[4] == 255) return 0;
    state->major = header[3];
    state->revision = header[4];
    state->flags = header[5];
    // The stored size leaves out the 10-byte header. With a size of 257 the tag ends at offset
    // 267, where the search for audio begins.
    state->tag_end = syncsafe(header + 6) + 10;
    // Version 2.2 frame headers are a 3-byte ID and a 3-byte size; 2.3 and 2.4 have a 4-byte ID, a
    // 4-byte size and 2 flag bytes.
    uint32_t header_size = 0;
    if (state->major == 2)
        header_size = 6;
    else if (state->major == 3 || state->major == 4)
        header_size = 10;
    else
        return MEDIA_ERR_ID3_VERSION;
    uint32_t id_size = header_size == 6 ? 3 : 4;
    // A compressed version 2.2 tag has no scheme to undo it by; it holds no
    // frames that we can read.
    if (state->major == 2 && (state->flags & TAG_V22_COMPRESSED)) return 0;

    // The whole body is read at once: unsynchronisation of versions 2.2 and
    // 2.3 covers the frame headers too, so the walk needs the undone bytes.
    uint32_t length = state->tag_end - 10;
    // Tested before the allocation, so a damaged size cannot ask for more memory than the file
    // could fill. file_size comes from info->size, which the caller must have set.
    if (10 + static_cast<uint64_t>(length) > state->file_size) return MEDIA_ERR_READ;
    tag_body body;
    // The extra byte keeps the request above zero for a tag with an empty body.
    body.data = static_cast<uint8_t*>(xmalloc(MEM_MEDIA_INFO, length + 1, __LINE__, __FILE__));
    if (!body.data) return MEDIA_ERR_NOMEM;
    if (!file.read(body.data, length)) return MEDIA_ERR_READ;
    // The undone body is shorter, and the walk must use the new length; tag_end keeps the size as
    // stored, since it is an offset in the file.
    if (state->major != 4 && (state->flags & TAG_UNSYNC)) length = id3_resync(body.data, length);

    // 64 bits wide because the extended header's size and the frame sizes are unchecked 32-bit
    // values; a sum that wrapped could pass the length tests below.
    uint64_t at = 0;
    // The frames follow the extended header; one that runs past the tag leaves no frames.
    if (state->major != 2 && (state->flags & TAG_EXTENDED)) {
        if (length < 4) return 0;
        // Version 3 leaves the size field out of the size; version 4 counts it.
        at = state->major == 3 ? 4ull + media_be32(body.data) : syncsafe(body.data);
    }
    // Stops when less than a frame header is left.
    while (at + header_size <= length) {
        uint8_t* fh = body.data + at;
        if (fh[0] == 0) break;  // padding fills the rest of the tag
        uint32_t size;
        // The three versions store sizes differently. The four bytes 00 00 02 01 mean 513 in
        // version 2.3 and 257 in 2.4; version 2.2 has three plain bytes.
        if (id_size == 3)
            size = static_cast<uint32_t>(fh[3]) << 16 | static_cast<uint32_t>(fh[4]) << 8 | fh[5];
        else if (state->major == 4)
            size = syncsafe(fh + 4);
        else
            size = media_be32(fh + 4);
        // Computed from the stored size before the frame is prepared, because removing
        // unsynchronisation shrinks data_size but not the space the frame takes.
        uint64_t next = at + header_size + size;
        // A frame that claims to run past the tag ends the walk without an error; what earlier
        // frames gave is kept.
        if (next > length) break;
        state->position = 10 + at;
        // Frames outside the table (newer or private ones) and frames that
        // are compressed or encrypted are skipped by their size.
        const id3_frame* f = id3_frame_lookup(reinterpret_cast<const char*>(fh), id_size);
        if (f && frame_data_prepare(state, id_size == 3 ? 0 : fh[9], fh + header_size, size))
            state->callback(state, f, info);
        // The data pointer refers to the body, which is freed on return, so it must not stay in
        // the state.
        state->frame_data = nullptr;
        state->data_size = 0;
        at = next;
    }
    return 0;
}

// What MP3 items say, and so what the supported list names.
constexpr media_pinfo_entry MP3_ENTRIES[] = {{"audio/mpeg", "MP3"}};

// Why frame-header candidates were turned down, for the one line per file.
struct header_rejects {
    // Counted by the first field that fails, so one candidate adds to a single counter.
    uint32_t layer = 0;
    uint32_t bitrate = 0;
    uint32_t sample_rate = 0;
    uint32_t total() const { return layer + bitrate + sample_rate; }
};

// Decodes b0 b1 b2 of a frame header; false when it is no valid header.
bool decode_frame_header(const uint8_t* h, media_info* info, header_rejects* rejects) {
    // For FF FB 90 the version bits are 3, giving version 1, and the layer bits are 1, giving
    // layer 3. Bit rate index 9 then selects 128 in row 2, and sample index 0 selects 44100 Hz.
    uint32_t version_bits = (h[1] >> 3) & 3;
    uint32_t layer_bits = (h[1] >> 1) & 3;
    uint32_t version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 3;
    if (layer_bits == 0) {
        ++rejects->layer;
        return false;
    }
    uint32_t layer = 4 - layer_bits;
    uint32_t bitrate_index = h[2] >> 4;
    // Index 0 stands for a free-format rate and 15 is not allowed; neither has a column in
    // BITRATES.
    if (bitrate_index == 0 || bitrate_index == 15) {
        ++rejects->bitrate;
        return false;
    }
    uint32_t sample_index = (h[2] >> 2) & 3;
    if (sample_index == 3) {
        ++rejects->sample_rate;
        return false;
    }
    // Rows 0 to 2 belong to MPEG-1 and rows 3 to 5 are shared by MPEG-2 and 2.5. MPEG-2 layer III
    // gives 3 + 3 - 1 = 5.
    uint32_t row = (version == 1 ? 0 : 3) + layer - 1;
    // The record is written after the checks have passed, so a rejected candidate leaves nothing
    // behind.
    info->audio_bitrate = BITRATES[row][bitrate_index - 1] * 1000u;
    info->sample_rate = SAMPLE_RATES[version - 1][sample_index];
    info->mpeg_version = version;
    info->mpeg_layer = layer;
    // Kept as the raw bit; in MPEG audio a 1 means that the frame has no CRC.
    info->mpeg_protection = h[1] & 1;
    return true;
}

// Frame count and audio bytes of a Xing/Info or VBRI tag in the first frame
// (of n bytes at most) give a VBR stream's duration and average bit rate,
// which the first header's bit rate does not tell.
void vbr_tag_read(const uint8_t* h, uint32_t n, media_info* info) {
    // Reads the fourth header byte, so the caller must have at least 4 bytes at h. Channel mode 3
    // is mono.
    bool mono = (h[3] >> 6) == 3;
    // A Xing or Info tag follows the layer III side information, whose size depends on version and
    // channels. In an MPEG-1 stereo frame it begins at byte 4 + 32 = 36.
    uint32_t side = info->mpeg_version == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const uint8_t* xing = h + 4 + side;
    // A VBRI tag lies at a fixed 32 bytes behind the header, whatever the version or channel mode.
    const uint8_t* vbri = h + 4 + 32;
    uint32_t frames = 0;
    uint32_t audio_bytes = 0;
    // Twelve bytes cover the mark, the flags and the frame count.
    if (4 + side + 12 <= n && (memcmp(xing, "Xing", 4) == 0 || memcmp(xing, "Info", 4) == 0)) {
        uint32_t flags = media_be32(xing + 4);
        // Flag 1 announces the frame count. Without it there is no duration to work out, and the
        // first header's bit rate stays.
        if (!(flags & 1)) return;
        frames = media_be32(xing + 8);
        // The byte count directly follows the frame count, which is known to be present here, so
        // it lies at offset 12 and needs 16 bytes in the buffer.
        if ((flags & 2) && 4 + side + 16 <= n) audio_bytes = media_be32(xing + 12);
    } else if (4 + 32 + 18 <= n && memcmp(vbri, "VBRI", 4) == 0) {
        audio_bytes = media_be32(vbri + 10);
        frames = media_be32(vbri + 14);
    }
    if (frames == 0) return;
    // Samples in one frame: 384 for layer I, 1152 for layer II and for MPEG-1 layer III, 576 for
    // layer III of the lower versions.
    uint32_t samples = info->mpeg_layer == 1                              ? 384
                       : info->mpeg_layer == 2 || info->mpeg_version == 1 ? 1152
                                                                          : 576;
    // 10000 frames of 1152 samples at 44100 Hz last about 261.2 seconds; with 4,200,000 audio
    // bytes the rate becomes 128625 bits per second. Neither division meets a zero: the sample
    // rate came from the table, and a frame count of 0 has returned above.
    info->duration = static_cast<double>(frames) * samples / info->sample_rate;
    if (audio_bytes != 0)
        info->audio_bitrate = static_cast<uint64_t>(audio_bytes * 8.0 / info->duration + 0.5);
}

}  // namespace

// Compares exactly length bytes, so id can point straight at raw tag data without a terminator.
// Null means an unknown ID or a length other than 3 or 4.
const id3_frame* id3_frame_lookup(const char* id, uint32_t length) {
    DLNA_REQUIRE(id);
    if (length != 3 && length != 4) return nullptr;
    std::string_view want(id, length);
    for (const id3_frame& f : FRAMES)
        if (want == f.id) return &f;
    return nullptr;
}

// Codes from 148 up, such as the 255 that ID3v1 uses for no genre, give "Unknown", so the result
// is not null.
const char* id3_genre_name(uint32_t code) { return code < std::size(GENRES) ? GENRES[code] : "Unknown"; }

// Returns the text of the current ID3v1 field or ID3v2 frame as a new string that the caller frees
// under MEM_MEDIA_INFO. Null means there is no usable text; an empty ID3v1 field counts as none.
char* id3_frame_text_get(id3_info* state, const id3_frame* frame) {
    DLNA_REQUIRE(state && frame);
    if (!state->v1_text) return id3_frame_text_parse(state, frame);
    if (state->v1_text[0] == '\0') return nullptr;
    return dlna_i18n_eight_bit_dup(state->v1_text, static_cast<uint32_t>(strlen(state->v1_text)),
                                   state->charset);
}

// Undoes unsynchronisation in place by dropping the zero byte behind each 0xFF, and returns the
// new length. FF 00 E0 becomes FF E0, 2 bytes. The write position cannot pass the read position,
// so no unread byte is overwritten.
uint32_t id3_resync(uint8_t* data, uint32_t length) {
    DLNA_REQUIRE(data || length == 0);
    uint32_t out = 0;
    for (uint32_t in = 0; in < length; ++in) {
        data[out++] = data[in];
        // A 0xFF that is the last byte has nothing behind it to drop and stays.
        if (data[in] == 0xFF && in + 1 < length && data[in + 1] == 0x00) ++in;
    }
    return out;
}

// Turns an ID3v2 genre text into a readable name, returned as a new string, or null when memory is
// short. "17" and "(17)" both give "Rock", "(17)Garage" gives "Garage", and "((Live)" gives
// "(Live)".
char* id3_genre_translate(const char* text) {
    DLNA_REQUIRE(text);
    std::string_view t(text);
    auto number = [](std::string_view digits, uint32_t* code) {
        // Three digits are enough for a one-byte genre code. A longer number such as "1999" is not
        // a code and is copied as text.
        if (digits.empty() || digits.size() > 3) return false;
        uint32_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        *code = n;
        return true;
    };
    // The source may be a slice without a terminator, so the length is copied and the zero added.
    auto copy = [](std::string_view v) {
        char* s = static_cast<char*>(xmalloc(MEM_MEDIA_INFO, v.size() + 1, __LINE__, __FILE__));
        if (!s) return s;
        memcpy(s, v.data(), v.size());
        s[v.size()] = '\0';
        return s;
    };
    uint32_t code = 0;
    // Version 2.4 names a genre by its bare number.
    if (number(t, &code)) return copy(id3_genre_name(code));
    // Version 2.3: references in parentheses, then an optional refinement;
    // "((" starts a refinement that begins with "(".
    std::string_view first;
    // Takes one reference off the front per round. An unclosed parenthesis or a reference that is
    // not a known code ends the loop with that text still in t, so "(abc)" is kept as written.
    while (t.size() >= 2 && t[0] == '(' && t[1] != '(') {
        size_t close = t.find(')');
        if (close == std::string_view::npos) break;
        std::string_view ref = t.substr(1, close - 1);
        std::string_view name;
        if (ref == "RX")
            name = "Remix";
        else if (ref == "CR")
            name = "Cover";
        else if (number(ref, &code))
            name = id3_genre_name(code);
        else
            break;
        // With several references the first gives the name: "(17)(8)" becomes "Rock".
        if (first.empty()) first = name;
        t.remove_prefix(close + 1);
    }
    // The doubled parenthesis is an escape, so one of the two is dropped.
    if (t.size() >= 2 && t[0] == '(' && t[1] == '(') t.remove_prefix(1);
    // Remaining text is the refinement and goes before the referenced name. When there is neither,
    // the text is empty and an empty copy is returned, which mp3_store_frame discards.
    if (!t.empty() || first.empty()) return copy(t.empty() ? std::string_view(text) : t);
    return copy(first);
}

// Like id3_frame_text_get, but yields a genre name. The caller owns the result.
char* id3_frame_genre_get(id3_info* state, const id3_frame* frame) {
    DLNA_REQUIRE(state && frame);
    if (!state->v1_text) {
        char* text = id3_frame_text_parse(state, frame);
        if (!text) return nullptr;
        char* genre = id3_genre_translate(text);
        xfree(MEM_MEDIA_INFO, text);
        return genre;
    }
    // ID3v1 stores the genre as a code, not as text. Code 0 is "Blues", so a zero byte must not be
    // treated as an empty field here; the cast keeps codes from 128 up in range.
    return xstrdup(MEM_MEDIA_INFO, id3_genre_name(static_cast<uint8_t>(state->v1_text[0])), __LINE__,
                   __FILE__);
}

// The caller prepares state, zeroed apart from the charset, and info with its size set. The result
// is that of the ID3v2 part; ID3v1 fields already delivered stay in the record even when it is a
// failure.
int id3_info_get(id3_info* state, const char* path, media_info* info, id3_callback callback) {
    DLNA_REQUIRE(state && path && info && callback);
    media_file file(path);
    if (!file.is_open()) return MEDIA_ERR_OPEN;
    state->file = &file;
    state->callback = callback;
    state->file_size = (static_cast<uint64_t>(info->size.hi) << 32) | info->size.lo;
    // The order decides which tag wins: the callback replaces earlier values, so the longer ID3v2
    // texts override the 30-byte ID3v1 ones.
    id3_read_v1(state, info);
    int result = id3_read_v2(state, info);
    // file is a local object and is gone after the return, so the state must not keep its address.
    state->file = nullptr;
    return result;
}

// Searches the FRAME_SCAN bytes from offset for the first valid frame header and stores what it
// says. MEDIA_ERR_GENERAL means that none was found there, which is also the result for an offset
// at the end of the file.
int mp3_frame_get(media_info* info, const char* path, uint32_t offset) {
    DLNA_REQUIRE(info && path);
    uint8_t buf[FRAME_SCAN];
    uint32_t n;
    {
        media_file file(path);
        if (!file.is_open()) return MEDIA_ERR_OPEN;
        if (!file.seek(offset, DLNA_SEEK_SET)) return MEDIA_ERR_READ;
        // Fewer bytes than asked for are normal near the end of a file; n bounds the search.
        n = file.read_some(buf, sizeof buf);
    }
    // A large tag or leading junk holds many sync-like bytes: one line per
    // file tells how many were turned down and why.
    header_rejects rejects;
    int result = MEDIA_ERR_GENERAL;
    // Leaves room for a full 4-byte header, and with fewer than 4 bytes read the loop does not
    // run.
    for (uint32_t i = 0; i + 4 <= n; ++i) {
        // The sync pattern is eleven set bits: the whole first byte and the top three of the
        // second.
        if (buf[i] != 0xFF || (buf[i + 1] & 0xE0) != 0xE0) continue;
        if (decode_frame_header(buf + i, info, &rejects)) {
            // Gets only the bytes left in the buffer, since the frame may begin close to its end.
            vbr_tag_read(buf + i, n - i, info);
            result = MEDIA_OK;
            break;
        }
    }
    if (rejects.total() != 0)
        dlna_printf("MP3: %u frame header candidates rejected (layer %u, bitrate %u, sample rate %u) in %s\n",
                    rejects.total(), rejects.layer, rejects.bitrate, rejects.sample_rate, path);
    return result;
}

int append_supported_pinfo_mp3(media_class*, sbuf* buf) {
    return media_append_pinfo_entries(buf, MP3_ENTRIES, std::size(MP3_ENTRIES));
}

// Reads the ID3 tags into the record, whose alloc_tag and size must be set. tag_end may be null;
// otherwise it is written on failure too, and is 0 when no ID3v2 header was found, so a scan then
// starts at the first byte.
int id3_tags_get(media_info* info, uint32_t* tag_end) {
    DLNA_REQUIRE(info && info->path);
    id3_info state{};
    state.charset = info->tag_charset;
    int r = id3_info_get(&state, info->path, info, mp3_store_frame);
    if (tag_end) *tag_end = state.tag_end;
    return r;
}

// Expects a zeroed record with path and size set, since a duration of 0 is what tells that no VBR
// tag gave one. After a failure the strings read so far remain in the record for the caller to
// free.
int mp3_info_get(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    info->alloc_tag = MEM_MEDIA_INFO;
    if (media_size_zero(info->size)) return MEDIA_ERR_EMPTY;
    uint32_t tag_end = 0;
    if (id3_tags_get(info, &tag_end) != 0) {
        dlna_printf("[MP3]id3_info_get error.\n");
        return MEDIA_ERR_MP3;
    }
    // Starting behind the tag keeps sync-like bytes in embedded pictures from being taken for
    // audio.
    if (mp3_frame_get(info, info->path, tag_end) != MEDIA_OK) {
        dlna_printf("[MP3]Frame get error.\n");
        return MEDIA_ERR_MP3;
    }
    // Without a VBR tag the duration is estimated from the file size.
    if (info->duration == 0 && info->audio_bitrate != 0)
        info->duration = info->size.lo / (125.125 * static_cast<double>(info->audio_bitrate) / 1000.0);
    // Both the VBR duration and the estimate arrive here. For the estimate, 4,004,000 bytes at
    // 128000 bits per second give 4,004,000 / 16,016 = 250 seconds.
    if (info->duration != 0) media_duration_split(info);
    if (media_info_set_pinfo(info, MP3_ENTRIES[0]) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    info->mime_code = MIME_AUDIO_MPEG;
    // Points at the static table entry and is not an owned string, so it must not be freed with
    // the others.
    info->profile_name = MP3_ENTRIES[0].profile;
    info->class_flags |= MEDIA_CLASS_AUDIO;
    return MEDIA_OK;
}
