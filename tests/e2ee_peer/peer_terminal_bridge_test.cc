// A phone watching and typing into a real agent: the task bridge program,
// a private tmux server and a fake agent that echoes what it reads.
#include <gtest/gtest.h>

#include <string>

#include "e2ee_peer/peer_world.h"
#include "secure_channel/base64url.h"
#include "test_support/agent_world.h"

namespace dz {
namespace {

using test::PeerWorld;
using test::TestPhone;

// Flattens event data to JSON text, so a marker can be searched for without knowing which field
// holds it. The markers used here are plain letters, dashes and a colon, which JSON does not
// escape.
std::string json_of(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

TEST(PeerTerminalBridge, StartWatchTypeAndStopThroughTheSession) {
  test::AgentWorld agents;
  PeerWorld world;
  TestPhone phone(world);
  test::run_task(test::shared_io_context(), [&]() -> Task<void> {
    // The bridge is attached and set to run tasks before the phone connects, so it is in place
    // when the start request arrives.
    co_await world.attach_bridge(agents.bridge_spec());
    world.run_tasks_on_bridge();
    co_await phone.start();
    phone.skip_task_pushes();

    TaskSpec spec{"codex-peer", AgentProvider::Codex, "peer", agents.project("peer").string(), std::nullopt,
                  CodexPermissionMode::Inherit};
    phone.send(control::StartTask{spec});
    auto accepted = co_await phone.expect<control::CommandAccepted>();
    // Failures inside the coroutine leave through co_return, because the ASSERT macros use a plain
    // return, which a coroutine may not contain.
    if (!accepted) co_return;
    std::string task_id;
    // The task id is read from the store and not from the reply. This world has started one task,
    // so the front of the list is that task.
    auto listed = co_await world.state.tasks->store()->list_active_tasks();
    if (!listed || listed->empty()) {
      ADD_FAILURE() << "no active task";
      co_return;
    }
    task_id = listed->front().id;
    // Waits for Running, for at most 500 tries of 20 ms, about 10 seconds of sleeping.
    for (int i = 0; i < 500; ++i) {
      auto task = co_await world.state.tasks->store()->get_task(task_id);
      if (task && *task && (*task)->status == TaskStatus::Running) break;
      co_await test::sleep_for(std::chrono::milliseconds(20));
    }

    // Scrollback first, then the acknowledgement, then the live screen.
    std::string subscribe = phone.send(control::SubscribeTerminal{task_id, std::nullopt});
    co_await phone.expect<control::TerminalScrollback>();
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == subscribe);
    auto snapshot = co_await phone.expect<control::TerminalEvent>();
    EXPECT_TRUE(snapshot && snapshot->event_type == "screen.snapshot");

    const std::string hello = "hello-phone";
    // Input travels as base64url of the raw bytes. The text has no line end; the enter key follows
    // as a message of its own.
    std::string typed = phone.send(control::TerminalInput{
        task_id, base64url_encode({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()})});
    // The acknowledgement comes before the echo it causes.
    for (;;) {
      // Screen events from earlier output may still arrive first, so they are accepted as long as
      // they lack the typed text.
      auto got = co_await phone.receive();
      if (!got) co_return;
      if (const auto* a = std::get_if<control::Acknowledge>(&got->body)) {
        EXPECT_EQ(a->message_id, typed);
        break;
      }
      EXPECT_TRUE(std::holds_alternative<control::TerminalEvent>(got->body));
      if (const auto* e = std::get_if<control::TerminalEvent>(&got->body)) {
        EXPECT_EQ(json_of(e->data).find(hello), std::string::npos) << "echo before the acknowledgement";
      }
    }
    phone.send(control::TerminalKeyInput{task_id, "enter"});
    bool echoed = false;
    for (int i = 0; i < 200 && !echoed; ++i) {
      auto got = co_await phone.receive(std::chrono::seconds(10));
      if (!got) break;
      if (const auto* e = std::get_if<control::TerminalEvent>(&got->body)) {
        // The "got:" prefix marks the agent's own answer. Searching for the typed text alone could
        // match the terminal merely showing the keystrokes.
        echoed = json_of(e->data).find("got:" + hello) != std::string::npos;
      }
    }
    EXPECT_TRUE(echoed) << "the agent's echo never reached the phone";

    phone.send(control::StopTask{task_id});
    // Screen events can still arrive around the stop, so other messages are read past until the
    // acceptance.
    for (;;) {
      auto got = co_await phone.receive();
      if (!got) break;
      if (const auto* c = std::get_if<control::CommandAccepted>(&got->body)) {
        EXPECT_EQ(c->operation, "stop");
        break;
      }
    }
    co_await phone.hang_up();
  }(), std::chrono::seconds(90));
}

}  // namespace
}  // namespace dz
