// Rescans of real directories, uploads and deletion.
#include "dlna/contents/contents_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "dlna/contents/contents_property.h"
#include "tests/contents/contents_fixture.h"
#include "tests/media/jpeg_fixture.h"
#include "tests/media/media_fixture.h"

using namespace contents_fixture;
namespace fs = std::filesystem;

TEST_F(ContentsTest, identifiers_follow_byte_order_of_names) {
    make();
    // The files are written in an order that differs from the expected one. In byte order "Z"
    // (0x5A) comes before "a" (0x61), which an order that ignores letter case would turn round.
    tmp.write("music/b.mp3", mp3());
    tmp.write("music/a.mp3", mp3());
    tmp.write("music/Z.mp3", mp3());
    // The result is 1 although three files were added: it tells that something was added, not how
    // many.
    EXPECT_EQ(publish((tmp / "music").string()), 1);
    progress_lock lock(loop);
    contents* folder = child_titled(m->user_files, "music");
    ASSERT_TRUE(folder);
    EXPECT_STREQ(id_of(folder).c_str(), "2");
    EXPECT_EQ(child_titles(folder), (std::vector<std::string>{"Z.mp3", "a.mp3", "b.mp3"}));
    // Each item is followed by its references and category containers.
    int z = atoi(id_of(contents_child_at(folder, 0)).c_str()),
        a = atoi(id_of(contents_child_at(folder, 1)).c_str()),
        b = atoi(id_of(contents_child_at(folder, 2)).c_str());
    // User Files has 1 and the folder has 2, so the first item gets 3. The other two are only
    // compared, because the references and category containers of the item before take numbers in
    // between.
    EXPECT_EQ(z, 3);
    EXPECT_LT(z, a);
    EXPECT_LT(a, b);
}

TEST_F(ContentsTest, hidden_empty_and_unknown_files_are_skipped) {
    make();
    tmp.write("f/.hidden.mp3", mp3());
    tmp.write("f/empty.mp3", "");
    tmp.write("f/notes.txt", "text");
    // Text that begins like a playlist does not make a .txt file an item.
    tmp.write("f/list.txt", "[playlist]");
    tmp.write("f/song.mp3", mp3());
    fs::create_directories(tmp / "f" / ".git");
    // This file has an ordinary name and valid content, so it stays out only if the hidden
    // directory above it is not entered.
    tmp.write("f/.git/x.mp3", mp3());
    publish((tmp / "f").string());
    progress_lock lock(loop);
    contents* folder = child_titled(m->user_files, "f");
    ASSERT_TRUE(folder);
    EXPECT_EQ(child_titles(folder), (std::vector<std::string>{"song.mp3"}));
}

TEST_F(ContentsTest, a_scan_counts_files_by_class_and_reads_tags_in_the_set_charset) {
    make(0, "CP1251");
    // The title and artist are raw CP1251 bytes in the tag. The checks below expect them as UTF-8,
    // which needs the charset given to make().
    tmp.write("f/song.mp3", mp3("\xCF\xF0\xE8\xE2\xE5\xF2", "\xCA\xE8\xED\xEE"));  // CP1251
    tmp.write("f/sub/pic.png", png(320, 200));
    tmp.write("f/notes.txt", "text");
    tmp.write("f/empty.mp3", "");
    publish((tmp / "f").string());
    contents_scan_snapshot s;
    contents_scan_counters_get(m, &s);
    EXPECT_FALSE(s.running);
    // Seen are the song, the picture and the text file. The empty file is counted under skipped
    // instead, which accounts for the four files written.
    EXPECT_EQ(s.seen, 3u);
    EXPECT_EQ(s.read, 3u);
    EXPECT_EQ(s.audio, 1u);
    EXPECT_EQ(s.image, 1u);
    EXPECT_EQ(s.video + s.other, 0u);
    EXPECT_EQ(s.skipped, 1u);
    EXPECT_EQ(s.unchanged, 0u);
    // The scan counter is compared with its value at this point, so the test does not depend on
    // how many scans ran before.
    uint32_t scans = s.scans;
    {
        progress_lock lock(loop);
        contents* song = child_titled(child_titled(m->user_files, "f"), "Привет");
        ASSERT_TRUE(song);
        EXPECT_STREQ(song->artist, "Кино");
    }

    rescan();
    contents_scan_counters_get(m, &s);
    EXPECT_EQ(s.scans, scans + 1);
    EXPECT_EQ(s.seen, 3u);
    EXPECT_EQ(s.read, 1u);  // the text file is no item, so it is read each time
    // The song and the picture are recognised as unchanged. With the text file read again, 2 + 1
    // makes up the three files seen.
    EXPECT_EQ(s.unchanged, 2u);
}

TEST_F(ContentsTest, metadata_fallbacks_and_categories) {
    make();
    // No tags, in a folder named Rock Hits: the folder names the album.
    tmp.write("lib/Rock Hits/plain.mp3", mp3());
    // The genre is passed as the number 17 and shows up on the item as the text "Rock".
    tmp.write("lib/Rock Hits/tagged.mp3", mp3("Song", "Band", "Record", 17));
    tmp.write("lib/Rock Hits/_album_art.jpg", "jpeg bytes");
    tmp.write("lib/pic.png", png(320, 200));
    publish((tmp / "lib").string());
    progress_lock lock(loop);
    contents* plain = contents_lookup_by_fullpath(m, (tmp / "lib/Rock Hits/plain.mp3").c_str());
    ASSERT_TRUE(plain);
    EXPECT_STREQ(plain->title, "plain.mp3");
    EXPECT_STREQ(plain->creator, "Unknown");
    EXPECT_STREQ(plain->artist, "Unknown");
    EXPECT_STREQ(plain->album, "Rock Hits");
    // The folder name holds the word Rock, but it stands in for the album alone; the genre does
    // not come from it.
    EXPECT_STREQ(plain->genre, "Other");
    // A missing track number stays null rather than getting a placeholder text as the artist and
    // genre do.
    EXPECT_EQ(plain->track_text, nullptr);
    EXPECT_STREQ(plain->upnp_class, "object.item.audioItem");
    contents* tagged = contents_lookup_by_fullpath(m, (tmp / "lib/Rock Hits/tagged.mp3").c_str());
    ASSERT_TRUE(tagged);
    EXPECT_STREQ(tagged->title, "Song");
    EXPECT_STREQ(tagged->artist, "Band");
    EXPECT_STREQ(tagged->creator, "Band");
    EXPECT_STREQ(tagged->album, "Record");
    EXPECT_STREQ(tagged->genre, "Rock");

    // Filed under All Music, album (with its art), artist and genre.
    EXPECT_EQ(contents_child_count(m->music_all), 2u);
    contents* album = child_titled(m->music_album, "Rock Hits");
    ASSERT_TRUE(album);
    EXPECT_STREQ(album->upnp_class, "object.container.album.musicAlbum");
    EXPECT_TRUE(album->kind & CONTENTS_KIND_ALBUM);
    EXPECT_STREQ(album->album_art, (tmp / "lib/Rock Hits/_album_art.jpg").c_str());
    ASSERT_TRUE(child_titled(m->music_album, "Record"));
    // The picture goes with the folder of the song and not with the album name: "Record" and "Rock
    // Hits" are two albums whose songs lie in one folder, so both show the same file.
    EXPECT_STREQ(child_titled(m->music_album, "Record")->album_art, album->album_art);
    ASSERT_TRUE(child_titled(m->music_artist, "Band"));
    ASSERT_TRUE(child_titled(m->music_artist, "Unknown"));
    ASSERT_TRUE(child_titled(m->music_genre, "Rock"));
    ASSERT_TRUE(child_titled(m->music_genre, "Other"));
    contents* ref = contents_child_at(child_titled(m->music_genre, "Rock"), 0);
    // The genre container holds a reference, not a second item. Its target is the very object
    // found by path, and it shows the same title.
    EXPECT_EQ(ref->target, tagged);
    EXPECT_STREQ(ref->title, "Song");

    contents* pic = contents_lookup_by_fullpath(m, (tmp / "lib/pic.png").c_str());
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 320u);
    // The std::string on one side makes this a comparison of text; two char pointers would compare
    // addresses.
    EXPECT_EQ(pic->album, std::string("lib"));
    EXPECT_EQ(contents_child_count(m->photo_all), 1u);
    ASSERT_TRUE(child_titled(m->photo_album, "lib"));
}

