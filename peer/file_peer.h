// Files and directories of the porting layer. Files are the standard
// library's buffered streams; paths are NUL-terminated bytes passed through
// unchanged.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>

#include "dlna/base/dlna_int64.h"
#include "peer/dlna_export.h"

typedef FILE* dlna_file;  // null means no file
typedef DIR* dlna_dir;
typedef struct dirent* dlna_dirent;

// Open mode bits. Write with create opens "w+" (new or emptied), write or
// update without create opens "r+" (existing file), anything else "rb".
constexpr uint32_t DLNA_FILE_READ = 1;
constexpr uint32_t DLNA_FILE_WRITE = 2;
constexpr uint32_t DLNA_FILE_UPDATE = 4;
constexpr uint32_t DLNA_FILE_CREATE = 8;
// With write and create: the file must not exist yet; it is made, never
// emptied (an existing file makes the open fail).
constexpr uint32_t DLNA_FILE_EXCLUSIVE = 16;

// The file type is mode & DLNA_FILE_TYPE_MASK.
constexpr uint32_t DLNA_FILE_TYPE_MASK = 0xF000;
constexpr uint32_t DLNA_FILE_TYPE_DIR = 0x4000;
constexpr uint32_t DLNA_FILE_TYPE_REGULAR = 0x8000;
constexpr uint32_t DLNA_FILE_TYPE_LINK = 0xA000;

// Seek origins.
constexpr int DLNA_SEEK_SET = 0;
constexpr int DLNA_SEEK_CUR = 1;
constexpr int DLNA_SEEK_END = 2;

struct dlna_file_stat {
    uint32_t mode;     // the system's mode bits
    dlna_uint64 size;  // bytes
    uint32_t time;     // last access, seconds since 1970
    uint32_t mtime;    // last modification, seconds since 1970
};

DLNA_EXPORT dlna_file dlnaFileOpenPeer(const char* path, uint32_t mode);
DLNA_EXPORT int dlnaFileClosePeer(dlna_file file);
// The number of bytes read / written.
DLNA_EXPORT uint32_t dlnaFileReadPeer(dlna_file file, void* buffer, uint32_t count);
DLNA_EXPORT uint32_t dlnaFileWritePeer(dlna_file file, const void* buffer, uint32_t count);
// Reads up to count bytes at offset, without using or moving the stream's
// position: the number read (0 at the end or on failure).
DLNA_EXPORT uint32_t dlnaFileReadAtPeer(dlna_file file, void* buffer, uint32_t count, uint64_t offset);
// 0 when positioned, -1 when not.
DLNA_EXPORT int dlnaFileSeekPeer(dlna_file file, int64_t offset, int origin);
// Positions at offset from the start: nonzero when positioned, 0 when not.
DLNA_EXPORT int dlnaFileSeek64Peer(dlna_file file, const dlna_uint64* offset);
// Flushes the stream, then forces the file's data to storage: 0, or the
// failure result of the flush or the sync.
DLNA_EXPORT int dlnaFileDataSyncPeer(dlna_file file);
// 0 when the file is gone (also when it never was there), -1 when it stays.
DLNA_EXPORT int dlnaFileDeletePeer(const char* path);
// Replaces `to` by `from` in one step (readers see the old file or the new
// one, never a mix) and makes the change durable: 0, or -1 when not renamed.
DLNA_EXPORT int dlnaFileRenamePeer(const char* from, const char* to);
// 0, or -1 when the path cannot be opened for reading or queried.
DLNA_EXPORT int dlnaFileSystemStatPeer(const char* path, dlna_file_stat* status);

// The results that file_info_get shares with the media parsers and several
// content operations, named once here, the lowest layer that returns them
// (the media registry names its other failures): success is -9998, a
// general failure -9995.
constexpr int MEDIA_OK = -9998;
constexpr int MEDIA_ERR_GENERAL = -9995;

// Size and modification time of a file, read with one status query of the
// path (the file is not opened): MEDIA_OK, or MEDIA_ERR_GENERAL
// when the path cannot be queried. The modification time, not the access
// time, so that a time stamp served for the file does not move on every read.
DLNA_EXPORT int file_info_get(const char* path, dlna_uint64* size, uint32_t* time);
// The same query with the file type: mode, size and both times, without
// opening the path (it follows symbolic links): 0, or -1.
DLNA_EXPORT int dlnaFileSystemQueryPeer(const char* path, dlna_file_stat* status);
// The same query of an open file: 0, or -1.
DLNA_EXPORT int dlnaFileQueryOpenPeer(dlna_file file, dlna_file_stat* status);
// The same of the name itself: a symbolic link is not followed, its type is
// DLNA_FILE_TYPE_LINK.
DLNA_EXPORT int dlnaFileSystemQueryNamePeer(const char* path, dlna_file_stat* status);

// The path with every symbolic link, "." and ".." resolved, into buffer
// (size bytes): 0, or -1 when the path does not resolve or does not fit.
DLNA_EXPORT int dlnaFileRealPathPeer(const char* path, char* buffer, uint32_t size);

// Opens for reading the file at a resolved path (as dlnaFileRealPathPeer
// gives it) only while no component of it is a symbolic link: the file
// opened is the one at that path, whatever was changed since the path was
// resolved. Null when it cannot be opened or is not there any more.
DLNA_EXPORT dlna_file dlnaFileOpenResolvedPeer(const char* path);

// A handle, or null when the directory cannot be read.
DLNA_EXPORT dlna_dir dlnaFileSystemOpenDirPeer(const char* path);
// The next entry ("." and ".." included), or null at the end. The entry stays
// valid until the next read or the close of its handle.
DLNA_EXPORT dlna_dirent dlnaFileSystemReadDirPeer(dlna_dir dir);
// The entry's file name, or null for no entry.
DLNA_EXPORT const char* dlnaFileSystemDirentNamePeer(dlna_dirent entry);
// 1 when the entry is a symbolic link, or may be one (its file system does
// not tell the type in the listing); 0 when it is not, or for no entry.
DLNA_EXPORT int dlnaFileSystemDirentMayBeLinkPeer(dlna_dirent entry);
DLNA_EXPORT int dlnaFileSystemCloseDirPeer(dlna_dir dir);
// 0 on success, -1 on failure.
DLNA_EXPORT int dlnaFileSystemNewDirPeer(const char* path);
// Removes an empty directory: 0 on success, -1 on failure.
DLNA_EXPORT int dlnaFileSystemDeleteDirPeer(const char* path);
