/*
 * Installs a handler that, for each request, takes the upnp_server from the session argument and
 * passes its udn, services, callback and context to soap_server_process.
 */
#include "dlna/upnp/upnp_soap.h"

#include "dlna/http/http_session.h"
#include "dlna/soap/soap_server.h"

namespace {

void soap_process(http_session* session, http_message* message, http_receiver* receiver) {
    auto* server = static_cast<upnp_server*>(http_session_arg(session));
    soap_device device{server->udn, &server->services, server->callback, server->info};
    soap_server_process(&device, session, message, receiver);
}

}  // namespace

void upnp_soap_protocols(upnp_protocols* table) { table->soap_process = soap_process; }
