// The Matroska and WebM handler (EBML numbers and sizes, nested elements,
// tracks, tags, the steps over clusters) on any file.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.mkv", data, size));
    return 0;
}
