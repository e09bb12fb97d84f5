/*
 * Checks how terminal output becomes control messages and how a phone's subscription to a live
 * terminal starts, goes on and ends. The first tests call the message builders directly and probe
 * the limits on message size and chunk count. The streaming tests connect a phone to a PeerWorld,
 * publish screens straight into its live hub and read what the phone receives. Where silence is
 * the expected result, they force a later reply and require that no event comes before it, or ask
 * the hub how many clients a session still has.
 */
#include "e2ee_peer/peer_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control_envelope.h"
#include "e2ee_peer/peer_world.h"
#include "secure_channel/base64url.h"

namespace dz {
namespace {

using control::ControlEnvelope;
using test::HoldingBridge;
using test::PeerWorld;
using test::TestPhone;

// Measures the envelope as written JSON, so field names, ids and base64 growth count towards the
// size and not just the text.
std::size_t envelope_bytes(const ControlEnvelope& e) {
  std::string out;
  EXPECT_TRUE(control::write_control_envelope_json(e, out).ok());
  return out.size();
}

// Bad input records a failure and gives an empty string, so the caller's joined text comes out
// wrong instead of an empty optional being read.
std::string decoded(const std::string& b64) {
  auto bytes = base64url_decode(b64);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The text is made of x, which JSON does not escape, so one more character makes the envelope
// exactly one byte longer. The cursor 7 is looked for again in the chunks.
live::LiveEvent event_with_text(std::size_t n) {
  json::Value::Object data;
  data["text"] = json::Value::string(std::string(n, 'x'));
  return live::LiveEvent{"screen.snapshot", json::Value::object(std::move(data)), 7};
}

// An event whose whole envelope is exactly `target` bytes.
live::LiveEvent event_of_envelope_size(std::size_t target) {
  // Measures an envelope with empty text and fills up the rest: if that were 150 bytes and the
  // target 1000, the text would get 850. The target must not be below the empty size, or the
  // unsigned subtraction wraps. The other envelope fields must also keep the same length from one
  // build to the next.
  auto base = terminal_event_messages("task-1", event_with_text(0));
  const std::size_t empty = envelope_bytes(base->front());
  return event_with_text(target - empty);
}

TEST(PeerTerminalMessages, EventIsSentWholeUpToTheBudgetAndChunkedBeyond) {
  auto whole = terminal_event_messages("task-1", event_of_envelope_size(PEER_MESSAGE_BUDGET_BYTES));
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(envelope_bytes(whole->front()), PEER_MESSAGE_BUDGET_BYTES);
  EXPECT_TRUE(std::holds_alternative<control::TerminalEvent>(whole->front().body));

  // One byte over the budget is enough to switch from a single event to chunks.
  live::LiveEvent big = event_of_envelope_size(PEER_MESSAGE_BUDGET_BYTES + 1);
  auto chunks = terminal_event_messages("task-1", big);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 2u);
  std::string joined;
  // Indexes start at zero, and each chunk repeats the task id, cursor and total. The budget holds
  // for a chunk's whole envelope too, after base64 has made its payload about a third larger.
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const auto& c = std::get<control::TerminalEventChunk>((*chunks)[i].body);
    EXPECT_EQ(c.task_id, "task-1");
    EXPECT_EQ(c.cursor, 7u);
    EXPECT_EQ(c.chunk_index, i);
    EXPECT_EQ(c.chunk_count, 2u);
    EXPECT_LE(envelope_bytes((*chunks)[i]), PEER_MESSAGE_BUDGET_BYTES);
    joined += decoded(c.payload_base64);
  }
  const std::string text = *big.data.as_object()->at("text").as_string();
  // The joined payload is a JSON object with just the data and the event type. The task id and
  // cursor are left out of it because the chunks carry them as fields.
  EXPECT_EQ(joined, R"({"data":{"text":")" + text + R"("},"eventType":"screen.snapshot"})");
}

TEST(PeerTerminalMessages, ChunkCountsAndTheLimit) {
  // {"data":{"text":"..."},"eventType":"screen.snapshot"} around n bytes.
  const std::size_t overhead = std::string(R"({"data":{"text":""},"eventType":"screen.snapshot"})").size();
  struct Case {
    std::size_t payload;
    std::size_t chunks;  // 0: too large
  };
  // These rows fit a chunk of 32,768 bytes: 65,537 is two full chunks and one byte, so three;
  // 2,097,152 is exactly 64 full chunks; one byte more would need a 65th and is refused.
  for (const Case& c : std::vector<Case>{{65'537, 3}, {2'097'152, 64}, {2'097'153, 0}}) {
    // The limits count the serialized object, so its fixed part is taken off the text length to
    // land on the exact payload size.
    auto messages = terminal_event_messages("t", event_with_text(c.payload - overhead));
    ASSERT_TRUE(messages.ok());
    // Too large is not a failed result: the builder succeeds and returns a single error message
    // meant for the phone.
    if (c.chunks == 0) {
      ASSERT_EQ(messages->size(), 1u);
      const auto& e = std::get<control::Error>(messages->front().body);
      EXPECT_EQ(e.code, "terminal_event_too_large");
      EXPECT_EQ(e.message, "终端快照过大，暂时无法发送到手机。请缩小终端尺寸后重试。");
      continue;
    }
    ASSERT_EQ(messages->size(), c.chunks) << c.payload;
    const auto& last = std::get<control::TerminalEventChunk>(messages->back().body);
    // For 65,537 bytes the last chunk holds 65,537 - 2 * 32,768 = 1 byte. For 2,097,152 it is a
    // full chunk, so an exact multiple adds no empty one at the end.
    EXPECT_EQ(decoded(last.payload_base64).size(), c.payload - (c.chunks - 1) * PEER_CHUNK_BYTES);
    EXPECT_EQ(last.chunk_count, c.chunks);
  }
}

TEST(PeerTerminalMessages, ScrollbackChunksCarryTheTruncatedFlagAndJoinToTheText) {
  auto small = terminal_scrollback_messages("t", "hello", false);
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ(std::get<control::TerminalScrollback>(small->front().body).text, "hello");

  // Two full chunks and one byte, which needs a third chunk.
  const std::string text(2 * PEER_CHUNK_BYTES + 1, 'a');
  auto chunks = terminal_scrollback_messages("t", text, true);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 3u);
  std::string joined;
  for (const ControlEnvelope& e : *chunks) {
    const auto& c = std::get<control::TerminalScrollbackChunk>(e.body);
    EXPECT_TRUE(c.truncated);
    EXPECT_EQ(c.chunk_count, 3u);
    joined += decoded(c.payload_base64);
  }
  // Scrollback chunks join to the bare text, with no JSON object around it as there is for events.
  EXPECT_EQ(joined, text);

  // One byte more than the allowed number of chunks can hold. Scrollback has its own error code,
  // apart from the one for events.
  auto huge = terminal_scrollback_messages("t", std::string(PEER_MAX_CHUNKS * PEER_CHUNK_BYTES + 1, 'a'), false);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(std::get<control::Error>(huge->front().body).code, "terminal_scrollback_too_large");
}

// Every refusal of a subscription, with its code and message.
TEST(PeerTerminalMessages, SubscriptionRefusals) {
  using live::LiveSubscribeError;
  struct Case {
    SubscriptionRefusal refusal;
    std::string code;
    std::string message;
  };
  // A refusal holds one of several types. A superseded session and a task that is not running
  // share the code task_not_running and differ in the message alone, so both are compared.
  const Case cases[] = {
      {control::ControlErrorCode::DeviceRevoked, "device_revoked", "这台设备的授权已撤销，请在电脑端恢复后重试。"},
      {control::ControlErrorCode::TaskNotRunning, "task_not_running", "这个任务当前没有运行。"},
      {TaskSessionSuperseded{}, "task_not_running", "没有找到这个受管任务。"},
      {LiveSubscribeError{LiveSubscribeError::Kind::TooManyClients}, "too_many_live_clients",
       "这个任务已有过多实时终端连接，请关闭其他终端后重试。"},
      {LiveSubscribeError{LiveSubscribeError::Kind::StateUnavailable}, "live_state_failed",
       "实时终端状态暂时不可用，请稍后重试。"},
  };
  for (const Case& c : cases) {
    const ControlEnvelope reply = subscription_refusal_message(c.refusal);
    const auto* error = std::get_if<control::Error>(&reply.body);
    ASSERT_NE(error, nullptr) << c.code;
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(PeerTerminalStreaming, ScrollbackThenAcknowledgementThenLiveEvents) {
  PeerWorld world;
  // The first argument lists the operations the bridge holds back. It is empty here, so the
  // capture is answered without a release() call.
  HoldingBridge bridge({}, "earlier output");
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask task = co_await world.put_task("codex-watch", TaskStatus::Running);
    // The hub is addressed by session name while the phone's messages use the task id; the task
    // record ties the two together.
    EXPECT_TRUE(world.state.live->update_live_screen("codex-watch", "screen 1", true).ok());
    co_await phone.start();
    // Without a cursor the phone gets the scrollback first. Tests below that pass a number get
    // their acknowledgement with no scrollback before it.
    std::string id = phone.send(control::SubscribeTerminal{task.id, std::nullopt});
    auto scrollback = co_await phone.expect<control::TerminalScrollback>();
    EXPECT_TRUE(scrollback && scrollback->text == "earlier output" && scrollback->task_id == task.id);
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == id);
    auto snapshot = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(snapshot && snapshot->event_type == "screen.snapshot");

    // get_terminal_scrollback keeps the subscription going afterwards.
    std::string again = phone.send(control::GetTerminalScrollback{task.id});
    co_await phone.expect<control::TerminalScrollback>();
    auto ack2 = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack2 && ack2->message_id == again);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-watch", "screen 2", true).ok());
    auto patch = co_await phone.expect<control::TerminalEvent>();
    // A patch, not a new snapshot, shows that the stream went on and was not started afresh.
    EXPECT_TRUE(patch && patch->event_type == "screen.patch");

    // Unsubscribing from another task keeps it; from this one ends it.
    phone.send(control::UnsubscribeTerminal{"other-task"});
    co_await phone.expect<control::Acknowledge>();
    phone.send(control::UnsubscribeTerminal{task.id});
    co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(world.state.live->update_live_screen("codex-watch", "screen 3", true).ok());
    co_await phone.sync();  // no event came before the acknowledgement
    co_await phone.hang_up();
  }());
}

