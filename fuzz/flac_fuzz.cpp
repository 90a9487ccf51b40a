// The FLAC handler (metadata blocks, Vorbis comments) and its PICTURE cover.
#include "dlna/media/info_flac.h"
#include "fuzz/media_audio_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_audio("input.flac", data, size, flac_info_get, album_art_flac_get);
    return 0;
}
