/*
 * Keeps the process's single media server behind a few C entry points. x_dlna_dms_set_paths stores
 * directories and a port in g_paths, x_dlna_dms_start builds a server from them and
 * x_dlna_dms_stop releases it. A non-null g_server means one is running. Both globals are used
 * under the event loop's lock, so concurrent calls take turns. The c_ functions forward to their
 * x_ counterparts.
 */
#include "dlna/dms/dms_entry.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "peer/log_peer.h"
#include "peer/progress_peer.h"

namespace {

// Null passes because it stands for keeping the stored value. The length must stay below size to
// leave room for the NUL: a buffer of 256 takes at most 255 characters.
bool fits(const char* text, size_t size) { return !text || (text[0] && strlen(text) < size); }

void take(char* target, size_t size, const char* text) {
    if (text) snprintf(target, size, "%s", text);
}

// Fixed storage: the entry layer allocates nothing that could outlive a stop.
struct entry_paths {
    char config_dir[PATH_MAX];
    char desc_dir[PATH_MAX];
    char desc_file[NAME_MAX + 1];
    uint16_t port;
};

entry_paths default_paths() {
    entry_paths paths{};
    take(paths.config_dir, sizeof paths.config_dir, DMS_ENTRY_CONFIG_DIR);
    take(paths.desc_dir, sizeof paths.desc_dir, DMS_ENTRY_DESC_DIR);
    take(paths.desc_file, sizeof paths.desc_file, DMS_ENTRY_DESC_FILE);
    paths.port = DMS_ENTRY_PORT;
    return paths;
}

// Only the entry points touch these, under the loop's lock.
dms* g_server = nullptr;
// Filled at run time during static initialisation, so a static constructor elsewhere must not call
// the entry points: it might run first.
entry_paths g_paths = default_paths();

}  // namespace

int x_dlna_dms_start(void) {
    event_manager* loop = _net_get_access_progress();
    DLNA_REQUIRE(loop);
    {
        progress_lock lock(loop);
        if (g_server) {
            dlna_printf("[DMS]DMS has been started.\n");
            return 0;
        }
        dms* server = dms_alloc(loop, nullptr, g_paths.port, g_paths.config_dir, g_paths.desc_dir,
                                g_paths.desc_file, 0);
        if (!server) {
            dlna_printf("[DMS]dms_alloc failed.\n");
            return DMS_ENTRY_ALLOC_FAILED;
        }
        int32_t result = dms_start(server);
        if (result != 0) {
            dlna_printf("[DMS]dms_start failed(%d).\n", result);
            dms_free(server);
            return DMS_ENTRY_START_FAILED;
        }
        // Stored only after dms_start succeeded, so a failed start leaves null here and the next
        // call tries again.
        g_server = server;
    }
    // Outside the lock: the worker takes it as soon as it runs.
    _net_start_access_progress();
    dlna_printf("[DMS]DMS start!\n");
    return 0;
}

int x_dlna_dms_stop(void) {
    event_manager* loop = _net_get_access_progress();
    DLNA_REQUIRE(loop);
    progress_lock lock(loop);
    if (!g_server) {
        dlna_printf("[DMS]DMS has not been started.\n");
        return 0;
    }
    // The lock is held until g_server is null again, so no other entry point can pick up a server
    // that is being released.
    dms_stop(g_server);
    dms_free(g_server);
    g_server = nullptr;
    dlna_printf("[DMS]DMS stop!\n");
    return 0;
}

int c_dlna_dms_start(void) { return x_dlna_dms_start(); }

int c_dlna_dms_stop(void) { return x_dlna_dms_stop(); }

int x_dlna_dms_set_paths(const char* config_dir, const char* desc_dir, const char* desc_file, uint16_t port) {
    // All three strings are checked before the first one is stored, so a bad desc_file also leaves
    // both directories as they were. A slash is refused because desc_file is a bare name.
    if (!fits(config_dir, sizeof g_paths.config_dir) || !fits(desc_dir, sizeof g_paths.desc_dir) ||
        !fits(desc_file, sizeof g_paths.desc_file) || (desc_file && strchr(desc_file, '/')))
        return DMS_ENTRY_BAD_PATHS;
    event_manager* loop = _net_get_access_progress();
    DLNA_REQUIRE(loop);
    progress_lock lock(loop);
    take(g_paths.config_dir, sizeof g_paths.config_dir, config_dir);
    take(g_paths.desc_dir, sizeof g_paths.desc_dir, desc_dir);
    take(g_paths.desc_file, sizeof g_paths.desc_file, desc_file);
    // Port 0 keeps the stored port, as null does for the strings.
    if (port) g_paths.port = port;
    return 0;
}

dms* x_dlna_dms_get(void) {
    event_manager* loop = _net_get_access_progress();
    DLNA_REQUIRE(loop);
    progress_lock lock(loop);
    return g_server;
}
