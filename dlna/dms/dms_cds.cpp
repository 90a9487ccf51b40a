#include "dlna/dms/dms_cds.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dlna/base/dlna_ctype.h"
#include "dlna/base/dlna_result.h"
#include "dlna/base/sbuf.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_picture.h"
#include "dlna/contents/contents_property.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/contents/contents_xml.h"
#include "dlna/dms/dms_cds_sort.h"
#include "dlna/dms/dms_search.h"
#include "dlna/dms/dms_upload.h"
#include "dlna/gena/gena_server.h"
#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"
#include "dlna/live/dms_msi_glue.h"
#include "dlna/soap/soap_server.h"
#include "dlna/upnp/upnp_server.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"
#include "peer/string_peer.h"
#include "peer/work_pool_peer.h"

namespace {

constexpr uint32_t DIDL_BROWSE_METADATA = CONTENTS_XML_BROWSE_METADATA;
constexpr uint32_t DIDL_BROWSE_CHILDREN = CONTENTS_XML_BROWSE_CHILDREN;
constexpr uint32_t DIDL_OBJECT_HEAD = CONTENTS_XML_HEADER;

dms_cds* cds_of(dms_service* service) {
    DLNA_REQUIRE(service);
    return reinterpret_cast<dms_cds*>(service);
}

dms_cds* cds_of_server(dms* server) {
    DLNA_REQUIRE(server && server->service_lookup);
    dms_service* s = server->service_lookup(server, DMS_SERVICE_CDS);
    return s ? cds_of(s) : nullptr;
}

event_manager* loop_of(dms_cds* cds) { return cds->head.owner->server->progress; }

// The value of an input argument: the first element of that name anywhere
// in the request, or null when it is missing or has no text.
const char* argument(sXML* request, const char* name) {
    const char* v = request ? sXML_getFirstElementValue(request, name) : nullptr;
    return v && v[0] ? v : nullptr;
}

bool has_arguments(const soap_action* action) {
    return action->action && action->action->children.head != nullptr;
}

// StartingIndex and RequestedCount: a number of the ui4 range, or a negative
// one of the i4 range as clients that mean "from the first" or "all" send
// it; 0 when absent. False for any other text.
bool window_argument(const char* text, int64_t* value) {
    *value = 0;
    return !text || soap_integer_argument(text, INT32_MIN, UINT32_MAX, value) == 0;
}

bool window_arguments_valid(const char* start_text, const char* count_text) {
    int64_t start, count;
    return window_argument(start_text, &start) && window_argument(count_text, &count);
}

uint32_t dms_cds_requested_count(const dms_cds* cds, const char* text) {
    int64_t v;
    window_argument(text, &v);
    // A negative count is read as unsigned: past the most, so the most.
    auto n = static_cast<uint32_t>(v);
    return n == 0 || n > cds->max_count ? cds->max_count : n;
}

// StartingIndex; a negative value starts at the first object.
uint32_t starting_index(const char* text) {
    int64_t v;
    window_argument(text, &v);
    return v < 0 ? 0 : static_cast<uint32_t>(v);
}

int32_t add_output(soap_action* action, const char* name, const char* value) {
    return sXML_ElementAdd(action->response, name, value) ? 0 : DLNA_ERR_NOMEM;
}

int32_t add_output_u(soap_action* action, const char* name, uint32_t value) {
    char text[16];
    dlna_snprintf(text, sizeof text, "%u", value);
    return add_output(action, name, text);
}

// Result, NumberReturned, TotalMatches and UpdateID of Browse and Search;
// the Result, written escaped for the envelope, goes in as it is. The
// UpdateID was read with the tree's lock held, as the answer was written.
int32_t add_result(soap_action* action, sbuf& didl, uint32_t returned, uint32_t total, uint32_t update_id) {
    sXML* result = didl.buf ? sXML_ElementAddEscaped(action->response, "Result", sbuf_detach(&didl))
                            : sXML_ElementAdd(action->response, "Result", "");
    if (!result || add_output_u(action, "NumberReturned", returned) != 0 ||
        add_output_u(action, "TotalMatches", total) != 0 || add_output_u(action, "UpdateID", update_id) != 0)
        return DLNA_ERR_NOMEM;
    return 0;
}

// The DIDL-Lite text of one answer.
struct didl_text {
    sbuf text;
    didl_text() { sbuf_init(&text); }
    ~didl_text() { sbuf_free_buffer(&text); }
    didl_text(const didl_text&) = delete;
    didl_text& operator=(const didl_text&) = delete;
};

// The tree's lock for one request: shared, or exclusive where the request
// changes objects (an upload). A request that names a picture not made yet
// only queues it, which the shared lock allows.
constexpr int HOLD_SHARED = 1;
constexpr int HOLD_EXCLUSIVE = 2;

int hold_tree(dms_cds* cds, bool change) {
    contents_lock& lock = *cds->manager->tree_lock;
    if (change) {
        lock.lock();
        return HOLD_EXCLUSIVE;
    }
    lock.lock_shared();
    return HOLD_SHARED;
}

void release_tree(dms_cds* cds, int held) {
    if (held == HOLD_EXCLUSIVE) cds->manager->tree_lock->unlock();
    if (held == HOLD_SHARED) cds->manager->tree_lock->unlock_shared();
}

class request_hold {
public:
    explicit request_hold(dms_cds* cds) : cds_(cds), held_(hold_tree(cds, false)) {}
    ~request_hold() { release_tree(cds_, held_); }
    request_hold(const request_hold&) = delete;
    request_hold& operator=(const request_hold&) = delete;

private:
    dms_cds* cds_;
    int held_;
};

// Sorts the list when SortCriteria is given: 0 or the sort fault.
int32_t sort_objects(std::vector<contents*>& list, const char* criteria) {
    if (!criteria) return 0;
    dms_cds_sortcriteria* chain = dms_cds_sortcriteria_parse(criteria);
    if (!chain) return SOAP_CDS_BAD_SORT_CRITERIA;
    if (!list.empty()) dms_cds_qsort_contents(list.data(), static_cast<int32_t>(list.size()), chain);
    dms_cds_sortcriteria_free(chain);
    return 0;
}

}  // namespace

