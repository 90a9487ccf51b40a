// File and URL paths as the tree and the HTTP server compare them.
#pragma once

#include <string>
#include <string_view>

// An absolute path ("/..." ) with its "." segments, empty segments and
// ".." segments (each with the segment before it) resolved; "/" when none
// is left. False when a ".." climbs above the root.
bool dlna_path_resolve(std::string_view absolute, std::string* out);
