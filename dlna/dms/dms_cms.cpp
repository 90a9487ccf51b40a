/*
 * Answers the media server's connection actions, variable queries and event subscriptions.
 * Allocation fills a service head with function pointers, and requests arrive through these as
 * untyped pointers that are cast back; actions and variables are then found by name in constant
 * tables. The source protocol list is read from the media manager at each request, and the
 * connection details also depend on the object the content directory last looked up. No connection
 * state is kept here: 0 is the only connection ID accepted.
 */
#include "dlna/dms/dms_cms.h"

#include "dlna/base/dlna_result.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/gena/gena_server.h"
#include "dlna/media/info_media.h"
#include "dlna/soap/soap_server.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// The cast relies on the service head lying at the very start of dms_cms; a field placed before it
// would break each entry point below.
dms_cms* cms_of(dms_service* service) {
    DLNA_REQUIRE(service);
    return reinterpret_cast<dms_cms*>(service);
}

// The actions that take no arguments refuse any argument element.
bool has_arguments(const soap_action* action) {
    // A request without an action element counts as having no arguments.
    return action->action && action->action->children.head != nullptr;
}

// Adds the outputs in list order and stops at the first failure, leaving those already added in
// the response.
int32_t add_outputs(soap_action* action, std::initializer_list<std::pair<const char*, const char*>> outputs) {
    for (auto& [name, value] : outputs)
        if (!sXML_ElementAdd(action->response, name, value)) return DLNA_ERR_NOMEM;
    return 0;
}

int32_t dms_get_protocol_info(dms_cms* cms, soap_action* action) {
    if (has_arguments(action)) return SOAP_INVALID_ARGS;
    return add_outputs(action, {{"Source", dms_source_pinfo_str(cms)}, {"Sink", ""}});
}

// Both are refused before their arguments are looked at. Their rows in ACTIONS make them answer
// SOAP_NOT_IMPLEMENTED, where an unlisted name gets SOAP_INVALID_ACTION.
int32_t dms_prepare_for_connection(dms_cms*, soap_action*) { return SOAP_NOT_IMPLEMENTED; }
int32_t dms_connection_complete(dms_cms*, soap_action*) { return SOAP_NOT_IMPLEMENTED; }

int32_t dms_get_current_connection_ids(dms_cms*, soap_action* action) {
    if (has_arguments(action)) return SOAP_INVALID_ARGS;
    return add_outputs(action, {{"ConnectionIDs", "0"}});
}

// A missing ConnectionID, or one that is not an integer in the int32_t range, is an argument
// fault. A well-formed number other than 0, such as 5, passes that test and gets
// SOAP_CMS_INVALID_CONNECTION instead.
int32_t dms_get_current_connection_info(dms_cms* cms, soap_action* action) {
    const char* id = action->action ? sXML_getFirstElementValue(action->action, "ConnectionID") : nullptr;
    int64_t number;
    if (!id || soap_integer_argument(id, INT32_MIN, INT32_MAX, &number) != 0) return SOAP_INVALID_ARGS;
    if (number != 0) return SOAP_CMS_INVALID_CONNECTION;
    // Stays null both when no object is current and when the current one has no protocolInfo;
    // either way the action still succeeds.
    const char* pinfo = nullptr;
    if (contents* current = dms_cds_current_content(cms->head.owner))
        pinfo = dms_cds_content_protocol_info(current);
    return add_outputs(action, {{"RcsID", "-1"},
                                {"AVTransportID", "-1"},
                                {"ProtocolInfo", pinfo ? pinfo : ""},
                                {"PeerConnectionManager", ""},
                                {"PeerConnectionID", "-1"},
                                {"Direction", "Output"},
                                {"Status", "OK"}});
}

struct cms_action_row {
    const char* name;
    int32_t (*handler)(dms_cms* cms, soap_action* action);
};

constexpr cms_action_row ACTIONS[] = {
    {"GetProtocolInfo", dms_get_protocol_info},
    {"PrepareForConnection", dms_prepare_for_connection},
    {"ConnectionComplete", dms_connection_complete},
    {"GetCurrentConnectionIDs", dms_get_current_connection_ids},
    {"GetCurrentConnectionInfo", dms_get_current_connection_info},
};

