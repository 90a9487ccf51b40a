// The MP3 handler (ID3v1, ID3v2.2-2.4, frame header) on any file.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.mp3", data, size));
    return 0;
}
