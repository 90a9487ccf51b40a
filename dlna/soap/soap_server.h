// The SOAP server: turns a control request on a service's control URL into a
// call of the device's service callback and the callback's result into a
// SOAP response or fault on the same connection. It checks the request
// (content type, SOAPACTION, envelope and body, target service, device),
// hands the service the action element (locked for it) and an
// empty response element to add output arguments to, and answers the
// generic QueryStateVariable by asking the callback for one value.
//
// The layer sits below the device core, so the facts it needs of the device
// (its unique name, the service table, the callback) come in a soap_device
// record with every request.
#pragma once

#include <cstdint>

#include "peer/net_peer.h"

struct sXML;
struct sbuf;
struct http_session;
struct http_message;
struct http_receiver;
struct service_table;

// Fault codes: the service family in the upper 16 bits, the wire code in
// the lower 16 bits.
constexpr int32_t SOAP_FAMILY_UPNP = 1;
constexpr int32_t SOAP_FAMILY_CDS = 2;
constexpr int32_t SOAP_FAMILY_CMS = 3;
constexpr int32_t SOAP_FAMILY_AVT = 4;
constexpr int32_t SOAP_FAMILY_RCS = 5;
constexpr int32_t soap_fault(int32_t family, int32_t wire) { return family * 65536 + wire; }

constexpr int32_t SOAP_INVALID_ACTION = soap_fault(1, 401);
constexpr int32_t SOAP_INVALID_ARGS = soap_fault(1, 402);
constexpr int32_t SOAP_OUT_OF_SYNC = soap_fault(1, 403);
constexpr int32_t SOAP_INVALID_VAR = soap_fault(1, 404);
constexpr int32_t SOAP_ACTION_FAILED = soap_fault(1, 501);
constexpr int32_t SOAP_OUT_OF_MEMORY = soap_fault(1, 601);
constexpr int32_t SOAP_NOT_IMPLEMENTED = soap_fault(1, 602);
constexpr int32_t SOAP_CDS_NO_SUCH_OBJECT = soap_fault(2, 701);
constexpr int32_t SOAP_CDS_BAD_SEARCH_CRITERIA = soap_fault(2, 708);
constexpr int32_t SOAP_CDS_BAD_SORT_CRITERIA = soap_fault(2, 709);
constexpr int32_t SOAP_CDS_NO_SUCH_CONTAINER = soap_fault(2, 710);
constexpr int32_t SOAP_CDS_RESTRICTED_OBJECT = soap_fault(2, 711);
constexpr int32_t SOAP_CDS_BAD_METADATA = soap_fault(2, 712);
constexpr int32_t SOAP_CDS_RESTRICTED_PARENT = soap_fault(2, 713);
constexpr int32_t SOAP_CDS_NO_SUCH_RESOURCE = soap_fault(2, 714);
constexpr int32_t SOAP_CDS_CANNOT_PROCESS = soap_fault(2, 720);
constexpr int32_t SOAP_CMS_INVALID_CONNECTION = soap_fault(3, 706);

// Result of an action callback: the service answers later through
// soap_action_reply.
constexpr int32_t SOAP_ACTION_DEFERRED = -2;

// Callback events (the same numbers as the device core's).
constexpr int32_t SOAP_CONTROL_ACTION_REQUEST = 0;
constexpr int32_t SOAP_CONTROL_GET_VAR_REQUEST = 3;

// The namespace of QueryStateVariable.
constexpr const char* SOAP_CONTROL_NS = "urn:schemas-upnp-org:control-1-0";

typedef int32_t (*soap_callback)(int32_t event, void* record, void* info);

// What the SOAP server needs of the device, filled per request by the
// device core's side (upnp_soap_process).
struct soap_device {
    const char* udn;  // the device's unique name, or null while none is loaded
    service_table* services;
    soap_callback callback;  // null: every action is answered 602
    void* info;              // the callback's context
};

