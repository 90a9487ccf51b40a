// Shared by the media fuzz targets: the handlers read files, so each input is
// written to a file in a private temporary directory and probed there.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dlna/media/info_media.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

inline const std::string& fuzz_dir() {
    static const std::string dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "media_fuzz_XXXXXX").string();
        if (!mkdtemp(templ.data())) abort();
        return templ;
    }();
    static const bool cleanup = [] { return atexit([] { std::filesystem::remove_all(fuzz_dir()); }) == 0; }();
    (void)cleanup;
    return dir;
}

inline std::string fuzz_write(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = fuzz_dir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    return path;
}

inline media_manager* fuzz_manager() {
    static media_manager* mgr = [] {
        // The handlers' log lines would only slow the runs down.
        dlna_log_set_sink([](int, const char*, const char*, void*) {}, nullptr);
        media_manager* m = media_manager_alloc();
        if (!m || !media_manager_register_all(m)) abort();
        return m;
    }();
    return mgr;
}

// Probes the file as the content manager does and reads what it reports.
inline void fuzz_probe(const std::string& path) {
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
    media_info_get(fuzz_manager(), &info);
    (void)media_get_pinfo(&info);
    (void)media_get_title(&info);
    (void)media_get_upup_class(&info);
    media_info_free(&info);
}
