#include "host/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dlna/base/dlna_result.h"
#include "dlna/contents/contents.h"
#include "dlna/device/description.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_auth.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/live/cvt_pb_ctrl.h"
#include "dlna/upnp/upnp_server.h"
#include "host/access.h"
#include "host/announce.h"
#include "host/checks.h"
#include "host/progress.h"
#include "host/watch.h"
#include "peer/log_peer.h"
#include "peer/progress_peer.h"
#include "peer/unique_fd.h"

namespace {

constexpr const char* TAG = "dmsd";

// The interfaces to serve; the manager's add callback leaves the others out,
// so the device neither takes its name from them nor announces on them.
const std::vector<std::string>* g_wanted = nullptr;

// What the serving line tells, and where the device answers now; under the
// loop's lock.
struct host_serving {
    dms* server = nullptr;
    std::string name;
    uint16_t port = 0;
    const std::vector<std::string>* folders = nullptr;
    bool scanned = false;   // the first scan is done
    bool said = false;      // the serving line is out
    bool stopping = false;  // the interfaces going at the stop are not news
    std::vector<host_endpoint> served;
};
host_serving g_serving;

// Once the first scan is done and the device answers somewhere.
void say_serving() {
    host_serving& g = g_serving;
    if (g.said || !g.scanned || g.served.empty()) return;
    g.said = true;
    dms_status status{};
    dms_getStatus(g.server, &status);
    dlna_log_print_always(DLNA_LOG_PRIO_INFO, TAG, "%s",
                          host_serving_line(g.name, g.served, g.port, *g.folders, status.items).c_str());
}

void served_changed(upnp_if_manager* manager) {
    host_serving& g = g_serving;
    if (g.stopping) return;
    std::vector<host_endpoint> now = host_served(manager);
    if (g.said)
        for (const std::string& line : host_endpoint_changes(g.served, now, g.port))
            dlna_log_print_always(DLNA_LOG_PRIO_INFO, TAG, "%s", line.c_str());
    g.served = std::move(now);
    say_serving();
}

// The device core's interface callbacks, followed by a look at where it answers.
template <int (*core)(upnp_if_manager*, upnp_if*)>
int watch_interface(upnp_if_manager* manager, upnp_if* upnp_if) {
    int result = core(manager, upnp_if);
    served_changed(manager);
    return result;
}
template <int (*core)(upnp_if_manager*, upnp_if_address*)>
int watch_address(upnp_if_manager* manager, upnp_if_address* address) {
    int result = core(manager, address);
    served_changed(manager);
    return result;
}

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
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "running on port %u", manager->server->port);
    // The core tries again at the next interface; say why nothing answers yet.
    if (!(manager->server->flags & UPNP_SERVER_INITIALISED))
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG,
                       "the device did not come up on %s (no hardware address, or the HTTP port %u is taken)",
                       upnp_if->name ? upnp_if->name : "?", manager->server->port);
    served_changed(manager);
    return result;
}

}  // namespace

std::vector<std::string> host_folder_list(const std::vector<std::string>& folders) {
    std::vector<std::string> list;
    for (const std::string& folder : folders) {
        std::error_code error;
        std::string problem;
        if (!std::filesystem::exists(folder, error)) {
            problem = "it does not exist; correct the path";
        } else if (!std::filesystem::is_directory(folder, error)) {
            problem = "it is not a directory; name the folder it is in";
        } else if (access(folder.c_str(), R_OK | X_OK) != 0) {
            problem =
                std::string("it cannot be read: ") + strerror(errno) + "; let the user dmsd runs as read it";
        }
        if (!problem.empty()) {
            dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "not publishing %s: %s", folder.c_str(),
                           problem.c_str());
            continue;
        }
        dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "publishing %s", folder.c_str());
        list.push_back(std::filesystem::absolute(folder, error).lexically_normal().string());
    }
    return list;
}

std::string host_default_friendly_name() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // The machine's own name, not its domain.
    std::string name(host, strcspn(host, "."));
    if (name.empty() || !upnp_text_fits_description(name.c_str())) return "dmsd Media Server";
    return "dmsd on " + name;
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

