// Browse and Search answers over a generated library, compared with answers
// recorded before: a change of how the tree is held in memory must not change
// one byte of what clients get. The fixture keeps one MD5 per answer. Also:
// the same requests, from the loop's thread and from one that does not hold
// the loop's lock, while rescans change the tree (a ThreadSanitizer test).
//
// Re-record (after a change that is meant to change answers):
//   DMS_ANSWERS_RECORD=all    build/dms_tests --gtest_filter='CdsAnswers.*'
//   DMS_ANSWERS_RECORD=search build/dms_tests --gtest_filter='CdsAnswers.*'
// ("search" rewrites only the Search lines). DMS_ANSWERS_DUMP=DIR writes
// every answer in full into DIR, for a diff between two builds.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dlna/base/uuid.h"
#include "dlna/contents/contents.h"
#include "dlna/contents/contents_fragments.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/http/http_server.h"
#include "dlna/soap/soap_server.h"
#include "dlna/upnp/upnp_server.h"
#include "dlna/xml/sxml.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/netif_iphelper.h"
#include "tests/support/temp_dir.h"

namespace {

// The path is fixed at build time and points into the source tree, so recording rewrites the
// fixture there, whatever the working directory is.
constexpr const char* FIXTURE = DLNA_SOURCE_DIR "/tests/dms/data/cds_answers.txt";

// ID3v2.4 sizes carry seven bits per byte with the top bit clear, so that they can't look like an
// MPEG sync. 300 is 2 * 128 + 44 and becomes the bytes 0, 0, 2, 44.
std::string syncsafe(uint32_t n) {
    return {char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
}

// MPEG-1 layer III frames behind an ID3v2.4 tag.
std::string tagged_mp3(const std::map<std::string, std::string>& frames, int count) {
    std::string body;
    // The map yields the frames in the order of their identifiers, so equal tags give equal bytes.
    // The leading byte 3 marks the text as UTF-8 and counts towards the frame's size; the two zero
    // bytes after the size are the frame's flags.
    for (const auto& [id, text] : frames) {
        std::string data = "\x03" + text;
        body += id + syncsafe(static_cast<uint32_t>(data.size())) + std::string(2, '\0') + data;
    }
    // The length is given because the literal holds zero bytes, at which a plain conversion would
    // stop. The size written here leaves out the ten bytes of the tag header itself.
    std::string out = std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<uint32_t>(body.size())) + body;
    // The header says 128 kbit/s at 44.1 kHz without padding, which makes a frame of 144 * 128000
    // / 44100 = 417 bytes, rounded down: 4 of header and 413 of filler. Another filler length
    // would put the next sync in the wrong place.
    std::string frame = std::string("\xff\xfb\x90\x00", 4) + std::string(413, '\x55');
    for (int i = 0; i < count; ++i) out += frame;
    return out;
}

std::string be32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// A PNG header: the handler reads the dimensions only.
std::string png(uint32_t w, uint32_t h) {
    // Four bytes each of width and height and five more make the 13 announced as the chunk's
    // length. The checksums are written as zero and there is no image data, so this serves a
    // reader of the header and not a full decoder.
    std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + ihdr + be32(0) + be32(0) + "IEND" +
           be32(0);
}

std::string md5_hex(const std::string& text) {
    dlna_MD5_CTX c;
    dlna_MD5Init(&c);
    dlna_MD5Update(&c, text.data(), static_cast<uint32_t>(text.size()));
    uint8_t d[16];
    dlna_MD5Final(d, &c);
    char hex[33];
    // Each step writes two digits and a terminator that the next step overwrites. The last one
    // starts at 30 and ends at 32, hence the 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// The name is the key of the answer in the fixture, so it has to be unique in the list and free of
// line breaks. The arguments are XML text ready to be put into the action element.
struct request {
    std::string name;
    std::string action;  // "Browse" or "Search"
    std::string args;
};

// Nothing is escaped here: the caller passes text that is already valid inside an element. A count
// of 0 asks for everything from the start index on.
std::string browse(const std::string& id, const std::string& flag, int start, int count,
                   const std::string& sort = "", const std::string& filter = "*") {
    return "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>" + filter +
           "</Filter><StartingIndex>" + std::to_string(start) + "</StartingIndex><RequestedCount>" +
           std::to_string(count) + "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>";
}

std::string search(const std::string& id, const std::string& criteria, int start, int count,
                   const std::string& sort = "", const std::string& filter = "*") {
    return "<ContainerID>" + id + "</ContainerID><SearchCriteria>" + criteria + "</SearchCriteria><Filter>" +
           filter + "</Filter><StartingIndex>" + std::to_string(start) + "</StartingIndex><RequestedCount>" +
           std::to_string(count) + "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>";
}

// Builds a media server over a generated library on disk, with an event loop running on its own,
// but without network services on the interface. Tests call the content service's action handler
// directly through answer(). Whatever an answer can contain, such as titles, dates and the
// interface in URLs, is fixed here, so that answers can be compared between runs.
class CdsAnswers : public ::testing::Test {
protected:
    static constexpr int FOLDERS = 24;
    static constexpr int TRACKS = 100;  // per folder
    static constexpr int PHOTOS = 150;

    void SetUp() override {
        write_library();
        loop = dlnaProgressAllocPeer();
        ASSERT_TRUE(loop);
        dlnaProgressStartPeer(loop);
        std::filesystem::create_directories(dir / "config");
        {
            // The lock is let go at the end of this block, because add_interface() takes it again
            // and waits for work that is not done by this thread.
            progress_lock lock(loop);
            server.server = upnp_server_alloc(loop, 2869, (dir / "config").c_str(), (dir / "config").c_str(),
                                              "dms.xml", 0, nullptr, nullptr, nullptr);
            ASSERT_TRUE(server.server);
            // The interface is only written into URLs: nothing is started on it.
            upnp_if_manager* ifm = server.server->if_manager;
            // These stubs report success and do nothing. They have to be in place before
            // add_interface() announces the interface.
            auto none = [](upnp_if_manager*, upnp_if*) { return 0; };
            auto none_a = [](upnp_if_manager*, upnp_if_address*) { return 0; };
            ifm->if_add = ifm->if_delete = ifm->if_up = ifm->if_down = none;
            ifm->address_up = ifm->address_down = none_a;
            // The service is read from the array at the time of the call, so it can be stored
            // there after the allocation below.
            server.service_lookup = [](dms* d, int32_t index) {
                return index == DMS_SERVICE_CDS ? d->services[0] : nullptr;
            };
            cds = dms_cds_alloc(&server);
            ASSERT_TRUE(cds);
            server.services[0] = &cds->head;
        }
        add_interface();
        {
            progress_lock lock(loop);
            ASSERT_EQ(contents_manager_publish(cds->manager, (dir / "lib").c_str()), 1);
            ASSERT_EQ(contents_manager_append_dir_to_usr(cds->manager), 1);
        }
        // The library is published before the start, and the tests look up objects by title right
        // after SetUp, so they count on the tree being filled when this returns.
        cds->head.start(&cds->head);
    }
    void TearDown() override {
        {
            // The service goes before the server it belongs to. The block ends before the loop is
            // stopped and freed, since the lock's destructor still needs the loop.
            progress_lock lock(loop);
            dms_cds_free(cds);
            upnp_server_free(server.server);
        }
        dlnaProgressStopPeer(loop);
        dlnaProgressFreePeer(loop);
    }

    // Everything about a track follows from its number n, so each run writes the same library.
    // Track 705 is folder107/track1005.mp3: 705 % 8 = 1 and 705 % 700 = 5 give the title "day 5"
    // and the genre Jazz, 705 % 37 = 2 gives "Artist 2", and 705 % 53 = 16 gives "Album 16".
    void write_library() {
        const char* genres[] = {"Rock", "Jazz", "Pop", "Blues", "Folk", "Metal", "Soul", "Punk"};
        // The words mix upper and lower case for sorting and searching, and bring in a non-ASCII
        // letter, an ampersand and angle brackets, which have to be escaped in the answers.
        const char* words[] = {"Night",       "day",         "Rain",   "sun",
                               "Caf\xc3\xa9", "Tom & Jerry", "<Live>", "Zebra"};
        std::string photo = png(640, 480);
        for (int f = 0; f < FOLDERS; ++f) {
            std::string folder = "lib/music/folder" + std::to_string(100 + f);
            for (int t = 0; t < TRACKS; ++t) {
                int n = f * TRACKS + t;
                std::map<std::string, std::string> tags = {
                    {"TIT2", std::string(words[n % 8]) + " " + std::to_string(n % 700)},
                    {"TPE1", "Artist " + std::to_string(n % 37)},
                    {"TALB", "Album " + std::to_string(n % 53)},
                    {"TCON", genres[n % 8]},
                    {"TRCK", std::to_string(t % 17 + 1)},
                };
                // Some files carry no album or artist: the views' defaults.
                if (n % 29 == 0) tags.erase("TALB");
                // Tracks 0, 899 and 1798 are multiples of both 29 and 31 and lose both tags. The
                // frame count below runs from 2 to 6, so sizes and durations differ too.
                if (n % 31 == 0) tags.erase("TPE1");
                write(folder + "/track" + std::to_string(1000 + t) + ".mp3", tagged_mp3(tags, 2 + n % 5), n);
            }
        }
        // Every third photo goes to "b", so "a" holds 100 and "b" 50.
        for (int p = 0; p < PHOTOS; ++p)
            write("lib/photos/" + std::string(p % 3 ? "a" : "b") + "/img" + std::to_string(100 + p) + ".png",
                  photo, p);
        // One more track, several folders down, brings the total to 24 * 100 + 1 = 2401.
        write("lib/music/folder100/deep/er/inside.mp3", tagged_mp3({{"TIT2", "Inside"}}, 3), 1);
    }

    void write(const std::string& name, const std::string& bytes, int n) {
        std::filesystem::path path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement. The times must be set after
        // that, or the last write would replace them.
        std::ofstream(path, std::ios::binary) << bytes;
        // Fixed times: dates are part of the answers.
        timeval times[2] = {{1600000000 + n * 3600, 0}, {1600000000 + n * 3600, 0}};
        // Each step of n is one hour, so neighbouring tracks have different dates and sorting by
        // date has a definite order.
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }

    void add_interface() {
        upnp_if_manager* ifm = server.server->if_manager;
        // The index 7 ties things together: the address below names it, the lookup uses it, and
        // the tests pass it to answer() as the interface of the request.
        netif_if r{7, const_cast<char*>("eth"), const_cast<char*>("test"), NETIF_FLAG_UP, {0, 1, 2, 3, 4, 5}};
        ASSERT_EQ(upnp_netif_callback(UPNP_NETIF_IF_ADD, ifm, &r), 0);
        netif_address a{7, {}, 24};
        ASSERT_EQ(dlna_inet_aton("10.91.0.2", &a.address), 1);
        ASSERT_EQ(upnp_netif_callback(UPNP_NETIF_ADDRESS_ADD, ifm, &a), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The lock is taken for each look and released before the sleep, so that the loop can get
        // on with the pending work. The deadline turns a hang into a failure after 20 seconds.
        for (;;) {
            {
                progress_lock lock(loop);
                if (ifm->pending.empty()) {
                    upnp_if* i = upnp_if_lookup(ifm, 7);
                    ASSERT_TRUE(i);
                    // The stubs started nothing, so the flags of a running interface are set by
                    // hand, under the lock.
                    i->flags |= UPNP_IF_UPNP_RUNNING | UPNP_IF_UPNP_UP;
                    return;
                }
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The whole answer (fault code or output arguments) of one action, as
    // the service gives it to the SOAP server; on the loop's lock, or as a
    // request on another thread would be answered, with the tree's only.
    std::string answer(const request& q, int32_t if_index, bool loop_lock = true) {
        // The prefixes are not declared in this envelope; the action element is found below by its
        // literal name, for example "u:Browse".
        std::string envelope = "<s:Envelope><s:Body><u:" + q.action + ">" + q.args + "</u:" + q.action +
                               "></s:Body></s:Envelope>";
        sXML* doc = nullptr;
        EXPECT_EQ(sXML_ParseStr(envelope.c_str(), &doc), SXML_OK) << envelope;
        sXML* response = sXML_ElementNew(("u:" + q.action + "Response").c_str(), nullptr);
        soap_action a{};
        a.action_name = q.action.c_str();
        a.request = doc;
        a.action = sXML_getFirstElementByTagName(doc, ("u:" + q.action).c_str());
        a.response = response;
        a.keep_alive = 1;
        a.if_index = if_index;
        int32_t code;
        // The lock covers the handler alone. Parsing the request and printing the response work on
        // documents private to this call.
        if (loop_lock) {
            progress_lock lock(loop);
            code = cds->head.action(&cds->head, &a);
        } else {
            code = cds->head.action(&cds->head, &a);
        }
        // The code gets a line of its own at the front, so that a test can cut it off and compare
        // it without the rest.
        std::string out = "code " + std::to_string(code) + "\n";
        char* printed = sXML_PrintDocument(response);
        if (printed) out += printed;
        xfree(MEM_XML, printed);
        // The action element belongs to the request document, so the documents are released after
        // the handler has returned and the response is printed.
        sXML_Unlock(response);
        sXML_Unlock(doc);
        return out;
    }

    // Identifier of the child titled title, read from a Browse answer.
    std::string child_id(const std::string& parent, const std::string& title) {
        // The listing inside the answer is itself escaped XML, hence the entities in the needle,
        // and the title has to be given in the form it has there. The lookup covers the first 250
        // children; a title beyond them gives "none".
        std::string a = answer({"", "Browse", browse(parent, "BrowseDirectChildren", 0, 250, "", "")}, 7);
        std::string needle = "&lt;dc:title&gt;" + title + "&lt;/dc:title&gt;";
        size_t at = a.find(needle);
        if (at == std::string::npos) return "none";
        // The search goes back from the title to the opening tag of the same object. It is
        // case-sensitive, so it passes over parentID and refID. The 9 added below is the length of
        // the needle, which leaves the position at the first character of the identifier.
        size_t id = a.rfind("id=&quot;", at);
        if (id == std::string::npos) return "none";
        id += 9;
        return a.substr(id, a.find("&quot;", id) - id);
    }

    // Identifiers are looked up by title where they come from the scan. A failed lookup yields
    // "none", which is then browsed like any other identifier, so the list keeps its length and
    // the difference shows up in the answers. The order decides the lines of a recorded fixture
    // and the numbers of the dumped files.
    std::vector<request> requests() {
        std::string music = child_id("1", "lib") == "none" ? "none" : child_id(child_id("1", "lib"), "music");
        std::string folder = child_id(music, "folder107");
        std::string artists = CONTENTS_ID_MUSIC_ARTIST, genres = CONTENTS_ID_MUSIC_GENRE;
        std::string artist = child_id(artists, "Artist 5");
        std::string genre = child_id(genres, "Jazz");
        std::string album = child_id(CONTENTS_ID_MUSIC_ALBUM, "Album 12");
        std::string all = CONTENTS_ID_ALL_MUSIC;
        std::vector<request> out;
        auto b = [&](const std::string& name, const std::string& args) {
            out.push_back({name, "Browse", args});
        };
        auto s = [&](const std::string& name, const std::string& args) {
            out.push_back({name, "Search", args});
        };
        const char* meta = "BrowseMetadata";
        const char* kids = "BrowseDirectChildren";
        // The identifier is part of the name, so an object that gets another identifier appears as
        // a request that was not recorded.
        for (const std::string& id : {std::string("0"), std::string("1"), music, folder, all, artists, artist,
                                      genre, album, std::string(CONTENTS_ID_PICTURES)})
            b("meta " + id, browse(id, meta, 0, 0));
        // "day 5" is track 705, the sixth file of folder107.
        b("meta first track", browse(child_id(folder, "day 5"), meta, 0, 0));
        b("meta reference", browse(child_id(all, "Night 0"), meta, 0, 0));
        b("meta filtered", browse(folder, meta, 0, 0, "", "dc:title,upnp:class,res"));
        for (const std::string& id : {std::string("0"), std::string("1"), std::string(CONTENTS_ID_MUSIC),
                                      artists, genres, std::string(CONTENTS_ID_MUSIC_ALBUM), music, artist,
                                      genre, album, std::string(CONTENTS_ID_ALL_PICTURES)})
            b("children " + id, browse(id, kids, 0, 100));
        // With 2401 tracks, the page from 2300 is full, the one from 2399 holds the last two, and
        // 2500 lies past the end.
        for (int start : {0, 100, 1234, 2300, 2399, 2500})
            b("all music page " + std::to_string(start), browse(all, kids, start, 100));
        b("all music whole", browse(all, kids, 0, 0));
        // The criteria cover both directions and a second key. The page from 1700 checks the order
        // deep in the list, where a sort that gets only the first page right would fail.
        for (const char* sort :
             {"+dc:title", "-dc:title", "+upnp:artist,-dc:date", "-dc:date", "+upnp:genre,+dc:title"}) {
            b(std::string("all music sorted ") + sort, browse(all, kids, 0, 100, sort));
            b(std::string("all music sorted ") + sort + " late", browse(all, kids, 1700, 100, sort));
        }
        b("folder sorted", browse(folder, kids, 0, 0, "-dc:title"));
        b("folder filter empty", browse(folder, kids, 0, 20, "", ""));
        b("folder filter some", browse(folder, kids, 10, 20, "", "dc:creator,upnp:album,res@duration"));
        b("photos", browse(child_id(child_id(child_id("1", "lib"), "photos"), "a"), kids, 0, 0));
        const char* audio = "upnp:class derivedfrom &quot;object.item.audioItem&quot;";
        s("search audio", search("0", audio, 0, 100));
        s("search audio late", search("0", audio, 5000, 100));
        s("search audio sorted", search("0", audio, 300, 100, "+dc:title"));
        // This search and the next differ in the case of the word alone, so the two recorded
        // answers pin how case is treated.
        s("search title", search("0", "dc:title contains &quot;Rain&quot;", 0, 0));
        s("search title case", search("0", "dc:title contains &quot;rain&quot;", 0, 0));
        s("search artist", search("0", "dc:creator = &quot;Artist 5&quot;", 0, 0, "-dc:title"));
        s("search album", search(music, "upnp:album = &quot;Album 12&quot; and " + std::string(audio), 0, 0));
        s("search image", search("0", "upnp:class = &quot;object.item.imageItem&quot;", 0, 50));
        s("search or",
          search(folder, "dc:title contains &quot;Zebra&quot; or dc:title contains &quot;sun&quot;", 0, 0));
        s("search all", search(artist, "*", 0, 0));
        s("search refid", search("0", "@refID exists true", 0, 30));
        s("search container", search("0", "upnp:class derivedfrom &quot;object.container&quot;", 0, 0));
        s("search genre", search("0", "upnp:genre = &quot;Jazz&quot;", 0, 40));
        // The ampersand is escaped twice: once the envelope is parsed, the criteria still contain
        // an escaped ampersand.
        s("search amp", search("0", "dc:title contains &quot;Tom &amp;amp; Jerry&quot;", 0, 0, "+dc:date"));
        return out;
    }

    test_support::temp_dir dir{"cds-answers"};
    event_manager* loop = nullptr;
    dms server{};
    dms_cds* cds = nullptr;
};

// Compares the digest of each answer with the recorded one, or, when DMS_ANSWERS_RECORD is set,
// writes the fixture anew. An empty value of the variable counts as not set.
TEST_F(CdsAnswers, SameAsRecorded) {
    std::map<std::string, std::string> recorded;
    {
        std::ifstream in(FIXTURE);
        std::string line;
        while (std::getline(in, line)) {
            // The digest holds no tab, so splitting at the last one is right even for a name that
            // has tabs.
            size_t tab = line.rfind('\t');
            if (tab != std::string::npos) recorded[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    const char* record = std::getenv("DMS_ANSWERS_RECORD");
    const char* dump = std::getenv("DMS_ANSWERS_DUMP");
    std::string mode = record ? record : "";
    std::vector<request> list = requests();
    std::map<std::string, std::string> now;
    int n = 0;
    for (const request& q : list) {
        std::string text = answer(q, 7);
        now[q.name] = md5_hex(text);
        if (dump) {
            std::filesystem::create_directories(dump);
            // Files are numbered by position in the list, and the name is on the first line, as it
            // may not suit a file name.
            std::ofstream(std::filesystem::path(dump) / (std::to_string(n) + ".txt")) << q.name << "\n"
                                                                                      << text;
        }
        ++n;
        if (mode.empty()) {
            auto it = recorded.find(q.name);
            // A missing name ends the test, since there is nothing to compare with. A differing
            // digest lets it go on, so one run lists all the answers that changed.
            ASSERT_NE(it, recorded.end()) << "not recorded: " << q.name;
            EXPECT_EQ(now[q.name], it->second) << q.name;
        }
    }
    if (mode.empty()) {
        // The loop above finds requests without a record; the sizes find records without a
        // request.
        EXPECT_EQ(recorded.size(), now.size()) << "the fixture names requests that are gone";
        return;
    }
    // The mode is checked before the file is opened, because opening it for writing empties it.
    // The old digests were read at the start and are still at hand.
    ASSERT_TRUE(mode == "all" || mode == "search") << "DMS_ANSWERS_RECORD is all or search";
    std::ofstream out(FIXTURE);
    for (const request& q : list) {
        // In "search" mode a Browse line keeps its old digest, even if the answer differs now. A
        // Browse request without a record gets the new one.
        bool fresh = mode == "all" || q.action == "Search" || !recorded.count(q.name);
        out << q.name << '\t' << (fresh ? now[q.name] : recorded[q.name]) << '\n';
    }
}

// Rescans (in the background, and one on a host thread) add, change and
// remove files while Browse, Search and the HTTP server's look-ups run on
// the loop's lock and on a thread without it. The answers stay whole.
TEST_F(CdsAnswers, RequestsWhileRescansChangeTheTree) {
    std::vector<request> list = requests();
    // Each answer keeps its code, or says that its object went.
    std::vector<std::string> codes;
    for (const request& q : list) {
        std::string text = answer(q, 7);
        codes.push_back(text.substr(0, text.find('\n')));
    }
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    auto reader = [&](bool loop_lock) {
        // The reader goes through the list at least once, even if the rescans finish first, and
        // then repeats it until told to stop.
        for (size_t i = 0; !done.load() || i < list.size(); ++i) {
            const request& q = list[i % list.size()];
            std::string text = answer(q, 7, loop_lock);
            std::string code = text.substr(0, text.find('\n'));
            // A rescan can remove an object that a request names, so "no such object" is accepted
            // besides the first code. Contents are not compared here, as they change with the
            // tree.
            EXPECT_TRUE(code == codes[i % list.size()] ||
                        code == "code " + std::to_string(SOAP_CDS_NO_SUCH_OBJECT))
                << q.name << ": " << text.substr(0, 200);
            ++answered;
        }
    };
    auto fetcher = [&] {
        const http_content_hooks* hooks = server.server->http.content;
        for (int n = 0; !done.load(); n = (n + 1) % 3000) {
            std::string path = "/" + std::to_string(n) + ".mp3";
            // The object found is used between hold and release only. The release follows on every
            // pass, also when the path names nothing.
            int held = hooks->hold(&server, path.c_str(), 0);
            if (contents* o = hooks->lookup(&server, path.c_str())) {
                EXPECT_TRUE(hooks->kind(o) != 0);
                (void)hooks->file_path(o);
            }
            hooks->release(&server, held);
        }
    };
    std::thread on_loop(reader, true), beside(reader, false), http(fetcher);
    // The four rounds take 20 tracks each out of folder100 to folder103 and add 20 new files each
    // in folders of their own.
    for (int round = 0; round < 4; ++round) {
        std::string folder = "lib/music/folder10" + std::to_string(round);
        for (int t = 0; t < 20; ++t)
            std::filesystem::remove(dir / (folder + "/track" + std::to_string(1000 + t) + ".mp3"));
        for (int t = 0; t < 20; ++t)
            write("lib/music/new" + std::to_string(round) + "/n" + std::to_string(t) + ".mp3",
                  tagged_mp3({{"TIT2", "New " + std::to_string(t)}, {"TPE1", "Artist 5"}}, 2), 5000 + t);
        // Rounds 0 and 2 use the background rescan and wait for it, rounds 1 and 3 run the whole
        // update on this thread, both while the readers go on.
        if (round % 2 == 0) {
            {
                progress_lock lock(loop);
                ASSERT_EQ(dms_cds_contents_update_start(cds), 0);
            }
            // At most 6000 waits of 5 ms, about 30 seconds. The wait ends when no rescan is
            // running and none is scheduled to follow, so the next round starts from a settled
            // tree.
            for (int i = 0; i < 6000; ++i) {
                {
                    progress_lock lock(loop);
                    if (!dms_cds_contents_updating(cds) && !cds->rescan_next.pending()) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            dms_cds_contents_update(cds);  // a host thread's rescan, step by step
        }
    }
    done = true;
    on_loop.join();
    beside.join();
    http.join();
    EXPECT_GT(answered.load(), 0);
    // Everything the rounds did is in the tree: 80 tracks fewer, 80 more.
    std::string all = answer({"", "Browse", browse(CONTENTS_ID_ALL_MUSIC, "BrowseDirectChildren", 0, 1)}, 7);
    // The request asks for one child, but TotalMatches counts them all: 2401 - 80 + 80 = 2401.
    EXPECT_NE(all.find("<TotalMatches>" + std::to_string(FOLDERS * TRACKS + 1) + "</TotalMatches>"),
              std::string::npos)
        << all.substr(all.size() > 300 ? all.size() - 300 : 0);
}

// Answers are written from the fragments kept of earlier ones: whatever a
// rescan changed (files gone, new, re-read with other tags), each answer is
// the one written anew without them.
TEST_F(CdsAnswers, KeptFragmentsAreTheAnswersWrittenAnew) {
    std::vector<request> list = requests();
    // The first call can leave fragments behind and the second can use them; both have to give the
    // same text, before anything has changed.
    for (const request& q : list) ASSERT_EQ(answer(q, 7), answer(q, 7)) << q.name;
    // Three kinds of change in one rescan: tracks removed from folder107, tracks of folder108
    // rewritten under their old paths with new tags and times, and files in a new folder.
    // Identifiers in the list that are gone by then have to give the same fault both ways.
    for (int t = 0; t < 10; ++t) {
        std::filesystem::remove(dir / ("lib/music/folder107/track" + std::to_string(1000 + t) + ".mp3"));
        write("lib/music/folder108/track" + std::to_string(1000 + t) + ".mp3",
              tagged_mp3({{"TIT2", "Changed " + std::to_string(t)}, {"TPE1", "Artist 5"}}, 3), 9000 + t);
        write("lib/music/new/n" + std::to_string(t) + ".mp3", tagged_mp3({{"TIT2", "Rain New"}}, 2),
              9100 + t);
    }
    dms_cds_contents_update(cds);
    contents_manager* m = cds->manager;
    for (const request& q : list) {
        std::string kept = answer(q, 7);
        contents_fragments* fragments;
        {
            contents_write hold(*m->tree_lock);
            // With the pointer taken away, the next answer has to be written without the kept
            // fragments. The swap is made under the tree's write lock, which is released before
            // answer() is called.
            fragments = std::exchange(m->fragments, nullptr);
        }
        std::string anew = answer(q, 7);
        {
            contents_write hold(*m->tree_lock);
            // The fragments go back before the next request. Otherwise its first answer would be
            // written without them as well and the comparison would prove nothing.
            m->fragments = fragments;
        }
        EXPECT_EQ(kept, anew) << q.name;
    }
    // Makes sure that the rescan took in the new tags; if it had missed them, the comparisons
    // above could pass on an unchanged tree.
    EXPECT_NE(
        answer({"", "Search", search("0", "dc:title = &quot;Changed 3&quot;", 0, 0)}, 7).find("Changed 3"),
        std::string::npos);
}

}  // namespace