// A container's children in the order of one SortCriteria text, valid while
// the container's child version is the one it was sorted at; the most
// recently used first.
// Requests that read the tree side by side share it: its own mutex, and
// each order is handed out whole, so that one being replaced stays with the
// request that pages through it.
struct dms_cds_orders {
    using list = std::shared_ptr<const std::vector<contents*>>;
    struct order {
        const contents* container;
        uint64_t version;
        std::string criteria;
        list objects;
    };
    std::mutex lock;
    std::vector<order> kept;
};

namespace {

// The children of the container in the order of the criteria: a kept order
// when the children have not changed since it was made, else a new one
// (which then replaces the least recently used). Null with *fault set when
// the criteria do not parse.
dms_cds_orders::list sorted_children(dms_cds* cds, contents* container, const char* criteria,
                                     int32_t* fault) {
    dms_cds_orders* orders = cds->orders;
    uint64_t version = contents_child_version(container);
    {
        std::lock_guard<std::mutex> guard(orders->lock);
        std::vector<dms_cds_orders::order>& kept = orders->kept;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].container != container || kept[i].version != version || kept[i].criteria != criteria)
                continue;
            std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                        kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept.front().objects;
        }
    }
    // Sorted outside the mutex: other requests go on meanwhile.
    uint32_t children = contents_child_count(container);
    auto list = std::make_shared<std::vector<contents*>>();
    list->reserve(children);
    for (uint32_t i = 0; i < children; ++i) list->push_back(contents_child_at(container, i));
    if ((*fault = sort_objects(*list, criteria)) != 0) return nullptr;
    std::lock_guard<std::mutex> guard(orders->lock);
    std::vector<dms_cds_orders::order>& kept = orders->kept;
    // A stale order of this container is of no further use.
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const dms_cds_orders::order& o) {
                                  return o.container == container && o.version != version;
                              }),
               kept.end());
    if (kept.size() >= DMS_CDS_ORDERS_KEPT) kept.pop_back();
    kept.insert(kept.begin(), {container, version, criteria, list});
    return list;
}

// Whether the children of the container are kept in the order of the
// criteria, as they are now.
bool order_kept(dms_cds* cds, const contents* container, const char* criteria) {
    uint64_t version = contents_child_version(container);
    std::lock_guard<std::mutex> guard(cds->orders->lock);
    for (const dms_cds_orders::order& o : cds->orders->kept)
        if (o.container == container && o.version == version && o.criteria == criteria) return true;
    return false;
}

// Writes the window [start, start + count) of size objects, object(i) giving
// the i-th; the number written, or DLNA_ERR_NOMEM.
template <class At>
int64_t dms_output_xml(dms_cds* cds, const contents_answer& answer, uint32_t size, uint32_t start,
                       uint32_t count, uint32_t flags, At object) {
    int64_t written = 0;
    for (uint32_t i = start; i < size && written < count; ++i) {
        int32_t r = contents_xml_answer_body(cds->manager, &answer, object(i), flags);
        if (r == 0) return DLNA_ERR_NOMEM;
        if (r > 0) ++written;
    }
    return written;
}

int32_t dms_get_search_capabilities(dms_cds*, soap_action* action) {
    if (has_arguments(action)) return SOAP_INVALID_ARGS;
    return add_output(action, "SearchCaps", contents_property_search_caps());
}

int32_t dms_get_sort_capabilities(dms_cds*, soap_action* action) {
    if (has_arguments(action)) return SOAP_INVALID_ARGS;
    return add_output(action, "SortCaps", contents_property_sort_caps());
}

uint32_t system_update_id(dms_cds* cds) {
    contents_read hold(*cds->manager->tree_lock);
    return cds->system_update_id;
}

int32_t dms_get_system_update_id(dms_cds* cds, soap_action* action) {
    if (has_arguments(action)) return SOAP_INVALID_ARGS;
    return add_output_u(action, "Id", system_update_id(cds));
}

// 0, or the fault for a text argument longer than its bound: the connection
// ends after it.
int32_t text_bound(soap_action* action, const char* text, uint32_t max, int32_t fault) {
    if (!text || dlna_strlen(text) <= max) return 0;
    dlna_printf("[CDS] %s argument longer than %u bytes refused\n", action->action_name, max);
    action->keep_alive = 0;
    return fault;
}

int32_t browse_write(dms_cds* cds, const contents_answer& answer, const char* object_id, uint32_t flags,
                     const char* start_text, const char* count_text, const char* sort, uint32_t counts[3]);

// The interfaces of the job a worker runs, found on its loop before it was
// handed over: a worker holds no loop lock, so it reads no interface list.
thread_local const contents_url_hosts* job_hosts = nullptr;

// Sets answer.hosts: the job's, or found now (on a loop, under its lock);
// false when the answer reads the interface list itself as it is written.
bool answer_hosts(const dms_cds* cds, const soap_action* action, contents_url_hosts* found,
                  contents_answer* answer) {
    if (job_hosts) {
        answer->hosts = job_hosts;
        return true;
    }
    if (!contents_url_hosts_take(cds->manager, action->if_index, found)) return false;
    answer->hosts = found;
    return true;
}