namespace {

uint64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// What the start needs from the options, checked before anything runs; the
// first problem found, one line naming what to change.
struct host_plan {
    std::string state_dir;
    std::string data_dir;
    std::vector<std::string> folders;
    host_access access;
    std::string upload_dir;  // absolute; empty: no uploads
};

// Whether path is dir or lies below it (both absolute and normal).
bool path_within(const std::string& path, const std::string& dir) {
    if (path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

// The upload folder: writable (or to be made), and apart from the published
// folders, whose scans would list its files a second time.
std::string upload_problem(const std::string& upload, host_plan* plan, bool service) {
    std::error_code error;
    plan->upload_dir = std::filesystem::absolute(upload, error).lexically_normal().string();
    while (plan->upload_dir.size() > 1 && plan->upload_dir.back() == '/') plan->upload_dir.pop_back();
    const std::string& dir = plan->upload_dir;
    if (service) {
        // The service may write only in its state directory (ProtectSystem=strict).
        if (!path_within(dir, plan->state_dir))
            return "the service can write only in " + plan->state_dir + ", not in the upload folder " + dir +
                   "; choose one there (for example upload = " + plan->state_dir + "/uploads)";
    } else if (std::string problem = host_upload_dir_problem(dir); !problem.empty()) {
        return problem;
    }
    for (const std::string& folder : plan->folders)
        if (path_within(dir, folder) || path_within(folder, dir))
            return "the upload folder " + dir + " and the published folder " + folder +
                   " overlap; choose another with --upload (or upload = in the configuration)";
    return "";
}

// service: the directory is the service's, which the service manager makes
// and gives to the service's own user (not the caller's to write).
std::string host_plan_make(const host_options& options, const char* argv0, host_plan* plan,
                           bool service = false) {
    plan->state_dir = options.state_dir.empty() ? host_default_state_dir() : options.state_dir;
    if (plan->state_dir.empty())
        return "no state directory: set --state-dir (or state_dir = in the configuration), XDG_STATE_HOME or "
               "HOME";
    std::string problem = service ? "" : host_state_dir_problem(plan->state_dir, true);
    if (!problem.empty()) return problem;
    plan->data_dir = options.data_dir.empty() ? host_find_data_dir(argv0) : options.data_dir;
    if (!options.access_file.empty()) {
        problem = host_access_load(options.access_file, &plan->access);
        if (!problem.empty()) return problem;
    }
    if (!options.live_file.empty() && ::access(options.live_file.c_str(), R_OK) != 0)
        return "the live source file cannot be read: " + options.live_file + " (" + strerror(errno) +
               "); change --live-file";
    plan->folders = host_folder_list(options.folders);
    if (plan->folders.empty())
        return "no folder to publish: name a readable folder on the command line or as folder = in the "
               "configuration";
    if (!options.upload_dir.empty()) return upload_problem(options.upload_dir, plan, service);
    return "";
}

}  // namespace

int host_check(const host_options& options, const char* argv0, FILE* out) {
    // The system's configuration is the service's, whose state directory
    // the unit's command line names.
    host_options checked = options;
    bool service = options.state_dir.empty() && options.config_file == HOST_SYSTEM_CONFIG;
    if (service) checked.state_dir = HOST_SERVICE_STATE_DIR;
    host_plan plan;
    std::string problem = host_plan_make(checked, argv0, &plan, service);
    if (problem.empty()) {
        // The server would wait for it; a check says it is not there.
        host_interface_verdict v = host_interface_check(options.interfaces, host_interfaces());
        if (v.missing) problem = v.problem;
    }
    std::string source = options.config_file.empty() ? "the command line" : options.config_file;
    if (!problem.empty()) {
        fprintf(out, "%s: %s\n", source.c_str(), problem.c_str());
        return 1;
    }
    size_t count = plan.folders.size();
    std::string uploads = plan.upload_dir.empty() ? "" : ", uploads into " + plan.upload_dir;
    fprintf(out, "%s: ok: %zu folder%s, port %u, state in %s%s%s\n", source.c_str(), count,
            count == 1 ? "" : "s", options.port, plan.state_dir.c_str(), service ? " (the service's)" : "",
            uploads.c_str());
    return 0;
}

int host_run(const host_options& options, const char* argv0) {
    host_plan plan;
    std::string problem = host_plan_make(options, argv0, &plan);
    if (problem.empty()) problem = host_state_prepare(plan.state_dir, plan.data_dir);
    unique_fd state_lock;
    if (problem.empty()) problem = host_state_lock(plan.state_dir, &state_lock);
    if (problem.empty() && !plan.upload_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(plan.upload_dir, error);
        if (error) problem = "cannot make the upload folder " + plan.upload_dir + ": " + error.message();
    }
    if (problem.empty())
        problem = host_service_description_install(plan.state_dir, plan.data_dir, !plan.upload_dir.empty());
    if (problem.empty()) problem = host_port_problem(options.port);
    if (!problem.empty()) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "%s", problem.c_str());
        return 1;
    }
    // Said at every verbosity: nothing answers until it changes.
    host_interface_verdict interfaces = host_interface_check(options.interfaces, host_interfaces());
    if (!interfaces.problem.empty())
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "%s", interfaces.problem.c_str());
    const std::string& state_dir = plan.state_dir;
    host_state_layout layout = host_state_paths(state_dir);
    // Without a live source there is no live item.
    if (!options.live_file.empty())
        cvt_pb_ctrl_source_file(options.live_file.c_str());
    else if (!options.live_command.empty())
        cvt_pb_ctrl_source_command(options.live_command.c_str());

    raise_descriptor_limit();

    // The worker threads inherit the mask, so only the descriptor below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    unique_fd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signal_fd) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "cannot receive signals: %s", strerror(errno));
        return 1;
    }

    event_manager* loop = _net_get_access_progress();
    if (!loop) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "cannot create the event loop");
        return 1;
    }
    g_wanted = &options.interfaces;
    std::string friendly_name =
        options.friendly_name.empty() ? host_default_friendly_name() : options.friendly_name;
    dms* server = nullptr;
    int result = DLNA_ERR_NOMEM;
    {
        progress_lock lock(loop);
        // Uploads go where the user said (or nowhere), the repair file lives
        // in the state directory: not at the television's fixed paths.
        contents_settings settings{};
        settings.upload_dir = plan.upload_dir.c_str();
        settings.upload_max = options.upload_max;
        settings.repair_path = layout.repair_file.c_str();
        settings.tag_charset = options.tag_charset.empty() ? nullptr : options.tag_charset.c_str();
        settings.cache_path = layout.cache_file.c_str();
        settings.follow_outside_links = options.follow_outside_links ? 1 : 0;
        dms_set_loops(options.loops ? options.loops : host_loops_default());
        server = dms_alloc_with(loop, options.port, layout.config_dir.c_str(), state_dir.c_str(),
                                HOST_DEVICE_DESCRIPTION, 0, &settings);
        if (server) {
            upnp_if_manager* interfaces = server->server->if_manager;
            interfaces->if_add = host_if_add;
            interfaces->if_delete = watch_interface<upnp_server_if_delete>;
            interfaces->if_up = watch_interface<upnp_server_if_up>;
            interfaces->if_down = watch_interface<upnp_server_if_down>;
            interfaces->address_up = watch_address<upnp_server_if_address_up>;
            interfaces->address_down = watch_address<upnp_server_if_address_down>;
            g_serving = {server, friendly_name, options.port, &plan.folders, false, false, false, {}};
            if (!options.access_file.empty()) dms_setAuthProfile(server, &plan.access.profile);
            dms_setNewClientNotifyCallback(server, new_client);
            result = dms_start(server);
            if (result == DLNA_OK) result = dms_changeFriendlyName(server, friendly_name.c_str());
            if (result != DLNA_OK) dms_free(server);
        }
    }
    if (result != DLNA_OK) {
        dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "the device does not start (%d); see the log with -v -v",
                       result);
        return 1;
    }
    _net_start_access_progress();

    // Watched from before the first scan, so that nothing copied meanwhile
    // is missed.
    const std::vector<std::string>& published = plan.folders;
    host_watch watch;
    if (options.watch) watch.start(published);
    bool periodic = options.rescan || watch.needs_periodic();

    // The first scan runs in the background: the items become visible as it
    // reads them, and a stop ends it at once.
    dms_scan_progress before{};
    dms_getScanProgress(server, &before);
    bool published_done = false;
    {
        std::vector<const char*> paths;
        for (const std::string& folder : published) paths.push_back(folder.c_str());
        int r = dms_publishFoldersStart(server, paths.data(), static_cast<uint32_t>(paths.size()));
        // No thread for it: read here, the server waiting.
        if (r == DLNA_ERR_NOMEM) r = dms_contentUpdate(server);
        if (r != DLNA_OK) {
            dlna_log_print(DLNA_LOG_PRIO_ERROR, TAG, "the folders cannot be published (%d)", r);
            published_done = true;
        }
    }
    bool cycle_started = false;
    bool hangup = false;
    host_progress progress;
    for (bool stop = false; !stop;) {
        uint64_t now = now_ms();
        if (!published_done) {
            dms_scan_progress scan{};
            dms_getScanProgress(server, &scan);
            if (scan.scans > before.scans && !scan.running) {
                published_done = true;
                progress_lock lock(loop);
                g_serving.scanned = true;
                say_serving();
            }
        }
        if (published_done && periodic && !cycle_started) {
            cycle_started = true;
            progress_lock lock(loop);
            dms_cds_contents_timer(reinterpret_cast<dms_cds*>(dms_service_lookup(server, DMS_SERVICE_CDS)));
        }
        // Until the first scan ends, often enough that serving is told soon.
        int64_t wait = published_done ? 1000 : 50;
        int64_t watch_wait = watch.wait_ms(now);
        if (watch_wait >= 0 && watch_wait < wait) wait = watch_wait;
        pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        int ready = poll(fds, watch.fd() >= 0 ? 2 : 1, static_cast<int>(wait));
        now = now_ms();
        if (ready > 0 && (fds[1].revents & POLLIN)) watch.read_events(now);
        signalfd_siginfo info{};
        while (ready > 0 && read(signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            int signal_number = static_cast<int>(info.ssi_signo);
            if (signal_number == SIGHUP) {
                dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "rescanning the folders (SIGHUP)");
                hangup = true;
            } else if (signal_number == SIGUSR1) {
                // The scan takes the loop's lock step by step, so the whole
                // status can be told while it runs; its progress is part of it.
                dms_scan_progress scan{};
                dms_getScanProgress(server, &scan);
                dms_status status{};
                dms_getStatus(server, &status);
                dlna_log_print_always(DLNA_LOG_PRIO_INFO, TAG, "%s", host_status_line(status, scan).c_str());
            } else {
                dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "stopping on signal %d", signal_number);
                stop = true;
            }
        }
        // After the first scan, since one rescan of the tree runs at a time.
        // In the background, so that a large library does not hold up the
        // answers; at once only when no rescan thread can be started.
        if (hangup && published_done) {
            hangup = false;
            if (dms_contentUpdateStart(server) == DLNA_ERR_NOMEM) dms_contentUpdate(server);
        }
        std::vector<std::string> changed;
        if (published_done && watch.take_due(now, &changed)) {
            // The folder that holds every change, and what lies below it.
            std::string common = host_common_folder(changed);
            dlna_log_print(DLNA_LOG_PRIO_INFO, TAG, "rescanning %s after changes",
                           common.empty() ? "the folders" : common.c_str());
            if (dms_contentUpdatePathStart(server, common.empty() ? "/" : common.c_str()) == DLNA_ERR_NOMEM)
                dms_contentUpdate(server);
        }
        dms_scan_progress scan{};
        dms_getScanProgress(server, &scan);
        progress.tick(scan, now);
    }
    // The free ends a scan that still runs.
    progress_lock lock(loop);
    g_serving.stopping = true;
    dms_free(server);
    return 0;
}