// "_album_art.jpg" is asked once per folder and scan: each album shows its
// own folder's, and a picture added later shows at the next scan.
TEST_F(ContentsTest, folder_art_is_each_folders_own) {
    make();
    tmp.write("lib/A/one.mp3", mp3());
    tmp.write("lib/A/two.mp3", mp3());
    tmp.write("lib/A/_album_art.jpg", "jpeg bytes");
    // B lies inside A, which has a picture. The expected "none" for B shows that a folder does not
    // take over its parent's.
    tmp.write("lib/A/B/three.mp3", mp3());
    tmp.write("lib/C/four.mp3", mp3());
    publish((tmp / "lib").string());
    // The path is copied into a string while the lock is held, so the result stays valid after the
    // lambda has let go of the tree.
    auto art = [&](const char* album) {
        progress_lock lock(loop);
        contents* a = child_titled(m->music_album, album);
        return a && a->album_art ? std::string(a->album_art) : std::string("none");
    };
    EXPECT_EQ(art("A"), (tmp / "lib/A/_album_art.jpg").string());
    EXPECT_EQ(art("B"), "none");
    EXPECT_EQ(art("C"), "none");
    tmp.write("lib/C/_album_art.jpg", "jpeg bytes");
    // The new song comes along with the picture, so an item is filed under album C during the
    // rescan, while four.mp3 has not changed.
    tmp.write("lib/C/five.mp3", mp3());
    rescan();
    EXPECT_EQ(art("C"), (tmp / "lib/C/_album_art.jpg").string());
    EXPECT_EQ(art("A"), (tmp / "lib/A/_album_art.jpg").string());
}

TEST_F(ContentsTest, removed_files_vanish_with_their_references) {
    make();
    auto gone = tmp.write("m/gone.mp3", mp3("Gone", "Artist", "Album"));
    auto emptied = tmp.write("m/emptied.mp3", mp3());
    tmp.write("m/stays.mp3", mp3());
    tmp.write("m/sub/deep.mp3", mp3());
    publish((tmp / "m").string());
    progress_lock lock(loop);
    contents* g = contents_lookup_by_fullpath(m, gone.c_str());
    ASSERT_TRUE(g);
    // The identifier is copied as text now, because g must not be followed once the rescan has
    // dropped the item.
    std::string gid = id_of(g);
    ASSERT_EQ(g->refs_count, 4);  // All Music, album, artist, genre
    EXPECT_EQ(contents_child_count(m->music_all), 4u);

    fs::remove(gone);
    // Cut to no bytes, the file still exists but counts as gone, since a scan skips empty files.
    fs::resize_file(emptied, 0);
    // Removing the directory tests that items below a vanished container go with it. Of the four
    // songs in All Music, one is left.
    fs::remove_all(tmp / "m" / "sub");
    EXPECT_EQ(rescan(), 0);  // nothing added
    EXPECT_EQ(contents_lookup_by_id(m, gid.c_str()), nullptr);
    EXPECT_EQ(contents_lookup_by_fullpath(m, gone.c_str()), nullptr);
    EXPECT_EQ(contents_lookup_by_fullpath(m, emptied.c_str()), nullptr);
    contents* folder = child_titled(m->user_files, "m");
    ASSERT_TRUE(folder);
    EXPECT_EQ(child_titles(folder), (std::vector<std::string>{"stays.mp3"}));
    EXPECT_EQ(contents_child_count(m->music_all), 1u);
    EXPECT_EQ(contents_child_count(child_titled(m->music_artist, "Artist")), 0u);
    // The files of removed items are not touched.
    EXPECT_TRUE(fs::exists(emptied));
}

TEST_F(ContentsTest, changed_files_are_read_again) {
    make();
    auto song = tmp.write("m/song.mp3", mp3("Old", "First", "A1"));
    publish((tmp / "m").string());
    progress_lock lock(loop);
    contents* item = contents_lookup_by_fullpath(m, song.c_str());
    ASSERT_TRUE(item);
    std::string id = id_of(item);
    EXPECT_STREQ(item->title, "Old");

    tmp.write("m/song.mp3", mp3("New", "Second", "A2", 255, 800));
    // The time is set by hand because two writes in quick succession could carry the same one. It
    // lies in the past, so a file must count as changed when its time differs, not just when it is
    // newer.
    struct utimbuf times {
        1000000000, 1000000000
    };
    ASSERT_EQ(utime(song.c_str(), &times), 0);
    rescan();
    // The item is looked up again by path instead of reusing the old pointer, which need not
    // survive the rescan. What has to survive is its identifier.
    item = contents_lookup_by_fullpath(m, song.c_str());
    ASSERT_TRUE(item);
    EXPECT_EQ(id, id_of(item));
    EXPECT_STREQ(item->title, "New");
    EXPECT_STREQ(item->artist, "Second");
    EXPECT_EQ(item->size.lo, fs::file_size(song));
    // Filed again under its new metadata, without doubled references.
    EXPECT_EQ(item->refs_count, 4);
    // A second filing without removal of the first would leave two references here and eight on
    // the item instead of four.
    EXPECT_EQ(contents_child_count(m->music_all), 1u);
    ASSERT_TRUE(child_titled(m->music_artist, "Second"));
    EXPECT_EQ(contents_child_count(child_titled(m->music_artist, "First")), 0u);
}

