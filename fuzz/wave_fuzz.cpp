// The WAV handler (RIFF chunk walk, "fmt " chunk) on any file.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.wav", data, size));
    return 0;
}
