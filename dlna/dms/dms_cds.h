// The ContentDirectory:1 service of the media server. It answers the
// service's SOAP actions from the content tree (Browse and Search with
// DIDL-Lite, the capability and update-ID actions, the optional actions
// refused), its state variables, the initial event of GENA subscribers, and
// gives the HTTP server the look-ups of objects by media URL name. It counts
// SystemUpdateID up whenever a rescan changes the tree.
#pragma once

#include <cstdint>

#include "dlna/dms/dms.h"
#include "peer/dlna_export.h"
#include "peer/progress_peer.h"

struct contents;
struct contents_manager;
struct contents_seek_request;
struct dms_cds_rescan;  // the state of a background rescan (dms_cds.cpp)
struct dms_cds_orders;  // the sorted orders kept for paging (dms_cds.cpp)
struct soap_action;
struct work_pool;

// Largest number of objects one Browse or Search returns.
constexpr uint32_t DMS_CDS_MAX_COUNT = 250;
// Bytes of the text arguments of Browse and Search. Real clients send a
// few hundred at most; a longer one is answered with the argument's fault
// (SearchCriteria 708, SortCriteria 709, Filter 402) and the connection
// ends, so that one request cannot make every comparison or match walk a
// text of a mebibyte.
constexpr uint32_t DMS_CDS_SEARCH_CRITERIA_MAX = 4096;
constexpr uint32_t DMS_CDS_SORT_CRITERIA_MAX = 1024;
constexpr uint32_t DMS_CDS_FILTER_MAX = 4096;
// Seconds between two rescans of the cycle a host may start.
constexpr uint32_t DMS_CDS_RESCAN_SECONDS = 10;
// While a background rescan runs, SystemUpdateID rises each second in which
// at least this many changes of the tree landed, so that a client browsing a
// large library as it is first read sees it fill; a smaller rescan is told
// once, at its end.
constexpr uint64_t DMS_CDS_LANDING_CHANGES = 1000;

constexpr const char* DMS_CDS_NAME = "ContentDirectory";

// Results of dms_cds_time_seek.
constexpr int32_t DMS_CDS_SEEK_OK = 0;           // range computed
constexpr int32_t DMS_CDS_SEEK_BEYOND = 1;       // start beyond the duration
constexpr int32_t DMS_CDS_SEEK_UNSUPPORTED = 2;  // the object cannot time-seek
constexpr int32_t DMS_CDS_SEEK_NO_OBJECT = 3;    // no ContentDirectory or no such object

struct dms_cds {
    dms_service head;            // owner, name, start, stop, subscribe, get_var, action
    contents_manager* manager;   // the tree
    uint32_t system_update_id;   // SystemUpdateID, 0 at creation; under the tree's lock
    char* current_id;            // identifier of the object last looked up by URL name, or null
    uint32_t max_count;          // DMS_CDS_MAX_COUNT
    event_slot contents_timer;   // the pending rescan of the 10-second cycle
    event_slot rescan_next;      // the posted start of a rescan requested while one ran
    event_slot landing;          // while a background rescan runs: its items reach clients in steps
    dms_cds_rescan* background;  // the background rescan's state, null before the first
    dms_cds_orders* orders;      // sorted child lists of recent Browse requests, null before the first
    // The workers that answer Search and the Browse requests whose order is
    // to be built, made at the first; changed under the loop's lock.
    work_pool* workers;
};

// A Browse in a sort order of a container with more children than this,
// whose order is not kept, is answered by a worker: sorting fewer takes no
// longer than handing the request over.
constexpr uint32_t DMS_CDS_SORT_INLINE = 256;

// Sorted child lists kept at once: a client pages through one container in
// one order, and a few clients do so side by side.
constexpr uint32_t DMS_CDS_ORDERS_KEPT = 4;

// Makes the service and its content manager, and installs the HTTP server's
// content hooks in the owner's device core. Null when memory is short.
dms_cds* dms_cds_alloc(dms* owner);
// Stops the cycle and a background rescan, frees the content manager and
// the record.
void dms_cds_free(dms_cds* cds);

// The service slot's operations (the head points at these).
int32_t dms_cds_start(dms_service* service);  // full rescan, then the live item; 0
int32_t dms_cds_stop(dms_service* service);   // cancels the cycle, ends a background rescan; 0
int32_t dms_cds_subscribe(dms_service* service, void* properties);
int32_t dms_cds_get_var(dms_service* service, void* query);
int32_t dms_cds_action(dms_service* service, void* action);

// Rescans the published folders; a rescan that changed the tree (objects
// added, removed or refreshed) counts SystemUpdateID up. A background rescan
// still running is ended first, and what it changed counts with this one.
// The loop's lock is taken step by step: called without it (a host thread),
// the loop goes on serving; a call while another thread's rescan runs makes
// that one go once more and returns.
void dms_cds_contents_update(dms_cds* cds);
// The same rescan in the background: returns at once and the loop goes on
// serving while the folders are read. When the rescan ends, SystemUpdateID
// counts up once if it changed the tree. A request while one runs makes one
// more rescan after it. 0, or DLNA_ERR_NOMEM when no rescan could be started.
int32_t dms_cds_contents_update_start(dms_cds* cds);
// The same for one folder container and what lies below it (null: every
// published folder). Only rescans free folder containers, and they run one
// at a time, so the container outlives the rescan. A request while one runs
// makes one more rescan of every folder after it.
int32_t dms_cds_contents_update_start_at(dms_cds* cds, contents* container);
// Whether a rescan runs: in the background, or one that a thread other than
// the loop's waits for (ask under the loop's lock).
bool dms_cds_contents_updating(const dms_cds* cds);
// SystemUpdateID + 1 (wrapping) and a GENA event for the service.
void dms_cds_system_id_update(dms_cds* cds);

// Content hooks of the HTTP server; server is the dms.
// The object whose media URL name is name, or null; remembers its identifier.
contents* dms_cds_contents_lookup(dms* server, const char* name);
// The object last looked up by URL name, or null.
contents* dms_cds_current_content(dms* server);
// The object's protocolInfo text, or null when it has none.
const char* dms_cds_content_protocol_info(const contents* object);
// DMS_CDS_SEEK_*.
int32_t dms_cds_time_seek(dms* server, const char* name, contents_seek_request* request);

// Exported for the host.
extern "C" {
// The rescan timer's handler: rescans in the background, then arms the next
// rescan 10 seconds after that one ends. A host that calls it once starts
// the cycle.
DLNA_EXPORT void dms_cds_contents_timer(dms_cds* cds);
// Deletes the object named by the action's ObjectID: 0, SOAP_INVALID_ARGS,
// SOAP_CDS_NO_SUCH_OBJECT, SOAP_CDS_RESTRICTED_OBJECT or SOAP_ACTION_FAILED.
DLNA_EXPORT int32_t dms_destroy_object(dms_cds* cds, soap_action* action);
}
