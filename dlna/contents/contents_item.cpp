#include "dlna/contents/contents_item.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "dlna/contents/contents_picture.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/contents/contents_text.h"
#include "dlna/contents/contents_xml.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/media/album_art.h"
#include "dlna/media/dlna_pinfo.h"
#include "dlna/media/info_jpeg.h"
#include "dlna/media/jpeg_scale.h"
#include "dlna/media/media_format.h"
#include "dlna/media/subtitle.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// Null in gives null out, so a caller that must notice a failed copy has to compare with the
// source, as set_str does.
char* dup(const char* text) { return text ? xstrdup(MEM_CONTENTS, text, __LINE__, __FILE__) : nullptr; }

// Leaves the pointer null, so a second call on the same field does nothing and a failed copy
// afterwards cannot leave a dangling string.
void free_str(char*& text) {
    if (text) xfree(MEM_CONTENTS, text);
    text = nullptr;
}

// Replaces an owned string; false when the copy failed.
bool set_str(char*& field, const char* text) {
    // The copy is made before the old string goes, so a failure keeps the old value and text may
    // even point into the field itself. Null text clears the field and counts as success.
    char* copy = dup(text);
    if (text && !copy) return false;
    free_str(field);
    field = copy;
    return true;
}

// Replaces a text the object shares through its manager's pool; false when
// memory ran short.
bool set_text(contents* o, char*& field, const char* text) {
    char* held = contents_text_hold(o->manager->texts, text);
    if (text && !held) return false;
    if (field) contents_text_release(o->manager->texts, field);
    field = held;
    return true;
}

// The file a picture variant of ours is made into, named when the variant
// is: a request that reads the tree then changes nothing of it.
bool set_picture_path(contents* v) {
    const char* config = v->manager->config_path ? v->manager->config_path : "";
    std::string path = std::string(config) + "/.dms." + contents_id_of(v).text() + ".jpeg";
    return set_text(v, v->fullpath, path.c_str());
}

// Tests for null, not for emptiness: an empty first string wins over the later ones. The result is
// borrowed from the arguments, and null comes back when they are all null.
const char* first_of(const char* a, const char* b, const char* c = nullptr) {
    if (a) return a;
    if (b) return b;
    return c;
}

