// The client check judged on real addresses: the neighbour lookup finds no
// hardware address for loopback clients, so they carry the empty text.
#include "dlna/dms/dms_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlna/upnp/upnp_server.h"
#include "peer/log_peer.h"
#include "peer/net_peer.h"
#include "peer/progress_peer.h"

namespace {

// Each test gets a fresh server with a core behind it and a log kept in memory. A test sets a
// profile, asks for a judgement through judge(), then compares the decision, the collected log
// text and the list of notifications.
struct AuthFixture : ::testing::Test {
    void SetUp() override {
        core.progress = _net_get_access_progress();
        server.server = &core;
        // Every log text is followed by a bar, so the comparison also sees how the output was
        // split: two calls with "a" and "b" give "a|b|", one call with "ab" gives "ab|".
        dlna_log_set_sink([](int, const char*, const char* text,
                             void* arg) { *static_cast<std::string*>(arg) += std::string(text) + "|"; },
                          &log);
        notified.clear();
        g_fixture = this;
    }
    void TearDown() override {
        // The sink writes into a member of this fixture, so it has to be taken out before the
        // fixture is destroyed.
        dlna_log_set_sink(nullptr, nullptr);
        g_fixture = nullptr;
    }

    static dlna_inet_addr address(const char* text) {
        dlna_inet_addr a{};
        EXPECT_EQ(dlna_inet_aton(text, &a), 1);
        return a;
    }
    int judge(const char* ip) {
        dlna_inet_addr a = address(ip);
        return dms_client_authentication(&server, &a);
    }
    // The callback is a plain function with no argument for the test's own data, so it finds the
    // fixture through the static pointer that SetUp sets. The text is copied into a string and
    // does not depend on the pointer afterwards.
    static void remember(dms* owner, const char* mac) {
        EXPECT_EQ(owner, &g_fixture->server);
        g_fixture->notified.emplace_back(mac);
    }

    upnp_server core{};
    dms server{};
    std::string log;
    std::vector<std::string> notified;
    static AuthFixture* g_fixture;
};
AuthFixture* AuthFixture::g_fixture = nullptr;

TEST_F(AuthFixture, without_a_profile_every_client_is_admitted_silently) {
    dms_setNewClientNotifyCallback(&server, remember);
    EXPECT_EQ(judge("127.0.0.1"), 1);
    EXPECT_EQ(judge("192.0.2.7"), 1);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(notified.empty());
    // The copy starts with 5 and 9, so the zeros checked below must have been written by the call.
    dms_auth_profile copy{5, nullptr, 9};
    EXPECT_EQ(dms_getAuthProfile(&server, &copy), 0);
    EXPECT_EQ(copy.count, 0);
    EXPECT_EQ(copy.default_action, 0u);
}

TEST_F(AuthFixture, decisions_by_table_default_and_loopback) {
    dms_auth_entry other{"00:11:22:33:44:55", 1};
    dms_auth_entry unknown_deny{"", 0};
    dms_auth_entry unknown_allow{"", 7};
    struct {
        std::vector<dms_auth_entry> table;
        uint32_t default_action;
        const char* ip;
        int decision;
        const char* line;
        size_t callbacks;
    } cases[] = {
        // Listed and denied, but the television's own loopback client.
        {{other, unknown_deny}, 0, "127.0.0.1", 1, "Incoming request from client()\t|Allow.|", 0},
        // Listed and denied from any other address.
        {{unknown_deny}, 1, "127.0.0.2", 0, "Incoming request from client()\t|Deny.|", 0},
        // Listed and allowed: the entry's value, any nonzero, admits.
        {{unknown_allow}, 0, "127.0.0.2", 1, "Incoming request from client()\t|Allow.|", 0},
        // Not listed: the default decides, and the host hears of the client;
        // loopback is no exception here.
        {{other}, 0, "127.0.0.1", 0, "Incoming request from client()\t|Unknow client.\t|Deny.|", 1},
        {{other}, 1, "127.0.0.1", 1, "Incoming request from client()\t|Unknow client.\t|Allow.|", 1},
        {{}, 0, "127.0.0.3", 0, "Incoming request from client()\t|Unknow client.\t|Deny.|", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        dms_auth_profile profile{static_cast<int8_t>(c.table.size()), c.table.data(), c.default_action};
        // A server that already has a profile refuses another by ending the process, so the
        // pointer is cleared before each row.
        server.auth_profile = nullptr;
        ASSERT_EQ(dms_setAuthProfile(&server, &profile), 0);
        dms_setNewClientNotifyCallback(&server, remember);
        log.clear();
        notified.clear();
        EXPECT_EQ(judge(c.ip), c.decision);
        EXPECT_EQ(log, c.line);
        // This must stop the test on a mismatch, since the next check reads the first element.
        ASSERT_EQ(notified.size(), c.callbacks);
        if (c.callbacks) {
            EXPECT_EQ(notified[0], "");
        }
        // A search is judged alike, silently.
        log.clear();
        dlna_inet_addr a = address(c.ip);
        EXPECT_EQ(dms_client_search_check(&server, &a), c.decision);
        EXPECT_EQ(log, "");
        EXPECT_EQ(notified.size(), c.callbacks);
    }
}

TEST_F(AuthFixture, the_default_changes_for_the_next_unlisted_client_and_each_connection_notifies) {
    dms_auth_entry entry{"00:11:22:33:44:55", 0};
    dms_auth_profile profile{1, &entry, 0};
    ASSERT_EQ(dms_setAuthProfile(&server, &profile), 0);
    dms_setNewClientNotifyCallback(&server, remember);
    EXPECT_EQ(judge("127.0.0.1"), 0);
    EXPECT_EQ(dms_setDefaultAuthAction(&server, 1), 0);
    // Both judgements concern the same address, and both notify: an unlisted client is not
    // remembered after the first request.
    EXPECT_EQ(judge("127.0.0.1"), 1);
    EXPECT_EQ(notified.size(), 2u);

    dms_auth_profile copy{};
    EXPECT_EQ(dms_getAuthProfile(&server, &copy), 0);
    EXPECT_EQ(copy.count, 1);
    // The pointer itself comes back, not a copy of the table, so the entries have to outlive their
    // use by the server.
    EXPECT_EQ(copy.entries, &entry);
    EXPECT_EQ(copy.default_action, 1u);

    // Without a callback the decision is the same and nobody is called.
    dms_setNewClientNotifyCallback(&server, nullptr);
    EXPECT_EQ(judge("127.0.0.1"), 1);
    EXPECT_EQ(notified.size(), 2u);
}

TEST(DmsAuthDeath, a_second_profile_is_refused) {
    dms server{};
    dms_auth_profile a{}, b{};
    dms_setAuthProfile(&server, &a);
    // The statement runs in a child process, so its abort does not end the test run; the text is
    // matched against what the child writes to stderr.
    EXPECT_DEATH(dms_setAuthProfile(&server, &b), "Stop at dlna/dms/dms_auth api=dms_setAuthProfile");
}

}  // namespace
