#include "e2ee_peer/peer_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "e2ee_peer/peer_session_limits.h"
#include "e2ee_peer/peer_world.h"
#include "platform/loop_strand.h"

namespace dz {
namespace {

using control::ControlEnvelope;
using test::HoldingBridge;
using test::PeerWorld;
using test::TestPhone;

constexpr std::string_view kPeerBusyMessage = "电脑正在处理上一项操作，请稍候再试。";

// The types of the next `count` messages the phone receives, each followed
// by a space; it stops at the first that does not come.
Task<std::string> received_types(TestPhone& phone, int count) {
  std::string types;
  for (int n = 0; n < count; ++n) {
    std::optional<ControlEnvelope> got = co_await phone.receive();
    if (!got) break;
    types += std::string(control::message_type_name(control::message_type(got->body))) + " ";
  }
  co_return types;
}

// The phone's device registered and approved: its record as admission
// reads it, for a loop started by hand (TestPhone::start_with).
Task<DeviceRecord> approved_device(PeerWorld& world, TestPhone& phone) {
  const DeviceRecord fresh = TestPhone::record_for(phone.peer());
  DeviceRecord record = co_await world.register_device(fresh);
  co_return co_await world.approve(record.id);
}

TEST(PeerLoop, AnswersHeartbeatsAndSnapshotsAndEndsWhenThePhoneCloses) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    std::string id = phone.send(control::Heartbeat{});
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == id);
    phone.send(control::Acknowledge{id});  // no reply
    phone.send(control::GetTaskSnapshot{});
    auto snapshot = co_await phone.expect<control::TaskSnapshot>();
    EXPECT_TRUE(snapshot && snapshot->tasks.empty());
    co_await phone.hang_up();
  }());
  EXPECT_EQ(phone.error_code(), "");
  EXPECT_FALSE(phone.transport().closed_by_desktop());
}

TEST(PeerLoop, PendingPhoneGetsNoPushesUntilApproved) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start(DeviceStatus::Pending);
    phone.send(control::Heartbeat{});
    co_await phone.expect_error("device_pending_approval");
    // A task change and a failed command reach approved phones only.
    TaskSpec spec{"codex-quiet", AgentProvider::Codex, "quiet", "/tmp", std::nullopt, CodexPermissionMode::Inherit};
    auto started = co_await world.state.tasks->start_managed_task(spec, false);
    EXPECT_TRUE(started.ok());
    world.state.events->publish_event(EventKind::CommandFailed{"c", "start", "m"});
    phone.send(control::Heartbeat{});
    co_await phone.expect_error("device_pending_approval");
    // The start job stores and announces "running" on its own time; once it
    // has, its announcement cannot reach the phone after the approval below
    // (where it would rightly be pushed).
    bool running = false;
    for (int i = 0; i < 500 && !running && started.ok(); ++i) {
      auto stored = co_await world.state.tasks->store()->get_task(started->task.id);
      running = stored.ok() && stored->has_value() && (*stored)->status == TaskStatus::Running;
      if (!running) co_await test::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(running);
    phone.send(control::Heartbeat{});
    co_await phone.expect_error("device_pending_approval");

    co_await world.approve(phone.device().id);
    auto status = co_await phone.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Allowed);
    world.state.events->publish_event(EventKind::CommandFailed{"c", "start", "m"});
    co_await phone.expect_error("task_command_failed", "电脑端没有完成这次任务操作，请查看任务状态或诊断信息。");
    co_await phone.hang_up();
  }());
}

