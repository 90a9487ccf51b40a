// The DIDL-Lite of every class and Filter case, parsed back with expat.
#include "dlna/contents/contents_xml.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "dlna/contents/contents_fragments.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/xml/sxml.h"
#include "tests/contents/contents_fixture.h"

using namespace contents_fixture;

namespace {

// A parsed DIDL-Lite document, freed when it goes.
struct didl {
    // Owned by this object. It stays null until a parse succeeds, so the destructor may also run
    // after a failed write().
    sXML* doc = nullptr;
    std::string text;
    ~didl() {
        if (doc) sXML_Unlock(doc);
    }
    // The one object under the DIDL-Lite root, or null when there is no document or the root is
    // empty. The pointer lives only as long as the didl does.
    sXML* object() const { return doc ? doc->children.head : nullptr; }
};

std::string attr(sXML* e, const char* name) {
    sXML_Attribute* a = e ? sXML_getAttribute(e, name) : nullptr;
    return a ? a->value : "<none>";
}

// Names come in document order, so comparing the whole list pins the order of the attributes as
// well as which ones there are. The element must not be null.
std::vector<std::string> attr_names(sXML* e) {
    std::vector<std::string> out;
    for (sXML_Attribute* a = e->attributes.head; a; a = a->next) out.push_back(a->name);
    return out;
}

// Direct children only, in document order and with repeats kept: an item with two addresses lists
// "res" twice.
std::vector<std::string> child_names(sXML* e) {
    std::vector<std::string> out;
    for (sXML* c = e->children.head; c; c = c->next) out.push_back(c->name);
    return out;
}

// The pointers reach into the parsed document, so the didl that owns it has to outlive the result.
std::vector<sXML*> children_named(sXML* e, const char* name) {
    std::vector<sXML*> out;
    for (sXML* c = e->children.head; c; c = c->next)
        if (std::string(c->name) == name) out.push_back(c);
    return out;
}

// Starts from 0, so the result holds just the bits the Filter text switches on. write() below
// starts from the header flag instead.
uint32_t filter(const char* text) {
    uint32_t flags = 0;
    contents_xml_filter_check(text, &flags);
    return flags;
}

// Fixture for tests that need a content tree. SetUp builds the manager and one folder, the item
// makers add objects to that folder, and write() turns an object into a parsed document. Each
// helper takes the loop's lock itself, which is why the tests close their own lock scope before
// they call one.
class XmlTest : public ContentsTest {
protected:
    // Parent of the items that mp3_item() and text_item() make. It belongs to the manager of SetUp
    // and goes out of use when a test replaces that manager.
    contents* folder = nullptr;

    void SetUp() override {
        // The order matters: the base fixture comes first, then make() gives the manager m, and
        // only then is there a user_files container to hang the folder on.
        ContentsTest::SetUp();
        make();
        progress_lock lock(loop);
        folder = contents_container_add(m, m->user_files, "f", "/media/f");
        ASSERT_TRUE(folder);
    }

    // The object written with the header flag and the Filter's flags.
    void write(didl& out, contents* object, const char* filter_text, uint32_t extra = 0) {
        progress_lock lock(loop);
        // The header flag is set in each call and the Filter's bits are added to it. A null
        // filter_text adds none, which leaves the header and whatever the caller passed in extra.
        uint32_t flags = CONTENTS_XML_HEADER | extra;
        if (filter_text) contents_xml_filter_check(filter_text, &flags);
        sbuf b;
        sbuf_init(&b);
        ASSERT_EQ(contents_xml_didl_header(&b), 0);
        // The body reports 1 for the one object written, while the header and the footer report 0
        // on success, so the three checks must not be made alike.
        ASSERT_EQ(contents_xml_body(m, &b, object, flags), 1);
        ASSERT_EQ(contents_xml_didl_footer(&b), 0);
        // Copied by length before the buffer is freed. The raw text stays in the didl for failure
        // messages and for tests that look at the escaping itself, which parsing would undo.
        out.text.assign(b.buf, b.len);
        sbuf_free_buffer(&b);
        // The parse is a check of its own: a character left unescaped or a tag left open anywhere
        // in the answer fails here, before a test looks at a single property.
        ASSERT_EQ(sXML_ParseStr(out.text.c_str(), &out.doc), SXML_OK) << out.text;
        ASSERT_STREQ(out.doc->name, "DIDL-Lite");
        ASSERT_EQ(attr(out.doc, "xmlns:dlna"), "urn:schemas-dlna-org:metadata-1-0/");
        ASSERT_TRUE(out.object()) << out.text;
    }

