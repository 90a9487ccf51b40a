// The MPEG-2 handler (stream kinds, packet gathering, clock durations) on any
// file, and the upload repair on a copy of it.
#include "dlna/media/info_mpeg2.h"
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_probe(fuzz_write("input.mpg", data, size));
    std::string upload = fuzz_write("upload.mpg", data, size);
    mpeg2_fix_PS_scr(upload.c_str());
    return 0;
}
