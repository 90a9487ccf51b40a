#include "dlna/contents/contents_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dlna/base/dlna_ctype.h"
#include "dlna/contents/contents_cache.h"
#include "dlna/contents/contents_confine.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_text.h"
#include "dlna/media/album_art.h"
#include "dlna/media/info_m3u.h"
#include "dlna/media/subtitle.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// The digit run of an upload file name is at most this long.
constexpr size_t UPLOAD_DIGITS_MAX = 31;

char* dup(const char* text) { return text ? xstrdup(MEM_CONTENTS, text, __LINE__, __FILE__) : nullptr; }

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// path lies in dir or is dir, at a "/" boundary.
bool path_covers(const std::string& dir, const char* path) {
    size_t n = dir.size();
    if (strncmp(path, dir.c_str(), n) != 0) return false;
    return path[n] == '\0' || path[n] == '/' || (n > 0 && dir[n - 1] == '/');
}

// Set on the thread of a background rescan: its manager is being freed.
thread_local const std::atomic<bool>* scan_cancel = nullptr;

struct scan_cancelled {};

// Rescans nest (a container found under another path is rescanned from
// inside the tree stage); the counters follow the outermost.
thread_local int scan_depth = 0;

uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void set_folder(contents_scan_counters* c, const std::string& folder) {
    std::lock_guard<std::mutex> hold(c->folder_lock);
    c->folder.assign(folder);
}

// Counts the outermost rescan of this thread from its start to its end.
class scan_count {
public:
    explicit scan_count(contents_scan_counters* c) : c_(c) {
        if (scan_depth++ > 0) return;
        for (auto* n :
             {&c->seen, &c->unchanged, &c->read, &c->audio, &c->video, &c->image, &c->other, &c->skipped})
            n->store(0);
        c->started_ms = steady_ms();
        c->running = true;
        ++c->scans;
    }
    ~scan_count() {
        if (--scan_depth > 0) return;
        c_->ended_ms = steady_ms();
        c_->running = false;
    }
    scan_count(const scan_count&) = delete;
    scan_count& operator=(const scan_count&) = delete;

private:
    contents_scan_counters* c_;
};

void count_read(contents_scan_counters* c, int result, const media_info* info) {
    ++c->read;
    // A file of no known kind reads without failing, and with no class.
    if (result != MEDIA_OK || info->class_flags == 0)
        ++c->skipped;
    else if (info->class_flags & MEDIA_CLASS_AUDIO)
        ++c->audio;
    else if (info->class_flags & MEDIA_CLASS_VIDEO)
        ++c->video;
    else if (info->class_flags & MEDIA_CLASS_IMAGE)
        ++c->image;
    else
        ++c->other;
}

void check_cancel() {
    if (scan_cancel && scan_cancel->load()) throw scan_cancelled{};
}

// Holds the tree's lock exclusive for one step of a rescan (or one change
// of a caller). A rescan with a cancel flag gives up waiting when the flag
// is set: whoever ends it may hold the lock while it waits for the rescan.
class step_lock {
public:
    explicit step_lock(contents_manager* m) : lock_(m->tree_lock) {
        if (!scan_cancel) {
            lock_->lock();
            return;
        }
        if (!lock_->lock_unless(*scan_cancel)) throw scan_cancelled{};
    }
    ~step_lock() { lock_->unlock(); }
    step_lock(const step_lock&) = delete;
    step_lock& operator=(const step_lock&) = delete;

private:
    contents_lock* lock_;
};

// The container a chain of paths leads to from top, or null.
contents* resolve(contents* top, const std::vector<std::string>& chain) {
    contents* c = top;
    for (const auto& p : chain) {
        c = contents_child_lookup_fullpath(c, p.c_str());
        if (!c || !(c->kind & CONTENTS_KIND_CONTAINER)) return nullptr;
    }
    return c;
}

// What one rescan learns about a directory entry before the tree changes.
struct scan_dir;
struct info_free {
    void operator()(media_info* info) const {
        media_info_free(info);
        delete info;
    }
};
struct scan_entry {
    std::string path;
    std::string name;
    bool maybe_link = false;  // a link, or of a type the listing did not tell
    bool published = false;   // a published folder from elsewhere: a walk of its own
    bool stat_ok = false;
    dlna_file_stat st{};
    bool read = false;        // the file was read with the media handlers
    int32_t read_index = -1;  // its place in the reading stage's queue, when queued
    int result = MEDIA_ERR_GENERAL;
    std::unique_ptr<media_info, info_free> info;
    std::unique_ptr<scan_dir> sub;  // a directory that is rescanned

    bool is_dir() const { return stat_ok && (st.mode & DLNA_FILE_TYPE_MASK) == DLNA_FILE_TYPE_DIR; }
    bool is_file() const { return stat_ok && (st.mode & DLNA_FILE_TYPE_MASK) == DLNA_FILE_TYPE_REGULAR; }
};

struct scan_dir {
    std::string path;  // the container's directory
    bool listed = false;
    std::vector<scan_entry> entries;  // sorted by file name
};

uint64_t u64(const dlna_uint64& v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }

