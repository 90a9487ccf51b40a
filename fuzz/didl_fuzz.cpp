// The DIDL-Lite writer on any metadata and Filter: the document must always
// parse. Also the identifier and URL-name look-ups and the comma tokenizer
// on any text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dlna/contents/contents.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_xml.h"
#include "dlna/xml/sxml.h"
#include "peer/memory_peer.h"

namespace {

contents_manager* manager() {
    static contents_manager* m = [] {
        contents_settings s{};
        s.upload_dir = "/nonexistent-dlna-fuzz/Upload";
        return contents_manager_alloc_with(nullptr, "/nonexistent-dlna-fuzz", 2869, nullptr, &s);
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    contents_manager* m = manager();
    if (!m) abort();
    // Fields separated by NUL: title, album, artist, genre, Filter, then any
    // text for the look-ups.
    std::vector<std::string> f(6);
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && k < f.size() - 1)
            ++k;
        else
            f[k].push_back(static_cast<char>(data[i]));
    }
    strpnt token{};
    for (const char* p = f[5].c_str(); (p = support_token_get(p, &token));) {
    }
    (void)contents_lookup_by_id(m, f[5].c_str());
    (void)contents_lookup_by_name(m, f[5].c_str());
    (void)contents_xml_sort_check(f[5].c_str());

    static contents* folder = contents_container_add(m, m->user_files, "fuzz", "/nonexistent-dlna-fuzz/f");
    if (!folder) abort();
    media_info info{};
    info.alloc_tag = MEM_MEDIA_INFO;
    info.class_flags = MEDIA_CLASS_AUDIO;
    info.ctype = CTYPE_MP3;
    media_info_set_str(&info, &info.path, "/nonexistent-dlna-fuzz/f/x.mp3");
    char** fields[] = {&info.title, &info.album, &info.artist, &info.genre};
    for (size_t i = 0; i < 4; ++i)
        if (!f[i].empty()) media_info_set_str(&info, fields[i], f[i].c_str());
    media_info_set_str(&info, &info.pinfo, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
    contents* item = contents_alloc(m, folder, &info);
    media_info_free(&info);
    if (!item) return 0;
    uint32_t flags = CONTENTS_XML_HEADER;
    contents_xml_filter_check(f[4].c_str(), &flags);
    sbuf b;
    sbuf_init(&b);
    contents_xml_didl_header(&b);
    contents_xml_body(m, &b, item, flags);
    for (uint32_t i = 0; i < contents_child_count(m->music_all); ++i)
        contents_xml_body(m, &b, contents_child_at(m->music_all, i), flags);
    contents_xml_didl_footer(&b);
    sXML* doc = nullptr;
    if (sXML_ParseStr(b.buf, &doc) != SXML_OK) abort();
    sXML_Unlock(doc);
    // Written for a SOAP envelope, the item reads as its plain text escaped
    // by the envelope's printer.
    sbuf plain, enveloped, escaped;
    sbuf_init(&plain);
    sbuf_init(&enveloped);
    sbuf_init(&escaped);
    contents_answer as_plain{&plain, -1, 0}, as_enveloped{&enveloped, -1, 1};
    contents_xml_answer_body(m, &as_plain, item, flags);
    contents_xml_answer_body(m, &as_enveloped, item, flags);
    if (plain.len) sbuf_add_escape_refs(&escaped, plain.buf, plain.len, "\r");
    if (escaped.len != enveloped.len ||
        (escaped.len && std::memcmp(escaped.buf, enveloped.buf, escaped.len) != 0))
        abort();
    sbuf_free_buffer(&plain);
    sbuf_free_buffer(&enveloped);
    sbuf_free_buffer(&escaped);
    sbuf_free_buffer(&b);
    contents_free(item);
    // The categories filed for the item go too, so runs do not pile up.
    for (contents* category : {m->music_album, m->music_artist, m->music_genre})
        while (contents* c = contents_child_at(category, 0)) contents_free(c);
    return 0;
}
