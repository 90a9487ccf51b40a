// Result codes shared by the device core, the HTTP stack and the protocol
// servers. Success is 0; failures lie just above -65536. Codes that only one
// module returns are named in that module.
#pragma once

constexpr int DLNA_OK = 0;
// Memory ran out.
constexpr int DLNA_ERR_NOMEM = -65535;
// The device description file cannot be read or written.
constexpr int DLNA_ERR_DESCRIPTION_IO = -65510;
// No interface with that index.
constexpr int DLNA_ERR_NO_INTERFACE = -65515;
// No device description loaded.
constexpr int DLNA_ERR_NO_DESCRIPTION = -65518;
// A URL that cannot be requested: not an HTTP URL, or without "//".
constexpr int DLNA_ERR_BAD_URL = -65520;
// The description lacks a required element.
constexpr int DLNA_ERR_DESCRIPTION_ELEMENT = -65521;
// A missing object, service or hardware address; also a byte range whose
// last byte lies before its first.
constexpr int DLNA_ERR_NOT_FOUND = -65522;
// The listening socket cannot be opened.
constexpr int DLNA_ERR_LISTEN = -65531;
