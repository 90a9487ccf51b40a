/*
 * Feeds access lists to the parser as text and checks the resulting profile or the exact error
 * string. An empty returned string means success, and parse errors begin with the source name
 * passed in, here "acl", and a line number counted from 1. The last test goes through a file in a
 * temporary directory, where the path takes the place of that name.
 */
#include "host/access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/support/temp_dir.h"

using test_support::temp_dir;

namespace {

TEST(HostAccess, reads_entries_default_and_comments) {
    host_access access;
    ASSERT_EQ(host_access_parse("# living room\n"
                                "default deny\n"
                                "allow 00:1A:2b:3c:4d:5e   # the TV\n"
                                "\n"
                                "  deny\t00-11-22-33-44-55\n"
                                "deny unknown\n",
                                "acl", &access),
              "");
    ASSERT_EQ(access.profile.count, 3);
    EXPECT_EQ(access.profile.default_action, 0u);
    // Addresses are stored in lower case with colons, whichever case or separator the list used. A
    // dashed and a colon spelling also count as one address in the duplicate case further down.
    EXPECT_STREQ(access.profile.entries[0].mac, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(access.profile.entries[0].action, 1u);
    EXPECT_STREQ(access.profile.entries[1].mac, "00:11:22:33:44:55");
    EXPECT_EQ(access.profile.entries[1].action, 0u);
    // The "deny unknown" line is kept as an entry with an empty address and is part of the count
    // of 3.
    EXPECT_STREQ(access.profile.entries[2].mac, "");

    host_access empty;
    ASSERT_EQ(host_access_parse("", "acl", &empty), "");
    EXPECT_EQ(empty.profile.count, 0);
    EXPECT_EQ(empty.profile.entries, nullptr);
    // With no "default" line the action is 1, the same value that "allow" gave entry 0 above.
    EXPECT_EQ(empty.profile.default_action, 1u);
}

TEST(HostAccess, a_malformed_line_is_named_with_its_number) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"allow 00:11:22:33:44:55\nallow\n", "acl:2: \"allow\" needs a value"},
        {"permit 00:11:22:33:44:55\n", "acl:1: unknown keyword \"permit\" (allow, deny or default)"},
        {"\n\nallow 00:11:22:33:44\n",
         "acl:3: \"00:11:22:33:44\" is not a hardware address like 00:11:22:aa:bb:cc"},
        {"deny 00:11-22:33:44:55\n",
         "acl:1: \"00:11-22:33:44:55\" is not a hardware address like 00:11:22:aa:bb:cc"},
        {"deny 00:11:22:33:44:5g\n",
         "acl:1: \"00:11:22:33:44:5g\" is not a hardware address like 00:11:22:aa:bb:cc"},
        {"default maybe\n", "acl:1: the default is \"allow\" or \"deny\", not \"maybe\""},
        {"default deny\ndefault allow\n", "acl:2: a second \"default\" line"},
        {"allow 00:11:22:33:44:55 extra\n", "acl:1: unexpected \"extra\" after the value"},
        {"allow 00:11:22:33:44:55\ndeny 00-11-22-33-44-55\n", "acl:2: 00-11-22-33-44-55 is listed twice"},
    };
    for (auto& c : cases) {
        host_access access;
        EXPECT_EQ(host_access_parse(c.text, "acl", &access), c.error);
        // The first and last cases have a good line before the bad one, so a count of 0 means that
        // entries read before the error are dropped too.
        EXPECT_EQ(access.profile.count, 0) << "a failed parse keeps nothing";
    }
}

TEST(HostAccess, the_table_holds_at_most_127_addresses) {
    std::string text;
    for (int i = 0; i < 128; ++i) {
        char line[40];
        // The index goes into the last two bytes to keep the addresses distinct, since a repeated
        // one would fail with a different error. Index 127, for example, ends in 00:7f.
        snprintf(line, sizeof line, "allow 00:00:00:00:%02x:%02x\n", i / 256, i % 256);
        text += line;
    }
    host_access access;
    EXPECT_EQ(host_access_parse(text, "acl", &access), "acl:128: more than 127 addresses");
    text.resize(text.rfind("allow"));
    EXPECT_EQ(host_access_parse(text, "acl", &access), "");
    EXPECT_EQ(access.profile.count, 127);
}

TEST(HostAccess, loads_a_file_and_names_one_it_cannot_read) {
    temp_dir dir;
    std::string path = (dir.path() / "access").string();
    std::ofstream(path) << "default deny\nallow 00:11:22:33:44:55\n";
    host_access access;
    ASSERT_EQ(host_access_load(path, &access), "");
    EXPECT_EQ(access.profile.count, 1);
    std::string missing = (dir.path() / "missing").string();
    EXPECT_EQ(host_access_load(missing, &access).rfind(missing + ": cannot read the access profile", 0), 0u);
}

}  // namespace
