// dmsd's server with the one thing dmsd leaves to a host: making the
// provisional upload items that clients then POST into. For the fault tests
// in the namespaces:
//   dms_upload_host FOLDER STATE_DIR DATA_DIR
// serves FOLDER like "dmsd FOLDER --state-dir STATE_DIR --data-dir DATA_DIR".
// Each SIGUSR1 makes one upload item (an MP3 in "Upload Files") and appends
// its object number, a space and its file's path as a line to
// STATE_DIR/uploads. Each SIGUSR2 appends the loop's pending entries (reads,
// writes, timers, posted events) as a line to STATE_DIR/loop, so that a test
// sees what a connection leaves behind. SIGTERM or SIGINT stops and frees
// everything.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "dlna/base/dlna_result.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/media/info_media.h"
#include "dlna/upnp/upnp_server.h"
#include "host/options.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"

namespace {

// One provisional item in the upload folder; false when none could be made.
bool make_upload(dms* server, const std::string& list) {
    auto* cds = reinterpret_cast<dms_cds*>(dms_service_lookup(server, DMS_SERVICE_CDS));
    contents_manager* m = cds ? cds->manager : nullptr;
    if (!m || !m->upload_files) return false;
    int32_t id = contents_id_get(m);
    if (id < 0) return false;
    std::string path = std::string(m->upload_dir) + "/" + std::to_string(id) + ".mp3";
    media_info info{};
    info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
    info.ctype = CTYPE_MP3;
    info.class_flags = MEDIA_CLASS_AUDIO;
    contents* item = info.path ? contents_add_upload(m, m->upload_files, &info) : nullptr;
    media_info_free(&info);
    if (!item) return false;
    FILE* f = std::fopen(list.c_str(), "a");
    if (!f) return false;
    std::fprintf(f, "%s %s\n", contents_id_of(item).text(), item->fullpath);
    return std::fclose(f) == 0;
}

bool report_loop(event_manager* loop, const std::string& list) {
    int32_t timers = 0;
    for (const event_list& l : loop->timers) timers += l.count;
    FILE* f = std::fopen(list.c_str(), "a");
    if (!f) return false;
    std::fprintf(f, "%d %d %d %d\n", loop->reads.count, loop->writes.count, timers, loop->posted.count);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FOLDER STATE_DIR DATA_DIR\n", argv[0]);
        return 2;
    }
    std::string state_dir = argv[2];
    std::string problem = host_state_prepare(state_dir, argv[3]);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    host_state_layout layout = host_state_paths(state_dir);
    std::string upload_dir = state_dir + "/upload";
    mkdir(upload_dir.c_str(), 0755);
    std::string list = state_dir + "/uploads";
    std::string loop_list = state_dir + "/loop";
    dlna_log_set_level(1);

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    event_manager* loop = _net_get_access_progress();
    dms* server = nullptr;
    int result = -1;
    {
        progress_lock lock(loop);
        contents_settings settings{};
        settings.upload_dir = upload_dir.c_str();
        settings.repair_path = layout.repair_file.c_str();
        server = dms_alloc_with(loop, UPNP_HTTP_PORT, layout.config_dir.c_str(), state_dir.c_str(),
                                HOST_DEVICE_DESCRIPTION, 0, &settings);
        result = server ? dms_start(server) : -1;
        if (server && result != DLNA_OK) dms_free(server);
    }
    if (result != DLNA_OK) {
        std::fprintf(stderr, "the device does not start (%d)\n", result);
        return 1;
    }
    _net_start_access_progress();
    if (dms_publishFolder(server, argv[1]) != DLNA_OK) std::fprintf(stderr, "the folder is not published\n");

    for (;;) {
        int s = 0;
        sigwait(&signals, &s);
        if (s != SIGUSR1 && s != SIGUSR2) break;
        progress_lock lock(loop);
        if (s == SIGUSR2) {
            if (!report_loop(loop, loop_list)) std::fprintf(stderr, "dms_upload_host: no loop report\n");
        } else if (!make_upload(server, list)) {
            std::fprintf(stderr, "dms_upload_host: no upload item\n");
        }
    }
    progress_lock lock(loop);
    dms_free(server);
    std::fprintf(stderr, "dms_upload_host: stopped\n");
    return 0;
}
