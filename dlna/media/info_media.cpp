/*
 * Describes media files and the formats the server supports. A media_manager holds a list of
 * classes, each with a parser and a function that adds to the supported list; the formats are
 * registered first, then the joined list is prepared once. media_info_get takes a file's facts and
 * names, picks the parser by type, completes the protocolInfo, settles the date and last looks for
 * covers and subtitles. The strings freed by media_info_free belong to the record and live under
 * its alloc_tag, while tag_charset is borrowed from the manager. The other functions map types,
 * MIME names and protocolInfo texts to each other and work out durations and rates.
 */
#include "dlna/media/info_media.h"

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "dlna/media/album_art.h"
#include "dlna/media/media_date.h"
#include "dlna/media/media_file.h"
#include "dlna/media/media_format.h"
#include "dlna/media/subtitle.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/time_peer.h"

namespace {

struct mime_row {
    std::string_view mime;
    uint32_t ctype;
};

// Indexed by MIME code, so the order of the rows must follow the codes. Code 0 means none;
// dlna_getMimeString answers "unknown" for it and does not hand out the null.
constexpr const char* MIME_STRINGS[] = {
    nullptr,
    "video/mp4",
    "video/H264",
    "video/H263",
    "video/mpeg",
    "video/x-ms-wmv",
    "video/vnd.dlna.mpeg-tts",
    "audio/x-ms-wma",
    "audio/mp4",
    "audio/3gpp",
    "video/3gpp",
    "audio/l16",
    "audio/mpeg",
    "image/jpeg",
    "image/png",
    "image/bmp",
    "image/gif",
    "audio/m3u",
    "audio/pls",
    "audio/wav",
    "video/quicktime",
    "video/mp2t",
    "audio/flac",
    "audio/ogg",
    "audio/vnd.dlna.adts",
    "video/x-matroska",
    "audio/x-matroska",
    "video/webm",
    "audio/webm",
    "video/x-msvideo",
};

// Compared as prefixes and without regard to case by dlna_check_mime_type. A change in the number
// of rows must be carried into the static_assert below.
constexpr std::string_view ACCEPTED_MIMES[] = {
    "audio/3gpp",
    "audio/eac3",
    "audio/L16",
    "audio/mp4",
    "audio/mpeg",
    "audio/vnd.dlna.adts",
    "audio/vnd.dolby.dd-raw",
    "audio/vnd.dolby.mlp",
    "audio/wav",
    "audio/x-dab",
    "audio/x-dts",
    "audio/x-dts-hd-hra",
    "audio/x-dts-hd-lbr",
    "audio/x-dts-hd-ma",
    "audio/x-ms-wma",
    "audio/x-sony-oma",
    "audio/m3u",
    "audio/pls",
    "image/bmp",
    "image/x-ms-bmp",
    "image/gif",
    "image/jpeg",
    "image/png",
    "image/x-jps",
    "image/x-pns",
    "image/x-bms",
    "text/xml",
    "video/3gpp",
    "video/mp4",
    "video/mpeg",
    "video/vnd.dlna.mpeg-tts",
    "video/x-mpeg2-directv",
    "video/x-ms-asf",
    "video/x-ms-avi",
    "video/x-ms-wmv",
    "video/avi",
    "video/divx",
    "video/H263",
    "video/H264",
    "video/x-ms-video",
    "audio/x-ms-asf",
    "audio/x-aac",
    "audio/aac",
    "audio/lpcm",
    "audio/x-wav",
    "audio/x-aiff",
    "audio/x-scpls",
    "audio/x-mpegurl",
    "audio/amr",
    "audio/3gpp2",
    "audio/ogg",
    "audio/vorbis",
    "audio/vorbis-config",
    "video/mpeg4",
    "video/x-mkv",
    "video/x-matroska",
    "video/x-matroska-3d",
    "video/msvideo",
    "video/x-msvideo",
    "video/x-xvid",
    "video/quicktime",
    "video/mp2t",
    "video/mp4v-es",
    "video/x-ms-asf-plugin",
    "video/x-flv",
    "video/x-divx",
    "video/webm",
    "video/x-webm",
};
static_assert(std::size(ACCEPTED_MIMES) == 68);

// Seconds between 1904-01-01 and 1970-01-01 (the MP4 epoch and ours).
constexpr uint32_t MP4_EPOCH_OFFSET = 2082844800u;

// The file facts: size and modification time. Never the access time, which
// every read of the file moves (a scan included).
int media_file_facts(const char* path, dlna_uint64* size, uint32_t* date) {
    dlna_file_stat st{};
    if (dlnaFileSystemStatPeer(path, &st) != 0) return MEDIA_ERR_GENERAL;
    *size = st.size;
    *date = st.mtime;
    return MEDIA_OK;
}

// Copies len bytes and ends them with a NUL, so start may point into the middle of a longer
// string. The caller owns the result and frees it under the same tag.
char* copy_range(uint32_t tag, const char* start, size_t len) {
    char* s = static_cast<char*>(xmalloc(tag, len + 1, __LINE__, __FILE__));
    if (!s) return nullptr;
    memcpy(s, start, len);
    s[len] = '\0';
    return s;
}

// A track is dated by its tag's year or date where it has one: the file's
// time says when it was copied, not when it was recorded.
bool tag_date_seconds(const media_info* info, uint32_t* seconds) {
    return (info->class_flags & MEDIA_CLASS_AUDIO) && info->tag_date &&
           media_tag_date_parse(info->tag_date, seconds);
}

// The protocolInfo of a parser that leaves it to the registry: the MIME
// type its record or its row names and the profile of the row's function.
int pinfo_from_row(media_info* info) {
    const media_format* f = media_format_of(info->ctype);
    // A type without a row is no failure: the record simply keeps no protocolInfo.
    if (!f) return MEDIA_OK;
    if (f->profile) info->profile_name = f->profile(info);
    // The row's MIME type only fills a gap, so a more exact one set by the parser stays; the
    // profile, in contrast, is replaced whenever the row has a function for it.
    if (!info->mime_code) info->mime_code = f->mime_code;
    return media_info_set_pinfo(info, {dlna_getMimeString(info->mime_code), info->profile_name});
}

}  // namespace

