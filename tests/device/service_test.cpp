/*
 * Tests how a device description is read, turned into a table of services, given a unique name and
 * stored again. The table tests parse XML text straight into a service_table and look services up
 * by id, control URL or event URL. The description tests work on a private copy of the shipped
 * file through description_dir, which keeps the parsed tree and collects the log. There a change
 * is made in the tree first and reaches the disk only with write(), and a new read() drops the old
 * tree with every pointer into it.
 */
#include "dlna/device/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dlna/base/dlna_result.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/xml/sxml.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"
#include "tests/device/device_test_util.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A failed parse is recorded but doesn't end the test, so a caller that needs the tree has to
// check for null. The caller also releases it with sXML_Unlock.
sXML* parse(const std::string& text) {
    sXML* doc = nullptr;
    EXPECT_EQ(sXML_ParseStr(text.c_str(), &doc), 0);
    return doc;
}

// Without extra the service has no eventSubURL and counts as incomplete. For the id "A" the
// control URL is "/control/A".
std::string service_xml(const char* id, const char* extra = "") {
    return std::string("<service><serviceType>urn:schemas-upnp-org:service:") + id +
           ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + id + "</serviceId><SCPDURL>/" + id +
           ".xml</SCPDURL><controlURL>/control/" + id + "</controlURL>" + extra + "</service>";
}

// A description directory with a copy of the shipped description.
struct description_dir {
    // What the device core keeps of the description.
    struct {
        // Both strings point into dir_text and file_text below. A test that assigns a new
        // file_text has to set desc_file again, since the characters may have moved.
        char* desc_dir;
        char* desc_file;
        sXML* description;
        // Not a string of its own: it points at the text of the UDN element inside description, so
        // changing it changes the tree, and it ends with the tree.
        char* udn;
    } server{};
    test_support::temp_dir tmp{"dms-service-test"};
    fs::path dir = tmp.path();
    std::string log;
    description_dir() {
        fs::copy_file(fs::path(DLNA_SOURCE_DIR) / "data/dms.xml", dir / "dms.xml");
        dir_text = dir.string();
        server.desc_dir = dir_text.data();
        server.desc_file = file_text.data();
        // The sink appends each message to log as a line of its own. It holds the address of this
        // object's log, so the destructor takes it away before the string goes.
        dlna_log_set_sink([](int, const char*, const char* text,
                             void* arg) { *static_cast<std::string*>(arg) += text + std::string("\n"); },
                          &log);
    }
    ~description_dir() {
        dlna_log_set_sink(nullptr, nullptr);
        if (server.description) sXML_Unlock(server.description);
    }
    // Releases the old tree before reading, and sets the pointer to null so that a failed read
    // leaves no stale one behind. The udn is then taken from the new tree, or is null too.
    int read() {
        if (server.description) sXML_Unlock(server.description);
        server.description = nullptr;
        int result = description_file_read(server.desc_dir, server.desc_file, &server.description);
        server.udn =
            server.description ? sXML_getFirstElementByTagName(server.description, "UDN")->value : nullptr;
        return result;
    }
    int write() { return description_file_write(server.desc_dir, server.desc_file, server.description); }
    // As the device core names the device: the name stands, also when the
    // file cannot be written back.
    int udn_init(const upnp_if& i) {
        // The name is made in place, over the text of the UDN element, so the write that follows
        // stores it without a further step.
        int result = description_udn_make(server.udn, i.hw_address);
        if (result == DLNA_OK) write();
        return result;
    }
    std::string dir_text;
    std::string file_text = "dms.xml";
};

// Addresses shorter than the field are filled up with zeros. The list must not be longer than
// hw_address.
upnp_if interface_with(std::initializer_list<uint8_t> hw) {
    upnp_if i{};
    std::copy(hw.begin(), hw.end(), i.hw_address);
    return i;
}

}  // namespace

