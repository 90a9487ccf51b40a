// The M3U handler on any file.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.m3u", data, size));
    return 0;
}
