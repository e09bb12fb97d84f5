// A phone of our own against the real `diverez serve` (task bridge, tmux,
// fake agents): pairing by ticket, approval on the desktop, resuming by
// credential, and the admissions the daemon refuses.
#include <gtest/gtest.h>

#include "e2e/phone_messages.h"
#include "e2e/phone_world.h"
#include "secure_channel/base64url.h"
#include "storage/device_store.h"

namespace dz {
namespace {

using test::Offer;
using test::PhoneWorld;
using test::body_as;
using test::describe;
using test::desktop_device_command;
using test::is;
using test::receive_until;
using test::send;
using test::snapshot_showing;
using test::Wanted;
using test::Paired;
using test::pair_session;
using namespace std::chrono_literals;

class PhoneSessionE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ready()); }

  // Pairs a new phone and hangs up.
  Paired pair(const Offer& offer, const StaticKeypair& key, const std::string& name) {
    Paired paired = world_.phone(pair_session(offer, key, name));
    paired.session.reset();
    return paired;
  }

  // Connects with `hello`; the first message must be the admission refusal,
  // then the connection must close.
  void expect_admission_rejected(const Offer& offer, const PairingClientHello& hello, const StaticKeypair& key) {
    auto run = [&]() -> Task<void> {
      auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, key);
      EXPECT_TRUE(session.ok()) << session.error().display();
      if (!session) co_return;
      auto first = co_await probe::receive_probe_message(*session);
      const auto* error = body_as<control::Error>(first);
      EXPECT_NE(error, nullptr) << describe(first);
      if (!error) co_return;
      EXPECT_EQ(error->code, "session_admission_rejected");
      EXPECT_EQ(error->message, "这份加密连接记录已失效，请重新扫码连接。");
      auto closed = co_await probe::expect_connection_closed(*session, "admission refusal was not followed by a close");
      EXPECT_TRUE(closed.ok()) << closed.error().display();
    };
    world_.phone(run());
  }

  PhoneWorld world_;
};

