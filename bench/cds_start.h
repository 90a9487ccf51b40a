// The ContentDirectory alone on a device core that is never started: no
// interface is scanned and no port is opened.
#pragma once

#include <cstdlib>
#include <string>

#include "dlna/dms/dms.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/upnp/upnp_server.h"

// Under the loop's lock; a benchmark that cannot make it exits.
inline dms_cds* bench_cds_start(event_manager* loop, dms* server, const std::string& config) {
    server->server = upnp_server_alloc(loop, 2869, config.c_str(), config.c_str(), "dms.xml", 0, nullptr,
                                       nullptr, nullptr);
    if (!server->server) std::exit(1);
    server->service_lookup = [](dms* d, int32_t index) { return index < 2 ? d->services[index] : nullptr; };
    dms_cds* cds = dms_cds_alloc(server);
    if (!cds) std::exit(1);
    server->services[0] = &cds->head;
    return cds;
}
