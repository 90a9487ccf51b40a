/*
 * Checks the search-criteria parser and the evaluator that walks its tree. search_parse turns a
 * text into linked search_exp nodes, or null when the text is invalid. search_eval then runs that
 * tree over an object and hands the comparisons to a callback, here fake_match, so no real content
 * tree is needed. The parse tests look at validity, precedence and stored values, and the
 * evaluation test runs both halves together. Each parsed tree belongs to the test and goes back
 * through search_free.
 */
#include "dlna/dms/dms_search.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// A stand-in object: property name -> value. The comparison follows the
// content tree's rules for the operators the tests use.
struct fake_object {
    // A key that is missing means the object lacks the property, which is not the same as an empty
    // value.
    std::map<std::string, std::string> props;
};

// The parser's strings carry a length, so the copy takes exactly len bytes and looks for no
// terminator.
std::string text_of(const strpnt& s) { return std::string(s.ptr, s.len); }

// Undoes the cast made in the evaluation test: the pointer is really a fake_object and must never
// be read as a contents.
int32_t fake_match(const search_exp* node, contents* object) {
    auto* o = reinterpret_cast<fake_object*>(object);
    std::string property = text_of(node->property);
    // The property "*" counts as present on every object. It has no entry in the map, so the
    // subject falls back to "match" below.
    auto it = property == "*" ? o->props.end() : o->props.find(property);
    bool present = property == "*" || it != o->props.end();
    std::string subject = it != o->props.end() ? it->second : "match";
    std::string value = text_of(node->value);
    switch (node->op) {
        case SEARCH_OP_EXISTS:
            // Both sides are booleans, so "exists false" on an absent property compares false with
            // false and holds.
            return (node->value_kind == SEARCH_TRUE) == present;
        case SEARCH_OP_EQ:
            return present && subject == value;
        case SEARCH_OP_NE:
            // An absent property fails the negative operators too: an object without dc:creator
            // does not match dc:creator != "Ann".
            return present && subject != value;
        case SEARCH_OP_CONTAINS:
            return present && subject.find(value) != std::string::npos;
        case SEARCH_OP_DOES_NOT_CONTAIN:
            return present && subject.find(value) == std::string::npos;
        case SEARCH_OP_DERIVED_FROM: {
            // The length check keeps the loop below from reading past the end of the subject.
            if (!present || subject.size() < value.size()) return 0;
            // A plain prefix test without regard to case, not bound to whole class names:
            // "object.item.v" matches "object.item.videoItem".
            for (size_t i = 0; i < value.size(); ++i)
                if (tolower(subject[i]) != tolower(value[i])) return 0;
            return 1;
        }
        // Operators without a case here, such as the ordering ones, match nothing.
        default:
            return 0;
    }
}

struct parse_case {
    const char* text;
    bool valid;
};

TEST(SearchParse, ValidAndInvalidTexts) {
    std::string chain21, nested21;
    // The first round adds no operator, so this gives 21 comparisons joined by 20 "and".
    for (int i = 0; i < 21; ++i) chain21 += std::string(i ? " and " : "") + "dc:title = \"a\"";
    for (int i = 0; i < 21; ++i) nested21 += "(";
    nested21 += "dc:title = \"a\"";
    for (int i = 0; i < 21; ++i) nested21 += ")";
    std::string nested19 = std::string(19, '(') + "dc:title = \"a\"" + std::string(19, ')');
    std::string chain64 = "dc:title = \"a\"", chain65;
    // One comparison stands before the loop, so 64 rounds give 65 comparisons and exactly 64
    // operators; chain65 adds one more.
    for (int i = 0; i < 64; ++i) chain64 += " or dc:title = \"a\"";
    chain65 = chain64 + " or dc:title = \"a\"";
    // The table keeps pointers into the strings built above, so those must not change while it is
    // in use.
    const parse_case cases[] = {
        {"*", true},
        {"", false},
        {"   ", false},
        {"upnp:class derivedfrom \"object.item.audioItem\"", true},
        {"upnp:class DERIVEDFROM \"object.item.audioItem\"", true},
        {"dc:title contains \"Live\" and upnp:class = \"object.item.videoItem\"", true},
        {"dc:date > \"2020\"", true},
        {"upnp:genre = \"Rock\"", true},
        {"upnp:rating = \"5\"", true},
        {"@refID exists true", true},
        {"@refID exists \"true\"", false},
        {"dc:title exists", false},
        {"dc:title = ", false},
        {"dc:title", false},
        {"dc:title \"x\"", false},
        {"dc:title = \"unclosed", false},
        {"dc:title = \"a\")", false},
        {"(dc:title = \"a\"", false},
        {"dc:title = \"a\" and", false},
        {"and dc:title = \"a\"", false},
        {"dc:title = \"a\" dc:title = \"b\"", false},
        {"()", false},
        {"(dc:title = \"a\" or dc:title = \"b\") and upnp:class = \"x\"", true},
        {chain21.c_str(), true},
        {chain64.c_str(), true},
        {chain65.c_str(), false},  // deeper than the bound on logical operators
        {nested19.c_str(), true},
        {nested21.c_str(), false},
        {"dc:title = \"a\\\" or x\"", true},  // an escaped quote does not end the value
        {"dc:title = \"a\\\"", false},        // so this one is not closed
        {"dc:title = \"a\\\\\"", true},       // an escaped backslash then the closing quote
    };
    for (const parse_case& c : cases) {
        search_exp* tree = search_parse(c.text);
        EXPECT_EQ(tree != nullptr, c.valid) << c.text;
        // Runs for the invalid texts as well, so search_free has to accept null.
        search_free(tree);
    }
}

