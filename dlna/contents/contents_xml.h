// The DIDL-Lite writer: one element per object with the properties that the
// client's Filter asks for, one res element per resource and interface.
// Every text and attribute value is escaped once, and what XML cannot carry
// (control characters, bytes that are not UTF-8) is dropped or replaced.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_ss.h"
#include "dlna/base/sbuf.h"
#include "dlna/contents/contents.h"

struct contents_url_hosts;

// Output flags.
constexpr uint32_t CONTENTS_XML_BROWSE_METADATA = 0x1;
constexpr uint32_t CONTENTS_XML_BROWSE_CHILDREN = 0x2;
constexpr uint32_t CONTENTS_XML_HEADER = 0x4;
constexpr uint32_t CONTENTS_XML_ALLIP = 0x8;
constexpr uint32_t CONTENTS_XML_CHILD_COUNT = 0x20;
constexpr uint32_t CONTENTS_XML_REF_ID = 0x40;
constexpr uint32_t CONTENTS_XML_SEARCHABLE = 0x80;
constexpr uint32_t CONTENTS_XML_DLNA_MANAGED = 0x100;
constexpr uint32_t CONTENTS_XML_ALBUM = 0x200;
constexpr uint32_t CONTENTS_XML_GENRE = 0x400;
constexpr uint32_t CONTENTS_XML_ARTIST = 0x800;
constexpr uint32_t CONTENTS_XML_TRACK = 0x1000;
constexpr uint32_t CONTENTS_XML_SEARCH_CLASS = 0x2000;
constexpr uint32_t CONTENTS_XML_CREATE_CLASS = 0x4000;
constexpr uint32_t CONTENTS_XML_DATE = 0x8000;
constexpr uint32_t CONTENTS_XML_CREATOR = 0x10000;
constexpr uint32_t CONTENTS_XML_RES = 0x20000;
constexpr uint32_t CONTENTS_XML_RES_SIZE = 0x40000;
constexpr uint32_t CONTENTS_XML_RES_RESOLUTION = 0x80000;
constexpr uint32_t CONTENTS_XML_RES_DURATION = 0x100000;
constexpr uint32_t CONTENTS_XML_RES_BITRATE = 0x200000;
constexpr uint32_t CONTENTS_XML_RES_SAMPLE_FREQUENCY = 0x400000;
constexpr uint32_t CONTENTS_XML_RES_CHANNELS = 0x800000;
constexpr uint32_t CONTENTS_XML_RES_PROTOCOL_INFO = 0x1000000;
constexpr uint32_t CONTENTS_XML_CAPTION = 0x2000000;    // sec:CaptionInfoEx of videos with a subtitle
constexpr uint32_t CONTENTS_XML_ALBUM_ART = 0x4000000;  // upnp:albumArtURI of photos and tracks
// Every flag that "*" stands for.
constexpr uint32_t CONTENTS_XML_ALL = 0x7FFFFE0;

// SortCriteria without a sign: ContentDirectory fault 709.
constexpr int32_t CONTENTS_XML_SORT_INVALID = 131781;

// A bare object description from outside the tree.
struct contents_dmu_record {
    uint32_t flags;  // written as dlna:dlnaManaged "%08x"
    const char* title;
    const char* upnp_class;
    const char* pinfo;         // items
    const char* create_class;  // containers: classes separated by ";"
};

// The appenders return 0, or -1 when memory ran short.
int32_t contents_xml_didl_header(sbuf* buffer);
int32_t contents_xml_didl_footer(sbuf* buffer);
// 1 when an element was written, -1 for an object of no known kind, 0 when
// memory ran short.
int32_t contents_xml_body(contents_manager* manager, sbuf* buffer, contents* object, uint32_t flags);
// One answer being written: its text, and the interface its URLs name (the
// request's; -1 for every interface). Each request has its own, so answers
// may be written side by side with the tree's lock held shared; with hosts
// (found before, under the loop's lock) also without the loop's lock.
struct contents_answer {
    sbuf* out;
    int32_t if_index;
    // Nonzero: the text is the value of an element of a SOAP envelope and
    // is written escaped for it as well, as the envelope's printer would
    // escape it (every byte of " & ' < > and carriage return as an entity).
    int32_t enveloped;
    const contents_url_hosts* hosts = nullptr;
};
// contents_xml_body for one answer: the object is only read.
int32_t contents_xml_answer_body(contents_manager* manager, const contents_answer* answer, contents* object,
                                 uint32_t flags);
// contents_xml_didl_header and _footer for one answer.
int32_t contents_xml_answer_header(const contents_answer* answer);
int32_t contents_xml_answer_footer(const contents_answer* answer);
// Adds the flags of each token of the Filter (a comma list of property
// names, matched whole; an attribute of an element the list does not name
// switches the element on); "*" anywhere stands for every property.
void contents_xml_filter_check(const char* filter, uint32_t* flags);
int32_t contents_xml_sort_check(const char* criteria);
// The next token of a comma list, or null at the end.
const char* support_token_get(const char* text, strpnt* token);
// Type 0 item, 1 container; 0, or -1 when memory ran short or for another
// type.
int32_t contents_xml_item_for_dmu(sbuf* buffer, const char* id, const char* parent_id,
                                  const contents_dmu_record* record, int32_t type);

// The class writers.
int32_t contents_xml_container(contents_manager* manager, sbuf* buffer, contents* object, uint32_t flags);
int32_t contents_xml_container_album(contents_manager* manager, sbuf* buffer, contents* object,
                                     uint32_t flags);
int32_t contents_xml_reference(contents_manager* manager, sbuf* buffer, contents* object, uint32_t flags);
int32_t contents_xml_image(contents_manager* manager, sbuf* buffer, contents* object, uint32_t flags);
int32_t contents_xml_audio(contents_manager* manager, sbuf* buffer, contents* object, uint32_t flags);
int32_t contents_xml_video(contents_manager* manager, sbuf* buffer, contents* object, uint32_t flags);

// "YYYY-MM-DDTHH:MM:SS" of seconds since 1970, in UTC: the dc:date text.
void contents_xml_date_text(uint32_t time, char (&text)[20]);

// Appends text with " & ' < > as entities and without what XML 1.0 cannot
// carry: control characters (below 0x20 except tab, line feed and carriage
// return) are dropped, and each byte that is not part of a UTF-8 character
// XML allows becomes U+FFFD; 0 or -1.
int32_t contents_xml_add_text(sbuf* buffer, const char* text);
