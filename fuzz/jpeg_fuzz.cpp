// The JPEG handler through the registry, then the scaler on what it accepted
// (small pictures only, so that a run stays quick); the result file must be
// gone whenever the scaler refused.
#include <cstdlib>

#include "dlna/media/jpeg_scale.h"
#include "fuzz/media_fuzz.h"
#include "peer/file_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write("input.jpg", data, size);
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
    const int result = media_info_get(fuzz_manager(), &info);
    const bool small = uint64_t{info.image_width} * info.image_height <= 1u << 20;
    if (result == MEDIA_OK && small) {
        const std::string out = fuzz_dir() + "/out.jpeg";
        if (jpeg_scale_box(path.c_str(), out.c_str(), JPEG_TN_BOX, JPEG_TN_BOX, nullptr, nullptr) !=
            MEDIA_OK) {
            dlna_file_stat st{};
            if (dlnaFileSystemQueryPeer(out.c_str(), &st) == 0) abort();
        }
    }
    media_info_free(&info);
    return 0;
}
