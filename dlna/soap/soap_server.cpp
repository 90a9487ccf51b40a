/*
 * Turns a parsed SOAP control request into one call of the device's callback, and the callback's
 * result into a queued HTTP answer. Requests enter at soap_server_process, which splits them by
 * action name into a variable query or an action; both paths check the target service and the
 * device's name before the callback runs. An answer takes a sender from the connection, builds the
 * body first because the header carries its length, and then queues or cancels that sender.
 * Documents are shared by lock counts, so each path gives back the locks it took. A deferred
 * action lives on in a heap copy, which soap_action_finish answers and frees.
 */
#include "dlna/soap/soap_server.h"

#include "dlna/base/dlna_ctype.h"
#include "dlna/base/dlna_result.h"
#include "dlna/base/sbuf.h"
#include "dlna/device/service.h"
#include "dlna/http/http.h"
#include "dlna/http/http_session.h"
#include "dlna/http/http_token.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// The code is the packed form that soap_fault builds: 65937 is 1 * 65536 + 401, so the client sees
// 401.
struct fault_row {
    int32_t code;
    const char* text;
};

// Rows are keyed by the packed code because the families reuse wire codes: 701 is "No Such Object"
// as 131773, but "Transition not available" as 262845. A new fault code needs a row here before it
// can be sent, since soap_error_str stops on a code it doesn't find.
constexpr fault_row FAULTS[] = {
    {65937, "Invalid Action"},
    {65938, "Invalid Args"},
    {65939, "Out of Sync"},
    {65940, "Invalid Var"},
    {66037, "Action Failed"},
    {66137, "Out of memory"},
    {66138, "Optional Action Not Implemented"},
    {131773, "No Such Object"},
    {131780, "Unsupported or Invalid Search Criteria"},
    {131781, "Unsupported or Invalid Sort Criteria"},
    {131782, "No Such Container"},
    {131783, "Restricted Object"},
    {131784, "Bad Metadata"},
    {131785, "Restricted Parent Object"},
    {131786, "No such resource"},
    {131792, "Cannot process the request"},
    {197309, "Incompatible protocol info"},
    {197310, "Incompatible directions"},
    {197311, "Insufficient network resources"},
    {197312, "Local restrictions"},
    {197313, "Access denied"},
    {197314, "Invalid connection reference"},
    {197315, "Not in network"},
    {262845, "Transition not available"},
    {262846, "No contents"},
    {262847, "Read error"},
    {262848, "Format not supported for playback"},
    {262849, "Transport locked"},
    {262850, "Write error"},
    {262851, "Media is protected or not writable"},
    {262852, "Format not supported for recording"},
    {262853, "Media is full"},
    {262854, "Seek mode not supported"},
    {262855, "Illegal seek target"},
    {262856, "Play mode not supported"},
    {262857, "Record quality not supported"},
    {262858, "Illegal mime type"},
    {262859, "Content busy"},
    {262860, "Resource not found"},
    {262861, "Play speed not supported"},
    {262862, "Invalid instance ID"},
    {328081, "Invalid Action"},
    {328082, "Invalid Args"},
    {328084, "Invalid Var"},
    {328181, "Action Failed"},
    {328381, "Invalid Name"},
    {328382, "Invalid InstanceID"},
};

// Null is an ordinary answer here: fault_of_result uses it to tell a fault code from another kind
// of failure.
const char* fault_text(int32_t code) {
    for (const fault_row& row : FAULTS)
        if (row.code == code) return row.text;
    return nullptr;
}

// A service result that is no fault of the table (a memory or internal
// failure of the service) still has to reach the client as a fault.
int32_t fault_of_result(int32_t result) {
    // Both substitutes have rows in the table, so whatever comes out of here can go to fault_send
    // without stopping in soap_error_str.
    if (fault_text(result)) return result;
    return result == DLNA_ERR_NOMEM ? SOAP_OUT_OF_MEMORY : SOAP_ACTION_FAILED;
}

// These header lines bring their own line ends, so they must keep the trailing CR LF to stay
// separate from what follows them.
constexpr const char* CONTENT_TYPE_LINE = "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
constexpr const char* EXT_LINE = "EXT:\r\n";
// Opens faults and query answers and leaves Envelope and Body open for ENVELOPE_CLOSE to end.
// RESPONSE_OPEN differs from it only in the line break after "<s:Envelope".
constexpr const char* ENVELOPE_OPEN =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n";
constexpr const char* RESPONSE_OPEN =
    "<s:Envelope\nxmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n";
constexpr const char* ENVELOPE_CLOSE = "</s:Body>\n</s:Envelope>";

