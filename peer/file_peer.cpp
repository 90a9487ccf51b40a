#include "peer/file_peer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "peer/log_peer.h"
#include "peer/unique_fd.h"

dlna_file dlnaFileOpenPeer(const char* path, uint32_t mode) {
    DLNA_REQUIRE(path != nullptr);
    if (!(mode & (DLNA_FILE_WRITE | DLNA_FILE_UPDATE))) return std::fopen(path, "rbe");
    // What the server writes it names itself (uploads, pictures, state
    // files): a symbolic link put in its place, even a dangling one, is
    // never written through.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    if ((mode & DLNA_FILE_WRITE) && (mode & DLNA_FILE_CREATE))
        flags |= O_CREAT | ((mode & DLNA_FILE_EXCLUSIVE) ? O_EXCL : O_TRUNC);
    unique_fd fd(::open(path, flags, 0666));
    if (!fd) return nullptr;
    dlna_file file = ::fdopen(fd.get(), "r+");
    if (file) fd.release();
    return file;
}

int dlnaFileClosePeer(dlna_file file) {
    DLNA_REQUIRE(file != nullptr);
    return std::fclose(file);
}

uint32_t dlnaFileReadPeer(dlna_file file, void* buffer, uint32_t count) {
    DLNA_REQUIRE(file != nullptr && (buffer != nullptr || count == 0));
    // With an item size of 1 the result counts bytes. A result below count means end of file or an
    // error, without telling which.
    return static_cast<uint32_t>(std::fread(buffer, 1, count, file));
}

uint32_t dlnaFileWritePeer(dlna_file file, const void* buffer, uint32_t count) {
    DLNA_REQUIRE(file != nullptr && (buffer != nullptr || count == 0));
    return static_cast<uint32_t>(std::fwrite(buffer, 1, count, file));
}