// True when a record's date is taken from the file's content rather than its modification time: by
// type for formats dated in their header, and for audio when the tag's date can be parsed.
bool media_date_from_content(const media_info* info) {
    DLNA_REQUIRE(info);
    uint32_t unused = 0;
    return media_date_from_header(info->ctype) || tag_date_seconds(info, &unused);
}

media_manager* media_manager_alloc() {
    return static_cast<media_manager*>(
        xcalloc(MEM_MEDIA_REGISTRY, sizeof(media_manager), __LINE__, __FILE__));
}

namespace {

// The supported list of a row that names none: its MIME type, no profile.
int append_row_pinfo(media_class* cls, sbuf* buf) {
    // Not checked for null: this function is registered only by media_manager_register_all, with
    // the type of an existing row.
    const media_format* f = media_format_of(cls->ctype);
    const media_pinfo_entry entry{dlna_getMimeString(f->mime_code), nullptr};
    return media_append_pinfo_entries(buf, &entry, 1);
}

}  // namespace

// Returns 1 or 0, not a MEDIA_ code. After a failure the classes registered so far stay in the
// list and are released by media_manager_free.
int media_manager_register_all(media_manager* mgr) {
    DLNA_REQUIRE(mgr);
    for (const media_format& f : media_formats()) {
        // A row without a parser gets no class, so it also adds nothing to the supported list.
        if (!f.info_get) continue;
        if (!media_manager_register_handler(mgr, f.ctype, f.supported ? f.supported : append_row_pinfo,
                                            f.info_get))
            return 0;
    }
    return 1;
}