// Session names are unique only among unfinished tasks: a finished task's
// name may now belong to a newer task, whose terminal must not be shown.
TEST(PeerTerminalStreaming, FinishedTaskWhoseSessionANewerTaskHoldsIsNotFound) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask old_task = co_await world.put_task("codex-reused", TaskStatus::Stopped);
    // The order matters: the name can be taken again because the older task is already finished.
    co_await world.put_task("codex-reused", TaskStatus::Running);
    ManagedTask alone = co_await world.put_task("codex-alone", TaskStatus::Stopped);
    co_await phone.start();
    phone.send(control::SubscribeTerminal{old_task.id, std::nullopt});
    co_await phone.expect_error("task_not_running", "没有找到这个受管任务。");
    // Asked again with a cursor, since that form does not capture scrollback. The three ways to
    // reach the terminal must give the same refusal.
    phone.send(control::SubscribeTerminal{old_task.id, 0});
    co_await phone.expect_error("task_not_running", "没有找到这个受管任务。");
    phone.send(control::GetTerminalScrollback{old_task.id});
    co_await phone.expect_error("task_not_running", "没有找到这个受管任务。");

    // A finished task whose session nobody holds can still be watched.
    std::string id = phone.send(control::SubscribeTerminal{alone.id, std::nullopt});
    // No scrollback comes before this acknowledgement, unlike for the running task with a bridge
    // in the test above.
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == id);
    auto snapshot = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(snapshot && snapshot->event_type == "screen.snapshot");
    std::string scroll = phone.send(control::GetTerminalScrollback{alone.id});
    auto ack2 = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack2 && ack2->message_id == scroll);
    // An unknown id gets the same code as the superseded task but another message, so the text has
    // to be checked.
    phone.send(control::SubscribeTerminal{"no-such-task", std::nullopt});
    co_await phone.expect_error("task_not_running", "这个任务当前没有运行。");
    co_await phone.hang_up();
  }());
}