int32_t dms_browse(dms_cds* cds, soap_action* action) {
    sXML* req = action->request;
    const char* object_id = argument(req, "ObjectID");
    const char* browse_flag = argument(req, "BrowseFlag");
    sXML* filter_element = req ? sXML_getFirstElementByTagName(req, "Filter") : nullptr;
    const char* start_text = argument(req, "StartingIndex");
    const char* count_text = argument(req, "RequestedCount");
    const char* sort = argument(req, "SortCriteria");
    if (!object_id || !browse_flag || !filter_element || !window_arguments_valid(start_text, count_text))
        return SOAP_INVALID_ARGS;
    if (int32_t r = text_bound(action, sort, DMS_CDS_SORT_CRITERIA_MAX, SOAP_CDS_BAD_SORT_CRITERIA); r != 0)
        return r;
    if (int32_t r = text_bound(action, filter_element->value, DMS_CDS_FILTER_MAX, SOAP_INVALID_ARGS); r != 0)
        return r;
    uint32_t flags = 0;
    if (dlna_strcmp(browse_flag, "BrowseMetadata") == 0)
        flags = DIDL_BROWSE_METADATA;
    else if (dlna_strcmp(browse_flag, "BrowseDirectChildren") == 0)
        flags = DIDL_BROWSE_CHILDREN;
    else
        return SOAP_INVALID_ARGS;
    if (int32_t r = contents_xml_sort_check(sort); r != 0) return r;
    if (filter_element->value[0]) contents_xml_filter_check(filter_element->value, &flags);
    flags |= DIDL_OBJECT_HEAD;

    // The answer is this request's own: requests may be answered side by side.
    didl_text didl;
    contents_answer answer{&didl.text, action->if_index, 1};
    // With the interfaces found first, nothing the loop's lock guards is
    // read until the answer is written, and the connection's loop (when it
    // is not the first) writes it without that lock; the tree's is let go
    // before the loop's is taken back.
    contents_url_hosts hosts;
    uint32_t counts[3] = {};  // returned, total, UpdateID
    std::optional<progress_unlocked> unlocked;
    if (answer_hosts(cds, action, &hosts, &answer) && !job_hosts) unlocked.emplace(loop_of(cds));
    int32_t r = browse_write(cds, answer, object_id, flags, start_text, count_text, sort, counts);
    unlocked.reset();
    if (r != 0) return r;
    return add_result(action, didl.text, counts[0], counts[1], counts[2]);
}

// The DIDL-Lite answer of a Browse, under the tree's lock: 0 or the fault;
// counts receive NumberReturned, TotalMatches and UpdateID.
int32_t browse_write(dms_cds* cds, const contents_answer& answer, const char* object_id, uint32_t flags,
                     const char* start_text, const char* count_text, const char* sort, uint32_t counts[3]) {
    request_hold hold(cds);
    counts[2] = cds->system_update_id;
    if (contents_xml_answer_header(&answer) != 0) return DLNA_ERR_NOMEM;
    contents* object = contents_lookup_by_id(cds->manager, object_id);
    if (!object) return SOAP_CDS_NO_SUCH_OBJECT;
    uint32_t& returned = counts[0];
    uint32_t& total = counts[1];
    int64_t written = 0;
    if (flags & DIDL_BROWSE_METADATA) {
        if (contents_xml_answer_body(cds->manager, &answer, object, flags) == 0) return DLNA_ERR_NOMEM;
        returned = total = 1;
    } else {
        if (!(object->kind & CONTENTS_KIND_CONTAINER)) return SOAP_INVALID_ARGS;
        uint32_t start = starting_index(start_text);
        uint32_t count = dms_cds_requested_count(cds, count_text);
        uint32_t children = contents_child_count(object);
        total = children;
        if (sort) {
            // Ordering needs every child; the order is kept for the next
            // page while the children stay as they are.
            int32_t fault = 0;
            dms_cds_orders::list list = sorted_children(cds, object, sort, &fault);
            if (!list) return fault;
            written = dms_output_xml(cds, answer, children, start, count, flags,
                                     [&](uint32_t i) { return (*list)[i]; });
        } else {
            written = dms_output_xml(cds, answer, children, start, count, flags,
                                     [&](uint32_t i) { return contents_child_at(object, i); });
        }
        if (written < 0) return DLNA_ERR_NOMEM;
        returned = static_cast<uint32_t>(written);
    }
    if (contents_xml_answer_footer(&answer) != 0) return DLNA_ERR_NOMEM;
    return 0;
}

int32_t contents_match_thunk(const search_exp* node, contents* object) {
    contents_criterion criterion{node->property, node->op, node->value_kind, node->value};
    return object->match(&criterion, object);
}

// What one Search has found: each object once. A reference stands for its
// target, so it is answered only when the target itself lies outside the
// searched container (a search in "Artist" or "Genre"), and only the first
// reference to each target is.
struct search_hits {
    const contents* scope;
    std::vector<contents*>& out;
    std::unordered_set<const contents*> targets;

    bool inside_scope(const contents* o) const {
        for (; o; o = o->parent)
            if (o == scope) return true;
        return false;
    }
    // Asked before the match, so that a search from the root does not
    // compare every reference only to drop it.
    bool may_add(const contents* o) const {
        if (!(o->kind & CONTENTS_KIND_REFERENCE)) return true;
        return o->target && !targets.count(o->target) && !inside_scope(o->target);
    }
    void add(contents* o) {
        if (o->kind & CONTENTS_KIND_REFERENCE) targets.insert(o->target);
        out.push_back(o);
    }
};

