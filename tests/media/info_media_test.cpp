/*
 * Checks how a file path becomes a filled media_info and how the registry announces the formats it
 * handles. A suffix gives a type code, the code picks the handler registered for it, and
 * media_info_get runs that handler on the record. The early tests need no files: they feed tables
 * of text or numbers to the lookup, date, MIME, pinfo and duration functions. The registry tests
 * follow a fixed order of allocate, register, prepare the source list, free. Two pieces of global
 * state matter: the allocation limit set by dlna_memory_fail_after, which has to go back to -1,
 * and mp4_movie_time, which feeds a fake handler.
 */
#include "dlna/media/info_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dlna/media/info_m3u.h"
#include "dlna/media/media_date.h"
#include "dlna/media/media_format.h"
#include "tests/media/media_fixture.h"

namespace {

// The lookup ignores case and uses the text after the last dot of the last path component. So
// "/dir.mp3/file" gives 0 because its dot belongs to a folder, and "x.mp3.txt" gives 0 because
// "txt" is what counts. 0 means that no format claims the path.
TEST(MediaCtype, suffix_table) {
    struct row {
        const char* path;
        uint32_t ctype;
    } rows[] = {
        {"/media/Music/song.MP3", CTYPE_MP3},
        {"song", 0},
        {"photo.jpeg", CTYPE_JPEG},
        {"a.JPE", CTYPE_JPEG},
        {"x.png", CTYPE_PNG},
        {"x.lpcm", CTYPE_LPCM},
        {"x.Wave", CTYPE_WAV},
        {"x.mpeg2", CTYPE_MPEG2},
        {"x.tts", CTYPE_MPEG2},
        {"x.m4v", CTYPE_MP4},
        {"clip.MOV", CTYPE_MOV},
        {"x.flac", CTYPE_FLAC},
        {"x.ogg", CTYPE_OGG},
        {"x.OGA", CTYPE_OGG},
        {"x.opus", CTYPE_OGG},
        {"x.aac", CTYPE_ADTS},
        {"x.m2ts", CTYPE_TS},
        {"x.webm", CTYPE_WEBM},
        {"x.DivX", CTYPE_AVI},
        {"x.3gp", CTYPE_3GP},
        {"x.m3u", CTYPE_M3U},
        {"x.M3U8", CTYPE_M3U},
        {"x.pls", CTYPE_PLS},
        {"/dir.mp3/file", 0},
        {"x.", 0},
        {"x.mp3.txt", 0},
    };
    // The path is streamed into the failure message because the loop would otherwise not show
    // which row failed.
    for (const row& r : rows) EXPECT_EQ(media_ctype_get_by_suffix(r.path), r.ctype) << r.path;
}

// Every suffix of a format row selects that row, in any case, and every code
// a handler or the content tree uses has a row with its URL suffix.
TEST(MediaFormat, rows_select_by_every_suffix) {
    size_t suffixes = 0;
    for (const media_format& f : media_formats()) {
        std::string rest(f.suffixes);
        // Suffixes are separated by single spaces. For "a bc" the first pass has end = 1 and moves
        // at to 2; the second finds no space, so min turns npos into the size 4, at becomes 5 and
        // the loop stops. An empty list never enters the loop.
        for (size_t at = 0; at < rest.size();) {
            size_t end = std::min(rest.find(' ', at), rest.size());
            std::string one = rest.substr(at, end - at);
            std::string upper = one;
            // toupper is undefined for negative values other than EOF, and plain char may be
            // signed, hence the cast to unsigned char first.
            for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(media_ctype_get_by_suffix(("/m/a." + one).c_str()), f.ctype) << one;
            EXPECT_EQ(media_ctype_get_by_suffix(("/m/a." + upper).c_str()), f.ctype) << upper;
            ++suffixes;
            at = end + 1;
        }
    }
    // Without a lower bound the loops above would also pass on an empty table, having checked
    // nothing.
    EXPECT_GE(suffixes, 25u);
    // One row per code, every row named; a parser's row has suffixes that
    // select it, and only a parser's row has a list or a profile function.
    std::vector<uint32_t> codes;
    for (const media_format& f : media_formats()) {
        EXPECT_GT(f.ctype, CTYPE_REFERENCE);
        EXPECT_FALSE(f.name.empty()) << f.ctype;
        // An equivalence, so it fails both for a parser that no suffix can reach and for a suffix
        // that leads to a row without a parser.
        EXPECT_EQ(f.info_get != nullptr, !f.suffixes.empty()) << f.ctype;
        if (!f.info_get) {
            EXPECT_TRUE(!f.supported && !f.profile) << f.ctype;
        }
        // The code is counted before it is added, so the first sight of a code gives 0 and a
        // duplicate row gives 1.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), f.ctype), 0) << f.ctype;
        codes.push_back(f.ctype);
    }
    for (uint32_t code : {CTYPE_IMAGE, CTYPE_JPEG, CTYPE_WMA, CTYPE_WMV, CTYPE_MP4_VIDEO, CTYPE_3GP_AUDIO,
                          CTYPE_TS, CTYPE_PLS, CTYPE_MOV}) {
        const media_format* f = media_format_of(code);
        // A code without a row yields null, so the loop has to stop here before f->name is read.
        ASSERT_NE(f, nullptr) << code;
        EXPECT_FALSE(f->name.empty()) << code;
    }
    // Containers are not a file format, and the lookup reports that with null instead of some
    // default row.
    EXPECT_EQ(media_format_of(CTYPE_CONTAINER), nullptr);
    EXPECT_TRUE(media_date_from_header(CTYPE_MP4_AUDIO));
    EXPECT_TRUE(media_date_from_header(CTYPE_MOV));
    EXPECT_FALSE(media_date_from_header(CTYPE_MP3));
}

// Damaged headers give durations of every size; the average rate must stay
// a defined conversion.
TEST(MediaBitRate, average_or_zero) {
    // The rate is bytes * 8 / seconds: 1000 bytes in 1 s give 8000, and 2^40 bytes in 8 s give
    // 2^40 again. Zero, negative and NaN durations give 0. NaN needs its own thought, as a test
    // like seconds <= 0 is false for it. With 1e-300 s the quotient is far beyond 64 bits, and
    // converting such a double to an integer is undefined in C++, so 0 is expected there too.
    const struct {
        uint64_t bytes;
        double seconds;
        uint64_t rate;
    } cases[] = {
        {1000, 1.0, 8000},       {1000, 0.0, 0},
        {1000, -2.0, 0},         {1000, std::numeric_limits<double>::quiet_NaN(), 0},
        {UINT64_MAX, 1e-300, 0}, {1ull << 40, 8.0, 1ull << 40},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_bit_rate(c.bytes, c.seconds), c.rate) << c.bytes << " " << c.seconds;
}

// A missing month or day counts as the first, so "2001-05" is 2001-05-01. Fractions and the zone
// offset do not change the result: "+02:00" gives the same 989651289 as "Z". Text after a complete
// year is ignored, but a fifth digit as in "20011" refuses the whole text. Years run from 1970 to
// 2105, since 32 bits of seconds run out early in 2106. Days are checked against the calendar, so
// February 29 passes in 2000 and fails in 2001.
TEST(MediaDate, tag_dates) {
    struct row {
        const char* text;
        bool ok;
        uint32_t seconds;
    } rows[] = {
        {"1970", true, 0},
        {"2001", true, 978307200},
        {"2001-05", true, 988675200},
        {"2001-05-12", true, 989625600},
        {"2001-05-12T07:08", true, 989651280},
        {"2001-05-12T07:08:09Z", true, 989651289},
        {"2001-05-12 07:08:09.500+02:00", true, 989651289},
        {" 2004", true, 1072915200},
        {"2004 (remastered)", true, 1072915200},
        {"2000-02-29", true, 951782400},
        {"2105-12-31", true, 4291660800u},
        {"2001-02-29", false, 0},
        {"2001-13", false, 0},
        {"1969", false, 0},
        {"2106", false, 0},
        {"20011", false, 0},
        {"200", false, 0},
        {"", false, 0},
        {"May 2001", false, 0},
        {"2001-05-12T25:00", false, 0},
    };
    for (const row& r : rows) {
        // Preset to a value that no row expects, so a parser that returns true without storing a
        // result is caught. After a refusal the variable is not examined.
        uint32_t seconds = 12345;
        EXPECT_EQ(media_tag_date_parse(r.text, &seconds), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(seconds, r.seconds) << r.text;
        }
    }
}

TEST(MediaMime, strings_and_check) {
    EXPECT_STREQ(dlna_getMimeString(MIME_VIDEO_MP4), "video/mp4");
    EXPECT_STREQ(dlna_getMimeString(MIME_AUDIO_L16), "audio/l16");
    EXPECT_STREQ(dlna_getMimeString(MIME_AUDIO_PLS), "audio/pls");
    // Codes without a string, 0 as well as 1000, give a printable text, not null.
    EXPECT_STREQ(dlna_getMimeString(0), "unknown");
    EXPECT_STREQ(dlna_getMimeString(1000), "unknown");

    // The check compares a known type with the start of the text, ignoring case. That lets
    // parameters through, as in "audio/L16;rate=44100", and also longer names such as
    // "video/mp4v-es" and "text/xmlx". A shortened type like "video/mp" fails, and so does the
    // empty text.
    struct row {
        const char* text;
        int accepted;
    } rows[] = {
        {"VIDEO/MP4", 1},
        {"video/mp", 0},
        {"application/ogg", 0},
        {"video/mp4v-es", 1},
        {"audio/L16;rate=44100", 1},
        {"video/x-webm", 1},
        {"", 0},
        {"text/xmlx", 1},
    };
    for (const row& r : rows) EXPECT_EQ(dlna_check_mime_type(r.text), r.accepted) << r.text;
}

// The text must have exactly three colons. The last field may be empty, but its colon may not be
// missing.
TEST(MediaPinfo, split_into_four_fields) {
    media_pinfo p{};
    ASSERT_EQ(media_pinfo_set(&p, MEM_MEDIA_PINFO, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3"), 1);
    EXPECT_EQ(strpnt_cmp(&p.protocol, "http-get"), 0);
    EXPECT_EQ(strpnt_cmp(&p.network, "*"), 0);
    EXPECT_EQ(strpnt_cmp(&p.content_format, "audio/mpeg"), 0);
    EXPECT_EQ(strpnt_cmp(&p.additional_info, "DLNA.ORG_PN=MP3"), 0);
    EXPECT_EQ(media_ctype_get_by_pinfo(&p), CTYPE_MP3);

    // The record still holds the text parsed above. A refused text must therefore clear the copy
    // and all four lengths, so that no field of the earlier text survives. The three texts have
    // too few fields, too many fields and none.
    for (const char* bad : {"http-get:*:audio/mpeg", "http-get:*:audio/mpeg:a:b", ""}) {
        EXPECT_EQ(media_pinfo_set(&p, MEM_MEDIA_PINFO, bad), 0) << bad;
        EXPECT_EQ(p.copy, nullptr);
        EXPECT_EQ(p.protocol.len + p.network.len + p.content_format.len + p.additional_info.len, 0u);
    }
    ASSERT_EQ(media_pinfo_set(&p, MEM_MEDIA_PINFO, "http-get:*:*:"), 1);
    EXPECT_EQ(p.additional_info.len, 0u);
    // Unset takes the same memory tag that was given to set, and leaves copy null.
    media_pinfo_unset(&p, MEM_MEDIA_PINFO);
    EXPECT_EQ(p.copy, nullptr);
}

// Both the profile name and the MIME type can decide. "audio/x" is no known type, yet
// DLNA.ORG_PN=LPCM makes it LPCM; with "*" in the last field the MIME type decides alone. Unlike
// dlna_check_mime_type, a longer name does not match here: "image/pngx" gives 0.
TEST(MediaPinfo, ctype_from_profile_and_mime) {
    struct row {
        const char* text;
        uint32_t ctype;
    } rows[] = {
        {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM", CTYPE_JPEG},
        {"http-get:*:audio/L16;rate=44100;channels=2:*", CTYPE_LPCM},
        {"http-get:*:audio/x:DLNA.ORG_PN=LPCM", CTYPE_LPCM},
        {"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_MP4_SP_AAC", CTYPE_MP4},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL", CTYPE_MPEG2},
        {"http-get:*:IMAGE/PNG:*", CTYPE_PNG},
        {"http-get:*:audio/mp4:*", CTYPE_MP4_AUDIO},
        {"http-get:*:video/3gpp:*", CTYPE_3GP_VIDEO},
        {"http-get:*:audio/x-wav:*", CTYPE_WAV},
        {"http-get:*:video/x-ms-wmv:*", CTYPE_WMV},
        {"http-get:*:audio/wav:*", 0},
        {"http-get:*:image/pngx:*", 0},
    };
    for (const row& r : rows) {
        // Each row starts from a zeroed record and ends with an unset, so no row depends on the
        // fields of the one before it.
        media_pinfo p{};
        ASSERT_EQ(media_pinfo_set(&p, MEM_MEDIA_PINFO, r.text), 1) << r.text;
        EXPECT_EQ(media_ctype_get_by_pinfo(&p), r.ctype) << r.text;
        media_pinfo_unset(&p, MEM_MEDIA_PINFO);
    }
}

// Walks one record through the getters' fallbacks. The steps build on each other: class_flags and
// ctype set in one step are still in place in the next.
TEST(MediaRecord, title_class_pinfo_fallbacks) {
    media_info info{};
    EXPECT_STREQ(media_get_title(&info), "Unknown Title");
    // Stack arrays, so this record is not handed to media_info_free.
    char empty[] = "";
    char name[] = "song.mp3";
    // An empty title counts as missing, so the file name takes its place; the fixed text is used
    // when there is neither.
    info.title = empty;
    info.name = name;
    EXPECT_STREQ(media_get_title(&info), "song.mp3");

    EXPECT_EQ(media_get_upup_class(&info), nullptr);
    // Several class bits may be set at once and the getter ranks them: video goes before playlist
    // and, below, image before audio. With no bit set the class is null.
    info.class_flags = MEDIA_CLASS_PLAYLIST | MEDIA_CLASS_VIDEO;
    EXPECT_STREQ(media_get_upup_class(&info), "object.item.videoItem");
    info.class_flags = MEDIA_CLASS_IMAGE | MEDIA_CLASS_AUDIO;
    EXPECT_STREQ(media_get_upup_class(&info), "object.item.imageItem");

    // pinfo was never stored in this record, so for an image the getter derives the text from
    // ctype. Without a size to judge by, GIF and PNG get their LRG profile.
    info.ctype = CTYPE_GIF;
    EXPECT_STREQ(media_get_pinfo(&info),
                 "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    info.ctype = CTYPE_BMP;
    EXPECT_STREQ(media_get_pinfo(&info), "http-get:*:image/bmp:DLNA.ORG_PN=BMP;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    info.ctype = CTYPE_PNG;
    EXPECT_STREQ(media_get_pinfo(&info),
                 "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    // ctype is still CTYPE_PNG, which shows that the fallback depends on the image class bit and
    // not on the type code alone.
    info.class_flags = MEDIA_CLASS_AUDIO;
    EXPECT_EQ(media_get_pinfo(&info), nullptr);
}

// PCM length follows from the size alone: 2 channels of 2 bytes make 4 bytes a frame, so 44100
// frames a second are 176400 bytes and 1764000 bytes last 10 s.
TEST(MediaRecord, pcm_duration_and_split) {
    media_info info{};
    info.sample_rate = 44100;
    info.channels = 2;
    info.size = dlna_uint64_make(10ull * 44100 * 4);
    ASSERT_EQ(media_get_duration(&info), MEDIA_OK);
    EXPECT_EQ(info.duration, 10.0);
    EXPECT_EQ(info.dur_hours, 0);
    EXPECT_EQ(info.dur_minutes, 0);
    EXPECT_EQ(info.dur_seconds, 10);
    EXPECT_EQ(info.dur_millis, 0);
    // One byte short of ten seconds gives 9.0, not 9.99: the duration is cut to whole seconds.
    info.size = dlna_uint64_make(10ull * 44100 * 4 - 1);
    ASSERT_EQ(media_get_duration(&info), MEDIA_OK);
    EXPECT_EQ(info.duration, 9.0);

    // 3723.456 s is 3600 + 120 + 3 s and 456 ms. A double holds this value only approximately, and
    // the split must still arrive at 456.
    info.duration = 3723.456;
    media_duration_split(&info);
    EXPECT_EQ(info.dur_hours, 1);
    EXPECT_EQ(info.dur_minutes, 2);
    EXPECT_EQ(info.dur_seconds, 3);
    EXPECT_EQ(info.dur_millis, 456);

    // A zero rate or channel count is refused, not divided by.
    info.channels = 0;
    EXPECT_EQ(media_get_duration(&info), MEDIA_ERR_GENERAL);
    info.channels = 2;
    info.sample_rate = 0;
    EXPECT_EQ(media_get_duration(&info), MEDIA_ERR_GENERAL);
}

// One class per format handler.
constexpr int32_t HANDLER_COUNT = 21;

// Pins the exact text of the source list. It is made of the handlers' entries in registration
// order, so moving, adding or dropping a registration changes the result and has to be matched in
// the tables below.
TEST(MediaRegistry, source_list_in_registration_order) {
    media_manager* mgr = media_manager_alloc();
    ASSERT_EQ(media_manager_register_all(mgr), 1);
    std::vector<uint32_t> order;
    // Follows the links from the head, which shows that a new class goes to the end of the list.
    for (media_class* c = mgr->classes.head; c; c = c->next) order.push_back(c->ctype);
    EXPECT_EQ(order, (std::vector<uint32_t>{
                         CTYPE_PNG,   CTYPE_GIF, CTYPE_BMP,  CTYPE_LPCM, CTYPE_MP3,  CTYPE_WAV, CTYPE_ASF,
                         CTYPE_MPEG2, CTYPE_3GP, CTYPE_MP4,  CTYPE_M3U,  CTYPE_JPEG, CTYPE_MOV, CTYPE_TS,
                         CTYPE_FLAC,  CTYPE_OGG, CTYPE_ADTS, CTYPE_MKV,  CTYPE_WEBM, CTYPE_AVI, CTYPE_PLS}));
    EXPECT_EQ(mgr->classes.count, HANDLER_COUNT);
    ASSERT_EQ(media_manager_prepare_source_pinfo(mgr), 1);
    // Each MIME type with the profiles that follow it, in list order; an
    // empty profile is an entry without DLNA.ORG_PN.
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"image/png", {"PNG_LRG"}},
        {"image/gif", {"GIF_LRG"}},
        {"image/bmp", {"BMP"}},
        {"audio/L16;rate=44100;channels=1", {"LPCM"}},
        {"audio/L16;rate=44100;channels=2", {"LPCM"}},
        {"audio/L16;rate=48000;channels=1", {"LPCM"}},
        {"audio/L16;rate=48000;channels=2", {"LPCM"}},
        {"audio/mpeg", {"MP3"}},
        {"audio/wav", {""}},
        {"audio/x-ms-wma", {"WMABASE", "WMAFULL", "WMAPRO"}},
        {"video/x-ms-wmv",
         {"WMVMED_BASE", "WMVMED_FULL", "WMVMED_PRO", "WMVHIGH_FULL", "WMVHIGH_PRO", "WMVHM_BASE",
          "WMVSPLL_BASE", "WMVSPML_BASE", "WMVSPML_MP3"}},
        {"video/mpeg", {"MPEG_PS_NTSC", "MPEG_PS_PAL"}},
        {"video/vnd.dlna.mpeg-tts", {"MPEG_TS_SD_NA", "MPEG_TS_SD_NA_T"}},
        {"video/mpeg", {"MPEG_TS_SD_NA_ISO"}},
        {"video/vnd.dlna.mpeg-tts", {"MPEG_TS_HD_NA", "MPEG_TS_HD_NA_T"}},
        {"video/mpeg", {"MPEG_TS_HD_NA_ISO"}},
        {"video/vnd.dlna.mpeg-tts", {"MPEG_TS_SD_KO", "MPEG_TS_SD_KO_T"}},
        {"video/mpeg", {"MPEG_TS_SD_KO_ISO"}},
        {"video/vnd.dlna.mpeg-tts", {"MPEG_TS_HD_KO", "MPEG_TS_HD_KO_T"}},
        {"video/mpeg", {"MPEG_TS_HD_KO_ISO"}},
        {"video/vnd.dlna.mpeg-tts", {"MPEG_TS_SD_EU", "MPEG_TS_SD_EU_T"}},
        {"video/mpeg", {"MPEG_TS_SD_EU_ISO"}},
        {"video/vnd.dlna.mpeg-tts", {"MPEG_TS_JP_T"}},
        {"audio/3gpp",
         {"AAC_ISO", "AAC_ISO_320", "AAC_MULT5_ISO", "HEAAC_L2_ISO", "HEAAC_MULT5_ISO", "HEAAC_L3_ISO",
          "BSAC_ISO", "BSAC_MULT5_ISO"}},
        {"video/3gpp",
         {"MPEG4_H263_MP4_P0_L10_AAC", "MPEG4_P2_3GPP_SP_L0B_AMR", "MPEG4_P2_3GPP_SP_L0B_AAC",
          "MPEG4_H263_3GPP_P3_L10_AMR"}},
        {"video/mp4", {"MPEG4_P2_MP4_SP_AAC", "AVC_MP4_BL_CIF15_AAC_520"}},
        {"audio/mp4", {"AAC_ISO", "AAC_ISO_320", "AAC_MULT5_ISO"}},
        {"audio/mpeg", {"AAC_MULT5_ADTS"}},
        {"audio/mp4", {"HEAAC_L2_ISO", "HEAAC_MULT5_ISO", "HEAAC_L3_ISO"}},
        {"audio/vnd.dlna.adts", {"HEAAC_MULT5_ADTS"}},
        {"audio/x-sony-oma", {"ATRAC3plus"}},
        {"audio/mp4", {"BSAC_ISO", "BSAC_MULT5_ISO"}},
        {"video/mp4",
         {"MPEG4_P2_MP4_SP_HEAAC",
          "MPEG4_P2_MP4_ASP_AAC",
          "MPEG4_P2_MP4_ASP_HEAAC",
          "MPEG4_P2_MP4_ASP_HEAAC_MULT5",
          "MPEG4_P2_MP4_ASP_L5_SO_AAC",
          "MPEG4_P2_MP4_ASP_L5_SO_HEAAC",
          "MPEG4_P2_MP4_ASP_L5_SO_HEAAC_MULT5",
          "MPEG4_P2_MP4_ASP_L4_SO_AAC",
          "MPEG4_P2_MP4_ASP_L4_SO_HEAAC",
          "MPEG4_P2_MP4_ASP_L4_SO_HEAAC_MULT5",
          "MPEG4_H263_MP4_P0_L10_AAC",
          "AVC_MP4_MP_SD_AAC_MULT5",
          "AVC_MP4_MP_SD_MPEG1_L3",
          "AVC_MP4_MP_SD_HEAAC_L2",
          "AVC_MP4_MP_SD_AAC_LTP",
          "AVC_MP4_MP_SD_AAC_LTP_MULT5",
          "AVC_MP4_MP_SD_AAC_LTP_MULT7",
          "AVC_MP4_BL_CIF30_AAC_MULT5",
          "AVC_MP4_BL_CIF30_MPEG1_L3",
          "AVC_MP4_BL_CIF30_HEAAC_L2",
          "AVC_MP4_BL_CIF30_AAC_LTP",
          "AVC_MP4_BL_CIF30_AAC_LTP_MULT5",
          "AVC_MP4_BL_CIF15_HEAAC",
          "AVC_MP4_BL_CIF15_AAC",
          "AVC_MP4_BL_CIF15_AAC_LTP",
          "AVC_MP4_BL_L12_CIF15_HEAAC",
          "AVC_MP4_BL_L3L_SD_AAC",
          "AVC_MP4_MP_HD_720p_AAC",
          "AVC_MP4_MP_SD_AC3"}},
        {"image/jpeg", {"JPEG_TN", "JPEG_SM", "JPEG_MED", "JPEG_LRG"}},
        {"video/quicktime", {""}},
        {"video/mp2t", {""}},
    };
    // The expected text is built the way the real list is laid out: entries joined by commas,
    // first from the groups, then from three shorter lists for the handlers that follow.
    std::string expected;
    size_t entries = 0;
    for (const auto& [mime, profiles] : groups)
        for (const std::string& profile : profiles) {
            // The comma goes before an entry, not after it, so the list neither starts nor ends
            // with one.
            if (!expected.empty()) expected += ",";
            // An empty profile drops DLNA.ORG_PN together with its semicolon, so "audio/wav" ends
            // up as http-get:*:audio/wav:DLNA.ORG_OP=01;DLNA.ORG_CI=0.
            expected += "http-get:*:" + mime + ":" + (profile.empty() ? "" : "DLNA.ORG_PN=" + profile + ";") +
                        "DLNA.ORG_OP=01;DLNA.ORG_CI=0";
            ++entries;
        }
    // Each transport stream profile for 192-byte packets, then for 188.
    for (const char* name :
         {"MPEG_TS_SD_NA", "MPEG_TS_HD_NA", "MPEG_TS_SD_EU", "AVC_TS_BL_CIF30_AAC_MULT5",
          "AVC_TS_BL_CIF30_MPEG1_L3", "AVC_TS_BL_CIF30_AC3", "AVC_TS_MP_SD_AAC_MULT5",
          "AVC_TS_MP_SD_MPEG1_L3", "AVC_TS_MP_SD_AC3", "AVC_TS_MP_HD_AAC_MULT5", "AVC_TS_MP_HD_MPEG1_L3",
          "AVC_TS_MP_HD_AC3", "AVC_TS_HP_SD_AAC_MULT5", "AVC_TS_HP_SD_MPEG1_L3", "AVC_TS_HP_SD_AC3",
          "AVC_TS_HP_HD_AAC_MULT5", "AVC_TS_HP_HD_MPEG1_L3", "AVC_TS_HP_HD_AC3"}) {
        // The leading comma needs no test here because the groups have already filled the string.
        // Each name gives a pair of entries, the plain profile under the tts type and the _ISO one
        // under video/mpeg.
        expected += std::string(",http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=") + name +
                    ";DLNA.ORG_OP=01;DLNA.ORG_CI=0,http-get:*:video/mpeg:DLNA.ORG_PN=" + name +
                    "_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        entries += 2;
    }
    // These strings carry their own colon and, where there is a profile, its semicolon, so the
    // same ending fits both kinds.
    for (const char* entry : {"audio/flac:", "audio/ogg:", "audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS_320;",
                              "audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS;",
                              "audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_MULT5_ADTS;", "audio/aac:"}) {
        expected += std::string(",http-get:*:") + entry + "DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        ++entries;
    }
    for (const char* mime :
         {"video/x-matroska", "audio/x-matroska", "video/webm", "audio/webm", "video/x-msvideo"}) {
        expected += std::string(",http-get:*:") + mime + ":DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        ++entries;
    }
    // Counts the test's own tables: 99 from the groups, 18 * 2 for the transport streams, 6 and 5
    // from the last two lists. It makes a change of the tables a deliberate one before the long
    // strings are compared.
    EXPECT_EQ(entries, 146u);
    EXPECT_EQ(std::string(mgr->source_pinfo), expected);
    media_manager_free(mgr);
}

// Writes to the buffer before it fails, so that a half-built list exists at the moment of the
// error.
int failing_append(media_class*, sbuf* buf) {
    sbuf_add_str(buf, "partial");
    return MEDIA_ERR_NOMEM;
}
// A handler that accepts any file and leaves the record as it is, for tests where just the
// registration matters.
int no_info(media_info*) { return MEDIA_OK; }

TEST(MediaRegistry, failed_append_discards_the_list) {
    media_manager* mgr = media_manager_alloc();
    ASSERT_EQ(media_manager_register_handler(mgr, CTYPE_M3U, failing_append, no_info), 1);
    // The failure must reach the caller as 0, and "partial" must not show up as the source list.
    EXPECT_EQ(media_manager_prepare_source_pinfo(mgr), 0);
    EXPECT_EQ(mgr->source_pinfo, nullptr);
    media_manager_free(mgr);
}

// Memory running out at any step stops the set-up with 0 and leaves nothing behind.
TEST(MediaRegistry, memory_shortage_stops_the_set_up) {
    // Each round lets the set-up get further before an allocation fails. The loop leaves at the
    // first n that is enough for all three steps.
    for (int32_t n = 0;; ++n) {
        dlna_memory_fail_after(n);
        media_manager* mgr = media_manager_alloc();
        // A step runs only if the one before it succeeded, so a null manager or a half-filled
        // registry is never passed on.
        int registered = mgr ? media_manager_register_all(mgr) : 0;
        int prepared = registered ? media_manager_prepare_source_pinfo(mgr) : 0;
        // The limit is global, so it is lifted before the checks and before anything else
        // allocates.
        dlna_memory_fail_after(-1);
        if (prepared) {
            EXPECT_EQ(mgr->classes.count, HANDLER_COUNT);
            EXPECT_NE(mgr->source_pinfo, nullptr);
            media_manager_free(mgr);
            break;
        }
        if (mgr) {
            EXPECT_EQ(mgr->source_pinfo, nullptr) << n;
        }
        // mgr is null when the manager's own allocation was the one that failed, so
        // media_manager_free has to accept null.
        media_manager_free(mgr);
    }
}

TEST(MediaRegistryDeath, registering_a_linked_class_stops) {
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of continuing from a bare fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first registration links cls into the list and the second finds it already linked. The
    // text is a pattern matched against what the dying process writes to stderr.
    EXPECT_DEATH(
        {
            media_manager* mgr = media_manager_alloc();
            media_class* cls = media_class_alloc(CTYPE_M3U, media_append_no_pinfo, no_info);
            media_manager_register_class(mgr, cls);
            media_manager_register_class(mgr, cls);
        },
        "Stop at dlna/media/info_media api=media_manager_register_class");
}

// Takes the scratch folder and the write and probe helpers from media_test; a name of its own
// groups the tests that go through media_info_get.
class MediaInfoGetTest : public media_test {};

TEST_F(MediaInfoGetTest, path_split_and_unhandled_types) {
    // The folder has to exist before a file is written into it.
    std::filesystem::create_directory(dir_ + "/Music");
    probed_info song;
    probe(write("Music/song.MP3", bytes{0xFF, 0xFB, 0x90, 0x00}), song);
    EXPECT_EQ(song.result, MEDIA_OK);
    EXPECT_EQ(song.info.ctype, CTYPE_MP3);
    EXPECT_STREQ(song.info.name, "song.MP3");
    // folder holds just the name of the innermost folder, not the path to it.
    EXPECT_STREQ(song.info.folder, "Music");

    probed_info plain;
    probe(write("song", "data"), plain);
    // A file that no handler claims is not an error. It keeps ctype 0 and no class, but its size
    // is still filled in.
    EXPECT_EQ(plain.result, MEDIA_OK);
    EXPECT_EQ(plain.info.ctype, 0u);
    EXPECT_EQ(plain.info.class_flags, 0u);
    EXPECT_EQ(dlna_uint64_value(plain.info.size), 4u);

    // A .jpeg that is not a JPEG is refused by its handler and gets no class.
    probed_info photo;
    probe(write("photo.jpeg", "jpeg"), photo);
    EXPECT_EQ(photo.result, MEDIA_ERR_SIGNATURE);
    // The type found from the suffix stays in the record after the refusal, so class_flags, not
    // ctype, tells whether the file was accepted.
    EXPECT_EQ(photo.info.ctype, CTYPE_JPEG);
    EXPECT_EQ(photo.info.class_flags, 0u);

    probed_info missing;
    probe(dir_ + "/missing.mp3", missing);
    EXPECT_EQ(missing.result, MEDIA_ERR_GENERAL);
}

TEST_F(MediaInfoGetTest, preset_ctype_is_kept) {
    probed_info p;
    // The suffix alone would select CTYPE_MP3. A type already set in the record wins, and the M3U
    // handler runs.
    probe(write("upload.mp3", "#EXTM3U\n"), p, CTYPE_M3U);
    EXPECT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.ctype, CTYPE_M3U);
    EXPECT_STREQ(p.info.pinfo, "http-get:*:audio/m3u:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
}

TEST_F(MediaInfoGetTest, playlists) {
    probed_info m3u;
    // The file is empty on purpose: a playlist gets its class and pinfo without having any
    // entries.
    probe(write("list.m3u", ""), m3u);
    EXPECT_EQ(m3u.result, MEDIA_OK);
    EXPECT_EQ(m3u.info.class_flags, MEDIA_CLASS_PLAYLIST);
    EXPECT_STREQ(m3u.info.pinfo, "http-get:*:audio/m3u:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_STREQ(media_get_upup_class(&m3u.info), "object.container.playlistContainer");
    EXPECT_STREQ(media_get_title(&m3u.info), "list.m3u");

    probed_info pls;
    probe(write("list.pls", "[playlist]\n"), pls);
    EXPECT_EQ(pls.info.ctype, CTYPE_PLS);
    EXPECT_EQ(pls.info.class_flags, MEDIA_CLASS_PLAYLIST);
    EXPECT_STREQ(pls.info.pinfo, "http-get:*:audio/pls:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
}

// The entries of M3U, M3U8 and PLS files: in order, made absolute against
// the playlist's folder, with their titles, in UTF-8 whatever the file's
// text; entries that name no local file are left out.
TEST_F(MediaInfoGetTest, playlist_entries) {
    using entries = std::vector<std::pair<std::string, std::string>>;
    // Playlists go one folder below dir_, so that "../up.mp3" leads to a place inside the test's
    // own folder.
    const std::string d = dir_ + "/lists";
    std::filesystem::create_directories(d);
    // In a.m3u the byte order mark and the CR of each line end are dropped. A title is the text
    // after the comma and belongs to the next entry alone, so "../up.mp3" has none. Backslashes
    // become slashes, "%20" in a file URL becomes a space, and "." and ".." are resolved. In d.pls
    // File1 comes before File2 although it is written later, and the stream File3 is left out
    // despite NumberOfEntries=3.
    struct {
        const char* name;
        std::string text;
        entries want;
    } cases[] = {
        {"a.m3u",
         "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:123,Band - Song\r\nsong.mp3\r\n\r\n# a comment\r\n../up.mp3\r\n"
         "/abs/x.wav\r\nhttp://radio.example/stream\r\n#EXTINF:-1 tvg-id=\"x\",Live\r\nsub\\win.mp3\r\n"
         "file:///abs/with%20space.mp3\r\n./here/./a.mp3",
         {{d + "/song.mp3", "Band - Song"},
          {dir_ + "/up.mp3", ""},
          {"/abs/x.wav", ""},
          {d + "/sub/win.mp3", "Live"},
          {"/abs/with space.mp3", ""},
          {d + "/here/a.mp3", ""}}},
        // Latin-1 text (not UTF-8) is converted; M3U8 is UTF-8.
        {"b.m3u", "#EXTINF:1,Caf\xE9\n\xE9t\xE9.mp3\n", {{d + "/\xC3\xA9t\xC3\xA9.mp3", "Caf\xC3\xA9"}}},
        {"c.m3u8",
         "#EXTINF:1,Caf\xC3\xA9\n\xC3\xA9t\xC3\xA9.mp3\n",
         {{d + "/\xC3\xA9t\xC3\xA9.mp3", "Caf\xC3\xA9"}}},
        // PLS: by the entries' numbers, each with its title.
        {"d.pls",
         "[playlist]\nFile2=two.mp3\nTitle2=Second\nFile1=/abs/one.mp3\nTitle1=First\nFile3=http://x/y\n"
         "NumberOfEntries=3\nVersion=2\n",
         {{"/abs/one.mp3", "First"}, {d + "/two.mp3", "Second"}}},
        {"e.m3u", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<playlist_entry> got;
        ASSERT_TRUE(playlist_read(write(std::string("lists/") + c.name, c.text).c_str(), &got)) << c.name;
        entries pairs;
        // Reduced to pairs so that one comparison covers paths, titles, order and count.
        for (const playlist_entry& e : got) pairs.emplace_back(e.path, e.title);
        EXPECT_EQ(pairs, c.want) << c.name;
    }
    std::vector<playlist_entry> got;
    // A missing file returns false, while the empty e.m3u above returns true with no entries.
    EXPECT_FALSE(playlist_read((d + "/missing.m3u").c_str(), &got));
    // One byte over PLAYLIST_MAX_BYTES is enough for a refusal.
    EXPECT_FALSE(
        playlist_read(write_sized("lists/huge.m3u", bytes{'#'}, PLAYLIST_MAX_BYTES + 1).c_str(), &got));
}

// A handler receives nothing but the record, so the test passes the movie time to the fake one
// through this variable and sets it before each call.
uint32_t mp4_movie_time;
// Stands in for a parser that has read a movie time, and overwrites the date even when that time
// is 0.
int fake_mp4_info(media_info* info) {
    info->date = mp4_movie_time;
    return MEDIA_OK;
}

// The MP4 family's movie times count from 1904; the registry moves them to
// 1970. A movie time of 0 is unknown, and the file's own time stands.
TEST_F(MediaInfoGetTest, mp4_family_dates_move_to_1970) {
    media_manager* mgr = media_manager_alloc();
    ASSERT_EQ(media_manager_register_handler(mgr, CTYPE_MP4, media_append_no_pinfo, fake_mp4_info), 1);
    std::string path = write("movie.mp4", "x");
    dlna_file_stat st{};
    ASSERT_EQ(dlnaFileSystemStatPeer(path.c_str(), &st), 0);
    // Read straight from the file system, as the value that must come back when the movie time is
    // unknown.
    const uint32_t file_time = st.time;
    // 2082844800 is the number of seconds from 1904 to 1970. A movie time equal to it gives 0,
    // which is a real date and differs from a movie time of 0; 100 more gives 100. The last row
    // lies 100 seconds before 1970 and is expected as the distance 100, not as a wrapped 32-bit
    // value.
    struct row {
        uint32_t movie;
        uint32_t date;
    } rows[] = {{2082844800u, 0}, {0, file_time}, {2082844800u + 100, 100}, {2082844700u, 100}};
    for (const row& r : rows) {
        mp4_movie_time = r.movie;
        // ctype starts at 0, so the .mp4 suffix picks the type and with it the fake handler.
        media_info info{};
        info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
        EXPECT_EQ(media_info_get(mgr, &info), MEDIA_OK);
        EXPECT_EQ(info.date, r.date);
        media_info_free(&info);
    }
    media_manager_free(mgr);
}

}  // namespace
