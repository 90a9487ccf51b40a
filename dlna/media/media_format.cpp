#include "dlna/media/media_format.h"

#include <cstring>

#include "dlna/base/dlna_ctype.h"
#include "dlna/media/album_art.h"
#include "dlna/media/info_adts.h"
#include "dlna/media/info_asf.h"
#include "dlna/media/info_avi.h"
#include "dlna/media/info_flac.h"
#include "dlna/media/info_image.h"
#include "dlna/media/info_jpeg.h"
#include "dlna/media/info_m3u.h"
#include "dlna/media/info_mkv.h"
#include "dlna/media/info_mp3.h"
#include "dlna/media/info_mp4.h"
#include "dlna/media/info_mpeg2.h"
#include "dlna/media/info_ogg.h"
#include "dlna/media/info_ts.h"
#include "dlna/media/info_wave.h"
#include "peer/log_peer.h"

namespace {

constexpr uint32_t IMAGE = MEDIA_CLASS_IMAGE;
constexpr uint32_t AUDIO = MEDIA_CLASS_AUDIO;
constexpr uint32_t VIDEO = MEDIA_CLASS_VIDEO;
constexpr uint32_t PLAYLIST = MEDIA_CLASS_PLAYLIST;

// A new format is one row: its type code (info_media.h), the URL suffix of
// its items, its file suffixes, its MIME code, the classes its records
// carry, its parser and, as it needs them, its supported protocolInfo list,
// its profile function and its cover reader. Fields left out are empty. For
// example:
//     {.ctype = CTYPE_MKV, .name = "mkv", .suffixes = "mkv", .mime_code = MIME_VIDEO_MATROSKA,
//      .classes = VIDEO, .info_get = mkv_info_get},
// Rows with a parser are registered in this order, which is the order of the
// ConnectionManager's source list: keep new ones after the M3U and JPEG rows.
constexpr media_format FORMATS[] = {
    {.ctype = CTYPE_PNG,
     .name = "png",
     .suffixes = "png",
     .mime_code = MIME_IMAGE_PNG,
     .classes = IMAGE,
     .info_get = png_info_get,
     .supported = append_supported_pinfo_png},
    {.ctype = CTYPE_GIF,
     .name = "gif",
     .suffixes = "gif",
     .mime_code = MIME_IMAGE_GIF,
     .classes = IMAGE,
     .info_get = gif_info_get,
     .supported = append_supported_pinfo_gif},
    {.ctype = CTYPE_BMP,
     .name = "bmp",
     .suffixes = "bmp",
     .mime_code = MIME_IMAGE_BMP,
     .classes = IMAGE,
     .info_get = bmp_info_get,
     .supported = append_supported_pinfo_bmp},
    {.ctype = CTYPE_LPCM,
     .name = "lpcm",
     .suffixes = "pcm lpcm",
     .mime_code = MIME_AUDIO_L16,
     .classes = AUDIO,
     .info_get = lpcm_info_get,
     .supported = append_supported_pinfo_lpcm},
    {.ctype = CTYPE_MP3,
     .name = "mp3",
     .suffixes = "mp3",
     .mime_code = MIME_AUDIO_MPEG,
     .classes = AUDIO,
     .info_get = mp3_info_get,
     .supported = append_supported_pinfo_mp3,
     .embedded_art = album_art_id3_get},
    {.ctype = CTYPE_WAV,
     .name = "wav",
     .suffixes = "wav wave",
     .mime_code = MIME_AUDIO_WAV,
     .classes = AUDIO,
     .info_get = wave_info_get,
     .supported = append_supported_pinfo_wave},
    // The ASF parser gives its records the WMA or the WMV code.
    {.ctype = CTYPE_ASF,
     .name = "asf",
     .suffixes = "wma wmv asf",
     .mime_code = MIME_VIDEO_WMV,
     .classes = AUDIO | VIDEO,
     .info_get = asf_info_get,
     .supported = append_supported_pinfo_asf},
    {.ctype = CTYPE_WMA, .name = "wma", .mime_code = MIME_AUDIO_WMA, .classes = AUDIO},
    {.ctype = CTYPE_WMV, .name = "wmv", .mime_code = MIME_VIDEO_WMV, .classes = VIDEO},
    {.ctype = CTYPE_MPEG2,
     .name = "mpg",
     .suffixes = "mpg mpeg mpeg2 tts",
     .mime_code = MIME_VIDEO_MPEG,
     .classes = VIDEO,
     .info_get = mpeg2_info_get,
     .supported = append_supported_pinfo_mpeg2},
    // The MP4 parser (for 3GP too) gives its records the video or the audio
    // code of the family.
    {.ctype = CTYPE_3GP,
     .name = "3gp",
     .suffixes = "3gp",
     .mime_code = MIME_VIDEO_3GPP,
     .classes = AUDIO | VIDEO,
     .info_get = pg3_info_get,
     .supported = append_supported_pinfo_3gp,
     .embedded_art = album_art_mp4_get,
     .date_from_header = true},
    {.ctype = CTYPE_3GP_VIDEO,
     .name = "3gp",
     .mime_code = MIME_VIDEO_3GPP,
     .classes = VIDEO,
     .embedded_art = album_art_mp4_get,
     .date_from_header = true},
    {.ctype = CTYPE_3GP_AUDIO,
     .name = "3gp",
     .mime_code = MIME_AUDIO_3GPP,
     .classes = AUDIO,
     .embedded_art = album_art_mp4_get,
     .date_from_header = true},
    {.ctype = CTYPE_MP4,
     .name = "mp4",
     .suffixes = "m4p m4a m4v mp4",
     .mime_code = MIME_VIDEO_MP4,
     .classes = AUDIO | VIDEO,
     .info_get = mp4_info_get,
     .supported = append_supported_pinfo_mp4,
     .embedded_art = album_art_mp4_get,
     .date_from_header = true},
    {.ctype = CTYPE_MP4_VIDEO,
     .name = "mp4",
     .mime_code = MIME_VIDEO_MP4,
     .classes = VIDEO,
     .embedded_art = album_art_mp4_get,
     .date_from_header = true},
    {.ctype = CTYPE_MP4_AUDIO,
     .name = "mp4",
     .mime_code = MIME_AUDIO_MP4,
     .classes = AUDIO,
     .embedded_art = album_art_mp4_get,
     .date_from_header = true},
    {.ctype = CTYPE_M3U,
     .name = "m3u",
     .suffixes = "m3u m3u8",
     .mime_code = MIME_AUDIO_M3U,
     .classes = PLAYLIST,
     .info_get = m3u_info_get,
     .supported = media_append_no_pinfo},
    {.ctype = CTYPE_JPEG,
     .name = "jpeg",
     .suffixes = "jpg jpe jpeg",
     .mime_code = MIME_IMAGE_JPEG,
     .classes = IMAGE,
     .info_get = jpeg_info_get,
     .supported = append_supported_pinfo_jpeg},
    {.ctype = CTYPE_MOV,
     .name = "mov",
     .suffixes = "mov",
     .mime_code = MIME_VIDEO_QUICKTIME,
     .classes = AUDIO | VIDEO,
     .info_get = mov_info_get,
     .embedded_art = album_art_mp4_get,
     .date_from_header = true},
    // Also the code of the live stream's record, which the content tree fills.
    {.ctype = CTYPE_TS,
     .name = "ts",
     .suffixes = "ts m2ts mts",
     .mime_code = MIME_VIDEO_MP2T,
     .classes = AUDIO | VIDEO,
     .info_get = ts_info_get,
     .supported = append_supported_pinfo_ts,
     .profile = ts_profile_get},
    {.ctype = CTYPE_FLAC,
     .name = "flac",
     .suffixes = "flac",
     .mime_code = MIME_AUDIO_FLAC,
     .classes = AUDIO,
     .info_get = flac_info_get,
     .supported = append_supported_pinfo_flac,
     .embedded_art = album_art_flac_get},
    {.ctype = CTYPE_OGG,
     .name = "ogg",
     .suffixes = "ogg oga opus",
     .mime_code = MIME_AUDIO_OGG,
     .classes = AUDIO,
     .info_get = ogg_info_get,
     .supported = append_supported_pinfo_ogg,
     .embedded_art = album_art_ogg_get},
    {.ctype = CTYPE_ADTS,
     .name = "aac",
     .suffixes = "aac",
     .mime_code = MIME_AUDIO_ADTS,
     .classes = AUDIO,
     .info_get = adts_info_get,
     .supported = append_supported_pinfo_adts,
     .embedded_art = album_art_id3_get},
    // One parser for both; the EBML document type decides the code.
    {.ctype = CTYPE_MKV,
     .name = "mkv",
     .suffixes = "mkv mka",
     .mime_code = MIME_VIDEO_MATROSKA,
     .classes = AUDIO | VIDEO,
     .info_get = mkv_info_get,
     .supported = append_supported_pinfo_mkv},
    {.ctype = CTYPE_WEBM,
     .name = "webm",
     .suffixes = "webm",
     .mime_code = MIME_VIDEO_WEBM,
     .classes = AUDIO | VIDEO,
     .info_get = mkv_info_get,
     .supported = append_supported_pinfo_webm},
    {.ctype = CTYPE_AVI,
     .name = "avi",
     .suffixes = "avi divx",
     .mime_code = MIME_VIDEO_AVI,
     .classes = AUDIO | VIDEO,
     .info_get = avi_info_get},
    {.ctype = CTYPE_PLS,
     .name = "pls",
     .suffixes = "pls",
     .mime_code = MIME_AUDIO_PLS,
     .classes = PLAYLIST,
     .info_get = pls_info_get,
     .supported = media_append_no_pinfo},
    // The category containers of the content tree: no files, no records.
    {.ctype = CTYPE_IMAGE, .name = "image"},
    {.ctype = CTYPE_AUDIO, .name = "audio"},
    {.ctype = CTYPE_VIDEO, .name = "video"},
};

}  // namespace

std::span<const media_format> media_formats() { return FORMATS; }

const media_format* media_format_of(uint32_t ctype) {
    for (const media_format& f : FORMATS)
        if (f.ctype == ctype) return &f;
    return nullptr;
}

const media_format* media_format_by_suffix(const char* path) {
    DLNA_REQUIRE(path);
    const char* dot = strrchr(path, '.');
    if (!dot) return nullptr;
    std::string_view suffix(dot + 1);
    if (suffix.empty()) return nullptr;
    for (const media_format& f : FORMATS) {
        for (std::string_view rest = f.suffixes; !rest.empty();) {
            size_t space = rest.find(' ');
            std::string_view one = rest.substr(0, space);
            if (dlna_equals_nocase(suffix, one)) return &f;
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
    }
    return nullptr;
}
