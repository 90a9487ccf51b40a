/*
 * Checks how four-field protocolInfo texts, split at ":" with parameters split at ";", are taken
 * apart, built and trimmed. Tests are mostly tables of inputs and expected results, and a failing
 * row prints its own input. Functions that hand back a new text go through take(), which turns it
 * into a std::string and frees the buffer, while a MIME looked up from a profile is compared in
 * place and not freed. One test makes memory run short at later and later points, and the last
 * applies the parameter check to a parsed XML item.
 */
#include "dlna/media/dlna_pinfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dlna/media/info_media.h"
#include "peer/memory_peer.h"

namespace {

// Takes a copy result and frees it.
std::string take(char* copy) {
    // A null result becomes the text "(null)", so rows can expect failure through the same
    // comparison as success.
    if (!copy) return "(null)";
    // The characters are copied before the buffer is released, so the returned string does not
    // point into freed memory.
    std::string s = copy;
    xfree(MEM_MEDIA_PINFO, copy);
    return s;
}

constexpr const char* MP3 = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0";

TEST(pinfo, fields_and_parameters) {
    // The first OP digit stands for time seek and the second for byte seek, so "01" means byte
    // seek only.
    EXPECT_EQ(pinfo_is_support_byte_seek(MP3, 0), 1);
    EXPECT_EQ(pinfo_is_support_time_seek(MP3, 0), 0);
    // The profile text does not stop at ";". Later parameters come along with the name, and
    // callers have to cut them off themselves.
    EXPECT_EQ(take(pinfo_get_profile(MP3)), "MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_STREQ(pinfo_get_mime_from_profile(MP3), "audio/mpeg");
    EXPECT_EQ(take(pinfo_get_mime_type(MP3)), "audio/mpeg");
    strpnt ci{};
    ASSERT_EQ(pinfo_get_dlna_attr(MP3, "DLNA.ORG_CI", &ci), 1);
    // The value comes back as a pointer and a length, so both are used here instead of counting on
    // a terminator after it.
    EXPECT_EQ(std::string(ci.ptr, ci.len), "0");
    EXPECT_EQ(pinfo_get_dlna_attr(MP3, "DLNA.ORG_FLAGS", &ci), 0);
    EXPECT_EQ(pinfo_get_dlna_attr("http-get:*:audio/mpeg", "DLNA.ORG_CI", &ci), 0);

    // The profile runs to a fourth ":"; a field without "=" has none.
    EXPECT_EQ(take(pinfo_get_profile("a:b:c:DLNA.ORG_PN=X:more")), "X");
    EXPECT_EQ(take(pinfo_get_profile("a:b:c:*")), "(null)");
    // The "=" here sits in the third field. Without a fourth field there is no profile, whatever
    // the earlier fields contain.
    EXPECT_EQ(take(pinfo_get_profile("a:b:c=d")), "(null)");
    EXPECT_EQ(take(pinfo_get_mime_type("a:b:video/mpeg")), "video/mpeg");
    EXPECT_EQ(take(pinfo_get_mime_type("a:b")), "(null)");

    const char* fourth = nullptr;
    const char* end = nullptr;
    // The result follows the number of colons but stops at three: "a:b" gives 1, and "a:b:c:d:e"
    // gives 3 although it has four.
    EXPECT_EQ(pinfo_get_protocol_offset("a:b", &fourth, &end), 1);
    EXPECT_EQ(pinfo_get_protocol_offset("a:b:c:d:e", &fourth, &end), 3);
    // The start pointer runs on to the end of the whole text. Only the second pointer, at the
    // closing ":", bounds the field, which here is one character long.
    EXPECT_STREQ(fourth, "d:e");
    EXPECT_STREQ(end, ":e");
}

TEST(pinfo, parameter_walk) {
    const char* field = "A=1;BB=22;C";
    // A null cursor starts the walk, and each call moves it to the next parameter. The call that
    // finds nothing more returns 0 and resets cursor and length, so calling again would start
    // over.
    const char* cursor = nullptr;
    uint32_t len = 0;
    std::vector<std::string> seen;
    while (pinfo_get_next_protocol(field, &cursor, &len)) seen.emplace_back(cursor, len);
    EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "BB=22", "C"}));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(pinfo, seek_support_and_odd_digits) {
    // Only the digit 1 counts as support. A missing digit or another character means no, so a lone
    // "1" gives time seek without byte seek.
    struct row {
        const char* text;
        int time, byte;
    } rows[] = {
        {"a:b:c:DLNA.ORG_OP=11", 1, 1}, {"a:b:c:DLNA.ORG_OP=10", 1, 0}, {"a:b:c:DLNA.ORG_OP=", 0, 0},
        {"a:b:c:DLNA.ORG_OP=1", 1, 0},  {"a:b:c:DLNA.ORG_OP=2x", 0, 0}, {"a:b:c:*", 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pinfo_is_support_time_seek(r.text, 0), r.time) << r.text;
        EXPECT_EQ(pinfo_is_support_byte_seek(r.text, 0), r.byte) << r.text;
    }
    // The length leaves out the terminator: "DLNA.ORG_CI=0" is 13 characters. CI and OP parameters
    // are accepted, the PN one is not.
    EXPECT_EQ(pinfo_is_support_info("DLNA.ORG_CI=0", 13), 1);
    EXPECT_EQ(pinfo_is_support_info("DLNA.ORG_OP=01", 14), 1);
    EXPECT_EQ(pinfo_is_support_info("DLNA.ORG_PN=MP3", 15), 0);
}

