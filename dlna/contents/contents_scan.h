// Folder scanning, uploads and deletion: keeps the tree in step with the
// published folders, makes the provisional upload items that delete
// themselves when their data does not arrive in time, and deletes objects
// with their files.
//
// A rescan first reads the file system (directory listings, status queries
// and the media handlers, the slow part; the handlers on worker threads),
// then changes the tree under its lock (held exclusive) one entry at a time,
// in the order of a scan done in one go, so identifiers come out the same.
// Run in the background, the lock is free between those steps and while
// reading, and the loop's lock is not taken by the steps at all. Its threads
// and their locks: docs/threads.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "dlna/contents/contents.h"
#include "peer/file_peer.h"

// Upload file names carry identifiers below this: the identifier table is
// an array, and one name like "2000000000.mp3" must not make it 16 GiB.
constexpr int32_t CONTENTS_UPLOAD_ID_LIMIT = 1 << 24;

// Worker threads of one rescan's reading stage.
constexpr uint32_t CONTENTS_SCAN_WORKERS = 4;

// For each published folder that can be opened, its container under
// "User Files"; 1, or 0 when making a container failed.
int32_t contents_manager_append_dir_to_usr(contents_manager* manager);
// Rescans a container (and, with recursive, every folder container below):
// 1 when at least one object was added, else 0. It takes the loop's lock
// for each step itself; a caller that holds the lock (the loop's own thread,
// a host call) keeps the loop waiting until the rescan is done, though the
// files are still read on worker threads. contents_tree_update_async
// leaves the loop free.
int32_t contents_tree_update(contents_manager* manager, contents* container, int32_t recursive);
// The same rescan on a thread of its own, started without waiting: the loop
// goes on serving requests while the folders are read, and the tree changes
// in short steps under its lock. done(arg, result) runs with the lock held
// when the rescan has ended, on the rescan's thread (it must not free the
// manager, nor start the next rescan itself); a rescan ended by
// contents_manager_free or contents_scan_stop calls nothing. The container
// must stay until then ("User Files" does). The rescan counts as ended when
// done runs: a rescan started afterwards (on another thread) is accepted.
// 1 when started; 0 when a background rescan is still running or no thread
// could be started. While one runs, contents_tree_update from other threads
// returns 0 at once.
int32_t contents_tree_update_async(contents_manager* manager, contents* container, int32_t recursive,
                                   void (*done)(void* arg, int32_t result), void* arg);
// contents_tree_update on the caller's thread that ends early, with 0, once
// *cancel is set: it never blocks on the loop's lock, so a thread that holds
// the lock may set the flag and wait for the caller to leave. 0 at once
// while a background rescan runs.
int32_t contents_tree_update_cancellable(contents_manager* manager, contents* container, int32_t recursive,
                                         const std::atomic<bool>* cancel);
// Ends a background rescan and waits for its thread (contents_manager_free
// does this first).
void contents_scan_stop(contents_manager* manager);
// MEDIA_OK when an item was added, else MEDIA_ERR_GENERAL.
int32_t add_contents_info(contents_manager* manager, contents* container, const dlna_file_stat* status,
                          const char* path);
contents* contents_add(contents_manager* manager, contents* container, media_info* info);
// Re-reads the item's file; 1 or 0.
int32_t contents_update(contents* item);
// Deletes the object with its file or directory; 1, or 0 for the upload
// folder's container or a directory that stays.
int32_t contents_delete(contents* object);

contents* contents_container_add_upload(contents_manager* manager, contents* parent, const char* name);
contents* contents_add_upload(contents_manager* manager, contents* container, media_info* info);
void contents_reset_auto_delete_timer(contents* object, int32_t seconds);

int32_t contents_id_assign(contents_manager* manager, const char* path);
// The number an upload file name carries, or -1 (also for more than 31
// digits, and for numbers from CONTENTS_UPLOAD_ID_LIMIT on).
int32_t contents_id_from_path(const char* path);
int32_t contents_id_reservation_uploaded(contents_manager* manager, const char* dir);

// New text "dir/name" (MEM_CONTENTS), or null.
char* contents_full_path(const char* dir, const char* name);
int32_t is_absolute_name(const char* name);
