#include "dlna/dms/dms.h"

#include <cstring>

#include "dlna/base/dlna_result.h"
#include "dlna/contents/contents.h"
#include "dlna/dms/dms_auth.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/dms/dms_cms.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/http/http_session.h"
#include "dlna/ssdp/ssdp.h"
#include "dlna/upnp/upnp_gena.h"
#include "dlna/upnp/upnp_server.h"
#include "dlna/upnp/upnp_soap.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

constexpr const char SERVICE_ID_PREFIX[] = "urn:upnp-org:serviceId:";

// The device core's plug-ins are process-wide; the table lives as long as
// the process, so every server made later finds it.
void protocols_install() {
    // Built once, on the first call; later calls register the same table again. Both fillers write
    // into one zeroed record, so entries that neither sets stay null.
    static upnp_protocols table = [] {
        upnp_protocols t{};
        upnp_gena_protocols(&t);
        upnp_soap_protocols(&t);
        return t;
    }();
    upnp_server_protocols_set(&table);
}

// The cast relies on the service head being the first member. Nothing checks the type, so pass
// only the record from the matching slot.
dms_cds* cds_of(dms_service* service) { return reinterpret_cast<dms_cds*>(service); }
dms_cms* cms_of(dms_service* service) { return reinterpret_cast<dms_cms*>(service); }

}  // namespace

dms* dms_alloc(event_manager* progress, void* /*reserved*/, uint16_t port, const char* config_dir,
               const char* desc_dir, const char* desc_file, uint32_t options) {
    return dms_alloc_with(progress, port, config_dir, desc_dir, desc_file, options, nullptr);
}

dms* dms_alloc_with(event_manager* progress, uint16_t port, const char* config_dir, const char* desc_dir,
                    const char* desc_file, uint32_t options, const contents_settings* settings) {
    DLNA_REQUIRE(progress && config_dir && desc_dir && desc_file);
    auto* server = static_cast<dms*>(xcalloc(MEM_DMS, sizeof(dms), __LINE__, __FILE__));
    if (!server) return nullptr;
    server->content_settings = settings;
    protocols_install();
    server->ssdp = dlna_ssdp_alloc(progress);
    uint32_t features = (options & DMS_OPTION_NO_PROTOCOLS) == DMS_OPTION_NO_PROTOCOLS
                            ? 0
                            : UPNP_FEATURE_SSDP | UPNP_FEATURE_GENA;
    if (server->ssdp)
        server->server = upnp_server_alloc(progress, port, config_dir, desc_dir, desc_file, features,
                                           dms_service_dispatch, server, server->ssdp);
    if (server->server) {
        server->service_lookup = dms_service_lookup;
        server->server->client_check = dms_client_authentication;
        server->server->search_check = dms_client_search_check;
        // Without an access profile everybody is admitted.
        upnp_server_admits_all_set(server->server, true);
        dms_cds* cds = dms_cds_alloc(server);
        if (cds) {
            server->services[DMS_SERVICE_CDS] = &cds->head;
            dms_cms* cms = dms_cms_alloc(server, cds->manager->media);
            if (cms) server->services[DMS_SERVICE_CMS] = &cms->head;
            server->server->http.status = dms_status_facts;
            server->server->http.status_arg = server;
        }
    }
    server->content_settings = nullptr;
    if (!server->services[DMS_SERVICE_CMS]) {
        dms_free(server);
        return nullptr;
    }
    return server;
}

int32_t dms_start(dms* server) {
    DLNA_REQUIRE(server && server->server);
    // The services come first so that they are started by the time the core can pass them
    // requests.
    for (dms_service* service : server->services)
        if (service) service->start(service);
    return upnp_server_start(server->server);
}

int32_t dms_stop(dms* server) {
    DLNA_REQUIRE(server);
    // The connections' other loops first, while the services are whole.
    if (server->server && server->server->http_master) http_master_loops_stop(server->server->http_master);
    for (dms_service* service : server->services)
        if (service && service->stop) service->stop(service);
    return server->server ? upnp_server_stop(server->server) : DLNA_OK;
}

// All services are stopped before the first is started again. One without a stop operation simply
// gets another start call, so its start must bear being repeated.
int32_t dms_update(dms* server) {
    DLNA_REQUIRE(server);
    for (dms_service* service : server->services)
        if (service && service->stop) service->stop(service);
    for (dms_service* service : server->services)
        if (service) service->start(service);
    return DLNA_OK;
}

// Takes the parts down from the top: the core was given the transport when it was made, so the
// transport is freed after it.
int32_t dms_free(dms* server) {
    DLNA_REQUIRE(server);
    dms_stop(server);
    if (server->services[DMS_SERVICE_CDS]) dms_cds_free(cds_of(server->services[DMS_SERVICE_CDS]));
    if (server->services[DMS_SERVICE_CMS]) dms_cms_free(cms_of(server->services[DMS_SERVICE_CMS]));
    if (server->server) upnp_server_free(server->server);
    if (server->ssdp) dlna_ssdp_free(server->ssdp);
    xfree(MEM_DMS, server);
    return DLNA_OK;
}

int32_t dms_if_start(dms* server, uint32_t index) {
    DLNA_REQUIRE(server && server->server);
    return upnp_server_if_start(server->server, index);
}

int32_t dms_if_stop(dms* server, uint32_t index) {
    DLNA_REQUIRE(server && server->server);
    return upnp_server_if_stop(server->server, index);
}

void dms_set_loops(uint32_t count) { http_loops_set(count); }

event_manager* dms_get_progress(dms* server) {
    DLNA_REQUIRE(server && server->server && server->server->progress);
    return server->server->progress;
}

// A negative index breaks the precondition, while one past the last slot just gives null, so a
// caller can count up until null.
dms_service* dms_service_lookup(dms* server, int32_t index) {
    DLNA_REQUIRE(server && index >= 0);
    return index < DMS_SERVICE_SLOTS ? server->services[index] : nullptr;
}

dms_service* dms_service_lookup_by_name(dms* server, const char* name) {
    DLNA_REQUIRE(server && name);
    for (dms_service* service : server->services)
        if (service && strcmp(service->name, name) == 0) return service;
    return nullptr;
}

int32_t dms_service_dispatch(int32_t event, void* request, void* info) {
    DLNA_REQUIRE(request && info);
    auto* server = static_cast<dms*>(info);
    // Every request record starts with a pointer to its service identifier.
    const char* id = *static_cast<const char* const*>(request);
    // The length leaves out the terminating zero: 23 characters are compared and skipped, so
    // "urn:upnp-org:serviceId:ContentDirectory" yields "ContentDirectory". A null or foreign
    // identifier is answered with 0.
    if (!id || strncmp(id, SERVICE_ID_PREFIX, sizeof SERVICE_ID_PREFIX - 1) != 0) return 0;
    const char* name = id + sizeof SERVICE_ID_PREFIX - 1;
    dms_service* service = dms_service_lookup_by_name(server, name);
    if (!service) {
        dlna_printf("Unsupported service: %s\n", name);
        return 0;
    }
    // The operations are called without a null check, so each service must set all three.
    switch (event) {
        case UPNP_CONTROL_ACTION_REQUEST:
            return service->action(service, request);
        case UPNP_EVENT_SUBSCRIPTION_REQUEST:
            return service->subscribe(service, request);
        case UPNP_CONTROL_GET_VAR_REQUEST:
            return service->get_var(service, request);
        default:
            return 0;
    }
}