// Depth first: each child that matches, then the children of a container
// right after it.
// The children are taken from the slots in order (the positions of
// contents_child_at, without a look-up per child).
void dms_cds_search_child(contents* container, const search_exp* expression, search_hits& hits) {
    // A reference has no children (nor the field).
    const vector* slots = container->kind & CONTENTS_KIND_REFERENCE ? nullptr : container->children;
    for (int32_t i = 0; slots && i < slots->count; ++i) {
        auto* child = static_cast<contents*>(slots->items[i]);
        if (!child) continue;
        if (hits.may_add(child) && search_eval(expression, child, contents_match_thunk)) hits.add(child);
        if (child->kind & CONTENTS_KIND_CONTAINER) dms_cds_search_child(child, expression, hits);
    }
}

int32_t dms_search(dms_cds* cds, soap_action* action) {
    sXML* req = action->request;
    const char* container_id = argument(req, "ContainerID");
    const char* criteria = argument(req, "SearchCriteria");
    const char* filter = argument(req, "Filter");
    const char* start_text = argument(req, "StartingIndex");
    const char* count_text = argument(req, "RequestedCount");
    const char* sort = argument(req, "SortCriteria");
    if (!container_id || !criteria || !window_arguments_valid(start_text, count_text))
        return SOAP_INVALID_ARGS;
    for (auto [text, max, fault] :
         {std::tuple{criteria, DMS_CDS_SEARCH_CRITERIA_MAX, SOAP_CDS_BAD_SEARCH_CRITERIA},
          std::tuple{sort, DMS_CDS_SORT_CRITERIA_MAX, SOAP_CDS_BAD_SORT_CRITERIA},
          std::tuple{filter, DMS_CDS_FILTER_MAX, SOAP_INVALID_ARGS}})
        if (int32_t r = text_bound(action, text, max, fault); r != 0) return r;
    search_exp* expression = search_parse(criteria);
    if (!expression) return SOAP_CDS_BAD_SEARCH_CRITERIA;
    int32_t result = contents_xml_sort_check(sort);
    didl_text didl;
    contents_answer answer{&didl.text, action->if_index, 1};
    contents_url_hosts hosts;
    answer_hosts(cds, action, &hosts, &answer);
    request_hold hold(cds);
    contents* container = result == 0 ? contents_lookup_by_id(cds->manager, container_id) : nullptr;
    if (result == 0 && (!container || !(container->kind & CONTENTS_KIND_CONTAINER)))
        result = SOAP_CDS_NO_SUCH_CONTAINER;
    if (result == 0) {
        uint32_t start = starting_index(start_text);
        uint32_t count = dms_cds_requested_count(cds, count_text);
        uint32_t flags = DIDL_OBJECT_HEAD;
        if (filter) contents_xml_filter_check(filter, &flags);
        std::vector<contents*> matches;
        search_hits hits{container, matches, {}};
        if (contents_child_count(container) == 0) {
            if (container->parent && search_eval(expression, container, contents_match_thunk))
                matches.push_back(container);
        } else {
            dms_cds_search_child(container, expression, hits);
        }
        result = sort_objects(matches, sort);
        if (result == 0 && contents_xml_answer_header(&answer) != 0) result = DLNA_ERR_NOMEM;
        int64_t returned = 0;
        if (result == 0) {
            returned = dms_output_xml(cds, answer, static_cast<uint32_t>(matches.size()), start, count, flags,
                                      [&](uint32_t i) { return matches[i]; });
            if (returned < 0 || contents_xml_answer_footer(&answer) != 0) result = DLNA_ERR_NOMEM;
        }
        if (result == 0)
            result = add_result(action, didl.text, static_cast<uint32_t>(returned),
                                static_cast<uint32_t>(matches.size()), cds->system_update_id);
    }
    search_free(expression);
    return result;
}

int32_t refused(dms_cds*, soap_action*) { return SOAP_NOT_IMPLEMENTED; }

// Which requests are answered by a worker.
bool always(dms_cds*, soap_action*) { return true; }

// A Browse of the children in an order that must be built first.
bool order_to_build(dms_cds* cds, soap_action* action) {
    const char* sort = argument(action->request, "SortCriteria");
    const char* id = argument(action->request, "ObjectID");
    const char* flag = argument(action->request, "BrowseFlag");
    if (!sort || !id || !flag || dlna_strcmp(flag, "BrowseDirectChildren") != 0) return false;
    contents_read hold(*cds->manager->tree_lock);
    contents* object = contents_lookup_by_id(cds->manager, id);
    if (!object || !(object->kind & CONTENTS_KIND_CONTAINER) ||
        contents_child_count(object) <= DMS_CDS_SORT_INLINE)
        return false;
    return !order_kept(cds, object, sort);
}

struct cds_action_row {
    const char* name;
    int32_t (*handler)(dms_cds* cds, soap_action* action);
    bool (*slow)(dms_cds* cds, soap_action* action);  // null: answered on the loop
};

constexpr cds_action_row ACTIONS[] = {
    {"GetSearchCapabilities", dms_get_search_capabilities, nullptr},
    {"GetSortCapabilities", dms_get_sort_capabilities, nullptr},
    {"GetSystemUpdateID", dms_get_system_update_id, nullptr},
    {"Browse", dms_browse, order_to_build},
    {"Search", dms_search, always},
    {"UpdateObject", refused, nullptr},
    {"ImportResource", refused, nullptr},
    {"ExportResource", refused, nullptr},
    {"StopTransferResource", refused, nullptr},
    {"GetTransferProgress", refused, nullptr},
    {"DeleteResource", refused, nullptr},
    {"CreateReference", refused, nullptr},
    {"CreateObject", dms_create_object, nullptr},
    {"DestroyObject", dms_destroy_uploaded, nullptr},
};

