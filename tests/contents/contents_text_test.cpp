// The texts objects share: one copy per text, counted, gone with its last
// holder; and the tree's use of them (a reference holds its target's texts,
// a retitled object is found by its new title only).
#include "dlna/contents/contents_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "tests/contents/contents_fixture.h"

namespace {

TEST(ContentsTexts, OneCountedCopyPerText) {
    contents_texts* pool = contents_texts_alloc();
    ASSERT_TRUE(pool);
    char* a = contents_text_hold(pool, "object.item.audioItem.musicTrack");
    std::string same = "object.item.audioItem.musicTrack";
    char* b = contents_text_hold(pool, same.c_str());
    char* c = contents_text_hold(pool, "");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "object.item.audioItem.musicTrack");
    EXPECT_STREQ(c, "");
    EXPECT_EQ(contents_text_hold(pool, nullptr), nullptr);
    EXPECT_EQ(contents_texts_count(pool), 2u);
    contents_text_release(pool, a);
    EXPECT_EQ(contents_texts_count(pool), 2u);  // b still holds it
    contents_text_release(pool, b);
    EXPECT_EQ(contents_texts_count(pool), 1u);
    // A text held again after its last holder left is a new copy.
    char* again = contents_text_hold(pool, "object.item.audioItem.musicTrack");
    EXPECT_STREQ(again, "object.item.audioItem.musicTrack");
    contents_text_release(pool, nullptr);
    contents_texts_free(pool);  // with again and c still held
}

// Many texts through growth and removals in any order: each is found again
// while it is held, and the pool holds the texts held and no others.
TEST(ContentsTexts, ManyTextsHeldAndReleasedInAnyOrder) {
    contents_texts* pool = contents_texts_alloc();
    ASSERT_TRUE(pool);
    std::mt19937 random(3);
    std::map<std::string, std::pair<char*, int>> held;  // copy and holders
    for (int step = 0; step < 20000; ++step) {
        std::string text = "/music/folder" + std::to_string(random() % 3000) + "/track.mp3";
        auto it = held.find(text);
        if (it == held.end() || random() % 2) {
            char* copy = contents_text_hold(pool, text.c_str());
            ASSERT_TRUE(copy);
            if (it != held.end()) {
                ASSERT_EQ(copy, it->second.first) << text;
            }
            auto& h = held[text];
            h.first = copy;
            ++h.second;
        } else {
            contents_text_release(pool, it->second.first);
            if (--it->second.second == 0) held.erase(it);
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(contents_texts_count(pool), held.size());
        }
    }
    for (auto& [text, h] : held) {
        char* again = contents_text_hold(pool, text.c_str());
        ASSERT_EQ(again, h.first) << text;
        contents_text_release(pool, again);
    }
    EXPECT_EQ(contents_texts_count(pool), held.size());
    contents_texts_free(pool);
}

using contents_fixture::ContentsTest;

TEST_F(ContentsTest, ReferencesHoldTheirTargetsTexts) {
    make();
    tmp.write("lib/a.mp3", contents_fixture::mp3("Night", "Band", "Album", 17));
    tmp.write("lib/b.mp3", contents_fixture::mp3("Night", "Band", "Other", 17));
    publish((tmp / "lib").string());
    progress_lock lock(loop);
    contents* all = m->music_all;
    ASSERT_EQ(contents_child_count(all), 2u);
    contents* r = contents_child_at(all, 0);
    contents* s = contents_child_at(all, 1);
    ASSERT_TRUE(r->kind & CONTENTS_KIND_REFERENCE);
    // The same copy: the reference's title and class are its target's.
    EXPECT_EQ(r->title, r->target->title);
    EXPECT_EQ(r->upnp_class, r->target->upnp_class);
    EXPECT_EQ(r->title, s->title);  // two tracks of one title
    EXPECT_EQ(r->restricted, s->restricted);
    EXPECT_EQ(r->target->pinfo.copy, s->target->pinfo.copy);
    // A retitled object is found by its new title, and the other one still
    // by the old one, whose copy it keeps.
    contents* item = r->target;
    ASSERT_EQ(contents_set_title(item, "Day"), 1);
    EXPECT_STREQ(item->title, "Day");
    EXPECT_EQ(contents_child_lookup_title(item->parent, "Day"), item);
    EXPECT_EQ(contents_child_lookup_title(item->parent, "Night"), s->target);
    EXPECT_STREQ(s->target->title, "Night");
}

}  // namespace