media_class* media_class_alloc(uint32_t ctype, int (*append_supported_pinfo)(media_class*, sbuf*),
                               int (*info_get)(media_info*)) {
    DLNA_REQUIRE(append_supported_pinfo && info_get);
    // Zeroed memory leaves next and prev null, which media_manager_register_class requires of a
    // new class.
    auto* cls =
        static_cast<media_class*>(xcalloc(MEM_MEDIA_REGISTRY, sizeof(media_class), __LINE__, __FILE__));
    if (!cls) return nullptr;
    cls->ctype = ctype;
    cls->append_supported_pinfo = append_supported_pinfo;
    cls->info_get = info_get;
    return cls;
}

void media_class_free(media_class* cls) { xfree(MEM_MEDIA_REGISTRY, cls); }

void media_manager_register_class(media_manager* mgr, media_class* cls) {
    DLNA_REQUIRE(mgr && cls);
    // A class must not be in a list yet. The links alone do not show this for a sole member, whose
    // next and prev are both null, hence the comparison with the head.
    DLNA_REQUIRE(!cls->next && !cls->prev && mgr->classes.head != cls);
    mgr->classes.append(cls);
}

int media_manager_register_handler(media_manager* mgr, uint32_t ctype,
                                   int (*append_supported_pinfo)(media_class*, sbuf*),
                                   int (*info_get)(media_info*)) {
    DLNA_REQUIRE(mgr);
    media_class* cls = media_class_alloc(ctype, append_supported_pinfo, info_get);
    if (!cls) return 0;
    media_manager_register_class(mgr, cls);
    return 1;
}

// Joins the entries of the registered classes, in the order of registration, into one text owned
// by the manager. It must run after registration and only once, as source_pinfo has to be null. On
// failure nothing is stored.
int media_manager_prepare_source_pinfo(media_manager* mgr) {
    DLNA_REQUIRE(mgr && !mgr->source_pinfo);
    sbuf buf;
    sbuf_init(&buf);
    for (media_class* cls = mgr->classes.head; cls; cls = cls->next) {
        if (cls->append_supported_pinfo(cls, &buf) != MEDIA_OK) {
            sbuf_free_buffer(&buf);
            return 0;
        }
    }
    // When no class added anything there is no buffer to detach; an empty string is stored
    // instead, so source_pinfo is non-null after success.
    char* text = buf.buf ? sbuf_detach(&buf) : xstrdup(MEM_MEDIA_REGISTRY, "", __LINE__, __FILE__);
    if (!text) return 0;
    mgr->source_pinfo = text;
    return 1;
}

namespace {

// Every file is served with byte ranges (DLNA.ORG_OP=01), as it is.
bool pinfo_entry_add(sbuf* buf, const media_pinfo_entry& entry) {
    // Without a profile, "audio/flac" gives "http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_CI=0";
    // with one, "DLNA.ORG_PN=<profile>;" goes before DLNA.ORG_OP. The chain stops at the first
    // append that fails, which may leave a partial entry in the buffer.
    return sbuf_add_str(buf, "http-get:*:") == 0 && sbuf_add_str(buf, entry.mime) == 0 &&
           sbuf_add_char(buf, ':') == 0 &&
           (!entry.profile || (sbuf_add_str(buf, "DLNA.ORG_PN=") == 0 &&
                               sbuf_add_str(buf, entry.profile) == 0 && sbuf_add_char(buf, ';') == 0)) &&
           sbuf_add_str(buf, "DLNA.ORG_OP=01;DLNA.ORG_CI=0") == 0;
}

}  // namespace

int media_append_pinfo_entries(sbuf* buf, const media_pinfo_entry* entries, size_t count) {
    DLNA_REQUIRE(buf && entries);
    for (size_t i = 0; i < count; ++i) {
        // The comma depends on the buffer, not on i, because several classes append to the same
        // buffer one after another.
        if (buf->len > 0 && sbuf_add_char(buf, ',') != 0) return MEDIA_ERR_NOMEM;
        if (!pinfo_entry_add(buf, entries[i])) return MEDIA_ERR_NOMEM;
    }
    return MEDIA_OK;
}