TEST(PeerLoop, BusySessionQueuesThirtyTwoInOrderRefusesTheRestAndKeepsAnsweringHeartbeats) {
  PeerWorld world;
  HoldingBridge bridge({"send_text"});
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask task = co_await world.put_task("codex-busy", TaskStatus::Running);
    co_await phone.start();
    std::string input_id = phone.send(control::TerminalInput{task.id, "aGk"});  // "hi"
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("send_text") == 1; }));

    std::vector<std::string> heartbeats;
    for (int i = 1; i <= 34; ++i) {
      phone.send(control::GetTaskCapabilities{"r" + std::to_string(i), task.id});
      if (i == 10 || i == 34) heartbeats.push_back(phone.send(control::Heartbeat{}));
    }
    // At once, while the reply is still held: the heartbeats' acks and two
    // refusals, in the order of the frames.
    auto ack1 = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack1 && ack1->message_id == heartbeats[0]);
    co_await phone.expect_error("peer_busy", std::string(kPeerBusyMessage));
    co_await phone.expect_error("peer_busy", std::string(kPeerBusyMessage));
    auto ack2 = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack2 && ack2->message_id == heartbeats[1]);

    bridge.release();
    auto input_ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(input_ack && input_ack->message_id == input_id);
    for (int i = 1; i <= 32; ++i) {
      auto caps = co_await phone.expect<control::TaskCapabilities>();
      if (!caps) break;
      EXPECT_EQ(caps->request_id, "r" + std::to_string(i));
    }
    co_await phone.sync();
    co_await phone.hang_up();
  }());
}

// The count of the sessions' operations under way, which a world that runs
// its context by hand settles by: one from the request that starts an
// operation until the operation has ended, before its answer is sent.
TEST(PeerLoop, CountsItsOperationUnderWayUntilItEnds) {
  PeerWorld world;
  HoldingBridge bridge({"send_text"});
  TestPhone phone(world);
  const std::atomic<std::size_t>& under_way = world.state.peer_limits->operations_under_way;
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask task = co_await world.put_task("codex-count", TaskStatus::Running);
    co_await phone.start();
    std::string heartbeat = phone.send(control::Heartbeat{});
    auto beat = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(beat && beat->message_id == heartbeat);
    EXPECT_EQ(under_way.load(), 0u);  // answered at once, no operation
    std::string input_id = phone.send(control::TerminalInput{task.id, "aGk"});  // "hi"
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("send_text") == 1; }));
    EXPECT_EQ(under_way.load(), 1u);
    bridge.release();
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == input_id);
    EXPECT_EQ(under_way.load(), 0u);
    co_await phone.hang_up();
  }());
}

// Two phones launch while the bridge holds its session list: the first
// phone's launch operation holds the daemon-wide launch lock, the second's
// waits for it.
class HeldLaunchTest : public ::testing::Test {
 protected:
  Task<void> hold_two_launches() {
    co_await world.attach_bridge(bridge.spec());
    co_await first.start();
    co_await second.start();
    first.skip_task_pushes();
    second.skip_task_pushes();
    first.send(control::LaunchTask{AgentProvider::Codex, "/tmp/alpha", std::nullopt});
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("list_sessions") == 1; }));
    second.send(control::LaunchTask{AgentProvider::Claude, "/tmp/beta", std::nullopt});
    co_await second.sync();  // its launch now waits for the lock
  }

  PeerWorld world;
  HoldingBridge bridge{{"list_sessions"}};
  TestPhone first{world, "First phone"};
  TestPhone second{world, "Second phone"};
};

TEST_F(HeldLaunchTest, RevocationWhileTheReplyIsHeldRefusesItPushesTheRevocationAndFreesTheLock) {
  run([&]() -> Task<void> {
    co_await hold_two_launches();
    // Stored now; its announcement reaches the session only later.
    co_await world.revoke_silently(first.device().id);
    bridge.release();
    co_await first.expect_error("device_revoked");
    auto accepted = co_await second.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "start");

    DeviceRecord record = first.device();
    record.status = DeviceStatus::Revoked;
    world.state.events->publish_event(EventKind::DeviceChanged{record});
    auto status = co_await first.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Revoked);
    EXPECT_TRUE(co_await first.transport().closed_within(std::chrono::seconds(5)));
    co_await first.wait_ended();
    EXPECT_EQ(first.error_code(), "");
    co_await second.hang_up();
  }());
  // The refused launch created nothing; the other phone's did.
  auto tasks = test::run_task(test::shared_io_context(), world.state.tasks->store()->list_tasks());
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].spec.provider, AgentProvider::Claude);
}