// Rewritten in place at the same size: only its modification time tells,
// and a rescan reads it again.
TEST_F(ContentsTest, a_file_rewritten_at_the_same_size_is_read_again) {
    make();
    auto song = tmp.write("m/song.mp3", mp3("Old", "Band", "A1"));
    publish((tmp / "m").string());
    auto size = fs::file_size(song);
    tmp.write("m/song.mp3", mp3("New", "Band", "A1"));
    // This guards the premise of the test: the two titles have the same length, so the size gives
    // no hint of the change.
    ASSERT_EQ(fs::file_size(song), size);
    struct utimbuf times {
        1000000000, 1000000000
    };
    ASSERT_EQ(utime(song.c_str(), &times), 0);
    rescan();
    progress_lock lock(loop);
    contents* item = contents_lookup_by_fullpath(m, song.c_str());
    ASSERT_TRUE(item);
    EXPECT_STREQ(item->title, "New");
    // The item has to take over the new modification time along with the tags, since that time is
    // what tells a changed file here.
    EXPECT_EQ(item->file_time, 1000000000u);
}

TEST_F(ContentsTest, published_folders_keep_their_containers) {
    make();
    tmp.write("music/a.mp3", mp3());
    // This name begins with the whole name of the other folder. A path comparison that ignored the
    // separator would put its files under "music".
    tmp.write("music-old/b.mp3", mp3());
    tmp.write("config/inside/c.mp3", mp3());
    publish((tmp / "music").string());
    // The slash at the end must not become part of the path: the container's fullpath is checked
    // without it below.
    publish((tmp / "music-old").string() + "/");
    // A folder that lies inside the User Files directory is one of its entries.
    publish((tmp / "config" / "inside").string());
    // The second round repeats the checks after one more rescan, which must neither drop the
    // containers nor add them again.
    for (int round = 0; round < 2; ++round) {
        rescan();
        progress_lock lock(loop);
        contents* music = child_titled(m->user_files, "music");
        contents* old = child_titled(m->user_files, "music-old");
        contents* inside = child_titled(m->user_files, "inside");
        ASSERT_TRUE(music && old && inside) << round;
        EXPECT_STREQ(old->fullpath, (tmp / "music-old").c_str());
        EXPECT_EQ(child_titles(music), (std::vector<std::string>{"a.mp3"}));
        EXPECT_EQ(child_titles(old), (std::vector<std::string>{"b.mp3"}));
        EXPECT_EQ(child_titles(inside), (std::vector<std::string>{"c.mp3"}));
        // Three means that "inside" is listed once, although it is published and also lies under
        // the User Files directory.
        EXPECT_EQ(contents_child_count(m->user_files), 3u);
    }
}

TEST_F(ContentsTest, rescan_adds_only_what_is_new) {
    make();
    tmp.write("m/a.mp3", mp3());
    EXPECT_EQ(publish((tmp / "m").string()), 1);
    EXPECT_EQ(rescan(), 0);
    tmp.write("m/new/b.mp3", mp3());
    // The new file comes in a new directory, so the scan has to create the container as well as
    // the item.
    EXPECT_EQ(rescan(), 1);
    progress_lock lock(loop);
    contents* sub = child_titled(child_titled(m->user_files, "m"), "new");
    ASSERT_TRUE(sub);
    EXPECT_EQ(child_titles(sub), (std::vector<std::string>{"b.mp3"}));
}

TEST_F(ContentsTest, a_large_folder_scans_in_order) {
    make();
    for (int i = 0; i < 400; ++i) {
        char name[32];
        // Names are written from 399 down to 000, the reverse of the order expected from the scan.
        snprintf(name, sizeof name, "big/%03d.mp3", 399 - i);
        tmp.write(name, mp3());
    }
    publish((tmp / "big").string());
    progress_lock lock(loop);
    contents* big = child_titled(m->user_files, "big");
    ASSERT_EQ(contents_child_count(big), 400u);
    int last = -1;
    for (uint32_t i = 0; i < 400; ++i) {
        contents* c = contents_child_at(big, i);
        // Adding 1000 and cutting the first digit pads the number with zeros: i = 7 gives "1007"
        // and then "007.mp3".
        ASSERT_EQ(std::string(c->title), std::to_string(1000 + i).substr(1) + ".mp3");
        int id = atoi(id_of(c).c_str());
        // Identifiers need only rise. They are not consecutive, because references take numbers
        // between the items.
        EXPECT_GT(id, last);
        last = id;
    }
}

TEST_F(ContentsTest, upload_identifiers_are_reserved_at_start) {
    // The upload files must exist before make(), since the numbers are reserved while the manager
    // starts.
    tmp.write("Upload/7.mp3", mp3());
    // The number 1 in this name does not win over User Files, which still gets identifier 1 below.
    tmp.write("Upload/1.mp3", mp3());
    tmp.write("Upload/.9.mp3", mp3());
    tmp.write("Upload/x7.mp3", mp3());
    tmp.write("Upload/2000000000.mp3", mp3());  // no number: the table stays small
    make();
    progress_lock lock(loop);
    // The slot holds a marker and no object, so a lookup by identifier 7 further down finds
    // nothing even though the number is taken. The file ".9.mp3" reserves nothing.
    EXPECT_EQ(vector_lookup_index(m->ids, 7), m->reservation_marker);
    EXPECT_EQ(vector_lookup_index(m->ids, 9), nullptr);
    EXPECT_LT(m->ids->capacity, 1000);
    EXPECT_STREQ(id_of(m->user_files).c_str(), "1");
    EXPECT_EQ(contents_lookup_by_id(m, "7"), nullptr);
    // Folder objects made meanwhile never take 7.
    for (int i = 0; i < 8; ++i) {
        // Eight containers are made so that the count of free low numbers runs past 7, where it
        // has to step over the reserved one.
        contents* c = contents_container_add(m, m->user_files, ("c" + std::to_string(i)).c_str(), nullptr);
        EXPECT_STRNE(id_of(c).c_str(), "7");
    }
    // The upload that carries 7 in its name gets it.
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, (upload() + "/7.mp3").c_str(), __LINE__, __FILE__);
    info.ctype = CTYPE_MP3;
    info.class_flags = MEDIA_CLASS_AUDIO;
    // The file goes first, so the object is added as for an upload that has not arrived yet. The
    // reservation outlives the file.
    fs::remove(upload() + "/7.mp3");
    contents* item = contents_add_upload(m, m->upload_files, &info);
    media_info_free(&info);
    ASSERT_TRUE(item);
    EXPECT_STREQ(id_of(item).c_str(), "7");
    EXPECT_STREQ(item->restricted, "0");
    EXPECT_STREQ(item->dlna_managed, "00000004");
    EXPECT_TRUE(item->kind & CONTENTS_KIND_UPLOAD);
}

