/*
 * Sends SOAP control requests over one loopback connection and compares the answers, often byte
 * for byte. The fixture installs a service that records what it was handed and answers with a
 * result the test chose beforehand; faults found before the service is reached leave its call
 * count at 0. The service runs on the worker thread, so the tests set its inputs before sending
 * and read its records after the answer has arrived. Where a test touches kept elements or replies
 * from its own thread, it holds the loop's lock.
 */
#include "dlna/soap/soap_server.h"

#include <gtest/gtest.h>

#include <string>

#include "dlna/base/dlna_result.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "tests/soap/soap_harness.h"

namespace {

using namespace soap_test;
using test_support::recv_until;
using test_support::send_all;

// Arguments of a plain Browse. The tests compare the recorded object_id with the "0" given here.
const std::string BROWSE_ARGS = "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>";

class SoapServer : public soap_session_test {
protected:
    // The base class has already started reading when the service is set, which is in time because
    // no test has sent a request yet.
    void SetUp() override {
        soap_session_test::SetUp();
        service = [this](int32_t event, void* record) -> int32_t {
            ++calls;
            // Anything that is not an action request is taken as a state variable query, so record
            // has one of two types.
            if (event == SOAP_CONTROL_ACTION_REQUEST) {
                auto* a = static_cast<soap_action*>(record);
                action_name = a->action_name;
                service_id = a->service_id;
                // The value is null when the action has no ObjectID, as in the
                // GetCurrentConnectionInfo case, and a std::string must not be assigned from null.
                object_id = sXML_getFirstElementValue(a->action, "ObjectID")
                                ? sXML_getFirstElementValue(a->action, "ObjectID")
                                : "";
                // An output is added only to a successful answer. Its "<" has to be escaped on the
                // way out, so clients see "a&lt;b".
                if (result == 0) sXML_ElementAdd(a->response, "Out", "a<b");
                return result;
            }
            auto* q = static_cast<soap_query*>(record);
            service_id = q->service_id;
            if (std::string(q->var_name) == "Known") {
                q->result = const_cast<char*>("v&1");
                // Marks the literal as static. The "Dynamic" branch below returns a heap copy and
                // leaves the flag alone, so the two cover both kinds of result.
                q->result_static = 1;
                return 0;
            }
            if (std::string(q->var_name) == "Dynamic") {
                q->result = xstrdup(MEM_SOAP, "42", __LINE__, __FILE__);
                return 0;
            }
            // Sent to the client as errorCode 401, which the query for "Unknown" expects.
            return SOAP_INVALID_ACTION;
        };
    }
    // Counts actions and queries together, as long as the test has not put a service of its own in
    // place.
    int calls = 0;
    int32_t result = 0;  // what the service answers
    std::string action_name, service_id, object_id;
};

// One request with the result the service is to give and the answer expected for it.
// reaches_service tells faults of the server itself from faults the service returned.
struct request_case {
    const char* what;
    std::string request;
    int32_t service_result;
    int status;
    int error;  // expected errorCode, 0 for a response
    bool reaches_service;
};

TEST_F(SoapServer, RequestsTable) {
    // A body that is correct by itself. In the cases that pair it with a wrong header, path or
    // content type, the fault can come only from that part.
    std::string browse = envelope(CDS_TYPE, "Browse", BROWSE_ARGS);
    std::string q = std::string("\"") + CDS_TYPE + "#Browse\"";
    // Any disagreement between SOAPACTION, body and content type is 401, while a path that belongs
    // to no service is 602. In the last four cases the request is good and the service's result
    // decides: its own fault codes come out as 701 and 706, the memory failure as 601, and -7,
    // which has no row in the table, as 501.
    const request_case cases[] = {
        {"a matching Browse", action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS), 0, 200, 0, true},
        {"SOAPACTION of the other service",
         post(CDS_CONTROL, std::string("\"") + CMS_TYPE + "#Browse\"", browse), 0, 500, 401, false},
        {"body action of another name", post(CDS_CONTROL, q, envelope(CDS_TYPE, "Search", BROWSE_ARGS)), 0,
         500, 401, false},
        {"body action in another namespace", post(CDS_CONTROL, q, envelope(CMS_TYPE, "Browse", BROWSE_ARGS)),
         0, 500, 401, false},
        {"no control URL", post("/upnp/control/Other", q, browse), 0, 500, 602, false},
        {"text/plain", post(CDS_CONTROL, q, browse, "", "text/plain"), 0, 500, 401, false},
        {"no #", post(CDS_CONTROL, std::string("\"") + CDS_TYPE + "\"", browse), 0, 500, 401, false},
        {"nothing after #", post(CDS_CONTROL, std::string("\"") + CDS_TYPE + "#\"", browse), 0, 500, 401,
         false},
        {"SOAPACTION without quotes", post(CDS_CONTROL, std::string(CDS_TYPE) + "#Browse", browse), 0, 500,
         401, false},
        {"M-POST names its action only in 01-SOAPACTION",
         "M-POST " + std::string(CDS_CONTROL) +
             " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml\r\nMAN: "
             "\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01\r\n01-SOAPACTION: " +
             q + "\r\nCONTENT-LENGTH: " + std::to_string(browse.size()) + "\r\n\r\n" + browse,
         0, 500, 401, false},
        {"M-POST without the header its MAN names",
         "M-POST " + std::string(CDS_CONTROL) +
             " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml\r\nMAN: "
             "\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=02\r\n01-SOAPACTION: " +
             q + "\r\nCONTENT-LENGTH: " + std::to_string(browse.size()) + "\r\n\r\n" + browse,
         0, 500, 401, false},
        {"no body", post(CDS_CONTROL, q, ""), 0, 500, 401, false},
        {"an action element with text beside its arguments",
         post(CDS_CONTROL, q, envelope(CDS_TYPE, "Browse", "text" + BROWSE_ARGS)), 0, 500, 401, false},
        {"a body without Envelope",
         post(CDS_CONTROL, q, "<u:Browse xmlns:u=\"" + std::string(CDS_TYPE) + "\"/>"), 0, 500, 401, false},
        {"a ContentDirectory fault", action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS),
         SOAP_CDS_NO_SUCH_OBJECT, 500, 701, true},
        {"a ConnectionManager fault", action_request(CMS_CONTROL, CMS_TYPE, "GetCurrentConnectionInfo", ""),
         SOAP_CMS_INVALID_CONNECTION, 500, 706, true},
        {"a memory failure of the service", action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS),
         DLNA_ERR_NOMEM, 500, 601, true},
        {"a result outside the table", action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS), -7, 500,
         501, true},
    };
    for (const request_case& c : cases) {
        // Set anew for each case, since all cases share the fixture and its service.
        calls = 0;
        result = c.service_result;
        response r = exchange(c.request);
        // An incomplete answer ends the test, because the cases share one connection and every
        // later answer would be read from the wrong place.
        ASSERT_TRUE(r.complete) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(error_code(r), c.error) << c.what;
        EXPECT_EQ(calls > 0, c.reaches_service) << c.what;
        EXPECT_EQ(r.headers["content-type"], "text/xml; charset=\"utf-8\"") << c.what;
        // EXT has no value, so its presence is what counts.
        EXPECT_TRUE(r.headers.count("ext")) << c.what;
        EXPECT_EQ(r.headers["server"], "OBU/1.0 UPnP/1.0 DLNADOC/1.50") << c.what;
    }
    // Every request went over the one connection.
    EXPECT_TRUE(session);
}

