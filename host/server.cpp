#include "host/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dlna/base/dlna_result.h"
#include "dlna/contents/contents.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_auth.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/live/cvt_pb_ctrl.h"
#include "dlna/upnp/upnp_server.h"
#include "host/access.h"
#include "peer/log_peer.h"
#include "peer/progress_peer.h"

namespace {

constexpr const char* TAG = "dmsd";

// The interfaces to serve; the manager's add callback leaves the others out,
// so the device neither takes its name from them nor announces on them.
const std::vector<std::string>* g_wanted = nullptr;
// Said once the device listens, which is at its first usable interface.
std::string g_running;

int host_if_add(upnp_if_manager* manager, upnp_if* upnp_if) {
    const std::vector<std::string>& wanted = *g_wanted;
    if (!wanted.empty() &&
        (!upnp_if->name || std::find(wanted.begin(), wanted.end(), upnp_if->name) == wanted.end())) {
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "not serving interface %s",
                       upnp_if->name ? upnp_if->name : "?");
        return 0;
    }
    dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "serving interface %s", upnp_if->name ? upnp_if->name : "?");
    bool listening = manager->server->flags & UPNP_SERVER_INITIALISED;
    int result = upnp_server_if_add(manager, upnp_if);
    if (!listening && (manager->server->flags & UPNP_SERVER_INITIALISED))
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "%s", g_running.c_str());
    // The core tries again at the next interface; say why nothing answers yet.
    if (!(manager->server->flags & UPNP_SERVER_INITIALISED))
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG,
                       "the device did not come up on %s (no hardware address, or the HTTP port %u is taken)",
                       upnp_if->name ? upnp_if->name : "?", manager->server->port);
    return result;
}

}  // namespace

std::string host_folder_list(const std::vector<std::string>& folders) {
    std::string list;
    for (const std::string& folder : folders) {
        std::error_code error;
        std::string problem;
        if (folder.find(',') != std::string::npos) {
            problem = "its path contains a comma";
        } else if (!std::filesystem::exists(folder, error)) {
            problem = "it does not exist";
        } else if (!std::filesystem::is_directory(folder, error)) {
            problem = "it is not a directory";
        } else if (access(folder.c_str(), R_OK | X_OK) != 0) {
            problem = std::string("it cannot be read: ") + strerror(errno);
        }
        if (!problem.empty()) {
            dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "not publishing %s: %s", folder.c_str(),
                           problem.c_str());
            continue;
        }
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "publishing %s", folder.c_str());
        if (!list.empty()) list += ',';
        list += std::filesystem::absolute(folder, error).lexically_normal().string();
    }
    return list;
}

namespace {

void new_client(dms*, const char* mac) {
    dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "a client that the access profile does not list: %s",
                   mac[0] ? mac : "(hardware address unknown)");
}

// Every client connection is a descriptor; the usual soft limit of 1024 would
// refuse clients long before the machine runs short. The hard limit is ours
// to take.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        dlna_log_print(DLNA_LOG_PRIO_WARN, TAG, "cannot raise the descriptor limit: %s", strerror(errno));
}

}  // namespace

int host_run(const host_options& options, const char* argv0) {
    std::string state_dir = options.state_dir.empty() ? host_default_state_dir() : options.state_dir;
    if (state_dir.empty()) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG,
                       "no state directory: set --state-dir, XDG_STATE_HOME or HOME");
        return 1;
    }
    std::string data_dir = options.data_dir.empty() ? host_find_data_dir(argv0) : options.data_dir;
    std::string problem = host_state_prepare(state_dir, data_dir);
    if (!problem.empty()) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "%s", problem.c_str());
        return 1;
    }
    host_state_layout layout = host_state_paths(state_dir);
    host_access access;
    if (!options.access_file.empty()) {
        problem = host_access_load(options.access_file, &access);
        if (!problem.empty()) {
            dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "%s", problem.c_str());
            return 1;
        }
    }
    // Without a live source there is no live item.
    if (!options.live_file.empty()) {
        if (::access(options.live_file.c_str(), R_OK) != 0) {
            dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "the live source file cannot be read: %s",
                           options.live_file.c_str());
            return 1;
        }
        cvt_pb_ctrl_source_file(options.live_file.c_str());
    } else if (!options.live_command.empty()) {
        cvt_pb_ctrl_source_command(options.live_command.c_str());
    }
    std::string folders = host_folder_list(options.folders);
    if (folders.empty()) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "no folder to publish");
        return 1;
    }

    raise_descriptor_limit();

    // The worker thread inherits the mask, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    event_manager* loop = _net_get_access_progress();
    if (!loop) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "cannot create the event loop");
        return 1;
    }
    g_wanted = &options.interfaces;
    g_running = "running on port " + std::to_string(options.port) + ", state in " + state_dir;
    dms* server = nullptr;
    int result = DLNA_ERR_NOMEM;
    {
        progress_lock lock(loop);
        // Uploads and the repair file live in the state directory, not at the
        // television's fixed paths.
        contents_settings settings{};
        settings.upload_dir = layout.upload_dir.c_str();
        settings.repair_path = layout.repair_file.c_str();
        server = dms_alloc_with(loop, options.port, layout.config_dir.c_str(), state_dir.c_str(),
                                HOST_DEVICE_DESCRIPTION, 0, &settings);
        if (server) {
            server->server->if_manager->if_add = host_if_add;
            if (!options.access_file.empty()) dms_setAuthProfile(server, &access.profile);
            dms_setNewClientNotifyCallback(server, new_client);
            result = dms_start(server);
            if (result == DLNA_OK && !options.friendly_name.empty())
                result = dms_changeFriendlyName(server, options.friendly_name.c_str());
            if (result != DLNA_OK) dms_free(server);
        }
    }
    if (result != DLNA_OK) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "the device does not start (%d); see the log with -v -v",
                       result);
        return 1;
    }
    _net_start_access_progress();
    result = dms_publishFolder(server, folders.c_str());
    if (result != DLNA_OK)
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "the folders cannot be published (%d)", result);
    if (options.rescan) {
        progress_lock lock(loop);
        dms_cds_contents_timer(reinterpret_cast<dms_cds*>(dms_service_lookup(server, DMS_SERVICE_CDS)));
    }

    for (;;) {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        if (signal_number != SIGHUP) {
            dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "stopping on signal %d", signal_number);
            break;
        }
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "rescanning the folders (SIGHUP)");
        // In the background, so that a large library does not hold up the
        // answers; at once only when no rescan thread can be started.
        if (dms_contentUpdateStart(server) == DLNA_ERR_NOMEM) dms_contentUpdate(server);
    }
    progress_lock lock(loop);
    dms_free(server);
    return 0;
}