int media_info_set_pinfo(media_info* info, const media_pinfo_entry& entry) {
    DLNA_REQUIRE(info && entry.mime);
    sbuf text;
    sbuf_init(&text);
    int result =
        pinfo_entry_add(&text, entry) ? media_info_set_str(info, &info->pinfo, text.buf) : MEDIA_ERR_NOMEM;
    // media_info_set_str has made its own copy, so the buffer is released on success and failure
    // alike.
    sbuf_free_buffer(&text);
    return result;
}

int media_append_no_pinfo(media_class*, sbuf*) { return MEDIA_OK; }

// Null or empty text removes the setting. The copy is made before the old value is freed, so a
// failure changes nothing. Records filled by media_info_get hold the manager's pointer, which ends
// with the next successful call here or with the manager.
int media_manager_set_tag_charset(media_manager* mgr, const char* charset) {
    DLNA_REQUIRE(mgr);
    char* copy = nullptr;
    if (charset && charset[0]) {
        copy = xstrdup(MEM_MEDIA_REGISTRY, charset, __LINE__, __FILE__);
        if (!copy) return 0;
    }
    xfree(MEM_MEDIA_REGISTRY, mgr->tag_charset);
    mgr->tag_charset = copy;
    return 1;
}

void media_manager_free(media_manager* mgr) {
    if (!mgr) return;
    while (media_class* cls = mgr->classes.pop_front()) media_class_free(cls);
    xfree(MEM_MEDIA_REGISTRY, mgr->source_pinfo);
    xfree(MEM_MEDIA_REGISTRY, mgr->tag_charset);
    xfree(MEM_MEDIA_REGISTRY, mgr);
}

namespace {

// The folder's cover file, remembered per thread for the folder last asked
// about: a scan reads a folder's files one after another, and listing the
// folder once per track would cost its size squared. A folder changed in
// the last two seconds is listed each time: a change within the second of
// its modification time would not show in that time.
char* folder_cover(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return nullptr;
    std::string folder(path, static_cast<size_t>(slash - path));
    // A file directly under the root leaves an empty folder name, which stands for "/".
    if (folder.empty()) folder = "/";
    dlna_file_stat st{};
    if (dlnaFileSystemQueryPeer(folder.c_str(), &st) != 0) return nullptr;
    struct last_folder {
        std::string path;
        uint32_t mtime = 0;
        std::string cover;  // empty when the folder has none
    };
    thread_local last_folder last;
    uint32_t now = 0;
    dlna_time_currenttime(&now);
    // A folder changed at 100 counts as settled from 102 on. Until then the fresh result is
    // returned without touching the remembered one.
    bool settled = st.mtime + 2 <= now;
    if (!settled || last.path != folder || last.mtime != st.mtime) {
        char* found = album_art_folder_find(folder.c_str());
        if (!settled) return found;
        last.path = folder;
        last.mtime = st.mtime;
        // An empty string records that the folder has no cover, so such a folder is not listed
        // again for each of its tracks.
        last.cover = found ? found : "";
        xfree(MEM_MEDIA_INFO, found);
    }
    // Callers get their own copy, since the remembered string is replaced when another folder is
    // asked about.
    return last.cover.empty() ? nullptr : xstrdup(MEM_MEDIA_INFO, last.cover.c_str(), __LINE__, __FILE__);
}

}  // namespace

// Looks for art inside an audio file first, then lets media_info_sidecars_find add what lies
// beside it. Old art is dropped beforehand, so calling this again on the same record does not leak
// or keep a stale offset.
int media_info_companions_find(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    if (info->class_flags & MEDIA_CLASS_AUDIO) {
        xfree(info->alloc_tag, info->art_path);
        info->art_path = nullptr;
        info->art_offset = info->art_length = 0;
        album_art_ref ref{};
        // Only JPEG covers: they are what the thumbnails are made from.
        if (album_art_embedded_get(info->path, info->ctype, &ref) == MEDIA_OK &&
            ref.mime_code == MIME_IMAGE_JPEG) {
            // Embedded art is recorded as a range of the track itself: art_path equals path, and
            // offset and length mark the picture's bytes.
            info->art_path = xstrdup(info->alloc_tag, info->path, __LINE__, __FILE__);
            if (!info->art_path) return MEDIA_ERR_NOMEM;
            info->art_offset = ref.offset;
            info->art_length = ref.length;
        }
    }
    return media_info_sidecars_find(info);
}