TEST_F(ContentsTest, upload_file_names) {
    make();
    std::string up = upload();
    // The number is read from the last path component, between the slash and the extension. In the
    // rows with a dot in the directory and a plain "12" as the name, that dot must not pass for
    // the start of an extension.
    struct {
        std::string path;
        // A name that gives no number yields -1, while an empty number, as in ".mp3", yields 0.
        int32_t id;
    } cases[] = {
        {up + "/12.mp3", 12},
        {up + "/.mp3", 0},
        {up + "/0012.mp3", 12},
        {up + "/12", -1},
        {up + "/1a.mp3", -1},
        {up + ".d/12", -1},
        {up + "/" + std::string(31, '0') + "5.mp3", -1},
        {up + "/" + std::string(30, '0') + "5.mp3", 5},
        {up + "/99999999999.mp3", -1},
        {up + "/16777215.mp3", 16777215},
        {up + "/16777216.mp3", -1},
        {"/x.y/12", -1},
    };
    // Leading zeros are dropped, but the length counts: 30 zeros and a 5 make 31 digits and give
    // 5, one more zero gives -1. The largest number accepted is 16777215, which is 2^24 - 1.
    for (const auto& c : cases) EXPECT_EQ(contents_id_from_path(c.path.c_str()), c.id) << c.path;
    progress_lock lock(loop);
    EXPECT_EQ(contents_id_assign(m, (up + "/40.mp3").c_str()), 40);
    // The same file name outside the upload folder does not set the number; the next free one, 2,
    // is given instead.
    EXPECT_EQ(contents_id_assign(m, (tmp / "music" / "40.mp3").c_str()), 2);
}

TEST_F(ContentsTest, unfinished_upload_is_deleted_with_its_file) {
    fs::create_directories(upload());
    // The short delay matters here: the auto-delete timer has to run out within the ten seconds
    // that the loop below allows.
    make(1);
    std::string path = upload() + "/5.mp3";
    contents* item;
    {
        // The lock ends with this block, so that the loop is free to run the timer while the test
        // waits.
        progress_lock lock(loop);
        media_info info{};
        info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
        info.ctype = CTYPE_MP3;
        info.class_flags = MEDIA_CLASS_AUDIO;
        item = contents_add_upload(m, m->upload_files, &info);
        media_info_free(&info);
        ASSERT_TRUE(item);
        EXPECT_STREQ(id_of(item).c_str(), "5");
        EXPECT_TRUE(item->auto_delete_timer.pending());
    }
    tmp.write("Upload/5.mp3", "partial data");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            // The lock is taken anew in each round and given up before the sleep. Holding it
            // throughout would keep the loop from deleting the object.
            progress_lock lock(loop);
            if (!contents_lookup_by_id(m, "5")) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // There is no further wait here: once the identifier no longer resolves, the partial file must
    // be gone too.
    EXPECT_FALSE(fs::exists(path));
    progress_lock lock(loop);
    EXPECT_EQ(contents_child_count(m->upload_files), 0u);
}

TEST_F(ContentsTest, upload_in_progress_survives_rescans_and_a_stopped_timer) {
    fs::create_directories(upload());
    make(1);
    std::string path = upload() + "/6.mp3";
    progress_lock lock(loop);
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
    info.ctype = CTYPE_MP3;
    info.class_flags = MEDIA_CLASS_AUDIO;
    contents* item = contents_add_upload(m, m->upload_files, &info);
    media_info_free(&info);
    ASSERT_TRUE(item);
    // A delay of -1 stops the timer, so from here on the object can be lost only through the
    // rescan.
    contents_reset_auto_delete_timer(item, -1);
    EXPECT_FALSE(item->auto_delete_timer.pending());
    tmp.write("Upload/6.mp3", mp3("Uploaded"));
    contents_tree_update(m, m->user_files, 1);
    // The pointer itself is compared, because an upload under way keeps using the object; a
    // replacement with the same identifier would not do.
    EXPECT_EQ(contents_lookup_by_id(m, "6"), item);
    // Completion: the provisional mark goes and the file is read.
    http_content_hooks hooks = contents_http_hooks();
    EXPECT_EQ(hooks.upload_complete(nullptr, item), 0);
    EXPECT_FALSE(item->kind & CONTENTS_KIND_UPLOAD);
    EXPECT_STREQ(item->title, "Uploaded");
}

TEST_F(ContentsTest, deletion) {
    fs::create_directories(upload());
    make();
    tmp.write("config/d/x.mp3", mp3());
    tmp.write("config/d/e/y.mp3", mp3());
    rescan();
    progress_lock lock(loop);
    // The upload folder refuses deletion. The result 0 stands for "not removed", and the manager's
    // pointer to it stays set.
    EXPECT_EQ(contents_delete(m->upload_files), 0);
    ASSERT_TRUE(m->upload_files);
    contents* d = child_titled(m->user_files, "d");
    ASSERT_TRUE(d);
    // Deleting a container works on the disk too: the files below it go, then the directories, and
    // the references under Music with them.
    EXPECT_EQ(contents_delete(d), 1);
    EXPECT_FALSE(fs::exists(tmp / "config" / "d"));
    EXPECT_EQ(contents_child_lookup_title(m->user_files, "d"), nullptr);
    EXPECT_EQ(contents_child_count(m->music_all), 0u);
    // A directory that cannot be removed keeps its container.
    tmp.write("config/keep/x.mp3", mp3());
    // A hidden file is no object of the tree, so the deletion does not reach it, and a directory
    // that still holds a file cannot be removed.
    tmp.write("config/keep/.hidden", "stays, so the directory does too");
    contents_tree_update(m, m->user_files, 1);
    contents* keep = child_titled(m->user_files, "keep");
    ASSERT_TRUE(keep);
    // The result is 0 although part of the work was done: x.mp3 and its item are gone, and the
    // container stays, empty.
    EXPECT_EQ(contents_delete(keep), 0);
    EXPECT_EQ(child_titled(m->user_files, "keep"), keep);
    EXPECT_EQ(contents_child_count(keep), 0u);
    EXPECT_FALSE(fs::exists(tmp / "config" / "keep" / "x.mp3"));
}

namespace {

// Lists the tree depth first, one line for each object with a space of indent per level. A
// container lib with identifier 2 and a child a with 3 gives "lib=2" and " a=3", so equal lists
// mean equal structure, order, titles and identifiers. References are not followed to their
// targets.
std::vector<std::string> tree_listing(contents* c, const std::string& indent = "") {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < contents_child_count(c); ++i) {
        contents* k = contents_child_at(c, i);
        out.push_back(indent + k->title + "=" + id_of(k));
        if (k->kind & CONTENTS_KIND_CONTAINER) {
            auto sub = tree_listing(k, indent + " ");
            out.insert(out.end(), sub.begin(), sub.end());
        }
    }
    return out;
}

// The fields are atomic because the callback writes them while the test thread polls. The result
// starts at -1, a value that neither outcome checked here uses.
struct done_record {
    std::atomic<int> calls{0};
    std::atomic<int32_t> result{-1};
};

}  // namespace

