// Playlists (M3U, M3U8, PLS): files recognised by their suffix, and the
// entries they name, which the content tree shows as a playlist container
// in place of the file.
#pragma once

#include <string>
#include <vector>

#include "dlna/media/info_media.h"

int m3u_info_get(media_info* info);
int pls_info_get(media_info* info);

// The largest playlist file read, and the most entries taken from one.
constexpr size_t PLAYLIST_MAX_BYTES = 1 << 20;
constexpr size_t PLAYLIST_MAX_ENTRIES = 10000;

// One entry: the file it names, absolute (a relative entry is taken from
// the playlist's folder, "file://" URLs are decoded, "\" separators become
// "/", "." and ".." are resolved), and its title (#EXTINF or PLS TitleN),
// empty when it has none. Texts are UTF-8: an M3U8 file is, an M3U or PLS
// file that is not valid UTF-8 is read as Latin-1.
struct playlist_entry {
    std::string path;
    std::string title;
};

// The entries of the playlist file at path, in its order; entries that
// name no local file (http://...) are left out. False when the file cannot
// be read or is larger than PLAYLIST_MAX_BYTES.
bool playlist_read(const char* path, std::vector<playlist_entry>* entries);