int media_info_sidecars_find(media_info* info) {
    DLNA_REQUIRE(info && info->path);
    if ((info->class_flags & MEDIA_CLASS_VIDEO) && !(info->class_flags & MEDIA_CLASS_LIVE)) {
        xfree(info->alloc_tag, info->subtitle_path);
        info->subtitle_path = subtitle_find(info->path, &info->subtitle_kind);
    }
    // This equality is how embedded art is recognised, and it wins over a cover file in the
    // folder. Art from a folder is dropped and looked up anew, so this function can be called
    // alone to refresh it.
    bool embedded = info->art_path && strcmp(info->art_path, info->path) == 0;
    if ((info->class_flags & MEDIA_CLASS_AUDIO) && !embedded) {
        xfree(info->alloc_tag, info->art_path);
        info->art_path = nullptr;
        info->art_offset = info->art_length = 0;
        if (char* cover = folder_cover(info->path)) {
            dlna_file_stat st{};
            // An empty or vanished cover file is treated as no cover. Otherwise the string passes
            // to the record, with the whole file as its range from offset 0.
            if (dlnaFileSystemQueryPeer(cover, &st) == 0 && dlna_uint64_value(st.size) > 0) {
                info->art_path = cover;
                info->art_length = dlna_uint64_value(st.size);
            } else {
                xfree(MEM_MEDIA_INFO, cover);
            }
        }
    }
    return MEDIA_OK;
}

int media_info_get(media_manager* mgr, media_info* info) {
    DLNA_REQUIRE(mgr && info && info->path);
    media_file_scope one_open(info->path);
    info->alloc_tag = MEM_MEDIA_INFO;
    info->tag_charset = mgr->tag_charset;
    int result = media_file_facts(info->path, &info->size, &info->date);
    if (result != MEDIA_OK) return result;
    // Kept because a parser may overwrite info->date with the header's time, which can turn out to
    // be 0.
    const uint32_t file_time = info->date;

    const char* path = info->path;
    const char* last = strrchr(path, '/');
    if (last) {
        if (media_info_set_str(info, &info->name, last + 1) != MEDIA_OK) return MEDIA_ERR_NOMEM;
        // Walks back to the start of the parent folder's own name: "/music/live/a.mp3" gives
        // "live". A file directly under the root has no such name, and folder is left as it was.
        const char* before = last;
        while (before > path && before[-1] != '/') --before;
        if (before > path) {
            xfree(info->alloc_tag, info->folder);
            info->folder = copy_range(info->alloc_tag, before, static_cast<size_t>(last - before));
            if (!info->folder) return MEDIA_ERR_NOMEM;
        }
    } else if (media_info_set_str(info, &info->name, path) != MEDIA_OK) {
        return MEDIA_ERR_NOMEM;
    }

    // A type set by the caller beforehand is kept; the suffix decides only when there is none.
    if (info->ctype == 0) info->ctype = media_ctype_get_by_suffix(path);
    // The first class of the type wins. When none matches, result is still MEDIA_OK and the record
    // carries just the file's facts and names.
    for (media_class* cls = mgr->classes.head; cls; cls = cls->next) {
        if (cls->ctype != info->ctype) continue;
        result = cls->info_get(info);
        break;
    }
    if (result == MEDIA_OK && !info->pinfo && (info->class_flags & (MEDIA_CLASS_AUDIO | MEDIA_CLASS_VIDEO)))
        result = pinfo_from_row(info);

    if (media_date_from_header(info->ctype)) {
        // Encoders that know no creation time write 0; moved like the others
        // it would date the movie 2036. The file's own time is the better guess.
        if (info->date == 0) {
            info->date = file_time;
        } else {
            // The header counts from 1904: a value of 2082844860 becomes 60, one minute into 1970.
            auto diff = static_cast<int32_t>(info->date - MP4_EPOCH_OFFSET);
            info->date = diff < 0 ? 0u - static_cast<uint32_t>(diff) : static_cast<uint32_t>(diff);
        }
    }
    uint32_t tagged = 0;
    // Comes after the shift between epochs, because a tag's date is already in seconds since 1970
    // and must not be moved.
    if (tag_date_seconds(info, &tagged)) info->date = tagged;
    if (result == MEDIA_OK && media_info_companions_find(info) != MEDIA_OK) return MEDIA_ERR_NOMEM;
    return result;
}

