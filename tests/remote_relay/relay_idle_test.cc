// The relay client's timing rules, with every timer a tenth of serve's
// (relay_units_test checks serve's own): a relay that stays silent is
// dropped at the first ping tick more than the idle limit after its last
// message (with serve's timers, 90 to 110 s after it), while a relay that
// answers the pings keeps its link; and, in the same seconds, a relay that
// accepts the connection but never answers the handshake is given up at the
// connect timeout. A relay that stops reading while the desktop has frames
// for it is dropped at the write timeout.
#include <gtest/gtest.h>

#include "remote_relay/relay_test_world.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

remote_relay::RelayTimers tenth_of_serve() {
  const remote_relay::RelayTimers serve;
  remote_relay::RelayTimers t;
  t.connect_timeout = serve.connect_timeout / 10;
  t.write_timeout = serve.write_timeout / 10;
  t.ping_interval = serve.ping_interval / 10;
  t.idle_limit = serve.idle_limit / 10;
  return t;
}

TEST(RelayIdle, SilentAndMuteRelaysAreGivenUpOnTime) {
  const remote_relay::RelayTimers timers = tenth_of_serve();
  test::TestRelayOptions silent_options;
  silent_options.silent = true;
  test::RelayClientWorld silent(silent_options);
  test::RelayClientWorld answering;
  test::TestRelayOptions mute_options;
  mute_options.mute = true;
  test::RelayClientWorld mute(mute_options);
  for (test::RelayClientWorld* world : {&silent, &answering, &mute}) {
    world->use_timers(timers);
    world->start(test::echo_session);
  }
  ASSERT_TRUE(silent.relay().wait_for_desktop_links(1, 5s));
  ASSERT_TRUE(answering.relay().wait_for_desktop_links(1, 5s));
  // The drop is followed by a reconnect 250 ms later.
  ASSERT_TRUE(silent.relay().wait_for_desktop_links(2, 30s));
  const auto up = silent.relay().link_up_times();
  const auto gap = up[1] - up[0];
  EXPECT_GE(gap, timers.idle_limit);
  EXPECT_LE(gap, timers.idle_limit + timers.ping_interval + 500ms);
  EXPECT_EQ(answering.relay().desktop_links(), 1);
  EXPECT_GE(answering.relay().pings(), 5);
  EXPECT_TRUE(answering.settings().connected());
  // Every attempt on the mute relay ran out its connect timeout, then
  // waited 250 ms, 500 ms, 1 s ... before the next. The relay sees each
  // attempt a little after its deadline started (resolving and connecting
  // come first), so the gaps are measured with 150 ms to spare. (The last
  // world's log holds every client's lines.)
  const auto accepts = mute.relay().accept_times();
  ASSERT_GE(accepts.size(), 3u);
  EXPECT_GE(accepts[1] - accepts[0], timers.connect_timeout + 100ms);
  EXPECT_GE(accepts[2] - accepts[1], timers.connect_timeout + 350ms);
  EXPECT_GE(mute.log().occurrences("remote relay connection failed code=connect_timeout"), 2);
  EXPECT_EQ(mute.relay().desktop_links(), 0);
}

// The relay takes no byte from the desktop while one phone's session sends
// as fast as it can: once the socket buffers are full, one write outlasts
// the write timeout and the link ends as transport_timeout, long before the
// idle limit would end it.
TEST(RelayIdle, ARelayThatStopsReadingIsDroppedAtTheWriteTimeout) {
  remote_relay::RelayTimers timers;
  timers.write_timeout = 300ms;
  test::TestRelayOptions options;
  options.silent = true;
  test::RelayClientWorld world(options);
  world.use_timers(timers);
  world.start([](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    for (;;) {
      auto sent = co_await t.send_frame(std::vector<std::uint8_t>(relay::kMaxRelayPayloadBytes, 0x5A));
      if (!sent) co_return fail(PeerSessionError::transport(sent.error()));
    }
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  std::array<std::uint8_t, 16> id{};
  id.fill(4);
  world.relay().send_frame(relay::RelayFrameKind::Open, id);
  ASSERT_TRUE(world.log().wait_for("remote relay connection failed code=transport_timeout", 20s))
      << world.log().text();
  EXPECT_EQ(world.log().occurrences("code=idle_timeout"), 0);
  // The client comes back after its back-off.
  EXPECT_TRUE(world.relay().wait_for_desktop_links(2, 5s));
}

}  // namespace
}  // namespace dz
