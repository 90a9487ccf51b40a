// Any header block as an event request to the GENA server of a device with
// one service, from a client on an interface of 10.0.0.0/8. Each request
// gets exactly one answer, and a stop leaves no subscription behind. The
// event loop is never run: answers stay queued and timers pending until the
// connection and the subscriptions are freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dlna/device/service.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/gena/gena_server.h"
#include "dlna/http/http_parser.h"
#include "dlna/http/http_session.h"
#include "dlna/http/http_session_internal.h"
#include "dlna/xml/sxml.h"
#include "peer/progress_peer.h"

namespace {

constexpr uint32_t IF_INDEX = 3;
const char* DESCRIPTION =
    "<root><device><UDN>uuid:12345678-1234-1234-1234-123456789abc</UDN><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml</SCPDURL>"
    "<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL></service></serviceList></device></root>";

int32_t no_event(http_session*, http_receiver*, int) { return 0; }

struct device {
    event_manager* loop = _net_get_access_progress();
    http_master* master = nullptr;
    sXML* description = nullptr;
    char* udn = const_cast<char*>("uuid:12345678-1234-1234-1234-123456789abc");
    service_table services{};
    upnp_if_manager* if_manager = nullptr;
    gena_service_callback callback = nullptr;
    void* info = nullptr;
    upnp_if_manager manager{};  // only its interface list is read
    upnp_if interface {};
    upnp_if_address address{};
    gena_server* server = nullptr;

    device() {
        progress_lock lock(loop);
        sXML_ParseStr(DESCRIPTION, &description);
        master = http_master_alloc(loop, nullptr);
        if_manager = &manager;
        interface.index = IF_INDEX;
        address.interface = &interface;
        address.prefix = 8;
        address.address = {DLNA_INET_IPV4, {10, 0, 0, 1}};
        interface.addresses.append(&address);
        manager.interfaces.append(&interface);
        gena_device d{loop, &master, &description, &udn, &services, &if_manager, &callback, &info};
        server = gena_server_alloc(&d);
        if (!server || gena_server_start(server) != 0) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static device dev;
    progress_lock lock(dev.loop);
    http_session* session = http_session_alloc(dev.master, -1, no_event, nullptr, nullptr);
    if (!session) return 0;
    session->if_index = static_cast<int32_t>(IF_INDEX);
    {
        // A failed answer cancels the connection; it is freed only here.
        http_session_guard guard(session);
        http_parser* p = &session->reader.parser;
        sbuf_add(&p->raw, data, static_cast<uint32_t>(size));
        int r = http_parse(p);
        bool event_request = p->method == HTTP_METHOD_SUBSCRIBE || p->method == HTTP_METHOD_UNSUBSCRIBE ||
                             p->method == HTTP_METHOD_NOTIFY;
        if (r == HTTP_PARSE_DONE && p->state >= HTTP_STATE_BODY && event_request) {
            gena_server_process(dev.server, session, p);
            if (!session->cancelled && session->senders.count != 1) __builtin_trap();
        }
        http_session_cancel(session);
    }
    gena_server_stop(dev.server);
    for (service* s = dev.services.services.head; s; s = s->next)
        if (s->subscription_count != 0 || !s->subscriptions.empty()) __builtin_trap();
    return 0;
}
