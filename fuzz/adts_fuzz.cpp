// The ADTS handler: the search for the first frame and the frame walk.
#include "dlna/media/info_adts.h"
#include "fuzz/media_audio_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_audio("input.aac", data, size, adts_info_get, nullptr);
    return 0;
}
