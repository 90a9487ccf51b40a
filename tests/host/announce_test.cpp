/*
 * Checks the texts that tell the operator where the server can be reached: the full line at start
 * and one line per endpoint that goes or comes later.
 */
#include "host/announce.h"

#include <gtest/gtest.h>

TEST(HostAnnounce, TheServingLineAndTheChanges) {
    std::vector<host_endpoint> two = {{"enp0s31f6", "192.168.1.5"}, {"wlp0s20f3", "10.0.0.7"}};
    // The folder name containing a comma is printed as it is, without quotes.
    EXPECT_EQ(host_serving_line("dmsd on box", two, 2869, {"/srv/music", "/srv/Live, 1999"}, 12345),
              "serving \"dmsd on box\" at 192.168.1.5:2869 (enp0s31f6), 10.0.0.7:2869 (wlp0s20f3); folders: "
              "/srv/music, /srv/Live, 1999; 12345 items");
    // A count of 1 takes the singular "item".
    EXPECT_EQ(host_serving_line("tv", {two[0]}, 8200, {"/m"}, 1),
              "serving \"tv\" at 192.168.1.5:8200 (enp0s31f6); folders: /m; 1 item");

    // A renumbered interface goes at its old address and comes at its new one.
    std::vector<host_endpoint> renumbered = {{"enp0s31f6", "192.168.1.9"}, two[1]};
    EXPECT_EQ(host_endpoint_changes(two, renumbered, 2869),
              (std::vector<std::string>{"no longer serving at 192.168.1.5:2869 (enp0s31f6)",
                                        "now serving at 192.168.1.9:2869 (enp0s31f6)"}));
    // Equal lists give no lines.
    EXPECT_EQ(host_endpoint_changes(two, two, 2869), std::vector<std::string>{});
    EXPECT_EQ(host_endpoint_changes({}, {two[1]}, 2869),
              std::vector<std::string>{"now serving at 10.0.0.7:2869 (wlp0s20f3)"});
}
