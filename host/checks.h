// Checks before the start that turn what would stop the server later, or
// make it answer nobody, into one line naming what to change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peer/unique_fd.h"

// Empty when the HTTP port can be had on every address, else what to do:
// "port 2869 is in use; choose another with --port".
std::string host_port_problem(uint16_t port);

// An interface as the system lists it.
struct host_interface {
    std::string name;
    bool up = false;
    bool ipv4 = false;  // has an IPv4 address
    bool loopback = false;
};
std::vector<host_interface> host_interfaces();

// An interface may come up later (a cable, a USB adapter, the wireless
// network): the server then serves it, so neither case stops the start.
struct host_interface_verdict {
    std::string problem;   // empty: an interface can be served now
    bool missing = false;  // no interface of the names given exists at all
};
// Whether the wanted interfaces (empty: any) give the server one to serve.
host_interface_verdict host_interface_check(const std::vector<std::string>& wanted,
                                            const std::vector<host_interface>& present);

// Empty when the state directory can be written, or made by us (may_create:
// its nearest existing parent is writable), else what to change.
std::string host_state_dir_problem(const std::string& state_dir, bool may_create);
// The same for the folder clients upload into, which may be made.
std::string host_upload_dir_problem(const std::string& upload_dir);

// One server per state directory: two would announce the same device at two
// addresses. Takes the lock on the state directory's lock file (which then
// holds our process id) into held, for as long as held lives. Empty text, or
// "state directory DIR is in use by process PID".
constexpr const char* HOST_STATE_LOCK = "dmsd.lock";
std::string host_state_lock(const std::string& state_dir, unique_fd* held);
