#include "host/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dlna/base/dlna_result.h"
#include "dlna/device/service.h"
#include "dlna/upnp/upnp_server.h"
#include "dlna/ssdp/ssdp.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/memory_kind.h"
#include "peer/progress_peer.h"

namespace {

constexpr const char* TAG = "dmsd";

// The interfaces to serve; the manager's add callback leaves the others out,
// so the device neither takes its name from them nor announces on them.
const std::vector<std::string>* g_wanted = nullptr;

int host_if_add(upnp_if_manager* manager, upnp_if* upnp_if) {
    const std::vector<std::string>& wanted = *g_wanted;
    if (!wanted.empty() &&
        (!upnp_if->name || std::find(wanted.begin(), wanted.end(), upnp_if->name) == wanted.end())) {
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "not serving interface %s",
                       upnp_if->name ? upnp_if->name : "?");
        return 0;
    }
    dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "serving interface %s", upnp_if->name ? upnp_if->name : "?");
    int result = upnp_server_if_add(manager, upnp_if);
    // The core tries again at the next interface; say why nothing answers yet.
    if (!(manager->server->flags & UPNP_SERVER_INITIALISED))
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG,
                       "the device did not come up on %s (no hardware address, or the HTTP port %u is taken)",
                       upnp_if->name ? upnp_if->name : "?", manager->server->port);
    return result;
}

// Writes the friendly name into the description before the device reads it.
int set_friendly_name(upnp_server* server, const std::string& name) {
    int result = upnp_config_read(server, server->desc_dir, server->desc_file);
    if (result != DLNA_OK) return result;
    sXML* element = sXML_getFirstElementByTagName(server->description, "friendlyName");
    if (!element) {
        result = DLNA_ERR_DESCRIPTION_ELEMENT;
    } else if (name != element->value) {
        char* value = xstrdup(MEM_HOST, name.c_str(), __LINE__, __FILE__);
        if (!value) {
            result = DLNA_ERR_NOMEM;
        } else {
            xfree(MEM_HOST, element->value);
            element->value = value;
            result = upnp_config_write(server);
        }
    }
    sXML_Unlock(server->description);
    server->description = nullptr;
    return result;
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
    for (const std::string& folder : options.folders) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error))
            dlna_log_print(DLNA_LOG_PRIO_WARN, TAG, "%s is not a directory", folder.c_str());
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "publishing %s", folder.c_str());
    }

    raise_descriptor_limit();

    // The worker thread inherits the mask, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    event_manager* loop = _net_get_access_progress();
    if (!loop) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "cannot create the event loop");
        return 1;
    }
    g_wanted = &options.interfaces;
    dlnaProgressLockPeer(loop);
    dlna_ssdp* ssdp = dlna_ssdp_alloc(loop);
    upnp_server* server =
        ssdp ? upnp_server_alloc(loop, options.port, state_dir.c_str(), state_dir.c_str(),
                                 HOST_DEVICE_DESCRIPTION, UPNP_FEATURE_SSDP | UPNP_FEATURE_GENA, nullptr,
                                 nullptr, ssdp)
             : nullptr;
    int result = server ? DLNA_OK : DLNA_ERR_NOMEM;
    if (server) {
        server->if_manager->if_add = host_if_add;
        if (!options.friendly_name.empty()) result = set_friendly_name(server, options.friendly_name);
        if (result == DLNA_OK) result = upnp_server_start(server);
    }
    if (result != DLNA_OK) {
        upnp_server_free(server);
        if (ssdp) dlna_ssdp_free(ssdp);
        dlnaProgressUnlockPeer(loop);
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "the device does not start (%d); see the log with -v -v",
                       result);
        return 1;
    }
    dlnaProgressUnlockPeer(loop);
    _net_start_access_progress();
    dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "running on port %u, state in %s", options.port,
                   state_dir.c_str());

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "stopping on signal %d", signal_number);
    dlnaProgressLockPeer(loop);
    upnp_server_stop(server);
    upnp_server_free(server);
    dlna_ssdp_free(ssdp);
    dlnaProgressUnlockPeer(loop);
    return 0;
}