TEST_F(ContentsTest, background_rescan_builds_the_same_tree) {
    make();
    // The sixty songs share seven titles and three artists, so many references collide in the
    // categories, where a different order of work would show.
    for (int i = 0; i < 60; ++i) {
        tmp.write("lib/a/" + std::to_string(i) + ".mp3",
                  mp3("T" + std::to_string(i % 7), "Art" + std::to_string(i % 3)));
        tmp.write("lib/B/" + std::to_string(i) + ".png", png(10 + i, 10));
    }
    {
        progress_lock lock(loop);
        // Publishing is done with the manager's own calls here, so that the scan of the folder is
        // left to the background request.
        ASSERT_EQ(contents_manager_publish(m, (tmp / "lib").c_str()), 1);
        ASSERT_EQ(contents_manager_append_dir_to_usr(m), 1);
    }
    done_record done;
    auto on_done = [](void* arg, int32_t result) {
        auto* d = static_cast<done_record*>(arg);
        // The result is stored before the count goes up. The waiting thread looks at the count
        // first, so once it sees 1 the result is there.
        d->result = result;
        ++d->calls;
    };
    ASSERT_EQ(contents_tree_update_async(m, m->user_files, 1, on_done, &done), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done.calls.load() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.result.load(), 1);
    std::vector<std::string> async_tree, sync_tree;
    {
        progress_lock lock(loop);
        async_tree = tree_listing(m->root);
        // The first manager is freed before the second is made, so both trees number their objects
        // from the start. The listing holds copies and outlives the tree, and clearing m keeps the
        // freed manager from being used again.
        contents_manager_free(m);
        m = nullptr;
    }
    make();
    publish((tmp / "lib").string());
    {
        progress_lock lock(loop);
        sync_tree = tree_listing(m->root);
    }
    // The 120 files give 120 items and at least one reference each, under All Music or All Photos,
    // which makes 240, and containers come on top. The check also keeps two empty lists from
    // passing as equal.
    EXPECT_GT(async_tree.size(), 240u);
    EXPECT_EQ(async_tree, sync_tree);
}

// A rescan just finished (the upload folder's, say) and a background one
// just asked for: the counters say running from the request on, so that a
// host waiting for the end of its scan does not take the first for it.
TEST_F(ContentsTest, a_background_rescan_runs_from_its_request_on) {
    make();
    for (int i = 0; i < 20; ++i) tmp.write("config/x/" + std::to_string(i) + ".mp3", mp3());
    contents_scan_snapshot s{};
    done_record done;
    {
        progress_lock lock(loop);
        // This is the scan that has just finished. Its end leaves the counters at not running,
        // which the next request must change at once.
        ASSERT_EQ(contents_tree_update(m, m->user_files, 0), 1);
        contents_scan_counters_get(m, &s);
        ASSERT_FALSE(s.running);
        auto on_done = [](void* arg, int32_t) { ++static_cast<done_record*>(arg)->calls; };
        ASSERT_EQ(contents_tree_update_async(m, m->user_files, 1, on_done, &done), 1);
        // The loop's lock, held, keeps the rescan from ending.
        contents_scan_counters_get(m, &s);
        EXPECT_TRUE(s.running);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The state is read after a pause in each round, and the deadline ends the test if the scan
    // never reports its end.
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        contents_scan_counters_get(m, &s);
    } while (s.running);
    // The count belongs to the background scan alone: the twenty files of config/x.
    EXPECT_EQ(s.seen, 20u);
}

TEST_F(ContentsTest, freeing_the_manager_ends_a_background_rescan) {
    make();
    // The number of files gives the first rescan enough work to be still under way when the second
    // request comes.
    for (int i = 0; i < 300; ++i) tmp.write("config/x/" + std::to_string(i) + ".mp3", mp3());
    done_record done;
    auto on_done = [](void* arg, int32_t) { ++static_cast<done_record*>(arg)->calls; };
    ASSERT_EQ(contents_tree_update_async(m, m->user_files, 1, on_done, &done), 1);
    // One background rescan runs at a time; a request made meanwhile is turned down with 0 and its
    // callback is not taken on.
    EXPECT_EQ(contents_tree_update_async(m, m->user_files, 1, on_done, &done), 0);
    {
        // Freed with the loop's lock held, as the service does.
        progress_lock lock(loop);
        contents_manager_free(m);
        m = nullptr;
    }
    // Whether the callback runs depends on how far the scan was when the manager was freed, so
    // both 0 and 1 are right. Twice would mean that the refused request was served as well.
    EXPECT_LE(done.calls.load(), 1);
}

TEST_F(ContentsTest, a_subdirectory_named_like_a_published_folder_does_not_take_its_files) {
    make();
    // This directory lies under User Files and has the same name as the published folder. The
    // container "music" must belong to the published path and hold none of these files.
    tmp.write("config/music/local.mp3", mp3());
    tmp.write("music/published.mp3", mp3());
    publish((tmp / "music").string());
    std::string id_before;
    for (int round = 0; round < 2; ++round) {
        // Nothing changed on disk: nothing is added (or dropped and re-added).
        if (round) {
            EXPECT_EQ(rescan(), 0);
        }
        progress_lock lock(loop);
        contents* music = child_titled(m->user_files, "music");
        ASSERT_TRUE(music);
        EXPECT_STREQ(music->fullpath, (tmp / "music").c_str());
        EXPECT_EQ(child_titles(music), (std::vector<std::string>{"published.mp3"}));
        contents* item = contents_lookup_by_fullpath(m, (tmp / "music/published.mp3").c_str());
        ASSERT_TRUE(item);
        if (round == 0) id_before = id_of(item);
        // An unchanged identifier shows that the item was kept; one dropped and added again could
        // still have the right title and path.
        EXPECT_EQ(id_before, id_of(item));
    }
}

TEST_F(ContentsTest, http_hooks_answer_for_objects) {
    fs::create_directories(upload());
    make(30);
    progress_lock lock(loop);
    http_content_hooks hooks = contents_http_hooks();
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, (upload() + "/8.mp3").c_str(), __LINE__, __FILE__);
    info.ctype = CTYPE_MP3;
    info.class_flags = MEDIA_CLASS_AUDIO;
    media_info_set_str(&info, &info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    contents* item = contents_add_upload(m, m->upload_files, &info);
    media_info_free(&info);
    ASSERT_TRUE(item);
    // Both flags are compared exactly: the object is audio and at the same time an upload that has
    // not been completed.
    EXPECT_EQ(hooks.kind(item), HTTP_CONTENT_AUDIO | HTTP_CONTENT_UPLOAD);
    EXPECT_EQ(std::string(hooks.file_path(item)), upload() + "/8.mp3");
    // The text given to the object had no DLNA.ORG_FLAGS, so that field is added when the hook
    // answers.
    EXPECT_STREQ(hooks.protocol_info(item),
                 "http-get:*:audio/"
                 "mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01500000000000000000000000000000");
    EXPECT_STREQ(hooks.mime_type(item), "audio/mpeg");
    EXPECT_EQ(hooks.is_transcoded(item), 0);
    EXPECT_TRUE(item->auto_delete_timer.pending());
    // The hook takes the delay as contents_reset_auto_delete_timer() does: -1 stops the timer, and
    // a positive value starts it again.
    hooks.auto_delete_reset(item, -1);
    EXPECT_FALSE(item->auto_delete_timer.pending());
    hooks.auto_delete_reset(item, 30);
    EXPECT_TRUE(item->auto_delete_timer.pending());
    // A failed upload takes the object and what arrived of its file.
    tmp.write("Upload/8.mp3", "part");
    // The hook destroys the object, so item must not be used after this call; the checks go by
    // identifier and path.
    hooks.upload_failed(nullptr, item);
    EXPECT_EQ(contents_lookup_by_id(m, "8"), nullptr);
    EXPECT_FALSE(fs::exists(upload() + "/8.mp3"));
}

