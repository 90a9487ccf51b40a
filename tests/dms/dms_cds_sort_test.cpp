/*
 * Checks the sort criteria parser and the quicksort of the content tree on objects made in memory,
 * with no server or files. A criteria string becomes a linked chain, the chain steers the sort of
 * an array of object pointers, and the chain is freed afterwards. Small hand-ordered lists pin the
 * exact order, while large generated ones are judged by the comparison function and by comparing
 * the sets of pointers.
 */
#include "dlna/dms/dms_cds_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "dlna/contents/contents.h"

namespace {

// Objects built by hand: a title, a date and an artist, as the tree's items
// carry them; one without a date is a container, which has none.
struct fake {
    std::deque<contents> objects;
    // A deque keeps its elements in place as it grows at the back, so the title and artist
    // pointers into these strings stay valid. A vector would move short strings and leave the
    // pointers dangling.
    std::deque<std::string> texts;

    contents* add(const std::string& title, uint32_t date = 0, const char* artist = nullptr) {
        contents& o = objects.emplace_back();
        texts.push_back(title);
        o.title = texts.back().data();
        o.kind = date ? CONTENTS_KIND_AUDIO : CONTENTS_KIND_CONTAINER;
        o.date = date;
        if (artist) {
            texts.push_back(artist);
            o.artist = texts.back().data();
        }
        return &o;
    }
};

struct parse_case {
    const char* text;
    int criteria;  // -1: does not parse
};

TEST(SortCriteria, Parse) {
    const parse_case cases[] = {
        {"+dc:title", 1},
        {"-dc:date", 1},
        {"+upnp:artist,-dc:date", 2},
        {"+dc:title,", 1},
        {"+dc:title,-dc:title,+dc:date", 3},
        {"dc:title", -1},
        {"+dc:title,+upnp:genre", 2},
        {"+upnp:genre,-res@size,+upnp:originalTrackNumber", 3},
        {"+upnp:rating", -1},
        {"+res@bitrate", -1},  // written, not sorted
        {"+dc:title, -dc:date", -1},
        {"+DC:TITLE", -1},
        {"+", -1},
        {"*", -1},
    };
    for (const parse_case& c : cases) {
        dms_cds_sortcriteria* chain = dms_cds_sortcriteria_parse(c.text);
        int n = 0;
        for (auto* k = chain; k; k = k->next) ++n;
        // A null chain counts 0 nodes, so it is mapped to -1 to match the rows that do not parse.
        EXPECT_EQ(chain ? n : -1, c.criteria) << c.text;
        dms_cds_sortcriteria_free(chain);
    }
    dms_cds_sortcriteria* chain = dms_cds_sortcriteria_parse("+upnp:artist,-dc:date");
    ASSERT_TRUE(chain && chain->next);
    EXPECT_STREQ(chain->property, "upnp:artist");
    EXPECT_EQ(chain->descending, 0);
    EXPECT_STREQ(chain->next->property, "dc:date");
    EXPECT_EQ(chain->next->descending, 1);
    dms_cds_sortcriteria_free(chain);
}

// The list is taken by value, so the caller's stays in its first order for the next criteria.
std::vector<std::string> sorted_titles(std::vector<contents*> list, const char* criteria) {
    dms_cds_sortcriteria* chain = dms_cds_sortcriteria_parse(criteria);
    EXPECT_TRUE(chain) << criteria;
    if (!chain) return {};
    // The data pointer of an empty vector may be null, so an empty list passes the address of a
    // real slot with a count of 0.
    contents* none = nullptr;
    dms_cds_qsort_contents(list.empty() ? &none : list.data(), static_cast<int32_t>(list.size()), chain);
    dms_cds_sortcriteria_free(chain);
    std::vector<std::string> titles;
    for (contents* o : list) titles.push_back(o->title);
    return titles;
}

// Letter case aside (apple before Caf\xc3\xa9 before Zebra).
TEST(SortCriteria, OrdersByTitleDateAndArtist) {
    fake f;
    std::vector<contents*> list = {
        f.add("apple", 300, "Bob"),  f.add("Zebra", 100, "Ann"),
        f.add("Mango", 0),  // no date, no artist
        f.add("banana", 200, "Ann"), f.add("Caf\xc3\xa9", 400, "Bob"),
    };
    using v = std::vector<std::string>;
    // Plain byte order would put the three capitalised titles before apple.
    EXPECT_EQ(sorted_titles(list, "+dc:title"), (v{"apple", "banana", "Caf\xc3\xa9", "Mango", "Zebra"}));
    EXPECT_EQ(sorted_titles(list, "-dc:title"), (v{"Zebra", "Mango", "Caf\xc3\xa9", "banana", "apple"}));
    EXPECT_EQ(sorted_titles(list, "-dc:date"), (v{"Caf\xc3\xa9", "apple", "banana", "Zebra", "Mango"}));
    // Mango has no artist and comes first. Ann's two follow by falling date (200, 100), then Bob's
    // (400, 300).
    EXPECT_EQ(sorted_titles(list, "+upnp:artist,-dc:date"),
              (v{"Mango", "banana", "Zebra", "Caf\xc3\xa9", "apple"}));
    EXPECT_EQ(sorted_titles({}, "+dc:title"), v{});
    EXPECT_EQ(sorted_titles({list[0]}, "+dc:title"), v{"apple"});
}

TEST(SortCriteria, QuicksortAgreesWithAReferenceSort) {
    // Random, sorted, reversed and constant inputs, with many equal keys;
    // titles and artists that agree in their first 16 bytes or more, end
    // within them, or carry bytes above 127.
    fake f;
    std::mt19937 rng(7);
    std::vector<contents*> random, constant, prefixed;
    for (int i = 0; i < 5000; ++i) random.push_back(f.add("t" + std::to_string(rng() % 300), rng() % 50));
    for (int i = 0; i < 1000; ++i) constant.push_back(f.add("same", 1));
    const char* artists[] = {"A long artist name, part one", "A long artist name, part two", "",
                             "\xc3\xa9t\xc3\xa9"};
    for (int i = 0; i < 3000; ++i) {
        // The stems are 17 and 15 bytes long. After the first, the digits begin past byte 16;
        // after the second, the first digit is byte 16 itself and a second digit is byte 17.
        std::string stem = rng() % 2 ? "Sixteen bytes...." : "Sixteen bytes..";
        prefixed.push_back(
            f.add(rng() % 7 == 0 ? "" : stem + std::to_string(rng() % 40) + (rng() % 3 ? "\xe2\x82\xac" : ""),
                  rng() % 20, rng() % 5 ? artists[rng() % 4] : nullptr));
    }
    std::vector<contents*> ascending = random, descending = random;
    auto by_title = [](contents* a, contents* b) { return std::string(a->title) < b->title; };
    std::sort(ascending.begin(), ascending.end(), by_title);
    // Swapping the arguments keeps equal titles equal; negating by_title would call each less than
    // the other, which std::sort does not allow.
    std::sort(descending.begin(), descending.end(), [&](contents* a, contents* b) { return by_title(b, a); });
    for (auto* input : {&random, &ascending, &descending, &constant, &prefixed}) {
        for (const char* criteria : {"+dc:title", "-dc:title,+dc:date", "+upnp:artist,-dc:date,+dc:title",
                                     "-dc:date,-upnp:artist"}) {
            std::vector<contents*> list = *input;
            dms_cds_sortcriteria* chain = dms_cds_sortcriteria_parse(criteria);
            dms_cds_qsort_contents(list.data(), static_cast<int32_t>(list.size()), chain);
            // Neighbours may compare equal, so no order is demanded among objects with the same
            // keys.
            for (size_t i = 1; i < list.size(); ++i)
                ASSERT_LE(dms_cds_compare_content(list[i - 1], list[i], chain), 0) << criteria << " at " << i;
            // Ordered neighbours alone would not reveal a lost object: x, x, z is in order even if
            // the input was x, y, z. Sorting both lists by address compares the objects
            // themselves, since many titles repeat.
            std::vector<contents*> a = list, b = *input;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b) << "the same objects";
            dms_cds_sortcriteria_free(chain);
        }
    }
}

}  // namespace
