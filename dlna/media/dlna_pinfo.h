// Text operations on protocolInfo strings ("protocol:network:format:info"),
// and on the DLNA parameters of their fourth field. Results marked "copy" are
// new strings that the caller frees with xfree (MEM_MEDIA_PINFO).
#pragma once

#include <cstdint>

#include "dlna/base/dlna_ss.h"
#include "dlna/xml/sxml.h"

// Number of ":" found, at most 3. With three, *fourth points behind the third
// and, when a fourth ":" follows, *end points at it (else *end is unchanged).
int pinfo_get_protocol_offset(const char* text, const char** fourth, const char** end);
// Steps through the ";"-separated parameters of a fourth field: a null
// *cursor starts at the beginning. 1 while a parameter remains.
int pinfo_get_next_protocol(const char* fourth, const char** cursor, uint32_t* length);
// The value of the first parameter whose name begins with name; 1 when found.
int pinfo_get_dlna_attr(const char* text, const char* name, strpnt* value);
// The primary flags of DLNA.ORG_FLAGS, or 0xFFFFFFFF when missing or malformed.
uint32_t pinfo_get_dlna_flags(const char* text);
// Copy of "DLNA.ORG_FLAGS=" with the flags and 24 zero digits.
char* pinfo_create_dlna_flags(uint32_t flags);
// Copy of the fourth field after its first "=", or null.
char* pinfo_get_profile(const char* text);
// Copy of the content format field, or null.
char* pinfo_get_mime_type(const char* text);
// Static MIME text that the DLNA profile implies, or null.
const char* pinfo_get_mime_from_profile(const char* text);
// Copy of the better of the profile's and the stated MIME, or null.
char* pinfo_get_best_mime(const char* text);
int pinfo_is_support_time_seek(const char* text, int length);
int pinfo_is_support_byte_seek(const char* text, int length);
// 1 when the parameter is DLNA.ORG_CI or DLNA.ORG_OP.
int pinfo_is_support_info(const char* param, int length);
// Copy of "http-get:*:" MIME ":" features; a null MIME is taken from the
// profile in the features, which must then name a known one.
char* pinfo_create_from_content_features(const char* features, const char* mime);
// Cuts the protocolInfo text in place before its first vendor parameter that
// breaks the "vendor_name=value" syntax (and everything behind it).
void pinfo_check_other_param_text(char* value);
// The same check on the protocolInfo attribute of every "res" child of an
// element, so that the vendor parameters of a DIDL-Lite item stay valid.
void ctt_7_3_40_1_2_check_pinfo_other_param(sXML* element);
// The check on one attribute, which must be named "protocolInfo".
void pinfo_check_other_param(sXML_Attribute* attribute);
