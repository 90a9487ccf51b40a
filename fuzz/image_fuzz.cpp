// The PNG, GIF and BMP handlers; the first byte picks the handler.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const names[] = {"input.png", "input.gif", "input.bmp"};
    fuzz_probe(fuzz_write(names[data[0] % 3], data + 1, size - 1));
    return 0;
}