void media_info_free(media_info* info) {
    // Frees the strings but not the record itself, and nulls each pointer so that none dangles.
    // tag_charset is left out because the manager owns it. A new owned string field must be added
    // to this list.
    DLNA_REQUIRE(info);
    char** fields[] = {&info->pinfo,        &info->name,          &info->path,        &info->folder,
                       &info->tag_date,     &info->album,         &info->title,       &info->author,
                       &info->composer,     &info->copyright,     &info->description, &info->rating,
                       &info->genre,        &info->grouping,      &info->comment,     &info->artist,
                       &info->album_artist, &info->subtitle_path, &info->art_path};
    for (char** f : fields) {
        xfree(info->alloc_tag, *f);
        *f = nullptr;
    }
}

// Replaces an owned string; null text clears it. The copy is made before the old string is freed,
// so text may be the field's present value and a failure leaves the field unchanged. alloc_tag
// must be set before the first call.
int media_info_set_str(media_info* info, char** field, const char* text) {
    DLNA_REQUIRE(info && field);
    char* copy = nullptr;
    if (text) {
        copy = xstrdup(info->alloc_tag, text, __LINE__, __FILE__);
        if (!copy) return MEDIA_ERR_NOMEM;
    }
    xfree(info->alloc_tag, *field);
    *field = copy;
    return MEDIA_OK;
}

uint32_t media_ctype_get_by_suffix(const char* path) {
    DLNA_REQUIRE(path);
    const media_format* f = media_format_by_suffix(path);
    return f ? f->ctype : 0;
}

bool media_date_from_header(uint32_t ctype) {
    const media_format* f = media_format_of(ctype);
    return f && f->date_from_header;
}

uint32_t media_ctype_get_by_org_pn(const media_pinfo* pinfo) {
    DLNA_REQUIRE(pinfo);
    const strpnt* info = &pinfo->additional_info;
    if (!info->ptr) return 0;
    if (strpnt_contain(info, "DLNA.ORG_PN=JPEG")) return CTYPE_JPEG;
    if (strpnt_contain(info, "DLNA.ORG_PN=LPCM") ||
        (pinfo->content_format.ptr && strpnt_contain(&pinfo->content_format, "audio/L16")))
        return CTYPE_LPCM;
    if (strpnt_contain(info, "DLNA.ORG_PN=MP3")) return CTYPE_MP3;
    // Must be tested before plain "MPEG", which is also contained in every "MPEG4" profile and
    // would claim those as MPEG2.
    if (strpnt_contain(info, "DLNA.ORG_PN=MPEG4")) return CTYPE_MP4;
    if (strpnt_contain(info, "DLNA.ORG_PN=MPEG")) return CTYPE_MPEG2;
    return 0;
}