// A phone that stopped reading leaves its session stuck in a send; the
// launch its operation prepared must still release the launch lock. Its
// task is committed then, so a revocation stored before the session gets
// to the outcome must not turn the answer into a refusal of a task that
// exists.
TEST_F(HeldLaunchTest, FinishedLaunchFreesTheLockWhileItsSessionIsStuckAndStaysAcceptedAfterARevocation) {
  run([&]() -> Task<void> {
    co_await hold_two_launches();
    first.transport().hold_sends(true);
    std::string heartbeat = first.send(control::Heartbeat{});
    EXPECT_TRUE(co_await test::eventually([&] { return first.transport().sends_waiting() == 1; }));
    bridge.release();
    auto accepted = co_await second.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "start");
    // The second launch got the lock, so the first one is committed.
    co_await world.revoke_silently(first.device().id);

    first.transport().hold_sends(false);
    auto ack = co_await first.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == heartbeat);
    auto own = co_await first.expect<control::CommandAccepted>();
    EXPECT_TRUE(own && own->operation == "start");
    co_await first.hang_up();
    co_await second.hang_up();
  }());
  auto tasks = test::run_task(test::shared_io_context(), world.state.tasks->store()->list_tasks());
  ASSERT_TRUE(tasks.ok());
  EXPECT_EQ(tasks->size(), 2u);
}

TEST(PeerLoop, HeartbeatsInterleavedWithLiveEventsAllOpenInOrderWithOneAcknowledgementEach) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask task = co_await world.put_task("codex-live", TaskStatus::Running);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-live", "screen 0", true).ok());
    co_await phone.start();
    std::string subscribe = phone.send(control::SubscribeTerminal{task.id, 0});
    auto subscribed = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(subscribed && subscribed->message_id == subscribe);

    std::vector<std::string> heartbeats;
    for (int i = 1; i <= 200; ++i) {
      heartbeats.push_back(phone.send(control::Heartbeat{}));
      EXPECT_TRUE(world.state.live->update_live_screen("codex-live", "screen " + std::to_string(i), true).ok());
    }
    // The first screen (cursor 1) and one patch per update (2 to 201), each
    // once and in order, the acknowledgements interleaved with them.
    constexpr std::uint64_t kLastCursor = 201;
    std::size_t acks = 0;
    std::size_t events_between_acks = 0;
    std::uint64_t last_cursor = 0;
    while (acks < heartbeats.size() || last_cursor < kLastCursor) {
      // phone_open fails the test for a frame out of sealing order.
      std::optional<ControlEnvelope> got = co_await phone.receive();
      if (!got) break;
      if (const auto* ack = std::get_if<control::Acknowledge>(&got->body)) {
        EXPECT_LT(acks, heartbeats.size());
        if (acks >= heartbeats.size()) break;
        EXPECT_EQ(ack->message_id, heartbeats[acks]);
        ++acks;
      } else if (const auto* event = std::get_if<control::TerminalEvent>(&got->body)) {
        EXPECT_EQ(event->cursor, last_cursor + 1);
        last_cursor = event->cursor;
        if (acks > 0 && acks < heartbeats.size()) ++events_between_acks;
      } else {
        ADD_FAILURE() << "unexpected " << control::message_type_name(control::message_type(got->body));
      }
    }
    EXPECT_EQ(acks, 200u);
    EXPECT_EQ(last_cursor, kLastCursor);
    // Neither stream waited for the other to finish.
    EXPECT_GT(events_between_acks, 0u);
    co_await phone.hang_up();
  }());
}

TEST(PeerLoop, LaggedEventReceiverRereadsTheDeviceAndClosesARevokedSession) {
  PeerWorld world(16);
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    // Keep the loop busy in a send while the bus overflows.
    phone.transport().hold_sends(true);
    phone.send(control::Heartbeat{});
    EXPECT_TRUE(co_await test::eventually([&] { return phone.transport().sends_waiting() == 1; }));
    co_await world.revoke_silently(phone.device().id);
    for (int i = 0; i < 100; ++i) world.state.events->publish_event(EventKind::ServiceReady{});
    phone.transport().hold_sends(false);
    co_await phone.expect<control::Acknowledge>();
    auto status = co_await phone.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Revoked);
    EXPECT_TRUE(co_await phone.transport().closed_within(std::chrono::seconds(5)));
    co_await phone.wait_ended();
  }());
  EXPECT_EQ(phone.error_code(), "");
}