int32_t run_handler(int32_t (*handler)(dms_cds*, soap_action*), dms_cds* cds, soap_action* action) {
    // Result lists of Browse and Search grow with the container.
    try {
        return handler(cds, action);
    } catch (const std::bad_alloc&) {
        return DLNA_ERR_NOMEM;
    }
}

// A request answered by a worker: the deferred copy of its action, answered
// on its connection's loop once the handler has run.
struct cds_job {
    work_job work;
    dms_cds* cds;
    soap_action* action;
    int32_t (*handler)(dms_cds* cds, soap_action* action);
    int32_t result;
    contents_url_hosts hosts;  // found on the loop, for the worker's answer
};

cds_job* job_of(work_job* work) { return reinterpret_cast<cds_job*>(work); }

// On a worker: the handler reads the tree under its shared lock and writes
// only into the action's own response.
void job_run(work_job* work) {
    cds_job* job = job_of(work);
    job_hosts = &job->hosts;
    job->result = run_handler(job->handler, job->cds, job->action);
    job_hosts = nullptr;
}

void job_done(work_job* work) {
    cds_job* job = job_of(work);
    soap_action_finish(job->action, job->work.ran ? job->result : SOAP_ACTION_FAILED);
    delete job;
}

// The client left: a job not yet started goes at once; one that runs ends
// with nobody to answer.
void job_left(void* arg) {
    auto* job = static_cast<cds_job*>(arg);
    if (!work_pool_cancel(job->cds->workers, &job->work)) return;
    soap_action_finish(job->action, 0);
    delete job;
}

// One pool's key per client address.
uint64_t client_key(const http_session* connection) {
    const dlna_inet_addr& a = connection->peer;
    return (uint64_t{a.type} << 32) | (uint64_t{a.bytes[0]} << 24) | (uint64_t{a.bytes[1]} << 16) |
           (uint64_t{a.bytes[2]} << 8) | a.bytes[3];
}

// Hands the action to a worker, its connection parked meanwhile; false when
// it cannot be (no connection to park, no thread, no memory), and the loop
// answers it.
bool defer(dms_cds* cds, soap_action* action, int32_t (*handler)(dms_cds*, soap_action*)) {
    if (!action->connection) return false;
    if (!cds->workers) cds->workers = work_pool_alloc(work_pool_default_threads(), WORK_POOL_PER_KEY);
    if (!cds->workers) return false;
    auto* job = new (std::nothrow) cds_job{};
    if (!job) return false;
    // More interfaces than an answer's record holds: the loop answers, as
    // only it may read their list.
    if (!contents_url_hosts_take(cds->manager, action->if_index, &job->hosts)) {
        delete job;
        return false;
    }
    job->cds = cds;
    job->handler = handler;
    job->work.run = job_run;
    job->work.done = job_done;
    job->work.loop = action->connection->progress;
    job->work.key = client_key(action->connection);
    job->action = soap_action_defer(action, job_left, job);
    if (!job->action) {
        delete job;
        return false;
    }
    if (!work_pool_submit(cds->workers, &job->work)) {
        // Parked already: answered here, through the copy.
        soap_action_finish(job->action, run_handler(handler, cds, job->action));
        delete job;
    }
    return true;
}

constexpr const char* EMPTY_VARS[] = {
    "TransferIDs",       "ContainerUpdateIDs",        "A_ARG_TYPE_ObjectID",
    "A_ARG_TYPE_Result", "A_ARG_TYPE_SearchCriteria", "A_ARG_TYPE_BrowseFlag",
    "A_ARG_TYPE_Filter", "A_ARG_TYPE_SortCriteria",   "A_ARG_TYPE_Index",
    "A_ARG_TYPE_Count",  "A_ARG_TYPE_UpdateID",
};

void rescan_timer(void* arg);

}  // namespace

// What a background rescan keeps until its end; changed under the loop's lock.
// A rescan changed the tree when the manager's count of changes (objects
// added, removed or re-read from their files) moved while it ran.
struct dms_cds_rescan {
    uint64_t before;        // the tree's count of changes when it started
    uint64_t landed;        // that count when SystemUpdateID last rose while it ran
    bool running;           // started and not yet ended
    bool again;             // requested while running: one more after it
    bool cycle;             // the 10-second cycle's next rescan is armed at its end
    bool foreground;        // a rescan that its caller waits for runs
    bool foreground_again;  // requested while that one ran: it goes once more
    // Set by the service's stop, which then waits for the caller of that
    // rescan to leave (and to touch nothing of the service any more).
    std::atomic<bool> foreground_cancel;
    bool foreground_left;  // under left_lock
    std::mutex left_lock;
    std::condition_variable left;
};