TEST(ServiceTable, ShippedDescriptionAndLookups) {
    std::string text = slurp(fs::path(DLNA_SOURCE_DIR) / "data/dms.xml");
    sXML* doc = parse(text);
    ASSERT_TRUE(doc);
    service_table table{};
    ASSERT_EQ(service_table_parse(doc, &table, nullptr), DLNA_OK);
    ASSERT_EQ(table.services.count, 2);
    EXPECT_EQ(table.url_base, nullptr);

    service* cds = service_lookup_by_id(&table, "ContentDirectory");
    ASSERT_TRUE(cds);
    EXPECT_STREQ(cds->service_type, "urn:schemas-upnp-org:service:ContentDirectory:1");
    EXPECT_STREQ(cds->udn, "uuid:00000000-0000-0000-0000-000000000000");
    EXPECT_STREQ(cds->control_url, "/upnp/control/ContentDirectory");
    // The services are linked in the order of the file, ContentDirectory first.
    EXPECT_EQ(service_lookup_by_id(&table, "ConnectionManager"), cds->next);
    EXPECT_EQ(service_lookup_by_id(&table, "contentdirectory"), nullptr);
    // Only the last part of the service id is looked up, with its letter case; the full id finds
    // nothing.
    EXPECT_EQ(service_lookup_by_id(&table, "urn:upnp-org:serviceId:ContentDirectory"), nullptr);

    // An absolute request URL matches a control URL resolved without a base by
    // path; letter case of the path matters.
    EXPECT_EQ(service_lookup_by_control(&table, "http://10.0.0.1:2869/upnp/control/ContentDirectory"), cds);
    EXPECT_EQ(service_lookup_by_control(&table, "/upnp/control/contentdirectory"), nullptr);
    EXPECT_EQ(service_lookup_by_control(&table, "/upnp/event/ContentDirectory"), nullptr);
    EXPECT_EQ(service_lookup_by_event(&table, "/upnp/event/ConnectionManager"), cds->next);
    // The path in it does exist, but a URL with a blank in the host can't be taken apart and so
    // matches nothing.
    EXPECT_EQ(service_lookup_by_event(&table, "http://bad host/upnp/event/ConnectionManager"), nullptr);
    service_table_free(&table);
    EXPECT_EQ(table.services.count, 0);
    sXML_Unlock(doc);
}

TEST(ServiceTable, IncompleteServicesAndUrlBase) {
    sXML* doc =
        parse("<root><URLBase>http://10.1.2.3:2869/dev/</URLBase><device><UDN>uuid:x</UDN><serviceList>" +
              service_xml("A") + service_xml("B", "<eventSubURL>ev/B</eventSubURL>") +
              "</serviceList></device></root>");
    service_table table{};
    ASSERT_EQ(service_table_parse(doc, &table, nullptr), DLNA_OK);
    ASSERT_EQ(table.services.count, 1);  // A lacks eventSubURL
    service* b = table.services.head;
    EXPECT_STREQ(b->service_id, "urn:upnp-org:serviceId:B");
    EXPECT_STREQ(b->event_url, "http://10.1.2.3:2869/dev/ev/B");
    EXPECT_STREQ(b->control_url, "http://10.1.2.3:2869/control/B");
    EXPECT_STREQ(table.url_base, "http://10.1.2.3:2869/dev/");
    // The stored URL is absolute and the request has only a path; the two are compared by path,
    // which includes the /dev/ of the base.
    EXPECT_EQ(service_lookup_by_event(&table, "/dev/ev/B"), b);
    service_table_free(&table);
    sXML_Unlock(doc);

    // No root; a device without UDN; a device without service list.
    const std::string bad[] = {
        "<notroot><device><UDN>u</UDN><serviceList/></device></notroot>",
        "<root><device><serviceList>" + service_xml("A", "<eventSubURL>/e</eventSubURL>") +
            "</serviceList></device></root>",
        "<root><device><UDN>u</UDN></device></root>",
    };
    for (const std::string& text : bad) {
        sXML* d = parse(text);
        service_table t{};
        EXPECT_EQ(service_table_parse(d, &t, nullptr), DLNA_ERR_DESCRIPTION_ELEMENT) << text;
        // The table is freed after a failed parse as well, so service_table_parse has to leave it
        // in a state that can be freed.
        service_table_free(&t);
        sXML_Unlock(d);
    }
}

