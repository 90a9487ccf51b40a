// The LPCM handler: the input is the side file; the sound file holds it too.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_write("input.info", data, size);
    fuzz_probe(fuzz_write("input.pcm", data, size));
    return 0;
}