namespace {

// An MPEG-2 pack header whose clock is the given number of 1/90000 s.
std::string pack(uint64_t base) {
    bytes p = mpeg2_pack(base);
    return std::string(p.begin(), p.end());
}

}  // namespace

TEST_F(ContentsTest, completed_mpeg2_upload_marked_for_repair_is_cut_at_its_clock_jump) {
    fs::create_directories(upload());
    make();
    progress_lock lock(loop);
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, (upload() + "/4.mpg").c_str(), __LINE__, __FILE__);
    info.ctype = CTYPE_MPEG2;
    info.class_flags = MEDIA_CLASS_VIDEO;
    // The mark set here has to reach the object, since completion has no access to this info any
    // more, which is freed below.
    info.needs_scr_fix = 1;
    contents* item = contents_add_upload(m, m->upload_files, &info);
    media_info_free(&info);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->needs_scr_fix, 1u);
    // Packs every 2048 bytes with clocks 1, 2, 3, then a jump to 9 s.
    std::string ps;
    for (double clock : {1.0, 2.0, 3.0, 9.0, 10.0}) {
        // Clocks count 90000 to the second, so the pack at 3.0 s carries 270000 and the one at 9.0
        // s carries 810000.
        ps += pack(static_cast<uint64_t>(clock * 90000));
        // The header takes 14 bytes of each pack, and the rest is filled up to 2048 so that packs
        // start at exact multiples of that size.
        ps.resize(ps.size() + 2048 - 14, '\xFF');
    }
    tmp.write("Upload/4.mpg", ps);
    contents_http_hooks().upload_complete(nullptr, item);
    // The packs at 1, 2 and 3 s are kept, 6144 bytes, followed by four more bytes. A step of one
    // second is accepted, the step from 3 to 9 is the cut, and the pack at 10 s goes too although
    // it follows the one at 9 s regularly.
    EXPECT_EQ(fs::file_size(upload() + "/4.mpg"), 3u * 2048 + 4);
    EXPECT_FALSE(item->kind & CONTENTS_KIND_UPLOAD);
}

// The ConnectionManager's list names the MIME type and the DLNA profile of
// every resource the items offer: a control point that filters by it never
// hides one. Every kind of file the handlers know, reduced pictures and
// album art included (subtitles are no media format and are left out).
TEST_F(ContentsTest, every_resource_is_named_by_the_source_list) {
    make();
    const fs::path fixtures = fs::path(DLNA_SOURCE_DIR) / "tests" / "media" / "fixtures";
    fs::create_directories(tmp / "f");
    for (const auto& entry : fs::directory_iterator(fixtures))
        if (entry.path().extension() != ".head")
            fs::copy_file(entry.path(), tmp / "f" / entry.path().filename());
    tmp.write("f/big.png", png(5000, 100));
    tmp.write("f/song.mp3", mp3("Song", "Band", "Album", 17));
    tmp.write("f/list.m3u", "song.mp3\n");
    // The length is given because the data contains zero bytes; built from the bare literal, the
    // string would end at the first of them. The same holds for the bitmap below.
    tmp.write("f/pic.gif", std::string("GIF89a\x10\x00\x10\x00\x00\x00\x00", 13));
    tmp.write("f/pic.bmp", std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x0c\0\0\0\x02\0\x02\0\x01\0\x18\0", 26));
    tmp.write("f/tone.wav", wav());
    publish((tmp / "f").string());
    progress_lock lock(loop);
    // With a comma put in front, the first entry of the list can be found the same way as the
    // others, by a search text that starts with a comma.
    const std::string list = std::string(",") + m->media->source_pinfo + ",";
    auto named = [&](const contents* o) {
        const media_pinfo& p = o->pinfo;
        std::string mime(p.content_format.ptr, p.content_format.len);
        std::string extra(p.additional_info.ptr, p.additional_info.len);
        size_t pn = extra.find("DLNA.ORG_PN=");
        std::string entry = ",http-get:*:" + mime + ":";
        // The profile name is cut at its semicolon, or at the end of the text if there is none,
        // and closed with one again. A longer name that merely starts the same therefore does not
        // count as a match. Without a profile, the MIME type alone has to be listed.
        if (pn != std::string::npos) entry += extra.substr(pn, extra.find(';', pn) - pn) + ";";
        return list.find(entry) != std::string::npos;
    };
    std::vector<std::string> kinds;
    // Containers wait here until their children are visited. The last one added is taken first,
    // which is fine because the order of the visits does not matter.
    std::vector<const contents*> queue{m->root};
    while (!queue.empty()) {
        const contents* c = queue.back();
        queue.pop_back();
        for (uint32_t i = 0; i < contents_child_count(c); ++i) {
            const contents* o = contents_child_at(c, i);
            if (o->kind & CONTENTS_KIND_CONTAINER) {
                queue.push_back(o);
                continue;
            }
            if (!contents_pinfo_text(o)) continue;  // a reference
            // The first round looks at the item itself, the second moves to the head of its
            // variants, and later ones follow the next_variant chain.
            for (const contents* r = o; r; r = r == o ? o->variants : r->next_variant) {
                if (r->variant_no == CONTENTS_VARIANT_SUBTITLE) continue;
                EXPECT_TRUE(named(r)) << o->title << ": " << r->pinfo.copy;
                kinds.emplace_back(r->pinfo.content_format.ptr, r->pinfo.content_format.len);
            }
        }
    }
    // The loop above would pass without a single resource, so the kinds it met are checked against
    // the ones that the folder must yield.
    for (const char* mime : {"image/jpeg", "image/png", "image/gif", "image/bmp", "audio/mpeg", "audio/wav",
                             "video/mp4", "audio/mp4", "video/mpeg", "audio/x-ms-wma"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), mime), kinds.end()) << mime;
}

// An item's date: a photo's EXIF DateTimeOriginal, else the file's
// modification time; never the access time, which every read moves. The
// same from the metadata cache as from the file.
TEST_F(ContentsTest, dates_are_taken_or_modified_never_accessed) {
    make();
    const bytes photo = read_bytes(fixture_path("photo_64x48.jpg"));
    // Tag 0x9003 is DateTimeOriginal. The same photo is also written without it, so the two files
    // differ in nothing but the EXIF block.
    const bytes exif = make_exif(false, {}, {{0x9003, "2021:06:15 10:20:30"}});
    tmp.write("f/taken.jpg", as_string(with_app1(photo, exif)));
    tmp.write("f/plain.jpg", as_string(photo));
    tmp.write("f/pic.png", png(32, 32));
    tmp.write("f/untagged.mp3", mp3());
    tmp.write("f/tone.wav", wav());
    const time_t modified = 1500000000, accessed = 1600000000;  // 2017 and 2020
    for (const char* name : {"taken.jpg", "plain.jpg", "pic.png", "untagged.mp3", "tone.wav"}) {
        // utimensat() takes the access time first and the modification time second. The times are
        // set after the files are written, since writing would move them, and before the scan
        // reads them.
        timespec times[2] = {{accessed, 0}, {modified, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "f" / name).c_str(), times, 0), 0);
    }
    publish((tmp / "f").string());
    progress_lock lock(loop);
    contents* folder = child_titled(m->user_files, "f");
    ASSERT_TRUE(folder);
    // EXIF time carries no zone and is taken as it stands, as UTC: midnight of 2021-06-15 is
    // 1623715200, and 10:20:30 adds 37230 seconds.
    const std::pair<const char*, uint32_t> want[] = {{"taken.jpg", 1623752430},  // 2021-06-15 10:20:30
                                                     {"plain.jpg", modified},
                                                     {"pic.png", modified},
                                                     {"untagged.mp3", modified},
                                                     {"tone.wav", modified}};
    for (const auto& [name, date] : want) {
        contents* item = child_titled(folder, name);
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(item->date, date) << name;
    }
}

