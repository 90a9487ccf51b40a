// The server object and the host entry points on the process's real loop.
// Starting a server starts the interface scan, so everything that may start
// one runs on a thread inside a network namespace of the test's own; the
// worker thread, made from there, stays inside it too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlna/base/dlna_result.h"
#include "dlna/contents/contents.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_auth.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/dms/dms_entry.h"
#include "dlna/live/cvt_pb_ctrl.h"
#include "dlna/media/info_media.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/progress_peer.h"
#include "tests/peer/netns_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::temp_dir;

namespace {

// Every message of the log, each followed by "|".
struct log_capture {
    // The sink is a lambda without captures, so the object reaches it through the last argument.
    // The object must therefore keep its address for as long as it is installed, which is why the
    // tests hold it as a plain local.
    log_capture() {
        dlna_log_set_sink(
            [](int, const char*, const char* text, void* arg) {
                auto* self = static_cast<log_capture*>(arg);
                // Messages may be logged on one thread while another calls take(), so appending
                // and taking share this mutex. The parameter named text hides the member here,
                // hence self->text.
                std::lock_guard<std::mutex> lock(self->mutex);
                self->text += std::string(text) + "|";
            },
            this);
    }
    // Taking the sink out again keeps a later message from being written into an object that is
    // gone.
    ~log_capture() { dlna_log_set_sink(nullptr, nullptr); }
    // Hands over what was logged since the last call and empties the store. An exact comparison
    // after one step therefore sees that step's messages alone, for example "[DMS]DMS has been
    // started.|" after the second start.
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(text, "");
    }
    std::mutex mutex;
    std::string text;
};

// A state directory with the shipped descriptions, as a host prepares it.
struct server_dirs {
    server_dirs() {
        // Both directories have to exist before the copies, because copy_file does not create the
        // parents of its target.
        fs::create_directories(desc());
        fs::create_directories(config());
        // The server works on copies because it rewrites them: changing the friendly name later
        // changes dms.xml in desc(), not the one in the source tree.
        for (const char* name : {"dms.xml", "ContentDirectory.xml", "ConnectionManager.xml"})
            fs::copy_file(fs::path(DLNA_SOURCE_DIR) / "data" / name, fs::path(desc()) / name);
    }
    std::string desc() const { return (dir / "xml").string(); }
    std::string config() const { return (dir / "config").string(); }
    temp_dir dir{"dms-lifecycle"};
};

// Gives each test its own namespace. A fatal assertion inside the body returns from the body's
// lambda alone, so whatever a test does after inside() still runs.
class DmsNetns : public ::testing::Test {
protected:
    void SetUp() override { NETNS_SERVER_CREATE_OR_SKIP(ns_); }
    // Runs the body inside the namespace; gtest assertions work there.
    void inside(const std::function<void()>& body) { ASSERT_TRUE(ns_.run_inside(body)); }

    test_netns ns_;
};

