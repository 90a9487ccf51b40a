// Any bytes as the Elements of a CreateObject into container "2". A text
// that is taken names one image, audio or video item with a title within its
// bound and a file suffix of the server's own table that the media registry
// knows; anything else is refused as bad metadata or as one the server does
// not store.
#include <cstdint>
#include <cstring>
#include <string>

#include "dlna/dms/dms_upload.h"
#include "dlna/media/info_media.h"
#include "dlna/soap/soap_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strlen(text.c_str()));
    dms_upload_request request;
    int32_t fault = dms_upload_elements_parse(text.c_str(), "2", &request);
    if (fault != 0) {
        if (fault != SOAP_CDS_BAD_METADATA && fault != SOAP_CDS_CANNOT_PROCESS) __builtin_trap();
        return 0;
    }
    uint32_t c = request.class_flags;
    if (c != MEDIA_CLASS_IMAGE && c != MEDIA_CLASS_AUDIO && c != MEDIA_CLASS_VIDEO) __builtin_trap();
    if (request.title.empty() || request.title.size() > DMS_UPLOAD_TITLE_MAX) __builtin_trap();
    if (!request.suffix || !request.mime || strchr(request.suffix, '/')) __builtin_trap();
    std::string name = std::string("7.") + request.suffix;
    if (media_ctype_get_by_suffix(name.c_str()) == 0) __builtin_trap();
    return 0;
}