namespace {

// The loop's lock, held from construction, let go while a host thread's
// rescan reads files, and taken back unless the service's stop (which holds
// the lock while it waits for that thread) has cancelled the rescan.
class loop_hold {
public:
    explicit loop_hold(event_manager* loop) : loop_(loop) { dlnaProgressLockPeer(loop_); }
    ~loop_hold() {
        if (held_) dlnaProgressUnlockPeer(loop_);
    }
    loop_hold(const loop_hold&) = delete;
    loop_hold& operator=(const loop_hold&) = delete;
    void unlock() {
        dlnaProgressUnlockPeer(loop_);
        held_ = false;
    }
    // True with the lock held; false, without it, once cancel is set.
    bool relock_unless(const std::atomic<bool>& cancel) {
        held_ = dlnaProgressLockUnlessPeer(loop_, &cancel) != 0;
        return held_;
    }

private:
    event_manager* loop_;
    bool held_ = true;
};

void arm_cycle(dms_cds* cds) {
    cds->contents_timer.arm_timer(loop_of(cds), rescan_timer, cds, dlna_timeval{DMS_CDS_RESCAN_SECONDS, 0});
}

// A rescan in the background, or at once when no thread can run it.
void rescan_now(dms_cds* cds, bool cycle) {
    if (dms_cds_contents_update_start(cds) == DLNA_OK) {
        if (cycle) cds->background->cycle = true;
        return;
    }
    dms_cds_contents_update(cds);
    if (cycle) arm_cycle(cds);
}

void rescan_timer(void* arg) {
    auto* cds = static_cast<dms_cds*>(arg);
    cds->contents_timer.fired();
    rescan_now(cds, true);
}

void rescan_again(void* arg) {
    auto* cds = static_cast<dms_cds*>(arg);
    cds->rescan_next.fired();
    rescan_now(cds, false);
}

uint64_t tree_changes(dms_cds* cds) {
    contents_read hold(*cds->manager->tree_lock);
    return cds->manager->changes;
}

void landing_timer(void* arg);

void arm_landing(dms_cds* cds) {
    cds->landing.arm_timer(loop_of(cds), landing_timer, cds, dlna_timeval{1, 0});
}

void landing_timer(void* arg) {
    auto* cds = static_cast<dms_cds*>(arg);
    cds->landing.fired();
    dms_cds_rescan* bg = cds->background;
    if (!bg || !bg->running) return;
    uint64_t changes = tree_changes(cds);
    if (changes - bg->landed >= DMS_CDS_LANDING_CHANGES) {
        bg->landed = changes;
        dms_cds_system_id_update(cds);
    }
    arm_landing(cds);
}

// The end of a background rescan, on its thread with the loop's lock held.
void rescan_done(void* arg, int32_t result) {
    auto* cds = static_cast<dms_cds*>(arg);
    dms_cds_rescan* bg = cds->background;
    cds->landing.cancel(loop_of(cds));
    bool changed = result != 0 || tree_changes(cds) != bg->before;
    bg->running = false;
    if (changed) dms_cds_system_id_update(cds);
    // The next rescan starts from the loop: this thread cannot wait for
    // itself to end.
    if (bg->again && cds->rescan_next.arm_event(loop_of(cds), rescan_again, cds)) {
        bg->again = false;
    } else if (bg->cycle) {
        bg->cycle = false;
        arm_cycle(cds);
    }
}

// Ends a background rescan before its end. Its starting count goes to
// before, so that what it changed is still counted; false when none ran.
bool background_end(dms_cds* cds, uint64_t* before) {
    dms_cds_rescan* bg = cds->background;
    if (!bg || !bg->running) return false;
    contents_scan_stop(cds->manager);
    *before = bg->before;
    bg->running = false;
    bg->again = false;
    return true;
}

// The HTTP server's content hooks; arg is the dms.
int hook_hold(void* arg, const char*, int change) {
    dms_cds* cds = cds_of_server(static_cast<dms*>(arg));
    return cds ? hold_tree(cds, change != 0) : 0;
}

void hook_release(void* arg, int held) {
    if (dms_cds* cds = cds_of_server(static_cast<dms*>(arg))) release_tree(cds, held);
}

contents* hook_lookup(void* arg, const char* path) {
    return dms_cds_contents_lookup(static_cast<dms*>(arg), path);
}

int32_t hook_time_seek(void* arg, const char* path, contents_seek_request* request) {
    return dms_cds_time_seek(static_cast<dms*>(arg), path, request);
}

// A file GET of a picture not made yet waits for the picture thread.
int hook_wait(void* arg, contents* object, event_manager* loop, void (*ready)(void*), void* ready_arg) {
    dms_cds* cds = cds_of_server(static_cast<dms*>(arg));
    if (!cds || !contents_is_picture(object)) return 0;
    return contents_picture_wait(cds->manager, object, loop, ready, ready_arg);
}

void hook_unwait(void* arg, void* ready_arg) {
    if (dms_cds* cds = cds_of_server(static_cast<dms*>(arg)))
        contents_picture_unwait(cds->manager, ready_arg);
}

// The tree's object operations with the two look-ups by URL name; made once
// for every server of the process.
const http_content_hooks* cds_hooks() {
    static const http_content_hooks hooks = [] {
        http_content_hooks h = contents_http_hooks();
        h.hold = hook_hold;
        h.release = hook_release;
        h.lookup = hook_lookup;
        h.time_seek = hook_time_seek;
        h.wait = hook_wait;
        h.unwait = hook_unwait;
        return h;
    }();
    return &hooks;
}

// The live item is offered only where the platform can deliver the stream;
// its connections then read it from the live ring.
int32_t _cds_add_live_stream(dms_cds* cds) {
    if (!dms_msi_available()) return 0;
    dms_msi_install();
    contents_write hold(*cds->manager->tree_lock);
    return contents_live_add(cds->manager) ? 0 : -1;
}

}  // namespace

dms_cds* dms_cds_alloc(dms* owner) {
    DLNA_REQUIRE(owner && owner->server);
    auto* cds = static_cast<dms_cds*>(xcalloc(MEM_DMS_CDS, sizeof(dms_cds), __LINE__, __FILE__));
    if (!cds) return nullptr;
    cds->head = {owner,           DMS_CDS_NAME,  dms_cds_start, dms_cds_stop, dms_cds_subscribe,
                 dms_cds_get_var, dms_cds_action};
    cds->max_count = DMS_CDS_MAX_COUNT;
    cds->orders = new (std::nothrow) dms_cds_orders;
    if (!cds->orders) {
        xfree(MEM_DMS_CDS, cds);
        return nullptr;
    }
    upnp_server* server = owner->server;
    cds->manager = owner->content_settings
                       ? contents_manager_alloc_with(server->if_manager, server->config_dir, server->port,
                                                     cds, owner->content_settings)
                       : contents_manager_alloc(server->if_manager, server->config_dir, server->port, cds);
    if (!cds->manager) {
        delete cds->orders;
        xfree(MEM_DMS_CDS, cds);
        return nullptr;
    }
    server->http.content = cds_hooks();
    server->http.content_arg = owner;
    return cds;
}

