/*
 * Turns the interface manager's list into endpoint records and words them for the user.
 * host_served takes a snapshot of the running interfaces, host_serving_line renders one as the
 * start message, and host_endpoint_changes compares two of them to report what came and went. No
 * state is kept here, so the caller has to hold on to the earlier snapshot.
 */
#include "host/announce.h"

#include <algorithm>
#include <cstdio>

#include "dlna/device/upnp_interface.h"

namespace {

std::string where(const host_endpoint& e, uint16_t port) {
    return e.address + ":" + std::to_string(port) + " (" + e.interface + ")";
}

bool has(const std::vector<host_endpoint>& list, const host_endpoint& e) {
    return std::find(list.begin(), list.end(), e) != list.end();
}

}  // namespace

std::vector<host_endpoint> host_served(const upnp_if_manager* manager) {
    std::vector<host_endpoint> served;
    for (const upnp_if* i = manager->interfaces.head; i; i = i->next) {
        // An interface that is not running or has no primary address is left out, so it cannot
        // appear in a snapshot with an empty address.
        const upnp_if_address* a = i->is_upnp_running(i) ? i->primary_address(i) : nullptr;
        if (!a) continue;
        char text[16];
        const uint8_t* b = a->address.bytes;
        snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        served.push_back({i->name ? i->name : "?", text});
    }
    return served;
}

std::string host_serving_line(const std::string& name, const std::vector<host_endpoint>& served,
                              uint16_t port, const std::vector<std::string>& folders, uint32_t items) {
    std::string line = "serving \"" + name + "\" at ";
    for (size_t k = 0; k < served.size(); ++k) line += (k ? ", " : "") + where(served[k], port);
    line += "; folders: ";
    for (size_t k = 0; k < folders.size(); ++k) line += (k ? ", " : "") + folders[k];
    return line + "; " + std::to_string(items) + (items == 1 ? " item" : " items");
}

std::vector<std::string> host_endpoint_changes(const std::vector<host_endpoint>& before,
                                               const std::vector<host_endpoint>& now, uint16_t port) {
    std::vector<std::string> lines;
    for (const host_endpoint& e : before)
        if (!has(now, e)) lines.push_back("no longer serving at " + where(e, port));
    for (const host_endpoint& e : now)
        if (!has(before, e)) lines.push_back("now serving at " + where(e, port));
    return lines;
}