    // An item with each property of a track filled in. The other tests rely on these values: the
    // album "Record" names a container looked up later, and the size, rates and duration come back
    // converted in the res attributes.
    contents* mp3_item() {
        progress_lock lock(loop);
        record r("/media/f/song.mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
        r.set(&r.info.title, "Song").set(&r.info.artist, "Band").set(&r.info.album, "Record");
        r.set(&r.info.genre, "Rock")
            .set(&r.info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
        // The second member carries the value here: the res element shows this pair as
        // size="4000000".
        r.info.size = dlna_uint64{0, 4000000};
        // 365 days of 86400 seconds after the start of 1970, which is no leap year, so dc:date
        // reads 1971-01-01T00:00:00.
        r.info.date = 86400 * 365;
        r.info.audio_bitrate = 128000;
        r.info.sample_rate = 44100;
        r.info.duration = 250.25;
        r.info.track = 3;
        return contents_alloc(m, folder, &r.info);
    }

    // A track whose texts hold what XML has to escape or cannot carry.
    contents* text_item(const char* path, const std::string& title, const std::string& album,
                        const char* artist) {
        // Title, album and artist come from the test. The genre and protocol info are fixed: "<b>"
        // needs escaping as element text, and the quotes and ampersand in the protocol info need
        // it as an attribute value.
        progress_lock lock(loop);
        record r(path, MEDIA_CLASS_AUDIO, CTYPE_MP3);
        r.set(&r.info.title, title).set(&r.info.album, album);
        r.set(&r.info.artist, artist)
            .set(&r.info.genre, "<b>")
            .set(&r.info.pinfo, "http-get:*:audio/mpeg:A=\"&\"");
        return contents_alloc(m, folder, &r.info);
    }
};

}  // namespace

TEST(ContentsXml, filter_flags) {
    // Bare "res" brings protocolInfo along, while "res@size" brings the size alone, so
    // "res@size,res" gives both. An unknown res attribute counts as bare "res". For other
    // properties the part after "@" is ignored: "upnp:artist@role" is upnp:artist. Blanks around a
    // token don't count. "dc:title" gives 0 because the title is written under any Filter.
    struct {
        const char* filter;
        uint32_t flags;
    } cases[] = {
        {"*", CONTENTS_XML_ALL},
        {"ALLIP,*", CONTENTS_XML_ALL},
        {"", 0},
        {"dc:title", 0},
        {"dc:title,res", CONTENTS_XML_RES | CONTENTS_XML_RES_PROTOCOL_INFO},
        {"res@size", CONTENTS_XML_RES | CONTENTS_XML_RES_SIZE},
        {"res@size,res", CONTENTS_XML_RES | CONTENTS_XML_RES_SIZE | CONTENTS_XML_RES_PROTOCOL_INFO},
        // Whole tokens: neither names a property that is a part of it.
        {"@restricted", 0},
        {"upnp:albumArtURI", CONTENTS_XML_ALBUM_ART},
        {"upnp:album", CONTENTS_XML_ALBUM},
        {"upnp:albumArtURI@dlna:profileID,dc:title", CONTENTS_XML_ALBUM_ART},
        {"upnp:artist@role", CONTENTS_XML_ARTIST},
        {"res@unknown", CONTENTS_XML_RES | CONTENTS_XML_RES_PROTOCOL_INFO},
        {"resolution,dc:creators,x-upnp:genre", 0},
        {" dc:creator , res@size ", CONTENTS_XML_CREATOR | CONTENTS_XML_RES | CONTENTS_XML_RES_SIZE},
        {"sec:CaptionInfoEx", CONTENTS_XML_CAPTION},
        {"@childCount,ALLIP", CONTENTS_XML_CHILD_COUNT | CONTENTS_XML_ALLIP},
        {"res@duration,res@bitrate,res@protocolInfo", CONTENTS_XML_RES | CONTENTS_XML_RES_DURATION |
                                                          CONTENTS_XML_RES_BITRATE |
                                                          CONTENTS_XML_RES_PROTOCOL_INFO},
        {"dc:creator,dc:date,upnp:genre,upnp:artist,upnp:originalTrackNumber",
         CONTENTS_XML_CREATOR | CONTENTS_XML_DATE | CONTENTS_XML_GENRE | CONTENTS_XML_ARTIST |
             CONTENTS_XML_TRACK},
    };
    // The Filter text is printed on failure, since the two flag numbers alone would not tell which
    // row broke.
    for (const auto& c : cases) EXPECT_EQ(filter(c.filter), c.flags) << c.filter;
}

// A missing or empty sort order is accepted, and so is a property with a leading "+" or "-". The
// same property without a sign is refused with an error code, not with a plain 1 or -1.
TEST(ContentsXml, sort_check_and_tokens) {
    EXPECT_EQ(contents_xml_sort_check(nullptr), 0);
    EXPECT_EQ(contents_xml_sort_check(""), 0);
    EXPECT_EQ(contents_xml_sort_check("+dc:title"), 0);
    EXPECT_EQ(contents_xml_sort_check("-dc:date"), 0);
    EXPECT_EQ(contents_xml_sort_check("dc:title"), 131781);
    std::vector<std::string> tokens;
    strpnt t{};
    // Each call fills t and returns the place to go on from, or null when no token is left, which
    // ends the loop. The token is a pointer and a length into the input without a closing zero, so
    // the string is built from both.
    for (const char* p = "a,b\\,c"; (p = support_token_get(p, &t));) tokens.emplace_back(t.ptr, t.len);
    // An escaped comma doesn't split, and its backslash stays in the token: "a,b\,c" gives "a" and
    // "b\,c". Whoever uses the token has to remove the backslash.
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b\\,c"}));
    EXPECT_EQ(support_token_get("", &t), nullptr);
}

// dc:date is the item's time in UTC as the C library's broken-down time
// and strftime give it, across leap years, century rules and the last
// second a 32-bit time holds.
TEST_F(XmlTest, dates_in_utc) {
    contents* item = mp3_item();
    ASSERT_TRUE(item);
    // Edges picked by hand: the last second of the first day and the first of the next, 29
    // February 2000 from start to end (a century that is a leap year), the step from 29 February
    // to 1 March 2024, and the step from 28 February straight to 1 March 2100, which has no leap
    // day.
    std::vector<uint32_t> times = {0,         59,         86399,      86400,      951782400,  951868799,
                                   978307199, 1709251199, 1709251200, 4107542399, 4107542400, 4294967295u};
    // The counter has 64 bits because a 32-bit one would wrap and never pass the limit. The step
    // of 97 days and 3671 seconds moves the time of day by 1:01:11 each round, so the 513 samples
    // vary in hour, minute and second as well as in date.
    for (uint64_t t = 0; t <= 0xFFFFFFFFu; t += 86400 * 97 + 3671) times.push_back(static_cast<uint32_t>(t));
    for (uint32_t t : times) {
        time_t tt = static_cast<time_t>(t);
        tm parts{};
        gmtime_r(&tt, &parts);
        char expected[64];
        strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &parts);
        {
            // The lock ends with this block, before write() takes it again.
            progress_lock lock(loop);
            item->date = t;
        }
        didl d;
        // One item is given a new date each round, so the written date must follow the object's
        // present value and not one kept from an earlier round.
        write(d, item, "dc:date");
        EXPECT_STREQ(sXML_getFirstElementValue(d.object(), "dc:date"), expected) << t;
    }
}

// Pins the whole answer for one track: the names and order of its attributes and children, and the
// value of nearly all of them. A new property under "*" has to be added to these lists.
TEST_F(XmlTest, mp3_with_every_property) {
    add_interface(1, "192.0.2.10");
    add_interface(2, "198.51.100.7");
    contents* item = mp3_item();
    ASSERT_TRUE(item);
    didl d;
    write(d, item, "*");
    sXML* e = d.object();
    EXPECT_STREQ(e->name, "item");
    // No refID, even though "*" asks for everything: this is the item itself and not a reference
    // to it.
    EXPECT_EQ(attr_names(e), (std::vector<std::string>{"id", "parentID", "restricted"}));
    EXPECT_EQ(attr(e, "id"), id_of(item));
    EXPECT_EQ(attr(e, "parentID"), id_of(folder));
    EXPECT_EQ(attr(e, "restricted"), "1");
    // Two res elements, because the test has added two interfaces and m->if_index has not been set
    // yet.
    EXPECT_EQ(child_names(e),
              (std::vector<std::string>{"dc:title", "upnp:class", "res", "res", "upnp:artist", "upnp:album",
                                        "upnp:genre", "dc:creator", "upnp:originalTrackNumber", "dc:date"}));
    EXPECT_STREQ(sXML_getFirstElementValue(e, "dc:title"), "Song");
    EXPECT_STREQ(sXML_getFirstElementValue(e, "upnp:class"), "object.item.audioItem");
    EXPECT_STREQ(sXML_getFirstElementValue(e, "upnp:originalTrackNumber"), "3");
    EXPECT_STREQ(sXML_getFirstElementValue(e, "dc:date"), "1971-01-01T00:00:00");
    // One res per interface with UPnP, each with its own address.
    std::vector<sXML*> res = children_named(e, "res");
    const char* hosts[] = {"192.0.2.10", "198.51.100.7"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(attr_names(res[i]), (std::vector<std::string>{"size", "bitrate", "sampleFrequency",
                                                                "duration", "protocolInfo"}));
        EXPECT_EQ(attr(res[i], "size"), "4000000");
        // The attribute counts bytes per second and the record bits: 128000 / 8 = 16000.
        EXPECT_EQ(attr(res[i], "bitrate"), "16000");
        EXPECT_EQ(attr(res[i], "sampleFrequency"), "44100");
        // 250.25 seconds are 4 minutes and 10.250 seconds. The hour has one digit and the fraction
        // three.
        EXPECT_EQ(attr(res[i], "duration"), "0:04:10.250");
        // The item's own protocol info ends at DLNA.ORG_OP=01. The DLNA.ORG_FLAGS part is appended
        // when the answer is written.
        EXPECT_EQ(attr(res[i], "protocolInfo"),
                  "http-get:*:audio/"
                  "mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01500000000000000000000000000000");
        // The URL is made of the interface's address, the port, the object's id and an extension
        // for its type. The file's path does not appear in it.
        EXPECT_EQ(std::string(res[i]->value),
                  std::string("http://") + hosts[i] + ":2869/" + id_of(item) + ".mp3");
    }
    // The interface of the request, when known, gives one res; ALLIP all.
    {
        progress_lock lock(loop);
        m->if_index = 2;
    }
    didl one;
    write(one, item, "res");
    EXPECT_EQ(children_named(one.object(), "res").size(), 1u);
    EXPECT_EQ(std::string(children_named(one.object(), "res").at(0)->value),
              std::string("http://198.51.100.7:2869/") + id_of(item) + ".mp3");
    didl all;
    // m->if_index is still 2 here, so the second res comes from the ALLIP token alone.
    write(all, item, "res,ALLIP");
    EXPECT_EQ(children_named(all.object(), "res").size(), 2u);
}

TEST_F(XmlTest, filter_cases_shape_the_res_element) {
    contents* item = mp3_item();
    ASSERT_TRUE(item);
    {
        progress_lock lock(loop);
        // With the interface of the request known there is at most one res, which keeps the
        // expected child lists below independent of the number of addresses.
        m->if_index = 1;
    }
    add_interface(1, "192.0.2.10");
    // The children follow a fixed order, not that of the Filter: "upnp:album,res@sizes" still
    // writes res before upnp:album. Title and class are there even for an empty Filter. An empty
    // res_attrs goes with the rows that expect no res.
    struct {
        const char* filter;
        std::vector<std::string> children;
        std::vector<std::string> res_attrs;
    } cases[] = {
        {"", {"dc:title", "upnp:class"}, {}},
        {"dc:title,res", {"dc:title", "upnp:class", "res"}, {"protocolInfo"}},
        {"res@size", {"dc:title", "upnp:class", "res"}, {"size"}},
        {"res@duration,upnp:artist", {"dc:title", "upnp:class", "res", "upnp:artist"}, {"duration"}},
        {"upnp:genre,dc:creator", {"dc:title", "upnp:class", "upnp:genre", "dc:creator"}, {}},
        // Tokens that hold the name of another property switch nothing else on.
        {"@restricted", {"dc:title", "upnp:class"}, {}},
        {"upnp:albumArtURI,@refID", {"dc:title", "upnp:class"}, {}},
        {"upnp:album,res@sizes", {"dc:title", "upnp:class", "res", "upnp:album"}, {"protocolInfo"}},
    };
    for (const auto& c : cases) {
        didl d;
        write(d, item, c.filter);
        EXPECT_EQ(child_names(d.object()), c.children) << c.filter;
        std::vector<sXML*> res = children_named(d.object(), "res");
        // The child list compared above already tells whether a res has to be there, so skipping
        // the rows without one hides nothing.
        if (!res.empty()) {
            EXPECT_EQ(attr_names(res[0]), c.res_attrs) << c.filter;
        }
    }
}

TEST_F(XmlTest, texts_are_escaped_once_and_control_bytes_dropped) {
    add_interface(1, "192.0.2.10");
    contents* item = text_item("/media/f/t&j.mp3", "Tom & Jerry <Live> \"x\"",
                               std::string("Best\x01Of\x1f") + "'s", "A&amp;B");
    ASSERT_TRUE(item);
    didl d;
    write(d, item, "*");
    sXML* e = d.object();
    // The parser undoes one level of escaping, so getting the very input back proves that exactly
    // one was applied.
    EXPECT_STREQ(sXML_getFirstElementValue(e, "dc:title"), "Tom & Jerry <Live> \"x\"");
    // The bytes 0x01 and 0x1F vanish without a blank or a replacement in their place:
    // "Best\x01Of\x1f's" reads "BestOf's".
    EXPECT_STREQ(sXML_getFirstElementValue(e, "upnp:album"), "BestOf's");
    // A text that already looks escaped is still plain data. It is written as "A&amp;amp;B" and
    // reads back as the "A&amp;B" that went in; leaving its ampersand alone would turn it into
    // "A&B".
    EXPECT_STREQ(sXML_getFirstElementValue(e, "upnp:artist"), "A&amp;B");
    EXPECT_STREQ(sXML_getFirstElementValue(e, "upnp:genre"), "<b>");
    ASSERT_EQ(children_named(e, "res").size(), 1u);
    EXPECT_EQ(attr(children_named(e, "res").at(0), "protocolInfo"), "http-get:*:audio/mpeg:A=\"&\"");
    // Looks at the raw text, since the parsed values above can't show which form the writer used.
    EXPECT_NE(d.text.find("Tom &amp; Jerry &lt;Live&gt;"), std::string::npos);
}

// An answer written straight into a SOAP envelope reads as the plain answer
// would after the envelope's printer escaped it.
TEST_F(XmlTest, enveloped_answer_is_the_plain_one_escaped_for_the_envelope) {
    add_interface(1, "192.0.2.10");
    // Brings together what the two ways of writing could treat differently: markup characters,
    // both kinds of quotes, carriage return, newline and tab, dropped control bytes, a lone
    // Latin-1 byte and a valid three-byte sequence.
    contents* item = text_item("/media/f/t&j\r.mp3", "Tom & Jerry <Live> \"x\" 'y'\r\n\tz",
                               "Best\x01Of\x1f caf\xE9 \xE2\x82\xAC", "A&amp;B\r");
    ASSERT_TRUE(item);
    contents* ref;
    {
        progress_lock lock(loop);
        // Allocating the item also put a reference to it into the container of all music; that
        // entry stands for the reference kind of object in the loop below.
        ref = contents_child_at(m->music_all, 0);
        ASSERT_TRUE(ref);
    }
    // Item, root, plain container and reference, each with everything, with the bare minimum and
    // with a few attributes. Each pair is a separate path through the writer on which the two
    // forms might drift apart.
    for (contents* o : {item, m->root, folder, ref})
        for (const char* f : {"*", "", "res@size,@refID,@childCount"}) {
            uint32_t flags = CONTENTS_XML_HEADER | filter(f);
            std::string text[2];
            // The flag doubles as the index: text[0] is the plain answer and text[1] the enveloped
            // one.
            for (int32_t enveloped : {0, 1}) {
                sbuf b;
                sbuf_init(&b);
                // Buffer, interface index and envelope flag. The interface is named here, so both
                // forms carry the same address without m->if_index being set.
                contents_answer a{&b, 1, enveloped};
                {
                    progress_lock lock(loop);
                    ASSERT_EQ(contents_xml_answer_header(&a), 0);
                    ASSERT_EQ(contents_xml_answer_body(m, &a, o, flags), 1);
                    ASSERT_EQ(contents_xml_answer_footer(&a), 0);
                }
                text[enveloped].assign(b.buf, b.len);
                sbuf_free_buffer(&b);
            }
            // Escapes the finished plain answer once more, with the carriage return named as an
            // extra character, because an XML parser would turn a bare one into a newline. An
            // ampersand in a title is "&amp;" in the plain answer and "&amp;amp;" here.
            sbuf escaped;
            sbuf_init(&escaped);
            ASSERT_EQ(
                sbuf_add_escape_refs(&escaped, text[0].data(), static_cast<uint32_t>(text[0].size()), "\r"),
                0);
            // Byte for byte equality, not merely the same meaning after parsing.
            EXPECT_EQ(text[1], std::string(escaped.buf, escaped.len)) << id_of(o) << " " << f;
            sbuf_free_buffer(&escaped);
        }
}

// Enveloped answers are kept for the next ones: each interface's answer
// names its own address, and a change under the tree's lock shows at once.
TEST_F(XmlTest, kept_answers_follow_the_interface_and_the_tree) {
    add_interface(1, "192.0.2.10");
    add_interface(2, "198.51.100.7");
    contents* item = mp3_item();
    ASSERT_TRUE(item);
    // Writes the body alone, without header and footer, so the strings compared below are the
    // object's own text for one interface.
    auto answer = [&](int32_t if_index) {
        sbuf b;
        sbuf_init(&b);
        contents_answer a{&b, if_index, 1};
        {
            // Writing an answer needs only the read side of the tree's lock. The title change
            // further down takes the write side.
            contents_read hold(*m->tree_lock);
            // EXPECT and not ASSERT, because the lambda returns a string and a fatal assertion can
            // only stand in a function that returns void.
            EXPECT_EQ(contents_xml_answer_body(m, &a, item, CONTENTS_XML_HEADER | CONTENTS_XML_ALL), 1);
        }
        std::string text(b.buf, b.len);
        sbuf_free_buffer(&b);
        return text;
    };
    std::string first = answer(1);
    EXPECT_NE(first.find("http://192.0.2.10:"), std::string::npos) << first;
    std::string second = answer(2);
    EXPECT_NE(second.find("http://198.51.100.7:"), std::string::npos) << second;
    EXPECT_EQ(second.find("192.0.2.10"), std::string::npos) << second;
    // Asked again after the other interface's answer was written, the first one must come back
    // unchanged. An answer kept per object without its interface would show the second address
    // here.
    EXPECT_EQ(answer(1), first);
    // Shows that something really is kept. Without this check the test would also pass if each
    // answer were written afresh.
    EXPECT_GT(contents_fragments_bytes(m->fragments), 0u);
    {
        contents_write hold(*m->tree_lock);
        ASSERT_EQ(contents_set_title(item, "Other & more"), 1);
    }
    std::string changed = answer(1);
    // The answer is enveloped, so its tags show as "&lt;dc:title&gt;" and the title's ampersand,
    // escaped once for the DIDL-Lite and once for the envelope, as "&amp;amp;".
    EXPECT_NE(changed.find("&lt;dc:title&gt;Other &amp;amp; more&lt;/dc:title&gt;"), std::string::npos)
        << changed;
    // The old title must be gone altogether, not merely joined by the new one.
    EXPECT_EQ(changed.find("&gt;Song&lt;"), std::string::npos);
}

TEST(ContentsXml, texts_xml_cannot_carry) {
    struct {
        // Some inputs are split into adjacent literals because a hex escape takes in all the hex
        // digits that follow it: "\x01b" would be the single byte 0x1B and not 0x01 and a "b".
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a\x01"
         "b\x1f"
         "\tc\r\n",
         "ab\tc\r\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"caf\xE9", "caf\xEF\xBF\xBD"},                            // Latin-1 file name
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFF
        {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
    };
    // Control bytes are dropped except tab, newline and carriage return. A byte that starts no
    // acceptable UTF-8 sequence becomes EF BF BD, the replacement character, and reading goes on
    // at the next byte. So the two bytes C0 AF give two replacements, and the three bytes of a
    // surrogate or of U+FFFF give three.
    for (const auto& c : cases) {
        sbuf b;
        sbuf_init(&b);
        ASSERT_EQ(contents_xml_add_text(&b, c.in.c_str()), 0);
        // A std::string can't be built from a null pointer, so a buffer that was never filled is
        // read as the empty text.
        EXPECT_EQ(std::string(b.buf ? b.buf : "", b.len), c.out) << c.in;
        sbuf_free_buffer(&b);
    }
}

TEST_F(XmlTest, image_video_playlist_and_default_duration) {
    add_interface(1, "192.0.2.10");
    {
        progress_lock lock(loop);
        // One interface for the whole test, so the number of res elements counts the variants of
        // the object and not its addresses.
        m->if_index = 1;
    }
    contents *image, *video, *playlist, *wav;
    {
        progress_lock lock(loop);
        record i("/media/f/p.jpg", MEDIA_CLASS_IMAGE, CTYPE_JPEG);
        i.info.image_width = 4000;
        i.info.image_height = 3000;
        i.info.size = dlna_uint64{0, 123};
        i.set(&i.info.pinfo, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG");
        image = contents_alloc(m, folder, &i.info);
        record v("/media/f/v.mpg", MEDIA_CLASS_VIDEO, CTYPE_MPEG2);
        v.info.video_width = 720;
        v.info.video_height = 576;
        v.info.bitrate = 8000000;
        v.info.duration = 60;
        v.info.channels = 6;
        v.set(&v.info.pinfo, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL");
        video = contents_alloc(m, folder, &v.info);
        record p("/media/f/l.m3u", MEDIA_CLASS_PLAYLIST, CTYPE_M3U);
        p.set(&p.info.pinfo, "http-get:*:audio/mpegurl:*");
        playlist = contents_alloc(m, folder, &p.info);
        record w("/media/f/w.wav", MEDIA_CLASS_AUDIO, CTYPE_WAV);
        wav = contents_alloc(m, folder, &w.info);
        ASSERT_TRUE(image && video && playlist && wav);
    }
    didl di;
    write(di, image, "*");
    std::vector<sXML*> res = children_named(di.object(), "res");
    ASSERT_EQ(res.size(), 4u);  // the picture and its three variants
    EXPECT_EQ(attr(res[0], "resolution"), "4000x3000");
    EXPECT_EQ(attr(res[0], "size"), "123");
    // The first variant keeps the picture's shape: 4000x3000 scaled by 0.16 is 640x480.
    EXPECT_EQ(attr(res[1], "resolution"), "640x480");
    // A variant carries no size attribute; only the original picture shows the size of its file.
    EXPECT_EQ(attr(res[1], "size"), "<none>");
    // The number after the id is the place of the variant in the list: the original at index 0 has
    // no suffix and the last variant ends in "-3".
    EXPECT_EQ(std::string(res[3]->value), std::string("http://192.0.2.10:2869/") + id_of(image) + "-3.jpeg");
    // Its thumbnail is the fit-160 variant.
    EXPECT_EQ(child_names(di.object()),
              (std::vector<std::string>{"dc:title", "upnp:class", "res", "res", "res", "res", "upnp:album",
                                        "upnp:albumArtURI", "dc:creator", "dc:date"}));
    sXML* thumbnail = sXML_getFirstElementByTagName(di.object(), "upnp:albumArtURI");
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(attr(thumbnail, "dlna:profileID"), "JPEG_TN");
    // Both elements must name the same URL, so a change in the order or number of the variants has
    // to be carried over to the thumbnail as well.
    EXPECT_STREQ(thumbnail->value, res[3]->value);

    didl dv;
    write(dv, video, "*");
    sXML* r = children_named(dv.object(), "res").at(0);
    EXPECT_EQ(attr_names(r), (std::vector<std::string>{"size", "resolution", "bitrate", "duration",
                                                       "nrAudioChannels", "protocolInfo"}));
    EXPECT_EQ(attr(r, "nrAudioChannels"), "6");  // what the stream says
    // 8000000 bits per second are 1000000 bytes per second.
    EXPECT_EQ(attr(r, "bitrate"), "1000000");
    EXPECT_EQ(attr(r, "duration"), "0:01:00.000");
    // A video lists album and genre but no upnp:artist, even though the Filter asks for
    // everything.
    EXPECT_EQ(child_names(dv.object()),
              (std::vector<std::string>{"dc:title", "upnp:class", "res", "upnp:album", "upnp:genre",
                                        "dc:creator", "dc:date"}));
    // The record names no artist, and the creator is written with a stand-by text instead of being
    // left out.
    EXPECT_STREQ(sXML_getFirstElementValue(dv.object(), "dc:creator"), "Unknown");

    // A playlist file is the container of what it names, without a res of
    // its own text.
    didl dp;
    write(dp, playlist, "*");
    EXPECT_STREQ(dp.object()->name, "container");
    EXPECT_EQ(attr(dp.object(), "childCount"), "0");
    EXPECT_EQ(attr(dp.object(), "parentID"), id_of(folder));
    // A container without any res, although the playlist's record does have protocol info.
    EXPECT_EQ(child_names(dp.object()), (std::vector<std::string>{"dc:title", "upnp:class"}));
    EXPECT_STREQ(sXML_getFirstElementValue(dp.object(), "upnp:class"), "object.container.playlistContainer");

    // Audio other than MP3 without a duration gets one minute, and keeps it.
    didl dw;
    write(dw, wav, "res@duration");
    // This fixed text has two digits for the hour, unlike the "0:01:00.000" made from the video's
    // 60 seconds.
    EXPECT_EQ(attr(children_named(dw.object(), "res").at(0), "duration"), "00:01:00.000");
    // Writing the answer filled in a field of the object, so it is more than a read of the tree.
    EXPECT_STREQ(wav->duration_text, "00:01:00.000");
}

TEST_F(XmlTest, containers_root_and_references) {
    contents* item = mp3_item();
    ASSERT_TRUE(item);
    didl root;
    write(root, m->root, "*");
    sXML* e = root.object();
    EXPECT_STREQ(e->name, "container");
    EXPECT_EQ(attr(e, "searchable"), "1");
    EXPECT_EQ(attr(e, "parentID"), "-1");
    // The root's own four children. The track lies deeper and doesn't add to the number.
    EXPECT_EQ(attr(e, "childCount"), "4");
    EXPECT_EQ(children_named(e, "upnp:searchClass").size(), 3u);
    EXPECT_EQ(attr(children_named(e, "upnp:searchClass").at(1), "includeDerived"), "1");

    didl other;
    write(other, folder, "*");
    // The same "*" Filter as for the root: the searchable attribute and the search classes go with
    // the kind of container and not only with what was asked for.
    EXPECT_EQ(attr(other.object(), "searchable"), "<none>");
    EXPECT_EQ(attr(other.object(), "childCount"), "1");
    EXPECT_EQ(children_named(other.object(), "upnp:searchClass").size(), 0u);

    contents* ref;
    {
        progress_lock lock(loop);
        ref = contents_child_at(m->music_all, 0);
        // The entry is an object with an id of its own; target leads back to the item in its
        // folder.
        ASSERT_TRUE(ref && ref->target == item);
    }
    didl r;
    write(r, ref, "@refID");
    e = r.object();
    EXPECT_STREQ(e->name, "item");
    EXPECT_EQ(attr_names(e), (std::vector<std::string>{"id", "parentID", "refID", "restricted"}));
    EXPECT_EQ(attr(e, "id"), id_of(ref));
    // The parent is the container that lists the reference, not the folder of the item. The way to
    // the item itself is refID.
    EXPECT_EQ(attr(e, "parentID"), "Container:AllMusic");
    EXPECT_EQ(attr(e, "refID"), id_of(item));
    EXPECT_EQ(child_names(e), (std::vector<std::string>{"dc:title", "upnp:class"}));
    // The reference was given no title, so the one of its target is shown.
    EXPECT_STREQ(sXML_getFirstElementValue(e, "dc:title"), "Song");
    // A reference given a title of its own (a playlist's entry) shows it,
    // and the rest of its target.
    {
        progress_lock lock(loop);
        contents* list = contents_container_add(m, m->music_playlist, "mix", nullptr);
        ASSERT_TRUE(list);
        ref = contents_reference_add_titled(m, list, item, "Song & <Live>");
        ASSERT_TRUE(ref);
    }
    didl titled;
    write(titled, ref, "*");
    EXPECT_STREQ(sXML_getFirstElementValue(titled.object(), "dc:title"), "Song & <Live>");
    EXPECT_STREQ(sXML_getFirstElementValue(titled.object(), "upnp:artist"), "Band");
    // The title given to the reference must stay with it; writing it through to the target would
    // rename the track everywhere.
    EXPECT_STREQ(item->title, "Song");

    // The music album container carries its art's URL whatever the Filter.
    contents* album;
    {
        progress_lock lock(loop);
        // This container came into being when the track with the album "Record" was allocated, so
        // it can be looked up by that name.
        album = contents_child_lookup_title(m->music_album, "Record");
        ASSERT_TRUE(album);
        record art("/media/f/_album_art.jpg", MEDIA_CLASS_IMAGE, CTYPE_JPEG);
        ASSERT_TRUE(contents_alloc(m, folder, &art.info));
        album->album_art = xstrdup(MEM_CONTENTS, "/media/f/_album_art.jpg", __LINE__, __FILE__);
    }
    didl a;
    write(a, album, "");
    // An empty Filter leaves childCount out, which makes the art below stand out as the one thing
    // written without being asked for.
    EXPECT_EQ(attr(a.object(), "childCount"), "<none>");
    sXML* art = sXML_getFirstElementByTagName(a.object(), "upnp:albumArtURI");
    ASSERT_TRUE(art);
    EXPECT_EQ(attr(art, "dlna:profileID"), "JPEG_TN");
    EXPECT_STREQ(art->value, "file:///media/f/_album_art.jpg");
    EXPECT_STREQ(sXML_getFirstElementValue(a.object(), "upnp:class"), "object.container.album.musicAlbum");
}

TEST_F(XmlTest, upload_folder_objects) {
    add_interface(1, "192.0.2.10");
    // The folder has to exist before the manager is built, so the one from SetUp is freed and a
    // second one made. The folder member still points into the first tree and must not be used
    // from here on.
    std::filesystem::create_directories(upload());
    contents_manager_free(m);
    m = nullptr;
    make();
    contents* item;
    {
        progress_lock lock(loop);
        record r(upload() + "/9.mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
        r.set(&r.info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
        item = contents_add_upload(m, m->upload_files, &r.info);
        ASSERT_TRUE(item);
    }
    didl c;
    write(c, m->upload_files, "upnp:createClass,@dlna:dlnaManaged");
    // Eight digits with leading zeros, for the folder and for the item below alike.
    EXPECT_EQ(attr(c.object(), "dlna:dlnaManaged"), "00000003");
    EXPECT_EQ(attr(c.object(), "restricted"), "0");
    std::vector<std::string> classes;
    for (sXML* k : children_named(c.object(), "upnp:createClass")) classes.push_back(k->value);
    // The order is part of the check, and a container may be created here as well as the three
    // kinds of item.
    EXPECT_EQ(classes, (std::vector<std::string>{"object.item.imageItem", "object.item.videoItem",
                                                 "object.item.audioItem", "object.container"}));
    didl i;
    write(i, item, "res,@dlna:dlnaManaged");
    EXPECT_EQ(attr(i.object(), "dlna:dlnaManaged"), "00000004");
    ASSERT_EQ(children_named(i.object(), "res").size(), 1u);
    sXML* res = children_named(i.object(), "res").at(0);
    // An object made for an upload has no address to read from: the res text is empty, and
    // importUri holds the URL, built with the name of the file.
    EXPECT_STREQ(res->value, "");
    EXPECT_EQ(attr(res, "importUri"), std::string("http://192.0.2.10:2869/9.mp3"));
}

TEST(ContentsXml, bare_objects_for_outside_callers) {
    sbuf b;
    sbuf_init(&b);
    // The members are the managed flags, the title, the class, the protocol info and the list of
    // classes that may be created inside.
    contents_dmu_record item{0x1234, "A & B", "object.item.audioItem", "http-get:*:audio/mpeg:*", nullptr};
    // The last argument chooses the element: 0 writes an item and 1 a container. The parent is
    // null here, which the checks below expect to become DLNA.ORG_AnyContainer.
    ASSERT_EQ(contents_xml_item_for_dmu(&b, "7", nullptr, &item, 0), 0);
    contents_dmu_record box{3, "Box", "object.item.videoItem", nullptr,
                            "object.item.audioItem;object.item.imageItem;object.container"};
    ASSERT_EQ(contents_xml_item_for_dmu(&b, "8", nullptr, &box, 1), 0);
    contents_dmu_record plain{0, "Plain", "object.container.storageFolder", nullptr, "object.container"};
    ASSERT_EQ(contents_xml_item_for_dmu(&b, "9", "8", &plain, 1), 0);
    // Any other kind is refused. It must also leave the buffer as it was, because the walk through
    // the siblings below expects the next object right after "Plain".
    EXPECT_EQ(contents_xml_item_for_dmu(&b, "10", "8", &plain, 2), -1);
    // Control characters in the host's texts are dropped there too.
    contents_dmu_record odd{0, "Odd\x02", "object.container", nullptr,
                            "object.item.audioItem;object.item.\x1fvideo\xFFItem"};
    ASSERT_EQ(contents_xml_item_for_dmu(&b, "11", "8", &odd, 1), 0);
    // The objects stand side by side without a root, so they are wrapped in one to make a
    // document. The dc and upnp prefixes are declared nowhere in it, and the parser has to accept
    // that.
    std::string text = "<r>" + std::string(b.buf, b.len) + "</r>";
    sbuf_free_buffer(&b);
    sXML* doc = nullptr;
    ASSERT_EQ(sXML_ParseStr(text.c_str(), &doc), SXML_OK) << text;
    sXML* i = doc->children.head;
    EXPECT_STREQ(i->name, "item");
    EXPECT_EQ(attr(i, "parentID"), "DLNA.ORG_AnyContainer");
    EXPECT_EQ(attr(i, "restricted"), "0");
    EXPECT_EQ(attr(i, "dlna:dlnaManaged"), "00001234");
    EXPECT_STREQ(sXML_getFirstElementValue(i, "dc:title"), "A & B");
    EXPECT_EQ(attr(sXML_getFirstElementByTagName(i, "res"), "protocolInfo"), "http-get:*:audio/mpeg:*");
    sXML* c = i->next;
    EXPECT_STREQ(c->name, "container");
    // The record gave an item's class for a container. It is replaced by the plain container
    // class, while the storageFolder class further down, a real container class, is kept.
    EXPECT_STREQ(sXML_getFirstElementValue(c, "upnp:class"), "object.container");
    EXPECT_EQ(children_named(c, "upnp:createClass").size(), 3u);
    sXML* p = c->next;
    EXPECT_STREQ(sXML_getFirstElementValue(p, "upnp:class"), "object.container.storageFolder");
    // A list that consists of "object.container" alone writes no createClass, though the same
    // entry counts as one of the three in the list of "Box".
    EXPECT_EQ(children_named(p, "upnp:createClass").size(), 0u);
    sXML* o = p->next;
    ASSERT_TRUE(o);
    EXPECT_STREQ(sXML_getFirstElementValue(o, "dc:title"), "Odd");
    std::vector<sXML*> classes = children_named(o, "upnp:createClass");
    // Has to stop the test, since the next line reads the second entry.
    ASSERT_EQ(classes.size(), 2u);
    // Inside one class name the byte 0x1F is dropped and the invalid 0xFF is replaced, just as in
    // titles.
    EXPECT_STREQ(classes[1]->value, "object.item.video\xEF\xBF\xBDItem");
    // Comes last, because each pointer used above reaches into this document.
    sXML_Unlock(doc);
}
