// Embedded cover lookup; the first byte picks ID3 or MP4. A found picture
// must lie inside the file.
#include <cstdlib>

#include "dlna/media/album_art.h"
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool mp4 = data[0] & 1;
    const std::string path = fuzz_write(mp4 ? "input.m4a" : "input.mp3", data + 1, size - 1);
    album_art_ref ref{};
    const int result = mp4 ? album_art_mp4_get(path.c_str(), &ref) : album_art_id3_get(path.c_str(), &ref);
    if (result == MEDIA_OK && (ref.length == 0 || ref.offset + ref.length > size - 1)) abort();
    return 0;
}
