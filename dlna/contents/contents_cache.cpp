#include "dlna/contents/contents_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "dlna/media/media_format.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// Adding a media_info field means storing it below (and raising
// CONTENTS_CACHE_FORMAT): this size stops the build until then.
static_assert(
    sizeof(void*) != 8 || sizeof(media_info) == 440,
    "media_info changed: store the new field in the metadata cache and raise CONTENTS_CACHE_FORMAT");

// Every field of a record but path, which is the key, alloc_tag, which is
// always MEM_MEDIA_INFO, and tag_charset, the manager's setting, which the
// cache file holds once; in one order for writing and reading.
template <class R, class F>
void each_field(R& i, F& f) {
    f.num(i.class_flags), f.num(i.ctype), f.num(i.size.hi), f.num(i.size.lo);
    f.num(i.date), f.num(i.mime_code), f.num(i.bitrate), f.num(i.profile_index);
    f.text(i.pinfo), f.profile(i.profile_name), f.text(i.name), f.text(i.folder);
    f.num(i.asf_creation_date);
    f.num(i.audio_avg_bitrate), f.num(i.audio_bitrate), f.num(i.format_tag), f.num(i.channels);
    f.num(i.sample_rate), f.num(i.byte_rate), f.num(i.block_align), f.num(i.bits_per_sample);
    f.num(i.aac_channels), f.num(i.mpeg_version), f.num(i.mpeg_layer), f.num(i.mpeg_protection);
    f.num(i.video_width), f.num(i.video_height), f.num(i.video_avg_bitrate), f.num(i.video_bitrate);
    f.num(i.video_format), f.num(i.frame_rate), f.num(i.frame_rate_code), f.num(i.aspect_ratio_code);
    f.num(i.extension_state), f.num(i.needs_scr_fix), f.num(i.image_width), f.num(i.image_height);
    f.num(i.audio_extd_props.data_bitrate), f.num(i.audio_stream);
    f.num(i.video_extd_props.data_bitrate), f.num(i.video_stream);
    f.text(i.tag_date), f.text(i.album), f.text(i.title), f.text(i.author), f.text(i.composer);
    f.text(i.copyright), f.text(i.description), f.text(i.rating), f.text(i.genre), f.text(i.grouping);
    f.text(i.comment), f.text(i.artist), f.text(i.album_artist), f.num(i.track);
    f.num(i.duration), f.num(i.dur_hours), f.num(i.dur_minutes), f.num(i.dur_seconds), f.num(i.dur_millis);
    f.num(i.asf_play_duration);
    f.num(i.tv_system), f.num(i.resolution), f.num(i.stream_kind), f.num(i.region);
    f.num(i.video_code), f.num(i.audio_code);
    f.text(i.subtitle_path), f.num(i.subtitle_kind), f.text(i.art_path), f.num(i.art_offset),
        f.num(i.art_length);
}

// Integers as base-128 varints (most fields are 0 or small), the duration
// and frame rate as their 8 bytes in the machine's order (the file is this
// machine's state, not an exchange format), texts as a varint of their
// length + 1 (0 for none) and the bytes.
struct writer {
    std::string out;

    template <class T>
    void num(const T& v) {
        if constexpr (std::is_floating_point_v<T>) {
            out.append(reinterpret_cast<const char*>(&v), sizeof v);
        } else {
            uint64_t n = v;
            while (n >= 0x80) {
                out.push_back(static_cast<char>(n | 0x80));
                n >>= 7;
            }
            out.push_back(static_cast<char>(n));
        }
    }
    void text(const char* s) {
        uint64_t n = s ? strlen(s) : 0;
        num(s ? n + 1 : 0);
        if (s) out.append(s, n);
    }
    void profile(const char* s) { text(s); }
};

struct reader {
    const char* p;
    const char* end;
    std::set<std::string>* profiles;  // the cache's copies of the profile names
    std::mutex* profiles_lock;
    bool ok = true;

