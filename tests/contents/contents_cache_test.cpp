// The metadata cache: a restart over the cache builds the tree a fresh scan
// builds, without reading the files; changed files are read again; a damaged
// cache or one of another version is made again; a writer killed mid-batch
// leaves a usable cache with every committed batch.
#include "dlna/contents/contents_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "peer/log_peer.h"
#include "tests/contents/contents_fixture.h"

namespace {

using namespace contents_fixture;
namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    return std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/" + name;
}

// Log lines, while a test runs.
struct log_lines {
    std::mutex lock;
    std::vector<std::string> lines;
    log_lines() {
        dlna_log_set_sink(
            [](int, const char*, const char* text, void* arg) {
                auto* self = static_cast<log_lines*>(arg);
                std::lock_guard<std::mutex> hold(self->lock);
                self->lines.emplace_back(text);
            },
            this);
    }
    ~log_lines() { dlna_log_set_sink(nullptr, nullptr); }
    int count(const std::string& part) {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

// Reads a file once after its last change. Its access time, the date of
// most items, then stays as it is when the file is read again (it moves
// only while it is not after the last change), so a scan that reads the
// file finds the date that a restart from the cache gives.
void read_once(const std::string& path) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the change's clock tick
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void set_mtime(const std::string& path, time_t mtime) {
    timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ContentsCacheTest : public ContentsTest {
protected:
    std::string lib() const { return (tmp / "lib").string(); }
    std::string db() const { return (tmp / "cache" / "metadata.db").string(); }

    // A library of every kind the handlers read, in nested folders, with
    // files that are no media and a folder cover.
    void SetUp() override {
        ContentsTest::SetUp();
        fs::create_directories(tmp / "cache");
        fs::create_directories(tmp / "lib" / "mixed");
        for (const char* name : {"a128.m4a", "apic.mp3", "avc_bl12.mp4", "covr.m4a", "h263.3gp",
                                 "photo_64x48.jpg", "s128.wma", "small_HN.tts", "small_pal.mpg", "v176.wmv"})
            fs::copy_file(fixture(name), tmp / "lib" / "mixed" / name);
        fs::create_directories(tmp / "lib" / "Rock" / "Album A");
        fs::copy_file(fixture("tiny_cover.jpg"), tmp / "lib" / "Rock" / "Album A" / "_album_art.jpg");
        tmp.write("lib/Rock/Album A/01.mp3", mp3("One", "Band", "Album A", 17));
        tmp.write("lib/Rock/Album A/02.mp3", mp3("Two", "Band", "Album A", 17));
        tmp.write("lib/Rock/untagged.mp3", mp3());
        tmp.write("lib/Jazz/B.mp3", mp3("Bee", "Trio", "Night", 8));
        tmp.write("lib/Jazz/picture.png", png(640, 480));
        tmp.write("lib/Jazz/list.m3u", "#EXTM3U\n01.mp3\n");
        tmp.write("lib/notes.txt", "not media");
        tmp.write("lib/mixed/small_pal.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        for (const auto& f : fs::recursive_directory_iterator(lib()))
            if (f.is_regular_file()) read_once(f.path().string());
    }

    void make_cached(const char* cache_path) {
        fs::create_directories(config());
        contents_settings s{};
        upload_dir_ = upload();
        s.upload_dir = upload_dir_.c_str();
        s.cache_path = cache_path;
        s.tag_charset = tag_charset;
        config_dir_ = config();
        m = contents_manager_alloc_with(ifm, config_dir_.c_str(), 2869, nullptr, &s);
        ASSERT_TRUE(m);
    }
    void drop() {
        progress_lock lock(loop);
        contents_manager_free(m);
        m = nullptr;
    }
    // A server start: a new manager over the library.
    std::string start(const char* cache_path) {
        if (m) drop();
        make_cached(cache_path);
        if (!m) return "";
        publish(lib());
        return snapshot();
    }
    std::string start() { return start(db().c_str()); }
    contents_cache_counts counts() {
        EXPECT_TRUE(m->cache);
        return m->cache ? contents_cache_counts_get(m->cache) : contents_cache_counts{};
    }

    // Every object below the root with what a client sees of it. A date
    // that the handlers take from the file's time stamp must be that of the
    // file now, and is written as such.
    std::string snapshot() {
        progress_lock lock(loop);
        std::ostringstream out;
        // A reference has the common fields only; the rest reads as empty.
        static const contents no_fields{};
        auto url = [](contents* c) -> std::string {
            bool item = !(c->kind & (CONTENTS_KIND_CONTAINER | CONTENTS_KIND_REFERENCE));
            return item ? contents_set_uri(c->manager, c, c->manager->if_index, 0) : "";
        };
        std::function<void(contents*)> walk = [&](contents* c) {
            const contents* f = (c->kind & CONTENTS_KIND_REFERENCE) ? &no_fields : c;
            out << id_of(c) << '|' << (c->parent ? id_of(c->parent) : "-") << '|' << c->kind << '|'
                << c->ctype << '|' << c->title << '|' << c->upnp_class << '|' << url(c) << '|'
                << (contents_pinfo_text(f) ? contents_pinfo_text(f) : "") << '|'
                << (f->creator ? f->creator : "") << '|' << (f->album ? f->album : "") << '|'
                << (f->artist ? f->artist : "") << '|' << (f->genre ? f->genre : "") << '|'
                << (f->duration_text ? f->duration_text : "") << '|' << (f->track_text ? f->track_text : "")
                << '|' << f->size.hi << ':' << f->size.lo << '|' << f->width << 'x' << f->height << '|'
                << f->bitrate << '|' << f->sample_rate << '|' << int(f->channels) << '|'
                << (f->album_art ? f->album_art : "") << '|' << (c->target ? id_of(c->target) : "") << '|';
            if (c->fullpath && !(c->kind & (CONTENTS_KIND_CONTAINER | CONTENTS_KIND_PLAYLIST)) &&
                !media_date_from_header(c->ctype)) {
                struct stat st {};
                EXPECT_EQ(stat(c->fullpath, &st), 0);
                // The file's modification time; a tagged track carries its
                // tag's date instead, the same in every read.
                if (f->date == static_cast<uint32_t>(st.st_mtime))
                    out << "mtime";
                else
                    out << f->date;
            } else {
                out << f->date;
            }
            for (contents* v = f->variants; v; v = v->next_variant)
                out << '|' << id_of(v) << ' ' << v->variant_no << ' ' << int(v->variant_kind) << ' '
                    << v->width << 'x' << v->height << ' ' << (v->fullpath ? v->fullpath : "") << ' '
                    << (v->art_source ? v->art_source : "") << ' ' << v->art_offset << '+' << v->art_length;
            out << '\n';
            if (c->kind & CONTENTS_KIND_CONTAINER)
                for (uint32_t i = 0; i < contents_child_count(c); ++i) walk(contents_child_at(c, i));
        };
        walk(m->root);
        return out.str();
    }

    // Items made from files, and playlists (references not counted).
    size_t file_items() {
        size_t n = 0;
        progress_lock lock(loop);
        for (int32_t i = 0; i < m->ids->count; ++i) {
            auto* o = static_cast<contents*>(vector_lookup_index(m->ids, i));
            if (o && o != m->reservation_marker && o->fullpath &&
                (!(o->kind & CONTENTS_KIND_CONTAINER) || (o->kind & CONTENTS_KIND_PLAYLIST)))
                ++n;
        }
        return n;
    }

    const char* tag_charset = nullptr;  // of the next starts

private:
    std::string upload_dir_, config_dir_;
};

TEST_F(ContentsCacheTest, RestartFromTheCacheBuildsTheFreshTreeWithoutReadingFiles) {
    std::string fresh = start(nullptr);
    size_t items = file_items();
    ASSERT_GE(items, 16u) << fresh;
    // Filled on the first start: the same tree as without a cache.
    EXPECT_EQ(start(), fresh);
    contents_cache_counts first = counts();
    EXPECT_EQ(first.hits, 0u);
    EXPECT_EQ(first.stored, items + 2);  // with notes.txt and the subtitle, which are no items
    // The files' bytes are wiped, their sizes and times kept: a restart that
    // read any of them would lose its item.
    for (const auto& f : fs::recursive_directory_iterator(lib())) {
        if (!f.is_regular_file()) continue;
        struct stat st {};
        ASSERT_EQ(stat(f.path().c_str(), &st), 0);
        std::ofstream(f.path(), std::ios::binary) << std::string(static_cast<size_t>(st.st_size), '\0');
        timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, f.path().c_str(), times, 0), 0);
    }
    EXPECT_EQ(start(), fresh);
    contents_cache_counts again = counts();
    EXPECT_EQ(again.hits, items + 2);
    EXPECT_EQ(again.misses, 0u);
    EXPECT_EQ(again.stored, 0u);
}

TEST_F(ContentsCacheTest, AFileWhoseSizeOrTimeChangedIsReadAgain) {
    struct change {
        const char* what;
        std::string bytes;  // the new content of Rock/Album A/01.mp3
        bool keep_mtime;
    };
    const change changes[] = {
        {"size", mp3("Uno", "Band", "Album A", 17, 900), true},
        {"mtime", mp3("Uno", "Band", "Album A", 17), false},
    };
    std::string path = lib() + "/Rock/Album A/01.mp3";
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        start();
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        std::ofstream(path, std::ios::binary) << c.bytes;
        // An earlier time, not a later one: with a modification time in the
        // future every read would move the access time that items carry.
        set_mtime(path, c.keep_mtime ? st.st_mtime : st.st_mtime - 10);
        read_once(path);
        std::string restarted = start();
        EXPECT_EQ(counts().misses, 1u);
        EXPECT_EQ(counts().stored, 1u);
        EXPECT_NE(restarted.find("|Uno|"), std::string::npos);
        EXPECT_EQ(restarted.find("|One|"), std::string::npos);
        EXPECT_EQ(start(nullptr), restarted);
        std::ofstream(path, std::ios::binary) << mp3("One", "Band", "Album A", 17);
        read_once(path);
    }
}

TEST_F(ContentsCacheTest, SubtitlesAndFolderCoversAreLookedForAfreshWithoutReadingTheFile) {
    start();
    size_t stored = counts().stored;
    tmp.write("lib/mixed/v176.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    fs::remove(lib() + "/mixed/small_pal.srt");
    fs::remove(lib() + "/Rock/Album A/_album_art.jpg");
    fs::copy_file(fixture("tiny_cover.jpg"), lib() + "/Jazz/cover.jpg", fs::copy_options::overwrite_existing);
    read_once(lib() + "/Jazz/cover.jpg");
    std::string restarted = start();
    // Every file but the subtitle and the cover that went is known; the
    // two that came are files of their own, read.
    EXPECT_EQ(counts().hits, stored - 2);
    EXPECT_EQ(counts().misses, 2u);
    EXPECT_EQ(start(nullptr), restarted);
    EXPECT_NE(restarted.find("v176.srt"), std::string::npos);
    EXPECT_EQ(restarted.find("small_pal.srt"), std::string::npos);
    EXPECT_NE(restarted.find("Jazz/cover.jpg"), std::string::npos);
}

TEST_F(ContentsCacheTest, FilesGoneAreForgottenAfterAFullRescan) {
    start();
    size_t stored = counts().stored;
    fs::remove(lib() + "/Jazz/B.mp3");
    fs::remove_all(lib() + "/Rock");
    rescan();
    EXPECT_EQ(counts().pruned, 5u);  // B.mp3, Rock's three files and the cover
    start();
    EXPECT_EQ(counts().hits, stored - 5);
    EXPECT_EQ(counts().misses, 0u);
}

// As dmsd starts: the server's start scans User Files before the host
// publishes its folders. That scan saw none of the library's files, which
// must keep their records.
TEST_F(ContentsCacheTest, AScanBeforeTheFoldersArePublishedKeepsTheirRecords) {
    start();
    size_t stored = counts().stored;
    drop();
    make_cached(db().c_str());
    rescan();
    EXPECT_EQ(counts().pruned, 0u);
    publish(lib());
    EXPECT_EQ(counts().hits, stored);
    EXPECT_EQ(counts().misses, 0u);
    // What the scan's summary tells: every file known as it is, none read.
    EXPECT_EQ(m->counters->unchanged.load(), stored);
    EXPECT_EQ(m->counters->read.load(), 0u);
}

void sql(const std::string& path, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST_F(ContentsCacheTest, ADamagedCacheOrOneOfAnotherVersionIsMadeAgain) {
    struct damage {
        const char* what;
        std::function<void(const std::string&)> apply;
        const char* tag_charset = nullptr;  // of the start after it
    };
    const damage cases[] = {
        {"garbage",
         [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(8192, 'x'); }},
        {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"header only", [](const std::string& p) { fs::resize_file(p, 100); }},
        {"other layout",
         [](const std::string& p) {
             fs::remove(p);
             sql(p,
                 "CREATE TABLE media(path TEXT, info TEXT); CREATE TABLE meta(key TEXT, value INTEGER);"
                 "INSERT INTO meta VALUES('format', 1), ('handlers', 1);");
         }},
        {"other format",
         [](const std::string& p) { sql(p, "UPDATE meta SET value = value + 1 WHERE key='format'"); }},
        {"other handlers",
         [](const std::string& p) { sql(p, "UPDATE meta SET value = value + 1 WHERE key='handlers'"); }},
        {"another tag character set", [](const std::string&) {}, "ISO-8859-1"},
        {"a record that does not read back",
         [](const std::string& p) { sql(p, "UPDATE media SET info = x'0102' WHERE path LIKE '%B.mp3'"); }},
    };
    std::string fresh = start(nullptr);
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        fs::remove(db());
        start();
        size_t stored = counts().stored;
        drop();
        ASSERT_FALSE(fs::exists(db() + "-wal")) << "closing checkpoints the log into the file";
        ASSERT_GT(fs::file_size(db()), 8192u);
        d.apply(db());
        tag_charset = d.tag_charset;
        log_lines log;
        EXPECT_EQ(start(), fresh);
        bool one_record = std::string(d.what).find("record") != std::string::npos;
        EXPECT_EQ(log.count("[DMS] metadata cache " + db()), one_record ? 0 : 1);
        EXPECT_EQ(counts().hits, one_record ? stored - 1 : 0u);
        EXPECT_EQ(counts().stored, one_record ? 1u : stored);
        start();
        EXPECT_EQ(counts().hits, stored);
        tag_charset = nullptr;
    }
}

TEST_F(ContentsCacheTest, WithoutAUsableCacheFileEveryFileIsRead) {
    std::string fresh = start(nullptr);
    log_lines log;
    std::string missing_dir = (tmp / "no such dir" / "metadata.db").string();
    EXPECT_EQ(start(missing_dir.c_str()), fresh);
    EXPECT_EQ(m->cache, nullptr);
    EXPECT_EQ(log.count("not used"), 1);

    // A cache that another server holds is left to it, not made again.
    start();
    size_t stored = counts().stored;
    drop();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(start(), fresh);
    EXPECT_EQ(m->cache, nullptr);
    EXPECT_EQ(log.count("is in use: not used"), 1);
    EXPECT_EQ(log.count("rebuilt"), 0);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    start();
    EXPECT_EQ(counts().hits, stored);
}

// The cache is the server's own file: a link put in its place or in its
// log's is never followed, so nothing is made or written where it leads;
// a linked folder on the way is fine.
TEST_F(ContentsCacheTest, ALinkInTheCachesPlaceIsNotFollowed) {
    std::string fresh = start(nullptr);
    fs::create_directories(tmp / "elsewhere");
    const std::string outside = (tmp / "elsewhere" / "victim").string();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        fs::remove(db());
        fs::remove(db() + "-wal");
        fs::remove(db() + "-shm");
        fs::remove(outside);
        fs::create_symlink(outside, db() + suffix);
        log_lines log;
        EXPECT_EQ(start(), fresh);
        EXPECT_TRUE(m->cache);
        EXPECT_GT(counts().stored, 0u);
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db())));
        drop();
    }
    // A link to a file that exists: the link goes, the file stays untouched.
    tmp.write("elsewhere/kept", "not a database");
    fs::remove(db());
    fs::create_symlink(tmp / "elsewhere" / "kept", db());
    EXPECT_EQ(start(), fresh);
    EXPECT_GT(counts().stored, 0u);
    drop();
    std::ifstream kept(tmp / "elsewhere" / "kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a database");
    // The cache's folder reached by a link.
    fs::create_symlink(tmp / "cache", tmp / "linked");
    std::string through = (tmp / "linked" / "metadata.db").string();
    start(through.c_str());
    EXPECT_GT(counts().hits, 0u);
    EXPECT_EQ(counts().misses, 0u);
}

