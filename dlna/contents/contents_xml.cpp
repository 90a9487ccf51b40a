#include "dlna/contents/contents_xml.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/contents/contents_fragments.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_picture.h"
#include "dlna/contents/contents_property.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/media/subtitle.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// The writer's markup: the text as it stands, and as it reads as the value
// of an element of a SOAP envelope (escaped once more, as the envelope's
// printer escapes element text), both made when compiled.
template <size_t N>
struct markup_literal {
    char text[N]{};
    constexpr markup_literal(const char (&t)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = t[i];
    }
};

// What a byte of DIDL-Lite becomes inside the envelope; empty: itself.
constexpr std::string_view envelope_entity(unsigned char c) {
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        // A parser would read a carriage return as a line feed.
        case '\r':
            return "&#13;";
        default:
            return {};
    }
}

template <markup_literal L>
struct markup_of {
    static constexpr size_t plain_length = sizeof(L.text) - 1;
    static constexpr size_t enveloped_length = [] {
        size_t n = 0;
        for (size_t i = 0; i < plain_length; ++i) {
            std::string_view e = envelope_entity(static_cast<unsigned char>(L.text[i]));
            n += e.empty() ? 1 : e.size();
        }
        return n;
    }();
    static constexpr std::array<char, enveloped_length + 1> enveloped = [] {
        std::array<char, enveloped_length + 1> a{};
        size_t n = 0;
        for (size_t i = 0; i < plain_length; ++i) {
            std::string_view e = envelope_entity(static_cast<unsigned char>(L.text[i]));
            if (e.empty()) {
                a[n++] = L.text[i];
            } else {
                for (char c : e) a[n++] = c;
            }
        }
        return a;
    }();
};

struct markup {
    std::string_view plain;
    std::string_view enveloped;
};

template <markup_literal L>
constexpr markup operator""_m() {
    return {{L.text, markup_of<L>::plain_length},
            {markup_of<L>::enveloped.data(), markup_of<L>::enveloped_length}};
}

constexpr markup DIDL_HEADER =
    "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\r\n"
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"\r\n"
    " xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"\r\n"
    " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">\r\n"_m;
constexpr markup DIDL_FOOTER = "</DIDL-Lite>"_m;

constexpr markup SEARCH_CLASSES =
    "<upnp:searchClass includeDerived=\"1\">object.item.imageItem</upnp:searchClass>"
    "<upnp:searchClass includeDerived=\"1\">object.item.audioItem</upnp:searchClass>"
    "<upnp:searchClass includeDerived=\"1\">object.item.videoItem</upnp:searchClass>"_m;

// True for null, empty and all-whitespace text; callers use it to leave out an element or to put
// in a default. The cast keeps bytes from 0x80 on from reaching dlna_isspace as negative numbers.
bool blank(const char* text) {
    if (!text) return true;
    for (; *text; ++text)
        if (!dlna_isspace(static_cast<unsigned char>(*text))) return false;
    return true;
}

int32_t add_text_enveloped(sbuf* buffer, const char* text);