    bool varint(uint64_t* out) {
        uint64_t v = 0;
        for (int shift = 0; ok && shift < 64; shift += 7) {
            if (p == end) break;
            auto byte = static_cast<uint8_t>(*p++);
            v |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) {
                *out = v;
                return true;
            }
        }
        ok = false;
        return false;
    }
    template <class T>
    void num(T& v) {
        if (!ok) return;
        if constexpr (std::is_floating_point_v<T>) {
            if (static_cast<size_t>(end - p) < sizeof v) {
                ok = false;
                return;
            }
            memcpy(&v, p, sizeof v);
            p += sizeof v;
        } else {
            uint64_t n = 0;
            if (!varint(&n)) return;
            v = static_cast<T>(n);
            if (v != n) ok = false;  // wider than the field
        }
    }
    bool take(std::string_view* s) {
        uint64_t n = 0;
        if (!ok || !varint(&n) || n == 0) return false;
        if (static_cast<uint64_t>(end - p) < n - 1) {
            ok = false;
            return false;
        }
        *s = std::string_view(p, n - 1);
        p += n - 1;
        return true;
    }
    void text(char*& field) {
        std::string_view s;
        if (!take(&s)) return;
        field = static_cast<char*>(xmalloc(MEM_MEDIA_INFO, s.size() + 1, __LINE__, __FILE__));
        if (!field) {
            ok = false;
            return;
        }
        memcpy(field, s.data(), s.size());
        field[s.size()] = '\0';
    }
    // Profile names are static texts in a record: the cache keeps one copy
    // of each for as long as it is open.
    void profile(const char*& field) {
        std::string_view s;
        if (!take(&s)) return;
        try {
            std::lock_guard<std::mutex> hold(*profiles_lock);
            field = profiles->emplace(s).first->c_str();
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
};

// What a stored record may say: a type code whose format row takes records,
// with class flags of that row; or, for a file no handler knows, neither. A
// subtitle only with a video, a cover only with a track; a cover in the
// file itself lies within it.
bool plausible(const media_info& i, uint64_t size) {
    if (i.ctype == 0) return i.class_flags == 0 && !i.subtitle_path && !i.art_path;
    const media_format* f = media_format_of(i.ctype);
    if (!f || f->classes == 0 || (i.class_flags & ~f->classes)) return false;
    if (i.subtitle_path && !(i.class_flags & MEDIA_CLASS_VIDEO)) return false;
    if (i.art_path && !(i.class_flags & MEDIA_CLASS_AUDIO)) return false;
    bool embedded = i.art_path && i.path && strcmp(i.art_path, i.path) == 0;
    return !embedded || (i.art_offset <= size && i.art_length <= size - i.art_offset);
}

constexpr const char* SCHEMA =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL);"
    "CREATE TABLE media(path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    " info BLOB NOT NULL) WITHOUT ROWID;";

// Why a file is not used as it is; null when it is.
using problem = const char*;
// Held by another server on the same state directory: left alone.
constexpr problem IN_USE = "is in use";

constexpr const char* FIND = "SELECT info FROM media WHERE path=?1 AND size=?2 AND mtime=?3";

uint64_t size_of(const dlna_file_stat* status) {
    return static_cast<uint64_t>(status->size.hi) << 32 | status->size.lo;
}

// One record on its way to the database.
struct cache_row {
    std::string path;
    sqlite3_int64 size;
    sqlite3_int64 mtime;
    std::string info;
};

// Records waiting for the writer at most: a writer that falls behind holds
// the scan back rather than filling memory.
constexpr size_t QUEUE_LIMIT = 16 * CONTENTS_CACHE_BATCH;

// Look-ups of a reader in one read transaction: each transaction of its own
// would lock and unlock the file (two system calls and more) per look-up.
constexpr uint32_t READS_PER_TRANSACTION = 256;

// The path with its folder resolved, so that SQLite, which refuses every
// symbolic link on the way when told to follow none, meets none but the
// last component's. The path as given when its folder does not resolve.
std::string link_free_path(const char* path) {
    const char* slash = strrchr(path, '/');
    std::string folder = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
    if (folder.empty()) folder = "/";
    char real[4096];
    if (dlnaFileRealPathPeer(folder.c_str(), real, sizeof real) != 0) return path;
    std::string resolved = real;
    if (resolved.back() != '/') resolved += '/';
    return resolved + (slash ? slash + 1 : path);
}

}  // namespace

// A connection for one thread's look-ups.
struct contents_cache_reader {
    sqlite3* db = nullptr;
    sqlite3_stmt* find = nullptr;
    uint32_t reads = 0;             // look-ups in the open read transaction
    uint64_t hits = 0, misses = 0;  // added to the cache's when given back

