/*
 * Creates items for files that clients will upload, deletes them again for the client that made
 * them, and re-reads the upload folder. A create request is checked for arguments and admission,
 * then its DIDL-Lite text becomes a dms_upload_request, which make_item turns into a provisional
 * item; the answer describes that item. Both actions take the tree's write lock before the first
 * lookup and hold it until they return, so the objects they find stay valid throughout. Results
 * are 0, a SOAP fault code or, when the answer cannot be built, DLNA_ERR_NOMEM.
 */
#include "dlna/dms/dms_upload.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "dlna/base/dlna_result.h"
#include "dlna/base/sbuf.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/contents/contents_upload.h"
#include "dlna/contents/contents_xml.h"
#include "dlna/dms/dms_auth.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/http/http_server.h"
#include "dlna/media/info_media.h"
#include "dlna/soap/soap_server.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// What an upload's file is called after, by the MIME type its client
// declares; the suffix is never the client's.
struct upload_format {
    const char* mime;
    const char* suffix;
    // Exactly one class per row, because the search for a class's default format compares the
    // flags with == and not bit by bit.
    uint32_t class_flags;
};

constexpr uint32_t IMAGE = MEDIA_CLASS_IMAGE;
constexpr uint32_t AUDIO = MEDIA_CLASS_AUDIO;
constexpr uint32_t VIDEO = MEDIA_CLASS_VIDEO;

// The first row of each class is its format when the client names none.
constexpr upload_format FORMATS[] = {
    {"image/jpeg", "jpg", IMAGE},       {"image/png", "png", IMAGE},   {"image/gif", "gif", IMAGE},
    {"image/bmp", "bmp", IMAGE},        {"audio/mpeg", "mp3", AUDIO},  {"audio/mp4", "m4a", AUDIO},
    {"audio/x-m4a", "m4a", AUDIO},      {"audio/wav", "wav", AUDIO},   {"audio/x-wav", "wav", AUDIO},
    {"audio/wave", "wav", AUDIO},       {"audio/flac", "flac", AUDIO}, {"audio/x-flac", "flac", AUDIO},
    {"audio/ogg", "ogg", AUDIO},        {"audio/aac", "aac", AUDIO},   {"audio/x-ms-wma", "wma", AUDIO},
    {"video/mp4", "mp4", VIDEO},        {"video/mpeg", "mpg", VIDEO},  {"video/quicktime", "mov", VIDEO},
    {"video/x-matroska", "mkv", VIDEO}, {"video/webm", "webm", VIDEO}, {"video/x-msvideo", "avi", VIDEO},
    {"video/avi", "avi", VIDEO},        {"video/3gpp", "3gp", VIDEO},  {"video/x-ms-wmv", "wmv", VIDEO},
    {"video/mp2t", "ts", VIDEO},
};

// The classes a client may create, by the prefix of upnp:class.
struct upload_class {
    std::string_view prefix;
    uint32_t class_flags;
};
constexpr upload_class CLASSES[] = {
    {"object.item.imageItem", IMAGE},
    {"object.item.audioItem", AUDIO},
    {"object.item.videoItem", VIDEO},
};

// Equal apart from case. The sizes are compared first, so the comparison stays within both views,
// which need not end in a NUL.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           dlna_strncmp_nocase(a.data(), b.data(), static_cast<uint32_t>(a.size())) == 0;
}

// The class's flags; 0 for another item class, -1 for no item class.
int64_t class_flags_of(std::string_view upnp_class) {
    // The prefix must end at a dot or at the end of the text: "object.item.imageItem.photo" is an
    // image, while "object.item.imageItems" falls through to the plain item test and gives 0.
    for (const upload_class& c : CLASSES)
        if (upnp_class.substr(0, c.prefix.size()) == c.prefix &&
            (upnp_class.size() == c.prefix.size() || upnp_class[c.prefix.size()] == '.'))
            return c.class_flags;
    constexpr std::string_view ITEM = "object.item";
    if (upnp_class == ITEM || upnp_class.substr(0, ITEM.size() + 1) == "object.item.") return 0;
    return -1;
}

// Matches on the local name, so a namespace prefix does not matter. With several matches the last
// one is returned, so callers must look at count before they rely on the result; it is null when
// count is 0.
const sXML* only_child(const sXML* parent, const char* local_name, int32_t* count) {
    const sXML* found = nullptr;
    *count = 0;
    for (const sXML* e = parent->children.head; e; e = e->next)
        if (dlna_strcmp(sXML_getLocalName(e), local_name) == 0) {
            found = e;
            ++*count;
        }
    return found;
}

