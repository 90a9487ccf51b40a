// The tree itself: the fixed containers and their identifiers, identifier
// reuse, the look-ups, search comparisons, and child positions after
// removals (what a Browse page reads).
#include "dlna/contents/contents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/contents/contents_fixture.h"

using namespace contents_fixture;

namespace {

// Zero-initialised first, so fields not set here start at zero. The default value_kind of 16 goes
// with the rows that compare text; the op 9 rows pass 10 or 11 instead.
contents_criterion criterion(const char* property, int32_t op, const char* value, int32_t value_kind = 16) {
    contents_criterion c{};
    strpnt_assign(&c.property, property);
    c.op = op;
    c.value_kind = value_kind;
    strpnt_assign(&c.value, value);
    return c;
}

}  // namespace

TEST_F(ContentsTest, fixed_tree_and_identifiers) {
    // The upload folder has to exist before make(): the next test leaves it out and gets a tree
    // with no upload container.
    std::filesystem::create_directories(upload());
    make();
    progress_lock lock(loop);
    EXPECT_STREQ(id_of(m->root).c_str(), "0");
    EXPECT_STREQ(m->root->title, "0");
    EXPECT_STREQ(id_of(m->user_files).c_str(), "1");
    EXPECT_STREQ(m->user_files->fullpath, config().c_str());
    ASSERT_TRUE(m->upload_files);
    EXPECT_STREQ(id_of(m->upload_files).c_str(), "2");
    EXPECT_STREQ(m->upload_files->restricted, "0");
    EXPECT_STREQ(m->upload_files->dlna_managed, "00000003");
    EXPECT_EQ(m->upload_files->write_flags, 0x1eu);
    // The vectors are compared element by element, so this fixes the order of the children as well
    // as their titles.
    EXPECT_EQ(child_titles(m->root), (std::vector<std::string>{"User Files", "Photos", "Music", "Video"}));
    struct {
        const char* id;
        const char* title;
        contents* slot;
    } named[] = {
        {"Container:AllPictures", "All Photos", m->photo_all},
        {"Container:PicturesAlbum", "Album", m->photo_album},
        {"Container:AllMusic", "All Music", m->music_all},
        {"Container:MusicArtist", "Artist", m->music_artist},
        {"Container:MusicGenre", "Genre", m->music_genre},
        {"Container:MusicAlbum", "Album", m->music_album},
        {"Container:MusicPlaylist", "Playlist", m->music_playlist},
        {"Container:VideoLive", "Live", m->video_live},
    };
    // The identifier must lead to the very object the manager keeps in its slot. Titles alone
    // could not show that, since the photo album and the music album containers are both called
    // "Album".
    for (const auto& n : named) {
        contents* c = contents_lookup_by_id(m, n.id);
        ASSERT_TRUE(c) << n.id;
        EXPECT_EQ(c, n.slot) << n.id;
        EXPECT_STREQ(c->title, n.title);
        EXPECT_STREQ(c->upnp_class, "object.container");
    }
    // The five are the five Music rows of the table above. Their common parent is reached through
    // one of them.
    EXPECT_EQ(contents_child_count(m->music_all->parent), 5u);
    // The first folder made takes 3.
    contents* f = contents_container_add(m, m->user_files, "f", "/x/f");
    EXPECT_STREQ(id_of(f).c_str(), "3");
}

// Identifier 2 is not set aside for the upload container. When there is none, the next object made
// gets the number.
TEST_F(ContentsTest, without_upload_folder_the_first_object_is_two) {
    make();
    progress_lock lock(loop);
    EXPECT_FALSE(m->upload_files);
    EXPECT_STREQ(id_of(contents_container_add(m, m->user_files, "f", "/x/f")).c_str(), "2");
}

TEST_F(ContentsTest, freed_identifiers_are_reused_lowest_first) {
    make();
    progress_lock lock(loop);
    std::vector<contents*> made;
    for (int i = 0; i < 6; ++i)
        made.push_back(contents_container_add(m, m->user_files, ("c" + std::to_string(i)).c_str(), nullptr));
    // There is no upload folder here, so the six containers take 2 to 7 and made[i] has identifier
    // i + 2.
    EXPECT_STREQ(id_of(made[3]).c_str(), "5");
    // The higher one is freed first, so handing numbers back in the order they were freed would
    // give 5 before 3.
    contents_free(made[3]);  // 5
    contents_free(made[1]);  // 3
    EXPECT_STREQ(id_of(contents_container_add(m, m->user_files, "n1", nullptr)).c_str(), "3");
    EXPECT_STREQ(id_of(contents_container_add(m, m->user_files, "n2", nullptr)).c_str(), "5");
    // With 3 and 5 taken again, 2 to 7 have no gap left and numbering goes on at 8.
    EXPECT_STREQ(id_of(contents_container_add(m, m->user_files, "n3", nullptr)).c_str(), "8");
    // Freeing the top slots drops the table's top; the next id follows it.
    contents* top = contents_lookup_by_id(m, "8");
    contents_free(top);
    EXPECT_STREQ(id_of(contents_container_add(m, m->user_files, "n4", nullptr)).c_str(), "8");
}

