#include "host/probe.h"

#include <fcntl.h>

#include <cinttypes>
#include <memory>

#include "dlna/base/dlna_int64.h"
#include "dlna/media/dlna_pinfo.h"
#include "dlna/media/info_media.h"
#include "peer/memory_peer.h"
#include "peer/unique_fd.h"

namespace {

// Lets unique_ptr release the registry on every return, the failed setup included.
struct manager_free {
    void operator()(media_manager* m) const { media_manager_free(m); }
};

// Texts from files may hold control characters; they must not reach the terminal.
void print_text(FILE* out, const char* key, const char* value) {
    // An absent field, null or empty, prints no line at all.
    if (!value || !value[0]) return;
    fprintf(out, "  %s: ", key);
    // The cast keeps UTF-8 intact: where char is signed, byte 0xC3 would be negative, so below
    // 0x20, and turn into '?'. A newline in a tag does become '?', so each field stays on one
    // line.
    for (const char* p = value; *p; ++p)
        fputc(static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F ? '?' : *p, out);
    fputc('\n', out);
}

// Zero counts as not known and is left out.
void print_u64(FILE* out, const char* key, uint64_t value) {
    if (value) fprintf(out, "  %s: %" PRIu64 "\n", key, value);
}

// One report block; true when the file becomes a media item.
bool probe_one(media_manager* mgr, const char* path, FILE* out) {
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, path, __LINE__, __FILE__);
    if (!info.path) return false;
    // The registry reports a file it cannot read like one it does not know;
    // the user needs to tell the two apart.
    unique_fd readable(open(path, O_RDONLY | O_CLOEXEC));
    int result = readable ? media_info_get(mgr, &info) : MEDIA_ERR_OPEN;
    const char* upnp_class = media_get_upup_class(&info);
    bool item = result == MEDIA_OK && upnp_class;

    fprintf(out, "%s\n", path);
    fprintf(out, "  result: %s\n",
            item                                                             ? "ok"
            : result == MEDIA_ERR_OPEN || result == MEDIA_ERR_OPEN_CONTAINER ? "cannot open"
                                                                             : "not a media item");
    fprintf(out, "  ctype: %u\n", info.ctype);
    fprintf(out, "  class: %s (flags 0x%x)\n", upnp_class ? upnp_class : "none", info.class_flags);
    const char* pinfo = media_get_pinfo(&info);
    if (pinfo) {
        char* mime = pinfo_get_mime_type(pinfo);
        print_text(out, "mime", mime);
        xfree(MEM_MEDIA_PINFO, mime);
    } else if (info.mime_code) {
        print_text(out, "mime", dlna_getMimeString(info.mime_code));
    }
    print_text(out, "profile", info.profile_name);
    print_text(out, "protocolInfo", pinfo);
    fprintf(out, "  size: %" PRIu64 "\n", dlna_uint64_value(info.size));
    if (info.duration > 0)
        fprintf(out, "  duration: %.3f s (%u:%02u:%02u.%03u)\n", info.duration, info.dur_hours,
                info.dur_minutes, info.dur_seconds, info.dur_millis);
    if (info.image_width || info.image_height)
        fprintf(out, "  image: %ux%u\n", info.image_width, info.image_height);
    if (info.video_width || info.video_height)
        fprintf(out, "  video: %ux%u\n", info.video_width, info.video_height);
    print_u64(out, "sample rate", info.sample_rate);
    print_u64(out, "channels", info.channels);
    print_u64(out, "bits per sample", info.bits_per_sample);
    print_u64(out, "bit rate", info.audio_bitrate ? info.audio_bitrate : info.bitrate);
    if (info.mpeg_layer) {
        static const char* const versions[] = {"?", "1", "2", "2.5"};
        fprintf(out, "  mpeg: MPEG-%s layer %u\n", versions[info.mpeg_version & 3], info.mpeg_layer);
    }
    print_text(out, "title", info.title);
    print_text(out, "artist", info.artist);
    print_text(out, "album", info.album);
    print_text(out, "album artist", info.album_artist);
    print_text(out, "genre", info.genre);
    print_text(out, "composer", info.composer);
    print_text(out, "author", info.author);
    print_text(out, "date", info.tag_date);
    print_text(out, "comment", info.comment);
    print_u64(out, "track", info.track);
    print_text(out, "folder", info.folder);
    media_info_free(&info);
    return item;
}

}  // namespace

int probe_files(int count, char* const* paths, FILE* out, const char* tag_charset) {
    std::unique_ptr<media_manager, manager_free> mgr(media_manager_alloc());
    if (!mgr || !media_manager_register_all(mgr.get()) ||
        !media_manager_set_tag_charset(mgr.get(), tag_charset)) {
        fprintf(stderr, "dmsd: cannot set up the media registry\n");
        return 2;
    }
    bool all = true;
    // probe_one stands left of && so that it runs for the remaining files even after one has
    // failed.
    for (int i = 0; i < count; ++i) all = probe_one(mgr.get(), paths[i], out) && all;
    return all ? 0 : 1;
}