// Collects the first failure of a run of appends.
struct writer {
    explicit writer(sbuf* buffer, int32_t index = -1, bool in_envelope = false)
        : b(buffer), if_index(index), enveloped(in_envelope) {}
    sbuf* b;
    bool ok = true;
    int32_t if_index = -1;  // the interface the answer's URLs name; -1 every one
    // The interfaces found before the answer is written; null: asked of
    // the interface list as each URL is written.
    const contents_url_hosts* hosts = nullptr;
    bool enveloped;  // escaped once more, for a SOAP envelope
    // False once the text depends on more than the tree and the request:
    // it may not be kept for the next answers.
    bool keepable = true;
    // The title a reference of its own gives the element of its target.
    const char* title = nullptr;
    // Scratch for one URL at a time.
    std::string url;
    // Inline, so that an append into room the buffer has is a copy of a
    // length known when compiled.
    writer& put(std::string_view text) {
        size_t n = text.size();
        if (ok && b->buf && b->size - b->len > n) {
            std::memcpy(b->buf + b->len, text.data(), n);
            b->len += static_cast<uint32_t>(n);
            b->buf[b->len] = '\0';
        } else if (ok && sbuf_add(b, text.data(), static_cast<uint32_t>(n)) != 0) {
            ok = false;
        }
        return *this;
    }
    writer& raw(markup m) { return put(enveloped ? m.enveloped : m.plain); }
    writer& text(const char* value) {
        const char* v = value ? value : "";
        if (ok && (enveloped ? add_text_enveloped(b, v) : contents_xml_add_text(b, v)) != 0) ok = false;
        return *this;
    }
    writer& num(int32_t v) {
        if (ok && sbuf_add_num(b, v) != 0) ok = false;
        return *this;
    }
    writer& unum(uint32_t v) {
        dlna_uint64 x{0, v};
        if (ok && sbuf_add_num64(b, &x) != 0) ok = false;
        return *this;
    }
    writer& num64(const dlna_uint64& v) {
        if (ok && sbuf_add_num64(b, &v) != 0) ok = false;
        return *this;
    }
    writer& element(markup open, const char* value, markup close) { return raw(open).text(value).raw(close); }
    // The object's URL on an interface, composed as it is written.
    writer& uri(const contents_manager* m, const contents* o, int32_t index, uint32_t flags) {
        if (hosts)
            contents_uri_write_to(m, o, host(index), flags, &url);
        else
            contents_uri_write(m, o, index, flags, &url);
        return text(url.c_str());
    }
    contents_url_host host(int32_t index) const {
        if (hosts->own.if_index == index) return hosts->own;
        for (uint32_t i = 0; i < hosts->running; ++i)
            if (hosts->every_running[i].if_index == index) return hosts->every_running[i];
        return contents_url_host{index, 0, 0, {}};
    }
};

// Tags follow ctype, while contents_xml_body chooses the writer by the kind bits, so the two
// fields have to agree on what is a container.
bool is_container(const contents* o) { return o->ctype == CTYPE_CONTAINER; }

int32_t header(writer& w, const contents* o, uint32_t flags) {
    if (flags & CONTENTS_XML_HEADER) {
        if (is_container(o)) {
            w.raw("<container id=\""_m).text(contents_id_of(o).text()).raw("\""_m);
            if (flags & CONTENTS_XML_CHILD_COUNT)
                w.raw(" childCount=\""_m).unum(contents_child_count(o)).raw("\""_m);
            if ((flags & CONTENTS_XML_SEARCHABLE) && !o->parent) w.raw(" searchable=\"1\""_m);
        } else {
            w.raw("<item id=\""_m).text(contents_id_of(o).text()).raw("\""_m);
        }
        w.raw(" parentID=\""_m)
            .text(o->parent ? contents_id_of(o->parent).text() : "-1")
            .raw("\" restricted=\""_m)
            .text(o->restricted);
        if ((flags & CONTENTS_XML_DLNA_MANAGED) && o->dlna_managed)
            w.raw("\""_m).raw(" dlna:dlnaManaged=\""_m).text(o->dlna_managed);
        w.raw("\">\r\n"_m);
    }
    w.element("<dc:title>"_m, w.title ? w.title : o->title, "</dc:title>\r\n"_m);
    w.element("<upnp:class>"_m, o->upnp_class, "</upnp:class>\r\n"_m);
    if ((flags & CONTENTS_XML_CREATE_CLASS) && is_container(o)) {
        const struct {
            uint32_t bit;
            const char* name;
        } classes[] = {{CONTENTS_CREATE_IMAGE, "object.item.imageItem"},
                       {CONTENTS_CREATE_VIDEO, "object.item.videoItem"},
                       {CONTENTS_CREATE_AUDIO, "object.item.audioItem"},
                       {CONTENTS_CREATE_CONTAINER, "object.container"}};
        for (const auto& c : classes)
            if (o->write_flags & c.bit)
                w.element("<upnp:createClass>"_m, c.name, "</upnp:createClass>\r\n"_m);
    }
    if ((flags & CONTENTS_XML_SEARCH_CLASS) && !o->parent) w.raw(SEARCH_CLASSES);
    return w.ok ? 1 : 0;
}

void footer(writer& w, const contents* o) { w.raw(is_container(o) ? "</container>\r\n"_m : "</item>\r\n"_m); }

}  // namespace