// The fixed header of every response and fault, with the hook and the empty
// line; an answer after which the connection closes says so, or a client
// that keeps connections would send its next request into the closed one.
// False when building failed.
bool header_build(sbuf* header, int32_t status, uint32_t length, bool close) {
    // The four arguments feed the letters of the format, so the two have to change together. The
    // length must be that of the finished body.
    if (http_build(header, "RNsDsS", status, length, CONTENT_TYPE_LINE, EXT_LINE) != DLNA_OK) return false;
    if (close && http_build(header, "X") != DLNA_OK) return false;
    // The hook has to run before the "c" step: that writes the empty line, and whatever came after
    // it would count as body.
    if (soap_server_common_header(header) != 0) return false;
    return http_build(header, "c") == DLNA_OK;
}

// Builds the fault in a buffer of its own, then appends it behind the header in the sender's
// header buffer, whereas the normal answers put their body in the sender's text. When the
// connection yields no sender, nothing is sent and the caller isn't told.
void fault_send(http_session* connection, int32_t code, bool close) {
    DLNA_REQUIRE(connection);
    const char* text = soap_error_str(code);
    http_sender* sender = http_sender_get(connection);
    if (!sender) return;
    // Room for three digits and the terminator, which fits every wire code in the table: 131773 &
    // 0xffff gives 701.
    char wire[4];
    dlna_snprintf(wire, sizeof wire, "%d", code & 0xffff);
    sbuf body;
    sbuf_init(&body);
    // The first append that fails skips the rest and leaves ok false, so one test after the chain
    // covers them all.
    bool ok =
        sbuf_add_str(&body, ENVELOPE_OPEN) == 0 &&
        sbuf_add_str(&body,
                     "<s:Fault>\n<faultcode>s:Client</faultcode>\n<faultstring>UPnPError</faultstring>\n"
                     "<detail>\n<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\n<errorCode>") == 0 &&
        sbuf_add_str(&body, wire) == 0 && sbuf_add_str(&body, "</errorCode>\n<errorDescription>") == 0 &&
        sbuf_add_str(&body, text) == 0 &&
        sbuf_add_str(&body, "</errorDescription>\n</UPnPError>\n</detail>\n</s:Fault>\n") == 0 &&
        sbuf_add_str(&body, ENVELOPE_CLOSE) == 0;
    // Each fault goes out with status 500, whatever its code; the code itself travels only in the
    // body.
    ok = ok && header_build(&sender->header, 500, body.len, close) &&
         sbuf_add(&sender->header, body.buf, body.len) == 0;
    sbuf_free_buffer(&body);
    if (!ok) {
        // A response that can't be built can still be replaced by a fault, but a fault has nothing
        // to fall back on, so the session itself is put into error.
        http_sender_cancel(connection, sender);
        http_session_error(connection);
        return;
    }
    // Goes together with the "X" header line: that one tells the client, this flag acts on our
    // side. It is set before http_sender_add, which hands the sender over.
    if (close) sender->flags |= HTTP_SENDER_CLOSE;
    http_sender_add(connection, sender);
}

// The namespace bound to the element's prefix, looked up from the element
// towards the root, as XML scopes it.
const char* namespace_of(const sXML* element) {
    // The colon decides which attribute to look for: "u:Play" needs "xmlns:u", a plain "Play"
    // needs "xmlns".
    const char* colon = dlna_strchr(element->name, ':');
    sbuf attr;
    sbuf_init(&attr);
    if (sbuf_add_str(&attr, "xmlns") != 0) return nullptr;
    if (colon && (sbuf_add_char(&attr, ':') != 0 ||
                  sbuf_add(&attr, element->name, static_cast<uint32_t>(colon - element->name)) != 0)) {
        sbuf_free_buffer(&attr);
        return nullptr;
    }
    const char* ns = nullptr;
    // The walk stops at the first element that declares the prefix, so an inner declaration hides
    // an outer one. The result points into that attribute and lasts no longer than the document;
    // null means the prefix is unbound or memory ran out.
    for (const sXML* e = element; e && !ns; e = e->parent)
        for (const sXML_Attribute* a = e->attributes.head; a; a = a->next)
            if (dlna_strcmp(a->name, attr.buf) == 0) {
                ns = a->value;
                break;
            }
    sbuf_free_buffer(&attr);
    return ns;
}

// Takes null so that it can be wrapped around find_local without a test between them.
sXML* first_child_element(sXML* element) { return element ? element->children.head : nullptr; }

// Depth first in document order, starting with the element itself. Only the local name counts, so
// the envelope may use whatever prefix it likes.
sXML* find_local(sXML* element, const char* local) {
    if (!element) return nullptr;
    if (dlna_strcmp(sXML_getLocalName(element), local) == 0) return element;
    for (sXML* c = element->children.head; c; c = c->next)
        if (sXML* found = find_local(c, local)) return found;
    return nullptr;
}

