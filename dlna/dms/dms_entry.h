// The host's entry points: start and stop the process's one media server on
// the process's event loop. The television's fixed directories are the
// defaults; a host on another system names its own before the start.
#pragma once

#include <cstdint>

#include "dlna/dms/dms.h"
#include "peer/dlna_export.h"

constexpr uint16_t DMS_ENTRY_PORT = 2869;
constexpr const char* DMS_ENTRY_CONFIG_DIR = "/system/etc/dlna/dmscfg";
constexpr const char* DMS_ENTRY_DESC_DIR = "/system/etc/dlna/dmscfg/xml";
constexpr const char* DMS_ENTRY_DESC_FILE = "dms.xml";

// Results of x_dlna_dms_start.
constexpr int DMS_ENTRY_ALLOC_FAILED = -1;
constexpr int DMS_ENTRY_START_FAILED = -2;
// Result of x_dlna_dms_set_paths.
constexpr int DMS_ENTRY_BAD_PATHS = -3;

extern "C" {
// 0 (also when a server already runs), DMS_ENTRY_ALLOC_FAILED or
// DMS_ENTRY_START_FAILED. The first start also starts the loop's worker.
DLNA_EXPORT int x_dlna_dms_start(void);
// Stops and frees the running server, if any; the loop and its worker stay. 0.
DLNA_EXPORT int x_dlna_dms_stop(void);
DLNA_EXPORT int c_dlna_dms_start(void);
DLNA_EXPORT int c_dlna_dms_stop(void);
// The directories and port of later starts; null keeps a value. 0, or
// DMS_ENTRY_BAD_PATHS for an empty or overlong path (nothing is changed).
DLNA_EXPORT int x_dlna_dms_set_paths(const char* config_dir, const char* desc_dir, const char* desc_file,
                                     uint16_t port);
// The running server or null. Calls on it take the loop's lock themselves;
// it stays valid until x_dlna_dms_stop.
DLNA_EXPORT dms* x_dlna_dms_get(void);
}
