// Where the server follows a symbolic link: to files and folders whose real
// path lies inside a folder it serves from (the published folders, "User
// Files" and the upload folder), so that a link in a library can neither
// publish a tree from elsewhere nor have a system file served. Links that
// stay inside keep working; the manager's follow_outside_links setting
// follows them anywhere, for libraries linked together from several disks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dlna/base/sbuf.h"

struct contents;
struct contents_manager;
struct media_info;

struct contents_roots {
    bool anywhere = false;          // links are followed wherever they lead
    std::vector<std::string> real;  // the serving folders' resolved paths
};

// The manager's serving folders resolved anew (when it is made, and at each
// rescan), kept for the HTTP look-ups; with the tree's lock exclusive.
const contents_roots& contents_roots_refresh(contents_manager* manager);
// The manager's roots as last resolved; with the tree's lock shared.
const contents_roots& contents_roots_get(const contents_manager* manager);
void contents_roots_free(contents_manager* manager);

// The path resolved into *real: true when it resolves and, unless links are
// followed anywhere, lies in a root.
bool contents_roots_admit(const contents_roots& roots, const char* path, std::string* real);

// Whether a folder scan follows the entry at path, a link (or an entry whose
// type the listing did not tell): its target admitted and, for a directory,
// not one that holds a directory of the walk (real paths, the top first),
// which would make the walk a loop. *real gets the resolved path.
bool contents_roots_follow(const contents_roots& roots, const std::vector<std::string>& walk,
                           const char* path, bool directory, std::string* real);

// Whether a subtitle or cover found beside a media file may be shown: not a
// link, or one admitted.
bool contents_roots_companion(const contents_roots& roots, const char* path);
// Drops a subtitle and a cover file of info that are links not admitted.
void contents_roots_companions_confine(const contents_roots& roots, media_info* info);

// The HTTP server's look-up of an object's file: its resolved path appended
// to out, 1; 0 when it does not resolve or is not admitted.
int contents_file_resolve(const contents* object, sbuf* out);
