// A phone through the relay against the real `diverez serve` (task bridge,
// tmux, fake agents): serve dials our test relay, the pairing offer points
// phones at the relay, and the phone pairs, is approved and runs a task
// exactly as over the local endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/phone_messages.h"
#include "e2e/phone_world.h"
#include "e2e/relay_options.h"
#include "remote_relay/test_relay.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using test::body_as;
using test::describe;
using test::receive_until;
using test::Wanted;

class RelayPhoneE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ready());
    ASSERT_TRUE(world_.daemon().wait_for_output("remote opaque relay connected", 10s)) << world_.daemon().out();
    // serve logs the link once the relay's 101 arrives, which can be before
    // the relay itself has taken the link in: wait for both sides.
    ASSERT_TRUE(relay_.wait_for_desktop_links(1, 10s));
  }

  test::TestRelay relay_;
  test::ScopedTempDir secrets_;
  test::PhoneWorld world_{test::relay_options(relay_, secrets_)};
};

TEST_F(RelayPhoneE2e, APhonePairsIsApprovedAndRunsATaskThroughTheRelay) {
  const test::HttpReply health = world_.api("GET", "/api/health-probe");
  EXPECT_EQ(test::json_path_text(health.body, {"remoteRelayConfigured"}), "true") << health.body;
  EXPECT_EQ(test::json_path_text(health.body, {"remoteRelayConnected"}), "true") << health.body;
  const test::Offer offer = world_.offer();
  EXPECT_EQ(offer.url, relay_.url() + "/v1/relay/phone");
  EXPECT_EQ(offer.route_id, relay_.options().route_id);

  auto key = generate_static_keypair();
  ASSERT_TRUE(key.ok());
  test::Paired paired = world_.phone(test::pair_session(offer, *key, "Pixel 8"));
  std::optional<probe::ProbeSession> phone = std::move(paired.session);
  ASSERT_TRUE(phone && !paired.device_id.empty());
  // Approved on the desktop, the phone is told at once through the relay.
  ASSERT_TRUE(test::desktop_device_command(world_, DeviceCommand::Approve{paired.device_id, true}));
  auto approved = [&]() -> Task<void> {
    auto allowed = co_await probe::expect_device_allowed(*phone);
    EXPECT_TRUE(allowed.ok()) << allowed.error().display();
    auto ack = co_await probe::expect_heartbeat_ack(*phone);
    EXPECT_TRUE(ack.ok()) << ack.error().display();
  };
  world_.phone(approved());

  const std::string project = world_.agents().project("relay").string();
  auto drive = [&]() -> Task<void> {
    TaskSpec spec{"codex-relay", AgentProvider::Codex, "relay", project, std::nullopt, CodexPermissionMode::Inherit};
    control::ControlMessage start = control::StartTask{spec};
    auto sent = co_await test::send(*phone, std::move(start));
    EXPECT_TRUE(sent.ok());
    const Wanted command_accepted = test::is<control::CommandAccepted>();
    auto accepted = co_await receive_until(*phone, command_accepted);
    const auto* command = body_as<control::CommandAccepted>(accepted);
    EXPECT_TRUE(command && command->operation == "start") << describe(accepted);
    std::string task_id;
    const Wanted shows_running = test::snapshot_showing("codex-relay", TaskStatus::Running, &task_id);
    auto running = co_await receive_until(*phone, shows_running);
    EXPECT_TRUE(running.ok()) << running.error().display();
    if (!running) co_return;
    control::ControlMessage stop_message = control::StopTask{task_id};
    auto stop = co_await test::send(*phone, std::move(stop_message));
    EXPECT_TRUE(stop.ok());
    std::string stopped_id;
    const Wanted shows_stopped = test::snapshot_showing("codex-relay", TaskStatus::Stopped, &stopped_id);
    auto stopped = co_await receive_until(*phone, shows_stopped);
    EXPECT_TRUE(stopped.ok()) << stopped.error().display();
  };
  world_.phone(drive());
  EXPECT_FALSE(world_.agents().tmux({"has-session", "-t", "=codex-relay"}).has_value());
  phone.reset();
  // No peer session ended in error, and the link stayed up throughout.
  EXPECT_FALSE(world_.daemon().wait_for_output("remote E2EE peer closed", 300ms)) << world_.daemon().out();
  EXPECT_EQ(relay_.desktop_links(), 1);
}

