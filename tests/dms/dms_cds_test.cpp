// The ContentDirectory and ConnectionManager answering real SOAP requests on
// a loopback connection, over a content tree scanned from files the tests
// write: Browse and Search with their arguments and faults, the capability
// and update-ID actions, the state variables, SystemUpdateID across
// rescans, and the ConnectionManager's actions.
#include "dlna/dms/dms_cds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dlna/base/dlna_casefold.h"
#include "dlna/base/dlna_result.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/dms/dms_cms.h"
#include "dlna/dms/dms_content_api.h"
#include "dlna/gena/gena_server.h"
#include "dlna/http/http_server.h"
#include "dlna/upnp/upnp_server.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/work_pool_peer.h"
#include "tests/peer/work_gate.h"
#include "tests/soap/soap_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace soap_test;

// Media files written by the tests.
std::string syncsafe(uint32_t n) {
    // Each byte carries 7 bits with the top bit clear, so a size in the tag can't look like an
    // MPEG sync. 200 becomes 00 00 01 48, as 1 * 128 + 72. Sizes must stay under 2^28, since
    // higher bits are dropped.
    return {char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
}

// High byte first, the order of PNG lengths and checksums. The casts to char keep just the low 8
// bits of each shifted value.
std::string be32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
// Low byte first, the order of RIFF fields.
std::string le32(uint32_t n) { return {char(n), char(n >> 8), char(n >> 16), char(n >> 24)}; }
// Besides the WAV format fields, this also writes the length pair of the stored deflate block in
// png().
std::string le16(uint32_t n) { return {char(n), char(n >> 8)}; }

// MPEG-1 layer III frames behind an ID3v2.4 tag with a UTF-8 title and artist.
std::string mp3(const std::string& title, const std::string& artist, int frames = 20) {
    // The tag's size field stands ahead of its text frames, so these are gathered in full before
    // the header is written.
    std::string body;
    for (auto& [id, text] : {std::pair{"TIT2", title}, std::pair{"TPE1", artist}}) {
        // The leading 0x03 byte marks the text as UTF-8 in ID3v2.4. It belongs to the frame's
        // data, so the size below counts it.
        std::string data = "\x03" + text;
        // A text frame is its identifier, a syncsafe size, two flag bytes (zero here) and the
        // data. The size leaves out that 10-byte header.
        body += std::string(id) + syncsafe(static_cast<uint32_t>(data.size())) + std::string(2, '\0') + data;
    }
    // The explicit length of 6 is needed because the literal holds zero bytes, at which a plain
    // conversion would stop. The size that follows counts the frames alone, not the tag's own 10
    // bytes.
    std::string out = std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<uint32_t>(body.size())) + body;
    // The header says 128 kbit/s at 44100 Hz without padding, which makes a frame 144 * 128000 /
    // 44100 = 417 bytes, rounded down. The 4 header bytes and 413 filler bytes add up to that, so
    // each next header lies where a parser expects it.
    std::string frame = std::string("\xff\xfb\x90\x00", 4) + std::string(413, '\x55');
    for (int i = 0; i < frames; ++i) out += frame;
    return out;
}

std::string wav() {
    std::string pcm(8000, '\x10');
    // PCM, one channel, 8000 samples a second, 16000 bytes a second, 2 bytes a sample frame, 16
    // bits. These must agree with one another; the 8000 data bytes then play for half a second.
    std::string fmt = le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16);
    std::string chunks = "fmt " + le32(static_cast<uint32_t>(fmt.size())) + fmt + "data" +
                         le32(static_cast<uint32_t>(pcm.size())) + pcm;
    // The RIFF size counts all that follows it, "WAVE" included: 4 + (8 + 16) + (8 + 8000) = 8036.
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// The CRC-32 that PNG chunks carry, computed bit by bit with the reflected polynomial: it starts
// from all ones and is inverted at the end. Taking the bytes as unsigned char keeps values from
// 0x80 up from being sign-extended into the upper bits.
uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

