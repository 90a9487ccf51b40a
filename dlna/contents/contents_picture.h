// Reduced pictures (JPEG variants of photos, album-art thumbnails) made on a
// thread of their own. Scaling one picture takes 10 to 20 ms (seconds for a
// large progressive photo), which no loop may spend while other clients
// wait: a Browse that names a picture not yet made queues it here, and a
// request for its file waits parked until it is made. One picture is made
// at a time, so that decoding large photos side by side never holds several
// hundred megabytes.
//
// Each picture is written under a temporary name and renamed into place, so
// a reader never sees half a file. Everything here is called with the
// tree's lock held (want, ask and wait shared, the others exclusive); the
// thread reads no content object while it makes a picture, and applies its
// result with the tree's lock held exclusive. The thread and its locks:
// docs/threads.md.
#pragma once

#include <cstdint>

#include "dlna/contents/contents.h"

// contents::picture_state
constexpr uint8_t CONTENTS_PICTURE_NONE = 0;    // not asked for yet
constexpr uint8_t CONTENTS_PICTURE_QUEUED = 1;  // waiting for or on the thread
constexpr uint8_t CONTENTS_PICTURE_MADE = 2;    // the file is in place
constexpr uint8_t CONTENTS_PICTURE_FAILED = 3;  // the source does not decode: no file

// Jobs beyond this many waiting are not queued; their pictures are made when
// a request asks for them.
constexpr uint32_t CONTENTS_PICTURE_QUEUE_MAX = 1024;

struct contents_pictures;

// A variant whose picture is made here: an image variant or album art.
constexpr bool contents_is_picture(const contents* object) {
    return (object->variant_no >= 1 && object->variant_no <= 3) || object->variant_no == CONTENTS_VARIANT_ART;
}
// The variant's CONTENTS_PICTURE_*: one atomic byte, since a request that
// holds the tree shared may queue the picture while others read.
uint8_t contents_picture_state(const contents* variant);

// The picture of a variant (image variant or album art) made in the
// background: queued once, when it was never asked for. Without an event
// loop (or a thread) nothing is queued, and contents_picture_ready makes it.
void contents_picture_want(contents_manager* manager, contents* item, contents* variant);
// The same for a request that names the variant: it goes ahead of the
// pictures queued for Browse answers, and is queued whatever their number.
void contents_picture_ask(contents_manager* manager, contents* item, contents* variant);
// A request for the variant's file waits for its picture: 1 when it is
// queued or being made, and ready(arg) is then called once, on loop (the
// request's) with its lock held and no tree lock, when it is in place, known
// not to decode, or the variant went; 0 when there is nothing to wait for
// (made, failed, or never queued); -1 when memory is short.
int32_t contents_picture_wait(contents_manager* manager, contents* variant, event_manager* loop,
                              void (*ready)(void* arg), void* arg);
// The request of arg waits no more (its client left): ready is not called.
// On the request's loop, with its lock held.
void contents_picture_unwait(contents_manager* manager, void* arg);
// The picture in place, or known not to decode, when this returns: a queued
// job that has not started runs on the calling thread, a running one is
// waited for. 1 when the file is there, else 0.
int32_t contents_picture_ready(contents_manager* manager, contents* item, contents* variant);
// The variant goes: a job for it is dropped, or its result ignored.
void contents_picture_forget(contents_manager* manager, contents* variant);
// Stops the thread (a running job is finished first) and drops the queue.
void contents_pictures_free(contents_manager* manager);
