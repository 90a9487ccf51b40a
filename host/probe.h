// The probe command: shows, for each file, what the media registry reports,
// which is how the server will present it.
#pragma once

#include <cstdio>

// Probes each path and writes a report block per file to out. 0 when every
// file was recognised as a media item, 1 otherwise, 2 when the registry
// cannot be set up. tag_charset names the 8-bit tag texts' character set
// (null or empty: the guess).
int probe_files(int count, char* const* paths, FILE* out, const char* tag_charset = nullptr);