const char* attribute(const sXML* element, const char* name) {
    sXML_Attribute* a = sXML_getAttribute(const_cast<sXML*>(element), name);
    return a ? a->value : nullptr;
}

bool decimal(const char* text, uint64_t* out) {
    // Nineteen digits at most: the largest such number, 9999999999999999999, still fits in 64
    // bits, so the sum below cannot overflow.
    if (!text || !*text || strlen(text) > 19) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    *out = v;
    return true;
}

// The third field of a protocolInfo ("http-get:*:image/jpeg:*"), without
// parameters; "*" or empty when it names none. False when it is no
// protocolInfo.
bool mime_of(std::string_view pinfo, std::string_view* mime) {
    // A missing colon carries npos through to third, so one test covers them all. In
    // "http-get:*:image/jpeg:*" the colons are at 8, 10 and 21, and the MIME type is the 10
    // characters from 11. A parameter is cut off at the semicolon: "audio/mpeg;rate=44100" gives
    // "audio/mpeg".
    size_t first = pinfo.find(':');
    size_t second = first == std::string_view::npos ? first : pinfo.find(':', first + 1);
    size_t third = second == std::string_view::npos ? second : pinfo.find(':', second + 1);
    if (third == std::string_view::npos) return false;
    *mime = pinfo.substr(second + 1, third - second - 1);
    *mime = mime->substr(0, mime->find(';'));
    return true;
}

// Expects class_flags and the class's default format to be set already: a res without a usable
// MIME type returns 0 and leaves that default standing.
int32_t parse_res(const sXML* res, dms_upload_request* out) {
    // The client names the body's source by the POST to our import URL,
    // never by a URL of its own.
    if (res->value[0] || attribute(res, "importUri")) return SOAP_CDS_BAD_METADATA;
    if (const char* size = attribute(res, "size")) {
        if (!decimal(size, &out->size)) return SOAP_CDS_BAD_METADATA;
        out->size_known = true;
    }
    const char* pinfo = attribute(res, "protocolInfo");
    std::string_view mime;
    if (pinfo && !mime_of(pinfo, &mime)) return SOAP_CDS_BAD_METADATA;
    if (mime.empty() || mime == "*") return 0;
    std::string_view kind = mime.substr(0, mime.find('/'));
    // parse_item lets only the three classes through, so whatever is neither image nor audio is
    // video here.
    const char* class_kind = out->class_flags == IMAGE   ? "image"
                             : out->class_flags == AUDIO ? "audio"
                                                         : "video";
    // A type that contradicts the class, such as "audio/mpeg" for an imageItem, is bad metadata; a
    // type of the right kind without a row in the table, such as "image/tiff", ends in
    // SOAP_CDS_CANNOT_PROCESS instead.
    if (!same_text(kind, class_kind)) return SOAP_CDS_BAD_METADATA;
    for (const upload_format& f : FORMATS)
        if (same_text(mime, f.mime)) {
            // Both pointers go to the constant table and not into the parsed text, so they outlive
            // the document.
            out->suffix = f.suffix;
            out->mime = f.mime;
            return 0;
        }
    return SOAP_CDS_CANNOT_PROCESS;
}

int32_t parse_item(const sXML* item, const char* container_id, dms_upload_request* out) {
    // A missing or empty parentID is accepted, since ContainerID already names the place.
    const char* parent = attribute(item, "parentID");
    if (parent && parent[0] && dlna_strcmp(parent, container_id) != 0 &&
        dlna_strcmp(parent, DMS_UPLOAD_ANY_CONTAINER) != 0)
        return SOAP_CDS_BAD_METADATA;
    int32_t count = 0;
    const sXML* title = only_child(item, "title", &count);
    // The count is tested first because title is null when there is none. The limit is in bytes,
    // not characters.
    if (count != 1 || !title->value[0] || strlen(title->value) > DMS_UPLOAD_TITLE_MAX)
        return SOAP_CDS_BAD_METADATA;
    const sXML* upnp_class = only_child(item, "class", &count);
    if (count != 1) return SOAP_CDS_BAD_METADATA;
    int64_t flags = class_flags_of(upnp_class->value);
    if (flags < 0) return SOAP_CDS_BAD_METADATA;
    if (flags == 0) return SOAP_CDS_CANNOT_PROCESS;
    // The title is copied, because the parsed document is released before the caller reads the
    // request.
    out->title = title->value;
    out->class_flags = static_cast<uint32_t>(flags);
    // Sets the default before res is read: an audio item without a named type becomes "audio/mpeg"
    // with the suffix "mp3".
    for (const upload_format& f : FORMATS)
        if (f.class_flags == out->class_flags) {
            out->suffix = f.suffix;
            out->mime = f.mime;
            break;
        }
    const sXML* res = only_child(item, "res", &count);
    if (count > 1) return SOAP_CDS_BAD_METADATA;
    return res ? parse_res(res, out) : 0;
}

