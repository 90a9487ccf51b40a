#include "dlna/device/service.h"

#include <cstring>
#include <string>
#include <string_view>

#include "dlna/base/dlna_result.h"
#include "dlna/base/uuid.h"
#include "dlna/http/http_server.h"
#include "dlna/http/uri.h"
#include "dlna/upnp/upnp_server.h"
#include "dlna/xml/sxml.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"
#include "peer/unique_file.h"

namespace {

constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// The path is formed without a length limit: a cut path would name another file.
std::string description_path(const char* dir, const char* file) { return std::string(dir) + "/" + file; }

char* copy(const char* text) { return text ? xstrdup(MEM_SERVICE, text, __LINE__, __FILE__) : nullptr; }

void service_info_free(service* s) {
    if (s->moderation_timer) {
        progress_lock lock(s->progress);
        dlnaProgressEntryCancelPeer(s->progress, s->moderation_timer);
        s->moderation_timer = nullptr;
    }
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
    if (!type || !id || !scpd || !control || !event) return nullptr;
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

int upnp_config_read(upnp_server* server, const char* dir, const char* file) {
    DLNA_REQUIRE(server && dir && file);
    std::string path = description_path(dir, file);
    dlna_uint64 size;
    uint32_t time;
    if (file_info_get(path.c_str(), &size, &time) != DLNA_FILE_INFO_OK) {
        dlna_printf("Can't get UPnP device file info %s\n", path.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    // The file is input, not a precondition: one too large to read is refused.
    if (size.hi != 0 || size.lo == UINT32_MAX) {
        dlna_printf("Can't read device file %s\n", path.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    unique_file f(dlnaFileOpenPeer(path.c_str(), DLNA_FILE_READ));
    if (!f) {
        dlna_printf("Can't open UPnP device file %s\n", path.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    auto* text = static_cast<char*>(xmalloc(MEM_SERVICE, size.lo + 1, __LINE__, __FILE__));
    if (!text) return DLNA_ERR_NOMEM;
    uint32_t got = dlnaFileReadPeer(f.get(), text, size.lo);
    if (got != size.lo) {
        dlna_printf("Can't read device file %s\n", path.c_str());
        xfree(MEM_SERVICE, text);
        return DLNA_ERR_DESCRIPTION_IO;
    }
    text[got] = '\0';
    sXML* document = nullptr;
    int32_t parsed = sXML_ParseStr(text, &document);
    xfree(MEM_SERVICE, text);
    if (!document) return DLNA_ERR_DESCRIPTION_IO;
    // A document cut short by memory is not the description.
    if (parsed != SXML_OK) {
        sXML_Unlock(document);
        return DLNA_ERR_NOMEM;
    }
    server->description = document;
    return DLNA_OK;
}

int upnp_config_write(upnp_server* server) {
    DLNA_REQUIRE(server && server->description);
    std::string path = description_path(server->desc_dir, server->desc_file);
    // Printed first, so that a document that cannot be printed leaves the
    // file as it is.
    char* printed = sXML_PrintDocument(server->description);
    if (!printed) return DLNA_ERR_DESCRIPTION_IO;
    // Written beside the file and renamed over it once it is on storage: a
    // crash or a full disk during the write leaves the old description whole.
    std::string partial = path + ".partial";
    unique_file file(dlnaFileOpenPeer(partial.c_str(), DLNA_FILE_WRITE | DLNA_FILE_CREATE));
    if (!file) {
        dlna_printf("Can't open UPnP device file %s\n", path.c_str());
        xfree(MEM_SERVICE, printed);
        return DLNA_ERR_DESCRIPTION_IO;
    }
    uint32_t declaration_length = static_cast<uint32_t>(strlen(XML_DECLARATION));
    uint32_t printed_length = static_cast<uint32_t>(strlen(printed));
    bool written = dlnaFileWritePeer(file.get(), XML_DECLARATION, declaration_length) == declaration_length &&
                   dlnaFileWritePeer(file.get(), printed, printed_length) == printed_length;
    xfree(MEM_SERVICE, printed);
    int synced = -1;
    if (written) {
        dlna_printf("[DLNA]%s:Data sync>>>\n", "upnp_config_write");
        synced = dlnaFileDataSyncPeer(file.get());
        dlna_printf("[DLNA]%s:Data sync<<<\n", "upnp_config_write");
    }
    // A description that never reached storage is not written.
    bool closed = file.reset() == 0;
    if (!written || synced != 0 || !closed || dlnaFileRenamePeer(partial.c_str(), path.c_str()) != 0) {
        dlna_printf("Can't write UPnP device file %s\n", path.c_str());
        dlnaFileDeletePeer(partial.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    return DLNA_OK;
}

int upnp_server_udn_init(upnp_server* server, const upnp_if* upnp_if) {
    DLNA_REQUIRE(server && upnp_if && server->udn);
    static constexpr uint8_t zero[6] = {};
    if (memcmp(upnp_if->hw_address, zero, sizeof(zero)) == 0) return DLNA_ERR_NOT_FOUND;
    uuid* u = uuid_alloc();
    if (!u) return DLNA_ERR_NOMEM;
    memcpy(u->node, upnp_if->hw_address, sizeof(u->node));
    char text[UUID_TEXT_LEN + 1];
    uuid_unpack(u, text);
    uuid_free(u);
    memcpy(server->udn + strlen("uuid:"), text, UUID_TEXT_LEN);
    // A description that cannot be written back (read-only storage) still
    // names the device for this run; the failure is logged. Failing here
    // would keep the device down on its only interface.
    upnp_config_write(server);
    return DLNA_OK;
}

int upnp_text_fits_description(const char* text) {
    DLNA_REQUIRE(text);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p;
        int more = c < 0x80             ? 0
                   : (c & 0xE0) == 0xC0 ? 1
                   : (c & 0xF0) == 0xE0 ? 2
                   : (c & 0xF8) == 0xF0 ? 3
                                        : -1;
        if (more < 0) return 0;
        c &= 0x7Fu >> more;
        for (int k = 1; k <= more; ++k) {
            if ((p[k] & 0xC0) != 0x80) return 0;
            c = (c << 6) | (p[k] & 0x3Fu);
        }
        static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (c < least[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
            return 0;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return 0;
        p += more + 1;
    }
    return 1;
}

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
