// The ContentDirectory's Browse and Search over SOAP, in one process: a
// device core that is never started (no interface is scanned, no port is
// opened), the ContentDirectory on it, and one HTTP connection over a
// loopback TCP pair whose server end the event loop's worker serves the way
// the device core does (the control request's body parsed into XML, the
// SOAP server, the service's action, the response written back).
//
//   dms_cds_bench browse [N]   600 tagged MP3s in one folder; N (default
//       2000) times each: Browse of 100 of the 600 children with Filter "*",
//       and BrowseMetadata of one item. Prints microseconds per request.
//       Under valgrind --tool=callgrind the counters are zeroed before each
//       run and dumped after it (parts "browse" and "metadata"), so each
//       part's instructions divided by N give instructions per request.
//   dms_cds_bench scale [N]    N tagged MP3s (default 100000, 1000 per
//       folder), published by a host thread as dmsd does (dms_publishFolder,
//       its first scan) while the main thread browses another container over
//       the connection: the Browse waits (median, p99, longest); then the
//       scan's time, the peak RSS, a rescan with nothing changed, pages of
//       100 at StartingIndex 0 and N - 100 of "All Music" with and without
//       SortCriteria (time per request, and the event loop's CPU time per
//       request), the same for 200 pages each asked once (the objects'
//       texts written anew, none kept from an earlier answer), a Search by
//       title over the whole tree, and the time it takes to free the
//       ContentDirectory with its tree.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include "bench/cds_start.h"
#include "bench/mp3_library.h"
#include "bench/tcp_pair.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/device/service.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/http/http_session.h"
#include "dlna/soap/soap_server.h"
#include "dlna/upnp/upnp_server.h"
#include "dlna/xml/sxml.h"
#include "peer/net_peer.h"
#include "peer/netif_iphelper.h"
#include "peer/progress_peer.h"

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t0) {
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

constexpr const char* CDS_TYPE = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* UDN = "uuid:12345678-1234-1234-1234-123456789abc";
constexpr uint32_t IF_INDEX = 7;

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The server's half: a device core, the ContentDirectory and the connection.
struct server_side {
    event_manager* loop;
    dms server{};
    dms_cds* cds = nullptr;
    sXML* description = nullptr;
    service_table table{};
    soap_device device{};
    http_master* master = nullptr;
    int client = -1;

    server_side(const std::string& config) : loop(_net_get_access_progress()) {
        _net_start_access_progress();
        std::string text = read_text(std::string(DLNA_SOURCE_DIR) + "/data/dms.xml");
        size_t p = text.find(UPNP_UDN_PLACEHOLDER);
        if (p == std::string::npos) std::exit(1);
        text.replace(p, std::string(UPNP_UDN_PLACEHOLDER).size(), UDN);
        if (sXML_ParseStr(text.c_str(), &description) != SXML_OK) std::exit(1);
        progress_lock lock(loop);
        cds = bench_cds_start(loop, &server, config);
        if (service_table_parse(description, &table, loop) != 0) std::exit(1);
        device = {UDN, &table, dispatch, this};
        master = http_master_alloc(loop, nullptr);
    }
    // One interface as a request's own, so that every item carries its res
    // element with the URL on that address, as in a served request. The
    // device core is never told: nothing starts on it, nothing is sent.
    void interface_add() {
        upnp_if_manager* ifm = server.server->if_manager;
        {
            progress_lock lock(loop);
            auto none = [](upnp_if_manager*, upnp_if*) { return 0; };
            auto none_a = [](upnp_if_manager*, upnp_if_address*) { return 0; };
            ifm->if_add = ifm->if_delete = ifm->if_up = ifm->if_down = none;
            ifm->address_up = ifm->address_down = none_a;
        }
        netif_if r{IF_INDEX,
                   const_cast<char*>("bench0"),
                   const_cast<char*>("bench"),
                   NETIF_FLAG_UP,
                   {2, 0, 0, 0, 0, 1}};
        netif_address a{IF_INDEX, {}, 24};
        dlna_inet_aton("192.0.2.10", &a.address);
        if (upnp_netif_callback(UPNP_NETIF_IF_ADD, ifm, &r) != 0 ||
            upnp_netif_callback(UPNP_NETIF_ADDRESS_ADD, ifm, &a) != 0)
            std::exit(1);
        for (int i = 0; i < 20000; ++i) {
            {
                progress_lock lock(loop);
                if (ifm->pending.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        progress_lock lock(loop);
        upnp_if* i = upnp_if_lookup(ifm, IF_INDEX);
        if (!i) std::exit(1);
        i->flags |= UPNP_IF_UPNP_RUNNING | UPNP_IF_UPNP_UP;
    }
    ~server_side() {
        close(client);
        progress_lock lock(loop);
        http_master_free(master);
        dms_cds_free(cds);
        upnp_server_free(server.server);
        service_table_free(&table);
        sXML_Unlock(description);
    }

    static int32_t dispatch(int32_t event, void* record, void* info) {
        auto* self = static_cast<server_side*>(info);
        if (event == SOAP_CONTROL_ACTION_REQUEST) return self->cds->head.action(&self->cds->head, record);
        return 0;
    }
    static int32_t on_event(http_session* s, http_receiver* r, int event) {
        auto* self = static_cast<server_side*>(http_session_arg(s));
        if (event == HTTP_EVENT_HEADER) return http_receiver_xml_prepare(r);
        if (event == HTTP_EVENT_COMPLETE) soap_server_process(&self->device, s, &s->reader.parser, r);
        return http_session_end_event(s, event);
    }
    static int32_t on_header(http_session*, http_receiver* r, http_message*, int has_body) {
        if (!has_body) r->state = HTTP_RECEIVER_DONE;
        return 0;
    }

    void connect_pair() {
        int s = -1;
        tcp_pair(&s, &client, true);
        int one = 1;
        // As accepted connections are set up.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        http_session* session = http_session_alloc(master, s, on_event, this, on_header);
        if (!session) std::exit(1);
        session->if_index = static_cast<int32_t>(IF_INDEX);
        http_receiver_start(session);
    }

    // One request and its answer's body; empty when the connection failed.
    std::string call(const std::string& request) {
        for (size_t sent = 0; sent < request.size();) {
            ssize_t w = send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) return {};
            sent += static_cast<size_t>(w);
        }
        std::string data;
        char chunk[65536];
        size_t head = std::string::npos, length = 0;
        for (;;) {
            if (head == std::string::npos && (head = data.find("\r\n\r\n")) != std::string::npos) {
                size_t at = data.find("CONTENT-LENGTH: ");
                if (at == std::string::npos || at > head) return {};
                length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            }
            if (head != std::string::npos && data.size() >= head + 4 + length) return data.substr(head + 4);
            ssize_t r = recv(client, chunk, sizeof chunk, 0);
            if (r <= 0) return {};
            data.append(chunk, static_cast<size_t>(r));
        }
    }
};

std::string request(const std::string& action, const std::string& args) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + CDS_TYPE + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    return "POST /upnp/control/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml; "
           "charset=\"utf-8\"\r\nCONTENT-LENGTH: " +
           std::to_string(body.size()) + "\r\nSOAPACTION: \"" + CDS_TYPE + "#" + action + "\"\r\n\r\n" + body;
}

std::string browse(const std::string& id, const std::string& flag, uint32_t start, uint32_t count,
                   const std::string& sort = "") {
    return request("Browse", "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
                                 "</BrowseFlag><Filter>*</Filter><StartingIndex>" + std::to_string(start) +
                                 "</StartingIndex><RequestedCount>" + std::to_string(count) +
                                 "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>");
}

std::string search(const std::string& id, const std::string& criteria) {
    return request("Search", "<ContainerID>" + id + "</ContainerID><SearchCriteria>" + criteria +
                                 "</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                                 "<RequestedCount>100</RequestedCount><SortCriteria></SortCriteria>");
}

int number_returned(const std::string& body) {
    size_t at = body.find("<NumberReturned>");
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 16);
}

// The identifier of the first object in a Result (escaped once).
std::string first_id(const std::string& body, const char* kind) {
    std::string open = std::string("&lt;") + kind + " id=&quot;";
    size_t at = body.find(open);
    if (at == std::string::npos) return {};
    at += open.size();
    return body.substr(at, body.find("&quot;", at) - at);
}

// CPU time the event loop's thread has used, in microseconds.
double loop_cpu_us(event_manager* loop) {
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(loop->thread->handle, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

long rss_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return 0;
}

// Microseconds per call over reps calls; exits when an answer is wrong.
// cpu_us, when given, receives the loop's CPU time per call.
double us_per_call(server_side& s, const std::string& req, int expected, int reps, double* cpu_us = nullptr) {
    double c0 = loop_cpu_us(s.loop);
    auto t0 = clk::now();
    for (int i = 0; i < reps; ++i) {
        std::string body = s.call(req);
        if (number_returned(body) != expected) {
            std::fprintf(stderr, "unexpected answer (%d returned): %.300s\n", number_returned(body),
                         body.c_str());
            std::exit(1);
        }
    }
    double wall = ms_since(t0) * 1000.0 / reps;
    if (cpu_us) *cpu_us = (loop_cpu_us(s.loop) - c0) / reps;
    return wall;
}

contents* find_folder(dms_cds* cds, const char* title) {
    progress_lock lock(cds->head.owner->server->progress);
    contents* top = contents_child_lookup_title(cds->manager->user_files, "lib");
    return top ? contents_child_lookup_title(top, title) : nullptr;
}

int run_browse(int n) {
    mp3_library library(600, true, 600);
    if (!library.ok()) return 1;
    server_side s(library.config());
    s.interface_add();
    s.connect_pair();
    if (dms_publishFolder(&s.server, library.lib().c_str()) != 0) return 1;
    contents* folder = find_folder(s.cds, "0");
    if (!folder) return 1;
    std::string page = browse(contents_id_of(folder).text(), "BrowseDirectChildren", 0, 100);
    std::string item = first_id(s.call(page), "item");
    std::string meta = browse(item, "BrowseMetadata", 0, 0);
    std::printf("answers: Browse 100 of 600 %zu bytes, BrowseMetadata %zu bytes\n", s.call(page).size(),
                s.call(meta).size());
    us_per_call(s, page, 100, 50);  // warm up
    CALLGRIND_ZERO_STATS;
    double a = us_per_call(s, page, 100, n);
    CALLGRIND_DUMP_STATS_AT("browse");
    double b = us_per_call(s, meta, 1, n);
    CALLGRIND_DUMP_STATS_AT("metadata");
    std::printf("Browse 100 of 600   %8.1f us per request (%d requests)\n", a, n);
    std::printf("BrowseMetadata      %8.1f us per request (%d requests)\n", b, n);
    return 0;
}

int run_scale(int n) {
    mp3_library library(n, true);
    if (!library.ok()) return 1;
    std::printf("%d tagged MP3 files, %d per folder\n", n, mp3_library::PER_FOLDER);
    auto owner = std::make_unique<server_side>(library.config());
    server_side& s = *owner;
    s.interface_add();
    s.connect_pair();
    // While the host thread publishes (and so scans), Browse the root.
    std::string root = browse("0", "BrowseDirectChildren", 0, 0);
    int root_children = number_returned(s.call(root));
    std::atomic<bool> scanning{true};
    auto t0 = clk::now();
    std::thread host([&] {
        if (dms_publishFolder(&s.server, library.lib().c_str()) != 0) std::exit(1);
        scanning = false;
    });
    std::vector<double> waits;
    while (scanning.load() && waits.size() < 1000000) {
        auto a = clk::now();
        if (number_returned(s.call(root)) != root_children) std::exit(1);
        waits.push_back(ms_since(a));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    host.join();
    double scan = ms_since(t0);
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) {
        return waits.empty() ? 0.0 : waits[static_cast<size_t>(q * (waits.size() - 1))];
    };
    std::printf("first scan          %8.0f ms\n", scan);
    std::printf("Browse of the root during it: %zu requests, median %.2f ms, p99 %.2f ms, longest %.1f ms\n",
                waits.size(), at(0.5), at(0.99), waits.empty() ? 0.0 : waits.back());
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("peak resident       %8ld MiB\n", u.ru_maxrss / 1024);
    std::printf("resident after it   %8.1f MiB\n", rss_kib("VmRSS:") / 1024.0);
    t0 = clk::now();
    if (dms_contentUpdate(&s.server) != 0) return 1;
    std::printf("rescan, no change   %8.0f ms (SystemUpdateID %u)\n", ms_since(t0), s.cds->system_update_id);

    const std::string all = CONTENTS_ID_ALL_MUSIC;
    uint32_t last = static_cast<uint32_t>(n) - 100;
    for (const char* sort : {"", "+dc:title", "-upnp:artist,+dc:title"}) {
        std::string p0 = browse(all, "BrowseDirectChildren", 0, 100, sort);
        std::string p1 = browse(all, "BrowseDirectChildren", last, 100, sort);
        double cold = us_per_call(s, p0, 100, 1);
        double cpu0 = 0, cpu1 = 0;
        double first = us_per_call(s, p0, 100, 200, &cpu0);
        double end = us_per_call(s, p1, 100, 200, &cpu1);
        std::printf(
            "All Music, 100 at 0 / at %u, SortCriteria \"%s\": %.0f / %.0f us, loop CPU %.0f / %.0f us "
            "(first call %.0f us)\n",
            last, sort, first, end, cpu0, cpu1, cold);
    }
    {
        // Each page once: no answer finds its objects' fragments kept.
        double c0 = loop_cpu_us(s.loop);
        auto t0 = clk::now();
        int pages = std::min(200, n / 100);
        for (int i = 0; i < pages; ++i) {
            std::string page = browse(all, "BrowseDirectChildren", static_cast<uint32_t>(i) * 100, 100);
            if (number_returned(s.call(page)) != 100) std::exit(1);
        }
        std::printf("All Music, %d pages of 100 each once: %.0f us, loop CPU %.0f us\n", pages,
                    ms_since(t0) * 1000.0 / pages, (loop_cpu_us(s.loop) - c0) / pages);
    }
    std::string title = "Track " + std::to_string(n / 2);
    t0 = clk::now();
    std::string found = s.call(search("0", "dc:title = \"" + title + "\""));
    std::printf("Search dc:title = \"%s\" from the root: %.1f ms, %d returned\n", title.c_str(), ms_since(t0),
                number_returned(found));
    t0 = clk::now();
    found = s.call(search("0", "dc:title contains \"Track 99\""));
    std::printf("Search dc:title contains \"Track 99\" from the root: %.1f ms, %d returned\n", ms_since(t0),
                number_returned(found));
    t0 = clk::now();
    owner.reset();
    std::printf("freeing the tree    %8.0f ms\n", ms_since(t0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "browse";
    int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "browse") return run_browse(n > 0 ? n : 2000);
    if (mode == "scale") return run_scale(n > 0 ? n : 100000);
    std::fprintf(stderr, "usage: %s browse|scale [N]\n", argv[0]);
    return 2;
}
