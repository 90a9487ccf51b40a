// The protocolInfo text operations on any text.
#include <cstring>
#include <string>

#include "dlna/media/dlna_pinfo.h"
#include "dlna/media/info_media.h"
#include "peer/memory_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    const char* fourth = nullptr;
    const char* end = nullptr;
    // The parameter walk reads fourth only after a result of 3; with other results it may still be
    // null.
    if (pinfo_get_protocol_offset(t, &fourth, &end) == 3) {
        const char* cursor = nullptr;
        uint32_t len = 0;
        while (pinfo_get_next_protocol(fourth, &cursor, &len)) (void)pinfo_is_support_info(cursor, int(len));
    }
    strpnt value{};
    (void)pinfo_get_dlna_attr(t, "DLNA.ORG_PN", &value);
    (void)pinfo_get_dlna_flags(t);
    // The text returned by the profile, MIME type and best MIME calls belongs to the caller, who
    // releases it under the same MEM_MEDIA_PINFO tag.
    xfree(MEM_MEDIA_PINFO, pinfo_get_profile(t));
    xfree(MEM_MEDIA_PINFO, pinfo_get_mime_type(t));
    (void)pinfo_get_mime_from_profile(t);
    xfree(MEM_MEDIA_PINFO, pinfo_get_best_mime(t));
    (void)pinfo_is_support_time_seek(t, int(strlen(t)));
    (void)pinfo_is_support_byte_seek(t, int(strlen(t)));
    (void)dlna_check_mime_type(t);
    media_pinfo p{};
    // The unset below runs whether or not the set succeeded, so p has to start zeroed.
    if (media_pinfo_set(&p, MEM_MEDIA_PINFO, t)) (void)media_ctype_get_by_pinfo(&p);
    media_pinfo_unset(&p, MEM_MEDIA_PINFO);
    // The check takes writable text, so it works on its own copy and leaves the buffer behind t
    // alone.
    std::string edited = text;
    pinfo_check_other_param_text(edited.data());
    return 0;
}
