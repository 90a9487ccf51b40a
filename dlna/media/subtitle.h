// Sidecar subtitles: a text file beside a video with the video's base name
// ("film.mkv" and "film.srt"). Televisions fetch it over HTTP by its own
// URL; its kind decides the MIME type they are told.
#pragma once

#include <cstdint>

// Subtitle kinds, in the order a sidecar is looked for.
constexpr uint32_t SUBTITLE_NONE = 0;
constexpr uint32_t SUBTITLE_SRT = 1;
constexpr uint32_t SUBTITLE_SMI = 2;
constexpr uint32_t SUBTITLE_ASS = 3;
constexpr uint32_t SUBTITLE_SSA = 4;
constexpr uint32_t SUBTITLE_SUB = 5;

// The file suffix ("srt"), the MIME type ("text/srt") and the type name that
// Samsung's caption element carries ("srt") of a kind; null for
// SUBTITLE_NONE or an unknown kind.
const char* subtitle_suffix(uint32_t kind);
const char* subtitle_mime(uint32_t kind);

// The sidecar of the video at path: a new path (xfree with MEM_MEDIA_INFO)
// of the first regular file "<base>.<suffix>" that exists, the suffix in
// lower or upper case, with its kind in *kind; null (and SUBTITLE_NONE) when
// there is none.
char* subtitle_find(const char* video_path, uint32_t* kind);