// Follows one Browse through the service and back: the names and the argument it received, then
// the exact answer.
TEST_F(SoapServer, ResponseCarriesOutputsOfTheService) {
    response r = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(action_name, "Browse");
    // The request names only a path and a service type; the id comes from the service table made
    // from the shipped description.
    EXPECT_EQ(service_id, "urn:upnp-org:serviceId:ContentDirectory");
    EXPECT_EQ(object_id, "0");
    // An action's answer has a newline after "<s:Envelope" where the fault and the query answer
    // have a space, so the expected texts cannot be shared.
    EXPECT_EQ(
        r.body,
        "<s:Envelope\nxmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n"
        "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\n<Out>a&lt;b</Out>\n"
        "</u:BrowseResponse>\n</s:Body>\n</s:Envelope>");
}

// An output the service wrote escaped goes out as it stands, among the
// others in their order.
TEST_F(SoapServer, EscapedOutputGoesOutAsWritten) {
    // Takes the place of the fixture's service, so calls and the recorded names stay as they were.
    service = [&](int32_t, void* record) -> int32_t {
        auto* a = static_cast<soap_action*>(record);
        sXML_ElementAdd(a->response, "Before", "1");
        // The text is a MEM_XML copy that the test does not free. Escaping it again would turn
        // "&lt;i&gt;" into "&amp;lt;i&amp;gt;" and fail the comparison.
        sXML_ElementAddEscaped(a->response, "Result", xstrdup(MEM_XML, "&lt;i&gt;&#13;", __LINE__, __FILE__));
        sXML_ElementAdd(a->response, "After", "2<");
        return 0;
    };
    response r = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        "<s:Envelope\nxmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n"
        "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\n<Before>1</Before>\n"
        "<Result>&lt;i&gt;&#13;</Result>\n<After>2&lt;</After>\n"
        "</u:BrowseResponse>\n</s:Body>\n</s:Envelope>");
    // The length counts the bytes as sent, with references such as "&lt;" at their full four
    // characters.
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
}