// The main road: a phone pairs, is approved, starts an agent, watches and
// types into its terminal, stops it, and is revoked.
TEST_F(PhoneSessionE2e, APhoneDrivesAnAgentThroughItsSession) {
  const Offer offer = world_.offer();
  auto key = generate_static_keypair();
  ASSERT_TRUE(key.ok());
  Paired paired = world_.phone(pair_session(offer, *key, "Pixel 8"));
  std::optional<probe::ProbeSession> phone = std::move(paired.session);
  const std::string device_id = paired.device_id;
  const std::string credential = paired.credential;
  auto pairing = [&]() -> Task<void> {
    if (!phone) co_return;
    // Pending: a heartbeat is refused until the desktop approves.
    control::ControlMessage heartbeat = control::Heartbeat{};
    auto refused = co_await send(*phone, std::move(heartbeat));
    EXPECT_TRUE(refused.ok());
    auto pending = co_await probe::receive_probe_message(*phone);
    const auto* error = body_as<control::Error>(pending);
    EXPECT_TRUE(error && error->code == "device_pending_approval") << describe(pending);
  };
  world_.phone(pairing());
  ASSERT_TRUE(phone && !device_id.empty());

  const bool pushed = desktop_device_command(world_, DeviceCommand::Approve{device_id, true});
  auto approved = [&]() -> Task<void> {
    if (pushed) {
      auto allowed = co_await probe::expect_device_allowed(*phone);
      EXPECT_TRUE(allowed.ok()) << "the approval was not pushed: " << allowed.error().display();
    } else {
      // Without the desktop's device routes the store changed behind the
      // daemon's back: the phone learns it by coming back.
      const PairingClientHello resume = probe::probe_resume_client_hello(credential);
      phone.reset();
      auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, resume, *key);
      EXPECT_TRUE(session.ok()) << session.error().display();
      if (!session) co_return;
      phone.emplace(std::move(*session));
      auto allowed = co_await probe::expect_device_allowed(*phone);
      EXPECT_TRUE(allowed.ok()) << allowed.error().display();
    }
    auto ack = co_await probe::expect_heartbeat_ack(*phone);
    EXPECT_TRUE(ack.ok()) << ack.error().display();
  };
  world_.phone(approved());

  const std::string project = world_.agents().project("phone").string();
  std::string task_id;
  auto drive = [&]() -> Task<void> {
    TaskSpec spec{"codex-phone", AgentProvider::Codex, "phone", project, std::nullopt, CodexPermissionMode::Inherit};
    control::ControlMessage start = control::StartTask{spec};
    auto sent = co_await send(*phone, std::move(start));
    EXPECT_TRUE(sent.ok());
    const Wanted command_accepted = is<control::CommandAccepted>();
    auto accepted = co_await receive_until(*phone, command_accepted);
    const auto* command = body_as<control::CommandAccepted>(accepted);
    EXPECT_TRUE(command && command->operation == "start") << describe(accepted);
    // Approved phones are pushed a fresh snapshot at every task change.
    const Wanted shows_running = snapshot_showing("codex-phone", TaskStatus::Running, &task_id);
    auto running = co_await receive_until(*phone, shows_running);
    EXPECT_TRUE(running.ok()) << running.error().display();
    if (!running) co_return;

    std::string subscribe;
    control::ControlMessage subscribe_message = control::SubscribeTerminal{task_id, std::nullopt};
    auto subscribed = co_await send(*phone, std::move(subscribe_message), &subscribe);
    EXPECT_TRUE(subscribed.ok());
    const Wanted acknowledges_subscribe = [&](const control::ControlEnvelope& e) {
      const auto* a = std::get_if<control::Acknowledge>(&e.body);
      return a && a->message_id == subscribe;
    };
    auto sub_ack = co_await receive_until(*phone, acknowledges_subscribe);
    EXPECT_TRUE(sub_ack.ok()) << describe(sub_ack);

    const std::string text = "hello-phone";
    control::ControlMessage input = control::TerminalInput{
        task_id, base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})};
    auto typed = co_await send(*phone, std::move(input));
    EXPECT_TRUE(typed.ok());
    control::ControlMessage enter = control::TerminalKeyInput{task_id, "enter"};
    auto entered = co_await send(*phone, std::move(enter));
    EXPECT_TRUE(entered.ok());
    // The agent's echo of the line comes back as live terminal events.
    const Wanted echoes = [&](const control::ControlEnvelope& e) {
      const auto* event = std::get_if<control::TerminalEvent>(&e.body);
      if (event == nullptr) return false;
      std::string data;
      json::Writer(data).value(event->data);
      return data.find("got:" + text) != std::string::npos;
    };
    auto echo = co_await receive_until(*phone, echoes);
    EXPECT_TRUE(echo.ok()) << "the agent's echo never reached the phone: " << describe(echo);

    control::ControlMessage stop_message = control::StopTask{task_id};
    auto stop = co_await send(*phone, std::move(stop_message));
    EXPECT_TRUE(stop.ok());
    auto stopping = co_await receive_until(*phone, command_accepted);
    const auto* stopped_command = body_as<control::CommandAccepted>(stopping);
    EXPECT_TRUE(stopped_command && stopped_command->operation == "stop") << describe(stopping);
    std::string stopped_id;
    const Wanted shows_stopped = snapshot_showing("codex-phone", TaskStatus::Stopped, &stopped_id);
    auto stopped = co_await receive_until(*phone, shows_stopped);
    EXPECT_TRUE(stopped.ok()) << stopped.error().display();
  };
  world_.phone(drive());
  EXPECT_FALSE(world_.agents().tmux({"has-session", "-t", "=codex-phone"}).has_value());

  const bool revocation_pushed = desktop_device_command(world_, DeviceCommand::Revoke{device_id, true});
  auto revoked = [&]() -> Task<void> {
    if (revocation_pushed) {
      const Wanted status_changed = is<control::DeviceStatusChanged>();
      auto told = co_await receive_until(*phone, status_changed);
      const auto* changed = body_as<control::DeviceStatusChanged>(told);
      EXPECT_TRUE(changed && changed->status == DeviceStatus::Revoked) << describe(told);
      auto closed = co_await probe::expect_connection_closed(*phone, "revoked session was not closed");
      EXPECT_TRUE(closed.ok()) << closed.error().display();
    } else {
      // Read afresh at every request: the next one is refused.
      control::ControlMessage heartbeat = control::Heartbeat{};
      auto sent = co_await send(*phone, std::move(heartbeat));
      EXPECT_TRUE(sent.ok());
      const Wanted an_error = is<control::Error>();
      auto refused = co_await receive_until(*phone, an_error);
      const auto* error = body_as<control::Error>(refused);
      EXPECT_TRUE(error && error->code == "device_revoked") << describe(refused);
    }
  };
  world_.phone(revoked());
  phone.reset();
  // A session may end in error only because its phone hung up without a
  // close while the daemon was still sending to it (live terminal events).
  (void)world_.daemon().wait_for_output("<the output so far>", 300ms);
  const std::string& log = world_.daemon().out();
  for (std::size_t at = log.find("E2EE session closed"); at != std::string::npos;
       at = log.find("E2EE session closed", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(line == "E2EE session closed code=peer_transport_failed" ||
                line == "E2EE session closed code=connection_closed")
        << log;
  }
}

