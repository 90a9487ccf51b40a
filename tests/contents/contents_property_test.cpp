// The property table against a small tree of real items: search
// comparisons (letter case, escapes, numbers, dates, references), the sort
// order of every sortable property, and the capability texts.
#include "dlna/contents/contents_property.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/contents/contents_fixture.h"

using namespace contents_fixture;

namespace {

// The fixture fills the metadata by hand instead of scanning files, so each expected result
// follows from the values set in SetUp(). Tests reach the objects through the short labels in the
// map.
class PropertyTest : public ContentsTest {
protected:
    // The keys are the labels that matching() returns. The pointers are borrowed from the tree;
    // this class frees none of them.
    std::map<std::string, contents*> objects;  // song, apple, image, ref, folder

    void SetUp() override {
        ContentsTest::SetUp();
        make();
        progress_lock lock(loop);
        contents* folder = contents_container_add(m, m->user_files, "f", "/media/f");
        ASSERT_TRUE(folder);
        // No album artist is set here. The albumArtist search rows depend on that: looking for
        // "band" there has to fall back to the artist. The Cyrillic title and Greek artist feed
        // the letter case rows.
        record song("/media/f/song.mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
        song.set(&song.info.title, "\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0")                // Ёлка
            .set(&song.info.artist, "\xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91 Band")  // ΣΟΦΊΑ
            .set(&song.info.album, "Record")
            .set(&song.info.genre, "Rock")
            .set(&song.info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
        song.info.track = 3;
        song.info.date = 1588291200;  // 2020-05-01
        song.info.size = dlna_uint64{0, 4000000};
        song.info.duration = 250;
        record apple("/media/f/apple.mp3", MEDIA_CLASS_AUDIO, CTYPE_MP3);
        apple.set(&apple.info.title, "apple")
            .set(&apple.info.artist, "Zed")
            .set(&apple.info.album_artist, "Various")
            .set(&apple.info.album, "B-sides")
            .set(&apple.info.genre, "pop")
            .set(&apple.info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
        apple.info.track = 12;
        apple.info.date = 1546300800;  // 2019-01-01
        apple.info.size = dlna_uint64{0, 100};
        apple.info.duration = 30;
        // The image has no artist, genre, track number or duration. It supplies the missing values
        // in the search rows and comes first where the sort test meets one.
        record image("/media/f/cafe.png", MEDIA_CLASS_IMAGE, CTYPE_PNG);
        image.set(&image.info.title, "Caf\xc3\xa9 \"Noir\" \\ 2");
        image.info.date = 1609459200;  // 2021-01-01
        image.info.size = dlna_uint64{0, 123};
        objects["song"] = contents_alloc(m, folder, &song.info);
        objects["apple"] = contents_alloc(m, folder, &apple.info);
        objects["image"] = contents_alloc(m, folder, &image.info);
        objects["folder"] = folder;
        // A fatal assertion in SetUp() keeps the test body from running, so the tests may use
        // these pointers unchecked.
        ASSERT_TRUE(objects["song"] && objects["apple"] && objects["image"]);
        // The song's reference under All Music.
        for (contents* r = objects["song"]->refs_head; r; r = r->next)
            if (r->parent == m->music_all) objects["ref"] = r;
        // If the loop found no reference under All Music, this lookup creates the key with a null
        // pointer and the assertion stops the test.
        ASSERT_TRUE(objects["ref"]);
    }

    // Runs one criterion against each object and returns the labels that matched. For EXISTS the
    // operand travels in kind, as SEARCH_TRUE or SEARCH_FALSE, and the value text stays empty.
    std::set<std::string> matching(const char* property, int32_t op, const std::string& value,
                                   int32_t kind = 16) {
        contents_criterion c{};
        strpnt_assign(&c.property, property);
        c.op = op;
        c.value_kind = kind;
        // This points into the caller's string without a copy, which holds because value outlives
        // the loop below.
        c.value = {value.c_str(), static_cast<uint32_t>(value.size())};
        std::set<std::string> out;
        progress_lock lock(loop);
        for (auto& [name, o] : objects)
            if (o->match(&c, o)) out.insert(name);
        return out;
    }
};

using names = std::set<std::string>;

// Each row is one criterion with the exact set it must select, so an unexpected extra match fails
// as surely as a missing one.
TEST_F(PropertyTest, search_comparisons) {
    // The track rows would differ if compared as text: "12" sorts before "9", but as numbers 12 >
    // 9 and 3 is not, so only the apple matches. Dates do compare as text: "2019-01-01..." is
    // below "2020", while "2020-05-01..." is longer than its equal prefix and so above it.
    struct {
        const char* property;
        int32_t op;
        std::string value;
        int32_t kind;
        names expected;
    } cases[] = {
        // Letter case is ignored, in Cyrillic, Greek and Latin, and in the name.
        {"dc:title", SEARCH_OP_EQ, "\xd1\x91\xd0\xbb\xd0\xba\xd0\xb0", 16, {"song", "ref"}},
        {"DC:Title", SEARCH_OP_EQ, "\xd0\x81\xd0\x9b\xd0\x9a\xd0\x90", 16, {"song", "ref"}},
        {"upnp:artist", SEARCH_OP_CONTAINS, "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1", 16, {"song", "ref"}},
        {"upnp:artist", SEARCH_OP_EQ, "zed", 16, {"apple"}},
        {"upnp:albumArtist", SEARCH_OP_EQ, "VARIOUS", 16, {"apple"}},
        {"upnp:albumArtist", SEARCH_OP_CONTAINS, "band", 16, {"song", "ref"}},  // no tag: the artist
        {"dc:title", SEARCH_OP_NE, "APPLE", 16, {"song", "ref", "image", "folder"}},
        {"upnp:genre", SEARCH_OP_EQ, "ROCK", 16, {"song", "ref"}},
        {"upnp:genre", SEARCH_OP_LT, "Rock", 16, {"apple"}},
        {"upnp:genre", SEARCH_OP_EXISTS, "", SEARCH_FALSE, {"image", "folder"}},
        {"upnp:album", SEARCH_OP_CONTAINS, "SIDE", 16, {"apple"}},
        {"upnp:album", SEARCH_OP_DOES_NOT_CONTAIN, "side", 16, {"song", "ref", "image"}},
        // Escaped quotes and backslashes.
        {"dc:title", SEARCH_OP_EQ, "CAF\xc3\x89 \\\"noir\\\" \\\\ 2", 16, {"image"}},
        {"dc:title", SEARCH_OP_CONTAINS, "\\\"", 16, {"image"}},
        {"dc:title", SEARCH_OP_CONTAINS, "\\\\ 2", 16, {"image"}},
        // Track numbers compare as numbers, dates as their text.
        {"upnp:originalTrackNumber", SEARCH_OP_EQ, "3", 16, {"song", "ref"}},
        {"upnp:originalTrackNumber", SEARCH_OP_GT, "9", 16, {"apple"}},
        {"upnp:originalTrackNumber", SEARCH_OP_LT, "x", 16, {}},
        {"dc:date", SEARCH_OP_GE, "2020-01-01", 16, {"song", "ref", "image"}},
        {"dc:date", SEARCH_OP_LT, "2020", 16, {"apple"}},
        {"dc:date", SEARCH_OP_CONTAINS, "2019-01-01T", 16, {"apple"}},
        {"dc:date", SEARCH_OP_EXISTS, "", SEARCH_FALSE, {"folder"}},
        {"upnp:class", SEARCH_OP_DERIVED_FROM, "OBJECT.ITEM.AUDIOITEM", 16, {"song", "apple", "ref"}},
        {"res@protocolInfo", SEARCH_OP_CONTAINS, "audio/MPEG", 16, {"song", "apple", "ref"}},
        {"dc:creator", SEARCH_OP_EQ, "unknown", 16, {"image"}},
        // A reference has identifiers of its own.
        {"@refID", SEARCH_OP_EXISTS, "", SEARCH_TRUE, {"ref"}},
        {"@parentID", SEARCH_OP_EQ, CONTENTS_ID_ALL_MUSIC, 16, {"ref"}},
        {"*", SEARCH_OP_EXISTS, "", SEARCH_TRUE, {"song", "apple", "image", "ref", "folder"}},
        {"upnp:rating", SEARCH_OP_EXISTS, "", SEARCH_FALSE, {"song", "apple", "image", "ref", "folder"}},
        {"upnp:rating", SEARCH_OP_NE, "x", 16, {}},
    };
    // A property that an object lacks fails a negative comparison too: "not equal to x" on
    // upnp:rating selects nothing. Likewise the folder, without an album, is not selected by "does
    // not contain".
    for (const auto& c : cases)
        EXPECT_EQ(matching(c.property, c.op, c.value, c.kind), c.expected)
            << c.property << " op " << c.op << " " << c.value;
    // Identifiers are handed out at run time, so these two cases cannot sit in the table. The
    // reference answers @id with its own number and @refID with the song's.
    EXPECT_EQ(matching("@id", SEARCH_OP_EQ, id_of(objects["ref"])), names{"ref"});
    EXPECT_EQ(matching("@refID", SEARCH_OP_EQ, id_of(objects["song"])), names{"ref"});
}

TEST_F(PropertyTest, every_sortable_property_orders) {
    // Ascending orders of song, apple and image; a missing value first, ties
    // in that order.
    const std::map<std::string, std::vector<std::string>> orders = {
        {"dc:title", {"apple", "image", "song"}},  // letters before case: apple before Café
        {"dc:creator", {"image", "apple", "song"}},
        {"upnp:class", {"song", "apple", "image"}},
        {"upnp:album", {"apple", "song", "image"}},
        {"upnp:artist", {"image", "apple", "song"}},
        {"upnp:albumArtist", {"image", "apple", "song"}},
        {"upnp:genre", {"image", "apple", "song"}},
        {"dc:date", {"apple", "song", "image"}},
        {"upnp:originalTrackNumber", {"image", "song", "apple"}},
        {"res@size", {"apple", "image", "song"}},
        {"res@duration", {"image", "apple", "song"}},
    };
    progress_lock lock(loop);
    for (const auto& [name, order] : orders) {
        const contents_property* p = contents_property_find(name);
        ASSERT_TRUE(p && p->sortable) << name;
        // This starting order is the one that ties must keep. The song and the apple have equal
        // classes, so their place in the upnp:class row comes from here.
        std::vector<std::string> got = {"song", "apple", "image"};
        // The comparison is three-way, and the sort needs a less-than, hence "< 0". For res@size
        // the values 100, 123 and 4000000 give apple, image, song.
        std::stable_sort(got.begin(), got.end(), [&](const std::string& a, const std::string& b) {
            return contents_property_compare(p, objects[a], objects[b]) < 0;
        });
        EXPECT_EQ(got, order) << name;
        // A reference sorts as its target.
        EXPECT_EQ(contents_property_compare(p, objects["ref"], objects["song"]), 0) << name;
    }
}

TEST(PropertyTable, capabilities_and_names) {
    // The text is compared whole, so the order of the names and the commas count as well.
    EXPECT_STREQ(contents_property_search_caps(),
                 "@id,@parentID,@refID,@restricted,res,res@protocolInfo,dc:title,dc:creator,upnp:class,"
                 "upnp:album,upnp:artist,upnp:albumArtist,upnp:genre,dc:date,upnp:originalTrackNumber");
    // res@size and res@duration can be sorted by but are not offered for searching. The eleven
    // names here are the keys of the table in the sort test; nothing ties the two lists together,
    // so a new sortable property needs a row there.
    EXPECT_STREQ(contents_property_sort_caps(),
                 "dc:title,dc:creator,upnp:class,upnp:album,upnp:artist,upnp:albumArtist,upnp:genre,dc:date,"
                 "upnp:originalTrackNumber,res@size,res@duration");
    // Names are exact.
    EXPECT_EQ(contents_property_find("DC:TITLE"), nullptr);
    // A name cut short finds nothing. Since "DC:Title" does match in the search cases, letter case
    // is ignored by the criterion match and not by this lookup.
    EXPECT_EQ(contents_property_find("dc:titl"), nullptr);
    ASSERT_TRUE(contents_property_find("upnp:albumArtURI"));
    // A property can be in the table without being searchable, so finding a name does not yet mean
    // that a criterion may use it.
    EXPECT_FALSE(contents_property_find("upnp:albumArtURI")->searchable);
}

}  // namespace
