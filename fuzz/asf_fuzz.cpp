// The ASF handler (two-pass object walk, properties readers) on any file.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.wma", data, size));
    return 0;
}
