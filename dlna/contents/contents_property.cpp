/*
 * Sorting, searching and the capability texts all work from one constant table that pairs each
 * property name with a getter. contents_property_value resets the caller's value, swaps a
 * reference for its target where the row asks for it, and runs the getter, which either leaves the
 * value absent or fills in text and perhaps a number. Sort keys and search matches both start from
 * that value and fold its text before they compare. The text is a view into the object, the
 * value's own scratch or a thread-local string, so it must be used before any of these changes,
 * and a copied contents_value may still point into the first one's scratch.
 */
#include "dlna/contents/contents_property.h"

#include <cstring>
#include <string>

#include "dlna/base/dlna_casefold.h"
#include "dlna/base/dlna_ctype.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_xml.h"
#include "peer/log_peer.h"

namespace {

// A null text leaves the value absent, while an empty one is present. The characters are not
// copied, so they must outlive the value's use.
void set_text(contents_value* v, const char* text) {
    if (!text) return;
    v->present = true;
    v->text = text;
}

// A number, and its decimal text for the comparisons that read text.
void set_number(contents_value* v, uint64_t n) {
    v->present = true;
    v->numeric = true;
    // Stored before the loop below, which divides n down to zero.
    v->number = n;
    char* end = v->scratch + sizeof v->scratch;
    char* p = end;
    // Digits are written backwards from the end of scratch: 120 gives 0, then 2, then 1. Testing
    // after the first digit makes 0 come out as "0". The largest 64-bit number has 20 digits,
    // which fits the 24 bytes; no terminating zero is written, so the view carries the length.
    do *--p = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    v->text = std::string_view(p, static_cast<size_t>(end - p));
}

// A reference is no item here, so a reference that has no target gives neither a size nor a URL of
// its own.
bool is_item(const contents* o) { return !(o->kind & (CONTENTS_KIND_CONTAINER | CONTENTS_KIND_REFERENCE)); }
bool is_media(const contents* o) {
    return o->kind & (CONTENTS_KIND_IMAGE | CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO);
}

// An identifier, compared as the text it is written as.
void set_id(contents_value* v, const contents* o) {
    contents_id_text id = contents_id_of(o);
    if (id.fixed) return set_text(v, id.fixed);
    if (!id.digits[0]) return;
    static_assert(sizeof id.digits <= sizeof v->scratch);
    // The digits are copied because id is a local: a view of them would dangle once this returns.
    std::memcpy(v->scratch, id.digits, sizeof id.digits);
    v->present = true;
    v->text = v->scratch;
}
void get_id(const contents* o, contents_value* v) { set_id(v, o); }
void get_parent_id(const contents* o, contents_value* v) {
    // An object without a parent has no @parentID, so the value stays absent.
    if (o->parent) set_id(v, o->parent);
}
void get_ref_id(const contents* o, contents_value* v) {
    // The table row must stay marked OWN: otherwise contents_property_value would pass the target
    // in place of the reference, and this test would fail.
    if ((o->kind & CONTENTS_KIND_REFERENCE) && o->target) set_id(v, o->target);
}
void get_restricted(const contents* o, contents_value* v) { set_text(v, o->restricted); }
// Every object has a resource to search for: an item its URL as the tree
// names it (no request's interface), a container (or an object outside any
// tree) "res".
void get_res(const contents* o, contents_value* v) {
    if (!is_item(o) || !o->manager) return set_text(v, "res");
    // Thread-local so that the view outlives this call without a lock. The next read of an item's
    // res on the same thread reuses the string, so two such values cannot be held at once.
    thread_local std::string url;
    contents_uri_write(o->manager, o, o->manager->if_index, 0, &url);
    set_text(v, url.c_str());
}
void get_protocol_info(const contents* o, contents_value* v) { set_text(v, contents_pinfo_text(o)); }
void get_title(const contents* o, contents_value* v) { set_text(v, contents_title(o)); }
void get_creator(const contents* o, contents_value* v) { set_text(v, o->creator); }
void get_class(const contents* o, contents_value* v) { set_text(v, o->upnp_class); }
void get_album(const contents* o, contents_value* v) { set_text(v, o->album); }
void get_artist(const contents* o, contents_value* v) { set_text(v, o->artist); }
// A track without the tag has its artist for album artist, as players take it.
void get_album_artist(const contents* o, contents_value* v) {
    // Only a null album_artist falls back to the artist; an empty one is taken as it stands.
    set_text(v, o->album_artist ? o->album_artist : o->artist);
}
void get_genre(const contents* o, contents_value* v) { set_text(v, o->genre); }
// The text the DIDL-Lite shows, whose order is the order of time.
void get_date(const contents* o, contents_value* v) {
    if (!is_media(o)) return;
    char text[20];
    contents_xml_date_text(o->date, text);
    static_assert(sizeof text <= sizeof v->scratch);
    std::memcpy(v->scratch, text, sizeof text);
    v->present = true;
    // The view leaves out the terminating zero, so 19 characters are compared. Pointing into
    // scratch also tells contents_property_sort_key that this text is not the object's own.
    v->text = std::string_view(v->scratch, sizeof text - 1);
}
void get_track(const contents* o, contents_value* v) {
    // A text that does not begin with a digit counts as no track number at all, not as 0.
    if (!o->track_text || !dlna_isdigit(static_cast<unsigned char>(o->track_text[0]))) return;
    uint64_t n = 0;
    // Reading stops at the first character that is no digit, so "3/12" gives 3 and "07" gives 7.
    // The bound on n is tested before each digit, so n stays below ten times UINT32_MAX and cannot
    // overflow 64 bits.
    for (const char* p = o->track_text; dlna_isdigit(static_cast<unsigned char>(*p)) && n < UINT32_MAX; ++p)
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    set_number(v, n);
}
void get_size(const contents* o, contents_value* v) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    if (is_item(o)) set_number(v, uint64_t{o->size.hi} << 32 | o->size.lo);
}
void get_duration(const contents* o, contents_value* v) {
    // A duration of 0 is treated as absent, so such an object sorts with those that have none.
    if (o->kind & (CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO) && o->duration_sec)
        set_number(v, o->duration_sec);
}