// Whether the subtree prints: no element holds both children and text (the
// text between child elements is white space, which the parse trims away).
bool printable(const sXML* root) {
    // Walks the tree without recursion: down to the first child, else to the next sibling, else up
    // until a sibling turns up. For a root with children A (holding B) and C the order is root, A,
    // B, C, then the climb back to the root ends it.
    for (const sXML* e = root;;) {
        if (e->children.head) {
            if (is_valid_value(e->value)) return false;
            e = e->children.head;
            continue;
        }
        while (e != root && !e->next) e = e->parent;
        // The climb stops at the root before looking at its next pointer, so siblings of the
        // subtree are never visited.
        if (e == root) return true;
        e = e->next;
    }
}

// Action names are XML names (the body's action element carries them), and
// an element of that name is made without a parse.
bool is_name(const char* text) {
    // An empty name would otherwise pass, as the loop below would have nothing to reject.
    if (!text[0]) return false;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A colon is refused because soap_action_response_header puts its own "u:" in front. Bytes
        // from 0x80 up pass undecoded, which lets UTF-8 names through; the cast to unsigned char
        // is needed for that comparison, since plain char may be signed.
        if (!(dlna_isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80)) return false;
    }
    return true;
}

// Gives back one lock, not necessarily the last. Null is accepted, so exit paths can call it for
// documents that were never made.
void release(sXML* document) {
    if (document) sXML_Unlock(document);
}

// The action path: the action's own document, the service, the callback
// and the answer.
void action_request(const soap_device* device, http_session* connection, http_message* message,
                    sXML* document, const char* action_name) {
    // The record lives on this stack frame and borrows the name and the request document from
    // soap_server_process, which frees both after this returns.
    soap_action action{};
    action.action_name = action_name;
    action.request = document;
    action.connection = connection;
    action.keep_alive = http_persistent_check(message);
    action.if_index = connection->if_index;
    uint16_t client_port = 0;
    if (dlnaTCPGetRemoteAddrPortPeer(connection->socket, &action.client, &client_port) != 0)
        action.client = {};
    bool close = !action.keep_alive;

    // This match is loose: asking for "Play" also accepts an element "u:PlayPause". The exact
    // comparison comes from soap_body_check, reached through soap_device_info, so that call must
    // stay ahead of the callback.
    action.action = soap_get_action_doc(document, action_name);
    if (!action.action) {
        dlna_printf("[SOAP] Action node error\n");
        fault_send(connection, SOAP_INVALID_ACTION, close);
        return;
    }
    const char* udn = nullptr;
    // Has to succeed before the response element is made, because soap_action_response_header
    // requires the service type that is filled in here.
    int32_t code =
        soap_device_info(device, message, 0, document, &udn, &action.service_id, &action.service_type);
    if (code != 0) {
        dlna_printf("[SOAP] Device info get failure\n");
        fault_send(connection, code, close);
    } else if (!udn || !device->udn || dlna_strcmp(udn, device->udn) != 0) {
        dlna_printf("[SOAP] UDN is not match\n");
        fault_send(connection, SOAP_ACTION_FAILED, close);
    } else if (!(action.response = soap_action_response_header(&action))) {
        dlna_printf("[SOAP] memory allocation error\n");
        fault_send(connection, SOAP_ACTION_FAILED, close);
    } else if (!device->callback) {
        fault_send(connection, SOAP_NOT_IMPLEMENTED, close);
    } else {
        // The callback gets the record by address: it adds outputs to the response element and may
        // change keep_alive, which is why the response is sent with the record's value.
        int32_t result = device->callback(SOAP_CONTROL_ACTION_REQUEST, &action, device->info);
        // Nothing is sent here. The record is gone once this function returns, so a service that
        // answers later needs a copy such as soap_action_defer makes.
        if (result == SOAP_ACTION_DEFERRED) {
            // The service answers later with what it kept.
        } else if (result != 0) {
            dlna_printf("[SOAP] soap action (%s) error (%d).\n", action_name, result);
            // The service may end the connection after its fault.
            fault_send(connection, fault_of_result(result), !action.keep_alive);
        } else if ((result = soap_action_response(connection, action.keep_alive, action.response)) != 0) {
            fault_send(connection, result, close);
        }
    }
    // Runs for each outcome of the checks above, the deferred one included: it drops only this
    // call's locks, and a deferred copy has taken its own.
    release(action.action);
    release(action.response);
}