// The worker thread's kernel id, which the thread sets as it starts.
pid_t worker_id() {
    // Starting a worker does not wait for the thread to publish its id, so this polls for up to
    // 500 times 10 ms, about five seconds. The result is 0 when there is still no thread or no id,
    // which callers treat as a failure.
    event_manager* loop = _net_get_access_progress();
    for (int i = 0; i < 500 && !(loop->thread && loop->thread->id.load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return loop->thread ? loop->thread->id.load() : 0;
}

// Walks the process-wide server through stop, failed start, start, second start, stop, second stop
// and start. The x_ and c_ entry points are mixed on purpose of the checks: a server started
// through one set is found and stopped through the other.
TEST_F(DmsNetns, entry_points_start_once_stop_once_and_start_again_on_the_same_worker) {
    server_dirs dirs;
    inside([&] {
        log_capture log;
        // Stopping with nothing running counts as success and is reported in the log only.
        EXPECT_EQ(x_dlna_dms_stop(), 0);
        EXPECT_EQ(log.take(), "[DMS]DMS has not been started.|");

        // The television's fixed directories do not exist here.
        EXPECT_EQ(x_dlna_dms_start(), DMS_ENTRY_START_FAILED);
        // Only the beginning of the message is compared, up to the result code, since more text
        // follows it.
        EXPECT_NE(log.take().find("[DMS]dms_start failed(-655"), std::string::npos);
        EXPECT_EQ(x_dlna_dms_get(), nullptr);

        // The paths outlive a stop: the last start of this test succeeds without setting them
        // again. A null third argument is accepted here, while a bad name in that place is refused
        // in the next test.
        ASSERT_EQ(x_dlna_dms_set_paths(dirs.config().c_str(), dirs.desc().c_str(), nullptr, 0), 0);
        ASSERT_EQ(c_dlna_dms_start(), 0);
        dms* first = x_dlna_dms_get();
        ASSERT_NE(first, nullptr);
        // Remembered so that the restart below can be compared with it. The kernel id tells one
        // thread from another even if the loop object is the same.
        pid_t worker = worker_id();
        EXPECT_NE(worker, 0);
        EXPECT_NE(log.take().find("[DMS]DMS start!|"), std::string::npos);

        // A second start is no error. It returns 0, logs a different message and leaves the
        // running server object in place, so pointers the host already holds stay good.
        EXPECT_EQ(x_dlna_dms_start(), 0);
        EXPECT_EQ(log.take(), "[DMS]DMS has been started.|");
        EXPECT_EQ(x_dlna_dms_get(), first);

        EXPECT_EQ(c_dlna_dms_stop(), 0);
        EXPECT_NE(log.take().find("[DMS]DMS stop!|"), std::string::npos);
        EXPECT_EQ(x_dlna_dms_get(), nullptr);
        EXPECT_EQ(x_dlna_dms_stop(), 0);
        EXPECT_EQ(log.take(), "[DMS]DMS has not been started.|");

        ASSERT_EQ(x_dlna_dms_start(), 0);
        EXPECT_NE(x_dlna_dms_get(), nullptr);
        EXPECT_EQ(worker_id(), worker) << "a second worker thread was started";
        EXPECT_EQ(x_dlna_dms_stop(), 0);
        // The worker survives the stop as well; stopping the server ends the server's work on the
        // loop, not the loop's thread.
        EXPECT_EQ(worker_id(), worker);
    });
}

// The refused paths are an empty one, one of 5000 characters, and a description file name that has
// a directory part. No server is started, so this test needs no namespace.
TEST(DmsEntry, paths_that_cannot_be_used_change_nothing) {
    std::string longer(5000, 'a');
    EXPECT_EQ(x_dlna_dms_set_paths("", nullptr, nullptr, 0), DMS_ENTRY_BAD_PATHS);
    EXPECT_EQ(x_dlna_dms_set_paths(longer.c_str(), nullptr, nullptr, 0), DMS_ENTRY_BAD_PATHS);
    EXPECT_EQ(x_dlna_dms_set_paths(nullptr, nullptr, "sub/dms.xml", 0), DMS_ENTRY_BAD_PATHS);
}

// What the routing hands to a service: the operation and the record.
struct routed {
    // The handlers are plain function pointers with nowhere to keep state, so the calls go into a
    // static list, which each case must clear first.
    static std::vector<std::string> calls;
    // The comma expression records the name and then yields the result. Each handler has its own
    // number, 11, 13 or 17, so the result seen by the caller also shows that dispatch passes the
    // handler's value through unchanged.
    static int32_t action(dms_service*, void*) { return calls.emplace_back("action"), 11; }
    static int32_t get_var(dms_service*, void*) { return calls.emplace_back("get_var"), 13; }
    static int32_t subscribe(dms_service*, void*) { return calls.emplace_back("subscribe"), 17; }
};
std::vector<std::string> routed::calls;

TEST_F(DmsNetns, requests_reach_the_service_their_identifier_names) {
    server_dirs dirs;
    inside([&] {
        event_manager* loop = _net_get_access_progress();
        // Held to the end of the body, so the loop's worker cannot work on the server while the
        // test looks into its members.
        progress_lock lock(loop);
        dms* server =
            dms_alloc(loop, nullptr, 2869, dirs.config().c_str(), dirs.desc().c_str(), "dms.xml", 0);
        ASSERT_NE(server, nullptr);
        // The position in the services array is the lookup number: 0 is the content directory and
        // 1 the connection manager. The first number past the end gives null instead of reading
        // beyond the array.
        EXPECT_EQ(dms_service_lookup(server, 0), server->services[DMS_SERVICE_CDS]);
        EXPECT_EQ(dms_service_lookup(server, 1), server->services[DMS_SERVICE_CMS]);
        EXPECT_EQ(dms_service_lookup(server, 2), nullptr);
        EXPECT_EQ(server->service_lookup, dms_service_lookup);
        EXPECT_EQ(dms_service_lookup_by_name(server, "ConnectionManager"), server->services[DMS_SERVICE_CMS]);
        // Names are compared with their case, so the lower-case spelling finds nothing.
        EXPECT_EQ(dms_service_lookup_by_name(server, "connectionmanager"), nullptr);
        EXPECT_NE(server->server->ssdp_server, nullptr);
        EXPECT_NE(server->server->gena_server, nullptr);
        EXPECT_EQ(server->server->client_check, dms_client_authentication);
        // The real handlers are replaced so that routing can be watched by itself, without
        // building valid requests for them.
        for (dms_service* service : server->services) {
            service->action = routed::action;
            service->get_var = routed::get_var;
            service->subscribe = routed::subscribe;
        }
        // The first three rows reach a handler. The others return 0 without a call: an event that
        // is none of the three kinds, a prefix that differs in case, and a service the server does
        // not have. Of these, only the last one leaves a message, which names the part after the
        // prefix.
        struct {
            const char* id;
            int32_t event;
            int32_t result;
            const char* call;
            const char* log;
        } cases[] = {
            {"urn:upnp-org:serviceId:ContentDirectory", UPNP_CONTROL_ACTION_REQUEST, 11, "action", ""},
            {"urn:upnp-org:serviceId:ContentDirectory", UPNP_CONTROL_GET_VAR_REQUEST, 13, "get_var", ""},
            {"urn:upnp-org:serviceId:ConnectionManager", UPNP_EVENT_SUBSCRIPTION_REQUEST, 17, "subscribe",
             ""},
            {"urn:upnp-org:serviceId:ContentDirectory", 1, 0, nullptr, ""},
            {"urn:UPnP-org:serviceId:ContentDirectory", UPNP_CONTROL_ACTION_REQUEST, 0, nullptr, ""},
            {"urn:upnp-org:serviceId:RenderingControl", UPNP_CONTROL_ACTION_REQUEST, 0, nullptr,
             "Unsupported service: RenderingControl|"},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.id);
            // A new capture for each row, so a message from one case cannot be counted for the
            // next.
            log_capture log;
            routed::calls.clear();
            // The identifier is all the record needs here, since the replaced handlers do not look
            // at theirs.
            struct {
                const char* service_id;
            } request{c.id};
            EXPECT_EQ(dms_service_dispatch(c.event, &request, server), c.result);
            // Comparing the whole list catches a wrong handler as well as a handler called twice.
            EXPECT_EQ(routed::calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
            EXPECT_EQ(log.take(), c.log);
        }
        dms_free(server);

        // With this option the server is still made, but without its SSDP and GENA parts, so code
        // that reads those two pointers must expect null.
        dms* bare = dms_alloc(loop, nullptr, 2869, dirs.config().c_str(), dirs.desc().c_str(), "dms.xml",
                              DMS_OPTION_NO_PROTOCOLS);
        ASSERT_NE(bare, nullptr);
        EXPECT_EQ(bare->server->ssdp_server, nullptr);
        EXPECT_EQ(bare->server->gena_server, nullptr);
        dms_free(bare);
        // The option word is tested bit by bit: a value of 1 is not zero, yet the SSDP server is
        // made as usual.
        dms* one_bit =
            dms_alloc(loop, nullptr, 2869, dirs.config().c_str(), dirs.desc().c_str(), "dms.xml", 0x1);
        ASSERT_NE(one_bit, nullptr);
        EXPECT_NE(one_bit->server->ssdp_server, nullptr);
        dms_free(one_bit);
    });
}

// Memory running out at each allocation in turn: the server is either made
// whole or not at all, and the entry point says -1 (a leak shows in the
// sanitizer build).
TEST_F(DmsNetns, a_server_that_cannot_be_made_leaves_nothing_behind) {
    server_dirs dirs;
    inside([&] {
        event_manager* loop = _net_get_access_progress();
        // The paths are set while memory is still available, so the failing start further down can
        // be blamed on the allocation alone.
        ASSERT_EQ(x_dlna_dms_set_paths(dirs.config().c_str(), dirs.desc().c_str(), nullptr, 0), 0);
        int failures = 0;
        // n is the number of allocations that still succeed. If making a server took 40, the
        // rounds 0 to 39 would fail, round 40 would succeed and end the loop, and failures would
        // be 40. The bound of 5000 ends the loop should no round ever succeed.
        for (int32_t n = 0; n < 5000; ++n) {
            progress_lock lock(loop);
            dlna_memory_fail_after(n);
            dms* server =
                dms_alloc(loop, nullptr, 2869, dirs.config().c_str(), dirs.desc().c_str(), "dms.xml", 0);
            // Turned off before anything else runs, so that dms_free and the test itself are not
            // hit by the failure meant for dms_alloc.
            dlna_memory_fail_after(-1);
            if (server) {
                dms_free(server);
                break;
            }
            ++failures;
        }
        // A handful of failures would mean that the failure setting did not reach the steps inside
        // dms_alloc.
        EXPECT_GT(failures, 10) << "every allocation step was tried";
        log_capture log;
        // Zero makes the very next allocation fail. The loop's lock was released at the end of the
        // last round, so the entry point is called without it, as a host would.
        dlna_memory_fail_after(0);
        EXPECT_EQ(x_dlna_dms_start(), DMS_ENTRY_ALLOC_FAILED);
        dlna_memory_fail_after(-1);
        EXPECT_EQ(log.take(), "[DMS]dms_alloc failed.|");
        EXPECT_EQ(x_dlna_dms_get(), nullptr);
    });
}

TEST_F(DmsNetns, a_server_starts_and_stops_again_and_an_update_keeps_the_core) {
    server_dirs dirs;
    inside([&] {
        event_manager* loop = _net_get_access_progress();
        progress_lock lock(loop);
        dms* server =
            dms_alloc(loop, nullptr, 2869, dirs.config().c_str(), dirs.desc().c_str(), "dms.xml", 0);
        ASSERT_NE(server, nullptr);
        // Two rounds show that a stop leaves the server fit for another start. The description
        // exists from start to stop, and an update in between leaves one in place.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(dms_start(server), 0);
            EXPECT_NE(server->server->description, nullptr);
            EXPECT_EQ(dms_update(server), 0);
            EXPECT_NE(server->server->description, nullptr);
            EXPECT_EQ(dms_stop(server), 0);
            EXPECT_EQ(server->server->description, nullptr);
        }
        EXPECT_EQ(dms_get_progress(server), loop);
        ASSERT_EQ(dms_start(server), 0);
        dms_free(server);  // stops first
    });
}

// JPEG, MP3 and the three 3GP codes have a type of their own. PNG, MP4, WMV and containers fall to
// the common type, so a picture or a video is not always recognisable by its type.
TEST(DmsContentType, codes_map_to_the_four_property_types) {
    struct {
        uint32_t ctype;
        uint32_t type;
    } cases[] = {
        {CTYPE_JPEG, DMS_CONTENT_JPEG},       {CTYPE_MP3, DMS_CONTENT_MP3},
        {CTYPE_3GP, DMS_CONTENT_3GP},         {CTYPE_3GP_VIDEO, DMS_CONTENT_3GP},
        {CTYPE_3GP_AUDIO, DMS_CONTENT_3GP},   {CTYPE_PNG, DMS_CONTENT_OTHER},
        {CTYPE_MP4, DMS_CONTENT_OTHER},       {CTYPE_WMV, DMS_CONTENT_OTHER},
        {CTYPE_CONTAINER, DMS_CONTENT_OTHER},
    };
    for (auto& c : cases) EXPECT_EQ(dms_content_type(c.ctype), c.type) << c.ctype;
}

// Makes a small real media file; false when ffmpeg cannot.
bool make_media(const std::string& args, const fs::path& out) {
    // -nostdin keeps ffmpeg from reading the test's own input, -y lets it overwrite, and the
    // single quotes keep a path with spaces in one piece.
    std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + out.string() + "'";
    // A zero exit status alone is not enough; the file has to be there too.
    return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

// The content code the media registry gives a file, 0 when it is no item.
uint32_t recognised_ctype(const fs::path& path) {
    // Uses a registry of its own, apart from the server's, so the expectations are known before a
    // server exists.
    media_manager* registry = media_manager_alloc();
    EXPECT_TRUE(registry && media_manager_register_all(registry));
    media_info info{};
    // A heap copy, because the record is released as a whole below while the caller keeps its own
    // path.
    info.path = xstrdup(MEM_MEDIA_INFO, path.c_str(), __LINE__, __FILE__);
    // The order matters: ctype is read after both calls have succeeded, and the && skips the
    // second when the first fails.
    uint32_t ctype =
        media_info_get(registry, &info) == MEDIA_OK && media_get_upup_class(&info) ? info.ctype : 0;
    media_info_free(&info);
    media_manager_free(registry);
    return ctype;
}

// Follows one server from an empty content tree through publishing, rescans in the foreground and
// background, and a name change. The steps build on each other: later counts are taken relative to
// the files that earlier steps left in the folders.
TEST_F(DmsNetns, published_folders_list_their_items_with_properties) {
    server_dirs dirs;
    temp_dir media{"dms-content"};
    fs::create_directories(media / "Movies");
    fs::create_directories(media / "Music");
    struct {
        const char* args;
        fs::path path;
    } files[] = {
        {"-f lavfi -i color=c=red:s=64x48 -frames:v 1", media / "Movies" / "red.jpg"},
        {"-f lavfi -i color=c=blue:s=64x48 -frames:v 1", media / "Movies" / "blue.png"},
        {"-f lavfi -i testsrc=s=64x48:d=1 -pix_fmt yuv420p", media / "Movies" / "clip.mp4"},
        {"-f lavfi -i testsrc=s=176x144:d=1 -pix_fmt yuv420p", media / "Movies" / "phone.3gp"},
        {"-f lavfi -i sine=d=1 -c:a libmp3lame", media / "Music" / "tone.mp3"},
        {"-f lavfi -i sine=d=1", media / "Music" / "tone.wav"},
    };
    for (auto& f : files) {
        if (!make_media(f.args, f.path)) {
            // Without ffmpeg a developer's run is skipped, but a run with CI set fails, so that
            // the test cannot drop out there unnoticed.
            if (std::getenv("CI")) FAIL() << "ffmpeg cannot make " << f.path;
            GTEST_SKIP() << "ffmpeg cannot make " << f.path;
        }
    }
    // What the registry can read becomes an item; formats whose reader is
    // not built are left out of the expectations, never of the folder.
    std::map<std::string, uint32_t> expected;
    // A code of 0 ends the condition, so an unreadable file gets no entry in the map.
    for (auto& f : files)
        if (uint32_t ctype = recognised_ctype(f.path)) expected[f.path.filename().string()] = ctype;
    // These three must be readable whatever else is built. Without this, an almost empty map would
    // let the comparisons below pass with little checked.
    ASSERT_TRUE(expected.count("tone.mp3") && expected.count("blue.png") && expected.count("tone.wav"));

    inside([&] {
        event_manager* loop = _net_get_access_progress();
        progress_lock lock(loop);
        dms* server =
            dms_alloc(loop, nullptr, 2869, dirs.config().c_str(), dirs.desc().c_str(), "dms.xml", 0);
        ASSERT_NE(server, nullptr);
        // A live source makes the live item (nothing is played here).
        ASSERT_EQ(cvt_pb_ctrl_source_file((media / "live.ts").c_str()), 0);
        ASSERT_EQ(dms_start(server), 0);
        // The source has to be set when the server starts; clearing it afterwards does not take
        // the live item away, as the next query shows.
        cvt_pb_ctrl_source_file(nullptr);
        // The cast works because the general service record lies at the start of dms_cds. It gives
        // the test the update counter and the list of published folders.
        auto* cds = reinterpret_cast<dms_cds*>(server->services[DMS_SERVICE_CDS]);

        // Only the live item is there before anything is published.
        uint32_t* ids = nullptr;
        // Starts at a value the call should not produce, so the 1 below must have been written by
        // it.
        uint32_t count = 99;
        ASSERT_EQ(dms_getContentIds(server, &ids, &count), 0);
        ASSERT_EQ(count, 1u);
        dms_content_property live{};
        ASSERT_EQ(dms_getContentPropertyById(server, ids[0], &live), 0);
        EXPECT_EQ(live.type, DMS_CONTENT_OTHER);
        // The array of identifiers belongs to the caller, who releases it with free() after each
        // query.
        free(ids);

        // An empty list is refused with an error and leaves the published folders as they were.
        EXPECT_EQ(dms_publishFolder(server, ""), DLNA_ERR_NOT_FOUND);
        EXPECT_EQ(cds->manager->published.count, 0);
        uint32_t updates = cds->system_update_id;
        // The trailing comma is deliberate: the empty piece after it must not count as a third
        // folder. Order is kept, so Movies is the head and Music the tail.
        std::string list = (media / "Movies").string() + "," + (media / "Music").string() + ",";
        ASSERT_EQ(dms_publishFolder(server, list.c_str()), 0);
        ASSERT_EQ(cds->manager->published.count, 2);
        EXPECT_EQ(std::string(cds->manager->published.head->path), (media / "Movies").string());
        EXPECT_EQ(std::string(cds->manager->published.tail->path), (media / "Music").string());
        EXPECT_EQ(cds->system_update_id, updates + 1) << "one rescan";

        ASSERT_EQ(dms_getContentIds(server, &ids, &count), 0);
        std::map<std::string, dms_content_property> by_name;
        for (uint32_t i = 0; i < count; ++i) {
            if (i) {
                // Strictly rising identifiers also rule out duplicates.
                EXPECT_LT(ids[i - 1], ids[i]);
            }
            dms_content_property p{};
            ASSERT_EQ(dms_getContentPropertyById(server, ids[i], &p), 0);
            EXPECT_EQ(p.id, ids[i]);
            ASSERT_NE(p.path, nullptr);
            if (p.id != live.id) by_name[fs::path(p.path).filename().string()] = p;
        }
        free(ids);
        // Equal sizes together with the lookups below mean that nothing extra is listed, the
        // folders themselves included.
        ASSERT_EQ(by_name.size(), expected.size());
        for (auto& [name, ctype] : expected) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(by_name.count(name));
            EXPECT_EQ(by_name[name].type, dms_content_type(ctype));
            EXPECT_STREQ(by_name[name].title, name.c_str());
        }
        EXPECT_EQ(by_name["tone.mp3"].type, DMS_CONTENT_MP3);
        EXPECT_STREQ(by_name["tone.mp3"].path, (media / "Music" / "tone.mp3").c_str());
        EXPECT_GT(by_name["blue.png"].date, 1000000000u);

        // A removed file's identifier is gone after the rescan.
        uint32_t gone = by_name["tone.wav"].id;
        fs::remove(media / "Music" / "tone.wav");
        ASSERT_EQ(dms_contentUpdate(server), 0);
        dms_content_property p{};
        EXPECT_EQ(dms_getContentPropertyById(server, gone, &p), DLNA_ERR_NOT_FOUND);
        EXPECT_EQ(dms_getContentPropertyById(server, 100000, &p), DLNA_ERR_NOT_FOUND);

        // In the background the host's lock stays free while the folders
        // are read; the new file appears and counts once.
        auto item_count = [&] {
            uint32_t* list = nullptr;
            uint32_t n = 0;
            EXPECT_EQ(dms_getContentIds(server, &list, &n), 0);
            free(list);
            return n;
        };
        // Takes the lock for the read, since the waiting loops call it after the test has given up
        // its own hold.
        auto updating = [&] {
            progress_lock held(loop);
            return dms_cds_contents_updating(cds);
        };
        uint32_t items = item_count();
        updates = cds->system_update_id;
        fs::copy_file(media / "Music" / "tone.mp3", media / "Music" / "tone2.mp3");
        ASSERT_EQ(dms_contentUpdateStart(server), 0);
        // The test must let go of the loop here, or the background rescan could not finish its
        // work on the tree. The lock is taken again afterwards, so that the scoped lock at the top
        // still has something to release.
        dlnaProgressUnlockPeer(loop);
        // Waits for both signs, the new count and the end of the scan, because the item may show
        // up before the scan is over. The limit is 3000 times 10 ms, and the checks after the loop
        // fail if it ran out.
        for (int i = 0; i < 3000 && (item_count() != items + 1 || updating()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dlnaProgressLockPeer(loop);
        EXPECT_EQ(item_count(), items + 1);
        EXPECT_FALSE(dms_cds_contents_updating(cds));
        EXPECT_EQ(cds->system_update_id, updates + 1);

        // A rescan of the folder that holds a path covers that folder only;
        // a path the tree has no folder for rescans every folder.
        fs::copy_file(media / "Music" / "tone.mp3", media / "Music" / "tone3.mp3");
        fs::copy_file(media / "Music" / "tone.mp3", media / "Movies" / "elsewhere.mp3");
        items = item_count();
        updates = cds->system_update_id;
        // Must be entered with the lock held and returns with it held again; in between the
        // background scan can proceed.
        auto settle = [&](uint32_t want) {
            dlnaProgressUnlockPeer(loop);
            for (int i = 0; i < 3000 && (item_count() != want || updating()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            dlnaProgressLockPeer(loop);
        };
        // The path names a file, and its folder is what gets scanned. With N items before, the
        // result is N + 1: tone3.mp3 is found while elsewhere.mp3 in Movies is not. The full
        // rescan below then brings N + 2.
        ASSERT_EQ(dms_contentUpdatePathStart(server, (media / "Music" / "tone3.mp3").c_str()), 0);
        settle(items + 1);
        EXPECT_FALSE(dms_cds_contents_updating(cds));
        EXPECT_EQ(item_count(), items + 1) << "the other folder's new file waits";
        EXPECT_EQ(cds->system_update_id, updates + 1);
        ASSERT_EQ(dms_contentUpdatePathStart(server, "/nowhere/near"), 0);
        settle(items + 2);
        EXPECT_EQ(item_count(), items + 2);
        EXPECT_EQ(cds->system_update_id, updates + 2);

        // Folders given one by one are taken whole, commas and all.
        fs::create_directories(media / "Live, 1999");
        fs::copy_file(media / "Music" / "tone.mp3", media / "Live, 1999" / "encore.mp3");
        // Null with a count of 0 gives the same error as an empty list given to dms_publishFolder.
        EXPECT_EQ(dms_publishFolders(server, nullptr, 0), DLNA_ERR_NOT_FOUND);
        std::string comma = (media / "Live, 1999").string();
        // Given to dms_publishFolder, this path would be cut at its comma into two pieces, neither
        // of them the folder meant.
        const char* one[] = {comma.c_str()};
        ASSERT_EQ(dms_publishFolders(server, one, 1), 0);
        EXPECT_EQ(std::string(cds->manager->published.tail->path), comma);
        ASSERT_EQ(dms_getContentIds(server, &ids, &count), 0);
        bool found = false;
        for (uint32_t i = 0; i < count; ++i) {
            dms_content_property p{};
            ASSERT_EQ(dms_getContentPropertyById(server, ids[i], &p), 0);
            // The path is tested first, because building a string from null is undefined.
            found = found || (p.path && std::string(p.path) == comma + "/encore.mp3");
        }
        free(ids);
        EXPECT_TRUE(found) << "the item of the folder with a comma";

        // Published with the rescan in the background: the call returns at
        // once, and the folder's items come as the scan reads them.
        fs::create_directories(media / "Later");
        fs::copy_file(media / "Music" / "tone.mp3", media / "Later" / "late.mp3");
        std::string later = (media / "Later").string();
        const char* start_one[] = {later.c_str()};
        items = item_count();
        updates = cds->system_update_id;
        ASSERT_EQ(dms_publishFoldersStart(server, start_one, 1), 0);
        // Checked before settle lets go of the lock, while the scan has still to finish.
        EXPECT_TRUE(dms_cds_contents_updating(cds));
        settle(items + 1);
        EXPECT_FALSE(dms_cds_contents_updating(cds));
        EXPECT_EQ(item_count(), items + 1);
        EXPECT_EQ(cds->system_update_id, updates + 1);

        // The new name is stored and written with its markup escaped.
        ASSERT_EQ(dms_changeFriendlyName(server, "Tom & Jerry <TV>"), 0);
        std::ifstream in(fs::path(dirs.desc()) / "dms.xml");
        std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(written.find("<friendlyName>Tom &amp; Jerry &lt;TV&gt;</friendlyName>"), std::string::npos)
            << written;
        // A rescan still running when the server is freed ends with it.
        ASSERT_EQ(dms_contentUpdateStart(server), 0);
        EXPECT_TRUE(dms_cds_contents_updating(cds));
        dms_free(server);
    });
}

}  // namespace