// Owns the parsed tree, so that each early return of the parser releases it.
struct document {
    sXML* root = nullptr;
    ~document() {
        if (root) sXML_Unlock(root);
    }
};

// The value of an input argument, null when it is missing or empty.
const char* argument(soap_action* action, const char* name) {
    const char* v = action->action ? sXML_getFirstElementValue(action->action, name) : nullptr;
    return v && v[0] ? v : nullptr;
}

// Clients are admitted as they connect; the host may have changed the
// access profile since this connection was.
bool admitted(dms_cds* cds, const soap_action* action) {
    return dms_client_search_check(cds->head.owner, &action->client) != 0;
}

// An address of four zero bytes stands for a client that could not be determined. Without this
// test two undetermined addresses would compare as the same client.
bool known(const dlna_inet_addr& a) { return a.bytes[0] || a.bytes[1] || a.bytes[2] || a.bytes[3]; }

bool same_client(const dlna_inet_addr& a, const dlna_inet_addr& b) {
    return a.type == b.type && memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// The provisional item for the request, or null.
contents* make_item(contents_manager* m, const dms_upload_request& request) {
    int32_t id = contents_id_get(m);
    if (id < 0) return nullptr;
    sbuf path;
    sbuf_init(&path);
    media_info info{};
    contents* item = nullptr;
    // The file name comes from the object's identifier and the table's suffix, as in "57.jpg"; the
    // client's title never becomes part of the path.
    if (sbuf_printf(&path, "%s/%d.%s", m->upload_dir, id, request.suffix) == 0) {
        info.path = xstrdup(MEM_MEDIA_INFO, path.buf, __LINE__, __FILE__);
        info.title = xstrdup(MEM_MEDIA_INFO, request.title.c_str(), __LINE__, __FILE__);
        info.ctype = info.path ? media_ctype_get_by_suffix(info.path) : 0;
        info.class_flags = request.class_flags;
        // Only a complete description becomes an item; a step that fails leaves item null, and the
        // buffers below are freed either way.
        if (info.path && info.title && info.ctype &&
            media_info_set_pinfo(&info, {request.mime, nullptr}) == MEDIA_OK)
            item = contents_add_upload(m, m->upload_files, &info);
    }
    media_info_free(&info);
    sbuf_free_buffer(&path);
    return item;
}

// ObjectID and Result: the new item as Browse would show it.
int32_t answer(contents_manager* m, soap_action* action, contents* item) {
    sbuf didl;
    sbuf_init(&didl);
    contents_answer out{&didl, action->if_index, 0};  // sXML_ElementAdd escapes it
    uint32_t flags = CONTENTS_XML_BROWSE_METADATA | CONTENTS_XML_HEADER;
    contents_xml_filter_check("*", &flags);
    // The order matters: header, object and footer must all be in the buffer before it is added as
    // Result. A body count of 0 is a failure too, since the answer has to describe the new item.
    bool ok = contents_xml_didl_header(&didl) == 0 && contents_xml_answer_body(m, &out, item, flags) > 0 &&
              contents_xml_didl_footer(&didl) == 0 &&
              sXML_ElementAdd(action->response, "ObjectID", contents_id_of(item).text()) &&
              sXML_ElementAdd(action->response, "Result", didl.buf);
    sbuf_free_buffer(&didl);
    return ok ? 0 : DLNA_ERR_NOMEM;
}

}  // namespace

int32_t dms_upload_elements_parse(const char* elements, const char* container_id, dms_upload_request* out) {
    DLNA_REQUIRE(elements && container_id && out);
    *out = {};
    document doc;
    if (sXML_ParseStr(elements, &doc.root) != SXML_OK || !doc.root) return SOAP_CDS_BAD_METADATA;
    if (dlna_strcmp(sXML_getLocalName(doc.root), "DIDL-Lite") != 0) return SOAP_CDS_BAD_METADATA;
    int32_t items = 0, containers = 0;
    const sXML* item = only_child(doc.root, "item", &items);
    // A lone container is a valid description of something not stored here; two of them, or one
    // beside an item, are bad metadata.
    only_child(doc.root, "container", &containers);
    // Only files are stored: the folder holds no folders.
    if (containers > 0) return items + containers == 1 ? SOAP_CDS_CANNOT_PROCESS : SOAP_CDS_BAD_METADATA;
    int32_t elements_count = 0;
    // Counts children of whatever name, so an element of another kind beside the item is refused
    // as well.
    for (const sXML* e = doc.root->children.head; e; e = e->next) ++elements_count;
    if (items != 1 || elements_count != 1) return SOAP_CDS_BAD_METADATA;
    return parse_item(item, container_id, out);
}

