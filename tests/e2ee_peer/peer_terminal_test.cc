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

std::size_t envelope_bytes(const ControlEnvelope& e) {
  std::string out;
  EXPECT_TRUE(control::write_control_envelope_json(e, out).ok());
  return out.size();
}

std::string decoded(const std::string& b64) {
  auto bytes = base64url_decode(b64);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

live::LiveEvent event_with_text(std::size_t n) {
  json::Value::Object data;
  data["text"] = json::Value::string(std::string(n, 'x'));
  return live::LiveEvent{"screen.snapshot", json::Value::object(std::move(data)), 7};
}

// An event whose whole envelope is exactly `target` bytes.
live::LiveEvent event_of_envelope_size(std::size_t target) {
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

  live::LiveEvent big = event_of_envelope_size(PEER_MESSAGE_BUDGET_BYTES + 1);
  auto chunks = terminal_event_messages("task-1", big);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 2u);
  std::string joined;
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
  EXPECT_EQ(joined, R"({"data":{"text":")" + text + R"("},"eventType":"screen.snapshot"})");
}

TEST(PeerTerminalMessages, ChunkCountsAndTheLimit) {
  // {"data":{"text":"..."},"eventType":"screen.snapshot"} around n bytes.
  const std::size_t overhead = std::string(R"({"data":{"text":""},"eventType":"screen.snapshot"})").size();
  struct Case {
    std::size_t payload;
    std::size_t chunks;  // 0: too large
  };
  for (const Case& c : std::vector<Case>{{65'537, 3}, {2'097'152, 64}, {2'097'153, 0}}) {
    auto messages = terminal_event_messages("t", event_with_text(c.payload - overhead));
    ASSERT_TRUE(messages.ok());
    if (c.chunks == 0) {
      ASSERT_EQ(messages->size(), 1u);
      const auto& e = std::get<control::Error>(messages->front().body);
      EXPECT_EQ(e.code, "terminal_event_too_large");
      EXPECT_EQ(e.message, "终端快照过大，暂时无法发送到手机。请缩小终端尺寸后重试。");
      continue;
    }
    ASSERT_EQ(messages->size(), c.chunks) << c.payload;
    const auto& last = std::get<control::TerminalEventChunk>(messages->back().body);
    EXPECT_EQ(decoded(last.payload_base64).size(), c.payload - (c.chunks - 1) * PEER_CHUNK_BYTES);
    EXPECT_EQ(last.chunk_count, c.chunks);
  }
}

TEST(PeerTerminalMessages, ScrollbackChunksCarryTheTruncatedFlagAndJoinToTheText) {
  auto small = terminal_scrollback_messages("t", "hello", false);
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ(std::get<control::TerminalScrollback>(small->front().body).text, "hello");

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
  EXPECT_EQ(joined, text);

  auto huge = terminal_scrollback_messages("t", std::string(PEER_MAX_CHUNKS * PEER_CHUNK_BYTES + 1, 'a'), false);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(std::get<control::Error>(huge->front().body).code, "terminal_scrollback_too_large");
}

void run(Task<void> scenario) { test::run_task(test::shared_io_context(), std::move(scenario), std::chrono::seconds(60)); }

TEST(PeerTerminalStreaming, ScrollbackThenAcknowledgementThenLiveEvents) {
  PeerWorld world;
  HoldingBridge bridge({}, "earlier output");
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask task = co_await world.put_task("codex-watch", TaskStatus::Running);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-watch", "screen 1", true).ok());
    co_await phone.start();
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
    co_await world.put_task("codex-reused", TaskStatus::Running);
    ManagedTask alone = co_await world.put_task("codex-alone", TaskStatus::Stopped);
    co_await phone.start();
    phone.send(control::SubscribeTerminal{old_task.id, std::nullopt});
    co_await phone.expect_error("task_not_running", "没有找到这个受管任务。");
    phone.send(control::SubscribeTerminal{old_task.id, 0});
    co_await phone.expect_error("task_not_running", "没有找到这个受管任务。");
    phone.send(control::GetTerminalScrollback{old_task.id});
    co_await phone.expect_error("task_not_running", "没有找到这个受管任务。");

    // A finished task whose session nobody holds can still be watched.
    std::string id = phone.send(control::SubscribeTerminal{alone.id, std::nullopt});
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == id);
    auto snapshot = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(snapshot && snapshot->event_type == "screen.snapshot");
    std::string scroll = phone.send(control::GetTerminalScrollback{alone.id});
    auto ack2 = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack2 && ack2->message_id == scroll);
    phone.send(control::SubscribeTerminal{"no-such-task", std::nullopt});
    co_await phone.expect_error("task_not_running", "这个任务当前没有运行。");
    co_await phone.hang_up();
  }());
}

TEST(PeerTerminalStreaming, NinthViewerIsRefusedAndKeepsItsSubscription) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask task = co_await world.put_task("codex-crowd", TaskStatus::Running);
    ManagedTask other = co_await world.put_task("codex-other", TaskStatus::Running);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-crowd", "crowd", true).ok());
    EXPECT_TRUE(world.state.live->update_live_screen("codex-other", "other 1", true).ok());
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
    EXPECT_TRUE(world.state.live->update_live_screen("codex-other", "other 2", true).ok());
    auto patch = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(patch && patch->task_id == other.id);
    co_await phone.hang_up();
  }());
}

}  // namespace
}  // namespace dz
