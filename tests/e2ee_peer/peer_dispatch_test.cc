/*
 * Drives the peer dispatcher end to end and checks the exact answer to each request. Most tests
 * put one or two simulated phones in a shared PeerWorld, start them with a device status, send
 * control messages and await each reply before the next send. The last two go beneath that layer:
 * one hands a finished outcome straight to finish_peer_operation, the other destroys
 * PreparedPrompt objects and counts what reaches the bridge. Checks inside the coroutines use
 * EXPECT, because a fatal gtest assertion does a plain return, which a coroutine cannot contain.
 */
#include "e2ee_peer/peer_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "e2ee_peer/peer_operation.h"
#include "e2ee_peer/peer_world.h"
#include "wsl_bridge/bridge_command.h"

namespace dz {
namespace {

using control::ControlEnvelope;
using test::PeerWorld;
using test::TestPhone;

TEST(PeerDispatch, TaskBoundRequestsCheckInOrderAndEchoTheirIdentifiers) {
  PeerWorld world;
  TestPhone phone(world);
  TestPhone pending(world, "Pending phone");
  run([&]() -> Task<void> {
    ManagedTask claude = co_await world.put_task("claude-x", TaskStatus::Running, AgentProvider::Claude);
    co_await phone.start();
    co_await pending.start(DeviceStatus::Pending);

    // The request id is checked first, with a plain error.
    phone.send(control::GetConversationHistory{std::string(65, 'r'), claude.id, std::nullopt, 10});
    // The id here has 65 characters, while the table below uses 64 and gets past this check, so
    // together they pin the limit at 64.
    co_await phone.expect_error("invalid_request_id", "请求标识无效。");
    for (const char* bad : {"-r", "r 1", "r/1", ""}) {
      phone.send(control::GetTaskCapabilities{bad, claude.id});
      co_await phone.expect_error("invalid_request_id");
    }
    // Then the device, as a task_request_error echoing both identifiers.
    pending.send(control::GetConversationHistory{"req-1", "any task", std::nullopt, 10});
    auto refused = co_await pending.expect<control::TaskRequestError>();
    // No task called "any task" was put in the world, yet the refusal is about the device:
    // approval is judged before the task is looked up.
    EXPECT_TRUE(refused && refused->request_id == "req-1" && refused->task_id == "any task" &&
                refused->code == "device_pending_approval");

    struct Case {
      control::ControlMessage request;
      std::string code;
    };
    const std::string r64(64, 'r');
    // In the rows using claude.id the task exists and one number is out of range, such as a limit
    // of 0 or 81. The last three separate a malformed task id ("-bad", invalid_task_request) from
    // a well-formed one that matches nothing (task_not_running).
    const std::vector<Case> cases = {
        {control::GetConversationHistory{r64, claude.id, 0, 10}, "invalid_conversation_history_request"},
        {control::GetConversationHistory{r64, claude.id, std::nullopt, 0}, "invalid_conversation_history_request"},
        {control::GetConversationHistory{r64, claude.id, std::nullopt, 81}, "invalid_conversation_history_request"},
        {control::GetManagedProcessSnapshot{r64, claude.id, 81}, "invalid_process_snapshot_request"},
        {control::GetManagedProcessTreeSnapshot{r64, claude.id, 0}, "invalid_process_tree_request"},
        {control::GetTaskMonitorStatus{r64, "-bad"}, "invalid_task_request"},
        {control::GetTaskCapabilities{r64, "no-such-task"}, "task_not_running"},
        {control::GetManagedProcessSnapshot{r64, "no-such-task", 5}, "task_not_running"},
    };
    // All rows share one connection, so this also shows that a refusal leaves the phone able to
    // send its next request.
    for (const Case& c : cases) {
      phone.send(c.request);
      auto error = co_await phone.expect<control::TaskRequestError>();
      EXPECT_TRUE(error && error->code == c.code && error->request_id == r64)
          << c.code << " for " << control::message_type_name(control::message_type(c.request));
    }

    phone.send(control::GetTaskCapabilities{"caps", claude.id});
    auto caps = co_await phone.expect<control::TaskCapabilities>();
    if (caps) {
      EXPECT_EQ(caps->conversation_history.preferred_source, "terminal");
      EXPECT_FALSE(caps->conversation_history.structured);
      EXPECT_FALSE(caps->process_snapshot.supported);
      EXPECT_EQ(caps->process_snapshot.scope, "unavailable");
      EXPECT_EQ(caps->process_snapshot.max_items, 0u);
    }
    // The capabilities just said process snapshots are unsupported, but asking anyway yields an
    // empty snapshot marked limited, not an error. The limit of 80 is accepted where the table's
    // 81 was refused.
    phone.send(control::GetManagedProcessSnapshot{"legacy", claude.id, 80});
    auto legacy = co_await phone.expect<control::ManagedProcessSnapshot>();
    EXPECT_TRUE(legacy && legacy->source == "managed-task" && legacy->processes.empty() && legacy->limited);
    co_await phone.hang_up();
    co_await pending.hang_up();
  }());
}

TEST(PeerDispatch, LaunchesAnswerWithTheirOperationOrTheirRefusal) {
  PeerWorld world;
  TestPhone phone(world);
  TestPhone revoked(world, "Revoked phone");
  run([&]() -> Task<void> {
    co_await phone.start();
    co_await revoked.start(DeviceStatus::Revoked);
    phone.skip_task_pushes();

    // Session mode with an empty last field is refused, whereas Last mode with the same empty
    // field is accepted further down.
    phone.send(control::LaunchResumeTask{AgentProvider::Codex, "/tmp/a", ResumeMode::Session, std::nullopt});
    co_await phone.expect_error("invalid_resume_command", "这条历史恢复方式不受支持。");
    phone.send(control::LaunchTask{AgentProvider::Codex, "/tmp/a", std::string("two\nlines")});
    co_await phone.expect_error("invalid_session_name", "会话名称应为 1 至 80 个可见字符，不能包含换行或控制字符。");
    phone.send(control::LaunchTask{AgentProvider::Codex, "relative", std::nullopt});
    co_await phone.expect_error("invalid_project_folder", "项目目录不是有效的绝对路径。");

    phone.send(control::LaunchTask{AgentProvider::Codex, "/tmp/a", std::string("Alpha")});
    auto start = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(start && start->operation == "start");
    phone.send(control::LaunchResumeTask{AgentProvider::Codex, "/tmp/b", ResumeMode::Last, std::nullopt});
    auto resume = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(resume && resume->operation == "resume");

    revoked.send(control::ListAgentHistory{AgentProvider::Codex, 10});
    co_await revoked.expect_error("device_revoked");
    revoked.send(control::LaunchTask{AgentProvider::Codex, "/tmp/c", std::nullopt});
    co_await revoked.expect_error("device_revoked");
    co_await phone.hang_up();
    co_await revoked.hang_up();
  }());
  auto tasks = test::run_task(test::shared_io_context(), world.state.tasks->store()->list_tasks());
  ASSERT_TRUE(tasks.ok());
  // Two launches were accepted, "Alpha" in /tmp/a and the resume in /tmp/b. The three invalid
  // requests and the revoked phone's launch must leave no record, so a count of 3 or more means a
  // refusal came too late.
  EXPECT_EQ(tasks->size(), 2u);
}

// One message of every type, its fields left empty but for a well-formed
// request id, so that only the route decides what the phone is told.
template <std::size_t... Is>
std::vector<control::ControlMessage> one_of_every_type(std::index_sequence<Is...>) {
  std::vector<control::ControlMessage> out;
  auto add = [&out]<class M>(M message) {
    // The requires test is resolved separately for each M, so message types without a request_id
    // still compile and are added unchanged.
    if constexpr (requires { message.request_id; }) message.request_id = "req-1";
    // Naming the alternative explicitly keeps the variant from choosing one by conversion, so each
    // entry has exactly the type it was built from.
    out.emplace_back(std::in_place_type<M>, std::move(message));
  };
  (add(std::variant_alternative_t<Is, control::ControlMessageVariant>{}), ...);
  return out;
}

// Every route authorises the device before any of it runs (whatever the
// request holds), and every type only the desktop sends is refused for its
// direction once the device is allowed.
TEST(PeerDispatch, EveryRouteAuthorisesFirstAndDesktopTypesAreRefusedForDirection) {
  PeerWorld world;
  TestPhone phone(world);
  TestPhone revoked(world, "Revoked phone");
  const std::vector<control::ControlMessage> messages =
      one_of_every_type(std::make_index_sequence<control::kMessageTypeCount>{});
  run([&]() -> Task<void> {
    co_await phone.start();
    co_await revoked.start(DeviceStatus::Revoked);
    // The revoked phone sends desktop-only types too and must still hear device_revoked, which
    // proves that authorisation comes before the direction check.
    for (const control::ControlMessage& message : messages) {
      const control::MessageType type = control::message_type(message);
      const std::string_view name = control::message_type_name(type);
      revoked.send(message);
      std::optional<ControlEnvelope> refusal = co_await revoked.receive();
      if (!refusal) {
        ADD_FAILURE() << name << ": no answer";
        // Moves on to the next type, so one silent route does not hide the results of the rest.
        continue;
      }
      // Either refusal form is accepted here, but the task-bound one must also echo the "req-1"
      // that one_of_every_type filled in.
      if (const auto* task_bound = std::get_if<control::TaskRequestError>(&refusal->body)) {
        EXPECT_EQ(task_bound->code, "device_revoked") << name;
        EXPECT_EQ(task_bound->request_id, "req-1") << name;
      } else if (const auto* error = std::get_if<control::Error>(&refusal->body)) {
        EXPECT_EQ(error->code, "device_revoked") << name;
      } else {
        ADD_FAILURE() << name << " answered a revoked device with "
                      << control::message_type_name(control::message_type(refusal->body));
      }
      // Types a phone may send would really run for the allowed device, so that phone sends just
      // the others.
      if (control::phone_may_send(type)) continue;
      phone.send(message);
      co_await phone.expect_error("invalid_message_direction");
    }
    co_await phone.hang_up();
    co_await revoked.hang_up();
  }());
}

// A reply finished for a device that was revoked meanwhile is replaced by
// the refusal, in the form its request expects.
TEST(PeerDispatch, CompletedAgentReplyForARevokedDeviceBecomesItsRefusal) {
  PeerWorld world;
  test::SessionPair pair = test::make_session_pair();
  test::MemoryTransport transport;
  run([&]() -> Task<void> {
    const DeviceRecord fresh = TestPhone::record_for(pair.phone_peer);
    DeviceRecord record = co_await world.register_device(fresh);
    co_await world.approve(record.id);
    ManagedTask task = co_await world.put_task("codex-history", TaskStatus::Running);
    // Revoking after approval and after the task exists, but before the reply is finished,
    // recreates a device losing access while its request was running.
    co_await world.revoke(record.id);

    const std::string scope = new_peer_scope(record.id);
    TerminalSlot slot;
    PeerContext ctx{transport, pair.desktop, pair.phone_peer, world.state, scope, slot};
    // The refusal's request id is expected to be this page's "req-9", since the outcome carries no
    // other copy of it.
    ControlEnvelope page = terminal_history_page("req-9", task.id, "payload");
    PeerOperationOutcome outcome{
        PeerOperationOutcome::Agent{AgentOperationResult{AgentOperationResult::Reply{page}}, task.id}};
    auto finished = co_await finish_peer_operation(ctx, std::move(outcome));
    // Sending the refusal in place of the page still counts as success for the caller.
    EXPECT_TRUE(finished.ok());
  }());
  // Exactly one message must go out: the refusal replaces the page and does not follow it.
  // Stopping here on a mismatch also protects the dereference of take_sent below.
  ASSERT_EQ(transport.sent().size(), 1u);
  ControlEnvelope got = test::phone_open(pair.phone, *transport.take_sent());
  const auto* refusal = std::get_if<control::TaskRequestError>(&got.body);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->request_id, "req-9");
  EXPECT_EQ(refusal->code, "device_revoked");
}

}  // namespace
}  // namespace dz