// Adding a container is find-or-make: a child of the same parent with the same title, or failing
// that the same path, is returned in place of a new one.
TEST_F(ContentsTest, container_add_prefers_title_then_path) {
    make();
    progress_lock lock(loop);
    contents* a = contents_container_add(m, m->user_files, "Music", "/a/Music");
    EXPECT_EQ(contents_container_add(m, m->user_files, "Music", "/b/Music"), a);
    EXPECT_EQ(contents_container_add(m, m->user_files, "Other title", "/a/Music"), a);
    EXPECT_EQ(contents_lookup_by_fullpath(m, "/a/Music"), a);
    // The container found by its title keeps its first path; the path passed with the second call
    // is not recorded anywhere.
    EXPECT_EQ(contents_lookup_by_fullpath(m, "/b/Music"), nullptr);
}

TEST_F(ContentsTest, lookups_by_identifier_and_url_name) {
    make();
    progress_lock lock(loop);
    // contents_id_get tells the next free identifier without taking it, so it can be called twice
    // a round. Using it as the title keeps the titles distinct: a repeated title would return the
    // existing container, the number would not advance and the loop would not end. It stops with 2
    // to 12 in use and 13 free.
    while (contents_id_get(m) <= 12)
        ASSERT_TRUE(
            contents_container_add(m, m->user_files, std::to_string(contents_id_get(m)).c_str(), nullptr));
    contents* twelve = contents_lookup_by_id(m, "12");
    ASSERT_TRUE(twelve);
    EXPECT_STREQ(id_of(twelve).c_str(), "12");
    // A URL name is a number followed directly by a suffix, with an optional leading slash and
    // query. "12" fails for want of a suffix, "12a.mp3" and "12-x.jpeg" for what follows the
    // number, and "13.mp3" because no object has it. "0.mp3" finds nothing although "0" is the
    // root's identifier, and 99999999999 is more than 32 bits hold.
    struct {
        const char* name;
        contents* expected;
    } names[] = {
        {"/12.mp3?x=1", twelve},      {"12.mp3", twelve},  {"/12.mp3", twelve}, {"12a.mp3", nullptr},
        {"0.mp3", nullptr},           {"12", nullptr},     {"/.mp3", nullptr},  {"12-x.jpeg", nullptr},
        {"99999999999.mp3", nullptr}, {"13.mp3", nullptr},
    };
    for (const auto& n : names) {
        // The look-up gets a buffer of its own, compared afterwards, to show that it does not cut
        // the name at the dot or the question mark.
        std::string copy = n.name;
        EXPECT_EQ(contents_lookup_by_name(m, copy.c_str()), n.expected) << n.name;
        EXPECT_EQ(copy, n.name);
    }
    EXPECT_EQ(contents_lookup_by_id(m, "Container:MusicAlbum"), m->music_album);
    EXPECT_EQ(contents_lookup_by_id(m, "0"), m->root);
    EXPECT_EQ(contents_lookup_by_id(m, "Container:Nothing"), nullptr);
    // Object 7 exists, so it is the part after the dash, not a number, that makes this fail.
    EXPECT_EQ(contents_lookup_by_id(m, "7-x"), nullptr);
    EXPECT_EQ(contents_lookup_by_id(m, ""), nullptr);
    // A variant number on an object without variants names the object.
    EXPECT_EQ(contents_lookup_by_id(m, "12-2"), twelve);
}

