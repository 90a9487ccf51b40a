// The AVI handler (RIFF chunks and lists, stream headers and formats, the
// INFO list) on any file.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.avi", data, size));
    return 0;
}