// What the tree held for one path when the reading stage began.
struct known_child {
    uint32_t kind;
    uint64_t size;
    uint32_t file_time;
    // The file beside it that the item shows: a video's subtitle, a track's
    // folder cover ("" for none). A track whose cover is in the file itself
    // has embedded_art.
    std::string side;
    bool embedded_art = false;
};

known_child known_of(const contents* c) {
    known_child k{c->kind, u64(c->size), c->file_time, {}, false};
    if (const contents* sub = contents_variant_get(c, CONTENTS_VARIANT_SUBTITLE))
        k.side = sub->fullpath ? sub->fullpath : "";
    if (const contents* art = contents_variant_get(c, CONTENTS_VARIANT_ART)) {
        k.embedded_art = art->art_source && strcmp(art->art_source, c->fullpath) == 0;
        if (!k.embedded_art && art->art_source) k.side = art->art_source;
    }
    return k;
}

// An unchanged file whose subtitle or folder cover came, went or is another
// one now: it is read again, so that its item shows what is there. The
// folder's cover is looked for once per directory (cover).
// Companions that are links out of the roots count as none, as they do
// when the file is read.
std::string companion(const contents_roots& roots, char* found) {
    std::string path = found && contents_roots_companion(roots, found) ? found : "";
    xfree(MEM_MEDIA_INFO, found);
    return path;
}

bool side_changed(const contents_roots& roots, const known_child& k, const scan_entry& e,
                  const std::string& dir, bool* cover_known, std::string* cover) {
    if (k.kind & CONTENTS_KIND_VIDEO) {
        uint32_t kind = SUBTITLE_NONE;
        return k.side != companion(roots, subtitle_find(e.path.c_str(), &kind));
    }
    if (!(k.kind & CONTENTS_KIND_AUDIO) || k.embedded_art) return false;
    if (!*cover_known) {
        *cover = companion(roots, album_art_folder_find(dir.c_str()));
        *cover_known = true;
    }
    return k.side != *cover;
}

bool skipped_child(const contents_manager* m, const contents* c) {
    if (c->kind & CONTENTS_KIND_UPLOAD) return true;
    if (!c->fullpath) return false;
    return (m->upload_dir && strcmp(c->fullpath, m->upload_dir) == 0) ||
           strncmp(c->fullpath, ".dms.", 5) == 0;
}

bool changed(const known_child& k, const scan_entry& e) {
    return !(k.kind & CONTENTS_KIND_CONTAINER) && !(k.kind & CONTENTS_KIND_REFERENCE) &&
           (k.size != u64(e.st.size) || k.file_time != e.st.mtime);
}

struct scan_run {
    contents_manager* manager;
    contents* top;
    std::vector<scan_entry*> reads;  // files for the media handlers, in entry order
    // With a cache, on a rescan of the whole library: the hashes of every
    // file's path, and whether every directory could be listed, so the
    // cache can forget the files that are gone.
    std::unordered_set<uint64_t>* seen = nullptr;
    bool all_listed = true;
    contents_roots roots;  // where links are followed
    // The real paths of the directories being surveyed, the top first; none
    // when the top itself is not admitted.
    std::vector<std::string> walk;
};