// Follows the order of action_request, but the callback fills in a single string instead of a
// response element. A device name that doesn't match is answered with SOAP_INVALID_VAR here, not
// SOAP_ACTION_FAILED.
void query_request(const soap_device* device, http_session* connection, http_message* message,
                   sXML* document) {
    bool close = !http_persistent_check(message);
    soap_query query{};
    // Points into the document, which the caller keeps until this function has returned.
    query.var_name = soap_query_var_name(document);
    query.if_index = connection->if_index;
    if (!query.var_name) {
        fault_send(connection, SOAP_INVALID_VAR, close);
        return;
    }
    const char* udn = nullptr;
    int32_t code =
        soap_device_info(device, message, 1, document, &udn, &query.service_id, &query.service_type);
    if (code != 0) {
        dlna_printf("[SOAP] ERROR: soap_device_info().\n");
        fault_send(connection, code, close);
        return;
    }
    if (!udn || !device->udn || dlna_strcmp(udn, device->udn) != 0) {
        dlna_printf("[SOAP] ERROR: !udn || dlna_strcmp (udn, us->udn).\n");
        fault_send(connection, SOAP_INVALID_VAR, close);
        return;
    }
    if (!device->callback) {
        fault_send(connection, SOAP_NOT_IMPLEMENTED, close);
        return;
    }
    int32_t result = device->callback(SOAP_CONTROL_GET_VAR_REQUEST, &query, device->info);
    if (result != 0) {
        dlna_printf("[SOAP] ERROR: us->callback (UPNP_CONTROL_GET_VAR_REQUEST, &r, us->info).\n");
        fault_send(connection, fault_of_result(result), close);
    } else if (!query.result) {
        // A callback that reports success but leaves no value still counts as a failure, so the
        // client gets 501 and not an empty value.
        dlna_printf("[SOAP] Error: !r.result.\n");
        fault_send(connection, SOAP_ACTION_FAILED, close);
    } else if ((result = soap_query_response(connection, message, query.result)) != 0) {
        fault_send(connection, result, close);
    }
    // Comes after the sending, which copies the text into the body. It also covers a callback that
    // set a result and then returned an error.
    if (query.result && !query.result_static) xfree(MEM_SOAP, query.result);
}

// The output written escaped by the service with the most text (a Browse
// result of tens of kilobytes), or null.
sXML* largest_escaped(sXML* response) {
    sXML* best = nullptr;
    size_t most = 0;
    for (sXML* c = response->children.head; c; c = c->next) {
        // Only direct children that hold text alone qualify, and the text must already be escaped,
        // because it goes on the wire exactly as stored.
        if (!(c->flags & SXML_VALUE_ESCAPED) || c->children.head || !is_valid_value(c->value)) continue;
        size_t n = dlna_strlen(c->value);
        // The strict comparison keeps the first of two equally long outputs.
        if (n > most) best = c, most = n;
    }
    return best;
}

// The body with the escaped output's storage as its own: the envelope is
// written around that text instead of the text copied into a new buffer
// (whose fresh pages cost more than the copy). The output keeps an empty
// value.
bool body_around(sbuf* body, sXML* response, sXML* escaped) {
    // The frame holds the whole envelope except the escaped text, and "at" is the offset in the
    // frame where that text belongs.
    sbuf frame;
    sbuf_init(&frame);
    uint32_t at = 0;
    char* empty = nullptr;
    // All of this can fail without touching the response. The empty string comes last, so no later
    // step of the chain can fail and leave it without an owner.
    bool ok = sbuf_add_str(&frame, RESPONSE_OPEN) == 0 &&
              sXML_PrintDocumentAround(response, escaped, &frame, &at) == 0 &&
              sbuf_add_str(&frame, ENVELOPE_CLOSE) == 0 && (empty = xstrdup(MEM_XML, "", __LINE__, __FILE__));
    if (ok) {
        // From here the body owns the text. The element must get its new value at once, or the
        // same storage would have two owners. The response has lost this output afterwards and
        // can't be printed again in full.
        sbuf_attach(body, escaped->value, dlna_strlen(escaped->value));
        escaped->value = empty;
        escaped->flags &= ~SXML_VALUE_ESCAPED;
        // With a frame of 400 bytes, "at" 300 and a text of 20000, the first 300 bytes go in front
        // (20300) and the other 100 behind (20400). The offset counts within the frame, so the
        // insert doesn't shift it.
        ok = sbuf_insert(body, frame.buf, at, 0) == 0 && sbuf_add(body, frame.buf + at, frame.len - at) == 0;
    }
    sbuf_free_buffer(&frame);
    return ok;
}

}  // namespace

const char* soap_error_str(int32_t code) {
    const char* text = fault_text(code);
    DLNA_REQUIRE(text);
    return text;
}

// A nonzero result would make the building of the answer fail, so an extension that can't add its
// lines should return one.
int soap_server_common_header(sbuf* buffer) {
    DLNA_REQUIRE(buffer);
    return 0;
}

// Passes false for close: the fault carries neither the closing header line nor the closing flag.
void soap_server_error(http_session* connection, int32_t code) { fault_send(connection, code, false); }

