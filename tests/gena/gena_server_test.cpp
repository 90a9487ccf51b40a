/*
 * Runs a GENA event server from the subscriber's side: raw SUBSCRIBE, renewal and UNSUBSCRIBE
 * texts go in through the fixture, and the NOTIFY messages that come back are collected by
 * listeners on loopback. The answers give the SID, which later requests must repeat, and the
 * collected messages give order, SEQ and body. Where a test reaches into the subscription list
 * itself it takes progress_lock first, because the server's loop works on the same list. Two
 * delays shape the waits: an unsubscribed entry lingers about 10 ms, and changes in quick
 * succession are merged into one event a second.
 */
#include <set>

#include "tests/gena/gena_fixture.h"

namespace gena_test {
namespace {

// The grant is the number asked for, capped at 300: 1800 becomes 300, while 120 and 5 stay as they
// are. A value that does not read as a whole number from end to end falls back to 300, so
// "Second-12x" is not taken as 12. The prefix matches in lower case too, and 0 is granted as 0
// rather than replaced by the default.
TEST(GenaTimeout, granted_seconds) {
    struct {
        const char* value;
        int32_t granted;
    } cases[] = {
        {"Second-1800", 300}, {"Second-120", 120},
        {nullptr, 300},       {"Second-infinite", 300},
        {"second-5", 5},      {"Second-0", 0},
        {"Second-", 300},     {"Second-12x", 300},
        {"Second--5", 300},   {"Second-99999999999999", 300},
        {"Minute-5", 300},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gena_timeout_get(c.value), c.granted) << (c.value ? c.value : "(none)");
}

// SEQ is counted per subscription: 0 for the initial event, 1 after the change and 2 after the
// renewal.
TEST_F(GenaServerTest, answer_then_initial_event_then_changes_count_seq) {
    subscriber sub;
    message answer =
        request(subscribe_text("/evt/ContentDirectory", "<" + sub.url() + ">", "TIMEOUT: Second-120\r\n"));
    ASSERT_EQ(answer.start, "HTTP/1.1 200 OK");
    std::string sid = answer.field("SID");
    // Five characters of "uuid:" and the 36 of a hyphenated UUID make 41.
    EXPECT_EQ(sid.size(), 41u);
    EXPECT_EQ(sid.rfind("uuid:", 0), 0u);
    EXPECT_EQ(answer.field("TIMEOUT"), "Second-120");
    EXPECT_EQ(answer.field("CONTENT-LENGTH"), "0");
    EXPECT_EQ(answer.field("CONNECTION"), "Keep-Alive");
    EXPECT_NE(answer.field("SERVER").find("UPnP/1.0"), std::string::npos);

    // The wait is asserted because the next line indexes the list; going on after a timeout would
    // read past its end.
    ASSERT_TRUE(sub.wait_count(1));
    message first = sub.notifies()[0];
    EXPECT_EQ(first.start, "NOTIFY /cb HTTP/1.1");
    // HOST names the subscriber's own address and port, as given in its callback URL.
    EXPECT_EQ(first.field("HOST"), "127.0.0.1:" + std::to_string(sub.port()));
    EXPECT_EQ(first.field("CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(first.field("NT"), "upnp:event");
    EXPECT_EQ(first.field("NTS"), "upnp:propchange");
    EXPECT_EQ(first.field("SID"), sid);
    EXPECT_EQ(first.field("SEQ"), "0");
    // The body is compared byte for byte, CRLFs included. The initial event carries the current
    // value, 7, although nothing has changed yet.
    EXPECT_EQ(first.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\r\n"
              "<e:property>\r\n<SystemUpdateID>7</SystemUpdateID>\r\n</e:property>\r\n"
              "</e:propertyset>\r\n");

    // The value is set before notify(), so that the event built for the change carries 8.
    update_id = 8;
    notify();
    ASSERT_TRUE(sub.wait_count(2));
    EXPECT_EQ(sub.notifies()[1].field("SEQ"), "1");
    EXPECT_NE(sub.notifies()[1].body.find("<SystemUpdateID>8</SystemUpdateID>"), std::string::npos);

    // A renewal is answered with the same SID and followed by the next SEQ.
    message renewal = request("SUBSCRIBE /evt/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid +
                              "\r\nTIMEOUT: Second-1800\r\n\r\n");
    EXPECT_EQ(renewal.start, "HTTP/1.1 200 OK");
    EXPECT_EQ(renewal.field("SID"), sid);
    // The renewal's own TIMEOUT decides the new period: 1800 is capped to 300, and the 120 seconds
    // granted at first play no part.
    EXPECT_EQ(renewal.field("TIMEOUT"), "Second-300");
    ASSERT_TRUE(sub.wait_count(3));
    EXPECT_EQ(sub.notifies()[2].field("SEQ"), "2");

    // The other service's event carries its own variables.
    subscriber cms;
    // No TIMEOUT header is sent here, so the default of 300 is granted.
    message m = request(subscribe_text("/evt/ConnectionManager", "<" + cms.url() + ">"));
    EXPECT_EQ(m.field("TIMEOUT"), "Second-300");
    ASSERT_TRUE(cms.wait_count(1));
    EXPECT_NE(cms.notifies()[0].body.find("<SourceProtocolInfo>http-get:*:audio/mpeg:*</SourceProtocolInfo>"),
              std::string::npos);
}

// The codes follow a pattern: 400 when SID comes together with NT or CALLBACK, 412 when a needed
// header is absent or its value unacceptable, 404 for an unknown event path and 501 for a method
// that is not served. The table checks them against one live subscription, so that a wrong match
// would show as a changed count.
TEST_F(GenaServerTest, refused_requests_leave_no_subscription) {
    // A port that refuses connections is good enough here: the SUBSCRIBE is accepted on the form
    // of the URL, and delivery is not part of this test.
    std::string ok_cb = "<http://127.0.0.1:" + std::to_string(refusing_port()) + "/cb>";
    // subscribe() puts the angle brackets on itself, so the outer pair is cut off.
    std::string sid = subscribe(ok_cb.substr(1, ok_cb.size() - 2));
    // The 42-character SID begins with a valid one; a comparison that stopped after 41 characters
    // would accept it. The shortened SIDs in the table test the opposite mistake.
    std::string long_sid = sid + "x";
    std::string head = " HTTP/1.1\r\nHOST: 127.0.0.1\r\n";
    struct {
        const char* what;
        std::string text;
        // The expected status. In the port cases, 65616 is 65536 + 80, so a parser that cut the
        // number to 16 bits would see the acceptable port 80.
        int code;
    } cases[] = {
        {"NT and SID",
         "SUBSCRIBE /evt/ContentDirectory" + head + "NT: upnp:event\r\nCALLBACK: " + ok_cb +
             "\r\nSID: " + sid + "\r\n\r\n",
         400},
        {"other NT",
         "SUBSCRIBE /evt/ContentDirectory" + head + "NT: upnp:other\r\nCALLBACK: " + ok_cb + "\r\n\r\n", 412},
        {"no CALLBACK", "SUBSCRIBE /evt/ContentDirectory" + head + "NT: upnp:event\r\n\r\n", 412},
        {"CALLBACK without URL", subscribe_text("/evt/ContentDirectory", "no url here"), 412},
        {"CALLBACK with a host name", subscribe_text("/evt/ContentDirectory", "<http://localhost:1/cb>"),
         412},
        {"CALLBACK to another host", subscribe_text("/evt/ContentDirectory", "<http://10.1.2.3:80/cb>"), 412},
        {"CALLBACK not http", subscribe_text("/evt/ContentDirectory", "<ftp://127.0.0.1:21/cb>"), 412},
        {"unknown event URL", subscribe_text("/evt/Nothing", ok_cb), 404},
        {"renewal with CALLBACK",
         "SUBSCRIBE /evt/ContentDirectory" + head + "SID: " + sid + "\r\nCALLBACK: " + ok_cb + "\r\n\r\n",
         400},
        {"renewal with a prefix of the SID",
         "SUBSCRIBE /evt/ContentDirectory" + head + "SID: " + sid.substr(0, sid.size() - 1) + "\r\n\r\n",
         412},
        {"UNSUBSCRIBE with a prefix of the SID",
         "UNSUBSCRIBE /evt/ContentDirectory" + head + "SID: " + sid.substr(0, 20) + "\r\n\r\n", 412},
        {"CALLBACK to port 0", subscribe_text("/evt/ContentDirectory", "<http://127.0.0.1:0/cb>"), 412},
        {"CALLBACK to a port past 65535",
         subscribe_text("/evt/ContentDirectory", "<http://127.0.0.1:65616/cb>"), 412},
        {"CALLBACK to a multicast address",
         subscribe_text("/evt/ContentDirectory", "<http://239.255.255.250:1900/cb>"), 412},
        {"CALLBACK to the broadcast address",
         subscribe_text("/evt/ContentDirectory", "<http://255.255.255.255:80/cb>"), 412},
        {"CALLBACK to this host", subscribe_text("/evt/ContentDirectory", "<http://127.0.0.2:80/cb>"), 412},
        {"renewal of an unknown SID",
         "SUBSCRIBE /evt/ContentDirectory" + head + "SID: uuid:00000000-0000-0000-0000-000000000001\r\n\r\n",
         412},
        {"renewal without SID", "SUBSCRIBE /evt/ContentDirectory" + head + "\r\n", 412},
        {"renewal on the other service",
         "SUBSCRIBE /evt/ConnectionManager" + head + "SID: " + sid + "\r\n\r\n", 412},
        {"UNSUBSCRIBE with a 42-character SID",
         "UNSUBSCRIBE /evt/ContentDirectory" + head + "SID: " + long_sid + "\r\n\r\n", 412},
        {"UNSUBSCRIBE of an unknown SID",
         "UNSUBSCRIBE /evt/ContentDirectory" + head +
             "SID: uuid:00000000-0000-0000-0000-000000000001\r\n\r\n",
         412},
        {"UNSUBSCRIBE with NT",
         "UNSUBSCRIBE /evt/ContentDirectory" + head + "SID: " + sid + "\r\nNT: upnp:event\r\n\r\n", 400},
        {"NOTIFY", "NOTIFY /evt/ContentDirectory" + head + "CONTENT-LENGTH: 0\r\n\r\n", 501},
    };
    for (const auto& c : cases) {
        message m = request(c.text);
        // "HTTP/1.1 " is 9 characters and the code 3, so 12 characters compare the status and
        // leave the reason phrase out.
        EXPECT_EQ(m.start.substr(0, 12), "HTTP/1.1 " + std::to_string(c.code)) << c.what;
        // A refusal closes the connection, whereas an accepted SUBSCRIBE is answered with
        // Keep-Alive.
        EXPECT_EQ(m.field("CONNECTION"), "close") << c.what;
        // The one subscription is that made at the top: a refused request neither adds one nor
        // removes it.
        EXPECT_EQ(count(cds()), 1) << c.what;
    }
    // The subscription those requests named is still there and can go.
    message bye = request("UNSUBSCRIBE /evt/ContentDirectory" + head + "SID: " + sid + "\r\n\r\n");
    EXPECT_EQ(bye.start, "HTTP/1.1 200 OK");
    // Its initial event was built (if not delivered): the removal waits 10 ms.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(count(cds()), 0);
}

// Alone, a foreign address or a host name is refused with 412; in a list they are passed over as
// long as a usable URL remains. The refusing URL is usable in form, so it is kept, and delivery
// moves on from it to /second when the connection fails.
TEST_F(GenaServerTest, callback_list_skips_foreign_and_refusing_urls) {
    subscriber sub;
    std::string refusing = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/first";
    request(subscribe_text("/evt/ContentDirectory", "<http://192.0.2.7/foreign><http://name.example/x><" +
                                                        refusing + "><" + sub.url("/second") + ">"));
    ASSERT_TRUE(sub.wait_count(1));
    // The request line holds the path of the URL that was used, which tells the callbacks apart.
    EXPECT_EQ(sub.notifies()[0].start, "NOTIFY /second HTTP/1.1");
}

// SIDs are random: the version 4 form, and none repeats.
TEST_F(GenaServerTest, sids_are_random) {
    std::string cb = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/cb";
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        std::string sid = subscribe(cb);
        // Asserted, since the fixed positions below are read from the string.
        ASSERT_EQ(sid.size(), 41u);
        // The version digit opens the third group: 5 characters of "uuid:", then 8 + 1 + 4 + 1,
        // give index 19.
        EXPECT_EQ(sid[19], '4') << sid;
        // The variant digit opens the fourth group, five places on at index 24. Its two top bits
        // are 10, which leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(sid[24]), std::string::npos) << sid;
        seen.insert(sid);
    }
    // The set drops duplicates, so 32 entries after 32 rounds mean that no SID came twice.
    EXPECT_EQ(seen.size(), 32u);
}

// Only the address that subscribed renews or cancels, whoever knows the SID.
TEST_F(GenaServerTest, only_the_subscriber_renews_or_cancels) {
    // Two made-up client addresses, handed to the request helpers in place of a real peer, so one
    // process can play both clients.
    const dlna_inet_addr owner{DLNA_INET_IPV4, {10, 9, 0, 1}}, other{DLNA_INET_IPV4, {10, 9, 0, 2}};
    std::string cb = "<http://127.0.0.1:" + std::to_string(refusing_port()) + "/cb>";
    message m = request(subscribe_text("/evt/ContentDirectory", cb), nullptr, &owner);
    ASSERT_EQ(m.start, "HTTP/1.1 200 OK");
    std::string sid = m.field("SID");
    std::string tail = " /evt/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n";
    EXPECT_EQ(code_of("SUBSCRIBE" + tail, &other), 412);
    // A request that names neither address is not the owner either.
    EXPECT_EQ(code_of("UNSUBSCRIBE" + tail), 412);
    EXPECT_EQ(code_of("UNSUBSCRIBE" + tail, &other), 412);
    // Counted before the owner acts, to show that the refused UNSUBSCRIBEs removed nothing.
    EXPECT_EQ(count(cds()), 1);
    // The same texts now succeed, so it was the address that got them refused and not their form.
    EXPECT_EQ(code_of("SUBSCRIBE" + tail, &owner), 200);
    EXPECT_EQ(code_of("UNSUBSCRIBE" + tail, &owner), 200);
}

// Only the first GENA_CALLBACKS_MAX URLs of a CALLBACK header are tried, and
// a NOTIFY goes to one of them at most: never on past the last, nor to the
// next one once delivered.
TEST_F(GenaServerTest, notify_tries_the_first_callbacks_once) {
    // late stands behind the refusing URLs, past the limit, and must hear nothing; second stands
    // behind first, which answers, and must hear nothing either.
    subscriber late, first, second;
    std::string refusing;
    for (int i = 0; i < GENA_CALLBACKS_MAX; ++i)
        refusing += "<http://127.0.0.1:" + std::to_string(refusing_port()) + "/r>";
    std::string many = refusing;
    // Far more URLs than are kept, so an overrun of the callback array would have plenty to write.
    for (int i = 0; i < 5000; ++i) many += "<" + late.url("/late") + ">";
    subscribe(many.substr(1, many.size() - 2));
    // The "><" in the middle joins two URLs; with the outer brackets added by subscribe() the
    // header reads <first><second>.
    subscribe(first.url("/first") + "><" + second.url("/second"));
    ASSERT_TRUE(first.wait_count(1));
    // The first subscription's NOTIFY settles: no connection, nothing kept.
    auto settled = [&] {
        progress_lock lock(loop);
        // The head is the older subscription, the one with the refusing callbacks, as new ones go
        // in behind it.
        gena_subscribe* s = cds()->subscriptions.head;
        // events_sent reaches 1 even though no callback took the event: running out of URLs ends
        // the attempt, and it is not queued for another round.
        return s->events_sent == 1 && !s->client && s->event.len == 0;
    };
    // Polled up to a deadline, because a failed delivery leaves no message to wait for.
    auto end = clock_type::now() + test_support::DEADLINE;
    while (!settled() && clock_type::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(settled());
    // A message that must not come cannot be waited for, so a stray connection is given 200 ms to
    // show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(late.notifies().size(), 0u);
    EXPECT_EQ(second.notifies().size(), 0u);
    progress_lock lock(loop);
    // The list is cut when the header is parsed: the 5000 further URLs are not stored at all.
    EXPECT_EQ(cds()->subscriptions.head->callbacks.count, GENA_CALLBACKS_MAX);
}

TEST_F(GenaServerTest, at_most_256_subscriptions_per_service) {
    std::string cb = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/cb";
    std::string first;
    for (int i = 0; i < GENA_MAX_SUBSCRIPTIONS; ++i) {
        // These requests name no client address and must still reach 256, so the per-client bound
        // does not hold them back.
        std::string sid = subscribe(cb);
        if (i == 0) first = sid;
    }
    // The literal pins the value of the constant used in the loop.
    EXPECT_EQ(count(cds()), 256);
    // A full table is the server's condition and not a fault in the request, hence 500 rather than
    // 412.
    EXPECT_EQ(code_of(subscribe_text("/evt/ContentDirectory", "<" + cb + ">")), 500);
    // The limit is per service.
    EXPECT_EQ(code_of(subscribe_text("/evt/ConnectionManager", "<" + cb + ">")), 200);
    EXPECT_EQ(code_of("UNSUBSCRIBE /evt/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + first +
                      "\r\n\r\n"),
              200);
    std::this_thread::sleep_for(60ms);  // the deferred removal
    EXPECT_EQ(code_of(subscribe_text("/evt/ContentDirectory", "<" + cb + ">")), 200);
    EXPECT_EQ(count(cds()), 256);
}

// One client address holds at most GENA_MAX_SUBSCRIPTIONS_PER_CLIENT of a
// service; another client, and the other service, are not held back.
TEST_F(GenaServerTest, one_client_holds_a_bounded_share_of_the_subscriptions) {
    std::string text = subscribe_text("/evt/ContentDirectory",
                                      "<http://127.0.0.1:" + std::to_string(refusing_port()) + "/cb>");
    const dlna_inet_addr greedy{DLNA_INET_IPV4, {10, 9, 0, 1}}, other{DLNA_INET_IPV4, {10, 9, 0, 2}};
    // Asserted, because the refusal checked next means something only if the client's share is
    // really used up.
    for (int i = 0; i < GENA_MAX_SUBSCRIPTIONS_PER_CLIENT; ++i) ASSERT_EQ(code_of(text, &greedy), 200) << i;
    EXPECT_EQ(code_of(text, &greedy), 500);
    EXPECT_EQ(code_of(text, &other), 200);
    std::string cms = text;
    // 16 is the length of "ContentDirectory". The first match is in the request line, so only the
    // event path changes.
    cms.replace(cms.find("ContentDirectory"), 16, "ConnectionManager");
    EXPECT_EQ(code_of(cms, &greedy), 200);
    // The greedy client's full share plus the other client's one; its ConnectionManager
    // subscription is counted with that service.
    EXPECT_EQ(count(cds()), GENA_MAX_SUBSCRIPTIONS_PER_CLIENT + 1);
}

// With changes at about 0, 200 and 400 ms, the first goes out at once as SEQ 1 with value 10. The
// other two fall within the second that follows and are merged into SEQ 2, which carries 12.
TEST_F(GenaServerTest, a_burst_of_changes_gives_one_event_at_once_and_one_a_second_later) {
    subscriber sub;
    subscribe(sub.url());
    ASSERT_TRUE(sub.wait_count(1));
    // Let the first change come after the subscriber's initial event.
    for (int i = 0; i < 3; ++i) {
        update_id = 10 + i;
        notify();
        // Short enough to keep the three changes inside one second, long enough to make them
        // separate changes.
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(sub.wait_count(3));
    // Time for a fourth message to appear if the merged changes were sent one by one.
    std::this_thread::sleep_for(1500ms);
    std::vector<message> got = sub.notifies();
    ASSERT_EQ(got.size(), 3u);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(got[2].at - got[1].at);
    // The events should lie about a second apart; 700 ms leaves room for scheduling and is still
    // far more than the 200 ms between changes.
    EXPECT_GE(gap.count(), 700) << "the second event of the burst came too early";
    EXPECT_EQ(got[1].field("SEQ"), "1");
    EXPECT_EQ(got[2].field("SEQ"), "2");
    // The later event carries the value after the last change.
    EXPECT_NE(got[2].body.find("<SystemUpdateID>12</SystemUpdateID>"), std::string::npos);
    // Moderation ends with the burst: the next change goes out at once.
    std::this_thread::sleep_for(1100ms);
    auto before = clock_type::now();
    notify();
    ASSERT_TRUE(sub.wait_count(4));
    // Below the 700 ms that a moderated event needs at the least, so this one was not held back.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(sub.notifies()[3].at - before).count(),
              700);
    EXPECT_EQ(gena_server_event_notify(server, "Nothing"), GENA_ERR_NO_SERVICE);
}

TEST_F(GenaServerTest, subscriptions_expire) {
    subscriber sub;
    std::string sid = subscribe(sub.url(), "TIMEOUT: Second-1\r\n");
    ASSERT_TRUE(sub.wait_count(1));
    // A period of 0 is accepted and answered with a SID, but it runs out at once.
    std::string zero = subscribe(sub.url(), "TIMEOUT: Second-0\r\n");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count(cds()), 0);
    // An expired SID is treated like an unknown one, so a late subscriber has to subscribe anew.
    EXPECT_EQ(
        code_of("SUBSCRIBE /evt/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n"),
        412);
    // Taken as a baseline rather than a fixed number: whether the zero-second subscription got its
    // initial event is left open.
    size_t before = sub.notifies().size();
    notify();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sub.notifies().size(), before);
}

TEST_F(GenaServerTest, seq_wraps_to_one) {
    subscriber sub;
    subscribe(sub.url());
    ASSERT_TRUE(sub.wait_count(1));
    {
        progress_lock lock(loop);
        // The largest signed 32-bit value, set by hand since counting up to it is out of reach. It
        // is still sent as it is; the next is 1 and not 0, because 0 marks an initial event.
        cds()->subscriptions.head->seq = 2147483647;
    }
    notify();
    ASSERT_TRUE(sub.wait_count(2));
    // Past the one-second moderation, so the two changes give two events and not a merged one.
    std::this_thread::sleep_for(1100ms);
    notify();
    ASSERT_TRUE(sub.wait_count(3));
    EXPECT_EQ(sub.notifies()[1].field("SEQ"), "2147483647");
    EXPECT_EQ(sub.notifies()[2].field("SEQ"), "1");
}

// The removal after an UNSUBSCRIBE that follows the initial event waits
// 10 ms; a stop or a second UNSUBSCRIBE meanwhile must leave nothing for it
// to touch, nor may the answer's completion touch a subscription that
// expired before it was written (run under ASan).
TEST_F(GenaServerTest, deferred_removal_racing_stop) {
    subscriber sub;
    // The stop comes first and the loop then subscribes again, so gena_server_stop must drop the
    // subscriptions and yet leave the server able to take new ones.
    for (bool stop : {true, false}) {
        std::string sid = subscribe(sub.url());
        // The deferred path is taken once the initial event has been built, so the round waits for
        // that event before it unsubscribes.
        ASSERT_TRUE(sub.wait_for_sid(sid));
        std::string bye =
            "UNSUBSCRIBE /evt/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n";
        EXPECT_EQ(code_of(bye), 200);
        if (stop) {
            progress_lock lock(loop);
            // Called under the lock while the 10 ms removal is pending; the stop has to take that
            // pending work along with the subscription.
            gena_server_stop(server);
        } else {
            // Inside the 10 ms the subscription is still listed, so a repeated UNSUBSCRIBE is
            // answered with 200 and must not schedule a second removal of the same entry.
            EXPECT_EQ(code_of(bye), 200);
        }
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(count(cds()), 0) << (stop ? "stop" : "twice");
    }
    // Zero-second periods let the expiry overtake the answer; twenty rounds give the race several
    // chances.
    for (int i = 0; i < 20; ++i) subscribe(sub.url(), "TIMEOUT: Second-0\r\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(cds()), 0);
}

// A subscriber that takes the NOTIFY and never answers holds one connection
// at most: the next event replaces it.
TEST_F(GenaServerTest, a_silent_subscriber_holds_one_connection) {
    subscriber sub;
    // Set before subscribing, so that the initial event already goes unanswered.
    sub.set_silent(true);
    subscribe(sub.url());
    ASSERT_TRUE(sub.wait_count(1));
    notify();
    ASSERT_TRUE(sub.wait_count(2));
    // Waits out the moderation that the previous change started.
    std::this_thread::sleep_for(1100ms);
    notify();
    ASSERT_TRUE(sub.wait_count(3));
    std::this_thread::sleep_for(200ms);
    // Three NOTIFYs opened three connections. The second and third each closed the one before, and
    // the last is still open, which makes 2.
    EXPECT_EQ(sub.silent_closed(), 2);
}

}  // namespace
}  // namespace gena_test
