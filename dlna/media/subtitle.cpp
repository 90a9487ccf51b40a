/*
 * Answers which suffix and MIME type a subtitle kind has, and finds the subtitle file beside a
 * video by trying names on disk. Both jobs read one table: its rows answer the lookups, and its
 * order decides which sidecar wins when several exist. The search reuses a single path buffer,
 * which passes to the caller on success and is freed otherwise.
 */
#include "dlna/media/subtitle.h"

#include <cstring>
#include <iterator>

#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

struct subtitle_type {
    uint32_t kind;
    const char* suffix;
    const char* mime;
};

// Each suffix must be three lower-case letters: subtitle_find copies exactly three and makes upper
// case by subtracting 32.
constexpr subtitle_type TYPES[] = {
    {SUBTITLE_SRT, "srt", "text/srt"},        {SUBTITLE_SMI, "smi", "smi/caption"},
    {SUBTITLE_ASS, "ass", "text/x-ass"},      {SUBTITLE_SSA, "ssa", "text/x-ssa"},
    {SUBTITLE_SUB, "sub", "text/x-microdvd"},
};

const subtitle_type* type_of(uint32_t kind) {
    for (const auto& t : TYPES)
        if (t.kind == kind) return &t;
    return nullptr;
}

bool regular_file(const char* path) {
    dlna_file_stat st{};
    return dlnaFileSystemQueryPeer(path, &st) == 0 &&
           (st.mode & DLNA_FILE_TYPE_MASK) == DLNA_FILE_TYPE_REGULAR;
}

}  // namespace

const char* subtitle_suffix(uint32_t kind) {
    const subtitle_type* t = type_of(kind);
    return t ? t->suffix : nullptr;
}

const char* subtitle_mime(uint32_t kind) {
    const subtitle_type* t = type_of(kind);
    return t ? t->mime : nullptr;
}

char* subtitle_find(const char* video_path, uint32_t* kind) {
    DLNA_REQUIRE(video_path && kind);
    *kind = SUBTITLE_NONE;
    const char* slash = strrchr(video_path, '/');
    const char* dot = strrchr(video_path, '.');
    // A name without a suffix, or a hidden file's leading dot, has no base
    // name to share.
    if (!dot || (slash && dot <= slash + 1) || dot == video_path) return nullptr;
    // base counts the dot: in "/v/film.mkv" the dot is at index 7, so base is 8, and 12 bytes hold
    // "/v/film.srt" with its terminator.
    size_t base = static_cast<size_t>(dot - video_path) + 1;
    auto* path =
        static_cast<char*>(xmalloc(MEM_MEDIA_INFO, static_cast<uint32_t>(base + 4), __LINE__, __FILE__));
    if (!path) return nullptr;
    memcpy(path, video_path, base);
    for (const auto& t : TYPES) {
        for (int upper = 0; upper < 2; ++upper) {
            for (size_t i = 0; i < 3; ++i) {
                auto c = static_cast<unsigned char>(t.suffix[i]);
                path[base + i] = static_cast<char>(upper ? c - ('a' - 'A') : c);
            }
            path[base + 3] = '\0';
            if (regular_file(path)) {
                *kind = t.kind;
                return path;
            }
        }
    }
    xfree(MEM_MEDIA_INFO, path);
    return nullptr;
}