TEST(pinfo, flags) {
    // A flags value is 32 digits long: eight hexadecimal digits that carry the number, then 24
    // zeros.
    std::string zeros24(24, '0');
    EXPECT_EQ(pinfo_get_dlna_flags(("a:b:c:DLNA.ORG_FLAGS=000000ab" + zeros24).c_str()), 0xABu);
    EXPECT_EQ(
        pinfo_get_dlna_flags(("a:b:c:DLNA.ORG_PN=X;DLNA.ORG_FLAGS=8000000f" + zeros24 + ";x=1").c_str()),
        0x8000000Fu);
    // With 31 digits, and below with 33, the value is refused. The refusal result 0xFFFFFFFF is
    // also what a text without flags gives.
    EXPECT_EQ(pinfo_get_dlna_flags(("a:b:c:DLNA.ORG_FLAGS=000000ab" + zeros24.substr(1)).c_str()),
              0xFFFFFFFFu);
    EXPECT_EQ(pinfo_get_dlna_flags(("a:b:c:DLNA.ORG_FLAGS=000000ab" + zeros24 + "0").c_str()), 0xFFFFFFFFu);
    EXPECT_EQ(pinfo_get_dlna_flags("a:b:c:*"), 0xFFFFFFFFu);
    EXPECT_EQ(take(pinfo_create_dlna_flags(0xAB)), "DLNA.ORG_FLAGS=000000ab" + zeros24);
}

TEST(pinfo, mime_from_profile) {
    // A suffix can change the answer: MPEG_TS_SD_NA_ISO is video/mpeg, but the same name without
    // _ISO is video/vnd.dlna.mpeg-tts. Case matters too, as "mp3" finds nothing.
    struct row {
        const char* profile;
        const char* mime;
    } rows[] = {
        {"MPEG_TS_SD_NA_ISO", "video/mpeg"},
        {"MPEG_TS_SD_NA", "video/vnd.dlna.mpeg-tts"},
        {"HEAAC_MULT5_ADTS", "audio/vnd.dlna.adts"},
        {"AAC_ISO_320", "audio/3gpp"},
        {"JPEG_SM", "image/jpeg"},
        {"PNG_LRG", "image/png"},
        {"AVC_MP4_BL_CIF15_AAC_520", "video/mp4"},
        {"AVC_3GPP_BL_QCIF15_AAC", "video/3gpp"},
        {"WMVMED_BASE", "video/x-ms-wmv"},
        {"MPEG_PS_PAL", "video/mpeg"},
        {"MPEG4_H263_3GPP_P3_L10_AMR", "video/3gpp"},
        {"LPCM", "audio/L16"},
        {"WMAPRO", "audio/x-ms-wma"},
        {"ATRAC3plus", "audio/x-sony-oma"},
        {"mp3", nullptr},
    };
    for (const row& r : rows) {
        // The third field is a meaningless "x", so a correct MIME can only have come from the
        // profile.
        std::string text = std::string("http-get:*:x:DLNA.ORG_PN=") + r.profile;
        const char* mime = pinfo_get_mime_from_profile(text.c_str());
        EXPECT_STREQ(mime, r.mime) << r.profile;
    }
    EXPECT_EQ(pinfo_get_mime_from_profile("http-get:*:x:*"), nullptr);
}

TEST(pinfo, best_mime) {
    // The MIME in the text is kept if it suits the profile, as audio/adts does for AAC_ISO.
    // Otherwise the profile's own MIME replaces it, so audio/x becomes audio/3gpp. With no profile
    // the text's MIME stands.
    struct row {
        const char* text;
        const char* best;
    } rows[] = {
        {"http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320", "audio/mp4"},
        {"http-get:*:audio/adts:DLNA.ORG_PN=AAC_ISO", "audio/adts"},
        {"http-get:*:audio/x:DLNA.ORG_PN=AAC_ISO", "audio/3gpp"},
        {"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_3GPP_SP_L0B_AAC", "video/mp4"},
        {"http-get:*:audio/foo:DLNA.ORG_PN=MP3", "audio/mpeg"},
        {"http-get:*:audio/foo:*", "audio/foo"},
        {"http-get", "(null)"},
    };
    for (const row& r : rows) EXPECT_EQ(take(pinfo_get_best_mime(r.text)), r.best) << r.text;
}

