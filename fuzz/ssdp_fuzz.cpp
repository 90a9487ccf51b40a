// Any datagram through the SSDP server's receive path: parsing, validation,
// the search rules and the choice of answers. The server's unicast socket is
// closed (-1), so answers are built and their sends fail: nothing leaves the
// process. The server's state must not change.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dlna/ssdp/ssdp_server.h"
#include "peer/net_peer.h"
#include "tests/ssdp/ssdp_device.h"

namespace {

constexpr const char* DESCRIPTION =
    "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<UDN>uuid:4d696e69-444c-164e-9d41-001122334455</UDN><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType></service>"
    "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
    "</device></deviceList></device></root>";

struct fixture {
    ssdp_test_device device{DESCRIPTION, "eth0", "10.0.0.1", 24, 2869};
    ssdp_server* server = ssdp_server_alloc(&device.upnp, nullptr);
    ssdp_server_if* record = server ? ssdp_server_if_get(server, &device.ifp) : nullptr;

    fixture() {
        if (!record || ssdp_server_if_desc_url(record, &device.address.address) != 0) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    // As received: at most one datagram's bytes, NUL-terminated.
    std::string text(reinterpret_cast<const char*>(data), size < SSDP_PACKET_MAX ? size : SSDP_PACKET_MAX);
    dlna_inet_addr from{};
    dlna_inet_aton("10.0.0.2", &from);
    uint16_t port = size > 0 ? static_cast<uint16_t>(1000 + data[0] * 4) : 5000;
    // Every input may be answered: the per-second limit would otherwise keep
    // the answer paths out of reach after the first few.
    f.server->answers_total = 0;
    for (ssdp_answer_budget& b : f.server->answer_budgets) b.sent = 0;
    ssdp_server_packet_parse(f.record, text.c_str(), static_cast<int32_t>(text.size() + 1), &from, port);
    if (f.record->clients.count != 0 || f.server->sock != -1 || f.server->timer.pending()) std::abort();
    return 0;
}
