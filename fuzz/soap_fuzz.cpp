// Any bytes as the envelope of a control request to the whole server, over
// a scanned tree: the first byte picks the control URL and the action of the
// SOAPACTION header, the rest is the body. Browse and Search take their
// Filter, SortCriteria and SearchCriteria from it, so those reach the real
// tree. Every request gets one answer: a response or a SOAP fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/dms_fixture.h"

namespace {

struct target {
    const char* path;
    const char* type;
    const char* action;
};

constexpr const char* CDS_PATH = "/upnp/control/ContentDirectory";
constexpr const char* CMS_PATH = "/upnp/control/ConnectionManager";
constexpr const char* CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* CMS = "urn:schemas-upnp-org:service:ConnectionManager:1";

constexpr target TARGETS[] = {
    {CDS_PATH, CDS, "Browse"},
    {CDS_PATH, CDS, "Search"},
    {CDS_PATH, CDS, "GetSearchCapabilities"},
    {CDS_PATH, CDS, "GetSortCapabilities"},
    {CDS_PATH, CDS, "GetSystemUpdateID"},
    {CDS_PATH, CDS, "UpdateObject"},
    {CDS_PATH, "urn:schemas-upnp-org:control-1-0", "QueryStateVariable"},
    {CMS_PATH, CMS, "GetProtocolInfo"},
    {CMS_PATH, CMS, "GetCurrentConnectionIDs"},
    {CMS_PATH, CMS, "GetCurrentConnectionInfo"},
    {CMS_PATH, "urn:schemas-upnp-org:control-1-0", "QueryStateVariable"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static dms_fuzz::server server;
    const target& t = TARGETS[data[0] % (sizeof TARGETS / sizeof TARGETS[0])];
    std::string request = std::string("POST ") + t.path +
                          " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                          "SOAPACTION: \"" +
                          t.type + "#" + t.action + "\"\r\nCONTENT-LENGTH: " + std::to_string(size - 1) +
                          "\r\nCONNECTION: close\r\n\r\n";
    request.append(reinterpret_cast<const char*>(data + 1), size - 1);
    // The request is whole (its length is exact), so the client keeps its
    // side open as a control point does: one that shuts it while its Search
    // waits for a worker has left, and is owed no answer.
    std::string answer =
        server.exchange(reinterpret_cast<const uint8_t*>(request.data()), request.size(), false);
    // One answer, complete: a response, a fault, or a refusal of the body.
    if (answer.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
    return 0;
}