// A PNG whose image data is one stored (uncompressed) deflate block.
std::string png(uint32_t w = 4, uint32_t h = 4) {
    // The length covers the data alone, while the checksum covers the kind and the data. IEND
    // therefore has length 0 but still a checksum over its four letters.
    auto chunk = [](const std::string& kind, const std::string& data) {
        return be32(static_cast<uint32_t>(data.size())) + kind + data + be32(crc32_of(kind + data));
    };
    std::string raw;
    // Each row starts with filter byte 0 (none), then holds w RGB pixels of one grey level: 0, 40,
    // 80 and 120 for the default four rows. The default picture is 4 * (1 + 12) = 52 raw bytes.
    for (uint32_t y = 0; y < h; ++y) raw += std::string(1, '\0') + std::string(w * 3, char(y * 40));
    // Adler-32 over the uncompressed rows, which the zlib stream must end with. The first sum
    // starts at 1, not 0.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // The length of a stored block has 16 bits, so the rows must not pass 65535 bytes in all;
    // larger pictures would need more than one block.
    uint16_t len = static_cast<uint16_t>(raw.size());
    // Two zlib header bytes, then 0x01 for a final stored block, its length, the complement of the
    // length, the raw bytes and the big-endian Adler-32.
    std::string z = std::string("\x78\x01\x01", 3) + le16(len) + le16(static_cast<uint16_t>(~len)) + raw +
                    be32((b << 16) | a);
    // 8 bits a channel and colour type 2 (RGB), which is why a row above takes 3 bytes a pixel;
    // the compression, filter and interlace fields are zero.
    std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// The order of a sort by title: letter case aside.
bool title_less(const std::string& a, const std::string& b) {
    std::string x, y;
    dlna_casefold_append(a, x);
    dlna_casefold_append(b, y);
    return x != y ? x < y : a < b;
}
bool titles_sorted(const std::vector<std::string>& t) {
    return std::is_sorted(t.begin(), t.end(), title_less);
}

constexpr int MANY = 300;
// A title with a quote and a backslash; its artist is ЁЛКА & ΣΟΦΊΑ.
constexpr const char* SAY = "Say \"Hi\" \\ Bye";
// Enough files to keep a rescan running while a test sends requests or stops it. Lowering it could
// let the rescan end before a test has seen it run.
constexpr int BIG = 3000;

// One object of a DIDL-Lite Result.
struct didl_object {
    bool container;
    std::string id, parent, title, upnp_class, creator;
    std::string xml;  // the element as printed
};

struct browse_result {
    // 0 when the answer is no fault. With any other value the fields below keep their defaults.
    int error = 0;
    std::string didl;
    std::vector<didl_object> objects;
    // -1 stands for an element missing from the answer, as 0 is a valid value for each of them.
    int returned = -1, total = -1, update_id = -1;
};

// The service test: a device core that is never started (no interface is
// scanned), the two services made on it, and a dispatch of the SOAP
// server's callback to them by service identifier.
class ContentDirectory : public soap_session_test {
protected:
    void SetUp() override {
        soap_session_test::SetUp();
        lib = (dir / "lib").string();
        dir.write("lib/tom.mp3", mp3("Tom & Jerry <Live>", "Hanna & Barbera"));
        dir.write("lib/cafe.mp3", mp3("Caf\xc3\xa9", "Band"));
        dir.write("lib/zebra.mp3", mp3("Zebra", "Band"));
        dir.write("lib/say.mp3",
                  mp3(SAY, "\xd0\x81\xd0\x9b\xd0\x9a\xd0\x90 & \xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91"));
        dir.write("lib/bell.wav", wav());
        dir.write("lib/sub/pic.png", png());
        for (int i = 0; i < MANY; ++i) dir.write("lib/many/p" + std::to_string(1000 + i) + ".png", png());
        std::filesystem::create_directories(dir / "config");
        lock();
        server.server = upnp_server_alloc(loop, 2869, (dir / "config").c_str(), (dir / "config").c_str(),
                                          "dms.xml", 0, nullptr, nullptr, nullptr);
        ASSERT_TRUE(server.server);
        server.service_lookup = [](dms* d, int32_t index) {
            return index < 2 ? d->services[index] : nullptr;
        };
        cds = dms_cds_alloc(&server);
        ASSERT_TRUE(cds);
        cms = dms_cms_alloc(&server, cds->manager->media);
        ASSERT_TRUE(cms);
        server.services[0] = &cds->head;
        server.services[1] = &cms->head;
        ASSERT_EQ(contents_manager_publish(cds->manager, lib.c_str()), 1);
        ASSERT_EQ(contents_manager_append_dir_to_usr(cds->manager), 1);
        unlock();
        cds->head.start(&cds->head);  // the scan takes the lock itself
        lock();
        if (session) session->if_index = -1;
        unlock();
        service = [this](int32_t event, void* record) -> int32_t {
            std::string id = *static_cast<const char* const*>(record);
            dms_service* s = id == "urn:upnp-org:serviceId:ContentDirectory"    ? &cds->head
                             : id == "urn:upnp-org:serviceId:ConnectionManager" ? &cms->head
                                                                                : nullptr;
            if (!s) return 0;
            if (event == SOAP_CONTROL_ACTION_REQUEST) return s->action(s, record);
            if (event == SOAP_CONTROL_GET_VAR_REQUEST) return s->get_var(s, record);
            return 0;
        };
        folder = find_child("1", "lib");
        many = find_child(folder, "many");
    }
    void TearDown() override {
        lock();
        dms_cms_free(cms);
        dms_cds_free(cds);
        upnp_server_free(server.server);
        unlock();
        soap_session_test::TearDown();
    }

    // The values go into the XML as they stand, so a caller must escape them itself. Numbers are
    // passed as text so that tests can also send empty or negative ones. Note that sort comes
    // before filter in the parameters.
    static std::string browse_args(const std::string& id, const std::string& flag,
                                   const std::string& start = "0", const std::string& count = "0",
                                   const std::string& sort = "", const std::string& filter = "*") {
        return "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>" + filter +
               "</Filter><StartingIndex>" + start + "</StartingIndex><RequestedCount>" + count +
               "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>";
    }
    // The criteria must be given as XML text, with &quot; for each quote. The order of the
    // parameters differs from browse_args: here sort comes before start and count.
    static std::string search_args(const std::string& container, const std::string& criteria,
                                   const std::string& sort = "", const std::string& start = "0",
                                   const std::string& count = "0") {
        return "<ContainerID>" + container + "</ContainerID><SearchCriteria>" + criteria +
               "</SearchCriteria><Filter>*</Filter><StartingIndex>" + start +
               "</StartingIndex><RequestedCount>" + count + "</RequestedCount><SortCriteria>" + sort +
               "</SortCriteria>";
    }

    response cds_call(const std::string& action, const std::string& args) {
        return exchange(action_request(CDS_CONTROL, CDS_TYPE, action, args));
    }
    response cms_call(const std::string& action, const std::string& args) {
        return exchange(action_request(CMS_CONTROL, CMS_TYPE, action, args));
    }

    // Parses a Browse or Search answer, its Result included.
    browse_result result_of(const response& r) {
        browse_result b;
        // A fault has no Result to parse, so the caller gets the error code and an empty object
        // list.
        b.error = error_code(r);
        if (b.error) return b;
        sXML* doc = nullptr;
        EXPECT_EQ(sXML_ParseStr(r.body.c_str(), &doc), SXML_OK) << r.body;
        if (!doc) return b;
        // The Result is a whole DIDL-Lite document escaped into the text of one element. Parsing
        // the answer undoes the escaping, and the value is then parsed a second time as XML of its
        // own.
        const char* result = sXML_getFirstElementValue(doc, "Result");
        b.didl = result ? result : "";
        auto number = [&](const char* name) {
            const char* v = sXML_getFirstElementValue(doc, name);
            return v ? std::stoi(v) : -1;
        };
        b.returned = number("NumberReturned");
        b.total = number("TotalMatches");
        b.update_id = number("UpdateID");
        // The Result was copied into b.didl above, so the pointer into this document is no longer
        // needed once it is released.
        sXML_Unlock(doc);
        sXML* didl = nullptr;
        EXPECT_EQ(sXML_ParseStr(b.didl.c_str(), &didl), SXML_OK) << b.didl;
        if (!didl) return b;
        // Containers and items are the direct children of the DIDL-Lite element, and they are kept
        // in the order of the answer, which the tests for sorting and windows compare.
        for (sXML* e = didl->children.head; e; e = e->next) {
            didl_object o;
            o.container = std::string(e->name) == "container";
            auto attr = [&](const char* n) {
                sXML_Attribute* a = sXML_getAttribute(e, n);
                return a ? std::string(a->value) : std::string();
            };
            auto text = [&](const char* n) {
                sXML* c = sXML_getElement(e, n);
                return c ? std::string(c->value) : std::string("<none>");
            };
            o.id = attr("id");
            o.parent = attr("parentID");
            o.title = text("dc:title");
            o.upnp_class = text("upnp:class");
            o.creator = text("dc:creator");
            // The whole element is kept as text, so tests can look for attributes and elements
            // that have no field of their own. The printed string belongs to the caller and goes
            // back under the same memory kind.
            char* printed = sXML_PrintDocument(e);
            o.xml = printed ? printed : "";
            xfree(MEM_XML, printed);
            b.objects.push_back(o);
        }
        sXML_Unlock(didl);
        return b;
    }

    browse_result browse(const std::string& id, const std::string& flag, const std::string& start = "0",
                         const std::string& count = "0", const std::string& sort = "",
                         const std::string& filter = "*") {
        return result_of(cds_call("Browse", browse_args(id, flag, start, count, sort, filter)));
    }
    browse_result search(const std::string& container, const std::string& criteria,
                         const std::string& sort = "") {
        return result_of(cds_call("Search", search_args(container, criteria, sort)));
    }

    // Looks just in the first answer of at most 250 children, so a title further down a long
    // container is not found. A failed look-up marks the test as failed and returns an identifier
    // that matches nothing, which lets the caller go on.
    std::string find_child(const std::string& parent, const std::string& title) {
        for (const didl_object& o : browse(parent, "BrowseDirectChildren").objects)
            if (o.title == title) return o.id;
        ADD_FAILURE() << "no child " << title << " in " << parent;
        return "none";
    }

    // Folds both outcomes into one string, so that a table can list values and faults side by
    // side: a refused variable gives for example "fault 401", an empty one "".
    std::string query(const std::string& path, const std::string& var) {
        response r = exchange(query_request(path, var));
        if (r.status != 200) return "fault " + std::to_string(error_code(r));
        return unescape(element_text(r.body, "return"));
    }

    // The blocking form: when it returns, the tree is up to date and the changes are counted. The
    // lock is held around the whole call.
    void rescan() {
        lock();
        dms_cds_contents_update(cds);
        unlock();
    }

    // Files enough for a background rescan to run across many requests.
    void write_big(const std::string& sub) {
        // Built once, since every file has the same content; only the names differ, from
        // b10000.png to b12999.png.
        std::string bytes = png();
        for (int i = 0; i < BIG; ++i)
            dir.write("lib/" + sub + "/b" + std::to_string(10000 + i) + ".png", bytes);
    }
    bool updating() {
        lock();
        // Between two rescans none is running while the next already waits for its turn, so both
        // conditions are needed; otherwise wait_rescans could return in that gap.
        bool busy = dms_cds_contents_updating(cds) || cds->rescan_next.pending();
        unlock();
        return busy;
    }
    // Until no background rescan runs or waits to start; bounded.
    void wait_rescans() {
        // 12000 rounds of 10 ms allow about two minutes. The sleep is outside the lock, so the
        // loop can go on with the rescan.
        for (int i = 0; i < 12000 && updating(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(updating()) << "the background rescan did not end";
    }
    // Returns as soon as the background rescan is asked for; the result says just whether the
    // request was accepted, not that files were read.
    int32_t start_rescan() {
        lock();
        int32_t r = dms_cds_contents_update_start(cds);
        unlock();
        return r;
    }
    // Goes over the connection rather than reading the field, so getting a value also shows that
    // the loop answers requests.
    std::string update_id() { return element_text(cds_call("GetSystemUpdateID", "").body, "Id"); }

    // Removed with the fixture object, thus after TearDown: the files are still there while the
    // services are being freed.
    test_support::temp_dir dir{"cds-test"};
    // A new connection in place of the one the server may have closed.
    void reconnect() {
        lock();
        // The session is already null when the server has ended the connection itself, and then
        // there is nothing to cancel.
        if (session) http_session_cancel(session);
        session = nullptr;
        unlock();
        close(client);
        int s = -1;
        test_support::tcp_pair(&s, &client);
        lock();
        // The new session gets the same callbacks and the same if_index as the first one, so
        // requests on it reach the service callback in the same way. Reading starts only once the
        // session is in place.
        session = http_session_alloc(master, s, on_event_thunk, this, on_header_thunk);
        session->if_index = -1;
        unlock();
        start_reading();
    }

    // File GETs go to the server's HTTP side, as the device core routes them.
    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_COMPLETE && s->reader.parser.method == HTTP_METHOD_GET)
            http_server_process(&server.server->http, s, &s->reader.parser, r);
        return soap_session_test::on_event(s, r, event);
    }

    // A connection beside the fixture's, on the same master; its client end.
    int connect_another() {
        int s = -1, c = -1;
        test_support::tcp_pair(&s, &c);
        lock();
        http_session* other = http_session_alloc(master, s, on_event_thunk, this, on_header_thunk);
        other->if_index = -1;
        http_receiver_start(other);
        unlock();
        return c;
    }

    // The workers made beforehand, with one thread, so that a test can hold it.
    work_pool* one_worker() {
        lock();
        cds->workers = work_pool_alloc(1, WORK_POOL_PER_KEY);
        unlock();
        return cds->workers;
    }
    bool connection_gone() {
        return wait_for([&] {
            lock();
            bool gone = !session;
            unlock();
            return gone;
        });
    }

    std::string lib, folder, many;
    dms server{};
    dms_cds* cds = nullptr;
    dms_cms* cms = nullptr;
};

TEST_F(ContentDirectory, BrowseMetadataOfTheRoot) {
    browse_result b = browse("0", "BrowseMetadata");
    ASSERT_EQ(b.objects.size(), 1u) << b.didl;
    EXPECT_TRUE(b.objects[0].container);
    EXPECT_EQ(b.returned, 1);
    EXPECT_EQ(b.total, 1);
    // Both the first scan and the registration of the folder leave the count at 0.
    EXPECT_EQ(b.update_id, 0);
    const std::string& xml = b.objects[0].xml;
    EXPECT_NE(xml.find("searchable=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("childCount=\"4\""), std::string::npos) << xml;  // User Files, Photos, Music, Video
    size_t classes = 0;
    // Stepping one character past each hit makes the next find go on to the following element
    // instead of finding the same one again.
    for (size_t p = 0; (p = xml.find("<upnp:searchClass", p)) != std::string::npos; ++p) ++classes;
    EXPECT_EQ(classes, 3u);
    // No other container is searchable.
    browse_result f = browse(folder, "BrowseMetadata");
    ASSERT_EQ(f.objects.size(), 1u);
    EXPECT_EQ(f.objects[0].xml.find("searchable"), std::string::npos);
}

struct fault_case {
    const char* what;
    std::string action;
    std::string args;
    int error;
};

TEST_F(ContentDirectory, Faults) {
    std::string item = browse(folder, "BrowseDirectChildren", "0", "1", "+dc:title").objects.at(0).id;
    const fault_case cases[] = {
        {"children of an item", "Browse", browse_args(item, "BrowseDirectChildren"), 402},
        {"no such object", "Browse", browse_args("424242", "BrowseMetadata"), 701},
        {"no such named container", "Browse", browse_args("Container:Nothing", "BrowseMetadata"), 701},
        {"no Filter element", "Browse",
         "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><StartingIndex>0</StartingIndex>",
         402},
        {"no ObjectID", "Browse", "<BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>", 402},
        {"empty ObjectID", "Browse", browse_args("", "BrowseMetadata"), 402},
        {"another BrowseFlag", "Browse", browse_args("0", "BrowseAll"), 402},
        {"sort without sign", "Browse", browse_args("0", "BrowseDirectChildren", "0", "0", "dc:title"), 709},
        {"sort on what does not sort", "Browse",
         browse_args("0", "BrowseDirectChildren", "0", "0", "+dc:title,+upnp:rating"), 709},
        {"sort with a space", "Browse",
         browse_args("0", "BrowseDirectChildren", "0", "0", "+dc:title, -dc:date"), 709},
        {"invalid criteria", "Search", search_args("0", "dc:title ="), 708},
        {"blank criteria", "Search", search_args("0", " "), 402},  // white space alone is no text
        {"unbalanced criteria", "Search", search_args("0", "(dc:title = &quot;a&quot;"), 708},
        {"search in an item", "Search", search_args(item, "*"), 710},
        {"search in nothing", "Search", search_args("999999", "*"), 710},
        {"search sort without sign", "Search", search_args("0", "*", "dc:title"), 709},
        {"search without criteria", "Search", "<ContainerID>0</ContainerID>", 402},
        {"GetSortCapabilities with an argument", "GetSortCapabilities", "<X>1</X>", 402},
        {"GetSearchCapabilities with an argument", "GetSearchCapabilities", "<X/>", 402},
        {"GetSystemUpdateID with an argument", "GetSystemUpdateID", "<Id>1</Id>", 402},
        {"CreateObject", "CreateObject", "<ContainerID>0</ContainerID><Elements></Elements>", 401},
        {"DestroyObject", "DestroyObject", "<ObjectID>" + item + "</ObjectID>", 401},
        {"an unknown action", "Frobnicate", "", 401},
        {"ImportResource", "ImportResource", "", 602},
        {"ExportResource", "ExportResource", "", 602},
        {"UpdateObject", "UpdateObject", "", 602},
        {"StopTransferResource", "StopTransferResource", "", 602},
        {"GetTransferProgress", "GetTransferProgress", "", 602},
        {"DeleteResource", "DeleteResource", "", 602},
        {"CreateReference", "CreateReference", "", 602},
    };
    for (const fault_case& c : cases) {
        response r = cds_call(c.action, c.args);
        EXPECT_EQ(r.status, 500) << c.what;
        EXPECT_EQ(error_code(r), c.error) << c.what;
    }
    // Nothing of that changed the tree or closed the connection.
    EXPECT_TRUE(session);
    EXPECT_EQ(browse(many, "BrowseDirectChildren").total, MANY);
}

// A text argument past its bound is answered with its fault and ends the
// connection; one at the bound is served. Each row has a connection of its
// own.
TEST_F(ContentDirectory, TextArgumentsPastTheirBoundsEndTheConnection) {
    // Adds whole pieces only. With a piece of n characters and a length of bound + n, the result
    // is the largest multiple of n up to there, so it is at least one past the bound whatever the
    // bound is.
    auto repeated = [](const std::string& piece, size_t length) {
        std::string text;
        while (text.size() + piece.size() <= length) text += piece;
        return text;
    };
    // Exactly at the bound, and parsing: a quoted value padded to the length.
    std::string at_bound =
        "dc:title contains &quot;" + std::string(DMS_CDS_SEARCH_CRITERIA_MAX - 20, 'x') + "&quot;";
    // The bound applies to the text after unescaping: in the last row, the property, the operator,
    // two spaces and two quotes take 20 characters and the x's fill up the rest. The sort and
    // criteria rows expect the same codes as malformed text does, 709 and 708, and the filter row
    // 402.
    const struct {
        const char* what;
        const char* action;
        std::string args;
        int error;  // 0: served
    } rows[] = {
        {"sort", "Browse",
         browse_args("0", "BrowseDirectChildren", "0", "0",
                     repeated("+dc:title,", DMS_CDS_SORT_CRITERIA_MAX + 10)),
         709},
        {"filter", "Browse",
         browse_args("0", "BrowseDirectChildren", "0", "0", "",
                     repeated("dc:title,", DMS_CDS_FILTER_MAX + 9)),
         402},
        {"criteria", "Search",
         search_args("0", "dc:title = &quot;" + std::string(DMS_CDS_SEARCH_CRITERIA_MAX, 'a') + "&quot;"),
         708},
        {"search sort", "Search", search_args("0", "*", repeated("-dc:date,", DMS_CDS_SORT_CRITERIA_MAX + 9)),
         709},
        {"criteria at the bound", "Search", search_args("0", at_bound), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        response r = cds_call(row.action, row.args);
        EXPECT_EQ(error_code(r), row.error);
        if (row.error) {
            // Reading until the end of the stream gives nothing more, so the fault was answered in
            // full before the close.
            EXPECT_EQ(test_support::recv_until(client), "");  // closed after the fault
        } else {
            EXPECT_EQ(r.status, 200);
        }
        // Done after the served row too, so each row starts on a fresh connection whatever
        // happened to the last one.
        reconnect();
    }
}

struct window_case {
    // Kept as text, since some cases send an empty or a negative number.
    const char* start;
    const char* count;
    // Checked against both NumberReturned and the objects actually in the Result.
    int returned;
    int first;  // position of the first object returned
};

TEST_F(ContentDirectory, BrowseWindows) {
    std::vector<std::string> all;
    // Two requests, from 0 and from 250, because an answer is cut at 250 objects; the second one
    // brings the last 50.
    for (int start = 0; start < MANY; start += 250)
        for (auto& o : browse(many, "BrowseDirectChildren", std::to_string(start), "250").objects)
            all.push_back(o.id);
    ASSERT_EQ(all.size(), size_t(MANY));
    // A count that is 0, negative, empty or too large gives the maximum of 250, and an empty or
    // negative start counts from 0. A window over the end is cut, so 295 with 10 gives 5 objects.
    // From 300 on it is empty, but without a fault and with the full total.
    const window_case cases[] = {
        {"0", "0", 250, 0},   {"0", "1000", 250, 0}, {"0", "-1", 250, 0},   {"0", "", 250, 0},
        {"", "10", 10, 0},    {"5", "10", 10, 5},    {"295", "10", 5, 295}, {"300", "10", 0, -1},
        {"4000", "1", 0, -1}, {"-3", "2", 2, 0},     {"299", "0", 1, 299},
    };
    for (const window_case& c : cases) {
        browse_result b = browse(many, "BrowseDirectChildren", c.start, c.count);
        std::string what = std::string("start ") + c.start + " count " + c.count;
        EXPECT_EQ(b.returned, c.returned) << what;
        EXPECT_EQ(int(b.objects.size()), c.returned) << what;
        EXPECT_EQ(b.total, MANY) << what;
        if (c.first >= 0 && !b.objects.empty()) {
            EXPECT_EQ(b.objects[0].id, all[size_t(c.first)]) << what;
            for (size_t i = 0; i < b.objects.size(); ++i)
                EXPECT_EQ(b.objects[i].id, all[size_t(c.first) + i]);
        }
    }
    // Pages of 7 put together give the whole list, each child once.
    std::vector<std::string> paged;
    // 43 requests: 42 full pages and a last one of 6 objects, as 42 * 7 = 294.
    for (int start = 0; start < MANY; start += 7)
        for (auto& o : browse(many, "BrowseDirectChildren", std::to_string(start), "7").objects)
            paged.push_back(o.id);
    EXPECT_EQ(paged, all);
    // Together with the comparison above, this shows that the paged list has no child twice
    // either.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

// Integer arguments are numbers or fault 402, never what is left of them:
// text after the digits, a sign other than a leading minus, or a value past
// the argument's type.
TEST_F(ContentDirectory, IntegerArgumentsAreReadStrictly) {
    for (const char* bad : {"0abc", "+5", "0x10", "-", "4294967296", "-2147483649", "99999999999999999999"}) {
        EXPECT_EQ(error_code(cds_call("Browse", browse_args("0", "BrowseDirectChildren", bad, "0"))), 402)
            << bad;
        EXPECT_EQ(error_code(cds_call("Browse", browse_args("0", "BrowseDirectChildren", "0", bad))), 402)
            << bad;
        EXPECT_EQ(error_code(cds_call("Search", search_args("0", "*", "", bad, "0"))), 402) << bad;
        EXPECT_EQ(error_code(cds_call("Search", search_args("0", "*", "", "0", bad))), 402) << bad;
        EXPECT_EQ(error_code(cms_call("GetCurrentConnectionInfo",
                                      std::string("<ConnectionID>") + bad + "</ConnectionID>")),
                  402)
            << bad;
    }
    // The ends of the ranges are numbers still.
    EXPECT_EQ(browse(many, "BrowseDirectChildren", "4294967295", "4294967295").returned, 0);
    EXPECT_EQ(browse(many, "BrowseDirectChildren", "-2147483648", "-2147483648").returned, 250);
    EXPECT_EQ(error_code(cms_call("GetCurrentConnectionInfo", "<ConnectionID>-2147483648</ConnectionID>")),
              706);
}

TEST_F(ContentDirectory, FilterAndMetadataAgreement) {
    // An empty Filter gives titles and classes only.
    browse_result bare = browse(folder, "BrowseDirectChildren", "0", "0", "", "");
    // Without objects the loop below would check nothing and pass.
    ASSERT_FALSE(bare.objects.empty());
    for (auto& o : bare.objects) {
        EXPECT_EQ(o.xml.find("<res"), std::string::npos) << o.xml;
        EXPECT_EQ(o.xml.find("dc:creator"), std::string::npos) << o.xml;
        EXPECT_NE(o.title, "<none>");
        EXPECT_NE(o.upnp_class, "<none>");
    }
    // Every child's metadata is its entry in the parent's list.
    for (auto& o : browse(folder, "BrowseDirectChildren").objects) {
        // Both requests use the filter "*", so the printed elements can be compared as whole
        // strings, attributes and resources included.
        browse_result m = browse(o.id, "BrowseMetadata");
        ASSERT_EQ(m.objects.size(), 1u) << o.id;
        EXPECT_EQ(m.objects[0].xml, o.xml);
        EXPECT_EQ(m.objects[0].parent, folder);
    }
}

TEST_F(ContentDirectory, SortedBrowse) {
    auto titles = [&](const std::string& sort) {
        std::vector<std::string> t;
        for (auto& o : browse(folder, "BrowseDirectChildren", "0", "0", sort).objects) t.push_back(o.title);
        return t;
    };
    std::vector<std::string> up = titles("+dc:title");
    std::vector<std::string> down = titles("-dc:title");
    ASSERT_GE(up.size(), 5u);
    EXPECT_TRUE(titles_sorted(up));
    EXPECT_EQ(std::vector<std::string>(down.rbegin(), down.rend()), up);
    // A sorted window is a window of the sorted list.
    browse_result w = browse(folder, "BrowseDirectChildren", "1", "2", "+dc:title");
    ASSERT_EQ(w.objects.size(), 2u);
    EXPECT_EQ(w.objects[0].title, up[1]);
    EXPECT_EQ(w.objects[1].title, up[2]);
}

// Sorted pages come from one order of the whole container: pages at any
// index put together give that order, each child once, and the order follows
// every change of the children (added, removed, re-read with a new title).
TEST_F(ContentDirectory, SortedPagesFollowChanges) {
    auto titles = [&](const std::string& id, const std::string& sort, int page) {
        std::vector<std::string> t;
        for (int start = 0;; start += page) {
            browse_result b =
                browse(id, "BrowseDirectChildren", std::to_string(start), std::to_string(page), sort);
            for (auto& o : b.objects) t.push_back(o.title);
            if (b.objects.empty() || start + page >= b.total) break;
        }
        return t;
    };
    for (const char* sort : {"+dc:title", "-dc:title", "-dc:date,+dc:title"}) {
        std::vector<std::string> whole = titles(many, sort, 250);
        ASSERT_EQ(whole.size(), size_t(MANY)) << sort;
        EXPECT_EQ(titles(many, sort, 7), whole) << sort;
        // A page deep in the list is that slice of the whole order.
        browse_result deep = browse(many, "BrowseDirectChildren", "290", "10", sort);
        ASSERT_EQ(deep.objects.size(), 10u) << sort;
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(deep.objects[i].title, whole[290 + i]) << sort;
    }
    std::vector<std::string> up = titles(many, "+dc:title", 250);
    EXPECT_TRUE(titles_sorted(up));
    EXPECT_EQ(up, titles(many, "+dc:title", 250));  // the kept order

    dir.write("lib/many/a0.png", png());
    std::filesystem::remove(dir / "lib/many/p1299.png");
    rescan();
    std::vector<std::string> changed = titles(many, "+dc:title", 250);
    ASSERT_EQ(changed.size(), size_t(MANY));
    EXPECT_EQ(changed.front(), "a0.png");
    EXPECT_EQ(std::count(changed.begin(), changed.end(), up.back()), 0);
    EXPECT_TRUE(titles_sorted(changed));

    std::vector<std::string> before = titles(folder, "+dc:title", 2);
    ASSERT_FALSE(before.empty());
    EXPECT_NE(before.front(), "Aaa");
    std::filesystem::path zebra = dir / "lib/zebra.mp3";
    auto stamp = std::filesystem::last_write_time(zebra);
    dir.write("lib/zebra.mp3", mp3("Aaa", "Band", 30));
    std::filesystem::last_write_time(zebra, stamp + std::chrono::seconds(5));
    rescan();
    std::vector<std::string> after = titles(folder, "+dc:title", 2);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.front(), "Aaa");
    EXPECT_TRUE(titles_sorted(after));
}

struct search_case {
    const char* criteria;  // as XML text
    std::set<std::string> titles;
};

// Each object is found once: from the folder and from the root, the
// originals; from the Music category, which holds references only, one
// reference for each track.
TEST_F(ContentDirectory, Search) {
    const std::set<std::string> audio = {"Tom & Jerry <Live>", "Caf\xc3\xa9", "Zebra", "bell.wav", SAY};
    const search_case cases[] = {
        {"upnp:class derivedfrom &quot;object.item.audioItem&quot;", audio},
        {"dc:title = &quot;Tom &amp; Jerry &lt;Live&gt;&quot;", {"Tom & Jerry <Live>"}},
        {"dc:title contains &quot;&lt;&quot;", {"Tom & Jerry <Live>"}},
        {"dc:title = &quot;Caf\xc3\xa9&quot;", {"Caf\xc3\xa9"}},
        {"dc:title = &quot;CAF\xc3\x89&quot;", {"Caf\xc3\xa9"}},
        {"dc:creator = &quot;Hanna &amp; Barbera&quot;", {"Tom & Jerry <Live>"}},
        {"dc:title contains &quot;Zeb&quot; and upnp:class derivedfrom &quot;object.item.audioItem&quot;",
         {"Zebra"}},
        {"upnp:genre = &quot;Rock&quot;", {}},
        // The album shares its tracks' genre and is found as well, but is no item.
        {"upnp:genre = &quot;other&quot; and upnp:class derivedfrom &quot;object.item&quot;", audio},
        {"upnp:album = &quot;LIB&quot;", audio},
        {"upnp:artist = &quot;band&quot;", {"Caf\xc3\xa9", "Zebra"}},
        {"upnp:artist contains &quot;\xd1\x91\xd0\xbb\xd0\xba\xd0\xb0&quot;", {SAY}},
        {"upnp:artist contains &quot;\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1&quot;", {SAY}},
        {"dc:title = &quot;say \\&quot;hi\\&quot; \\\\ bye&quot;", {SAY}},
        {"dc:title contains &quot;\\&quot;&quot; and upnp:artist exists true", {SAY}},
    };
    for (const search_case& c : cases) {
        for (const std::string& where : {folder, std::string("0"), std::string(CONTENTS_ID_MUSIC)}) {
            browse_result b = search(where, c.criteria);
            std::multiset<std::string> found;
            for (auto& o : b.objects) {
                found.insert(o.title);
                bool reference = o.xml.find("refID=") != std::string::npos;
                EXPECT_EQ(reference, where == CONTENTS_ID_MUSIC) << c.criteria << " in " << where;
            }
            EXPECT_EQ(found, std::multiset<std::string>(c.titles.begin(), c.titles.end()))
                << c.criteria << " in " << where;
            EXPECT_EQ(b.total, int(b.objects.size())) << c.criteria;
        }
    }
    // Depth first: a container's matches follow it.
    browse_result star = search(folder, "*");
    ASSERT_FALSE(star.objects.empty());
    EXPECT_EQ(star.total, 6 + 2 + MANY);  // 5 audio items, the subfolders and their pictures
    EXPECT_EQ(star.returned, 250);
    // Sorted by any property a client sees, letter case aside.
    auto titles = [&](const std::string& sort) {
        std::vector<std::string> t;
        for (auto& o :
             search(folder, "upnp:class derivedfrom &quot;object.item.audioItem&quot;", sort).objects)
            t.push_back(o.title);
        return t;
    };
    using v = std::vector<std::string>;
    EXPECT_EQ(titles("-dc:title"), (v{"Zebra", "Tom & Jerry <Live>", SAY, "Caf\xc3\xa9", "bell.wav"}));
    EXPECT_EQ(titles("+upnp:artist,+dc:title"),
              (v{"Caf\xc3\xa9", "Zebra", "Tom & Jerry <Live>", "bell.wav", SAY}));
    EXPECT_EQ(titles("+upnp:genre,-res@size,+dc:title").size(), 5u);
}

TEST_F(ContentDirectory, CapabilitiesAndStateVariables) {
    response r = cds_call("GetSearchCapabilities", "");
    const std::string search_caps =
        "@id,@parentID,@refID,@restricted,res,res@protocolInfo,dc:title,dc:creator,upnp:class,upnp:album,"
        "upnp:artist,upnp:albumArtist,upnp:genre,dc:date,upnp:originalTrackNumber";
    const std::string sort_caps =
        "dc:title,dc:creator,upnp:class,upnp:album,upnp:artist,upnp:albumArtist,upnp:genre,dc:date,"
        "upnp:originalTrackNumber,res@size,res@duration";
    EXPECT_EQ(element_text(r.body, "SearchCaps"), search_caps);
    r = cds_call("GetSortCapabilities", "");
    EXPECT_EQ(element_text(r.body, "SortCaps"), sort_caps);
    r = cds_call("GetSystemUpdateID", "");
    EXPECT_EQ(element_text(r.body, "Id"), "0");
    const std::pair<const char*, std::string> vars[] = {
        {"SystemUpdateID", "0"},
        {"SearchCapabilities", search_caps},
        {"SortCapabilities", sort_caps},
        {"TransferIDs", ""},
        {"ContainerUpdateIDs", ""},
        {"A_ARG_TYPE_BrowseFlag", ""},
        {"A_ARG_TYPE_UpdateID", ""},
        {"Unknown", "fault 404"},
        {"SourceProtocolInfo", "fault 404"},  // the other service's variable
    };
    for (auto& [var, value] : vars) EXPECT_EQ(query(CDS_CONTROL, var), value) << var;
}

TEST_F(ContentDirectory, SystemUpdateIdCountsEveryChange) {
    // A rescan that finds no difference must not count, or clients would drop their cached tree
    // for nothing.
    rescan();  // nothing new
    EXPECT_EQ(query(CDS_CONTROL, "SystemUpdateID"), "0");
    dir.write("lib/new.wav", wav());
    rescan();
    EXPECT_EQ(query(CDS_CONTROL, "SystemUpdateID"), "1");
    EXPECT_EQ(browse(folder, "BrowseDirectChildren").update_id, 1);
    // A removed file is a change to a client that caches the tree.
    std::filesystem::remove(dir / "lib/zebra.mp3");
    rescan();
    EXPECT_EQ(query(CDS_CONTROL, "SystemUpdateID"), "2");
    EXPECT_TRUE(search(folder, "dc:title = &quot;Zebra&quot;").objects.empty());
    // So is a file that was rewritten with other content.
    std::filesystem::path cafe = dir / "lib/cafe.mp3";
    auto stamp = std::filesystem::last_write_time(cafe);
    dir.write("lib/cafe.mp3", mp3("Caf\xc3\xa9 Nouveau", "Band", 30));
    // Moves the time clearly past the old stamp, so the rewrite shows even on a file system with
    // coarse times.
    std::filesystem::last_write_time(cafe, stamp + std::chrono::seconds(5));
    rescan();
    EXPECT_EQ(query(CDS_CONTROL, "SystemUpdateID"), "3");
    // The refreshed file's new state was recorded by the rescan before, so it isn't taken for
    // changed again.
    rescan();
    EXPECT_EQ(query(CDS_CONTROL, "SystemUpdateID"), "3");
    response r = cds_call("GetSystemUpdateID", "");
    EXPECT_EQ(element_text(r.body, "Id"), "3");
}

TEST_F(ContentDirectory, SubscriptionProperties) {
    sbuf body;
    sbuf_init(&body);
    gena_properties p{"urn:upnp-org:serviceId:ContentDirectory", &body, 1};
    EXPECT_EQ(cds->head.subscribe(&cds->head, &p), 0);
    // The comparison covers the whole text, so it also fixes the order of the properties and that
    // ContainerUpdateIDs is not among them, though a query for it is answered.
    EXPECT_STREQ(body.buf,
                 "<e:property>\r\n<SystemUpdateID>0</SystemUpdateID>\r\n</e:property>\r\n"
                 "<e:property>\r\n<TransferIDs></TransferIDs>\r\n</e:property>\r\n");
    // The second service appends to the same buffer, so the first one's text has to be cleared.
    sbuf_reset(&body);
    EXPECT_EQ(cms->head.subscribe(&cms->head, &p), 0);
    std::string text = body.buf;
    EXPECT_NE(
        text.find("<SourceProtocolInfo>" + std::string(dms_source_pinfo_str(cms)) + "</SourceProtocolInfo>"),
        std::string::npos);
    EXPECT_NE(text.find("<SinkProtocolInfo></SinkProtocolInfo>"), std::string::npos);
    EXPECT_NE(text.find("<CurrentConnectionIDs>0</CurrentConnectionIDs>"), std::string::npos);
    // The buffer belongs to the test. Its text was copied above, so nothing refers to it any more.
    sbuf_free_buffer(&body);
}

TEST_F(ContentDirectory, ConnectionManager) {
    response r = cms_call("GetProtocolInfo", "");
    EXPECT_EQ(unescape(element_text(r.body, "Source")), dms_source_pinfo_str(cms));
    EXPECT_EQ(element_text(r.body, "Sink"), "");
    EXPECT_EQ(error_code(cms_call("GetProtocolInfo", "<X>1</X>")), 402);
    EXPECT_EQ(element_text(cms_call("GetCurrentConnectionIDs", "").body, "ConnectionIDs"), "0");
    EXPECT_EQ(error_code(cms_call("GetCurrentConnectionIDs", "<X>1</X>")), 402);
    EXPECT_EQ(query(CMS_CONTROL, "CurrentConnectionIDs"), "");
    EXPECT_EQ(query(CMS_CONTROL, "A_ARG_TYPE_ConnectionStatus"), "Unknown");
    EXPECT_EQ(query(CMS_CONTROL, "SourceProtocolInfo"), dms_source_pinfo_str(cms));
    EXPECT_EQ(query(CMS_CONTROL, "Nothing"), "fault 404");
    EXPECT_EQ(error_code(cms_call("PrepareForConnection", "")), 602);
    EXPECT_EQ(error_code(cms_call("ConnectionComplete", "<ConnectionID>0</ConnectionID>")), 602);
    EXPECT_EQ(error_code(cms_call("Browse", "")), 401);
    EXPECT_EQ(error_code(cms_call("GetCurrentConnectionInfo", "")), 402);
    r = cms_call("GetCurrentConnectionInfo", "<ConnectionID>5</ConnectionID>");
    EXPECT_EQ(error_code(r), 706);
    EXPECT_EQ(element_text(r.body, "errorDescription"), "Invalid connection reference");

    // Before any fetch the protocolInfo is empty; after a look-up by URL
    // name it is that object's.
    r = cms_call("GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>");
    EXPECT_EQ(element_text(r.body, "ProtocolInfo"), "");
    EXPECT_EQ(element_text(r.body, "RcsID"), "-1");
    EXPECT_EQ(element_text(r.body, "AVTransportID"), "-1");
    EXPECT_EQ(element_text(r.body, "PeerConnectionID"), "-1");
    EXPECT_EQ(element_text(r.body, "Direction"), "Output");
    EXPECT_EQ(element_text(r.body, "Status"), "OK");
    std::string item = search(folder, "dc:title = &quot;Zebra&quot;").objects.at(0).id;
    lock();
    contents* found = dms_cds_contents_lookup(&server, ("/" + item + ".mp3").c_str());
    ASSERT_TRUE(found);
    std::string pinfo = contents_pinfo_text(found);
    EXPECT_EQ(dms_cds_current_content(&server), found);
    unlock();
    r = cms_call("GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>");
    EXPECT_EQ(unescape(element_text(r.body, "ProtocolInfo")), pinfo);
    EXPECT_NE(pinfo.find("audio/mpeg"), std::string::npos);
}

TEST_F(ContentDirectory, HooksAndDestroy) {
    std::string item = search(folder, "dc:title = &quot;Zebra&quot;").objects.at(0).id;
    std::string picture =
        search(folder, "upnp:class derivedfrom &quot;object.item.imageItem&quot;").objects.at(0).id;
    // The hooks are called from the test thread here rather than by the loop, so the test has to
    // hold the lock itself.
    lock();
    contents_seek_request seek{};
    EXPECT_EQ(dms_cds_time_seek(&server, "/99999.mp3", &seek), DMS_CDS_SEEK_NO_OBJECT);
    EXPECT_EQ(dms_cds_time_seek(&server, ("/" + picture + ".png").c_str(), &seek), DMS_CDS_SEEK_UNSUPPORTED);
    // "0" is the root, a container and not a file, so it exists but can't be fetched by a URL.
    EXPECT_EQ(dms_cds_contents_lookup(&server, "/0.mp3"), nullptr);
    // The look-up hooks take the device as their argument, so the HTTP server has to hold this
    // very object.
    EXPECT_EQ(server.server->http.content_arg, &server);
    ASSERT_TRUE(server.server->http.content && server.server->http.content->lookup);

    soap_action a{};
    sXML* args = nullptr;
    // Calls the handler directly, since the action sent over SOAP is refused with 401 before any
    // argument is looked at. Each call parses its own element and releases it again.
    auto destroy = [&](const std::string& xml) {
        sXML_ParseStr(("<u:DestroyObject>" + xml + "</u:DestroyObject>").c_str(), &args);
        a.action = args;
        int32_t r = dms_destroy_object(cds, &a);
        sXML_Unlock(args);
        return r;
    };
    EXPECT_EQ(destroy(""), SOAP_INVALID_ARGS);
    EXPECT_EQ(destroy("<ObjectID>777777</ObjectID>"), SOAP_CDS_NO_SUCH_OBJECT);
    // An existing object is refused as restricted, and the check at the end confirms that its file
    // is still on the disk.
    EXPECT_EQ(destroy("<ObjectID>" + item + "</ObjectID>"), SOAP_CDS_RESTRICTED_OBJECT);
    unlock();
    EXPECT_TRUE(std::filesystem::exists(dir / "lib/zebra.mp3"));
}

TEST_F(ContentDirectory, RescanCycle) {
    lock();
    // Runs the timer's handler by hand instead of waiting for the interval to pass.
    dms_cds_contents_timer(cds);
    unlock();
    // The next rescan of the cycle is armed when this one has ended.
    wait_rescans();
    lock();
    EXPECT_TRUE(cds->contents_timer.pending());
    unlock();
    cds->head.stop(&cds->head);
    EXPECT_FALSE(cds->contents_timer.pending());
}

TEST_F(ContentDirectory, BackgroundRescanLeavesTheLoopFree) {
    write_big("big");
    ASSERT_EQ(start_rescan(), DLNA_OK);
    // Answers that came back while the rescan still ran; the count is not
    // up before it ends. (A short answer: a longer one may wait for the
    // peer's delayed acknowledgement.)
    int answered_meanwhile = 0;
    for (int i = 0; i < 1000 && answered_meanwhile < 5; ++i) {
        // The identifier is fetched first and the state checked after it. A rescan still running
        // at that point was also running when the answer came, whereas the other order would let
        // it end in between.
        std::string id = update_id();
        if (!updating()) break;
        ++answered_meanwhile;
        EXPECT_EQ(id, "0");
    }
    EXPECT_GT(answered_meanwhile, 0) << "no request was answered while the rescan ran";
    wait_rescans();
    // Three thousand new files found by one rescan count as one change of the tree.
    EXPECT_EQ(update_id(), "1");
    browse_result big = browse(find_child(folder, "big"), "BrowseDirectChildren", "0", "1");
    EXPECT_EQ(big.total, BIG);
    rescan();  // nothing new since
    EXPECT_EQ(update_id(), "1");
}

// A host thread's rescan (dms_contentUpdate, which dms_publishFolder runs
// too) takes the loop's lock step by step: requests are answered while it
// reads the files, and a background rescan asked for meanwhile follows it.
TEST_F(ContentDirectory, HostRescanLeavesTheLoopFree) {
    write_big("big");
    // Written by the host thread and read by this one without the lock, hence atomic.
    std::atomic<bool> done{false};
    std::thread host([&] {
        EXPECT_EQ(dms_contentUpdate(&server), DLNA_OK);
        done = true;
    });
    // Seen running under the loop's lock, then answers that came back
    // while it still ran.
    bool seen = false;
    // Waits up to about 5 seconds. The flag ends the wait early if the whole rescan was over
    // before a poll could see it.
    for (int i = 0; i < 5000 && !done && !(seen = updating()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int answered_meanwhile = 0;
    for (int i = 0; seen && i < 1000 && answered_meanwhile < 5; ++i) {
        std::string id = update_id();
        if (!updating()) break;
        ++answered_meanwhile;
        EXPECT_EQ(id, "0");
    }
    // Asked for while the host's rescan may still be running; it is accepted either way.
    EXPECT_EQ(start_rescan(), DLNA_OK);
    // The update must have returned before its result is checked, and the thread uses the server
    // and a local variable of this test.
    host.join();
    EXPECT_GE(answered_meanwhile, 3) << "requests waited for the rescan";
    EXPECT_EQ(update_id(), "1");
    wait_rescans();
    // The rescan that followed found nothing new, so the count stays where the host's rescan left
    // it.
    EXPECT_EQ(update_id(), "1");
    EXPECT_EQ(browse(find_child(folder, "big"), "BrowseDirectChildren", "0", "1").total, BIG);
}

// The service stops while a host thread's rescan runs: the rescan ends at
// its next step and its caller returns; the next rescan makes the tree whole.
TEST_F(ContentDirectory, StopDuringAHostRescan) {
    write_big("big");
    std::atomic<bool> done{false};
    std::thread host([&] {
        // Being cut short by the stop is not an error for the caller.
        EXPECT_EQ(dms_contentUpdate(&server), DLNA_OK);
        done = true;
    });
    // The stop has to fall into the running rescan, so the test waits for it to be seen first,
    // within the same bound of about 5 seconds.
    for (int i = 0; i < 5000 && !done && !updating(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock();
    cds->head.stop(&cds->head);
    unlock();
    // Would not return if the rescan waited for a service that no longer drives it.
    host.join();
    EXPECT_FALSE(updating());
    rescan();
    EXPECT_EQ(browse(find_child(folder, "big"), "BrowseDirectChildren", "0", "1").total, BIG);
}

TEST_F(ContentDirectory, BackgroundRescanCountsRemovalsAndRefreshes) {
    std::filesystem::remove(dir / "lib/zebra.mp3");
    ASSERT_EQ(start_rescan(), DLNA_OK);
    wait_rescans();
    EXPECT_EQ(update_id(), "1");
    std::filesystem::path cafe = dir / "lib/cafe.mp3";
    auto stamp = std::filesystem::last_write_time(cafe);
    dir.write("lib/cafe.mp3", mp3("Caf\xc3\xa9 Nouveau", "Band", 30));
    std::filesystem::last_write_time(cafe, stamp + std::chrono::seconds(5));
    ASSERT_EQ(start_rescan(), DLNA_OK);
    wait_rescans();
    EXPECT_EQ(update_id(), "2");
    // With nothing changed on the disk, a background rescan leaves the count alone just as the
    // blocking one does.
    ASSERT_EQ(start_rescan(), DLNA_OK);
    wait_rescans();
    EXPECT_EQ(update_id(), "2");
}

TEST_F(ContentDirectory, RequestsDuringABackgroundRescan) {
    size_t children = browse(folder, "BrowseDirectChildren").objects.size();
    // Requests while one runs make one more rescan after it, which finds
    // what the running one may have listed too early.
    write_big("big");
    ASSERT_EQ(start_rescan(), DLNA_OK);
    dir.write("lib/late.wav", wav());
    ASSERT_EQ(start_rescan(), DLNA_OK);
    // A rescan is already waiting at this point if the first is still running, so this request
    // joins it rather than adding a third.
    ASSERT_EQ(start_rescan(), DLNA_OK);
    wait_rescans();
    // The two new children are the folder "big" and late.wav.
    EXPECT_EQ(browse(folder, "BrowseDirectChildren").objects.size(), children + 2);
    std::string after = update_id();
    // 1 if the first rescan still came upon late.wav, so that the second found nothing; 2 if the
    // file was left for the second one.
    EXPECT_TRUE(after == "1" || after == "2") << after;
    // A blocking rescan ends a running background one and counts its
    // changes with its own: once, and complete when it returns.
    write_big("big2");
    ASSERT_EQ(start_rescan(), DLNA_OK);
    rescan();
    EXPECT_FALSE(updating());
    // Both passes may have found part of "big2", yet together they add just one.
    EXPECT_EQ(update_id(), std::to_string(std::stoi(after) + 1));
    EXPECT_EQ(browse(find_child(folder, "big2"), "BrowseDirectChildren", "0", "1").total, BIG);
}

TEST_F(ContentDirectory, StopDuringABackgroundRescan) {
    write_big("big");
    ASSERT_EQ(start_rescan(), DLNA_OK);
    // The service can be stopped in the middle of a rescan, and when the call returns nothing runs
    // or waits any more.
    cds->head.stop(&cds->head);
    EXPECT_FALSE(updating());
    // The half-done tree is whole again after the next rescan.
    rescan();
    EXPECT_EQ(browse(find_child(folder, "big"), "BrowseDirectChildren", "0", "1").total, BIG);
    // The cycle's rescan still runs when the service is freed.
    std::filesystem::remove_all(dir / "lib/big");
    // A new set of files gives the cycle's rescan enough to do that it is still busy when TearDown
    // frees the service.
    write_big("big3");
    lock();
    dms_cds_contents_timer(cds);
    unlock();
    EXPECT_TRUE(updating());
}

// The pool's key of the fixture's connections (made without a peer address)
// and of a job of the test's own.
constexpr uint64_t CLIENT_KEY = 0;
constexpr uint64_t HELD_KEY = 0x0a5f0009;

// A Search waits parked for a worker that the test holds: another client's
// Browse is answered meanwhile, and the request sent behind the Search on
// its own connection is answered after it, in order.
TEST_F(ContentDirectory, OthersAreAnsweredWhileASearchWaitsParked) {
    work_pool* pool = one_worker();
    ASSERT_TRUE(pool);
    test_support::work_gate gate;
    test_support::work_gate::job held;
    gate.prepare(&held, loop, HELD_KEY);
    ASSERT_TRUE(work_pool_submit(pool, &held.work));
    ASSERT_TRUE(gate.wait_started(held));
    test_support::send_all(client, action_request(CDS_CONTROL, CDS_TYPE, "Search",
                                                  search_args("0", "dc:title contains &quot;Zebra&quot;")) +
                                       action_request(CDS_CONTROL, CDS_TYPE, "GetSystemUpdateID", ""));
    int other = connect_another();
    test_support::send_all(
        other, action_request(CDS_CONTROL, CDS_TYPE, "Browse", browse_args(folder, "BrowseDirectChildren")));
    browse_result listed = result_of(read_response(other));
    EXPECT_EQ(listed.error, 0);
    EXPECT_GT(listed.returned, 0);
    ASSERT_TRUE(wait_for([&] { return work_pool_admitted(pool, CLIENT_KEY) == 1; }));
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), -1) << "answered while its worker was held";
    gate.open();
    browse_result found = result_of(read_response(client));
    ASSERT_EQ(found.objects.size(), 1u);
    EXPECT_EQ(found.objects[0].title, "Zebra");
    EXPECT_NE(element_text(read_response(client).body, "Id"), "<none>");
    EXPECT_TRUE(gate.wait_ended(held));
    close(other);
}

// A parked Search whose client leaves, while it waits for a worker and
// while it runs on one: the connection goes at once, the request is taken
// back or its answer dropped, and nothing is left over (the ASan build
// checks for leaks).
TEST_F(ContentDirectory, AParkedSearchWhoseClientLeavesIsReleased) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "on a worker" : "waiting for a worker");
        if (!session) reconnect();
        lock();
        work_pool_free(cds->workers);
        cds->workers = nullptr;
        unlock();
        work_pool* pool = one_worker();
        ASSERT_TRUE(pool);
        test_support::work_gate gate;
        test_support::work_gate::job held;
        // Held ahead of it on the one worker, or in the tree's lock, which
        // the Search waits for on its worker.
        if (!running) {
            gate.prepare(&held, loop, HELD_KEY);
            ASSERT_TRUE(work_pool_submit(pool, &held.work));
            ASSERT_TRUE(gate.wait_started(held));
        }
        contents_lock& tree = *cds->manager->tree_lock;
        if (running) tree.lock();
        test_support::send_all(client,
                               action_request(CDS_CONTROL, CDS_TYPE, "Search", search_args("0", "*")));
        ASSERT_TRUE(wait_for([&] {
            return running ? work_pool_running(pool) == 1 : work_pool_admitted(pool, CLIENT_KEY) == 1;
        }));
        close(client);
        client = -1;
        EXPECT_TRUE(connection_gone());
        EXPECT_EQ(work_pool_admitted(pool, CLIENT_KEY), running ? 1u : 0u);
        if (running) tree.unlock();
        gate.open();
        EXPECT_TRUE(running || gate.wait_ended(held));
        EXPECT_TRUE(wait_for([&] { return work_pool_admitted(pool, CLIENT_KEY) == 0; }));
        reconnect();
        EXPECT_EQ(search("0", "dc:title = &quot;Zebra&quot;").objects.size(), 1u);
    }
}

// Several clients at once, each on its connection: Searches on the
// workers, Browse in a new order (a worker builds it) and in the kept one,
// and file GETs on the loop. Every answer is whole.
TEST_F(ContentDirectory, SearchBrowseAndGetsFromSeveralClients) {
    std::string zebra;
    for (const didl_object& o : browse(folder, "BrowseDirectChildren").objects)
        if (o.title == "Zebra") zebra = o.id;
    ASSERT_FALSE(zebra.empty());
    std::atomic<int> failures{0};
    auto client_loop = [&](int n) {
        int fd = connect_another();
        for (int i = 0; i < 12; ++i) {
            std::string request;
            switch ((n + i) % 4) {
                case 0:
                    request =
                        action_request(CDS_CONTROL, CDS_TYPE, "Search",
                                       search_args("0", "dc:title contains &quot;e&quot;", "+dc:title"));
                    break;
                case 1:
                    request = action_request(CDS_CONTROL, CDS_TYPE, "Browse",
                                             browse_args(many, "BrowseDirectChildren", "0", "10",
                                                         i % 2 ? "-dc:title" : "+dc:date"));
                    break;
                case 2:
                    request = action_request(CDS_CONTROL, CDS_TYPE, "Browse",
                                             browse_args(folder, "BrowseMetadata"));
                    break;
                default:
                    request = "GET /" + zebra + ".mp3 HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
            }
            test_support::send_all(fd, request);
            response r = read_response(fd);
            if (r.status != 200 || !r.complete) ++failures;
        }
        close(fd);
    };
    std::vector<std::thread> clients;
    for (int n = 0; n < 4; ++n) clients.emplace_back(client_loop, n);
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