// One session takes eight live viewers. The test fills those places directly in the hub, then a
// phone already watching another task asks for a ninth and must be refused without losing what it
// has.
TEST(PeerTerminalStreaming, NinthViewerIsRefusedAndKeepsItsSubscription) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask task = co_await world.put_task("codex-crowd", TaskStatus::Running);
    ManagedTask other = co_await world.put_task("codex-other", TaskStatus::Running);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-crowd", "crowd", true).ok());
    EXPECT_TRUE(world.state.live->update_live_screen("codex-other", "other 1", true).ok());
    // Keeps the eight subscriptions alive. Dropping one would free its place and let the phone in.
    std::vector<live::LiveSubscription> viewers;
    for (int i = 0; i < 8; ++i) {
      auto sub = world.state.live->subscribe_live("codex-crowd", std::nullopt);
      EXPECT_TRUE(sub.ok());
      if (sub) viewers.push_back(std::move(*sub));
    }
    co_await phone.start();
    phone.send(control::SubscribeTerminal{other.id, 0});
    co_await phone.expect<control::Acknowledge>();
    co_await phone.expect<control::TerminalEvent>();  // screen 1 of the other task
    phone.send(control::SubscribeTerminal{task.id, 0});
    co_await phone.expect_error("too_many_live_clients", "这个任务已有过多实时终端连接，请关闭其他终端后重试。");
    // An event from the task watched earlier shows that a refused subscribe leaves the old
    // subscription in place.
    EXPECT_TRUE(world.state.live->update_live_screen("codex-other", "other 2", true).ok());
    auto patch = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(patch && patch->task_id == other.id);
    co_await phone.hang_up();
  }());
}


