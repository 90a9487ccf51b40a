// Shared by the FLAC, Ogg and ADTS targets: the handler on the input as a
// file, then its cover, which must lie inside the file and read back.
#pragma once

#include <cstdlib>
#include <vector>

#include "dlna/media/album_art.h"
#include "fuzz/media_fuzz.h"

inline void fuzz_audio(const char* name, const uint8_t* data, size_t size, int (*handler)(media_info*),
                       int (*cover)(const char*, album_art_ref*)) {
    const std::string path = fuzz_write(name, data, size);
    fuzz_manager();  // quiets the log
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
    info.size = dlna_uint64{static_cast<uint32_t>(uint64_t{size} >> 32), static_cast<uint32_t>(size)};
    handler(&info);
    media_info_free(&info);
    if (!cover) return;
    album_art_ref ref{};
    if (cover(path.c_str(), &ref) != MEDIA_OK) return;
    if (ref.length == 0 || ref.offset + ref.length > size) abort();
    std::vector<uint8_t> buf(ref.length);
    uint64_t got = 0;
    if (album_art_read(path.c_str(), ref.offset, ref.length, buf.data(), &got) == MEDIA_OK &&
        got > ref.length)
        abort();
}
