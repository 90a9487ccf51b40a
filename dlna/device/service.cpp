/*
 * Turns the parsed device description into a table of services and finds entries in it by
 * identifier, event URL or control URL. Parsing walks the device elements, builds one heap record
 * per complete service element and appends it to the table's list, which the lookups then scan
 * from the head, so the first match in document order wins. The table owns its records and their
 * texts; lookups return pointers into it that last until the table is freed.
 */
#include "dlna/device/service.h"

#include <cstring>

#include "dlna/base/dlna_result.h"
#include "dlna/http/uri.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"

namespace {

char* copy(const char* text) { return text ? xstrdup(MEM_SERVICE, text, __LINE__, __FILE__) : nullptr; }

// The timer slot lies inside the record, so a pending timer is cancelled before the memory goes.
// service_make also calls this for a half-built record, in which some texts are still null.
void service_info_free(service* s) {
    // A table parsed without a loop has never armed one.
    if (s->moderation_timer.pending()) s->moderation_timer.cancel(s->progress);
    for (char* text : {s->udn, s->service_type, s->service_id, s->scpd_url, s->control_url, s->event_url})
        xfree(MEM_SERVICE, text);
    xfree(MEM_SERVICE, s);
}

// The service from one "service" element; null when the element lacks a
// text, or when memory ran out (*nomem then set).
service* service_make(sXML* element, const char* udn, const char* url_base, event_manager* progress,
                      bool* nomem) {
    const char* type = sXML_getFirstElementValue(element, "serviceType");
    const char* id = sXML_getFirstElementValue(element, "serviceId");
    const char* scpd = sXML_getFirstElementValue(element, "SCPDURL");
    const char* control = sXML_getFirstElementValue(element, "controlURL");
    const char* event = sXML_getFirstElementValue(element, "eventSubURL");
    // An incomplete element leaves *nomem unset, so the caller skips it and goes on with its next
    // sibling.
    if (!type || !id || !scpd || !control || !event) return nullptr;
    // Zero-filled, so texts not yet set read as null, and the links and counters start at zero.
    auto* s = static_cast<service*>(xcalloc(MEM_SERVICE, sizeof(service), __LINE__, __FILE__));
    if (!s) {
        *nomem = true;
        return nullptr;
    }
    s->progress = progress;
    s->udn = copy(udn);
    s->service_type = copy(type);
    s->service_id = copy(id);
    s->scpd_url = resolve_rel_url(url_base, scpd);
    s->control_url = resolve_rel_url(url_base, control);
    s->event_url = resolve_rel_url(url_base, event);
    if (s->udn && s->service_type && s->service_id && s->scpd_url && s->control_url && s->event_url) return s;
    // Resolution fails only for want of memory or for a URL base that is not
    // absolute; either way this list is done.
    *nomem = true;
    service_info_free(s);
    return nullptr;
}

// The member pointer picks which stored URL is compared, so both public URL lookups share this
// loop. With path and query "/ctl?x" wanted, a record whose URL ends in the same "/ctl?x" matches
// whatever its host.
service* lookup_by_url(service_table* table, const char* url, char* service::*field) {
    if (!url) return nullptr;
    uri_record wanted;
    if (uri_parse_uri(url, static_cast<uint32_t>(strlen(url)), &wanted) != 0) return nullptr;
    for (service* s = table->services.head; s; s = s->next) {
        const char* text = s->*field;
        uri_record candidate;
        if (uri_parse_uri(text, static_cast<uint32_t>(strlen(text)), &candidate) != 0) continue;
        if (uri_token_cmp(&wanted.path_query, &candidate.path_query) == 0) return s;
    }
    return nullptr;
}

}  // namespace

// The table is overwritten without being freed, so it must be new or already released. After a
// failure it can still hold url_base, so service_table_free is due then too.
int service_table_parse(sXML* description, service_table* table, event_manager* progress) {
    DLNA_REQUIRE(description && table);
    *table = service_table{};
    sXML* root = sXML_getFirstElementByTagName(description, "root");
    if (!root) return DLNA_ERR_DESCRIPTION_ELEMENT;
    table->url_base = copy(sXML_getFirstElementValue(root, "URLBase"));
    sXML_NodeList* devices = sXML_getElementsByTagName(root, "device");
    if (devices) {
        for (uint32_t i = 0; i < devices->count; ++i) {
            sXML* device = devices->items[i];
            if (!device) continue;
            // The device's own UDN and serviceList are its direct children: a
            // depth-first search would find an embedded device's when the
            // deviceList comes first.
            sXML* udn_element = sXML_getElement(device, "UDN");
            const char* udn = udn_element ? udn_element->value : nullptr;
            sXML* list = sXML_getElement(device, "serviceList");
            if (!udn || !list) continue;
            for (sXML* element = list->children.head; element; element = element->next) {
                if (strcmp(element->name, "service") != 0) continue;
                bool nomem = false;
                service* s = service_make(element, udn, table->url_base, progress, &nomem);
                if (s) table->services.append(s);
                // Leaves only this device's list: the outer loop goes on, and services appended
                // earlier stay and still make the result DLNA_OK.
                if (nomem) break;
            }
        }
        sXML_NodeFree(devices);
    }
    return table->services.empty() ? DLNA_ERR_DESCRIPTION_ELEMENT : DLNA_OK;
}

void service_table_free(service_table* table) {
    DLNA_REQUIRE(table);
    while (service* s = table->services.pop_front()) service_info_free(s);
    xfree(MEM_SERVICE, table->url_base);
    table->url_base = nullptr;
}

service* service_lookup_by_id(service_table* table, const char* id) {
    DLNA_REQUIRE(table && id);
    size_t prefix = strlen(UPNP_SERVICE_ID_PREFIX);
    for (service* s = table->services.head; s; s = s->next) {
        // The prefix is skipped by its length of 23 characters, not compared.
        // "urn:upnp-org:serviceId:ContentDirectory" thus matches the id "ContentDirectory"; the
        // length test keeps the offset inside shorter texts.
        if (strlen(s->service_id) > prefix && strcmp(s->service_id + prefix, id) == 0) return s;
    }
    return nullptr;
}

service* service_lookup_by_event(service_table* table, const char* url) {
    DLNA_REQUIRE(table);
    return lookup_by_url(table, url, &service::event_url);
}

service* service_lookup_by_control(service_table* table, const char* url) {
    DLNA_REQUIRE(table);
    return lookup_by_url(table, url, &service::control_url);
}