// Admission subscribes before it reads the record: a revocation published
// in between is waiting when the loop starts.
TEST(PeerLoop, RevocationPublishedDuringAdmissionIsSeen) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    DeviceRecord record = co_await approved_device(world, phone);
    EventReceiver events = world.state.events->subscribe_events();
    co_await world.revoke(record.id);
    phone.start_with(record, std::move(events));  // the record as admission read it
    auto status = co_await phone.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Revoked);
    EXPECT_TRUE(co_await phone.transport().closed_within(std::chrono::seconds(5)));
    co_await phone.wait_ended();
  }());
}

// A request and an event waiting together when the loop starts are served
// in the same order in every session: what a phone is sent follows from
// what arrived, not from chance (a fuzzer's replay depends on it).
TEST(PeerLoop, SourcesReadyTogetherAreServedInTheSameOrderEverySession) {
  std::vector<std::string> orders;
  for (int i = 0; i < 8; ++i) {
    PeerWorld world;
    TestPhone phone(world);
    run([&]() -> Task<void> {
      DeviceRecord record = co_await approved_device(world, phone);
      EventReceiver events = world.state.events->subscribe_events();
      world.state.events->publish_event(EventKind::CommandFailed{"c", "start", "m"});
      phone.send(control::Heartbeat{});
      phone.start_with(record, std::move(events));
      orders.push_back(co_await received_types(phone, 2));
      co_await phone.hang_up();
    }());
  }
  ASSERT_EQ(orders.size(), 8u);
  EXPECT_EQ(orders[0], "acknowledge error ");
  for (const std::string& order : orders) EXPECT_EQ(order, orders[0]);
}

// Sources that stay ready take turns: the phone's requests and a run of
// desktop events are served one of each, so neither waits for the other to
// run dry. (A first look at a random source would serve the events three
// times in four: a look that starts at an idle source, the operation or the
// terminal, passes on to them.)
TEST(PeerLoop, SourcesThatStayReadyAreServedInTurn) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    DeviceRecord record = co_await approved_device(world, phone);
    EventReceiver events = world.state.events->subscribe_events();
    constexpr int kEach = 5;  // what the loop reads ahead of frames, and one more
    for (int i = 0; i < kEach; ++i) {
      world.state.events->publish_event(EventKind::CommandFailed{"c", "start", "m"});
      phone.send(control::Heartbeat{});
    }
    // The first answer waits while the reader and the forwarder fill their
    // queues behind it; from then on both sources stay ready.
    phone.transport().hold_sends(true);
    phone.start_with(record, std::move(events));
    EXPECT_TRUE(co_await test::eventually([&] { return phone.transport().sends_waiting() == 1; }));
    phone.transport().hold_sends(false);
    std::string turns;
    for (int i = 0; i < kEach; ++i) turns += "acknowledge error ";
    EXPECT_EQ(co_await received_types(phone, 2 * kEach), turns);
    co_await phone.hang_up();
  }());
}

TEST(PeerLoop, DeletedDeviceIsDisconnectedWithoutAMessage) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    co_await world.revoke_silently(phone.device().id);
    co_await world.remove(phone.device().id);
    EXPECT_TRUE(co_await phone.transport().closed_within(std::chrono::seconds(5)));
    co_await phone.wait_ended();
  }());
  EXPECT_TRUE(phone.transport().sent().empty());
  EXPECT_EQ(phone.error_code(), "");
}

TEST(PeerLoop, FrameThatDoesNotOpenEndsTheSession) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    phone.transport().push_frame(test::Bytes(64, 0x41));
    co_await phone.wait_ended();
  }());
  EXPECT_EQ(phone.error_code(), "secure_session_failed");
  EXPECT_TRUE(phone.transport().sent().empty());
}

}  // namespace
}  // namespace dz