// One action call, handed to the service. A service that clears keep_alive
// ends the connection after its answer.
struct soap_action {
    const char* service_id;    // borrowed: serviceId of the called control URL
    const char* service_type;  // borrowed: also the action element's namespace
    const char* action_name;   // borrowed: from the SOAPACTION header
    sXML* request;             // the whole request envelope
    sXML* action;              // a copy of the action element: input arguments
    sXML* response;            // "<u:NAMEResponse>": output arguments go here
    http_session* connection;  // carries the request; null once it has gone
    int32_t keep_alive;        // http_persistent_check of the request
    int32_t if_index;          // interface the connection was accepted on, or -1
    dlna_inet_addr client;     // the peer's address; all zero when it cannot be had
};

// One QueryStateVariable call.
struct soap_query {
    const char* service_id;  // borrowed
    const char* service_type;
    const char* var_name;
    char* result;  // set by the callback; freed after sending unless result_static
    int32_t if_index;
    int32_t result_static;
};

// A deferred answer: the action and its fault code (0 for the response).
struct soap_reply {
    soap_action* action;
    int32_t code;
};

// Entry point for every POST with a SOAPACTION header and every M-POST: takes
// the body's document from the receiver and always answers (or defers).
void soap_server_process(const soap_device* device, http_session* connection, http_message* message,
                         http_receiver* receiver);
// A deferred action's own copy of the record, for a service that answers
// it later (from another thread's work): its documents are held and its
// name copied, and its connection waits parked (http_session_park) until
// soap_action_finish. When the client leaves first, the copy's connection
// becomes null and left(arg) is called, on the connection's loop. Null when
// memory is short or the action has no connection (nothing is parked then).
soap_action* soap_action_defer(const soap_action* action, void (*left)(void* arg), void* arg);
// On the connection's loop, with its lock held: the answer of a deferred
// action (code 0: its response element with the outputs added; else the
// fault of the code) goes out, the connection reads its next request, and
// the copy is freed. Without a connection the copy is only freed.
void soap_action_finish(soap_action* kept, int32_t code);
// Sends a deferred reply; context is ignored. 0, DLNA_ERR_NOMEM, or the
// result of sending.
int32_t soap_action_reply(void* context, soap_reply* reply);
// An integer argument read strictly: an optional minus sign and decimal
// digits, nothing else, within [min, max]. 0 with *value set, or
// SOAP_INVALID_ARGS.
int32_t soap_integer_argument(const char* text, int64_t min, int64_t max, int64_t* value);
// Sends the fault of a code from the table.
void soap_server_error(http_session* connection, int32_t code);
// The description of a fault code; a code outside the table stops.
const char* soap_error_str(int32_t code);

// The steps, exposed for their tests.
// 0 with *name set (owned, xfree), -1 when the request names none, or
// DLNA_ERR_NOMEM.
int32_t soap_action_name_get(http_message* message, char** name);
// 0 with *name set (owned) when SOAPACTION is "namespace#name"; else
// DLNA_ERR_NO_DESCRIPTION, or DLNA_ERR_NOMEM.
int32_t soap_action_header_check(http_message* message, const char* ns, char** name);
// 0 when the Body's first child element is ns:name; else DLNA_ERR_NO_DESCRIPTION.
int32_t soap_body_check(sXML* document, const char* ns, const char* name);
// The action element, locked for the caller (whose sXML_Unlock leaves it to
// the document, or frees it when the document has gone). Null when there is
// none, or when an element of it holds both children and text.
sXML* soap_get_action_doc(sXML* document, const char* name);
// 0 with the service's facts, or a fault code.
int32_t soap_device_info(const soap_device* device, http_message* message, int is_query, sXML* document,
                         const char** udn, const char** service_id, const char** service_type);
// The requested variable's name (in the document), or null.
const char* soap_query_var_name(sXML* document);
// The empty response element of the action (locked once), or null.
sXML* soap_action_response_header(const soap_action* action);
// 0, or SOAP_ACTION_FAILED when nothing could be queued.
int32_t soap_action_response(http_session* connection, int32_t keep_alive, sXML* response);
// 0, or SOAP_ACTION_FAILED.
int32_t soap_query_response(http_session* connection, http_message* message, const char* value);
// Hook after the fixed header lines of every response and fault: adds nothing.
int soap_server_common_header(sbuf* buffer);