// By the civil calendar's arithmetic: a date on every item of a page made a
// library's broken-down time and strftime the largest cost of a Browse.
// Every 32-bit time falls in the years 1970 to 2106, so the year has four
// digits.
void contents_xml_date_text(uint32_t time, char (&text)[20]) {
    uint32_t days = time / 86400, second = time % 86400;
    // Days since 0000-03-01 in 400-year eras of 146097 days.
    uint32_t z = days + 719468;
    uint32_t era = z / 146097;
    uint32_t doe = z - era * 146097;
    uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    uint32_t mp = (5 * doy + 2) / 153;
    uint32_t day = doy - (153 * mp + 2) / 5 + 1;
    uint32_t month = mp < 10 ? mp + 3 : mp - 9;
    uint32_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    auto two = [&](int at, uint32_t v) {
        text[at] = static_cast<char>('0' + v / 10);
        text[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    text[4] = '-';
    two(5, month);
    text[7] = '-';
    two(8, day);
    text[10] = 'T';
    two(11, second / 3600);
    text[13] = ':';
    two(14, second / 60 % 60);
    text[16] = ':';
    two(17, second % 60);
    text[19] = '\0';
}

namespace {

void date_element(writer& w, uint32_t date) {
    char text[20];
    contents_xml_date_text(date, text);
    w.element("<dc:date>"_m, text, "</dc:date>\r\n"_m);
}

// The class's attributes of one res element.
void res_attributes(writer& w, contents* o, uint32_t flags) {
    bool size = flags & CONTENTS_XML_RES_SIZE;
    if (o->kind & CONTENTS_KIND_IMAGE) {
        if (size && (o->size.hi || o->size.lo)) w.raw(" size=\""_m).num64(o->size).raw("\""_m);
        if ((flags & CONTENTS_XML_RES_RESOLUTION) && o->width && o->height)
            w.raw(" resolution=\""_m).unum(o->width).raw("x"_m).unum(o->height).raw("\""_m);
    } else if (o->kind & CONTENTS_KIND_AUDIO) {
        if (size) w.raw(" size=\""_m).num64(o->size).raw("\""_m);
        if (o->ctype == CTYPE_MP3) {
            if ((flags & CONTENTS_XML_RES_BITRATE) && o->bitrate > 0)
                w.raw(" bitrate=\""_m).unum(o->bitrate / 8).raw("\""_m);
            if ((flags & CONTENTS_XML_RES_SAMPLE_FREQUENCY) && o->sample_rate > 0)
                w.raw(" sampleFrequency=\""_m).unum(o->sample_rate).raw("\""_m);
            if ((flags & CONTENTS_XML_RES_DURATION) && !blank(o->duration_text))
                w.raw(" duration=\""_m).text(o->duration_text).raw("\""_m);
        } else if (flags & CONTENTS_XML_RES_DURATION) {
            w.raw(" duration=\""_m)
                .text(blank(o->duration_text) ? CONTENTS_DEFAULT_AUDIO_DURATION : o->duration_text)
                .raw("\""_m);
        }
    } else if (o->kind & CONTENTS_KIND_VIDEO) {
        if (size) w.raw(" size=\""_m).num64(o->size).raw("\""_m);
        if ((flags & CONTENTS_XML_RES_RESOLUTION) && o->width > 0 && o->height > 0)
            w.raw(" resolution=\""_m).unum(o->width).raw("x"_m).unum(o->height).raw("\""_m);
        if ((flags & CONTENTS_XML_RES_BITRATE) && o->bitrate > 0)
            w.raw(" bitrate=\""_m).unum(o->bitrate / 8).raw("\""_m);
        if ((flags & CONTENTS_XML_RES_DURATION) && !blank(o->duration_text))
            w.raw(" duration=\""_m).text(o->duration_text).raw("\""_m);
        if ((flags & CONTENTS_XML_RES_CHANNELS) && o->channels > 0)
            w.raw(" nrAudioChannels=\""_m).unum(o->channels).raw("\""_m);
    }
    if ((flags & CONTENTS_XML_RES_PROTOCOL_INFO) && !blank(o->pinfo.copy))
        w.raw(" protocolInfo=\""_m).text(o->pinfo.copy).raw("\""_m);
}

void res_one(writer& w, contents_manager* m, contents* o, int32_t if_index, uint32_t flags) {
    w.raw("<res"_m);
    res_attributes(w, o, flags);
    if (o->kind & CONTENTS_KIND_UPLOAD)
        w.raw(" importUri=\""_m).uri(m, o, if_index, flags).raw("\">"_m).raw("</res>\r\n"_m);
    else
        w.raw(">"_m).uri(m, o, if_index, flags).raw("</res>\r\n"_m);
}

void subtitle_res(writer& w, contents_manager* m, contents* o, int32_t if_index, uint32_t flags);

// The object itself comes first, then what hangs on it: an image's variants, or a video's
// subtitle.
void res_for(writer& w, contents_manager* m, contents* o, int32_t if_index, uint32_t flags) {
    res_one(w, m, o, if_index, flags);
    if (o->kind & CONTENTS_KIND_IMAGE)
        for (contents* v = o->variants; v; v = v->next_variant) res_one(w, m, v, if_index, flags);
    if (o->kind & CONTENTS_KIND_VIDEO) subtitle_res(w, m, o, if_index, flags);
}

void resources(writer& w, contents_manager* m, contents* o, uint32_t flags) {
    if (!(flags & CONTENTS_XML_RES)) return;
    if (w.if_index != -1 && !(flags & CONTENTS_XML_ALLIP)) {
        res_for(w, m, o, w.if_index, flags);
        return;
    }
    if (w.hosts) {
        for (uint32_t i = 0; i < w.hosts->running; ++i)
            res_for(w, m, o, w.hosts->every_running[i].if_index, flags);
        return;
    }
    if (!m->owner) return;
    for (upnp_if* itf = m->owner->interfaces.head; itf; itf = itf->next)
        if (itf->is_upnp_running(itf)) res_for(w, m, o, static_cast<int32_t>(itf->index), flags);
}

void album(writer& w, const contents* o, uint32_t flags) {
    if ((flags & CONTENTS_XML_ALBUM) && !blank(o->album))
        w.element("<upnp:album>"_m, o->album, "</upnp:album>\r\n"_m);
}
void genre(writer& w, const contents* o, uint32_t flags) {
    if (flags & CONTENTS_XML_GENRE)
        w.element("<upnp:genre>"_m, blank(o->genre) ? "Default genre" : o->genre, "</upnp:genre>"_m);
}
void creator(writer& w, const contents* o, uint32_t flags) {
    if (flags & CONTENTS_XML_CREATOR)
        w.element("<dc:creator>"_m, blank(o->creator) ? "Default Creator" : o->creator, "</dc:creator>"_m);
}
void date(writer& w, const contents* o, uint32_t flags) {
    if (flags & CONTENTS_XML_DATE) date_element(w, o->date);
}

// Closes the element and gives the result of the whole run: 0 if any append failed, the end tag
// included.
int32_t finish(writer& w, const contents* o) {
    footer(w, o);
    return w.ok ? 1 : 0;
}

// Additions for televisions: album art, subtitles.

// A JPEG_TN thumbnail's element; the picture is queued for making unless it
// is known not to decode.
void art_uri(writer& w, contents_manager* m, contents* owner, contents* art) {
    uint8_t state = contents_picture_state(art);
    if (state == CONTENTS_PICTURE_FAILED) return;
    // A small photo is its own thumbnail: nothing to make. The next answer
    // asks for a picture again until it is queued.
    if (art != owner && state == CONTENTS_PICTURE_NONE) {
        contents_picture_want(m, owner, art);
        w.keepable = false;
    }
    w.raw("<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"_m)
        .uri(m, art, w.if_index, 0)
        .raw("</upnp:albumArtURI>"_m);
}

// Photos and tracks: the thumbnail that stands for them.
void item_art(writer& w, contents_manager* m, contents* o, uint32_t flags) {
    if (!(flags & CONTENTS_XML_ALBUM_ART)) return;
    if (contents* art = contents_art_of(o)) art_uri(w, m, o, art);
}

// A video's sidecar subtitle as a resource of its own MIME type, which LG
// and most other players look for among the res elements.
void subtitle_res(writer& w, contents_manager* m, contents* o, int32_t if_index, uint32_t flags) {
    if (contents* sub = contents_variant_get(o, CONTENTS_VARIANT_SUBTITLE))
        res_one(w, m, sub, if_index, flags);
}

// Samsung's element for the same subtitle.
void caption_info(writer& w, contents_manager* m, contents* o, uint32_t flags) {
    if (!(flags & CONTENTS_XML_CAPTION)) return;
    contents* sub = contents_variant_get(o, CONTENTS_VARIANT_SUBTITLE);
    const char* type = sub ? subtitle_suffix(sub->variant_kind) : nullptr;
    if (!type) return;
    w.raw("<sec:CaptionInfoEx xmlns:sec=\"http://www.sec.co.kr/\" sec:type=\""_m)
        .text(type)
        .raw("\">"_m)
        .uri(m, sub, w.if_index, 0)
        .raw("</sec:CaptionInfoEx>"_m);
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at p that XML can carry (no
// surrogates, no U+FFFE or U+FFFF), or 0.
size_t xml_char_length(const unsigned char* p) {
    // A lead byte of C0 or C1 could only start an overlong form, and F5 or above would lie beyond
    // U+10FFFF, so both fall through to 0, as does a stray continuation byte.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    // The text's terminating NUL is not a continuation byte, so a sequence cut short at the end
    // stops here without reading past it. Example: E2 82 AC gives 2, then 0x82, then 0x20AC.
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: E0 80 80
    // decodes to 0, below 0x800.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
        return 0;
    return n;
}

// What the text writer does with a byte: copy it, write its entity, drop it
// (a control character), or check the UTF-8 sequence it starts.
constexpr uint8_t TEXT_COPY = 0, TEXT_ENTITY = 1, TEXT_DROP = 2, TEXT_SEQUENCE = 3;

// In an envelope the carriage return, which XML text may carry, has an
// entity too.
constexpr std::array<uint8_t, 256> make_text_classes(bool enveloped) {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c >= 0x80                                         ? TEXT_SEQUENCE
               : c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? TEXT_DROP
                                                                 : TEXT_COPY;
    for (unsigned char c : {'"', '&', '\'', '<', '>'}) t[c] = TEXT_ENTITY;
    if (enveloped) t['\r'] = TEXT_ENTITY;
    return t;
}

// A text's entities as DIDL-Lite has them, and the same escaped once more.
struct text_escapes {
    std::array<uint8_t, 256> classes;
    std::string_view quot, amp, apos, lt, gt, cr;
    size_t widest;
};

constexpr text_escapes PLAIN_TEXT{
    make_text_classes(false), "&quot;", "&amp;", "&apos;", "&lt;", "&gt;", "", 6};
constexpr text_escapes ENVELOPED_TEXT{
    make_text_classes(true), "&amp;quot;", "&amp;amp;", "&amp;apos;", "&amp;lt;", "&amp;gt;", "&#13;", 10};

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

int32_t add_escaped(sbuf* buffer, const char* text, const text_escapes& escapes) {
    // One pass writing straight into room made for the worst case (an
    // entity for every byte; three bytes for a replacement character):
    // values are short, and this runs for every value of every object.
    size_t length = std::strlen(text);
    uint64_t need = uint64_t{buffer->len} + uint64_t{length} * escapes.widest;
    if (need >= UINT32_MAX || sbuf_ensure(buffer, static_cast<uint32_t>(need)) != 0) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    char* out = buffer->buf + buffer->len;
    const std::array<uint8_t, 256>& classes = escapes.classes;
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && classes[*p] == TEXT_COPY) ++p;
        std::memcpy(out, run, static_cast<size_t>(p - run));
        out += p - run;
        if (p == end) break;
        unsigned char c = *p;
        if (classes[c] == TEXT_ENTITY) {
            std::string_view e = c == '"'    ? escapes.quot
                                 : c == '&'  ? escapes.amp
                                 : c == '\'' ? escapes.apos
                                 : c == '<'  ? escapes.lt
                                 : c == '>'  ? escapes.gt
                                             : escapes.cr;
            std::memcpy(out, e.data(), e.size());
            out += e.size();
            ++p;
        } else if (classes[c] == TEXT_DROP) {
            // A control character: XML 1.0 has no way to carry it.
            ++p;
        } else if (size_t n = xml_char_length(p)) {
            std::memcpy(out, p, n);
            out += n;
            p += n;
        } else {
            // Not UTF-8 (a file name in another encoding): one replacement
            // character per byte keeps the document well-formed.
            std::memcpy(out, REPLACEMENT, 3);
            out += 3;
            ++p;
        }
    }
    buffer->len = static_cast<uint32_t>(out - buffer->buf);
    buffer->buf[buffer->len] = '\0';
    return 0;
}

int32_t add_text_enveloped(sbuf* buffer, const char* text) {
    return add_escaped(buffer, text, ENVELOPED_TEXT);
}

}  // namespace

int32_t contents_xml_add_text(sbuf* buffer, const char* text) {
    DLNA_REQUIRE(buffer && text);
    return add_escaped(buffer, text, PLAIN_TEXT);
}

int32_t contents_xml_didl_header(sbuf* buffer) {
    DLNA_REQUIRE(buffer);
    writer w(buffer);
    return w.raw(DIDL_HEADER).ok ? 0 : -1;
}

int32_t contents_xml_didl_footer(sbuf* buffer) {
    DLNA_REQUIRE(buffer);
    writer w(buffer);
    return w.raw(DIDL_FOOTER).ok ? 0 : -1;
}

int32_t contents_xml_answer_header(const contents_answer* answer) {
    DLNA_REQUIRE(answer && answer->out);
    writer w(answer->out, answer->if_index, answer->enveloped != 0);
    return w.raw(DIDL_HEADER).ok ? 0 : -1;
}

int32_t contents_xml_answer_footer(const contents_answer* answer) {
    DLNA_REQUIRE(answer && answer->out);
    writer w(answer->out, answer->if_index, answer->enveloped != 0);
    return w.raw(DIDL_FOOTER).ok ? 0 : -1;
}

namespace {

int32_t body_of(contents_manager* m, writer& w, contents* o, uint32_t flags);

int32_t container_of(writer& w, contents* o, uint32_t flags) {
    header(w, o, flags);
    return finish(w, o);
}

int32_t album_of(contents_manager* m, writer& w, contents* o, uint32_t flags) {
    header(w, o, flags);
    // What the tracks share; nothing of what they do not.
    if ((flags & CONTENTS_XML_ARTIST) && !blank(o->artist))
        w.element("<upnp:artist>"_m, o->artist, "</upnp:artist>"_m);
    if ((flags & CONTENTS_XML_CREATOR) && !blank(o->creator))
        w.element("<dc:creator>"_m, o->creator, "</dc:creator>"_m);
    if ((flags & CONTENTS_XML_GENRE) && !blank(o->genre))
        w.element("<upnp:genre>"_m, o->genre, "</upnp:genre>"_m);
    if (o->album_art) {
        if (contents* art = contents_lookup_by_fullpath(m, o->album_art)) {
            // A photo or a track stands for the album with its thumbnail;
            // a picture without one, as it is.
            if (contents* thumbnail = contents_art_of(art)) {
                art_uri(w, m, art, thumbnail);
            } else {
                w.raw(
                     "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" "
                     "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"_m)
                    .uri(m, art, w.if_index, 0)
                    .raw("</upnp:albumArtURI>"_m);
            }
        }
    }
    return finish(w, o);
}

int32_t reference_of(contents_manager* m, writer& w, contents* o, uint32_t flags) {
    DLNA_REQUIRE(o->target);
    if (flags & CONTENTS_XML_HEADER) {
        w.raw("<item id=\""_m)
            .text(contents_id_of(o).text())
            .raw("\" parentID=\""_m)
            .text(o->parent ? contents_id_of(o->parent).text() : "-1");
        if (flags & CONTENTS_XML_REF_ID) w.raw("\" refID=\""_m).text(contents_id_of(o->target).text());
        w.raw("\" restricted=\""_m).text(o->restricted).raw("\">\r\n"_m);
    }
    if (!w.ok) return 0;
    w.title = o->title;
    int32_t r = body_of(m, w, o->target, flags & ~CONTENTS_XML_HEADER);
    w.title = nullptr;
    return r;
}

int32_t image_of(contents_manager* m, writer& w, contents* o, uint32_t flags) {
    header(w, o, flags);
    resources(w, m, o, flags);
    album(w, o, flags);
    item_art(w, m, o, flags);
    creator(w, o, flags);
    date(w, o, flags);
    return finish(w, o);
}

int32_t audio_of(contents_manager* m, writer& w, contents* o, uint32_t flags) {
    header(w, o, flags);
    resources(w, m, o, flags);
    if ((flags & CONTENTS_XML_ARTIST) && !blank(o->artist))
        w.element("<upnp:artist>"_m, o->artist, "</upnp:artist>"_m);
    album(w, o, flags);
    item_art(w, m, o, flags);
    genre(w, o, flags);
    creator(w, o, flags);
    if ((flags & CONTENTS_XML_TRACK) && !blank(o->track_text))
        w.element("<upnp:originalTrackNumber>"_m, o->track_text, "</upnp:originalTrackNumber>"_m);
    date(w, o, flags);
    return finish(w, o);
}

int32_t video_of(contents_manager* m, writer& w, contents* o, uint32_t flags) {
    header(w, o, flags);
    resources(w, m, o, flags);
    caption_info(w, m, o, flags);
    album(w, o, flags);
    genre(w, o, flags);
    creator(w, o, flags);
    date(w, o, flags);
    return finish(w, o);
}

int32_t body_of(contents_manager* m, writer& w, contents* o, uint32_t flags) {
    if (o->kind & CONTENTS_KIND_CONTAINER) {
        if (o->kind & CONTENTS_KIND_ALBUM) return album_of(m, w, o, flags);
        return container_of(w, o, flags);
    }
    if (o->kind & CONTENTS_KIND_REFERENCE) return reference_of(m, w, o, flags);
    if (o->kind & CONTENTS_KIND_IMAGE) return image_of(m, w, o, flags);
    if (o->kind & CONTENTS_KIND_AUDIO) return audio_of(m, w, o, flags);
    if (o->kind & CONTENTS_KIND_VIDEO) return video_of(m, w, o, flags);
    return -1;
}

}  // namespace

// Answers for an envelope are kept where their URLs name one address; an
// answer for every interface follows the interfaces, which change beside
// the tree.
int32_t contents_xml_answer_body(contents_manager* m, const contents_answer* answer, contents* o,
                                 uint32_t flags) {
    DLNA_REQUIRE(m && answer && answer->out && o);
    writer w(answer->out, answer->if_index, answer->enveloped != 0);
    w.hosts = answer->hosts;
    contents_fragments* kept = answer->enveloped ? m->fragments : nullptr;
    contents_fragment_key key{o, flags, 0};
    if (kept && !(flags & CONTENTS_XML_ALLIP))
        key.address = answer->hosts ? contents_url_host_address(answer->hosts->own)
                                    : contents_uri_address(m, answer->if_index);
    if (!key.address) return body_of(m, w, o, flags);
    uint64_t generation = m->tree_lock->generation();
    if (int32_t found = contents_fragments_find(kept, key, generation, answer->out)) return found > 0 ? 1 : 0;
    uint32_t start = answer->out->len;
    int32_t r = body_of(m, w, o, flags);
    if (r == 1 && w.ok && w.keepable)
        contents_fragments_keep(kept, key, generation, answer->out->buf + start, answer->out->len - start);
    return r;
}

// The manager's interface stands for a request's where none is given.
int32_t contents_xml_body(contents_manager* m, sbuf* buffer, contents* o, uint32_t flags) {
    DLNA_REQUIRE(m && buffer && o);
    writer w(buffer, m->if_index);
    return body_of(m, w, o, flags);
}

int32_t contents_xml_container(contents_manager* m, sbuf* buffer, contents* o, uint32_t flags) {
    writer w(buffer, m->if_index);
    return container_of(w, o, flags);
}

int32_t contents_xml_container_album(contents_manager* m, sbuf* buffer, contents* o, uint32_t flags) {
    writer w(buffer, m->if_index);
    return album_of(m, w, o, flags);
}

int32_t contents_xml_reference(contents_manager* m, sbuf* buffer, contents* o, uint32_t flags) {
    writer w(buffer, m->if_index);
    return reference_of(m, w, o, flags);
}

int32_t contents_xml_image(contents_manager* m, sbuf* buffer, contents* o, uint32_t flags) {
    writer w(buffer, m->if_index);
    return image_of(m, w, o, flags);
}

int32_t contents_xml_audio(contents_manager* m, sbuf* buffer, contents* o, uint32_t flags) {
    writer w(buffer, m->if_index);
    return audio_of(m, w, o, flags);
}

int32_t contents_xml_video(contents_manager* m, sbuf* buffer, contents* o, uint32_t flags) {
    writer w(buffer, m->if_index);
    return video_of(m, w, o, flags);
}

void contents_xml_filter_check(const char* filter, uint32_t* flags) {
    DLNA_REQUIRE(filter && flags);
    if (strchr(filter, '*')) {
        *flags |= CONTENTS_XML_ALL;
        return;
    }
    strpnt t;
    for (const char* next = filter; (next = support_token_get(next, &t));) {
        std::string_view token(t.ptr, t.len);
        while (!token.empty() && dlna_isspace(static_cast<unsigned char>(token.front())))
            token.remove_prefix(1);
        while (!token.empty() && dlna_isspace(static_cast<unsigned char>(token.back())))
            token.remove_suffix(1);
        const contents_property* p = contents_property_find(token);
        // "upnp:albumArtURI@dlna:profileID" asks for the element.
        size_t at = token.find('@');
        if (!p && at != std::string_view::npos && at > 0) p = contents_property_find(token.substr(0, at));
        if (p) *flags |= p->filter;
    }
}

// 0 for null, empty, or text starting with a sign; the rest of the criteria is not examined.
// "+dc:title" passes, "dc:title" gives CONTENTS_XML_SORT_INVALID.
int32_t contents_xml_sort_check(const char* criteria) {
    if (!criteria || !criteria[0] || criteria[0] == '+' || criteria[0] == '-') return 0;
    return CONTENTS_XML_SORT_INVALID;
}

// Steps through a comma-separated list: pass the returned pointer back in until null comes out.
// The token points into text and is not terminated. For "a,b" the calls give "a", then "b", then
// null, which leaves the token untouched; "a,,b" has an empty token in the middle.
const char* support_token_get(const char* text, strpnt* token) {
    DLNA_REQUIRE(token);
    if (!text || !text[0]) return nullptr;
    if (*text == ',') ++text;
    const char* p = text;
    while (*p && *p != ',') {
        // A backslash keeps the next character, even a comma, inside the token, and stays in it.
        // The test of p[1] stops a trailing backslash from carrying p past the terminator.
        if (*p == '\\' && p[1]) ++p;
        ++p;
    }
    token->ptr = text;
    token->len = static_cast<uint32_t>(p - text);
    return p;
}

int32_t contents_xml_item_for_dmu(sbuf* buffer, const char* id, const char* parent_id,
                                  const contents_dmu_record* record, int32_t type) {
    DLNA_REQUIRE(buffer && id && record);
    if (type != 0 && type != 1) return -1;
    char managed[16];
    snprintf(managed, sizeof managed, "%08x", record->flags);
    writer w{buffer};
    w.raw(type == 0 ? "<item id=\""_m : "<container id=\""_m).text(id).raw("\""_m);
    w.raw(" parentID=\""_m)
        .text(parent_id ? parent_id : "DLNA.ORG_AnyContainer")
        .raw("\" restricted=\""_m)
        .raw("0"_m);
    w.raw("\""_m).raw(" dlna:dlnaManaged=\""_m).text(managed).raw("\">\r\n"_m);
    w.element("<dc:title>"_m, record->title, "</dc:title>\r\n"_m);
    if (type == 0) {
        w.element("<upnp:class>"_m, record->upnp_class, "</upnp:class>\r\n"_m);
        w.raw("<res protocolInfo=\""_m).text(record->pinfo).raw("\"></res>"_m).raw("</item>\r\n"_m);
        return w.ok ? 0 : -1;
    }
    const char* cls = record->upnp_class ? record->upnp_class : "";
    if (!parent_id && strncasecmp(cls, "object.container", 16) != 0) cls = "object.container";
    w.element("<upnp:class>"_m, cls, "</upnp:class>\r\n"_m);
    const char* list = record->create_class;
    if (list && (strncasecmp(list, "object.item.audioItem", 21) == 0 ||
                 strncasecmp(list, "object.item.imageItem", 21) == 0 ||
                 strncasecmp(list, "object.item.videoItem", 21) == 0)) {
        for (const char* p = list; *p;) {
            const char* end = strchr(p, ';');
            size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
            if (n) {
                // The class text goes through the same filter as every
                // other value: the host's text may hold anything.
                sbuf one;
                sbuf_init(&one);
                if (sbuf_add(&one, p, static_cast<uint32_t>(n)) != 0) w.ok = false;
                w.element("<upnp:createClass>"_m, one.buf ? one.buf : "", "</upnp:createClass>\r\n"_m);
                sbuf_free_buffer(&one);
            }
            p += n;
            if (*p == ';') ++p;
        }
    }
    w.raw("</container>\r\n"_m);
    return w.ok ? 0 : -1;
}
