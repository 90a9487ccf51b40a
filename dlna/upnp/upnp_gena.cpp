#include "dlna/upnp/upnp_gena.h"

#include "dlna/gena/gena_server.h"
#include "dlna/http/http_session.h"

namespace {

// GENA reads the core's fields when it needs them: the description, the
// device name and the HTTP master exist only later than GENA itself.
gena_server* gena_alloc(upnp_server* upnp) {
    gena_device device{upnp->progress,  &upnp->http_master, &upnp->description, &upnp->udn,
                       &upnp->services, &upnp->if_manager,  &upnp->callback,    &upnp->info};
    return gena_server_alloc(&device);
}

void gena_process(http_session* session, http_message* message) {
    auto* upnp = static_cast<upnp_server*>(http_session_arg(session));
    gena_server_process(upnp->gena_server, session, message);
}

}  // namespace

void upnp_gena_protocols(upnp_protocols* table) {
    table->gena_alloc = gena_alloc;
    table->gena_free = gena_server_free;
    table->gena_start = gena_server_start;
    table->gena_stop = gena_server_stop;
    table->gena_process = gena_process;
}
