/*
 * Takes protocolInfo strings apart and builds them. Parameter lookup starts at
 * pinfo_get_protocol_offset, which finds the fourth field by counting colons;
 * pinfo_get_next_protocol then steps through that field, and pinfo_get_dlna_attr and
 * pinfo_get_dlna_flags build on both. The MIME calls weigh the stated type against the one the
 * profile implies, found by prefix in a fixed table. Strings returned as char* are new
 * allocations, while pinfo_get_mime_from_profile returns static text that must not be freed. The
 * vendor parameter check edits its string in place.
 */
#include "dlna/media/dlna_pinfo.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/media/info_media.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// MIME fields and profile values pass through work areas of this size.
constexpr size_t PINFO_WORK_SIZE = 256;

char* pinfo_copy(std::string_view text) {
    // Longer text is cut to 255 bytes without an error, so a copy can be shorter than its source.
    if (text.size() >= PINFO_WORK_SIZE) text = text.substr(0, PINFO_WORK_SIZE - 1);
    char* copy = static_cast<char*>(xmalloc(MEM_MEDIA_PINFO, text.size() + 1, __LINE__, __FILE__));
    if (!copy) return nullptr;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Parameter names that DLNA defines for the fourth field.
constexpr std::string_view DLNA_PARAMS[] = {"DLNA.ORG_PN", "DLNA.ORG_OP", "DLNA.ORG_PS", "DLNA.ORG_CI",
                                            "DLNA.ORG_FLAGS"};

bool is_vendor_char(char c) { return dlna_isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }
bool is_name_char(char c) { return dlna_isalnum(static_cast<unsigned char>(c)); }
bool is_value_char(char c) {
    return dlna_isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',' || c == '+' || c == '-';
}

template <class Pred>
bool all_of_nonempty(std::string_view text, Pred pred) {
    if (text.empty()) return false;
    for (char c : text)
        if (!pred(c)) return false;
    return true;
}

// The digit after "DLNA.ORG_OP=": 0 for time seeking, 1 for byte seeking.
int op_digit(const char* text, int index) {
    // With "DLNA.ORG_OP=01", index 0 gives 0 and index 1 gives 1: seeking by byte but not by time.
    const char* op = strstr(text, "DLNA.ORG_OP=");
    if (!op) return 0;
    const char* digits = op + strlen("DLNA.ORG_OP=");
    // An empty value has to stop here, as index 1 would read behind the terminating NUL.
    if (digits[0] == '\0') return 0;
    if (index == 1 && digits[1] == '\0') return 0;
    return digits[index] == '1' ? 1 : 0;
}

// The profile value: in the fourth field, the text after its first "=" up to
// a further ":" or the end, cut to the work area's length.
bool profile_value(const char* text, std::string_view* profile) {
    const char* fourth = nullptr;
    // Preset to the end of the text, because pinfo_get_protocol_offset leaves it alone when there
    // is no fourth colon.
    const char* end = text + strlen(text);
    if (pinfo_get_protocol_offset(text, &fourth, &end) != 3) return false;
    std::string_view field(fourth, static_cast<size_t>(end - fourth));
    // The value is not cut at ";": "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01" gives "MP3;DLNA.ORG_OP=01".
    // The MIME lookup therefore compares prefixes instead of testing for equality. The view points
    // into text and is valid no longer than it.
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return false;
    *profile = field.substr(eq + 1, PINFO_WORK_SIZE - 1);
    return true;
}

}  // namespace

int pinfo_get_protocol_offset(const char* text, const char** fourth, const char** end) {
    DLNA_REQUIRE(text && fourth && end);
    int colons = 0;
    for (const char* p = text; *p; ++p) {
        if (*p != ':') continue;
        // The fourth colon ends the field and the scan without being counted, so the result stays
        // 3.
        if (colons == 3) {
            *end = p;
            break;
        }
        if (++colons == 3) *fourth = p + 1;
    }
    return colons;
}

int pinfo_get_next_protocol(const char* fourth, const char** cursor, uint32_t* length) {
    DLNA_REQUIRE(fourth && cursor && length);
    if (!*cursor) {
        *cursor = fourth;
    } else {
        // After the last parameter the cursor goes back to null, so a further call would start
        // over. A trailing ";" yields one last parameter of length 0.
        const char* semi = strchr(*cursor, ';');
        if (!semi) {
            *cursor = nullptr;
            *length = 0;
            return 0;
        }
        *cursor = semi + 1;
    }
    *length = static_cast<uint32_t>(strcspn(*cursor, ";"));
    return 1;
}