uint32_t dlnaFileReadAtPeer(dlna_file file, void* buffer, uint32_t count, uint64_t offset) {
    DLNA_REQUIRE(file != nullptr && (buffer != nullptr || count == 0));
    if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    ssize_t n;
    do n = ::pread(fileno(file), buffer, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int dlnaFileSeekPeer(dlna_file file, int64_t offset, int origin) {
    DLNA_REQUIRE(file != nullptr);
    int whence;
    switch (origin) {
        case DLNA_SEEK_SET:
            whence = SEEK_SET;
            break;
        case DLNA_SEEK_CUR:
            whence = SEEK_CUR;
            break;
        case DLNA_SEEK_END:
            whence = SEEK_END;
            break;
        default:
            return -1;
    }
    // The cast leaves a negative offset intact, which the current and end origins need to move
    // backwards.
    return fseeko(file, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int dlnaFileSeek64Peer(dlna_file file, const dlna_uint64* offset) {
    DLNA_REQUIRE(file != nullptr && offset != nullptr);
    uint64_t at = dlna_uint64_value(*offset);
    // A larger value would turn negative in the cast to int64_t, so it is refused here. Success is
    // 1 in this function, the reverse of the 0 that dlnaFileSeekPeer returns.
    if (at > static_cast<uint64_t>(INT64_MAX)) return 0;
    return dlnaFileSeekPeer(file, static_cast<int64_t>(at), DLNA_SEEK_SET) == 0 ? 1 : 0;
}

int dlnaFileDataSyncPeer(dlna_file file) {
    DLNA_REQUIRE(file != nullptr);
    // The flush must come first: fdatasync only reaches data the kernel already has, not bytes
    // still in the stream's buffer.
    if (std::fflush(file) != 0) return -1;
    return fdatasync(fileno(file));
}

int dlnaFileDeletePeer(const char* path) {
    DLNA_REQUIRE(path != nullptr);
    // errno is read only after remove has failed, so a stale ENOENT from an earlier call cannot
    // matter.
    return std::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

int dlnaFileRenamePeer(const char* from, const char* to) {
    DLNA_REQUIRE(from != nullptr && to != nullptr);
    if (std::rename(from, to) != 0) return -1;
    // The new name lives in the directory: without syncing it a crash may
    // bring back the old file (or none).
    std::string dir(to);
    size_t slash = dir.rfind('/');
    // "/a/b.db" gives "/a", "/b.db" gives "/", and a bare "b.db" gives ".", the current directory.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has already taken effect, so a failure to open or sync the directory does not
    // change the result; -1 is kept for "not renamed".
    if (d) ::fsync(d.get());
    return 0;
}

namespace {

void status_of(const struct stat& st, dlna_file_stat* status) {
    status->mode = st.st_mode;
    status->size = dlna_uint64_make(static_cast<uint64_t>(st.st_size));
    status->time = static_cast<uint32_t>(st.st_atime);
    status->mtime = static_cast<uint32_t>(st.st_mtime);
}

}  // namespace

int dlnaFileSystemStatPeer(const char* path, dlna_file_stat* status) {
    DLNA_REQUIRE(path != nullptr && status != nullptr);
    // Whether the file could be opened for reading, asked without opening
    // it: a scan asks this of every file of the library at each start, and
    // an open is work for the file system (a network one above all) and for
    // whatever watches the files' opens.
    struct stat st {};
    // A socket is never opened, whatever its permissions.
    if (::stat(path, &st) != 0 || S_ISSOCK(st.st_mode) || ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0)
        return -1;
    status_of(st, status);
    return 0;
}

namespace {

// The path of an open descriptor, as the kernel resolved it: its length
// (not terminated), or -1.
ssize_t descriptor_path(int fd, char* buffer, size_t size) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return ::readlink(link, buffer, size);
}

// Opens path only when no component of it is a symbolic link, in one step
// of the kernel: a descriptor, or -1 (errno ELOOP for a link on the way,
// ENOSYS where the kernel, or a filter in front of it, lacks openat2).
int open_link_free(const char* path, uint64_t flags) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    // Filters that refuse calls they do not know often say EPERM.
    if (fd < 0 && errno == EPERM) errno = ENOSYS;
    return static_cast<int>(fd);
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Absolute, without "." or ".." components, doubled or trailing slashes:
// a path that is its own resolved form once no link is on its way.
bool plain_absolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    for (size_t at = 1; at <= path.size();) {
        size_t end = std::min(path.find('/', at), path.size());
        std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

int query(int (*how)(const char*, struct stat*), const char* path, dlna_file_stat* status) {
    DLNA_REQUIRE(path != nullptr && status != nullptr);
    struct stat st {};
    if (how(path, &st) != 0) return -1;
    status_of(st, status);
    return 0;
}

}  // namespace

int dlnaFileQueryOpenPeer(dlna_file file, dlna_file_stat* status) {
    DLNA_REQUIRE(file != nullptr && status != nullptr);
    struct stat st {};
    if (::fstat(fileno(file), &st) != 0) return -1;
    status_of(st, status);
    return 0;
}

int dlnaFileSystemQueryPeer(const char* path, dlna_file_stat* status) { return query(::stat, path, status); }

int dlnaFileSystemQueryNamePeer(const char* path, dlna_file_stat* status) {
    return query(::lstat, path, status);
}

int dlnaFileRealPathPeer(const char* path, char* buffer, uint32_t size) {
    DLNA_REQUIRE(path != nullptr && buffer != nullptr && size > 0);
    // Most paths are their own resolved form: one look-up tells.
    size_t length = std::strlen(path);
    if (length < size && plain_absolute(path)) {
        unique_fd plain(open_link_free(path, O_PATH));
        if (plain) {
            std::memcpy(buffer, path, length + 1);
            return 0;
        }
    }
    // Else the kernel resolves it in one open, where realpath() asks for
    // every component on its own.
    unique_fd fd(::open(path, O_PATH | O_CLOEXEC));
    if (!fd) return -1;
    ssize_t n = descriptor_path(fd.get(), buffer, size);
    if (n > 0 && static_cast<size_t>(n) < size && buffer[0] == '/') {
        buffer[n] = '\0';
        return 0;
    }
    if (n >= 0) return -1;  // too long for the buffer
    // Without /proc.
    char* resolved = ::realpath(path, nullptr);
    if (!resolved) return -1;
    size_t resolved_length = std::strlen(resolved);
    bool fits = resolved_length < size;
    if (fits) std::memcpy(buffer, resolved, resolved_length + 1);
    std::free(resolved);
    return fits ? 0 : -1;
}

dlna_file dlnaFileOpenResolvedPeer(const char* path) {
    DLNA_REQUIRE(path != nullptr);
    // ".." would lead elsewhere without a link.
    if (!plain_absolute(path)) return nullptr;
    unique_fd fd(open_link_free(path, O_RDONLY));
    if (!fd && errno == ENOSYS) {
        // The descriptor's own path tells where it was opened: a link put
        // on the way since the path was resolved shows as another path.
        fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return nullptr;
        size_t length = std::strlen(path);
        std::string opened(length + 1, '\0');
        ssize_t n = descriptor_path(fd.get(), opened.data(), opened.size());
        if (n != static_cast<ssize_t>(length) || opened.compare(0, length, path) != 0) return nullptr;
    }
    if (!fd) return nullptr;
    dlna_file file = ::fdopen(fd.get(), "rb");
    if (file) fd.release();
    return file;
}

int file_info_get(const char* path, dlna_uint64* size, uint32_t* time) {
    DLNA_REQUIRE(path != nullptr && size != nullptr && time != nullptr);
    dlna_file_stat status;
    // MEDIA_OK is itself negative and nonzero, so callers must compare with it and not test the
    // sign. On failure size and time keep their old values.
    if (dlnaFileSystemQueryPeer(path, &status) != 0) return MEDIA_ERR_GENERAL;
    *size = status.size;
    *time = status.mtime;
    return MEDIA_OK;
}

dlna_dir dlnaFileSystemOpenDirPeer(const char* path) {
    DLNA_REQUIRE(path != nullptr);
    return ::opendir(path);
}

int dlnaFileSystemDirentMayBeLinkPeer(dlna_dirent entry) {
    return entry != nullptr && (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) ? 1 : 0;
}

dlna_dirent dlnaFileSystemReadDirPeer(dlna_dir dir) {
    DLNA_REQUIRE(dir != nullptr);
    return ::readdir(dir);
}

const char* dlnaFileSystemDirentNamePeer(dlna_dirent entry) {
    // Accepting null lets a caller pass on the result of the last read without checking it first.
    return entry != nullptr ? entry->d_name : nullptr;
}

int dlnaFileSystemCloseDirPeer(dlna_dir dir) {
    DLNA_REQUIRE(dir != nullptr);
    return ::closedir(dir);
}

int dlnaFileSystemNewDirPeer(const char* path) {
    DLNA_REQUIRE(path != nullptr);
    // The process umask reduces the 0777. A path that already exists counts as a failure.
    return ::mkdir(path, 0777) == 0 ? 0 : -1;
}

int dlnaFileSystemDeleteDirPeer(const char* path) {
    DLNA_REQUIRE(path != nullptr);
    return ::rmdir(path) == 0 ? 0 : -1;
}