TEST(ServiceTable, EachDeviceTakesItsOwnServiceList) {
    // The root's deviceList (with an embedded device and its services) comes
    // before the root's own serviceList.
    sXML* doc =
        parse("<root><device><UDN>uuid:root</UDN><deviceList><device><UDN>uuid:inner</UDN><serviceList>" +
              service_xml("Inner", "<eventSubURL>/e/Inner</eventSubURL>") +
              "</serviceList></device></deviceList><serviceList>" +
              service_xml("Outer", "<eventSubURL>/e/Outer</eventSubURL>") + "</serviceList></device></root>");
    service_table table{};
    ASSERT_EQ(service_table_parse(doc, &table, nullptr), DLNA_OK);
    // Each service once: taking the first serviceList found anywhere below the root device would
    // give it the inner one and lose "Outer".
    ASSERT_EQ(table.services.count, 2);
    service* outer = service_lookup_by_id(&table, "Outer");
    service* inner = service_lookup_by_id(&table, "Inner");
    ASSERT_TRUE(outer && inner);
    EXPECT_STREQ(outer->udn, "uuid:root");
    EXPECT_STREQ(inner->udn, "uuid:inner");
    service_table_free(&table);
    sXML_Unlock(doc);
}

TEST(DeviceDescription, WriteBackReplacesTheFileWhole) {
    description_dir d;
    ASSERT_EQ(d.read(), DLNA_OK);
    std::string before = slurp(d.dir / "dms.xml");
    // A reader that had the file open keeps the old text whole: the new one
    // arrives under the name by rename, never by rewriting in place.
    std::ifstream reader(d.dir / "dms.xml", std::ios::binary);
    sXML* name = sXML_getFirstElementByTagName(d.server.description, "friendlyName");
    // The tree owns this text and frees it later, so the new one must come from the same
    // allocator, under the same number as the old.
    xfree(20, name->value);
    name->value = xstrdup(20, "Renamed", __LINE__, __FILE__);
    ASSERT_EQ(d.write(), DLNA_OK);
    std::stringstream old_text;
    old_text << reader.rdbuf();
    // The stream was opened before the write but is read only now. Rewriting in place would have
    // shown it the new text or a mixture.
    EXPECT_EQ(old_text.str(), before);
    EXPECT_NE(slurp(d.dir / "dms.xml").find("<friendlyName>Renamed</friendlyName>"), std::string::npos);
    // One entry means that the partial file is gone as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.dir), fs::directory_iterator()), 1);

    // A link in the partial file's place is not written through.
    fs::path victim = d.dir.parent_path() / (d.dir.filename().string() + "-victim");
    // The link leads to a file that doesn't exist yet. Opening the partial file through it would
    // create that file, which is what the check below looks for.
    fs::create_symlink(victim, d.dir / "dms.xml.partial");
    ASSERT_EQ(d.write(), DLNA_OK);
    EXPECT_FALSE(fs::exists(victim));
    fs::remove(victim);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.dir), fs::directory_iterator()), 1);

    // When the new text cannot be written, the old file stays as it was and
    // nothing is left beside it.
    std::string current = slurp(d.dir / "dms.xml");
    // A directory with a file inside can neither be opened for writing nor be removed as if it
    // were a leftover file, so the write has to fail at this step.
    fs::create_directory(d.dir / "dms.xml.partial");
    { std::ofstream(d.dir / "dms.xml.partial" / "kept") << "x"; }
    EXPECT_EQ(d.write(), DLNA_ERR_DESCRIPTION_IO);
    EXPECT_EQ(slurp(d.dir / "dms.xml"), current);
}