// A folder's or an album's cover stays in its folder, but is no photo of
// the photo views; the folder's other pictures are.
TEST_F(ContentsTest, covers_are_not_listed_as_photos) {
    make();
    const bytes photo = read_bytes(fixture_path("photo_64x48.jpg"));
    // Four of the pictures in Album have cover names, one of them spelled "Folder.JPG", so letter
    // case must not matter. The booklet lies in the same folder but is an ordinary picture.
    for (const char* name : {"Album/cover.jpg", "Album/Folder.JPG", "Album/_album_art.jpg", "Album/front.jpg",
                             "Album/booklet.jpg", "Holiday/beach.jpg"})
        tmp.write(std::string("f/") + name, as_string(photo));
    tmp.write("f/Album/01.mp3", mp3("One", "Band", "Album"));
    publish((tmp / "f").string());
    progress_lock lock(loop);
    contents* album = child_titled(child_titled(m->user_files, "f"), "Album");
    ASSERT_TRUE(album);
    // Five pictures and the song make six.
    EXPECT_EQ(child_titles(album).size(), 6u);  // every file, covers included
    std::vector<std::string> photos = child_titles(m->photo_all);
    std::sort(photos.begin(), photos.end());
    EXPECT_EQ(photos, (std::vector<std::string>{"beach.jpg", "booklet.jpg"}));
}

// A folder named as the title of a track beside it, listed before it, is a
// folder all the same, with its files.
TEST_F(ContentsTest, folder_named_as_a_track_beside_it_keeps_its_files) {
    make();
    // The name a.mp3 sorts before "live", so the track with that title already exists when the
    // scan comes to the folder. A search for the container by title alone would hit the track.
    tmp.write("lib/a.mp3", mp3("live"));
    tmp.write("lib/live/b.mp3", mp3("B"));
    publish((tmp / "lib").string());
    rescan();
    progress_lock lock(loop);
    contents* lib = contents_lookup_by_fullpath(m, (tmp / "lib").c_str());
    ASSERT_TRUE(lib);
    EXPECT_EQ(child_titles(lib), (std::vector<std::string>{"live", "live"}));
    // Two children have the title "live", so the folder is fetched by path, which tells them
    // apart.
    contents* folder = contents_lookup_by_fullpath(m, (tmp / "lib/live").c_str());
    ASSERT_TRUE(folder && (folder->kind & CONTENTS_KIND_CONTAINER));
    EXPECT_EQ(folder->parent, lib);
    EXPECT_EQ(child_titles(folder), (std::vector<std::string>{"B"}));
}

// Two published folders of one name are both served, each titled with the
// folder it lies in; another keeps its plain name. A rescan keeps them.
TEST_F(ContentsTest, published_folders_of_one_name_are_told_apart) {
    make();
    tmp.write("a/Music/one.mp3", mp3("One"));
    tmp.write("b/Music/two.mp3", mp3("Two"));
    tmp.write("c/Video/three.mp3", mp3("Three"));
    {
        progress_lock lock(loop);
        // One folder is given with a slash at the end and one is published twice. The repeat also
        // returns 1 but must not add a second container.
        for (const char* folder : {"a/Music", "b/Music/", "c/Video", "a/Music"})
            ASSERT_EQ(contents_manager_publish(m, (tmp / folder).c_str()), 1);
        ASSERT_EQ(contents_manager_append_dir_to_usr(m), 1);
    }
    rescan();
    rescan();
    progress_lock lock(loop);
    // The addition in parentheses is the path of the parent folder, for both of the folders that
    // share a name. Video has no rival and keeps its plain name.
    const std::string a = "Music (" + (tmp / "a").string() + ")", b = "Music (" + (tmp / "b").string() + ")";
    std::vector<std::string> titles = child_titles(m->user_files);
    // The container for uploads may be listed here as well and is no part of what is tested, so it
    // is taken out.
    titles.erase(std::remove(titles.begin(), titles.end(), "Upload Files"), titles.end());
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{a, b, "Video"}));
    for (const auto& [title, song] : {std::pair{a, "One"}, std::pair{b, "Two"}}) {
        contents* folder = child_titled(m->user_files, title.c_str());
        ASSERT_TRUE(folder) << title;
        EXPECT_EQ(child_titles(folder), (std::vector<std::string>{std::string(song)})) << title;
    }
}

