// SOAP requests on a real loopback connection: the server end is an
// http_session whose completed control requests go to soap_server_process
// with a device made from the shipped description, the client end a
// blocking socket. Requests are written as raw bytes, answers read and split
// into status, header and body.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>

#include "dlna/device/service.h"
#include "dlna/http/http_session.h"
#include "dlna/soap/soap_server.h"
#include "dlna/xml/sxml.h"
#include "tests/http/http_session_harness.h"
#include "tests/support/loopback.h"

namespace soap_test {

constexpr const char* CDS_TYPE = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* CMS_TYPE = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char* CDS_CONTROL = "/upnp/control/ContentDirectory";
constexpr const char* CMS_CONTROL = "/upnp/control/ConnectionManager";
constexpr const char* TEST_UDN = "uuid:12345678-1234-1234-1234-123456789abc";

// What read_response could gather before the stream ended. complete stays false when the head
// never finished or the body is not exactly CONTENT-LENGTH bytes long, so check it before using
// the other fields.
struct response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool complete = false;
};

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one response with a CONTENT-LENGTH body from a blocking socket.
inline response read_response(int fd) {
    response r;
    std::string data;
    size_t head_end = std::string::npos;
    // Asks for one byte at a time until the blank line shows, so a pipelined answer behind this
    // one stays in the socket for the next call. If the stream ends first, the default response
    // with status 0 is returned.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        std::string more = test_support::recv_until(fd, 1);
        if (more.empty()) return r;
        data += more;
    }
    std::string head = data.substr(0, head_end);
    size_t pos = head.find("\r\n");
    std::string status_line = head.substr(0, pos);
    // The code stands at offset 9, after "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200. A line of 12
    // characters or fewer leaves status at 0.
    if (status_line.size() > 12) r.status = std::stoi(status_line.substr(9, 3));
    // pos stands on the CRLF before a header line, so the line starts at pos + 2. head was cut
    // before the blank line, so the last header has no CRLF after it and runs to the end of head.
    while (pos != std::string::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // An empty value is stored as "" and not dropped, so a test can find a bare "EXT:"
            // with count(). A repeated name keeps its last value.
            size_t v = line.find_first_not_of(' ', colon + 1);
            r.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = next;
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = data.substr(head_end + 4);
    if (r.body.size() < length) r.body += test_support::recv_until(fd, length - r.body.size());
    r.complete = r.body.size() == length;
    return r;
}

// The text of the first element with that tag (prefix included) in a body,
// or "<none>".
inline std::string element_text(const std::string& body, const std::string& tag) {
    // Finds the tag only when it has no attributes, and returns the text as it was sent:
    // <Out>a&lt;b</Out> gives "a&lt;b", not "a<b".
    size_t open = body.find("<" + tag + ">");
    if (open == std::string::npos) {
        // An element written empty.
        if (body.find("<" + tag + "/>") != std::string::npos) return "";
        return "<none>";
    }
    size_t start = open + tag.size() + 2;
    size_t close = body.find("</" + tag + ">", start);
    return close == std::string::npos ? "<none>" : body.substr(start, close - start);
}

inline std::string unescape(std::string s) {
    const std::pair<const char*, const char*> refs[] = {{"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
                                                        {"&apos;", "'"}, {"&#13;", "\r"}, {"&#10;", "\n"},
                                                        {"&amp;", "&"}};
    // "&amp;" must come last: "&amp;lt;" then becomes "&lt;" and is not resolved a second time to
    // "<". p moves past each replacement for the same reason.
    for (auto& [from, to] : refs)
        for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::string(to).size())
            s.replace(p, std::string(from).size(), to);
    return s;
}

// 0 means that the body has no errorCode element, which is how the tests mark a normal response.
inline int error_code(const response& r) {
    std::string code = element_text(r.body, "errorCode");
    return code == "<none>" ? 0 : std::stoi(code);
}

// The action's envelope; args are the argument elements as XML text.
inline std::string envelope(const std::string& type, const std::string& action, const std::string& args) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:" +
           action + " xmlns:u=\"" + type + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

