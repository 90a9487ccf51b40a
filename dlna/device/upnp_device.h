// What the protocol servers below the device core know of the device: the
// core owns this record, hands it down when it creates them and fills it in
// as it starts, so that they never read the core's own record.
#pragma once

#include <cstdint>

struct event_manager;
struct sXML_NodeList;
struct upnp_if_manager;
struct dlna_inet_addr;

struct upnp_device {
    event_manager* progress;
    uint16_t port;                 // HTTP port
    const char* desc_file;         // the description's file name: the path of LOCATION
    const char* udn;               // "uuid:..." while the description is loaded, else null
    sXML_NodeList* devices;        // every "device" element, in document order
    sXML_NodeList* service_lists;  // every "serviceList" element
    upnp_if_manager* if_manager;   // the interfaces and their lookups
    // Whether the client at that address may use the device (the access
    // profile); null admits everyone.
    int (*admits)(void* core, const dlna_inet_addr* client);
    void* core;
};
