/*
 * Judges parsed SSDP messages and takes search targets apart, keeping no state between calls. A
 * target goes through two independent passes: one classifies the whole string by its form, the
 * other cuts out the UUID, device type and service type by looking for markers. ssdp_string_fetch
 * runs both and lets the classification alone decide success. The type comparison then tells
 * whether a described type satisfies the one that was cut out.
 */
#include "dlna/ssdp/ssdp_message.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "dlna/device/upnp_interface.h"
#include "dlna/http/http_parser.h"
#include "dlna/ssdp/ssdp.h"
#include "peer/log_peer.h"
#include "peer/net_peer.h"
#include "peer/string_peer.h"

namespace {

constexpr auto npos = std::string_view::npos;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

// Copies text into a target field, cut to the field's size.
void field_set(char* field, std::string_view prefix, std::string_view text) {
    // The views are not NUL-terminated, so the precision limits each read. A longer text is cut to
    // 179 characters and its NUL.
    std::snprintf(field, SSDP_TEXT_MAX, "%.*s%.*s", static_cast<int>(prefix.size()), prefix.data(),
                  static_cast<int>(text.size()), text.data());
}

enum urn_form { urn_none, urn_device, urn_service };

// "urn:domain:device:type" or "urn:domain:service:type", each with an
// optional ":version" of digits; domain and type are not empty.
urn_form urn_kind(std::string_view st) {
    // Strips the URN from the left. "urn:schemas-upnp-org:service:ContentDirectory:1" becomes
    // "schemas-upnp-org:service:ContentDirectory:1", then "service:ContentDirectory:1", then
    // "ContentDirectory:1", where the colon at 16 separates the type from the version "1".
    if (!st.starts_with("urn:")) return urn_none;
    st.remove_prefix(4);
    auto domain_end = st.find(':');
    if (domain_end == 0 || domain_end == npos) return urn_none;
    st.remove_prefix(domain_end + 1);
    urn_form form = st.starts_with("device:")    ? urn_device
                    : st.starts_with("service:") ? urn_service
                                                 : urn_none;
    if (form == urn_none) return urn_none;
    st.remove_prefix(form == urn_device ? 7 : 8);
    auto type_end = st.find(':');
    if (type_end == 0 || st.empty()) return urn_none;
    if (type_end == npos) return form;
    std::string_view version = st.substr(type_end + 1);
    // A trailing colon leaves an empty version and fails. So does a further colon, since it is not
    // a digit.
    if (version.empty() || version.find_first_not_of("0123456789") != npos) return urn_none;
    return form;
}

// A type URN as its name and its version (-1 when it has none).
struct type_urn {
    // Points into the text given to type_split, so it is valid only as long as that text.
    std::string_view name;
    int64_t version;
};

// "urn:schemas-upnp-org:device:MediaServer:2" gives the name up to "MediaServer" and version 2.
// Without ":2" the last piece is no number, so the whole text is the name and the version is -1.
type_urn type_split(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == npos || colon + 1 == text.size()) return {text, -1};
    std::string_view tail = text.substr(colon + 1);
    // Nine digits keep the version at 999999999 or less; a longer number stays part of the name.
    if (tail.find_first_not_of("0123456789") != npos || tail.size() > 9) return {text, -1};
    int64_t version = 0;
    for (char c : tail) version = version * 10 + (c - '0');
    return {text.substr(0, colon), version};
}

// Whether the HOST value names one of the interface's own addresses, with
// port 1900 or without a port.
bool host_is_own(const char* value, const upnp_if* receiving) {
    if (!receiving) return false;
    std::string_view host(value);
    auto colon = host.find(':');
    if (colon != npos) {
        if (host.substr(colon + 1) != "1900") return false;
        host = host.substr(0, colon);
    }
    char text[16];
    // The longest dotted IPv4 text has 15 characters, which with the NUL fills the array. The copy
    // is needed because the view has no NUL where the port was cut off.
    if (host.size() >= sizeof text) return false;
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    dlna_inet_addr address{};
    if (dlna_inet_aton(text, &address) != 1) return false;
    for (const upnp_if_address* a = receiving->addresses.head; a; a = a->next)
        if (std::memcmp(a->address.bytes, address.bytes, sizeof address.bytes) == 0) return true;
    return false;
}

}  // namespace

int ssdp_is_message_for_client(const char* text, int32_t length) {
    DLNA_REQUIRE(text != nullptr && length >= 0);
    return std::strncmp(text, "NOTIFY", 6) == 0 ? 1 : 0;
}

int ssdp_valid_message(const http_message* message, const upnp_if* receiving) {
    DLNA_REQUIRE(message != nullptr);
    // The answer to a search has neither a request target nor a HOST to check, so it passes at
    // once.
    if (!message->is_request && message->request_method == HTTP_METHOD_MSEARCH) return 1;
    if (message->is_request && message->method != HTTP_METHOD_NOTIFY &&
        message->method != HTTP_METHOD_MSEARCH) {
        dlna_printf("[SSDP] SSDP message invalid method\n");
        return 0;
    }
    if (message->uri.kind != URI_RELATIVE || !message->path || std::strcmp(message->path, "*") != 0) {
        dlna_printf("[SSDP] SSDP message invalid uri\n");
        return 0;
    }
    const http_header* host = http_header_lookup(message, HTTP_HDR_HOST);
    if (!host) {
        // Logs the headers that did arrive, to show what was sent in place of HOST.
        for (const http_header* h = message->headers.head; h; h = h->next) {
            dlna_printf("[SSDP] SSDP message id %d ", h->id);
            dlna_printf("[SSDP] SSDP message name %s ", h->name ? h->name : "(null)");
            dlna_printf("[SSDP] SSDP message value %s ", h->value);
        }
        dlna_printf("[SSDP] SSDP message invalid host %d \n", HTTP_HDR_HOST);
        return 0;
    }
    // Only a search may name the interface's own address; a NOTIFY has to name the group.
    if (std::strncmp(host->value, SSDP_GROUP, std::strlen(SSDP_GROUP)) != 0 &&
        !(message->is_request && message->method == HTTP_METHOD_MSEARCH &&
          host_is_own(host->value, receiving))) {
        dlna_printf("[SSDP] SSDP message invalid port\n");
        return 0;
    }
    return 1;
}

