// Uploads from clients through the ContentDirectory (a phone sending its
// photos): CreateObject makes a provisional item in "Upload Files" from the
// client's DIDL-Lite description, the client then POSTs the body to the
// item's import URL (the HTTP server), and DestroyObject removes an item that
// the same client uploaded. Both actions exist only where the server has an
// upload folder; elsewhere they are unknown actions (401).
#pragma once

#include <cstdint>
#include <string>

struct dms_cds;
struct soap_action;

// The container that CreateObject may name to let the server choose.
constexpr const char* DMS_UPLOAD_ANY_CONTAINER = "DLNA.ORG_AnyContainer";
// Uploads whose body has not arrived yet, at most: each one costs a write
// of the folder's record, and a client making items it never sends would
// otherwise keep the disk busy for nothing (each goes after 30 seconds).
constexpr uint32_t DMS_UPLOAD_PENDING_MAX = 32;
// Bytes of a title a client may give.
constexpr uint32_t DMS_UPLOAD_TITLE_MAX = 1024;

// The one item that CreateObject's Elements describe.
struct dms_upload_request {
    std::string title;
    uint32_t class_flags = 0;      // MEDIA_CLASS_IMAGE, _AUDIO or _VIDEO
    const char* suffix = nullptr;  // of its file, from the server's own table
    const char* mime = nullptr;    // the MIME type its file is stored as
    bool size_known = false;       // res@size was given
    uint64_t size = 0;
};

// Reads the Elements argument for the container with the identifier
// container_id (the item's parentID may name it, or the server's choice):
// 0 with the request filled, SOAP_CDS_BAD_METADATA for a text
// that is no DIDL-Lite description of one item, or SOAP_CDS_CANNOT_PROCESS
// for one that the server does not store (a container, a class other than
// image, audio or video, a format it has no file suffix for).
int32_t dms_upload_elements_parse(const char* elements, const char* container_id, dms_upload_request* out);

// Reads the upload folder again (no rescan of "User Files" looks into it):
// what clients uploaded before the start are ordinary items with their
// clients' titles, and files put in or taken out by hand are seen. Uploads
// in progress are left alone. Nothing without an upload folder.
void dms_upload_rescan(dms_cds* cds);

// The actions.
int32_t dms_create_object(dms_cds* cds, soap_action* action);
int32_t dms_destroy_uploaded(dms_cds* cds, soap_action* action);
