// Uploads through the ContentDirectory: the Elements that CreateObject
// reads, the faults of both actions over a real SOAP connection, the bound
// on the upload folder's total, the rule that only the uploading client may
// destroy, and what the folder's record keeps across a restart.
#include "dlna/dms/dms_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dlna/contents/contents.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/contents/contents_upload.h"
#include "dlna/dms/dms_auth.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/media/info_media.h"
#include "dlna/soap/soap_server.h"
#include "dlna/upnp/upnp_server.h"
#include "tests/soap/soap_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace soap_test;
namespace fs = std::filesystem;

// Declares the dc and upnp prefixes that item() uses. The inner text goes in as it is, so a row
// can pass broken or empty content.
std::string didl(const std::string& inner) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           inner + "</DIDL-Lite>";
}

// An empty title or class leaves the whole element out, which is how the rows for missing metadata
// are made. The title is not escaped here, so callers write "&amp;" themselves, and attributes
// must begin with a space.
std::string item(const std::string& title, const std::string& upnp_class, const std::string& res = "",
                 const std::string& attributes = " id=\"\" parentID=\"2\" restricted=\"0\"") {
    std::string t = title.empty() ? "" : "<dc:title>" + title + "</dc:title>";
    std::string c = upnp_class.empty() ? "" : "<upnp:class>" + upnp_class + "</upnp:class>";
    return "<item" + attributes + ">" + t + c + res + "</item>";
}

constexpr const char* PHOTO = "object.item.imageItem.photo";

TEST(UploadElements, WhatCreateObjectTakesAndRefuses) {
    constexpr int32_t BAD = SOAP_CDS_BAD_METADATA, CANNOT = SOAP_CDS_CANNOT_PROCESS;
    // A fault of 0 means the elements are accepted. The suffix and class_flags are compared only
    // then, so refused rows leave them null and 0.
    struct row {
        const char* what;
        std::string elements;
        int32_t fault;
        const char* suffix;
        uint32_t class_flags;
    };
    const std::string jpeg_res = "<res protocolInfo=\"http-get:*:image/jpeg:*\" size=\"1700\"></res>";
    // Without a usable MIME type the suffix comes from the class: jpg for the photo, mp3 for the
    // music track. When protocolInfo names a type, that type decides, whatever its case and
    // without its parameters, but it must agree with the class.
    const row rows[] = {
        {"a photo", didl(item("Beach", PHOTO, jpeg_res)), 0, "jpg", MEDIA_CLASS_IMAGE},
        {"a PNG, MIME in capitals", didl(item("P", PHOTO, "<res protocolInfo=\"http-get:*:Image/PNG:*\"/>")),
         0, "png", MEDIA_CLASS_IMAGE},
        {"music without res", didl(item("Song", "object.item.audioItem.musicTrack")), 0, "mp3",
         MEDIA_CLASS_AUDIO},
        {"a video with parameters",
         didl(item("Clip", "object.item.videoItem",
                   "<res protocolInfo=\"http-get:*:video/quicktime;codecs=x:*\"/>")),
         0, "mov", MEDIA_CLASS_VIDEO},
        {"no parentID", didl(item("Beach", PHOTO, "", "")), 0, "jpg", MEDIA_CLASS_IMAGE},
        {"the server's choice as parentID",
         didl(item("Beach", PHOTO, "", " parentID=\"DLNA.ORG_AnyContainer\"")), 0, "jpg", MEDIA_CLASS_IMAGE},
        {"protocolInfo naming no MIME", didl(item("B", PHOTO, "<res protocolInfo=\"http-get:*:*:*\"/>")), 0,
         "jpg", MEDIA_CLASS_IMAGE},
        {"a container",
         didl("<container id=\"\" parentID=\"2\"><dc:title>Album</dc:title>"
              "<upnp:class>object.container</upnp:class></container>"),
         CANNOT, nullptr, 0},
        {"a text item", didl(item("Notes", "object.item.textItem")), CANNOT, nullptr, 0},
        {"a format without suffix", didl(item("H", PHOTO, "<res protocolInfo=\"http-get:*:image/heic:*\"/>")),
         CANNOT, nullptr, 0},
        {"a container class on an item", didl(item("Beach", "object.container")), BAD, nullptr, 0},
        {"no title", didl(item("", PHOTO)), BAD, nullptr, 0},
        {"no class", didl(item("Beach", "")), BAD, nullptr, 0},
        {"a title too long", didl(item(std::string(DMS_UPLOAD_TITLE_MAX + 1, 'x'), PHOTO)), BAD, nullptr, 0},
        {"res pointing elsewhere", didl(item("B", PHOTO, "<res>http://elsewhere/b.jpg</res>")), BAD, nullptr,
         0},
        {"importUri of the client", didl(item("B", PHOTO, "<res importUri=\"http://elsewhere/\"/>")), BAD,
         nullptr, 0},
        {"two res", didl(item("B", PHOTO, "<res/><res/>")), BAD, nullptr, 0},
        {"MIME of another class", didl(item("B", PHOTO, "<res protocolInfo=\"http-get:*:audio/mpeg:*\"/>")),
         BAD, nullptr, 0},
        {"no protocolInfo", didl(item("B", PHOTO, "<res protocolInfo=\"image/jpeg\"/>")), BAD, nullptr, 0},
        {"size not a number", didl(item("B", PHOTO, "<res size=\"12k\"/>")), BAD, nullptr, 0},
        {"another parent", didl(item("B", PHOTO, "", " parentID=\"7\"")), BAD, nullptr, 0},
        {"two items", didl(item("A", PHOTO) + item("B", PHOTO)), BAD, nullptr, 0},
        {"an item and a container", didl(item("A", PHOTO) + "<container/>"), BAD, nullptr, 0},
        {"no object", didl(""), BAD, nullptr, 0},
        {"not DIDL-Lite", "<items>" + item("A", PHOTO) + "</items>", BAD, nullptr, 0},
        {"not XML", "<DIDL-Lite><item>", BAD, nullptr, 0},
    };
    for (const row& r : rows) {
        // A fresh request for each row, so nothing parsed from one row can make the next one pass.
        dms_upload_request request;
        // "2" is the identifier of the container being created in, and item() writes the same
        // parentID by default. A row with parentID 7 therefore contradicts it and is refused.
        EXPECT_EQ(dms_upload_elements_parse(r.elements.c_str(), "2", &request), r.fault) << r.what;
        if (r.fault != 0) continue;
        EXPECT_STREQ(request.suffix, r.suffix) << r.what;
        EXPECT_EQ(request.class_flags, r.class_flags) << r.what;
    }
    dms_upload_request sized;
    // Relies on the photo staying the first row, since that one declares the size of 1700.
    ASSERT_EQ(dms_upload_elements_parse(rows[0].elements.c_str(), "2", &sized), 0);
    EXPECT_EQ(sized.title, "Beach");
    EXPECT_TRUE(sized.size_known);
    EXPECT_EQ(sized.size, 1700u);
}

