// The host's access profile file: which clients, named by the hardware
// address of their network interface, may use the server.
//
//   # comment (also after an entry)
//   default deny            decision for clients not listed (allow when absent)
//   allow 00:11:22:aa:bb:cc
//   deny  00:11:22:dd:ee:ff
//   deny  unknown
// Addresses are six pairs of hex digits joined by ":" or "-", in either case;
// they are kept in the lower-case colon form that the neighbour lookup gives.
// The word "unknown" stands for clients whose address the lookup cannot find
// (loopback and routed clients).
#pragma once

#include <string>
#include <vector>

#include "dlna/dms/dms_auth.h"

// Owner of the profile record and its table, which the server reads for as
// long as it runs.
struct host_access {
    host_access() = default;
    host_access(const host_access&) = delete;
    host_access& operator=(const host_access&) = delete;
    std::vector<dms_auth_entry> entries;
    dms_auth_profile profile{};  // points into entries once parsed
};

// Reads the file into access. Empty text on success, else
// "FILE:LINE: what is wrong" (or "FILE: cannot read ...").
std::string host_access_load(const std::string& path, host_access* access);
// The same for a text already read; name is used in the messages.
std::string host_access_parse(const std::string& text, const std::string& name, host_access* access);
