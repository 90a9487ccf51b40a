// The ConnectionManager:1 service of the media server. The server keeps no
// connection records: it offers only the implicit connection 0, answers the
// connection queries with fixed values, refuses PrepareForConnection and
// ConnectionComplete, and publishes as SourceProtocolInfo the protocolInfo
// of every media format it can serve.
#pragma once

#include <cstdint>

#include "dlna/dms/dms.h"
#include "peer/dlna_export.h"

struct media_manager;

constexpr const char* DMS_CMS_NAME = "ConnectionManager";

struct dms_cms {
    dms_service head;      // owner, name, start, stop, subscribe, get_var, action
    media_manager* media;  // its source_pinfo list is SourceProtocolInfo
};

// Null when memory is short.
dms_cms* dms_cms_alloc(dms* owner, media_manager* media);
void dms_cms_free(dms_cms* cms);

// The service slot's operations.
int32_t dms_cms_start(dms_service* service);  // nothing; 0
int32_t dms_cms_stop(dms_service* service);   // nothing; 0
int32_t dms_cms_subscribe(dms_service* service, void* properties);
int32_t dms_cms_get_var(dms_service* service, void* query);
int32_t dms_cms_action(dms_service* service, void* action);

extern "C" {
// The comma-separated SourceProtocolInfo list.
DLNA_EXPORT const char* dms_source_pinfo_str(dms_cms* cms);
}