int ssdp_host_is_group(const http_message* message) {
    DLNA_REQUIRE(message != nullptr);
    const http_header* host = http_header_lookup(message, HTTP_HDR_HOST);
    return host && std::strncmp(host->value, SSDP_GROUP, std::strlen(SSDP_GROUP)) == 0 ? 1 : 0;
}

int32_t ssdp_type_fetch(const char* target) {
    DLNA_REQUIRE(target != nullptr);
    std::string_view st(target);
    // Whole targets only: "xssdp:allx" or a text that merely holds
    // ":rootdevice" names nothing.
    if (st == "ssdp:all") return SSDP_TYPE_ALL;
    if (st == "upnp:rootdevice") return SSDP_TYPE_ROOTDEVICE;
    // Text after the UUID other than the root-device suffix does not change the type:
    // "uuid:abc::urn:x:device:Y:1" is still a UUID target.
    if (st.starts_with("uuid:"))
        return st.ends_with("::upnp:rootdevice") ? SSDP_TYPE_ROOTDEVICE : SSDP_TYPE_UUID;
    // This target ends where the type name would begin, so urn_kind would reject it for its empty
    // type.
    if (st == "urn:schemas-upnp-org:device:") return SSDP_TYPE_DEVICE_PREFIX;
    switch (urn_kind(st)) {
        case urn_device:
            return SSDP_TYPE_DEVICE;
        case urn_service:
            return SSDP_TYPE_SERVICE;
        default:
            return SSDP_TYPE_INVALID;
    }
}

int ssdp_service_fetch(const char* target, ssdp_target* record) {
    DLNA_REQUIRE(target != nullptr && record != nullptr);
    // Parts that are not found stay empty strings, which ssdp_advertise tests for. The type field
    // is left to ssdp_string_fetch.
    record->uuid[0] = record->device[0] = record->service[0] = '\0';
    std::string_view st(target);

    // uuid:schemas-upnp-org:device:<type>:<id> names the device type and the
    // device at once.
    if (contains(st, "uuid:schemas")) {
        auto device = st.find(":device");
        if (device == npos) return -1;
        auto type_start = st.find(':', device + std::strlen(":device"));
        if (type_start == npos) return -1;
        auto type_end = st.find(':', type_start + 1);
        if (type_end == npos) return -1;
        // For "uuid:schemas-upnp-org:device:MediaServer:abc" the first colon is at 4 and the type
        // ends at 40. The UUID becomes "uuid:abc" and the device
        // "urn:schemas-upnp-org:device:MediaServer", which has no version and so matches any.
        auto first_colon = st.find(':');
        field_set(record->uuid, "uuid:", st.substr(type_end + 1));
        field_set(record->device, "urn", st.substr(first_colon, type_end - first_colon));
        return 0;
    }

    bool found = false;
    if (auto uuid = st.find("uuid"); uuid != npos) {
        // The UUID part ends before "::", or at the end of the text: "uuid:abc::urn:x:device:Y:1"
        // gives "uuid:abc" here and "urn:x:device:Y:1" as the device below.
        auto end = st.find("::", uuid);
        field_set(record->uuid, "", st.substr(uuid, end == npos ? npos : end - uuid));
        found = true;
    }
    if (contains(st, "urn:")) {
        auto urn = st.find("urn");
        if (contains(st, ":service:")) {
            field_set(record->service, "", st.substr(urn));
            found = true;
        }
        if (contains(st, ":device:")) {
            field_set(record->device, "", st.substr(urn));
            found = true;
        }
    }
    return found ? 0 : -1;
}

int ssdp_string_fetch(const char* target, ssdp_target* record) {
    DLNA_REQUIRE(target != nullptr && record != nullptr);
    // The result is ignored because valid targets such as "ssdp:all" contain none of the three
    // parts.
    ssdp_service_fetch(target, record);
    record->type = ssdp_type_fetch(target);
    return record->type == SSDP_TYPE_INVALID ? -1 : 0;
}

int ssdp_type_matches(const char* described, const char* searched) {
    DLNA_REQUIRE(described != nullptr && searched != nullptr);
    type_urn have = type_split(described);
    type_urn want = type_split(searched);
    // The names are views without a NUL, so equal lengths are established first and the comparison
    // is limited to that length.
    if (have.name.size() != want.name.size() ||
        dlna_strncmp_nocase(have.name.data(), want.name.data(), static_cast<uint32_t>(have.name.size())) != 0)
        return 0;
    if (want.version < 0) return 1;
    // A described version 2 answers a search for 1 or 2 but not for 3. A described type without a
    // version has -1 and fails every search that gives one.
    return have.version >= want.version ? 1 : 0;
}