// A playlist file is, in its folder, a playlist container titled with its
// file name, and one under Music > Playlist; both hold the items it names,
// in its order: relative and absolute entries, each with the title the
// playlist gives it, else its own; what lies outside the published folders,
// is no media or is missing is left out. Playlists of one name are told
// apart under Music; one that goes takes its containers along, and a title
// changed in the file is shown.
TEST_F(ContentsTest, playlists_become_containers_of_their_tracks) {
    make();
    tmp.write("lib/Album/a.mp3", mp3("A"));
    tmp.write("lib/Album/b.mp3", mp3("B"));
    tmp.write("lib/c.wav", wav());
    tmp.write("lib/notes.txt", "not media");
    tmp.write("outside/d.mp3", mp3("D"));
    const std::string lib = (tmp / "lib").string();
    // Entries are resolved from the playlist's own folder, so "../c.wav" is lib/c.wav. Of the six,
    // the file outside, the text file and the missing one drop out, which leaves Bee, c.wav and A.
    // The EXTINF title applies to the entry right after it and not to later ones.
    tmp.write("lib/Album/mix.m3u", "#EXTM3U\n#EXTINF:1,Bee\nb.mp3\n../c.wav\n" +
                                       (tmp / "outside/d.mp3").string() + "\n../notes.txt\nmissing.mp3\n" +
                                       lib + "/Album/a.mp3\n");
    tmp.write("lib/Other/mix.pls", "[playlist]\nFile1=../Album/a.mp3\nTitle1=Ay\n");
    publish(lib);
    using v = std::vector<std::string>;
    using shown = std::pair<std::string, v>;  // a container's title and its entries' titles
    auto entries = [&](const contents* list) {
        EXPECT_STREQ(list->upnp_class, "object.container.playlistContainer");
        v titles;
        for (uint32_t k = 0; k < contents_child_count(list); ++k) {
            contents* ref = contents_child_at(list, k);
            EXPECT_TRUE((ref->kind & CONTENTS_KIND_REFERENCE) && ref->target);
            // The title is asked of the reference, not of its target, because the playlist may
            // give an entry a title that the item itself does not have.
            titles.push_back(contents_title(ref));
            // Sorted and searched by the title it shows.
            contents_value value;
            contents_property_value(contents_property_find("dc:title"), ref, &value);
            EXPECT_EQ(value.text, titles.back());
        }
        return shown(list->title, titles);
    };
    auto lists = [&] {
        std::vector<shown> out;
        for (uint32_t i = 0; i < contents_child_count(m->music_playlist); ++i)
            out.push_back(entries(contents_child_at(m->music_playlist, i)));
        // The playlists are sorted for the comparison, but the entries within each one are not:
        // their order is the playlist's and must be right.
        std::sort(out.begin(), out.end());
        return out;
    };
    // The file's own container, in its folder; {} when there is none.
    auto own = [&](const char* file) {
        const std::string path = lib + "/" + file;
        contents* list = contents_lookup_by_fullpath(m, path.c_str());
        if (!list) return shown();
        // The kind is compared as a whole, so a flag beyond these two fails the check.
        EXPECT_EQ(list->kind, CONTENTS_KIND_CONTAINER | CONTENTS_KIND_PLAYLIST);
        EXPECT_STREQ(list->parent ? list->parent->fullpath : "", path.substr(0, path.rfind('/')).c_str());
        return entries(list);
    };
    {
        progress_lock lock(loop);
        auto got = lists();
        ASSERT_EQ(got.size(), 2u);
        // Under Music the title drops the file extension, which makes both playlists "mix"; each
        // then gets its folder in parentheses. In its own folder the container keeps the full file
        // name.
        EXPECT_EQ(got[0], shown("mix (" + lib + "/Album)", v{"Bee", "c.wav", "A"}));
        EXPECT_EQ(got[1], shown("mix (" + lib + "/Other)", v{"Ay"}));
        EXPECT_EQ(own("Album/mix.m3u"), shown("mix.m3u", v{"Bee", "c.wav", "A"}));
        EXPECT_EQ(own("Other/mix.pls"), shown("mix.pls", v{"Ay"}));
    }
    // A rescan that finds nothing new leaves the references as they are.
    auto ids = [&] {
        progress_lock lock(loop);
        std::vector<std::string> out;
        std::vector<const contents*> lists{contents_lookup_by_fullpath(m, (lib + "/Album/mix.m3u").c_str())};
        for (uint32_t i = 0; i < contents_child_count(m->music_playlist); ++i)
            lists.push_back(contents_child_at(m->music_playlist, i));
        for (const contents* list : lists)
            for (uint32_t k = 0; list && k < contents_child_count(list); ++k)
                out.push_back(id_of(contents_child_at(list, k)));
        return out;
    };
    std::vector<std::string> before = ids();
    rescan();
    EXPECT_EQ(ids(), before);
    fs::remove(tmp / "lib/Other/mix.pls");
    // The second EXTINF line has no title after its comma, so that entry falls back to the item's
    // own title, "A".
    tmp.write("lib/Album/mix.m3u", "#EXTINF:1,Bee two\nb.mp3\n../c.wav\n#EXTINF:2,\na.mp3\n");
    rescan();
    progress_lock lock(loop);
    auto got = lists();
    ASSERT_EQ(got.size(), 1u);
    // With the other playlist gone, the name is unique again and the folder in parentheses has to
    // disappear from the title.
    EXPECT_EQ(got[0], shown("mix", v{"Bee two", "c.wav", "A"}));
    EXPECT_EQ(own("Album/mix.m3u"), shown("mix.m3u", v{"Bee two", "c.wav", "A"}));
    EXPECT_EQ(own("Other/mix.pls"), shown());
}

// Video lists All Video and the folders of videos (by their path from the
// published folder); Photos has All Photos and the photos by date, a year
// and then its months.
TEST_F(ContentsTest, video_and_photo_views) {
    make();
    // Both folders are called "Season 1", so the last part of the path could not tell their
    // containers apart.
    for (const char* dir : {"lib/Films/Show/Season 1", "lib/Films/Other/Season 1"})
        fs::create_directories(tmp / dir);
    fs::copy_file(fixture_path("avc_bl12.mp4"), tmp / "lib/Films/Show/Season 1/e1.mp4");
    fs::copy_file(fixture_path("avc_bl12.mp4"), tmp / "lib/Films/Other/Season 1/e2.mp4");
    fs::copy_file(fixture_path("avc_bl12.mp4"), tmp / "lib/top.mp4");
    const bytes photo = read_bytes(fixture_path("photo_64x48.jpg"));
    // The dates put two photos in different months of one year and the third in another year, so
    // both levels of the date view get more than one case.
    tmp.write("lib/Pics/taken.jpg",
              as_string(with_app1(photo, make_exif(false, {}, {{0x9003, "2021:06:15 10:20:30"}}))));
    tmp.write("lib/Pics/later.jpg",
              as_string(with_app1(photo, make_exif(false, {}, {{0x9003, "2021:12:01 08:00:00"}}))));
    tmp.write("lib/Pics/old.jpg",
              as_string(with_app1(photo, make_exif(false, {}, {{0x9003, "1999:01:02 03:04:05"}}))));
    publish((tmp / "lib").string());
    progress_lock lock(loop);
    // Sorts the titles for views whose order is not tested. Video and Photos themselves are
    // compared unsorted, because the order of their sections is fixed.
    auto sorted = [&](contents* c) {
        std::vector<std::string> t = child_titles(c);
        std::sort(t.begin(), t.end());
        return t;
    };
    using v = std::vector<std::string>;
    contents* video = contents_lookup_by_id(m, CONTENTS_ID_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(child_titles(video), (v{"All Video", "Folders", "Live"}));
    EXPECT_EQ(sorted(m->video_all), (v{"e1.mp4", "e2.mp4", "top.mp4"}));
    // The paths begin with the name of the published folder, and top.mp4 is filed under plain
    // "lib". Films and Show hold no video directly, so they have no container here.
    EXPECT_EQ(sorted(m->video_folders), (v{"lib", "lib/Films/Other/Season 1", "lib/Films/Show/Season 1"}));
    EXPECT_EQ(child_titles(child_titled(m->video_folders, "lib/Films/Show/Season 1")), (v{"e1.mp4"}));
    contents* photos = contents_lookup_by_id(m, CONTENTS_ID_PICTURES);
    ASSERT_TRUE(photos);
    EXPECT_EQ(child_titles(photos), (v{"All Photos", "Album", "By Date"}));
    EXPECT_EQ(sorted(m->photo_date), (v{"1999", "2021"}));
    contents* y2021 = child_titled(m->photo_date, "2021");
    ASSERT_TRUE(y2021);
    // A month is titled with its year, "2021-06" rather than "06", and lies within the container
    // of that year.
    EXPECT_EQ(sorted(y2021), (v{"2021-06", "2021-12"}));
    EXPECT_EQ(child_titles(child_titled(y2021, "2021-06")), (v{"taken.jpg"}));
    EXPECT_EQ(child_titles(child_titled(child_titled(m->photo_date, "1999"), "1999-01")), (v{"old.jpg"}));
}