// Serves both as the library's file and as an upload body. It has to stay well below the 10000
// bytes that SetUp allows the folder, because tests subtract its size from that bound.
std::string photo_bytes() {
    std::ifstream in(std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/photo_64x48.jpg",
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ContentDirectory with an upload folder, answering on a loopback
// connection (the client is 127.0.0.1), over a small published folder.
class CdsUploads : public soap_session_test {
protected:
    // The folders and the library file must exist before start(), which publishes the library at
    // once.
    void SetUp() override {
        soap_session_test::SetUp();
        dir.write("lib/a.jpg", photo_bytes());
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "up");
        upload_dir = (dir / "up").string();
        // The settings hold a bare pointer into upload_dir, which is why that string is a member
        // and is not changed after this.
        settings.upload_dir = upload_dir.c_str();
        settings.upload_max = 10000;
        // Reads cds at each call instead of capturing its value, so requests reach the new service
        // after a stop() and start(). Other events are answered with 0.
        service = [this](int32_t event, void* record) -> int32_t {
            return event == SOAP_CONTROL_ACTION_REQUEST ? cds->head.action(&cds->head, record) : 0;
        };
        start();
    }
    void TearDown() override {
        stop();
        soap_session_test::TearDown();
    }
    // The server's start and stop, as a restart of dmsd makes them.
    void start() {
        lock();
        // Each start gets the same directories, so a start() after a stop() meets what the earlier
        // run left on disk.
        server.server = upnp_server_alloc(loop, 2869, (dir / "config").c_str(), (dir / "config").c_str(),
                                          "dms.xml", 0, nullptr, nullptr, nullptr);
        ASSERT_TRUE(server.server);
        // The ContentDirectory is the only service of this server, at index 0; any other index
        // finds nothing.
        server.service_lookup = [](dms* d, int32_t index) { return index == 0 ? d->services[0] : nullptr; };
        server.content_settings = &settings;
        cds = dms_cds_alloc(&server);
        ASSERT_TRUE(cds);
        // Fills the slot that the lookup above reads.
        server.services[0] = &cds->head;
        std::string lib = (dir / "lib").string();
        ASSERT_EQ(contents_manager_publish(cds->manager, lib.c_str()), 1);
        ASSERT_EQ(contents_manager_append_dir_to_usr(cds->manager), 1);
        unlock();
        cds->head.start(&cds->head);
    }
    void stop() {
        // Frees only what lives in memory. The files and the upload record stay in the temporary
        // folder, and tests look their objects up again by identifier after a restart.
        lock();
        dms_cds_free(cds);
        upnp_server_free(server.server);
        cds = nullptr;
        unlock();
    }

    response create(const std::string& container, const std::string& elements) {
        std::string escaped;
        // The elements travel as text inside the SOAP body, so their markup is escaped once more:
        // "&amp;" in a title becomes "&amp;amp;", and the server gets "&amp;" back when it reads
        // the argument.
        for (char c : elements) escaped += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
        return exchange(action_request(
            CDS_CONTROL, CDS_TYPE, "CreateObject",
            "<ContainerID>" + container + "</ContainerID><Elements>" + escaped + "</Elements>"));
    }
    // CreateObject of a photo in the upload folder: its identifier.
    std::string create_photo(const std::string& title, const std::string& size = "") {
        // With no size given the whole res element is left out, so the server learns no length in
        // advance.
        std::string res =
            size.empty() ? "" : "<res protocolInfo=\"http-get:*:image/jpeg:*\" size=\"" + size + "\"/>";
        response r = create(DMS_UPLOAD_ANY_CONTAINER, didl(item(title, PHOTO, res, "")));
        EXPECT_EQ(r.status, 200) << r.body;
        return element_text(r.body, "ObjectID");
    }
    // The pointer is used after the lock is released, so it is good only until the object is
    // removed or the server stopped. Tests that need the path later copy it first.
    contents* object(const std::string& id) {
        lock();
        contents* o = contents_lookup_by_id(cds->manager, id.c_str());
        unlock();
        return o;
    }
    // What the HTTP server does once a body is in.
    void complete(const std::string& id, const std::string& bytes) {
        contents* o = object(id);
        ASSERT_TRUE(o);
        // The stream is a temporary that closes at the end of this statement, so all bytes are in
        // the file before upload_complete looks at it.
        std::ofstream(o->fullpath, std::ios::binary) << bytes;
        lock();
        // Room is claimed before completion, in the order an arriving body would do it. Both
        // results are kept and checked after unlock(), with 1 meaning there is room and 0 meaning
        // the upload was stored.
        int room = server.server->http.content->upload_room(&server, o, bytes.size());
        int done = server.server->http.content->upload_complete(&server, o);
        unlock();
        EXPECT_EQ(room, 1);
        EXPECT_EQ(done, 0);
    }
    int32_t destroy(const std::string& id, const uint8_t (&client)[4]) {
        sXML* args = nullptr;
        EXPECT_EQ(sXML_ParseStr(
                      ("<u:DestroyObject><ObjectID>" + id + "</ObjectID></u:DestroyObject>").c_str(), &args),
                  SXML_OK);
        soap_action a{};
        a.action = args;
        a.client.type = DLNA_INET_IPV4;
        std::copy(client, client + 4, a.client.bytes);
        lock();
        int32_t r = dms_destroy_uploaded(cds, &a);
        unlock();
        // The action only borrows the parsed arguments, so they are released after the call has
        // returned.
        sXML_Unlock(args);
        return r;
    }
    // Gives back only whether the object is there, so no pointer leaves the lock.
    bool by_path(const fs::path& path) {
        lock();
        contents* o = contents_lookup_by_fullpath(cds->manager, path.c_str());
        unlock();
        return o != nullptr;
    }
    // The rescan of SIGHUP, waited for.
    void rescan() {
        lock();
        dms_cds_contents_update_start(cds);
        unlock();
        // Polls up to 1000 times with 10 ms between, about ten seconds in all. The lock is let go
        // between polls so that the update can get on with its work.
        for (int i = 0; i < 1000; ++i) {
            lock();
            // A rescan may be running or still waiting for its turn; both must be over before the
            // tree shows the result.
            bool busy = dms_cds_contents_updating(cds) || cds->rescan_next.pending();
            unlock();
            if (!busy) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the rescan did not end";
    }
    std::string upload_id() {
        lock();
        std::string id = contents_id_of(cds->manager->upload_files).text();
        unlock();
        return id;
    }
    std::string library_item() {
        lock();
        contents* o = contents_lookup_by_fullpath(cds->manager, (dir / "lib/a.jpg").c_str());
        // An empty identifier means the library file was not found.
        std::string id = o ? contents_id_of(o).text() : "";
        unlock();
        return id;
    }

    // Declared first and so destroyed last: the folder outlives the members that refer to paths in
    // it.
    test_support::temp_dir dir{"cds-upload"};
    std::string upload_dir;
    contents_settings settings{};
    dms server{};
    dms_cds* cds = nullptr;
};

// SAME is the address that requests over the test connection come from, so it owns whatever
// create() makes. OTHER differs only in the last byte.
constexpr uint8_t SAME[4] = {127, 0, 0, 1};
constexpr uint8_t OTHER[4] = {127, 0, 0, 2};

TEST_F(CdsUploads, CreateObjectMakesAnItemToPostInto) {
    std::string photo = didl(item("Beach &amp; sea", PHOTO, "", ""));
    // The server's choice and the upload folder's own identifier must lead to the same parent.
    for (const std::string& container : {std::string(DMS_UPLOAD_ANY_CONTAINER), upload_id()}) {
        response r = create(container, photo);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string id = element_text(r.body, "ObjectID");
        // One unescape removes the SOAP layer only, so the ampersand in the title is still written
        // "&amp;" in the DIDL-Lite text.
        std::string result = unescape(element_text(r.body, "Result"));
        EXPECT_NE(result.find("id=\"" + id + "\" parentID=\"" + upload_id() + "\" restricted=\"0\""),
                  std::string::npos)
            << result;
        EXPECT_NE(result.find("<dc:title>Beach &amp; sea</dc:title>"), std::string::npos) << result;
        EXPECT_NE(result.find("object.item.imageItem"), std::string::npos) << result;
        // The file's name is the server's: the identifier and the format's suffix.
        contents* o = object(id);
        ASSERT_TRUE(o);
        EXPECT_EQ(std::string(o->fullpath), upload_dir + "/" + id + ".jpg");
        // The flag marks an item that still waits for its body.
        EXPECT_TRUE(o->kind & CONTENTS_KIND_UPLOAD);
    }
    // A body that is no photo fails the upload (500): item and file go.
    std::string id = create_photo("Not a photo");
    contents* o = object(id);
    ASSERT_TRUE(o);
    // Copied because the failed completion removes the object that holds the path.
    std::string file = o->fullpath;
    // At 5000 bytes the body fits the folder's bound of 10000, so its content is what makes it
    // fail, not its size.
    std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
    lock();
    EXPECT_NE(server.server->http.content->upload_complete(&server, o), 0);
    unlock();
    EXPECT_EQ(object(id), nullptr);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CdsUploads, CreateObjectFaults) {
    std::string photo = didl(item("Beach", PHOTO, "", ""));
    struct row {
        const char* what;
        std::string container, elements;
        int fault;
    };
    // Two faults concern the container: 710 when the identifier names no container at all, 713
    // when it names one that takes no uploads. The last row declares 10001 bytes, one more than
    // the folder may hold.
    const row rows[] = {
        {"no container", "", photo, 402},
        {"no Elements", upload_id(), "", 402},
        {"no such container", "424242", photo, 710},
        {"an item as container", library_item(), photo, 710},
        {"the root", "0", photo, 713},
        {"User Files", "1", photo, 713},
        {"bad metadata", upload_id(), didl(item("", PHOTO)), 712},
        {"a container", upload_id(), didl("<container><dc:title>A</dc:title></container>"), 720},
        {"larger than the folder may hold", upload_id(),
         didl(item("Big", PHOTO, "<res protocolInfo=\"http-get:*:image/jpeg:*\" size=\"10001\"/>", "")), 720},
    };
    for (const row& r : rows) EXPECT_EQ(error_code(create(r.container, r.elements)), r.fault) << r.what;
    // A client that the access profile no longer admits (it changed since
    // the connection was accepted).
    dms_auth_profile deny_all{0, nullptr, 0};
    lock();
    // The profile is a local variable, so the pointer has to be cleared again before the test ends
    // and TearDown stops the server.
    server.auth_profile = &deny_all;
    unlock();
    EXPECT_EQ(error_code(create(upload_id(), photo)), 720);
    lock();
    server.auth_profile = nullptr;
    unlock();
    // None of them left an item or a file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(upload_dir), fs::directory_iterator()), 0);
}

TEST_F(CdsUploads, TheFolderBoundCountsStoredAndUploadingBytes) {
    std::string body = photo_bytes();
    std::string first = create_photo("First");
    complete(first, body);
    // What is stored counts: a declared size that would pass the bound is refused.
    EXPECT_EQ(error_code(create(DMS_UPLOAD_ANY_CONTAINER,
                                didl(item("Big", PHOTO,
                                          "<res protocolInfo=\"http-get:*:image/jpeg:*\" size=\"" +
                                              std::to_string(10000 - body.size() + 1) + "\"/>",
                                          "")))),
              720);
    // So do the bytes of uploads still arriving, side by side.
    std::string a = create_photo("A"), b = create_photo("B");
    lock();
    http_content_hooks hooks = *server.server->http.content;
    contents *oa = contents_lookup_by_id(cds->manager, a.c_str()),
             *ob = contents_lookup_by_id(cds->manager, b.c_str());
    // What the stored photo leaves of the 10000 bytes.
    uint64_t room = 10000 - body.size();
    EXPECT_EQ(hooks.upload_room(&server, oa, room / 2), 1);
    // Taking the rest instead of a second half makes the two claims add up exactly, even when room
    // is odd: 7 splits into 3 and 4.
    EXPECT_EQ(hooks.upload_room(&server, ob, room - room / 2), 1);
    EXPECT_EQ(contents_upload_usage(cds->manager), 10000u);
    // The number is the upload's total so far, not an addition to it. One byte above the claim
    // just granted passes the bound.
    EXPECT_EQ(hooks.upload_room(&server, ob, room - room / 2 + 1), 0);
    // A failed upload gives its bytes back.
    hooks.upload_failed(&server, ob);
    // The first upload may now grow from half the room to all of it, which fits only if the other
    // claim is gone and its own earlier one is replaced.
    EXPECT_EQ(hooks.upload_room(&server, oa, room), 1);
    unlock();
    // With the folder full, even an upload of unknown size is refused.
    EXPECT_EQ(error_code(create(DMS_UPLOAD_ANY_CONTAINER, didl(item("More", PHOTO, "", "")))), 720);
    // Without a bound on the folder one upload is still bounded.
    stop();
    // Changed between stop() and start(), while no service is using the settings. Zero means the
    // folder has no bound.
    settings.upload_max = 0;
    start();
    auto sized = [&](uint64_t size) {
        return didl(item(
            "Film", PHOTO,
            "<res protocolInfo=\"http-get:*:image/jpeg:*\" size=\"" + std::to_string(size) + "\"/>", ""));
    };
    EXPECT_EQ(error_code(create(DMS_UPLOAD_ANY_CONTAINER, sized(HTTP_UPLOAD_MAX + 1))), 720);
    // Exactly the maximum is still accepted. Only the size is declared, no such body is ever sent,
    // and error_code gives 0 for a response without a fault.
    EXPECT_EQ(error_code(create(DMS_UPLOAD_ANY_CONTAINER, sized(HTTP_UPLOAD_MAX))), 0);
    // Items made and never sent are bounded in number.
    int made = 1;
    while (made < 40 && error_code(create(DMS_UPLOAD_ANY_CONTAINER, sized(1))) == 0) ++made;
    EXPECT_EQ(made, static_cast<int>(DMS_UPLOAD_PENDING_MAX));
}

TEST_F(CdsUploads, OnlyTheUploadingClientDestroysAndKeepsItAcrossARestart) {
    std::string id = create_photo("Holiday");
    complete(id, photo_bytes());
    std::string file = upload_dir + "/" + id + ".jpg";
    ASSERT_TRUE(fs::exists(file));
    // Another client, the library's own files, what is not there.
    EXPECT_EQ(destroy(id, OTHER), SOAP_CDS_RESTRICTED_OBJECT);
    EXPECT_EQ(destroy(library_item(), SAME), SOAP_CDS_RESTRICTED_OBJECT);
    // The upload folder itself and the root are refused as well, even for the client that uploaded
    // into the folder.
    EXPECT_EQ(destroy(upload_id(), SAME), SOAP_CDS_RESTRICTED_OBJECT);
    EXPECT_EQ(destroy("0", SAME), SOAP_CDS_RESTRICTED_OBJECT);
    EXPECT_EQ(destroy("424242", SAME), SOAP_CDS_NO_SUCH_OBJECT);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(dir / "lib/a.jpg"));

    // An upload cut off by the stop leaves half a file: it goes at the start.
    std::string cut = create_photo("Cut");
    contents* o = object(cut);
    ASSERT_TRUE(o);
    // The path is copied because the object does not survive stop().
    std::string cut_file = o->fullpath;
    // Only the first 100 bytes of the photo are written and completion is never called, so the
    // record still has the upload as pending.
    std::ofstream(cut_file, std::ios::binary) << photo_bytes().substr(0, 100);
    stop();
    // A record changed by hand names only the server's own file names: a
    // pending line for any other file deletes nothing.
    dir.write("outside.jpg", "x");
    dir.write("up/holiday.jpg", photo_bytes());
    // Appends, so the lines for the real uploads stay. The three added lines try a path that
    // climbs out of the folder, a plain name the server did not give, and a full path to that same
    // file.
    std::ofstream(upload_dir + "/" + CONTENTS_UPLOAD_RECORD, std::ios::app)
        << "../outside.jpg\t127.0.0.1\tpending\tx\nholiday.jpg\t127.0.0.1\tpending\tx\n"
        << "/" << upload_dir << "/holiday.jpg\t127.0.0.1\tpending\tx\n";
    start();
    EXPECT_FALSE(fs::exists(cut_file));
    EXPECT_TRUE(fs::exists(dir / "outside.jpg"));
    EXPECT_TRUE(fs::exists(dir / "up/holiday.jpg"));
    // The item is found under the identifier it had before the restart, so identifiers must be
    // stable for clients that kept them.
    contents* kept = object(id);
    ASSERT_TRUE(kept);
    // The file is named by its identifier, so the title cannot come from the name and has to be
    // kept elsewhere.
    EXPECT_STREQ(kept->title, "Holiday");
    // A finished upload comes back as an ordinary item that no longer waits for a body.
    EXPECT_FALSE(kept->kind & CONTENTS_KIND_UPLOAD);
    // The owner's address outlives the restart too, so another client is still refused.
    EXPECT_EQ(destroy(id, OTHER), SOAP_CDS_RESTRICTED_OBJECT);
    // A rescan sees files put in by hand, and those taken out.
    std::string later = (dir / "up/later.jpg").string();
    dir.write("up/later.jpg", photo_bytes());
    fs::remove(dir / "up/holiday.jpg");
    // The file is already gone from disk but still in the tree, which shows that the rescan is
    // what removes it.
    EXPECT_TRUE(by_path(dir / "up/holiday.jpg"));
    rescan();
    EXPECT_TRUE(by_path(later));
    EXPECT_FALSE(by_path(dir / "up/holiday.jpg"));
    fs::remove(later);
    rescan();
    EXPECT_FALSE(by_path(later));
    // The uploading client may still destroy its item after the restart and the rescans. The file
    // and the item must both go.
    EXPECT_EQ(destroy(id, SAME), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(object(id), nullptr);
    // Nothing of it is left for the next start either.
    stop();
    start();
    EXPECT_EQ(object(id), nullptr);
}

TEST(CdsUploadsOff, AnEmptyUploadFolderSettingMeansNone) {
    test_support::temp_dir dir{"cds-upload-off"};
    contents_settings settings{};
    settings.upload_dir = "";
    // Makes a manager alone, with no server around it. An empty string must act like no setting at
    // all, leaving neither a folder path nor a container for uploads.
    contents_manager* m = contents_manager_alloc_with(nullptr, dir.str().c_str(), 2869, nullptr, &settings);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->upload_files, nullptr);
    EXPECT_EQ(m->upload_dir, nullptr);
    contents_manager_free(m);
}

}  // namespace
