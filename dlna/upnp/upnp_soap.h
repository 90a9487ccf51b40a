// The SOAP server's entry as the device core routes it: the protocol table's
// soap_process (upnp_server_protocols_set). It hands the SOAP server the
// device facts of the connection's upnp_server.
#pragma once

struct http_session;
struct http_message;
struct http_receiver;

void upnp_soap_process(http_session* session, http_message* message, http_receiver* receiver);