TEST(SearchParse, AndBindsTighterThanOr) {
    // a or b and c is (a or (b and c)); a and b or c is ((a and b) or c).
    search_exp* t = search_parse("@id = \"a\" or @id = \"b\" and @id = \"c\"");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->is_group);
    EXPECT_EQ(text_of(t->child->value), "a");
    ASSERT_TRUE(t->child->next->is_group);
    // The operator is stored on its right-hand operand: the link of the second sibling says how it
    // joins the first.
    EXPECT_EQ(t->child->next->link, SEARCH_OR);
    EXPECT_EQ(text_of(t->child->next->child->value), "b");
    EXPECT_EQ(t->child->next->child->next->link, SEARCH_AND);
    search_free(t);

    t = search_parse("@id = \"a\" and @id = \"b\" or @id = \"c\"");
    // The chain stops at the first null or plain node, so the child is not read unless the root is
    // a group.
    ASSERT_TRUE(t && t->is_group && t->child->is_group);
    EXPECT_EQ(t->child->next->link, SEARCH_OR);
    EXPECT_EQ(text_of(t->child->next->value), "c");
    search_free(t);
}

TEST(SearchParse, UnsupportedPropertyAndQuotedValue) {
    search_exp* t = search_parse("upnp:rating = \"5\"");
    ASSERT_TRUE(t);
    // An unsupported property is no syntax error: the text parses, but its node becomes
    // SEARCH_WORD instead of a comparison.
    EXPECT_EQ(t->op, SEARCH_WORD);
    search_free(t);
    for (const char* name : {"upnp:artist", "upnp:genre", "upnp:album", "dc:date", "upnp:originalTrackNumber",
                             "upnp:albumArtist"}) {
        t = search_parse((std::string(name) + " = \"x\"").c_str());
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(t->op, SEARCH_OP_EQ) << name;
        search_free(t);
    }
    // The quotes are not part of the value; its escapes are kept as written.
    t = search_parse("dc:title = \"a\\\"b\\\\\" and @id = \"1\"");
    ASSERT_TRUE(t);
    // A group here shows that the value ended at the right quote, since the "and" after it was
    // still read as an operator.
    ASSERT_TRUE(t->is_group);
    EXPECT_EQ(t->child->op, SEARCH_OP_EQ);
    // Six bytes are expected: a, backslash, quote, b, backslash, backslash.
    EXPECT_EQ(text_of(t->child->value), "a\\\"b\\\\");
    search_free(t);
}

struct eval_case {
    const char* criteria;
    bool audio, video, image;  // expected matches for the three objects
};

TEST(SearchEval, CriteriaAgainstObjects) {
    fake_object audio{{{"upnp:class", "object.item.audioItem.musicTrack"},
                       {"dc:title", "Tom & Jerry <Live>"},
                       {"dc:creator", "Ann"}}};
    fake_object video{{{"upnp:class", "object.item.videoItem"}, {"dc:title", "Live at Rome"}}};
    fake_object image{{{"upnp:class", "object.item.imageItem.photo"}, {"dc:title", "Caf\xc3\xa9"}}};
    // The row with parentheses tells grouping from precedence. Without them it would read as Live
    // or (Caf and class), and the audio object would match by its title alone.
    const eval_case cases[] = {
        {"*", true, true, true},
        {"upnp:class derivedfrom \"object.item.audioItem\"", true, false, false},
        {"upnp:class derivedFrom \"OBJECT.ITEM\"", true, true, true},
        {"dc:title contains \"Live\" and upnp:class = \"object.item.videoItem\"", false, true, false},
        {"dc:title contains \"live\"", false, false, false},  // bytes, not letters
        {"dc:title contains \"&\"", true, false, false},
        {"dc:title contains \"<\"", true, false, false},
        {"dc:title = \"Caf\xc3\xa9\"", false, false, true},
        {"dc:creator exists true", true, false, false},
        {"dc:creator exists false", false, true, true},
        {"dc:title doesNotContain \"Live\"", false, false, true},
        {"upnp:rating exists false", false, false, false},  // not searchable: never holds
        {"dc:date = \"x\" or dc:creator = \"Ann\"", true, false, false},
        {"(dc:title contains \"Live\" or dc:title contains \"Caf\") and upnp:class derivedfrom "
         "\"object.item.v\"",
         false, true, false},
        {"dc:title < \"z\"", false, false, false},
    };
    for (const eval_case& c : cases) {
        search_exp* t = search_parse(c.criteria);
        ASSERT_TRUE(t) << c.criteria;
        // The result is compared with a bool, so search_eval must return exactly 1 for a match,
        // not just some nonzero number.
        EXPECT_EQ(search_eval(t, reinterpret_cast<contents*>(&audio), fake_match), c.audio) << c.criteria;
        EXPECT_EQ(search_eval(t, reinterpret_cast<contents*>(&video), fake_match), c.video) << c.criteria;
        EXPECT_EQ(search_eval(t, reinterpret_cast<contents*>(&image), fake_match), c.image) << c.criteria;
        search_free(t);
    }
    // A null tree stands for no criteria and matches the object.
    EXPECT_EQ(search_eval(nullptr, reinterpret_cast<contents*>(&audio), fake_match), 1);
}

}  // namespace