// Reading stage of one directory: the container's children as they are now
// (under the lock, found again from the top by the chain of paths; none
// for a directory that is new to the tree),
// then the listing, the status of each entry and, depth first, the
// directories that will be rescanned. Files for the media handlers are
// queued in entry order. The tree is not touched without the lock.
std::unique_ptr<scan_dir> survey(scan_run& run, std::vector<std::string>& chain, bool known_container,
                                 const std::string& path, int32_t recursive) {
    contents_manager* m = run.manager;
    auto dir = std::make_unique<scan_dir>();
    dir->path = path;
    std::unordered_map<std::string, known_child> known;
    std::vector<scan_entry> foreign;
    if (known_container) {
        step_lock lock(m);
        contents* container = resolve(run.top, chain);
        uint32_t n = container ? contents_child_count(container) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            contents* c = contents_child_at(container, i);
            if (skipped_child(m, c) || !c->fullpath) continue;
            known.emplace(c->fullpath, known_of(c));
            // A folder published from elsewhere keeps its container: it is
            // rescanned like an entry of this directory.
            if ((c->kind & CONTENTS_KIND_CONTAINER) && !path_covers(dir->path, c->fullpath)) {
                scan_entry e;
                e.path = c->fullpath;
                e.name = base_name(c->fullpath);
                e.maybe_link = true;  // its real path is its own, not under this directory's
                e.published = true;
                foreign.push_back(std::move(e));
            }
        }
    }
    set_folder(m->counters, dir->path);
    dlna_dir handle = run.walk.empty() ? nullptr : dlnaFileSystemOpenDirPeer(dir->path.c_str());
    if (!handle) {
        run.all_listed = false;
        return dir;
    }
    dir->listed = true;
    bool cover_known = false;
    std::string cover;
    while (dlna_dirent d = dlnaFileSystemReadDirPeer(handle)) {
        const char* name = dlnaFileSystemDirentNamePeer(d);
        if (!name || !is_absolute_name(name)) continue;
        if (scan_cancel && scan_cancel->load()) break;
        scan_entry e;
        e.name = name;
        e.path = dir->path == "/" ? "/" + e.name : dir->path + "/" + e.name;
        e.maybe_link = dlnaFileSystemDirentMayBeLinkPeer(d) != 0;
        dir->entries.push_back(std::move(e));
    }
    dlnaFileSystemCloseDirPeer(handle);
    for (auto& e : foreign) dir->entries.push_back(std::move(e));
    std::stable_sort(dir->entries.begin(), dir->entries.end(), [](const scan_entry& a, const scan_entry& b) {
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    for (auto& e : dir->entries) {
        check_cancel();
        e.stat_ok = dlnaFileSystemStatPeer(e.path.c_str(), &e.st) == 0;
        // A link that leads out of the roots, or back into the walk, is as
        // good as not there.
        std::string real;
        if (e.stat_ok && e.maybe_link &&
            !contents_roots_follow(run.roots, run.walk, e.path.c_str(), e.is_dir() && !e.published, &real))
            e.stat_ok = false;
        auto k = known.find(e.path);
        if (e.is_dir() && !e.name.empty()) {
            if (k != known.end() && !recursive) continue;
            bool child = k != known.end() && (k->second.kind & CONTENTS_KIND_CONTAINER);
            if (child) chain.push_back(e.path);
            const std::string& here = run.walk.back();
            run.walk.push_back(e.maybe_link ? std::move(real) : (here == "/" ? here : here + "/") + e.name);
            e.sub = survey(run, chain, child, e.path, 1);
            run.walk.pop_back();
            if (child) chain.pop_back();
        } else if (e.is_file() && u64(e.st.size) != 0) {
            ++m->counters->seen;
            if (run.seen) run.seen->insert(contents_cache_path_hash(e.path.c_str()));
            if (k == known.end() || changed(k->second, e) ||
                side_changed(run.roots, k->second, e, dir->path, &cover_known, &cover)) {
                e.read_index = static_cast<int32_t>(run.reads.size());
                run.reads.push_back(&e);
            } else {
                ++m->counters->unchanged;
            }
        }
    }
    return dir;
}

// The media handlers over every queued file, on worker threads, while the
// tree stage applies what they have read in entry order: a large first scan
// fills the tree as it goes instead of after the last file. A file that the
// cache knows as it is now is not read. Each queued file is marked ready
// when it is done (or given up, on a cancel); the tree stage waits for that.
class scan_reading {
public:
    explicit scan_reading(scan_run& run) : run_(run) {
        size_t n = run.reads.size();
        if (n == 0) return;
        ready_.reset(new (std::nothrow) std::atomic<bool>[n]());
        for (size_t i = 0; ready_ && i < std::min<size_t>(CONTENTS_SCAN_WORKERS, n); ++i) {
            try {
                threads_.emplace_back([this, cancel = scan_cancel] {
                    scan_cancel = cancel;
                    work();
                });
            } catch (const std::system_error&) {
                break;
            }
        }
        // Without a worker, everything is read before the tree stage.
        if (threads_.empty()) {
            ready_.reset();
            work();
        }
    }
    ~scan_reading() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    scan_reading(const scan_reading&) = delete;
    scan_reading& operator=(const scan_reading&) = delete;

    // Waits until the queued file of that index is done; nothing without workers.
    void wait(int32_t index) const {
        if (!ready_ || index < 0) return;
        std::atomic<bool>& r = ready_[static_cast<size_t>(index)];
        while (!r.load(std::memory_order_acquire)) r.wait(false, std::memory_order_acquire);
    }
    // The same for every queued file below dir.
    void wait_all(const scan_dir& dir) const {
        for (const scan_entry& e : dir.entries) {
            wait(e.read_index);
            if (e.sub) wait_all(*e.sub);
        }
    }

private:
    void done(size_t i) {
        if (!ready_) return;
        ready_[i].store(true, std::memory_order_release);
        ready_[i].notify_all();
    }
    void work() {
        contents_cache* cache = run_.manager->cache;
        struct reader_hold {
            contents_cache* cache;
            contents_cache_reader* reader;
            ~reader_hold() {
                if (reader) contents_cache_reader_give(cache, reader);
            }
        } hold{cache, cache ? contents_cache_reader_take(cache) : nullptr};
        for (size_t i = next_++; i < run_.reads.size(); i = next_++) {
            // Given up, the rest is still marked done: the tree stage never
            // waits for a file that no one reads.
            if (stop_ || (scan_cancel && scan_cancel->load())) {
                done(i);
                continue;
            }
            read_one(*run_.reads[i], i, cache, hold.reader);
            done(i);
        }
    }
    void read_one(scan_entry& e, size_t i, contents_cache* cache, contents_cache_reader* reader) {
        e.info.reset(new (std::nothrow) media_info{});
        if (!e.info) return;
        e.info->path = xstrdup(MEM_MEDIA_INFO, e.path.c_str(), __LINE__, __FILE__);
        e.read = true;
        contents_manager* m = run_.manager;
        if (i % 64 == 0) set_folder(m->counters, e.path.substr(0, e.path.rfind('/')));
        if (!e.info->path) {
            e.result = MEDIA_ERR_NOMEM;
        } else if (cache && contents_cache_lookup(cache, reader, &e.st, e.info.get())) {
            // Known as it is, as much as a file the tree holds: not read.
            e.result = MEDIA_OK;
            contents_roots_companions_confine(run_.roots, e.info.get());
            ++m->counters->unchanged;
            return;
        } else {
            e.result = media_info_get(m->media, e.info.get());
            if (e.result == MEDIA_OK) contents_roots_companions_confine(run_.roots, e.info.get());
            if (e.result == MEDIA_OK && cache) contents_cache_store(cache, &e.st, e.info.get());
        }
        count_read(m->counters, e.result, e.info.get());
    }

    scan_run& run_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// status: the file's as the scan took it; null to ask the file system.
int32_t update_from(contents* item, media_info* info, const dlna_file_stat* status);

// Tree stage of one directory, in the order of a scan done in one go. Each
// entry is one step under the lock, and a subdirectory is applied with the
// lock released in between, so no step holds the loop for more than one
// entry. Between steps each level finds its container again when any
// container was freed meanwhile (the manager's epoch moved): from the top
// by its chain of paths; when that fails, the rescan ends.
constexpr size_t FREE_BATCH = 256;  // unseen children freed per step

struct level {
    contents_manager* m;
    contents* top;
    const std::vector<std::string>& chain;
    contents* container = nullptr;
    uint64_t epoch = 0;

    // Under the lock: true when container is valid.
    bool find() {
        if (container && epoch == m->epoch) return true;
        epoch = m->epoch;
        container = resolve(top, chain);
        return container != nullptr;
    }
};

// The directory's art hint is the manager's for one step of its files.
class art_hint_scope {
public:
    art_hint_scope(contents_manager* m, contents_art_hint* hint) : m_(m) { m->art_hint = hint; }
    ~art_hint_scope() { m_->art_hint = nullptr; }
    art_hint_scope(const art_hint_scope&) = delete;
    art_hint_scope& operator=(const art_hint_scope&) = delete;

private:
    contents_manager* m_;
};

struct apply_ctx {
    bool stop = false;
    const scan_reading* reading = nullptr;  // what the files' reads are waited for on
};

int32_t apply(apply_ctx& ctx, contents_manager* m, contents* top, std::vector<std::string>& chain,
              scan_dir& dir, int32_t recursive) {
    int32_t result = 0;
    level here{m, top, chain};
    contents_art_hint art;
    art.path = (dir.path == "/" ? "" : dir.path) + "/_album_art.jpg";
    if (!dir.listed) {
        ctx.stop = true;
        return 0;
    }
    {
        step_lock lock(m);
        if (!here.find()) {
            ctx.stop = true;
            return 0;
        }
        uint32_t n = contents_child_count(here.container);
        for (uint32_t i = 0; i < n; ++i) {
            contents* c = contents_child_at(here.container, i);
            if (!skipped_child(m, c)) c->kind |= CONTENTS_KIND_UNSEEN;
        }
    }
    for (scan_entry& e : dir.entries) {
        bool descend = false;
        // Waited for without the loop's lock.
        if (ctx.reading) ctx.reading->wait(e.read_index);
        {
            step_lock lock(m);
            if (!here.find()) {
                ctx.stop = true;
                return result;
            }
            contents* container = here.container;
            if (e.is_dir() && !e.name.empty()) {
                contents* child = contents_child_lookup_fullpath(container, e.path.c_str());
                if (!child || recursive) {
                    if (!child) child = contents_container_add(m, container, e.name.c_str(), e.path.c_str());
                    if (!child) {
                        ctx.stop = true;
                        return result;
                    }
                    if (e.sub && (child->kind & CONTENTS_KIND_CONTAINER) && child->fullpath &&
                        e.path == child->fullpath) {
                        descend = true;
                    } else if (child->kind & CONTENTS_KIND_CONTAINER) {
                        // Found by its title under another path, or made
                        // after the reading stage: rescanned in one go.
                        child->kind &= ~CONTENTS_KIND_UNSEEN;
                        if (contents_tree_update(m, child, 1)) result = 1;
                        child = here.find() ? contents_child_lookup_fullpath(here.container, e.path.c_str())
                                            : nullptr;
                    }
                }
                if (child) child->kind &= ~CONTENTS_KIND_UNSEEN;
            } else if (e.is_file() && u64(e.st.size) != 0) {
                art_hint_scope art_scope(m, &art);
                if (contents* child = contents_child_lookup_fullpath(container, e.path.c_str())) {
                    child->kind &= ~CONTENTS_KIND_UNSEEN;
                    // Size or time changed since the item was read: read again.
                    if (e.read && e.result == MEDIA_OK &&
                        !(child->kind & (CONTENTS_KIND_CONTAINER | CONTENTS_KIND_UPLOAD)))
                        update_from(child, e.info.get(), &e.st);
                } else if (e.read) {
                    if (e.result == MEDIA_OK && contents_alloc_stated(m, container, e.info.get(), &e.st))
                        result = 1;
                } else if (add_contents_info(m, container, &e.st, e.path.c_str()) == MEDIA_OK) {
                    result = 1;
                }
            }
        }
        if (descend) {
            chain.push_back(e.path);
            if (apply(ctx, m, top, chain, *e.sub, 1)) result = 1;
            chain.pop_back();
            if (ctx.stop) return result;
        }
        // What is applied is not needed any more: a large scan holds only
        // the records not yet applied (and none that a worker still reads).
        e.info.reset();
        if (e.sub && ctx.reading) ctx.reading->wait_all(*e.sub);
        e.sub.reset();
    }
    std::vector<int32_t> unseen;
    {
        step_lock lock(m);
        if (!here.find()) {
            ctx.stop = true;
            return result;
        }
        uint32_t n = contents_child_count(here.container);
        for (uint32_t i = 0; i < n; ++i) {
            contents* c = contents_child_at(here.container, i);
            if (c->kind & CONTENTS_KIND_UNSEEN) unseen.push_back(c->slot);
        }
    }
    for (size_t done = 0; done < unseen.size();) {
        step_lock lock(m);
        if (!here.find()) {
            ctx.stop = true;
            return result;
        }
        for (size_t end = std::min(unseen.size(), done + FREE_BATCH); done < end; ++done) {
            auto* c = static_cast<contents*>(vector_lookup_index(here.container->children, unseen[done]));
            if (c && (c->kind & CONTENTS_KIND_UNSEEN)) contents_free(c);
        }
    }
    return result;
}

int32_t update_from(contents* item, media_info* info, const dlna_file_stat* status) {
    contents_manager* m = item->manager;
    if (!contents_set_title(item, media_get_title(info))) return 0;
    int32_t r = 0;
    if (item->kind & CONTENTS_KIND_IMAGE)
        r = contents_image_update(m, item, item->parent, info);
    else if (item->kind & CONTENTS_KIND_AUDIO)
        r = contents_audio_update(m, item, item->parent, info);
    else if (item->kind & CONTENTS_KIND_VIDEO)
        r = contents_video_update(m, item, item->parent, info);
    dlna_file_stat st{};
    if (r && status)
        item->file_time = status->mtime;
    else if (r && dlnaFileSystemStatPeer(item->fullpath, &st) == 0)
        item->file_time = st.mtime;
    return r;
}

int32_t digits_of(const char* path, int32_t* out) {
    const char* name = base_name(path);
    const char* dot = strrchr(path, '.');
    if (!dot || dot < name) return 0;
    size_t n = static_cast<size_t>(dot - name);
    if (n > UPLOAD_DIGITS_MAX) return 0;
    int64_t v = 0;
    for (const char* p = name; p < dot; ++p) {
        if (!dlna_isdigit(static_cast<unsigned char>(*p))) return 0;
        v = v * 10 + (*p - '0');
        if (v >= CONTENTS_UPLOAD_ID_LIMIT) return 0;
    }
    *out = static_cast<int32_t>(v);
    return 1;
}

void auto_delete_fired(void* arg) {
    auto* object = static_cast<contents*>(arg);
    // The timer's slot is only ever changed under the tree's lock.
    step_lock lock(object->manager);
    object->auto_delete_timer.fired();
    contents_delete(object);
}

}  // namespace

struct contents_scan_job {
    std::thread thread;
    std::atomic<bool> cancel{false};
    std::atomic<bool> running{false};
};

int32_t contents_tree_update_async(contents_manager* m, contents* container, int32_t recursive,
                                   void (*done)(void* arg, int32_t result), void* arg) {
    DLNA_REQUIRE(m && container && done);
    if (m->scan_job && m->scan_job->running.load()) return 0;
    contents_scan_stop(m);
    auto* job = new (std::nothrow) contents_scan_job;
    if (!job) return 0;
    job->running = true;
    ++m->counters->jobs;
    try {
        job->thread = std::thread([m, container, recursive, done, arg, job] {
            scan_cancel = &job->cancel;
            try {
                int32_t result = contents_tree_update(m, container, recursive);
                // done runs under the loop's lock, which the thread that ends
                // this rescan may hold while it waits for it.
                if (m->loop && !dlnaProgressLockUnlessPeer(m->loop, &job->cancel)) throw scan_cancelled{};
                // Ended before done runs, so that a rescan that done asks the
                // loop to start is accepted; it only waits for this thread
                // to leave.
                job->running = false;
                done(arg, result);
                if (m->loop) dlnaProgressUnlockPeer(m->loop);
            } catch (const scan_cancelled&) {
            }
            job->running = false;
            --m->counters->jobs;
        });
    } catch (const std::system_error&) {
        --m->counters->jobs;
        delete job;
        return 0;
    }
    m->scan_job = job;
    return 1;
}

int32_t contents_tree_update_cancellable(contents_manager* m, contents* container, int32_t recursive,
                                         const std::atomic<bool>* cancel) {
    DLNA_REQUIRE(m && container && cancel);
    if (m->scan_job && m->scan_job->running.load()) return 0;
    const std::atomic<bool>* outer = scan_cancel;
    scan_cancel = cancel;
    int32_t result = 0;
    try {
        result = contents_tree_update(m, container, recursive);
    } catch (const scan_cancelled&) {
        result = 0;
    }
    scan_cancel = outer;
    return result;
}

void contents_scan_stop(contents_manager* m) {
    DLNA_REQUIRE(m);
    contents_scan_job* job = m->scan_job;
    if (!job) return;
    job->cancel = true;
    // It may be waiting for a lock that the caller holds.
    m->tree_lock->wake();
    if (m->loop) dlnaProgressLockWakePeer(m->loop);
    if (job->thread.joinable()) job->thread.join();
    m->scan_job = nullptr;
    delete job;
}

namespace {

// The title of a published folder: its last path component ("/" itself
// for the root). Two published folders of one name (/home/a/Music and
// /srv/Music) are both shown, each titled with the folder it lies in, so
// that neither hides the other.
std::string published_title(const contents_manager* m, const contents_folder* f) {
    std::string title = base_name(f->path);
    if (title.empty()) return f->path;
    for (const contents_folder* g = m->published.head; g; g = g->next) {
        if (g == f || strcmp(g->path, f->path) == 0 || title != base_name(g->path)) continue;
        std::string parent(f->path, strlen(f->path) - title.size());
        if (parent.size() > 1) parent.pop_back();  // the "/" before the name
        return title + " (" + parent + ")";
    }
    return title;
}

}  // namespace

int32_t contents_manager_append_dir_to_usr(contents_manager* m) {
    DLNA_REQUIRE(m && m->user_files);
    // "/media/music/" is "/media/music": its title is "music", not "".
    for (contents_folder* f = m->published.head; f; f = f->next)
        for (size_t n = strlen(f->path); n > 1 && f->path[n - 1] == '/'; --n) f->path[n - 1] = '\0';
    for (contents_folder* f = m->published.head; f; f = f->next) {
        dlna_dir d = dlnaFileSystemOpenDirPeer(f->path);
        if (!d) continue;
        dlnaFileSystemCloseDirPeer(d);
        if (contents_child_lookup_fullpath(m->user_files, f->path)) continue;
        std::string title;
        try {
            title = published_title(m, f);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        if (!contents_container_add(m, m->user_files, title.c_str(), f->path)) return 0;
    }
    return 1;
}

namespace {

struct playlist_file {
    std::string path;
    std::string title;  // its container's under Music > Playlist
    std::vector<playlist_entry> entries;
};

void playlist_files(const contents* c, std::vector<playlist_file>* out) {
    for (uint32_t i = 0; i < contents_child_count(c); ++i) {
        const contents* o = contents_child_at(c, i);
        if ((o->kind & CONTENTS_KIND_PLAYLIST) && o->fullpath) {
            std::string title = base_name(o->fullpath);
            size_t dot = title.rfind('.');
            if (dot != std::string::npos && dot > 0) title.resize(dot);
            out->push_back({o->fullpath, std::move(title), {}});
        } else if (o->kind & CONTENTS_KIND_CONTAINER) {
            playlist_files(o, out);
        }
    }
}

// What a playlist container holds: each item once, with the title the
// playlist gives it (empty: the item's own).
using playlist_refs = std::vector<std::pair<contents*, const std::string*>>;

void playlist_fill(contents_manager* m, contents* list, const playlist_refs& wanted) {
    // Unchanged, it is left as it is: its references keep their
    // identifiers, and a rescan that found nothing new changes nothing.
    bool same = contents_child_count(list) == wanted.size();
    for (uint32_t i = 0; same && i < wanted.size(); ++i) {
        const contents* r = contents_child_at(list, i);
        const auto& [item, given] = wanted[i];
        const char* shown = contents_title(r);
        same = r->target == item && std::string_view(shown ? shown : "") ==
                                        (given->empty() ? std::string_view(item->title ? item->title : "")
                                                        : std::string_view(*given));
    }
    if (same) return;
    while (contents* old = contents_child_at(list, 0)) contents_free(old);
    for (const auto& [item, title] : wanted) contents_reference_add_titled(m, list, item, title->c_str());
}

// Each playlist file of the tree is the container (in its folder) of the
// tracks (and other media) it names, in its order: references to the items
// of the published folders; it is also a container under the Music
// category. What it names that is no item here is left out. Containers of
// playlists that went are removed. Files are read outside the lock.
void playlists_update(contents_manager* m) {
    std::vector<playlist_file> files;
    {
        step_lock lock(m);
        if (!m->music_playlist || !m->user_files) return;
        playlist_files(m->user_files, &files);
    }
    for (playlist_file& f : files) {
        check_cancel();
        playlist_read(f.path.c_str(), &f.entries);
    }
    // Two playlists of one name are told apart by the folder they lie in.
    std::unordered_map<std::string, int> names;
    for (const playlist_file& f : files) ++names[f.title];
    for (playlist_file& f : files)
        if (names[f.title] > 1) f.title += " (" + f.path.substr(0, f.path.rfind('/')) + ")";
    step_lock lock(m);
    contents* top = m->music_playlist;
    if (!top) return;
    std::unordered_set<contents*> kept;
    for (const playlist_file& f : files) {
        playlist_refs wanted;
        std::unordered_set<contents*> named;
        for (const playlist_entry& e : f.entries) {
            contents* item = contents_lookup_by_fullpath(m, e.path.c_str());
            if (item && (item->kind & (CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO | CONTENTS_KIND_IMAGE)) &&
                !(item->kind & (CONTENTS_KIND_CONTAINER | CONTENTS_KIND_REFERENCE)) &&
                named.insert(item).second)
                wanted.emplace_back(item, &e.title);
        }
        // The file's own container went meanwhile: nothing of it is shown.
        contents* own = contents_lookup_by_fullpath(m, f.path.c_str());
        if (!own || !(own->kind & CONTENTS_KIND_PLAYLIST)) continue;
        playlist_fill(m, own, wanted);
        contents* list = contents_container_add(m, top, f.title.c_str(), nullptr);
        if (!list) continue;
        kept.insert(list);
        if (!list->upnp_class || strcmp(list->upnp_class, CONTENTS_PLAYLIST_CLASS) != 0) {
            if (char* c = contents_text_hold(m->texts, CONTENTS_PLAYLIST_CLASS)) {
                if (list->upnp_class) contents_text_release(m->texts, list->upnp_class);
                list->upnp_class = c;
            }
        }
        playlist_fill(m, list, wanted);
    }
    for (uint32_t i = contents_child_count(top); i-- > 0;) {
        contents* c = contents_child_at(top, i);
        if (!kept.count(c)) contents_free(c);
    }
}

}  // namespace

int32_t contents_tree_update(contents_manager* m, contents* container, int32_t recursive) {
    DLNA_REQUIRE(m && container);
    // Two rescans of one tree at once would clear each other's marks.
    if (!scan_cancel && m->scan_job && m->scan_job->running.load()) return 0;
    std::string path;
    scan_run run{m, container, {}, nullptr, true, {}, {}};
    {
        step_lock lock(m);
        if (!container->fullpath) return 0;
        path = container->fullpath;
        run.roots = contents_roots_refresh(m);
    }
    std::string top;
    if (contents_roots_admit(run.roots, path.c_str(), &top)) run.walk.push_back(std::move(top));
    scan_count counting(m->counters);
    std::unique_ptr<scan_dir> dir;
    std::vector<std::string> top_chain;
    std::unordered_set<uint64_t> seen;
    if (m->cache && container == m->user_files && recursive) run.seen = &seen;
    try {
        dir = survey(run, top_chain, true, path, recursive);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    apply_ctx ctx;
    std::vector<std::string> chain;
    int32_t result = 0;
    try {
        // Ends (its workers stopped and joined) before what they read goes.
        scan_reading reading(run);
        ctx.reading = &reading;
        result = apply(ctx, m, container, chain, *dir, recursive);
        // A rescan within a rescan leaves the playlists to the outer one.
        if (scan_depth == 1 && !ctx.stop) playlists_update(m);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // What was read is written while the tree is built; a rescan ends when
    // the cache holds it.
    if (run.seen && run.all_listed && !ctx.stop) {
        std::vector<std::string> roots{path};
        try {
            step_lock lock(m);
            for (contents_folder* f = m->published.head; f; f = f->next) roots.emplace_back(f->path);
        } catch (const std::bad_alloc&) {
            roots.clear();  // nothing is pruned
        }
        contents_cache_prune(m->cache, seen, roots);
    } else if (m->cache)
        contents_cache_commit(m->cache);
    return result;
}

int32_t add_contents_info(contents_manager* m, contents* container, const dlna_file_stat* status,
                          const char* path) {
    DLNA_REQUIRE(m && container && status && path);
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, path, __LINE__, __FILE__);
    int32_t r = MEDIA_ERR_GENERAL;
    if (info.path && contents_add(m, container, &info)) r = MEDIA_OK;
    media_info_free(&info);
    return r;
}

contents* contents_add(contents_manager* m, contents* container, media_info* info) {
    DLNA_REQUIRE(m && info && !(info->class_flags & MEDIA_CLASS_NO_CATEGORY));
    if (media_info_get(m->media, info) != MEDIA_OK) return nullptr;
    contents_roots_companions_confine(contents_roots_get(m), info);
    return contents_alloc(m, container, info);
}

int32_t contents_update(contents* item) {
    DLNA_REQUIRE(item && item->manager);
    if (!item->fullpath) return 0;
    media_info info{};
    info.ctype = item->ctype;
    info.path = xstrdup(MEM_MEDIA_INFO, item->fullpath, __LINE__, __FILE__);
    int32_t r = 0;
    if (info.path && media_info_get(item->manager->media, &info) == MEDIA_OK) {
        contents_roots_companions_confine(contents_roots_get(item->manager), &info);
        r = update_from(item, &info, nullptr);
    }
    media_info_free(&info);
    return r;
}

int32_t contents_delete(contents* object) {
    DLNA_REQUIRE(object && object->manager);
    contents_manager* m = object->manager;
    step_lock lock(m);
    if ((object->kind & CONTENTS_KIND_CONTAINER) && object->fullpath && m->upload_dir &&
        strcmp(object->fullpath, m->upload_dir) == 0)
        return 0;
    if ((object->kind & CONTENTS_KIND_CONTAINER) && object->fullpath) {
        std::vector<std::string> names;
        if (dlna_dir d = dlnaFileSystemOpenDirPeer(object->fullpath)) {
            while (dlna_dirent e = dlnaFileSystemReadDirPeer(d)) {
                const char* name = dlnaFileSystemDirentNamePeer(e);
                if (name && is_absolute_name(name)) names.emplace_back(name);
            }
            dlnaFileSystemCloseDirPeer(d);
        }
        std::string dir = object->fullpath;
        for (const auto& name : names) {
            std::string path = dir + "/" + name;
            if (contents* child = contents_lookup_by_fullpath(m, path.c_str())) contents_delete(child);
        }
        if (dlnaFileSystemDeleteDirPeer(dir.c_str()) != 0) return 0;
    } else if (object->fullpath && !(object->kind & CONTENTS_KIND_REFERENCE)) {
        dlnaFileDeletePeer(object->fullpath);
    }
    contents_free(object);
    return 1;
}

contents* contents_container_add_upload(contents_manager* m, contents* parent, const char* name) {
    DLNA_REQUIRE(m && parent && parent->fullpath && name);
    step_lock lock(m);
    char* path = contents_full_path(parent->fullpath, name);
    if (!path) return nullptr;
    contents* c = nullptr;
    if (dlnaFileSystemNewDirPeer(path) == 0) c = contents_container_add(m, parent, name, path);
    xfree(MEM_CONTENTS, path);
    return c;
}

contents* contents_add_upload(contents_manager* m, contents* container, media_info* info) {
    DLNA_REQUIRE(m && container && info && info->path);
    step_lock lock(m);
    dlna_file_stat st{};
    if (dlnaFileSystemStatPeer(info->path, &st) == 0) {
        if (contents* old = contents_lookup_by_fullpath(m, info->path)) contents_delete(old);
    }
    contents* item = contents_alloc(m, container, info);
    if (!item) return nullptr;
    item->kind |= CONTENTS_KIND_UPLOAD;
    if (m->loop && !item->auto_delete_timer.pending())
        item->auto_delete_timer.arm_timer(m->loop, auto_delete_fired, item,
                                          dlna_timeval{m->upload_timeout, 0});
    return item;
}

void contents_reset_auto_delete_timer(contents* object, int32_t seconds) {
    DLNA_REQUIRE(object && object->manager);
    event_manager* loop = object->manager->loop;
    if (!loop) return;
    step_lock lock(object->manager);
    object->auto_delete_timer.cancel(loop);
    if (seconds >= 0)
        object->auto_delete_timer.arm_timer(loop, auto_delete_fired, object,
                                            dlna_timeval{static_cast<uint32_t>(seconds), 0});
}

int32_t contents_id_assign(contents_manager* m, const char* path) {
    DLNA_REQUIRE(m && path);
    size_t n = m->upload_dir ? strlen(m->upload_dir) : 0;
    if (m->upload_dir && strncmp(path, m->upload_dir, n) == 0 && strlen(path) > n) {
        int32_t id = contents_id_from_path(path);
        if (id >= 0) {
            void* slot = vector_lookup_index(m->ids, id);
            if (!slot || slot == m->reservation_marker) return id;
        }
    }
    return contents_id_get(m);
}

int32_t contents_id_from_path(const char* path) {
    DLNA_REQUIRE(path);
    int32_t n = 0;
    return digits_of(path, &n) ? n : -1;
}

int32_t contents_id_reservation_uploaded(contents_manager* m, const char* dir) {
    DLNA_REQUIRE(m && dir);
    dlna_dir d = dlnaFileSystemOpenDirPeer(dir);
    if (!d) return 0;
    int32_t ok = 1;
    while (dlna_dirent e = dlnaFileSystemReadDirPeer(d)) {
        const char* name = dlnaFileSystemDirentNamePeer(e);
        if (!name || !is_absolute_name(name)) continue;
        int32_t n = 0;
        if (!digits_of(name, &n) || n <= 2) continue;  // 0 to 2: root, "User Files", "Upload Files"
        if (vector_lookup_index(m->ids, n)) continue;
        if (!contents_id_set(m, n, m->reservation_marker)) ok = 0;
    }
    dlnaFileSystemCloseDirPeer(d);
    return ok;
}

char* contents_full_path(const char* dir, const char* name) {
    DLNA_REQUIRE(dir && name);
    sbuf b;
    sbuf_init(&b);
    if (sbuf_printf(&b, "%s/%s", dir, name) != 0) {
        sbuf_free_buffer(&b);
        return nullptr;
    }
    char* text = dup(b.buf);
    sbuf_free_buffer(&b);
    return text;
}

int32_t is_absolute_name(const char* name) {
    DLNA_REQUIRE(name);
    return name[0] && name[0] != '.' ? 1 : 0;
}

void contents_scan_counters_get(const contents_manager* m, contents_scan_snapshot* out) {
    DLNA_REQUIRE(m && out);
    contents_scan_counters* c = m->counters;
    out->scans = c->scans;
    out->running = c->running || c->jobs > 0;
    out->seen = c->seen;
    out->unchanged = c->unchanged;
    out->read = c->read;
    out->audio = c->audio;
    out->video = c->video;
    out->image = c->image;
    out->other = c->other;
    out->skipped = c->skipped;
    uint64_t started = c->started_ms;
    uint64_t end = out->running ? steady_ms() : c->ended_ms.load();
    out->elapsed_ms = out->scans && end > started ? end - started : 0;
    std::lock_guard<std::mutex> hold(c->folder_lock);
    out->folder = c->folder;
}