// CONTENT-LENGTH is always that of body. An empty soapaction leaves the header out. extra is put
// right before the blank line, so it must consist of whole lines, each with its CRLF.
inline std::string post(const std::string& path, const std::string& soapaction, const std::string& body,
                        const std::string& extra = "",
                        const std::string& content_type = "text/xml; charset=\"utf-8\"",
                        const std::string& version = "HTTP/1.1") {
    std::string r = "POST " + path + " " + version + "\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: " + content_type +
                    "\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n";
    if (!soapaction.empty()) r += "SOAPACTION: " + soapaction + "\r\n";
    return r + extra + "\r\n" + body;
}

inline std::string action_request(const std::string& path, const std::string& type, const std::string& action,
                                  const std::string& args, const std::string& extra = "") {
    // Header and body are made from the same type and action, so they agree. Tests of a mismatch
    // call post with an envelope of their own.
    return post(path, "\"" + type + "#" + action + "\"", envelope(type, action, args), extra);
}

inline std::string query_request(const std::string& path, const std::string& var,
                                 const std::string& extra = "") {
    std::string body = envelope(SOAP_CONTROL_NS, "QueryStateVariable", "<u:varName>" + var + "</u:varName>");
    return post(path, std::string("\"") + SOAP_CONTROL_NS + "#QueryStateVariable\"", body, extra);
}

// The shipped description with a device name set, parsed into a service
// table.
class soap_session_test : public http_test::session_test {
protected:
    void SetUp() override {
        http_test::session_test::SetUp();
        std::string text = test_support::read_file(std::string(DLNA_SOURCE_DIR) + "/data/dms.xml");
        size_t p = text.find(UPNP_UDN_PLACEHOLDER);
        ASSERT_NE(p, std::string::npos);
        // The UDN goes into the text before it is parsed, so that the table made from it and
        // device.udn name the same device.
        text.replace(p, std::string(UPNP_UDN_PLACEHOLDER).size(), TEST_UDN);
        ASSERT_EQ(sXML_ParseStr(text.c_str(), &description), SXML_OK);
        lock();
        ASSERT_EQ(service_table_parse(description, &table, loop), 0);
        unlock();
        device = {TEST_UDN, &table, &callback_thunk, this};
        // Reading starts last: from here a request can reach on_event, which hands out the device
        // and its table.
        start_reading();
    }
    void TearDown() override {
        // The session is taken down before the table and the description that its requests use are
        // released.
        http_test::session_test::TearDown();
        lock();
        service_table_free(&table);
        unlock();
        // Still null when SetUp ended before or in the parse.
        if (description) sXML_Unlock(description);
    }

    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        int method = s->reader.parser.method;
        bool control = method == HTTP_METHOD_SOAP || method == HTTP_METHOD_MPOST;
        // A control request's receiver has to be prepared for XML at the header, before its body
        // arrives; the result goes back to the session. COMPLETE answers the request first and
        // then still reaches the base class, so a test that waits for that event finds the service
        // already called.
        if (event == HTTP_EVENT_HEADER && control) return http_receiver_xml_prepare(r);
        if (event == HTTP_EVENT_COMPLETE && control) soap_server_process(&device, s, &s->reader.parser, r);
        return http_test::session_test::on_event(s, r, event);
    }

    // Sends the bytes and reads one answer.
    response exchange(const std::string& request) {
        test_support::send_all(client, request);
        return read_response(client);
    }

    // The device takes a plain function, so the test object travels as info. With no service set,
    // every event is answered with 0.
    static int32_t callback_thunk(int32_t event, void* record, void* info) {
        auto* self = static_cast<soap_session_test*>(info);
        return self->service ? self->service(event, record) : 0;
    }

    sXML* description = nullptr;
    service_table table{};
    soap_device device{};
    // The service behind the device's callback; runs on the worker thread.
    std::function<int32_t(int32_t event, void* record)> service;
};

}  // namespace soap_test