int32_t soap_action_name_get(http_message* message, char** name) {
    DLNA_REQUIRE(message && name);
    *name = nullptr;
    http_header* header = nullptr;
    // A plain request names its action in SOAPACTION itself. The other form numbers its headers:
    // with ns = 01 in the MAN header, the action is in "01-SOAPACTION".
    if (message->method == HTTP_METHOD_SOAP) {
        header = http_header_lookup(message, HTTP_HDR_SOAPACTION);
    } else {
        http_header* man = http_header_lookup(message, HTTP_HDR_MAN);
        if (!man) return -1;
        strpnt quoted{}, ns{};
        if (http_match_string(man->value, dlna_strlen(man->value), "%q%i ; ns = %s", &quoted, &ns) !=
            HTTP_PARSE_OK)
            return -1;
        sbuf named;
        sbuf_init(&named);
        // ns is a piece of the MAN header's value given by pointer and length, so it is added by
        // length and not as a terminated string.
        if (sbuf_add(&named, ns.ptr, ns.len) != 0 || sbuf_add_str(&named, "-SOAPACTION") != 0) {
            sbuf_free_buffer(&named);
            return DLNA_ERR_NOMEM;
        }
        header = http_header_lookup_str(message, named.buf);
        // Only the lookup key is freed; the header that was found belongs to the message.
        sbuf_free_buffer(&named);
    }
    if (!header) return -1;
    const char* hash = dlna_strchr(header->value, '#');
    if (!hash) {
        dlna_printf("[SOAP] Action header does not contain '#'\n");
        return -1;
    }
    const char* start = hash + 1;
    uint32_t len = dlna_strlen(start);
    // For "urn:x#Play" in quotes, the text after '#' is Play and the closing quote, 5 characters,
    // so the length drops to 4. An unquoted value keeps its full length.
    if (len && start[len - 1] == '"') --len;
    if (len == 0) {
        dlna_printf("[SOAP] Action name is slim_nil string\n");
        return -1;
    }
    char* copy = static_cast<char*>(xmalloc(MEM_SOAP, len + 1, __LINE__, __FILE__));
    if (!copy) return DLNA_ERR_NOMEM;
    dlna_memcpy(copy, start, len);
    copy[len] = '\0';
    *name = copy;
    return 0;
}

// Stricter than soap_action_name_get: the value must start with a quote, and the part before '#'
// must equal the expected namespace.
int32_t soap_action_header_check(http_message* message, const char* ns, char** name) {
    DLNA_REQUIRE(message && ns && name);
    http_header* header = http_header_lookup(message, HTTP_HDR_SOAPACTION);
    if (!header || !header->value[0]) return DLNA_ERR_NO_DESCRIPTION;
    const char* value = header->value;
    const char* hash = dlna_strchr(value, '#');
    // The opening quote also guarantees that '#' isn't the first character, so the length computed
    // next can't drop below zero.
    if (!hash || value[0] != '"') return DLNA_ERR_NO_DESCRIPTION;
    uint32_t ns_len = static_cast<uint32_t>(hash - value - 1);
    // Comparing lengths first keeps a namespace ending in ":1" from matching one ending in ":10".
    // For "a:b#Play" in quotes, '#' is at index 4, which gives 4 - 1 = 3, the length of a:b.
    if (ns_len != dlna_strlen(ns) || dlna_strncmp(value + 1, ns, ns_len) != 0) return DLNA_ERR_NO_DESCRIPTION;
    const char* start = hash + 1;
    const char* quote = dlna_strchr(start, '"');
    uint32_t len = quote ? static_cast<uint32_t>(quote - start) : dlna_strlen(start);
    if (len == 0) {
        if (!*name) return DLNA_ERR_NOMEM;
        return 0;
    }
    char* copy = static_cast<char*>(xmalloc(MEM_SOAP, len + 1, __LINE__, __FILE__));
    if (!copy) return DLNA_ERR_NOMEM;
    dlna_memcpy(copy, start, len);
    copy[len] = '\0';
    // An earlier name is freed here, so the caller must pass in null or an owned string, never an
    // uninitialised pointer.
    if (*name) xfree(MEM_SOAP, *name);
    *name = copy;
    return 0;
}

int32_t soap_body_check(sXML* document, const char* ns, const char* name) {
    DLNA_REQUIRE(ns && name);
    // A null document or a missing Body passes through both helpers as null and ends in the same
    // refusal as a wrong name.
    sXML* body = find_local(document, "Body");
    sXML* first = first_child_element(body);
    if (!first || dlna_strcmp(sXML_getLocalName(first), name) != 0) return DLNA_ERR_NO_DESCRIPTION;
    // The namespace is compared by its resolved URI, not by its prefix, so a client may bind a
    // prefix other than "u".
    const char* uri = namespace_of(first);
    return uri && dlna_strcmp(uri, ns) == 0 ? 0 : DLNA_ERR_NO_DESCRIPTION;
}