TEST(pinfo, from_content_features) {
    // A null MIME is filled in from the profile. The next case has no profile, so its MIME has to
    // be passed in.
    EXPECT_EQ(take(pinfo_create_from_content_features("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", nullptr)),
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    EXPECT_EQ(take(pinfo_create_from_content_features("DLNA.ORG_OP=01", "video/mpeg")),
              "http-get:*:video/mpeg:DLNA.ORG_OP=01");
}

// A known profile names its MIME even when memory is short, so building from
// content features without a MIME fails softly instead of stopping.
TEST(pinfo, mime_from_profile_needs_no_memory) {
    // There is no upper bound: n grows by one until a text is finally built, and only then does
    // the loop end.
    for (int32_t n = 0;; ++n) {
        dlna_memory_fail_after(n);
        const char* mime = pinfo_get_mime_from_profile(MP3);
        char* text = pinfo_create_from_content_features("DLNA.ORG_PN=LPCM", nullptr);
        // Set back before the checks, so the shortage covers just the two calls above and not
        // take().
        dlna_memory_fail_after(-1);
        EXPECT_STREQ(mime, "audio/mpeg") << n;
        if (text) {
            EXPECT_EQ(take(text), "http-get:*:audio/L16:DLNA.ORG_PN=LPCM");
            break;
        }
    }
}

TEST(pinfo, other_parameter_check) {
    // A vendor parameter needs a prefix, "_", a name, "=" and a value; an empty part, or a "_"
    // found only in the value, gets it removed. If nothing remains in the fourth field, its ":"
    // goes as well, as with "x_y=1;z_w=2".
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;vnd-x_name=val",
         "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;vnd-x_name=val"},
        {"http-get:*:video/mpeg:DLNA.ORG_OP=01;bad param", "http-get:*:video/mpeg:DLNA.ORG_OP=01"},
        {"http-get:*:video/mpeg:x_y=1;z_w=2", "http-get:*:video/mpeg"},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=X;DLNA.ORG_CI=0",
         "http-get:*:video/mpeg:DLNA.ORG_PN=X;DLNA.ORG_CI=0"},
        {"http-get:*:video/mpeg:DLNA.ORG_OP=01;_name=v", "http-get:*:video/mpeg:DLNA.ORG_OP=01"},
        {"http-get:*:video/mpeg:DLNA.ORG_OP=01;v_=v", "http-get:*:video/mpeg:DLNA.ORG_OP=01"},
        {"http-get:*:video/mpeg:DLNA.ORG_OP=01;v_n=", "http-get:*:video/mpeg:DLNA.ORG_OP=01"},
        {"http-get:*:video/mpeg:DLNA.ORG_OP=01;v=n_x", "http-get:*:video/mpeg:DLNA.ORG_OP=01"},
        {"http-get:*:video/mpeg:a.b-c_N1=x_,+-9", "http-get:*:video/mpeg:a.b-c_N1=x_,+-9"},
        {"http-get:*:video/mpeg", "http-get:*:video/mpeg"},
    };
    for (const row& r : rows) {
        std::string v = r.in;
        // The text is shortened in place, so it needs a writable copy. The std::string keeps its
        // old size, which is why c_str() is compared.
        pinfo_check_other_param_text(v.data());
        EXPECT_STREQ(v.c_str(), r.out) << r.in;
    }
}

}  // namespace

namespace {

TEST(pinfo, res_elements_of_an_item) {
    sXML* item = nullptr;
    ASSERT_EQ(
        sXML_ParseStr("<item><res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_OP=01;bad param\">u</res>"
                      "<res protocolInfo=\"http-get:*:video/mpeg:a_b=c\">v</res><res>w</res>"
                      "<other protocolInfo=\"http-get:*:video/mpeg:x_y=1;z\"/></item>",
                      &item),
        SXML_OK);
    // Only res children are trimmed. The res without the attribute is passed over, and the element
    // named other keeps its text although the same rule would cut it.
    ctt_7_3_40_1_2_check_pinfo_other_param(item);
    // The XML above has no spaces between elements, so head and next lead straight from one res to
    // the following one.
    sXML* res = item->children.head;
    EXPECT_STREQ(sXML_getAttribute(res, "protocolInfo")->value, "http-get:*:video/mpeg:DLNA.ORG_OP=01");
    EXPECT_STREQ(sXML_getAttribute(res->next, "protocolInfo")->value, "http-get:*:video/mpeg:a_b=c");
    EXPECT_STREQ(sXML_getAttribute(item->children.tail, "protocolInfo")->value,
                 "http-get:*:video/mpeg:x_y=1;z");
    sXML_Free(item);
}

}  // namespace