// A record as a handler would leave it, for the writer below.
void fake_record(media_info* info, int i) {
    std::string path = "/lib/" + std::to_string(i) + ".mp3";
    info->path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
    info->ctype = CTYPE_MP3;
    info->class_flags = MEDIA_CLASS_AUDIO;
    info->alloc_tag = MEM_MEDIA_INFO;
    media_info_set_str(info, &info->title, ("title " + std::to_string(i)).c_str());
}

// A first scan stores more records than the writer's queue holds: the
// writer is woken batch by batch and the scan never waits for good. Bounded,
// so that a writer that sleeps fails the test instead of hanging it.
TEST_F(ContentsCacheTest, TheWriterKeepsUpWithMoreRecordsThanItsQueueHolds) {
    constexpr int RECORDS = 20 * CONTENTS_CACHE_BATCH + 7;
    contents_cache* cache = contents_cache_open(db().c_str(), nullptr);
    ASSERT_TRUE(cache);
    dlna_file_stat st{DLNA_FILE_TYPE_REGULAR, {0, 404}, 1000, 2000};
    std::atomic<int> stored{0};
    std::thread scan([&] {
        for (int i = 0; i < RECORDS; ++i, ++stored) {
            media_info info{};
            fake_record(&info, i);
            contents_cache_store(cache, &st, &info);
            media_info_free(&info);
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stored < RECORDS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stored < RECORDS) {
        // Left as it is: closing it would wait for the writer as well.
        scan.detach();
        FAIL() << "the store waits for good after " << stored << " records";
    }
    scan.join();
    contents_cache_commit(cache);
    EXPECT_EQ(contents_cache_counts_get(cache).stored, static_cast<uint64_t>(RECORDS));
    contents_cache_close(cache);
}

// A record whose cover inside the file would reach past the file's end is
// not used (the file is read again); one within it is.
TEST(ContentsCacheRecord, ACoverOutsideItsFileIsRefused) {
    test_support::temp_dir tmp("contents-cache-cover");
    std::string path = (tmp / "metadata.db").string();
    constexpr uint64_t SIZE = 404;
    dlna_file_stat st{DLNA_FILE_TYPE_REGULAR, {0, SIZE}, 1000, 2000};
    struct {
        uint64_t offset, length;
        bool used;
    } cases[] = {
        {0, SIZE, true},      {10, SIZE - 10, true},  {SIZE, 0, true},        {SIZE - 10, 11, false},
        {SIZE + 1, 0, false}, {1, UINT64_MAX, false}, {UINT64_MAX, 2, false}, {0, SIZE + 1, false},
    };
    contents_cache* cache = contents_cache_open(path.c_str(), nullptr);
    ASSERT_TRUE(cache);
    int i = 0;
    for (const auto& c : cases) {
        media_info info{};
        fake_record(&info, i);
        media_info_set_str(&info, &info.art_path, info.path);
        info.art_offset = c.offset;
        info.art_length = c.length;
        contents_cache_store(cache, &st, &info);
        media_info_free(&info);
        ++i;
    }
    contents_cache_close(cache);
    cache = contents_cache_open(path.c_str(), nullptr);  // the next start
    ASSERT_TRUE(cache);
    i = 0;
    for (const auto& c : cases) {
        media_info info{};
        std::string p = "/lib/" + std::to_string(i++) + ".mp3";
        info.path = xstrdup(MEM_MEDIA_INFO, p.c_str(), __LINE__, __FILE__);
        EXPECT_EQ(contents_cache_lookup(cache, nullptr, &st, &info), c.used) << c.offset << "+" << c.length;
        media_info_free(&info);
    }
    contents_cache_close(cache);
}

TEST(ContentsCacheCrash, AWriterKilledMidBatchLeavesEveryCommittedBatch) {
    test_support::temp_dir tmp("contents-cache-crash");
    std::string path = (tmp / "metadata.db").string();
    constexpr int RECORDS = 40 * CONTENTS_CACHE_BATCH;  // the writer is killed long before
    dlna_file_stat st{DLNA_FILE_TYPE_REGULAR, {0, 404}, 1000, 2000};
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        contents_cache* cache = contents_cache_open(path.c_str(), nullptr);
        if (!cache) _exit(2);
        for (int i = 0; i < RECORDS; ++i) {
            media_info info{};
            fake_record(&info, i);
            contents_cache_store(cache, &st, &info);
            media_info_free(&info);
            if (i == 2 * static_cast<int>(CONTENTS_CACHE_BATCH)) {
                contents_cache_commit(cache);
                (void)!write(ready[1], "x", 1);
            }
        }
        _exit(0);  // ends without committing the last batch, as a crash would
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    usleep(20000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    log_lines log;
    contents_cache* cache = contents_cache_open(path.c_str(), nullptr);
    ASSERT_TRUE(cache);
    EXPECT_EQ(log.count("rebuilt"), 0);
    // The records read back are those of whole transactions, from the first
    // on.
    int hits = 0;
    bool gap = false;
    for (int i = 0; i < RECORDS; ++i) {
        media_info info{};
        std::string p = "/lib/" + std::to_string(i) + ".mp3";
        info.path = xstrdup(MEM_MEDIA_INFO, p.c_str(), __LINE__, __FILE__);
        if (contents_cache_lookup(cache, nullptr, &st, &info)) {
            EXPECT_FALSE(gap) << i;
            EXPECT_STREQ(info.title, ("title " + std::to_string(i)).c_str());
            ++hits;
        } else {
            gap = true;
        }
        media_info_free(&info);
    }
    EXPECT_GT(hits, 2 * static_cast<int>(CONTENTS_CACHE_BATCH));
    EXPECT_LT(hits, RECORDS);
    contents_cache_close(cache);
}

}  // namespace
