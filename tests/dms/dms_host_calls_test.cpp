// The host's calls from its own thread while the worker thread serves
// clients: every call takes the loop's lock, so a ThreadSanitizer build of
// this test shows any state the two threads share without it. The server
// runs in a namespace of the test's own, on a veth pair inside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "dlna/dms/dms.h"
#include "dlna/dms/dms_auth.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/dms/dms_entry.h"
#include "peer/progress_peer.h"
#include "peer/unique_fd.h"
#include "tests/peer/netns_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::temp_dir;

namespace {

// Both HOST headers below spell the port out as 2869, so a change to PORT has to be made in those
// strings too.
constexpr const char* SERVER_ADDR = "10.90.251.1";
constexpr uint16_t PORT = 2869;

// One request on its own connection; the whole answer, or "" when the
// connection was refused or closed unanswered.
std::string exchange(const std::string& request) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    inet_pton(AF_INET, SERVER_ADDR, &to.sin_addr);
    // A failed socket() also ends here, since connect() on an invalid descriptor fails, so callers
    // see one result, "", for every way of not getting through.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
    test_support::send_all(fd.get(), request);
    return test_support::recv_until(fd.get());
}

// CONNECTION: close asks the server to end the connection after its reply, which fits exchange()
// opening a new one for each request.
std::string description_request() {
    return std::string("GET /dms.xml HTTP/1.1\r\nHOST: ") + SERVER_ADDR +
           ":2869\r\nCONNECTION: close\r\n\r\n";
}

// Asks for the direct children of object 0, the root container; in ContentDirectory a
// RequestedCount of 0 means no limit on the number returned.
std::string browse_request() {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
        "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
        "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    return std::string("POST /upnp/control/ContentDirectory HTTP/1.1\r\nHOST: ") + SERVER_ADDR +
           ":2869\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONNECTION: close\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nCONTENT-LENGTH: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// At namespace scope because the notify callback captures nothing, and atomic because the callback
// may run on a different thread from the one that reads the total.
std::atomic<int> g_new_clients{0};

TEST(DmsHostCalls, calls_from_the_host_thread_while_the_worker_serves) {
    test_netns ns;
    NETNS_SERVER_CREATE_OR_SKIP(ns);
    // Both ends of the pair stay inside the namespace.
    ASSERT_TRUE(ns.ip("link add hc0 type veth peer name hc1"));
    ASSERT_TRUE(ns.ip(std::string("addr add ") + SERVER_ADDR + "/24 dev hc0"));
    ASSERT_TRUE(ns.ip("link set hc0 up"));
    // A veth end has carrier only while its peer is up as well, so hc0 needs hc1 raised even
    // though hc1 gets no address.
    ASSERT_TRUE(ns.ip("link set hc1 up"));

    temp_dir state{"dms-host-calls"};
    fs::create_directories(state / "xml");
    fs::create_directories(state / "config");
    for (const char* name : {"dms.xml", "ContentDirectory.xml", "ConnectionManager.xml"})
        fs::copy_file(fs::path(DLNA_SOURCE_DIR) / "data" / name, state / "xml" / name);
    temp_dir media{"dms-host-media"};
    // Two small WAVE files, written by hand so that no tool is needed.
    for (const char* name : {"a.wav", "b.wav"}) {
        std::string pcm(800, '\0');
        // The pieces with zero bytes carry explicit lengths, as a std::string built from a bare
        // literal would stop at the first zero. Sizes are little-endian: 0x0320 is the 800 bytes
        // of samples, and 0x0344 is 836, those 800 plus the 36 header bytes that follow the RIFF
        // size field. The format is PCM, mono, 8000 Hz, 16 bits, hence 16000 bytes per second and
        // 50 ms of silence.
        std::string wav = "RIFF" + std::string("\x44\x03\0\0", 4) + "WAVEfmt " +
                          std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                          std::string("\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 12) + "data" +
                          std::string("\x20\x03\0\0", 4) + pcm;
        media.write(name, wav);
    }

    // A failed ASSERT inside the lambda returns from the lambda only. The client thread started in
    // it inherits the network namespace, which is how it reaches SERVER_ADDR.
    ASSERT_TRUE(ns.run_inside([&] {
        ASSERT_EQ(x_dlna_dms_set_paths((state / "config").c_str(), (state / "xml").c_str(), nullptr, PORT),
                  0);
        ASSERT_EQ(x_dlna_dms_start(), 0);
        dms* server = x_dlna_dms_get();
        ASSERT_NE(server, nullptr);
        dms_auth_entry nobody{"02:00:00:00:00:01", 0};
        static dms_auth_profile profile{1, &nobody, 1};
        {
            // The test itself holds the lock across both setters; the inner scope releases it
            // before dms_publishFolder, which is called without it, like the calls in the loop
            // further down.
            progress_lock lock(dms_get_progress(server));
            dms_setAuthProfile(server, &profile);
            dms_setNewClientNotifyCallback(server, [](dms*, const char*) { ++g_new_clients; });
        }
        ASSERT_EQ(dms_publishFolder(server, media.str().c_str()), 0);

        // The device opens its socket when the worker has seen the interface.
        bool up = false;
        // Up to 200 tries with 50 ms between them, so about 10 seconds of waiting at most. rfind
        // with position 0 tests only the start of the reply, and "" from a refused connection
        // counts as not up yet.
        for (int i = 0; i < 200 && !up; ++i) {
            up = exchange(description_request()).rfind("HTTP/1.1 200", 0) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(up) << "the device does not answer on " << SERVER_ADDR;

        std::atomic<int> answered{0};
        // Even passes fetch the description and odd ones browse, 20 of each, while the loop below
        // makes the host's calls.
        std::thread client([&] {
            for (int i = 0; i < 40; ++i) {
                std::string reply = exchange(i % 2 ? browse_request() : description_request());
                if (reply.rfind("HTTP/1.1 200", 0) == 0) ++answered;
            }
        });
        for (int i = 0; i < 40; ++i) {
            uint32_t* ids = nullptr;
            uint32_t count = 0;
            ASSERT_EQ(dms_getContentIds(server, &ids, &count), 0);
            // Each id just listed must still resolve, though the worker may run between the two
            // calls. With a count of 0 the loop is skipped and the pass succeeds.
            for (uint32_t k = 0; k < count; ++k) {
                dms_content_property p{};
                EXPECT_EQ(dms_getContentPropertyById(server, ids[k], &p), 0);
            }
            // The id array belongs to the caller and is released with free(), once per pass.
            free(ids);
            if (i % 10 == 0) {
                EXPECT_EQ(dms_contentUpdate(server), 0);
            }
            if (i % 10 == 5) {
                EXPECT_EQ(dms_changeFriendlyName(server, i % 20 ? "Host calls" : "Host calls 2"), 0);
            }
            dms_setDefaultAuthAction(server, 1);
        }
        // Joined before the stop, so that no request meets a closed server, and before the
        // counters are read, so that they are final.
        client.join();
        EXPECT_EQ(answered.load(), 40);
        // A lower bound, because the requests that polled for startup may have been counted on top
        // of the client's 40.
        EXPECT_GE(g_new_clients.load(), 40);
        EXPECT_EQ(x_dlna_dms_stop(), 0);
    }));
}

}  // namespace