// A connected phone whose device the desktop deletes is disconnected
// without a message, and its session's end is orderly: nothing is logged.
// Only a revoked record can be deleted, and a revocation the daemon
// announces disconnects the phone first; here the record is revoked in the
// store behind the daemon's back, as when that announcement was lost.
TEST_F(PhoneSessionE2e, ADeletedPhoneIsDisconnectedWithoutAMessage) {
  const Offer offer = world_.offer();
  auto key = generate_static_keypair();
  ASSERT_TRUE(key.ok());
  Paired paired = world_.phone(pair_session(offer, *key, "Pixel 8"));
  ASSERT_TRUE(paired.session && !paired.device_id.empty());
  ASSERT_TRUE(desktop_device_command(world_, DeviceCommand::Approve{paired.device_id, true}));
  auto approved = [&]() -> Task<void> {
    auto allowed = co_await probe::expect_device_allowed(*paired.session);
    EXPECT_TRUE(allowed.ok()) << allowed.error().display();
    auto ack = co_await probe::expect_heartbeat_ack(*paired.session);
    EXPECT_TRUE(ack.ok()) << ack.error().display();
  };
  world_.phone(approved());

  auto store = SqliteDeviceStore::open(world_.state_dir() / "tavrin.db");
  ASSERT_TRUE(store.ok());
  DeviceCommand revoke = DeviceCommand::Revoke{paired.device_id, true};
  ASSERT_TRUE(world_.phone(store->apply_device_command(std::move(revoke))).ok());
  ASSERT_TRUE(desktop_device_command(world_, DeviceCommand::Delete{paired.device_id}));
  auto deleted = [&]() -> Task<void> {
    auto closed = co_await probe::expect_connection_closed(*paired.session, "deleted phone got a message or stayed connected");
    EXPECT_TRUE(closed.ok()) << closed.error().display();
  };
  world_.phone(deleted());
  paired.session.reset();
  (void)world_.daemon().wait_for_output("<the output so far>", 300ms);
  EXPECT_EQ(world_.daemon().out().find("E2EE session closed"), std::string::npos) << world_.daemon().out();
}

TEST_F(PhoneSessionE2e, PairResumeAndTheRefusedAdmissions) {
  const Offer offer = world_.offer();
  auto key = generate_static_keypair();
  ASSERT_TRUE(key.ok());
  const Paired paired = pair(offer, *key, "Pixel 8");
  ASSERT_FALSE(paired.device_id.empty());

  // The same ticket again, even with the same phone: a silent close.
  auto replay = [&]() -> Task<void> {
    const PairingClientHello hello = probe::client_hello_with_ticket("Pixel 8", offer.ticket);
    auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, *key);
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) co_return;
    auto closed = co_await probe::expect_connection_closed(*session, "one-time pairing ticket was accepted more than once");
    EXPECT_TRUE(closed.ok()) << closed.error().display();
  };
  world_.phone(replay());

  // Approved on the desktop, the phone comes back with its credential.
  desktop_device_command(world_, DeviceCommand::Approve{paired.device_id, true});
  const PairingClientHello resume = probe::probe_resume_client_hello(paired.credential);
  auto resumed = [&]() -> Task<void> {
    auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, resume, *key);
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) co_return;
    auto allowed = co_await probe::expect_device_allowed(*session);
    EXPECT_TRUE(allowed.ok()) << allowed.error().display();
  };
  world_.phone(resumed());

  // The credential under another phone's key is refused, and so is the
  // right phone's once the desktop deleted its device.
  auto thief = generate_static_keypair();
  ASSERT_TRUE(thief.ok());
  expect_admission_rejected(offer, resume, *thief);
  desktop_device_command(world_, DeviceCommand::Revoke{paired.device_id, true});
  desktop_device_command(world_, DeviceCommand::Delete{paired.device_id});
  expect_admission_rejected(offer, resume, *key);
  // Of all these sessions only the replayed ticket's is logged as failed (a
  // refused credential is an orderly end), and as it ended before
  // admission, in the counted summary of such ends, not a line of its own.
  const std::string line = "E2EE sessions closed before admission code=pairing_ticket_rejected count=1";
  EXPECT_TRUE(world_.daemon().wait_for_output(line, 8s)) << world_.daemon().out();
  const std::string& log = world_.daemon().out();
  const std::size_t at = log.find("E2EE session");
  EXPECT_EQ(log.substr(at == std::string::npos ? 0 : at, line.size()), line) << log;
  EXPECT_EQ(log.find("E2EE session", at + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace dz