TEST_F(ContentsTest, search_comparisons) {
    make();
    progress_lock lock(loop);
    contents* c = contents_container_add(m, m->user_files, "Holiday Pictures", "/p/Holiday");
    // The table below keeps only the pointer from c_str(), so the string needs a name that
    // outlives it.
    const std::string c_id = id_of(c);
    // Ops 6 and 7 get the same question and give opposite answers. The "Holiday Q" row is decided
    // at the ninth character, where P sorts before Q. For op 9 the kind decides: upnp:genre gives
    // 1 with 11 and 0 with 10, while dc:title, which the container has, gives 1 with 10.
    struct {
        const char* property;
        int32_t op;
        const char* value;
        int32_t kind;
        int32_t expected;
    } cases[] = {
        {"dc:title", 3, "Holiday Pictures", 16, 1},
        {"DC:TITLE", 3, "Holiday Pictures", 16, 1},
        {"dc:title", 3, "holiday pictures", 16, 1},  // letter case aside
        {"dc:title", 0, "x", 16, 1},
        {"dc:title", 6, "day Pic", 16, 1},
        {"dc:title", 7, "day Pic", 16, 0},
        {"upnp:class", 8, "OBJECT.CONTAINER", 16, 1},
        {"upnp:class", 8, "object.item", 16, 0},
        {"@id", 3, c_id.c_str(), 16, 1},
        {"@parentID", 3, "1", 16, 1},
        {"@restricted", 3, "1", 16, 1},
        {"res", 3, "res", 16, 1},
        {"*", 3, "match", 16, 1},
        {"dc:title", 1, "zzz", 16, 1},
        {"dc:title", 5, "", 16, 1},
        {"dc:title", 4, "Holiday Q", 16, 0},
        {"upnp:genre", 9, "", 11, 1},
        {"upnp:genre", 9, "", 10, 0},
        {"upnp:genre", 3, "x", 16, 0},
        {"dc:creator", 9, "", 11, 1},
        {"dc:title", 9, "", 10, 1},
    };
    for (const auto& k : cases) {
        contents_criterion cr = criterion(k.property, k.op, k.value, k.kind);
        EXPECT_EQ(c->match(&cr, c), k.expected) << k.property << " op " << k.op << " " << k.value;
    }
}

TEST_F(ContentsTest, references_match_through_their_target) {
    make();
    progress_lock lock(loop);
    contents* target = contents_container_add(m, m->user_files, "Target", "/t");
    contents* ref = contents_reference_add(m, m->music_all, target);
    ASSERT_TRUE(ref);
    EXPECT_EQ(target->refs_count, 1);
    // Copied now because both objects are freed before the last look-up by ref_id.
    const std::string ref_id = id_of(ref), target_id = id_of(target);
    // A reference answers with its own identifier and parent but with its target's title. The
    // target's identifier matches as @refID, not as @id.
    struct {
        const char* property;
        const char* value;
        int32_t expected;
    } cases[] = {
        {"@id", ref_id.c_str(), 1}, {"@id", target_id.c_str(), 0},          {"@refID", target_id.c_str(), 1},
        {"dc:title", "Target", 1},  {"@parentID", "Container:AllMusic", 1},
    };
    for (const auto& k : cases) {
        contents_criterion cr = criterion(k.property, 3, k.value);
        EXPECT_EQ(ref->match(&cr, ref), k.expected) << k.property;
    }
    // A container that holds the target's path refuses a reference to it.
    contents* holder = contents_container_add(m, m->user_files, "Holder", nullptr);
    contents* same_path = contents_container_add(m, holder, "T", "/t");
    ASSERT_TRUE(same_path);
    EXPECT_EQ(contents_reference_add(m, holder, target), nullptr);
    // Freeing the target takes its references.
    contents_free(target);
    EXPECT_EQ(contents_lookup_by_id(m, ref_id.c_str()), nullptr);
    // The reference has to leave its parent's children as well as the identifier table.
    EXPECT_EQ(contents_child_count(m->music_all), 0u);
}

