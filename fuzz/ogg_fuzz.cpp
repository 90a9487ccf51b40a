// The Ogg handler (pages, packets across pages, the tail's last page) and
// its base64 cover, decoded as for a thumbnail.
#include "dlna/media/info_ogg.h"
#include "fuzz/media_audio_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_audio("input.ogg", data, size, ogg_info_get, album_art_ogg_get);
    return 0;
}
