// What the upload folder keeps about clients' uploads: who made each one
// (only that client may destroy it), the title the client gave it (its file
// name is only its identifier), and whether its body was ever stored whole;
// and the bound on the folder's total, so that clients cannot fill the disk.
//
// The record is a hidden file in the upload folder (no scan lists it), one
// line per upload, rewritten whole under a temporary name at each change,
// so that uploads keep their owner and title across restarts.
//
// Everything here runs with the tree's lock held exclusive.
#pragma once

#include <cstdint>

#include "dlna/contents/contents.h"
#include "peer/net_peer.h"

constexpr const char* CONTENTS_UPLOAD_RECORD = ".dmsd-uploads";

// Reads the upload folder's record. Uploads whose body never arrived whole
// (the server stopped meanwhile) lose their partial file, before the
// folder's identifiers are reserved from its file names. False when memory
// is short.
bool contents_uploads_open(contents_manager* manager);
void contents_uploads_free(contents_manager* manager);

// A new upload item, made for the client at creator with its title: recorded
// as not yet complete. 1, or 0 when the record cannot be written (the item
// stays; the caller deletes it).
int32_t contents_upload_begin(contents* item, const dlna_inet_addr& creator, const char* title);
// The item's body is stored whole: recorded, and the item takes its client's
// title again (reading the file gave it another).
void contents_upload_complete(contents* item);
// The client that uploaded the item; false for an item that no client
// uploaded (a file put into the folder by hand).
bool contents_upload_creator(const contents* item, dlna_inet_addr* creator);
// Deletes an uploaded item with its file, and its line of the record; 1, or
// 0 when it stays (contents_delete).
int32_t contents_upload_delete(contents* item);
// After a scan of the upload folder: its items take their clients' titles.
void contents_upload_titles(contents_manager* manager);

// Bytes of the upload folder's items; an upload in progress counts with the
// body stored so far.
uint64_t contents_upload_usage(const contents_manager* manager);
// Whether the folder stays within its bound (settings' upload_max) when the
// upload in progress has stored `stored` bytes: 1, or 0 when the upload is to
// be cut off. The stored bytes count for the item from then on.
int32_t contents_upload_room(contents* item, uint64_t stored);
// Uploads whose body has not arrived yet.
uint32_t contents_upload_pending(const contents_manager* manager);
// Whether `bytes` more fit the folder's bound.
bool contents_upload_fits(const contents_manager* manager, uint64_t bytes);
