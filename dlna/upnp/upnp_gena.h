// The GENA server as the device core's eventing plug-in.
#pragma once

#include "dlna/upnp/upnp_server.h"

// Fills the GENA entries of a protocol table (the others stay as they are).
void upnp_gena_protocols(upnp_protocols* table);
