// The device core with SSDP and GENA and a stand-in for the two services,
// for the eventing tests in the namespaces:
//   gena_standin DESCRIPTION_DIR
// serves DESCRIPTION_DIR/dms.xml on port 2869. The ContentDirectory's
// SystemUpdateID starts at 1; SIGUSR1 counts it up and reports the change.
// SIGTERM or SIGINT stops and frees everything, and the exit status is 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dlna/gena/gena_server.h"
#include "dlna/http/http_session.h"
#include "dlna/ssdp/ssdp.h"
#include "dlna/upnp/upnp_gena.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/log_peer.h"
#include "peer/progress_peer.h"

namespace {

int g_update_id = 1;  // changed and read on the loop's lock

int32_t service_request(int32_t event, void* record, void*) {
    if (event != UPNP_EVENT_SUBSCRIPTION_REQUEST) return -1;
    auto* p = static_cast<gena_properties*>(record);
    std::string id = p->service_id;
    if (id == "urn:upnp-org:serviceId:ContentDirectory") {
        gena_server_property_set(p, "SystemUpdateID", std::to_string(g_update_id).c_str());
        gena_server_property_set(p, "TransferIDs", "");
    } else {
        gena_server_property_set(p, "SourceProtocolInfo", "http-get:*:audio/mpeg:*,http-get:*:video/mpeg:*");
        gena_server_property_set(p, "SinkProtocolInfo", "");
        gena_server_property_set(p, "CurrentConnectionIDs", "0");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DESCRIPTION_DIR\n", argv[0]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    static upnp_protocols protocols{};
    upnp_gena_protocols(&protocols);
    upnp_server_protocols_set(&protocols);

    // The loops the test run asks for, as dmsd takes them.
    if (const char* loops = std::getenv("DMSD_LOOPS"))
        http_loops_set(static_cast<uint32_t>(std::atoi(loops)));
    event_manager* loop = _net_get_access_progress();
    dlnaProgressLockPeer(loop);
    dlna_ssdp* ssdp = dlna_ssdp_alloc(loop);
    upnp_server* server =
        ssdp ? upnp_server_alloc(loop, UPNP_HTTP_PORT, argv[1], argv[1], "dms.xml",
                                 UPNP_FEATURE_SSDP | UPNP_FEATURE_GENA, service_request, nullptr, ssdp)
             : nullptr;
    int result = server ? upnp_server_start(server) : -1;
    dlnaProgressUnlockPeer(loop);
    if (result != 0) {
        std::fprintf(stderr, "the device does not start (%d)\n", result);
        return 1;
    }
    _net_start_access_progress();

    for (;;) {
        int s = 0;
        sigwait(&signals, &s);
        if (s != SIGUSR1) break;
        progress_lock lock(loop);
        ++g_update_id;
        dlna_printf("SystemUpdateID %d\n", g_update_id);
        gena_server_event_notify(server->gena_server, "ContentDirectory");
    }
    dlnaProgressLockPeer(loop);
    upnp_server_stop(server);
    upnp_server_free(server);
    dlna_ssdp_free(ssdp);
    dlnaProgressUnlockPeer(loop);
    // The tests look for this line: a fault while stopping never prints it.
    std::fprintf(stderr, "gena_standin: stopped\n");
    return 0;
}
