/*
 * Checks the logger from both ends: text handed to a sink callback, and text written to stderr,
 * which gtest captures. Sink, level and style are settings of the whole process, so a test that
 * changes one sets it back before it ends, or the next test would see other output. Lines are
 * compared whole, including the newline, so a change in framing fails here.
 */
#include "peer/log_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct captured {
    int priority;
    std::string tag;
    std::string text;
};

void capture(int priority, const char* tag, const char* text, void* arg) {
    // The C strings are copied into std::string members, so the records do not depend on the
    // logger's buffer after the call.
    static_cast<std::vector<captured>*>(arg)->push_back({priority, tag, text});
}

TEST(LogPeer, PrintfGoesOutAtDebugUnderTheSystemTag) {
    std::vector<captured> lines;
    dlna_log_set_sink(capture, &lines);
    dlna_printf("[HTTP:%u] closed %s\n", 7u, "now");
    // Far longer than a usual log line; it must arrive whole, and without the newline of its
    // format.
    std::string big(3000, 'x');
    dlna_printf("%s\n", big.c_str());
    // Comes before the first ASSERT, which leaves the test on failure: the logger must not keep a
    // pointer to the local vector.
    dlna_log_set_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, DLNA_LOG_PRIO_DEBUG);
    EXPECT_EQ(lines[0].tag, "DLNA_DEBUG");
    EXPECT_EQ(lines[0].text, "[HTTP:7] closed now");
    EXPECT_EQ(lines[1].text, big);
}

// Errors, and the lines meant for every verbosity.
TEST(LogPeer, QuietLevelWritesOnlyErrors) {
    dlna_log_set_level(DLNA_LOG_QUIET);
    testing::internal::CaptureStderr();
    dlna_printf("debug line\n");
    dlna_log_print(DLNA_LOG_PRIO_INFO, "dmsd", "info line\n");
    dlna_log_print(DLNA_LOG_PRIO_ERROR, "dmsd", "error line\n");
    // Same priority as the info line dropped above, so only the choice of function lets it
    // through.
    dlna_log_print_always(DLNA_LOG_PRIO_INFO, "dmsd", "scan done in %d s\n", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "E dmsd: error line\nI dmsd: scan done in 3 s\n");

    dlna_log_set_level(DLNA_LOG_INFO);
    testing::internal::CaptureStderr();
    dlna_printf("debug line\n");
    // This format has no newline, yet the expected output ends in exactly one, as it does for
    // formats that bring their own.
    dlna_log_print(DLNA_LOG_PRIO_INFO, "dmsd", "info line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "I dmsd: info line\n");

    dlna_log_set_level(DLNA_LOG_DEBUG);
    testing::internal::CaptureStderr();
    dlna_printf("debug line\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "D DLNA_DEBUG: debug line\n");
    dlna_log_set_level(DLNA_LOG_QUIET);
}

// The last warnings and errors are kept at any verbosity, oldest first and
// at most DLNA_LOG_RECENT_MAX; other lines are not.
TEST(LogPeer, RecentProblemsAreKept) {
    dlna_log_set_level(DLNA_LOG_QUIET);
    testing::internal::CaptureStderr();
    // Even numbers are errors and odd ones warnings. Two more than the limit are logged, so
    // problems 0 and 1 fall out and 2 is the oldest left; errors from earlier tests are pushed out
    // as well.
    for (unsigned i = 0; i < DLNA_LOG_RECENT_MAX + 2; ++i) {
        dlna_log_print(i % 2 ? DLNA_LOG_PRIO_WARN : DLNA_LOG_PRIO_ERROR, "dmsd", "problem %u\n", i);
        dlna_log_print(DLNA_LOG_PRIO_INFO, "dmsd", "fine %u", i);
        dlna_printf("debug %u\n", i);
    }
    testing::internal::GetCapturedStderr();
    std::vector<std::string> kept = dlna_log_recent_problems();
    ASSERT_EQ(kept.size(), DLNA_LOG_RECENT_MAX);
    EXPECT_EQ(kept.front(), "dmsd: problem 2");
    EXPECT_EQ(kept.back(), "dmsd: problem " + std::to_string(DLNA_LOG_RECENT_MAX + 1));
}

// A terminal or a file gets the time in front; the journal gets its
// priority prefix and no time (it keeps its own).
TEST(LogPeer, StylesFrameTheLineForWhereItGoes) {
    dlna_log_set_level(DLNA_LOG_DEBUG);
    dlna_log_set_style(DLNA_LOG_STYLE_JOURNAL);
    testing::internal::CaptureStderr();
    dlna_log_print(DLNA_LOG_PRIO_ERROR, "dmsd", "error");
    dlna_log_print(DLNA_LOG_PRIO_WARN, "dmsd", "warning");
    dlna_log_print(DLNA_LOG_PRIO_INFO, "dmsd", "info");
    dlna_printf("debug\n");
    std::string big(2000, 'x');
    dlna_log_print(DLNA_LOG_PRIO_INFO, "dmsd", "%s", big.c_str());
    // The digits are syslog priorities: 3 error, 4 warning, 6 info, 7 debug. The long line gets
    // one prefix and stays in one piece.
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "<3>dmsd: error\n<4>dmsd: warning\n<6>dmsd: info\n<7>DLNA_DEBUG: debug\n<6>dmsd: " + big + "\n");

    dlna_log_set_style(DLNA_LOG_STYLE_TIME);
    testing::internal::CaptureStderr();
    dlna_log_print(DLNA_LOG_PRIO_WARN, "dmsd", "warning");
    std::string said = testing::internal::GetCapturedStderr();
    dlna_log_set_style(DLNA_LOG_STYLE_PLAIN);
    dlna_log_set_level(DLNA_LOG_QUIET);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        said, "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} W dmsd: warning\n"))
        << said;
}

void violate(const void* p) { DLNA_REQUIRE(p != nullptr); }

TEST(LogPeerDeathTest, PreconditionLogsStopLineAndAborts) {
    // The statement runs in a child process, so the abort does not end the test run. The line
    // number is matched by pattern, but the file path and function name are literal.
    EXPECT_DEATH(violate(nullptr), "Stop at tests/peer/log_peer_test api=violate, line = [0-9]+");
}

}  // namespace