struct cms_var_row {
    const char* name;
    const char* value;  // null: the source list
};

constexpr cms_var_row VARS[] = {
    {"SourceProtocolInfo", nullptr},      {"SinkProtocolInfo", ""},
    {"CurrentConnectionIDs", ""},         {"A_ARG_TYPE_ConnectionStatus", "Unknown"},
    {"A_ARG_TYPE_ConnectionManager", ""}, {"A_ARG_TYPE_Direction", ""},
    {"A_ARG_TYPE_ProtocolInfo", ""},      {"A_ARG_TYPE_ConnectionID", ""},
    {"A_ARG_TYPE_AVTransportID", ""},     {"A_ARG_TYPE_RcsID", ""},
};

}  // namespace

// The record borrows owner and media, and freeing it releases neither. The media manager must
// outlive the service, and its source_pinfo must be set before the first request that reads it,
// since only the media pointer is checked here.
dms_cms* dms_cms_alloc(dms* owner, media_manager* media) {
    DLNA_REQUIRE(owner && media);
    auto* cms = static_cast<dms_cms*>(xcalloc(MEM_DMS_CMS, sizeof(dms_cms), __LINE__, __FILE__));
    if (!cms) return nullptr;
    cms->head = {owner,           DMS_CMS_NAME,  dms_cms_start, dms_cms_stop, dms_cms_subscribe,
                 dms_cms_get_var, dms_cms_action};
    cms->media = media;
    return cms;
}

void dms_cms_free(dms_cms* cms) {
    if (cms) xfree(MEM_DMS_CMS, cms);
}

// There is nothing to start or stop; the cast is called just for its check that service is not
// null.
int32_t dms_cms_start(dms_service* service) {
    cms_of(service);
    return 0;
}

int32_t dms_cms_stop(dms_service* service) {
    cms_of(service);
    return 0;
}

// Sets the values a new subscriber is first told. The calls run in order and the first failure
// ends them, so properties set before it remain in the list.
int32_t dms_cms_subscribe(dms_service* service, void* properties) {
    dms_cms* cms = cms_of(service);
    auto* p = static_cast<gena_properties*>(properties);
    DLNA_REQUIRE(p);
    if (gena_server_property_set(p, "SourceProtocolInfo", dms_source_pinfo_str(cms)) != 0 ||
        gena_server_property_set(p, "SinkProtocolInfo", "") != 0 ||
        gena_server_property_set(p, "CurrentConnectionIDs", "0") != 0)
        return DLNA_ERR_NOMEM;
    return 0;
}

int32_t dms_cms_get_var(dms_service* service, void* query) {
    dms_cms* cms = cms_of(service);
    auto* q = static_cast<soap_query*>(query);
    DLNA_REQUIRE(q && q->var_name);
    for (const cms_var_row& row : VARS)
        if (dlna_strcmp(q->var_name, row.name) == 0) {
            // The text belongs to the table or to the media manager and the query merely borrows
            // it, hence result_static. The const_cast serves the field's type; nothing may write
            // through the pointer.
            q->result = const_cast<char*>(row.value ? row.value : dms_source_pinfo_str(cms));
            q->result_static = 1;
            return 0;
        }
    return SOAP_INVALID_VAR;  // the UPnP code for a variable the service lacks
}

// Names must match exactly, and the handler's result is passed on unchanged: 0, a SOAP code or
// DLNA_ERR_NOMEM.
int32_t dms_cms_action(dms_service* service, void* action) {
    dms_cms* cms = cms_of(service);
    auto* a = static_cast<soap_action*>(action);
    DLNA_REQUIRE(a && a->action_name);
    for (const cms_action_row& row : ACTIONS)
        if (dlna_strcmp(a->action_name, row.name) == 0) return row.handler(cms, a);
    return SOAP_INVALID_ACTION;
}

// Returns the media manager's own text, not a copy, so it must not be freed by the caller.
const char* dms_source_pinfo_str(dms_cms* cms) {
    DLNA_REQUIRE(cms && cms->media && cms->media->source_pinfo);
    return cms->media->source_pinfo;
}