// A session holds one subscription: subscribing to another task drops the
// first, whose live place is freed and whose events stop.
TEST(PeerTerminalStreaming, ASecondSubscriptionDropsTheFirst) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask first = co_await world.put_task("codex-first", TaskStatus::Running);
    ManagedTask second = co_await world.put_task("codex-second", TaskStatus::Running);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-first", "first 1", true).ok());
    EXPECT_TRUE(world.state.live->update_live_screen("codex-second", "second 1", true).ok());
    co_await phone.start();
    phone.skip_task_pushes();
    // Cursor 1 resumes after the first screen, so the next event is the update published below and
    // not a replay of that screen.
    phone.send(control::SubscribeTerminal{first.id, 1});
    co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(world.state.live->update_live_screen("codex-first", "first 2", true).ok());
    auto patch = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(patch && patch->task_id == first.id);
    EXPECT_EQ(world.state.live->live_client_count("codex-first"), 1u);

    phone.send(control::SubscribeTerminal{second.id, 1});
    co_await phone.expect<control::Acknowledge>();
    // Polled, because the place may be freed slightly after the acknowledgement reaches the phone.
    EXPECT_TRUE(co_await test::eventually([&] { return world.state.live->live_client_count("codex-first") == 0; }));
    EXPECT_EQ(world.state.live->live_client_count("codex-second"), 1u);
    // The dropped task is updated first, so an event leaking from it would be likely to arrive
    // ahead of the second task's and fail the task id check.
    EXPECT_TRUE(world.state.live->update_live_screen("codex-first", "first 3", true).ok());
    EXPECT_TRUE(world.state.live->update_live_screen("codex-second", "second 2", true).ok());
    patch = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(patch && patch->task_id == second.id);
    co_await phone.sync();  // and nothing of the first task
    co_await phone.hang_up();
  }());
}