sXML* soap_get_action_doc(sXML* document, const char* name) {
    DLNA_REQUIRE(name);
    // The Body is searched for below the Envelope, so a document without an Envelope gives null
    // even if it has a Body.
    sXML* envelope = find_local(document, "Envelope");
    sXML* body = envelope ? find_local(envelope, "Body") : nullptr;
    sXML* first = first_child_element(body);
    // Held where it stands, not copied. An element of a tree counts the
    // tree's share among its locks (sXML_Free spares a subtree with a share
    // beside it): one lock for the document, one for the caller.
    if (!first || !dlna_strstr(first->name, name) || !printable(first)) return nullptr;
    sXML_Lock(first);
    return sXML_Lock(first);
}

int32_t soap_device_info(const soap_device* device, http_message* message, int is_query, sXML* document,
                         const char** udn, const char** service_id, const char** service_type) {
    DLNA_REQUIRE(device && message && udn && service_id && service_type);
    service* s = device->services && message->path
                     ? service_lookup_by_control(device->services, message->path)
                     : nullptr;
    // An unknown control path, a missing path and a device without services all end here, and the
    // client gets 602.
    if (!s) return SOAP_NOT_IMPLEMENTED;
    // A query is checked against the generic control namespace, an action against the type of the
    // service it addresses.
    const char* ns = is_query ? SOAP_CONTROL_NS : s->service_type;
    // Must start as null, because soap_action_header_check frees what it finds there. It is still
    // null when that check fails, so the two returns after it leak nothing.
    char* name = nullptr;
    int32_t r = soap_action_header_check(message, ns, &name);
    if (r == DLNA_ERR_NOMEM) return SOAP_ACTION_FAILED;
    if (r != 0) return SOAP_INVALID_ACTION;
    r = soap_body_check(document, ns, is_query ? "QueryStateVariable" : name);
    // Freed before the result is tested, so that both ways out are covered.
    xfree(MEM_SOAP, name);
    // The outputs are set only past this point, and they point at the service's own strings
    // instead of copies.
    if (r != 0) return SOAP_INVALID_ACTION;
    *udn = s->udn;
    *service_id = s->service_id;
    *service_type = s->service_type;
    return 0;
}

const char* soap_query_var_name(sXML* document) {
    sXML* query = first_child_element(find_local(document, "Body"));
    // A loose match on the name; query_request gets the exact one from soap_device_info
    // afterwards.
    if (!query || !dlna_strstr(query->name, "QueryStateVariable")) return nullptr;
    sXML* var = first_child_element(query);
    // A variable element without text counts as missing, which query_request answers with
    // SOAP_INVALID_VAR.
    return var && var->value[0] ? var->value : nullptr;
}

sXML* soap_action_response_header(const soap_action* action) {
    DLNA_REQUIRE(action && action->action_name && action->service_type);
    // The element "<u:" action "Response xmlns:u=\"" type "\"></u:" action
    // "Response>" would parse into, made directly; a name that is no XML
    // name would not parse, and makes none.
    if (!is_name(action->action_name)) return nullptr;
    // For the action "Play" this becomes "u:PlayResponse".
    sbuf name;
    sbuf_init(&name);
    sXML* document = nullptr;
    if (sbuf_add_str(&name, "u:") == 0 && sbuf_add_str(&name, action->action_name) == 0 &&
        sbuf_add_str(&name, "Response") == 0)
        document = sXML_ElementNew(name.buf, nullptr);
    sbuf_free_buffer(&name);
    if (document && !sXML_AttributeAdd(document, "xmlns:u", action->service_type)) {
        // The element has no lock yet at this point, so it is freed directly and not through
        // release.
        sXML_Free(document);
        document = nullptr;
    }
    // This lock is the caller's, given back with release.
    return document ? sXML_Lock(document) : nullptr;
}

// Only queues the answer. On failure the sender is cancelled and no fault goes out, so a caller
// that wants the client to hear of it must send one. The response may lose its longest escaped
// output to the body.
int32_t soap_action_response(http_session* connection, int32_t keep_alive, sXML* response) {
    DLNA_REQUIRE(connection && response);
    http_sender* sender = http_sender_get(connection);
    if (!sender) return SOAP_ACTION_FAILED;
    sbuf* body = &sender->text;
    sXML* escaped = largest_escaped(response);
    bool ok = escaped
                  ? body_around(body, response, escaped)
                  : sbuf_add_str(body, RESPONSE_OPEN) == 0 && sXML_PrintDocumentStr(response, body) == 0 &&
                        sbuf_add_str(body, ENVELOPE_CLOSE) == 0;
    ok = ok && header_build(&sender->header, 200, body->len, !keep_alive);
    if (!ok) {
        http_sender_cancel(connection, sender);
        return SOAP_ACTION_FAILED;
    }
    // Set because the body is in the sender's text; fault_send goes without this flag, as its body
    // follows the header in the same buffer.
    sender->flags |= HTTP_SENDER_TEXT;
    if (!keep_alive) sender->flags |= HTTP_SENDER_CLOSE;
    http_sender_add(connection, sender);
    return 0;
}