// The service reads its arguments from the action element: texts and nested
// elements as they were sent, entities and character references resolved
// once.
TEST_F(SoapServer, ActionKeepsTheArguments) {
    struct {
        std::string args, object_id;
    } cases[] = {
        {"<ObjectID>a&amp;b&lt;&#13;c</ObjectID>", "a&b<\rc"},
        {"<Outer x=\"1&#9;2\"><Inner/></Outer><ObjectID>say &quot;hi&quot;</ObjectID>", "say \"hi\""},
        {"<Deep><Deeper><ObjectID>7</ObjectID></Deeper></Deep>", "7"},
    };
    // The first case sends "a&amp;b&lt;&#13;c" and the service must see a&b<, a carriage return
    // and c. The second puts an element with an attribute and a child before ObjectID, the third
    // hides ObjectID two levels down, where the lookup by name still finds it.
    for (const auto& c : cases) {
        response r = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", c.args));
        ASSERT_EQ(r.status, 200) << c.args;
        EXPECT_EQ(object_id, c.object_id) << c.args;
    }
}

// A service that keeps the action element (one answering later) keeps it
// whole after the request's document has gone.
TEST_F(SoapServer, KeptActionOutlivesTheRequest) {
    sXML* kept = nullptr;
    service = [&](int32_t, void* record) -> int32_t {
        auto* a = static_cast<soap_action*>(record);
        // Takes a reference of the test's own; the sXML_Unlock below gives it back.
        kept = sXML_Lock(a->action);
        sXML_ElementAdd(a->response, "Out", "1");
        return 0;
    };
    response r = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(kept);
    // The element came from the worker thread's side, so it is inspected and released under the
    // lock.
    lock();
    // The element no longer hangs in the request's document, so nothing in it points to a parent
    // that has been freed.
    EXPECT_EQ(kept->parent, nullptr);
    EXPECT_STREQ(sXML_getFirstElementValue(kept, "ObjectID"), "0");
    sXML_Unlock(kept);
    unlock();
}