// Names for the last three columns of the table, so that a row shows which flags it sets; a plain
// false stands for the opposite.
constexpr bool SORT = true, SEARCH = true, OWN = true;

// The capability texts list the rows in this order.
constexpr contents_property PROPERTIES[] = {
    {"@id", 0, get_id, false, SEARCH, OWN},
    {"@parentID", 0, get_parent_id, false, SEARCH, OWN},
    {"@refID", CONTENTS_XML_REF_ID, get_ref_id, false, SEARCH, OWN},
    {"@restricted", 0, get_restricted, false, SEARCH, OWN},
    {"res", CONTENTS_XML_RES | CONTENTS_XML_RES_PROTOCOL_INFO, get_res, false, SEARCH, false},
    {"res@protocolInfo", CONTENTS_XML_RES | CONTENTS_XML_RES_PROTOCOL_INFO, get_protocol_info, false, SEARCH,
     false},
    {"dc:title", 0, get_title, SORT, SEARCH, OWN},
    {"dc:creator", CONTENTS_XML_CREATOR, get_creator, SORT, SEARCH, false},
    {"upnp:class", 0, get_class, SORT, SEARCH, false},
    {"upnp:album", CONTENTS_XML_ALBUM, get_album, SORT, SEARCH, false},
    {"upnp:artist", CONTENTS_XML_ARTIST, get_artist, SORT, SEARCH, false},
    {"upnp:albumArtist", 0, get_album_artist, SORT, SEARCH, false},
    {"upnp:genre", CONTENTS_XML_GENRE, get_genre, SORT, SEARCH, false},
    {"dc:date", CONTENTS_XML_DATE, get_date, SORT, SEARCH, false},
    {"upnp:originalTrackNumber", CONTENTS_XML_TRACK, get_track, SORT, SEARCH, false},
    {"res@size", CONTENTS_XML_RES | CONTENTS_XML_RES_SIZE, get_size, SORT, false, false},
    {"res@duration", CONTENTS_XML_RES | CONTENTS_XML_RES_DURATION, get_duration, SORT, false, false},
    // Written only.
    {"res@resolution", CONTENTS_XML_RES | CONTENTS_XML_RES_RESOLUTION, nullptr, false, false, false},
    {"res@bitrate", CONTENTS_XML_RES | CONTENTS_XML_RES_BITRATE, nullptr, false, false, false},
    {"res@sampleFrequency", CONTENTS_XML_RES | CONTENTS_XML_RES_SAMPLE_FREQUENCY, nullptr, false, false,
     false},
    {"res@nrAudioChannels", CONTENTS_XML_RES | CONTENTS_XML_RES_CHANNELS, nullptr, false, false, false},
    {"@childCount", CONTENTS_XML_CHILD_COUNT, nullptr, false, false, false},
    {"@searchable", CONTENTS_XML_SEARCHABLE, nullptr, false, false, false},
    {"@dlna:dlnaManaged", CONTENTS_XML_DLNA_MANAGED, nullptr, false, false, false},
    {"upnp:albumArtURI", CONTENTS_XML_ALBUM_ART, nullptr, false, false, false},
    {"upnp:searchClass", CONTENTS_XML_SEARCH_CLASS, nullptr, false, false, false},
    {"upnp:createClass", CONTENTS_XML_CREATE_CLASS, nullptr, false, false, false},
    {"sec:CaptionInfo", CONTENTS_XML_CAPTION, nullptr, false, false, false},
    {"sec:CaptionInfoEx", CONTENTS_XML_CAPTION, nullptr, false, false, false},
    // Not a property: this server's token for a res element per interface.
    {"ALLIP", CONTENTS_XML_ALLIP, nullptr, false, false, false},
};

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (dlna_tolower(static_cast<unsigned char>(a[i])) != dlna_tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Search criteria name properties in any letter case.
const contents_property* find_nocase(std::string_view name) {
    for (const contents_property& p : PROPERTIES)
        if (same_nocase(p.name, name)) return &p;
    return nullptr;
}

// The member pointer picks the column to test, so one loop serves both lists. For sortable the
// first four rows and both res rows are skipped, and the text begins "dc:title,dc:creator".
std::string caps_of(bool contents_property::*wanted) {
    std::string text;
    for (const contents_property& p : PROPERTIES) {
        if (!(p.*wanted)) continue;
        if (!text.empty()) text += ',';
        text += p.name;
    }
    return text;
}

int32_t sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The criterion's value with its escapes (\" and \\) undone, folded.
void wanted_text(const strpnt& value, std::string& out) {
    thread_local std::string plain;
    plain.clear();
    for (uint32_t i = 0; i < value.len; ++i) {
        char c = value.ptr[i];
        // A backslash before any other character, or at the very end, is kept as it is. Taking the
        // second character here, with ++i, keeps it from starting another escape: two backslashes
        // and a quote give one backslash and a quote.
        if (c == '\\' && i + 1 < value.len && (value.ptr[i + 1] == '"' || value.ptr[i + 1] == '\\'))
            c = value.ptr[++i];
        plain.push_back(c);
    }
    out.clear();
    dlna_casefold_append(plain, out);
}

// A decimal number and nothing else.
bool parse_number(std::string_view text, uint64_t* n) {
    // Nineteen digits are at most 9999999999999999999, which is below 2 to the 64th, so the sum
    // cannot overflow. A longer text is refused and the caller compares it as text.
    if (text.empty() || text.size() > 19) return false;
    *n = 0;
    for (char c : text) {
        // The number may be half built when this fails, so the caller must not use it then.
        if (!dlna_isdigit(static_cast<unsigned char>(c))) return false;
        *n = *n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

const contents_property* contents_property_find(std::string_view name) {
    for (const contents_property& p : PROPERTIES)
        if (name == p.name) return &p;
    return nullptr;
}

void contents_property_value(const contents_property* property, const contents* object,
                             contents_value* value) {
    DLNA_REQUIRE(property && object && value);
    // Every field but scratch is reset, so a caller may pass an uninitialised or used value;
    // scratch means something only while text points into it.
    value->present = false;
    value->numeric = false;
    value->text = {};
    value->number = 0;
    if (!property->get) return;
    // One step only: the target is read as it is. A reference without a target is read itself.
    if (!property->own && (object->kind & CONTENTS_KIND_REFERENCE) && object->target) object = object->target;
    property->get(object, value);
}

const char* contents_property_search_caps() {
    // Built on the first call, which the language makes safe between threads, and kept until the
    // program ends, so callers may hold the pointer.
    static const std::string text = caps_of(&contents_property::searchable);
    return text.c_str();
}

const char* contents_property_sort_caps() {
    static const std::string text = caps_of(&contents_property::sortable);
    return text.c_str();
}

void contents_property_sort_key(const contents_property* property, const contents* object,
                                contents_sort_key* key) {
    DLNA_REQUIRE(key);
    contents_value v;
    contents_property_value(property, object, &v);
    key->present = v.present;
    key->numeric = v.numeric;
    key->number = v.number;
    // Cleared rather than replaced, since folding appends; a key used again usually keeps its
    // buffer.
    key->folded.clear();
    key->raw = {};
    if (!v.present || v.numeric) return;
    dlna_casefold_append(v.text, key->folded);
    // A date's text: two that fold alike are alike.
    bool made = v.text.data() >= v.scratch && v.text.data() < v.scratch + sizeof v.scratch;
    // Text made in scratch dies with v when this returns, so raw stays empty for it and the folded
    // copy alone stands for the value.
    if (!made) key->raw = v.text;
}

int32_t contents_sort_key_compare(const contents_sort_key& a, const contents_sort_key& b) {
    // Absent counts as 0 and present as 1, so an absent value against a present one gives -1 and
    // sorts first; two absent ones are equal.
    if (!a.present || !b.present) return sign(int{a.present} - int{b.present});
    // Compared, not subtracted: the difference of two unsigned 64-bit numbers can wrap and give
    // the wrong sign.
    if (a.numeric || b.numeric) return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    if (int r = a.folded.compare(b.folded)) return sign(r);
    // Texts equal but for letter case: their own bytes decide.
    return sign(a.raw.compare(b.raw));
}

int32_t contents_property_compare(const contents_property* property, const contents* a, const contents* b) {
    // Kept per thread so that repeated calls reuse the folded strings' buffers.
    thread_local contents_sort_key x, y;
    contents_property_sort_key(property, a, &x);
    contents_property_sort_key(property, b, &y);
    return contents_sort_key_compare(x, y);
}

int32_t contents_property_match(const contents_criterion* c, const contents* object) {
    DLNA_REQUIRE(c && object);
    contents_value v{};
    std::string_view name(c->property.ptr, c->property.len);
    // "*" names no row; it is given a fixed present text, so exists true holds for every object.
    if (name == "*") {
        v.present = true;
        v.text = "match";
    } else if (const contents_property* p = find_nocase(name)) {
        // A name that is in no row leaves v as it was initialised, absent.
        contents_property_value(p, object, &v);
    }
    // Handled before the absence test below, because exists false is the one comparison an absent
    // value satisfies.
    if (c->op == SEARCH_OP_EXISTS) {
        if (c->value_kind == SEARCH_TRUE) return v.present ? 1 : 0;
        if (c->value_kind == SEARCH_FALSE) return v.present ? 0 : 1;
        return 0;
    }
    // This holds for the negative operators too: an object without an artist does not satisfy
    // artist != "x", nor doesNotContain.
    if (!v.present) return 0;
    thread_local std::string subject, wanted;
    wanted_text(c->value, wanted);
    subject.clear();
    dlna_casefold_append(v.text, subject);
    uint64_t n = 0;
    bool by_number = v.numeric && parse_number(wanted, &n);
    // Track 9 against "10" is less by number, though as text "9" would come after "10". When the
    // criterion is not a number, the decimal text is compared instead.
    int32_t order = by_number ? (v.number < n ? -1 : v.number > n ? 1 : 0) : sign(subject.compare(wanted));
    // A number is ordered only against a number.
    bool ordered = by_number || !v.numeric;
    // For a number against a text such as "abc", = is false and != is true, while the four
    // ordering operators all give 0.
    switch (c->op) {
        case SEARCH_OP_EQ:
            return order == 0;
        case SEARCH_OP_NE:
            return order != 0;
        case SEARCH_OP_LT:
            return ordered && order < 0;
        case SEARCH_OP_LE:
            return ordered && order <= 0;
        case SEARCH_OP_GT:
            return ordered && order > 0;
        case SEARCH_OP_GE:
            return ordered && order >= 0;
        case SEARCH_OP_CONTAINS:
            // A number is searched in its decimal text, so track 12 contains "1". An empty wanted
            // text is found in every value.
            return subject.find(wanted) != std::string::npos;
        case SEARCH_OP_DOES_NOT_CONTAIN:
            return subject.find(wanted) == std::string::npos;
        case SEARCH_OP_DERIVED_FROM:
            // Class names grow from left to right, so a prefix test finds descendants:
            // "object.item.audioItem" matches itself and "object.item.audioItem.musicTrack".
            return std::string_view(subject).starts_with(wanted);
        // An operator outside the known set matches nothing.
        default:
            return 0;
    }
}