int pinfo_get_dlna_attr(const char* text, const char* name, strpnt* value) {
    DLNA_REQUIRE(text && name && value);
    const char* fourth = nullptr;
    const char* end = nullptr;
    if (pinfo_get_protocol_offset(text, &fourth, &end) != 3) return 0;
    size_t name_len = strlen(name);
    const char* cursor = nullptr;
    uint32_t len = 0;
    while (pinfo_get_next_protocol(fourth, &cursor, &len)) {
        if (len < name_len || strncmp(cursor, name, name_len) != 0) continue;
        // Steps over the name and the "=": for "DLNA.ORG_OP=01" len is 14 and name_len 11, so the
        // value starts at 12 and has 2 bytes. A bare name gives an empty value. The result points
        // into text and has no NUL of its own.
        size_t skip = len > name_len ? name_len + 1 : len;
        value->ptr = cursor + skip;
        value->len = static_cast<uint32_t>(len - skip);
        return 1;
    }
    return 0;
}

uint32_t pinfo_get_dlna_flags(const char* text) {
    DLNA_REQUIRE(text);
    strpnt value{};
    if (!pinfo_get_dlna_attr(text, "DLNA.ORG_FLAGS", &value) || value.len != 32) return 0xFFFFFFFFu;
    // The first 8 of the 32 digits are the primary flags: "01700000" and 24 zeros give 0x01700000.
    // They are copied out because the number parser would otherwise run on through the remaining
    // digits.
    char primary[9];
    memcpy(primary, value.ptr, 8);
    primary[8] = '\0';
    return static_cast<uint32_t>(dlna_strtoul(primary, nullptr, 16));
}

char* pinfo_create_dlna_flags(uint32_t flags) {
    char text[64];
    // Eight digits and 24 zeros make the 32 that pinfo_get_dlna_flags insists on; the 47
    // characters fit the buffer.
    dlna_snprintf(text, sizeof text, "DLNA.ORG_FLAGS=%08x%s", flags, "000000000000000000000000");
    return pinfo_copy(text);
}

char* pinfo_get_profile(const char* text) {
    DLNA_REQUIRE(text);
    std::string_view profile;
    if (!profile_value(text, &profile)) return nullptr;
    return pinfo_copy(profile);
}

char* pinfo_get_mime_type(const char* text) {
    DLNA_REQUIRE(text);
    // Two colons are enough: "http-get:*:audio/mpeg" gives its MIME without a fourth field.
    const char* first = strchr(text, ':');
    const char* second = first ? strchr(first + 1, ':') : nullptr;
    if (!second) return nullptr;
    const char* start = second + 1;
    return pinfo_copy(std::string_view(start, strcspn(start, ":")));
}

const char* pinfo_get_mime_from_profile(const char* text) {
    DLNA_REQUIRE(text);
    // Read in place: a known profile must give its MIME even when memory is short.
    std::string_view p;
    if (!profile_value(text, &p)) return nullptr;
    struct row {
        std::string_view prefix;
        const char* mime;
    };
    static constexpr row rows[] = {
        {"JPEG_", "image/jpeg"},
        {"PNG_", "image/png"},
        {"MPEG4_P2_MP4_", "video/mp4"},
        {"AVC_MP4_", "video/mp4"},
        {"AVC_3GPP_", "video/3gpp"},
        {"MPEG4_P2_3GPP", "video/3gpp"},
        {"MPEG_TS_", nullptr},  // decided by "_ISO" below
        {"WMV", "video/x-ms-wmv"},
        {"MPEG_PS_", "video/mpeg"},
        {"MPEG4_H263_MP4_", "video/mp4"},
        {"MPEG4_H263_3GPP_", "video/3gpp"},
        {"LPCM", "audio/L16"},
        {"MP3", "audio/mpeg"},
        {"WMA", "audio/x-ms-wma"},
        {"ATRAC3plus", "audio/x-sony-oma"},
    };
    const char* mime = nullptr;
    // No prefix in the table is the start of another, so row order does not decide the match; a
    // new row that breaks this must stand before the shorter one. "MPEG_TS_SD_EU_ISO" gives
    // video/mpeg, "MPEG_TS_SD_EU" the tts type.
    for (const row& r : rows) {
        if (!starts_with(p, r.prefix)) continue;
        mime = r.mime;
        if (!mime) mime = p.find("_ISO") != std::string_view::npos ? "video/mpeg" : "video/vnd.dlna.mpeg-tts";
        break;
    }
    // Runs after the table and overrides it. The "_ADTS" test has to come first: "AAC_ADTS" also
    // begins with "AAC_" and would become audio/3gpp.
    if (p.find("_ADTS") != std::string_view::npos)
        mime = "audio/vnd.dlna.adts";
    else if (starts_with(p, "AAC_") || starts_with(p, "HEAAC_") || starts_with(p, "BSAC_"))
        mime = "audio/3gpp";
    return mime;
}

