// The transport stream handler (packet framing, program tables, stream
// starts, sequence parameter sets, audio frame headers, time stamps) on any
// file, in 188- and 192-byte packets alike.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.ts", data, size));
    return 0;
}
