// The MP4 and 3GP handlers (box walk, descriptors, AAC configuration) on any
// file.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.mp4", data, size));
    fuzz_probe(fuzz_write("input.3gp", data, size));
    return 0;
}