// A relay that opens peers by the thousand and drops them again, as fast
// as serve reads them, while a real phone pairs through it: the phone's
// handshake and heartbeats are not queued behind the flood's peers (each
// ended peer's Close, and the wakeups of every peer waiting to send one),
// and the link stays up. serve runs with its real limits and timers.
TEST_F(RelayPhoneE2e, APhonePairsAndIsHeardWhileTheRelayFloodsOpensAndDropsThem) {
  const test::Offer offer = world_.offer();
  // serve logs each flood peer's end; its output is read throughout, or
  // the pipe would fill and hold serve's logging.
  std::atomic<bool> flooding{true};
  std::thread drain([&] {
    while (flooding) (void)world_.daemon().wait_for_output("\x01", 20ms);
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      thread.join();
    }
  } join{flooding, drain};
  constexpr int kFlood = 5000;
  relay_.flood_opens(kFlood, 64, true, /*hold_last=*/true);
  // The flood is under way before the phone dials.
  for (int i = 0; i < 500 && relay_.flood_closes() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GT(relay_.flood_closes(), 0);

  auto key = generate_static_keypair();
  ASSERT_TRUE(key.ok());
  test::Paired paired = world_.phone(test::pair_session(offer, *key, "Pixel 8"));
  std::optional<probe::ProbeSession> phone = std::move(paired.session);
  ASSERT_TRUE(phone && !paired.device_id.empty());
  ASSERT_TRUE(test::desktop_device_command(world_, DeviceCommand::Approve{paired.device_id, true}));
  auto heard = [&]() -> Task<void> {
    auto allowed = co_await probe::expect_device_allowed(*phone);
    EXPECT_TRUE(allowed.ok()) << allowed.error().display();
    for (int i = 0; i < 20; ++i) {
      auto ack = co_await probe::expect_heartbeat_ack(*phone);
      EXPECT_TRUE(ack.ok()) << ack.error().display() << " (heartbeat " << i << ")";
      if (!ack) co_return;
    }
  };
  world_.phone(heard());
  // All of that happened while the flood went on: its last batch waits.
  EXPECT_LT(relay_.flood_closes(), kFlood);
  EXPECT_FALSE(relay_.wait_for_flood_sent(0ms));

  relay_.release_flood();
  ASSERT_TRUE(relay_.wait_for_flood_sent(120s));
  auto still_heard = [&]() -> Task<void> {
    auto ack = co_await probe::expect_heartbeat_ack(*phone);
    EXPECT_TRUE(ack.ok()) << ack.error().display();
  };
  world_.phone(still_heard());
  EXPECT_EQ(relay_.desktop_links(), 1);
}

// The relay going away is noticed at once; serve reconnects, and the
// health probe reports the link as it is.
TEST_F(RelayPhoneE2e, ServeReconnectsWhenTheRelayDropsTheLink) {
  relay_.drop_desktop();
  ASSERT_TRUE(relay_.wait_for_desktop_links(2, 10s));
  EXPECT_TRUE(world_.daemon().wait_for_output("remote relay connection", 5s)) << world_.daemon().out();
  // The relay counts the link once its 101 is sent; serve takes the link
  // as connected once it has read it.
  ASSERT_TRUE(world_.daemon().wait_for_output("remote opaque relay connected", 5s, 2)) << world_.daemon().out();
  const test::HttpReply health = world_.api("GET", "/api/health-probe");
  EXPECT_EQ(test::json_path_text(health.body, {"remoteRelayConnected"}), "true") << health.body;
}

}  // namespace
}  // namespace dz
