// What a user reads when serving begins and when the network changes: one
// line with the name a television shows, where the server answers, the
// folders and the item count; then one line for each address it starts or
// stops answering at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct upnp_if_manager;

// An interface the device announces itself on, with its primary address.
struct host_endpoint {
    std::string interface;
    std::string address;  // dotted IPv4
    bool operator==(const host_endpoint&) const = default;
};

// The interfaces SSDP runs on now, in the manager's order (under the loop's lock).
std::vector<host_endpoint> host_served(const upnp_if_manager* manager);

// serving "NAME" at ADDR:PORT (IF), ...; folders: A, B; N items
std::string host_serving_line(const std::string& name, const std::vector<host_endpoint>& served,
                              uint16_t port, const std::vector<std::string>& folders, uint32_t items);
// "now serving at ADDR:PORT (IF)" for each endpoint that came, "no longer
// serving at ADDR:PORT (IF)" for each that went, those first.
std::vector<std::string> host_endpoint_changes(const std::vector<host_endpoint>& before,
                                               const std::vector<host_endpoint>& now, uint16_t port);
