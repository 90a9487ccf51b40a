// The metadata cache: what the media handlers found in each file, kept in an
// SQLite database keyed by path, size and modification time, so that a
// rescan after a restart over an unchanged library asks for each file's
// status and parses none of them.
//
// The database runs in write-ahead mode and takes its writes in
// transactions of CONTENTS_CACHE_BATCH records, so a crash loses at most the
// open batch and never leaves a damaged file. A file that is not a
// database, fails the integrity check, has another layout, or was written by
// another cache format, another version of the media handlers or another
// tag character set is deleted and made again: its records are never
// trusted. Every call is safe from any
// thread (one lock per cache); its writer thread: docs/threads.md.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "dlna/media/info_media.h"
#include "peer/file_peer.h"

struct contents_cache;
struct contents_cache_reader;

// Layout of the database and of its records: raise it with any change to
// either (media_info fields included).
constexpr uint32_t CONTENTS_CACHE_FORMAT = 2;
// Records per write transaction.
constexpr uint32_t CONTENTS_CACHE_BATCH = 512;

// Opens or makes the cache file (its directory must exist) for records read
// with this tag character set (null: the handlers' guess); null when no
// database can be made there, and the scan then reads every file.
contents_cache* contents_cache_open(const char* path, const char* tag_charset);
// Commits what is pending and closes the database.
void contents_cache_close(contents_cache* cache);

// A database connection of its own for one thread's look-ups (readers in
// write-ahead mode wait neither for each other nor for the writer), given
// back when the thread is done; null when none can be opened.
contents_cache_reader* contents_cache_reader_take(contents_cache* cache);
void contents_cache_reader_give(contents_cache* cache, contents_cache_reader* reader);

// Fills a zeroed record whose path the caller has set, from the cached
// result for this path with the status's size and modification time; true
// on a hit. Through reader when one is given, else through the cache's own
// connection, one thread at a time. The date of types that take it from the file's time stamp is
// the status's, as the handlers would find it now. A miss leaves the record
// as it was. Only records the file held when it was opened are found: what
// a process stores is of files its tree already holds.
bool contents_cache_lookup(contents_cache* cache, contents_cache_reader* reader, const dlna_file_stat* status,
                           media_info* info);
// Keeps a record that media_info_get filled with MEDIA_OK, under its path
// and the status the file had before it was read.
void contents_cache_store(contents_cache* cache, const dlna_file_stat* status, const media_info* info);
// Writes every record stored so far, and ends the read transactions of the
// readers given back: the end of a scan.
void contents_cache_commit(contents_cache* cache);
// After a rescan that listed every folder below the roots: what
// contents_cache_commit does, then deletes the records of files below a root
// whose path hash is not among those seen. Records of other folders stay:
// they may be published again (a host that starts the server before it
// publishes its folders scans none of them at first).
void contents_cache_prune(contents_cache* cache, const std::unordered_set<uint64_t>& seen,
                          const std::vector<std::string>& roots);
uint64_t contents_cache_path_hash(const char* path);

struct contents_cache_counts {
    uint64_t hits;
    uint64_t misses;
    uint64_t stored;
    uint64_t pruned;
};
contents_cache_counts contents_cache_counts_get(contents_cache* cache);