int32_t soap_query_response(http_session* connection, http_message* message, const char* value) {
    DLNA_REQUIRE(connection && message && value);
    http_sender* sender = http_sender_get(connection);
    if (!sender) {
        dlna_printf("[SOAP] ERROR: http_sender_get (session) -> nil.\n");
        return SOAP_ACTION_FAILED;
    }
    sbuf* body = &sender->text;
    bool keep_alive = http_persistent_check(message);
    // Holds the message of the first step that failed; the steps after it are skipped, and a
    // single exit below logs it and cancels the sender.
    const char* failure = nullptr;
    if (sbuf_add_str(body, ENVELOPE_OPEN) != 0 ||
        sbuf_add_str(
            body, "<u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\">\n<return>") !=
            0)
        failure = "[SOAP] ERROR: out of memory (001).\n";
    else if (sbuf_add_str(body, value) != 0)
        failure = "[SOAP] ERROR: out of memory (002).\n";
    else if (sbuf_add_str(body, "</return>\n</u:QueryStateVariableResponse>\n") != 0 ||
             sbuf_add_str(body, ENVELOPE_CLOSE) != 0)
        failure = "[SOAP] ERROR: out of memory (003).\n";
    else if (http_build(&sender->header, "RNsDsS", 200, body->len, CONTENT_TYPE_LINE, EXT_LINE) != DLNA_OK ||
             (!keep_alive && http_build(&sender->header, "X") != DLNA_OK))
        failure = "[SOAP] ERROR: soap packet build .\n";
    else if (soap_server_common_header(&sender->header) != 0)
        failure = "[SOAP] ERROR: soap_server_common_header().\n";
    else if (http_build(&sender->header, "c") != DLNA_OK)
        failure = "[SOAP] ERROR: http_build (&sender->header, (slim_char *) \"c\");.\n";
    if (failure) {
        dlna_printf("%s", failure);
        http_sender_cancel(connection, sender);
        return SOAP_ACTION_FAILED;
    }
    sender->flags |= HTTP_SENDER_TEXT;
    if (!keep_alive) sender->flags |= HTTP_SENDER_CLOSE;
    http_sender_add(connection, sender);
    return 0;
}

// Leaves the action to its owner: neither the record nor its documents are freed here, unlike in
// soap_action_finish.
int32_t soap_action_reply(void*, soap_reply* reply) {
    DLNA_REQUIRE(reply && reply->action);
    soap_action* action = reply->action;
    if (!action->connection) {
        dlna_printf("[Soap]: http session was already closed.(ACTION: %s)\n",
                    action->action_name ? action->action_name : "");
        return 0;
    }
    bool close = !action->keep_alive;
    if (reply->code != 0) {
        fault_send(action->connection, fault_of_result(reply->code), close);
        // fault_send reports nothing back, so a fault counts as delivered here.
        return 0;
    }
    // The outputs the service added to its response element go out; a
    // record without one gets a fresh, empty response.
    sXML* fresh = action->response ? nullptr : soap_action_response_header(action);
    if (!action->response && !fresh) {
        dlna_printf("[SOAP]soap_action_reply, memory allocation error\n");
        return DLNA_ERR_NOMEM;
    }
    int32_t r =
        soap_action_response(action->connection, action->keep_alive, fresh ? fresh : action->response);
    // Drops only the response made here; one that came with the action stays locked for its
    // holder.
    release(fresh);
    return r;
}

namespace {

// A deferred action: the record the service holds first, then what it owns.
struct soap_kept {
    // Must stay the first member: the service gets the address of this field, and
    // soap_action_finish casts it back to the whole record.
    soap_action action;
    // Owned here; action.action_name points to the same string.
    char* name;
    void (*left)(void* arg);
    void* left_arg;
};

void kept_left(void* arg) {
    auto* kept = static_cast<soap_kept*>(arg);
    // Cleared before the service is told, so that a soap_action_finish called from inside "left"
    // sends nothing and just frees the copy.
    kept->action.connection = nullptr;
    // The service may finish the action here: nothing of it is touched after.
    if (kept->left) kept->left(kept->left_arg);
}

// One more holder of the document. A document that its holder never
// locked is freed by that holder's release: its share is counted first.
void hold(sXML* document) {
    if (!document) return;
    // With a count of 0 the two locks make 2: one for the existing holder, one for the new. With a
    // count of 1 only the second is taken, which also makes 2.
    if (document->locks == 0) sXML_Lock(document);
    sXML_Lock(document);
}

}  // namespace

