#include "dlna/ssdp/ssdp.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "peer/log_peer.h"

namespace {

constexpr auto npos = std::string_view::npos;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

// Copies text into a target field, cut to the field's size.
void field_set(char* field, std::string_view prefix, std::string_view text) {
    std::snprintf(field, SSDP_TEXT_MAX, "%.*s%.*s", static_cast<int>(prefix.size()), prefix.data(),
                  static_cast<int>(text.size()), text.data());
}

}  // namespace

int ssdp_is_message_for_client(const char* text, int32_t length) {
    DLNA_REQUIRE(text != nullptr && length >= 0);
    return std::strncmp(text, "NOTIFY", 6) == 0 ? 1 : 0;
}

int32_t ssdp_type_fetch(const char* target) {
    DLNA_REQUIRE(target != nullptr);
    std::string_view st(target);
    if (contains(st, "ssdp:all")) return SSDP_TYPE_ALL;
    if (contains(st, ":rootdevice")) return SSDP_TYPE_ROOTDEVICE;
    if (contains(st, "uuid:")) return SSDP_TYPE_UUID;
    if (!contains(st, "urn:")) return SSDP_TYPE_INVALID;
    if (st == "urn:schemas-upnp-org:device:") return SSDP_TYPE_DEVICE_PREFIX;
    if (contains(st, ":device:")) return SSDP_TYPE_DEVICE;
    if (contains(st, ":service:")) return SSDP_TYPE_SERVICE;
    return SSDP_TYPE_INVALID;
}

int ssdp_service_fetch(const char* target, ssdp_target* record) {
    DLNA_REQUIRE(target != nullptr && record != nullptr);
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
        auto first_colon = st.find(':');
        field_set(record->uuid, "uuid:", st.substr(type_end + 1));
        field_set(record->device, "urn", st.substr(first_colon, type_end - first_colon));
        return 0;
    }

    bool found = false;
    if (auto uuid = st.find("uuid"); uuid != npos) {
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
    ssdp_service_fetch(target, record);
    record->type = ssdp_type_fetch(target);
    return record->type == SSDP_TYPE_INVALID ? -1 : 0;
}