// A device revoked while a scrollback capture runs: the capture's
// completion refuses it, sends no scrollback, and releases the
// subscription it had parked, the new one of a subscribe and the one in
// the slot of a get_terminal_scrollback alike.
TEST(PeerTerminalStreaming, RefusalAtCompletionReleasesTheParkedSubscription) {
  for (const bool subscribing : {true, false}) {
    SCOPED_TRACE(subscribing ? "subscribe_terminal" : "get_terminal_scrollback");
    // Each pass needs a fresh world, because the one before ends with its device revoked.
    PeerWorld world;
    HoldingBridge bridge({"capture_scrollback"}, "earlier output");
    TestPhone phone(world);
    run([&]() -> Task<void> {
      co_await world.attach_bridge(bridge.spec());
      ManagedTask task = co_await world.put_task("codex-watch", TaskStatus::Running);
      EXPECT_TRUE(world.state.live->update_live_screen("codex-watch", "screen 1", true).ok());
      co_await phone.start();
      if (subscribing) {
        phone.send(control::SubscribeTerminal{task.id, std::nullopt});
      } else {
        // Passing a cursor keeps this subscribe from starting a capture of its own, so the bridge
        // sees exactly one capture in both passes.
        phone.send(control::SubscribeTerminal{task.id, 1});
        co_await phone.expect<control::Acknowledge>();
        phone.send(control::GetTerminalScrollback{task.id});
      }
      // The revocation must fall while the capture is running. If it came earlier, the request
      // itself would be refused and nothing would be parked.
      EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("capture_scrollback") == 1; }));
      EXPECT_EQ(world.state.live->live_client_count("codex-watch"), 1u);  // parked, still held
      // The session has to stay open after this, because the refusal is read through it.
      co_await world.revoke_silently(phone.device().id);
      bridge.release();
      co_await phone.expect_error("device_revoked", "这台设备的授权已撤销，请在电脑端恢复后重试。");
      EXPECT_TRUE(co_await test::eventually([&] { return world.state.live->live_client_count("codex-watch") == 0; }));
      // No terminal event comes before the next refusal.
      EXPECT_TRUE(world.state.live->update_live_screen("codex-watch", "screen 2", true).ok());
      // A revoked device is refused even a heartbeat, which gives a certain next reply; an event
      // for screen 2 would have to show up before it.
      phone.send(control::Heartbeat{});
      co_await phone.expect_error("device_revoked");
      co_await phone.hang_up();
    }());
  }
}

// A phone whose session falls more than the hub's buffer behind its
// terminal is told once, loses its subscription and gets no further
// terminal events until it subscribes again.
TEST(PeerTerminalStreaming, ALaggingSubscriptionIsToldOnceAndEnded) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask task = co_await world.put_task("codex-fast", TaskStatus::Running);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-fast", "screen 0", true).ok());
    co_await phone.start();
    phone.skip_task_pushes();
    phone.send(control::SubscribeTerminal{task.id, 1});
    co_await phone.expect<control::Acknowledge>();
    // The session stuck sending while more than 512 events pass.
    phone.transport().hold_sends(true);
    std::string heartbeat = phone.send(control::Heartbeat{});
    // Publishing starts once the heartbeat's acknowledgement is stuck in the transport. Before
    // that the session could still drain events and might never fall behind.
    EXPECT_TRUE(co_await test::eventually([&] { return phone.transport().sends_waiting() == 1; }));
    // With a capacity of 512 this makes 612 events, 100 more than the buffer holds.
    const int published = static_cast<int>(live::kLiveBroadcastCapacity) + 100;
    for (int i = 1; i <= published; ++i) {
      EXPECT_TRUE(world.state.live->update_live_screen("codex-fast", "screen " + std::to_string(i), true).ok());
    }
    phone.transport().hold_sends(false);
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == heartbeat);
    int events = 0;
    std::optional<control::Error> lagged;
    // Some events may still reach the phone ahead of the lag report, so they are counted, not
    // refused. Task snapshots are passed over, and another kind of message fails the test.
    while (!lagged) {
      std::optional<ControlEnvelope> got = co_await phone.receive();
      if (!got) break;
      if (std::holds_alternative<control::TerminalEvent>(got->body)) {
        ++events;
      } else if (const auto* e = std::get_if<control::Error>(&got->body)) {
        lagged = *e;
      } else if (!std::holds_alternative<control::TaskSnapshot>(got->body)) {
        ADD_FAILURE() << "unexpected " << control::message_type_name(control::message_type(got->body));
        break;
      }
    }
    EXPECT_TRUE(lagged && lagged->code == "terminal_replay_lagged" &&
                lagged->message == "终端变化过快，已停止增量回放；请重新打开任务以获取校正快照。");
    // Fewer events than were published shows that the phone really missed some.
    EXPECT_LT(events, published);
    EXPECT_TRUE(co_await test::eventually([&] { return world.state.live->live_client_count("codex-fast") == 0; }));
    // Published after the hub has let the client go, so this screen must not reach the phone.
    EXPECT_TRUE(world.state.live->update_live_screen("codex-fast", "after", true).ok());
    co_await phone.sync();  // no event, no second lag report
    co_await phone.hang_up();
  }());
}

}  // namespace
}  // namespace dz
