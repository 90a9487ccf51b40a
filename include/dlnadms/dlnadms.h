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
int32_t dms_contentUpdate(dms* server);
int32_t dms_contentUpdateStart(dms* server);
int32_t dms_changeFriendlyName(dms* server, const char* name);
/* ids is the caller's, released with free(). */
int32_t dms_getContentIds(dms* server, uint32_t** ids, uint32_t* count);
int32_t dms_getContentPropertyById(dms* server, uint32_t id, dms_content_property* property);

#ifdef __cplusplus
}
#endif

#endif
