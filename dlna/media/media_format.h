// The formats the server knows, one row each: every place that asks what a
// type code means (the suffix test, the handler list, the MIME type, the
// DLNA profile, the item's URL suffix, the embedded cover, the metadata
// cache's acceptance) reads its row here, so a new format is one row in
// media_format.cpp plus its parser.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dlna/media/info_media.h"

struct album_art_ref;

struct media_format {
    uint32_t ctype = 0;  // CTYPE_*
    // What contents_suffix_get gives for the code: the suffix of its items' URLs.
    std::string_view name = {};
    // File suffixes that select the row, lower case, separated by spaces
    // (compared without regard to case); empty for codes that a handler
    // sets (the MP4 handler turns CTYPE_MP4 into CTYPE_MP4_VIDEO).
    std::string_view suffixes = {};
    // MIME of its items when the handler sets none (MIME_*).
    uint32_t mime_code = 0;
    // The class flags its records carry; the metadata cache takes a stored
    // record of this code back only with these (0: never stored).
    uint32_t classes = 0;
    // The parser, registered as a media_class in the table's order (which is
    // also the order of the source protocolInfo list); null for codes that
    // the parser of another row sets.
    int (*info_get)(media_info* info) = nullptr;
    // Its supported protocolInfo entries; null: the row's MIME type alone,
    // without a profile.
    int (*supported)(media_class* cls, sbuf* buf) = nullptr;
    // For parsers that leave the protocolInfo to the registry: the DLNA.ORG_PN
    // value of a parsed record (null: none; it may set mime_code, the MIME
    // that profile requires). The registry then writes the protocolInfo from
    // the MIME and the profile.
    const char* (*profile)(media_info* info) = nullptr;
    // Locates a cover picture stored inside the file; null: none.
    int (*embedded_art)(const char* path, album_art_ref* ref) = nullptr;
    // The record's date is the file header's (the MP4 family's movie header,
    // seconds since 1904), not the file's time stamp.
    bool date_from_header = false;
};

std::span<const media_format> media_formats();
// The row of a type code, or null.
const media_format* media_format_of(uint32_t ctype);
// The row whose suffixes hold the text after the path's last ".", or null.
const media_format* media_format_by_suffix(const char* path);
