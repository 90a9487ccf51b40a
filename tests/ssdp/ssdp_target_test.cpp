/*
 * Checks how SSDP search targets and message start lines are interpreted, using plain strings and
 * no sockets. Two table-driven suites feed targets to ssdp_type_fetch, which only classifies, and
 * to ssdp_string_fetch, which also splits the target into uuid, device and service text. The
 * remaining tests cover version-aware type matching, the return value of ssdp_service_fetch,
 * truncation of long parts, and the choice between client and server for a datagram. The cases are
 * independent of each other and share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dlna/ssdp/ssdp.h"

namespace {

struct type_case {
    const char* target;
    int32_t type;
};

class SsdpTypeFetch : public testing::TestWithParam<type_case> {};

// Each table row becomes its own test, and the target is printed on failure because the parameter
// index alone would not identify it.
TEST_P(SsdpTypeFetch, ClassifiesByFirstMatchingRule) {
    EXPECT_EQ(ssdp_type_fetch(GetParam().target), GetParam().type) << GetParam().target;
}

// Some rows fit more than one rule, so they pin the precedence. "uuid:1234::upnp:rootdevice" must
// yield ROOTDEVICE although it begins with a uuid, while
// "uuid:1234::urn:schemas-upnp-org:device:MediaServer:1" stays UUID. Matching is case-sensitive
// here: "SSDP:ALL" is invalid.
INSTANTIATE_TEST_SUITE_P(
    Targets, SsdpTypeFetch,
    testing::Values(type_case{"ssdp:all", SSDP_TYPE_ALL}, type_case{"upnp:rootdevice", SSDP_TYPE_ROOTDEVICE},
                    type_case{"uuid:1234::upnp:rootdevice", SSDP_TYPE_ROOTDEVICE},
                    type_case{"uuid:1234", SSDP_TYPE_UUID},
                    type_case{"uuid:1234::urn:schemas-upnp-org:device:MediaServer:1", SSDP_TYPE_UUID},
                    type_case{"urn:schemas-upnp-org:device:", SSDP_TYPE_DEVICE_PREFIX},
                    type_case{"urn:schemas-upnp-org:device:MediaServer:1", SSDP_TYPE_DEVICE},
                    type_case{"urn:schemas-upnp-org:device:x", SSDP_TYPE_DEVICE},
                    type_case{"urn:schemas-upnp-org:device", SSDP_TYPE_INVALID},
                    type_case{"urn:schemas-upnp-org:service:ContentDirectory:1", SSDP_TYPE_SERVICE},
                    type_case{"urn:schemas-upnp-org:other:X:1", SSDP_TYPE_INVALID},
                    type_case{"SSDP:ALL", SSDP_TYPE_INVALID}, type_case{"", SSDP_TYPE_INVALID},
                    // Whole targets: a known target inside other text names nothing.
                    type_case{"xssdp:allx", SSDP_TYPE_INVALID}, type_case{"ssdp:all ", SSDP_TYPE_INVALID},
                    type_case{"x:rootdevice", SSDP_TYPE_INVALID},
                    type_case{"upnp:rootdevice:1", SSDP_TYPE_INVALID},
                    type_case{"x uuid:1234", SSDP_TYPE_INVALID},
                    type_case{"urn:schemas-upnp-org:service:", SSDP_TYPE_INVALID},
                    type_case{"urn::device:MediaServer:1", SSDP_TYPE_INVALID},
                    type_case{"urn:schemas-upnp-org:device:MediaServer:1x", SSDP_TYPE_INVALID},
                    type_case{"urn:schemas-upnp-org:device:MediaServer:", SSDP_TYPE_INVALID},
                    type_case{"xurn:schemas-upnp-org:device:MediaServer:1", SSDP_TYPE_INVALID},
                    type_case{"schemas-upnp-org:device:MediaServer:1", SSDP_TYPE_INVALID}));

struct split_case {
    const char* target;
    // 0 for a recognised target, -1 together with SSDP_TYPE_INVALID otherwise.
    int result;
    int32_t type;
    const char* uuid;
    const char* device;
    const char* service;
};

class SsdpStringFetch : public testing::TestWithParam<split_case> {};

TEST_P(SsdpStringFetch, SplitsTargetIntoParts) {
    const split_case& c = GetParam();
    ssdp_target t;
    // Filling the struct with non-zero bytes means an expected "" passes only if the call itself
    // terminates that field. The "nothing" row shows that this must hold even when the call
    // returns -1.
    std::memset(&t, 'x', sizeof t);
    EXPECT_EQ(ssdp_string_fetch(c.target, &t), c.result);
    EXPECT_EQ(t.type, c.type);
    EXPECT_STREQ(t.uuid, c.uuid);
    EXPECT_STREQ(t.device, c.device);
    EXPECT_STREQ(t.service, c.service);
}

// The type alone does not tell which parts are filled: "uuid:abc::upnp:rootdevice" is ROOTDEVICE
// yet still yields the uuid, and a UUID target may also carry a device. The uuid text keeps its
// "uuid:" prefix and stops before "::".
INSTANTIATE_TEST_SUITE_P(
    Targets, SsdpStringFetch,
    testing::Values(split_case{"ssdp:all", 0, SSDP_TYPE_ALL, "", "", ""},
                    split_case{"upnp:rootdevice", 0, SSDP_TYPE_ROOTDEVICE, "", "", ""},
                    split_case{"urn:schemas-upnp-org:service:ContentDirectory:1", 0, SSDP_TYPE_SERVICE, "",
                               "", "urn:schemas-upnp-org:service:ContentDirectory:1"},
                    split_case{"urn:schemas-upnp-org:device:MediaServer:1", 0, SSDP_TYPE_DEVICE, "",
                               "urn:schemas-upnp-org:device:MediaServer:1", ""},
                    split_case{"uuid:4d696e69-444c-164e-9d41-001122334455", 0, SSDP_TYPE_UUID,
                               "uuid:4d696e69-444c-164e-9d41-001122334455", "", ""},
                    split_case{"uuid:abc::urn:schemas-upnp-org:device:MediaServer:1", 0, SSDP_TYPE_UUID,
                               "uuid:abc", "urn:schemas-upnp-org:device:MediaServer:1", ""},
                    split_case{"uuid:abc::upnp:rootdevice", 0, SSDP_TYPE_ROOTDEVICE, "uuid:abc", "", ""},
                    // The combined form names the device type and the identifier after it.
                    split_case{"uuid:schemas-upnp-org:device:MediaServer:abc", 0, SSDP_TYPE_UUID, "uuid:abc",
                               "urn:schemas-upnp-org:device:MediaServer", ""},
                    split_case{"uuid:schemas-upnp-org:device:MediaServer", 0, SSDP_TYPE_UUID, "", "", ""},
                    split_case{"nothing", -1, SSDP_TYPE_INVALID, "", "", ""}));

// The first argument is the offered type, the second the one searched for. An offer of version 2
// answers searches for 2, for 1 and for no version, but not for 3. The name is compared without
// regard to case and must match in full, so "Media" does not find "MediaServer".
TEST(SsdpTypeMatches, WholeNameAndVersionNoHigher) {
    constexpr const char* MS = "urn:schemas-upnp-org:device:MediaServer:2";
    struct {
        const char* searched;
        int matches;
    } cases[] = {
        {"urn:schemas-upnp-org:device:MediaServer:2", 1},   {"urn:schemas-upnp-org:device:MediaServer:1", 1},
        {"urn:schemas-upnp-org:device:MEDIASERVER:1", 1},   {"urn:schemas-upnp-org:device:MediaServer", 1},
        {"urn:schemas-upnp-org:device:MediaServer:3", 0},   {"urn:schemas-upnp-org:device:Media", 0},
        {"urn:schemas-upnp-org:device:MediaServerX:1", 0},  {"urn:schemas-upnp-org:device:", 0},
        {"urn:schemas-upnp-org:device:MediaServer:2:2", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ssdp_type_matches(MS, c.searched), c.matches) << c.searched;
}

TEST(SsdpServiceFetch, ReportsWhetherAnyPartWasFound) {
    ssdp_target t;
    EXPECT_EQ(ssdp_service_fetch("ssdp:all", &t), -1);
    // The same target makes ssdp_string_fetch return 0 with type UUID. Here the result is -1
    // because no part could be extracted, so the two return values are not interchangeable.
    EXPECT_EQ(ssdp_service_fetch("uuid:schemas-upnp-org:device:MediaServer", &t), -1);
    EXPECT_EQ(ssdp_service_fetch("urn:x:service:Y:1", &t), 0);
    EXPECT_STREQ(t.service, "urn:x:service:Y:1");
}

// The target is 29 + 300 + 2 = 331 characters long. Truncation is not an error: the call still
// returns 0 and the field keeps the first SSDP_TEXT_MAX - 1 characters, leaving one byte for the
// terminator.
TEST(SsdpServiceFetch, LongPartsAreCutToTheField) {
    std::string target = "urn:schemas-upnp-org:service:" + std::string(300, 'A') + ":1";
    ssdp_target t;
    EXPECT_EQ(ssdp_string_fetch(target.c_str(), &t), 0);
    EXPECT_EQ(std::string(t.service), target.substr(0, SSDP_TEXT_MAX - 1));
}

// The length passed is that of the text without its terminator, 19 for the NOTIFY line. A search
// response counts as not for the client, and a prefix shorter than the whole word "NOTIFY" is
// refused.
TEST(SsdpClientMessage, OnlyNotifyGoesToTheClient) {
    EXPECT_EQ(ssdp_is_message_for_client("NOTIFY * HTTP/1.1\r\n", 19), 1);
    EXPECT_EQ(ssdp_is_message_for_client("M-SEARCH * HTTP/1.1\r\n", 21), 0);
    EXPECT_EQ(ssdp_is_message_for_client("HTTP/1.1 200 OK\r\n", 17), 0);
    EXPECT_EQ(ssdp_is_message_for_client("NOTIF", 5), 0);
}

}  // namespace