// The title and path look-ups against a plain model through many additions,
// removals and renames, with titles shared by several children and paths
// unique: the first child of each title is the one at the lowest position.
TEST_F(ContentsTest, child_lookups_agree_with_a_model) {
    make();
    progress_lock lock(loop);
    contents* box = contents_container_add(m, m->user_files, "box", "/box");
    std::vector<contents*> kids;
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    auto title_of = [](int i) { return "t" + std::to_string(i % 97); };
    // The expected child comes from a plain scan by position that stops at the first match. If no
    // child has the title, the scan leaves null and the look-up must return null too.
    auto check = [&] {
        for (int t = 0; t < 97; ++t) {
            contents* first = nullptr;
            for (uint32_t p = 0, n = contents_child_count(box); p < n && !first; ++p)
                if (contents_child_at(box, p)->title == title_of(t)) first = contents_child_at(box, p);
            ASSERT_EQ(contents_child_lookup_title(box, title_of(t).c_str()), first) << title_of(t);
        }
        for (contents* k : kids) ASSERT_EQ(contents_child_lookup_fullpath(box, k->fullpath), k);
    };
    // Each round adds 400 children, then makes 250 draws, about a quarter of them renames. Some
    // 190 children go, so the box keeps growing while new ones are added among emptied slots.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 400; ++i) {
            std::string path = "/box/" + std::to_string(round) + "-" + std::to_string(i);
            // Allocated and added in two steps because contents_container_add would return the
            // existing child of the same title, and no title would ever be shared.
            contents* c = contents_container_alloc(m, nullptr, title_of(static_cast<int>(random())).c_str(),
                                                   "object.container", path.c_str());
            ASSERT_TRUE(c && contents_child_add(box, c));
            kids.push_back(c);
        }
        check();
        for (int i = 0; i < 250; ++i) {
            size_t at = random() % kids.size();
            if (random() % 4 == 0) {
                ASSERT_TRUE(contents_set_title(kids[at], title_of(static_cast<int>(random())).c_str()));
                continue;
            }
            // Copied first, since the child's own path cannot be read once it is freed.
            std::string path = kids[at]->fullpath;
            contents_free(kids[at]);
            // The pointer must leave the model as well, or the next check would read a freed
            // object.
            kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(at));
            ASSERT_EQ(contents_child_lookup_fullpath(box, path.c_str()), nullptr);
        }
        check();
    }
}

TEST_F(ContentsTest, child_positions_follow_slots_after_removals) {
    make();
    progress_lock lock(loop);
    contents* box = contents_container_add(m, m->user_files, "box", nullptr);
    std::vector<contents*> kids;
    for (int i = 0; i < 300; ++i)
        kids.push_back(contents_container_add(m, box, ("k" + std::to_string(i)).c_str(), nullptr));
    ASSERT_EQ(contents_child_count(box), 300u);
    for (int i = 0; i < 300; i += 3) contents_free(kids[i]);
    ASSERT_EQ(contents_child_count(box), 200u);
    // Position p is the p-th occupied slot: k1, k2, k4, k5, ...
    for (uint32_t p = 0; p < 200; ++p) {
        // Each group of three slots keeps its last two. For p = 3 this is 1 * 3 + 1 + 1 = 5, and
        // for the last position, 199, it is 99 * 3 + 1 + 1 = 299.
        int expected = static_cast<int>(p / 2 * 3 + 1 + p % 2);
        ASSERT_STREQ(contents_child_at(box, p)->title, ("k" + std::to_string(expected)).c_str()) << p;
    }
    EXPECT_EQ(contents_child_at(box, 200), nullptr);
    // A new child fills the first emptied slot, so it is listed first.
    contents* n = contents_container_add(m, box, "new", nullptr);
    EXPECT_EQ(contents_child_at(box, 0), n);
    EXPECT_EQ(contents_child_lookup_title(box, "k4"), kids[4]);
    EXPECT_EQ(contents_child_lookup_title(box, "k3"), nullptr);

    // Several children with one title: the look-up gives the lowest slot.
    contents* shared = contents_container_add(m, m->user_files, "shared", nullptr);
    contents* t1 = contents_container_add(m, shared, "a", nullptr);
    std::vector<contents*> same;
    for (int i = 0; i < 3; ++i) {
        // References take their target's title, which gives one parent several children with the
        // same title. The target has no path, so the refusal of a path already held does not
        // arise.
        same.push_back(contents_reference_add(m, shared, t1));
        ASSERT_TRUE(same.back());
    }
    contents_free(t1);  // slot 0 and its references go
    contents* u = contents_container_add(m, shared, "x", nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(contents_reference_add(m, shared, u));
    EXPECT_EQ(contents_child_lookup_title(shared, "x"), u);
    // This takes u out of its parent without freeing it. Its references stay, so the look-up moves
    // on to the first of them, now at position 0.
    contents_child_delete(u);
    EXPECT_EQ(contents_child_lookup_title(shared, "x"), contents_child_at(shared, 0));
    // A rename moves the child between titles.
    ASSERT_TRUE(contents_set_title(contents_child_at(shared, 0), "y"));
    EXPECT_EQ(contents_child_lookup_title(shared, "y"), contents_child_at(shared, 0));
    EXPECT_EQ(contents_child_lookup_title(shared, "x"), contents_child_at(shared, 1));
    // u is still valid here, and freeing it takes the remaining references titled "x" with it.
    contents_free(u);
    EXPECT_EQ(contents_child_lookup_title(shared, "x"), nullptr);
}
