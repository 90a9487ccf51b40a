// media_info_get on any file under any of the recognised suffixes (or none);
// the first byte picks the name.
#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const names[] = {"f",      "f.jpg", "f.png",  "f.bmp", "f.gif",  "f.pcm",
                                        "f.lpcm", "f.mp3", "f.wma",  "f.wav", "f.mpg",  "f.mp4",
                                        "f.3gp",  "f.m3u", "f.MP3",  "f.x",   "f.WAVE", "f.info",
                                        "f.flac", "f.ogg", "f.opus", "f.aac"};
    constexpr size_t count = sizeof names / sizeof names[0];
    fuzz_probe(fuzz_write(names[data[0] % count], data + 1, size - 1));
    return 0;
}