uint32_t media_ctype_get_by_pinfo(const media_pinfo* pinfo) {
    DLNA_REQUIRE(pinfo);
    uint32_t code = media_ctype_get_by_org_pn(pinfo);
    // The DLNA profile has precedence; the MIME type is consulted only when the profile decides
    // nothing.
    if (code != 0 || !pinfo->content_format.ptr) return code;
    static constexpr mime_row MIMES[] = {
        {"image/bmp", CTYPE_BMP},        {"image/gif", CTYPE_GIF},       {"image/png", CTYPE_PNG},
        {"audio/mp4", CTYPE_MP4_AUDIO},  {"video/mp4", CTYPE_MP4_VIDEO}, {"audio/3gpp", CTYPE_3GP_AUDIO},
        {"video/3gpp", CTYPE_3GP_VIDEO}, {"video/mpeg", CTYPE_MPEG2},    {"audio/x-ms-wma", CTYPE_WMA},
        {"video/x-ms-wmv", CTYPE_WMV},   {"audio/x-wav", CTYPE_WAV},     {"video/quicktime", CTYPE_MOV},
    };
    std::string_view mime(pinfo->content_format.ptr, pinfo->content_format.len);
    for (const mime_row& row : MIMES)
        if (dlna_equals_nocase(mime, row.mime)) return row.ctype;
    return 0;
}

// The returned text belongs to the record or is a constant, so the caller must not free it. Images
// of three types have a fixed answer when their parser stored none; other records without one give
// null.
const char* media_get_pinfo(const media_info* info) {
    DLNA_REQUIRE(info);
    if (info->pinfo) return info->pinfo;
    if (!(info->class_flags & MEDIA_CLASS_IMAGE)) return nullptr;
    switch (info->ctype) {
        case CTYPE_PNG:
            return "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        case CTYPE_BMP:
            return "http-get:*:image/bmp:DLNA.ORG_PN=BMP;DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        case CTYPE_GIF:
            return "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0";
        default:
            return nullptr;
    }
}

const char* media_get_title(const media_info* info) {
    DLNA_REQUIRE(info);
    if (info->title && info->title[0]) return info->title;
    if (info->name && info->name[0]) return info->name;
    return "Unknown Title";
}

// "upup" is an old misspelling of "upnp": the UPnP class the file is shown
// as (object.item.*; a playlist is the container of what it names).
const char* media_get_upup_class(const media_info* info) {
    DLNA_REQUIRE(info);
    // The order decides when several flags are set: image, then audio, then video, then playlist.
    if (info->class_flags & MEDIA_CLASS_IMAGE) return "object.item.imageItem";
    if (info->class_flags & MEDIA_CLASS_AUDIO) return "object.item.audioItem";
    if (info->class_flags & MEDIA_CLASS_VIDEO) return "object.item.videoItem";
    if (info->class_flags & MEDIA_CLASS_PLAYLIST) return "object.container.playlistContainer";
    return nullptr;
}

// Works out the length of uncompressed sound from the size of the file, so it suits only formats
// with a constant number of bytes per second.
int media_get_duration(media_info* info) {
    DLNA_REQUIRE(info);
    // A zero rate or channel count comes from a broken header or side file.
    if (info->sample_rate == 0 || info->channels == 0) return MEDIA_ERR_GENERAL;
    uint64_t size = (static_cast<uint64_t>(info->size.hi) << 32) | info->size.lo;
    // 24- and 32-bit sound would otherwise last 1.5 or 2 times too long;
    // 16 bits when the header or side file names no sample size.
    uint64_t bits = info->bits_per_sample != 0 ? info->bits_per_sample : 16;
    // 1764000 bytes of 16-bit stereo at 44100 Hz: 14112000 bits make 882000 samples, divided by
    // 44100 and by 2 channels that is 10 seconds. Fractions of a second are dropped.
    uint64_t seconds = size * 8 / bits / info->sample_rate / info->channels;
    info->duration = static_cast<double>(seconds);
    media_duration_split(info);
    return MEDIA_OK;
}

uint64_t media_bit_rate(uint64_t bytes, double seconds) {
    // Written as a negation so that a NaN duration is caught along with zero and negative ones.
    if (!(seconds > 0)) return 0;
    const double rate = static_cast<double>(bytes) * 8 / seconds;
    // The bound is the largest double below 2^64. Converting a value too large for uint64_t is
    // undefined, so rates from there on give 0, as an unknown duration does.
    return rate < 18446744073709549568.0 ? static_cast<uint64_t>(rate) : 0;
}