TEST_F(SoapServer, ChunkedBody) {
    std::string body = envelope(CDS_TYPE, "Browse", BROWSE_ARGS);
    std::string chunked;
    // Cuts the body into pieces of 100 bytes, the last one shorter, so that chunk borders fall
    // inside tags and names.
    for (size_t at = 0; at < body.size(); at += 100) {
        std::string piece = body.substr(at, 100);
        char size[16];
        // Chunk sizes are hexadecimal: a full piece of 100 bytes is announced as "64".
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The chunk of size 0 and the blank line end the body; the request carries no CONTENT-LENGTH.
    chunked += "0\r\n\r\n";
    std::string request =
        "POST " + std::string(CDS_CONTROL) +
        " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml\r\nTRANSFER-ENCODING: chunked\r\n"
        "SOAPACTION: \"" +
        std::string(CDS_TYPE) + "#Browse\"\r\n\r\n" + chunked;
    response r = exchange(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(object_id, "0");
    // The answer is the one a body with CONTENT-LENGTH gets.
    EXPECT_EQ(element_text(r.body, "Out"), "a&lt;b");
}

TEST_F(SoapServer, FaultBody) {
    // Goes out as errorCode 701 with the text soap_error_str has for it. The service adds no
    // output for a result other than 0, and the fault has no place for one.
    result = SOAP_CDS_NO_SUCH_OBJECT;
    response r = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n<s:Fault>\n"
              "<faultcode>s:Client</faultcode>\n<faultstring>UPnPError</faultstring>\n<detail>\n"
              "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\n<errorCode>701</errorCode>\n"
              "<errorDescription>No Such Object</errorDescription>\n</UPnPError>\n</detail>\n</s:Fault>\n"
              "</s:Body>\n</s:Envelope>");
}

TEST_F(SoapServer, WrongDeviceAndMissingCallback) {
    // With a foreign UDN no service is found for the path: an action answers 501 and a query 404.
    device.udn = "uuid:other";
    response r = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    EXPECT_EQ(error_code(r), 501);
    r = exchange(query_request(CDS_CONTROL, "Known"));
    EXPECT_EQ(error_code(r), 404);
    // The right UDN is put back first, so that the 602 that follows is due to the missing callback
    // alone.
    device.udn = TEST_UDN;
    device.callback = nullptr;
    r = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    EXPECT_EQ(error_code(r), 602);
    // All three requests were refused before the service.
    EXPECT_EQ(calls, 0);
}

TEST_F(SoapServer, QueryStateVariable) {
    response r = exchange(query_request(CDS_CONTROL, "Known"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(service_id, "urn:upnp-org:serviceId:ContentDirectory");
    // The value goes out as the service gave it.
    EXPECT_EQ(
        r.body,
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n"
        "<u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\">\n<return>v&1</return>\n"
        "</u:QueryStateVariableResponse>\n</s:Body>\n</s:Envelope>");
    // The same kind of query on the other control path: the path decides which service id the
    // callback gets. "Dynamic" also takes the heap copy through the answer.
    r = exchange(query_request(CMS_CONTROL, "Dynamic"));
    EXPECT_EQ(element_text(r.body, "return"), "42");
    EXPECT_EQ(service_id, "urn:upnp-org:serviceId:ConnectionManager");
    // The service is reached here and refuses the name, unlike the next two queries, which fail on
    // their form.
    r = exchange(query_request(CDS_CONTROL, "Unknown"));
    EXPECT_EQ(error_code(r), 401);
    // The name is missing.
    std::string body = envelope(SOAP_CONTROL_NS, "QueryStateVariable", "");
    // Without a varName element the answer is 404, not the 401 of a name the service does not
    // know.
    r = exchange(post(CDS_CONTROL, std::string("\"") + SOAP_CONTROL_NS + "#QueryStateVariable\"", body));
    EXPECT_EQ(error_code(r), 404);
    // The query's header and body are checked against the control namespace.
    body = envelope(CDS_TYPE, "QueryStateVariable", "<u:varName>Known</u:varName>");
    // The header names the control namespace but the body's action is in that of ContentDirectory,
    // so the two disagree and the known name does not help.
    r = exchange(post(CDS_CONTROL, std::string("\"") + SOAP_CONTROL_NS + "#QueryStateVariable\"", body));
    EXPECT_EQ(error_code(r), 401);
}

// An answer after which the server closes says "CONNECTION: close": a
// client that keeps connections (Node's agent) would otherwise send its next
// request into the closed one. An answer that keeps the connection says
// nothing of it.
TEST_F(SoapServer, Http10AnswerClosesTheConnection) {
    std::string request = post(CDS_CONTROL, std::string("\"") + CDS_TYPE + "#Browse\"",
                               envelope(CDS_TYPE, "Browse", BROWSE_ARGS), "", "text/xml", "HTTP/1.0");
    send_all(client, request);
    std::string all = recv_until(client);  // until the server closes
    // The status line says HTTP/1.1 although the request was HTTP/1.0.
    EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(all.find("\r\nCONNECTION: close\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("</s:Envelope>"), std::string::npos);
}

TEST_F(SoapServer, ConnectionCloseFaultClosesTheConnection) {
    // A SOAPACTION of "x" has no "#" and gives 401. The client's wish to close must be honoured
    // for a fault as well, and the whole fault must arrive before the close.
    send_all(client,
             post(CDS_CONTROL, "\"x\"", envelope(CDS_TYPE, "Browse", BROWSE_ARGS), "CONNECTION: close\r\n"));
    std::string all = recv_until(client);
    EXPECT_NE(all.find("<errorCode>401</errorCode>"), std::string::npos);
    EXPECT_NE(all.find("\r\nCONNECTION: close\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("</s:Envelope>"), std::string::npos);
}

TEST_F(SoapServer, AnswersSayWhenTheConnectionCloses) {
    response kept = exchange(action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    ASSERT_EQ(kept.status, 200);
    // The header is missing altogether on a kept connection, for the action here and for the query
    // after it.
    EXPECT_EQ(kept.headers.count("connection"), 0u);
    kept = exchange(query_request(CDS_CONTROL, "Known"));
    ASSERT_EQ(kept.status, 200);
    EXPECT_EQ(kept.headers.count("connection"), 0u);
    // The last request asks to close: its answer says so, then the server closes.
    send_all(client, action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS, "CONNECTION: close\r\n"));
    std::string all = recv_until(client);
    EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos) << all;
    EXPECT_NE(all.find("\r\nCONNECTION: close\r\n"), std::string::npos) << all;
}

TEST_F(SoapServer, QueryAnswerSaysWhenTheConnectionCloses) {
    // A query's answer has a text of its own, unlike an action's, so the header is checked for it
    // separately.
    send_all(client, query_request(CDS_CONTROL, "Known", "CONNECTION: close\r\n"));
    std::string all = recv_until(client);
    EXPECT_NE(all.find("<return>v&1</return>"), std::string::npos) << all;
    EXPECT_NE(all.find("\r\nCONNECTION: close\r\n"), std::string::npos) << all;
}

TEST_F(SoapServer, ManyRequestsOnOneConnection) {
    // Pipelined: all written before any answer is read.
    std::string requests;
    for (int i = 0; i < 50; ++i) requests += action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS);
    // All 50 requests are on their way before the first answer is read, so the session has to find
    // the next request in bytes that arrived along with the last.
    send_all(client, requests);
    for (int i = 0; i < 50; ++i) {
        // read_response takes exactly one answer off the socket, so the loop stays in step with
        // the requests.
        response r = read_response(client);
        ASSERT_TRUE(r.complete) << i;
        ASSERT_EQ(r.status, 200) << i;
    }
    // One call for each request: none was lost, merged or served twice.
    EXPECT_EQ(calls, 50);
}

// A service may return without an answer and have it sent later from another thread, from its own
// copy of the record.
TEST_F(SoapServer, DeferredReply) {
    soap_action kept{};
    sXML* kept_response = nullptr;
    service = [&](int32_t, void* record) -> int32_t {
        auto* a = static_cast<soap_action*>(record);
        // The record is copied because the reply comes after the callback has returned. The names
        // are pointed at constants, and the request and action, on which the test takes no
        // reference, are cleared.
        kept = *a;
        kept.action_name = "Browse";
        kept.service_type = CDS_TYPE;
        kept.request = kept.action = nullptr;
        // The response is needed at reply time, so it gets a reference of its own, released at the
        // end of the test.
        kept_response = sXML_Lock(a->response);
        kept.response = kept_response;
        sXML_ElementAdd(kept_response, "Later", "1");
        // Tells the server to send nothing now; the client waits until soap_action_reply is
        // called.
        return SOAP_ACTION_DEFERRED;
    };
    send_all(client, action_request(CDS_CONTROL, CDS_TYPE, "Browse", BROWSE_ARGS));
    // COMPLETE is passed on after the service has run, so kept is filled from here on.
    ASSERT_TRUE(wait_event(HTTP_EVENT_COMPLETE));
    lock();
    // Code 0 sends the kept response element, with "Later" in it.
    soap_reply reply{&kept, 0};
    EXPECT_EQ(soap_action_reply(nullptr, &reply), 0);
    unlock();
    response r = read_response(client);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(element_text(r.body, "Later"), "1");
    lock();
    // Reusing the record with a fault code sends a second answer on the same connection. It waits
    // in the socket until the read at the end, which finds errorCode 710.
    reply.code = SOAP_CDS_NO_SUCH_CONTAINER;
    EXPECT_EQ(soap_action_reply(nullptr, &reply), 0);
    // A connection that has gone is told apart by the record.
    kept.connection = nullptr;
    // With no connection in the record the call still reports success.
    EXPECT_EQ(soap_action_reply(nullptr, &reply), 0);
    sXML_Unlock(kept_response);
    unlock();
    r = read_response(client);
    EXPECT_EQ(error_code(r), 710);
}

TEST(SoapErrorStr, CodesAndDescriptions) {
    // A code is a group number times 65536 plus the errorCode that is sent: 131773 = 2 * 65536 +
    // 701, and 197314 = 3 * 65536 + 706. The same errorCode can therefore have a different text in
    // each group.
    const std::pair<int32_t, const char*> rows[] = {
        {65937, "Invalid Action"},
        {66138, "Optional Action Not Implemented"},
        {131773, "No Such Object"},
        {131781, "Unsupported or Invalid Sort Criteria"},
        {197314, "Invalid connection reference"},
        {262862, "Invalid instance ID"},
        {328382, "Invalid InstanceID"},
    };
    for (auto& [code, text] : rows) EXPECT_STREQ(soap_error_str(code), text) << code;
    EXPECT_EQ(SOAP_CDS_BAD_SEARCH_CRITERIA, 131780);
    // Makes the death test run in a fresh process instead of a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 131787 = 2 * 65536 + 715 has no row, and asking for the text of such a code ends the
    // process.
    EXPECT_DEATH(soap_error_str(131787), "Stop at");
}

}  // namespace
