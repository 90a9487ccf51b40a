// The SOAP server as the device core's control plug-in: it hands the SOAP
// server the device facts of the connection's upnp_server.
#pragma once

#include "dlna/upnp/upnp_server.h"

// Fills the SOAP entry of a protocol table (the others stay as they are).
void upnp_soap_protocols(upnp_protocols* table);