void media_duration_split(media_info* info) {
    DLNA_REQUIRE(info);
    // Durations from broken headers may be huge or not a number; converting
    // those to integers is undefined, so they split as 0.
    double d = info->duration;
    // A NaN fails both comparisons. The upper bound also leaves room for the multiplication by
    // 1000 below, whose result stays under 1e18 and fits 64 bits.
    bool in_range = d >= 0 && d < 1e15;
    uint64_t whole = in_range ? static_cast<uint64_t>(d) : 0;
    uint64_t millis = in_range ? static_cast<uint64_t>(d * 1000.0) : 0;
    // 3725.5 seconds split into 1 hour, 2 minutes, 5 seconds and 500 milliseconds.
    uint64_t hours = whole / 3600;
    uint64_t minutes = (whole % 3600) / 60;
    info->dur_hours = static_cast<uint8_t>(hours);
    info->dur_minutes = static_cast<uint8_t>(minutes);
    info->dur_seconds = static_cast<uint8_t>(whole - hours * 3600 - minutes * 60);
    info->dur_millis = static_cast<uint16_t>(millis % 1000);
}

const char* dlna_getMimeString(uint32_t code) {
    if (code == 0 || code >= std::size(MIME_STRINGS)) return "unknown";
    return MIME_STRINGS[code];
}

// Accepts any text that begins with a listed type, so parameters may follow:
// "audio/L16;rate=44100" passes.
int dlna_check_mime_type(const char* text) {
    DLNA_REQUIRE(text);
    std::string_view t(text);
    for (std::string_view mime : ACCEPTED_MIMES)
        if (t.size() >= mime.size() && dlna_equals_nocase(t.substr(0, mime.size()), mime)) return 1;
    return 0;
}

// Takes a copy of the text and points the four fields into it. The old copy is freed first, so
// text must not point into this pinfo, and a failure leaves it empty.
int media_pinfo_set(media_pinfo* pinfo, uint32_t alloc_tag, const char* text) {
    DLNA_REQUIRE(pinfo && text);
    media_pinfo_unset(pinfo, alloc_tag);
    char* copy = xstrdup(alloc_tag, text, __LINE__, __FILE__);
    if (!copy) return 0;
    if (media_pinfo_point(pinfo, copy)) return 1;
    xfree(alloc_tag, copy);
    return 0;
}

// Splits the text in place at its colons; the fields are pointer and length, not terminated
// strings, and live as long as copy does. On success pinfo owns copy; on failure it stays with the
// caller, which is why media_pinfo_set frees it there.
int media_pinfo_point(media_pinfo* pinfo, char* copy) {
    DLNA_REQUIRE(pinfo && copy);
    *pinfo = media_pinfo{};
    strpnt* fields[] = {&pinfo->protocol, &pinfo->network, &pinfo->content_format, &pinfo->additional_info};
    int colons = 0;
    const char* start = copy;
    for (const char* p = copy; *p; ++p) {
        if (*p != ':') continue;
        // Exactly three colons are allowed. A fourth sets the count to 4, which fails the test
        // after the loop, so a colon within the last field refuses the whole text.
        if (colons == 3) {
            colons = 4;
            break;
        }
        fields[colons]->ptr = start;
        fields[colons]->len = static_cast<uint32_t>(p - start);
        start = p + 1;
        ++colons;
    }
    if (colons != 3) {
        *pinfo = media_pinfo{};
        return 0;
    }
    pinfo->additional_info.ptr = start;
    pinfo->additional_info.len = static_cast<uint32_t>(strlen(start));
    pinfo->copy = copy;
    return 1;
}

void media_pinfo_unset(media_pinfo* pinfo, uint32_t alloc_tag) {
    DLNA_REQUIRE(pinfo);
    // The tag must be the one the copy was allocated under. The fields point into that copy, so
    // they are reset together with it.
    xfree(alloc_tag, pinfo->copy);
    *pinfo = media_pinfo{};
}
