// The part of a UPnP server that the SSDP server reads, without the device
// core: a parsed description, and an interface manager holding one interface
// with its primary address. Shared by the SSDP tests, fuzz target and
// benchmark.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "dlna/device/upnp_device.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/xml/sxml.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

// One MediaServer:1 with its two services, and a service element without a
// type (which is not announced).
constexpr const char* SSDP_TEST_DESCRIPTION =
    "<?xml version=\"1.0\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
    "<device>\n"
    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\n"
    "<friendlyName>test</friendlyName>\n"
    "<UDN>uuid:4d696e69-444c-164e-9d41-001122334455</UDN>\n"
    "<serviceList>\n"
    "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service>\n"
    "<service><serviceId>no type</serviceId></service>\n"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType></service>\n"
    "</serviceList>\n"
    "</device>\n"
    "</root>\n";

struct ssdp_test_device {
    event_manager* loop = dlnaProgressAllocPeer();
    sXML* description = nullptr;
    upnp_device upnp{};
    upnp_if_manager manager{};
    upnp_if ifp{};  // up, UPnP wanted and running
    upnp_if_address address{};

    ssdp_test_device(const char* description_text, const char* name, const char* address_text, uint8_t prefix,
                     uint16_t port) {
        if (!loop || sXML_ParseStr(description_text, &description) != 0) std::abort();
        upnp.progress = loop;
        upnp.port = port;
        upnp.udn = sXML_getFirstElementValue(description, "UDN");
        upnp.desc_file = "dms.xml";
        upnp.devices = sXML_getElementsByTagName(description, "device");
        upnp.service_lists = sXML_getElementsByTagName(description, "serviceList");
        upnp.if_manager = &manager;
        manager.progress = loop;
        address.interface = &ifp;
        address.prefix = prefix;
        dlna_inet_aton(address_text, &address.address);
        ifp.manager = &manager;
        ifp.index = 1;
        ifp.name = const_cast<char*>(name);
        ifp.flags = UPNP_IF_UP | UPNP_IF_UPNP_UP | UPNP_IF_UPNP_RUNNING;
        ifp.addresses.append(&address);
        ifp.primary_address = [](const upnp_if* i) { return i->addresses.head; };
        ifp.is_upnp_running = [](const upnp_if* i) { return (i->flags & UPNP_IF_UPNP_RUNNING) ? 1 : 0; };
        ifp.is_loopback = [](const upnp_if* i) { return (i->flags & UPNP_IF_LOOPBACK) ? 1 : 0; };
        manager.interfaces.append(&ifp);
    }

    ~ssdp_test_device() {
        sXML_NodeFree(upnp.devices);
        sXML_NodeFree(upnp.service_lists);
        sXML_Unlock(description);
        dlnaProgressFreePeer(loop);
    }

    ssdp_test_device(const ssdp_test_device&) = delete;
    ssdp_test_device& operator=(const ssdp_test_device&) = delete;
};