soap_action* soap_action_defer(const soap_action* action, void (*left)(void* arg), void* arg) {
    DLNA_REQUIRE(action && action->action_name);
    if (!action->connection) return nullptr;
    auto* kept = static_cast<soap_kept*>(xcalloc(MEM_SOAP, sizeof(soap_kept), __LINE__, __FILE__));
    if (!kept) return nullptr;
    // The caller's string is freed by soap_server_process soon after the callback returns, so the
    // copy needs its own.
    kept->name = xstrdup(MEM_SOAP, action->action_name, __LINE__, __FILE__);
    if (!kept->name) {
        xfree(MEM_SOAP, kept);
        return nullptr;
    }
    // Everything that can fail is done by now, so no lock ever has to be undone. The service id
    // and type remain borrowed from the service, and a keep_alive changed in the original
    // afterwards isn't seen here.
    kept->action = *action;
    kept->action.action_name = kept->name;
    hold(kept->action.request);
    hold(kept->action.action);
    hold(kept->action.response);
    kept->left = left;
    kept->left_arg = arg;
    // Comes last, because from here on kept_left may be called with this record, which must be
    // complete by then.
    http_session_park(action->connection, kept_left, kept);
    return &kept->action;
}

void soap_action_finish(soap_action* action, int32_t code) {
    DLNA_REQUIRE(action);
    // Valid only for a record that came from soap_action_defer; the one passed to the callback
    // isn't part of a soap_kept.
    auto* kept = reinterpret_cast<soap_kept*>(action);
    if (http_session* connection = action->connection) {
        // Unparked first: the next request is read only after this answer
        // is queued, and sending it may end the connection.
        http_session_unpark(connection);
        bool close = !action->keep_alive;
        if (code != 0)
            fault_send(connection, fault_of_result(code), close);
        else if ((code = soap_action_response(connection, action->keep_alive, action->response)) != 0)
            fault_send(connection, code, close);
    }
    // Gives back the locks taken by hold, whether or not an answer was sent. The record's own
    // storage goes last, since the pointers are read from it.
    release(action->request);
    release(action->action);
    release(action->response);
    xfree(MEM_SOAP, kept->name);
    xfree(MEM_SOAP, kept);
}

void soap_server_process(const soap_device* device, http_session* connection, http_message* message,
                         http_receiver* receiver) {
    DLNA_REQUIRE(device && connection && message && receiver);
    sXML* document = receiver->document;
    // The document now belongs to this call, so the receiver no longer points to it and the
    // release at the end is the only one for this share.
    receiver->document = nullptr;
    bool close = !http_persistent_check(message);
    char* action_name = nullptr;
    if (http_content_type_xml(message) != 0) {
        dlna_printf("[SOAP] ERROR: content type is not text/xml\n");
        fault_send(connection, SOAP_INVALID_ACTION, close);
    } else if (soap_action_name_get(message, &action_name) != 0) {
        dlna_printf("[SOAP] ERROR: soap_action_name_get (http, &action_name).\n");
        fault_send(connection, SOAP_INVALID_ACTION, close);
    } else if (dlna_strcmp(action_name, "QueryStateVariable") == 0) {
        query_request(device, connection, message, document);
    } else {
        action_request(device, connection, message, document, action_name);
    }
    // Freed only after the handler has returned, because the action record borrows the name. It is
    // still null when the content type was refused.
    if (action_name) xfree(MEM_SOAP, action_name);
    release(document);
}

int32_t soap_integer_argument(const char* text, int64_t min, int64_t max, int64_t* value) {
    DLNA_REQUIRE(text && value && min <= 0 && max >= 0);
    // Only a minus is taken as a sign; a leading plus fails the digit test below.
    bool negative = *text == '-';
    const char* p = negative ? text + 1 : text;
    // Catches the empty text as well as a lone "-".
    if (!*p) return SOAP_INVALID_ARGS;
    // The digits are read as a magnitude, so the limit is one too: with min -10 and max 50, "-5"
    // is held against 10 and "42" against 50. This works because the range has to include zero.
    // With min 0, "-0" gives 0 and "-1" is refused.
    int64_t bound = negative ? -min : max;
    int64_t v = 0;
    for (; *p; ++p) {
        if (!dlna_isdigit(static_cast<unsigned char>(*p))) return SOAP_INVALID_ARGS;
        v = v * 10 + (*p - '0');
        // Tested after each digit, so a long run of digits stops as soon as it passes the limit.
        // The caller's value stays untouched on a refusal.
        if (v > bound) return SOAP_INVALID_ARGS;
    }
    *value = negative ? -v : v;
    return 0;
}