// The character after the prefix must end the path or be a slash: with an upload directory /a/up,
// /a/up/x.jpg matches and /a/upper/x.jpg does not. This relies on upload_dir having no trailing
// slash.
bool under_upload(const contents_manager* m, const char* path) {
    if (!path || !m->upload_dir) return false;
    size_t n = strlen(m->upload_dir);
    return strncmp(path, m->upload_dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Splits and joins 64-bit sizes held as two 32-bit halves: 5368709120 is hi 1 and lo 1073741824.
uint64_t u64(const dlna_uint64& v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
dlna_uint64 to_u64(uint64_t v) {
    return dlna_uint64{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

}  // namespace

// Televisions offer seeking only on DLNA content whose protocolInfo names
// its flags; items that name a profile or operations get them unless they
// already carry their own.
std::string contents_pinfo_with_flags(const char* text, uint32_t kind) {
    // extra ends just past the third colon, at the start of the fourth field: 22 for
    // "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN". With fewer than three colons it reaches the end
    // of the text, which is then returned unchanged.
    std::string s = text;
    size_t extra = 0;
    for (int colons = 0; extra < s.size() && colons < 3; ++extra)
        if (s[extra] == ':') ++colons;
    // A name counts only at the start of the fourth field or right after a semicolon, so the tail
    // of a longer parameter name is no match.
    auto has = [&](const char* name) {
        for (size_t at = s.find(name, extra); at != std::string::npos; at = s.find(name, at + 1))
            if (at == extra || s[at - 1] == ';') return true;
        return false;
    };
    // A fourth field of "*" names neither profile nor operations and stays as it is. Text that
    // already has flags is also left alone, which lets a variant pass its item's flagged text
    // through here again without doubling them.
    if (extra >= s.size() || has("DLNA.ORG_FLAGS=") || !(has("DLNA.ORG_PN=") || has("DLNA.ORG_OP=")))
        return s;
    uint32_t flags = DLNA_FLAG_DLNA_V15 | DLNA_FLAG_BACKGROUND;
    if (kind & (CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO))
        flags |= DLNA_FLAG_STREAMING;
    else if (kind & CONTENTS_KIND_IMAGE)
        flags |= DLNA_FLAG_INTERACTIVE;
    char field[64];
    // Eight hex digits and 24 zeros make the 32 digits of the value. The whole field is 48
    // characters, so it fits the buffer with its terminator.
    snprintf(field, sizeof field, ";DLNA.ORG_FLAGS=%08X%024d", flags, 0);
    return s + field;
}

namespace {

bool set_pinfo(contents* item, const char* text) {
    if (!text) return true;
    free_str(item->mime);
    std::string flagged = contents_pinfo_with_flags(text, item->kind);
    char* old = item->pinfo.copy;
    char* held = contents_text_hold(item->manager->texts, flagged.c_str());
    bool ok = held && media_pinfo_point(&item->pinfo, held) == 1;
    if (!ok) {
        item->pinfo = media_pinfo{};
        contents_text_release(item->manager->texts, held);
    }
    contents_text_release(item->manager->texts, old);
    return ok;
}

bool set_duration(contents* item, media_info* info) {
    set_text(item, item->duration_text, nullptr);
    item->duration_sec = 0;
    if (info->duration <= 0) return true;
    media_duration_split(info);
    item->duration_sec = static_cast<uint32_t>(std::floor(info->duration));
    char text[32];
    snprintf(text, sizeof text, "%01u:%02u:%02u.%03u", static_cast<unsigned>(info->dur_hours),
             static_cast<unsigned>(info->dur_minutes), static_cast<unsigned>(info->dur_seconds),
             static_cast<unsigned>(info->dur_millis % 1000));
    return set_text(item, item->duration_text, text);
}

bool set_track(contents* item, const media_info* info) {
    set_text(item, item->track_text, nullptr);
    if (!info->track) return true;
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(info->track));
    return set_text(item, item->track_text, text);
}

// Gives 0 when there is no path or the status cannot be read, so a caller cannot tell that from a
// file stamped 0.
int32_t file_time(const char* path) {
    dlna_file_stat st{};
    return path && dlnaFileSystemStatPeer(path, &st) == 0 ? static_cast<int32_t>(st.mtime) : 0;
}

// The common record of a new item; false when memory ran short.
bool item_init(contents_manager* m, contents* item, media_info* info, const char* upnp_class, uint32_t kind) {
    item->kind = kind;
    item->ctype = info->ctype;
    item->match = contents_match;
    bool upload = under_upload(m, info->path);
    return set_text(item, item->upnp_class, upnp_class) && set_text(item, item->fullpath, info->path) &&
           set_text(item, item->restricted, upload ? "0" : "1") &&
           (!upload || set_text(item, item->dlna_managed, "00000004")) &&
           set_text(item, item->title, media_get_title(info));
}

uint32_t field_time(const contents* o, int32_t field) { return field == CONTENTS_FIELD_DATE ? o->date : 0; }
const char* field_str_none(const contents*, int32_t) { return nullptr; }
const char* field_str_artist(const contents* o, int32_t field) {
    return field == CONTENTS_FIELD_ARTIST ? o->artist : nullptr;
}

using update_fn = int32_t (*)(contents_manager*, contents*, contents*, media_info*);

// status: the file's, as the caller has just taken it; null to ask the file
// system.
contents* item_alloc(contents_manager* m, contents* container, media_info* info, const dlna_file_stat* status,
                     const char* upnp_class, uint32_t kind, update_fn update) {
    DLNA_REQUIRE(m && info && info->path && info->ctype > CTYPE_REFERENCE);
    contents* item = contents_object_alloc(m, 0);
    if (!item) return nullptr;
    int32_t n = contents_id_assign(m, info->path);
    item->id_number = n;
    bool ok = n >= 0 && item_init(m, item, info, upnp_class, kind);
    ok = ok && contents_id_set(m, n, item);
    if (ok && !update(m, item, container, info)) ok = false;
    if (!ok) {
        contents_free(item);
        return nullptr;
    }
    item->file_time = status ? status->mtime : static_cast<uint32_t>(file_time(info->path));
    return item;
}

// Adds the item to its folder and, unless the record keeps it out, to the
// category containers of its class.
bool file_item(contents_manager* m, contents* item, contents* container, const media_info* info,
               bool* categories) {
    // The loop below ends only because contents_free takes a reference off the refs_head list. It
    // also runs for records kept out of the categories, so an item that gains that flag on a
    // re-read leaves the categories it was in.
    contents_item_add(m, container, item);
    // Filed again after a re-read: the old references go, so the categories
    // follow the new metadata and no reference is doubled.
    while (item->refs_head) contents_free(item->refs_head);
    *categories = !(info->class_flags & MEDIA_CLASS_NO_CATEGORY);
    return true;
}

void add_ref(contents_manager* m, contents* category, const char* title, contents* item) {
    // A null category is skipped, so a manager without that container is no error. Without a title
    // the reference goes straight into the category, otherwise into the container of that title
    // below it. A failure here is not reported, and the item stays in its folder.
    if (!category) return;
    contents* c = title ? contents_container_add(m, category, title, nullptr) : category;
    if (c) contents_reference_add(m, c, item);
}

// A folder as the video folders show it: its path from the published folder
// down ("Films/Show/Season 1"), so that two folders of one name in
// different places stay apart.
std::string folder_title(const contents_manager* m, const contents* folder) {
    std::string title;
    for (const contents* c = folder; c && c != m->user_files; c = c->parent) {
        std::string name = c->title ? c->title : "";
        title = title.empty() ? name : name + "/" + title;
    }
    return title;
}

}  // namespace

const char* contents_suffix_get(uint32_t ctype) {
    const media_format* f = media_format_of(ctype);
    DLNA_REQUIRE(f && "content type without a URL suffix");
    // Every row's name is a literal, so its text ends with a NUL.
    return f->name.data();
}

namespace {

contents* image_alloc(contents_manager* m, contents* container, media_info* info,
                      const dlna_file_stat* status) {
    contents* item = item_alloc(m, container, info, status, "object.item.imageItem", CONTENTS_KIND_IMAGE,
                                contents_image_update);
    if (item) item->get_field_str = field_str_none, item->get_field_time = field_time;
    return item;
}

contents* audio_alloc(contents_manager* m, contents* container, media_info* info,
                      const dlna_file_stat* status) {
    contents* item = item_alloc(m, container, info, status, "object.item.audioItem", CONTENTS_KIND_AUDIO,
                                contents_audio_update);
    if (item)
        item->seek = contents_audio_seek, item->get_field_str = field_str_artist,
        item->get_field_time = field_time;
    return item;
}

contents* video_alloc(contents_manager* m, contents* container, media_info* info,
                      const dlna_file_stat* status) {
    contents* item = item_alloc(m, container, info, status, "object.item.videoItem", CONTENTS_KIND_VIDEO,
                                contents_video_update);
    if (item) {
        item->seek = contents_video_seek, item->get_field_str = field_str_artist,
        item->get_field_time = field_time;
        item->needs_scr_fix = info->needs_scr_fix;
        if (info->class_flags & MEDIA_CLASS_LIVE) item->kind |= CONTENTS_KIND_LIVE;
    }
    return item;
}

}  // namespace

contents* contents_alloc(contents_manager* m, contents* container, media_info* info) {
    return contents_alloc_stated(m, container, info, nullptr);
}

contents* contents_alloc_stated(contents_manager* m, contents* container, media_info* info,
                                const dlna_file_stat* status) {
    DLNA_REQUIRE(m && info);
    if (info->class_flags & MEDIA_CLASS_IMAGE) return image_alloc(m, container, info, status);
    if (info->class_flags & MEDIA_CLASS_AUDIO) return audio_alloc(m, container, info, status);
    if (info->class_flags & MEDIA_CLASS_VIDEO) return video_alloc(m, container, info, status);
    if (info->class_flags & MEDIA_CLASS_PLAYLIST) return contents_playlist_alloc(m, container, info);
    return nullptr;
}

contents* contents_image_alloc(contents_manager* m, contents* container, media_info* info) {
    return image_alloc(m, container, info, nullptr);
}

contents* contents_audio_alloc(contents_manager* m, contents* container, media_info* info) {
    return audio_alloc(m, container, info, nullptr);
}

contents* contents_video_alloc(contents_manager* m, contents* container, media_info* info) {
    return video_alloc(m, container, info, nullptr);
}

// A playlist file is shown in its folder as the container of what it names
// (filled by the rescan, contents_scan.cpp), titled with its file name: the
// file's own text names this machine's paths, which no player can open.
contents* contents_playlist_alloc(contents_manager* m, contents* container, media_info* info) {
    DLNA_REQUIRE(m && info && info->path);
    contents* list =
        contents_container_alloc(m, nullptr, media_get_title(info), CONTENTS_PLAYLIST_CLASS, info->path);
    if (!list) return nullptr;
    list->kind |= CONTENTS_KIND_PLAYLIST;
    int32_t n = contents_id_get(m);
    list->id_number = n;
    if (n < 0 || !contents_id_set(m, n, list) || (container && !contents_child_add(container, list))) {
        contents_free(list);
        return nullptr;
    }
    return list;
}

int32_t contents_image_update(contents_manager* m, contents* item, contents* container, media_info* info) {
    DLNA_REQUIRE(m && item && info);
    bool ok = set_text(item, item->creator, first_of(info->composer, info->artist, "Unknown")) &&
              set_text(item, item->album, first_of(info->album, info->folder, "Unknown")) &&
              set_pinfo(item, media_get_pinfo(info));
    if (!ok) return 0;
    item->size = info->size;
    item->date = info->date;
    item->width = info->image_width;
    item->height = info->image_height;
    if (item->ctype == CTYPE_JPEG) contents_image_jpeg_ref_alloc(item, info);
    bool categories = false;
    if (container && file_item(m, item, container, info, &categories) && categories &&
        !(info->name && album_art_is_cover_name(info->name))) {
        // A folder's or an album's cover is no photo of the library: it
        // stays in its folder, not in the photo views.
        add_ref(m, m->photo_all, nullptr, item);
        add_ref(m, m->photo_album, item->album, item);
        // By the day it was taken (else changed): a year, then its months.
        char date[20];
        contents_xml_date_text(item->date, date);
        std::string year(date, 4), month(date, 7);
        if (contents* y =
                m->photo_date ? contents_container_add(m, m->photo_date, year.c_str(), nullptr) : nullptr)
            add_ref(m, y, month.c_str(), item);
    }
    return 1;
}

namespace {

// The album shows "_album_art.jpg" beside the track when there is one, else
// the cover of this track, else the one it showed before while that track is
// still there.
void album_art_update(contents_manager* m, contents* album, contents* item) {
    // A copy, because contents_audio_update_album_art frees the album's string before it looks for
    // the picture.
    std::string before = album->album_art ? album->album_art : "";
    contents_audio_update_album_art(album, item->fullpath);
    if (album->album_art) return;
    // What is stored is the path of the track, not of a picture; the cover itself is described by
    // the track's art variant. contents_side_update must therefore have run for this item already.
    if (contents_art_of(item))
        set_str(album->album_art, item->fullpath);
    else if (!before.empty() && contents_lookup_by_fullpath(m, before.c_str()))
        set_str(album->album_art, before.c_str());
}

bool same_text(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// What an album shows of its tracks, so that players show more than
// "Unknown": the album artist a track's tag names, else the artist its
// tracks share, else "Various Artists"; the genre they share, else none.
// first: the track is the album's first.
bool album_summary_add(contents* album, const contents* track, bool first) {
    if (!album->album_artist && track->album_artist && track->album_artist[0] &&
        !set_text(album, album->album_artist, track->album_artist))
        return false;
    const char* artist = album->album_artist;
    if (!artist)
        artist = first || same_text(album->artist, track->artist) ? track->artist : "Various Artists";
    if (!same_text(album->artist, artist) && !set_text(album, album->artist, artist)) return false;
    if (!same_text(album->creator, artist) && !set_text(album, album->creator, artist)) return false;
    const char* genre = first || same_text(album->genre, track->genre) ? track->genre : nullptr;
    return same_text(album->genre, genre) || set_text(album, album->genre, genre);
}

}  // namespace

int32_t contents_audio_update(contents_manager* m, contents* item, contents* container, media_info* info) {
    DLNA_REQUIRE(m && item && info);
    const char* artist = first_of(info->artist, info->composer, "Unknown");
    bool ok = set_text(item, item->artist, artist) &&
              set_text(item, item->album_artist, info->album_artist) &&
              set_text(item, item->creator, first_of(info->composer, artist)) &&
              set_text(item, item->album, first_of(info->album, info->folder, "Unknown")) &&
              set_text(item, item->genre, first_of(info->genre, "Other")) && set_track(item, info) &&
              set_duration(item, info) && set_pinfo(item, info->pinfo);
    // Set here rather than when an answer writes it: answers change nothing.
    if (ok && item->ctype != CTYPE_MP3 && !item->duration_text)
        ok = set_text(item, item->duration_text, CONTENTS_DEFAULT_AUDIO_DURATION);
    if (!ok) return 0;
    if (info->ctype == CTYPE_WMA)
        item->bitrate = info->audio_extd_props.data_bitrate;
    else
        item->bitrate = static_cast<uint32_t>(info->audio_bitrate ? info->audio_bitrate : info->bitrate);
    item->size = info->size;
    item->date = info->date;
    item->sample_rate = info->sample_rate;
    item->channels = static_cast<uint8_t>(info->channels);
    if (!contents_side_update(item, info)) return 0;
    bool categories = false;
    if (container && file_item(m, item, container, info, &categories) && categories) {
        add_ref(m, m->music_all, nullptr, item);
        if (m->music_album && item->album) {
            if (contents* album = contents_container_add(m, m->music_album, item->album, nullptr)) {
                set_text(album, album->upnp_class, "object.container.album.musicAlbum");
                album->kind |= CONTENTS_KIND_ALBUM;
                album_art_update(m, album, item);
                // A track read again has lost its reference already (file_item).
                bool first = contents_child_count(album) == 0;
                if (contents_reference_add(m, album, item)) album_summary_add(album, item, first);
            }
        }
        add_ref(m, m->music_artist, item->artist, item);
        add_ref(m, m->music_genre, item->genre, item);
    }
    return 1;
}

int32_t contents_video_update(contents_manager* m, contents* item, contents* container, media_info* info) {
    DLNA_REQUIRE(m && item && info);
    bool ok = set_text(item, item->creator, first_of(info->composer, info->artist, "Unknown")) &&
              set_text(item, item->album, first_of(info->album, info->folder, "Unknown")) &&
              set_text(item, item->artist, first_of(info->artist, info->composer, "Unknown")) &&
              set_text(item, item->genre, first_of(info->genre, "Other")) && set_track(item, info) &&
              set_duration(item, info) && set_pinfo(item, info->pinfo);
    if (!ok) return 0;
    item->bitrate = static_cast<uint32_t>(info->video_bitrate ? info->video_bitrate : info->bitrate);
    item->size = info->size;
    item->date = info->date;
    item->width = static_cast<uint16_t>(info->video_width);
    item->height = static_cast<uint16_t>(info->video_height);
    item->channels = static_cast<uint8_t>(info->channels);
    if (!contents_side_update(item, info)) return 0;
    bool categories = false;
    if (container && file_item(m, item, container, info, &categories) && categories) {
        add_ref(m, m->video_all, nullptr, item);
        add_ref(m, m->video_folders, folder_title(m, container).c_str(), item);
    } else if (!container && (info->class_flags & MEDIA_CLASS_LIVE)) {
        add_ref(m, m->video_live, nullptr, item);
    }
    return 1;
}

namespace {

contents_url_host url_host_of(const contents_manager* m, int32_t if_index) {
    contents_url_host host{if_index, 0, 0, {}};
    upnp_if* itf =
        m->owner && if_index >= 0 ? upnp_if_lookup(m->owner, static_cast<uint32_t>(if_index)) : nullptr;
    upnp_if_address* address = itf ? itf->primary_address(itf) : nullptr;
    if (!address) return host;
    host.known = 1;
    host.http = !itf->is_loopback(itf);
    std::memcpy(host.address, address->address.bytes, sizeof host.address);
    return host;
}

}  // namespace

bool contents_url_hosts_take(const contents_manager* m, int32_t if_index, contents_url_hosts* hosts) {
    DLNA_REQUIRE(m && hosts);
    hosts->own = url_host_of(m, if_index);
    hosts->running = 0;
    if (!m->owner) return true;
    for (upnp_if* itf = m->owner->interfaces.head; itf; itf = itf->next) {
        if (!itf->is_upnp_running(itf)) continue;
        if (hosts->running == CONTENTS_URL_HOSTS_MAX) return false;
        hosts->every_running[hosts->running++] = url_host_of(m, static_cast<int32_t>(itf->index));
    }
    return true;
}

void contents_uri_write(const contents_manager* m, const contents* object, int32_t if_index, uint32_t flags,
                        std::string* out) {
    DLNA_REQUIRE(m && object && out);
    contents_uri_write_to(m, object, url_host_of(m, if_index), flags, out);
}

void contents_uri_write_to(const contents_manager* m, const contents* object, const contents_url_host& host,
                           uint32_t flags, std::string* out) {
    DLNA_REQUIRE(m && object && out);
    const char* suffix = object->variant_no == CONTENTS_VARIANT_SUBTITLE
                             ? subtitle_suffix(object->variant_kind)
                             : contents_suffix_get(object->ctype);
    if (!(flags & CONTENTS_URI_FORCE_HTTP) && !host.http) {
        // A picture of ours has no file before it is first asked for.
        bool unmade = contents_is_picture(object) && contents_picture_state(object) == CONTENTS_PICTURE_NONE;
        out->assign("file://");
        out->append(object->fullpath && !unmade ? object->fullpath : "tmpfile");
        return;
    }
    DLNA_REQUIRE(host.known);
    // "http://%u.%u.%u.%u:%d/%s.%s" written by hand: it is made for every
    // res element of every answer.
    contents_id_text id_text = contents_id_of(object);
    const char* id = id_text.text()[0] ? id_text.text() : "(null)";
    size_t id_len = strlen(id), suffix_len = strlen(suffix);
    // "http://" 4 x "255." ":" "65535" "/" id "." suffix
    constexpr size_t FIXED = 7 + 16 + 6 + 1 + 1;
    out->resize(FIXED + id_len + suffix_len);
    char* text = out->data();
    char* p = text;
    auto put_number = [&](uint32_t v) {
        char digits[10];
        int n = 0;
        do digits[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        while (n) *p++ = digits[--n];
    };
    std::memcpy(p, "http://", 7);
    p += 7;
    const uint8_t* b = host.address;
    for (int i = 0; i < 4; ++i) {
        put_number(b[i]);
        *p++ = i < 3 ? '.' : ':';
    }
    put_number(m->port);
    *p++ = '/';
    std::memcpy(p, id, id_len);
    p += id_len;
    *p++ = '.';
    std::memcpy(p, suffix, suffix_len);
    p += suffix_len;
    out->resize(static_cast<size_t>(p - text));
}

uint32_t contents_uri_address(const contents_manager* m, int32_t if_index) {
    DLNA_REQUIRE(m);
    upnp_if* itf =
        m->owner && if_index >= 0 ? upnp_if_lookup(m->owner, static_cast<uint32_t>(if_index)) : nullptr;
    upnp_if_address* address = itf && !itf->is_loopback(itf) ? itf->primary_address(itf) : nullptr;
    uint32_t bytes = 0;
    if (address) std::memcpy(&bytes, address->address.bytes, sizeof bytes);
    return bytes;
}

uint32_t contents_url_host_address(const contents_url_host& host) {
    uint32_t bytes = 0;
    if (host.http) std::memcpy(&bytes, host.address, sizeof bytes);
    return bytes;
}

const char* contents_set_uri(contents_manager* m, contents* object, int32_t if_index, uint32_t flags) {
    DLNA_REQUIRE(m && object);
    // Composed, never kept: an answer writes the URL of the interface it
    // goes out on, and the tree holds no text per item for it.
    thread_local std::string text;
    contents_uri_write(m, object, if_index, flags, &text);
    return text.c_str();
}

char* contents_get_mime_type(const contents* object) {
    DLNA_REQUIRE(object);
    if (!contents_pinfo_text(object) || object->pinfo.content_format.len == 0) return nullptr;
    const strpnt& f = object->pinfo.content_format;
    auto* copy = static_cast<char*>(xmalloc(MEM_CONTENTS, f.len + 1, __LINE__, __FILE__));
    if (!copy) return nullptr;
    memcpy(copy, f.ptr, f.len);
    copy[f.len] = '\0';
    return copy;
}

const char* contents_mime_text(contents* object) {
    DLNA_REQUIRE(object);
    // The object owns the text; set_pinfo frees it when protocolInfo changes. A null result is not
    // remembered, so the next call tries again.
    if (!object->mime) {
        object->mime = contents_get_mime_type(object);
    }
    return object->mime;
}

namespace {

bool time_seek_allowed(const contents* item) {
    const char* text = item->pinfo.copy;
    return text && pinfo_is_support_time_seek(text, static_cast<int>(strlen(text)));
}

// What both seeks start with: a start inside the item, an end cut to its
// duration, and the totals of the answer.
int32_t seek_begin(const contents* item, contents_seek_request* r) {
    // With a duration of 200, a start of 201 is refused, 200 is accepted, and an end of 500
    // becomes 200. An end of 0 is left as it is for the callers to read as open.
    uint32_t duration = item->duration_sec;
    if (r->start.sec < 0 || static_cast<uint32_t>(r->start.sec) > duration) return CONTENTS_SEEK_BEYOND;
    if (r->end.sec > 0 && static_cast<uint32_t>(r->end.sec) > duration)
        r->end.sec = static_cast<int32_t>(duration);
    r->total = http_npt{static_cast<int32_t>(duration), 0};
    r->total_bytes = item->size;
    return CONTENTS_SEEK_OK;
}

}  // namespace

int32_t contents_audio_seek(contents* item, contents_seek_request* r) {
    DLNA_REQUIRE(item && r);
    if (!time_seek_allowed(item)) return CONTENTS_SEEK_UNSUPPORTED;
    // Without a duration there is no byte rate to map times with.
    if (item->duration_sec == 0) return CONTENTS_SEEK_UNSUPPORTED;
    // This may cut r->end to the duration, which the comparison with duration further down relies
    // on.
    if (int32_t rc = seek_begin(item, r); rc != CONTENTS_SEEK_OK) return rc;
    uint32_t duration = item->duration_sec;
    uint64_t size = u64(item->size);
    // Maps time to bytes by the average rate, rounded down: 4000000 bytes over 200 seconds give
    // 20000 bytes a second.
    uint64_t rate = size / duration;
    uint64_t start = 0;
    if (r->start.sec > 0) {
        // The start is rounded down to an even second and the end below is rounded up, so the
        // range covers what was asked. At 20000 bytes a second, 61 to 91 seconds becomes 60 to 92,
        // bytes 1200000 to 1840000.
        uint64_t sec = static_cast<uint64_t>(r->start.sec) & ~uint64_t{1};
        start = sec * rate;
        if (start > size) start = size;
    }
    r->start_byte = to_u64(start);
    uint64_t last = size ? size - 1 : 0;
    bool has_end = r->end.sec != 0 || r->end.frac != 0;
    // An end at the full duration takes the last byte instead of a product, because the rounded
    // rate would lose the tail: 4000150 bytes over 200 seconds give 20000 a second, and 200 times
    // that is 150 bytes short.
    if (has_end && static_cast<uint32_t>(r->end.sec) != duration) {
        uint64_t sec = static_cast<uint64_t>(r->end.sec);
        if (sec & 1) ++sec;
        uint64_t end = sec * rate;
        // Rounding up can pass the end of the file: second 199 of 200 becomes 200, which at 20000
        // is 4000000, the size itself, so the last byte 3999999 is used.
        r->end_byte = to_u64(end >= size ? last : end);
    } else {
        r->end = r->total;
        r->end_byte = to_u64(last);
    }
    return CONTENTS_SEEK_OK;
}

int32_t contents_video_seek(contents* item, contents_seek_request* r) {
    DLNA_REQUIRE(item && r);
    if (!time_seek_allowed(item)) return CONTENTS_SEEK_UNSUPPORTED;
    // Unlike audio, a duration of 0 is allowed because the rate is a constant. The one start then
    // accepted is second 0, and any end becomes the last byte.
    if (int32_t rc = seek_begin(item, r); rc != CONTENTS_SEEK_OK) return rc;
    uint32_t duration = item->duration_sec;
    uint64_t size = u64(item->size);
    // Works from whole seconds at a fixed rate, not the item's own; a fraction in the start does
    // not move the position.
    r->start_byte = to_u64(static_cast<uint64_t>(r->start.sec) * CONTENTS_VIDEO_SEEK_RATE);
    // The end is a byte position inside the file: the answer's range and
    // length are built from it, and the size itself lies one byte beyond.
    uint64_t last = size ? size - 1 : 0;
    uint64_t end;
    // An open end is reported as the full duration, so the answer names a real end time.
    if (r->end.sec <= 0) {
        r->end.sec = static_cast<int32_t>(duration);
        end = last;
    } else {
        end = static_cast<uint64_t>(r->end.sec) * CONTENTS_VIDEO_SEEK_RATE;
    }
    r->end_byte = to_u64(end > last ? last : end);
    return CONTENTS_SEEK_OK;
}

void contents_jpeg_scale_calc(uint32_t width, uint32_t height, contents* out, uint32_t box_width,
                              uint32_t box_height) {
    DLNA_REQUIRE(out && width && height);
    uint32_t fw = static_cast<uint32_t>(static_cast<uint64_t>(box_width) * 1000 / width);
    uint32_t fh = static_cast<uint32_t>(static_cast<uint64_t>(box_height) * 1000 / height);
    out->scale = fw < fh ? fw : fh;
    // The side that meets the box takes the box's length; the other is
    // rounded, and a sliver of a picture keeps a row or a column.
    auto other = [](uint64_t side, uint64_t box, uint64_t across) {
        return std::max<uint32_t>(1, static_cast<uint32_t>((side * box + across / 2) / across));
    };
    if (static_cast<uint64_t>(width) * box_height >= static_cast<uint64_t>(height) * box_width) {
        out->width = box_width;
        out->height = other(height, box_width, width);
    } else {
        out->height = box_height;
        out->width = other(width, box_height, height);
    }
}

namespace {

// A picture made from another is converted (DLNA.ORG_CI=1) and takes no
// byte range (it is refused with 406), so it offers none.
std::string reduced_pinfo(const media_pinfo_entry& entry) {
    return std::string("http-get:*:") + entry.mime + ":DLNA.ORG_PN=" + entry.profile + ";DLNA.ORG_CI=1";
}

// The reduced copies of a JPEG photo, by variant number: the box each one
// fits into. A copy is offered only where the photo does not fit its box,
// so that none is larger than the photo or the same.
struct jpeg_box {
    uint32_t number;
    uint32_t width;
    uint32_t height;
};
constexpr jpeg_box JPEG_BOXES[] = {{1, 640, 480}, {2, 1024, 768}, {3, JPEG_TN_BOX, JPEG_TN_BOX}};

}  // namespace

contents* contents_image_ref_alloc(contents* item, media_info* info, uint8_t kind, uint32_t number) {
    DLNA_REQUIRE(item && info && kind < std::size(JPEG_BOXES));
    contents_manager* m = item->manager;
    contents* v = contents_object_alloc(m, 0);
    if (!v) return nullptr;
    v->kind = item->kind;
    v->ctype = item->ctype;
    v->variant_no = number;
    v->variant_kind = kind;
    const jpeg_box& box = JPEG_BOXES[kind];
    contents_jpeg_scale_calc(info->image_width, info->image_height, v, box.width, box.height);
    v->id_number = item->id_number;
    if (!set_text(v, v->title, item->title) || !set_text(v, v->upnp_class, item->upnp_class) ||
        !set_text(v, v->restricted, item->restricted) ||
        !set_pinfo(v, reduced_pinfo(jpeg_pinfo_entry(v->width, v->height)).c_str()) || !set_picture_path(v)) {
        contents_free(v);
        return nullptr;
    }
    return v;
}

int32_t contents_image_jpeg_ref_alloc(contents* item, media_info* info) {
    DLNA_REQUIRE(item && info);
    contents_variants_free(item);
    if (!info->image_width || !info->image_height) return 0;
    contents** tail = &item->variants;
    for (uint8_t kind = 0; kind < std::size(JPEG_BOXES); ++kind) {
        const jpeg_box& box = JPEG_BOXES[kind];
        if (info->image_width <= box.width && info->image_height <= box.height) continue;
        contents* v = contents_image_ref_alloc(item, info, kind, box.number);
        if (!v) return 0;
        *tail = v;
        tail = &v->next_variant;
    }
    return 1;
}

int32_t contents_image_ref_create(contents_manager* m, contents* item, contents* variant) {
    DLNA_REQUIRE(m && item && variant);
    // Queued ahead of the others at the first request for it; a request for
    // its file waits until it is made (contents_picture_wait). Without a loop
    // (and so without the picture thread) it is made here. A picture that
    // does not decode leaves no file, and the variant is answered 404.
    if (m->loop)
        contents_picture_ask(m, item, variant);
    else
        contents_picture_ready(m, item, variant);
    return contents_picture_state(variant) != CONTENTS_PICTURE_NONE ? 1 : 0;
}

namespace {

// An object beside item with the item's strings and the given protocolInfo.
contents* side_alloc(contents* item, uint32_t number, uint32_t kind, uint32_t ctype, const char* upnp_class,
                     const char* pinfo) {
    contents* v = contents_object_alloc(item->manager, 0);
    if (!v) return nullptr;
    v->kind = kind;
    v->ctype = ctype;
    v->variant_no = number;
    v->id_number = item->id_number;
    if (!set_text(v, v->title, item->title) || !set_text(v, v->upnp_class, upnp_class) ||
        !set_text(v, v->restricted, item->restricted) || !set_pinfo(v, pinfo)) {
        contents_free(v);
        return nullptr;
    }
    return v;
}

constexpr media_pinfo_entry ART_ENTRY = {"image/jpeg", "JPEG_TN"};

}  // namespace

int32_t contents_side_update(contents* item, const media_info* info) {
    DLNA_REQUIRE(item && info);
    if (item->kind & CONTENTS_KIND_IMAGE) return 1;
    contents_variants_free(item);
    contents* side = nullptr;
    if ((item->kind & CONTENTS_KIND_AUDIO) && info->art_path && info->art_length) {
        side = side_alloc(item, CONTENTS_VARIANT_ART, CONTENTS_KIND_IMAGE, CTYPE_JPEG,
                          "object.item.imageItem.photo", reduced_pinfo(ART_ENTRY).c_str());
        if (side && (!set_text(side, side->art_source, info->art_path) || !set_picture_path(side))) {
            contents_free(side);
            side = nullptr;
        }
        if (side) {
            side->art_offset = info->art_offset;
            side->art_length = info->art_length;
        }
    } else if ((item->kind & CONTENTS_KIND_VIDEO) && info->subtitle_path &&
               subtitle_mime(info->subtitle_kind)) {
        std::string pinfo = std::string("http-get:*:") + subtitle_mime(info->subtitle_kind) + ":*";
        side = side_alloc(item, CONTENTS_VARIANT_SUBTITLE, 0, 0, "object.item", pinfo.c_str());
        if (side && !set_text(side, side->fullpath, info->subtitle_path)) {
            contents_free(side);
            side = nullptr;
        }
        if (side) side->variant_kind = static_cast<uint8_t>(info->subtitle_kind);
    } else {
        return 1;
    }
    if (!side) return 0;
    item->variants = side;
    return 1;
}

contents* contents_variant_get(const contents* item, uint32_t number) {
    DLNA_REQUIRE(item);
    if (item->kind & CONTENTS_KIND_REFERENCE) return nullptr;
    for (contents* v = item->variants; v; v = v->next_variant)
        if (v->variant_no == number) return v;
    return nullptr;
}

contents* contents_art_of(const contents* object) {
    DLNA_REQUIRE(object);
    if (object->kind & CONTENTS_KIND_CONTAINER) return nullptr;
    if (!(object->kind & CONTENTS_KIND_IMAGE)) return contents_variant_get(object, CONTENTS_VARIANT_ART);
    // The fit-160 variant of a photo is its JPEG_TN; a JPEG photo within
    // 160 x 160 is one itself.
    if (contents* tn = contents_variant_get(object, 3)) return tn;
    bool small = object->ctype == CTYPE_JPEG && object->width && object->height &&
                 object->width <= JPEG_TN_BOX && object->height <= JPEG_TN_BOX;
    return small ? const_cast<contents*>(object) : nullptr;
}

void contents_audio_update_album_art(contents* album, const char* audio_path) {
    DLNA_REQUIRE(album && audio_path);
    free_str(album->album_art);
    const char* slash = strrchr(audio_path, '/');
    size_t dir = slash ? static_cast<size_t>(slash - audio_path + 1) : 0;
    sbuf path;
    sbuf_init(&path);
    if (sbuf_add(&path, audio_path, static_cast<uint32_t>(dir)) != 0 ||
        sbuf_add_str(&path, "_album_art.jpg") != 0) {
        sbuf_free_buffer(&path);
        return;
    }
    contents_art_hint* hint = album->manager->art_hint;
    if (hint && hint->path != path.buf) hint = nullptr;
    int32_t found = hint ? hint->found : -1;
    if (found < 0) {
        dlna_file_stat st{};
        found = dlnaFileSystemStatPeer(path.buf, &st) == 0 ? 1 : 0;
        if (hint) hint->found = found;
    }
    if (found) album->album_art = dup(path.buf);
    sbuf_free_buffer(&path);
}

contents* contents_live_add(contents_manager* m) {
    DLNA_REQUIRE(m);
    // The service adds it at every start; a restarted service keeps one.
    if (contents* live = contents_lookup_by_fullpath(m, CONTENTS_LIVE_PATH)) return live;
    media_info info{};
    info.class_flags = MEDIA_CLASS_VIDEO | MEDIA_CLASS_LIVE;
    info.ctype = CTYPE_TS;
    info.alloc_tag = MEM_MEDIA_INFO;
    contents* item = nullptr;
    if (media_info_set_str(&info, &info.pinfo,
                           "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5") ==
            MEDIA_OK &&
        media_info_set_str(&info, &info.name, "screen.ts") == MEDIA_OK &&
        media_info_set_str(&info, &info.path, CONTENTS_LIVE_PATH) == MEDIA_OK &&
        media_info_set_str(&info, &info.title, "screen") == MEDIA_OK &&
        media_info_set_str(&info, &info.author, "TV") == MEDIA_OK &&
        media_info_set_str(&info, &info.artist, "TV Channel") == MEDIA_OK) {
        info.video_width = 1280;
        info.video_height = 720;
        info.bitrate = 4194304;
        item = contents_video_alloc(m, nullptr, &info);
    }
    media_info_free(&info);
    return item;
}
