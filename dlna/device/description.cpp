#include "dlna/device/description.h"

#include <cstring>
#include <string>

#include "dlna/base/dlna_result.h"
#include "dlna/base/uuid.h"
#include "dlna/xml/sxml.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/unique_file.h"

namespace {

constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// The path is formed without a length limit: a cut path would name another file.
std::string description_path(const char* dir, const char* file) { return std::string(dir) + "/" + file; }

}  // namespace

int description_file_read(const char* dir, const char* file, sXML** document_out) {
    DLNA_REQUIRE(dir && file && document_out);
    std::string path = description_path(dir, file);
    // The file's facts straight from the porting layer: the description is
    // no HTTP body.
    dlna_file_stat facts{};
    if (dlnaFileSystemStatPeer(path.c_str(), &facts) != 0) {
        dlna_printf("Can't get UPnP device file info %s\n", path.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    // The file is input, not a precondition: one too large to read is refused.
    if (facts.size.hi != 0 || facts.size.lo == UINT32_MAX) {
        dlna_printf("Can't read device file %s\n", path.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    unique_file f(dlnaFileOpenPeer(path.c_str(), DLNA_FILE_READ));
    if (!f) {
        dlna_printf("Can't open UPnP device file %s\n", path.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    auto* text = static_cast<char*>(xmalloc(MEM_SERVICE, facts.size.lo + 1, __LINE__, __FILE__));
    if (!text) return DLNA_ERR_NOMEM;
    uint32_t got = dlnaFileReadPeer(f.get(), text, facts.size.lo);
    if (got != facts.size.lo) {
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
    *document_out = document;
    return DLNA_OK;
}

int description_file_write(const char* dir, const char* file, sXML* document) {
    DLNA_REQUIRE(dir && file && document);
    std::string path = description_path(dir, file);
    // Printed first, so that a document that cannot be printed leaves the
    // file as it is.
    char* printed = sXML_PrintDocument(document);
    if (!printed) return DLNA_ERR_DESCRIPTION_IO;
    // Written beside the file and renamed over it once it is on storage: a
    // crash or a full disk during the write leaves the old description whole.
    std::string partial = path + ".partial";
    // A leftover, or a link put in its place, goes first: the file is made
    // anew, never written through a link.
    dlnaFileDeletePeer(partial.c_str());
    unique_file out(dlnaFileOpenPeer(partial.c_str(), DLNA_FILE_WRITE | DLNA_FILE_CREATE));
    if (!out) {
        dlna_printf("Can't open UPnP device file %s\n", path.c_str());
        xfree(MEM_SERVICE, printed);
        return DLNA_ERR_DESCRIPTION_IO;
    }
    uint32_t declaration_length = static_cast<uint32_t>(strlen(XML_DECLARATION));
    uint32_t printed_length = static_cast<uint32_t>(strlen(printed));
    bool written = dlnaFileWritePeer(out.get(), XML_DECLARATION, declaration_length) == declaration_length &&
                   dlnaFileWritePeer(out.get(), printed, printed_length) == printed_length;
    xfree(MEM_SERVICE, printed);
    int synced = -1;
    if (written) {
        dlna_printf("[DLNA]%s:Data sync>>>\n", "upnp_config_write");
        synced = dlnaFileDataSyncPeer(out.get());
        dlna_printf("[DLNA]%s:Data sync<<<\n", "upnp_config_write");
    }
    // A description that never reached storage is not written.
    bool closed = out.reset() == 0;
    if (!written || synced != 0 || !closed || dlnaFileRenamePeer(partial.c_str(), path.c_str()) != 0) {
        dlna_printf("Can't write UPnP device file %s\n", path.c_str());
        dlnaFileDeletePeer(partial.c_str());
        return DLNA_ERR_DESCRIPTION_IO;
    }
    return DLNA_OK;
}

int description_udn_make(char* udn, const uint8_t hw_address[6]) {
    DLNA_REQUIRE(udn && hw_address && strlen(udn) >= UPNP_UDN_LENGTH);
    static constexpr uint8_t zero[6] = {};
    if (memcmp(hw_address, zero, sizeof(zero)) == 0) return DLNA_ERR_NOT_FOUND;
    uuid* u = uuid_alloc();
    if (!u) return DLNA_ERR_NOMEM;
    memcpy(u->node, hw_address, sizeof(u->node));
    char text[UUID_TEXT_LEN + 1];
    uuid_unpack(u, text);
    uuid_free(u);
    memcpy(udn + strlen("uuid:"), text, UUID_TEXT_LEN);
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
