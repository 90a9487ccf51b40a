// The device description file. It is read into an sXML tree at every start
// of the device core; the placeholder unique device name is replaced once by
// a version 1 UUID whose node is the first interface's hardware address, and
// the file is written back (through a temporary file, synced and renamed).
// These operations know the file and the document only; the core's
// upnp_config_read, upnp_config_write and upnp_server_udn_init apply them to
// its own record.
#pragma once

#include <cstdint>

struct sXML;

constexpr const char* UPNP_UDN_PLACEHOLDER = "uuid:00000000-0000-0000-0000-000000000000";
constexpr uint32_t UPNP_UDN_LENGTH = 41;  // "uuid:" and 36

// Reads and parses dir/file into *document (locked once for the caller): 0,
// DLNA_ERR_DESCRIPTION_IO or DLNA_ERR_NOMEM.
int description_file_read(const char* dir, const char* file, sXML** document);
// Writes the document to dir/file: 0 or DLNA_ERR_DESCRIPTION_IO; a failure
// leaves the file as it was.
int description_file_write(const char* dir, const char* file, sXML* document);
// Writes a device name made from the hardware address into udn, a text of
// UPNP_UDN_LENGTH characters or more that begins with "uuid:": 0,
// DLNA_ERR_NOT_FOUND (no hardware address) or DLNA_ERR_NOMEM.
int description_udn_make(char* udn, const uint8_t hw_address[6]);

// Nonzero when the text can stand in the description: UTF-8 of characters
// that XML admits (no control characters but tab, line feed and carriage
// return; no surrogates, no U+FFFE or U+FFFF).
int upnp_text_fits_description(const char* text);
