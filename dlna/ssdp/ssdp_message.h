// The rules of SSDP messages: which datagrams are for a control point, which
// parsed messages are well-formed SSDP, and how a search target (an ST value)
// is classified, split and matched against the description's types.
#pragma once

#include <cstdint>

struct http_message;
struct upnp_if;

constexpr uint16_t SSDP_PORT = 1900;
constexpr const char* SSDP_GROUP = "239.255.255.250";
// Largest datagram received; the buffers hold one byte more for the NUL.
constexpr int32_t SSDP_PACKET_MAX = 2560;
// Size of the text fields of an ssdp_target and of the URL and USN texts.
constexpr int32_t SSDP_TEXT_MAX = 180;

// Search-target types.
constexpr int32_t SSDP_TYPE_INVALID = -1;
constexpr int32_t SSDP_TYPE_ALL = 0;
constexpr int32_t SSDP_TYPE_ROOTDEVICE = 1;
constexpr int32_t SSDP_TYPE_UUID = 2;
constexpr int32_t SSDP_TYPE_DEVICE = 3;
constexpr int32_t SSDP_TYPE_DEVICE_PREFIX = 4;
constexpr int32_t SSDP_TYPE_SERVICE = 5;

// A classified search target (an ST value).
struct ssdp_target {
    int32_t type;                 // SSDP_TYPE_*
    char uuid[SSDP_TEXT_MAX];     // the part naming a device by UUID, or empty
    char device[SSDP_TEXT_MAX];   // device type URN, or empty
    char service[SSDP_TEXT_MAX];  // service type URN, or empty
};

// 1 when the datagram is a NOTIFY (for the client), else 0.
int ssdp_is_message_for_client(const char* text, int32_t length);

// 1 when a parsed datagram is a well-formed SSDP message, else 0. The HOST is
// the group, or (a unicast search) an address of the receiving interface
// with port 1900 or none; without an interface only the group.
int ssdp_valid_message(const http_message* message, const upnp_if* receiving = nullptr);
// 1 when the message's HOST is the group (a multicast search), else 0.
int ssdp_host_is_group(const http_message* message);

// The type of an ST value: "ssdp:all" and "upnp:rootdevice" exactly, a UUID
// (alone, or with "::upnp:rootdevice" a root-device search), the device
// prefix "urn:schemas-upnp-org:device:" exactly, or a type URN
// "urn:domain:device:type[:version]" (or ":service:"); anything else is
// SSDP_TYPE_INVALID.
int32_t ssdp_type_fetch(const char* target);
// Fills uuid, device and service of the record; 0 when any part was found.
int ssdp_service_fetch(const char* target, ssdp_target* record);
// Splits and classifies; 0, or -1 for SSDP_TYPE_INVALID.
int ssdp_string_fetch(const char* target, ssdp_target* record);
// 1 when a described type URN answers a searched one: the whole type name is
// the same (letter case aside) and the searched version, when given, is not
// above the described one. Else 0.
int ssdp_type_matches(const char* described, const char* searched);