TEST(DeviceDescription, UniqueNameFromHardwareAddressIsWrittenBack) {
    description_dir d;
    ASSERT_EQ(d.read(), DLNA_OK);
    EXPECT_STREQ(d.server.udn, UPNP_UDN_PLACEHOLDER);

    // Without a hardware address the placeholder stays and nothing is written.
    upnp_if none = interface_with({0, 0, 0, 0, 0, 0});
    std::string before = slurp(d.dir / "dms.xml");
    EXPECT_EQ(d.udn_init(none), DLNA_ERR_NOT_FOUND);
    EXPECT_EQ(slurp(d.dir / "dms.xml"), before);

    upnp_if eth = interface_with({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    ASSERT_EQ(d.udn_init(eth), DLNA_OK);
    std::string written = slurp(d.dir / "dms.xml");
    // Finding the text at position 0 while searching from position 0 means that the file starts
    // with it.
    EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n", 0), 0u);
    EXPECT_NE(d.log.find("[DLNA]upnp_config_write:Data sync>>>"), std::string::npos);

    // Read again from the disk, so the checks below see what was stored and not what was left in
    // memory.
    ASSERT_EQ(d.read(), DLNA_OK);
    std::string udn = d.server.udn;
    ASSERT_EQ(udn.size(), UPNP_UDN_LENGTH);
    EXPECT_EQ(udn.rfind("uuid:", 0), 0u);
    // After the 5 characters of "uuid:" come 8 digits, a dash, 4 digits and a dash, which makes
    // 14; the next character is the version digit.
    EXPECT_EQ(udn[5 + 14], '1');  // version 1
    // The last group is the hardware address itself, written as 12 hex digits.
    EXPECT_EQ(udn.substr(udn.size() - 12), "001122334455");
    EXPECT_NE(udn, UPNP_UDN_PLACEHOLDER);
    // The rest of the description survives the rewrite.
    EXPECT_STREQ(sXML_getFirstElementValue(d.server.description, "dlna:X_DLNADOC"), "DMS-1.50");
    service_table table{};
    EXPECT_EQ(service_table_parse(d.server.description, &table, nullptr), DLNA_OK);
    EXPECT_EQ(table.services.count, 2);
    service_table_free(&table);
}

TEST(DeviceDescription, UniqueNameStandsWhenTheFileCannotBeWrittenBack) {
    // A description directory that cannot be written (read-only storage):
    // the device still comes up under the name generated for this run.
    description_dir d;
    ASSERT_EQ(d.read(), DLNA_OK);
    fs::remove(d.dir / "dms.xml");
    // A directory under the file's name stops the new text from taking its place. The tree was
    // read before that, so the name can still be made in memory.
    fs::create_directory(d.dir / "dms.xml");
    upnp_if eth = interface_with({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    EXPECT_EQ(d.udn_init(eth), DLNA_OK);
    EXPECT_NE(d.log.find("Can't write UPnP device file " + d.dir_text + "/dms.xml"), std::string::npos);
    std::string udn = d.server.udn;
    EXPECT_EQ(udn.rfind("uuid:", 0), 0u);
    EXPECT_EQ(udn.substr(udn.size() - 12), "001122334455");
}

TEST(DeviceDescription, TextIsEscapedAndSurvivesARoundTrip) {
    description_dir d;
    ASSERT_EQ(d.read(), DLNA_OK);
    sXML* name = sXML_getFirstElementByTagName(d.server.description, "friendlyName");
    const char* wanted = "Tom & Jerry's <Media> \"Box\"";
    xfree(20, name->value);
    name->value = xstrdup(20, wanted, __LINE__, __FILE__);
    ASSERT_EQ(d.write(), DLNA_OK);
    std::string written = slurp(d.dir / "dms.xml");
    EXPECT_NE(written.find("Tom &amp; Jerry"), std::string::npos);
    // The tag-like part of the name must not reach the file as markup, where it would be read back
    // as an element.
    EXPECT_EQ(written.find("<Media>"), std::string::npos);
    ASSERT_EQ(d.read(), DLNA_OK);
    EXPECT_STREQ(sXML_getFirstElementValue(d.server.description, "friendlyName"), wanted);
}

TEST(DeviceDescription, ReadFailuresAreLoggedWithThePath) {
    description_dir d;
    d.file_text = "missing.xml";
    d.server.desc_file = d.file_text.data();
    EXPECT_EQ(d.read(), DLNA_ERR_DESCRIPTION_IO);
    EXPECT_NE(d.log.find("Can't get UPnP device file info " + d.dir_text + "/missing.xml"),
              std::string::npos);

    { std::ofstream(d.dir / "broken.xml") << "<root><device>"; }
    d.file_text = "broken.xml";
    d.server.desc_file = d.file_text.data();
    // A file that exists but ends in the middle of an element gives the same error as a missing
    // one, and no half-built tree is handed out.
    EXPECT_EQ(d.read(), DLNA_ERR_DESCRIPTION_IO);
    EXPECT_EQ(d.server.description, nullptr);

    // Writing into a directory that is gone fails and says so.
    d.file_text = "dms.xml";
    d.server.desc_file = d.file_text.data();
    ASSERT_EQ(d.read(), DLNA_OK);
    fs::remove_all(d.dir);
    EXPECT_EQ(d.write(), DLNA_ERR_DESCRIPTION_IO);
    // With the directory gone the write already fails on opening its file, so the message differs
    // from the "Can't write" that is logged when only the final name is blocked.
    EXPECT_NE(d.log.find("Can't open UPnP device file " + d.dir_text + "/dms.xml"), std::string::npos);
}
