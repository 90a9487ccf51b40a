// The metadata cache's record reader on any bytes: a record that comes back
// from the database damaged reads as a miss, or as a whole record whose
// strings free cleanly, and never past its end.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dlna/contents/contents_cache.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

const dlna_file_stat STATUS{DLNA_FILE_TYPE_REGULAR, {0, 4096}, 1000, 2000};

// A cache holding one record, and a second connection that replaces the
// record's bytes with each input.
struct fixture {
    std::string dir;
    std::string path;  // of the one record: in dir, so a hit's look for its subtitle or cover stays there
    contents_cache* cache = nullptr;
    sqlite3* raw = nullptr;
    sqlite3_stmt* replace = nullptr;

    fixture() {
        dlna_log_set_sink([](int, const char*, const char*, void*) {}, nullptr);
        dir = (std::filesystem::temp_directory_path() / "cache_fuzz_XXXXXX").string();
        if (!mkdtemp(dir.data())) abort();
        std::string db = dir + "/metadata.db";
        path = dir + "/song.mp3";
        cache = contents_cache_open(db.c_str(), nullptr);
        if (!cache) abort();
        media_info info{};
        info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
        info.alloc_tag = MEM_MEDIA_INFO;
        contents_cache_store(cache, &STATUS, &info);
        media_info_free(&info);
        // Opened again: a cache looks up only what it held when it opened.
        contents_cache_close(cache);
        cache = contents_cache_open(db.c_str(), nullptr);
        if (!cache) abort();
        if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK ||
            sqlite3_prepare_v2(raw, "UPDATE media SET info = ?1", -1, &replace, nullptr) != SQLITE_OK)
            abort();
    }
    ~fixture() {
        sqlite3_finalize(replace);
        sqlite3_close(raw);
        contents_cache_close(cache);
        std::filesystem::remove_all(dir);
    }
};

size_t text_length(const char* s) { return s ? strlen(s) : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    sqlite3_bind_blob(f.replace, 1, size ? data : reinterpret_cast<const uint8_t*>(""),
                      static_cast<int>(size), SQLITE_STATIC);
    if (sqlite3_step(f.replace) != SQLITE_DONE) abort();
    sqlite3_reset(f.replace);
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, f.path.c_str(), __LINE__, __FILE__);
    if (contents_cache_lookup(f.cache, nullptr, &STATUS, &info)) {
        // Every text of a hit is whole.
        size_t n = text_length(info.pinfo) + text_length(info.profile_name) + text_length(info.name) +
                   text_length(info.folder) + text_length(info.title) + text_length(info.artist) +
                   text_length(info.album) + text_length(info.genre) + text_length(info.comment);
        if (n == static_cast<size_t>(-1)) abort();
        if (f.path != info.path) abort();
        media_get_title(&info);
        media_get_upup_class(&info);
    }
    media_info_free(&info);
    return 0;
}
