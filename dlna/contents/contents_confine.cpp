/*
 * Decides by resolved path whether a link may be followed, for the folder scan, for subtitles and
 * covers, and for HTTP requests. A refresh resolves the serving folders and hangs the result on
 * the manager; the checks compare a path's own resolved form with that list. Admission is the
 * shared step: following adds a loop test to it, companions ask for it only when they are links,
 * and the HTTP look-up repeats it per request. A refresh frees the former roots, so no reference
 * to them may be held across one.
 */
#include "dlna/contents/contents_confine.h"

#include <cstring>
#include <new>

#include "dlna/contents/contents.h"
#include "dlna/media/info_media.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// real lies in dir or is dir (both resolved).
bool inside(std::string_view real, std::string_view dir) {
    // A matching prefix is not enough: "/srv/media2" starts with "/srv/media", but the character
    // after the prefix is '2', not '/', so it lies outside. The root "/" already ends in its slash
    // and needs its own case.
    if (real.substr(0, dir.size()) != dir) return false;
    return real.size() == dir.size() || dir == "/" || real[dir.size()] == '/';
}

bool resolve(const char* path, std::string* real) {
    char buffer[4096];
    if (dlnaFileRealPathPeer(path, buffer, sizeof buffer) != 0) return false;
    real->assign(buffer);
    return true;
}

bool is_link(const char* path) {
    dlna_file_stat st{};
    return dlnaFileSystemQueryNamePeer(path, &st) == 0 &&
           (st.mode & DLNA_FILE_TYPE_MASK) == DLNA_FILE_TYPE_LINK;
}

}  // namespace

const contents_roots& contents_roots_refresh(contents_manager* m) {
    DLNA_REQUIRE(m);
    auto fresh = new (std::nothrow) contents_roots;
    if (!fresh) return contents_roots_get(m);  // the last ones stay
    fresh->anywhere = m->follow_outside_links != 0;
    std::vector<const char*> folders{m->config_path, m->upload_dir};
    for (const contents_folder* f = m->published.head; f; f = f->next) folders.push_back(f->path);
    try {
        for (const char* folder : folders) {
            std::string real;
            // A folder that is unset or does not resolve now adds no root, so links into it are
            // refused until a later refresh finds it.
            if (folder && resolve(folder, &real)) fresh->real.push_back(std::move(real));
        }
    } catch (const std::bad_alloc&) {
        // With fewer roots fewer links are followed: never more.
    }
    delete m->roots;
    m->roots = fresh;
    return *fresh;
}

const contents_roots& contents_roots_get(const contents_manager* m) {
    DLNA_REQUIRE(m);
    // Readers share the tree's lock: they never make the roots themselves.
    // Without any (memory was short) nothing is followed out, or everything.
    static const contents_roots none{false, {}}, anywhere{true, {}};
    if (m->roots) return *m->roots;
    return m->follow_outside_links ? anywhere : none;
}

void contents_roots_free(contents_manager* m) {
    DLNA_REQUIRE(m);
    delete m->roots;
    m->roots = nullptr;
}

bool contents_roots_admit(const contents_roots& roots, const char* path, std::string* real) {
    DLNA_REQUIRE(path && real);
    // Resolving comes first even when links may lead anywhere: a dangling path is refused, and the
    // caller gets the real path. An outside path also leaves its resolved form in real, so only
    // the result tells.
    if (!resolve(path, real)) return false;
    if (roots.anywhere) return true;
    for (const std::string& root : roots.real)
        if (inside(*real, root)) return true;
    return false;
}

bool contents_roots_follow(const contents_roots& roots, const std::vector<std::string>& walk,
                           const char* path, bool directory, std::string* real) {
    if (!contents_roots_admit(roots, path, real)) return false;
    // The test runs opposite to admission: does the target hold a folder being walked? With a walk
    // of "/m", "/m/a", a link to "/m" is refused, one to "/m/b" followed.
    if (directory)
        for (const std::string& dir : walk)
            if (inside(dir, *real)) return false;
    return true;
}

bool contents_roots_companion(const contents_roots& roots, const char* path) {
    DLNA_REQUIRE(path);
    std::string real;
    return !is_link(path) || contents_roots_admit(roots, path, &real);
}

void contents_roots_companions_confine(const contents_roots& roots, media_info* info) {
    DLNA_REQUIRE(info);
    if (info->subtitle_path && !contents_roots_companion(roots, info->subtitle_path)) {
        xfree(info->alloc_tag, info->subtitle_path);
        info->subtitle_path = nullptr;
        info->subtitle_kind = 0;
    }
    // A cover inside the file itself is the file's own.
    bool embedded = info->art_path && info->path && strcmp(info->art_path, info->path) == 0;
    // Offset and length go with the path, as they describe a place in that file.
    if (info->art_path && !embedded && !contents_roots_companion(roots, info->art_path)) {
        xfree(info->alloc_tag, info->art_path);
        info->art_path = nullptr;
        info->art_offset = info->art_length = 0;
    }
}

int contents_file_resolve(const contents* object, sbuf* out) {
    DLNA_REQUIRE(object && out);
    if (!object->fullpath || !object->manager) return 0;
    std::string real;
    try {
        // Resolved anew here, so a link changed since the scan is judged by its present target.
        if (!contents_roots_admit(contents_roots_get(object->manager), object->fullpath, &real)) return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return sbuf_add_str(out, real.c_str()) == 0 ? 1 : 0;
}
