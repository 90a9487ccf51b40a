// The allocation kinds: the small number each x* allocation carries to say
// what it is for. One table, so no two kinds share a number; each subsystem
// has a block of ten.
#pragma once

enum dlna_memory_kind : int {
    // foundation containers
    MEM_SBUF = 12,
    MEM_STRPNT = 13,
    MEM_VECTOR = 14,
    MEM_UUID = 15,
    // XML
    MEM_XML = 20,
    // device core
    MEM_SERVICE = 30,
    MEM_INTERFACE = 31,
    MEM_UPNP = 32,
    // SSDP
    MEM_SSDP = 40,
    MEM_SSDP_SERVER = 41,
    // GENA
    MEM_GENA = 45,
    MEM_GENA_SUBSCRIBE = 46,
    // SOAP
    MEM_SOAP = 50,
    // HTTP
    MEM_RING_MASTER = 60,
    MEM_RING_SEGMENT = 61,
    MEM_HTTP_MASTER = 62,
    MEM_HTTP_SESSION = 63,
    MEM_HTTP_RECEIVER = 64,
    MEM_HTTP_SENDER = 65,
    MEM_URI = 66,          // resolved URLs and CALLBACK lists
    MEM_HTTP_HEADER = 67,  // header records, names and values
    MEM_HTTP_PATH = 68,    // request paths and scanned start lines
    MEM_HTTP_CLIENT = 69,
    // media registry
    MEM_MEDIA_REGISTRY = 70,
    MEM_MEDIA_PINFO = 71,
    MEM_MEDIA_INFO = 72,
    MEM_MEDIA_I18N = 73,   // converted tag texts
    MEM_MEDIA_SCALE = 74,  // pictures being scaled
    // content tree
    MEM_CONTENTS = 75,
    // server object and services
    MEM_DMS = 80,
    MEM_DMS_CDS = 82,     // ContentDirectory record, its texts and result lists
    MEM_DMS_CMS = 83,     // ConnectionManager record
    MEM_DMS_SEARCH = 84,  // search expression nodes and sort criteria
    MEM_LIVE = 85,
    // host program
    MEM_HOST = 90,
};
