/* libdlnadms: the C entry points a host program calls to run the media
   server. The server and its loop are opaque here; every call below is
   exported by libdlnadms.so with C linkage. */
#ifndef DLNADMS_DLNADMS_H
#define DLNADMS_DLNADMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dms dms;
typedef struct dms_service dms_service;
typedef struct event_manager event_manager;
typedef struct contents_settings contents_settings;

/* Results of x_dlna_dms_start and x_dlna_dms_set_paths. */
#define DMS_ENTRY_ALLOC_FAILED (-1)
#define DMS_ENTRY_START_FAILED (-2)
#define DMS_ENTRY_BAD_PATHS (-3)

/* The process's one server on the process's event loop. */
int x_dlna_dms_start(void);
int x_dlna_dms_stop(void);
int c_dlna_dms_start(void);
int c_dlna_dms_stop(void);
/* Directories and port of later starts; null keeps a value. */
int x_dlna_dms_set_paths(const char* config_dir, const char* desc_dir, const char* desc_file, uint16_t port);
/* The running server or null; valid until x_dlna_dms_stop. */
dms* x_dlna_dms_get(void);

/* The host's own event loop: made, started (its worker thread), locked
   around every call on a server that the worker thread may run, stopped and
   freed. */
event_manager* dlnaProgressAllocPeer(void);
void dlnaProgressFreePeer(event_manager* loop);
void dlnaProgressStartPeer(event_manager* loop);
void dlnaProgressStopPeer(event_manager* loop);
void dlnaProgressLockPeer(event_manager* loop);
void dlnaProgressUnlockPeer(event_manager* loop);

/* A server on a loop of the host's own. */
dms* dms_alloc(event_manager* progress, void* reserved, uint16_t port, const char* config_dir,
               const char* desc_dir, const char* desc_file, uint32_t options);
dms* dms_alloc_with(event_manager* progress, uint16_t port, const char* config_dir, const char* desc_dir,
                    const char* desc_file, uint32_t options, const contents_settings* settings);
int32_t dms_start(dms* server);
int32_t dms_stop(dms* server);
int32_t dms_update(dms* server);
int32_t dms_free(dms* server);
int32_t dms_if_start(dms* server, uint32_t index);
int32_t dms_if_stop(dms* server, uint32_t index);
event_manager* dms_get_progress(dms* server);
/* Event loops that serve the HTTP connections of servers made afterwards:
   1 to 8, or 0 for one per processor (at most 8); 1 by default. The first is
   the server's loop; the others share its lock. */
void dms_set_loops(uint32_t count);
dms_service* dms_service_lookup(dms* server, int32_t index);
dms_service* dms_service_lookup_by_name(dms* server, const char* name);

/* Values of dms_content_property.type. */
#define DMS_CONTENT_JPEG 0u
#define DMS_CONTENT_MP3 1u
#define DMS_CONTENT_3GP 2u
#define DMS_CONTENT_OTHER 3u

typedef struct dms_content_property {
    uint32_t id;
    const char* title; /* the object's own text: valid while the loop's lock is held */
    uint32_t date;     /* seconds since 1970, 0 when the object has none */
    uint32_t type;     /* DMS_CONTENT_* */
    const char* path;  /* the object's own text, as title */
} dms_content_property;

/* Folders (comma-separated), rescans, the name, and the items. */
int32_t dms_publishFolder(dms* server, const char* folders);
/* The same for count paths, each whole: a path may hold a comma. */
int32_t dms_publishFolders(dms* server, const char* const* folders, uint32_t count);
/* The same with the rescan in the background: returns at once. */
int32_t dms_publishFoldersStart(dms* server, const char* const* folders, uint32_t count);
int32_t dms_contentUpdate(dms* server);
int32_t dms_contentUpdateStart(dms* server);
/* The same for the folder that holds path, every folder when the tree has none. */
int32_t dms_contentUpdatePathStart(dms* server, const char* path);
int32_t dms_changeFriendlyName(dms* server, const char* name);
/* ids is the caller's, released with free(). */
int32_t dms_getContentIds(dms* server, uint32_t** ids, uint32_t* count);
int32_t dms_getContentPropertyById(dms* server, uint32_t id, dms_content_property* property);

/* How far the running rescan is, or what the last one did; from any thread. */
typedef struct dms_scan_progress {
    uint32_t scans;      /* rescans begun since the server was made */
    uint32_t running;    /* 1 while one runs */
    uint32_t elapsed_ms; /* its time so far, or the last one's */
    uint32_t seen;       /* files listed */
    uint32_t unchanged;  /* of those, files known as they are (tree or cache): not read */
    uint32_t read;       /* files read with the media handlers */
    uint32_t audio;      /* read files by class */
    uint32_t video;
    uint32_t image;
    uint32_t other;   /* playlists and media without a category */
    uint32_t skipped; /* read files that are no media the server knows */
    char folder[512]; /* the folder being read */
} dms_scan_progress;
int32_t dms_getScanProgress(dms* server, dms_scan_progress* progress);

/* What the server does now; takes the loop's lock. */
typedef struct dms_status {
    uint32_t items;   /* items in the tree */
    uint32_t clients; /* client addresses with a connection open */
    uint32_t streams; /* media or live responses being sent */
} dms_status;
int32_t dms_getStatus(dms* server, dms_status* status);

/* Client access by hardware address. The profile is the host's and must
   outlive the server; it changes only before the start or under the loop's
   lock. */
#define DMS_AUTH_MAC_SIZE 18
typedef struct dms_auth_entry {
    char mac[DMS_AUTH_MAC_SIZE]; /* "aa:bb:cc:dd:ee:ff" */
    uint32_t action;             /* nonzero allows */
} dms_auth_entry;
typedef struct dms_auth_profile {
    int8_t count;
    dms_auth_entry* entries;
    uint32_t default_action; /* for clients not in the table; nonzero allows */
} dms_auth_profile;
/* Called for a client the profile does not list; mac is "" when unknown. */
typedef void (*dms_client_notify)(dms* server, const char* mac);
/* Setting a second profile stops the process. 0. */
int32_t dms_setAuthProfile(dms* server, dms_auth_profile* profile);
/* Copies the record that was set. 0. */
int32_t dms_getAuthProfile(dms* server, dms_auth_profile* profile);
/* A profile must be set. 0. */
int32_t dms_setDefaultAuthAction(dms* server, uint32_t action);
/* Null removes the callback. 0. */
int32_t dms_setNewClientNotifyCallback(dms* server, dms_client_notify callback);

#ifdef __cplusplus
}
#endif

#endif
