// The one slow test of the relay client, with the product's own timers: a
// relay that stays silent is dropped at the ping tick after 90 s without a
// message (90 to 110 s after its last one), while a relay that answers the
// pings keeps its link; and, in the same minutes, a relay that accepts the
// connection but never answers the handshake is given up after 15 s.
#include <gtest/gtest.h>

#include "remote_relay/relay_test_world.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

TEST(RelayIdle, SilentAndMuteRelaysAreGivenUpOnTime) {
  test::TestRelayOptions silent_options;
  silent_options.silent = true;
  test::RelayClientWorld silent(silent_options);
  test::RelayClientWorld answering;
  test::TestRelayOptions mute_options;
  mute_options.mute = true;
  test::RelayClientWorld mute(mute_options);
  silent.start(test::echo_session);
  answering.start(test::echo_session);
  mute.start(test::echo_session);
  ASSERT_TRUE(silent.relay().wait_for_desktop_links(1, 5s));
  ASSERT_TRUE(answering.relay().wait_for_desktop_links(1, 5s));
  // The drop is followed by a reconnect 250 ms later.
  ASSERT_TRUE(silent.relay().wait_for_desktop_links(2, 120s));
  const auto up = silent.relay().link_up_times();
  const auto gap = up[1] - up[0];
  EXPECT_GE(gap, 90s);
  EXPECT_LE(gap, 110s + 500ms);
  EXPECT_EQ(answering.relay().desktop_links(), 1);
  EXPECT_GE(answering.relay().pings(), 5);
  EXPECT_TRUE(answering.settings().connected());
  // Every attempt on the mute relay ran out its 15 s, then waited 250 ms,
  // 500 ms, 1 s ... before the next. The relay sees each attempt a little
  // after its deadline started (resolving and connecting come first), so
  // the gaps are measured with 150 ms to spare. (The last world's log holds
  // every client's lines.)
  const auto accepts = mute.relay().accept_times();
  ASSERT_GE(accepts.size(), 3u);
  EXPECT_GE(accepts[1] - accepts[0], 15s + 100ms);
  EXPECT_GE(accepts[2] - accepts[1], 15s + 350ms);
  EXPECT_GE(mute.log().occurrences("remote relay connection failed code=connect_timeout"), 2);
  EXPECT_EQ(mute.relay().desktop_links(), 0);
}

}  // namespace
}  // namespace dz
