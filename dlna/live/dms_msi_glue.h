// The live television stream: a ring of memory slices between the platform's
// playback thread, which writes the stream in pieces, and up to four HTTP
// connections on the event loop, each reading through a channel of its own.
//
// The slices exist, and the platform connection is open, exactly while at
// least one channel is open. The writer never waits on a reader: a reader
// that falls behind is moved towards the live edge, and a slice that is still
// being sent when the writer needs it is taken from the ring and left to its
// reader until that reader releases it.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

constexpr uint32_t DMS_MSI_SLICE_SIZE = 16384;
constexpr uint32_t DMS_MSI_SLICES = 384;
constexpr uint32_t DMS_MSI_CHANNELS = 4;
// A new reader starts at the oldest slice while the ring holds fewer than
// this many, else this close to the live edge (both counted in slices).
constexpr int32_t DMS_MSI_HEAD_START_MAX = 96;
constexpr int32_t DMS_MSI_EDGE_DISTANCE = 20;

struct dms_msi_slice {
    uint8_t data[DMS_MSI_SLICE_SIZE];
    uint32_t length;   // bytes used
    uint32_t seq;      // write sequence number
    uint32_t readers;  // channels currently sending this slice
    dms_msi_slice* next;
    dms_msi_slice* prev;
};

struct dms_msi_channel {
    int32_t in_use;
    uint32_t seq;          // sequence number of the slice last given to the reader
    dms_msi_slice* slice;  // that slice, or null
    // The reader still counts in slice->readers (fetched, not yet released),
    // so that a close without a release gives the slice back.
    int32_t held;
};

// The platform's playback-control connection. The default is the
// playback-control library (ICvtPb_Ctrl_Open / ICvtPb_Ctrl_Close); tests put
// their own in its place, null restores the default.
struct dms_msi_platform {
    int (*open)(uint32_t* handle, int32_t a, int32_t b, const char* name);
    int (*close)(uint32_t handle);
};
void dms_msi_platform_set(const dms_msi_platform* platform);

// Platform connection: 0, or -1 when it cannot be opened.
int dms_msi_init(void);
int dms_msi_deinit(void);
// Opens (on 1) or closes (on 0) the platform connection with the slices.
int dms_msi_enable(int32_t on);
int dms_msi_buf_alloc(void);
void dms_msi_buf_free(void);

// Called by the platform from its own thread: the data in pieces of at most
// one slice. 0, or -1 when no slice can be had (the rest is dropped).
DLNA_EXPORT int dms_msi_buf_write(const void* data, uint32_t length);
int dms_msi_buf_select(dms_msi_slice** slice);

int dms_msi_stream_open(void** channel);
int dms_msi_stream_close(void* channel);
// The reader's next slice by pointer: 0, or -1 when there is nothing new.
int dms_msi_buf_fetch(void* channel, const uint8_t** data, uint32_t* length);
// The reader has finished sending the slice it fetched last.
int dms_msi_buf_rel(void* channel);

// Hands the ring to the HTTP connections as their live stream source.
void dms_msi_install(void);
// Whether the platform can deliver a live stream at all (a host without a
// live source has no live item).
int dms_msi_available(void);

// Counts for tests and benchmarks, read under the ring's lock.
struct dms_msi_stats {
    int32_t free_count;
    int32_t data_count;
    uint32_t next_seq;
    int32_t enabled;
    uint32_t pb_handle;
};
void dms_msi_stats_get(dms_msi_stats* out);