void dms_cds_free(dms_cds* cds) {
    if (!cds) return;
    dms_cds_stop(&cds->head);
    upnp_server* server = cds->head.owner->server;
    if (server->http.content_arg == cds->head.owner) {
        server->http.content = nullptr;
        server->http.content_arg = nullptr;
    }
    contents_manager_free(cds->manager);
    delete cds->background;
    delete cds->orders;
    xfree(MEM_DMS_CDS, cds->current_id);
    xfree(MEM_DMS_CDS, cds);
}

int32_t dms_cds_start(dms_service* service) {
    dms_cds* cds = cds_of(service);
    dms_upload_rescan(cds);
    contents_tree_update(cds->manager, cds->manager->user_files, 1);
    _cds_add_live_stream(cds);
    return 0;
}

int32_t dms_cds_stop(dms_service* service) {
    dms_cds* cds = cds_of(service);
    // Under the lock a rescan's end cannot be running: it is either over,
    // with its entries armed and cancelled here, or never comes.
    progress_lock lock(loop_of(cds));
    uint64_t unused = 0;
    background_end(cds, &unused);
    // A host thread's rescan between two steps: it leaves at its next one.
    if (dms_cds_rescan* bg = cds->background; bg && bg->foreground) {
        bg->foreground_cancel = true;
        // It may be waiting for the loop's lock, which this holds, or the tree's.
        dlnaProgressLockWakePeer(loop_of(cds));
        cds->manager->tree_lock->wake();
        std::unique_lock<std::mutex> left(bg->left_lock);
        bg->left.wait(left, [bg] { return bg->foreground_left; });
        left.unlock();
        bg->foreground = false;
        bg->foreground_again = false;
    }
    if (cds->background) cds->background->cycle = false;
    // Requests still with the workers are answered as they are.
    work_pool_free(cds->workers);
    cds->workers = nullptr;
    cds->rescan_next.cancel(loop_of(cds));
    cds->contents_timer.cancel(loop_of(cds));
    cds->landing.cancel(loop_of(cds));
    return 0;
}

int32_t dms_cds_subscribe(dms_service* service, void* properties) {
    dms_cds* cds = cds_of(service);
    auto* p = static_cast<gena_properties*>(properties);
    DLNA_REQUIRE(p);
    char id[16];
    dlna_snprintf(id, sizeof id, "%u", system_update_id(cds));
    if (gena_server_property_set(p, "SystemUpdateID", id) != 0 ||
        gena_server_property_set(p, "TransferIDs", "") != 0)
        return DLNA_ERR_NOMEM;
    return 0;
}

int32_t dms_cds_get_var(dms_service* service, void* query) {
    dms_cds* cds = cds_of(service);
    auto* q = static_cast<soap_query*>(query);
    DLNA_REQUIRE(q && q->var_name);
    if (dlna_strcmp(q->var_name, "SystemUpdateID") == 0) {
        char id[16];
        dlna_snprintf(id, sizeof id, "%u", system_update_id(cds));
        q->result = xstrdup(MEM_SOAP, id, __LINE__, __FILE__);
        q->result_static = 0;
        return q->result ? 0 : DLNA_ERR_NOMEM;
    }
    const char* value = nullptr;
    if (dlna_strcmp(q->var_name, "SearchCapabilities") == 0) value = contents_property_search_caps();
    if (dlna_strcmp(q->var_name, "SortCapabilities") == 0) value = contents_property_sort_caps();
    for (const char* name : EMPTY_VARS)
        if (dlna_strcmp(q->var_name, name) == 0) value = "";
    if (!value) return SOAP_INVALID_VAR;  // the UPnP code for a variable the service lacks
    q->result = const_cast<char*>(value);
    q->result_static = 1;
    return 0;
}

int32_t dms_cds_action(dms_service* service, void* action) {
    dms_cds* cds = cds_of(service);
    auto* a = static_cast<soap_action*>(action);
    DLNA_REQUIRE(a && a->action_name);
    int32_t result = SOAP_INVALID_ACTION;
    for (const cds_action_row& row : ACTIONS)
        if (dlna_strcmp(a->action_name, row.name) == 0) {
            if (row.slow && row.slow(cds, a) && defer(cds, a, row.handler)) return SOAP_ACTION_DEFERRED;
            result = run_handler(row.handler, cds, a);
            break;
        }
    return result;
}

void dms_cds_system_id_update(dms_cds* cds) {
    DLNA_REQUIRE(cds);
    {
        contents_write hold(*cds->manager->tree_lock);
        ++cds->system_update_id;
    }
    upnp_server* server = cds->head.owner->server;
    if (server && server->gena_server) gena_server_event_notify(server->gena_server, cds->head.name);
}