char* pinfo_get_best_mime(const char* text) {
    DLNA_REQUIRE(text);
    const char* from_profile = pinfo_get_mime_from_profile(text);
    char* stated = pinfo_get_mime_type(text);
    if (!stated) return from_profile ? pinfo_copy(from_profile) : nullptr;
    if (!from_profile) return stated;
    std::string_view f(from_profile);
    std::string_view s(stated);
    // An AAC profile implies audio/3gpp whatever the container, so a stated audio/mp4 or
    // audio/adts is kept as the closer answer. From here on stated is either handed to the caller
    // or freed.
    bool take_stated = (f == "audio/3gpp" && (s == "audio/mp4" || s == "audio/adts")) ||
                       (f == "video/3gpp" && s == "video/mp4");
    if (take_stated) return stated;
    xfree(MEM_MEDIA_PINFO, stated);
    return pinfo_copy(from_profile);
}

int pinfo_is_support_time_seek(const char* text, int length) {
    DLNA_REQUIRE(text && length >= 0);
    return op_digit(text, 0);
}

int pinfo_is_support_byte_seek(const char* text, int length) {
    DLNA_REQUIRE(text && length >= 0);
    return op_digit(text, 1);
}

int pinfo_is_support_info(const char* param, int length) {
    DLNA_REQUIRE(param && length >= 0);
    // The length bounds the look at param, so a slice of a longer list needs no NUL of its own.
    std::string_view p(param, strnlen(param, static_cast<size_t>(length)));
    return starts_with(p, "DLNA.ORG_CI=") || starts_with(p, "DLNA.ORG_OP=") ? 1 : 0;
}

char* pinfo_create_from_content_features(const char* features, const char* mime) {
    DLNA_REQUIRE(features);
    char* probe = nullptr;
    if (!mime) {
        // Bare features have no colons to count, so a placeholder protocolInfo is built around
        // them for the profile lookup.
        size_t n = strlen("http-get:*:*:") + strlen(features) + 1;
        probe = static_cast<char*>(xmalloc(MEM_MEDIA_PINFO, n, __LINE__, __FILE__));
        if (!probe) return nullptr;
        dlna_snprintf(probe, n, "http-get:*:*:%s", features);
        mime = pinfo_get_mime_from_profile(probe);
        // mime points at static text and not into the probe, so it stays valid after this.
        xfree(MEM_MEDIA_PINFO, probe);
        DLNA_REQUIRE(mime);
    }
    size_t n = strlen("http-get:*:") + strlen(mime) + 1 + strlen(features) + 1;
    char* text = static_cast<char*>(xmalloc(MEM_MEDIA_PINFO, n, __LINE__, __FILE__));
    if (text) dlna_snprintf(text, n, "http-get:*:%s:%s", mime, features);
    return text;
}

void pinfo_check_other_param_text(char* value) {
    if (!value) return;
    const char* fourth = nullptr;
    const char* end = nullptr;
    if (pinfo_get_protocol_offset(value, &fourth, &end) != 3) return;
    // Gets a writable pointer to the fourth field out of the const one.
    char* p = value + (fourth - value);
    // Skips the leading DLNA parameters. When the last of them has no ";" behind it there is no
    // vendor parameter, and the text stays as it is.
    for (;;) {
        std::string_view rest(p);
        bool dlna = false;
        for (std::string_view name : DLNA_PARAMS) dlna = dlna || starts_with(rest, name);
        if (!dlna) break;
        char* semi = strchr(p, ';');
        if (!semi) return;
        p = semi + 1;
    }
    std::string_view param(p);
    size_t under = param.find('_');
    size_t eq = param.find('=');
    // "vendor.org_size=10" passes: the first "_" ends the vendor and the first "=" ends the name.
    // "size=a_b" fails, since its "_" comes after the "=".
    bool valid = under != std::string_view::npos && eq != std::string_view::npos && under <= eq &&
                 all_of_nonempty(param.substr(0, under), is_vendor_char) &&
                 all_of_nonempty(param.substr(under + 1, eq - under - 1), is_name_char) &&
                 all_of_nonempty(param.substr(eq + 1), is_value_char);
    // At least three colons lie before p, so p[-1] is inside the text. It is the separator in
    // front of the parameter, which goes too, so that no ";" is left dangling.
    if (!valid) p[-1] = '\0';
}

void pinfo_check_other_param(sXML_Attribute* attribute) {
    DLNA_REQUIRE(attribute && attribute->name && strcmp(attribute->name, "protocolInfo") == 0);
    pinfo_check_other_param_text(attribute->value);
}

void ctt_7_3_40_1_2_check_pinfo_other_param(sXML* element) {
    DLNA_REQUIRE(element);
    // Looks at direct children; a "res" nested deeper is not reached.
    for (sXML* child = element->children.head; child; child = child->next) {
        if (sXML_NameCmp(child->name, "res") != 0) continue;
        if (sXML_Attribute* attr = sXML_getAttribute(child, "protocolInfo")) pinfo_check_other_param(attr);
    }
}