void dms_upload_rescan(dms_cds* cds) {
    DLNA_REQUIRE(cds);
    contents_manager* m = cds->manager;
    if (!m->upload_files) return;
    // The folder is read before the lock is taken here; titles can only be put on items once these
    // are in the tree.
    contents_tree_update(m, m->upload_files, 0);
    contents_write hold(*m->tree_lock);
    contents_upload_titles(m);
}

int32_t dms_create_object(dms_cds* cds, soap_action* action) {
    DLNA_REQUIRE(cds && action);
    contents_manager* m = cds->manager;
    if (!m->upload_files) return SOAP_INVALID_ACTION;
    const char* container_id = argument(action, "ContainerID");
    const char* elements = argument(action, "Elements");
    if (!container_id || !elements) return SOAP_INVALID_ARGS;
    if (!admitted(cds, action)) return SOAP_CDS_CANNOT_PROCESS;
    // Held to the end, so that counting the pending uploads and adding one is a single step: two
    // requests cannot both take the last place.
    contents_write hold(*m->tree_lock);
    contents* parent = dlna_strcmp(container_id, DMS_UPLOAD_ANY_CONTAINER) == 0
                           ? m->upload_files
                           : contents_lookup_by_id(m, container_id);
    if (!parent || !(parent->kind & CONTENTS_KIND_CONTAINER)) return SOAP_CDS_NO_SUCH_CONTAINER;
    if (parent != m->upload_files) return SOAP_CDS_RESTRICTED_PARENT;
    dms_upload_request request;
    // Passes the identifier of the container found and not the client's text, so parentID may give
    // the real identifier even when ContainerID left the choice to the server.
    if (int32_t fault = dms_upload_elements_parse(elements, contents_id_of(parent).text(), &request);
        fault != 0)
        return fault;
    // At least a byte must fit when the client does not say how many come;
    // a body larger than one upload may be would be refused anyway.
    if (request.size > HTTP_UPLOAD_MAX || !contents_upload_fits(m, std::max<uint64_t>(request.size, 1))) {
        dlna_printf("[CDS] upload refused: the upload folder is full\n");
        return SOAP_CDS_CANNOT_PROCESS;
    }
    if (contents_upload_pending(m) >= DMS_UPLOAD_PENDING_MAX) {
        dlna_printf("[CDS] upload refused: %u uploads are still to arrive\n", DMS_UPLOAD_PENDING_MAX);
        return SOAP_CDS_CANNOT_PROCESS;
    }
    contents* item = make_item(m, request);
    if (!item) return SOAP_CDS_CANNOT_PROCESS;
    // Without its upload state the new item could never receive a body, so it is taken out again.
    if (!contents_upload_begin(item, action->client, request.title.c_str())) {
        contents_delete(item);
        return SOAP_CDS_CANNOT_PROCESS;
    }
    return answer(m, action, item);
}

int32_t dms_destroy_uploaded(dms_cds* cds, soap_action* action) {
    DLNA_REQUIRE(cds && action);
    contents_manager* m = cds->manager;
    if (!m->upload_files) return SOAP_INVALID_ACTION;
    const char* id = argument(action, "ObjectID");
    if (!id) return SOAP_INVALID_ARGS;
    contents_write hold(*m->tree_lock);
    contents* object = contents_lookup_by_id(m, id);
    if (!object) return SOAP_CDS_NO_SUCH_OBJECT;
    // Only what a client uploaded, and only for that client: the library's
    // own files are never deleted by anyone.
    dlna_inet_addr creator{};
    // The order counts: creator is filled by contents_upload_creator, which fails for an object no
    // client uploaded, and is compared only after that.
    if (!known(action->client) || !admitted(cds, action) || !contents_upload_creator(object, &creator) ||
        !same_client(creator, action->client))
        return SOAP_CDS_RESTRICTED_OBJECT;
    return contents_upload_delete(object) ? 0 : SOAP_ACTION_FAILED;
}