void dms_cds_contents_update(dms_cds* cds) {
    DLNA_REQUIRE(cds);
    // The tree reports only additions; removals and re-read files are
    // changes to a client that caches the tree just as well, and the
    // manager counts them all.
    // The loop's lock is taken for each step only: a caller that does not
    // hold it (a host thread) leaves the loop serving meanwhile. The stop
    // of the service may then come between two steps; it cancels the rescan
    // and waits until this caller has left.
    event_manager* loop = loop_of(cds);
    uint64_t before = 0;
    bool cycle = false;
    dms_cds_rescan* bg = nullptr;
    loop_hold outer(loop);
    if (!cds->background) cds->background = new (std::nothrow) dms_cds_rescan{};
    bg = cds->background;
    if (bg && bg->foreground) {
        // One runs on another thread: it goes once more for this caller.
        bg->foreground_again = true;
        return;
    }
    if (!background_end(cds, &before)) before = tree_changes(cds);
    bool changed = false;
    if (!bg) {
        // Without the record nothing could cancel it: the lock stays held.
        changed = contents_tree_update(cds->manager, cds->manager->user_files, 1) != 0;
    } else {
        bg->foreground = true;
        bg->foreground_cancel = false;
        bg->foreground_left = false;
        cycle = std::exchange(bg->cycle, false);
        for (;;) {
            outer.unlock();
            int32_t r = contents_tree_update_cancellable(cds->manager, cds->manager->user_files, 1,
                                                         &bg->foreground_cancel);
            if (!outer.relock_unless(bg->foreground_cancel)) {
                // Told under the mutex: the stop that waits for it may free
                // the record as soon as it has it back.
                std::lock_guard<std::mutex> left(bg->left_lock);
                bg->foreground_left = true;
                bg->left.notify_all();
                return;
            }
            changed = r != 0 || changed;
            if (!bg->foreground_again) break;
            bg->foreground_again = false;
        }
        bg->foreground = false;
    }
    changed = changed || tree_changes(cds) != before;
    if (changed) dms_cds_system_id_update(cds);
    // The ended rescan would have armed the cycle's next one.
    if (cycle) arm_cycle(cds);
    if (!bg) return;
    // A background rescan asked for meanwhile starts now, from the loop.
    if (bg->again && cds->rescan_next.arm_event(loop, rescan_again, cds)) {
        bg->again = false;
    } else if (bg->cycle) {
        bg->cycle = false;
        arm_cycle(cds);
    }
}

int32_t dms_cds_contents_update_start(dms_cds* cds) {
    DLNA_REQUIRE(cds);
    return dms_cds_contents_update_start_at(cds, nullptr);
}

int32_t dms_cds_contents_update_start_at(dms_cds* cds, contents* container) {
    DLNA_REQUIRE(cds);
    progress_lock lock(loop_of(cds));
    if (!container) {
        dms_upload_rescan(cds);
        container = cds->manager->user_files;
    }
    if (!cds->background) {
        cds->background = new (std::nothrow) dms_cds_rescan{};
        if (!cds->background) return DLNA_ERR_NOMEM;
    }
    dms_cds_rescan* bg = cds->background;
    // One rescan of the tree at a time: the running one is followed by this.
    if (bg->running || bg->foreground) {
        bg->again = true;
        return DLNA_OK;
    }
    bg->again = false;
    bg->before = bg->landed = tree_changes(cds);
    // The lock held here keeps rescan_done from running before running is set.
    if (!contents_tree_update_async(cds->manager, container, 1, rescan_done, cds)) return DLNA_ERR_NOMEM;
    bg->running = true;
    arm_landing(cds);
    return DLNA_OK;
}

bool dms_cds_contents_updating(const dms_cds* cds) {
    DLNA_REQUIRE(cds);
    return cds->background && (cds->background->running || cds->background->foreground);
}

void dms_cds_contents_timer(dms_cds* cds) {
    DLNA_REQUIRE(cds);
    // A host call restarts the cycle: a pending rescan is replaced.
    cds->contents_timer.cancel(loop_of(cds));
    rescan_now(cds, true);
}

contents* dms_cds_contents_lookup(dms* server, const char* name) {
    DLNA_REQUIRE(server && name);
    dms_cds* cds = cds_of_server(server);
    if (!cds) return nullptr;
    contents* object = contents_lookup_by_name(cds->manager, name);
    if (!object) return nullptr;
    // A subtitle is fetched beside its video, which stays the current one.
    if (object->variant_no == CONTENTS_VARIANT_SUBTITLE) return object;
    char* id = xstrdup(MEM_DMS_CDS, contents_id_of(object).text(), __LINE__, __FILE__);
    if (id) {
        xfree(MEM_DMS_CDS, cds->current_id);
        cds->current_id = id;
    }
    return object;
}

contents* dms_cds_current_content(dms* server) {
    DLNA_REQUIRE(server);
    dms_cds* cds = cds_of_server(server);
    if (!cds || !cds->current_id) return nullptr;
    contents_read hold(*cds->manager->tree_lock);
    return contents_lookup_by_id(cds->manager, cds->current_id);
}

const char* dms_cds_content_protocol_info(const contents* object) {
    DLNA_REQUIRE(object);
    return contents_pinfo_text(object);
}

int32_t dms_cds_time_seek(dms* server, const char* name, contents_seek_request* request) {
    DLNA_REQUIRE(server && name && request);
    dms_cds* cds = cds_of_server(server);
    contents* object = cds ? contents_lookup_by_name(cds->manager, name) : nullptr;
    if (!object) return DMS_CDS_SEEK_NO_OBJECT;
    if ((object->kind & CONTENTS_KIND_REFERENCE) || !object->seek) return DMS_CDS_SEEK_UNSUPPORTED;
    return object->seek(object, request);
}

int32_t dms_destroy_object(dms_cds* cds, soap_action* action) {
    DLNA_REQUIRE(cds && action);
    const char* id = argument(action->action, "ObjectID");
    if (!id) return SOAP_INVALID_ARGS;
    contents_write hold(*cds->manager->tree_lock);
    contents* object = contents_lookup_by_id(cds->manager, id);
    if (!object) return SOAP_CDS_NO_SUCH_OBJECT;
    if (object->restricted && dlna_strcmp(object->restricted, "1") == 0) return SOAP_CDS_RESTRICTED_OBJECT;
    return contents_delete(object) ? 0 : SOAP_ACTION_FAILED;
}