namespace dz {
namespace {

// A prompt checked but never handed to delivery must not stay staged on
// the bridge.
TEST(PeerRecordsPrompt, DroppingAnArmedPromptAbortsItsSubmission) {
  PeerWorld world;
  test::HoldingBridge bridge;
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    // A destructor cannot await, so each prompt is given an executor on which its abort can be
    // sent.
    const Executor executor = co_await boost::asio::this_coro::executor;
    {
      PreparedPrompt armed("sub-1", "codex-x", "scope", "task", {}, world.state.bridge, executor);
      PreparedPrompt disarmed("sub-2", "codex-x", "scope", "task", {}, world.state.bridge, executor);
      // Stands for a prompt already handed over: with armed cleared, its destruction must send
      // nothing.
      disarmed.armed = false;
      // Three objects die at the end of this block, but just this one is still armed, so one abort
      // is expected. A move that left its source armed would give two.
      PreparedPrompt moved(std::move(armed));  // the moved-from one is disarmed
    }
    // The abort may reach the bridge after the block has ended, so the count is polled and not
    // read once.
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("abort_prompt") == 1; }));
    // A round trip through the bridge: nothing else was sent after it.
    wsl_bridge::BridgeCommand ping = wsl_bridge::command::Ping{};
    // The polling stops as soon as the count is 1 and could miss a second abort still on its way.
    // Waiting for the ping's answer gives such an abort time to arrive before the count is read
    // again.
    auto pong = co_await wsl_bridge::send_bridge_request(world.state.bridge, std::move(ping));
    EXPECT_TRUE(pong.ok());
    EXPECT_EQ(bridge.seen("abort_prompt"), 1u);
  }());
}

}  // namespace
}  // namespace dz
