// Reduced JPEG copies of a 12-megapixel photo: the scaler (DCT scaling, then
// a resample) next to a plain full-size decode of the same file.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dlna/media/info_media.h"
#include "dlna/media/jpeg_scale.h"

namespace {

// Holds the same picture twice: as a file for the scaler, which takes paths, and in memory for the
// plain decode. It owns the temporary directory.
struct photo {
    std::string dir;
    std::string path;
    std::vector<unsigned char> jpeg;
    photo() {
        std::string templ = (std::filesystem::temp_directory_path() / "jpeg_bench_XXXXXX").string();
        // mkdtemp replaces the X characters in templ itself, so dir can be taken only afterwards.
        if (!mkdtemp(templ.data())) abort();
        dir = templ;
        path = dir + "/photo.jpg";
        const int w = 4000, h = 3000;
        std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                // Red and green are smooth ramps that reach 254, as 3999 * 255 / 4000 shows; blue
                // changes from pixel to pixel and gives fine detail.
                p[0] = static_cast<unsigned char>(x * 255 / w);
                p[1] = static_cast<unsigned char>(y * 255 / h);
                p[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
            }
        tjhandle t = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        // With out null and size 0 the library allocates the buffer, which therefore goes back
        // through tjFree. The pitch of 0 means tightly packed rows.
        if (tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0) abort();
        jpeg.assign(out, out + size);
        tjFree(out);
        tjDestroy(t);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    }
    // Takes the out.jpeg of scale_box along with the photo.
    ~photo() { std::filesystem::remove_all(dir); }
};

// Built on first use and shared by both benchmarks, so the encoding is done once.
photo& the_photo() {
    static photo p;
    return p;
}

void scale_box(benchmark::State& state) {
    photo& p = the_photo();
    const std::string out = p.dir + "/out.jpeg";
    const uint32_t box_w = static_cast<uint32_t>(state.range(0)),
                   box_h = static_cast<uint32_t>(state.range(1));
    for (auto _ : state)
        if (jpeg_scale_box(p.path.c_str(), out.c_str(), box_w, box_h, nullptr, nullptr) != MEDIA_OK)
            state.SkipWithError("scale failed");
}
// The last two boxes have the photo's 4:3 shape, and 2000x1500 is exactly half of it.
BENCHMARK(scale_box)->Args({160, 160})->Args({640, 480})->Args({2000, 1500})->Unit(benchmark::kMillisecond);

void full_decode(benchmark::State& state) {
    photo& p = the_photo();
    // Must match the width and height in the constructor: 36,000,000 bytes, allocated once outside
    // the timed loop.
    std::vector<unsigned char> rgb(4000u * 3000u * 3u);
    tjhandle t = tjInitDecompress();
    for (auto _ : state)
        if (tjDecompress2(t, p.jpeg.data(), p.jpeg.size(), rgb.data(), 4000, 0, 3000, TJPF_RGB, 0) != 0)
            state.SkipWithError("decode failed");
    tjDestroy(t);
}
BENCHMARK(full_decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