namespace dz {
namespace {

// `pair`'s phone registered and approved, and its session as admission
// hands it to the loop.
Task<AdmittedPeer> admit_allowed_phone(PeerWorld& world, test::SessionPair& pair) {
  const DeviceRecord fresh = TestPhone::record_for(pair.phone_peer);
  DeviceRecord record = co_await world.register_device(fresh);
  record = co_await world.approve(record.id);
  AdmittedPeer admitted{&world.state, std::move(pair.desktop), pair.phone_peer, std::move(record), "-",
                        world.state.events->subscribe_events()};
  co_return admitted;
}

// The daemon's shutdown cancels sessions: the loop ends and stops its
// reader before it returns, since the reader borrows the transport.
TEST(PeerLoop, CancelledSessionEndsAndLeavesNoReceivePending) {
  PeerWorld world;
  test::SessionPair pair = test::make_session_pair();
  test::MemoryTransport transport;
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  bool ok = false;
  run([&]() -> Task<void> {
    AdmittedPeer admitted = co_await admit_allowed_phone(world, pair);
    boost::asio::co_spawn(test::shared_io_context(), run_peer_loop(transport, std::move(admitted)),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr e, Result<void, PeerSessionError> r) {
                                ended = true;
                                ok = !e && r.ok();
                              }));
    transport.push_frame(test::phone_seal(pair.phone, control::new_control_envelope(control::Heartbeat{})));
    std::optional<test::Bytes> ack = co_await transport.next_sent_within(std::chrono::seconds(5));
    EXPECT_TRUE(ack.has_value());
    cancel.emit(boost::asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await test::eventually([&] { return ended; }, std::chrono::seconds(5)));
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(transport.pending_receives(), 0);
}


// The session's every call to its transport (its reader's receives, its
// replies, its close), made from where the session's work runs: the
// executor the call was made on, and whether the connection's strand was
// running it.
class WatchedTransport final : public PeerTransport {
 public:
  WatchedTransport(test::MemoryTransport& inner, boost::asio::strand<boost::asio::io_context::executor_type> connection)
      : inner_(inner), connection_(std::move(connection)) {}

  Task<Result<void, PeerTransportError>> send_frame(std::vector<std::uint8_t> bytes) override {
    co_await note("send_frame");
    co_return co_await inner_.send_frame(std::move(bytes));
  }
  Task<Result<void, PeerTransportError>> close() override {
    co_await note("close");
    co_return co_await inner_.close();
  }
  Task<Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>> next_frame() override {
    co_await note("next_frame");
    co_return co_await inner_.next_frame();
  }

  int calls = 0;
  std::vector<std::string> elsewhere;  // calls made off the connection's strand

 private:
  Task<void> note(const char* call) {
    const Executor here = co_await boost::asio::this_coro::executor;
    ++calls;
    if (!(here == Executor(connection_))) elsewhere.push_back(std::string(call) + " on another executor");
    if (!connection_.running_in_this_thread()) elsewhere.push_back(std::string(call) + " outside the strand");
  }

  test::MemoryTransport& inner_;
  boost::asio::strand<boost::asio::io_context::executor_type> connection_;
};

// A phone's session runs on the strand of the connection it came on, as
// the WebSocket endpoint starts it there: that strand already keeps the
// session serial, and a strand nested in it would only queue every step of
// the session twice.
TEST(PeerLoop, SessionRunsOnItsConnectionsStrand) {
  PeerWorld world;
  test::SessionPair pair = test::make_session_pair();
  test::MemoryTransport memory;
  const Executor connection = make_loop_strand(test::shared_io_context().get_executor());
  const auto* strand = connection.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
  ASSERT_NE(strand, nullptr);
  WatchedTransport transport(memory, *strand);
  bool ended = false;
  bool ok = false;
  run([&]() -> Task<void> {
    AdmittedPeer admitted = co_await admit_allowed_phone(world, pair);
    boost::asio::co_spawn(connection, run_peer_loop(transport, std::move(admitted)),
                          [&](std::exception_ptr e, Result<void, PeerSessionError> r) {
                            ended = true;
                            ok = !e && r.ok();
                          });
    for (int i = 0; i < 3; ++i) {
      memory.push_frame(test::phone_seal(pair.phone, control::new_control_envelope(control::Heartbeat{})));
      std::optional<test::Bytes> ack = co_await memory.next_sent_within(std::chrono::seconds(5));
      EXPECT_TRUE(ack.has_value()) << i;
    }
    memory.push_close();
    EXPECT_TRUE(co_await test::eventually([&] { return ended; }, std::chrono::seconds(5)));
  }());
  EXPECT_TRUE(ok);
  // Receives and the three acknowledgements at least.
  EXPECT_GE(transport.calls, 6);
  EXPECT_TRUE(transport.elsewhere.empty()) << ::testing::PrintToString(transport.elsewhere);
}

}  // namespace
}  // namespace dz
