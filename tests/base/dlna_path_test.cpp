/*
 * Runs a table of absolute paths through dlna_path_resolve, checking whether each resolves and, if
 * so, the exact normalized text.
 */
#include "dlna/base/dlna_path.h"

#include <gtest/gtest.h>

TEST(DlnaPath, ResolvesDotSegments) {
    struct {
        const char* path;
        const char* want;  // null: climbs above the root
    } cases[] = {
        {"/", "/"},           {"/a/b", "/a/b"},        {"//a///b/", "/a/b"},
        {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"},   {"/a/..", "/"},
        {"/..", nullptr},     {"/a/../../b", nullptr}, {"/a/..b/.c", "/a/..b/.c"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(dlna_path_resolve(c.path, &out), c.want != nullptr) << c.path;
        // For a refused path such as /a/../../b only the false result is checked, so out may hold
        // anything.
        if (c.want) {
            EXPECT_EQ(out, c.want) << c.path;
        }
    }
}