    ~contents_cache_reader() {
        sqlite3_finalize(find);
        if (db) sqlite3_close(db);
    }
    void begin() {
        if (reads++ == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    }
    // Ends the read transaction, so the log can be copied into the file and
    // later records are seen.
    void end() {
        if (reads == 0) return;
        reads = 0;
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    bool open(const std::string& path) {
        return sqlite3_open_v2(path.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                               nullptr) == SQLITE_OK &&
               sqlite3_busy_timeout(db, 2000) == SQLITE_OK &&
               // A scan looks paths up in their order: a small page cache serves.
               sqlite3_exec(db, "PRAGMA query_only=1; PRAGMA cache_size=-256", nullptr, nullptr, nullptr) ==
                   SQLITE_OK &&
               sqlite3_prepare_v3(db, FIND, -1, SQLITE_PREPARE_PERSISTENT, &find, nullptr) == SQLITE_OK;
    }
};

struct contents_cache {
    std::mutex lock;  // the writing connection and its statements
    std::string path;
    // "charset:" and the tag character set the records were read with (none:
    // the handlers' guess); records read with another are not used.
    std::string tags;
    sqlite3* db = nullptr;
    sqlite3_stmt* find = nullptr;  // look-ups when no reader can be opened
    sqlite3_stmt* put = nullptr;
    uint32_t pending = 0;  // deletions in the open transaction
    // Stores are written on a thread of their own, so the scan does not
    // wait for the database; without the thread the storing thread writes.
    std::mutex queue_lock;
    std::condition_variable queue_filled;  // a batch queued, a flush asked for, or stopping
    std::condition_variable queue_eased;   // rows written
    std::deque<cache_row> queue;
    bool writing = false;  // the writer holds rows taken from the queue
    bool stopping = false;
    uint32_t flushes = 0;  // threads waiting until every queued row is written
    std::thread writer;
    // False when the database held no record when it was opened, as on a
    // first start: look-ups then miss without asking it (what this process
    // stores is of files its tree holds already).
    bool has_rows = false;
    std::mutex readers_lock;
    std::vector<std::unique_ptr<contents_cache_reader>> idle;  // readers not in use
    std::mutex profiles_lock;
    std::set<std::string> profiles;
    std::atomic<uint64_t> hits{0}, misses{0}, stored{0}, pruned{0};

    ~contents_cache() {
        if (writer.joinable()) {
            {
                std::lock_guard<std::mutex> q(queue_lock);
                stopping = true;
            }
            queue_filled.notify_all();
            writer.join();
        }
        shut();
    }

    void shut() {
        idle.clear();
        sqlite3_finalize(find);
        sqlite3_finalize(put);
        find = put = nullptr;
        if (db) sqlite3_close(db);
        db = nullptr;
    }

    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // One row of one column as text, or "" when there is none.
    std::string single(const char* sql, int* rc) {
        sqlite3_stmt* s = nullptr;
        std::string value;
        *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        if (*rc == SQLITE_OK) {
            *rc = sqlite3_step(s);
            if (*rc == SQLITE_ROW) {
                if (const unsigned char* t = sqlite3_column_text(s, 0))
                    value = reinterpret_cast<const char*>(t);
                *rc = SQLITE_OK;
            } else if (*rc == SQLITE_DONE) {
                *rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(s);
        return value;
    }

    // The setting the tag texts were read with, as stored.
    bool put_tags() {
        sqlite3_stmt* s = nullptr;
        bool ok =
            sqlite3_prepare_v2(db, "INSERT INTO meta VALUES('tags', ?1)", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(s, 1, tags.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_DONE;
        sqlite3_finalize(s);
        return ok;
    }

    static problem damage(int rc) {
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return IN_USE;
        return rc == SQLITE_NOTADB ? "is not a database" : "is damaged";
    }

    // Opens the file as it is and checks it; a new file gets the layout.
    // db stays null when even opening fails.
    problem attach() {
        if (sqlite3_open_v2(
                path.c_str(), &db,
                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                nullptr) != SQLITE_OK) {
            shut();
            return "cannot be opened";
        }
        // Another server on the same state directory holds it only briefly.
        sqlite3_busy_timeout(db, 2000);
        int rc = SQLITE_OK;
        std::string mode = single("PRAGMA journal_mode=WAL", &rc);
        if (rc != SQLITE_OK) return damage(rc);
        if (mode != "wal") return "cannot keep a write-ahead log";
        if (!exec("PRAGMA synchronous=NORMAL")) return "is damaged";
        std::string tables = single("SELECT count(*) FROM sqlite_master", &rc);
        if (rc != SQLITE_OK) return damage(rc);
        if (tables == "0") {
            char meta[160];
            snprintf(meta, sizeof meta, "INSERT INTO meta VALUES('format', %u), ('handlers', %u);",
                     CONTENTS_CACHE_FORMAT, MEDIA_HANDLER_VERSION);
            if (!exec("BEGIN") || !exec(SCHEMA) || !exec(meta) || !put_tags() || !exec("COMMIT"))
                return "cannot be written";
        } else {
            std::string check = single("PRAGMA integrity_check(1)", &rc);
            if (rc != SQLITE_OK) return damage(rc);
            if (check != "ok") return "is damaged";
            std::string format = single("SELECT value FROM meta WHERE key='format'", &rc);
            if (rc != SQLITE_OK) return "has another layout";
            std::string handlers = single("SELECT value FROM meta WHERE key='handlers'", &rc);
            if (rc != SQLITE_OK) return "has another layout";
            if (format != std::to_string(CONTENTS_CACHE_FORMAT) ||
                handlers != std::to_string(MEDIA_HANDLER_VERSION))
                return "is from another version";
            if (single("SELECT value FROM meta WHERE key='tags'", &rc) != tags || rc != SQLITE_OK)
                return "was made with another tag character set";
        }
        if (sqlite3_prepare_v3(db, FIND, -1, SQLITE_PREPARE_PERSISTENT, &find, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v3(db,
                               "INSERT OR REPLACE INTO media(path, size, mtime, info) VALUES(?1, ?2, ?3, ?4)",
                               -1, SQLITE_PREPARE_PERSISTENT, &put, nullptr) != SQLITE_OK)
            return "has another layout";
        has_rows = !single("SELECT 1 FROM media LIMIT 1", &rc).empty() || rc != SQLITE_OK;
        return nullptr;
    }

    // Under the lock: opens the open batch when none is.
    bool begin() {
        if (pending > 0) return true;
        return exec("BEGIN");
    }
    void commit() {
        if (pending == 0) return;
        pending = 0;
        if (!exec("COMMIT")) exec("ROLLBACK");
    }

    // Takes up to a batch of rows from the queue (its lock held in q) and
    // writes them in one transaction.
    void write_batch(std::unique_lock<std::mutex>& q) {
        std::vector<cache_row> rows;
        try {
            size_t n = std::min<size_t>(queue.size(), CONTENTS_CACHE_BATCH);
            rows.reserve(n);
            for (size_t i = 0; i < n; ++i) {
                rows.push_back(std::move(queue.front()));
                queue.pop_front();
            }
        } catch (const std::bad_alloc&) {
            queue.clear();  // not kept: the files are read again next time
        }
        writing = true;
        q.unlock();
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!rows.empty() && exec("BEGIN")) {
                for (const cache_row& r : rows) {
                    sqlite3_bind_text(put, 1, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
                    sqlite3_bind_int64(put, 2, r.size);
                    sqlite3_bind_int64(put, 3, r.mtime);
                    sqlite3_bind_blob(put, 4, r.info.data(), static_cast<int>(r.info.size()), SQLITE_STATIC);
                    if (sqlite3_step(put) == SQLITE_DONE) ++stored;
                    sqlite3_reset(put);
                }
                sqlite3_clear_bindings(put);
                if (!exec("COMMIT")) exec("ROLLBACK");
            }
        }
        q.lock();
        writing = false;
        queue_eased.notify_all();
    }
    void write_loop() {
        std::unique_lock<std::mutex> q(queue_lock);
        for (;;) {
            queue_filled.wait(q, [this] {
                return queue.size() >= CONTENTS_CACHE_BATCH ||
                       ((stopping || flushes > 0) && !queue.empty()) || (stopping && queue.empty());
            });
            if (queue.empty()) return;
            write_batch(q);
        }
    }
    // Every queued row written.
    void flush() {
        std::unique_lock<std::mutex> q(queue_lock);
        if (writer.joinable()) {
            ++flushes;
            queue_filled.notify_one();
            queue_eased.wait(q, [this] { return queue.empty() && !writing; });
            --flushes;
        } else {
            while (!queue.empty()) write_batch(q);
        }
    }

    // The idle readers' transactions ended: a scan is over.
    void end_reads() {
        std::lock_guard<std::mutex> hold(readers_lock);
        for (auto& r : idle) r->end();
    }

    // Runs the look-up statement s; true with the record filled on a hit.
    bool find_with(sqlite3_stmt* s, const dlna_file_stat* status, media_info* info) {
        sqlite3_bind_text(s, 1, info->path, -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(size_of(status)));
        sqlite3_bind_int64(s, 3, status->mtime);
        bool hit = false;
        if (sqlite3_step(s) == SQLITE_ROW) {
            const char* blob = static_cast<const char*>(sqlite3_column_blob(s, 0));
            int n = sqlite3_column_bytes(s, 0);
            media_info found{};
            found.alloc_tag = MEM_MEDIA_INFO;
            reader r{blob, blob + n, &profiles, &profiles_lock};
            if (blob) each_field(found, r);
            // A record that does not read back whole is a miss, and is
            // replaced when the file has been read again.
            found.path = info->path;
            hit = blob && r.ok && r.p == r.end && plausible(found, size_of(status));
            if (hit) {
                found.size = status->size;
                if (!media_date_from_content(&found)) found.date = status->mtime;
                *info = found;
            } else {
                found.path = nullptr;
                media_info_free(&found);
            }
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return hit;
    }
};

contents_cache* contents_cache_open(const char* path, const char* tag_charset) {
    DLNA_REQUIRE(path);
    // SQLite's memory statistics take one lock of the whole process around
    // every allocation, and the scan's look-up threads queued on it. Only
    // possible before SQLite's first use in the process; after that the
    // call fails and changes nothing.
    static std::once_flag no_statistics;
    std::call_once(no_statistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    auto* cache = new (std::nothrow) contents_cache;
    if (!cache) return nullptr;
    try {
        cache->path = link_free_path(path);
        cache->tags = std::string("charset:") + (tag_charset ? tag_charset : "");
    } catch (const std::bad_alloc&) {
        delete cache;
        return nullptr;
    }
    // SQLite is told to follow no link (its logs it never follows); a link
    // in the database's own place goes like a damaged file, and what it
    // leads to stays as it is.
    dlna_file_stat name{};
    bool linked = dlnaFileSystemQueryNamePeer(cache->path.c_str(), &name) == 0 &&
                  (name.mode & DLNA_FILE_TYPE_MASK) == DLNA_FILE_TYPE_LINK;
    if (linked) {
        dlna_log_print(DLNA_LOG_PRIO_INFO, DLNA_LOG_TAG,
                       "[DMS] metadata cache %s is a symbolic link: rebuilt\n", path);
        dlnaFileDeletePeer(cache->path.c_str());
    }
    problem why = cache->attach();
    if (why && why != IN_USE && cache->db) {
        // Never trusted: deleted with its log and made again.
        dlna_log_print(DLNA_LOG_PRIO_INFO, DLNA_LOG_TAG, "[DMS] metadata cache %s %s: rebuilt\n", path, why);
        cache->shut();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::string file = cache->path + suffix;
            dlnaFileDeletePeer(file.c_str());
        }
        why = cache->attach();
    }
    if (why) {
        dlna_log_print(DLNA_LOG_PRIO_INFO, DLNA_LOG_TAG, "[DMS] metadata cache %s %s: not used\n", path, why);
        delete cache;
        return nullptr;
    }
    try {
        cache->writer = std::thread([cache] { cache->write_loop(); });
    } catch (const std::system_error&) {
    }
    return cache;
}

void contents_cache_close(contents_cache* cache) {
    if (!cache) return;
    cache->flush();
    delete cache;
}

contents_cache_reader* contents_cache_reader_take(contents_cache* cache) {
    DLNA_REQUIRE(cache);
    {
        std::lock_guard<std::mutex> hold(cache->readers_lock);
        if (!cache->idle.empty()) {
            contents_cache_reader* r = cache->idle.back().release();
            cache->idle.pop_back();
            return r;
        }
    }
    std::unique_ptr<contents_cache_reader> r(new (std::nothrow) contents_cache_reader);
    if (r && !r->open(cache->path)) r.reset();
    return r.release();
}

void contents_cache_reader_give(contents_cache* cache, contents_cache_reader* reader) {
    DLNA_REQUIRE(cache);
    if (!reader) return;
    std::unique_ptr<contents_cache_reader> r(reader);
    r->end();
    cache->hits += std::exchange(r->hits, 0);
    cache->misses += std::exchange(r->misses, 0);
    std::lock_guard<std::mutex> hold(cache->readers_lock);
    try {
        cache->idle.push_back(std::move(r));
    } catch (const std::bad_alloc&) {
    }
}

bool contents_cache_lookup(contents_cache* cache, contents_cache_reader* reader, const dlna_file_stat* status,
                           media_info* info) {
    DLNA_REQUIRE(cache && status && info && info->path);
    bool hit = false;
    if (cache->has_rows && reader) {
        reader->begin();
        hit = cache->find_with(reader->find, status, info);
        if (reader->reads >= READS_PER_TRANSACTION) reader->end();
    } else if (cache->has_rows) {
        std::lock_guard<std::mutex> hold(cache->lock);
        hit = cache->find_with(cache->find, status, info);
    }
    // Subtitles and folder covers come and go while the file stays as it is.
    if (hit && media_info_sidecars_find(info) != MEDIA_OK) {
        char* path = info->path;
        info->path = nullptr;
        media_info_free(info);
        *info = media_info{};
        info->path = path;
        hit = false;
    }
    if (reader)
        ++(hit ? reader->hits : reader->misses);
    else
        ++(hit ? cache->hits : cache->misses);
    return hit;
}

void contents_cache_store(contents_cache* cache, const dlna_file_stat* status, const media_info* info) {
    DLNA_REQUIRE(cache && status && info && info->path);
    cache_row row;
    try {
        writer w;
        each_field(*info, w);
        row = {info->path, static_cast<sqlite3_int64>(size_of(status)), status->mtime, std::move(w.out)};
        std::unique_lock<std::mutex> q(cache->queue_lock);
        if (cache->writer.joinable()) {
            cache->queue_eased.wait(q, [cache] { return cache->queue.size() < QUEUE_LIMIT; });
            cache->queue.push_back(std::move(row));
            if (cache->queue.size() == CONTENTS_CACHE_BATCH) cache->queue_filled.notify_one();
        } else {
            cache->queue.push_back(std::move(row));
            if (cache->queue.size() >= CONTENTS_CACHE_BATCH) cache->write_batch(q);
        }
    } catch (const std::bad_alloc&) {
        // Not kept: the file is read again next time.
    }
}

void contents_cache_commit(contents_cache* cache) {
    DLNA_REQUIRE(cache);
    cache->flush();
    cache->end_reads();
}

namespace {

bool below(std::string_view path, const std::vector<std::string>& roots) {
    for (std::string_view root : roots) {
        while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
        if (root == "/" ? path.size() > 1 && path[0] == '/'
                        : path.size() > root.size() && path.substr(0, root.size()) == root &&
                              path[root.size()] == '/')
            return true;
    }
    return false;
}

}  // namespace

void contents_cache_prune(contents_cache* cache, const std::unordered_set<uint64_t>& seen,
                          const std::vector<std::string>& roots) {
    DLNA_REQUIRE(cache);
    cache->flush();
    cache->end_reads();
    std::lock_guard<std::mutex> hold(cache->lock);
    std::vector<std::string> gone;
    sqlite3_stmt* s = nullptr;
    try {
        if (sqlite3_prepare_v2(cache->db, "SELECT path FROM media", -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                if (p && below(p, roots) && !seen.count(contents_cache_path_hash(p))) gone.emplace_back(p);
            }
        }
    } catch (const std::bad_alloc&) {
        gone.clear();
    }
    sqlite3_finalize(s);
    if (gone.empty()) return;
    s = nullptr;
    if (sqlite3_prepare_v2(cache->db, "DELETE FROM media WHERE path=?1", -1, &s, nullptr) != SQLITE_OK)
        return;
    for (const std::string& p : gone) {
        if (!cache->begin()) break;
        sqlite3_bind_text(s, 1, p.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(s) == SQLITE_DONE) ++cache->pruned;
        sqlite3_reset(s);
        if (++cache->pending >= CONTENTS_CACHE_BATCH) cache->commit();
    }
    sqlite3_finalize(s);
    cache->commit();
}

uint64_t contents_cache_path_hash(const char* path) {
    DLNA_REQUIRE(path);
    // FNV-1a: two paths with one hash only keep a stale record a while.
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

contents_cache_counts contents_cache_counts_get(contents_cache* cache) {
    DLNA_REQUIRE(cache);
    return {cache->hits.load(), cache->misses.load(), cache->stored.load(), cache->pruned.load()};
}
